// The key-value connection client against the simulated key-value service, whose scripts answer
// what memcached cannot: status errors, held and repeated answers under one opaque, compressed
// values both ways, pushed packets, cut connections and an unanswered canary.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/core/log_test_util.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdclient_test_util.h"
#include "quillon/kv/orphan_reporter.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::CallRecord;
using testutil::Closed;
using testutil::NewReq;

constexpr auto kCmdRangeScanContinue = static_cast<memd::CmdCode>(0xdb);

class MemdClientKvSimTest : public testutil::kvSimSuite<> {
 protected:
  // The clients go first because each was given a raw pointer to the orphan logger in Open. Only
  // then is the logger stopped and its thread joined, since destroying a thread that is still
  // joinable ends the process. Close must report no error even for a client that a test has
  // already seen closed.
  void TearDown() override {
    for (const auto& client : clients_) {
      EXPECT_FALSE(client->Close());
      EXPECT_TRUE(Closed(client->CloseNotify()));
    }
    if (zombies_) zombies_->Stop();
    if (zombieLoop_.joinable()) zombieLoop_.join();
  }

  // Returns null when the simulator cannot be dialled, so callers check the result before using
  // it. The orphan logger is passed as it stands at this moment: a test that wants one calls
  // WithOrphanLogger first, otherwise the client gets a null pointer.
  std::shared_ptr<memdClient> Open(memdClientProps props = {}, const CircuitBreakerConfig& breaker = {},
                                   memdClientOptions options = {}) {
    std::unique_ptr<memdConn> conn = testutil::Dial(KvPort());
    if (!conn) return nullptr;
    auto client = newMemdClient(props, std::move(conn), breaker, calls_.Handler(), nullptr, zombies_.get(), nullptr,
                                [this](const memd::Packet& p) {
                                  // The handler for pushed packets runs outside the test's own
                                  // flow, so it appends under the mutex that the test also takes
                                  // before reading the list.
                                  std::lock_guard l(pushedMu_);
                                  pushed_.push_back(p.command);
                                },
                                std::move(options));
    clients_.push_back(client);
    return client;
  }

  // An orphan logger whose report the test starts (Report).
  void WithOrphanLogger() {
    // A channel of timers: each time the logger asks for one, the factory below makes it and
    // passes it to the test here. The factory ignores the requested duration, so the one hour
    // interval plays no part and only Report ends an interval.
    timers_ = base::Channel<base::Channel<zombieLoggerComponent::Clock::time_point>>::New(4);
    zombies_ = std::make_unique<zombieLoggerComponent>(1h, 10, [this](const base::Context&, base::Duration) {
      auto timer = base::Channel<zombieLoggerComponent::Clock::time_point>::New(1);
      EXPECT_FALSE(timers_.Send(base::Context::Background(), timer));
      return timer;
    });
    zombieLoop_ = std::thread([this] { zombies_->Start(); });
    // Waits for the loop's first timer, so zombieTimer_ is valid before any test calls Report.
    NextZombieTimer();
  }
  // Ends the orphan logger's interval and returns what it logged.
  std::vector<testutil::LogLine> Report() {
    EXPECT_FALSE(zombieTimer_.TrySend(zombieLoggerComponent::Clock::now()));
    // Receiving the next timer is the sign that the loop has come round again. Taking the log
    // after this relies on the loop writing its report before it asks for a new timer.
    NextZombieTimer();
    return log_.Take();
  }
  // Blocks until the loop has asked for a timer. Both layers are checked: the receive itself, and
  // the optional inside it, which is dereferenced only once it is known to hold a channel.
  void NextZombieTimer() {
    auto t = timers_.Receive(base::Context::Background());
    ASSERT_TRUE(t && t->has_value());
    zombieTimer_ = **t;
  }

  std::shared_ptr<memdQRequest> Req(memd::CmdCode cmd, std::string_view key = {}, std::string_view value = {}) {
    auto req = NewReq(cmd, key, value, calls_.Callback());
    keep_.push_back(req);  // the record knows requests by address: none may be reused
    return req;
  }

  // Installs one scripted behaviour in the simulator, and must come before the request it is meant
  // for. The tests narrow it by opcode and key, list several replies to one request under
  // "answers", and use "count" where one script serves several requests, such as 999 for the 999
  // silent GETs.
  static void Fault(const json& fault) { Post("/_sim/kv/fault", fault); }
  // Held answers of one request are held one after the other: the next counts once the one before
  // it was released.
  static void AwaitHeld(int n) { Post("/_sim/kv/await", {{"held", n}, {"timeout", 5}}); }
  static void Release() { Post("/_sim/kv/release", json::object()); }
  // The requests the simulator received, oldest first.
  static std::vector<json> Received() {
    // The record is a list of objects that each have their own packets, flattened here in the
    // order given. Tests that look for a particular packet pick it out by key or opcode rather
    // than by position.
    std::vector<json> out;
    for (const json& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const json& p : c["packets"]) out.push_back(p);
    return out;
  }

  // A NOOP that comes back after everything the server sent before it.
  void Sync(memdClient& client) {
    auto noop = Req(memd::CmdNoop);
    // The baseline is read before sending, as the answer could arrive before a later read. The
    // total covers every request of the fixture, so no other completion may be due while this
    // waits; the last check confirms that the extra one was the NOOP's.
    const std::size_t before = calls_.Total();
    ASSERT_FALSE(client.SendRequest(noop));
    ASSERT_TRUE(calls_.WaitFor(before + 1));
    ASSERT_EQ(calls_.Calls(*noop).size(), 1u);
  }

  testutil::RecordingLogger log_;
  CallRecord calls_;
  std::vector<std::shared_ptr<memdQRequest>> keep_;
  std::vector<std::shared_ptr<memdClient>> clients_;
  // Guards pushed_, which the client's handler writes and the test reads.
  std::mutex pushedMu_;
  std::vector<memd::CmdCode> pushed_;
  std::unique_ptr<zombieLoggerComponent> zombies_;
  std::thread zombieLoop_;
  base::Channel<base::Channel<zombieLoggerComponent::Clock::time_point>> timers_;
  // The timer the logger's loop is waiting on now. NextZombieTimer replaces it after each firing,
  // so one timer is never fired for two intervals.
  base::Channel<zombieLoggerComponent::Clock::time_point> zombieTimer_;
};

bool Logged(const std::vector<testutil::LogLine>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const testutil::LogLine& l) { return l.text.find(part) != std::string::npos; });
}
// Counts matching lines, not occurrences: a line that has the text twice counts once.
int CountLogged(const std::vector<testutil::LogLine>& lines, std::string_view part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const testutil::LogLine& l) { return l.text.find(part) != std::string::npos; }));
}

TEST_F(MemdClientKvSimTest, CancelledDelayedAnswerLeavesATombstoneForOneOrphanReport) {
  WithOrphanLogger();
  auto client = Open();
  ASSERT_TRUE(client);
  // One GET gets two answers under the same opaque. Only the first is held, but the second has to
  // queue behind it, so neither can arrive before the release.
  Fault({{"opcode", 0}, {"key", "slow"}, {"answers", {{{"status", 0}, {"value", "late"}, {"hold", true}},
                                                       {{"status", 0}, {"value", "later"}}}}});
  auto req = Req(memd::CmdGet, "slow");
  ASSERT_FALSE(client->SendRequest(req));
  // Once the answer is held, the simulator has read the request, so the cancellation below is
  // certain to fall between the request and its answer.
  AwaitHeld(1);
  req->cancelWithCallback(errTimeout);
  // Read without waiting: cancelWithCallback has to run the callback before it returns.
  ASSERT_EQ(calls_.Calls(*req).size(), 1u);
  EXPECT_TRUE(base::Is(calls_.Calls(*req)[0].err, ErrTimeout));

  Release();
  // Both late answers precede the NOOP's reply on the connection, so when this returns the client
  // has dealt with them and the counts below are final.
  Sync(*client);
  EXPECT_EQ(calls_.Calls(*req).size(), 1u);
  std::vector<testutil::LogLine> lines = Report();
  // The first answer found the tombstone, the second found none.
  EXPECT_EQ(CountLogged(lines, "no corresponding cancellation metadata"), 1);
  EXPECT_EQ(CountLogged(lines, "Orphaned responses observed"), 1);
  // The report names the operation by its opaque in hexadecimal, so an opaque of 26 would appear
  // as 0x1a.
  EXPECT_TRUE(Logged(lines, fmt::format("\"operation_id\":\"0x{:x}\"", req->opaque)));
  // A report empties what it has reported, so a second interval without new orphans logs nothing.
  EXPECT_EQ(CountLogged(Report(), "Orphaned responses observed"), 0);
}

TEST_F(MemdClientKvSimTest, FullTombstoneStoreEvictsTheOldestAndTheReportCountsIt) {
  WithOrphanLogger();
  auto client = Open();
  ASSERT_TRUE(client);
  Fault({{"opcode", 0}, {"key", "first"}, {"answers", {{{"status", 0}, {"hold", true}}}}});
  Fault({{"opcode", 0}, {"key", "last"}, {"answers", {{{"status", 0}, {"hold", true}}}}});
  // Exactly as many silent replies as there are "quiet" requests. Their tombstones are never
  // claimed by an answer, so they keep filling the store.
  Fault({{"opcode", 0}, {"no_reply", true}, {"count", 999}});
  // 1001 cancelled requests: the last tombstone evicts the first one.
  std::vector<std::shared_ptr<memdQRequest>> reqs = {Req(memd::CmdGet, "first")};
  for (int i = 0; i < 999; ++i) reqs.push_back(Req(memd::CmdGet, "quiet"));
  reqs.push_back(Req(memd::CmdGet, "last"));
  for (const auto& r : reqs) {
    ASSERT_FALSE(client->SendRequest(r));
    r->cancelWithCallback(errTimeout);
  }
  // "last" is sent after all the others, so holding both answers shows that the simulator has read
  // through the whole series.
  AwaitHeld(2);
  Release();
  Sync(*client);
  std::vector<testutil::LogLine> lines = Report();
  EXPECT_EQ(CountLogged(lines, "no corresponding cancellation metadata"), 1);  // "first"
  // The newest tombstone survived the eviction, so the answer to "last" is reported as an orphan.
  EXPECT_TRUE(Logged(lines, fmt::format("\"operation_id\":\"0x{:x}\"", reqs.back()->opaque)));
  EXPECT_TRUE(Logged(lines, "1 request tombstones have been evicted"));
}

TEST_F(MemdClientKvSimTest, StatusErrorsReachTheHandlerAndTheCallback) {
  auto client = Open();
  ASSERT_TRUE(client);
  struct Case {
    int status;
    bool registered;  // false: a status without a registered error (and without a text)
  };
  const Case cases[] = {{0x86, true}, {0x01, true}, {0xee, false}};
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  for (const Case& c : cases) {
    // A key per status ties each script to its own request, for example "status-134" for 0x86, so
    // the three may be in flight together.
    const std::string key = "status-" + std::to_string(c.status);
    Fault({{"opcode", 0}, {"key", key}, {"status", c.status}});
    reqs.push_back(Req(memd::CmdGet, key));
    ASSERT_FALSE(client->SendRequest(reqs.back()));
  }
  ASSERT_TRUE(calls_.WaitFor(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].status);
    // An error status is offered to the handler once before the request is completed with it. The
    // completion still has a response, unlike one caused by a lost connection.
    ASSERT_EQ(calls_.Offered(*reqs[i]).size(), 1u);
    ASSERT_EQ(calls_.Calls(*reqs[i]).size(), 1u);
    const base::Error err = calls_.Calls(*reqs[i])[0].err;
    EXPECT_TRUE(calls_.Calls(*reqs[i])[0].hasResponse);
    if (cases[i].registered) {
      const base::Error want = registeredKvStatusError(static_cast<memd::StatusCode>(cases[i].status));
      ASSERT_TRUE(want);
      EXPECT_TRUE(base::Is(err, want)) << err.Message();
    } else {
      // A status missing from the registry arrives as its own error type, which carries the raw
      // code so that callers can still tell which status it was.
      const auto* unknown = base::As<unknownKvStatusCodeError>(err);
      ASSERT_NE(unknown, nullptr) << err.Message();
      EXPECT_EQ(unknown->code, static_cast<memd::StatusCode>(0xee));
    }
  }
}

TEST_F(MemdClientKvSimTest, AuthStaleClosesTheClientAndFailsWhatIsInFlight) {
  auto client = Open();
  ASSERT_TRUE(client);
  // The answer is held so that this request is still unanswered when the stale status closes the
  // client.
  Fault({{"opcode", 0}, {"key", "held"}, {"answers", {{{"status", 0}, {"hold", true}}}}});
  Fault({{"opcode", 0}, {"key", "stale"}, {"status", 0x1f}});
  auto held = Req(memd::CmdGet, "held");
  auto stale = Req(memd::CmdGet, "stale");
  ASSERT_FALSE(client->SendRequest(held));
  ASSERT_FALSE(client->SendRequest(stale));
  // Nothing waits for the callbacks after this, so the close notification has to come after every
  // request in flight has been completed.
  ASSERT_TRUE(Closed(client->CloseNotify()));
  ASSERT_EQ(calls_.Calls(*stale).size(), 1u);
  EXPECT_TRUE(base::Is(calls_.Calls(*stale)[0].err, ErrMemdAuthStale));
  // The held request does not inherit the stale status. It sees the end of the connection, and the
  // handler is asked about it before it fails.
  ASSERT_EQ(calls_.Offered(*held).size(), 1u);
  EXPECT_TRUE(base::Is(calls_.Offered(*held)[0], base::ErrEOF));
  ASSERT_EQ(calls_.Calls(*held).size(), 1u);
}

TEST_F(MemdClientKvSimTest, StoresAreCompressedByTheRule) {
  auto client = Open({.CompressionMinSize = 32, .CompressionMinRatio = 0.83});
  // The same properties, but Features is never called on this client, so the missing Snappy
  // negotiation is the only difference between the two.
  auto plainClient = Open({.CompressionMinSize = 32, .CompressionMinRatio = 0.83});
  ASSERT_TRUE(client && plainClient);
  client->Features({memd::FeatureSnappy});
  // A fixed generator gives the same 64 bytes on every run. They exceed the minimum size of 32, so
  // only the ratio rule can keep them uncompressed.
  std::string noise;
  for (uint32_t x = 12345; noise.size() < 64;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 16);
  }
  struct Case {
    const char* name;
    memd::CmdCode cmd;
    std::string value;
    uint8_t datatype;
    bool compressed;  // sent compressed
  };
  // The size bound is exclusive: 32 bytes go out as they are, 33 are compressed. The delete shows
  // that the command decides too, as its 100 equal bytes would otherwise qualify.
  const Case cases[] = {
      {"at the minimum size", memd::CmdSet, std::string(32, 'a'), 0, false},
      {"one byte longer", memd::CmdSet, std::string(33, 'a'), 0, true},
      {"add", memd::CmdAdd, std::string(100, 'b'), 0, true},
      {"replace", memd::CmdReplace, std::string(100, 'b'), 0, true},
      {"append", memd::CmdAppend, std::string(100, 'b'), 0, true},
      {"prepend", memd::CmdPrepend, std::string(100, 'b'), 0, true},
      {"incompressible", memd::CmdSet, noise, 0, false},
      {"a delete", memd::CmdDelete, std::string(100, 'c'), 0, false},
      {"already compressed", memd::CmdSet, std::string(100, 'd'), memd::DatatypeFlagCompressed, false},
  };
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  for (const Case& c : cases) {
    reqs.push_back(Req(c.cmd, c.name, c.value));
    reqs.back()->datatype = c.datatype;
    ASSERT_FALSE(client->SendRequest(reqs.back()));
  }
  auto unnegotiated = Req(memd::CmdSet, "no snappy", std::string(100, 'e'));
  ASSERT_FALSE(plainClient->SendRequest(unnegotiated));
  // The nine cases on the first client plus the one on the second.
  ASSERT_TRUE(calls_.WaitFor(std::size(cases) + 1));

  std::map<std::string, json> byKey;
  // The case names double as keys, so each packet can be matched to its case. Packets with the
  // same key would overwrite one another, which is why the names have to be unique.
  for (const json& p : Received()) byKey[p["key"].get<std::string>()] = p;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json& p = byKey[c.name];
    // Bit 2 marks a Snappy value. It is expected when the client compressed the value and also
    // when the caller had set it; in the second case the length check below shows that the value
    // was not compressed again.
    EXPECT_EQ((p["datatype"].get<int>() & 2) != 0, c.compressed || c.datatype != 0);
    if (c.compressed) {
      EXPECT_EQ(p["snappy"], true);
      EXPECT_EQ(p["inflated_len"], c.value.size());
      EXPECT_LT(p["value_len"].get<std::size_t>(), c.value.size());
    } else {
      EXPECT_EQ(p["value_len"], c.value.size());
    }
    // The request keeps its own value, for a retry.
    EXPECT_EQ(reqs[i]->value.str(), c.value);
    EXPECT_EQ(reqs[i]->datatype, c.datatype);
  }
  EXPECT_EQ(byKey["no snappy"]["datatype"], 0);
}

TEST_F(MemdClientKvSimTest, CompressedAnswersAreDecodedUnlessDisabledSaveTwoExceptions) {
  const std::string text(200, 'z');
  struct Case {
    const char* name;
    bool disable;
    memd::CmdCode cmd;
    int status;
    bool decoded;
  };
  // With decompression disabled, an ordinary value is handed over as received. The last two rows
  // are still decoded: a "not my vBucket" status and a cluster map request are answers that can
  // carry cluster configuration.
  const Case cases[] = {
      {"a get", false, memd::CmdGet, 0, true},
      {"a get, decompression disabled", true, memd::CmdGet, 0, false},
      {"not my vBucket, decompression disabled", true, memd::CmdGet, 0x07, true},
      {"a cluster map, decompression disabled", true, memd::CmdGetClusterConfig, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open({.DisableDecompression = c.disable});
    ASSERT_TRUE(client);
    Fault({{"opcode", c.cmd}, {"status", c.status}, {"value", text}, {"compress", true}});
    auto req = Req(c.cmd, "k");
    // The call record lasts across the loop, so each case waits for one completion more than the
    // total so far.
    const std::size_t before = calls_.Total();
    ASSERT_FALSE(client->SendRequest(req));
    ASSERT_TRUE(calls_.WaitFor(before + 1));
    const testutil::Completion got = calls_.Calls(*req).at(0);
    // The flag and the value must change together: a decoded value loses the flag, while an
    // undecoded one keeps it so that the caller knows it is still compressed.
    EXPECT_EQ((got.datatype & memd::DatatypeFlagCompressed) == 0, c.decoded);
    EXPECT_EQ(got.value == text, c.decoded);
  }
}

TEST_F(MemdClientKvSimTest, UndecodableAnswerIsDroppedAndTheRequestEndsByItsDeadline) {
  auto client = Open();
  ASSERT_TRUE(client);
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      // A Snappy header that declares 4 GiB - 1: refused before anything is allocated.
      {"a length beyond the body cap", "ffffffff0f0061"},
      {"a broken block", "0a0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Datatype 2 makes the client treat these bytes as a Snappy block, and the status of 0 leaves
    // the decoding as the only thing that can go wrong.
    Fault({{"opcode", 0}, {"key", c.name}, {"status", 0}, {"value_hex", c.hex}, {"datatype", 2}});
    auto req = Req(memd::CmdGet, c.name);
    ASSERT_FALSE(client->SendRequest(req));
    // The connection survives the bad value, or this NOOP would not complete. Its reply also
    // proves that the bad answer has been read, so the empty call list below is a result and not a
    // race.
    Sync(*client);
    EXPECT_TRUE(calls_.Calls(*req).empty());
    // The dropped answer has already taken the request out of the client, yet the request is not
    // completed. The cancellation can therefore still complete it, exactly once.
    EXPECT_EQ(req->waitingIn.Load(), nullptr);
    req->cancelWithCallback(errTimeout);  // what its deadline does
    ASSERT_EQ(calls_.Calls(*req).size(), 1u);
    EXPECT_TRUE(base::Is(calls_.Calls(*req)[0].err, ErrTimeout));
  }
  EXPECT_EQ(CountLogged(log_.Take(), "failed to decompress value"), 2);
}

TEST_F(MemdClientKvSimTest, PersistentRequestStaysAcrossRangeScanStatusesUntilAnError) {
  auto client = Open();
  ASSERT_TRUE(client);
  // Four answers to one request: two with data, then a completion and a cancellation that are each
  // held, so the test can look at the request between them.
  Fault({{"opcode", kCmdRangeScanContinue},
         {"answers", {{{"status", 0xa6}, {"value", "k1"}},
                      {{"status", 0xa6}, {"value", "k2"}, {"delay", 0.05}},
                      {{"status", 0xa7}, {"hold", true}},
                      {{"status", 0xa5}, {"hold", true}}}}});
  auto scan = Req(kCmdRangeScanContinue);
  // Without this, the first successful answer would end the request and the later ones would find
  // nobody waiting.
  scan->Persistent = true;
  ASSERT_FALSE(client->SendRequest(scan));
  AwaitHeld(1);
  Release();
  // Two data answers and the completion make three calls. The fourth answer cannot slip in,
  // because it is held separately and the release above applied only to the one before it.
  ASSERT_TRUE(calls_.WaitFor(3));
  EXPECT_EQ(scan->waitingIn.Load(), client);  // complete is a success: still registered
  EXPECT_FALSE(scan->Completed());
  AwaitHeld(1);
  Release();
  ASSERT_TRUE(calls_.WaitFor(4));

  const std::vector<testutil::Completion> got = calls_.Calls(*scan);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, "k1");
  EXPECT_EQ(got[1].value, "k2");
  EXPECT_EQ(got[2].status, memd::StatusRangeScanComplete);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(got[static_cast<std::size_t>(i)].err);
  EXPECT_TRUE(base::Is(got[3].err, registeredKvStatusError(memd::StatusRangeScanCancelled)));
  EXPECT_TRUE(scan->Completed());
  // The error is what ends a persistent request: it is completed and no longer registered with the
  // client.
  EXPECT_EQ(scan->waitingIn.Load(), nullptr);
}

TEST_F(MemdClientKvSimTest, GracefulCloseCancelsPersistentRequestsAndClosesOnTheLastAnswer) {
  auto client = Open();
  ASSERT_TRUE(client);
  // This script has no key and a count of 2, so it serves both "a" and "b".
  Fault({{"opcode", 0}, {"answers", {{{"status", 0}, {"value", "v"}, {"hold", true}}}}, {"count", 2}});
  Fault({{"opcode", kCmdRangeScanContinue}, {"answers", {{{"status", 0xa6}, {"hold", true}}}}});
  auto a = Req(memd::CmdGet, "a");
  auto b = Req(memd::CmdGet, "b");
  auto scan = Req(kCmdRangeScanContinue);
  scan->Persistent = true;
  for (const auto& r : {a, b, scan}) ASSERT_FALSE(client->SendRequest(r));
  // All three requests must have reached the simulator before the close begins, otherwise the
  // close would not find them in flight.
  AwaitHeld(3);

  client->GracefulClose({});
  // The persistent request is cancelled before GracefulClose returns. It could go on receiving
  // answers without end, so the close cannot wait for it as it does for "a" and "b".
  ASSERT_EQ(calls_.Calls(*scan).size(), 1u);
  EXPECT_TRUE(base::Is(calls_.Calls(*scan)[0].err, base::ErrEOF));
  auto late = Req(memd::CmdNoop);
  // New work is refused through the return value at once, although the connection stays open for
  // the answers still due.
  EXPECT_TRUE(base::Is(client->SendRequest(late), ErrMemdClientClosed));
  EXPECT_FALSE(client->CloseNotify().TryReceive());  // still open: answers are outstanding

  Release();
  ASSERT_TRUE(Closed(client->CloseNotify()));
  // The graceful close let the ordinary requests finish with their values, not with an end of
  // file.
  for (const auto& r : {a, b}) {
    ASSERT_EQ(calls_.Calls(*r).size(), 1u);
    EXPECT_FALSE(calls_.Calls(*r)[0].err);
    EXPECT_EQ(calls_.Calls(*r)[0].value, "v");
  }
  // The scan's late answer was an orphan.
  EXPECT_EQ(calls_.Calls(*scan).size(), 1u);
}

TEST_F(MemdClientKvSimTest, DroppedConnectionOffersEveryRequestInFlightOnce) {
  auto client = Open();
  ASSERT_TRUE(client);
  Fault({{"opcode", 0}, {"answers", {{{"status", 0}, {"hold", true}}}}, {"count", 3}});
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  for (int i = 0; i < 3; ++i) {
    reqs.push_back(Req(memd::CmdGet, "k" + std::to_string(i)));
    ASSERT_FALSE(client->SendRequest(reqs.back()));
  }
  // Makes sure that the drop finds all three requests in flight and none still on its way.
  AwaitHeld(3);
  Post("/_sim/kv/drop", json::object());
  ASSERT_TRUE(Closed(client->CloseNotify()));
  for (const auto& r : reqs) {
    ASSERT_EQ(calls_.Offered(*r).size(), 1u);
    EXPECT_TRUE(base::Is(calls_.Offered(*r)[0], base::ErrEOF));
    ASSERT_EQ(calls_.Calls(*r).size(), 1u);
    // The completion comes from the lost connection, so there is no response behind it.
    EXPECT_FALSE(calls_.Calls(*r)[0].hasResponse);
  }
}

// A reply that cannot be read ends the connection as a drop does, but what was in flight learns
// why: the reason wraps the end of file, which retry decisions still see. The read failure is
// logged once.
TEST_F(MemdClientKvSimTest, MalformedReplyEndsTheConnectionWithItsReason) {
  const struct {
    const char* malformed;
    const char* reason;
  } cases[] = {
      {"magic", "cannot decode status/vbucket for unknown packet magic: EOF"},
      {"lengths", "malformed packet: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.malformed);
    auto client = Open();
    ASSERT_TRUE(client);
    Fault({{"opcode", 0}, {"key", "held"}, {"answers", {{{"status", 0}, {"hold", true}}}}});
    Fault({{"opcode", 0}, {"key", "bad"}, {"malformed", c.malformed}});
    auto held = Req(memd::CmdGet, "held");
    ASSERT_FALSE(client->SendRequest(held));
    // "held" is known to be in flight before the malformed reply is provoked, so it has to fail
    // with the same reason even though its own answer was never sent.
    AwaitHeld(1);
    auto bad = Req(memd::CmdGet, "bad");
    ASSERT_FALSE(client->SendRequest(bad));
    ASSERT_TRUE(Closed(client->CloseNotify()));
    for (const auto& r : {held, bad}) {
      ASSERT_EQ(calls_.Offered(*r).size(), 1u);
      const base::Error err = calls_.Offered(*r)[0];
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
      EXPECT_TRUE(base::Is(err, memd::ErrMalformedPacket)) << err.Message();
      EXPECT_TRUE(err.Message().starts_with(c.reason)) << err.Message();
      EXPECT_TRUE(err.Message().ends_with(": EOF")) << err.Message();
      ASSERT_EQ(calls_.Calls(*r).size(), 1u);
      EXPECT_TRUE(base::Is(calls_.Calls(*r)[0].err, memd::ErrMalformedPacket));
    }
    EXPECT_EQ(log_.Count("memdClient read failure on conn"), 1u);
    (void)log_.Take();
  }
}

// A DCP mutation nobody asked for starts the DCP thread, which the client's teardown then ends.
TEST_F(MemdClientKvSimTest, ServerPacketsGoToTheirHandlerAndDcpNoopsAreAnswered) {
  auto client = Open();
  ASSERT_TRUE(client);
  // A completed NOOP shows that the simulator is serving this connection, so each push below has
  // one connection to go to.
  Sync(*client);
  // Of the three pushes, only this one belongs to the pushed packet handler. The two DCP packets
  // that follow are taken elsewhere and must not show up in pushed_.
  EXPECT_EQ(Post("/_sim/kv/push", {{"opcode", 0x01}})["sent"], 1);
  EXPECT_EQ(Post("/_sim/kv/push", {{"opcode", 0x57}, {"magic", 0x80}, {"opaque", 78}})["sent"], 1);
  EXPECT_EQ(Post("/_sim/kv/push", {{"opcode", 0x5c}, {"magic", 0x80}, {"opaque", 77}})["sent"], 1);
  // Waits for the client's own 0x5c packet, the reply to the pushed no-op, so that it is in the
  // record before Received is read.
  Post("/_sim/kv/await", {{"packets", 1}, {"opcode", 0x5c}});
  Sync(*client);
  {
    std::lock_guard l(pushedMu_);
    EXPECT_EQ(pushed_, std::vector<memd::CmdCode>{static_cast<memd::CmdCode>(0x01)});
  }
  std::vector<json> noops;
  for (const json& p : Received()) {
    if (p["opcode"] == 0x5c) noops.push_back(p);
  }
  ASSERT_EQ(noops.size(), 1u);
  // The reply uses the response magic 0x81 and repeats the opaque 77 of the request it answers.
  EXPECT_EQ(noops[0]["magic"], 0x81);
  EXPECT_EQ(noops[0]["opaque"], 77);
}

TEST_F(MemdClientKvSimTest, UnansweredCanaryIsCancelledAtItsTimeout) {
  testutil::BreakerSeams seams;
  CircuitBreakerConfig config;
  config.enabled = true;
  config.canary_timeout = 100ms;
  auto client = Open({}, config, seams.Options());
  ASSERT_TRUE(client);
  // Each silent GET is cancelled as a timeout, which the breaker counts as a failure. After the
  // twentieth the circuit is open.
  for (int i = 0; i < 20; ++i) {
    Fault({{"opcode", 0}, {"key", "t" + std::to_string(i)}, {"no_reply", true}});
    auto req = Req(memd::CmdGet, "t" + std::to_string(i));
    ASSERT_FALSE(client->SendRequest(req));
    req->cancelWithCallback(errTimeout);
  }
  ASSERT_EQ(client->Breaker().State(), CircuitBreakerStateOpen);
  // Moves the breaker's clock past its sleep window without a real wait, so the next request makes
  // the breaker send a canary.
  seams.Advance(6s);
  // Set before the request below, because that request triggers the canary, which is a NOOP.
  Fault({{"opcode", memd::CmdNoop}, {"no_reply", true}});
  auto refused = Req(memd::CmdGet, "refused");
  // The request only triggers the canary and is not sent itself. SendRequest returns no error; the
  // refusal comes through the callback, which has run by the time the call returns.
  ASSERT_FALSE(client->SendRequest(refused));
  ASSERT_EQ(calls_.Calls(*refused).size(), 1u);
  EXPECT_TRUE(base::Is(calls_.Calls(*refused)[0].err, ErrCircuitBreakerOpen));
  // The canary's work runs as a task. Its timeout must have been handled before the state is read.
  seams.JoinTasks();
  // The cancellation of the written canary counts as a success and closes the circuit; the
  // canary's own failure then lands in a fresh window, below the volume threshold.
  EXPECT_EQ(client->Breaker().State(), CircuitBreakerStateClosed);
  EXPECT_EQ(Post("/_sim/kv/await", {{"packets", 1}, {"opcode", memd::CmdNoop}})["packets"], 1);
}

}  // namespace
}  // namespace quillon
