// The bucket setup steps: what each asks of which end, its failures and texts, the HLV rules,
// the settings that travel, the do-nothing ends (a continuous restore's source among them), and
// the stored forms.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/cluster/bucket/steps.h"
#include "backup/internal/plan/cluster/bucket/test_fakes.h"
#include "base/json.h"

namespace backup::plan::cluster::bucket {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CallLog;
using testing::ExpectRoundTrip;
using testing::FakeBucketSink;
using testing::FakeBucketSource;
using testing::LogCapture;

// A record with some fields set (the records are not aggregates).
template <class Record, class Set>
Record Make(Set&& set) {
  // The fields are set one by one on a default record, so whatever the setter leaves out keeps its
  // default.
  Record r;
  set(r);
  return r;
}

// The ends and the persist count of one step's run.
struct Harness {
  // Must stay the first member: source and sink are built with a reference to it, and members are
  // initialised in the order of their declaration. Sharing one log also lets a test check the
  // order of calls across both ends.
  CallLog calls;
  FakeBucketSource source{calls};
  FakeBucketSink sink{calls};
  int persisted = 0;
  // Captures this, so a Harness has to stay where it was built; the tests keep it as a local and
  // pass it by reference. It reports success each time, leaving the count as the only trace.
  PersistFunc persist = [this] {
    ++persisted;
    return base::Error{};
  };
};

// Every field that a step rewrites or drops has a value here, so a test can tell a changed field
// from one that was never set. The RAM quota stands for the settings that must pass through
// untouched.
value::BucketSettings SourceSettings() {
  value::BucketSettings s;
  s.name = "src";
  s.uuid = "source-uuid";
  s.ram_quota = 256;
  // On, so that disable_hlv has something to turn off.
  s.enable_cross_cluster_versioning = true;
  s.history_retention_seconds = 60;
  s.history_retention_bytes = 1 << 30;
  // Held by pointer, so "not set" is null here, while the two limits above are tested with
  // has_value.
  s.history_retention_collection_default = std::make_shared<bool>(true);
  return s;
}

TEST(UnimplementedEndsTest, AnswerWithNothing) {
  UnimplementedBucketSource source;
  // A failed result does not equal a plain value, so this checks both that the call succeeded and
  // that the answer is false.
  EXPECT_EQ(source.CheckBucketSupportsECCV("b"), false);
  EXPECT_EQ(source.CheckBucketSupportsHistory("b"), false);
  // Success with no settings inside is the case that makes autoCreateBucket fail and config warn;
  // later tests use this source for both.
  ASSERT_TRUE(source.GetBucketConfig("b", "u"));
  EXPECT_FALSE(source.GetBucketConfig("b", "u")->has_value());
  EXPECT_EQ(source.GetVersion("b")->String(), "");
  // The data part answers as the data step's base does, through either interface.
  data::Source& as_data = source;
  EXPECT_EQ(as_data.GetCollectionManifest("b", "u"), data::ManifestPtr{});
  // An Error tests true when it holds a failure, so EXPECT_FALSE means that the call went well.
  EXPECT_FALSE(as_data.DownloadThrennIndexes("b"));

  UnimplementedBucketSink sink;
  // The default sink claims that the bucket exists, so checkBucketExists would complete against
  // it.
  EXPECT_EQ(sink.BucketExists("b"), true);
  ASSERT_TRUE(sink.CheckBucketSupportsECCV("b"));
  EXPECT_TRUE(sink.CheckBucketSupportsECCV("b")->enabled);
  // Enabled without skipping is the pair that refuses disable_hlv when the source has HLV on.
  EXPECT_FALSE(sink.CheckBucketSupportsECCV("b")->skip_conflict_resolution);
  EXPECT_EQ(sink.CheckBucketSupportsHistory("b"), false);
  EXPECT_EQ(sink.GetVersion()->String(), "");
  EXPECT_FALSE(sink.CreateBucket("b", {}));
  EXPECT_FALSE(sink.SetBucketConfig("b", "u", {}));
  EXPECT_FALSE(sink.CleanUpThrennIndexes("b"));
  EXPECT_FALSE(sink.CompleteMultiPartUploads("b"));
  EXPECT_FALSE(sink.UploadThrennIndexes("b"));
  // The data sink's in-memory range store.
  data::Sink& as_data_sink = sink;
  value::DataRanges ranges;
  // The two checks look opposite but both mean success: an Error is false when there is none, a
  // Result is true when it holds a value. Ranges must be persisted before they are retrieved.
  ASSERT_FALSE(as_data_sink.PersistDataRanges("b", "u", ranges));
  EXPECT_TRUE(as_data_sink.RetrieveDataRanges("b", "u"));
}

TEST(AutoCreateBucketTest, SendsTheSourceSettingsUnderTheTargetName) {
  // Both values run the same checks; only the versioning setting that arrives may differ.
  for (bool disable_hlv : {false, true}) {
    SCOPED_TRACE(disable_hlv);
    Harness t;
    LogCapture log;
    t.source.settings = SourceSettings();
    autoCreateBucket step;
    step.source_bucket = "src";
    step.source_uuid = "u1";
    step.sink_bucket = "dst";
    step.disable_hlv = disable_hlv;
    ASSERT_FALSE(step.Execute(t.source, t.sink, t.persist));
    // The source is asked with its own name and UUID, and the sink is called under the target's
    // name, once the settings are known.
    EXPECT_THAT(t.calls.Calls(), ElementsAre("source.GetBucketConfig(src, u1)", "sink.CreateBucket(dst)"));
    ASSERT_EQ(t.sink.created.size(), 1u);
    const value::BucketSettings& sent = t.sink.created[0];
    EXPECT_EQ(sent.name, "dst");
    // The source settings carried "source-uuid", so an empty value shows that it was cleared on
    // the way.
    EXPECT_EQ(sent.uuid, "");
    EXPECT_EQ(sent.ram_quota, 256);
    // The source has versioning on: it arrives on with disable_hlv false and off with disable_hlv
    // true.
    EXPECT_EQ(sent.enable_cross_cluster_versioning, !disable_hlv);
    EXPECT_TRUE(step.complete.Load());
    EXPECT_EQ(t.persisted, 1);
    // The completion line goes on after the bar with text that this test leaves open, hence the
    // prefix match; the start line must match in full.
    EXPECT_THAT(log.Matching("(Plan) (Bucket)"),
                ElementsAre("(Plan) (Bucket) Creating remote bucket 'dst' if it does not exist",
                            ::testing::StartsWith("(Plan) (Bucket) Successfully ensured bucket 'dst' exists | ")));

    // Complete: nothing more.
    t.calls.Clear();
    // The log was cleared but the persist count was not, so a count still at 1 shows that the
    // second run returned before persisting.
    ASSERT_FALSE(step.Execute(t.source, t.sink, t.persist));
    EXPECT_THAT(t.calls.Calls(), IsEmpty());
    EXPECT_EQ(t.persisted, 1);
  }
}

TEST(AutoCreateBucketTest, Failures) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::string message;
  };
  // The first case changes nothing, because the fake source has no settings until a test gives it
  // some.
  for (const Case& c : std::vector<Case>{
           {"no settings (a continuous restore's source)", [](Harness&) {},
            "can't automatically create destination bucket \"dst\" as no bucket config exists for source bucket "
            "\"src\""},
           {"source fails", [&](Harness& t) { t.source.settings = std::unexpected(boom); },
            "failed to get bucket config: boom"},
           {"sink fails",
            [&](Harness& t) {
              // Without settings the run would stop at the source and never reach the sink's
              // error.
              t.source.settings = SourceSettings();
              t.sink.create_err = boom;
            },
            "failed to create bucket 'dst': boom"},
       }) {
    SCOPED_TRACE(c.name);
    Harness t;
    c.setup(t);
    autoCreateBucket step;
    step.source_bucket = "src";
    step.source_uuid = "u1";
    step.sink_bucket = "dst";
    base::Error err = step.Execute(t.source, t.sink, t.persist);
    EXPECT_EQ(err.Message(), c.message);
    // A failed step must stay open and unsaved, so that it can be run again.
    EXPECT_FALSE(step.complete.Load());
    EXPECT_EQ(t.persisted, 0);
  }
  // The continuous restore's source as it stands: the defaults.
  UnimplementedBucketSource restore_source;
  // The loop's harness is out of scope by now. This one lends only its sink and persist, as the
  // source is the default one.
  Harness t;
  autoCreateBucket step;
  step.source_bucket = "src";
  step.sink_bucket = "dst";
  EXPECT_THAT(step.Execute(restore_source, t.sink, t.persist).Message(),
              ::testing::StartsWith("can't automatically create destination bucket"));
  // The failure comes before the sink is asked to create anything.
  EXPECT_TRUE(t.sink.created.empty());
}

TEST(CheckBucketExistsTest, MissingBucketAndTheRestoreAdvice) {
  // A second copy of the text, since the constant in the step's source is local to that file. A
  // change to the advice has to be made in both places.
  constexpr std::string_view advice =
      " (if you would like all missing buckets to be created consider using --auto-create-buckets; if the restore "
      "user does not have permissions to create buckets automatically, or you are restoring to a Corvane cluster, "
      "then please create the buckets in the cluster prior to attempting to restore.)";
  // Catches a character lost or added where the pieces of the literal join, before the copy is
  // used for comparison.
  ASSERT_EQ(advice.size(), 292u);
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore);
    Harness t;
    // One step goes through three runs: missing, lookup failure, present. That works only because
    // a failed run leaves complete unset, so the successful run has to come last.
    t.sink.exists = false;
    checkBucketExists step;
    step.bucket = "dst";
    step.transfer_is_restore = restore;
    EXPECT_EQ(step.Execute(t.sink, t.persist).Message(),
              "bucket 'dst' does not exist" + std::string(restore ? advice : ""));
    EXPECT_FALSE(step.complete.Load());
    EXPECT_EQ(t.persisted, 0);

    // The lookup failure reads the same for a restore and for other transfers: the advice belongs
    // only to a bucket known to be missing.
    t.sink.exists = std::unexpected(base::Error::New("refused"));
    EXPECT_EQ(step.Execute(t.sink, t.persist).Message(), "failed to check if bucket 'dst' exists: refused");

    t.sink.exists = true;
    // Started only now, so that the start lines of the two failed runs stay out of the exact match
    // below.
    LogCapture log;
    ASSERT_FALSE(step.Execute(t.sink, t.persist));
    EXPECT_TRUE(step.complete.Load());
    // The count is 1 after three runs, so only the successful one persisted.
    EXPECT_EQ(t.persisted, 1);
    EXPECT_THAT(log.Matching("(Plan)"),
                ElementsAre("(Plan) (Bucket) Checking if remote bucket 'dst' exists",
                            ::testing::StartsWith("(Plan) (Bucket) Successfully ensured remote bucket 'dst' exists | ")));
  }
}

TEST(CheckBucketSupportsECCVTest, Rules) {
  const std::string off =
      "remote bucket 'dst' has EnableCrossClusterVersioning setting off. If you would like to restore to a bucket "
      "that has EnableCrossClusterVersioning setting off, please use --disable-hlv to strip the HLV XATTRs.";
  const std::string cannot_disable =
      "bucket 'dst' supports HLV, can not disable HLV. If you would like to disable HLV, restore to a bucket that has "
      "EnableCrossClusterVersioning setting off or use --force-updates flag.";
  struct Case {
    // The rows below give these in order: {true, true, false, true} is HLV on at both ends, no
    // skipping, and disable_hlv set.
    bool source_on, target_on, skip, disable_hlv;
    std::string failure;  // empty: completes
  };
  // Eight of the sixteen combinations. The sixth and seventh rows differ only in skip, which turns
  // a refusal into a pass. The last row shows that skip does not help a target with HLV off when
  // disable_hlv is not given.
  for (const Case& c : std::vector<Case>{
           {false, true, false, true, ""},  // the source off: the sink is not asked
           {false, false, false, false, ""},
           {true, true, false, false, ""},
           {true, false, false, false, off},
           {true, false, false, true, ""},
           {true, true, false, true, cannot_disable},
           {true, true, true, true, ""},
           {true, false, true, false, off},
       }) {
    SCOPED_TRACE(::testing::Message() << c.source_on << c.target_on << c.skip << c.disable_hlv);
    Harness t;
    LogCapture log;
    t.source.eccv = c.source_on;
    t.sink.eccv = ECCVSupport{c.target_on, c.skip};
    checkBucketSupportsECCV step;
    step.source_bucket = "src";
    step.sink_bucket = "dst";
    step.disable_hlv = c.disable_hlv;
    base::Error err = step.Execute(t.source, t.sink, t.persist);
    // The message is read only if there is an error, so a passing row compares an empty string
    // with its empty failure text.
    EXPECT_EQ(err ? err.Message() : "", c.failure);
    // The failure text also decides the flag and the persist count: a refused row must leave the
    // step open and unsaved.
    EXPECT_EQ(step.complete.Load(), c.failure.empty());
    EXPECT_EQ(t.persisted, c.failure.empty() ? 1 : 0);
    std::vector<std::string> expected_calls{"source.CheckBucketSupportsECCV(src)"};
    // The sink's call is expected only if the source has HLV on, so an extra question to the sink
    // fails the rows that start with false.
    if (c.source_on) expected_calls.push_back("sink.CheckBucketSupportsECCV(dst)");
    EXPECT_EQ(t.calls.Calls(), expected_calls);

    std::vector<std::string> lines = log.Matching("(CheckBucketSupportsECCV)");
    // Stops the test here if nothing was logged, since the next line reads the first element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "(Plan) (CheckBucketSupportsECCV) Checking if source bucket'src' supports HLV");
    // Exactly two lines are expected: the start and the notice. A completion line would break the
    // match.
    if (!c.source_on) {
      EXPECT_THAT(lines, ElementsAre(lines[0],
                                     "(Plan) (CheckBucketSupportsECCV) source bucket 'src' has "
                                     "EnableCrossClusterVersioning setting off. --disable-hlv will still strip any "
                                     "HLV XATTR's."));
    } else if (c.failure.empty()) {
      // Only rows that complete get here; for a refused row the start line alone is checked.
      EXPECT_THAT(lines, ElementsAre(lines[0], ::testing::StartsWith("(Plan) (CheckBucketSupportsECCV) Successfully "
                                                                     "checked if remote bucket 'dst' supports HLV | ")));
    }
  }
}

// One step runs three times on one harness, each run getting further than the last; the errors in
// between leave it open.
TEST(CheckBucketSupportsECCVTest, FailuresNameTheirBucket) {
  Harness t;
  t.source.eccv = std::unexpected(base::Error::New("no"));
  checkBucketSupportsECCV step;
  step.source_bucket = "src";
  step.sink_bucket = "dst";
  EXPECT_EQ(step.Execute(t.source, t.sink, t.persist).Message(), "failed to check if bucket 'src' supports HLV: no");
  // HLV has to be on at the source, or the step would complete without reaching the sink's error.
  t.source.eccv = true;
  t.sink.eccv = std::unexpected(base::Error::New("no"));
  EXPECT_EQ(step.Execute(t.source, t.sink, t.persist).Message(), "failed to check if bucket 'dst' supports HLV: no");

  // The continuous restore's source reports HLV off: complete without asking the sink.
  UnimplementedBucketSource restore_source;
  // The two runs above left calls in the log, which would hide whether this run asks the sink.
  t.calls.Clear();
  // The sink is still set to fail, so success here also shows that it was not asked.
  ASSERT_FALSE(step.Execute(restore_source, t.sink, t.persist));
  EXPECT_THAT(t.calls.Calls(), IsEmpty());
  EXPECT_TRUE(step.complete.Load());
}

// The source has all three history settings in both rounds, so what arrives depends on the sink's
// answer alone.
TEST(ConfigTest, HistorySettingsTravelOnlyToATargetWithHistory) {
  for (bool history : {true, false}) {
    SCOPED_TRACE(history);
    Harness t;
    t.source.settings = SourceSettings();
    t.sink.history = history;
    config step;
    step.source_bucket = "src";
    step.source_uuid = "u1";
    step.sink_bucket = "dst";
    step.sink_uuid = "u2";
    ASSERT_FALSE(step.Execute(t.source, t.sink, t.persist));
    // The history question must come before the settings are sent, as its answer decides what they
    // hold.
    EXPECT_THAT(t.calls.Calls(), ElementsAre("source.GetBucketConfig(src, u1)", "sink.CheckBucketSupportsHistory(dst)",
                                             "sink.SetBucketConfig(dst, u2)"));
    ASSERT_EQ(t.sink.configured.size(), 1u);
    const value::BucketSettings& sent = t.sink.configured[0];
    EXPECT_EQ(sent.name, "dst");
    // The settings carry the target's UUID, unlike those of autoCreateBucket, which are sent with
    // an empty one.
    EXPECT_EQ(sent.uuid, "u2");
    EXPECT_EQ(sent.ram_quota, 256);
    EXPECT_EQ(sent.history_retention_seconds.has_value(), history);
    EXPECT_EQ(sent.history_retention_bytes.has_value(), history);
    // This setting is a pointer, so its absence shows as null.
    EXPECT_EQ(sent.history_retention_collection_default != nullptr, history);
    EXPECT_EQ(t.persisted, 1);
  }
}

// The same source makes autoCreateBucket fail. Here the step completes and persists without a
// single call to the sink.
TEST(ConfigTest, ASourceWithoutSettingsCompletesWithAWarning) {
  Harness t;
  LogCapture log;
  UnimplementedBucketSource restore_source;
  config step;
  step.source_bucket = "src";
  step.sink_bucket = "dst";
  ASSERT_FALSE(step.Execute(restore_source, t.sink, t.persist));
  EXPECT_THAT(t.calls.Calls(), IsEmpty());
  EXPECT_TRUE(step.complete.Load());
  EXPECT_EQ(t.persisted, 1);
  // The completion line is expected even though nothing was sent; the warning between the two
  // lines is the only sign of it.
  EXPECT_THAT(log.Matching("(Plan)"),
              ElementsAre("(Plan) (Bucket) Transferring bucket configuration from bucket 'src' to 'dst'",
                          "WARN: (Plan) (Bucket) Will not set bucket config as no config was provided",
                          ::testing::StartsWith("(Plan) (Bucket) Successfully transferred bucket configuration from "
                                                "bucket 'src' to 'dst' | ")));
}

TEST(ConfigTest, Failures) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::function<void(Harness&)> setup;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[&](Harness& t) { t.source.settings = std::unexpected(boom); },
            "failed to get bucket configuration for bucket 'src': boom"},
           {[&](Harness& t) { t.sink.history = std::unexpected(boom); },
            "could not check if sink bucket supports history: boom"},
           {[&](Harness& t) { t.sink.set_config_err = boom; }, "failed set bucket configuration for bucket 'dst': boom"},
       }) {
    SCOPED_TRACE(c.message);
    Harness t;
    // Set before the case's own setup runs, so that the first case can replace the settings with
    // an error while the other two get past the source.
    t.source.settings = SourceSettings();
    c.setup(t);
    config step;
    step.source_bucket = "src";
    step.sink_bucket = "dst";
    base::Error err = step.Execute(t.source, t.sink, t.persist);
    EXPECT_EQ(err.Message(), c.message);
    // The text added in front must not hide the cause: the original error can still be found
    // inside the wrapped one.
    EXPECT_TRUE(base::Is(err, boom));
    EXPECT_FALSE(step.complete.Load());
    EXPECT_EQ(t.persisted, 0);
  }
}

TEST(ObjectStoreStepsTest, OneCallEachWithItsTexts) {
  struct Case {
    std::string call;
    // Each run builds a new step, so the second call in the loop body is not cut short by a
    // complete flag from the first.
    std::function<base::Error(Harness&, const std::string& bucket)> run;
    std::string start, failure, completion;
  };
  for (const Case& c : std::vector<Case>{
           {"sink.CompleteMultiPartUploads(b)",
            [](Harness& t, const std::string& b) {
              completeMultiPartUploads s;
              s.bucket = b;
              return s.Execute(t.sink, t.persist);
            },
            "Completing multipart uploads", "failed to complete multipart uploads", "Successfully completed multipart uploads"},
           {"sink.UploadThrennIndexes(b)",
            [](Harness& t, const std::string& b) {
              uploadThrennIndexes s;
              s.bucket = b;
              return s.Execute(t.sink, t.persist);
            },
            "Uploading storage indexes", "failed to upload storage indexes", "Successfully uploaded storage indexes"},
           {"source.DownloadThrennIndexes(b)",
            [](Harness& t, const std::string& b) {
              downloadThrennIndexes s;
              s.bucket = b;
              return s.Execute(t.source, t.persist);
            },
            "Downloading storage indexes", "failed to download storage indexes", "Successfully downloaded storage indexes"},
           {"sink.CleanUpThrennIndexes(b)",
            [](Harness& t, const std::string& b) {
              cleanUpThrennIndexes s;
              s.bucket = b;
              return s.Execute(t.sink, t.persist);
            },
            "Removing storage indexes", "failed to clean up storage indexes", "Successfully removed storage indexes"},
       }) {
    SCOPED_TRACE(c.call);
    Harness t;
    {
      // The inner scope ends the capture before the failing run below.
      LogCapture log;
      ASSERT_FALSE(c.run(t, "b"));
      // An exact match on one entry shows that the step made its single call and touched nothing
      // else on either end.
      EXPECT_THAT(t.calls.Calls(), ElementsAre(c.call));
      EXPECT_EQ(t.persisted, 1);
      EXPECT_THAT(log.Matching("(Plan)"),
                  ElementsAre("(Plan) (Bucket) " + c.start + " for bucket 'b'",
                              ::testing::StartsWith("(Plan) (Bucket) " + c.completion + " for bucket 'b' | ")));
    }
    // Both ends get the error, so the loop need not know whether the case's step calls the source
    // or the sink.
    t.sink.object_store_err = t.source.download_err = base::Error::New("gone");
    EXPECT_EQ(c.run(t, "b").Message(), c.failure + ": gone");
    // Still 1 from the successful run: the failing one must not persist.
    EXPECT_EQ(t.persisted, 1);
  }
}

TEST(ObjectStoreStepsTest, OnlyForObjectStoreArchivesWithMappingsLeft) {
  // A default mapping will do, because newObjectStoreSteps looks only at whether the list is
  // empty.
  value::CollectionMappings one{std::make_shared<value::CollectionMapping>()};
  struct Case {
    value::TransferType type;
    bool object_store, disable_data, mappings;
    std::string steps;  // c(omplete), u(pload), d(ownload), r(emove)
  };
  // The first two rows are the transfers that get steps. The next three each break one condition
  // of the restore row, and the last three keep the conditions but use other transfer types.
  for (const Case& c : std::vector<Case>{
           {value::TransferTypeBackup, true, false, true, "cur"},
           {value::TransferTypeRestore, true, false, true, "dr"},
           {value::TransferTypeRestore, false, false, true, ""},
           {value::TransferTypeRestore, true, true, true, ""},
           {value::TransferTypeRestore, true, false, false, ""},  // every mapping filtered out
           {value::TransferTypeImport, true, false, true, ""},
           {value::TransferTypeMerge, true, false, true, ""},
           {value::TransferTypeRecovery, true, false, true, ""},
       }) {
    SCOPED_TRACE(::testing::Message() << int(c.type.value) << c.object_store << c.disable_data << c.mappings);
    data::PlanOptions options;
    options.transfer_type = c.type;
    options.object_store = c.object_store;
    options.backup_config.disable_data = c.disable_data;
    objectStoreSteps got = newObjectStoreSteps(options, c.mappings ? one : value::CollectionMappings{}, "src");
    // Letters are added in the fixed order c, u, d, r, so a backup reads "cur" and a restore "dr";
    // a null pointer adds nothing.
    std::string steps;
    if (got.complete_multi_part_uploads) steps += "c";
    if (got.upload_threnn_indexes) steps += "u";
    if (got.download_threnn_indexes) steps += "d";
    if (got.clean_up_threnn_indexes) {
      steps += "r";
      // Clean-up is in both plans that have steps, so checking its bucket covers a backup and a
      // restore.
      EXPECT_EQ(got.clean_up_threnn_indexes->bucket, "src");
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(SetupStepsTest, Stats) {
  autoCreateBucket create;
  create.source_bucket = "src";
  create.sink_bucket = "dst";
  // The first number is 1 in both checks; the second follows the complete flag, 0 here and 1 once
  // it is set below.
  EXPECT_EQ(create.Stats(), (value::PlanStats{"Creating remote bucket 'dst' if it doesn't exist", 1, 0, 0, 0}));
  create.complete = true;
  EXPECT_EQ(create.Stats(), (value::PlanStats{"Creating remote bucket 'dst' if it doesn't exist", 1, 1, 0, 0}));

  // Generic, so that one setter serves both record types that have a source and a sink name.
  auto names = [](auto& r) {
    r.source_bucket = "src";
    r.sink_bucket = "dst";
  };
  auto bucket = [](auto& r) { r.bucket = "b"; };
  // Two config rows show both wordings: different names give "from bucket 'src' to 'dst'", equal
  // names shrink to "for bucket 'src'". The steps with a single bucket use the short wording too.
  const std::vector<std::pair<value::PlanStats, std::string>> cases{
      {Make<checkBucketExists>(bucket).Stats(), "Checking if remote bucket 'b' exists"},
      {Make<checkBucketSupportsECCV>(names).Stats(), "Checking if both buckets: backup 'src' and remote 'dst' support HLV"},
      {Make<config>(names).Stats(), "Transferring bucket configuration from bucket 'src' to 'dst'"},
      {Make<config>([](config& r) { r.source_bucket = r.sink_bucket = "src"; }).Stats(),
       "Transferring bucket configuration for bucket 'src'"},
      {Make<completeMultiPartUploads>(bucket).Stats(), "Completing multipart uploads for bucket 'b'"},
      {Make<uploadThrennIndexes>(bucket).Stats(), "Uploading storage indexes for bucket 'b'"},
      {Make<downloadThrennIndexes>(bucket).Stats(), "Downloading storage indexes for bucket 'b'"},
      {Make<cleanUpThrennIndexes>(bucket).Stats(), "Removing storage indexes for bucket 'b' from the staging directory"},
  };
  // No step here has run, so each must report one item with none completed.
  for (const auto& [stats, description] : cases) EXPECT_EQ(stats, (value::PlanStats{description, 1, 0, 0, 0}));
}

TEST(SetupStepsTest, StoredForms) {
  // Names that are empty and a disable_hlv that is false are left out of the stored form, while
  // complete is written even when false.
  ExpectRoundTrip<autoCreateBucket>(R"({"complete":false})");
  ExpectRoundTrip<autoCreateBucket>(
      R"({"source_bucket":"src","source_uuid":"u1","sink_bucket":"dst","disable_hlv":true,"complete":true})");
  // Here transfer_is_restore is written even when false, unlike disable_hlv in the steps around
  // it.
  ExpectRoundTrip<checkBucketExists>(R"({"complete":false,"transfer_is_restore":false})");
  ExpectRoundTrip<checkBucketExists>(R"({"bucket":"dst","complete":true,"transfer_is_restore":true})");
  ExpectRoundTrip<checkBucketSupportsECCV>(R"({"complete":false})");
  ExpectRoundTrip<checkBucketSupportsECCV>(
      R"({"source_bucket":"src","sink_bucket":"dst","disable_hlv":true,"complete":true})");
  ExpectRoundTrip<config>(R"({"complete":false})");
  ExpectRoundTrip<config>(
      R"({"source_bucket":"src","source_uuid":"u1","sink_bucket":"dst","sink_uuid":"u2","complete":true})");
  // The four object-store steps share one form, and they write an empty bucket name, where
  // checkBucketExists leaves it out.
  for (const char* golden : {R"({"bucket":"","complete":false})", R"({"bucket":"b","complete":true})"}) {
    ExpectRoundTrip<completeMultiPartUploads>(golden);
    ExpectRoundTrip<uploadThrennIndexes>(golden);
    ExpectRoundTrip<downloadThrennIndexes>(golden);
    ExpectRoundTrip<cleanUpThrennIndexes>(golden);
  }
  // What a fresh step writes.
  EXPECT_EQ(base::Marshal(Make<checkBucketExists>([](auto& r) { r.bucket = "dst"; })).value(),
            R"({"bucket":"dst","complete":false,"transfer_is_restore":false})");
}

}  // namespace
}  // namespace backup::plan::cluster::bucket
