// The stand-in library's reader over tables the writer wrote, through the C interface only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/vorrik/sstable_format.h"
#include "standin/vorrik/vorrik_shared.h"
#include "standin/vorrik/writer/record.h"
#include "standin/vorrik/writer/stager.h"
#include "toolshed/fs/util/util.h"

namespace standin::vorrik {
namespace {

namespace w = writer;
namespace fsu = toolshed::fs::util;
using ::testing::HasSubstr;

// Owns a reader handle.
class Reader {
 public:
  Reader(const std::string& dir, uint64_t table) : r_(NewVorrikSSTableReader(dir.c_str(), table)) {}
  // Takes ownership of the handle, null included: deleting a null reader does nothing.
  explicit Reader(_vorrikSSTableReader* r) : r_(r) {}
  // A copy would delete the same handle twice.
  Reader(const Reader&) = delete;
  ~Reader() { DeleteVorrikSSTableReader(r_); }
  _vorrikSSTableReader* get() const { return r_; }

  // The error text ("" without an error), released as the interface asks.
  std::string Error() const {
    char* text = VSR_GetError(r_);
    // A null text means that the copy could not be allocated, which must not look like the "" of a
    // reader without an error.
    std::string out = text ? text : "<null>";
    // VSR_GetError allocates with malloc, so the text goes back through free.
    std::free(text);
    return out;
  }

 private:
  _vorrikSSTableReader* r_;
};

// A record copied out of the reader. The slices of the C interface point into the mapped file, so
// they must not be kept beyond the reader's life.
struct Got {
  uint64_t seqno;
  std::string key, meta, value;
  friend bool operator==(const Got&, const Got&) = default;
  // GoogleTest finds this by its name when a comparison fails; meta and value are cut down to
  // their sizes to keep the message readable.
  friend void PrintTo(const Got& g, std::ostream* os) {
    *os << "{" << g.seqno << " " << ::testing::PrintToString(g.key) << " meta " << g.meta.size() << "B value "
        << g.value.size() << "B}";
  }
};

// Call it on a valid reader: without a current record VSR_GetRecord puts the reader in its error
// state, which MisuseEndsInTheErrorState relies on.
Got Current(const Reader& r) {
  VorrikSlice key{}, meta{}, value{};
  uint64_t seqno = 0;
  VSR_GetRecord(r.get(), &key, &meta, &value, &seqno);
  return {seqno, std::string(key.data, key.len), std::string(meta.data, meta.len), std::string(value.data, value.len)};
}

// Everything from the seek on, as the restore walks a table.
std::vector<Got> ReadFrom(const Reader& r, uint64_t seqno) {
  std::vector<Got> out;
  // The loop also ends when a record is damaged, so callers check VSR_HasError afterwards. It
  // leaves the reader past the last record, and the next seek therefore starts again from the
  // first one.
  for (VSR_SeekTo(r.get(), seqno); VSR_Valid(r.get()); VSR_Next(r.get())) out.push_back(Current(r));
  return out;
}

std::vector<uint64_t> Seqnos(const std::vector<Got>& got) {
  std::vector<uint64_t> out;
  for (const Got& g : got) out.push_back(g.seqno);
  return out;
}

// Everything follows from the sequence number, so Want can rebuild the same document later. The
// remainders vary the shape: 15 is a deletion in collection 0 with a 10-byte value (15 % 7 = 1),
// while 7 has an empty value in collection 200.
w::Document Doc(uint64_t seqno) {
  return w::Document{.seqno = seqno,
                     .collection_id = static_cast<uint32_t>(seqno % 3 == 0 ? 0 : 200),
                     .key = "key-" + std::to_string(seqno),
                     .deletion = seqno % 5 == 0,
                     .cas = 1'700'000'000'000'000'000 + seqno,
                     .datatype = 1,
                     .rev_seqno = seqno,
                     .flags = 0x01020304,
                     .value = std::string(seqno % 7 * 10, 'v')};
}

// Uses the writer's own encoder, so a match shows that the encoded bytes came back unchanged, not
// that the encoding itself is right.
Got Want(uint64_t seqno) {
  const w::Record r = w::EncodeDocument(Doc(seqno));
  return {r.seqno, r.key, r.meta, r.value};
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = w::ScratchStager::New();
    // A fatal failure here keeps the test body from running on an empty scratch_.
    ASSERT_TRUE(s) << s.error().Message();
    scratch_.emplace(std::move(*s));
  }

  // Appends documents with the given sequence numbers to a table; returns the table's directory.
  std::string Table(uint64_t id, const std::vector<uint64_t>& seqnos) {
    std::vector<w::Document> docs;
    for (uint64_t s : seqnos) docs.push_back(Doc(s));
    // A base::Error is true when it holds a failure, hence EXPECT_FALSE.
    EXPECT_FALSE((*scratch_)->AppendDocuments(at_, id, docs));
    return Dir(id);
  }
  // The reader is given a directory and builds "sstable.<id>.data" itself, so the file name is
  // taken off.
  std::string Dir(uint64_t id) const { return std::filesystem::path((*scratch_)->TablePath(at_, id)).parent_path(); }

  // A table file of the caller's bytes, as table 1 of its own directory.
  std::string RawTable(std::string_view bytes) {
    // The counter gives each call a fresh directory, so one test can hold several files that are
    // all table 1.
    const std::string dir = scratch_->Root() + "/raw" + std::to_string(raw_++);
    EXPECT_FALSE(fsu::Mkdir(dir, 0, true, false));
    EXPECT_FALSE(fsu::WriteFile(dir + "/sstable.1.data", bytes, 0));
    return dir;
  }

  w::VBucketUUID at_{{"travel", "5f3c"}, 5, 42};
  // Two arrows are in play: scratch_-> reaches the ScratchStager, while (*scratch_)-> goes through
  // its own operator-> to the object that writes and stages tables.
  std::optional<w::ScratchStager> scratch_;
  int raw_ = 0;
};

TEST_F(ReaderTest, ReadsRecordsInSequenceOrderAsWritten) {
  const std::string dir = Table(3, {1, 2, 3, 5, 8});
  Table(3, {13, 21});  // a later append
  Reader r(dir, 3);
  ASSERT_FALSE(VSR_HasError(r.get())) << r.Error();
  EXPECT_EQ(r.Error(), "");
  EXPECT_THAT(ReadFrom(r, 0),
              ::testing::ElementsAre(Want(1), Want(2), Want(3), Want(5), Want(8), Want(13), Want(21)));
  // Asked again after the walk because opening checks the header only; records are checked as they
  // are reached.
  EXPECT_FALSE(VSR_HasError(r.get())) << r.Error();
}

TEST_F(ReaderTest, SeekLandsOnTheFirstRecordAtOrAfter) {
  const std::string dir = Table(1, {5, 7, 9, 30});
  Reader r(dir, 1);
  struct Case {
    uint64_t seek;
    std::vector<uint64_t> want;
  };
  // In this order: forward from the current record, back to the start, past the end and back.
  const Case cases[] = {{0, {5, 7, 9, 30}}, {7, {7, 9, 30}}, {8, {9, 30}}, {6, {7, 9, 30}},
                        {30, {30}},         {31, {}},        {UINT64_MAX, {}}, {5, {5, 7, 9, 30}}};
  // One reader serves all the cases. ReadFrom runs each to the end, so every seek here starts
  // over: seek 8 passes 5 and 7 and stops at 9. Running off the end, as with 31, is no error, and
  // the next case can still find records.
  for (const Case& c : cases) {
    EXPECT_EQ(Seqnos(ReadFrom(r, c.seek)), c.want) << "seek " << c.seek;
    ASSERT_FALSE(VSR_HasError(r.get())) << r.Error();
  }
  // A seek that does not move past the current record keeps it.
  VSR_SeekTo(r.get(), 8);
  // The seek to 8 stopped on 9 and left it current. As 9 is not behind the new target, the reader
  // neither goes back nor steps on.
  VSR_SeekTo(r.get(), 9);
  EXPECT_EQ(Current(r).seqno, 9u);
}

TEST_F(ReaderTest, EmptyTableHasNoRecordsAndNoError) {
  // Makes the table without appending to it. The first load then finds the end of the file right
  // after the header, which means no record rather than a damaged one.
  ASSERT_TRUE((*scratch_)->Table(at_, 4));
  Reader r(Dir(4), 4);
  EXPECT_TRUE(ReadFrom(r, 0).empty());
  EXPECT_FALSE(VSR_HasError(r.get())) << r.Error();
}

// The backup keeps a table as the bytes each generation added; restore concatenates them. A staged
// copy is the table as it stood, even after later appends.
TEST_F(ReaderTest, StagedPrefixesConcatenateToTheTable) {
  Table(1, {1, 2, 3});
  base::Result<std::string> gen1 = (*scratch_)->StageGeneration(at_, 1, {}, std::vector<uint64_t>{1});
  ASSERT_TRUE(gen1) << gen1.error().Message();
  Table(1, {4, 5});
  base::Result<std::string> gen2 = (*scratch_)->StageGeneration(at_, 2, {}, std::vector<uint64_t>{1});
  ASSERT_TRUE(gen2) << gen2.error().Message();

  // The temporary reader lives until the full expression ends, and ReadFrom returns copies, so
  // nothing refers to the file once it is unmapped.
  EXPECT_EQ(Seqnos(ReadFrom(Reader(*gen1, 1), 0)), (std::vector<uint64_t>{1, 2, 3}));
  base::Result<std::string> part0 = fsu::ReadIfProvided(*gen1 + "/sstable.1.data");
  base::Result<std::string> whole = fsu::ReadIfProvided(*gen2 + "/sstable.1.data");
  ASSERT_TRUE(part0 && whole);
  // Takes from the second copy only what lies beyond the first one's length: records 4 and 5. The
  // header comes from part0 alone; a second one in the middle would be decoded as a record.
  const std::string joined = *part0 + whole->substr(part0->size());
  Reader r(RawTable(joined), 1);
  EXPECT_THAT(ReadFrom(r, 0), ::testing::ElementsAre(Want(1), Want(2), Want(3), Want(4), Want(5)));
  EXPECT_FALSE(VSR_HasError(r.get())) << r.Error();
}

std::string Header() {
  std::string out;
  AppendHeader(out);
  return out;
}

// AppendRecord takes the numbers in whatever order they come, which lets the cases below build
// sequences that fall or repeat.
std::string WithRecords(std::initializer_list<uint64_t> seqnos) {
  std::string out = Header();
  for (uint64_t s : seqnos) AppendRecord(out, s, "k" + std::to_string(s), "meta", "value");
  return out;
}

TEST_F(ReaderTest, DamagedTablesEndInTheErrorState) {
  const std::string good = WithRecords({1, 2, 3});
  std::string bad_magic = good;
  // The header checksum is left as it was, yet the expected error is the magic: that is compared
  // first.
  bad_magic[0] = 'X';
  std::string bad_header_crc = good;
  // Byte 13 lies in the stored checksum (bytes 12 to 15), so the magic and version stay intact.
  bad_header_crc[13] ^= 1;
  std::string bad_version = Header();
  bad_version[8] = 2;
  bad_version.replace(12, 4, std::string(4, '\0'));
  // The checksum covers the first 12 bytes, version included. It has to match the changed version,
  // or the reader would stop at a checksum mismatch and never get to the version.
  const uint32_t crc = crc32c::Value(std::string_view(bad_version).substr(0, 12));
  bad_version.replace(12, 4, std::string(reinterpret_cast<const char*>(&crc), 4));
  std::string flipped = good;
  flipped[flipped.size() - 6] ^= 0x40;  // inside the third record's value
  std::string huge_length = good;
  // Records are laid end to end, so the size of a table with the first two is the offset of the
  // third.
  const std::size_t third = WithRecords({1, 2}).size();
  // Overwrites the length that opens the third record. Read as little-endian the bytes are
  // 0x0FFFFFFF, or 268,435,455, far beyond the end of the file.
  huge_length.replace(third, 4, std::string("\xff\xff\xff\x0f", 4));

  struct Case {
    std::string name;
    std::string bytes;
    std::vector<uint64_t> readable;  // records read before the error
    std::string error;
  };
  const Case cases[] = {
      {"empty file", "", {}, "0 bytes, too short for the table header"},
      {"short header", good.substr(0, 10), {}, "10 bytes, too short for the table header"},
      {"bad magic", bad_magic, {}, "not a table: bad magic"},
      {"header checksum", bad_header_crc, {}, "header checksum mismatch"},
      {"future version", bad_version, {}, "unsupported format version 2"},
      {"record checksum", flipped, {1, 2}, "checksum mismatch in record at offset " + std::to_string(third)},
      {"cut in a record", good.substr(0, good.size() - 3), {1, 2}, "is cut short"},
      {"cut in a length", good.substr(0, third + 2), {1, 2}, "is cut short"},
      {"length past the end", huge_length, {1, 2}, "is cut short"},
      {"sequence going down", WithRecords({4, 9, 6}), {4, 9}, "has sequence number 6, not above the previous 9"},
      {"repeated sequence", WithRecords({4, 4}), {4}, "has sequence number 4, not above the previous 4"},
  };
  for (const Case& c : cases) {
    const std::string dir = RawTable(c.bytes);
    Reader r(dir, 1);
    // Header damage already fails the constructor, so nothing is readable; record damage shows
    // only when the walk gets there. With {4, 9, 6}, 4 and 9 are returned before 6 is refused.
    EXPECT_EQ(Seqnos(ReadFrom(r, 0)), c.readable) << c.name;
    ASSERT_TRUE(VSR_HasError(r.get())) << c.name;
    EXPECT_THAT(r.Error(), HasSubstr("sstable " + dir + "/sstable.1.data: ")) << c.name;
    EXPECT_THAT(r.Error(), HasSubstr(c.error)) << c.name;
    // An error is final.
    VSR_SeekTo(r.get(), 0);
    EXPECT_FALSE(VSR_Valid(r.get())) << c.name;
    EXPECT_TRUE(VSR_HasError(r.get())) << c.name;
  }
}

TEST_F(ReaderTest, MisuseEndsInTheErrorState) {
  Reader missing(scratch_->Root() + "/nowhere", 7);
  EXPECT_TRUE(VSR_HasError(missing.get()));
  // The file name is formed before the open, so the message can name the path even though the
  // directory does not exist.
  EXPECT_EQ(missing.Error(), "sstable " + scratch_->Root() + "/nowhere/sstable.7.data: open: No such file or directory");

  Reader no_path(NewVorrikSSTableReader(nullptr, 1));
  // A null path still yields a reader, one in its error state, so that the caller has something to
  // ask for the text.
  ASSERT_NE(no_path.get(), nullptr);
  EXPECT_TRUE(VSR_HasError(no_path.get()));

  // Reading past the end is an error too, not a read of stale bytes.
  Reader r(Table(1, {1}), 1);
  ReadFrom(r, 0);
  ASSERT_FALSE(VSR_HasError(r.get())) << r.Error();
  // VSR_GetRecord fills the outputs with empty slices and 0, and the same call sets the error,
  // which is why the reader is checked for errors just before.
  EXPECT_EQ(Current(r), (Got{0, "", "", ""}));
  EXPECT_TRUE(VSR_HasError(r.get()));
  EXPECT_THAT(r.Error(), HasSubstr("no current record"));

  EXPECT_TRUE(VSR_HasError(nullptr));
  EXPECT_FALSE(VSR_Valid(nullptr));
  VSR_SeekTo(nullptr, 1);
  VSR_Next(nullptr);
  // A null handle is accepted by the whole interface; the destructor's delete of it is covered
  // here too.
  Reader none(nullptr);
  EXPECT_EQ(none.Error(), "no reader");
}

// Many readers at once, several on one table and others on their own tables, each walking and
// seeking on its own thread, while the environment is set up from every thread at the same time.
TEST_F(ReaderTest, ConcurrentReaders) {
  constexpr std::size_t kTables = 4, kThreads = 16, kRecords = 300;
  std::vector<std::vector<Got>> want(kTables);
  for (std::size_t t = 0; t < kTables; ++t) {
    std::vector<uint64_t> seqnos;
    // Each number belongs to one table: table 1 holds 5, 9, ... 1201 and table 0 holds 4, 8, ...
    // 1200. A record from the wrong table would therefore show up.
    for (std::size_t i = 1; i <= kRecords; ++i) seqnos.push_back(static_cast<uint64_t>(i * kTables + t));
    Table(static_cast<uint64_t>(t), seqnos);
    for (uint64_t s : seqnos) want[t].push_back(Want(s));
  }
  // Sized before the threads start, so each writes its own slot without a lock and no vector is
  // reallocated under them.
  std::vector<std::vector<Got>> got(kThreads), tail(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      InitVorrikExecutionEnv();
      // Sixteen threads over four tables make four readers per table: threads 1, 5, 9 and 13 share
      // table 1.
      const std::size_t t = i % kTables;
      Reader r(Dir(static_cast<uint64_t>(t)), static_cast<uint64_t>(t));
      got[i] = ReadFrom(r, 0);
      // Index 150 is the 151st record, number 605 in table 1, so the tail holds the last 150
      // records.
      tail[i] = ReadFrom(r, want[t][kRecords / 2].seqno);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < kThreads; ++i) {
    // Hides the namespace alias w within this loop.
    const auto& w = want[i % kTables];
    EXPECT_EQ(got[i], w) << "thread " << i;
    EXPECT_EQ(tail[i], std::vector<Got>(w.begin() + static_cast<std::ptrdiff_t>(kRecords / 2), w.end()))
        << "thread " << i;
  }
}

}  // namespace
}  // namespace standin::vorrik
