/*
 * Checks the manifest steps at two levels. The first tests call the two merge functions directly
 * on a small manifest, with system events built as FlatBuffers values. The fixture tests then
 * stage generations of documents, back them up, and ask a Source for the manifest at a chosen
 * target. For that, sequence numbers are turned into CAS times, so a test can place the target
 * just after a given document. The fixture's log capture shows which vBuckets were scanned and
 * from where.
 */
#include "backup/internal/continuous/source/manifest_at.h"

#include <filesystem>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/continuous/source/source.h"
#include "backup/internal/continuous/source/staged_location_test.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/value/bucket.h"
#include "backup/internal/value/flatbuffers/systemevents/systemevents_generated.h"
#include "base/slog_capture.h"
#include "standin/vorrik/writer/stager.h"

namespace backup::continuous::source {
namespace {

namespace fs = std::filesystem;
namespace sw = standin::vorrik::writer;
namespace fb = backup::value::flatbuffers::systemevents;
using ::testing::HasSubstr;

const base::Context kCtx = base::Context::Background();
const value::BucketUUID kBucket{"orders", "5f3c"};
// The vBucket number is added to this, so vBucket 1 gets 1001 and no two vBuckets share a uuid.
constexpr uint64_t kUUID = 1000;

// Steps of 1000 leave room for a target between two documents: 14 maps to 1000014000 and 15 to
// 1000015000, so a target of 1000014001 takes in the first and not the second.
uint64_t CasAt(uint64_t seqno) { return 1'000'000'000 + seqno * 1000; }

// Copies the bytes out with their length, because they may contain NULs and the builder's buffer
// goes away with the builder.
std::string Finish(::flatbuffers::FlatBufferBuilder& b, auto root) {
  b.Finish(root);
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}
std::string CollectionValue(uint64_t uid, uint32_t scope, uint32_t id, bool ttl_valid, uint32_t ttl,
                            const std::string& name) {
  ::flatbuffers::FlatBufferBuilder b;
  // The string has to be written before the table is begun, since FlatBuffers does not allow one
  // object to be built inside another.
  auto n = b.CreateString(name);
  return Finish(b, fb::CreateCollection(b, uid, scope, id, ttl_valid, ttl, n));
}
std::string DroppedCollectionValue(uint64_t uid, uint32_t scope, uint32_t id) {
  ::flatbuffers::FlatBufferBuilder b;
  return Finish(b, fb::CreateDroppedCollection(b, uid, scope, id));
}
std::string ScopeValue(uint64_t uid, uint32_t id, const std::string& name) {
  ::flatbuffers::FlatBufferBuilder b;
  auto n = b.CreateString(name);
  return Finish(b, fb::CreateScope(b, uid, id, n));
}
std::string DroppedScopeValue(uint64_t uid, uint32_t id) {
  ::flatbuffers::FlatBufferBuilder b;
  return Finish(b, fb::CreateDroppedScope(b, uid, id));
}

// The fixed seqno 42 is the one that the expected error messages name. Key and value are strings
// assigned byte by byte, so embedded NULs survive.
value::Document Event(std::string key, std::string v, value::DocumentType type = value::DocumentTypeMutation) {
  value::Document d;
  d.seq_no = 42;
  d.type = type;
  d.collection_id = value::SystemEventCollectionID;
  d.key.assign(key.begin(), key.end());
  d.value.assign(v.begin(), v.end());
  return d;
}

// Scope 0 with collection 0, scope 8 "eu" with collection 9 "shop" (TTL 5), uid 10.
value::Manifest Base() {
  value::Manifest m = value::NewManifest();
  // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
  // function that returns a manifest.
  EXPECT_TRUE(m.CreateScope(10, 8, "eu"));
  EXPECT_TRUE(m.CreateCollection(10, 8, 9, "shop", 5));
  return m;
}

// Built by count and character: a literal holding just a NUL would make an empty string, and the
// test would then take the empty-key path instead of reading a type byte of 0.
const std::string kCollection(1, '\0'), kScope(1, '\1'), kModify(1, '\2');

TEST(SystemEvent, EachRowOfTheTable) {
  using value::DocumentTypeDeletion;
  using value::DocumentTypeExpiration;
  struct Case {
    std::string name;
    value::Document doc;
    // Matched as a substring, so a row gives the part written by the merge step and leaves out the
    // cause that follows. Rows with an error have no check, as it is not called for them.
    std::string error;  // empty: applies
    std::function<void(const value::Manifest&)> check;
  };
  // A value made from a plain literal ends at its first NUL, so the row for a short value holds a
  // single byte. The row with the bad root offset passes a length of 8 to keep its NULs; its
  // offset of 0xf0, or 240, then points far past the end.
  const std::vector<Case> cases{
      {"create collection, valid TTL 0 is -1", Event(kCollection, CollectionValue(11, 8, 12, true, 0, "cart")), "",
       [](const value::Manifest& m) {
         // ASSERT comes before the lookups are dereferenced; on failure it leaves just this
         // lambda.
         ASSERT_TRUE(m.GetCollectionByID(12));
         EXPECT_EQ((*m.GetCollectionByID(12))->max_ttl, -1);
         EXPECT_FALSE((*m.GetCollectionByID(12))->history);
         EXPECT_EQ(m.id, 11u);
       }},
      {"empty key is a collection event", Event("", CollectionValue(11, 0, 13, false, 7, "logs")), "",
       [](const value::Manifest& m) {
         ASSERT_TRUE(m.GetCollectionByID(13));
         // The TTL is marked as not valid here and the 7 still comes through, in contrast to the
         // valid 0 in the row above.
         EXPECT_EQ((*m.GetCollectionByID(13))->max_ttl, 7);
       }},
      {"existing collection: nothing changes", Event(kCollection, CollectionValue(11, 8, 9, false, 1, "shop")), "",
       [](const value::Manifest& m) {
         // The event carries TTL 1 and uid 11; neither may reach the manifest.
         EXPECT_EQ((*m.GetCollectionByID(9))->max_ttl, 5);
         EXPECT_EQ(m.id, 10u);
       }},
      {"collection in a missing scope", Event(kCollection, CollectionValue(11, 77, 12, false, 0, "x")),
       "could not create collection \"x\" (0xc): ", nullptr},
      {"drop collection", Event(kCollection, DroppedCollectionValue(11, 8, 9), DocumentTypeDeletion), "",
       [](const value::Manifest& m) {
         EXPECT_FALSE(m.GetCollectionByID(9));
         // The drop has to leave a tombstone behind, not just remove the entry.
         EXPECT_TRUE(m.GetCollectionTombstoneByID(9));
         EXPECT_EQ(m.id, 11u);
       }},
      {"drop missing collection", Event(kCollection, DroppedCollectionValue(11, 8, 30), DocumentTypeExpiration),
       "could not delete collection 0x1e: ", nullptr},
      {"create scope", Event(kScope, ScopeValue(11, 20, "us")), "",
       [](const value::Manifest& m) {
         ASSERT_TRUE(m.GetScopeByID(20));
         EXPECT_TRUE((*m.GetScopeByID(20))->collections.empty());
         EXPECT_EQ(m.id, 11u);
       }},
      {"existing scope: nothing changes", Event(kScope, ScopeValue(11, 8, "eu")), "",
       [](const value::Manifest& m) {
         EXPECT_EQ(m.id, 10u);
         EXPECT_TRUE(m.GetCollectionByID(9));
       }},
      {"drop scope takes its collections", Event(kScope, DroppedScopeValue(11, 8), DocumentTypeDeletion), "",
       [](const value::Manifest& m) {
         EXPECT_FALSE(m.GetScopeByID(8));
         EXPECT_TRUE(m.GetScopeTombstoneByID(8));
         // Collection 9 has to go from the lookup by id as well, not just along with its scope.
         EXPECT_FALSE(m.GetCollectionByID(9));
         EXPECT_EQ(m.id, 11u);
       }},
      {"drop missing scope", Event(kScope, DroppedScopeValue(11, 40), DocumentTypeExpiration),
       "could not delete scope 0x28: ", nullptr},
      {"modify collection", Event(kModify, CollectionValue(12, 8, 9, true, 0, "shop")), "",
       [](const value::Manifest& m) {
         EXPECT_EQ((*m.GetCollectionByID(9))->max_ttl, -1);
         EXPECT_EQ(m.id, 12u);
       }},
      {"modify missing collection", Event(kModify, CollectionValue(12, 8, 50, false, 3, "gone")),
       "trying to modify collection \"gone\" (0x32): ", nullptr},
      {"modify stored as a deletion", Event(kModify, CollectionValue(12, 8, 9, false, 3, "shop"), DocumentTypeDeletion),
       "with seqno 42 is not a mutation", nullptr},
      {"type 3 and above ignored", Event("\x83\x01", "not even a table"), "",
       [](const value::Manifest& m) { EXPECT_EQ(m.id, 10u); }},
      {"type never ends", Event("\x80\x80", ""), "could not decode type of system event document with seqno 42: ",
       nullptr},
      {"value shorter than its root offset", Event(kCollection, "\x01\x00"),
       "could not read system event document with seqno 42: ", nullptr},
      {"root offset outside the value", Event(kScope, std::string("\xf0\x00\x00\x00\x00\x00\x00\x00", 8)),
       "could not read system event document with seqno 42: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new manifest, so uid 10 is the mark for an event that changed nothing
    // and no row depends on another.
    value::Manifest m = Base();
    // The merge takes a document it may inflate in place, while the table is const, so it works on
    // a copy.
    value::Document doc = c.doc;
    base::Result<void> r = MergeManifestAndSystemEvent(m, doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      c.check(m);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(SystemEvent, CompressedValueIsInflatedFirst) {
  value::Manifest m = Base();
  value::Document doc = Event(kScope, ScopeValue(11, 20, "us"));
  ASSERT_TRUE(doc.Compress());
  // Without this check the test could pass with a value that was never marked as compressed, and
  // inflating would go untested.
  ASSERT_TRUE(doc.meta.data_type.Has(value::DataTypeCompressed));
  ASSERT_TRUE(MergeManifestAndSystemEvent(m, doc));
  EXPECT_TRUE(m.GetScopeByID(20));

  value::Document bad = Event(kScope, "\xff\xff\xff\xff");
  // Marking arbitrary bytes as compressed makes the merge stop at inflating, before the value is
  // read as a scope, as the message below confirms.
  bad.meta.data_type.Set(value::DataTypeCompressed);
  base::Result<void> r = MergeManifestAndSystemEvent(m, bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("could not inflate doc 42: "));
}

// metered is optional, so that a setting left out can be told apart from one that is false.
continuous::vorrik::OpenCollection Open(uint32_t scope, uint32_t id, std::string name, int64_t ttl, bool history,
                                        std::optional<bool> metered) {
  continuous::vorrik::OpenCollection c;
  c.scope_id = scope;
  c.id = id;
  c.name = std::move(name);
  c.max_ttl = ttl;
  c.history = history;
  c.metered = metered;
  return c;
}

TEST(MergeOpen, CollectionChangesCountAndScopeChangesDoNot) {
  const value::Manifest base = Base();
  destinations::OpenScopesCollections open;
  open.scopes = {{0, "_default"}, {20, "us"}};  // eu (8) dropped with its collection, us created
  open.collections = {Open(0, 0, "_default", 0, true, false),  // existing: takes every field
                      Open(20, 21, "cart", 9, true, false),    // new: neither history nor metered
                      Open(99, 22, "orphan", 0, false, {})};   // its scope is not there: ignored
  base::Result<value::Manifest> m = MergeManifestAndOpenScopeCollections(base, open);
  ASSERT_TRUE(m) << m.error().Message();
  // Only the creation of cart counts: eu's collection left with its scope.
  EXPECT_EQ(m->id, base.id + 1);
  // Scope 8 is missing from the open ones, so it goes, although the uid moved for cart alone: 10
  // becomes 11.
  EXPECT_FALSE(m->GetScopeByID(8));
  ASSERT_TRUE(m->GetCollectionByID(0));
  EXPECT_TRUE((*m->GetCollectionByID(0))->history);
  EXPECT_EQ((*m->GetCollectionByID(0))->metered, std::optional<bool>(false));
  // Compares pointers: the scope's map and the lookup by id must lead to one object, or a later
  // change would reach only one of them.
  EXPECT_EQ((*m->GetScopeByID(0))->collections.at(0), *m->GetCollectionByID(0));
  ASSERT_TRUE(m->GetCollectionByID(21));
  EXPECT_FALSE((*m->GetCollectionByID(21))->history);
  // cart was listed with metered set to false; the created collection has no value at all, because
  // creation passes just the name and TTL.
  EXPECT_FALSE((*m->GetCollectionByID(21))->metered.has_value());
  EXPECT_EQ((*m->GetCollectionByID(21))->max_ttl, 9);
  EXPECT_FALSE(m->GetCollectionByID(22));
  // The input is untouched.
  EXPECT_TRUE(base.GetScopeByID(8));
  // Collection 0 was replaced in the result with history turned on, so this shows that the input
  // did not get the new object.
  EXPECT_FALSE((*base.GetCollectionByID(0))->history);

  // A dropped collection of a kept scope adds one.
  destinations::OpenScopesCollections keep;
  // Scope 8 stays open but its collection 9 is not listed, so this time the drop is counted by
  // itself and 10 becomes 11.
  keep.scopes = {{0, "_default"}, {8, "eu"}};
  keep.collections = {Open(0, 0, "_default", 0, false, {})};
  base::Result<value::Manifest> dropped = MergeManifestAndOpenScopeCollections(base, keep);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->id, base.id + 1);
  EXPECT_TRUE(dropped->GetCollectionTombstoneByID(9));

  destinations::OpenScopesCollections twice;
  // Scope 20 is not in the input manifest, so both entries lead to a creation and the second one
  // fails.
  twice.scopes = {{0, "_default"}, {20, "us"}, {20, "us"}};
  base::Result<value::Manifest> dup = MergeManifestAndOpenScopeCollections(base, twice);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Message(), HasSubstr("could not create scope \"us\" (0x14): "));
}

// Stands in for the traditional backup with a default manifest and one bucket. Tests steer which
// vBuckets take part through highs.
class BaseBackup final : public TraditionalBackup {
 public:
  base::Result<std::shared_ptr<value::Manifest>> GetCollectionManifest(std::string_view, std::string_view) override {
    return std::make_shared<value::Manifest>(value::NewManifest());
  }
  base::Result<HighSeqnos> GetHighSeqnos(std::string_view, std::string_view) override { return highs; }
  base::Result<std::map<std::string, std::string>> ListBuckets() override {
    return std::map<std::string, std::string>{{kBucket.name, kBucket.uuid}};
  }
  HighSeqnos highs = HighSeqnos(1024);
};

// Generations of ten sequence numbers each, with system events where the map says, backed up with
// the backup's own action; each generation's recorded state is the one its events lead to.
class ManifestAtTest : public StagedLocationTest {
 protected:
  // What a generation records about its end. The defaults describe a bucket with nothing but the
  // default scope and collection, at uid 0.
  struct State {
    uint64_t uid = 0;
    std::vector<sw::ScopeEntry> scopes{{0, "_default"}};
    std::vector<sw::CollectionEntry> collections{{.collection_id = 0, .name = "_default"}};
  };
  using Events = std::map<uint64_t, sw::Document>;

  void SetUp() override {
    StagedLocationTest::SetUp();
    // Gives vBuckets 0 and 1 a high seqno of 0, so a scan without an estimate starts at 1.
    traditional_->highs[0] = 0;
    traditional_->highs[1] = 0;
  }

  // Collection id 1 is what gets the document past the scan's filter for system events; the
  // ordinary documents made in Generation do not set it.
  static sw::Document Sys(uint64_t seqno, const std::string& key, std::string v, bool deletion = false) {
    return {.seqno = seqno, .collection_id = 1, .key = key, .deletion = deletion, .cas = CasAt(seqno), .value = std::move(v)};
  }

  // Stages and backs up one generation. A failed ASSERT returns from this helper alone, so the
  // calling test would go on to its next step.
  void Generation(uint16_t vb, uint64_t generation, const State& state, const Events& events) {
    const sw::VBucketUUID at{kBucket, vb, kUUID + vb};
    std::vector<sw::Document> docs;
    // Generation 2, for example, runs from 11 to 20. An event must be keyed by a seqno inside its
    // generation; one outside these bounds is never looked up and silently left out.
    for (uint64_t s = generation * 10 - 9; s <= generation * 10; ++s) {
      auto it = events.find(s);
      docs.push_back(it != events.end() ? it->second
                                        : sw::Document{.seqno = s, .key = fmt::format("key-{}", s), .cas = CasAt(s), .value = "v"});
    }
    ASSERT_FALSE(stager().AppendDocuments(at, generation, docs));
    sw::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = {{kUUID + vb, 0}}, .manifest_uid = state.uid,
                                .collections = state.collections, .scopes = state.scopes};
    // Each generation gets one table, numbered like the generation itself.
    const uint64_t tables[] = {generation};
    base::Result<std::string> dir = stager().StageGeneration(at, generation, meta, tables);
    ASSERT_TRUE(dir) << dir.error().Message();
    BackUp(at, generation, *dir, {generation * 10 - 9, generation * 10});
  }

  // Makes a Source whose target lies just after the document with this seqno, so that document is
  // included and the next one is not.
  std::unique_ptr<Source> NewAt(uint64_t seqno, const backup::vorrik::Library& lib = backup::vorrik::DefaultLibrary()) {
    auto src = std::make_unique<Source>(
        SourceConfig{.traditional_backup = traditional_, .threads = 2,
                     .target = base::Time::UnixNano(int64_t(CasAt(seqno) + 1)),
                     .lister = std::make_shared<destinations::FilesystemDestLister>(location_), .tmp_dir = tmp_},
        lib);
    // This call has to come before GetCollectionManifest, which fails for a bucket whose ranges
    // are not yet loaded.
    base::Result<value::SourceDataRanges> ranges = src->GetDataRanges(kBucket.name, kBucket.uuid);
    EXPECT_TRUE(ranges) << ranges.error().Message();
    return src;
  }

  // vb 0: scope 30 created at 3 (generation 1), scope 8 at 12 and its collection 9 at 14
  // (generation 2), nothing after. vb 1: scope 20 at 15 (generation 2), scope 21 at 23 (generation 3),
  // reaching the same uid 3 as vb 0.
  void StageHistory() {
    State early{.uid = 1};
    early.scopes.push_back({30, "early"});
    // States are cumulative: later keeps scope 30 and adds what generation 2 creates. Its uid 3 is
    // that of the last event, the one at 14.
    State later = early;
    later.uid = 3;
    later.scopes.push_back({8, "eu"});
    later.collections.push_back({.scope_id = 8, .collection_id = 9, .ttl_valid = true, .max_ttl = 0, .name = "shop"});
    Generation(0, 1, early, {{3, Sys(3, kScope, ScopeValue(1, 30, "early"))}});
    Generation(0, 2, later,
               {{12, Sys(12, kScope, ScopeValue(2, 8, "eu"))}, {14, Sys(14, kCollection, CollectionValue(3, 8, 9, true, 0, "shop"))}});
    // Generations 3 and 4 repeat the state without any events, so nothing changes in vBucket 0
    // after 14. This is what lets its estimate be exact for targets 25 and 35.
    Generation(0, 3, later, {});
    Generation(0, 4, later, {});
    State other{.uid = 2};
    other.scopes.push_back({20, "us"});
    State other_later = other;
    other_later.uid = 3;
    other_later.scopes.push_back({21, "ca"});
    // vBucket 1 starts with the defaults at uid 0 and changes in generations 2 and 3, so at target
    // 25 it still needs a scan when vBucket 0 does not.
    Generation(1, 1, State{}, {});
    Generation(1, 2, other, {{15, Sys(15, kScope, ScopeValue(2, 20, "us"))}});
    Generation(1, 3, other_later, {{23, Sys(23, kScope, ScopeValue(3, 21, "ca"))}});
    Generation(1, 4, other_later, {});
  }

  std::shared_ptr<BaseBackup> traditional_ = std::make_shared<BaseBackup>();
};

TEST_F(ManifestAtTest, ExactEstimatesReadNoTableAndTiesGoToTheLowestVBucket) {
  StageHistory();
  backup::vorrik::Library no_open = backup::vorrik::DefaultLibrary();
  // Any attempt to open a table gets a null reader, so a correct manifest below shows that none
  // was needed.
  no_open.new_reader = [](const char*, uint64_t) -> _vorrikSSTableReader* { return nullptr; };
  std::unique_ptr<Source> src = NewAt(35, no_open);
  base::Result<std::shared_ptr<value::Manifest>> m = src->GetCollectionManifest(kBucket.name, kBucket.uuid);
  ASSERT_TRUE(m) << m.error().Message();
  // vb 0 and vb 1 both record uid 3; vb 0's state wins. Only the collection creation counts.
  EXPECT_TRUE((*m)->GetScopeByID(8));
  EXPECT_TRUE((*m)->GetScopeByID(30));
  EXPECT_FALSE((*m)->GetScopeByID(20));
  ASSERT_TRUE((*m)->GetCollectionByID(9));
  // The uid is counted up from the traditional manifest and not taken from the recorded 3:
  // creating scopes 8 and 30 adds nothing, creating collection 9 adds one to 0.
  EXPECT_EQ((*m)->id, 1u);
  // The temporary directory was never made, so nothing was downloaded either.
  EXPECT_FALSE(fs::exists(tmp_));
  EXPECT_EQ(capture_.Count("all collection manifest estimates are exact"), 1u);
  // Cached: the same manifest again.
  base::Result<std::shared_ptr<value::Manifest>> again = src->GetCollectionManifest(kBucket.name, kBucket.uuid);
  ASSERT_TRUE(again);
  // Compares addresses, since an equal manifest built a second time would not prove that the cache
  // was used.
  EXPECT_EQ(again->get(), m->get());
}

TEST_F(ManifestAtTest, ScanReplaysEventsUpToTheTarget) {
  StageHistory();
  struct Case {
    uint64_t target;
    std::vector<uint32_t> scopes;
    std::vector<uint32_t> collections;
    uint64_t uid;
  };
  // The result comes from the scanned vBucket with the highest uid. At 14, vBucket 0 replays 12
  // and 14 and reaches uid 3 while vBucket 1 stays at 0. At 13 the event at 14 is left out, so
  // collection 9 is missing and the uid is 2.
  for (const Case& c : std::vector<Case>{
           // Inside generation 1: no estimate, scanned from the range start.
           {5, {0, 30}, {0}, 1},
           // Inside generation 2: from the estimate's end; vb 0's event at 14 is in, vb 1's at 15 not.
           {14, {0, 8, 30}, {0, 9}, 3},
           {13, {0, 8, 30}, {0}, 2},
           // vb 0 is exact there and takes no part; vb 1 is scanned from 21.
           {25, {0, 20, 21}, {0}, 3},
       }) {
    SCOPED_TRACE(c.target);
    std::unique_ptr<Source> src = NewAt(c.target);
    base::Result<std::shared_ptr<value::Manifest>> m = src->GetCollectionManifest(kBucket.name, kBucket.uuid);
    ASSERT_TRUE(m) << m.error().Message();
    std::vector<uint32_t> scopes, collections;
    for (const auto& [id, s] : (*m)->scopes) scopes.push_back(id);
    for (const auto& [id, col] : (*m)->collections) collections.push_back(id);
    EXPECT_EQ(scopes, c.scopes);
    EXPECT_EQ(collections, c.collections);
    EXPECT_EQ((*m)->id, c.uid);
    // At least one, because the capture keeps the records of earlier rows and the count grows from
    // row to row.
    EXPECT_GE(capture_.Count("not all collection manifest estimates are exact, so scanning"), 1u);
  }
  const std::string scanning = "scanning vBucket for system events and applying them to base manifest";
  // Totals over the four rows: vBucket 0 is scanned for targets 5, 14 and 13, but not for 25,
  // where its estimate is exact.
  EXPECT_EQ(capture_.Count(scanning, {{"vbid", "0"}}), 3u);
  EXPECT_EQ(capture_.Count(scanning, {{"vbid", "1"}, {"startSeqno", "21"}}), 1u);
  // Both vBuckets start at 1 for target 5, the one target without an estimate; for 14 and 13 they
  // start at 11, after generation 1.
  EXPECT_EQ(capture_.Count(scanning, {{"startSeqno", "1"}}), 2u);
  EXPECT_EQ(capture_.Count("all collection manifest estimates are exact"), 0u);
}

TEST_F(ManifestAtTest, ACorruptEventFailsTheBucketAndCachesNothing) {
  // Takes vBucket 1 out, so the error can only come from vBucket 0.
  traditional_->highs[1].reset();
  // The literal ends at its NUL, which leaves a single byte: too short for the four-byte root
  // offset of a FlatBuffers value. The target at 6 lies inside the only generation, so there is no
  // estimate and the scan meets the event at 4.
  Generation(0, 1, State{}, {{4, Sys(4, kScope, "\x05\x00")}});
  std::unique_ptr<Source> src = NewAt(6);
  // The second call must fail in the same way; a manifest cached by the first would make it
  // succeed.
  for (int call = 0; call < 2; ++call) {
    base::Result<std::shared_ptr<value::Manifest>> m = src->GetCollectionManifest(kBucket.name, kBucket.uuid);
    ASSERT_FALSE(m);
    const std::string msg = m.error().Message();
    EXPECT_THAT(msg, HasSubstr("could not scan to build manifest: could not scan vBuckets to build manifest: "
                               "could not scan vb 0 for collection events: could not download and scan SSTables for vBucket 0: "));
    // Each layer adds its own prefix, so the message leads from the bucket through the vBucket
    // down to the seqno of the bad event.
    EXPECT_THAT(msg, HasSubstr("could not merge manifest and system event: could not read system event document with seqno 4: "));
  }
}

}  // namespace
}  // namespace backup::continuous::source
