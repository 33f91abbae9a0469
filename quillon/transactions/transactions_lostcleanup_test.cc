// Lost-transaction cleanup: the share a client record gives, and the cleaner's passes against the
// simulated cluster (client records and ATRs loaded, the documents read back after a pass), with
// the walk's waits injected and the simulator's clock moved instead of sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/timer.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_lostcleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "toolshed/testutil/threads.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using lostJson = nlohmann::json;

// A heartbeat text ("${Mutation.CAS}" form) of a time in milliseconds.
std::string lostCasText(int64_t ms) {
  // The value is nanoseconds written low byte first: 1 ms is 1,000,000 ns, or 0xF4240, so the text
  // is "0x40420f0000000000". Writing the high byte first would decode to an entirely different
  // time.
  uint64_t ns = static_cast<uint64_t>(ms) * 1'000'000;
  std::string out = "0x";
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", (ns >> (8 * i)) & 0xFF);
  return out;
}

// Reads the host's clock, which stays where it is when a test advances the simulator's. A document
// stamped with this value before the advance is therefore old afterwards.
int64_t lostNowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

jsonClientRecords lostRecords(std::map<std::string, jsonClientRecord> clients,
                              std::optional<jsonClientOverride> o = std::nullopt) {
  return {std::move(clients), o};
}

// Pins the rules by which clients reading the same record agree on a split without talking to each
// other: who counts as live, how the live are ordered, and which ids each position takes.
TEST(LostCleanupParseTest, LivenessIsStrictAndTheLiveSplitTheTableInByteOrder) {
  constexpr int64_t now = 1'000'000;
  // "b" is exactly as old as its expiry (gone), "c" one millisecond younger (live).
  jsonClientRecords records = lostRecords({{"b", {lostCasText(now - 500), 500, 0}},
                                           {"c", {lostCasText(now - 499), 500, 0}},
                                           {"Z", {lostCasText(now), 500, 0}}});
  // The asking client "a" has no member in the record and must still be counted among the live
  // ones, as on its very first read.
  auto d = parseClientRecords(records, "a", now, 8, 80ms);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ExpiredClientIDs, std::vector<std::string>{"b"});
  // Byte order: "Z" < "a" < "c".
  EXPECT_EQ(d->NumActiveClients, 3);
  EXPECT_EQ(d->IndexOfThisClient, 1);
  const auto& table = transactionAtrIDList();
  // With three live clients and index 1 the share starts at id 1 and steps by three: 1, 4 and 7 of
  // the ids 0 to 7.
  EXPECT_EQ(d->AtrsHandledByClient, (std::vector<std::string>{table[1], table[4], table[7]}));
  EXPECT_EQ(d->CheckAtrEveryNMillis, 26);  // 80 / 3, the division first
  // Four is the three recorded members plus the asking client. Of these "b" is gone, which leaves
  // the three active ones.
  EXPECT_EQ(d->NumExistingClients, 4);
  EXPECT_EQ(d->NumExpiredClients, 1);
  EXPECT_EQ(d->ClientUUID, "a");
}

TEST(LostCleanupParseTest, PausesOverridesAndFailures) {
  constexpr int64_t now = 5'000'000;
  struct Case {
    const char* name;
    jsonClientRecords records;
    int numAtrs;
    base::Duration window;
    int wantShare;
    int wantPause;
    bool wantOverrideActive;
  };
  // The pause is the window divided by the share's size, rounded down: 60,000 / 1024 gives 58 and
  // 60,000 / 512 gives 117. 100 / 1024 would give 0 and is raised to 1 ms. In the empty share case
  // "0" sorts before "a" and takes the only id. Override expiries are in nanoseconds, hence now
  // times 1,000,000; one nanosecond later is in force, the exact moment is not, and the share and
  // pause stay the same either way.
  const std::vector<Case> cases = {
      {"one client, defaults", lostRecords({}), 1024, 60s, 1024, 58, false},
      {"two clients, defaults", lostRecords({{"b", {lostCasText(now), 80000, 1024}}}), 1024, 60s, 512, 117, false},
      {"more ids than milliseconds", lostRecords({}), 1024, 100ms, 1024, 1, false},
      // More live clients than ids: this client's share is empty and its pass waits one window.
      {"empty share", lostRecords({{"0", {lostCasText(now), 80000, 0}}}), 1, 60s, 0, 60000, false},
      {"override in force", lostRecords({}, jsonClientOverride{true, now * 1'000'000 + 1}), 4, 40ms, 4, 10, true},
      {"override at its expiry", lostRecords({}, jsonClientOverride{true, now * 1'000'000}), 4, 40ms, 4, 10, false},
      {"override off", lostRecords({}, jsonClientOverride{false, now * 1'000'000 + 1}), 4, 40ms, 4, 10, false},
  };
  for (const Case& c : cases) {
    auto d = parseClientRecords(c.records, "a", now, c.numAtrs, c.window);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(static_cast<int>(d->AtrsHandledByClient.size()), c.wantShare) << c.name;
    EXPECT_EQ(d->CheckAtrEveryNMillis, c.wantPause) << c.name;
    EXPECT_EQ(d->OverrideActive, c.wantOverrideActive) << c.name;
  }
  // Another member's heartbeat that does not decode fails the whole read.
  EXPECT_FALSE(parseClientRecords(lostRecords({{"b", {"", 80000, 0}}}), "a", now, 4, 40ms));
  // This client's own heartbeat is never looked at.
  EXPECT_TRUE(parseClientRecords(lostRecords({{"a", {"junk", 0, 0}}}), "a", now, 4, 40ms));
}

// Records every request it is handed and reports it cleaned.
class LostRecordingCleaner final : public TransactionsCleaner {
 public:
  bool AddRequest(std::shared_ptr<TransactionsCleanupRequest>) override { return true; }
  // Answers on the caller's thread before it returns, so a scan that waits for each entry's
  // cleanup goes on at once and no cleanup thread distorts the thread count taken here.
  void CleanupAttempt(Agent*, const std::string&, std::shared_ptr<TransactionsCleanupRequest> req, bool regular,
                      TransactionsCleanupAttemptCallback cb) override {
    {
      // The lock covers only the recording and is released before the callback runs, so a callback
      // may itself look at the recorded requests without deadlocking.
      std::lock_guard g(mu);
      // Stores a copy, because the shared request is moved into the outcome further down.
      requests.push_back(*req);
      regulars.push_back(regular);
      mostThreads = std::max(mostThreads, toolshed::testutil::ThreadCount());
    }
    TransactionsCleanupAttempt out;
    out.Success = true;
    // Must come before the move on the next line, which leaves req null.
    out.AttemptID = req->AttemptID;
    out.Request = std::move(req);
    cb(std::move(out));
  }
  void Close() override {}
  void ForceCleanupQueue(TransactionsForceCleanupCallback cb) override { cb({}); }
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override {
    std::lock_guard g(mu);
    // Hands the units out once and clears them, so a second read finds none, as the name of the
    // method demands.
    return std::exchange(units, std::nullopt);
  }
  std::shared_ptr<TransactionsCleanupRequest> PopRequest() override { return nullptr; }
  int32_t QueueLength() const override { return 0; }

  std::mutex mu;
  std::optional<TransactionResourceUnitResult> units;  // under mu
  std::vector<TransactionsCleanupRequest> requests;  // under mu
  std::vector<bool> regulars;                        // under mu
  int mostThreads = 0;                               // under mu: the peak seen by a cleanup
};

// Runs cleaners against the simulated cluster and observes them through hooks that fire on the
// cleaner's own threads. Whatever those hooks touch is guarded by mu_, and each change a test
// waits for is announced on cv_. The hooks and the agent provider hold a pointer to the fixture,
// so a cleaner must end with the test body, before TearDown closes the agent.
class LostCleanupSimTest : public testutil::transactionsSimSuite {
 protected:
  void SetUp() override {
    transactionsSimSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the cluster is used.
    if (HasFatalFailure()) return;
    agent_ = connectBucketB();
    ASSERT_NE(agent_, nullptr);
    // One answered request: the agent has bootstrapped, so closing it later finds no dialer
    // still handing on its first config (which outlives a closed agent).
    std::promise<void> answered;
    GetOptions get;
    get.Key = memd::Bytes::Copy("lost-settle");
    get.Common.Deadline = std::chrono::steady_clock::now() + 30s;
    // The result is ignored on purpose: an error reply for the absent key shows just as well that
    // the agent is connected. The callback refers to locals of this function, and the wait below
    // keeps them alive until it has run.
    ASSERT_TRUE(agent_->Get(get, [&](const GetResult*, const base::Error&) { answered.set_value(); }));
    answered.get_future().wait();
    cleaner_ = std::make_shared<LostRecordingCleaner>();
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no agent to close.
    if (agent_) (void)agent_->Close();
    transactionsSimSuite::TearDown();
  }

  // With the default two ids the 40 ms window gives a pause of 20 ms per ATR, the figure the pass
  // tests expect.
  TransactionsConfig lostConfig(int numAtrs = 2) {
    TransactionsConfig c;
    c.CleanupWindow = 40ms;
    c.KeyValueTimeout = 5s;
    c.Internal.NumATRs = numAtrs;
    c.BucketAgentProvider = [this](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
      std::lock_guard g(mu_);
      // Counted before the bucket is checked, so a refused request counts too. The test with 25
      // locations that have no agent depends on this.
      ++agentCalls_;
      cv_.notify_all();
      if (bucket != "b") return std::unexpected(base::Error::New("no such bucket"));
      // Passes out a bare pointer; the fixture keeps ownership, so the agent has to outlive every
      // cleaner built from this configuration.
      return TransactionsBucketAgent{agent_.get(), ""};
    };
    return c;
  }

  // A cleaner whose walk waits are recorded and pass at once for the first `freePasses` passes;
  // later ones wait for the stop signal, so the test reads the documents after a known pass.
  std::unique_ptr<stdLostTransactionCleaner> newCleaner(const TransactionsConfig& c, int freePasses = 1) {
    // New does not start the cleaner, which leaves room to set the hooks below. They have to be in
    // place before start, since the cleaner's threads read them from then on.
    auto made = stdLostTransactionCleaner::New(c, cleaner_);
    EXPECT_TRUE(made);
    std::unique_ptr<stdLostTransactionCleaner> lc = std::move(*made);
    lc->waitFor = [this, freePasses](base::Duration d, const base::Context& ctx) {
      {
        std::lock_guard g(mu_);
        waits_.push_back(d);
        // passes_ counts ended passes, so with freePasses at 1 every wait of the first pass
        // returns at once, and the first wait after that pass has been reported blocks. With 0
        // even the first wait blocks.
        if (passes_ < freePasses) return true;
      }
      // Runs after the lock is released; blocking with mu_ held would stall the test and every
      // other hook. WaitFor reports that the context ended, while this hook returns false in that
      // case, hence the negation.
      return !ctx.WaitFor(24h);
    };
    lc->onPassEnd = [this](const TransactionLostATRLocation&, const base::Error& err) {
      std::lock_guard g(mu_);
      // The count and the error list change under one lock, so once awaitPasses(n) returns,
      // passErrors_ holds at least n entries.
      ++passes_;
      passErrors_.push_back(err);
      cv_.notify_all();
    };
    return lc;
  }

  // Waits for at least n passes; more may have ended by the time it returns. There is no time
  // limit, so a pass that never ends hangs the test instead of failing it.
  void awaitPasses(int n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return passes_ >= n; });
  }

  // For tests whose locations get no agent: they have no passes, so awaitPasses would never return
  // for them.
  void awaitAgentCalls(int n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return agentCalls_ >= n; });
  }

  // Gives a JSON null when no document has the key. The bucket is not compared, so a key is
  // expected to be loaded in one bucket only.
  static lostJson documentNamed(const std::string& key) {
    for (const lostJson& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["key"] == key) return d;
    return nullptr;
  }

  // Stores the members under the "records" extended attribute, the place the cleaner reads them
  // from, with no override.
  static void loadClientRecord(const lostJson& clients) {
    Post("/_sim/kv/documents", lostJson::array({{{"bucket", "b"},
                                                 {"key", std::string(clientRecordKey)},
                                                 {"value_hex", "00"},
                                                 {"xattrs", {{"records", {{"clients", clients}}}}}}}));
  }

  // Counts matching packets over everything the simulator has recorded. A packet without a key is
  // read as having an empty one and so does not match.
  static int requestsFor(const std::string& key) {
    int n = 0;
    for (const lostJson& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const lostJson& p : c["packets"])
        if (p.value("key", "") == key) ++n;
    return n;
  }

  const TransactionLostATRLocation loc_{"b", "_default", "_default"};
  std::unique_ptr<Agent> agent_;
  std::shared_ptr<LostRecordingCleaner> cleaner_;
  int agentCalls_ = 0;  // under mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Duration> waits_;     // under mu_
  int passes_ = 0;                        // under mu_
  std::vector<base::Error> passErrors_;  // under mu_
};

TEST_F(LostCleanupSimTest, FirstPassCreatesTheRecordAndCloseLeavesIt) {
  auto lc = newCleaner(lostConfig());
  lc->start();
  lc->AddATRLocation(loc_);
  // The same location a second time must change nothing: the test later finds one watched location
  // and a single agent request.
  lc->AddATRLocation(loc_);
  awaitPasses(1);
  // Two identical adds leave one entry, and the location stays registered between its passes.
  EXPECT_EQ(lc->ATRLocations(), std::vector<TransactionLostATRLocation>{loc_});
  {
    std::lock_guard g(mu_);
    EXPECT_FALSE(passErrors_[0]) << passErrors_[0].Message();
    // The whole table of two ids, one 20 ms window-share apart.
    EXPECT_EQ(std::vector<base::Duration>(waits_.begin(), waits_.begin() + 2), (std::vector<base::Duration>{20ms, 20ms}));
  }
  lostJson rec = documentNamed(std::string(clientRecordKey));
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec["value_hex"], "00");
  const lostJson& clients = rec["xattrs"]["records"]["clients"];
  ASSERT_EQ(clients.size(), 1u);
  const lostJson& me = clients[lc->UUID()];
  // The expiry covers the cleanup window plus 20 seconds: 40 + 20,000 ms.
  EXPECT_EQ(me["expires_ms"], 20040);
  EXPECT_EQ(me["num_atrs"], 2);
  EXPECT_TRUE(parseCASToMilliseconds(me["heartbeat_ms"].get<std::string>()));
  {
    std::lock_guard g(mu_);
    EXPECT_EQ(agentCalls_, 1);
  }

  lc->Close();
  EXPECT_TRUE(lc->ATRLocations().empty());
  // Read straight after Close without waiting, so the member has to be gone by the time Close
  // returns. The record itself remains, with an empty set of clients.
  EXPECT_TRUE(documentNamed(std::string(clientRecordKey))["xattrs"]["records"]["clients"].empty());
  lc->AddATRLocation(loc_);  // after Close: ignored
  EXPECT_TRUE(lc->ATRLocations().empty());
}

// With nothing watched, Close has no record to leave, so it must neither ask for an agent nor send
// a request for the client record.
TEST_F(LostCleanupSimTest, WithoutLocationsNothingIsSent) {
  auto lc = newCleaner(lostConfig());
  lc->start();
  lc->Close();
  std::lock_guard g(mu_);
  EXPECT_EQ(agentCalls_, 0);
  EXPECT_EQ(requestsFor(std::string(clientRecordKey)), 0);
}

TEST_F(LostCleanupSimTest, TwoClientsSplitTheTable) {
  TransactionsConfig c = lostConfig(4);
  auto first = newCleaner(c);
  auto second = newCleaner(c);
  auto read = [&](stdLostTransactionCleaner& lc) {
    std::promise<std::optional<TransactionClientRecordDetails>> done;
    // Calls ProcessClient directly on a cleaner that was never started, so each read happens
    // exactly when the test wants it and no pass interferes.
    lc.ProcessClient(agent_.get(), "", "_default", "_default", lc.UUID(),
                     [&](std::optional<TransactionClientRecordDetails> d, base::Error err) {
                       EXPECT_FALSE(err) << err.Message();
                       done.set_value(std::move(d));
                     });
    return done.get_future().get();
  };
  // The order matters. This read registers the first client while it is alone; the second then
  // sees both, and only the first client's repeated read tells it about the second.
  ASSERT_TRUE(read(*first));
  auto a = read(*second);
  auto b = read(*first);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->NumActiveClients, 2);
  EXPECT_EQ(b->NumActiveClients, 2);
  EXPECT_NE(a->IndexOfThisClient, b->IndexOfThisClient);
  // The sizes add up to four and the union below also holds four ids, which together show that the
  // shares are disjoint and leave no id out.
  EXPECT_EQ(a->AtrsHandledByClient.size() + b->AtrsHandledByClient.size(), 4u);
  std::set<std::string> all(a->AtrsHandledByClient.begin(), a->AtrsHandledByClient.end());
  all.insert(b->AtrsHandledByClient.begin(), b->AtrsHandledByClient.end());
  EXPECT_EQ(all.size(), 4u);
  // Each client has two of the four ids, so 40 ms / 2 gives 20.
  EXPECT_EQ(a->CheckAtrEveryNMillis, 20);
}

// The cleaner has sent nothing itself, so what it reports can only come from the inner cleaner,
// and only once.
TEST_F(LostCleanupSimTest, ResourceUnitsAreTheInnerCleanersWhenThisOneHasNone) {
  auto lc = newCleaner(lostConfig());
  EXPECT_FALSE(lc->GetAndResetResourceUnits());
  {
    std::lock_guard g(cleaner_->mu);
    cleaner_->units = TransactionResourceUnitResult{1, 2, 3};
  }
  EXPECT_EQ(lc->GetAndResetResourceUnits(), (TransactionResourceUnitResult{1, 2, 3}));
  EXPECT_FALSE(lc->GetAndResetResourceUnits());
}

TEST_F(LostCleanupSimTest, UnregisterCountsNotFoundAsRemovedAndGivesUpAtItsDeadline) {
  auto lc = newCleaner(lostConfig());
  std::atomic<int> retries{0};
  // Counts the retries but still runs them on a real timer, so the deadline passes in real time.
  lc->afterFunc = [&retries](base::Duration d, std::function<void()> fn) {
    EXPECT_EQ(d, 10ms);
    ++retries;
    base::Timer::AfterFunc(d, std::move(fn));
  };
  // Waits for the callback, so each result belongs to a single finished unregister and the retry
  // count can be checked between calls.
  auto unregister = [&](const TransactionLostATRLocation& l, base::Duration limit) {
    std::promise<base::Error> done;
    lc->unregisterClientRecord(l, lc->UUID(), std::chrono::steady_clock::now() + limit,
                               [&](base::Error err) { done.set_value(err); });
    return done.get_future().get();
  };
  EXPECT_FALSE(unregister(loc_, 5s));  // no record at all
  loadClientRecord({{"someone", {{"heartbeat_ms", lostCasText(lostNowMS())}, {"expires_ms", 80000}}}});
  EXPECT_FALSE(unregister(loc_, 5s));  // a record without this client
  // Leaving must not disturb the other members: the record still holds "someone" after a client
  // that was never in it unregisters.
  EXPECT_TRUE(documentNamed(std::string(clientRecordKey))["xattrs"]["records"]["clients"].contains("someone"));
  // Neither a missing record nor a missing member may go through the retry path; both count as
  // already removed on the first attempt.
  EXPECT_EQ(retries.load(), 0);
  // No agent for that bucket: retried every 10 ms until the deadline.
  EXPECT_TRUE(base::Is(unregister({"x", "s", "c"}, 100ms), ErrTimeout));
  EXPECT_GE(retries.load(), 1);
}

// Refuses the second update, so the record is read as the first pass left it.
class LostSecondUpdateRefused final : public TransactionClientRecordHooks {
 public:
  void BeforeCreateRecord(TransactionHookCallback cb) override { cb({}); }
  void BeforeGetRecord(TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveClient(TransactionHookCallback cb) override { cb({}); }
  void BeforeUpdateCAS(TransactionHookCallback cb) override { cb({}); }
  void BeforeUpdateRecord(TransactionHookCallback cb) override {
    // Only the second call is refused. The first pass can write its update and prune; the second
    // fails before it could remove the gone client that is left.
    cb(++updates == 2 ? base::Error::New("second update refused") : base::Error());
  }
  std::atomic<int> updates{0};
};

TEST_F(LostCleanupSimTest, GoneClientsArePrunedTwelveAPassAndPathsAreNeverWritten) {
  // One hour old against an expiry of one second, so these members are gone by a wide margin.
  const int64_t old = lostNowMS() - 3'600'000;
  lostJson clients = lostJson::object();
  for (int i = 0; i < 13; ++i)
    clients[fmt::format("gone-{:02}", i)] = {{"heartbeat_ms", lostCasText(old)}, {"expires_ms", 1000}};
  // Gone too, but as a path it would name a member of another client.
  clients["gone-00.heartbeat_ms"] = {{"heartbeat_ms", lostCasText(old)}, {"expires_ms", 1000}};
  loadClientRecord(clients);
  TransactionsConfig c = lostConfig();
  c.Internal.ClientRecordHooks = std::make_shared<LostSecondUpdateRefused>();
  // Two passes run without blocking, since the second has to reach the hook that refuses it.
  auto lc = newCleaner(c, 2);
  lc->start();
  lc->AddATRLocation(loc_);
  awaitPasses(2);
  lostJson left = documentNamed(std::string(clientRecordKey))["xattrs"]["records"]["clients"];
  lc->Close();
  // Still there although it is expired: its dot would turn the removal into a path inside the
  // member "gone-00".
  EXPECT_TRUE(left.contains("gone-00.heartbeat_ms"));
  EXPECT_TRUE(left.contains(lc->UUID()));
  int plainGone = 0;
  for (const auto& [k, _] : left.items())
    if (k.rfind("gone-", 0) == 0 && k.find('.') == std::string::npos) ++plainGone;
  // Thirteen plain gone members minus the twelve removed by the first pass leave one. The refused
  // second pass takes none away.
  EXPECT_EQ(plainGone, 1);
  std::lock_guard g(mu_);
  EXPECT_FALSE(passErrors_[0]) << passErrors_[0].Message();
  EXPECT_TRUE(passErrors_[1]);
}

// Eight entries cover each reason to take or leave one. The five with a known state are past their
// 1,000 ms; "young" has an hour to go, "unknown" has a state the cleaner does not accept, and
// "a.b" holds path syntax.
TEST_F(LostCleanupSimTest, ExpiredEntriesOfEveryStateAreHandedToCleanup) {
  const int64_t now = lostNowMS();
  // All entries start at the same moment, so only the expiry and the state decide between them.
  auto entry = [&](const char* st, int64_t exp) {
    return lostJson{{"tid", "t"}, {"st", st}, {"tst", lostCasText(now)}, {"exp", exp}};
  };
  lostJson attempts = {{"pending", entry("PENDING", 1000)},
                       {"committed", entry("COMMITTED", 1000)},
                       {"completed", entry("COMPLETED", 1000)},
                       {"aborted", entry("ABORTED", 1000)},
                       {"rolledback", entry("ROLLED_BACK", 1000)},
                       {"young", entry("PENDING", 3'600'000)},
                       {"unknown", entry("NOTHING_WRITTEN", 1000)},
                       {"a.b", entry("PENDING", 1000)}};
  attempts["pending"]["ins"] = lostJson::array({{{"bkt", "b"}, {"scp", "s"}, {"col", "c"}, {"id", "k1"}}});
  attempts["pending"]["rem"] = lostJson::array({{{"bkt", "b2"}, {"scp", "s2"}, {"col", "c2"}, {"id", "k2"}}});
  // Gives this one entry a durability of its own. The others carry none, and the check on
  // "committed" below shows that a missing one is read as majority.
  attempts["pending"]["d"] = "n";
  const std::string atrID = transactionAtrIDList()[0];
  Post("/_sim/kv/documents", lostJson::array({{{"bucket", "b"},
                                               {"key", atrID},
                                               {"value_hex", "00"},
                                               {"xattrs", {{"attempts", attempts}}}}}));
  // Moves the simulated time a minute past the start of the entries, which expires those with
  // 1,000 ms but not the one with 3,600,000 ms.
  Post("/_sim/kv/clock", {{"advance_ms", 60'000}});
  auto lc = newCleaner(lostConfig());
  std::promise<std::pair<TransactionProcessATRStats, base::Error>> done;
  lc->ProcessATR(agent_.get(), "", "_default", "_default", atrID,
                 [&](std::vector<TransactionsCleanupAttempt> outcomes, TransactionProcessATRStats stats, base::Error err) {
                   EXPECT_EQ(outcomes.size(), 5u);
                   done.set_value({stats, err});
                 });
  auto [stats, err] = done.get_future().get();
  EXPECT_FALSE(err) << err.Message();
  // Every entry in the ATR is counted here, while the expired count below leaves out the unknown
  // state and the key with a dot as well as the young entry.
  EXPECT_EQ(stats.NumEntries, 8);
  EXPECT_EQ(stats.NumEntriesExpired, 5);
  std::lock_guard g(cleaner_->mu);
  std::map<std::string, TransactionsCleanupRequest> got;
  for (const auto& r : cleaner_->requests) got[r.AttemptID] = r;
  // The map merges repeated attempt ids, so five keys beside the five outcomes mean that no
  // attempt was cleaned twice in place of another.
  EXPECT_EQ(got.size(), 5u);
  for (const char* id : {"young", "unknown", "a.b"}) EXPECT_FALSE(got.contains(id)) << id;
  // Lost attempts are marked as not regular, which tells the inner cleaner that they do not come
  // from its own queue.
  for (bool regular : cleaner_->regulars) EXPECT_FALSE(regular);
  const TransactionsCleanupRequest& p = got["pending"];
  EXPECT_EQ(p.State, TransactionAttemptStatePending);
  EXPECT_EQ(p.AtrID, atrID);
  EXPECT_EQ(p.AtrBucketName, "b");
  EXPECT_EQ(p.AtrScopeName, "_default");
  ASSERT_EQ(p.Inserts.size(), 1u);
  EXPECT_EQ(p.Inserts[0].BucketName, "b");
  EXPECT_EQ(p.Inserts[0].ScopeName, "s");
  EXPECT_EQ(p.Inserts[0].CollectionName, "c");
  EXPECT_EQ(p.Inserts[0].ID, "k1");
  ASSERT_EQ(p.Removes.size(), 1u);
  EXPECT_EQ(p.Removes[0].ID, "k2");
  EXPECT_EQ(p.DurabilityLevel, TransactionDurabilityLevelNone);
  EXPECT_EQ(got["committed"].DurabilityLevel, TransactionDurabilityLevelMajority);
  EXPECT_EQ(got["rolledback"].State, TransactionAttemptStateRolledBack);
  // The clock was moved 60 seconds after the stamp; the bound leaves one second of slack.
  EXPECT_GE(p.Age, 59s);
}

// A pass over the whole table of 1,024 ATRs, each with an expired entry, scans every ATR on the
// pass's own worker: the cleaner holds its dispatch thread and one worker, whatever the count.
TEST_F(LostCleanupSimTest, APassOverAThousandATRsWithEntriesCostsOneWorker) {
  constexpr size_t kAtrs = 1024;
  const auto& ids = transactionAtrIDList();
  // Stops before the loop below could index past the end of the id table.
  ASSERT_GE(ids.size(), kAtrs);
  const int64_t now = lostNowMS();
  lostJson docs = lostJson::array();
  for (size_t i = 0; i < kAtrs; ++i) {
    lostJson entry = {{"tid", "t"}, {"st", "PENDING"}, {"tst", lostCasText(now)}, {"exp", 1000}};
    docs.push_back({{"bucket", "b"}, {"key", ids[i]}, {"value_hex", "00"}, {"xattrs", {{"attempts", {{"a", entry}}}}}});
  }
  Post("/_sim/kv/documents", docs);
  Post("/_sim/kv/clock", {{"advance_ms", 60'000}});
  auto lc = newCleaner(lostConfig(static_cast<int>(kAtrs)));
  // Taken before start, so the dispatch thread and the worker count as growth. The peak it is
  // compared with is sampled inside the cleanups, while the pass is still running.
  const int before = toolshed::testutil::ThreadCount();
  lc->start();
  lc->AddATRLocation(loc_);
  awaitPasses(1);
  {
    std::lock_guard g(mu_);
    EXPECT_FALSE(passErrors_[0]) << passErrors_[0].Message();
  }
  {
    std::lock_guard g(cleaner_->mu);
    // One request per ATR shows that the pass reached the whole table; without that a low thread
    // count would prove nothing.
    EXPECT_EQ(cleaner_->requests.size(), kAtrs);
    // The dispatch thread, the pass's worker, and base's eight timer threads should the run start
    // them.
    EXPECT_LE(cleaner_->mostThreads, before + 2 + 8) << "threads before: " << before;
  }
  lc->Close();
}

// Two ways to end without a cleanup: a start time too short to decode fails the scan, and an
// absent ATR comes back as document not found, which a caller can tell apart from other errors.
TEST_F(LostCleanupSimTest, AnUndecodableStartEndsTheScanAndAMissingAtrIsNoEntry) {
  const std::string atrID = transactionAtrIDList()[1];
  Post("/_sim/kv/documents",
       lostJson::array({{{"bucket", "b"},
                         {"key", atrID},
                         {"value_hex", "00"},
                         {"xattrs", {{"attempts", {{"a", {{"st", "PENDING"}, {"tst", "0x12"}, {"exp", 1}}}}}}}}}));
  auto lc = newCleaner(lostConfig());
  auto scan = [&](const std::string& id) {
    std::promise<base::Error> done;
    lc->ProcessATR(agent_.get(), "", "_default", "_default", id,
                   [&](std::vector<TransactionsCleanupAttempt> outcomes, TransactionProcessATRStats, base::Error err) {
                     // Checked for both ids: an error comes with no outcomes.
                     EXPECT_TRUE(outcomes.empty());
                     done.set_value(err);
                   });
    return done.get_future().get();
  };
  EXPECT_TRUE(scan(atrID));
  EXPECT_TRUE(base::Is(scan(transactionAtrIDList()[2]), ErrDocumentNotFound));
  std::lock_guard g(cleaner_->mu);
  EXPECT_TRUE(cleaner_->requests.empty());
}

TEST_F(LostCleanupSimTest, AnActiveOverrideWritesNothingButTheWalkRuns) {
  Post("/_sim/kv/documents",
       lostJson::array({{{"bucket", "b"},
                         {"key", std::string(clientRecordKey)},
                         {"value_hex", "00"},
                         {"xattrs",
                          {{"records",
                            {{"clients", lostJson::object()},
                             {"override", {{"enabled", true}, {"expires", (lostNowMS() + 3'600'000) * 1'000'000}}}}}}}}}));
  auto lc = newCleaner(lostConfig());
  lc->start();
  lc->AddATRLocation(loc_);
  awaitPasses(1);
  // Read while the cleaner is still open, so an empty set means the pass never registered, not
  // that Close removed the member.
  lostJson clients = documentNamed(std::string(clientRecordKey))["xattrs"]["records"]["clients"];
  lc->Close();
  EXPECT_TRUE(clients.empty());
  // Both ids of the table are requested: the override holds back writes to the client record, not
  // the reading of ATRs.
  EXPECT_GE(requestsFor(transactionAtrIDList()[0]), 1);
  EXPECT_GE(requestsFor(transactionAtrIDList()[1]), 1);
}

TEST_F(LostCleanupSimTest, AMemberWhoseHeartbeatDoesNotDecodeFailsEveryPass) {
  // The member has an expiry but no heartbeat, which is read as an empty text and does not decode.
  loadClientRecord({{"other", {{"expires_ms", 80000}}}});
  auto lc = newCleaner(lostConfig(), 2);
  lc->start();
  lc->AddATRLocation(loc_);
  awaitPasses(2);
  lc->Close();
  std::lock_guard g(mu_);
  EXPECT_TRUE(passErrors_[0]);
  EXPECT_TRUE(passErrors_[1]);
  // Retried after a second, with no ATR read in between.
  EXPECT_EQ(waits_[0], 1s);
  // Without a readable record the cleaner cannot know its share, so it must not touch any ATR.
  EXPECT_EQ(requestsFor(transactionAtrIDList()[0]), 0);
}

// Follows a location from its first pass, through the removal of its collection, to being
// registered again.
TEST_F(LostCleanupSimTest, ADroppedCollectionDropsItsLocationWhichMayComeBack) {
  const lostJson withApp = {{"scopes",
                             {{{"name", "_default"}, {"collections", {{{"name", "_default"}}}}},
                              {{"name", "app"}, {"collections", {{{"name", "users"}}}}}}}};
  ASSERT_EQ(sim_->Send("PUT", "/pools/default/buckets/b/scopes", withApp).status, 200);
  TransactionsConfig c = lostConfig();
  c.KeyValueTimeout = 1s;
  auto lc = newCleaner(c);
  // Real pauses: the passes go on until the collection is gone.
  lc->waitFor = [](base::Duration d, const base::Context& ctx) { return !ctx.WaitFor(d); };
  const TransactionLostATRLocation app{"b", "app", "users"};
  lc->start();
  lc->AddATRLocation(app);
  awaitPasses(1);
  const lostJson without = {{"scopes", {{{"name", "_default"}, {"collections", {{{"name", "_default"}}}}}}}};
  ASSERT_EQ(sim_->Send("PUT", "/pools/default/buckets/b/scopes", without).status, 200);
  {
    std::unique_lock g(mu_);
    // Passes that end before the removal takes effect add other results, so the test waits until
    // the newest one is the missing collection.
    cv_.wait(g, [&] { return !passErrors_.empty() && base::Is(passErrors_.back(), ErrCollectionNotFound); });
  }
  // Read without a further wait, so the location has to be dropped before the end of the failing
  // pass is reported.
  EXPECT_TRUE(lc->ATRLocations().empty());
  // A dropped location leaves no trace that would block it, so adding it again registers it as
  // new.
  lc->AddATRLocation(app);
  EXPECT_EQ(lc->ATRLocations(), std::vector<TransactionLostATRLocation>{app});
  lc->Close();
}

// What a pass's thread reports as it exits. Its destructor runs in that thread's exit, after the
// pass has ended; it holds the exit until Close has returned (or for a bounded while, which is
// all a Close that joins can let it do), so a Close that does not join returns before it.
struct lostThreadExit {
  // Shared between the test and the pass's thread, because either may be the last to use it.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;        // under mu
    bool closeReturned = false;  // under mu
    bool exited = false;         // under mu
  };
  std::shared_ptr<state> st;
  ~lostThreadExit() {
    std::unique_lock g(st->mu);
    // A Close that joins cannot return while this waits, so the limit is what prevents a deadlock:
    // the thread gives up after 200 ms and exits. If Close does not join, the test has those 200
    // ms to find exited still false.
    st->cv.wait_for(g, 200ms, [&] { return st->closeReturned; });
    st->exited = true;
    st->cv.notify_all();
  }
};

TEST_F(LostCleanupSimTest, CloseJoinsTheThreadsOfItsPasses) {
  // With no free passes the first wait blocks until the stop signal, so the pass's thread is
  // certainly alive when Close is called.
  auto lc = newCleaner(lostConfig(), 0);
  auto st = std::make_shared<lostThreadExit::state>();
  // The capture copies the fixture's hook before the assignment replaces it, so the new hook can
  // call the old one.
  lc->waitFor = [st, inner = lc->waitFor](base::Duration d, const base::Context& ctx) {
    // Built the first time a thread gets here and destroyed when that thread exits, which ties the
    // mark to the thread and not to the call or the pass.
    thread_local lostThreadExit mark{st};
    {
      std::lock_guard g(st->mu);
      st->entered = true;
      st->cv.notify_all();
    }
    return inner(d, ctx);
  };
  lc->start();
  lc->AddATRLocation(loc_);
  {
    std::unique_lock g(st->mu);
    // Close must not run before the mark exists, or there would be no thread exit to observe.
    st->cv.wait(g, [&] { return st->entered; });
  }
  lc->Close();
  std::unique_lock g(st->mu);
  EXPECT_TRUE(st->exited) << "Close returned while the pass's thread was still running";
  // Needed only if the check above failed: it releases the waiting destructor, and the last wait
  // then lets the thread finish with the state before the test ends. After a Close that joined,
  // exited is already true.
  st->closeReturned = true;
  st->cv.notify_all();
  st->cv.wait(g, [&] { return st->exited; });
}

TEST_F(LostCleanupSimTest, MoreConfiguredLocationsThanTheQueueHoldsAreAllRegistered) {
  TransactionsConfig c = lostConfig();
  std::vector<TransactionLostATRLocation> configured;
  // The names c0 to c24 differ, so no location is ignored as a duplicate and all 25 must be
  // registered.
  for (int i = 0; i < 25; ++i) configured.push_back({"x", "s", fmt::format("c{}", i)});
  c.LostCleanupATRLocationProvider = [configured] { return base::Result<decltype(configured)>(configured); };
  auto lc = newCleaner(c);
  lc->start();
  // Each gets its handler's agent request; none has an agent, so none has passes.
  awaitAgentCalls(25);
  // A location without an agent stays registered, so the full number can be read once every
  // handler has asked for one.
  EXPECT_EQ(lc->ATRLocations().size(), 25u);
  // Every leave gives up at its own deadline, all at once.
  lc->Close();
  EXPECT_TRUE(lc->ATRLocations().empty());
}

}  // namespace
}  // namespace quillon
