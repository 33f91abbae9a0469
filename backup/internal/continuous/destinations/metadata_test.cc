/*
 * Checks the record's JSON text, its lookups and its rule for adding collection states, all on
 * records built by hand. The JSON tests first fix the exact text that base::Marshal gives, then
 * use base::Marshal as the yardstick for MarshalRecord. The remaining tests work on small file
 * lists and on single-field changes to one collection state, and a death test covers the
 * assertions on files without parts.
 */
#include "backup/internal/continuous/destinations/metadata.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace backup::continuous::destinations {
namespace {

// Leaves max_ttl and history at their defaults; tests that need them set them afterwards. By
// default the metered flag is unset, which is not the same as false.
OpenCollection Collection(uint32_t id, std::string name, std::optional<bool> metered = {}, uint32_t scope = 0) {
  OpenCollection c;
  c.id = id;
  c.name = std::move(name);
  c.metered = metered;
  c.scope_id = scope;
  return c;
}

// The parts pass through a vector, so File(7, {}) has an empty list of parts, not a nil one.
SSTableMetadata File(uint64_t id, std::vector<SSTablePartMetadata> parts) { return {.id = id, .parts = std::move(parts)}; }

TEST(MetadataJSON, WritesTheRecordsExactForm) {
  Metadata m;
  // A default record has nil lists throughout, so each is written as null, while file_ids is a
  // plain struct and appears with zero values.
  EXPECT_EQ(*base::Marshal(m),
            R"({"files":null,"gaps":null,"generations":null,"failover_table":null,"generation_manifests":null,)"
            R"("file_ids":{"vorrik_id":0,"our_id":0,"kvstore_uuid":"","rollbacks":0}})");

  // The collection id 31 is expected as the hex string "1f", but its scope id as the plain number
  // 8. The unset metered flag leaves no key at all.
  OpenCollection c = Collection(31, "<c>&", std::nullopt, 8);
  c.max_ttl = -1;
  c.history = true;
  m.files = {File(12, {{0, 1, 100, 1000}, {1, 1, 150, 1500}})};
  m.generations = {{.id = 3, .range = {1, 150}, .max_cas = 18446744073709551615u, .manifest_meta_id = 0}};
  // This uuid is 2^63 + 5, beyond the signed 64-bit range, so a detour through a signed integer or
  // a double would change it.
  m.failover_table = {{.seqno = 0, .uuid = 9223372036854775813u}};
  m.generation_manifests = {{.open_collections = {c}, .scopes = {{8, "s"}}, .manifest_uid = 7}};
  m.file_ids = {.vorrik_id = 4, .our_id = 12, .kv_store_uuid = "kv", .rollbacks = 0};
  const std::string want =
      R"({"files":[{"id":12,"parts":[{"id":0,"low_seqno":1,"high_seqno":100,"size":1000},)"
      R"({"id":1,"low_seqno":1,"high_seqno":150,"size":1500}]}],"gaps":null,)"
      R"("generations":[{"id":3,"range":{"start":1,"end":150},"max_cas":18446744073709551615,"manifest_id":0}],)"
      R"("failover_table":[{"seqno":0,"uuid":9223372036854775813}],)"
      R"("generation_manifests":[{"open_collections":[{"uid":"1f","name":"\u003cc\u003e\u0026","maxTTL":-1,)"
      R"("history":true,"scopeId":8}],"scopes":[{"id":8,"name":"s"}],"manifest_uid":7}],)"
      R"("file_ids":{"vorrik_id":4,"our_id":12,"kvstore_uuid":"kv","rollbacks":0}})";
  EXPECT_EQ(*base::Marshal(m), want);

  // Read back exactly (u64 values beyond 2^53 included), and written again the same.
  Metadata back;
  ASSERT_TRUE(base::Unmarshal(want, back));
  EXPECT_EQ(back.generations[0].max_cas, 18446744073709551615u);
  EXPECT_EQ(back.failover_table[0].uuid, 9223372036854775813u);
  // Comparing the text again also shows that the nil gaps list came back as nil, not as [].
  EXPECT_EQ(*base::Marshal(back), want);
}

TEST(MetadataJSON, MarshalRecordWritesWhatMarshalWrites) {
  std::vector<Metadata> records(4);
  // [0]: every list nil. [1]: every list empty, one file with no parts and one with nil parts.
  records[1].files = {File(1, {})};
  // Here the braces initialize the NilableList itself and leave it nil, so this file's parts are
  // written as null, while those of file 1 are written as [].
  records[1].files.push_back(SSTableMetadata{.id = 2, .parts = {}});
  records[1].gaps = SeqnoRanges(std::vector<SeqnoRange>{});
  // The empty vector is spelled out because assigning bare braces would make the list nil again.
  records[1].generations = NilableList<Generation>(std::vector<Generation>{});
  records[1].failover_table = NilableList<FailoverEntry>(std::vector<FailoverEntry>{});
  records[1].generation_manifests = NilableList<GenerationManifestMetadata>(std::vector<GenerationManifestMetadata>{});
  // [2]: extremes and texts that need escaping. [3]: a longer history.
  OpenCollection c = Collection(31, "<c>&\"\u2028", true, 8);
  c.max_ttl = -1;
  constexpr uint64_t kMax = 18446744073709551615u;
  // kMax has 20 digits, the most that MarshalRecord's digit buffer has to hold. The parts are out
  // of order on purpose of form only: writing does not depend on order.
  records[2].files = {File(0, {{0, 0, 0, 0}}), File(kMax, {{4294967295u, kMax, kMax, kMax}, {1, 1, 2, 3}})};
  records[2].gaps = {{1, kMax}, {0, 0}};
  records[2].generations = {{.id = kMax, .range = {0, kMax}, .max_cas = kMax, .manifest_meta_id = kMax}};
  records[2].failover_table = {{.seqno = kMax, .uuid = kMax}, {0, 0}};
  records[2].generation_manifests = {{.open_collections = {c}, .scopes = {{8, "s\\"}}, .manifest_uid = kMax}};
  records[2].file_ids = {.vorrik_id = kMax, .our_id = kMax, .kv_store_uuid = "kv<&>\n", .rollbacks = kMax};
  for (uint64_t g = 1; g <= 300; ++g) {
    // These lists start out nil and are filled by push_back alone, so they count as filled through
    // their elements and not through the flag.
    records[3].files.push_back(File(g, {{0, g, g + 5, g * 100}, {1, g, g + 9, g * 200}}));
    // The remainder stays within 0 to 2, matching the three manifest entries set below. Even 300
    // << 40 fits easily in 64 bits.
    records[3].generations.push_back({.id = g, .range = {g, g + 9}, .max_cas = g << 40, .manifest_meta_id = g % 3});
  }
  records[3].generation_manifests = {{.open_collections = {c}, .scopes = {}, .manifest_uid = 1}, {}, {}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    base::Result<std::string> fast = MarshalRecord(records[i]);
    // Stops before the dereference below if marshaling failed, and names the record by its index.
    ASSERT_TRUE(fast) << i;
    EXPECT_EQ(*fast, *base::Marshal(records[i])) << "record " << i;
  }
}

TEST(MetadataJSON, ReadingKeepsNullApartFromEmptyAndIgnoresUnknownKeys) {
  Metadata m;
  // Gaps are present but empty, files are null, and the other lists except generations are
  // missing. Unknown keys appear both at the top level and inside a generation.
  ASSERT_TRUE(base::Unmarshal(R"({"gaps":[],"files":null,"extra":{"x":1},"generations":[{"id":1,"bogus":2}]})", m));
  EXPECT_FALSE(m.gaps.IsNil());
  EXPECT_TRUE(m.files.IsNil());
  EXPECT_TRUE(m.failover_table.IsNil()) << "a missing key leaves the list nil";
  ASSERT_EQ(m.generations.size(), 1u);
  EXPECT_EQ(m.generations[0].id, 1u);
  EXPECT_THAT(*base::Marshal(m), ::testing::StartsWith(R"({"files":null,"gaps":[],"generations":[{"id":1,)"));

  // The record is reused here; what it holds after a failed read is not examined.
  EXPECT_FALSE(base::Unmarshal(R"({"files":[{"id":-1}]})", m)) << "ids are unsigned";
  EXPECT_FALSE(base::Unmarshal(R"({"files":[{"id":1.5}]})", m)) << "never through floating point";
}

TEST(Metadata, GetFileWithSeqnoJudgesFilesByTheirLastPart) {
  Metadata m;
  // File 1 has two parts, and its reach is 100 from the last one, not 60 from the first. The files
  // meet without holes from 1 to 400, while the ids skip 3 and 4.
  m.files = {File(1, {{0, 1, 60, 10}, {1, 1, 100, 20}}), File(2, {{0, 101, 250, 30}}), File(5, {{0, 251, 400, 40}})};
  struct Case {
    uint64_t seqno;
    std::optional<uint64_t> id;
    bool last;
  };
  // For 0 the search lands on file 1, whose low of 1 rules it out; for 401 it runs off the end. At
  // 400 it stops at index 2 of 3 files, which sets the last flag.
  for (const Case& c : std::vector<Case>{{0, std::nullopt, false},
                                         {1, 1, false},
                                         {100, 1, false},
                                         {101, 2, false},
                                         {400, 5, true},
                                         {401, std::nullopt, false}}) {
    SCOPED_TRACE(c.seqno);
    std::optional<FileWithSeqno> got = m.GetFileWithSeqno(c.seqno);
    // Once both sides agree on whether there is a file, an absent result needs no further checks.
    ASSERT_EQ(got.has_value(), c.id.has_value());
    if (!got) continue;
    EXPECT_EQ(got->file->id, *c.id);
    EXPECT_EQ(got->last, c.last);
  }
  EXPECT_FALSE(Metadata().GetFileWithSeqno(1));

  // Comparing addresses shows that the lookup returns the record's own element and not a copy.
  EXPECT_EQ(m.GetTable(2), &m.files[1]);
  EXPECT_EQ(m.GetTable(3), nullptr);
  EXPECT_EQ(m.GetPreviousPart(1), (PartPosition{1, 20}));
  // An unknown file gives the zero position, unlike a known file without parts, which trips an
  // assertion.
  EXPECT_EQ(m.GetPreviousPart(3), (PartPosition{0, 0}));
}

TEST(MetadataDeathTest, FileWithoutPartsIsABrokenInvariant) {
  Metadata m;
  m.files = {File(7, {})};
  // EXPECT_DEATH runs the statement in a child process, so the next check can still use this
  // record.
  EXPECT_DEATH(m.GetPreviousPart(7), "NotEqual assertion failed: 0 == 0\nMessage: no parts for table 7");
  // With one file the search must probe it whatever the seqno, and the assertion fires before
  // back() is called on the empty parts list.
  EXPECT_DEATH(m.GetFileWithSeqno(1), "GreaterThan assertion failed: 0 <= 0\nMessage: no parts for table 7");
}

TEST(Metadata, AddGenerationManifestMetadataKeepsNoTwoNeighboursEqual) {
  const GenerationManifestMetadata a{.open_collections = {Collection(8, "c")}, .scopes = {{0, "_default"}},
                                     .manifest_uid = 1};
  GenerationManifestMetadata b = a;
  b.manifest_uid = 2;

  Metadata m;
  EXPECT_EQ(m.AddGenerationManifestMetadata(a), 0u);
  EXPECT_EQ(m.AddGenerationManifestMetadata(a), 0u);
  EXPECT_EQ(m.AddGenerationManifestMetadata(b), 1u);
  // The state a is stored a second time because its neighbour is now b; equality with the older
  // entry 0 doesn't count.
  EXPECT_EQ(m.AddGenerationManifestMetadata(a), 2u);
  EXPECT_EQ(m.generation_manifests.size(), 3u);

  // What tells two states apart: every field, set against unset flags, nil against empty lists.
  struct Case {
    std::string name;
    GenerationManifestMetadata other;
    bool equal;
  };
  // Copies a and changes one thing, so a failing case points at the one comparison responsible.
  auto with = [&](auto change) {
    GenerationManifestMetadata s = a;
    change(s);
    return s;
  };
  // The metered case sets the flag to false, which must still differ from unset. The scope id case
  // would fail if collections were compared by the data model's equality.
  const std::vector<Case> cases = {
      {"same", a, true},
      {"metered set", with([](auto& s) { s.open_collections[0].metered = false; }), false},
      {"scope id", with([](auto& s) { s.open_collections[0].scope_id = 9; }), false},
      {"max TTL", with([](auto& s) { s.open_collections[0].max_ttl = 5; }), false},
      {"scope name", with([](auto& s) { s.scopes[0].name = "x"; }), false},
      {"more collections", with([](auto& s) { s.open_collections.push_back(Collection(9, "d")); }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(a.Equal(c.other), c.equal) << c.name;

  const GenerationManifestMetadata nil{};
  const GenerationManifestMetadata empty{.open_collections = std::vector<OpenCollection>{},
                                         .scopes = std::vector<Scope>{}, .manifest_uid = 0};
  // Both have manifest UID 0 and lists of size 0, so only the nil state can tell them apart.
  EXPECT_FALSE(nil.Equal(empty));
  EXPECT_TRUE(empty.Equal(GenerationManifestMetadata{.open_collections = std::vector<OpenCollection>{},
                                                     .scopes = std::vector<Scope>{}, .manifest_uid = 0}));
}

}  // namespace
}  // namespace backup::continuous::destinations
