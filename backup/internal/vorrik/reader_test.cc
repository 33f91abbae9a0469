// The binding over tables written by the stand-in engine's writer, with faults injected through
// the library table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/internal/vorrik/reader.h"
#include "toolshed/fs/util/util.h"
#include "standin/vorrik/writer/record.h"
#include "standin/vorrik/writer/table.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::vorrik {
namespace {

namespace w = standin::vorrik::writer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Derives every field from seqno, so a test can rebuild the expected record from its number alone.
// Doc(12), for example, is a deletion in collection 0 with rev_seqno 84 and expiry 132.
w::Document Doc(uint64_t seqno) {
  return w::Document{.seqno = seqno, .collection_id = static_cast<uint32_t>(seqno % 3), .key = fmt::format("key-{}", seqno),
                     .deletion = seqno % 4 == 0, .cas = 1'700'000'000'000'000'000ULL + seqno, .datatype = 1,
                     .rev_seqno = seqno * 7, .expiry = static_cast<uint32_t>(seqno * 11), .flags = 0x01020304u + static_cast<uint32_t>(seqno),
                     .value = fmt::format("{{\"n\":{}}}", seqno)};
}

// Writes sstable.<id>.data in dir with the records first..last.
void WriteTable(const std::string& dir, uint64_t id, uint64_t first, uint64_t last) {
  auto t = w::TableWriter::Open(fmt::format("{}/sstable.{}.data", dir, id));
  // A failed ASSERT leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(t) << t.error().Message();
  std::vector<w::Record> recs;
  for (uint64_t s = first; s <= last; ++s) recs.push_back(w::EncodeDocument(Doc(s)));
  ASSERT_FALSE(t->Append(recs));
}

struct Collected {
  std::vector<value::Document> docs;
  // The callback holds a pointer to this object, so the Collected must stay in place until the
  // traversal is over.
  DocumentCallback Fn() {
    return [this](value::Document d) {
      docs.push_back(std::move(d));
      return base::Error{};
    };
  }
};

// Builds a metadata block of 21 fixed bytes, zero except for byte 20, followed by tail as the
// encoded numbers. Tests that need a CAS or a datatype set those bytes afterwards.
std::vector<uint8_t> Meta(std::initializer_list<uint8_t> tail, uint8_t flags_byte = 0) {
  std::vector<uint8_t> m;
  m.reserve(21 + tail.size());
  m.resize(21);
  m[20] = flags_byte;
  for (uint8_t b : tail) m.push_back(b);
  return m;
}

TEST(ParseMetadata, Layout) {
  // The tail holds 300 (AC 02), 0 and 1 as sequence number, expiry and flags. 0xFE sets every bit
  // of the last fixed byte except the deletion bit, so the record must still come out as a
  // mutation.
  std::vector<uint8_t> m = Meta({0xAC, 0x02, 0x00, 0x01}, 0xFE);
  m[7] = 0x01;
  m[19] = 0x03;
  // The key's first byte is its encoded collection id, 8; the document's key is what follows it.
  auto doc = DecodeRecord(std::vector<uint8_t>{0x08, 'k'}, m, std::vector<uint8_t>{'v'}, 42);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->type, value::DocumentTypeMutation);
  EXPECT_EQ(doc->meta.cas, 1u);
  EXPECT_EQ(doc->meta.rev_seqno, 300u);
  EXPECT_EQ(doc->meta.expiry, 0u);
  // The stored flags value 1 has its four bytes reversed on the way into the document.
  EXPECT_EQ(doc->meta.flags, 0x01000000u);
  EXPECT_EQ(doc->meta.data_type, value::DataType{3});
  EXPECT_EQ(doc->seq_no, 42u);
  EXPECT_EQ(doc->collection_id, 8u);
  EXPECT_EQ(doc->key, std::vector<uint8_t>{'k'});
  EXPECT_EQ(doc->value, std::vector<uint8_t>{'v'});

  EXPECT_EQ(ParseMetadata(Meta({}, 0x01))->deletion, true);
  // Exactly the fixed part: the three numbers are 0.
  auto bare = ParseMetadata(Meta({}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rev_seqno + bare->expiry + bare->flags, 0u);
  // Bits past 64 are dropped, and the number still ends where its last byte says.
  auto wide = ParseMetadata(Meta({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x05}));
  ASSERT_TRUE(wide);
  // Nine 0xFF bytes supply 63 bits and the tenth byte supplies the last one; its other bits do not
  // fit. The 0x05 after it must then be read as the expiry.
  EXPECT_EQ(wide->rev_seqno, UINT64_MAX);
  EXPECT_EQ(wide->expiry, 5u);
}

// A byte with its high bit set promises another one, so ending a block there is an EOF in
// whichever number was being read. The numbers before it are complete, which is how each case
// reaches its own message.
TEST(ParseMetadata, MalformedBlocksFail) {
  struct Case {
    std::vector<uint8_t> meta;
    std::string want;
  } cases[] = {
      {Meta({0x80}), "failed to parse metadata: failed to decompress sequence number: EOF"},
      {Meta({0x01, 0xFF}), "failed to parse metadata: failed to decompress expiry time: EOF"},
      {Meta({0x01, 0x02, 0x80, 0x80}), "failed to parse metadata: failed to decompress flags: EOF"},
      {std::vector<uint8_t>(20, 0), "failed to parse metadata: metadata block of 20 bytes is shorter than 21"},
      {{}, "failed to parse metadata: metadata block of 0 bytes is shorter than 21"},
  };
  for (const Case& c : cases) {
    // The key is decoded first, and an empty one passes, so the error seen here comes from the
    // metadata.
    auto doc = DecodeRecord({}, c.meta, {}, 1);
    ASSERT_FALSE(doc) << c.want;
    EXPECT_EQ(doc.error().Message(), c.want);
  }
  // Two layers of wrapping add text to the message, yet the original error can still be found.
  EXPECT_TRUE(base::Is(DecodeRecord({}, Meta({0x80}), {}, 1).error(), toolshed::fs::util::ErrEOF));
  // The metadata is valid here, leaving the unfinished collection id in the key as the only cause
  // of failure.
  auto badKey = DecodeRecord(std::vector<uint8_t>{0x80}, Meta({}), {}, 1);
  ASSERT_FALSE(badKey);
  EXPECT_THAT(badKey.error().Message(), StartsWith("failed to decode key: "));
}

class Tables : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test has its own TempDir and
  // table ids can repeat between tests.
  toolshed::testutil::TempDir dir_{"tw-vorrik"};
};

TEST_F(Tables, TraversesTheRangeAndStopsAboveEnd) {
  // The table reaches past the range on both sides, so the walk has to seek to its start and stop
  // by itself. Both ends count: 10 to 20 gives 11 documents.
  WriteTable(dir_.path(), 3, 5, 30);
  auto r = NewSSTableReader(dir_.path(), 3);
  ASSERT_TRUE(r) << r.error().Message();
  Collected got;
  ASSERT_FALSE(TraverseBySeqNo(*r, 10, 20, got.Fn()));
  ASSERT_EQ(got.docs.size(), 11u);
  for (std::size_t i = 0; i < got.docs.size(); ++i) {
    const value::Document& d = got.docs[i];
    // Ties position to sequence number, so a gap, a repeat or a wrong order shows up as a
    // mismatch.
    const w::Document want = Doc(10 + i);
    EXPECT_EQ(d.seq_no, want.seqno);
    EXPECT_EQ(d.collection_id, want.collection_id);
    EXPECT_EQ(std::string(d.key.begin(), d.key.end()), want.key);
    EXPECT_EQ(d.type == value::DocumentTypeDeletion, want.deletion);
    EXPECT_EQ(d.meta.cas, want.cas);
    EXPECT_EQ(d.meta.rev_seqno, want.rev_seqno);
    EXPECT_EQ(d.meta.expiry, want.expiry);
    EXPECT_EQ(d.meta.flags, want.flags);
    EXPECT_EQ(d.meta.data_type, value::DataType{want.datatype});
    EXPECT_EQ(std::string(d.value.begin(), d.value.end()), want.value);
  }
  // The documents own their bytes: they outlive the reader.
  r->Release();
  EXPECT_EQ(std::string(got.docs.back().value.begin(), got.docs.back().value.end()), Doc(20).value);

  // After release, and on a reader that never opened, a traversal is an error.
  EXPECT_TRUE(TraverseBySeqNo(*r, 0, 100, got.Fn()));
  SSTableReader none;
  EXPECT_TRUE(TraverseBySeqNo(none, 0, 100, got.Fn()));
}

TEST_F(Tables, CallbackFailureStaysRecognisable) {
  WriteTable(dir_.path(), 1, 1, 5);
  auto r = NewSSTableReader(dir_.path(), 1);
  ASSERT_TRUE(r);
  const base::Error stop = base::Error::New("stop");
  int calls = 0;
  base::Error err = TraverseBySeqNo(*r, 0, UINT64_MAX, [&](value::Document) {
    // Fails on the second of five records; a call count of exactly 2 shows that nothing is
    // delivered after the failure.
    return ++calls == 2 ? stop : base::Error{};
  });
  EXPECT_EQ(err.Message(), "callback failed: stop");
  EXPECT_TRUE(base::Is(err, stop));
  EXPECT_EQ(calls, 2);
}

TEST_F(Tables, MissingTableAndCorruptRecordAreErrors) {
  // No table 9 was written, so opening it has to fail.
  auto missing = NewSSTableReader(dir_.path(), 9);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("could not create sstable reader: "));

  WriteTable(dir_.path(), 2, 1, 10);
  const std::string path = dir_.Path("sstable.2.data");
  {
    // Flip a byte in the last record's value: every record before it still reads.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path) - 6));
    // The value is ASCII text, where 0xFF cannot occur, so this write is sure to change the byte.
    f.put('\xff');
  }
  auto r = NewSSTableReader(dir_.path(), 2);
  ASSERT_TRUE(r) << r.error().Message();
  Collected got;
  base::Error err = TraverseBySeqNo(*r, 0, UINT64_MAX, got.Fn());
  ASSERT_TRUE(err) << "a corrupt record ended the traversal as a success after " << got.docs.size();
  // The fault appears while moving from record 9 to record 10. The reader is then no longer valid,
  // just as at the end of a table, so a walk that asked only valid would report success.
  EXPECT_THAT(err.Message(), StartsWith("could not advance to next item: "));
  EXPECT_THAT(err.Message(), HasSubstr("checksum"));
  EXPECT_EQ(got.docs.size(), 9u);
}

// Faults injected in the library table: the stage named fails once reached.
enum class Stage { kNone, kOpenNull, kOpen, kSeek, kNext, kGet };
// The fault state lives in globals because the Library entries are plain function pointers, and a
// lambda that captures cannot become one.
std::atomic<Stage> g_stage{Stage::kNone};
thread_local bool t_failed = false;
thread_local int t_nexts = 0;

// Starts from the real library and replaces only the entries that need a fault. Those still call
// the real function, except in the null-open case, so the table is truly read up to the failing
// stage.
Library FaultyLibrary() {
  Library lib = DefaultLibrary();
  lib.new_reader = [](const char* p, uint64_t id) -> _vorrikSSTableReader* {
    // Opening resets the state, so a fault from one case does not leak into the next. For kOpen a
    // real handle is returned but reports an error, which makes NewSSTableReader dispose of it.
    t_failed = g_stage == Stage::kOpen;
    t_nexts = 0;
    return g_stage == Stage::kOpenNull ? nullptr : NewVorrikSSTableReader(p, id);
  };
  lib.has_error = [](_vorrikSSTableReader* h) { return t_failed || VSR_HasError(h); };
  lib.get_error = [](_vorrikSSTableReader* h) -> char* {
    if (!t_failed) return VSR_GetError(h);
    // Allocated with malloc because CheckError passes the text to free; nine bytes hold the eight
    // letters and the terminator.
    char* s = static_cast<char*>(std::malloc(9));
    std::memcpy(s, "injected", 9);
    return s;
  };
  lib.seek_to = [](_vorrikSSTableReader* h, uint64_t s) {
    VSR_SeekTo(h, s);
    if (g_stage == Stage::kSeek) t_failed = true;
  };
  lib.next = [](_vorrikSSTableReader* h) {
    VSR_Next(h);
    // The third advance fails, after records 1, 2 and 3 have been delivered, hence the 3 expected
    // for this stage.
    if (g_stage == Stage::kNext && ++t_nexts == 3) t_failed = true;
  };
  lib.get_record = [](_vorrikSSTableReader* h, VorrikSlice* k, VorrikSlice* m, VorrikSlice* v, uint64_t* s) {
    VSR_GetRecord(h, k, m, v, s);
    // Record 4 is fetched but reported as failed before it is decoded, so again only three
    // documents arrive.
    if (g_stage == Stage::kGet && *s == 4) t_failed = true;
  };
  return lib;
}

TEST_F(Tables, InjectedFaultsAreErrors) {
  WriteTable(dir_.path(), 1, 1, 10);
  static const Library faulty = FaultyLibrary();
  struct Case {
    Stage stage;
    std::string want;
    // Documents that reach the callback before the fault stops the walk.
    std::size_t delivered;
  } cases[] = {
      {Stage::kOpenNull, "could not create sstable reader: no reader returned", 0},
      {Stage::kOpen, "could not create sstable reader: injected", 0},
      {Stage::kSeek, "could not seek to seqno 1: injected", 0},
      {Stage::kNext, "could not advance to next item: injected", 3},
      {Stage::kGet, "could not get record: injected", 3},
  };
  for (const Case& c : cases) {
    g_stage = c.stage;
    Collected got;
    base::Error err;
    // r is also in scope in the else branch, which is how an opening error ends up in the same err
    // as a traversal error.
    if (auto r = NewSSTableReader(dir_.path(), 1, faulty))
      err = TraverseBySeqNo(*r, 1, 10, got.Fn());
    else
      err = r.error();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(got.docs.size(), c.delivered) << c.want;
  }
  // The stage is global and outlives this test, so it is put back.
  g_stage = Stage::kNone;
}

// The descriptor that the directory walk itself opens is counted too. It adds the same to both
// counts, so comparing them still works.
std::size_t CountFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t CountMappings(const std::string& needle) {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  // The comparison adds 1 for each line that contains needle.
  for (std::string line; std::getline(maps, line);) n += line.find(needle) != std::string::npos;
  return n;
}

TEST_F(Tables, ReleasedReadersLeaveNoMappingsOrDescriptors) {
  // The baseline is taken before the first table is opened, so even one descriptor left per round
  // would show as 200 extra at the end.
  const std::size_t fds = CountFds();
  for (int i = 0; i < 200; ++i) {
    WriteTable(dir_.path(), 7, 1, 20);
    auto r = NewSSTableReader(dir_.path(), 7);
    ASSERT_TRUE(r);
    Collected got;
    ASSERT_FALSE(TraverseBySeqNo(*r, 0, UINT64_MAX, got.Fn()));
    ASSERT_EQ(got.docs.size(), 20u);
    r->Release();
    // Linux keeps listing a removed file in the maps while it is still mapped, with its path at
    // the start of the name. A reader that kept its mapping would therefore be found by the
    // directory name below.
    std::filesystem::remove(dir_.Path("sstable.7.data"));
  }
  EXPECT_EQ(CountMappings(dir_.path()), 0u);
  EXPECT_EQ(CountFds(), fds);
}

// Under ThreadSanitizer: several traversals at once, each with its own reader, while every thread
// asks for the environment.
TEST_F(Tables, ConcurrentTraversals) {
  // Static so that the lambda for init_env can reach it without a capture, which a plain function
  // pointer requires.
  static std::atomic<int> inits{0};
  static Library counting = DefaultLibrary();
  counting.init_env = [] { inits.fetch_add(1); };
  constexpr int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) WriteTable(dir_.path(), static_cast<uint64_t>(t), 1, 200);
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the results are read after the joins.
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      InitExecutionEnvironment(counting);
      for (int round = 0; round < 20; ++round) {
        auto r = NewSSTableReader(dir_.path(), static_cast<uint64_t>(t));
        if (!r) {
          errors[static_cast<std::size_t>(t)] = r.error().Message();
          return;
        }
        uint64_t last = 0;
        base::Error err = TraverseBySeqNo(*r, 50, 150, [&](value::Document d) {
          // Sequence numbers start at 1, so last == 0 means nothing has arrived yet and 50 is due;
          // after that each number must follow the one before.
          if (d.seq_no != (last == 0 ? 50 : last + 1)) return base::Error::New("out of order");
          last = d.seq_no;
          return base::Error{};
        });
        // Checking for 150 catches a walk that ends early without an error.
        if (err || last != 150) errors[static_cast<std::size_t>(t)] = err ? err.Message() : "short";
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // The once flag covers the whole process, so this count also needs that no earlier test has set
  // up the environment with another library.
  EXPECT_EQ(inits.load(), 1);
}

}  // namespace
}  // namespace backup::vorrik
