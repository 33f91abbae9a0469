// The bucket handle over a fake connection manager: which getters pass the bucket name and which
// answer the stored opening error first, the keyspaces of the handles it makes, and wait until
// ready at bucket level (error unchanged) next to cluster level (error enhanced).
#include "plover/bucket.h"

#include <gtest/gtest.h>

#include "plover/error_records.h"
#include "plover/provider_test_util.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using testutil::fakeManager;

// Opens through the same entry point for every test. Mutation tokens are switched off so that a
// later test can see the flag arrive in a Scope. An opening error set on the manager does not
// prevent a handle: it is stored in it.
std::shared_ptr<Bucket> openOn(const std::shared_ptr<fakeManager>& mgr, std::string name) {
  bucketParams p;
  p.connectionManager = mgr;
  p.copies.useMutationTokens = false;
  return Bucket::open(std::move(p), std::move(name));
}

// Reduces a getter's result to a text to compare. The fake answers most getters with an error that
// spells out the call, such as "getKvProvider('b')", so the text shows which getter was reached
// and with which argument.
template <class P>
std::string textOf(const base::Result<std::shared_ptr<P>>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// Both handles share one manager. The good one is opened before openError is set, so only the
// second stores the error.
TEST(BucketTest, GettersPassTheNameAndTheStoredOpeningErrorAsTheTableSays) {
  auto mgr = std::make_shared<fakeManager>();
  auto good = openOn(mgr, "b");
  mgr->openError = base::Error::New("bucket name cannot be empty");
  auto failed = openOn(mgr, "b");
  // The failing open reached the manager too: the error comes from there, not from a check made
  // before it.
  EXPECT_EQ(mgr->opened, 2);
  EXPECT_FALSE(good->bootstrapError());
  EXPECT_EQ(failed->bootstrapError().Message(), "bucket name cannot be empty");

  // One row for each getter: how to call it, what it answers, and whether a stored opening error
  // takes its place.
  struct row {
    std::function<std::string(const Bucket&)> get;
    std::string answer;  // of a bucket opened without error
    // True if the failed bucket must answer with the stored error; false if the getter must answer
    // the same on both buckets.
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
    // All rows fail on the same source lines, so the trace names the row by its expected answer.
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(r.get(*good), r.answer);
    // For getSearchIndexProvider, storedFirst is false, so the failed bucket must still answer
    // "getSearchIndexProvider()".
    EXPECT_EQ(r.get(*failed), r.storedFirst ? "bucket name cannot be empty" : r.answer);
  }
}

// Follows the keyspace down from bucket to scope to collection: each level fills in one more name
// and leaves the lower ones empty.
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
  // The value set in openOn, passed on from the bucket's parameters to the scope.
  EXPECT_FALSE(s.useMutationTokens);
  EXPECT_EQ(s.opController, mgr);
  EXPECT_EQ(textOf(s.getKvProvider()), "getKvProvider('b')");
  EXPECT_EQ(textOf(s.getAnalyticsProvider()), "getAnalyticsProvider()");
  EXPECT_EQ(b->DefaultScope().scopeName, "_default");

  // A collection taken straight from the bucket lands in the "_default" scope.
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

// A timeout of the core library's own type. It shares its short name with plover's TimeoutError
// but is a different type, which lets the next test see whether an error was translated.
base::Error coreTimeout() {
  quillon::TimeoutError core;
  core.InnerError = quillon::ErrUnambiguousTimeout;
  core.OperationID = "WaitUntilReady";
  return quillon::MakeError(std::move(core));
}

// Feeds the same core error to both levels, so any difference in the result comes from the level
// alone.
TEST(BucketTest, WaitUntilReadyOfTheBucketLeavesTheErrorAsItIsAndTheClustersEnhancesIt) {
  auto mgr = std::make_shared<fakeManager>();
  mgr->waitAnswer = coreTimeout();
  auto b = openOn(mgr, "b");

  base::Error bucketLevel = b->WaitUntilReady(std::chrono::seconds(1));
  // Both checks are needed: the core type must still be there, and plover's must not have been
  // added.
  EXPECT_NE(base::As<quillon::TimeoutError>(bucketLevel), nullptr);
  EXPECT_EQ(base::As<TimeoutError>(bucketLevel), nullptr);

  base::Error clusterLevel = clusterWaitUntilReady(*mgr, std::chrono::seconds(1), nullptr);
  // ASSERT rather than EXPECT, because the next line dereferences the same pointer.
  ASSERT_NE(base::As<TimeoutError>(clusterLevel), nullptr) << clusterLevel.Message();
  EXPECT_EQ(base::As<TimeoutError>(clusterLevel)->OperationID, "WaitUntilReady");
  // One wait from the bucket and one from the cluster, on the same manager.
  EXPECT_EQ(mgr->waits, 2);
  EXPECT_EQ(mgr->active, 0);
}

// Fixes the order of two failures: with both present, the error of getting the provider hides the
// stored opening error.
TEST(BucketTest, WaitUntilReadyGetsItsProviderBeforeItAnswersTheStoredError) {
  auto mgr = std::make_shared<fakeManager>();
  mgr->openError = base::Error::New("bucket name cannot be empty");
  auto b = openOn(mgr, "b");

  EXPECT_EQ(b->WaitUntilReady(std::chrono::seconds(1)).Message(), "bucket name cannot be empty");
  // Set after the first check, so the same handle is asked once without and once with a getter
  // error.
  mgr->waitGetterError = base::Error::New("provider not yet connected");
  EXPECT_EQ(b->WaitUntilReady(std::chrono::seconds(1)).Message(), "provider not yet connected");
  // Neither call got as far as waiting, since an error was answered first each time.
  EXPECT_EQ(mgr->waits, 0);
  EXPECT_EQ(mgr->active, 0);
}

}  // namespace
}  // namespace plover
