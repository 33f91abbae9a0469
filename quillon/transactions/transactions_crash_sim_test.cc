// A client killed in the middle of a transaction, and another client's lost-transaction cleanup
// finishing it once the attempt has expired. The killed client is this test binary run again
// (its disabled child test): it stages three documents, lets its hook hold the transaction at
// the chosen point, says so on stdout and waits for SIGKILL. The simulator's clock, moved
// forward, makes the entry expire without sleeping.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_lostcleanup.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_test_util.h"
#include "toolshed/testutil/process.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using crashJson = nlohmann::json;

constexpr const char* crashChildFlag = "--crash-child=";

// The child's port and hold point, from its own command line ("--crash-child=PORT:POINT").
std::optional<std::pair<int, std::string>> crashChildArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    const std::string arg = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (arg.starts_with(crashChildFlag)) {
      const std::string v = arg.substr(std::strlen(crashChildFlag));
      const size_t colon = v.find(':');
      if (colon == std::string::npos) return std::nullopt;
      return std::make_pair(std::stoi(v.substr(0, colon)), v.substr(colon + 1));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// Holds the transaction at one point for good: that hook's continuation is kept, never called.
// The attempt's entry goes to the first ATR id, the one a cleaner of a one-id table watches.
class CrashHoldingHooks final : public TransactionDefaultHooks {
 public:
  explicit CrashHoldingHooks(std::string point) : point_(std::move(point)) {}

  void RandomATRIDForVbucket(Continuation<std::string, base::Error> cb) override {
    cb(transactionAtrIDList()[0], {});
  }
  void BeforeATRCommit(TransactionHookCallback cb) override { at("staged", std::move(cb)); }
  void AfterATRCommit(TransactionHookCallback cb) override { at("committed", std::move(cb)); }
  void AfterDocCommitted(const std::string& key, TransactionHookCallback cb) override {
    if (key == "ins") return at("first-unstaged", std::move(cb));
    cb({});
  }
  void AfterATRAborted(TransactionHookCallback cb) override { at("aborted", std::move(cb)); }

 private:
  void at(const std::string& point, TransactionHookCallback cb) {
    if (point != point_) return cb({});
    {
      std::lock_guard g(mu_);
      held_.push_back(std::move(cb));
    }
    std::printf("held at %s\n", point.c_str());
    std::fflush(stdout);
  }

  const std::string point_;
  std::mutex mu_;
  std::vector<TransactionHookCallback> held_;
};

// The child: connects, stages an insert of "ins", a replace of "rep" and a remove of "rem", then
// commits (or, for "aborted", rolls back) until the hook holds it.
TEST(LostCleanupCrashChild, DISABLED_HoldsATransactionUntilKilled) {
  const auto args = crashChildArgs();
  if (!args) GTEST_SKIP() << "run by LostCleanupCrashSimTest";
  const auto [port, point] = *args;
  std::unique_ptr<Agent> agent = testutil::agentOfBucketB(port);
  ASSERT_NE(agent, nullptr);

  transactionAttemptSettings s = testutil::attemptSettings(20s);
  s.bucketAgentProvider = [a = agent.get()](const std::string&) -> base::Result<TransactionsBucketAgent> {
    return TransactionsBucketAgent{a, ""};
  };
  s.hooks = std::make_shared<CrashHoldingHooks>(point);
  auto txn = Transaction::New(testutil::managerSettings(), std::move(s));
  ASSERT_FALSE(txn->NewAttempt());

  auto get = [&](const std::string& key) {
    TransactionGetOptions opts;
    opts.Agent = agent.get();
    opts.ScopeName = "_default";
    opts.CollectionName = "_default";
    opts.Key = key;
    auto done = std::make_shared<std::promise<std::optional<TransactionGetResult>>>();
    EXPECT_FALSE(txn->Get(opts, [done](std::optional<TransactionGetResult> r, base::Error err) {
      EXPECT_FALSE(err) << err.Message();
      done->set_value(std::move(r));
    }));
    return done->get_future().get().value_or(TransactionGetResult{});
  };
  auto store = [](auto start) {
    auto done = std::make_shared<std::promise<base::Error>>();
    if (base::Error refused = start([done](std::optional<TransactionGetResult>, base::Error err) {
          done->set_value(std::move(err));
        }))
      return refused;
    return done->get_future().get();
  };

  TransactionInsertOptions ins;
  ins.Agent = agent.get();
  ins.ScopeName = "_default";
  ins.CollectionName = "_default";
  ins.Key = "ins";
  ins.Value = R"({"n":"new"})";
  ins.Flags = 0x02000000;
  ASSERT_FALSE(store([&](TransactionStoreCallback cb) { return txn->Insert(ins, std::move(cb)); }));
  TransactionReplaceOptions rep;
  rep.Document = get("rep");
  rep.Value = R"({"n":"new"})";
  rep.Flags = 0x02000000;
  ASSERT_FALSE(store([&](TransactionStoreCallback cb) { return txn->Replace(rep, std::move(cb)); }));
  TransactionRemoveOptions rem;
  rem.Document = get("rem");
  ASSERT_FALSE(store([&](TransactionStoreCallback cb) { return txn->Remove(rem, std::move(cb)); }));

  // Held at the point, this never calls back: the parent kills the process.
  std::promise<void> never;
  auto end = [](base::Error) {};
  ASSERT_FALSE(point == "aborted" ? txn->Rollback(end) : txn->Commit(end));
  never.get_future().wait();
}

class LostCleanupCrashSimTest : public testutil::transactionsSimSuite,
                                public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    if (lost_) lost_->Close();
    if (agent_) (void)agent_->Close();
    transactionsSimSuite::TearDown();
  }

  static crashJson entryOf(const std::map<std::string, crashJson>& docs) {
    auto it = docs.find(transactionAtrIDList()[0]);
    if (it == docs.end() || !it->second["xattrs"].contains("attempts")) return nullptr;
    const crashJson& attempts = it->second["xattrs"]["attempts"];
    return attempts.empty() ? crashJson(nullptr) : attempts.begin().value();
  }

  static std::map<std::string, crashJson> documents() {
    std::map<std::string, crashJson> out;
    for (const crashJson& d : sim_->Control("GET", "/_sim/kv/documents")) out[d["key"]] = d;
    return out;
  }

  // The body a reader sees: "gone" or its "n".
  static std::string visible(const std::map<std::string, crashJson>& docs, const std::string& key) {
    auto it = docs.find(key);
    if (it == docs.end() || it->second["deleted"]) return "gone";
    return crashJson::parse(it->second["value"].get<std::string>()).value("n", "?");
  }

  void awaitPasses(int n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return passes_ >= n; });
  }
  int passes() {
    std::lock_guard g(mu_);
    return passes_;
  }

  std::unique_ptr<Agent> agent_;
  std::unique_ptr<stdLostTransactionCleaner> lost_;
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;                       // under mu_
  std::vector<std::string> passErrors_;  // under mu_
};

TEST_P(LostCleanupCrashSimTest, AnotherClientFinishesTheKilledTransaction) {
  const std::string point = GetParam();
  agent_ = connectBucketB({{"bucket_capabilities",
                            {"durableWrite", "tombstonedUserXAttrs", "subdoc.BinaryXattr", "subdoc.ReviveDocument",
                             "subdoc.ReplaceBodyWithXattr"}}});
  ASSERT_NE(agent_, nullptr);
  Post("/_sim/kv/documents",
       crashJson::array({{{"bucket", "b"}, {"key", "rep"}, {"value", R"({"n":"old"})"}, {"datatype", 1}},
                         {{"bucket", "b"}, {"key", "rem"}, {"value", R"({"n":"old"})"}, {"datatype", 1}}}));

  {
    toolshed::testutil::ChildProcess child(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=LostCleanupCrashChild.DISABLED_HoldsATransactionUntilKilled",
         "--gtest_also_run_disabled_tests", crashChildFlag + std::to_string(KvPort()) + ":" + point});
    ASSERT_TRUE(child.ok());
    // Its test output, shown when it never gets there.
    std::string said;
    std::optional<std::string> line = child.first_line();
    while (line && *line != "held at " + point) {
      said += *line + "\n";
      line = child.ReadLine(60s);
    }
    ASSERT_TRUE(line) << "the child never reached " << point << ":\n" << said;
  }  // SIGKILL, to its whole process group

  const std::map<std::string, crashJson> before = documents();
  const crashJson entry = entryOf(before);
  ASSERT_FALSE(entry.is_null());
  std::set<std::string> listed;
  for (const char* list : {"ins", "rep", "rem"})
    for (const crashJson& d : entry.value(list, crashJson::array())) listed.insert(d.value("id", ""));
  const bool committed = entry["st"] == "COMMITTED";
  EXPECT_EQ(committed, point == "committed" || point == "first-unstaged");
  // A PENDING entry lists no documents yet.
  const std::set<std::string> wantListed =
      point == "staged" ? std::set<std::string>{} : std::set<std::string>{"ins", "rep", "rem"};
  EXPECT_EQ(listed, wantListed);

  TransactionsConfig c;
  c.CleanupWindow = 40ms;
  c.KeyValueTimeout = 5s;
  c.CleanupQueueSize = 10;
  c.DurabilityLevel = TransactionDurabilityLevelMajority;
  c.Internal.NumATRs = 1;
  c.BucketAgentProvider = [a = agent_.get()](const std::string&) -> base::Result<TransactionsBucketAgent> {
    return TransactionsBucketAgent{a, ""};
  };
  auto made = stdLostTransactionCleaner::New(c, newStdCleaner(c));
  ASSERT_TRUE(made);
  lost_ = std::move(*made);
  lost_->onPassEnd = [this](const TransactionLostATRLocation&, const base::Error& err) {
    std::lock_guard g(mu_);
    ++passes_;
    if (err) passErrors_.push_back(err.Message());
    cv_.notify_all();
  };
  lost_->start();
  lost_->AddATRLocation({"b", "_default", "_default"});

  // Unexpired, the entry is left as it is.
  awaitPasses(1);
  EXPECT_EQ(entryOf(documents()), entry);

  Post("/_sim/kv/clock", {{"advance_ms", 60000}});
  // The pass under way may have read the ATR before the clock moved; the one after it has not.
  awaitPasses(passes() + 2);
  {
    std::lock_guard g(mu_);
    EXPECT_TRUE(passErrors_.empty()) << passErrors_.front();
  }

  const std::map<std::string, crashJson> after = documents();
  EXPECT_TRUE(entryOf(after).is_null()) << entryOf(after).dump();
  // All or nothing.
  const std::map<std::string, std::string> want =
      committed ? std::map<std::string, std::string>{{"ins", "new"}, {"rep", "new"}, {"rem", "gone"}}
                : std::map<std::string, std::string>{{"ins", "gone"}, {"rep", "old"}, {"rem", "old"}};
  for (const auto& [key, state] : want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(visible(after, key), state);
    if (listed.contains(key)) {
      EXPECT_FALSE(after.contains(key) && after.at(key)["xattrs"].contains("txn"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HoldPoints, LostCleanupCrashSimTest,
                         ::testing::Values("staged", "committed", "first-unstaged", "aborted"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string name = p.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace quillon
