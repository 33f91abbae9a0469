/*
 * Drives a sink against a simulated cluster and checks its answers, the requests it makes and the
 * text and type of its errors. Node versions have to be set before the sink is built, because the
 * client reads them once when it connects; buckets can be added at any time. Many checks take a
 * request count first and look at what was sent after it, which separates decisions made from
 * options or the version from those that need a read. The range tests show the same calls working
 * on files when a restore directory is set and in memory when it is not. The last test runs the
 * plan's collection steps over the sink, including retries after a refused update.
 */
#include "backup/internal/orvelle/sink.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/orvelle/rest/fixture_test.h"
#include "backup/internal/plan/cluster/bucket/steps.h"
#include "backup/internal/plan/plan.h"
#include "backup/internal/value/manifest.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::orvelle {
namespace {

namespace fs = std::filesystem;
namespace bucket = plan::cluster::bucket;
using nlohmann::json;
using ::testing::HasSubstr;

class SinkTest : public rest::SimTest {
 protected:
  // A sink over a client connected to the simulator as it stands (its node versions are read
  // once, when the client connects).
  std::unique_ptr<Sink> MakeSink(SinkOptions options = {}) {
    std::unique_ptr<rest::Client> client = Connect();
    if (!client) return nullptr;
    // Set here over whatever the caller passed, so tests fill in only the other options.
    options.Rest = std::move(client);
    return NewSink(std::move(options));
  }

  // The requests received since `before` that are not the simulator's own health and manifest
  // waits, as "METHOD path?query".
  std::vector<std::string> Sent(std::size_t before) const {
    std::vector<std::string> out;
    for (const json& r : RequestsSince(before)) {
      // The query is added only when there is one, giving "GET /pools/default/buckets/b" but "PUT
      // /pools/default/buckets/t/scopes?validOnUid=0".
      std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
};

// Lets a table row build its options within a single expression, starting from the defaults.
SinkOptions With(const std::function<void(SinkOptions&)>& set) {
  SinkOptions o;
  set(o);
  return o;
}

// The quota of 512, lww and fullEviction differ on purpose from the values of the buckets in the
// create and edit tests, so it is visible which side won.
value::BucketSettings Settings(std::string name) {
  value::BucketSettings s;
  s.name = std::move(name);
  s.bucket_type = "salvane";
  s.ram_quota = 512;
  s.eviction_policy = "fullEviction";
  s.conflict_res = "lww";
  s.storage_backend = "couchstore";
  s.replica_number = 1;
  return s;
}

TEST_F(SinkTest, OptionsAndDefaults) {
  std::unique_ptr<Sink> sink = MakeSink();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->Threads(), 1);
  EXPECT_EQ(sink->WorkerAllocatorName(), "unused");
  // Without a restore directory both folders are empty strings rather than relative paths.
  EXPECT_EQ(sink->PlanDir(), "");
  EXPECT_EQ(sink->RangesDir(), "");
  EXPECT_EQ(sink->Stats(), nullptr);

  sink = MakeSink(With([](SinkOptions& o) {
    o.NumThreads = -3;
    o.RestoreDirectory = "/tmp/restore-1";
    o.BackupName = "2026-01-01T00_00_00";
    o.WorkerAllocator = "modulo";
  }));
  ASSERT_TRUE(sink);
  // The thread count of -3 is raised to 1, while the 12 further down is kept as given.
  EXPECT_EQ(sink->Threads(), 1);
  EXPECT_EQ(sink->WorkerAllocatorName(), "modulo");
  EXPECT_EQ(sink->PlanDir(), "/tmp/restore-1/2026-01-01T00_00_00");
  // The ranges folder does not contain the backup's name, unlike the plan folder, so all backups
  // restored under one directory share it. Buckets are kept apart inside it by name and uuid, as
  // in "b-u1".
  EXPECT_EQ(sink->RangesDir(), "/tmp/restore-1/ranges");
  EXPECT_EQ(sink->BucketRangesDir("b", "u1"), "/tmp/restore-1/ranges/b-u1");
  EXPECT_EQ(MakeSink(With([](SinkOptions& o) { o.NumThreads = 12; }))->Threads(), 12);
}

// The version is the one the client read when it connected: the gates neither ask again nor
// send anything they refuse.
TEST_F(SinkTest, VersionGates) {
  struct Case {
    json versions;
    std::string version;
    bool collections;
    bool history;
  };
  // With nodes of different versions the lowest one counts: 7.6.0 and 7.0.0 act as 7.0.0. The
  // 7.1.4 case lies between the two gates, with collections but without history.
  const std::vector<Case> cases = {
      {{"6.6.5-1000-enterprise"}, "6.6.5", false, false},
      {{"7.6.0-1000-enterprise", "7.0.0-1000-enterprise"}, "7.0.0", true, false},
      {{"7.1.4"}, "7.1.4", true, false},
      {{"7.2.0"}, "7.2.0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    sim_->Reset();
    Versions(c.versions);
    // The vorrik backend is one that can support history, so the version alone decides the outcome
    // in this table.
    AddBucket({{"name", "b"}, {"storageBackend", "vorrik"}});
    std::unique_ptr<Sink> sink = MakeSink();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->GetVersion().value().String(), c.version);

    std::size_t before = RequestCount();
    base::Result<plan::services::data::ManifestPtr> manifest = sink->GetCollectionManifest("b", "");
    base::Error set = sink->SetCollectionManifest("b", value::NewBulkUpdateManifest(0));
    if (c.collections) {
      ASSERT_TRUE(manifest) << manifest.error().Message();
      // A new bucket's manifest has uid 0, which is why the update valid on uid 0 above is
      // accepted.
      EXPECT_EQ((*manifest)->id, 0u);
      EXPECT_FALSE(set) << set.Message();
    } else {
      EXPECT_TRUE(!manifest && base::Is(manifest.error(), value::ErrUnsupported));
      // Reading and updating both report the same sentinel, so callers can test for one error
      // whichever call they made.
      EXPECT_TRUE(base::Is(set, value::ErrUnsupported)) << set.Message();
      EXPECT_EQ(set.Message(), "collections unsupported");
      EXPECT_EQ(RequestCount(), before);
    }

    before = RequestCount();
    EXPECT_EQ(sink->CheckBucketSupportsHistory("b").value(), c.history);
    // A bucket that does not exist is no error here: the answer then rests on the version alone.
    // At 7.2.0 that gives true even though nothing is known about the bucket's backend.
    EXPECT_EQ(sink->CheckBucketSupportsHistory("not-there-yet").value(), c.history);
    if (!c.history) {
      // When the version is too old the answer is already certain, so the bucket is not read.
      EXPECT_EQ(RequestCount(), before);
    }
  }
}

TEST_F(SinkTest, HistoryAndCrossClusterVersioningChecks) {
  AddBucket({{"name", "vorrik"}, {"storageBackend", "vorrik"}, {"enableCrossClusterVersioning", true}});
  AddBucket({{"name", "other"}});
  std::unique_ptr<Sink> sink = MakeSink(With([](SinkOptions& o) { o.SkipConflictResolution = true; }));
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->CheckBucketSupportsHistory("vorrik").value());
  // The version is new enough but the bucket is not on vorrik, so here the backend decides.
  EXPECT_FALSE(sink->CheckBucketSupportsHistory("other").value());

  base::Result<bucket::ECCVSupport> eccv = sink->CheckBucketSupportsECCV("vorrik");
  ASSERT_TRUE(eccv);
  EXPECT_TRUE(eccv->enabled);
  // Taken from the sink's options and not from the bucket, as the second sink, built without the
  // option, shows.
  EXPECT_TRUE(eccv->skip_conflict_resolution);
  eccv = MakeSink()->CheckBucketSupportsECCV("other");
  ASSERT_TRUE(eccv);
  EXPECT_FALSE(eccv->enabled);
  EXPECT_FALSE(eccv->skip_conflict_resolution);

  eccv = sink->CheckBucketSupportsECCV("missing");
  ASSERT_FALSE(eccv);
  // Unlike the history check, this one treats a missing bucket as an error, and keeps the
  // not-found type under the added context.
  EXPECT_EQ(eccv.error().Message(), "could not get bucket settings: bucket 'missing' not found");
  EXPECT_NE(base::As<rest::ErrNotFound>(eccv.error()), nullptr);

  sim_->Script("/pools/default/buckets/other", {{{"status", 400}, {"body", "refused"}}});
  base::Result<bool> history = sink->CheckBucketSupportsHistory("other");
  // Only a missing bucket may be answered from the version. A read that fails in another way is
  // reported, since the backend remains unknown.
  ASSERT_FALSE(history);
  EXPECT_THAT(history.error().Message(), ::testing::StartsWith("could not get bucket settings: "));
}

TEST_F(SinkTest, MetaOptionsPerConflictResolutionType) {
  AddBucket({{"name", "lww"}, {"conflictResolutionType", "lww"}});
  AddBucket({{"name", "seqno"}, {"conflictResolutionType", "seqno"}});
  AddBucket({{"name", "custom"}, {"conflictResolutionType", "custom"}});
  struct Case {
    std::string name;
    SinkOptions options;
    int lww, seqno, custom;
  };
  // Skipping conflict resolution adds 12 to the plain value: 2 becomes 14 for lww, and 0 becomes
  // 12 for the others. UseSetDel overrides all of this with -1, whatever the bucket's type and
  // with or without the skip option.
  const std::vector<Case> cases = {
      {"with metadata", {}, 2, 0, 0},
      {"conflict resolution skipped", With([](SinkOptions& o) { o.SkipConflictResolution = true; }), 14, 12, 12},
      {"set and delete", With([](SinkOptions& o) { o.SkipConflictResolution = true; o.UseSetDel = true; }), -1, -1, -1},
      {"set and delete alone", With([](SinkOptions& o) { o.UseSetDel = true; }), -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Sink> sink = MakeSink(c.options);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->MetaOptions("lww").value(), c.lww);
    EXPECT_EQ(sink->MetaOptions("seqno").value(), c.seqno);
    EXPECT_EQ(sink->MetaOptions("custom").value(), c.custom);
  }
  base::Result<int> missing = MakeSink()->MetaOptions("missing");
  ASSERT_FALSE(missing);
  // The client's message comes through without added context here, while the history and ECCV
  // checks put their own in front.
  EXPECT_EQ(missing.error().Message(), "bucket 'missing' not found");
}

TEST_F(SinkTest, RestrictionsAskOnlyWhenThereIsSomethingToCheck) {
  AddBucket({{"name", "b"}, {"conflictResolutionType", "lww"}});
  const auto restrict = [](std::string type) {
    value::Restrictions r;
    r.conflict_resolution = std::move(type);
    return std::optional<value::Restrictions>(r);
  };
  struct Case {
    std::string name;
    SinkOptions options;
    std::optional<value::Restrictions> restrictions;
    bool asks;
    std::string error;
  };
  // The rows that turn the check off use seqno against an lww bucket. The check would fail if it
  // ran, so their success proves that it was left out.
  const std::vector<Case> cases = {
      {"check disabled", With([](SinkOptions& o) { o.DisableConfResRestriction = true; }), restrict("seqno"), false,
       ""},
      {"source accepts all", {}, restrict("accept_all"), false, ""},
      {"conflict resolution skipped", With([](SinkOptions& o) { o.SkipConflictResolution = true; }),
       restrict("seqno"), false, ""},
      {"set and delete", With([](SinkOptions& o) { o.UseSetDel = true; }), restrict("seqno"), false, ""},
      {"no restrictions", {}, std::nullopt, false, ""},
      {"same type", {}, restrict("lww"), true, ""},
      {"other type", {}, restrict("seqno"), true,
       "the data being transferred uses seqno based conflict resolution, but the target bucket `b` uses lww based "
       "conflict resolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Sink> sink = MakeSink(c.options);
    ASSERT_TRUE(sink);
    // Cleared after the sink is built, so the line about the target's version must come from
    // Restrictions itself.
    ClearLog();
    const std::size_t before = RequestCount();
    base::Error err = sink->Restrictions("b", "u", c.restrictions);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // The bucket is read once, and only when there is a type to compare with.
    EXPECT_EQ(Sent(before), c.asks ? std::vector<std::string>{"GET /pools/default/buckets/b"}
                                   : std::vector<std::string>{});
    // Expected in every case, including those that compare nothing, so the line is logged
    // independently of the check.
    EXPECT_THAT(Log(), HasSubstr("(Orvelle) (Sink) Transferring to Orvelle Server 7.6.0"));
  }
  base::Error err = MakeSink()->Restrictions("missing", "", restrict("lww"));
  EXPECT_NE(base::As<rest::ErrNotFound>(err), nullptr) << err.Message();
}

TEST_F(SinkTest, CreateBucket) {
  AddBucket({{"name", "there"}, {"ramQuotaMB", 300}});
  std::unique_ptr<Sink> sink = MakeSink();
  ASSERT_TRUE(sink);

  // An existing bucket: one read, nothing sent.
  std::size_t before = RequestCount();
  EXPECT_FALSE(sink->CreateBucket("there", Settings("there")));
  EXPECT_EQ(Sent(before), std::vector<std::string>{"GET /pools/default/buckets/there"});
  // The settings asked for 512, but an existing bucket is left as it is; adapting it is the work
  // of SetBucketConfig.
  EXPECT_EQ(Bucket("there")["ramQuotaMB"], 300);

  // A missing one is created with the settings given.
  ClearLog();
  base::Error err = sink->CreateBucket("new", Settings("new"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(Log(),
              HasSubstr("(Orvelle) (Sink) Bucket new does not exist, creating one with the specified settings"));
  // Read back from the simulator, so these checks cover what the cluster stored and not just what
  // the sink meant to send.
  const json created = Bucket("new");
  EXPECT_EQ(created["ramQuotaMB"], 512);
  EXPECT_EQ(created["conflictResolutionType"], "lww");
  EXPECT_EQ(created["evictionPolicy"], "fullEviction");

  // Any other failure to read the bucket is no sign that it is missing.
  sim_->Script("/pools/default/buckets/other", {{{"status", 400}, {"body", "refused"}}});
  before = RequestCount();
  err = sink->CreateBucket("other", Settings("other"));
  EXPECT_THAT(err.Message(), HasSubstr("unexpected status code 400")) << err.Message();
  // The read is the only request. Had the failure been taken for a missing bucket, a create
  // request would follow it.
  EXPECT_EQ(Sent(before), std::vector<std::string>{"GET /pools/default/buckets/other"});
}

TEST_F(SinkTest, SetBucketConfigKeepsWhatTheTargetDecides) {
  AddBucket({{"name", "t"},
             {"bucketType", "salvane"},
             {"ramQuotaMB", 300},
             {"conflictResolutionType", "seqno"},
             {"evictionPolicy", "valueOnly"},
             {"storageBackend", "couchstore"}});
  AddBucket({{"name", "eph"}, {"bucketType", "ephemeral"}, {"evictionPolicy", "noEviction"}, {"ramQuotaMB", 200}});
  std::unique_ptr<Sink> sink = MakeSink();
  ASSERT_TRUE(sink);

  // Another quota, conflict resolution and eviction policy: only the eviction policy changes.
  ClearLog();
  base::Error err = sink->SetBucketConfig("t", "", Settings("t"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(Log(), HasSubstr("(Orvelle) (Sink) Editing bucket to conform with settings provided"));
  json edited = Bucket("t");
  // The form repeats the target's own quota of 300 instead of the 512 in the settings, so a
  // restore does not resize the bucket.
  EXPECT_EQ(edited["form"]["ramQuotaMB"], "300");
  // Left out of the form entirely, so the bucket keeps seqno although the settings say lww.
  EXPECT_FALSE(edited["form"].contains("conflictResolutionType"));
  EXPECT_EQ(edited["evictionPolicy"], "fullEviction");
  EXPECT_EQ(edited["ramQuotaMB"], 300);
  EXPECT_EQ(edited["conflictResolutionType"], "seqno");

  // Settings that now match: no edit.
  std::size_t before = RequestCount();
  EXPECT_FALSE(sink->SetBucketConfig("t", "", Settings("t")));
  // The quota and the conflict resolution type still differ from the settings at this point. They
  // do not count as changes, because the sink would not send them; otherwise each restore would
  // edit the bucket again.
  EXPECT_EQ(Sent(before), std::vector<std::string>{"GET /pools/default/buckets/t"});

  // An ephemeral bucket never gets an eviction policy (it would refuse one).
  ClearLog();
  value::BucketSettings eph = Settings("eph");
  eph.bucket_type = "ephemeral";
  // The settings still ask for fullEviction. The edit goes through without it, and the log says
  // why.
  err = sink->SetBucketConfig("eph", "", eph);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(Log(), HasSubstr("Not setting eviction policy as current bucket is ephemeral which does not support "
                               "changing eviction policy"));
  edited = Bucket("eph");
  EXPECT_FALSE(edited["form"].contains("evictionPolicy")) << edited["form"];
  EXPECT_EQ(edited["form"]["ramQuotaMB"], "200");
  EXPECT_EQ(edited["evictionPolicy"], "noEviction");

  err = sink->SetBucketConfig("missing", "", Settings("missing"));
  EXPECT_NE(base::As<rest::ErrNotFound>(err), nullptr) << err.Message();
}

TEST_F(SinkTest, BucketExists) {
  AddBucket({{"name", "b"}, {"status", json::array({"warmup", "warmup"})}});
  std::unique_ptr<Sink> sink = MakeSink();
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->BucketExists("b").value());  // health is not asked for
  // A missing bucket is a plain false and not an error, unlike in the calls that need its
  // settings.
  EXPECT_FALSE(sink->BucketExists("c").value());
}

// Makes a range whose sink side has reached half of the source's high sequence number: Range(40)
// stands at 20 of 40. Being unfinished, such ranges are counted by NumTransferring.
std::shared_ptr<value::DataRange> Range(uint64_t high) {
  auto r = std::make_shared<value::DataRange>();
  r->version = 1;
  r->source = std::make_shared<value::SourceDataRange>(value::SourceDataRange{0, high, 0, {}});
  r->sink = std::make_shared<value::SinkDataRange>(value::NewSinkDataRange());
  r->sink->current->high_seq_no = high / 2;
  return r;
}

TEST_F(SinkTest, RangeFilesUnderTheRestoreDirectory) {
  toolshed::testutil::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::unique_ptr<Sink> sink = MakeSink(With([&](SinkOptions& o) {
    o.RestoreDirectory = dir.path();
    o.BackupName = "base";
  }));
  ASSERT_TRUE(sink);
  const std::string bucket_dir = dir.path() + "/ranges/b-u1";

  // No folder for the bucket yet: no sink ranges, no error.
  base::Result<value::SinkDataRanges> sinks = sink->GetDataRanges("b", "u1", {});
  // A first run has no folder yet, so its absence means that there is no earlier progress, not
  // that something failed.
  ASSERT_TRUE(sinks) << sinks.error().Message();
  EXPECT_EQ(sinks->NumExisting(), 0u);

  value::DataRanges ranges;
  ASSERT_FALSE(ranges.Set(3, Range(10)));
  ASSERT_FALSE(ranges.Set(1023, Range(40)));
  ASSERT_FALSE(sink->PersistDataRanges("b", "u1", ranges));
  // One file per vBucket, with the number written without padding.
  EXPECT_TRUE(fs::exists(bucket_dir + "/range_3.json"));
  EXPECT_TRUE(fs::exists(bucket_dir + "/range_1023.json"));

  // One vBucket alone.
  value::DataRange moved = ranges.Get(3)->Copy();
  moved.sink->current->high_seq_no = 9;
  ASSERT_FALSE(sink->PersistVBDataRange("b", "u1", 3, moved));

  sinks = sink->GetDataRanges("b", "u1", {});
  ASSERT_TRUE(sinks) << sinks.error().Message();
  EXPECT_EQ(sinks->NumExisting(), 2u);
  EXPECT_EQ(sinks->Get(3)->current->high_seq_no, 9u);
  // Still 40 / 2 = 20, so writing vBucket 3 left the other file alone.
  EXPECT_EQ(sinks->Get(1023)->current->high_seq_no, 20u);

  base::Result<value::DataRanges> back = sink->RetrieveDataRanges("b", "u1");
  ASSERT_TRUE(back) << back.error().Message();
  // Compared by value, since the ranges are rebuilt from the files; the test for ranges in memory
  // compares pointers instead.
  EXPECT_EQ(*back->Get(3), moved);
  EXPECT_EQ(*back->Get(1023), *ranges.Get(1023));
  EXPECT_EQ(back->NumTransferring(), 2u);

  // A path where the bucket's folder should be that is not one.
  { std::ofstream(dir.path() + "/ranges/f-u2") << "x"; }
  sinks = sink->GetDataRanges("f", "u2", {});
  // A plain file in the folder's place is an error, whereas a missing folder was an empty result
  // above. Taking the two for the same would silently restart the transfer from the beginning.
  ASSERT_FALSE(sinks);
  EXPECT_EQ(sinks.error().Message(), "failed to check if bucket ranges directory exists: not a directory");
}

TEST_F(SinkTest, RangesInMemoryWithoutARestoreDirectory) {
  toolshed::testutil::TempDir cwd;
  ASSERT_TRUE(cwd.ok());
  const fs::path was = fs::current_path();
  // The working directory becomes an empty temporary folder, so a file written under a relative
  // path by mistake would show up in the check at the end.
  fs::current_path(cwd.path());
  std::unique_ptr<Sink> sink = MakeSink(With([](SinkOptions& o) { o.BackupName = "base"; }));
  ASSERT_TRUE(sink);

  value::DataRanges ranges;
  ASSERT_FALSE(ranges.Set(5, Range(10)));
  ASSERT_FALSE(sink->PersistDataRanges("b", "u", ranges));
  // The statistics move the very range objects on; the in-memory table sees that.
  ranges.Get(5)->sink->current->high_seq_no = 8;
  // Returns success although nothing is written: the caller has already changed the shared range
  // object.
  EXPECT_FALSE(sink->PersistVBDataRange("b", "u", 5, *ranges.Get(5)));

  base::Result<value::DataRanges> back = sink->RetrieveDataRanges("b", "u");
  ASSERT_TRUE(back);
  // Pointer equality: the table holds the caller's own range objects and not copies, which is how
  // the 8 set above becomes visible.
  EXPECT_EQ(back->Get(5), ranges.Get(5));
  EXPECT_EQ(back->Get(5)->sink->current->high_seq_no, 8u);
  // Finds nothing although the table holds vBucket 5, since ranges in memory are not progress
  // saved by an earlier run.
  EXPECT_EQ(sink->GetDataRanges("b", "u", {}).value().NumExisting(), 0u);

  EXPECT_FALSE(sink->UpdatePlan(plan::Plan()));
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(was);
}

// The bucket node's scope and collection steps over the sink: the first update finds the
// manifest moved on by someone else, and the retry, built from a fresh read, goes through.
TEST_F(SinkTest, CollectionStepsRetryAManifestMovedOnByAThirdParty) {
  // Declared ahead of the sink, so that the setting is already in force when the client is built.
  rest::ScopedEnv wait("OV_REST_CLIENT_COLLECTION_MANIFEST_WAIT_TIME", "3s");
  AddBucket({{"name", "t"}, {"third_party_updates", 1}});
  std::unique_ptr<Sink> sink = MakeSink();
  ASSERT_TRUE(sink);
  // A source without any implementation is enough, since the scopes and collections are handed to
  // the step directly.
  bucket::UnimplementedBucketSource source;

  bucket::autoCreateCollections create;
  create.source_bucket = "s";
  create.sink_bucket = "t";
  create.create_scopes = {{{"t", "sc", ""}}};
  create.create_collections = {{{"t", "sc", "c1"}, 60, std::nullopt}};
  int sleeps = 0;
  // Replaces the real wait between attempts, so the test runs without delay and can count them.
  // Returning false lets the retry go ahead.
  create.retry_sleep = [&](const base::Context&, base::Duration) {
    ++sleeps;
    return false;
  };
  int persisted = 0;
  const std::size_t before = RequestCount();
  base::Error err = create.Execute(source, *sink, [&] {
    ++persisted;
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // Progress is saved once, after the update has gone through, and not once per attempt.
  EXPECT_EQ(persisted, 1);
  EXPECT_GT(sleeps, 0);
  EXPECT_THAT(Log(), HasSubstr("(Attempt 1) Sink manifest has been updated, will retry"));

  std::vector<std::string> puts;
  std::vector<std::string> reads;
  for (const std::string& line : Sent(before)) {
    if (line.starts_with("PUT ")) puts.push_back(line);
    if (line == "GET /pools/default/buckets/t/scopes") reads.push_back(line);
  }
  // The refused update was valid on uid 0; the third party's change made it 1, and the retry's
  // fresh read is valid on that.
  EXPECT_EQ(puts, (std::vector<std::string>{"PUT /pools/default/buckets/t/scopes?validOnUid=0",
                                             "PUT /pools/default/buckets/t/scopes?validOnUid=1"}));
  // One manifest read per attempt. Reusing the first read would send validOnUid=0 again and be
  // refused each time.
  EXPECT_EQ(reads.size(), 2u);

  base::Result<plan::services::data::ManifestPtr> got = sink->GetCollectionManifest("t", "");
  ASSERT_TRUE(got) << got.error().Message();
  const value::Manifest& m = **got;
  // The uid went from 0 to 1 with the third party's change and to 2 with the accepted retry.
  EXPECT_EQ(m.id, 2u);
  base::Result<value::ScopePtr> scope = m.GetScopeByName("sc");
  ASSERT_TRUE(scope);
  base::Result<value::CollectionPtr> collection = m.GetCollectionByName((*scope)->id, "c1");
  ASSERT_TRUE(collection);
  EXPECT_EQ((*collection)->max_ttl, 60);

  // The scope's tombstone drops it again, in one update valid on the current uid.
  bucket::autoDeleteCollections drop;
  drop.bucket = "t";
  // Made from the scope just read back, so it carries the id the cluster assigned.
  drop.delete_scopes = {std::make_shared<value::Scope>(**scope)};
  const std::size_t before_drop = RequestCount();
  err = drop.Execute(*sink, [] { return base::Error(); });
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> drop_puts;
  for (const std::string& line : Sent(before_drop))
    if (line.starts_with("PUT ")) drop_puts.push_back(line);
  // Uid 2 is the manifest's state after the create step. Nobody else changes it this time, so a
  // single update is enough.
  EXPECT_EQ(drop_puts, std::vector<std::string>{"PUT /pools/default/buckets/t/scopes?validOnUid=2"});
  EXPECT_FALSE(sink->GetCollectionManifest("t", "").value()->GetScopeByName("sc"));

  // With every update refused, the step gives up with the cause still reachable.
  SetBucket({{"name", "t"}, {"third_party_updates", 100}});
  // The bucket now has 100 third-party changes waiting, more than the step has attempts, so its
  // retries run out.
  bucket::autoCreateCollections again;
  again.sink_bucket = "t";
  again.create_scopes = {{{"t", "sc2", ""}}};
  // The borrowed function still refers to the local counter sleeps, so it must not outlive this
  // test.
  again.retry_sleep = create.retry_sleep;
  err = again.Execute(source, *sink, [] { return base::Error(); });
  // The sentinel is still found under the step's own context after the last attempt, so a caller
  // can recognise a manifest that kept moving.
  EXPECT_TRUE(base::Is(err, plan::services::data::ErrManifestUpdatedByThirdParty)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("failed to update cluster collection manifest: collection manifest uid has "
                                       "progressed, remote manifest is ahead"));
}

}  // namespace
}  // namespace backup::orvelle
