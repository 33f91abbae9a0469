/*
 * Checks the stream filters one by one with table-driven cases, then linked into a pipeline,
 * decoded from JSON and shared between threads. A test links a filter to a RecordingCallbacks sink
 * with SetNext, or has ConstructPipeline do the linking, sends operations in at the head and then
 * inspects what the sink recorded. A document that a filter drops yields no error and no sink
 * call, while one that fails yields an error and no sink call, so the tests look at both.
 * Validation also depends on bucket statistics shared with the sink: a snapshot marker has to be
 * recorded there before the documents it covers can pass. The small builders at the top fix the
 * clock, the start time and the document numbers on which the expected results rest.
 */
#include "backup/internal/plan/services/data/filters.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "backup/internal/plan/services/data/recording_callbacks_test.h"
#include "base/json.h"
#include "base/time.h"

namespace backup::plan::services::data {
namespace {

using value::DocumentTypeDeletion;
using value::DocumentTypeExpiration;
using value::DocumentTypeMutation;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The fixed numbers fit the other fixtures: seq_no 7 lies inside the snapshot [5, 10] of
// StatsWithSnapshot, and collection 8 is the id that the {8, 9} maps translate. Changing either
// one alters the outcome of the validation and collection tests. An expiry of 0 stands for a
// document that doesn't expire.
value::Document Doc(value::DocumentType type, std::string_view key, std::string_view val = "", uint32_t expiry = 0) {
  value::Document d;
  d.type = type;
  d.seq_no = 7;
  d.collection_id = 8;
  d.key = Bytes(key);
  d.value = Bytes(val);
  d.meta.expiry = expiry;
  return d;
}

// Works on its own copy, so the caller's document stays as it was. The value must be one that
// snappy makes shorter, such as kShrinkable: the table shows that "ab" is left uncompressed, and
// the check of the flag catches such a value here.
value::Document Compressed(value::Document d) {
  EXPECT_TRUE(d.Compress());
  EXPECT_TRUE(d.meta.data_type.Has(value::DataTypeCompressed));
  return d;
}

value::Document WithCollection(value::Document d, uint32_t cid) {
  d.collection_id = cid;
  return d;
}

// Bucket statistics whose vBucket 0 has received the snapshot [5, 10].
std::shared_ptr<value::BucketStats> StatsWithSnapshot() {
  // A new object on each call, so filters built from it share no snapshot state.
  auto stats = value::NewBucketStats("b", "b", {});
  stats->SnapshotMarkerReceived(0, {5, 10, std::nullopt}, true);
  return stats;
}

// The current second, in Unix time, for filters built by Expired. An expiry of 1'000'000 is still
// kept and 999'999 is already expired.
constexpr int64_t kNow = 1'000'000;
// 64 equal bytes, a value that gets smaller under snappy, which the compression cases need.
const std::string kShrinkable(64, 'a');

// Replacing the clock keeps the result independent of the time at which the test runs.
std::shared_ptr<ExpiredFilter> Expired(bool remove) {
  auto f = std::make_shared<ExpiredFilter>();
  f->remove = remove;
  f->clock = [] { return kNow; };
  return f;
}

std::shared_ptr<TombstoneFilter> Tombstones(bool disable) {
  auto f = std::make_shared<TombstoneFilter>();
  f->disable = disable;
  return f;
}

// The start time is second 1000, the exclusive bound for ReplaceExpired: an expiry of 999 is
// replaced and one of 1000 is kept.
std::shared_ptr<TTLFilter> TTL(TTLReplacementPolicy policy, uint32_t replacement) {
  auto f = std::make_shared<TTLFilter>();
  f->replacement_policy = policy;
  f->replacement = replacement;
  f->start_time = base::Time::Unix(1000, 0);
  return f;
}

std::shared_ptr<CompressionFilter> Compression(CompressionPolicy policy) {
  auto f = std::make_shared<CompressionFilter>();
  f->policy = policy;
  return f;
}

// A pattern that doesn't compile marks the test as failed but still gives a default filter, so
// callers can use the result without a null check.
std::shared_ptr<RegexFilter> Regex(std::string_view key, std::string_view val) {
  auto f = NewRegexFilter(key, val);
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : std::make_shared<RegexFilter>();
}

// One row of the table: a filter, the document sent into it and the expected outcome. An empty out
// with an empty error means the document is dropped silently; an empty out with a text means the
// filter fails.
struct FilterCase {
  std::string name;
  // A factory instead of a finished filter, so each row gets its own instance, built inside the
  // loop while the row's trace is active. The declared return type converts whatever smart pointer
  // a lambda gives to the common base.
  std::function<std::shared_ptr<BaseFilter>()> make;
  value::Document in;
  std::optional<value::Document> out;  // what reaches the sink; nullopt: dropped or failed
  std::string error;                   // the error's text, when the filter fails
};

TEST(Filters, DocumentCases) {
  // Marked as compressed although the bytes aren't valid snappy data, so a filter that has to
  // inflate the value fails. The key k1 shows up in the compression filter's error text.
  const value::Document corrupt = [] {
    value::Document d = Doc(DocumentTypeMutation, "k1", "\xff\xff\xff\xff");
    d.meta.data_type.Set(value::DataTypeCompressed);
    return d;
  }();
  // The expected text comes from the statistics themselves, which pins the filter to handing their
  // error on without adding to it. The assertion that follows makes sure it really is the error
  // for 11, since otherwise the table would expect the wrong text.
  const std::string seq_error = StatsWithSnapshot()->ValidSeqNo(0, 11).Message();
  ASSERT_NE(seq_error.find("invalid sequence number 11"), std::string::npos) << seq_error;
  // Gives the rows just the sequence number to vary: 5 and 10 are the inclusive ends of the
  // snapshot and 11 is the first number past it.
  auto seq = [](uint64_t s) {
    value::Document d = Doc(DocumentTypeMutation, "k");
    d.seq_no = s;
    return d;
  };

  // A {} in the fourth column is an empty optional, not a default document. Rows on both sides of
  // a limit belong together, such as kNow and kNow - 1 or 999 and 1000. The corrupt value is
  // paired with empty regex patterns to show that a compressed value is inflated even when there
  // is nothing to match.
  const std::vector<FilterCase> cases = {
      {"validation: first of the snapshot", [] { return NewValidationFilter(StatsWithSnapshot()); }, seq(5), seq(5), ""},
      {"validation: last of the snapshot", [] { return NewValidationFilter(StatsWithSnapshot()); }, seq(10), seq(10), ""},
      {"validation: past the snapshot", [] { return NewValidationFilter(StatsWithSnapshot()); }, seq(11), {}, seq_error},

      {"collection: mapped id", [] { return NewCollectionFilter({{8, 9}}); }, Doc(DocumentTypeMutation, "k"),
       WithCollection(Doc(DocumentTypeMutation, "k"), 9), ""},
      {"collection: id not in the map kept", [] { return NewCollectionFilter({{10, 11}}); },
       Doc(DocumentTypeMutation, "k"), Doc(DocumentTypeMutation, "k"), ""},

      {"expired: expiry is the current second", [] { return Expired(true); },
       Doc(DocumentTypeMutation, "k", "", kNow), Doc(DocumentTypeMutation, "k", "", kNow), ""},
      {"expired: one second earlier", [] { return Expired(true); }, Doc(DocumentTypeMutation, "k", "", kNow - 1), {}, ""},
      {"expired: no expiry", [] { return Expired(true); }, Doc(DocumentTypeMutation, "k"),
       Doc(DocumentTypeMutation, "k"), ""},
      {"expired: deletions too", [] { return Expired(true); }, Doc(DocumentTypeDeletion, "k", "", 1), {}, ""},
      {"expired: not removing", [] { return Expired(false); }, Doc(DocumentTypeMutation, "k", "", 1),
       Doc(DocumentTypeMutation, "k", "", 1), ""},

      {"tombstone: deletion dropped", [] { return Tombstones(true); }, Doc(DocumentTypeDeletion, "k"), {}, ""},
      {"tombstone: expiration dropped", [] { return Tombstones(true); }, Doc(DocumentTypeExpiration, "k"), {}, ""},
      {"tombstone: mutation passes", [] { return Tombstones(true); }, Doc(DocumentTypeMutation, "k"),
       Doc(DocumentTypeMutation, "k"), ""},
      {"tombstone: not disabled", [] { return Tombstones(false); }, Doc(DocumentTypeDeletion, "k"),
       Doc(DocumentTypeDeletion, "k"), ""},

      {"regex: key and value match", [] { return Regex("^user", "active"); },
       Doc(DocumentTypeMutation, "user1", R"({"state":"active"})"),
       Doc(DocumentTypeMutation, "user1", R"({"state":"active"})"), ""},
      {"regex: value does not match", [] { return Regex("^user", "active"); },
       Doc(DocumentTypeMutation, "user2", R"({"state":"gone"})"), {}, ""},
      {"regex: key does not match", [] { return Regex("^user", "active"); },
       Doc(DocumentTypeMutation, "admin1", "active"), {}, ""},
      {"regex: deletion judged by its key", [] { return Regex("^user", "active"); }, Doc(DocumentTypeDeletion, "user3"),
       Doc(DocumentTypeDeletion, "user3"), ""},
      {"regex: match anywhere in the key", [] { return Regex("er2", "active"); },
       Doc(DocumentTypeMutation, "user2", "active"), Doc(DocumentTypeMutation, "user2", "active"), ""},
      {"regex: compressed value matched inflated, forwarded compressed", [] { return Regex("^user", "active"); },
       Compressed(Doc(DocumentTypeMutation, "user1", "active" + kShrinkable)),
       Compressed(Doc(DocumentTypeMutation, "user1", "active" + kShrinkable)), ""},
      {"regex: compressed value that does not match", [] { return Regex("^user", "active"); },
       Compressed(Doc(DocumentTypeMutation, "user1", kShrinkable)), {}, ""},
      {"regex: corrupt compressed value", [] { return Regex("", ""); }, corrupt, {},
       "failed to temporarily inflate document value: snappy: corrupt input"},
      {"regex: empty patterns keep everything", [] { return Regex("", ""); }, Doc(DocumentTypeMutation, "x", "y"),
       Doc(DocumentTypeMutation, "x", "y"), ""},

      {"ttl: replace all with 0 clears the expiry", [] { return TTL(ReplaceAll, 0); },
       Doc(DocumentTypeMutation, "k", "", 5000), Doc(DocumentTypeMutation, "k", "", 0), ""},
      {"ttl: replace all leaves deletions", [] { return TTL(ReplaceAll, 0); }, Doc(DocumentTypeDeletion, "k", "", 5000),
       Doc(DocumentTypeDeletion, "k", "", 5000), ""},
      {"ttl: replace all sets an expiry", [] { return TTL(ReplaceAll, 7); }, Doc(DocumentTypeMutation, "k"),
       Doc(DocumentTypeMutation, "k", "", 7), ""},
      {"ttl: replace expired leaves no expiry", [] { return TTL(ReplaceExpired, 9000); }, Doc(DocumentTypeMutation, "k"),
       Doc(DocumentTypeMutation, "k"), ""},
      {"ttl: replace expired before the start", [] { return TTL(ReplaceExpired, 9000); },
       Doc(DocumentTypeMutation, "k", "", 999), Doc(DocumentTypeMutation, "k", "", 9000), ""},
      {"ttl: replace expired at the start", [] { return TTL(ReplaceExpired, 9000); },
       Doc(DocumentTypeMutation, "k", "", 1000), Doc(DocumentTypeMutation, "k", "", 1000), ""},
      {"ttl: unknown policy", [] { return TTL(5, 9000); }, Doc(DocumentTypeMutation, "k", "", 999),
       Doc(DocumentTypeMutation, "k", "", 999), ""},

      {"compression: compress", [] { return Compression(Compress); }, Doc(DocumentTypeMutation, "k", kShrinkable),
       Compressed(Doc(DocumentTypeMutation, "k", kShrinkable)), ""},
      {"compression: compress a deletion's value", [] { return Compression(Compress); },
       Doc(DocumentTypeDeletion, "k", kShrinkable), Compressed(Doc(DocumentTypeDeletion, "k", kShrinkable)), ""},
      {"compression: value snappy cannot shrink", [] { return Compression(Compress); }, Doc(DocumentTypeMutation, "k", "ab"),
       Doc(DocumentTypeMutation, "k", "ab"), ""},
      {"compression: already compressed", [] { return Compression(Compress); },
       Compressed(Doc(DocumentTypeMutation, "k", kShrinkable)), Compressed(Doc(DocumentTypeMutation, "k", kShrinkable)),
       ""},
      {"compression: uncompress", [] { return Compression(Uncompress); },
       Compressed(Doc(DocumentTypeMutation, "k", kShrinkable)), Doc(DocumentTypeMutation, "k", kShrinkable), ""},
      {"compression: uncompress an uncompressed value", [] { return Compression(Uncompress); },
       Doc(DocumentTypeMutation, "k", "ab"), Doc(DocumentTypeMutation, "k", "ab"), ""},
      {"compression: uncompress corrupt data", [] { return Compression(Uncompress); }, corrupt, {},
       "failed to inflate/compress document with key '<ud>k1</ud>': snappy: corrupt input"},
      {"compression: unknown policy", [] { return Compression(2); }, Doc(DocumentTypeMutation, "k", kShrinkable),
       Doc(DocumentTypeMutation, "k", kShrinkable), ""},
  };

  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallbacks sink;
    std::shared_ptr<BaseFilter> filter = c.make();
    filter->SetNext(&sink);
    // The row is const, so the filter gets a mutable copy that it may change in place.
    value::Document doc = c.in;
    base::Error err = filter->Document(0, doc);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    std::vector<RecordingCallbacks::Call> calls = sink.Calls();
    // Covers dropped and failed documents alike; the error comparison above has already told them
    // apart.
    if (!c.out) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    // Guards the index below. A failed ASSERT leaves the whole test, so the remaining rows don't
    // run after it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].vb, 0);
    const value::Document& got = calls[0].document;
    EXPECT_EQ(got.type, c.out->type);
    EXPECT_EQ(got.collection_id, c.out->collection_id);
    EXPECT_EQ(got.key, c.out->key);
    EXPECT_EQ(got.value, c.out->value);
    EXPECT_EQ(got.meta, c.out->meta);
  }
}

// Every filter passes all but its own operations through, with their arguments and results.
TEST(Filters, PassEverythingElseThrough) {
  // The settings are chosen to act on documents: the regex matches neither the key "user" nor the
  // value "x" used below. If a filter applied its document rule to ChecksumFailed, that call would
  // be missing from the sink.
  const std::vector<std::function<std::shared_ptr<BaseFilter>()>> makers = {
      [] { return NewValidationFilter(StatsWithSnapshot()); },
      [] { return NewCollectionFilter({{8, 9}}); },
      [] { return Expired(true); },
      [] { return Tombstones(true); },
      [] { return Regex("^nothing$", "^nothing$"); },
      [] { return TTL(ReplaceAll, 0); },
      [] { return Compression(Compress); },
  };
  const base::Error failure = base::Error::New("sink failure");
  for (const auto& make : makers) {
    std::shared_ptr<BaseFilter> filter = make();
    // The type is looked up at run time through the base reference, so a failure names the
    // concrete filter.
    SCOPED_TRACE(typeid(*filter).name());
    RecordingCallbacks sink;
    sink.SetPriorities({{3, 2}, {4, 1}});
    filter->SetNext(&sink);

    const value::Document doc = Doc(DocumentTypeMutation, "user", "x");
    const value::FailoverLog log = [] {
      value::FailoverLog l;
      l.push_back({1, 99});
      return l;
    }();
    // The optional third number is set here, unlike in the other tests, so the comparison of
    // snapshots shows that it is forwarded too.
    const value::Snapshot marker{10, 20, 15};  // follows [5, 10]
    auto stats = value::NewBucketStats("s", "t", {});

    // An Error converts to true when there is an error, so EXPECT_FALSE means success here.
    // Results that carry a value, such as the one from GetVBPriorities, work the other way round
    // and are true on success.
    EXPECT_FALSE(filter->OpenVBuckets({0, 3}));
    EXPECT_FALSE(filter->SnapshotMarker(0, marker));
    EXPECT_FALSE(filter->FailoverLog(0, log));
    EXPECT_FALSE(filter->ChecksumFailed(0, doc));
    EXPECT_FALSE(filter->CloseVBuckets({0, 3}));
    auto priorities = filter->GetVBPriorities();
    ASSERT_TRUE(priorities);
    EXPECT_EQ(*priorities, (value::VBucketPriorities{{3, 2}, {4, 1}}));
    filter->SetBucketStats(stats);
    EXPECT_FALSE(filter->Close());

    std::vector<RecordingCallbacks::Call> calls = sink.Calls();
    EXPECT_EQ(sink.Ops(), (std::vector<std::string>{"OpenVBuckets", "SnapshotMarker", "FailoverLog", "ChecksumFailed",
                                                    "CloseVBuckets", "GetVBPriorities", "SetBucketStats", "Close"}));
    // The indices below follow the order of the calls above, so a call added in between shifts
    // them. Index 5, GetVBPriorities, is left out because its result was compared directly.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0].vbs, (std::vector<uint16_t>{0, 3}));
    EXPECT_EQ(calls[1].snapshot, marker);
    EXPECT_EQ(calls[2].log, log);
    EXPECT_EQ(calls[3].document.key, doc.key);
    EXPECT_EQ(calls[4].vbs, (std::vector<uint16_t>{0, 3}));
    EXPECT_EQ(calls[6].stats, stats);

    // Second round: the sink now refuses these operations, and the same error has to come back
    // through the filter.
    for (const char* op : {"OpenVBuckets", "SnapshotMarker", "FailoverLog", "ChecksumFailed", "CloseVBuckets",
                           "GetVBPriorities", "Close", "Document"})
      sink.FailWith(op, failure);
    EXPECT_TRUE(base::Is(filter->OpenVBuckets({1}), failure));
    // This sink wasn't told to record markers, so sending the same marker again doesn't make it
    // collide with a snapshot left by the first round.
    EXPECT_TRUE(base::Is(filter->SnapshotMarker(0, marker), failure));
    EXPECT_TRUE(base::Is(filter->FailoverLog(0, log), failure));
    EXPECT_TRUE(base::Is(filter->ChecksumFailed(0, doc), failure));
    EXPECT_TRUE(base::Is(filter->CloseVBuckets({1}), failure));
    auto failed = filter->GetVBPriorities();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(base::Is(failed.error(), failure));
    EXPECT_TRUE(base::Is(filter->Close(), failure));
  }
}

// A filter with no map set forwards the document, so the error can only come from the sink.
// Comparing the text as well as the identity shows that nothing was added to it on the way back.
TEST(Filters, DownstreamDocumentErrorsComeBackUnchanged) {
  RecordingCallbacks sink;
  const base::Error failure = base::Error::New("queue closed");
  sink.FailWith("Document", failure);
  CollectionFilter filter;
  filter.SetNext(&sink);
  value::Document doc = Doc(DocumentTypeMutation, "k");
  base::Error err = filter.Document(0, doc);
  EXPECT_TRUE(base::Is(err, failure));
  EXPECT_EQ(err.Message(), "queue closed");
}

// The sink records each accepted marker as the vBucket's latest, and the validation filter
// checks every marker and document against the latest one before the sink sees it.
TEST(Filters, ValidationFollowsTheSnapshotsTheSinkRecorded) {
  auto stats = value::NewBucketStats("b", "b", {});
  RecordingCallbacks sink;
  // Filter and sink have to share this one statistics object. The sink writes accepted markers to
  // it and the filter reads them from it, so without this link the documents below would be
  // checked against no snapshot.
  sink.RecordMarkersIn(stats);
  std::unique_ptr<ValidationFilter> filter = NewValidationFilter(stats);
  filter->SetNext(&sink);

  value::Document doc = Doc(DocumentTypeMutation, "k");
  EXPECT_FALSE(filter->SnapshotMarker(0, {1, 10, std::nullopt}));
  doc.seq_no = 10;
  EXPECT_FALSE(filter->Document(0, doc));

  // Rejected before it reaches the sink, so it isn't recorded and [1, 10] stays the latest
  // snapshot. That is also why asking the statistics again gives the same message.
  base::Error bad = filter->SnapshotMarker(0, {5, 8, std::nullopt});  // starts inside [1, 10], ends before it
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), stats->ValidSnapshotMarker(0, {5, 8, std::nullopt}).Message());
  EXPECT_NE(bad.Message().find("snapshot marker for vBucket 0 isn't valid"), std::string::npos) << bad.Message();

  // The same number is tried twice: 12 fails while [1, 10] is the latest snapshot and passes once
  // [11, 20] has been recorded.
  doc.seq_no = 12;
  EXPECT_TRUE(filter->Document(0, doc));  // beyond [1, 10]
  EXPECT_FALSE(filter->SnapshotMarker(0, {11, 20, std::nullopt}));
  EXPECT_FALSE(filter->Document(0, doc));

  // Six operations went in and four came out: the bad marker and the first attempt with 12 are
  // absent.
  EXPECT_EQ(sink.Ops(), (std::vector<std::string>{"SnapshotMarker", "Document", "SnapshotMarker", "Document"}));
}

// Walks the chain from its head to the sink, naming each element.
std::vector<std::string> ChainOf(const Pipeline& p, const Callbacks& sink) {
  std::vector<std::string> names;
  const Callbacks* c = &p.Head();
  while (c != &sink) {
    const auto* f = dynamic_cast<const BaseFilter*>(c);
    if (f == nullptr) return {"not a filter"};
    if (dynamic_cast<const ValidationFilter*>(f)) names.push_back("validation");
    else if (dynamic_cast<const CollectionFilter*>(f)) names.push_back("collection");
    else if (dynamic_cast<const ExpiredFilter*>(f)) names.push_back("expired");
    else if (dynamic_cast<const TombstoneFilter*>(f)) names.push_back("tombstone");
    else if (dynamic_cast<const RegexFilter*>(f)) names.push_back("regex");
    else if (dynamic_cast<const TTLFilter*>(f)) names.push_back("ttl");
    else if (dynamic_cast<const CompressionFilter*>(f)) names.push_back("compression");
    c = f->Next();
    // The chain ended before reaching the sink. Checking here keeps this apart from an element of
    // another type, because a dynamic_cast of null gives null as well.
    if (c == nullptr) return {"unlinked"};
  }
  return names;
}

// Compares addresses: with no statistics, no configured filters and either no map or an empty one,
// no element is put in front of the sink.
TEST(ConstructPipeline, WithNothingToAddIsTheSinkItself) {
  RecordingCallbacks sink;
  Pipeline none = ConstructPipeline(sink, nullptr, nullptr, {});
  EXPECT_EQ(&none.Head(), &sink);
  const value::collections::CollectionFilter empty;
  Pipeline empty_map = ConstructPipeline(sink, nullptr, &empty, {});
  EXPECT_EQ(&empty_map.Head(), &sink);
}

TEST(ConstructPipeline, LinksTheFixedOrderAndRelinksTheRecordsOnRebuild) {
  RecordingCallbacks sink;
  auto expired = Expired(true);
  auto tombstone = Tombstones(true);
  auto regex = Regex("^user", "");
  auto ttl = TTL(ReplaceAll, 0);
  auto compression = Compression(Uncompress);
  // Holds plain pointers, so the shared pointers above remain the owners and must outlive the
  // pipelines built from them. The fields are listed from compression to expired, the reverse of
  // the order in which documents pass the filters.
  const ConfiguredFilters all{compression.get(), ttl.get(), regex.get(), tombstone.get(), expired.get()};
  const value::collections::CollectionFilter map{{8, 9}};
  const std::vector<std::string> order = {"validation", "collection", "expired", "tombstone",
                                          "regex",      "ttl",        "compression"};

  {
    Pipeline p = ConstructPipeline(sink, StatsWithSnapshot(), &map, all);
    EXPECT_EQ(ChainOf(p, sink), order);
    // A compressed, expiring mutation comes out mapped, without expiry and inflated.
    value::Document doc = Compressed(Doc(DocumentTypeMutation, "user1", kShrinkable, kNow + 5000));
    // Traced through the chain: 7 is inside [5, 10], collection 8 becomes 9, the expiry 1'005'000
    // is after the clock's 1'000'000, user1 matches ^user, the expiry is set to 0 and the value is
    // inflated last.
    EXPECT_FALSE(p.Head().Document(0, doc));
    // Its key matches the regex and it has no expiry, so the tombstone filter is what removes it.
    // A dropped document still returns no error.
    value::Document dropped = Doc(DocumentTypeDeletion, "user2");
    EXPECT_FALSE(p.Head().Document(0, dropped));
    auto calls = sink.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].document.collection_id, 9u);
    EXPECT_EQ(calls[0].document.meta.expiry, 0u);
    EXPECT_EQ(calls[0].document.value, Bytes(kShrinkable));
  }
  // The records outlive the chain but no longer point into it.
  EXPECT_EQ(expired->Next(), nullptr);
  EXPECT_EQ(compression->Next(), nullptr);

  RecordingCallbacks second;
  // The same records serve again with another sink. Without statistics and map there is no
  // validation or collection step, so the first configured filter becomes the head.
  Pipeline again = ConstructPipeline(second, nullptr, nullptr, all);
  EXPECT_EQ(&again.Head(), expired.get());
  EXPECT_EQ(ChainOf(again, second), (std::vector<std::string>{"expired", "tombstone", "regex", "ttl", "compression"}));
  EXPECT_EQ(compression->Next(), &second);

  // A record has one next pointer and so can belong to one chain at a time. Building this pipeline
  // links ttl straight to the sink and thereby changes the chain of again, which must not be used
  // from here on.
  Pipeline only_ttl = [&] {
    TTLFilter* t = ttl.get();
    return ConstructPipeline(second, nullptr, nullptr, {.ttl = t});
  }();
  EXPECT_EQ(&only_ttl.Head(), ttl.get());
  EXPECT_EQ(ttl->Next(), &second);
}

// Writes v, decodes the text into a fresh value and writes that again: both must be golden.
template <class T>
void ExpectGolden(const T& v, std::string_view golden) {
  auto text = base::Marshal(v);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, golden);
  T decoded;
  auto r = base::Unmarshal(golden, decoded);
  ASSERT_TRUE(r) << r.error().Message();
  auto again = base::Marshal(decoded);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, golden);
}

TEST(FilterJSON, GoldensEmptyAndSet) {
  // Expired also sets a clock, yet only Remove appears in the text: the clock isn't part of the
  // stored form.
  ExpectGolden(ExpiredFilter{}, R"({"Remove":false})");
  ExpectGolden(*Expired(true), R"({"Remove":true})");
  ExpectGolden(TombstoneFilter{}, R"({"Disable":false})");
  ExpectGolden(*Tombstones(true), R"({"Disable":true})");
  ExpectGolden(CompressionFilter{}, R"({"policy":0})");
  ExpectGolden(*Compression(Uncompress), R"({"policy":1})");
  ExpectGolden(RegexFilter{}, R"({"key_filter":"","value_filter":""})");
  // JSON escaping applies on top of the pattern: the single backslash of \d is written doubled and
  // the quotes get a backslash.
  ExpectGolden(*Regex(R"(^user\d+)", R"("active":true)"), R"({"key_filter":"^user\\d+","value_filter":"\"active\":true"})");
  // An unset start time is written as year 1, not as the Unix epoch of 1970.
  ExpectGolden(TTLFilter{}, R"({"replacement_policy":0,"replacement":0,"start_time":"0001-01-01T00:00:00Z"})");

  TTLFilter whole;
  whole.replacement_policy = ReplaceExpired;
  whole.replacement = 3600;
  whole.start_time = base::Time::Date(2024, 5, 6, 7, 8, 9);
  ExpectGolden(whole, R"({"replacement_policy":1,"replacement":3600,"start_time":"2024-05-06T07:08:09Z"})");
  TTLFilter fraction = whole;
  // 05:08:09.5 UTC shown at an offset of 7200 seconds is 07:08:09.5+02:00. The half second is
  // written as .5 without trailing zeros, and the offset has to survive decoding for the second
  // text to match.
  fraction.start_time = base::Time::Date(2024, 5, 6, 5, 8, 9, 500'000'000).In(2 * 3600);
  ExpectGolden(fraction, R"({"replacement_policy":1,"replacement":3600,"start_time":"2024-05-06T07:08:09.5+02:00"})");
}

TEST(FilterJSON, DecodedFiltersBehaveAsWritten) {
  RegexFilter regex;
  // Decoding has to compile the patterns as well as store their text. Both keys below match ^user,
  // so it is the decoded value pattern that drops "idle".
  ASSERT_TRUE(base::Unmarshal(R"({"key_filter":"^user","value_filter":"active"})", regex));
  RecordingCallbacks sink;
  regex.SetNext(&sink);
  value::Document keep = Doc(DocumentTypeMutation, "user1", "active");
  value::Document drop = Doc(DocumentTypeMutation, "user2", "idle");
  EXPECT_FALSE(regex.Document(0, keep));
  EXPECT_FALSE(regex.Document(0, drop));
  EXPECT_EQ(sink.Calls().size(), 1u);

  TTLFilter ttl;
  // 16 minutes and 40 seconds after the epoch are 16 * 60 + 40 = 1000 seconds.
  ASSERT_TRUE(base::Unmarshal(R"({"replacement_policy":1,"replacement":5,"start_time":"1970-01-01T00:16:40Z"})", ttl));
  EXPECT_EQ(ttl.start_time.Unix(), 1000);
  EXPECT_EQ(ttl.replacement_policy, ReplaceExpired);
  EXPECT_EQ(ttl.replacement, 5u);
}

TEST(FilterJSON, DecodingFailures) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The third row has two bad patterns and expects the key's error, which fixes the order of
  // compilation. The last row is cut off JSON, so its error comes from the parser and has no
  // compile prefix.
  const std::vector<Case> cases = {
      {R"({"key_filter":"(","value_filter":""})", "failed to compile key filter regex, missing ): ("},
      {R"({"key_filter":"","value_filter":"a["})", "failed to compile value filter regex, missing ]: ["},
      {R"({"key_filter":"(","value_filter":"["})", "failed to compile key filter regex, missing ): ("},
      {R"({"key_filter":)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    RegexFilter f;
    auto r = base::Unmarshal(c.json, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(r.error().Causes().empty());  // the compiler's message is text, not a cause
    // Holds as well for the row in which only the value pattern is bad.
    EXPECT_EQ(f.key_regex, nullptr);
  }

  // Neither a number nor a string that isn't a timestamp is accepted as a start time.
  TTLFilter ttl;
  EXPECT_FALSE(base::Unmarshal(R"({"start_time":12})", ttl));
  EXPECT_FALSE(base::Unmarshal(R"({"start_time":"yesterday"})", ttl));
}

// One chain shared by tasks that each stream their own vBuckets, as the source drives it.
TEST(Filters, OneChainServesManyTasks) {
  constexpr int kTasks = 8;
  constexpr int kVBucketsPerTask = 8;
  constexpr uint64_t kDocs = 50;
  auto stats = value::NewBucketStats("b", "b", {});
  RecordingCallbacks sink;
  // Lets a marker sent by a task become the snapshot against which the validation filter checks
  // that task's documents.
  sink.RecordMarkersIn(stats);
  auto expired = Expired(true);
  auto tombstone = Tombstones(false);
  auto regex = Regex("^user", "active");
  auto ttl = TTL(ReplaceAll, 0);
  auto compression = Compression(Compress);
  const value::collections::CollectionFilter map{{8, 9}};
  Pipeline p = ConstructPipeline(sink, stats, &map,
                                 {compression.get(), ttl.get(), regex.get(), tombstone.get(), expired.get()});
  Callbacks& head = p.Head();

  std::vector<std::thread> tasks;
  // Sized before the threads start, with one slot per task, so the tasks write to separate
  // elements without a lock and the vector doesn't move. The slots are read after the join.
  std::vector<base::Error> errors(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    // The task number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and stays alive since the threads are joined before the test ends.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kVBucketsPerTask; ++i) {
        // Gives each task its own range, for example task 2 with i = 3 streams vBucket 19. No two
        // tasks share a vBucket, so marker and documents arrive in order within each one.
        const auto vb = static_cast<uint16_t>(t * kVBucketsPerTask + i);
        base::Error err = head.OpenVBuckets({vb});
        // Has to come before the documents, whose numbers 1 to 50 are checked against this
        // snapshot.
        if (!err) err = head.SnapshotMarker(vb, {1, kDocs, std::nullopt});
        for (uint64_t s = 1; s <= kDocs && !err; ++s) {
          // Every other document matches; compressed and uncompressed values alternate.
          value::Document d = Doc(DocumentTypeMutation, s % 2 ? "user" : "admin", "active" + kShrinkable, kNow + 5000);
          d.seq_no = s;
          // Picks 1, 5, 9 and so on, which are all odd and so have the matching key "user". Of the
          // 25 matching documents 13 go in compressed and 12 uncompressed, and all should come out
          // compressed.
          if (s % 4 == 1) d = Compressed(std::move(d));
          err = head.Document(vb, d);
        }
        if (!err) err = head.CloseVBuckets({vb});
        if (err) {
          errors[static_cast<std::size_t>(t)] = err;
          return;
        }
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  for (const base::Error& e : errors) EXPECT_FALSE(e) << e.Message();

  std::map<uint16_t, uint64_t> per_vb;
  for (const RecordingCallbacks::Call& c : sink.Calls()) {
    // The sink has recorded the open, marker and close calls too.
    if (c.op != "Document") continue;
    ++per_vb[c.vb];
    EXPECT_EQ(c.document.collection_id, 9u);
    EXPECT_EQ(c.document.meta.expiry, 0u);
    EXPECT_TRUE(c.document.meta.data_type.Has(value::DataTypeCompressed));
  }
  // 8 * 8 = 64 vBuckets. A vBucket with no documents has no entry in the map and would escape the
  // loop below, so the size is checked first.
  ASSERT_EQ(per_vb.size(), static_cast<std::size_t>(kTasks * kVBucketsPerTask));
  // Half of the 50 documents have the key "admin" and are dropped by the regex, which leaves 25.
  for (const auto& [vb, n] : per_vb) EXPECT_EQ(n, kDocs / 2) << vb;
}

}  // namespace
}  // namespace backup::plan::services::data
