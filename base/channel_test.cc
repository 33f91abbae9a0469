#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits until `n` operations are parked on ch, so a test knows the other side really blocks.
template <class T>
void AwaitParked(const Channel<T>& ch, std::size_t n) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (ch.Waiting() < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "nobody parked";
    std::this_thread::sleep_for(50us);
  }
}

TEST(ChannelTest, UnbufferedHandsOver) {
  auto ch = Channel<std::string>::New();
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_EQ(ch.TrySend("lost"), ErrWouldBlock);  // nobody receiving: a hand-over cannot happen

  // A send with no receiver does not complete and leaves nothing behind.
  auto [ctx, cancel] = WithTimeout(Context(), 2ms);
  EXPECT_EQ(ch.Send(ctx, "timed out"), DeadlineExceeded);
  EXPECT_EQ(ch.TryReceive().error(), ErrWouldBlock);
  EXPECT_EQ(ch.Len(), 0u);

  // Sender parked first: the receive takes its value and only then does the send return.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context(), "a").IsNil());
    sent = true;
  });
  AwaitParked(ch, 1);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(**ch.TryReceive(), "a");
  sender.join();
  EXPECT_TRUE(sent.load());

  // Receiver parked first: TrySend succeeds exactly because someone waits.
  std::thread receiver([&] { EXPECT_EQ(**ch.Receive(Context()), "b"); });
  AwaitParked(ch, 1);
  EXPECT_TRUE(ch.TrySend("b").IsNil());
  receiver.join();
  cancel();
}

TEST(ChannelTest, BufferedIsFifoAndBounded) {
  auto ch = Channel<int>::New(3);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i).IsNil());
  EXPECT_EQ(ch.TrySend(4), ErrWouldBlock);
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Cap(), 3u);

  // A sender parked on the full buffer moves in behind the buffered values, not ahead of them.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Context(), 4).IsNil()); });
  AwaitParked(ch, 1);
  for (int want = 1; want <= 4; ++want) EXPECT_EQ(**ch.Receive(Context()), want);
  sender.join();
}

TEST(ChannelTest, FifoUnderConcurrency) {
  for (std::size_t cap : {0u, 1u, 4u}) {
    auto ch = Channel<int>::New(cap);
    constexpr int kN = 500;
    std::thread producer([&] {
      for (int i = 0; i < kN; ++i) ASSERT_TRUE(ch.Send(Context(), i).IsNil());
      ch.Close();
    });
    int want = 0;
    while (auto v = *ch.Receive(Context())) EXPECT_EQ(*v, want++) << "capacity " << cap;
    EXPECT_EQ(want, kN);
    producer.join();
  }
}

TEST(ChannelTest, CloseWakesEveryWaiterAndKeepsBufferedValues) {
  auto empty = Channel<int>::New();
  auto full = Channel<int>::New(1);
  ASSERT_TRUE(full.TrySend(0).IsNil());
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(*empty.Receive(Context()), std::nullopt); });
    threads.emplace_back([&] { EXPECT_EQ(full.Send(Context(), 1), ErrClosedChannel); });
  }
  AwaitParked(empty, 3);
  AwaitParked(full, 3);
  empty.Close();
  full.Close();
  full.Close();  // idempotent
  for (auto& t : threads) t.join();

  EXPECT_EQ(**full.Receive(Context()), 0);  // buffered before the close
  EXPECT_EQ(*full.Receive(Context()), std::nullopt);
  EXPECT_EQ(*full.TryReceive(), std::nullopt);  // closed and drained, again and again
  EXPECT_EQ(full.Send(Context(), 2), ErrClosedChannel);
  EXPECT_EQ(full.TrySend(2), ErrClosedChannel);
  EXPECT_EQ(TrySelect(SendCase(full, 2)).error(), ErrClosedChannel);
}

TEST(ChannelTest, ContextUnblocksBothSides) {
  auto in = Channel<int>::New();
  auto out = Channel<int>::New();
  auto [ctx, cancel] = WithCancel(Context());
  std::thread receiver([&] { EXPECT_EQ(in.Receive(ctx).error(), Canceled); });
  std::thread sender([&] { EXPECT_EQ(out.Send(ctx, 1), Canceled); });
  AwaitParked(in, 1);
  AwaitParked(out, 1);
  cancel();
  receiver.join();
  sender.join();
  EXPECT_EQ(in.Waiting() + out.Waiting(), 0u);  // cancelled operations leave the queues
  EXPECT_EQ(out.TryReceive().error(), ErrWouldBlock);  // the cancelled send delivered nothing

  // A done context wins over a ready channel.
  auto ready = Channel<int>::New(1);
  ASSERT_TRUE(ready.TrySend(7).IsNil());
  EXPECT_EQ(ready.Receive(ctx).error(), Canceled);
  EXPECT_EQ(ready.Send(ctx, 8), Canceled);
  EXPECT_EQ(**ready.TryReceive(), 7);
}

TEST(ChannelTest, NilChannelIsNeverReady) {
  Channel<int> nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.TrySend(1), ErrWouldBlock);
  EXPECT_EQ(nil.TryReceive().error(), ErrWouldBlock);
  auto [ctx, cancel] = WithTimeout(Context(), 1ms);
  EXPECT_EQ(nil.Receive(ctx).error(), DeadlineExceeded);
  nil.Close();  // harmless

  auto ready = Channel<int>::New(1);
  ASSERT_TRUE(ready.TrySend(3).IsNil());
  auto r = Select(Context(), RecvCase(nil), RecvCase(ready));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), 3);
  cancel();
}

TEST(ChannelTest, SelectPicksReadyCasesUniformly) {
  auto a = Channel<int>::New(1);
  auto b = Channel<std::string>::New(1);
  auto out = Channel<int>::New(1);
  ASSERT_TRUE(out.TrySend(0).IsNil());  // full: its send case is never ready

  // Only one ready case: it is the one taken.
  ASSERT_TRUE(b.TrySend("x").IsNil());
  auto only = Select(Context(), RecvCase(a), RecvCase(b), SendCase(out, 1));
  ASSERT_TRUE(only.has_value());
  ASSERT_EQ(only->index(), 1u);
  EXPECT_EQ(std::get<1>(*only), "x");
  EXPECT_EQ(TrySelect(RecvCase(a), SendCase(out, 1)).error(), ErrWouldBlock);

  // Three ready cases, refilled after each pick: each is chosen about a third of the time.
  auto c = Channel<int>::New(1);
  int picks[3] = {};
  ASSERT_TRUE(a.TrySend(1).IsNil());
  ASSERT_TRUE(b.TrySend("y").IsNil());
  for (int i = 0; i < 3000; ++i) {
    auto r = TrySelect(RecvCase(a), RecvCase(b), SendCase(c, 2));
    ASSERT_TRUE(r.has_value());
    ++picks[r->index()];
    switch (r->index()) {
      case 0: ASSERT_TRUE(a.TrySend(1).IsNil()); break;
      case 1: ASSERT_TRUE(b.TrySend("y").IsNil()); break;
      case 2: ASSERT_EQ(**c.TryReceive(), 2); break;
    }
  }
  for (int p : picks) EXPECT_GT(p, 700);
}

TEST(ChannelTest, SelectReportsCloseAndWakesOnIt) {
  auto a = Channel<int>::New();
  auto b = Channel<int>::New();
  std::thread closer([&] {
    AwaitParked(a, 1);
    b.Close();
  });
  auto r = Select(Context(), RecvCase(a), RecvCase(b));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), std::nullopt);
  closer.join();
  EXPECT_EQ(a.Waiting(), 0u);  // the case that did not fire left its queue

  EXPECT_EQ(Select(Context(), SendCase(b, 1)).error(), ErrClosedChannel);
}

// Producers select over sends and consumers over receives on an unbuffered and a buffered
// channel, while both sides are cancelled midway. Every value a send reports as delivered is
// received exactly once, and no value whose send failed shows up.
TEST(ChannelTest, SelectLosesNoValueUnderConcurrency) {
  auto a = Channel<int>::New();
  auto b = Channel<int>::New(2);
  auto [produce, stop_producers] = WithCancel(Context());
  auto [consume, stop_consumers] = WithCancel(Context());
  constexpr int kProducers = 4, kConsumers = 3, kEach = 500;

  std::mutex mu;  // guards sent and received
  std::vector<int> sent, received;
  std::atomic<int> count{0};

  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        int v = p * kEach + i;
        auto r = Select(produce, SendCase(a, v), SendCase(b, v));
        if (!r) {
          EXPECT_EQ(r.error(), Canceled);
          return;
        }
        std::lock_guard lock(mu);
        sent.push_back(v);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        // One consumer also races a receive on a channel that never delivers.
        Channel<int> idle = c == 0 ? Channel<int>::New() : Channel<int>();
        auto r = Select(consume, RecvCase(a), RecvCase(idle), RecvCase(b));
        if (!r) return;
        int v = r->index() == 0 ? *std::get<0>(*r) : *std::get<2>(*r);
        {
          std::lock_guard lock(mu);
          received.push_back(v);
        }
        if (count.fetch_add(1) + 1 == kProducers * kEach / 2) stop_producers();
      }
    });
  }
  for (auto& t : producers) t.join();
  stop_consumers();
  for (auto& t : consumers) t.join();
  while (auto v = b.TryReceive()) received.push_back(**v);

  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, sent);
  EXPECT_GE(sent.size(), static_cast<std::size_t>(kProducers * kEach / 2));
}

TEST(ChannelTest, MoveOnlyValues) {
  auto ch = Channel<std::unique_ptr<int>>::New(1);
  ASSERT_TRUE(ch.Send(Context(), std::make_unique<int>(5)).IsNil());
  auto v = *ch.Receive(Context());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 5);
}

}  // namespace
}  // namespace base
