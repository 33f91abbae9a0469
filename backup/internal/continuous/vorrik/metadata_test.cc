/*
 * Feeds metadata files to ReadMetadata and checks every value or error that comes back, then
 * checks the JSON form of OpenCollection without touching a file. Well-formed input comes from
 * three sources: the writer library, a fixture, and tables laid out slot by slot, so a mistake
 * shared by the writer and the reader does not pass unnoticed. The fixture class writes bytes to a
 * scratch directory and reads them back through a path, while Outer and Nested build small buffers
 * with chosen parts left out. Expected open collections are compared as tuples made by Fields.
 */
#include "backup/internal/continuous/vorrik/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/internal/value/flatbuffers/buffer.h"
#include "vorrikdefs/metadata_generated.h"
#include "base/json.h"
#include "standin/vorrik/writer/metadata.h"
#include "standin/vorrik/writer/stager.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous::vorrik {
namespace {

namespace fb = value::flatbuffers;
namespace vd = vorrikdefs;
namespace w = standin::vorrik::writer;
using ::testing::ElementsAre;

// The fields of an open collection, for comparing lists.
auto Fields(const OpenCollection& c) {
  // The order here (id, name, metered, max_ttl, scope_id, history) is the order of every
  // CollectionFields literal below, and it differs from the writer's initializers, which begin
  // with scope_id. The tuple names scope_id explicitly, so comparisons do not depend on the
  // equality taken over from value::Collection.
  return std::make_tuple(c.id, c.name, c.metered, c.max_ttl, c.scope_id, c.history);
}
// Keeps the list's order, so ElementsAre on the result also checks the order in which collections
// were read.
std::vector<decltype(Fields(OpenCollection{}))> Fields(const std::vector<OpenCollection>& list) {
  std::vector<decltype(Fields(OpenCollection{}))> out;
  for (const OpenCollection& c : list) out.push_back(Fields(c));
  return out;
}
using CollectionFields = decltype(Fields(OpenCollection{}));

// Each test has a scratch directory of its own, and Read goes through a real file, so opening and
// loading are tested along with decoding.
class ReadMetadataTest : public ::testing::Test {
 protected:
  // Creating the scratch directory can fail, and ASSERT_TRUE needs a function returning void,
  // which a constructor is not. That is why scratch_ is an optional filled here; a failure here
  // also keeps the test body from running.
  void SetUp() override {
    auto s = w::ScratchStager::New();
    ASSERT_TRUE(s) << s.error().Message();
    scratch_.emplace(std::move(*s));
  }

  // Repeated calls with the default name reuse one path, so tests that read many variants in a
  // loop depend on each write replacing the whole earlier content. The check is EXPECT and not
  // ASSERT because the function returns a value.
  std::string Write(std::string_view bytes, const std::string& name = "metadata") {
    const std::string path = scratch_->Root() + "/" + name;
    EXPECT_FALSE(toolshed::fs::util::WriteFile(path, bytes, 0));
    return path;
  }

  base::Result<Metadata> Read(std::string_view bytes) { return ReadMetadata(Write(bytes)); }

  std::optional<w::ScratchStager> scratch_;
};

// What every well-formed file in these tests needs besides the part under test.
w::GenerationMetadata Minimal() { return w::GenerationMetadata{}; }

TEST_F(ReadMetadataTest, ReadsWhatTheWriterWrote) {
  w::GenerationMetadata m;
  m.kvstore_uuid = "kv-7";
  // The writer's tables are given as id, size, low, high, but FileMetadata holds id, low, high,
  // size: {3, 4096, 1, 900} must come back as FileMetadata{3, 1, 900, 4096}.
  m.tables = {{3, 4096, 1, 900}, {9, 100, 901, 950}};
  // The largest 64-bit value shows any narrowing or signed conversion on the way through.
  m.max_cas = UINT64_MAX;
  // The writer takes the UUID first and the sequence number second, the reverse of FailoverEntry,
  // so {42, 1000} is expected back as FailoverEntry{1000, 42}.
  m.failovers = {{42, 1000}, {7, 0}};  // newest first
  m.manifest_uid = 0x1f;
  // Together these cover the TTL cases: valid and 0, not valid, an ordinary value, and the largest
  // 32-bit value. The last must stay 4294967295: squeezed into a signed 32-bit field it would turn
  // into -1 and look the same as collection "a".
  m.collections = {
      {.scope_id = 8, .collection_id = 31, .ttl_valid = true, .max_ttl = 0, .name = "a", .history = true},
      {.scope_id = 8, .collection_id = 32, .ttl_valid = false, .max_ttl = 0, .name = "b", .metered = true},
      {.scope_id = 0, .collection_id = 33, .ttl_valid = true, .max_ttl = 3600, .name = "c"},
      {.scope_id = 0, .collection_id = 34, .ttl_valid = true, .max_ttl = 4294967295u, .name = "d"},
  };
  m.scopes = {{0, "_default"}, {8, "eu"}};

  base::Result<Metadata> got = Read(w::EncodeMetadata(m));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->kv_store_uuid, "kv-7");
  EXPECT_THAT(got->files, ElementsAre(FileMetadata{3, 1, 900, 4096}, FileMetadata{9, 901, 950, 100}));
  EXPECT_EQ(got->max_cas, UINT64_MAX);
  EXPECT_THAT(got->failover_table, ElementsAre(FailoverEntry{1000, 42}, FailoverEntry{0, 7}));
  EXPECT_EQ(got->manifest_uid, 0x1fu);
  // Metered is always set, false included; the TTL is -1 only when valid and 0, and never negative
  // otherwise.
  EXPECT_THAT(Fields(got->open_collections),
              ElementsAre(CollectionFields{31, "a", false, -1, 8, true}, CollectionFields{32, "b", true, 0, 8, false},
                          CollectionFields{33, "c", false, 3600, 0, false},
                          CollectionFields{34, "d", false, 4294967295, 0, false}));
  EXPECT_THAT(got->scopes, ElementsAre(Scope{0, "_default"}, Scope{8, "eu"}));
}

// A file flatc built from JSON (testdata/), so the reader does not only read its own writer.
TEST_F(ReadMetadataTest, ReadsTheFlatcFixture) {
  // The fixture is read where it lies, not copied through the scratch directory.
  base::Result<Metadata> got = ReadMetadata(TW_FLATC_FIXTURE);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->kv_store_uuid, "5f3c-kvstore");
  EXPECT_THAT(got->files, ElementsAre(FileMetadata{3, 1, 900, 4096}, FileMetadata{4, 901, 1000, 512}));
  // This value lies above 2^53, so a detour through a double would change its last digits.
  EXPECT_EQ(got->max_cas, 1700000000123456789u);
  EXPECT_THAT(got->failover_table, ElementsAre(FailoverEntry{1000, 42}, FailoverEntry{0, 7}));
  EXPECT_EQ(got->manifest_uid, 9u);
  EXPECT_THAT(Fields(got->open_collections),
              ElementsAre(CollectionFields{0, "_default", true, 0, 0, false},
                          CollectionFields{31, "orders", false, -1, 8, true},
                          CollectionFields{32, "carts", false, 4294967295, 8, false}));
  EXPECT_THAT(got->scopes, ElementsAre(Scope{0, "_default"}, Scope{8, "eu"}));
}

// Built slot by slot from the file layout (vtable offsets 4 + 2n), not through the generated code,
// and with the engine's slot-0 values present: a wrong slot in the schema shows here.
TEST_F(ReadMetadataTest, ReadsSlotsAtTheirLayoutOffsets) {
  ::flatbuffers::FlatBufferBuilder n;
  // FlatBuffers does not allow a string, vector or table to be started inside an open table, so
  // everything is built from the inside out: names first, then the tables that point to them, then
  // the vectors of those tables.
  auto cname = n.CreateString("orders");
  auto c = n.StartTable();
  // AddElement leaves out a value equal to its last argument, the default, so every number here is
  // nonzero and really present. 8 at offset 6 must come back as scope_id, 31 at offset 8 as id and
  // 60 at offset 12 as max_ttl.
  n.AddElement<uint64_t>(4, 0xdeadbeefcafe, 0);  // engine's own
  n.AddElement<uint32_t>(6, 8, 0);
  n.AddElement<uint32_t>(8, 31, 0);
  n.AddElement<uint8_t>(10, 1, 0);
  n.AddElement<uint32_t>(12, 60, 0);
  n.AddOffset(14, cname);
  n.AddElement<uint8_t>(16, 1, 0);
  n.AddElement<uint8_t>(18, 1, 0);
  // EndTable gives a bare offset number; it is wrapped in a typed Offset so that CreateVector and
  // AddOffset accept it.
  const ::flatbuffers::Offset<void> collection(n.EndTable(c));
  auto entries = n.CreateVector(std::vector{collection});
  auto open = n.StartTable();
  n.AddOffset(4, entries);
  const ::flatbuffers::Offset<void> open_table(n.EndTable(open));
  auto sname = n.CreateString("eu");
  auto s = n.StartTable();
  // The 77 in slot 0 must not surface: the scope is expected back as id 8, taken from offset 6.
  n.AddElement<uint64_t>(4, 77, 0);
  n.AddElement<uint32_t>(6, 8, 0);
  n.AddOffset(8, sname);
  const ::flatbuffers::Offset<void> scope(n.EndTable(s));
  auto scope_entries = n.CreateVector(std::vector{scope});
  auto scopes = n.StartTable();
  n.AddOffset(4, scope_entries);
  const ::flatbuffers::Offset<void> scopes_table(n.EndTable(scopes));
  auto f = n.StartTable();
  n.AddElement<uint64_t>(4, 42, 0);  // Id
  n.AddElement<uint64_t>(6, 5, 0);   // Seq
  const ::flatbuffers::Offset<void> failover(n.EndTable(f));
  auto failovers = n.CreateVector(std::vector{failover});
  auto mf = n.StartTable();
  n.AddElement<uint64_t>(4, 12, 0);
  const ::flatbuffers::Offset<void> manifest(n.EndTable(mf));
  // The nested root comes last, as it refers to the four children finished above: failovers at
  // offset 6, manifest at 8, open collections at 10 and scopes at 12.
  auto root = n.StartTable();
  n.AddElement<uint64_t>(4, 99, 0);
  n.AddOffset(6, failovers);
  n.AddOffset(8, manifest);
  n.AddOffset(10, open_table);
  n.AddOffset(12, scopes_table);
  n.Finish(::flatbuffers::Offset<void>(n.EndTable(root)));

  ::flatbuffers::FlatBufferBuilder o;
  auto uuid = o.CreateString("kv");
  auto t = o.StartTable();
  // Id 3, size 200, low 1 and high 9 in slot order, read back as FileMetadata{3, 1, 9, 200}.
  o.AddElement<uint64_t>(4, 3, 0);
  o.AddElement<uint64_t>(6, 200, 0);
  o.AddElement<uint64_t>(8, 1, 0);
  o.AddElement<uint64_t>(10, 9, 0);
  const ::flatbuffers::Offset<void> table(o.EndTable(t));
  auto tables = o.CreateVector(std::vector{table});
  // The finished nested buffer is copied in as a string with an explicit length, because it holds
  // zero bytes that would end a C string early. The other builder must be finished before this
  // point.
  auto nested = o.CreateString(reinterpret_cast<const char*>(n.GetBufferPointer()), n.GetSize());
  auto outer = o.StartTable();
  o.AddElement<uint64_t>(4, 0xfeed, 0);
  o.AddOffset(6, uuid);
  o.AddOffset(8, tables);
  o.AddOffset(10, nested);
  o.Finish(::flatbuffers::Offset<void>(o.EndTable(outer)));

  base::Result<Metadata> got =
      Read(std::string_view(reinterpret_cast<const char*>(o.GetBufferPointer()), o.GetSize()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->kv_store_uuid, "kv");
  EXPECT_THAT(got->files, ElementsAre(FileMetadata{3, 1, 9, 200}));
  EXPECT_EQ(got->max_cas, 99u);
  EXPECT_THAT(got->failover_table, ElementsAre(FailoverEntry{5, 42}));
  EXPECT_EQ(got->manifest_uid, 12u);
  EXPECT_THAT(Fields(got->open_collections), ElementsAre(CollectionFields{31, "orders", true, 60, 8, true}));
  EXPECT_THAT(got->scopes, ElementsAre(Scope{8, "eu"}));
}

// The nested buffer starts where its string field puts it, 4-byte aligned, while its tables hold
// 64-bit fields: a well-formed file is read, never rejected, wherever that lands.
TEST_F(ReadMetadataTest, NestedBufferAtAnyFourByteBoundary) {
  bool misaligned = false;
  // FlatBuffers pads strings to 4 bytes, so lengths 0 to 7 of the store's UUID shift what
  // surrounds the nested buffer in steps of 4, not byte by byte.
  for (std::size_t len = 0; len < 8; ++len) {
    w::GenerationMetadata m;
    m.kvstore_uuid = std::string(len, 'k');
    // All eight bytes differ, so a read from a shifted position gives a different number.
    m.max_cas = 0x0102030405060708;
    const std::string bytes = w::EncodeMetadata(m);
    const fb::AlignedBuffer buf(bytes);
    const auto* root = ::flatbuffers::GetRoot<vd::BackupMetadata>(buf.data());
    // Measures the nested buffer's start relative to the outer one. A remainder of 4 means that
    // fields aligned to 8 within the nested buffer are not aligned to 8 within the outer one.
    misaligned |= (reinterpret_cast<const uint8_t*>(root->metadata()->data()) - buf.data()) % 8 == 4;

    base::Result<Metadata> got = Read(bytes);
    ASSERT_TRUE(got) << len << ": " << got.error().Message();
    EXPECT_EQ(got->max_cas, 0x0102030405060708u);
  }
  // Guards the test itself: if no length produced such a start, the loop would pass without having
  // tried the case it is there for.
  EXPECT_TRUE(misaligned) << "no nested buffer started at 4 modulo 8";
}

// Empty lists and an empty store UUID are ordinary values. This differs from a missing manifest,
// open collections or scopes table, which MalformedFilesAreRejected expects to fail.
TEST_F(ReadMetadataTest, AbsentListsReadEmpty) {
  base::Result<Metadata> got = Read(w::EncodeMetadata(Minimal()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->files.empty());
  EXPECT_TRUE(got->failover_table.empty());
  EXPECT_TRUE(got->open_collections.empty());
  EXPECT_TRUE(got->scopes.empty());
  EXPECT_EQ(got->kv_store_uuid, "");
}

// The empty path and the zero-length file must give ErrMetadataEmpty itself, hence plain equality.
// For the missing file the cause is looked up in the chain, and the exact message shows that the
// reader puts no prefix in front.
TEST_F(ReadMetadataTest, EmptyAndMissingFiles) {
  for (const std::string& path : {std::string(), Write("", "zero")}) {
    base::Result<Metadata> got = ReadMetadata(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), ErrMetadataEmpty);
    EXPECT_EQ(got.error().Message(), "metadata file is empty");
  }
  const std::string missing = scratch_->Root() + "/missing";
  base::Result<Metadata> got = ReadMetadata(missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), toolshed::fs::util::ErrNotExist));
  EXPECT_EQ(got.error().Message(), "open " + missing + ": no such file or directory");
}

// Copies with an explicit length, since the buffer contains zero bytes. The builder must be
// finished; the returned string no longer depends on it.
std::string Bytes(::flatbuffers::FlatBufferBuilder& b) {
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// An outer buffer around the given nested bytes (nullopt: no nested field at all).
std::string Outer(std::optional<std::string> nested) {
  ::flatbuffers::FlatBufferBuilder b;
  ::flatbuffers::Offset<::flatbuffers::String> n = nested ? b.CreateString(*nested) : 0;
  // The inner CreateString runs while the arguments are evaluated, before the table is started, so
  // it does not nest. An offset of 0 leaves a field out: the table list here in each case, the
  // nested buffer when nullopt was given.
  b.Finish(vd::CreateBackupMetadata(b, b.CreateString("kv"), 0, n));
  return Bytes(b);
}

// A nested buffer with the manifest, open-collections and scopes tables as chosen.
std::string Nested(bool manifest, bool open, bool scopes) {
  ::flatbuffers::FlatBufferBuilder b;
  // An offset of 0 means the field is not written, which the reader sees as a missing table. The
  // tables that are created hold next to nothing, as only their presence matters.
  auto m = manifest ? vd::CreateCommittedManifest(b, 1) : 0;
  auto o = open ? vd::CreateOpenCollections(b) : 0;
  auto s = scopes ? vd::CreateScopes(b) : 0;
  // The failover vector is left out in every variant, and the full variant must still read, so
  // only the three chosen tables are required.
  b.Finish(vd::CreateMetadata(b, 5, 0, m, o, s));
  return Bytes(b);
}

TEST_F(ReadMetadataTest, MalformedFilesAreRejected) {
  const std::string good = Nested(true, true, true);
  std::string outside = w::EncodeMetadata(Minimal());
  outside[0] = '\x7f';  // root offset past the end
  std::string nested_outside = good;
  // The root offset is stored little-endian, so its second byte counts in units of 256. Setting it
  // to 1 moves the root to 256 or beyond, past the end of this small buffer.
  nested_outside[1] = '\x01';

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The cases go from the outer buffer inwards, and each input is well formed up to the check it
  // is meant to fail, so the exact message tells which check rejected it. A nested buffer too
  // short for a root offset is reported in the same words as one that is absent.
  const Case cases[] = {
      {"shorter than a root offset", std::string("\x04\x00\x00", 3),
       "malformed metadata file: 3 bytes, too short for a buffer"},
      {"root outside", outside, "malformed metadata file: buffer does not verify"},
      {"no nested buffer", Outer(std::nullopt), "malformed metadata file: no nested metadata buffer"},
      {"nested buffer of 3 bytes", Outer(std::string("\x04\x00\x00", 3)),
       "malformed metadata file: no nested metadata buffer"},
      {"nested root outside", Outer(nested_outside), "malformed metadata file: nested metadata buffer does not verify"},
      {"nested cut short", Outer(good.substr(0, good.size() - 8)),
       "malformed metadata file: nested metadata buffer does not verify"},
      {"no manifest", Outer(Nested(false, true, true)), "malformed metadata file: nested metadata has no manifest table"},
      {"no open collections", Outer(Nested(true, false, true)),
       "malformed metadata file: nested metadata has no open collections table"},
      {"no scopes", Outer(Nested(true, true, false)), "malformed metadata file: nested metadata has no scopes table"},
  };
  // The cases below are variations on these helpers; if the full buffer were rejected too, their
  // failures would prove nothing about the part left out.
  ASSERT_TRUE(Read(Outer(good))) << "the well-formed base case must read";
  for (const Case& c : cases) {
    base::Result<Metadata> got = Read(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrMalformedMetadata)) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

// Every truncation and every single corrupted byte of a real file: the reader fails with
// ErrMalformedMetadata or reads values, and never reads outside the bytes (ASan checks that). A
// prefix that only lost trailing padding still reads, and then reads the same as the whole file.
TEST_F(ReadMetadataTest, TruncatedAndCorruptedFiles) {
  // One entry in each list gives every kind of table some bytes for the loops below to cut and
  // corrupt.
  w::GenerationMetadata m;
  m.kvstore_uuid = "kv";
  m.tables = {{3, 4096, 1, 900}};
  m.failovers = {{42, 0}};
  m.collections = {{.scope_id = 0, .collection_id = 8, .name = "orders"}};
  m.scopes = {{0, "_default"}};
  const std::string bytes = w::EncodeMetadata(m);
  base::Result<Metadata> whole = Read(bytes);
  ASSERT_TRUE(whole) << whole.error().Message();

  // Starts at 1 because a prefix of length 0 is an empty file, which fails with ErrMetadataEmpty
  // and not with ErrMalformedMetadata.
  for (std::size_t n = 1; n < bytes.size(); ++n) {
    base::Result<Metadata> got = Read(bytes.substr(0, n));
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedMetadata)) << n << ": " << got.error().Message();
      continue;
    }
    EXPECT_EQ(got->files, whole->files) << n;
    EXPECT_EQ(got->kv_store_uuid, whole->kv_store_uuid) << n;
    EXPECT_EQ(Fields(got->open_collections), Fields(whole->open_collections)) << n;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string corrupt = bytes;
    // XOR with a nonzero mask changes the byte whatever it held, so no round repeats the intact
    // file.
    corrupt[i] = static_cast<char>(corrupt[i] ^ 0xa5);
    base::Result<Metadata> got = Read(corrupt);
    // A successful read is accepted without comparing values: the changed byte may lie inside a
    // name or a number, and the file is then still well formed.
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedMetadata)) << i << ": " << got.error().Message();
    }
  }
}

TEST(FileMetadata, Filename) { EXPECT_EQ((FileMetadata{42, 0, 0, 0}.Filename()), "sstable.42.data"); }

// Takes metered as an optional so that tests can tell false from unset. The other values differ
// from zero and empty, so a field lost on the way shows up.
OpenCollection Collection(uint32_t id, std::optional<bool> metered) {
  OpenCollection c;
  c.id = id;
  c.name = "orders";
  c.metered = metered;
  c.max_ttl = -1;
  c.scope_id = 8;
  c.history = true;
  return c;
}

// The whole text is compared, so key order counts too. The id 31 is written as unpadded lower-case
// hex, "1f", while scopeId stays a decimal number.
TEST(OpenCollection, WritesItsOwnJSON) {
  base::Result<std::string> set = base::Marshal(Collection(31, false));
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(*set, R"({"uid":"1f","name":"orders","metered":false,"maxTTL":-1,"history":true,"scopeId":8})");
  base::Result<std::string> unset = base::Marshal(Collection(31, std::nullopt));
  ASSERT_TRUE(unset) << unset.error().Message();
  EXPECT_EQ(*unset, R"({"uid":"1f","name":"orders","maxTTL":-1,"history":true,"scopeId":8})");
}

TEST(OpenCollection, ReadsJSON) {
  OpenCollection c;
  ASSERT_TRUE(base::Unmarshal(
      R"({"uid":"1F","name":"orders","maxTTL":-1,"history":true,"scopeId":8,"other":1})", c));
  EXPECT_EQ(Fields(c), (CollectionFields{31, "orders", std::nullopt, -1, 8, true}));
  // Reuses the record filled above: scope_id was 8 and must be 0 afterwards, so a key that is
  // absent resets its field instead of keeping the earlier value.
  ASSERT_TRUE(base::Unmarshal(R"({"uid":"20","name":"x","metered":null})", c));
  EXPECT_EQ(c.metered, std::nullopt);
  EXPECT_EQ(c.scope_id, 0u);

  struct Case {
    std::string json;
    std::string error;
  };
  // Hex 100000000 is 2^32, one more than a 32-bit id can hold. A missing "uid" is parsed as empty
  // text, hence the quoted "" in its message.
  const Case cases[] = {
      {R"({"uid":"100000000","name":"x"})", R"(strconv.ParseUint: parsing "100000000": value out of range)"},
      {R"({"name":"x"})", R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const Case& k : cases) {
    // Starts from values unlike those in the JSON (id 5, name "orders" against "x"), so a partly
    // applied read would be noticed.
    OpenCollection kept = Collection(5, true);
    base::Result<void> r = base::Unmarshal(k.json, kept);
    ASSERT_FALSE(r) << k.json;
    EXPECT_EQ(r.error().Message(), k.error);
    EXPECT_EQ(Fields(kept), Fields(Collection(5, true))) << "a failed read leaves the record";
  }
}

}  // namespace
}  // namespace backup::continuous::vorrik
