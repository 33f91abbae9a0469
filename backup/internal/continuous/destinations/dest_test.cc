#include "backup/internal/continuous/destinations/dest.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/value/bucket.h"
#include "base/slog_capture.h"
#include "standin/vorrik/writer/stager.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::continuous::destinations {
namespace {

namespace fs = std::filesystem;
namespace fsutil = toolshed::fs::util;
namespace sw = standin::vorrik::writer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kCtx = base::Context::Background();
constexpr uint64_t kIDOffset = 100;  // backup file id = table id + 100, so the two never get mixed up

// A failed read marks the test as failed but returns an empty string, so the caller carries on and
// may report follow-up mismatches.
std::string Read(const std::string& path) {
  base::Result<std::string> s = fsutil::ReadIfProvided(path);
  EXPECT_TRUE(s) << path << ": " << s.error().Message();
  return s ? *s : "";
}

// The assertion returns from this helper alone; the calling test goes on after a failed write.
void Write(const std::string& path, std::string_view data) { ASSERT_FALSE(fsutil::WriteFile(path, data, 0644)); }

mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permission, set-id and sticky bits, so results compare
  // directly with octal modes such as 0755.
  return st.st_mode & 07777;
}

// Scratch staging tree made by the stand-in engine's writer, and a backup location beside it.
class DestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask is process-wide and decides the modes that the tests expect, so it is pinned here.
    // It is saved ahead of the first assertion because GoogleTest runs TearDown even when SetUp
    // fails.
    old_mask_ = ::umask(022);
    auto s = sw::ScratchStager::New();
    ASSERT_TRUE(s) << s.error().Message();
    scratch_.emplace(std::move(*s));
    // This only names the directory and doesn't create it; one test relies on it still being
    // absent at its end.
    location_ = scratch_->Root() + "/backup";
    // Dest reads location_, so this must follow the assignment above.
    dest_.emplace(Dest(std::nullopt));
    previous_logger_ = base::slog::Default();
    base::slog::SetDefault(capture_.logger());
  }
  void TearDown() override {
    base::slog::SetDefault(previous_logger_);
    ::umask(old_mask_);
  }

  // Binds the destination to at_.bucket and location_ as they are at the time of the call. The
  // check is an EXPECT because an ASSERT can't be used in a function that returns a value.
  FilesystemDest Dest(std::optional<stats::Statistician> stats, std::string node = "node-a") {
    base::Result<FilesystemDest> d = NewFilesystemDest(std::move(stats), at_.bucket, location_, std::move(node));
    EXPECT_TRUE(d) << d.error().Message();
    return std::move(*d);
  }

  void Append(uint64_t table, uint64_t first, uint64_t last, std::size_t value_size = 64) {
    std::vector<sw::Document> docs;
    // Both ends are included, so (1, 1, 40) stages forty documents. The cas rises with the
    // sequence number: document 40 gets 1,000,040.
    for (uint64_t s = first; s <= last; ++s)
      docs.push_back({.seqno = s, .key = fmt::format("key-{}", s), .cas = 1'000'000 + s, .value = std::string(value_size, 'v')});
    ASSERT_FALSE(stager().AppendDocuments(at_, table, docs));
  }

  // Stages a generation of the given tables and makes the worker's action from its metadata file.
  destinations::Backup Stage(uint64_t generation, std::vector<uint64_t> tables, uint64_t manifest_uid = 1,
               std::vector<sw::CollectionEntry> collections = {{.collection_id = 8, .name = "c"}}) {
    // The engine's failover entry is written with the uuid first, while the entries of an action
    // and of the record put the sequence number first.
    sw::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = {{at_.uuid, 0}}, .manifest_uid = manifest_uid,
                                .collections = std::move(collections), .scopes = {{0, "_default"}}};
    base::Result<std::string> dir = stager().StageGeneration(at_, generation, meta, tables);
    EXPECT_TRUE(dir) << dir.error().Message();
    // The action is filled from the metadata file as read back from disk, not from the values
    // above, so the reader is exercised along with the destination.
    base::Result<vorrik::Metadata> md = vorrik::ReadMetadata(*dir + "/metadata");
    EXPECT_TRUE(md) << md.error().Message();
    destinations::Backup b{.generation_id = generation, .max_cas = md->max_cas, .failover_table = md->failover_table,
             .open_collections = md->open_collections, .scopes = md->scopes, .manifest_uid = md->manifest_uid};
    // The size is the one the metadata lists. Some tests later change the staged file or this
    // number so that the two disagree.
    for (const vorrik::FileMetadata& f : md->files)
      b.files.push_back({.our_id = f.id + kIDOffset, .path = *dir + "/" + f.Filename(), .size = f.size,
                         .range = {f.low_seqno, f.high_seqno}});
    // Needs at least one file, since front() and back() are undefined on an empty vector. Files
    // 1-40 and 41-50 give the range 1-50, which relies on the metadata listing them in sequence
    // order.
    b.range = {b.files.front().range.start, b.files.back().range.end};
    // The action points into the fixture, so staging again also changes the id that an earlier,
    // still unused action sees.
    file_ids_.our_id = b.files.back().our_id;
    b.file_ids = &file_ids_;
    return b;
  }

  // A failed action ends this helper but not the test that called it.
  void Run(const Backup& b) {
    base::Error err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, b);
    ASSERT_FALSE(err) << err.Message();
  }

  std::string NodeDir(const std::string& node = "node-a") const {
    // With the default at_ this ends in backup/orders-5f3c/5/12345678901234567890/node-a.
    return fmt::format("{}/{}/{}/{}/{}", location_, at_.bucket.String(), at_.vbid, at_.uuid, node);
  }
  std::string RecordText() const { return Read(NodeDir() + "/metadata.json"); }
  // Parses the file on disk each time, so the tests see what was really written and not what dest_
  // may hold in memory.
  Metadata Record() const {
    Metadata m;
    auto r = base::Unmarshal(RecordText(), m);
    EXPECT_TRUE(r) << r.error().Message();
    return m;
  }

  // The invariants of a record, and parts that reassemble to the engine's own (append-only) table.
  void ExpectWholeRecord() {
    SCOPED_TRACE("record check");
    const Metadata m = Record();
    EXPECT_EQ(m.failover_table.Items(), (std::vector<FailoverEntry>{{0, at_.uuid}}));
    for (std::size_t i = 0; i < m.files.size(); ++i) {
      const SSTableMetadata& f = m.files[i];
      // File ids must ascend strictly, so a repeated id fails here as well.
      if (i > 0) {
        EXPECT_LT(m.files[i - 1].id, f.id);
      }
      ASSERT_FALSE(f.parts.empty());
      std::string joined;
      // Recorded part sizes are running totals of the table, not lengths of the part files. With
      // totals 500 and 700, part 0 holds 500 bytes and part 1 holds 200, and previous carries the
      // total from one part to the next.
      uint64_t previous = 0;
      for (std::size_t p = 0; p < f.parts.size(); ++p) {
        EXPECT_EQ(f.parts[p].id, p);
        // Equal totals are allowed, because a table that hasn't grown still gets a part, with no
        // bytes in it.
        EXPECT_GE(f.parts[p].size, previous);
        const std::string bytes = Read(fmt::format("{}/{}.{}", NodeDir(), f.id, p));
        EXPECT_EQ(bytes.size(), f.parts[p].size - previous) << "part " << f.id << "." << p;
        joined += bytes;
        previous = f.parts[p].size;
      }
      // The engine's table may have grown since the last backup, so just its first bytes, up to
      // the last recorded total, are compared. Taking kIDOffset off the file id gives back the
      // engine's table id.
      EXPECT_EQ(joined, Read(stager().TablePath(at_, f.id - kIDOffset)).substr(0, previous)) << "file " << f.id;
    }
    // The id is an index into generation_manifests, so it has to stay below the size of that list.
    for (const Generation& g : m.generations) EXPECT_LT(g.manifest_meta_id, m.generation_manifests.size());
    // Neighbouring collection states must differ, but a state may come back later: the sequence a,
    // b, a is stored as three entries.
    for (std::size_t i = 1; i < m.generation_manifests.size(); ++i)
      EXPECT_FALSE(m.generation_manifests[i].Equal(m.generation_manifests[i - 1]));
  }

  sw::Stager& stager() { return **scratch_; }

  // The uuid is above the largest signed 64-bit value, so paths, logs and JSON that treated it as
  // signed would show up as wrong text.
  sw::VBucketUUID at_{{"orders", "5f3c"}, 5, 12345678901234567890u};
  std::optional<sw::ScratchStager> scratch_;
  std::string location_;
  std::optional<FilesystemDest> dest_;
  // Stage updates our_id here and hands out a pointer to this one object; the record is expected
  // to store its contents.
  FileIDsInfo file_ids_{.vorrik_id = 0, .our_id = 0, .kv_store_uuid = "kv", .rollbacks = 0};
  mode_t old_mask_ = 0;
  base::slog::Capture capture_;
  // Initialized here as well as in SetUp, so that TearDown has a valid logger to restore if SetUp
  // stops early.
  base::slog::Logger previous_logger_ = base::slog::Default();
};

TEST_F(DestTest, FirstActionCreatesTheTreeAndARecordWithTheActionsFailoverTable) {
  Append(1, 1, 40);
  Append(2, 41, 50);
  const destinations::Backup b = Stage(1, {1, 2});
  Run(b);

  EXPECT_EQ(dest_->Path(), location_ + "/orders-5f3c");
  EXPECT_TRUE(fs::is_directory(NodeDir()));
  // Covers the node directory and the uuid directory above it; 0777 less the mask of 022 is 0755.
  for (const std::string& dir : {NodeDir(), fs::path(NodeDir()).parent_path().string()}) EXPECT_EQ(Mode(dir), 0755);
  EXPECT_EQ(Mode(NodeDir() + "/101.0"), 0644) << "0666 less the mask";
  // The mask alone would turn 0660 into 0640, so group write shows that the mode doesn't depend on
  // it.
  EXPECT_EQ(Mode(NodeDir() + "/metadata.json"), 0660) << "exactly, whatever the mask";

  const std::string text = RecordText();
  // Together with the next check this means that the record is one line of JSON closed by a
  // newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  // A list that was never filled is written as null and not as [].
  EXPECT_THAT(text, HasSubstr(R"("gaps":null)"));
  // The uuid must appear with all its digits; passing it through a floating-point number would
  // round it.
  EXPECT_THAT(text, HasSubstr(R"("failover_table":[{"seqno":0,"uuid":12345678901234567890}])"));
  const Metadata m = Record();
  ASSERT_EQ(m.files.size(), 2u);
  // The fields are the part number, the first and last sequence number, and the running total in
  // bytes.
  EXPECT_THAT(m.files[0].parts, ElementsAre(SSTablePartMetadata{0, 1, 40, b.files[0].size}));
  EXPECT_THAT(m.generations, ElementsAre(Generation{1, {1, 50}, b.max_cas, 0}));
  EXPECT_EQ(m.file_ids, file_ids_);
  ExpectWholeRecord();
  // The logged byte range is inclusive, so its end is one less than the length for a part that
  // starts at 0. The doubled braces are format escapes and print as single ones.
  EXPECT_THAT(capture_.Text(),
              HasSubstr(fmt::format("level=INFO msg=\"copying SSTable file\" vbid=5 uuid=12345678901234567890 src={} "
                                    "dst={}/102.0 seqnoRange=\"{{Start:41 End:50}}\" byteRange.from=0 byteRange.to={} "
                                    "byteRange.len={}\n",
                                    b.files[1].path, NodeDir(), b.files[1].size - 1, b.files[1].size)));
}

TEST_F(DestTest, GenerationsAppendPartsGenerationsAndCollectionStates) {
  const std::vector<sw::CollectionEntry> a = {{.collection_id = 8, .name = "c"}};
  const std::vector<sw::CollectionEntry> b = {{.collection_id = 8, .name = "c"}, {.collection_id = 9, .name = "d"}};
  // As the engine does, only the newest table grows.
  Append(1, 1, 20);
  // Five generations follow. Table 1 is in two of them and ends with two parts, table 2 is in four
  // and ends with parts 0 to 3, and table 3 is in the last one alone.
  Run(Stage(1, {1}, 1, a));
  Append(1, 21, 30);
  Append(2, 31, 60);
  Run(Stage(2, {1, 2}, 1, a));  // two files, one generation, the same state
  ExpectWholeRecord();
  Append(2, 61, 62);
  Run(Stage(3, {2}, 1, a));
  Append(2, 63, 70);
  // A new manifest uid and an added collection make this a different state, so a second manifest
  // entry is stored.
  Run(Stage(4, {2}, 2, b));
  Append(2, 71, 90, 5000);
  Append(3, 91, 95);
  Run(Stage(5, {2, 3}, 1, a));  // back to the first state: a third entry
  ExpectWholeRecord();

  const Metadata m = Record();
  std::vector<uint64_t> ids, manifest_ids;
  for (const auto& f : m.files) ids.push_back(f.id);
  for (const auto& g : m.generations) manifest_ids.push_back(g.manifest_meta_id);
  EXPECT_THAT(ids, ElementsAre(101, 102, 103));
  // Generations 1 to 3 share entry 0, generation 4 points to entry 1, and generation 5 gets entry
  // 2 although its state equals entry 0, because a state is reused only from the entry right
  // before it.
  EXPECT_THAT(manifest_ids, ElementsAre(0, 0, 0, 1, 2));
  EXPECT_EQ(m.generation_manifests.size(), 3u);
  EXPECT_EQ(m.generation_manifests[1].manifest_uid, 2u);
  // Generation 4 staged table 2 alone, so its range starts at that table's first document, 31, and
  // not at 63 where the new documents begin.
  EXPECT_EQ(m.generations[3].range, (SeqnoRange{31, 70}));

  // Part 3 of file 102 holds exactly what the table gained since part 2.
  ASSERT_EQ(m.files[1].parts.size(), 4u);
  const SSTablePartMetadata& p2 = m.files[1].parts[2];
  const SSTablePartMetadata& p3 = m.files[1].parts[3];
  // A part's range likewise covers the table from its start: 31-90, although the part's bytes add
  // documents 71-90.
  EXPECT_EQ(p3, (SSTablePartMetadata{3, 31, 90, p3.size}));
  EXPECT_EQ(Read(NodeDir() + "/102.3"), Read(stager().TablePath(at_, 2)).substr(p2.size, p3.size - p2.size));

  // Reassembly under the backup file id's name, for the file that covers each sequence number.
  const std::string tmp = scratch_->Root() + "/restore";
  struct Case {
    uint64_t seqno;
    uint64_t id;
    bool last;
  };
  // File 101 covers 1-30, 102 covers 31-90 and 103 covers 91-95. The last flag is set just for the
  // newest file.
  for (const Case& c : std::vector<Case>{{1, 101, false}, {45, 102, false}, {93, 103, true}}) {
    SCOPED_TRACE(c.seqno);
    base::Result<CoveringSSTable> got = dest_->DownloadSSTableCoveringSeqno(kCtx, at_.vbid, at_.uuid, "node-a", c.seqno, tmp);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->last, c.last);
    const std::string out = fmt::format("{}/{}/{}/sstable.{}.data", tmp, at_.vbid, at_.uuid, c.id);
    EXPECT_EQ(Read(out), Read(stager().TablePath(at_, c.id - kIDOffset)).substr(0, m.GetPreviousPart(c.id).size));
  }
  // One past the highest stored sequence number, 95.
  base::Result<CoveringSSTable> none = dest_->DownloadSSTableCoveringSeqno(kCtx, at_.vbid, at_.uuid, "node-a", 96, tmp);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no SSTable file covering seqno 96");
}

TEST_F(DestTest, OnlyTheActionsBytesAreCopiedAndAnUnchangedTableGetsAnEmptyPart) {
  Append(1, 1, 30);
  const destinations::Backup first = Stage(1, {1});
  // The engine went on writing after the generation was staged: those bytes are not this
  // generation's.
  Write(first.files[0].path, Read(first.files[0].path) + "bytes of a later generation");
  Run(first);
  // The copy stops at the size the action lists and ignores the longer file on disk.
  EXPECT_EQ(fs::file_size(NodeDir() + "/101.0"), first.files[0].size);

  destinations::Backup same = Stage(2, {1});
  // Nothing was appended between the two generations, and the check makes sure the second one
  // really lists the same size.
  ASSERT_EQ(same.files[0].size, first.files[0].size);
  Run(same);
  const Metadata m = Record();
  ASSERT_EQ(m.files[0].parts.size(), 2u);
  // The running total stays the same while the part file itself is empty.
  EXPECT_EQ(m.files[0].parts[1].size, first.files[0].size);
  EXPECT_EQ(fs::file_size(NodeDir() + "/101.1"), 0u);
  ExpectWholeRecord();
}

// On a file system that refuses the kernel copy, at once or after a first chunk, the parts are
// copied by read and write and still make the tables, a later part included.
TEST_F(DestTest, PartsAreTheSameWhereTheKernelCopyIsRefused) {
  // Switches the refusal off when the test leaves through a failed assertion; the setting would
  // otherwise carry over into later tests.
  struct Unrefuse {
    ~Unrefuse() { fsutil::RefuseKernelCopyAfterForTest(-1); }
  } unrefuse;
  // With 0 the first kernel copy is already refused; with 1 a single one succeeds and the rest of
  // the work falls to read and write.
  for (int64_t allowed : {0, 1}) {
    SCOPED_TRACE(fmt::format("kernel copies allowed: {}", allowed));
    // Each pass gets its own vBucket, 10 and then 11, and so its own tables and node directory.
    // The rebuilt destination starts without a record from the pass before.
    at_.vbid = static_cast<uint16_t>(10 + allowed);
    dest_.emplace(Dest(std::nullopt));
    file_ids_ = {};
    // Over one chunk, so that a refusal after the first leaves a tail to the read path.
    Append(1, 1, 1800, 5000);
    Append(2, 1801, 1810);
    fsutil::RefuseKernelCopyAfterForTest(allowed);
    Run(Stage(1, {1, 2}));
    Append(2, 1811, 1900, 300);
    // The first action may have used up the allowance, so it is set again; otherwise the second
    // pass would not try a kernel copy for the later part.
    fsutil::RefuseKernelCopyAfterForTest(allowed);
    Run(Stage(2, {2}));
    fsutil::RefuseKernelCopyAfterForTest(-1);
    // Guards the setup: if table 1 fitted in one chunk, a refusal after the first copy would not
    // fall in the middle of it.
    ASSERT_GT(fs::file_size(NodeDir() + "/101.0"), static_cast<uintmax_t>(fsutil::kCopyChunkSize));
    ASSERT_EQ(Record().files.size(), 2u);
    ASSERT_EQ(Record().files[1].parts.size(), 2u);
    ExpectWholeRecord();
  }
}

TEST_F(DestTest, FailedActionLeavesTheRecordAndTheRetryWritesTheSameParts) {
  Append(1, 1, 30);
  Run(Stage(1, {1}));
  const std::string before = RecordText();

  Append(1, 31, 60);
  // The action keeps the full size while the file below loses its last ten bytes, so the copy
  // meets the end of the file too early.
  const destinations::Backup second = Stage(2, {1});
  const std::string staged = Read(second.files[0].path);
  // The staged file ends before the size the generation lists: the copy runs out.
  Write(second.files[0].path, staged.substr(0, staged.size() - 10));
  base::Error err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, second);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("could not copy sstable file: "));
  // The cause can still be found behind the added message text.
  EXPECT_TRUE(base::Is(err, fsutil::ErrEOF));
  EXPECT_EQ(RecordText(), before) << "byte for byte";

  // What a crash mid-action leaves behind: a half-written part and a temporary record.
  Write(NodeDir() + "/101.1", "half a part");
  // Part 1 isn't in the record, so the retry takes that number again and must replace the leftover
  // bytes, not append to them.
  Write(NodeDir() + "/temporary_metadata.json_42", "{\"files\":[");

  Write(second.files[0].path, staged);
  Run(second);
  const Metadata m = Record();
  ASSERT_EQ(m.files[0].parts.size(), 2u) << "the retry computes the same part number";
  ExpectWholeRecord();
  base::Result<NodeMetadatas> nodes = dest_->GetVBucketUUIDMetadata(kCtx, at_.vbid, at_.uuid);
  ASSERT_TRUE(nodes) << nodes.error().Message();
  // The leftover files in the node directory don't add entries: the lookup yields one record per
  // node.
  EXPECT_EQ(nodes->size(), 1u);
}

TEST_F(DestTest, UnreadableRecordFailsTheActionAndStaysAsItIs) {
  Append(1, 1, 10);
  Run(Stage(1, {1}));
  // The destination has just written a good record itself, so the failure also shows that it looks
  // at the file again and doesn't start an empty record over a broken one.
  Write(NodeDir() + "/metadata.json", "{\"files\":");
  Append(1, 11, 20);
  base::Error err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, Stage(2, {1}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("could not get this node's metadata: "));
  EXPECT_EQ(RecordText(), "{\"files\":");
}

TEST_F(DestTest, TableSmallerThanItsBackedUpPartsIsRefusedBeforeAnythingIsCopied) {
  const std::string bucket = "shrink-stats";
  // A bucket name of its own lets the counters be picked out by label below. The destination has
  // to be rebuilt, since it is bound to the bucket it was made for.
  at_.bucket = {bucket, "1"};
  const stats::Statistician s = stats::NewStatistician();
  dest_.emplace(Dest(s));
  Append(1, 1, 30);
  Append(2, 31, 40);
  const destinations::Backup first = Stage(1, {1, 2});
  Run(first);
  const std::string before = RecordText();

  // The first table grew, the second shrank: the action is refused as a whole.
  Append(1, 41, 50);
  destinations::Backup shrunk = Stage(2, {1, 2});
  // Backup file 102 already holds the table's full earlier size, so a listed size ten bytes lower
  // is below the recorded total.
  shrunk.files[1].size -= 10;
  base::Error err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, shrunk);
  ASSERT_TRUE(base::Is(err, ErrSSTableShrank)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr(fmt::format("is {} bytes, but backup file 102 holds {}", first.files[1].size - 10,
                                                   first.files[1].size)));
  EXPECT_EQ(RecordText(), before);
  // Table 1 comes first and would be acceptable alone, so its missing part shows that sizes are
  // checked for the whole action before the first copy.
  EXPECT_FALSE(fs::exists(NodeDir() + "/101.1")) << "the first table's new part is not written";

  // Only the first action's parts were counted.
  double parts = -1, bytes = -1;
  for (const auto& f : s.Registry()->Collect())
    for (const auto& m : f.metric)
      for (const auto& l : m.label)
        if (l.name == "bucket" && l.value == bucket) {
          if (f.name == "tidemark_backed_up_parts") parts = m.counter.value;
          if (f.name == "tidemark_backed_up_bytes") bytes = m.counter.value;
        }
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(bytes, static_cast<double>(first.files[0].size + first.files[1].size));
  s.BucketUnwatched(bucket);
}

TEST_F(DestTest, DamagedRecordsAreErrorsThatNameTheFile) {
  struct Case {
    std::string name;
    std::string record;
    std::string want;
  };
  // Matches the failover table that Stage gives the action, so a case fails for its own damage and
  // not for a mismatch.
  const std::string table = R"("failover_table":[{"seqno":0,"uuid":12345678901234567890}])";
  // The sizes are running totals here too: 5 followed by 2 would mean a part of negative length.
  const std::vector<Case> cases = {
      {"a table without parts", R"({"files":[{"id":7}],)" + table + "}", "no parts for table 7"},
      {"an empty parts list", R"({"files":[{"id":7,"parts":[]}],)" + table + "}", "no parts for table 7"},
      {"tables out of order",
       R"({"files":[{"id":8,"parts":[{"id":0,"size":1}]},{"id":7,"parts":[{"id":0,"size":1}]}],)" + table + "}",
       "table 7 follows table 8 (ids must ascend without repeats)"},
      {"a repeated table",
       R"({"files":[{"id":7,"parts":[{"id":0,"size":1}]},{"id":7,"parts":[{"id":0,"size":1}]}],)" + table + "}",
       "table 7 follows table 7 (ids must ascend without repeats)"},
      {"a part out of order", R"({"files":[{"id":7,"parts":[{"id":0,"size":1},{"id":2,"size":2}]}],)" + table + "}",
       "part 1 of table 7 is numbered 2"},
      {"a part that shrinks", R"({"files":[{"id":7,"parts":[{"id":0,"size":5},{"id":1,"size":2}]}],)" + table + "}",
       "part 1 of table 7 is smaller than part 0"},
  };
  Append(1, 1, 10);
  destinations::Backup b = Stage(1, {1});
  b.files[0].our_id = 7;  // the action touches the damaged table
  const std::string path = NodeDir() + "/metadata.json";
  const std::string tmp = scratch_->Root() + "/restore";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No action has succeeded yet, so the directory for the handwritten record has to be made
    // first.
    fs::create_directories(NodeDir());
    Write(path, c.record);

    base::Error err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, b);
    ASSERT_TRUE(base::Is(err, ErrInvalidRecord)) << err.Message();
    EXPECT_EQ(err.Message(), fmt::format("could not get this node's metadata: {}: invalid record: {}", path, c.want));
    // A refused action must leave the damaged text in place.
    EXPECT_EQ(RecordText(), c.record);

    base::Result<CoveringSSTable> got = dest_->DownloadSSTableCoveringSeqno(kCtx, at_.vbid, at_.uuid, "node-a", 1, tmp);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidRecord)) << got.error().Message();
    EXPECT_THAT(got.error().Message(), StartsWith("could not read metadata file: " + path + ": "));

    // To the lookups a damaged record is an unreadable one.
    base::Result<NodeMetadatas> nodes = dest_->GetVBucketUUIDMetadata(kCtx, at_.vbid, at_.uuid);
    // The lookup skips the damaged record of the one node there is, and with no record left it
    // reports that none exists.
    ASSERT_FALSE(nodes);
    EXPECT_TRUE(base::Is(nodes.error(), fsutil::ErrNotExist));
  }
}

TEST_F(DestTest, StoredFailoverTableThatDiffersFailsTheAction) {
  Append(1, 1, 10);
  Run(Stage(1, {1}));
  const std::string before = RecordText();
  Append(1, 11, 20);
  destinations::Backup other = Stage(2, {1});
  // Replaces the staged table with one that has another uuid; the stored table was set by the
  // first action.
  other.failover_table = {{0, 42}};
  base::Error err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, other);
  ASSERT_TRUE(base::Is(err, ErrFailoverTableMismatch)) << err.Message();
  EXPECT_EQ(err.Message(), fmt::format("{}/metadata.json: stored failover table differs from the action's: "
                                       "[{{0 12345678901234567890}}] is not [{{0 42}}]",
                                       NodeDir()));
  EXPECT_EQ(RecordText(), before);
}

TEST_F(DestTest, ActionWithoutFilesAppendsItsGapsOnly) {
  destinations::Backup gaps_only;
  gaps_only.generation_id = 3;
  // The first action's failover table is what the record stores, so it has to agree with the one
  // Stage supplies further down.
  gaps_only.failover_table = {{0, at_.uuid}};
  gaps_only.gaps = {{1, 10}, {20, 30}};
  gaps_only.file_ids = &file_ids_;
  Run(gaps_only);
  Metadata m = Record();
  EXPECT_THAT(m.gaps, ElementsAre(SeqnoRange{1, 10}, SeqnoRange{20, 30}));
  // Without files there is neither a generation nor a file entry, and both lists stay null rather
  // than empty.
  EXPECT_TRUE(m.generations.IsNil());
  EXPECT_TRUE(m.files.IsNil());

  Append(1, 31, 40);
  destinations::Backup b = Stage(4, {1});
  b.gaps = {{11, 19}};
  Run(b);
  m = Record();
  // Gaps keep the order in which actions brought them; 11-19 is neither sorted in nor merged with
  // its neighbours.
  EXPECT_THAT(m.gaps, ElementsAre(SeqnoRange{1, 10}, SeqnoRange{20, 30}, SeqnoRange{11, 19}));
  EXPECT_EQ(m.generations.size(), 1u);
}

// Sets or clears the immutable flag, which stops even root from creating files in a directory;
// false where the file system or the process cannot.
bool SetImmutable(const std::string& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Changes one bit of the flags just read, so the directory's other flags are kept.
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  // Skipped when reading failed, since flags would then still be zero and would clear whatever was
  // set.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(DestTest, CachedRecordGivesWayToWhatIsOnDisk) {
  // Actions without files are enough here, as each one leaves a gap that shows whether its write
  // reached the record.
  const auto gap_only = [&](uint64_t generation, SeqnoRange gap) {
    destinations::Backup b{.generation_id = generation, .failover_table = {{0, at_.uuid}}, .gaps = {gap}};
    b.file_ids = &file_ids_;
    return b;
  };
  const std::string path = NodeDir() + "/metadata.json";
  Append(1, 1, 10);
  Run(Stage(1, {1}));

  // Another writer of the same record (this node's destination of an earlier bucket start).
  FilesystemDest other = Dest(std::nullopt);
  ASSERT_FALSE(other.ActionBackup(kCtx, at_.vbid, at_.uuid, gap_only(2, {11, 12})));
  // This destination last wrote the record before the other one did. Were it to add to its own
  // copy, gap 11-12 would be lost.
  Run(gap_only(3, {13, 14}));
  EXPECT_THAT(Record().gaps, ElementsAre(SeqnoRange{11, 12}, SeqnoRange{13, 14}));

  // Damaged in place after we wrote it: an error, not the cached copy.
  const std::string good = RecordText();
  Write(path, good.substr(0, good.size() / 2));
  base::Error err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, gap_only(4, {15, 16}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("could not get this node's metadata: " + path + ": "));

  // Removed: a fresh record, as without the cache.
  ASSERT_TRUE(fs::remove(path));
  Run(gap_only(4, {15, 16}));
  // The gaps written earlier are gone with the file; nothing is brought back from memory.
  EXPECT_THAT(Record().gaps, ElementsAre(SeqnoRange{15, 16}));

  // A write that fails leaves the cache no further than the file.
  if (!SetImmutable(NodeDir(), true)) GTEST_SKIP() << "no immutable flag here";
  err = dest_->ActionBackup(kCtx, at_.vbid, at_.uuid, gap_only(5, {17, 18}));
  // Cleared before err is looked at, because a failed assertion would otherwise leave a directory
  // that can't be cleaned up.
  ASSERT_TRUE(SetImmutable(NodeDir(), false));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("could not update metadata file: "));
  Run(gap_only(6, {19, 20}));
  // Gap 17-18 is missing: the failed action must not slip into the record with the next successful
  // write.
  EXPECT_THAT(Record().gaps, ElementsAre(SeqnoRange{15, 16}, SeqnoRange{19, 20}));
}

TEST_F(DestTest, CancelledActionCopiesNothingAndLeavesTheRecord) {
  Append(1, 1, 10);
  Run(Stage(1, {1}));
  const std::string before = RecordText();
  Append(1, 11, 20);
  // Cancelled before the call, so the action has to notice the context by itself, with nothing
  // else wrong.
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  base::Error err = dest_->ActionBackup(ctx, at_.vbid, at_.uuid, Stage(2, {1}));
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_EQ(RecordText(), before);
  base::Result<CoveringSSTable> got =
      dest_->DownloadSSTableCoveringSeqno(ctx, at_.vbid, at_.uuid, "node-a", 1, scratch_->Root() + "/restore");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Message();
}

TEST_F(DestTest, NamesFromOutsideMustBeSinglePathComponents) {
  struct Case {
    value::BucketUUID bucket;
    std::string node;
    bool ok;
  };
  // The names with a zero byte are built with an explicit length; from the plain literal the
  // string would end at that byte and look valid.
  const std::vector<Case> cases = {
      {{"b", "u"}, "node", true},
      {{"b", "u"}, "", true},  // for reading
      {{"..", ""}, "n", true},  // "..-" names no other directory
      {{"../../etc", "u"}, "n", false},
      {{"b", "u/x"}, "n", false},
      {{std::string("b\0c", 3), "u"}, "n", false},
      {{"b", "u"}, "..", false},
      {{"b", "u"}, ".", false},
      {{"b", "u"}, "a/b", false},
      {{"b", "u"}, std::string("n\0", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket.String() + " / " + c.node);
    base::Result<FilesystemDest> d = NewFilesystemDest(std::nullopt, c.bucket, location_, c.node);
    EXPECT_EQ(d.has_value(), c.ok);
    if (!d) {
      EXPECT_TRUE(base::Is(d.error(), ErrInvalidPathComponent));
    }
  }
  FilesystemDestLister lister(location_);
  EXPECT_FALSE(lister.GetDest(kCtx, {"a/b", "u"}));

  // An empty node name is accepted for a destination that only reads, and the write below has to
  // be refused instead.
  const FilesystemDest reader = Dest(std::nullopt, "");
  destinations::Backup nothing;
  nothing.file_ids = &file_ids_;
  base::Error err = reader.ActionBackup(kCtx, 0, 1, nothing);
  EXPECT_TRUE(base::Is(err, ErrInvalidPathComponent)) << "a reader has no node directory to write";
  // The node name passed to a download is checked as well, not just the one given at construction.
  base::Result<CoveringSSTable> down = dest_->DownloadSSTableCoveringSeqno(kCtx, 0, 1, "../../..", 1, location_);
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrInvalidPathComponent));
  // The fixture doesn't create the location, so its absence shows that none of the calls above
  // made directories.
  EXPECT_FALSE(fs::exists(location_));
}

TEST_F(DestTest, ReassemblyChecksEveryPartAgainstTheRecord) {
  Append(1, 1, 10);
  Run(Stage(1, {1}));
  Append(1, 11, 20);
  Run(Stage(2, {1}));
  const std::string tmp = scratch_->Root() + "/restore";

  const std::string part = NodeDir() + "/101.1";
  const std::string bytes = Read(part);
  // One byte short is enough to be refused. Sequence number 15 lies in the table's range 1-20, so
  // both parts are needed.
  Write(part, bytes.substr(0, bytes.size() - 1));
  base::Result<CoveringSSTable> got = dest_->DownloadSSTableCoveringSeqno(kCtx, at_.vbid, at_.uuid, "node-a", 15, tmp);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("part file {} holds {} bytes, but its record says {}", part, bytes.size() - 1, bytes.size()));

  ASSERT_TRUE(fs::remove(part));
  got = dest_->DownloadSSTableCoveringSeqno(kCtx, at_.vbid, at_.uuid, "node-a", 15, tmp);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("could not open source file: "));
  EXPECT_TRUE(base::Is(got.error(), fsutil::ErrNotExist));

  // No action ran for this node, so the failure comes from reading its record, before any part.
  got = dest_->DownloadSSTableCoveringSeqno(kCtx, at_.vbid, at_.uuid, "node-b", 15, tmp);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("could not read metadata file: "));
}

// Lookups over trees laid out by hand.
class LookupTest : public DestTest {
 protected:
  // An empty argument creates the bucket directory itself.
  void Mkdir(const std::string& rel) { fs::create_directories(dest_->Path() + "/" + rel); }
  void Touch(const std::string& rel) { Write(dest_->Path() + "/" + rel, ""); }
};

TEST_F(LookupTest, NumVBucketsCountsDirectoriesZeroToN) {
  base::Result<uint16_t> n = dest_->NumVBuckets(kCtx);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), StartsWith("could not read backup destination directory: "));

  Mkdir("");
  n = dest_->NumVBuckets(kCtx);
  ASSERT_FALSE(n);
  // The number of directories must be the highest number plus one; with none found, 0 is not 0 +
  // 1.
  EXPECT_EQ(n.error().Message(), "found 0 vBucket dirs with a max number of 0");

  for (int vb = 0; vb < 4; ++vb) Mkdir(std::to_string(vb));
  Mkdir("abc");
  Mkdir("65536");
  // A plain file with a valid number. Counted, it would make five entries with a maximum of 5 and
  // fail the check.
  Touch("5");
  n = dest_->NumVBuckets(kCtx);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 4);
  EXPECT_TRUE(capture_.Has("found non vBucket directory", {{"level", "WARN"}, {"filename", "<ud>abc</ud>"}}))
      << capture_.Text();
  EXPECT_THAT(capture_.Text(), HasSubstr("filename=<ud>65536</ud>")) << "more than 16 bits";

  // The file has to go first, since the loop below creates a directory of the same name.
  ASSERT_TRUE(fs::remove(dest_->Path() + "/5"));
  for (int vb = 4; vb < 1024; ++vb) Mkdir(std::to_string(vb));
  n = dest_->NumVBuckets(kCtx);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1024);

  fs::remove(dest_->Path() + "/17");
  n = dest_->NumVBuckets(kCtx);
  ASSERT_FALSE(n);
  // Without 17 there are 1023 directories, but a maximum of 1023 calls for 1024.
  EXPECT_EQ(n.error().Message(), "found 1023 vBucket dirs with a max number of 1023");
}

TEST_F(LookupTest, VBucketUUIDsAreDirectoriesWithDecimalNamesInNameOrder) {
  base::Result<std::vector<uint64_t>> uuids = dest_->GetVBucketUUIDs(kCtx, 3);
  ASSERT_FALSE(uuids);
  const ErrNoSuchVBucket* missing = base::As<ErrNoSuchVBucket>(uuids.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->vb, 3);
  EXPECT_EQ(uuids.error().Message(), "no such vBucket 3");

  // The largest 64-bit value is accepted and the next one up is not; a sign or a letter also rules
  // a name out.
  for (const char* d : {"3/9", "3/10", "3/x1", "3/18446744073709551615", "3/18446744073709551616", "3/+4"}) Mkdir(d);
  Touch("3/7");
  uuids = dest_->GetVBucketUUIDs(kCtx, 3);
  ASSERT_TRUE(uuids) << uuids.error().Message();
  // Sorted as text, so 10 and the name starting with 18 come before 9. The plain file 7 is left
  // out.
  EXPECT_THAT(*uuids, ElementsAre(10, 18446744073709551615u, 9));
}

TEST_F(LookupTest, VBucketUUIDMetadataSkipsUnreadableRecords) {
  // The error changes as the tree fills up: first the vBucket directory is missing, then the uuid
  // directory, then a record in the node directory.
  base::Result<NodeMetadatas> got = dest_->GetVBucketUUIDMetadata(kCtx, 2, 7);
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<ErrNoSuchVBucket>(got.error()), nullptr);
  EXPECT_THAT(capture_.Text(), HasSubstr("msg=\"error stating vBucket directory for given vbid\" vbid=2 path=<ud>"));

  Mkdir("2");
  got = dest_->GetVBucketUUIDMetadata(kCtx, 2, 7);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("could not read uuid dir: "));
  EXPECT_TRUE(base::Is(got.error(), fsutil::ErrNotExist));

  Mkdir("2/7/node-a");
  got = dest_->GetVBucketUUIDMetadata(kCtx, 2, 7);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fsutil::ErrNotExist) << "the not-exist error itself";

  Mkdir("2/7/node-b");
  // A plain file beside the node directories must not be taken for a node.
  Touch("2/7/node-c");
  Write(dest_->Path() + "/2/7/node-a/metadata.json", "not json");
  // The id is the largest 64-bit value, so it also checks that parsing keeps it exact.
  Write(dest_->Path() + "/2/7/node-b/metadata.json", R"({"file_ids":{"our_id":18446744073709551615}})" "\n");
  got = dest_->GetVBucketUUIDMetadata(kCtx, 2, 7);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("node-b").file_ids.our_id, 18446744073709551615u);
  EXPECT_TRUE(capture_.Has("no metadata file in node directory",
                           {{"level", "WARN"}, {"node", "<ud>node-a</ud>"}, {"vbid", "2"}, {"uuid", "7"}}))
      << capture_.Text();
}

TEST(Lister, ListsBucketDirectoriesThatParse) {
  base::slog::Capture capture;
  const base::slog::Logger previous = base::slog::Default();
  base::slog::SetDefault(capture.logger());
  const toolshed::testutil::TempDir tmp("lister");
  ASSERT_TRUE(tmp.ok());
  const std::string root = tmp.Path("location");
  // The split is at the last hyphen: a-b-c becomes bucket a-b with uuid c, and nohyphen can't be
  // split.
  for (const char* d : {"a-b-c", "nohyphen", "beer-sample-9f"}) fs::create_directories(root + "/" + d);
  // This name would parse, but it belongs to a file. The exact log text below shows that it is
  // passed over without a warning.
  ASSERT_FALSE(fsutil::WriteFile(root + "/file-1", "", 0644));
  FilesystemDestLister lister = NewFilesystemDestLister(root);
  base::Result<std::vector<value::BucketUUID>> buckets = lister.ListBuckets(kCtx);
  ASSERT_TRUE(buckets) << buckets.error().Message();
  EXPECT_THAT(*buckets, ElementsAre(value::BucketUUID{"a-b", "c"}, value::BucketUUID{"beer-sample", "9f"}));
  EXPECT_EQ(capture.Text(), "level=WARN msg=\"could not parse bucket UUID, skipping\" name=<ud>nohyphen</ud> "
                            "err=\"there must be one '-' in bucket\"\n");
  base::slog::SetDefault(previous);

  base::Result<std::shared_ptr<destinations::Dest>> d = lister.GetDest(kCtx, (*buckets)[1]);
  ASSERT_TRUE(d);
  // Casting to a reference throws if the lister returned another type, which fails the test.
  EXPECT_EQ(dynamic_cast<FilesystemDest&>(**d).Path(), root + "/beer-sample-9f");
  fs::remove_all(root);

  // A missing location is an error and not an empty list.
  base::Result<std::vector<value::BucketUUID>> none = lister.ListBuckets(kCtx);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), StartsWith("could not read backup location: "));
}

}  // namespace
}  // namespace backup::continuous::destinations
