#include "backup/internal/continuous/manager.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/value/bucket.h"
#include "base/slog_capture.h"
#include "standin/vorrik/writer/stager.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::continuous {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
namespace writer = standin::vorrik::writer;

constexpr base::Duration kManagerWait = std::chrono::seconds(30);

using toolshed::testutil::Eventually;

// Never ticks: queued tasks stay queued, so tests can see where they went.
class StillTicker final : public Ticker {
 public:
  base::Channel<base::TimePoint> Channel() const override { return {}; }
  void Start(base::Duration) override {}
  void Stop() override {}
};

// An observer whose events the test sends; Add fails like inotify for a missing directory.
class FakeObserver final : public FilesystemObserver {
 public:
  struct State {
    std::mutex mu;
    std::map<std::string, int> watched;  // Adds minus Removes
    int adds = 0;
  };

  explicit FakeObserver(std::shared_ptr<State> state, base::Channel<FSEvent> events, base::Channel<base::Error> errors)
      : state_(std::move(state)), events_(std::move(events)), errors_(std::move(errors)) {}

  base::Error Add(const std::string& path) override {
    if (!fs::is_directory(path)) return toolshed::fs::util::NewPathError("inotify_add_watch", path, ENOENT);
    std::lock_guard lock(state_->mu);
    ++state_->watched[path];
    ++state_->adds;
    return {};
  }
  void Close() override {}
  base::Channel<base::Error> GetErrors() const override { return errors_; }
  base::Channel<FSEvent> GetEvents() const override { return events_; }
  base::Error Remove(const std::string& path) override {
    std::lock_guard lock(state_->mu);
    if (--state_->watched[path] == 0) state_->watched.erase(path);
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  base::Channel<FSEvent> events_;
  base::Channel<base::Error> errors_;
};

double Gauge(const stats::Statistician& s, const std::string& family, const std::map<std::string, std::string>& labels) {
  for (const auto& f : s.Registry()->Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> have;
      for (const auto& l : m.label) have[l.name] = l.value;
      if (have == labels) return m.gauge.value;
    }
  }
  return 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    fs::create_directories(root_ / "staging");
    staging_ = (root_ / "staging").string();
    saved_ = base::slog::Default();
    base::slog::SetDefault(capture_.logger());
  }
  void TearDown() override {
    (void)StopRun();  // the cases check what their run returned; here it is cancelled
    manager_.reset();
    base::slog::SetDefault(saved_);
  }

  std::string Logs() const { return capture_.Text(); }
  bool Logged(const std::string& text) {
    return Eventually([&] { return Logs().find(text) != std::string::npos; }, kManagerWait);
  }
  // A record with this message and these attributes (others may come with it).
  bool LoggedRecord(std::string_view msg, const base::slog::Capture::Attrs& attrs = {}) {
    return Eventually([&] { return capture_.Has(msg, attrs); }, kManagerWait);
  }

  // A manager over the fake observer, with workers that never tick.
  void MakeFakeManager(uint64_t workers = 2) {
    fake_ = std::make_shared<FakeObserver::State>();
    auto factory = [this]() -> base::Result<std::unique_ptr<FilesystemObserver>> {
      return std::make_unique<FakeObserver>(fake_, fs_events_, fs_errors_);
    };
    auto m = NewManager(stats_, factory, staging_, "node-1", events_,
                        {.new_ticker = [] { return std::make_unique<StillTicker>(); },
                         .worker_options = {.ticks_only = true},
                         .workers_per_bucket = workers});
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
  }

  // A manager over inotify with real workers.
  void MakeRealManager() {
    auto m = NewManager(stats_, FSNotifyObserverFactory(), staging_, "node-1", events_, {.workers_per_bucket = 2});
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
  }

  void StartRun() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return manager_->Run(ctx); });
  }
  // Cancels Run and returns what it returned.
  base::Error StopRun() {
    if (!run_.valid()) return {};
    cancel_();
    return run_.get();
  }
  // What Run returned by itself.
  base::Error RunEnded() {
    if (run_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return base::Error::New("still running");
    return run_.get();
  }
  bool Running() { return run_.valid() && run_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }

  void Send(Event ev) { ASSERT_FALSE(events_.Send(base::Context::Background(), std::move(ev))); }
  void Created(const std::string& rel) {
    ASSERT_FALSE(fs_events_.Send(base::Context::Background(),
                                 FSEvent{.name = rel.empty() ? staging_ : staging_ + "/" + rel}));
  }
  // The metric families are process-wide: a test that counts a bucket's tasks stops the bucket, so
  // its series go.
  void StopBucket(const value::BucketUUID& b) {
    capture_.Clear();
    Send(Event{.type = EventTypeStop, .bucket = b});
    ASSERT_TRUE(Logged("deleted bucket's backup directory")) << Logs();
  }
  // Handled once a later depth-1 event for an unstarted bucket is logged: events of one observer
  // are handled in order.
  void Settle() {
    static int n = 0;
    const std::string name = fmt::format("settle-{}", n++);
    Created(name);
    ASSERT_TRUE(Logged(fmt::format("bucket={}", name))) << Logs();
  }

  toolshed::testutil::TempDir tmp_{"manager"};
  fs::path root_;
  std::string staging_;
  base::slog::Capture capture_{base::slog::Level::Debug};
  base::slog::Logger saved_ = base::slog::Default();
  stats::Statistician stats_ = stats::NewStatistician();
  base::Channel<Event> events_ = base::Channel<Event>::New(4);
  base::Channel<FSEvent> fs_events_ = base::Channel<FSEvent>::New(16);
  base::Channel<base::Error> fs_errors_ = base::Channel<base::Error>::New(1);
  std::shared_ptr<FakeObserver::State> fake_;
  std::unique_ptr<Manager> manager_;
  base::CancelFunc cancel_;
  std::future<base::Error> run_;
};

const value::BucketUUID kBucket{"b", "u"};

Event Start(const value::BucketUUID& b, std::string location, base::Duration interval = std::chrono::minutes(10)) {
  return Event{.type = EventTypeStart, .bucket = b, .location = std::move(location), .interval = interval};
}

TEST_F(ManagerTest, NewManagerFailures) {
  auto failing = []() -> base::Result<std::unique_ptr<FilesystemObserver>> {
    return std::unexpected(base::Error::New("no notifier"));
  };
  auto m = NewManager(stats_, failing, staging_, "node-1", events_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "could not create filesystem observer: no notifier");

  auto none = NewManager(stats_, FSNotifyObserverFactory(), staging_, "node-1", events_, {.workers_per_bucket = 0});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr("at least 1, got 0"));
  EXPECT_THAT(none.error().Message(), HasSubstr("OV_TIDEMARK_WORKERS_PER_BUCKET"));
}

TEST_F(ManagerTest, MissingStagingPathEndsRunAtOnce) {
  staging_ = (root_ / "missing").string();
  MakeRealManager();
  StartRun();
  base::Error err = RunEnded();
  EXPECT_THAT(err.Message(), HasSubstr("could not watch base path: "));
  EXPECT_TRUE(base::Is(err, toolshed::fs::util::ErrNotExist)) << err.Message();
}

TEST_F(ManagerTest, CreateEventsThatAreIgnoredOrOnlyLogged) {
  MakeFakeManager();
  fs::create_directories(root_ / "staging" / "ign-u");
  StartRun();
  Send(Start({"ign", "u"}, (root_ / "loc").string()));
  ASSERT_TRUE(LoggedRecord("found bucket")) << Logs();

  struct Case {
    std::string rel;
    std::string logged;  // empty: nothing at all
  } cases[] = {
      {".touch", ""},
      {"", "unexpected filesystem event (no split)"},
      {"ign-u/5/42/3/extra", ""},
      {"ign-u/5/x42", "msg=\"could not parse UUID dir from fs event\" process=manager bucket=ign-u vbid=5 uuidDir=x42"},
      {"ign-u/5/x42/3", "could not parse UUID dir from fs event"},
      {"ign-u/5/42/g3", "msg=\"could not parse generation from fs event\" process=manager bucket=ign-u vbid=5 uuid=42 gen=g3"},
      // Queued before its bucket stopped, or for a bucket not started: no pool to hand it to.
      {"other-u/5/42/3", "filesystem event for a bucket without workers, ignoring it"},
      // Gone before it was handled.
      {"ign-u/7", "directory is gone, skipping it"},
      {"ign-u/7/99", "directory is gone, skipping it"},
  };
  for (const Case& c : cases) {
    capture_.Clear();
    Created(c.rel);
    Settle();
    const std::string logs = Logs();
    if (c.logged.empty()) {
      EXPECT_THAT(logs, Not(HasSubstr("level=WARN"))) << c.rel;
      EXPECT_THAT(logs, Not(HasSubstr("found"))) << c.rel;
    } else {
      EXPECT_THAT(logs, HasSubstr(c.logged)) << c.rel;
    }
  }
  EXPECT_TRUE(Running());
  // Nothing was queued: the ignored generation events reached no worker.
  EXPECT_EQ(Gauge(stats_, "tidemark_worker_queue_length", {{"bucket", "ign"}, {"worker", "0"}}), 0);
  EXPECT_EQ(Gauge(stats_, "tidemark_worker_queue_length", {{"bucket", "ign"}, {"worker", "1"}}), 0);
  StopBucket({"ign", "u"});
}

TEST_F(ManagerTest, CreateEventsThatEndRun) {
  struct Case {
    std::string rel;
    std::string want;
  } cases[] = {
      {"nohyphen", "could not handle fs event: could not parse bucket UUID: there must be one '-' in bucket"},
      {"b-u/x", "could not handle fs event: could not parse vBucket ID: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"b-u/65536/1", "could not handle fs event: could not parse vBucket ID: strconv.ParseUint: parsing \"65536\": "
                      "value out of range"},
  };
  for (const Case& c : cases) {
    MakeFakeManager();
    StartRun();
    Created(c.rel);
    EXPECT_EQ(RunEnded().Message(), c.want) << c.rel;
    manager_.reset();
  }
}

TEST_F(ManagerTest, GenerationGoesToWorkerVBucketModuloPoolSize) {
  MakeFakeManager(2);
  StartRun();
  Send(Start({"gen", "u"}, (root_ / "loc").string()));
  ASSERT_TRUE(Logged("bucket path does not exist yet, waiting for it to be created")) << Logs();
  EXPECT_EQ(fake_->adds, 1);  // the staging path only: nothing else to watch yet

  Created("gen-u/5/42/3");
  ASSERT_TRUE(LoggedRecord("found generation", {{"process", "manager"}, {"bucket", "gen-u"}, {"vbid", "5"}, {"uuid", "42"}, {"generation", "3"}})) << Logs();
  Settle();
  EXPECT_EQ(Gauge(stats_, "tidemark_worker_queue_length", {{"bucket", "gen"}, {"worker", "1"}}), 1);
  EXPECT_EQ(Gauge(stats_, "tidemark_worker_queue_length", {{"bucket", "gen"}, {"worker", "0"}}), 0);
  // A worker renaming a generation aside to remove it: no task, no warning.
  Created("gen-u/5/42/3.removing");
  Settle();
  EXPECT_EQ(Gauge(stats_, "tidemark_worker_queue_length", {{"bucket", "gen"}, {"worker", "1"}}), 1);
  EXPECT_THAT(Logs(), Not(HasSubstr("could not parse generation from fs event")));

  // A scan of the staging directory queues one task per vBucket UUID on its vBucket's worker.
  fs::create_directories(root_ / "staging" / "gen-u" / "4" / "7");
  fs::create_directories(root_ / "staging" / "gen-u" / "6" / "8");
  fs::create_directories(root_ / "staging" / "gen-u" / "bad");
  std::ofstream(root_ / "staging" / "gen-u" / "file").put('x');
  Created("gen-u");
  Settle();
  EXPECT_EQ(Gauge(stats_, "tidemark_worker_queue_length", {{"bucket", "gen"}, {"worker", "0"}}), 2);
  EXPECT_THAT(Logs(), HasSubstr("badly named directory where vBuckets should be"));
  StopBucket({"gen", "u"});
}

TEST_F(ManagerTest, BucketEvents) {
  MakeFakeManager();
  const fs::path bucket_dir = root_ / "staging" / "b-u";
  fs::create_directories(bucket_dir / "3" / "33");
  StartRun();
  const double watched = Gauge(stats_, "tidemark_buckets_watched", {});

  // A bucket directory made before the start is only noted; the start scans it.
  Created("b-u");
  ASSERT_TRUE(LoggedRecord("new bucket on disk, but not had start event yet", {{"process", "manager"}, {"bucket", "b-u"}})) << Logs();
  Send(Start(kBucket, (root_ / "loc").string()));
  ASSERT_TRUE(LoggedRecord("found vBucket UUID")) << Logs();
  Settle();
  EXPECT_EQ(Gauge(stats_, "tidemark_buckets_watched", {}), watched + 1);
  {
    std::lock_guard lock(fake_->mu);
    EXPECT_EQ(fake_->watched.size(), 4u);  // the staging path, the bucket, its vBucket and its UUID
  }
  // The scan and an event racing for one directory: watched twice, removed twice at the stop.
  Created("b-u/3");
  Settle();

  // An update is a stop (watches dropped, staging deleted) and a start that waits for the
  // directory.
  capture_.Clear();
  Send(Event{.type = EventTypeUpdate, .bucket = kBucket, .location = (root_ / "loc2").string(),
             .interval = std::chrono::minutes(5)});
  ASSERT_TRUE(Logged("bucket path does not exist yet, waiting for it to be created")) << Logs();
  EXPECT_THAT(Logs(), HasSubstr("bucket settings change detected; restarting bucket workers"));
  EXPECT_THAT(Logs(), HasSubstr("deleted bucket's backup directory"));
  EXPECT_FALSE(fs::exists(bucket_dir));
  {
    std::lock_guard lock(fake_->mu);
    EXPECT_EQ(fake_->watched.size(), 1u);  // only the staging path is left
  }
  EXPECT_EQ(Gauge(stats_, "tidemark_buckets_watched", {}), watched + 1);

  Send(Event{.type = EventTypeStop, .bucket = kBucket});
  Send(Event{.type = EventTypeStop, .bucket = kBucket});
  ASSERT_TRUE(LoggedRecord("bucket workers not found", {{"process", "manager"}, {"bucket", "b-u"}})) << Logs();
  EXPECT_EQ(Gauge(stats_, "tidemark_buckets_watched", {}), watched);

  // A bucket start with an interval that is not above zero is refused, not asserted.
  Send(Start(kBucket, (root_ / "loc").string(), base::Duration::zero()));
  EXPECT_THAT(RunEnded().Message(),
              HasSubstr("could not handle backup event: could not handle bucket start event: continuous backup "
                        "interval of bucket \"b-u\" must be greater than 0"));
}

TEST_F(ManagerTest, ObserverErrorsAreLoggedAndLostEventsRescanned) {
  MakeFakeManager();
  fs::create_directories(root_ / "staging" / "lost-u");
  StartRun();
  Send(Start({"lost", "u"}, (root_ / "loc").string()));
  ASSERT_TRUE(LoggedRecord("found bucket")) << Logs();

  ASSERT_FALSE(fs_errors_.Send(base::Context::Background(), base::Error::New("read failed")));
  ASSERT_TRUE(LoggedRecord("manager got an error", {{"level", "ERROR"}, {"process", "manager"}, {"err", "read failed"}})) << Logs();

  // Staged while the notifier's queue overflowed: no event, but the rescan finds it.
  fs::create_directories(root_ / "staging" / "lost-u" / "9" / "99");
  ASSERT_FALSE(fs_errors_.Send(base::Context::Background(), ErrEventOverflow));
  ASSERT_TRUE(LoggedRecord("found vBucket UUID", {{"process", "manager"}, {"bucket", "lost-u"}, {"vbid", "9"}, {"uuid", "99"}})) << Logs();
  // The record is logged before the task reaches the worker's queue.
  EXPECT_TRUE(Eventually(
      [&] { return Gauge(stats_, "tidemark_worker_queue_length", {{"bucket", "lost"}, {"worker", "1"}}) == 1; },
      kManagerWait));
  EXPECT_TRUE(Running());
  StopBucket({"lost", "u"});

  EXPECT_EQ(StopRun(), base::Canceled);
  EXPECT_TRUE(capture_.Has("stopping manager")) << Logs();
}

// ---- end to end: inotify, real workers, the stand-in's writer

class ManagerStagingTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto st = writer::Stager::Open(staging_, (root_ / "work").string());
    ASSERT_TRUE(st) << st.error().Message();
    stager_.emplace(std::move(*st));
  }

  // Appends n documents to the vBucket UUID's table 1 and stages the next generation.
  std::string Stage(const writer::VBucketUUID& at, uint64_t generation, int n) {
    std::vector<writer::Document> docs;
    for (int i = 0; i < n; ++i) {
      const uint64_t seqno = ++seqnos_[at.vbid];
      docs.push_back({.seqno = seqno,
                      .key = fmt::format("k{}", seqno),
                      .cas = (uint64_t{1} << 60) + seqno,  // above 2^53
                      .value = std::string(100 + seqno % 7, 'v')});
    }
    EXPECT_FALSE(stager_->AppendDocuments(at, 1, docs));
    writer::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = {{.uuid = at.uuid, .seqno = 0}}};
    auto dir = stager_->StageGeneration(at, generation, meta, std::vector<uint64_t>{1});
    EXPECT_TRUE(dir) << dir.error().Message();
    return dir ? *dir : "";
  }

  // Whether the location holds this node's record of the vBucket UUID up to the table's end, with
  // parts that reassemble to the staged table's bytes.
  bool BackedUp(const std::string& location, const writer::VBucketUUID& at) {
    auto dest = destinations::NewFilesystemDest(std::nullopt, at.bucket, location, "");
    if (!dest) return false;
    auto records = dest->GetVBucketUUIDMetadata(base::Context::Background(), at.vbid, at.uuid);
    if (!records || !records->contains("node-1")) return false;
    const destinations::Metadata& md = records->at("node-1");
    if (md.generations.empty() || md.generations.back().range.end != seqnos_[at.vbid]) return false;
    EXPECT_EQ(md.generations.back().max_cas, (uint64_t{1} << 60) + seqnos_[at.vbid]);
    const std::string dst = (root_ / "reassembled").string();
    auto got = dest->DownloadSSTableCoveringSeqno(base::Context::Background(), at.vbid, at.uuid, "node-1", 1, dst);
    if (!got) return false;
    auto rebuilt = toolshed::fs::util::ReadIfProvided(
        fmt::format("{}/{}/{}/sstable.{}.data", dst, at.vbid, at.uuid, got->id));
    auto staged = toolshed::fs::util::ReadIfProvided(stager_->TablePath(at, 1));
    return rebuilt && staged && *rebuilt == *staged;
  }

  std::optional<writer::Stager> stager_;
  std::map<uint16_t, uint64_t> seqnos_;
};

TEST_F(ManagerStagingTest, StagedGenerationsAreBackedUpAcrossStartUpdateAndStop) {
  const std::string loc = (root_ / "loc").string();
  const std::string loc2 = (root_ / "loc2").string();
  const writer::VBucketUUID vb0{kBucket, 0, 1000}, vb1{kBucket, 1, 1001}, vb2{kBucket, 2, 1002};

  // Staged before the start: found by the start's scan. A vBucket new to the location waits for
  // its first generation (dropped), then backs up everything from sequence number 1.
  const std::string first = Stage(vb0, 1, 5);
  MakeRealManager();
  StartRun();
  Send(Start(kBucket, loc));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(first); }, kManagerWait)) << Logs();

  // Made after the start, each arriving by rename: a new vBucket, a new UUID, new generations.
  std::vector<std::string> staged;
  for (const auto& at : {vb1, vb2}) {
    const std::string dir = Stage(at, 1, 3);
    ASSERT_TRUE(Eventually([&] { return !fs::exists(dir); }, kManagerWait)) << Logs();
  }
  for (uint64_t gen = 2; gen <= 4; ++gen)
    for (const auto& at : {vb0, vb1, vb2}) staged.push_back(Stage(at, gen, static_cast<int>(gen) * 20));

  for (const auto& at : {vb0, vb1, vb2}) EXPECT_TRUE(Eventually([&] { return BackedUp(loc, at); }, kManagerWait)) << at.vbid;
  for (const std::string& dir : staged) EXPECT_TRUE(Eventually([&] { return !fs::exists(dir); }, kManagerWait)) << dir;

  // An update deletes the staging directory; what is staged next goes to the new location.
  Send(Event{.type = EventTypeUpdate, .bucket = kBucket, .location = loc2, .interval = std::chrono::minutes(5)});
  ASSERT_TRUE(Logged("bucket path does not exist yet")) << Logs();
  const std::string again = Stage(vb0, 5, 4);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(again); }, kManagerWait)) << Logs();
  Stage(vb0, 6, 4);
  EXPECT_TRUE(Eventually([&] { return BackedUp(loc2, vb0); }, kManagerWait)) << Logs();

  // After a stop nothing is backed up: the staging directory is deleted and a new one only noted.
  capture_.Clear();
  Send(Event{.type = EventTypeStop, .bucket = kBucket});
  ASSERT_TRUE(Logged("deleted bucket's backup directory")) << Logs();
  EXPECT_FALSE(fs::exists(root_ / "staging" / "b-u"));
  const std::string after = Stage(vb1, 7, 2);
  ASSERT_TRUE(Logged("new bucket on disk, but not had start event yet")) << Logs();
  EXPECT_TRUE(fs::exists(after));
  EXPECT_TRUE(Running());
  EXPECT_EQ(StopRun(), base::Canceled);
}

}  // namespace
}  // namespace backup::continuous
