/*
 * Tests the record encoding byte by byte and the stager through real directories. Most stager
 * tests append documents to live tables, stage generations from them and read the result back from
 * disk, through the schema where the metadata matters. The rest watch the staging tree with
 * inotify, provoke refusals, reopen a work directory with a second Stager and try badly placed
 * work directories. The fixture gives each test its own scratch directory, so no state passes
 * between them.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "standin/vorrik/writer/record.h"
#include "standin/vorrik/writer/stager.h"
#include "toolshed/fs/util/util.h"
#include "vorrikdefs/metadata_generated.h"

namespace standin::vorrik::writer {
namespace {

namespace fsu = toolshed::fs::util;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A generation's "metadata" file read back through the schema, each buffer verified first and read
// from an 8-byte aligned copy, as a reader of the engine's files must.
struct ReadBack {
  // The field order is id, low, high, size, unlike TableEntry, which has the size second; the
  // expected values below follow this one.
  struct Table {
    uint64_t id, low, high, size;
    friend bool operator==(const Table&, const Table&) = default;
  };
  std::vector<Table> tables;
  uint64_t max_cas = 0;
  std::string kvstore_uuid;
  std::vector<std::pair<uint64_t, uint64_t>> failovers;  // (vBucket UUID, from sequence number)
};

// Returns null when the buffer does not verify. The root points into `aligned`, so the caller must
// keep that vector alive and unchanged while reading.
template <class Root>
const Root* VerifiedRoot(std::string_view bytes, std::vector<uint64_t>& aligned) {
  // Rounds up to whole 8-byte words: 13 bytes take (13 + 7) / 8 = 2 words. The verifier still gets
  // the true length, so padding is not taken for content.
  aligned.assign((bytes.size() + 7) / 8, 0);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(aligned.data());
  ::flatbuffers::Verifier v(p, bytes.size());
  return v.VerifyBuffer<Root>(nullptr) ? ::flatbuffers::GetRoot<Root>(p) : nullptr;
}

// Gives nullopt when the file cannot be opened, when either buffer fails verification or when the
// nested one is absent.
std::optional<ReadBack> ReadMetadata(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::optional<std::string> file{std::string(std::istreambuf_iterator<char>(in), {})};
  // Two vectors, because the outer root is still read after the nested one has been loaded.
  std::vector<uint64_t> outer_copy, nested_copy;
  const auto* outer = VerifiedRoot<vorrikdefs::BackupMetadata>(*file, outer_copy);
  if (!outer || !outer->metadata()) return std::nullopt;
  // The nested buffer is a string field inside the outer one and may start at any offset, hence
  // its own aligned copy.
  const auto* nested = VerifiedRoot<vorrikdefs::Metadata>(outer->metadata()->string_view(), nested_copy);
  if (!nested) return std::nullopt;
  ReadBack r;
  // Lists and strings left out of the buffer come back as null pointers, so each is tested before
  // use and otherwise stays empty.
  if (outer->tables())
    for (const auto* t : *outer->tables()) r.tables.push_back({t->table_id(), t->low_seqno(), t->high_seqno(), t->size()});
  r.max_cas = nested->max_cas();
  if (outer->kvstore_uuid()) r.kvstore_uuid = outer->kvstore_uuid()->str();
  if (nested->failovers())
    for (const auto* f : *nested->failovers()) r.failovers.emplace_back(f->id(), f->seq());
  return r;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // The cast keeps bytes from 0x80 up from being treated as negative where char is signed.
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// The bytes the restore decodes, for the cases it relies on.
TEST(EncodeDocument, KeyAndMetadataLayout) {
  // Collection id 0x80 is the smallest that needs two LEB128 bytes, 80 01, ahead of "k" as 6b. The
  // flags 0x01000000 reversed are 1 and so take a single byte; unreversed they would take four.
  Document d{.seqno = 9, .collection_id = 0x80, .key = "k", .deletion = true, .cas = 1, .datatype = 3,
             .rev_seqno = 300, .expiry = 0, .flags = 0x01000000, .value = "v"};
  const Record r = EncodeDocument(d);
  EXPECT_EQ(r.seqno, 9u);
  EXPECT_EQ(Hex(r.key), "80016b");
  //          0..6            7..14 CAS         15..18   19 20 rev  exp flags
  EXPECT_EQ(Hex(r.meta), "00000000000000" "0100000000000000" "00000000" "03" "01" "ac02" "00" "01");
  EXPECT_EQ(r.value, "v");
  d.deletion = false;
  d.flags = 0xAABBCCDD;
  // Offset 20 is the deletion byte, now 00. The reversed flags use all 32 bits, more than the 28
  // that four LEB128 bytes carry, so they take five.
  EXPECT_EQ(Hex(EncodeMetaBlock(d).substr(20)), "00" "ac02" "00" "aaf7b2ee0d");  // 0xDDCCBBAA in LEB128
  EXPECT_EQ(MetaBlockCAS(EncodeMetaBlock(d)), 1u);
}

class StagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ScratchStager::New();
    // A fatal failure here makes GoogleTest skip the test body, so scratch_ is set whenever a test
    // runs.
    ASSERT_TRUE(s) << s.error().Message();
    scratch_.emplace(std::move(*s));
  }
  Stager& stager() { return **scratch_; }

  // Each document's CAS is `cas` plus its sequence number, so the highest CAS of a table can be
  // told from the arguments.
  void Append(uint64_t table, std::vector<uint64_t> seqnos, uint64_t cas = 100) {
    std::vector<Document> docs;
    for (uint64_t s : seqnos) docs.push_back(Document{.seqno = s, .key = "k", .cas = cas + s});
    // A base::Error converts to true when it holds an error, so false means the append succeeded.
    ASSERT_FALSE(stager().AppendDocuments(at_, table, docs));
  }

  std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      out.push_back(std::filesystem::relative(e.path(), dir).string());
    // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The bucket's two parts give the directory travel-5f3c; 5 is the vBucket and 42 its UUID.
  VBucketUUID at_{{"travel", "5f3c"}, 5, 42};
  std::optional<ScratchStager> scratch_;
};

TEST_F(StagerTest, StagesGenerationsAsTheEngineLaysThemOut) {
  Append(1, {1, 2, 3});
  Append(2, {4, 5}, 1000);
  GenerationMetadata meta;
  meta.kvstore_uuid = "kv";
  meta.failovers = {{42, 0}};
  base::Result<std::string> gen = stager().StageGeneration(at_, 7, meta, std::vector<uint64_t>{1, 2});
  ASSERT_TRUE(gen) << gen.error().Message();
  EXPECT_EQ(*gen, scratch_->Root() + "/staging/travel-5f3c/5/42/7");
  EXPECT_EQ(*gen, stager().GenerationPath(at_, 7));
  EXPECT_THAT(Listing(scratch_->Root() + "/staging"),
              ElementsAre("travel-5f3c", "travel-5f3c/5", "travel-5f3c/5/42", "travel-5f3c/5/42/7",
                          "travel-5f3c/5/42/7/metadata", "travel-5f3c/5/42/7/sstable.1.data",
                          "travel-5f3c/5/42/7/sstable.2.data"));

  std::optional<ReadBack> read = ReadMetadata(*gen + "/metadata");
  ASSERT_TRUE(read);
  // The expected sizes come from the stager, so the test does not depend on how many bytes a
  // record takes.
  base::Result<TableState> t1 = stager().Table(at_, 1), t2 = stager().Table(at_, 2);
  ASSERT_TRUE(t1 && t2);
  EXPECT_THAT(read->tables, ElementsAre(ReadBack::Table{1, 1, 3, t1->size}, ReadBack::Table{2, 4, 5, t2->size}));
  // meta.max_cas was left at 0, so it is derived: table 1 reaches 100 + 3 = 103 and table 2
  // reaches 1000 + 5 = 1005.
  EXPECT_EQ(read->max_cas, 1005u) << "the tables' highest CAS";
  EXPECT_EQ(read->kvstore_uuid, "kv");
  EXPECT_THAT(read->failovers, ElementsAre(std::pair<uint64_t, uint64_t>{42, 0}));
  base::Result<int64_t> copied = fsu::FileSize(*gen + "/sstable.1.data");
  ASSERT_TRUE(copied);
  EXPECT_EQ(static_cast<uint64_t>(*copied), t1->size);

  // Later appends grow the live table, not the staged copy; the next generation lists the new size.
  Append(1, {6});
  base::Result<std::string> next = stager().StageGeneration(at_, 8, meta, std::vector<uint64_t>{1});
  ASSERT_TRUE(next) << next.error().Message();
  std::optional<ReadBack> read8 = ReadMetadata(*next + "/metadata");
  ASSERT_TRUE(read8);
  ASSERT_EQ(read8->tables.size(), 1u);
  EXPECT_GT(read8->tables[0].size, t1->size);
  EXPECT_EQ(read8->tables[0].high, 6u);
  // Falls back to 0 on an error, which cannot equal the size of a copy that holds records.
  EXPECT_EQ(fsu::FileSize(*gen + "/sstable.1.data").value_or(0), *copied);

  base::Result<std::vector<uint64_t>> ids = stager().TableIDs(at_);
  ASSERT_TRUE(ids);
  // Generation 8 did not list table 2, yet it appears, since the ids come from the work directory
  // and not from a generation.
  EXPECT_THAT(*ids, ElementsAre(1, 2));
  // No temporary is left in the work directory.
  EXPECT_THAT(Listing(scratch_->Root() + "/work"), ::testing::Each(::testing::StartsWith("tables")));
}

// What a watcher of the staging tree sees: one entry moved in, complete, and no temporary names.
TEST_F(StagerTest, GenerationsAppearWhole) {
  Append(1, {1});
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // more events.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string staging = stager().StagingPath();
  // inotify does not watch subdirectories, so this sees only names that appear directly in the
  // staging path. The deeper levels get their own watches later.
  ASSERT_GE(::inotify_add_watch(fd, staging.c_str(), IN_CREATE | IN_MOVED_TO), 0);

  auto events = [&] {
    std::vector<std::pair<std::string, uint32_t>> out;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // The mask drops other bits, such as IN_ISDIR, so that events compare equal to the plain
        // constants.
        out.emplace_back(e->len ? e->name : "", e->mask & (IN_CREATE | IN_MOVED_TO));
        // Events vary in length: the fixed part is followed by `len` bytes of padded name.
        p += sizeof(inotify_event) + e->len;
      }
    return out;
  };
  using Event = std::pair<std::string, uint32_t>;

  // A new bucket: the bucket directory arrives with the whole tree below it.
  ASSERT_TRUE(stager().StageGeneration(at_, 1, {}, std::vector<uint64_t>{1}));
  // A bucket directory made in place would show up as IN_CREATE instead.
  EXPECT_THAT(events(), ElementsAre(Event{"travel-5f3c", IN_MOVED_TO}));

  // An existing vBucket UUID: only the generation arrives there.
  const std::string uuid_dir = staging + "/travel-5f3c/5/42";
  ASSERT_GE(::inotify_add_watch(fd, uuid_dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  ASSERT_TRUE(stager().StageGeneration(at_, 2, {}, std::vector<uint64_t>{1}));
  // The first watch is still active on the same descriptor, so the single event also shows that
  // nothing new appeared at the top.
  EXPECT_THAT(events(), ElementsAre(Event{"2", IN_MOVED_TO}));

  // A new vBucket UUID of a known vBucket arrives at vBucket depth, generation inside.
  const std::string vb_dir = staging + "/travel-5f3c/5";
  ASSERT_GE(::inotify_add_watch(fd, vb_dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const VBucketUUID other{at_.bucket, 5, 43};
  // Tables belong to a vBucket UUID, so this table 1 is a new file, separate from the one under
  // 42.
  ASSERT_FALSE(stager().AppendDocuments(other, 1, std::vector<Document>{{.seqno = 1}}));
  ASSERT_TRUE(stager().StageGeneration(other, 1, {}, std::vector<uint64_t>{1}));
  EXPECT_THAT(events(), ElementsAre(Event{"43", IN_MOVED_TO}));
  EXPECT_TRUE(fsu::FileExists(vb_dir + "/43/1/metadata").value_or(false));
  ::close(fd);
}

TEST_F(StagerTest, RefusesWhatTheEngineWouldNot) {
  Append(1, {5});
  base::Result<std::string> first = stager().StageGeneration(at_, 1, {}, std::vector<uint64_t>{1});
  ASSERT_TRUE(first) << first.error().Message();
  // Makes the second attempt differ from the first: had it replaced the generation, the high
  // number read below would be 6 and not 5.
  Append(1, {6});

  base::Result<std::string> again = stager().StageGeneration(at_, 1, {}, std::vector<uint64_t>{1});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrGenerationExists));
  EXPECT_EQ(again.error().Message(), "generation is staged already: " + *first);
  std::optional<ReadBack> kept = ReadMetadata(*first + "/metadata");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tables.at(0).high, 5u) << "the staged generation is untouched";

  // Repeats the last number, the closest case to a valid one: 7 would be accepted.
  base::Error order = stager().AppendDocuments(at_, 1, std::vector<Document>{{.seqno = 6}});
  ASSERT_TRUE(order);
  EXPECT_THAT(order.Message(), ::testing::HasSubstr("sequence number 6 does not follow 6"));

  // Table 9 was never written, so it is opened empty and refused.
  base::Result<std::string> empty_table = stager().StageGeneration(at_, 2, {}, std::vector<uint64_t>{9});
  ASSERT_FALSE(empty_table);
  EXPECT_EQ(empty_table.error().Message(), "table 9 of vBucket 5/42 has no records");

  const base::Error fill_failed = base::Error::New("fill failed");
  base::Result<std::string> raw =
      stager().StageRaw(at_, 3, [&](const std::string&) { return fill_failed; });
  ASSERT_FALSE(raw);
  // The same error comes back without added context.
  EXPECT_EQ(raw.error(), fill_failed);
  // A failed lookup counts as existing, so it fails the test too.
  EXPECT_FALSE(fsu::DirExists(stager().GenerationPath(at_, 3)).value_or(true));
}

TEST_F(StagerTest, StageRawWritesTheCallersFiles) {
  base::Result<std::string> raw = stager().StageRaw(at_, 4, [](const std::string& dir) {
    // StageRaw does not look at what was written, so even an empty metadata file is staged.
    return fsu::WriteFile(dir + "/metadata", "", 0);
  });
  ASSERT_TRUE(raw) << raw.error().Message();
  // The fallback of -1 tells a failed lookup from a true size of 0.
  EXPECT_EQ(fsu::FileSize(*raw + "/metadata").value_or(-1), 0);
}

// A new Stager over the same work directory picks the tables up where they were.
TEST_F(StagerTest, TablesSurviveTheStager) {
  Append(1, {3, 4}, 50);
  const std::string path = stager().TablePath(at_, 1);
  base::Result<Stager> reopened = Stager::Open(scratch_->Root() + "/staging", scratch_->Root() + "/work");
  ASSERT_TRUE(reopened) << reopened.error().Message();
  base::Result<TableState> state = reopened->Table(at_, 1);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->records, 2u);
  EXPECT_EQ(state->low_seqno, 3u);
  EXPECT_EQ(state->high_seqno, 4u);
  // 50 + 4, worked out again from the metadata blocks in the file.
  EXPECT_EQ(state->max_cas, 54u);
  EXPECT_EQ(static_cast<int64_t>(state->size), fsu::FileSize(path).value_or(-1));
  // An error is expected: the reopened table knows from its file that 4 is taken.
  EXPECT_TRUE(reopened->AppendDocuments(at_, 1, std::vector<Document>{{.seqno = 4}}));

  // A torn table is not taken for a shorter one.
  ASSERT_FALSE(::truncate(path.c_str(), static_cast<off_t>(state->size - 1)));
  // `reopened` has cached its writer and would not read the file again, so a fresh Stager is
  // needed.
  base::Result<Stager> torn = Stager::Open(scratch_->Root() + "/staging", scratch_->Root() + "/work");
  // Open reads no tables; the damage shows only when the table is first used.
  ASSERT_TRUE(torn);
  base::Result<TableState> broken = torn->Table(at_, 1);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::HasSubstr("is cut short"));
}

TEST_F(StagerTest, WorkDirectoryMustBeBesideTheStagingTree) {
  const std::string root = scratch_->Root();
  // Two levels down, so the check has to climb past travel-5f3c before it meets the staging path.
  base::Result<Stager> inside = Stager::Open(root + "/staging", root + "/staging/travel-5f3c/work");
  ASSERT_FALSE(inside);
  EXPECT_THAT(inside.error().Message(), ::testing::HasSubstr("lies inside the staging tree"));

  // Another file system, where this machine has one: the rename could not be atomic.
  struct stat tmp {}, shm {};
  if (::stat(root.c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system to stage across";
  std::string other = "/dev/shm/vorrik-work-XXXXXX";
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  base::Result<Stager> across = Stager::Open(root + "/staging", other);
  // Removed ahead of the assertions, since a failing ASSERT returns from the test at once and
  // would leave the directory behind.
  std::filesystem::remove_all(other);
  ASSERT_FALSE(across);
  EXPECT_THAT(across.error().Message(), ::testing::HasSubstr("is not on the file system of the staging path"));
}

}  // namespace
}  // namespace standin::vorrik::writer
