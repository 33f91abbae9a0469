// The bucket handle over a fake connection manager: which getters pass the bucket name and which
// answer the stored opening error first, the keyspaces of the handles it makes, and wait until
// ready at bucket level (error unchanged) next to cluster level (error enhanced).
#include "plover/bucket.h"

#include <gtest/gtest.h>

#include "plover/error_records.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

// Every getter fails with a text naming the getter and the bucket name it was given, so a test
// sees what reached the manager.
class fakeManager final : public connectionManager {
 public:
  base::Error openError;
  base::Error waitGetterError;
  base::Error waitAnswer;  // what the wait provider returns
  int waits = 0;
  int active = 0;
  int opened = 0;

  void MarkOpBeginning() override { ++active; }
  void MarkOpCompleted() override { --active; }
  base::Error buildConfig(const clusterSettings&) override { return {}; }
  base::Error close() override { return {}; }
  base::Error connect() override { return {}; }
  base::Error initTransactions(const TransactionsConfig&, Cluster&) override { return {}; }
  base::Error openBucket(const std::string&) override {
    ++opened;
    return openError;
  }
  std::shared_ptr<meterWrapper> getMeter() override { return nullptr; }

#define FAKE_GETTER(P, name) \
  base::Result<std::shared_ptr<P>> name() override { return answer(#name, nullptr); }
#define FAKE_BUCKET_GETTER(P, name) \
  base::Result<std::shared_ptr<P>> name(const std::string& b) override { return answer(#name, &b); }
  FAKE_BUCKET_GETTER(coreBucketAgent, connection)
  FAKE_GETTER(analyticsIndexProvider, getAnalyticsIndexProvider)
  FAKE_GETTER(analyticsProvider, getAnalyticsProvider)
  FAKE_GETTER(bucketManagementProvider, getBucketManagementProvider)
  FAKE_BUCKET_GETTER(collectionsManagementProvider, getCollectionsManagementProvider)
  FAKE_BUCKET_GETTER(diagnosticsProvider, getDiagnosticsProvider)
  FAKE_GETTER(eventingManagementProvider, getEventingManagementProvider)
  FAKE_BUCKET_GETTER(httpProvider, getHTTPProvider)
  FAKE_GETTER(internalProvider, getInternalProvider)
  FAKE_BUCKET_GETTER(kvBulkProvider, getKvBulkProvider)
  FAKE_BUCKET_GETTER(kvCapabilityVerifier, getKvCapabilitiesProvider)
  FAKE_BUCKET_GETTER(kvProvider, getKvProvider)
  FAKE_GETTER(queryIndexProvider, getQueryIndexProvider)
  FAKE_GETTER(queryProvider, getQueryProvider)
  FAKE_GETTER(searchCapabilityVerifier, getSearchCapabilitiesProvider)
  FAKE_GETTER(searchIndexProvider, getSearchIndexProvider)
  FAKE_GETTER(searchProvider, getSearchProvider)
  FAKE_GETTER(transactionsProvider, getTransactionsProvider)
  FAKE_GETTER(userManagerProvider, getUserManagerProvider)
  FAKE_BUCKET_GETTER(viewIndexProvider, getViewIndexProvider)
  FAKE_BUCKET_GETTER(viewProvider, getViewProvider)
#undef FAKE_GETTER
#undef FAKE_BUCKET_GETTER

  base::Result<std::shared_ptr<waitUntilReadyProvider>> getWaitUntilReadyProvider(const std::string&) override {
    if (waitGetterError) return std::unexpected(waitGetterError);
    return std::make_shared<provider>(*this);
  }

 private:
  struct provider final : waitUntilReadyProvider {
    explicit provider(fakeManager& m) : mgr(m) {}
    base::Error WaitUntilReady(std::chrono::steady_clock::time_point, const WaitUntilReadyOptions&) override {
      ++mgr.waits;
      return mgr.waitAnswer;
    }
    fakeManager& mgr;
  };

  static std::unexpected<base::Error> answer(const char* getter, const std::string* bucket) {
    return std::unexpected(base::Error::New(std::string(getter) + "(" + (bucket ? "'" + *bucket + "'" : "") + ")"));
  }
};

std::shared_ptr<Bucket> openOn(const std::shared_ptr<fakeManager>& mgr, std::string name) {
  bucketParams p;
  p.connectionManager = mgr;
  p.copies.useMutationTokens = false;
  return Bucket::open(std::move(p), std::move(name));
}

template <class P>
std::string textOf(const base::Result<std::shared_ptr<P>>& r) {
  return r ? std::string("ok") : r.error().Message();
}

TEST(BucketTest, GettersPassTheNameAndTheStoredOpeningErrorAsTheTableSays) {
  auto mgr = std::make_shared<fakeManager>();
  auto good = openOn(mgr, "b");
  mgr->openError = base::Error::New("bucket name cannot be empty");
  auto failed = openOn(mgr, "b");
  EXPECT_EQ(mgr->opened, 2);
  EXPECT_FALSE(good->bootstrapError());
  EXPECT_EQ(failed->bootstrapError().Message(), "bucket name cannot be empty");

  struct row {
    std::function<std::string(const Bucket&)> get;
    std::string answer;  // of a bucket opened without error
    bool storedFirst;
  };
  const row rows[] = {
      {[](const Bucket& b) { return textOf(b.getKvProvider()); }, "getKvProvider('b')", true},
      {[](const Bucket& b) { return textOf(b.getKvCapabilitiesProvider()); }, "getKvCapabilitiesProvider('b')", true},
      {[](const Bucket& b) { return textOf(b.getKvBulkProvider()); }, "getKvBulkProvider('b')", true},
      {[](const Bucket& b) { return textOf(b.getViewProvider()); }, "getViewProvider('b')", true},
      {[](const Bucket& b) { return textOf(b.getViewIndexProvider()); }, "getViewIndexProvider('b')", true},
      {[](const Bucket& b) { return textOf(b.getCollectionsManagementProvider()); },
       "getCollectionsManagementProvider('b')", true},
      {[](const Bucket& b) { return textOf(b.getQueryProvider()); }, "getQueryProvider()", true},
      {[](const Bucket& b) { return textOf(b.getQueryIndexProvider()); }, "getQueryIndexProvider()", true},
      {[](const Bucket& b) { return textOf(b.getSearchProvider()); }, "getSearchProvider()", true},
      {[](const Bucket& b) { return textOf(b.getAnalyticsProvider()); }, "getAnalyticsProvider()", true},
      {[](const Bucket& b) { return textOf(b.getEventingManagementProvider()); }, "getEventingManagementProvider()",
       true},
      {[](const Bucket& b) { return textOf(b.getSearchIndexProvider()); }, "getSearchIndexProvider()", false},
      {[](const Bucket& b) { return textOf(b.getDiagnosticsProvider()); }, "getDiagnosticsProvider('b')", false},
      {[](const Bucket& b) { return textOf(b.getWaitUntilReadyProvider()); }, "ok", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(r.get(*good), r.answer);
    EXPECT_EQ(r.get(*failed), r.storedFirst ? "bucket name cannot be empty" : r.answer);
  }
}

TEST(BucketTest, HandlesCarryTheirKeyspacesAndTheBucketsGetters) {
  auto mgr = std::make_shared<fakeManager>();
  auto b = openOn(mgr, "b");
  EXPECT_EQ(b->keyspace().bucketName, "b");
  EXPECT_TRUE(b->keyspace().scopeName.empty() && b->keyspace().collectionName.empty());

  Scope s = b->Scope("s");
  EXPECT_EQ(s.scopeName, "s");
  EXPECT_EQ(s.keyspace.bucketName, "b");
  EXPECT_EQ(s.keyspace.scopeName, "s");
  EXPECT_TRUE(s.keyspace.collectionName.empty());
  EXPECT_FALSE(s.useMutationTokens);
  EXPECT_EQ(s.opController, mgr);
  EXPECT_EQ(textOf(s.getKvProvider()), "getKvProvider('b')");
  EXPECT_EQ(textOf(s.getAnalyticsProvider()), "getAnalyticsProvider()");
  EXPECT_EQ(b->DefaultScope().scopeName, "_default");

  Collection c = b->Collection("x");
  EXPECT_EQ(c.keyspace.bucketName, "b");
  EXPECT_EQ(c.keyspace.scopeName, "_default");
  EXPECT_EQ(c.keyspace.collectionName, "x");
  EXPECT_EQ(c.scopeName, "_default");
  EXPECT_EQ(c.collectionName, "x");
  EXPECT_EQ(textOf(c.getKvBulkProvider()), "getKvBulkProvider('b')");
  EXPECT_EQ(b->DefaultCollection().keyspace.collectionName, "_default");

  // The handles hold the bucket: their getters still work once the caller lets it go.
  b.reset();
  EXPECT_EQ(textOf(c.getKvProvider()), "getKvProvider('b')");
}

base::Error coreTimeout() {
  quillon::TimeoutError core;
  core.InnerError = quillon::ErrUnambiguousTimeout;
  core.OperationID = "WaitUntilReady";
  return quillon::MakeError(std::move(core));
}

TEST(BucketTest, WaitUntilReadyOfTheBucketLeavesTheErrorAsItIsAndTheClustersEnhancesIt) {
  auto mgr = std::make_shared<fakeManager>();
  mgr->waitAnswer = coreTimeout();
  auto b = openOn(mgr, "b");

  base::Error bucketLevel = b->WaitUntilReady(std::chrono::seconds(1));
  EXPECT_NE(base::As<quillon::TimeoutError>(bucketLevel), nullptr);
  EXPECT_EQ(base::As<TimeoutError>(bucketLevel), nullptr);

  base::Error clusterLevel = clusterWaitUntilReady(*mgr, std::chrono::seconds(1), nullptr);
  ASSERT_NE(base::As<TimeoutError>(clusterLevel), nullptr) << clusterLevel.Message();
  EXPECT_EQ(base::As<TimeoutError>(clusterLevel)->OperationID, "WaitUntilReady");
  EXPECT_EQ(mgr->waits, 2);
  EXPECT_EQ(mgr->active, 0);
}

TEST(BucketTest, WaitUntilReadyGetsItsProviderBeforeItAnswersTheStoredError) {
  auto mgr = std::make_shared<fakeManager>();
  mgr->openError = base::Error::New("bucket name cannot be empty");
  auto b = openOn(mgr, "b");

  EXPECT_EQ(b->WaitUntilReady(std::chrono::seconds(1)).Message(), "bucket name cannot be empty");
  mgr->waitGetterError = base::Error::New("provider not yet connected");
  EXPECT_EQ(b->WaitUntilReady(std::chrono::seconds(1)).Message(), "provider not yet connected");
  EXPECT_EQ(mgr->waits, 0);
  EXPECT_EQ(mgr->active, 0);
}

}  // namespace
}  // namespace plover
