// The bucket node: which steps NewBucket makes for each transfer and configuration, the mapping
// filter, the run order and failure texts, the reporting order, the stored form, and resuming.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/cluster/bucket/bucket.h"
#include "backup/internal/plan/cluster/bucket/test_fakes.h"
#include "backup/internal/plan/services/data/filters.h"
#include "base/json.h"

namespace backup::plan::cluster::bucket {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::CallLog;
using testing::ExpectRoundTrip;
using testing::FakeBucketSink;
using testing::FakeBucketSource;
using testing::LogCapture;
using testing::MakeManifest;
using value::collections::CollectionString;

// Source bucket "b" (scope s, id 8, with c, id 9) onto "t", mapping the scope and the collection.
value::BucketMapping Mapping() {
  // Source and target manifests hold the same scope and collection under the same ids and without
  // tombstones, so by default the filter keeps both mappings and nothing has to be created. Tests
  // change just the part they are about.
  value::BucketMapping m;
  m.source_bucket = "b";
  m.sink_bucket = "t";
  m.source_uuid = "su";
  m.sink_uuid = "tu";
  m.source_manifest = MakeManifest(5, {{8, "s", {{9, "c"}}}});
  m.sink_manifest = MakeManifest(6, {{8, "s", {{9, "c"}}}});
  // The scope mapping comes first and the collection mapping second; later tests rely on positions
  // 0 and 1.
  for (CollectionString cs : {CollectionString{"b", "s", ""}, CollectionString{"b", "s", "c"}})
    m.collection_mappings.push_back(std::make_shared<value::CollectionMapping>(value::CollectionMapping{cs, cs}));
  return m;
}

// The JSON keys of the steps present, in stored order.
std::vector<std::string> StepKeys(const Bucket& b) {
  // The result follows the order of the calls below, which repeats the order of the node's field
  // table. A new step has to be added here at the same place, or the tables that compare against
  // this list no longer describe the node.
  std::vector<std::string> keys;
  // A generic lambda, since every step has its own pointer type. Only presence matters; a
  // completed step is listed too.
  auto add = [&](const auto& step, const char* key) {
    if (step) keys.push_back(key);
  };
  add(b.auto_create_bucket, "auto_create_bucket");
  add(b.auto_delete_collections, "auto_delete_collections");
  add(b.auto_create_collections, "auto_create_collections");
  add(b.check_bucket_exists, "check_bucket_exists");
  add(b.check_bucket_supports_eccv, "check_bucket_supports_eccv");
  add(b.config, "config");
  add(b.analytics, "analytics");
  add(b.data, "data");
  add(b.fts_indexes, "fts_indexes");
  add(b.index, "index");
  add(b.execute_qerva_queries, "execute_qerva_queries");
  add(b.execute_analytics_queries, "execute_analytics_queries");
  add(b.query, "query");
  // The stored keys of some steps are spelled differently from the members, here "multipart" in
  // one word.
  add(b.complete_multi_part_uploads, "complete_multipart_uploads");
  add(b.upload_threnn_indexes, "upload_threnn_indexes");
  add(b.download_threnn_indexes, "download_threnn_indexes");
  add(b.clean_up_threnn_indexes, "cleanup_threnn_indexes");
  return keys;
}

// The steps a node gets with every service switch at its default, in stored order. The data step
// is among them, and it stays even when data is disabled.
const std::vector<std::string> kServiceSteps = {"analytics",     "data",  "fts_indexes", "index", "execute_qerva_queries",
                                                "execute_analytics_queries", "query"};

// Joins two runs of keys, with the service steps as the default tail. Nesting appends a third run:
// Keys(Keys(head), {"download_threnn_indexes", "cleanup_threnn_indexes"}) gives head, services,
// then the object-store steps. The head is taken by value because it is extended in place.
std::vector<std::string> Keys(std::vector<std::string> head, const std::vector<std::string>& tail = kServiceSteps) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each row names a transfer type, an optional change to the default options and the exact keys
// expected. Rows compare the whole list, so a step that appears unexpectedly fails as clearly as
// one that is missing.
TEST(NewBucketTest, StepsByTransferAndConfiguration) {
  struct Case {
    const char* name;
    value::TransferType type;
    // Left empty for a row that runs with the default options.
    std::function<void(data::PlanOptions&)> set;
    std::vector<std::string> want;
  };
  // For a bucket excluded as a whole: only the two steps that execute statements disappear, since
  // they alone depend on the bucket-level transfer test. The metadata steps depend on their own
  // switches.
  const std::vector<std::string> services_no_statements = {"analytics", "data", "fts_indexes", "index", "query"};
  const std::vector<Case> cases = {
      {"restore", value::TransferTypeRestore, {}, Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"})},
      {"restore creating buckets and collections", value::TransferTypeRestore,
       [](data::PlanOptions& o) {
         // With creation on, auto_create_bucket takes the place of check_bucket_exists, so the
         // expected list has no check.
         o.backup_config.create_missing_buckets = true;
         o.backup_config.auto_delete_collections = true;
         o.backup_config.create_missing_collections = true;
       },
       Keys({"auto_create_bucket", "auto_delete_collections", "auto_create_collections", "check_bucket_supports_eccv",
             "config"})},
      {"generate never touches collections", value::TransferTypeGenerate,
       [](data::PlanOptions& o) {
         // Both collection switches are on here, yet neither step is expected: the transfer type
         // is asked before the switches.
         o.backup_config.auto_delete_collections = true;
         o.backup_config.create_missing_collections = true;
       },
       Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"})},
      {"backup asserts no bucket", value::TransferTypeBackup, {}, Keys({"check_bucket_supports_eccv", "config"})},
      {"no bucket config", value::TransferTypeRestore, [](data::PlanOptions& o) { o.backup_config.disable_bucket_config = true; },
       Keys({"check_bucket_exists", "check_bucket_supports_eccv"})},
      {"object-store restore", value::TransferTypeRestore, [](data::PlanOptions& o) { o.object_store = true; },
       Keys(Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"}),
            {"download_threnn_indexes", "cleanup_threnn_indexes"})},
      {"object-store backup", value::TransferTypeBackup, [](data::PlanOptions& o) { o.object_store = true; },
       Keys(Keys({"check_bucket_supports_eccv", "config"}),
            {"complete_multipart_uploads", "upload_threnn_indexes", "cleanup_threnn_indexes"})},
      {"object store without data", value::TransferTypeRestore,
       [](data::PlanOptions& o) {
         // Disabling data removes the object-store steps even though an object store is in use,
         // while the data step itself remains.
         o.object_store = true;
         o.backup_config.disable_data = true;
       },
       Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"})},
      {"object store with every mapping filtered out", value::TransferTypeRestore,
       [](data::PlanOptions& o) {
         // Excluding scope s covers the scope mapping and the mapping of its collection c, so the
         // filtered list is empty and the object-store steps are not made.
         o.object_store = true;
         o.backup_config.exclude_data = {{"b", "s", ""}};
       },
       Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"})},
      {"views and indexes both off", value::TransferTypeRestore,
       [](data::PlanOptions& o) {
         // Both have to be off for the index step to go; with one of them on the step would remain
         // with the other part null.
         o.backup_config.disable_views = true;
         o.backup_config.disable_gsi_indexes = true;
       },
       Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"},
            {"analytics", "data", "fts_indexes", "execute_qerva_queries", "execute_analytics_queries", "query"})},
      {"every service switch off", value::TransferTypeRestore,
       [](data::PlanOptions& o) {
         // With every service switched off the data step is still there, as are the bucket check,
         // the versioning check and the config step, which these switches do not govern.
         value::BackupConfig& c = o.backup_config;
         c.disable_bucket_analytics = c.disable_ft_indexes = c.disable_views = c.disable_gsi_indexes = true;
         c.disable_bucket_query = c.disable_queries = c.disable_analytics_queries = true;
       },
       Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"}, {"data"})},
      {"bucket excluded as a whole", value::TransferTypeRestore,
       [](data::PlanOptions& o) { o.backup_config.exclude_data = {{"b", "", ""}}; },
       Keys({"check_bucket_exists", "check_bucket_supports_eccv", "config"}, services_no_statements)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data::PlanOptions options;
    options.transfer_type = c.type;
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    if (c.set) c.set(options);
    // Made anew for each row because NewBucket replaces the collection list of the mapping it is
    // given.
    value::BucketMapping m = Mapping();
    const Bucket b = NewBucket(m, options, {});
    EXPECT_EQ(b.name, "b");
    // The comparison is ordered, so each row has to list its keys in stored order.
    EXPECT_THAT(StepKeys(b), ElementsAreArray(c.want));
    if (b.check_bucket_exists) {
      // The check looks at the target's name, not the source's, although the node itself is named
      // after the source.
      EXPECT_EQ(b.check_bucket_exists->bucket, "t");
      // Only a restore sets the flag; in this table generate is the other type that gets the
      // check, and there it is false.
      EXPECT_EQ(b.check_bucket_exists->transfer_is_restore, c.type == value::TransferTypeRestore);
    }
  }
}

// An import also asserts that the bucket exists, but transfer_is_restore has to stay false.
TEST(NewBucketTest, ImportChecksTheBucketWithoutRestoreAdvice) {
  data::PlanOptions options;
  options.transfer_type = value::TransferTypeImport;
  value::BucketMapping m = Mapping();
  const Bucket b = NewBucket(m, options, {});
  ASSERT_TRUE(b.check_bucket_exists);
  EXPECT_FALSE(b.check_bucket_exists->transfer_is_restore);
}

// Checks the text forms of the include, exclude and remap lists that the service steps receive,
// and that all of them receive the same three.
TEST(NewBucketTest, ServiceStepsCarryTheBucketsListsWithoutTheBucket) {
  data::PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  // Neither entry may show up: the first names the whole bucket and leaves nothing once the bucket
  // name is cut off, the second belongs to another bucket.
  options.backup_config.exclude_data = {{"b", "", ""}, {"other", "x", ""}};
  options.backup_config.include_data = {{"b", "s", "c"}};
  // Scope s of bucket b goes to scope r, which is expected as "s:r".
  options.collection_mappings = {{{"b", "s", ""}, {"b", "r", ""}}};
  value::BucketMapping m = Mapping();
  const Bucket b = NewBucket(m, options, {});
  // The index step holds its lists one level deeper, in its GSI part, so that part is compared
  // directly.
  for (const value::CollectionsMetaData* md :
       {&b.analytics->collections, &b.fts_indexes->collections, &b.query->collections, &b.index->gsi->collections}) {
    EXPECT_EQ(md->include_data, "s.c");
    EXPECT_EQ(md->exclude_data, "");
    EXPECT_EQ(md->remap_data, "s:r");
  }
}

// Each row filters a single mapping and states whether it survives. The rows cover the source
// lookup, the configuration and the tombstones of the target.
TEST(FilterCollectionMappingsTest, Cases) {
  struct Case {
    const char* name;
    // Used for both ends of the mapping, as the filter looks only at the source end.
    CollectionString source;
    // Receives the mapping and the configuration, so a row can alter either; a lambda leaves the
    // one it does not use unnamed.
    std::function<void(value::BucketMapping&, value::BackupConfig&)> set;
    bool kept;
  };
  // A missing source manifest drops the mapping, since its names cannot be confirmed, while a
  // missing sink manifest keeps it, since there are no tombstones to obey.
  const std::vector<Case> cases = {
      {"scope", {"b", "s", ""}, {}, true},
      {"collection", {"b", "s", "c"}, {}, true},
      {"bucket-level", {"b", "", ""}, {}, false},
      {"scope missing at the source", {"b", "x", ""}, {}, false},
      {"collection missing at the source", {"b", "s", "x"}, {}, false},
      {"excluded", {"b", "s", "c"}, [](auto&, value::BackupConfig& c) { c.exclude_data = {{"b", "s", "c"}}; }, false},
      {"no source manifest", {"b", "s", ""}, [](value::BucketMapping& m, auto&) { m.source_manifest.reset(); }, false},
      {"no sink manifest", {"b", "s", "c"}, [](value::BucketMapping& m, auto&) { m.sink_manifest.reset(); }, true},
      {"scope dropped at the target", {"b", "s", "c"},
       [](value::BucketMapping& m, auto&) {
         // The tombstone names scope s under id 8 while the mapping is for collection c. It is
         // dropped all the same, because the scope is tested before the collection.
         m.sink_manifest->scope_tombstones[8] = std::make_shared<value::Scope>(value::Scope{8, "s", {}});
       },
       false},
      {"another scope dropped under the id", {"b", "s", ""},
       [](value::BucketMapping& m, auto&) {
         // The id matches but the name does not ("old" against "s"), so the mapping is kept.
         // Comparing ids alone would lose a live scope here.
         m.sink_manifest->scope_tombstones[8] = std::make_shared<value::Scope>(value::Scope{8, "old", {}});
       },
       true},
      {"collection dropped at the target", {"b", "s", "c"},
       [](value::BucketMapping& m, auto&) {
         // Id 9 and name "c" both match the source's collection, and scope s itself has no
         // tombstone, so this row exercises the collection test.
         m.sink_manifest->collection_tombstones[9] = std::make_shared<value::Collection>(value::Collection{9, "c"});
       },
       false},
      {"a dropped collection does not drop its scope", {"b", "s", ""},
       [](value::BucketMapping& m, auto&) {
         // The same tombstone as in the row before, but the mapping is for the scope. The
         // collection test is skipped for an empty collection name, so the mapping stays.
         m.sink_manifest->collection_tombstones[9] = std::make_shared<value::Collection>(value::Collection{9, "c"});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    value::BucketMapping m = Mapping();
    // The tombstone rows write into this manifest, so each works on its own copy.
    m.sink_manifest = std::make_shared<value::Manifest>(m.sink_manifest->Copy());
    value::BackupConfig config;
    if (c.set) c.set(m, config);
    // Set after the row's change and holding just one entry, so the size of the result, 0 or 1, is
    // the answer to whether it was kept.
    m.collection_mappings = {std::make_shared<value::CollectionMapping>(value::CollectionMapping{c.source, c.source})};
    const value::CollectionMappings kept = filterCollectionMappings(config, value::TransferTypeRestore, m);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u);
  }
}

// Checks that the caller's mapping ends up with the filtered list, with the surviving objects in
// their old order, and that the data step uses those same objects.
TEST(NewBucketTest, TheKeptMappingsReplaceTheMappingsListInOrder) {
  value::BucketMapping m = Mapping();
  // The pointers are held so that identity can be compared afterwards, not just equal contents.
  const std::shared_ptr<value::CollectionMapping> scope = m.collection_mappings[0];
  const std::shared_ptr<value::CollectionMapping> collection = m.collection_mappings[1];
  const CollectionString gone{"b", "gone", ""};
  // The mapping to be dropped sits between two that survive, so a result in the wrong order or
  // with a gap would be noticed.
  m.collection_mappings = {scope, std::make_shared<value::CollectionMapping>(value::CollectionMapping{gone, gone}),
                           collection};
  data::PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  const Bucket b = NewBucket(m, options, {});
  // An assertion rather than an expectation, because the next two checks index into the list.
  ASSERT_EQ(m.collection_mappings.size(), 2u);
  EXPECT_EQ(m.collection_mappings[0], scope);
  EXPECT_EQ(m.collection_mappings[1], collection);
  // Comparing vectors of shared_ptr compares addresses: the data step must hold the very same
  // mapping objects, or marks set on them would not reach it.
  EXPECT_EQ(b.data->key_value->collection_mappings, m.collection_mappings);
}

// The mapping objects are the channel between the two steps: building the collection step marks
// what has to be created, and the data step reads the mark from the same object.
TEST(NewBucketTest, TheDataStepSeesTheRemappingMarksOfTheCollectionStep) {
  value::BucketMapping m = Mapping();
  m.sink_manifest = MakeManifest(6, {{8, "s", {}}});  // the target lacks s.c
  data::PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  // Without this switch the collection step is not built at all.
  options.backup_config.create_missing_collections = true;
  const Bucket b = NewBucket(m, options, {});
  ASSERT_TRUE(b.auto_create_collections);
  ASSERT_EQ(b.data->key_value->collection_mappings.size(), 2u);
  // Position 0 is the scope mapping. Scope s exists at the target, so it carries no mark; position
  // 1 is collection c, which the target lacks, so it does.
  EXPECT_FALSE(b.data->key_value->collection_mappings[0]->remapping);
  EXPECT_TRUE(b.data->key_value->collection_mappings[1]->remapping);
}

// Ends, persist count and a node with all seventeen steps (the object-store steps of a backup and
// of a restore, and the bucket check beside the bucket creation, added by hand).
struct NodeTest : ::testing::Test {
  // Declared before the two fakes because both bind to it when they are constructed. Sharing one
  // log records the calls to both ends in their true order.
  CallLog calls;
  FakeBucketSource source{calls};
  FakeBucketSink sink{calls};
  int persisted = 0;
  int fail_persist_at = 0;  // 0: never
  base::Error persist_err = base::Error::New("disk full");
  // The counter is raised before the comparison, so the first save is number 1 and a
  // fail_persist_at of 0 matches none. The failing save is counted too.
  PersistFunc persist = [this] { return ++persisted == fail_persist_at ? persist_err : base::Error{}; };

  // Bucket creation needs settings from the source; without them that step fails, as the
  // continuous-restore test further down shows.
  NodeTest() { source.settings = std::optional<value::BucketSettings>{value::BucketSettings{}}; }

  // Builds a node no single configuration would produce, so that one run passes through every
  // step. NewBucket makes what it can, and the rest is added afterwards with just the bucket name
  // filled in.
  static Bucket Full() {
    data::PlanOptions options;
    options.object_store = true;
    options.backup_config.create_missing_buckets = true;
    options.backup_config.auto_delete_collections = true;
    options.backup_config.create_missing_collections = true;
    // This also keeps NewBucket from making object-store steps, which is why all four are added
    // below although object_store is set.
    options.backup_config.disable_data = true;  // no documents to stream
    options.transfer_type = value::TransferTypeRestore;
    value::BucketMapping m = Mapping();
    Bucket b = NewBucket(m, options, {});
    // The object-store steps are given the source bucket's name, which is what the expected calls
    // show, for example sink.UploadThrennIndexes(b).
    b.download_threnn_indexes = std::make_shared<downloadThrennIndexes>();
    b.download_threnn_indexes->bucket = "b";
    b.complete_multi_part_uploads = std::make_shared<completeMultiPartUploads>();
    b.complete_multi_part_uploads->bucket = "b";
    b.upload_threnn_indexes = std::make_shared<uploadThrennIndexes>();
    b.upload_threnn_indexes->bucket = "b";
    b.clean_up_threnn_indexes = std::make_shared<cleanUpThrennIndexes>();
    b.clean_up_threnn_indexes->bucket = "b";
    // NewBucket makes either the creation or the check, so the check has to be added beside the
    // creation.
    b.check_bucket_exists = std::make_shared<checkBucketExists>();
    // The check asks the sink, so unlike the steps just added it needs the target's name.
    b.check_bucket_exists->bucket = "t";
    return b;
  }

  // Clears the log first, so the returned calls belong to this run alone. The save counter is not
  // reset; a test that compares it across runs has to do so itself.
  std::vector<std::string> RunAll(Bucket& b) {
    calls.Clear();
    // An error converts to true, so expecting false means the run succeeded.
    EXPECT_FALSE(b.Execute(source, sink, persist));
    return calls.Calls();
  }
};

// Runs a complete node twice: the first run pins the exact sequence of calls, the second shows
// that completed steps do nothing.
TEST_F(NodeTest, RunsTheStepsInOrderOnceEach) {
  Bucket b = Full();
  // Guards the fixture: a step missing from the node would otherwise make the call list below
  // incomplete without a clear reason.
  ASSERT_EQ(StepKeys(b).size(), 17u);
  LogCapture log;
  const std::vector<std::string> got = RunAll(b);
  // Every step's calls, in the run order (the collection steps and the data step read the target's
  // manifest).
  EXPECT_THAT(got, ElementsAreArray<std::string>({
                       "source.GetBucketConfig(b, su)", "sink.CreateBucket(t)",  // create bucket
                       "sink.BucketExists(t)",                                   // check bucket
                       "source.CheckBucketSupportsECCV(b)",                      // HLV
                       "sink.GetCollectionManifest(t, )",                        // delete collections
                       "sink.GetCollectionManifest(t, )",                        // create collections
                       "source.GetBucketConfig(b, su)", "sink.CheckBucketSupportsHistory(t)",
                       "sink.SetBucketConfig(t, tu)",  // config
                       "source.GetBucketAnalytics(b)", "sink.SetBucketAnalytics(t)", "source.GetFullTextIndexes(b)",
                       "sink.SetFullTextIndexes(t)", "source.GetGSI(b)", "sink.SetGSI(t)", "source.GetViews(b)",
                       "sink.SetViews(t)", "source.GetBucketQueryMetaData(b)", "sink.SetBucketQueryMetaData(t)",
                       "source.GetQueries(b)", "sink.ExecuteQueries(t)", "source.GetAnalyticsQueries(b)",
                       "sink.ExecuteAnalyticsQueries(t)", "source.DownloadThrennIndexes(b)",
                       "sink.GetCollectionManifest(t, tu)",  // the data step's manifest
                       "sink.CompleteMultiPartUploads(b)", "sink.UploadThrennIndexes(b)",
                       "sink.CleanUpThrennIndexes(b)"}));
  // All operations are done, so no unfinished step is left to supply a description and the text is
  // empty.
  const value::PlanStats s = b.Stats();
  EXPECT_EQ(s.completed_operations, s.total_operations);
  EXPECT_EQ(s.current_operation_description, "");
  // One save per operation, not per step: the index step saves for each of its two parts and the
  // data step for each of its three.
  EXPECT_EQ(persisted, s.total_operations);

  // A second run calls nothing and saves nothing.
  EXPECT_THAT(RunAll(b), IsEmpty());
  // Unchanged after the second run, since a completed step returns before it would save.
  EXPECT_EQ(persisted, s.total_operations);
}

// Makes each save in turn fail, which stops the run at a known operation, and checks the context
// put in front of the cause. This covers the context text of every step without a failing fake for
// each.
TEST_F(NodeTest, AFailureIsWrappedAndEndsTheRun) {
  // Persist failing after the n-th saved step stops the run there.
  const std::vector<std::string> wants = {
      "failed to automatically create bucket 'b': ",
      "failed to check if bucket 'b' exists: ",
      "failed to check if bucket 'b' supports HLV: ",
      "failed to automatically delete collections: ",
      "failed to automatically create collections: ",
      "failed to transfer bucket config for bucket 'b': ",
      "failed to transfer Analytics for bucket 'b': ",
      "failed to transfer full text indexes for bucket 'b': ",
      "failed to transfer index definitions for bucket 'b': ",
      "failed to transfer index definitions for bucket 'b': ",  // the views part
      "failed to transfer Query metadata for bucket 'b': ",
      "failed to execute QERVA queries for bucket 'b': ",
      "failed to execute Analytics queries for bucket 'b': ",
      "failed to download storage indexes: ",
      "failed to transfer bucket data for bucket 'b': ",  // the data step's sub-steps
      "failed to transfer bucket data for bucket 'b': ",
      "failed to transfer bucket data for bucket 'b': ",
      "failed to complete multipart uploads for bucket 'b': ",
      "failed to upload Threnn indexes for bucket 'b': ",
      "failed to clean up Threnn indexes for bucket 'b': ",
  };
  // The table needs one text per operation, and this check catches an operation added without one.
  // The 17 steps give 20: index counts two, data counts three and the other 15 count one each.
  Bucket probe = Full();
  ASSERT_EQ(probe.Stats().total_operations, static_cast<int64_t>(wants.size()));
  // With i = 9 the tenth save fails. That is the one for the views, so the error still carries the
  // index step's context.
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i]);
    // A new node for each round, since the completed flags of the previous one would make its
    // steps skip their work and shift the count of saves.
    Bucket b = Full();
    // The counter has to start from zero as well, or the chosen save would be missed.
    persisted = 0;
    fail_persist_at = static_cast<int>(i + 1);
    const base::Error err = b.Execute(source, sink, persist);
    // Only the beginning is compared, because a step may add its own context between this text and
    // the cause.
    EXPECT_THAT(err.Message(), StartsWith(wants[i]));
    // The original error must still be recognisable through all the wrapping.
    EXPECT_TRUE(base::Is(err, persist_err));
    EXPECT_EQ(persisted, fail_persist_at);
    // The flag is set before the save is attempted, so the operation whose save failed counts as
    // completed in memory. What was saved last is one operation behind.
    EXPECT_EQ(b.Stats().completed_operations, fail_persist_at);
  }
}

// The node runs the query metadata before the statements but reports it after them. Completing
// everything ahead of both shows which one supplies the description.
TEST_F(NodeTest, StatsReportTheStatementsStepsBeforeTheQueryMetadata) {
  Bucket b = Full();
  // Ten flags: eight steps with one flag each and the two parts of the index step.
  for (auto* flag : {&b.auto_create_bucket->complete, &b.check_bucket_exists->complete,
                     &b.check_bucket_supports_eccv->complete, &b.auto_delete_collections->complete,
                     &b.auto_create_collections->complete, &b.config->complete, &b.analytics->complete,
                     &b.fts_indexes->complete, &b.index->gsi->complete, &b.index->views->complete})
    *flag = true;
  const value::PlanStats s = b.Stats();
  // Ten of the 20 operations are done. The first unfinished step in reporting order is
  // execute_qerva_queries, so its description is expected and not that of query.
  EXPECT_EQ(s.total_operations, 20);
  EXPECT_EQ(s.completed_operations, 10);
  EXPECT_EQ(s.current_operation_description, b.execute_qerva_queries->Stats().current_operation_description);
  EXPECT_NE(s.current_operation_description, b.query->Stats().current_operation_description);
}

// Simulates a stop at several points: the node is stored after each operation, one store fails,
// and a node decoded from the last good copy finishes the work.
TEST_F(NodeTest, ADecodedNodeRunsOnlyItsIncompleteSteps) {
  Bucket whole = Full();
  // The calls of an uninterrupted run, against which the rest of each resumed run is compared.
  const std::vector<std::string> all_calls = RunAll(whole);
  const int64_t total = whole.Stats().total_operations;

  // The points cover the first and the last operation and places inside steps with several parts:
  // 9 is the GSI half of the index step, and 15 is the first part of the data step.
  for (int stop : {1, 4, 9, 15, 20}) {
    SCOPED_TRACE(stop);
    // Each save writes the node as the plan does; the save after the stop-th step fails.
    Bucket first = Full();
    // Stored once before the run, so that stopping at 1 leaves a valid node with nothing
    // completed.
    std::string saved = base::Marshal(first).value();
    int saves = 0;
    // The expected result is an error here, since the chosen save fails.
    ASSERT_TRUE(first.Execute(source, sink, [&] {
      // Returns before saved is replaced, so the copy holds stop - 1 completed operations. The
      // operation itself has already run and will run again after decoding.
      if (++saves == stop) return persist_err;
      saved = base::Marshal(first).value();
      return base::Error{};
    }));

    Bucket decoded;
    ASSERT_TRUE(base::Unmarshal(saved, decoded));
    // Encoding the decoded node must give the same bytes, so nothing is lost or reordered between
    // stops.
    EXPECT_EQ(base::Marshal(decoded).value(), saved);
    EXPECT_EQ(decoded.Stats().completed_operations, stop - 1);

    // Only the saves of the resumed run are to be counted. The fixture's persist does not fail
    // here, as fail_persist_at is still 0.
    persisted = 0;
    const std::vector<std::string> rest = RunAll(decoded);
    // For stop = 4 three operations are in the copy, so 20 - 3 = 17 saves remain.
    EXPECT_EQ(persisted, total - (stop - 1));
    // The three-iterator std::equal below reads as many elements from all_calls as rest has, so
    // rest must not be the longer one.
    ASSERT_LE(rest.size(), all_calls.size());
    // Both lists are compared from the end: a resumed run must make exactly the last calls of a
    // whole run, beginning with the repeated operation.
    EXPECT_TRUE(std::equal(rest.rbegin(), rest.rend(), all_calls.rbegin())) << "not the tail of a whole run";
    EXPECT_EQ(decoded.Stats().completed_operations, total);
  }
}

// A restore's node without views, data or collections: "collections" stays an object, the absent
// views part is null, the absent steps are left out.
constexpr const char* kGolden =
    R"({"name":"b","check_bucket_exists":{"bucket":"t","complete":false,"transfer_is_restore":true},)"
    R"("check_bucket_supports_eccv":{"source_bucket":"b","sink_bucket":"t","complete":false},)"
    R"("config":{"source_bucket":"b","source_uuid":"su","sink_bucket":"t","sink_uuid":"tu","complete":false},)"
    R"("analytics":{"source_bucket":"b","sink_bucket":"t","source_uuid":"su","sink_uuid":"tu","collections":{},)"
    R"("complete":false},"data":{"restrictions":{"source_bucket":"b","sink_bucket":"t","source_uuid":"su",)"
    R"("sink_uuid":"tu","complete":false},"range":{"source_bucket":"b","sink_bucket":"t","uuid":"su",)"
    R"("complete":false},"manifest":{"source_bucket":"b","sink_bucket":"t","source_uuid":"su","sink_uuid":"tu",)"
    R"("complete":false,"transfer_type":2}},"fts_indexes":{"source_bucket":"b","sink_bucket":"t",)"
    R"("source_uuid":"su","sink_uuid":"tu","collections":{},"complete":false},"index":{"gsi":{)"
    R"("source_bucket":"b","sink_bucket":"t","source_uuid":"su","sink_uuid":"tu","collections":{},)"
    R"("complete":false},"views":null},"execute_qerva_queries":{"source_bucket":"b","sink_bucket":"t",)"
    R"("source_uuid":"su","sink_uuid":"tu","complete":false},"execute_analytics_queries":{"source_bucket":"b",)"
    R"("sink_bucket":"t","source_uuid":"su","sink_uuid":"tu","complete":false},"query":{"source_bucket":"b",)"
    R"("sink_bucket":"t","sink_uuid":"tu","collections":{},"complete":false}})";

// Pins the stored text byte by byte, for a node without steps and for a small restore. Renaming a
// key or moving a field changes it, and nodes already stored would then no longer match.
TEST(BucketStoredFormTest, Goldens) {
  Bucket bare;
  bare.name = "b";
  EXPECT_EQ(base::Marshal(bare).value(), R"({"name":"b"})");
  ExpectRoundTrip<Bucket>(R"({"name":"b"})");

  data::PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  // Views off while GSI stays on keeps the index step, with "views" written as null.
  options.backup_config.disable_views = true;
  options.backup_config.disable_data = true;
  value::BucketMapping m = Mapping();
  // No manifests and no mappings keep the expected text small; the steps are still made, since
  // their presence depends on the transfer type and the switches.
  m.source_manifest.reset();
  m.sink_manifest.reset();
  m.collection_mappings.clear();
  const std::string json = base::Marshal(NewBucket(m, options, {})).value();
  EXPECT_EQ(json, kGolden);
  // Decoding the text and encoding it again has to reproduce it.
  ExpectRoundTrip<Bucket>(json);
}

// The continuous restore's source keeps the do-nothing answers: no settings, HLV and history off.
TEST_F(NodeTest, WithTheContinuousRestoreSource) {
  // This source does not write to the log, so the expected calls below are the sink's alone.
  UnimplementedBucketSource continuous;
  data::PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  options.backup_config.disable_data = true;
  value::BucketMapping m = Mapping();
  Bucket b = NewBucket(m, options, {});
  // The run succeeds although the source has nothing to offer.
  EXPECT_FALSE(b.Execute(continuous, sink, persist));
  // There is no sink.SetBucketConfig and no sink.CheckBucketSupportsHistory: without settings the
  // config step has nothing to apply. The service steps still write to the sink.
  EXPECT_THAT(calls.Calls(), ElementsAreArray<std::string>({"sink.BucketExists(t)", "sink.SetBucketAnalytics(t)",
                                                            "sink.SetFullTextIndexes(t)", "sink.SetGSI(t)",
                                                            "sink.SetViews(t)", "sink.SetBucketQueryMetaData(t)",
                                                            "sink.ExecuteQueries(t)", "sink.ExecuteAnalyticsQueries(t)",
                                                            "sink.GetCollectionManifest(t, tu)"}));
  // Both steps count as completed although they left no call in the log, so a resumed run would
  // not repeat them.
  EXPECT_TRUE(b.check_bucket_supports_eccv->complete.Load());
  EXPECT_TRUE(b.config->complete.Load());

  // Creating the bucket is different: it cannot go on without the source's settings and has to
  // fail.
  options.backup_config.create_missing_buckets = true;
  // The first NewBucket changed the mapping, so a fresh one is used.
  m = Mapping();
  b = NewBucket(m, options, {});
  calls.Clear();
  const base::Error err = b.Execute(continuous, sink, persist);
  EXPECT_THAT(err.Message(), StartsWith("failed to automatically create bucket 'b': can't automatically create"));
  // The failure comes before the sink is touched, and since creation is the first step no other
  // step has run.
  EXPECT_THAT(calls.Calls(), IsEmpty());
}

// Reads the statistics in a loop while another thread runs the node. The figures are not checked;
// a data race would be reported by a tool such as ThreadSanitizer.
TEST_F(NodeTest, StatsMayBeReadWhileTheNodeRuns) {
  Bucket b = Full();
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done.load()) (void)b.Stats();
  });
  // An expectation and not an assertion: an assertion would leave the function with the thread
  // still joinable, and its destructor would then terminate the program.
  EXPECT_FALSE(b.Execute(source, sink, persist));
  // Has to be set before the join, as the reader loops until it sees it.
  done = true;
  reader.join();
}

}  // namespace
}  // namespace backup::plan::cluster::bucket
