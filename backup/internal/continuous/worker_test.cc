#include "backup/internal/continuous/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/value/bucket.h"
#include "base/slog_capture.h"
#include "standin/vorrik/writer/stager.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/eventually.h"

namespace backup::continuous {
namespace destinations {
void PrintTo(const SeqnoRange& r, std::ostream* os) { *os << "[" << r.start << ", " << r.end << "]"; }
}  // namespace destinations
namespace {

namespace fs = std::filesystem;
namespace fsutil = toolshed::fs::util;
namespace sw = standin::vorrik::writer;
using destinations::Metadata;
using destinations::SeqnoRange;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint16_t kVB = 5;
constexpr uint64_t A = 0xA, B = 0xB, C = 0xC, X = 0x1F;
const std::string kNode = "node-a";
const base::Duration kInterval = 10 * base::kMinute;

class FakeClock {
 public:
  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;  // guards now_
  base::Time now_ = base::Time::Unix(1'700'000'000, 0);
};

// Ticks only when the test sends one.
class FakeTicker final : public Ticker {
 public:
  explicit FakeTicker(base::Channel<base::TimePoint> ticks) : ticks_(std::move(ticks)) {}
  base::Channel<base::TimePoint> Channel() const override { return ticks_; }
  void Start(base::Duration period) override { EXPECT_EQ(period, WorkerTickPeriod); }
  void Stop() override {}

 private:
  base::Channel<base::TimePoint> ticks_;
};

// The bucket's backup location, whose next ActionBackups can be made to fail.
class FlakyDest final : public destinations::Dest {
 public:
  explicit FlakyDest(std::shared_ptr<destinations::Dest> inner) : inner_(std::move(inner)) {}

  mutable std::atomic<int> failures{0};  // ActionBackups still to fail; below 0 fails them all

  base::Error ActionBackup(const base::Context& ctx, uint16_t vbid, uint64_t uuid,
                           const destinations::Backup& b) const override {
    if (failures.load() != 0) {
      if (failures.load() > 0) --failures;
      return base::Error::New("injected write failure");
    }
    return inner_->ActionBackup(ctx, vbid, uuid, b);
  }
  base::Result<destinations::CoveringSSTable> DownloadSSTableCoveringSeqno(const base::Context& ctx, uint16_t vbid,
                                                                           uint64_t uuid, const std::string& node,
                                                                           uint64_t seqno,
                                                                           const std::string& dst) const override {
    return inner_->DownloadSSTableCoveringSeqno(ctx, vbid, uuid, node, seqno, dst);
  }
  base::Result<destinations::NodeMetadatas> GetVBucketUUIDMetadata(const base::Context& ctx, uint16_t vbid,
                                                                   uint64_t uuid) const override {
    return inner_->GetVBucketUUIDMetadata(ctx, vbid, uuid);
  }
  base::Result<std::vector<uint64_t>> GetVBucketUUIDs(const base::Context& ctx, uint16_t vbid) const override {
    return inner_->GetVBucketUUIDs(ctx, vbid);
  }
  base::Result<uint16_t> NumVBuckets(const base::Context& ctx) const override { return inner_->NumVBuckets(ctx); }

 private:
  std::shared_ptr<destinations::Dest> inner_;
};

std::string Read(const std::string& path) {
  base::Result<std::string> s = fsutil::ReadIfProvided(path);
  EXPECT_TRUE(s) << path << ": " << s.error().Message();
  return s ? *s : "";
}

// A worker over generations staged by the stand-in engine's writer in a scratch directory, with
// the backup location beside them; the test moves its clock and sends its ticks.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sw::ScratchStager::New();
    ASSERT_TRUE(s) << s.error().Message();
    scratch_.emplace(std::move(*s));
    location_ = scratch_->Root() + "/backup";
    previous_logger_ = base::slog::Default();
    base::slog::SetDefault(capture_.logger());
    auto fsdest = destinations::NewFilesystemDest(stats_, bucket_, location_, kNode);
    ASSERT_TRUE(fsdest) << fsdest.error().Message();
    dest_ = std::make_shared<FlakyDest>(std::make_shared<destinations::FilesystemDest>(std::move(*fsdest)));
  }
  void TearDown() override {
    if (worker_) worker_->Stop();
    base::slog::SetDefault(previous_logger_);
  }

  // The tests step time: tasks are handled on the ticks they hand over, unless a test asks for
  // the wake on Push.
  void StartWorker(WorkerOptions options = {.ticks_only = true}) {
    if (worker_) worker_->Stop();
    ticks_ = base::Channel<base::TimePoint>::New(0);
    options.now = [clock = clock_] { return clock->Now(); };
    worker_ = NewWorker(0, stats_, std::make_unique<FakeTicker>(ticks_), kNode,
                        stager().StagingPath() + "/" + bucket_.String(), bucket_, kInterval, dest_,
                        VBucketUUIDStateMachineFactory(), std::move(options));
    worker_->Start(base::Context::Background());
  }

  // The ticks are handed over one at a time, so the second is taken only once the worker has
  // handled every task that the first found due.
  void Tick() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60 * base::kSecond);
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(ticks_.Send(ctx, base::TimePoint{})) << "worker is stuck";
    cancel();
  }

  void Push(uint64_t uuid, uint64_t generation) {
    worker_->Push({.type = WorkerTaskTypeNewGeneration, .vbid = kVB, .uuid = uuid, .generation = generation});
  }

  sw::VBucketUUID At(uint64_t uuid) const { return {bucket_, kVB, uuid}; }

  // Documents first..last into a table of the UUID; the same seqnos always give the same bytes.
  void Append(uint64_t uuid, uint64_t table, uint64_t first, uint64_t last) {
    std::vector<sw::Document> docs;
    for (uint64_t s = first; s <= last; ++s)
      docs.push_back({.seqno = s, .key = fmt::format("key-{}", s), .cas = 1'000'000 + s, .value = std::string(40, 'v')});
    ASSERT_FALSE(stager().AppendDocuments(At(uuid), table, docs));
  }

  void Stage(uint64_t uuid, uint64_t generation, std::vector<uint64_t> tables, FailoverTable failovers,
             std::string kv = "kv") {
    sw::GenerationMetadata meta{.kvstore_uuid = std::move(kv), .manifest_uid = 1, .scopes = {{0, "_default"}}};
    for (const vorrik::FailoverEntry& e : failovers) meta.failovers.push_back({.uuid = e.uuid, .seqno = e.seqno});
    base::Result<std::string> dir = stager().StageGeneration(At(uuid), generation, meta, tables);
    ASSERT_TRUE(dir) << dir.error().Message();
  }

  // The vBucket has a directory in the backup location, so a UUID with nothing there is gap-filled
  // rather than waited for.
  void VBucketInLocation() { fs::create_directories(fmt::format("{}/{}/{}", location_, bucket_.String(), kVB)); }

  std::string NodeDir(uint64_t uuid) const {
    return fmt::format("{}/{}/{}/{}/{}", location_, bucket_.String(), kVB, uuid, kNode);
  }
  bool HasRecord(uint64_t uuid) const { return fs::exists(NodeDir(uuid) + "/metadata.json"); }
  Metadata Record(uint64_t uuid) const {
    Metadata m;
    base::Error err = fsutil::ReadJSONFileInto(NodeDir(uuid) + "/metadata.json", m);
    EXPECT_FALSE(err) << err.Message();
    return m;
  }
  std::set<std::string> NodeFiles(uint64_t uuid) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(NodeDir(uuid))) out.insert(e.path().filename().string());
    return out;
  }
  // The staged generations still there.
  std::vector<uint64_t> Staged(uint64_t uuid) const {
    std::vector<uint64_t> out;
    const std::string dir = UUIDDir(uuid);
    for (uint64_t g = 0; g < 20; ++g)
      if (fs::is_directory(fmt::format("{}/{}", dir, g))) out.push_back(g);
    return out;
  }

  // Backup file `id` of the UUID's record, its parts concatenated, equals the engine's table.
  void ExpectFileIsTable(uint64_t uuid, uint64_t id, uint64_t table_uuid, uint64_t table) {
    SCOPED_TRACE(fmt::format("backup file {} of {} against table {} of {}", id, uuid, table, table_uuid));
    const Metadata m = Record(uuid);
    const destinations::SSTableMetadata* f = m.GetTable(id);
    ASSERT_NE(f, nullptr);
    std::string whole;
    for (const destinations::SSTablePartMetadata& p : f->parts) whole += Read(fmt::format("{}/{}.{}", NodeDir(uuid), id, p.id));
    EXPECT_EQ(whole.size(), f->parts.back().size);
    EXPECT_TRUE(whole == Read(stager().TablePath(At(table_uuid), table))) << "parts differ from the table";
  }

  std::vector<SeqnoRange> Generations(uint64_t uuid) const {
    std::vector<SeqnoRange> out;
    for (const destinations::Generation& g : Record(uuid).generations) out.push_back(g.range);
    return out;
  }

  sw::Stager& stager() { return **scratch_; }
  const sw::Stager& stager() const { return **scratch_; }
  std::string UUIDDir(uint64_t uuid) const {
    return fmt::format("{}/{}/{}/{}", stager().StagingPath(), bucket_.String(), kVB, uuid);
  }

  std::optional<sw::ScratchStager> scratch_;
  std::string location_;
  const value::BucketUUID bucket_{"orders", "b0c1"};
  const stats::Statistician stats_ = stats::NewStatistician();
  std::shared_ptr<FlakyDest> dest_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  base::Channel<base::TimePoint> ticks_;
  std::unique_ptr<Worker> worker_;
  base::slog::Capture capture_;
  base::slog::Logger previous_logger_ = base::slog::Default();
};

TEST_F(WorkerTest, CopiesStagedGenerationsAndRemovesThem) {
  StartWorker();
  // Nothing of the vBucket is backed up yet: the machine waits, and the generations at hand go.
  Append(X, 1, 1, 10);
  Stage(X, 1, {1}, {{0, X}});
  Append(X, 1, 11, 20);
  Stage(X, 2, {1}, {{0, X}});
  Push(X, 1);
  Tick();
  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_FALSE(fs::exists(NodeDir(X)));
  EXPECT_THAT(capture_.Text(), HasSubstr("could not stat generation dir, assuming we deleted it"));

  // The tables only grow, so the next generations carry what the dropped ones held.
  Append(X, 1, 21, 30);
  Stage(X, 3, {1}, {{0, X}});
  Append(X, 1, 31, 35);
  Append(X, 2, 36, 40);
  Stage(X, 4, {1, 2}, {{0, X}});
  const std::string uuid_dir = UUIDDir(X);
  ASSERT_FALSE(fsutil::WriteFile(uuid_dir + "/stray", "x", 0644));
  fs::create_directory(uuid_dir + "/tmp");
  Push(X, 3);
  Tick();

  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_TRUE(fs::exists(uuid_dir + "/stray") && fs::exists(uuid_dir + "/tmp")) << "only generations are removed";
  EXPECT_TRUE(capture_.Has("found unexpected generations", {{"level", "WARN"},
                                                            {"worker", "0"},
                                                            {"bucket", "orders-b0c1"},
                                                            {"vbid", "5"},
                                                            {"uuid", "31"},
                                                            {"generations", "[3 4]"}}))
      << capture_.Text();
  EXPECT_TRUE(capture_.Has("file in @continuous_backup dir")) << capture_.Text();
  EXPECT_TRUE(capture_.Has("could not parse generation directory name")) << capture_.Text();

  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 30}, SeqnoRange{31, 40}));
  const Metadata m = Record(X);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].parts.size(), 2u) << "table 1 of generation 4 keeps its id; only its new bytes are copied";
  EXPECT_EQ(m.files[1].parts.size(), 1u);
  EXPECT_TRUE(m.gaps.empty());
  EXPECT_EQ(m.file_ids, (destinations::FileIDsInfo{.vorrik_id = 2, .our_id = 1, .kv_store_uuid = "kv"}));
  ExpectFileIsTable(X, 0, X, 1);
  ExpectFileIsTable(X, 1, X, 2);
}

class FailoverTest : public WorkerTest {
 protected:
  // A's record holds 1..150 when the vBucket fails over to B at 200 and to C at 500.
  void BackUpAUpTo150() {
    VBucketInLocation();
    StartWorker();
    Append(A, 1, 1, 150);
    Stage(A, 1, {1}, {{0, A}});
    Push(A, 1);
    Tick();
    ASSERT_THAT(Generations(A), ElementsAre(SeqnoRange{1, 150}));
  }
  const FailoverTable cba_{{500, C}, {200, B}, {0, A}};
};

TEST_F(FailoverTest, FillsTheOlderUUIDsFromTheNewestGeneration) {
  BackUpAUpTo150();
  // Same node after the failovers: C's table 1 is A's grown on.
  Append(C, 1, 1, 250);
  Append(C, 2, 251, 600);
  Stage(C, 1, {1, 2}, cba_);
  Push(C, 1);
  Tick();

  EXPECT_THAT(Staged(C), ElementsAre());
  EXPECT_THAT(Generations(A), ElementsAre(SeqnoRange{1, 150}, SeqnoRange{151, 199}));
  EXPECT_THAT(Generations(B), ElementsAre(SeqnoRange{200, 499}));
  EXPECT_THAT(Generations(C), ElementsAre(SeqnoRange{500, 600}));
  EXPECT_EQ(Record(B).failover_table.Items(), (FailoverTable{{200, B}, {0, A}}));
  EXPECT_EQ(Record(C).failover_table.Items(), cba_);
  // Table 1 straddles the end of A's range and table 2 that of B's: each is in both backups.
  ExpectFileIsTable(A, 0, C, 1);
  ExpectFileIsTable(B, 0, C, 1);
  ExpectFileIsTable(B, 1, C, 2);
  ExpectFileIsTable(C, 0, C, 2);
  for (uint64_t u : {A, B, C}) EXPECT_TRUE(Record(u).gaps.empty()) << u;
}

TEST_F(FailoverTest, RecordsAGapWhenTheTablesStartAboveTheRangeToFill) {
  BackUpAUpTo150();
  // What C's node staged starts at 300: 151..299 of A and B is not there to copy.
  Append(C, 5, 300, 600);
  Stage(C, 1, {5}, cba_);
  Push(C, 1);
  Tick();

  EXPECT_THAT(Staged(C), ElementsAre());
  EXPECT_THAT(Record(A).gaps, ElementsAre(SeqnoRange{151, 199}));
  EXPECT_THAT(Generations(A), ElementsAre(SeqnoRange{1, 150}));
  EXPECT_THAT(Record(B).gaps, ElementsAre(SeqnoRange{200, 299}));
  EXPECT_THAT(Generations(B), ElementsAre(SeqnoRange{200, 499}));
  EXPECT_THAT(Generations(C), ElementsAre(SeqnoRange{500, 600}));
  ExpectFileIsTable(B, 0, C, 5);
  ExpectFileIsTable(C, 0, C, 5);
}

TEST_F(WorkerTest, RetriesAFailedTaskWithGrowingDelays) {
  VBucketInLocation();
  StartWorker();
  Append(X, 1, 1, 10);
  Stage(X, 1, {1}, {{0, X}});
  dest_->failures = 2;
  Push(X, 1);
  Tick();
  EXPECT_THAT(capture_.Text(),
              HasSubstr("level=ERROR msg=\"error processing task, retrying later\" worker=0 bucket=orders-b0c1 "
                        "process=worker task.id=1 task.type=newGeneration task.vbid=5 task.uuid=31 task.generation=1 "
                        "err=\"could not handle generation for UUID: could not action backup for vb 5/31: injected "
                        "write failure\" retryIn=200ms"));
  clock_->Advance(199 * base::kMillisecond);
  Tick();
  EXPECT_EQ(dest_->failures.load(), 1) << "not due before 200 ms";
  clock_->Advance(base::kMillisecond);
  Tick();
  EXPECT_EQ(dest_->failures.load(), 0);
  EXPECT_THAT(capture_.Text(), HasSubstr("task.id=1 task.type=newGeneration task.vbid=5 task.uuid=31 "
                                         "task.generation=1 err=\"could not handle generation for UUID: could not "
                                         "action backup for vb 5/31: injected write failure\" retryIn=400ms"));
  EXPECT_THAT(Staged(X), ElementsAre(1)) << "a failed generation stays staged";
  clock_->Advance(400 * base::kMillisecond);
  Tick();
  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 10}));
}

// A task handled after interval x whole multiplier is dropped with its UUID's staged generations.
TEST_F(WorkerTest, DropsWhatFallsTooFarBehind) {
  VBucketInLocation();
  struct Case {
    double multiplier;
    base::Duration waited;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {2.5, 21 * base::kMinute, true},
      {2.5, 19 * base::kMinute, false},
      {0.9, base::kNanosecond, true},
      // Taken at its very deadline, a task has no time left: its context has expired at once.
      {0.9, base::Duration::zero(), true},
      {1.0, base::Duration::zero(), false},
  };
  uint64_t uuid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("multiplier {} after {}", c.multiplier, base::FormatDuration(c.waited)));
    ++uuid;
    capture_.Clear();
    StartWorker({.allowed_behind_multiplier = c.multiplier, .ticks_only = true});
    Append(uuid, 1, 1, 10);
    Stage(uuid, 1, {1}, {{0, uuid}});
    Push(uuid, 1);
    clock_->Advance(c.waited);
    Tick();
    EXPECT_THAT(Staged(uuid), ElementsAre());
    EXPECT_EQ(HasRecord(uuid), !c.dropped);
    EXPECT_EQ(capture_.Text().find("too far behind, introducing a gap") != std::string::npos, c.dropped);
  }
}

TEST_F(WorkerTest, RetriesKeepTheFirstQueueingTimeAndNothingIsLostWithADrop) {
  VBucketInLocation();
  StartWorker();  // interval 10 min, multiplier 3: dropped after 30 min
  Append(X, 1, 1, 10);
  Stage(X, 1, {1}, {{0, X}});
  dest_->failures = -1;
  Push(X, 1);
  Tick();
  clock_->Advance(29 * base::kMinute);
  Tick();
  EXPECT_THAT(Staged(X), ElementsAre(1));
  clock_->Advance(2 * base::kMinute);
  Tick();
  EXPECT_THAT(capture_.Text(),
              HasSubstr("level=ERROR msg=\"too far behind, introducing a gap\" worker=0 bucket=orders-b0c1 "
                        "process=worker task.id=1 task.type=newGeneration task.vbid=5 task.uuid=31 "
                        "task.generation=1\n"));
  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_FALSE(HasRecord(X));

  dest_->failures = 0;
  Append(X, 1, 11, 20);
  Stage(X, 2, {1}, {{0, X}});
  Push(X, 2);
  Tick();
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 20})) << "the table still held the dropped seqnos";
  ExpectFileIsTable(X, 0, X, 1);
}

TEST_F(WorkerTest, AGenerationStaysStagedUntilItIsWhollyBackedUp) {
  VBucketInLocation();
  StartWorker();
  Append(X, 1, 1, 10);
  Append(X, 2, 11, 20);
  Stage(X, 1, {1, 2}, {{0, X}});
  // The second part file cannot be created: the copy fails after the first one was written.
  fs::create_directories(NodeDir(X) + "/1.0");
  Push(X, 1);
  Tick();
  EXPECT_THAT(capture_.Text(), HasSubstr("could not create destination file"));
  EXPECT_THAT(Staged(X), ElementsAre(1));
  EXPECT_FALSE(HasRecord(X));
  EXPECT_TRUE(fs::exists(NodeDir(X) + "/0.0"));

  fs::remove(NodeDir(X) + "/1.0");
  clock_->Advance(200 * base::kMillisecond);
  Tick();
  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 20}));
  EXPECT_EQ(NodeFiles(X), (std::set<std::string>{"0.0", "1.0", "metadata.json"}))
      << "the retry rewrites the same part files under the same ids";
  ExpectFileIsTable(X, 0, X, 1);
  ExpectFileIsTable(X, 1, X, 2);
}

// A new generation does not wait for the next tick: the Push wakes the worker. No tick is ever
// handed over here.
TEST_F(WorkerTest, APushIsHandledWithoutWaitingForATick) {
  VBucketInLocation();
  StartWorker({});
  Append(X, 1, 1, 10);
  Stage(X, 1, {1}, {{0, X}});
  Push(X, 1);
  EXPECT_TRUE(toolshed::testutil::Eventually([&] { return Staged(X).empty(); }, 60 * base::kSecond));
  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 10}));
}

// Killed while removing a generation, the process leaves it renamed aside, perhaps without its
// metadata: the next listing finishes the removal instead of retrying it as a generation.
TEST_F(WorkerTest, AStopDuringALongCopyEndsItAndTheGenerationStaysStaged) {
  ::signal(SIGPIPE, SIG_IGN);  // the feeder below writes on after the copy has stopped reading
  StartWorker({});
  VBucketInLocation();
  Append(X, 1, 1, 20000);
  Stage(X, 1, {1}, {{0, X}});

  // The staged table becomes a pipe fed a kilobyte every 10 ms: the whole copy would take many
  // minutes.
  const std::string table = UUIDDir(X) + "/1/sstable.1.data";
  const std::string bytes = Read(table);
  ASSERT_GT(bytes.size(), std::size_t{1} << 20);
  ASSERT_TRUE(fs::remove(table));
  ASSERT_EQ(::mkfifo(table.c_str(), 0644), 0);
  const int feed = ::open(table.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  std::atomic<bool> stop_feeding{false};
  std::thread feeder([&] {
    for (std::size_t at = 0; at < bytes.size() && !stop_feeding;) {
      const ssize_t n = ::write(feed, bytes.data() + at, std::min<std::size_t>(1024, bytes.size() - at));
      if (n > 0) at += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  Push(X, 1);
  const std::string part = NodeDir(X) + "/0.0";
  toolshed::testutil::Eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) > 0 && !ec;
      },
      60 * base::kSecond);
  ASSERT_GT(fs::file_size(part), 0u) << "the copy did not start: " << capture_.Text();

  const auto asked = std::chrono::steady_clock::now();
  worker_->Stop();
  const auto took = std::chrono::steady_clock::now() - asked;
  stop_feeding = true;
  feeder.join();
  ::close(feed);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the stop waited for the copy";
  EXPECT_LT(fs::file_size(part), bytes.size());
  EXPECT_THAT(Staged(X), ElementsAre(1));
  EXPECT_FALSE(HasRecord(X));

  // The next start backs the generation up from the beginning.
  ASSERT_TRUE(fs::remove(table));
  ASSERT_FALSE(fsutil::WriteFile(table, bytes, 0644));
  StartWorker();
  Push(X, 1);
  Tick();
  EXPECT_THAT(Staged(X), ElementsAre());
  ExpectFileIsTable(X, 0, X, 1);
}

TEST_F(WorkerTest, AHalfRemovedGenerationIsFinishedNotRetried) {
  VBucketInLocation();
  StartWorker();
  Append(X, 1, 1, 10);
  Stage(X, 1, {1}, {{0, X}});
  const std::string leftover = UUIDDir(X) + "/0.removing";
  fs::create_directory(leftover);
  ASSERT_FALSE(fsutil::WriteFile(leftover + "/half-removed-table", "x", 0644));
  Push(X, 1);
  Tick();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 10}));
  const std::string log = capture_.Text();
  EXPECT_THAT(log, Not(HasSubstr("could not parse generation directory name")));
  EXPECT_THAT(log, Not(HasSubstr("retrying later")));
  EXPECT_FALSE(fs::exists(UUIDDir(X) + "/1.removing")) << "the removal leaves nothing aside";
}

// A second worker of the bucket, busy with its first task (held in the creation of its state
// machine) from Start until Unblock; released on every way out, before its Stop waits for it.
struct BusyWorker {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  bool unblocked = false;
  std::unique_ptr<Worker> worker;

  void Unblock() {
    if (!std::exchange(unblocked, true)) release.set_value();
  }
  ~BusyWorker() {
    Unblock();
    if (worker) worker->Stop();
  }
};

class WorkerRemovalTest : public WorkerTest {
 protected:
  // Starts `busy` on a generation of vBucket UUID C and waits until it is handling it.
  void StartBusy(BusyWorker& busy) {
    busy.worker = NewWorker(
        1, stats_, std::make_unique<FakeTicker>(base::Channel<base::TimePoint>()), kNode,
        stager().StagingPath() + "/" + bucket_.String(), bucket_, kInterval, dest_,
        [&busy](const base::Context&, uint16_t, const FailoverTable&,
                const destinations::Dest&) -> base::Result<std::unique_ptr<StateMachine>> {
          if (busy.first.exchange(false)) busy.entered.set_value();
          busy.released.wait();
          return std::unexpected(base::Error::New("released"));
        },
        {.now = [clock = clock_] { return clock->Now(); }});
    busy.worker->Start(base::Context::Background());
    Append(C, 1, 1, 10);
    Stage(C, 1, {1}, {{0, C}});
    busy.worker->Push({.type = WorkerTaskTypeNewGeneration, .vbid = kVB, .uuid = C, .generation = 1});
    busy.entered.get_future().wait();
  }

  // With `busy` handling a task, the worker backs up generation `generation` of X (documents
  // 10 x (generation - 1) + 1 to 10 x generation, table 1); the path it renames it aside to.
  std::string BackUpX(uint64_t generation) {
    Append(X, 1, 10 * generation - 9, 10 * generation);
    Stage(X, generation, {1}, {{0, X}});
    Push(X, generation);
    Tick();
    return UUIDDir(X) + fmt::format("/{}.removing", generation);
  }
  void StartBesideBusy(BusyWorker& busy) {
    VBucketInLocation();
    StartWorker();
    StartBusy(busy);
  }
};

// Removing a staged table slows the syncs of a copy under way (its blocks are freed, and discarded
// where the file system does so): a worker leaves its generations renamed aside while another
// worker handles a task, and removes them once none does, or after a few passes.
TEST_F(WorkerRemovalTest, RemovalsWaitWhileAnotherWorkerHandlesATask) {
  BusyWorker other;
  StartBesideBusy(other);

  const std::string aside1 = BackUpX(1);
  EXPECT_THAT(Staged(X), ElementsAre());
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 10}));
  EXPECT_TRUE(fs::exists(aside1)) << "removed while another worker was handling a task";
  // A worker busy for long does not keep them for ever.
  EXPECT_TRUE(toolshed::testutil::Eventually(
      [&] {
        Tick();
        return !fs::exists(aside1);
      },
      60 * base::kSecond));

  const std::string aside2 = BackUpX(2);
  EXPECT_TRUE(fs::exists(aside2));
  other.Unblock();
  other.worker->Stop();
  Tick();
  EXPECT_FALSE(fs::exists(aside2)) << "not removed on the first pass with no worker busy";
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 10}, SeqnoRange{11, 20}));
}

// Freeing a big table's blocks can take hundreds of milliseconds: a stop does not wait for the
// removals still due, and the next listing of the vBucket UUID finishes them.
TEST_F(WorkerRemovalTest, AStopLeavesTheGenerationsRenamedAsideToTheNextListing) {
  BusyWorker other;
  StartBesideBusy(other);

  const std::string aside1 = BackUpX(1);
  ASSERT_TRUE(fs::exists(aside1));
  worker_->Stop();
  EXPECT_THAT(capture_.Text(), HasSubstr("stopping worker"));
  EXPECT_TRUE(fs::exists(aside1)) << "removed by the stop";

  other.Unblock();
  other.worker->Stop();
  StartWorker();
  BackUpX(2);
  EXPECT_FALSE(fs::exists(aside1));
  EXPECT_THAT(Generations(X), ElementsAre(SeqnoRange{1, 10}, SeqnoRange{11, 20}));
}

// A new key-value store restarts its table ids: the worker counts one rollback, adopts the store
// and keeps its table's backup file id from then on.
TEST_F(WorkerTest, AdoptsANewKeyValueStore) {
  for (uint64_t new_table : {uint64_t{3}, uint64_t{11}}) {
    SCOPED_TRACE(fmt::format("new store's table {}", new_table));
    const uint64_t uuid = 200 + new_table;
    capture_.Clear();
    VBucketInLocation();
    StartWorker();
    Append(uuid, 10, 1, 20);
    Stage(uuid, 1, {10}, {{0, uuid}}, "kv1");
    Append(uuid, new_table, 21, 30);
    Stage(uuid, 2, {new_table}, {{0, uuid}}, "kv2");
    Append(uuid, new_table, 31, 40);
    Stage(uuid, 3, {new_table}, {{0, uuid}}, "kv2");
    Push(uuid, 1);
    Tick();

    EXPECT_THAT(Generations(uuid), ElementsAre(SeqnoRange{1, 20}, SeqnoRange{21, 30}, SeqnoRange{31, 40}));
    const Metadata m = Record(uuid);
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[1].parts.size(), 2u);
    EXPECT_EQ(m.file_ids,
              (destinations::FileIDsInfo{.vorrik_id = new_table, .our_id = 1, .kv_store_uuid = "kv2", .rollbacks = 1}));
    EXPECT_TRUE(capture_.Has("found rollback of SSTable IDs", {{"vbid", "5"},
                                                              {"uuid", std::to_string(uuid)},
                                                              {"oldVorrikID", "10"},
                                                              {"oldKVStoreUUID", "kv1"},
                                                              {"newVorrikID", std::to_string(new_table)},
                                                              {"newKVStoreUUID", "kv2"}}))
        << capture_.Text();
    EXPECT_EQ(capture_.Count("found rollback of SSTable IDs"), 1u) << "counted once";
    ExpectFileIsTable(uuid, 0, uuid, 10);
    ExpectFileIsTable(uuid, 1, uuid, new_table);
  }
}

TEST(RealTicker, TicksOnceStarted) {
  RealTicker t;
  EXPECT_TRUE(t.Channel().IsNil()) << "no ticks before Start";
  t.Start(base::kMillisecond);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60 * base::kSecond);
  base::Result<std::optional<base::TimePoint>> tick = t.Channel().Receive(ctx);
  cancel();
  ASSERT_TRUE(tick) << tick.error().Message();
  EXPECT_TRUE(tick->has_value());
  t.Stop();
}

}  // namespace
}  // namespace backup::continuous
