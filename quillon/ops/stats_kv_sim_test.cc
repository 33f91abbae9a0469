// Server statistics against the three-node simulated cluster: every server's stream collected
// into its own entry, each with its first error, and one callback for the call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/kv/kvmux_sim_fixture.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/stats.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kStat = 0x10;

class StatsSimTest : public testutil::kvMuxSimFixture {
 protected:
  void SetUp() override {
    kvMuxSimFixture::SetUp();
    if (HasFatalFailure()) return;
    Start();
    Bootstrap();
    Refresh();
    disp_ = dispatcherOf(*mux_);
    stats_ = std::make_unique<statsComponent>(disp_.get(), tracer_.get(), nullptr);
  }

  struct call {
    std::shared_ptr<std::promise<StatsResult>> done = std::make_shared<std::promise<StatsResult>>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::future<StatsResult> fut = done->get_future();
    OpResult op;
    StatsResult Wait() {
      if (fut.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "no callback in 60 s";
        return {};
      }
      return fut.get();
    }
  };
  call Begin(StatsOptions opts) {
    call c;
    c.op = stats_->Stats(std::move(opts), [d = c.done, n = c.calls](const StatsResult* r, const base::Error& err) {
      EXPECT_FALSE(err);
      if (++*n == 1) d->set_value(*r);
    });
    return c;
  }
  std::string Addr(int node) const { return "127.0.0.1:" + std::to_string(KvPort(static_cast<std::size_t>(node))); }

  std::unique_ptr<tracerComponent> tracer_ = newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  std::unique_ptr<dispatcher> disp_;
  std::unique_ptr<statsComponent> stats_;
};

TEST_F(StatsSimTest, EveryServerHasItsOwnEntry) {
  Post("/_sim/kv/set", {{"node", 0}, {"stats", {{"", json::array({json::array({"x", "1"}), json::array({"x", "2"}), json::array({"", "e"})})}}}});
  Post("/_sim/kv/fault", {{"opcode", kStat}, {"node", 1}, {"drop", "after_read"}});
  call c = Begin({.Deadline = std::chrono::steady_clock::now() + 5s});
  ASSERT_TRUE(c.op) << c.op.error().Message();
  StatsResult r = c.Wait();
  ASSERT_EQ(r.Servers.size(), 3u);
  const SingleServerStats& first = r.Servers[Addr(0)];
  EXPECT_FALSE(first.Error);
  EXPECT_EQ(first.Stats, (std::map<std::string, std::string>{{"x", "12"}, {"", "e"}}));
  EXPECT_EQ(first.StatsKeys.size(), 3u);
  EXPECT_EQ(first.StatsChunks[1].view(), "2");
  EXPECT_TRUE(r.Servers[Addr(1)].Error);
  EXPECT_TRUE(r.Servers[Addr(1)].Stats.empty());
  EXPECT_EQ(r.Servers[Addr(2)].Stats.at("pid"), "1");
  EXPECT_EQ(*c.calls, 1);
}

TEST_F(StatsSimTest, ImmediateErrorsAndTargets) {
  auto err = [&](StatsOptions o) {
    auto op = stats_->Stats(std::move(o), [](const StatsResult*, const base::Error&) { ADD_FAILURE(); });
    return op ? base::Error() : op.error();
  };
  EXPECT_TRUE(base::Is(err({.Target = std::make_shared<VBucketIDStatsTarget>(1024)}), ErrInvalidVBucket));
  class otherTarget : public StatsTarget {};
  EXPECT_TRUE(base::Is(err({.Target = std::make_shared<otherTarget>()}), ErrInvalidArgument));

  const uint16_t vb = *mux_->KeyToVbucket(KeyOn(2));
  call one = Begin({.Target = std::make_shared<VBucketIDStatsTarget>(vb)});
  StatsResult r = one.Wait();
  ASSERT_EQ(r.Servers.size(), 1u);
  EXPECT_EQ(r.Servers.begin()->first, Addr(2));
}

TEST_F(StatsSimTest, ScriptedErrorAndStall) {
  // An error mid-stream keeps what came before it; a stall after the first packet lasts until the
  // connection fails, the deadline having ended with that packet. A GET answered on the same
  // connection after the statistics shows that their first packets have been read; when it comes
  // after the deadline (a loaded machine), the run shows nothing and runs again with twice the time.
  for (base::Duration allowed = 500ms;; allowed *= 2) {
    SCOPED_TRACE(fmt::format("deadline {} ms away", std::chrono::duration_cast<std::chrono::milliseconds>(allowed).count()));
    Post("/_sim/kv/set", {{"node", 0}, {"stats_script", {{"error_after", 1}}}});
    Post("/_sim/kv/set", {{"node", 1}, {"stats_script", {{"stall", true}}}});
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    call c = Begin({.Deadline = deadline});
    ASSERT_TRUE(c.op);
    Dispatch(memd::CmdGet, KeyOn(0));
    Dispatch(memd::CmdGet, KeyOn(1));
    ASSERT_TRUE(calls_.WaitFor(keep_.size()));
    const bool readInTime = std::chrono::steady_clock::now() < deadline;
    // The stalled stream cannot end before its drop, so a callback before it is the deadline's
    // doing; the wait past the deadline gives a timer left running its chance to fire.
    std::this_thread::sleep_until(deadline);
    const bool early = c.fut.wait_for(200ms) == std::future_status::ready;
    Post("/_sim/kv/drop", {{"node", 1}});
    StatsResult r = c.Wait();
    if (!readInTime && allowed < 30s) continue;

    EXPECT_FALSE(early) << "the deadline ended the stalled stream after its first packet";
    const SingleServerStats& errored = r.Servers[Addr(0)];
    EXPECT_EQ(errored.Stats, (std::map<std::string, std::string>{{"pid", "1"}}));
    EXPECT_TRUE(base::Is(errored.Error, ErrInternalServerFailure)) << errored.Error.Message();
    const SingleServerStats& stalled = r.Servers[Addr(1)];
    EXPECT_EQ(stalled.Stats, (std::map<std::string, std::string>{{"pid", "1"}}));
    EXPECT_TRUE(stalled.Error);
    EXPECT_FALSE(base::Is(stalled.Error, ErrTimeout)) << stalled.Error.Message();
    EXPECT_FALSE(r.Servers[Addr(2)].Error);
    break;
  }
}

TEST_F(StatsSimTest, CancelEndsEveryServer) {
  Post("/_sim/kv/set", {{"stats_script", {{"stall", true}}}});
  call c = Begin({});
  ASSERT_TRUE(c.op);
  (*c.op)->Cancel();
  StatsResult r = c.Wait();
  ASSERT_EQ(r.Servers.size(), 3u);
  for (const auto& [addr, s] : r.Servers) EXPECT_TRUE(base::Is(s.Error, ErrRequestCanceled)) << addr;
  EXPECT_EQ(*c.calls, 1);
}

// No configuration yet, so no pipeline: the empty result at once; closed: the shutdown error.
TEST(Stats, WithoutPipelinesAndClosed) {
  kvMux mux(kvMuxProps{.QueueSize = 4, .PoolSize = 1}, {}, kvMux::InitialState("b", nullptr, {}, nullptr, 4), nullptr);
  auto tracer = newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  std::unique_ptr<dispatcher> disp = dispatcherOf(mux);
  statsComponent stats(disp.get(), tracer.get(), nullptr);
  int calls = 0;
  auto op = stats.Stats({}, [&calls](const StatsResult* r, const base::Error& err) {
    ++calls;
    EXPECT_FALSE(err);
    EXPECT_TRUE(r->Servers.empty());
  });
  ASSERT_TRUE(op);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(mux.Close());
  auto closed = stats.Stats({}, [](const StatsResult*, const base::Error&) { ADD_FAILURE(); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "connection shut down");
}

// One pipeline, and every STAT request kept for the test to answer.
class keepingStatsDispatcher final : public dispatcher {
 public:
  bool CollectionsEnabled() const override { return false; }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(const std::shared_ptr<memdQRequest>&) override {
    return std::unexpected(errInvalidArgument);
  }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                   const std::string&) override {
    reqs.push_back(req);
    return req;
  }
  base::Result<pipelineSnapshot> PipelineSnapshot() const override { return pipelineSnapshot(state_); }
  void RequeueDirect(const std::shared_ptr<memdQRequest>&, bool) override {}
  void SetPostCompleteErrorHandler(postCompleteErrorHandler) override {}
  bool SupportsCollections() const override { return false; }

  std::vector<std::shared_ptr<memdQRequest>> reqs;

 private:
  std::shared_ptr<const pipelineSnapshotState> state_ = std::make_shared<const pipelineSnapshotState>(
      pipelineSnapshotState{.pipelines = {newPipeline({.endpoint = {.Address = "s:1"}, .maxClients = 1, .maxItems = 1})},
                            .deadPipe = nullptr});
};

// A stream that never ends ends at a cap, of statistics or of bytes, with an error that names
// them and what came before it; later packets are not taken.
TEST(Stats, AStreamPastTheCapEndsWithItsServersError) {
  const struct {
    const char* name;
    std::size_t valueBytes;
    std::size_t kept;
  } cases[] = {
      {"statistics", 1, statsMaxPerServer},
      // Each packet of a 4 MiB value and a one-byte key: fifteen fit in the byte cap, not sixteen.
      {"bytes", std::size_t{4} << 20, statsMaxBytesPerServer / ((std::size_t{4} << 20) + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keepingStatsDispatcher disp;
    auto tracer = newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
    statsComponent stats(&disp, tracer.get(), nullptr);
    int calls = 0;
    StatsResult got;
    auto op = stats.Stats({}, [&](const StatsResult* r, const base::Error& err) {
      ++calls;
      EXPECT_FALSE(err);
      got = *r;
    });
    ASSERT_TRUE(op);
    ASSERT_EQ(disp.reqs.size(), 1u);
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->key = memd::Bytes::Copy(std::string_view("x"));
    resp.packet->value = memd::Bytes::Copy(std::string(c.valueBytes, '1'));
    for (std::size_t i = 0; i < c.kept && calls == 0; ++i) disp.reqs[0]->tryCallback(&resp, {});
    EXPECT_EQ(calls, 0);
    disp.reqs[0]->tryCallback(&resp, {});
    ASSERT_EQ(calls, 1);
    EXPECT_TRUE(disp.reqs[0]->Completed());
    disp.reqs[0]->tryCallback(&resp, {});
    EXPECT_EQ(calls, 1);
    const SingleServerStats& s = got.Servers["s:1"];
    EXPECT_EQ(s.StatsKeys.size(), c.kept);
    EXPECT_EQ(s.Stats.at("x").size(), c.kept * c.valueBytes);
    EXPECT_TRUE(base::Is(s.Error, ErrProtocol));
    EXPECT_EQ(s.Error.Message(),
              "a stats reply of more than 1048576 statistics or 67108864 bytes: failed to parse server response");
  }
}

}  // namespace
}  // namespace quillon
