#include "quillon/transactions/transactions.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "quillon/core/log_test_util.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testutil::bucketAgent;

std::unique_ptr<TransactionsManager> initOrDie(const TransactionsConfig* c) {
  base::Result<std::unique_ptr<TransactionsManager>> m = InitTransactions(c);
  EXPECT_TRUE(m);
  return std::move(*m);
}

TEST(TransactionsManagerTest, DefaultsOfAnAbsentAZeroAndAPartlySetRecord) {
  TransactionsConfig partly;
  partly.ExpirationTime = 3s;
  partly.DurabilityLevel = TransactionDurabilityLevelNone;
  partly.CleanupQueueSize = 7;
  partly.CleanupLostAttempts = true;
  partly.Internal.NumATRs = 12;
  partly.Internal.UnstagingParallelismLimit = 5;
  partly.Internal.EnableNonFatalGets = true;
  TransactionsConfig tooMany;
  tooMany.Internal.NumATRs = 1025;
  const TransactionsConfig zero;

  struct Case {
    const char* name;
    const TransactionsConfig* given;
    base::Duration expiration;
    TransactionDurabilityLevel durability;
    bool client, lost;
    uint32_t queue;
    int numATRs, limit;
  } cases[] = {
      {"absent", nullptr, 10s, TransactionDurabilityLevelMajority, true, true, 100000, 1024, 0},
      {"zero", &zero, 10s, TransactionDurabilityLevelUnknown, false, false, 100000, 1024, 0},
      {"partly", &partly, 3s, TransactionDurabilityLevelNone, false, true, 7, 12, 5},
      {"too many ATRs", &tooMany, 10s, TransactionDurabilityLevelUnknown, false, false, 100000, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TransactionsManager> m = initOrDie(c.given);
    TransactionsConfig got = m->Config();
    EXPECT_EQ(got.ExpirationTime, c.expiration);
    EXPECT_EQ(got.DurabilityLevel, c.durability);
    EXPECT_EQ(got.KeyValueTimeout, base::Duration(2500ms));
    EXPECT_EQ(got.CleanupWindow, base::Duration(60s));
    EXPECT_EQ(got.CleanupClientAttempts, c.client);
    EXPECT_EQ(got.CleanupLostAttempts, c.lost);
    EXPECT_EQ(got.CleanupQueueSize, c.queue);
    EXPECT_EQ(got.Internal.NumATRs, c.numATRs);
    EXPECT_EQ(got.Internal.UnstagingParallelismLimit, c.limit);
    EXPECT_EQ(got.Internal.Hooks, defaultTransactionHooks());
    EXPECT_EQ(got.Internal.CleanUpHooks, defaultTransactionCleanUpHooks());
    EXPECT_EQ(got.Internal.ClientRecordHooks, defaultTransactionClientRecordHooks());
    EXPECT_FALSE(got.LostCleanupATRLocationProvider);
    ASSERT_TRUE(got.BucketAgentProvider);
    base::Result<TransactionsBucketAgent> agent = got.BucketAgentProvider("b");
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().Message(), "no bucket agent provider was specified");
    EXPECT_FALSE(m->Close());
  }
  EXPECT_TRUE(initOrDie(&partly)->Config().Internal.EnableNonFatalGets);
}

TEST(TransactionsManagerTest, TooManyATRsAreLimitedWithAWarning) {
  testutil::RecordingLogger log;
  TransactionsConfig c;
  c.Internal.NumATRs = 5000;
  EXPECT_EQ(initOrDie(&c)->Config().Internal.NumATRs, 1024);
  EXPECT_EQ(log.Texts(LogWarn), std::vector<std::string>{"NumATRs 5000 is above the 1024 ATR ids there are; using 1024"});
}

TEST(TransactionsManagerTest, ANegativeNumATRsIsRefused) {
  for (int n : {-1, std::numeric_limits<int>::min()}) {
    TransactionsConfig c;
    c.Internal.NumATRs = n;
    base::Result<std::unique_ptr<TransactionsManager>> m = InitTransactions(&c);
    ASSERT_FALSE(m) << n;
    EXPECT_EQ(m.error().Message(),
              fmt::format("invalid NumATRs {}: must not be negative (0 takes the default of 1024)", n));
  }
}

TEST(TransactionsManagerTest, TextFormsMatchTheirGoldens) {
  EXPECT_EQ(TransactionsConfigString(nullptr), "<nil>");
  EXPECT_EQ(TransactionOptionsString(nullptr), "<nil>");

  const TransactionsConfig zero;
  EXPECT_EQ(TransactionsConfigString(&zero),
            "CustomATRLocation: ExpirationTime:0s DurabilityLevel:UNSET KeyValueTimeout:0s CleanupWindow:0s "
            "CleanupClientAttempts:false CleanupLostAttempts:false CleanupQueueSize:0 BucketAgentProvider:0x0 "
            "LostCleanupATRLocationProvider:0x0 Internal:{EnableNonFatalGets:false EnableParallelUnstaging:false "
            "EnableExplicitATRs:false NumATRs:0 UnstagingParallelismLimit:0}");

  TransactionsConfig c;
  c.CustomATRLocation = {bucketAgent("meta"), "", "s", ""};
  c.ExpirationTime = 90s;
  c.DurabilityLevel = TransactionDurabilityLevelPersistToMajority;
  c.KeyValueTimeout = 2500ms;
  c.CleanupWindow = 60s;
  c.CleanupClientAttempts = true;
  c.CleanupQueueSize = 100000;
  c.BucketAgentProvider = testutil::bucketAgentProvider();
  c.Internal.EnableParallelUnstaging = true;
  c.Internal.NumATRs = 1024;
  c.Internal.UnstagingParallelismLimit = 1000;
  EXPECT_EQ(TransactionsConfigString(&c),
            fmt::format("CustomATRLocation:meta.s._default ExpirationTime:1m30s DurabilityLevel:PERSIST_TO_MAJORITY "
                        "KeyValueTimeout:2.5s CleanupWindow:1m0s CleanupClientAttempts:true "
                        "CleanupLostAttempts:false CleanupQueueSize:100000 BucketAgentProvider:{} "
                        "LostCleanupATRLocationProvider:0x0 Internal:{{EnableNonFatalGets:false "
                        "EnableParallelUnstaging:true EnableExplicitATRs:false NumATRs:1024 "
                        "UnstagingParallelismLimit:1000}}",
                        static_cast<const void*>(&c.BucketAgentProvider)));

  TransactionOptions o;
  o.DurabilityLevel = static_cast<TransactionDurabilityLevel>(9);
  o.KeyValueTimeout = 10s;
  EXPECT_EQ(TransactionOptionsString(&o),
            "CustomATRLocation: ExpirationTime:0s DurabilityLevel: KeyValueTimeout:10s BucketAgentProvider:0x0 "
            "TransactionLogger:0x0 ");
  o.TransactionLogger = std::make_shared<testutil::KeptLines>();
  EXPECT_EQ(TransactionOptionsString(&o),
            fmt::format("CustomATRLocation: ExpirationTime:0s DurabilityLevel: KeyValueTimeout:10s "
                        "BucketAgentProvider:0x0 TransactionLogger:{} ",
                        static_cast<const void*>(o.TransactionLogger.get())));
}

TEST(TransactionsManagerTest, BeginTransactionTakesNonZeroOptionsOverTheManagers) {
  TransactionsConfig c;
  c.ExpirationTime = 20s;
  c.DurabilityLevel = TransactionDurabilityLevelMajority;
  c.KeyValueTimeout = 3s;
  c.CustomATRLocation = {bucketAgent("meta"), "u", "s", "c"};
  c.BucketAgentProvider = testutil::bucketAgentProvider("manager-user");
  c.Internal.EnableExplicitATRs = true;
  c.Internal.UnstagingParallelismLimit = 9;
  std::unique_ptr<TransactionsManager> m = initOrDie(&c);

  // Zero options, and a location without an agent, leave the manager's values.
  TransactionOptions zero;
  zero.CustomATRLocation.ScopeName = "ignored";
  const TransactionOptions* variants[] = {nullptr, &zero};
  for (const TransactionOptions* opts : variants) {
    base::Result<std::shared_ptr<Transaction>> t = m->BeginTransaction(opts);
    ASSERT_TRUE(t);
    const transactionAttemptSettings& s = (*t)->settings();
    EXPECT_EQ(s.expiryTime - s.txnStartTime, base::Duration(20s));
    EXPECT_EQ(s.durabilityLevel, TransactionDurabilityLevelMajority);
    EXPECT_EQ(s.keyValueTimeout, base::Duration(3s));
    EXPECT_EQ(s.atrLocation.Agent, bucketAgent("meta"));
    EXPECT_EQ(s.atrLocation.ScopeName, "s");
    EXPECT_EQ(s.bucketAgentProvider("b")->OboUser, "manager-user");
    EXPECT_EQ(s.hooks, defaultTransactionHooks());
    EXPECT_TRUE(s.enableExplicitATRs);
    EXPECT_EQ(s.unstagingParallelismLimit, 9);
    EXPECT_FALSE((*t)->CurrentAttempt());
    // A version 4 UUID, lower case.
    const std::string& id = (*t)->ID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }

  TransactionOptions o;
  o.ExpirationTime = 1s;
  o.DurabilityLevel = TransactionDurabilityLevelNone;
  o.KeyValueTimeout = 500ms;
  o.CustomATRLocation = {bucketAgent("other"), "", "s2", "c2"};
  o.BucketAgentProvider = testutil::bucketAgentProvider("options-user");
  o.Internal.Hooks = std::make_shared<TransactionDefaultHooks>();
  auto keep = std::make_shared<testutil::KeptLines>();
  o.TransactionLogger = keep;
  int units = 0;
  o.Internal.ResourceUnitCallback = [&units](const ResourceUnitResult&) { ++units; };
  base::Result<std::shared_ptr<Transaction>> t = m->BeginTransaction(&o);
  ASSERT_TRUE(t);
  const transactionAttemptSettings& s = (*t)->settings();
  EXPECT_EQ(s.expiryTime - s.txnStartTime, base::Duration(1s));
  EXPECT_EQ(s.durabilityLevel, TransactionDurabilityLevelNone);
  EXPECT_EQ(s.keyValueTimeout, base::Duration(500ms));
  EXPECT_EQ(s.atrLocation.Agent, bucketAgent("other"));
  EXPECT_EQ(s.bucketAgentProvider("b")->OboUser, "options-user");
  EXPECT_EQ(s.hooks, o.Internal.Hooks);
  EXPECT_EQ((*t)->Logger(), keep);
  s.recordResourceUnit(ResourceUnitResult{});
  EXPECT_EQ(units, 1);
  // The log wrapper is tagged with the id's first five characters.
  ASSERT_FALSE((*t)->NewAttempt());
  s.logger->logInfof("attempt-id", "hello");
  ASSERT_EQ(keep->Lines().size(), 1u);
  EXPECT_EQ(keep->Lines()[0], (*t)->ID().substr(0, 5) + "/attem hello");
}

TEST(TransactionsManagerTest, ResumeResolvesACustomATRBucketThroughTheManagersProvider) {
  TransactionsConfig c;
  c.BucketAgentProvider = testutil::bucketAgentProvider("manager-user");
  c.Internal.EnableNonFatalGets = true;
  std::unique_ptr<TransactionsManager> m = initOrDie(&c);
  const std::string data =
      R"({"id":{"txn":"11111111-2222-3333-4444-555555555555","atmpt":"a"},)"
      R"("atr":{"bkt":"custom","scp":"s","coll":"c","id":""},)"
      R"("config":{"kvTimeoutMs":2500,"durabilityLevel":"NONE","numAtrs":1024},)"
      R"("state":{"timeLeftMs":10000},"mutations":[]})";
  ResumeTransactionOptions opts;
  opts.BucketAgentProvider = testutil::bucketAgentProvider("options-user");
  base::Result<std::shared_ptr<Transaction>> t = m->ResumeTransactionAttempt(data, &opts);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->GetATRLocation().Agent, bucketAgent("custom"));
  EXPECT_EQ((*t)->GetATRLocation().OboUser, "manager-user");
  EXPECT_EQ((*t)->settings().bucketAgentProvider("b")->OboUser, "options-user");
  EXPECT_TRUE((*t)->settings().enableNonFatalGets);
  EXPECT_EQ((*t)->settings().hooks, defaultTransactionHooks());

  // Without a provider of its own the manager's default one answers, and its error is returned.
  std::unique_ptr<TransactionsManager> bare = initOrDie(nullptr);
  t = bare->ResumeTransactionAttempt(data, &opts);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "no bucket agent provider was specified");
  t = bare->ResumeTransactionAttempt("{", nullptr);
  EXPECT_FALSE(t);
}

TEST(TransactionsManagerTest, TheNoopCleanersAnswerAtOnceBeforeAndAfterClose) {
  TransactionsConfig c;
  c.CleanupLostAttempts = false;
  c.CleanupClientAttempts = false;
  c.CustomATRLocation = {bucketAgent("meta"), "", "s", "c"};
  std::unique_ptr<TransactionsManager> m = initOrDie(&c);
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed);
    TransactionsManagerInternal in = m->Internal();
    EXPECT_EQ(in.CleanupQueueLength(), 0u);
    EXPECT_TRUE(in.CleanupLocations().empty());
    EXPECT_FALSE(in.LostCleanupGetAndResetResourceUnits());
    EXPECT_FALSE(in.CleanupThreadGetAndResetResourceUnits());
    std::optional<std::vector<TransactionsCleanupAttempt>> drained;
    in.ForceCleanupQueue([&](std::vector<TransactionsCleanupAttempt> got) { drained = std::move(got); });
    ASSERT_TRUE(drained);
    EXPECT_TRUE(drained->empty());

    base::Result<std::shared_ptr<Transaction>> t = m->BeginTransaction(nullptr);
    ASSERT_TRUE(t);
    EXPECT_TRUE((*t)->settings().addCleanupRequest(std::make_shared<TransactionsCleanupRequest>()));
    (*t)->settings().addLostCleanupLocation("b", "s", "c");
    EXPECT_FALSE(m->Close());
  }

  std::optional<TransactionsCleanupAttempt> outcome;
  m->cleaner()->CleanupAttempt(bucketAgent("meta"), "", std::make_shared<TransactionsCleanupRequest>(), true,
                               [&](TransactionsCleanupAttempt a) { outcome = std::move(a); });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->Success);
  EXPECT_FALSE(outcome->Request);
}

TEST(TransactionsManagerTest, LostCleanupIsTheStandardCleanerOnlyWhenAskedFor) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost);
    TransactionsConfig c;
    c.CleanupLostAttempts = lost;
    std::unique_ptr<TransactionsManager> m = initOrDie(&c);
    EXPECT_EQ(dynamic_cast<stdLostTransactionCleaner*>(m->lostCleanup().get()) != nullptr, lost);
    // No location: nothing to leave, so Close does not wait for anything.
    EXPECT_TRUE(m->Internal().CleanupLocations().empty());
    EXPECT_FALSE(m->Close());
  }
  EXPECT_NE(dynamic_cast<stdLostTransactionCleaner*>(initOrDie(nullptr)->lostCleanup().get()), nullptr);
}

TEST(TransactionsManagerTest, CreateGetResultHoldsWhatItWasGiven) {
  std::unique_ptr<TransactionsManager> m = initOrDie(nullptr);
  TransactionCreateGetResultOptions o;
  o.Agent = bucketAgent("b");
  o.OboUser = "u";
  o.ScopeName = "s";
  o.CollectionName = "c";
  o.Key = "k";
  o.Cas = 42;
  o.Meta.TransactionID = "t";
  TransactionGetResult r = m->Internal().CreateGetResult(o);
  EXPECT_EQ(r.agent, o.Agent);
  EXPECT_EQ(r.oboUser, "u");
  EXPECT_EQ(r.scopeName, "s");
  EXPECT_EQ(r.collectionName, "c");
  EXPECT_EQ(r.key, "k");
  EXPECT_EQ(r.Cas, 42u);
  ASSERT_TRUE(r.Meta);
  EXPECT_EQ(r.Meta->TransactionID, "t");
  EXPECT_TRUE(r.Value.empty());
  EXPECT_EQ(r.Flags, 0u);
}

}  // namespace
}  // namespace quillon
