// The data node: what NewData builds, the stored forms of its records, the order and skipping of
// its sub-steps, and the manifest-update retry as the environment sets it.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/plan/services/data/test_fakes.h"
#include "base/json.h"

namespace backup::plan::services::data {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CallLog;
using testing::FakeSink;
using testing::FakeSource;
using testing::LogCapture;

// The variable belongs to the whole process, so a value left behind by one test would change the
// attempt count of the next; NodeHarness clears it on construction and the fixture clears it again
// in TearDown.
constexpr const char* kRetries = "OV_PLAN_KV_OP_MAX_RETRIES";

// One scope-level mapping from src to dst, with an empty collection name. The literal names and
// uuids reappear in the expected call strings and messages below, so changing them here breaks
// those checks.
value::BucketMapping Mapping() {
  value::BucketMapping m;
  m.source_bucket = "src";
  m.sink_bucket = "dst";
  m.source_uuid = "u1";
  m.sink_uuid = "u2";
  auto cm = std::make_shared<value::CollectionMapping>();
  cm->source = {"src", "s", ""};
  cm->sink = {"dst", "s", ""};
  m.collection_mappings.push_back(cm);
  return m;
}

// Each row gives a transfer type and the three results that depend on it. Restore, for example,
// has restrictions and conflict checks but is no backup, while Backup has restrictions and sets
// is_backup without conflict checks.
TEST(NewDataTest, RecordsByTransferType) {
  struct Case {
    value::TransferType type;
    bool restrictions, check_conflicts, is_backup;
  };
  for (const Case& c : std::vector<Case>{{value::TransferTypeUnknown, false, false, false},
                                         {value::TransferTypeBackup, true, false, true},
                                         {value::TransferTypeRestore, true, true, false},
                                         {value::TransferTypeExport, false, false, false},
                                         {value::TransferTypeImport, false, false, false},
                                         {value::TransferTypeMerge, true, false, false},
                                         {value::TransferTypeGenerate, true, false, false},
                                         {value::TransferTypeRecovery, false, true, false}}) {
    SCOPED_TRACE(static_cast<int>(c.type.value));
    // Built afresh for each row, because NewData takes the mapping by reference and the import row
    // empties its collection mappings; a shared one would carry that into the rows after it.
    value::BucketMapping m = Mapping();
    PlanOptions options;
    options.transfer_type = c.type;
    Data d = NewData(m, options, {});
    EXPECT_EQ(d.restrictions != nullptr, c.restrictions);
    // Asserted rather than expected, since the checks below dereference these records and would
    // crash on a null one.
    ASSERT_TRUE(d.range && d.manifest && d.key_value);
    EXPECT_EQ(d.key_value->check_conflicts, c.check_conflicts);
    EXPECT_EQ(d.is_backup, c.is_backup);
    EXPECT_EQ(d.manifest->transfer_type, c.type.value);
    // An import forgets the mappings, in the caller's mapping too.
    const size_t mappings = c.type == value::TransferTypeImport ? 0 : 1;
    EXPECT_EQ(m.collection_mappings.size(), mappings);
    EXPECT_EQ(d.manifest->collection_mappings.size(), mappings);
    EXPECT_EQ(d.key_value->collection_mappings.size(), mappings);
  }
}

// Gives both sides different uuids so that a mix-up shows: the restrictions record must carry the
// sink's u2, while the range and key-value records must carry the source's u1.
TEST(NewDataTest, CopiesNamesOptionsAndFiltersAndLeavesKeyValueOutWhenDataIsDisabled) {
  value::BucketMapping m = Mapping();
  m.source_manifest = std::make_shared<value::Manifest>(value::NewManifest());
  PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  options.disregard_seq_no = true;
  options.backup_config.include_data = {{"src", "s", ""}};
  Filters filters;
  filters.vbucket_filter = value::VBucketFilter{1, 2};
  filters.tombstone_filter = std::make_shared<TombstoneFilter>();

  Data d = NewData(m, options, filters);
  EXPECT_EQ(d.restrictions->sink_uuid, "u2");
  EXPECT_EQ(d.range->uuid, "u1");
  EXPECT_TRUE(d.range->disregard_seq_no);
  EXPECT_EQ(d.range->vbucket_filter, filters.vbucket_filter);
  // Shared pointers compare by address, so this proves that the record holds the very same
  // manifest object and not an equal copy. The tombstone filter check below works the same way.
  EXPECT_EQ(d.manifest->source_manifest, m.source_manifest);
  EXPECT_EQ(d.manifest->include_data.size(), 1u);
  EXPECT_EQ(d.key_value->tombstone_filter, filters.tombstone_filter);
  EXPECT_EQ(d.key_value->source_uuid, "u1");

  // The second build differs only in this flag, so the missing key-value record can be put down to
  // it alone.
  options.backup_config.disable_data = true;
  d = NewData(m, options, filters);
  EXPECT_EQ(d.key_value, nullptr);
  // A null record must leave no key at all in the stored form, not even one with a null value.
  EXPECT_THAT(base::Marshal(d).value(), ::testing::Not(HasSubstr("key_value")));
}

// Each golden decodes and is written again byte for byte.
template <class Record>
void ExpectRoundTrip(const std::string& golden) {
  // Decoding starts from a default record, so a field that the decoder missed would be written
  // with its default, or left out, and the text would no longer match the golden.
  Record r;
  base::Result<void> read = base::Unmarshal(golden, r);
  ASSERT_TRUE(read) << read.error().Message() << "\n" << golden;
  EXPECT_EQ(base::Marshal(r).value(), golden);
}

// A zero maxTTL, a false history and empty tombstone lists are written out, so these must not be
// treated as fields to omit when empty.
constexpr const char* kManifestJSON =
    R"({"uid":"a","scopes":[{"uid":"8","name":"s","collections":[{"uid":"9","name":"c","maxTTL":0,"history":false}]}],)"
    R"("scope_tombstones":[],"collection_tombstones":[]})";
// The sink has no collection key because an empty name is omitted; the source shows the full
// three-part form.
constexpr const char* kMappingJSON =
    R"([{"source":{"bucket":"src","scope":"s","collection":"c"},"sink":{"bucket":"dst","scope":"s"},"remapping":true}])";

TEST(RecordsTest, StoredForms) {
  // The smallest form: everything empty is left out, but the completion flag and the transfer type
  // are written even when false and zero.
  ExpectRoundTrip<manifest>(R"({"complete":false,"transfer_type":0})");
  ExpectRoundTrip<manifest>(
      std::string(R"({"source_bucket":"src","sink_bucket":"dst","source_uuid":"u1","sink_uuid":"u2",)") +
      R"("source_manifest":)" + kManifestJSON + R"(,"sink_manifest":)" + kManifestJSON +
      R"(,"collection_mappings":)" + kMappingJSON +
      R"(,"include_data":[{"bucket":"src","scope":"s"}],"exclude_data":[{"bucket":"src","scope":"s","collection":"x"}],)"
      R"("complete":true,"transfer_type":2})");

  ExpectRoundTrip<keyValue>(R"({"complete":false})");
  // The two times cover both shapes of the stored start time: whole seconds in UTC, and a fraction
  // with a zone offset. Turning the second into UTC, or padding .25 to more digits, would break
  // the byte comparison.
  for (const char* start_time : {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09.25+02:00"}) {
    ExpectRoundTrip<keyValue>(
        std::string(R"({"source_bucket":"src","sink_bucket":"dst","source_uuid":"u1","sink_uuid":"u2",)") +
        R"("source_manifest":)" + kManifestJSON + R"(,"sink_manifest":)" + kManifestJSON +
        R"(,"collection_mappings":)" + kMappingJSON +
        R"(,"include_data":[{"bucket":"src"}],"exclude_data":[{"bucket":"src","scope":"t"}],)"
        R"("compression_filter":{"policy":1},"regex_filter":{"key_filter":"^user","value_filter":"active"},)"
        R"("ttl_filter":{"replacement_policy":1,"replacement":60,"start_time":")" +
        start_time +
        R"("},"check_conflicts":true,"disable_tombstones":{"Disable":true},"remove_expired":{"Remove":true},)"
        R"("complete":true})");
  }

  // An empty node has no records, and a false is_backup is omitted too, so nothing is left to
  // write.
  ExpectRoundTrip<Data>("{}");
  ExpectRoundTrip<Data>(
      R"({"restrictions":{"source_bucket":"src","complete":true},)"
      R"("range":{"source_bucket":"src","sink_bucket":"dst","uuid":"u1","complete":false},)"
      R"("manifest":{"source_bucket":"src","complete":false,"transfer_type":1},)"
      R"("key_value":{"source_bucket":"src","complete":false},"is_backup":true})");
}

TEST(ErrorsTest, MissingSystemCollection) {
  base::Error err = NewMissingSystemCollectionError({"b", "_system", ""});
  EXPECT_EQ(err.Message(),
            "'b._system' does not exist on the target cluster; you must exclude it (--include-data/--exclude-data)");
  // The typed error must be recoverable from the generic one, so that callers can recognise it
  // without comparing message text.
  ASSERT_NE(base::As<MissingSystemCollectionError>(err), nullptr);
}

// A data node over fakes; the retry's pauses are recorded, never waited.
struct NodeHarness {
  NodeHarness() {
    // Clears a value inherited from the shell or set by an earlier case. A test that wants its own
    // count must therefore set the variable after building the harness.
    unsetenv(kRetries);
    source.stats = value::NewClusterStats();
    // Stands in for the real sleep, so that the retry tests finish at once and can check the exact
    // durations. Returning false lets the retry go on to its next attempt.
    node.retry_sleep = [this](const base::Context&, base::Duration d) {
      pauses.push_back(d);
      return false;
    };
  }
  // The sleep hook captures this, so a copied harness would hold a node that records its pauses
  // into the original.
  NodeHarness(const NodeHarness&) = delete;
  NodeHarness& operator=(const NodeHarness&) = delete;

  // A node of the key-value record alone, whose sink answers GetDataCallbacks with failure(call),
  // or with callbacks when that is nil.
  void KeyValueOnly(std::function<base::Error(int call)> failure) {
    // Replaces just the key-value record and leaves the other records as they are. On a fresh
    // harness these are null, so the node has this single step; a test may add or keep others
    // around it.
    node.key_value = std::make_shared<keyValue>();
    node.key_value->source_bucket = "src";
    node.key_value->source_uuid = "u1";
    // The function is captured by value because it is called later, during RunNode, after the
    // argument of KeyValueOnly has gone. Calls are numbered from 1, which lets a test fail the
    // first attempts and then succeed.
    sink.callbacks_for_call = [failure](int call) -> base::Result<CallbacksPtr> {
      if (base::Error err = failure(call)) return std::unexpected(err);
      return CallbacksPtr(std::make_shared<UnimplementedCallbacks>());
    };
  }
  base::Error RunNode() {
    // Counts how often the node asks for its state to be saved and reports success each time, so
    // persisted shows how many steps got as far as being recorded.
    return node.Execute(source, sink, [this] {
      ++persisted;
      return base::Error{};
    });
  }

  // Declared before the two fakes because members are initialised in declaration order and both
  // are constructed from this log. Sharing one log is what makes the order of calls between source
  // and sink visible.
  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  Data node;
  std::vector<base::Duration> pauses;
  int persisted = 0;
};

class DataNodeTest : public ::testing::Test, public NodeHarness {
 protected:
  void TearDown() override { unsetenv(kRetries); }
};

// A failure that asks for the retry, distinct per attempt.
base::Error ManifestMoved(int call) { return base::Errorf("attempt {}: {}", call, ErrManifestUpdated); }

TEST_F(DataNodeTest, RunsTheSubStepsInOrderAndACompleteNodeDoesNothing) {
  value::BucketMapping m = Mapping();
  m.collection_mappings.clear();
  PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  node = NewData(m, options, {});
  sink.callbacks = CallbacksPtr(std::make_shared<UnimplementedCallbacks>());
  // An unsupported manifest on both sides is accepted by the manifest step, so the run can reach
  // the key-value step without any manifest data.
  sink.manifest = std::unexpected(value::ErrUnsupported);
  source.manifest = std::unexpected(value::ErrUnsupported);
  source.stats = value::NewClusterStats();

  ASSERT_FALSE(RunNode());
  const std::vector<std::string> got = calls.Calls();
  // A call that was never made gets the index got.size(), past every real one. Each left-hand side
  // below must therefore be present to pass, and the last comparison, against the size itself,
  // proves that GetDataCallbacks was called.
  auto at = [&](std::string_view call) { return std::find(got.begin(), got.end(), call) - got.begin(); };
  EXPECT_LT(at("sink.Restrictions(dst, u2)"), at("source.GetDataRanges(src, u1)"));
  EXPECT_LT(at("sink.PersistDataRanges(src, u1, 0)"), at("source.GetCollectionManifest(src, u1)"));
  EXPECT_LT(at("source.GetCollectionManifest(src, u1)"), at("sink.GetDataCallbacks(dst, u2)"));
  EXPECT_LT(at("sink.GetDataCallbacks(dst, u2)"), static_cast<long>(got.size()));
  // One save for each of the four sub-steps, so an interrupted plan can resume after the last one
  // that finished.
  EXPECT_EQ(persisted, 4);
  EXPECT_EQ(node.Stats(), (value::PlanStats{"", 4, 4, 1, 1}));

  // With the log emptied, the second run shows that completion flags alone skip the work: neither
  // side is called and the save count stays at 4.
  calls.Clear();
  ASSERT_FALSE(RunNode());
  EXPECT_TRUE(calls.Calls().empty());
  EXPECT_EQ(persisted, 4);
}

// The progress display reads Stats from its own task while the plan's task runs the node.
TEST_F(DataNodeTest, StatsMayBeReadWhileTheNodeRuns) {
  value::BucketMapping m = Mapping();
  PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  node = NewData(m, options, {});
  // Marked complete up front so that the run skips the manifest step; it still counts towards the
  // four completed operations checked at the end.
  node.manifest->complete = true;
  KeyValueOnly([](int) { return base::Error{}; });
  std::atomic<bool> done{false};
  // The main thread waits until this is above zero before it starts the node, so the reader is
  // already polling when the run begins.
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      (void)node.Stats();
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  base::Error err = RunNode();
  // Must come before the join, since the reader loops until it sees the flag. The result is
  // asserted only after the join, because leaving the test with a joinable thread would terminate
  // the process.
  done.store(true);
  reader.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(node.Stats().completed_operations, 4);
}

TEST_F(DataNodeTest, AFailingSubStepStopsTheNodeWithItsName) {
  const base::Error boom = base::Error::New("boom");
  // Only these two records exist. The first run must stop at the restrictions; the second finds
  // them complete and gets as far as the data ranges.
  node.restrictions = std::make_shared<restrictions>();
  node.range = std::make_shared<dataRange>();
  source.restrictions = std::unexpected(boom);
  base::Error err = RunNode();
  EXPECT_EQ(err.Message(), "failed to transfer restrictions: failed to get data movement restrictions: boom");
  // The two layers of added context must not hide the cause from base::Is.
  EXPECT_TRUE(base::Is(err, boom));

  node.restrictions->complete = true;
  source.data_ranges = std::unexpected(boom);
  EXPECT_EQ(RunNode().Message(), "failed to transfer data ranges: failed to get source data ranges: boom");
  // Neither run finished a step, and setting the flag by hand saves nothing, so no save was
  // requested.
  EXPECT_EQ(persisted, 0);
}

TEST_F(DataNodeTest, StatsDescribeTheFirstUnfinishedRecord) {
  value::BucketMapping m = Mapping();
  PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  node = NewData(m, options, {});
  // Nothing has run yet: four operations, none complete, and the text names the first of them.
  // After the next two flags are set, the count is 2 and the text moves on to the manifest.
  EXPECT_EQ(node.Stats(),
            (value::PlanStats{"Checking for data movement restrictions from bucket 'src' to 'dst'", 4, 0, 1, 0}));
  node.restrictions->complete = true;
  node.range->complete = true;
  EXPECT_EQ(node.Stats(), (value::PlanStats{"Transferring manifest data from bucket 'src' to 'dst'", 4, 2, 1, 0}));
  EXPECT_EQ(Data{}.Stats(), value::PlanStats{});
}

TEST_F(DataNodeTest, AttemptsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int attempts;
    bool info_line;
  };
  // Unset, empty and unparsable values give three attempts without a log line. A zero is parsed
  // and logged as 0, yet also gives three attempts; 5 is used as given.
  for (const Case& c : std::vector<Case>{{std::nullopt, 3, false},
                                         {"", 3, false},
                                         {"many", 3, false},
                                         {"0", 3, true},
                                         {"5", 5, true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    NodeHarness t;
    // Comes after the harness, whose constructor would clear it again, and before RunNode, so that
    // the run sees the value.
    if (c.value) setenv(kRetries, c.value->c_str(), 1);
    LogCapture log;
    t.KeyValueOnly(ManifestMoved);

    base::Error err = t.RunNode();
    EXPECT_EQ(t.sink.GetDataCallbacksCalls(), c.attempts);
    EXPECT_EQ(err.Message(), fmt::format("exhausted retry count after {} attempts: failed to transfer key value data: "
                                         "failed to get sink data callbacks: attempt {}: {}",
                                         c.attempts, c.attempts, ErrManifestUpdated));
    EXPECT_TRUE(base::Is(err, ErrManifestUpdated));
    EXPECT_EQ(log.Matching("Set key value operation retries to").size(), c.info_line ? 1u : 0u);
    if (c.info_line) {
      EXPECT_EQ(log.Matching("retries to").at(0), "(Plan) (Data) Set key value operation retries to: " + *c.value);
    }
    // The last attempt logs no such warning, as nothing follows it: three attempts give two
    // warnings.
    EXPECT_EQ(log.Matching("will retry").size(), static_cast<size_t>(c.attempts - 1));
    // A jitter and the linear backoff after every attempt, the last one included.
    ASSERT_EQ(t.pauses.size(), static_cast<size_t>(2 * c.attempts));
    for (int n = 1; n <= c.attempts; ++n) {
      // Pauses come in pairs, so attempt n owns entries 2n-2 and 2n-1. For n = 3 these are entries
      // 4 and 5: a jitter between 50 and 250 ms, then a backoff of exactly 150 ms.
      const base::Duration jitter = t.pauses[static_cast<size_t>(2 * n - 2)];
      EXPECT_GE(jitter, std::chrono::milliseconds(50));
      EXPECT_LE(jitter, std::chrono::milliseconds(250));
      EXPECT_EQ(t.pauses[static_cast<size_t>(2 * n - 1)], std::chrono::milliseconds(50 * n));
    }
  }
}

TEST_F(DataNodeTest, ANegativeCountMakesNoAttempt) {
  setenv(kRetries, "-2", 1);
  KeyValueOnly(ManifestMoved);
  // The manifest step runs inside the retried part, so with no attempt made it must not run
  // either, which the empty call log confirms. The message also ends without a cause, since no
  // attempt produced an error.
  node.manifest = std::make_shared<manifest>();
  base::Error err = RunNode();
  EXPECT_EQ(err.Message(), "exhausted retry count after -2 attempts");
  EXPECT_TRUE(calls.Calls().empty());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(DataNodeTest, SucceedsAfterTwoManifestUpdates) {
  LogCapture log;
  KeyValueOnly([](int call) { return call <= 2 ? ManifestMoved(call) : base::Error{}; });
  ASSERT_FALSE(RunNode());
  EXPECT_EQ(sink.GetDataCallbacksCalls(), 3);
  EXPECT_TRUE(node.key_value->complete.Load());
  EXPECT_EQ(persisted, 1);
  EXPECT_THAT(log.Matching("will retry"),
              ElementsAre("WARN: (Plan) (Data) (Attempt 1) Source manifest has been updated, will retry",
                          "WARN: (Plan) (Data) (Attempt 2) Source manifest has been updated, will retry"));
  // Two failed attempts with two pauses each; the successful third adds none.
  EXPECT_EQ(pauses.size(), 4u);
}

// Both manifest calls answer that they are unsupported, which completes the step in the first
// attempt. The second attempt then goes straight to the key-value step, so the sink is asked for
// callbacks twice but the source for its manifest once.
TEST_F(DataNodeTest, ACompletedManifestStepIsNotRunAgainByTheRetry) {
  KeyValueOnly([](int call) { return call == 1 ? ManifestMoved(call) : base::Error{}; });
  node.manifest = std::make_shared<manifest>();
  source.manifest = std::unexpected(value::ErrUnsupported);
  sink.manifest = std::unexpected(value::ErrUnsupported);
  ASSERT_FALSE(RunNode());
  int source_manifest_calls = 0;
  for (const std::string& call : calls.Calls()) source_manifest_calls += call.starts_with("source.GetCollectionManifest");
  EXPECT_EQ(source_manifest_calls, 1);
  EXPECT_EQ(sink.GetDataCallbacksCalls(), 2);
}

TEST_F(DataNodeTest, OtherFailuresAreNotRetried) {
  LogCapture log;
  const base::Error broken = base::Error::New("connection reset by peer");
  // Same words as the retry's error, but not that error.
  const base::Error lookalike = base::Error::New(ErrManifestUpdated.Message());
  // The lookalike guards against a retry that compares message text: only the sentinel itself may
  // trigger one. Each failure must come back after a single call, without the retry's own prefix
  // and without any pause.
  for (const base::Error& failure : {broken, lookalike}) {
    NodeHarness t;
    t.KeyValueOnly([failure](int) { return failure; });
    base::Error err = t.RunNode();
    EXPECT_EQ(err.Message(), "failed to transfer key value data: failed to get sink data callbacks: " + failure.Message());
    EXPECT_TRUE(base::Is(err, failure));
    EXPECT_EQ(t.sink.GetDataCallbacksCalls(), 1);
    EXPECT_TRUE(t.pauses.empty());
    EXPECT_FALSE(t.node.key_value->complete.Load());
    EXPECT_EQ(t.persisted, 0);
  }
  EXPECT_TRUE(log.Matching("will retry").empty());
}

}  // namespace
}  // namespace backup::plan::services::data
