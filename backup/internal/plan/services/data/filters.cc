/*
 * Implements the filters of the document stream and links them into one chain. Each filter either
 * changes a document in place, drops it by returning success without forwarding, or stops the
 * stream with an error; whatever remains goes on through BaseFilter to the next element.
 * ConstructPipeline links from the sink backwards, so the filter added last sees a document first.
 * The configured filters are borrowed: the chain sets their next pointers and clears them on
 * destruction, whereas the collection and validation filters belong to the chain.
 */
#include "backup/internal/plan/services/data/filters.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "plumelog/plumelog.h"

namespace backup::plan::services::data {

base::Error UnimplementedCallbacks::ChecksumFailed(uint16_t, const value::Document&) { return {}; }
base::Error UnimplementedCallbacks::Close() { return {}; }
base::Error UnimplementedCallbacks::CloseVBuckets(const std::vector<uint16_t>&) { return {}; }
base::Error UnimplementedCallbacks::Document(uint16_t, value::Document&) { return {}; }
base::Error UnimplementedCallbacks::FailoverLog(uint16_t, const value::FailoverLog&) { return {}; }
// The braces give a successful result holding an empty map, not an error.
base::Result<value::VBucketPriorities> UnimplementedCallbacks::GetVBPriorities() { return {}; }
base::Error UnimplementedCallbacks::OpenVBuckets(const std::vector<uint16_t>&) { return {}; }
void UnimplementedCallbacks::SetBucketStats(std::shared_ptr<value::BucketStats>) {}
base::Error UnimplementedCallbacks::SnapshotMarker(uint16_t, const value::Snapshot&) { return {}; }

base::Error BaseFilter::ChecksumFailed(uint16_t vb, const value::Document& document) {
  return next_->ChecksumFailed(vb, document);
}
base::Error BaseFilter::Close() { return next_->Close(); }
base::Error BaseFilter::CloseVBuckets(const std::vector<uint16_t>& vbs) { return next_->CloseVBuckets(vbs); }
base::Error BaseFilter::Document(uint16_t vb, value::Document& document) { return next_->Document(vb, document); }
base::Error BaseFilter::FailoverLog(uint16_t vb, const value::FailoverLog& log) { return next_->FailoverLog(vb, log); }
base::Result<value::VBucketPriorities> BaseFilter::GetVBPriorities() { return next_->GetVBPriorities(); }
base::Error BaseFilter::OpenVBuckets(const std::vector<uint16_t>& vbs) { return next_->OpenVBuckets(vbs); }
void BaseFilter::SetBucketStats(std::shared_ptr<value::BucketStats> stats) { next_->SetBucketStats(std::move(stats)); }
base::Error BaseFilter::SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) {
  return next_->SnapshotMarker(vb, snapshot);
}

base::Error ValidationFilter::Document(uint16_t vb, value::Document& document) {
  if (base::Error err = stats->ValidSeqNo(vb, document.seq_no)) return err;
  // The qualified name calls the forwarding version directly. An unqualified Document(vb,
  // document) would call this override again and never return.
  return BaseFilter::Document(vb, document);
}

base::Error ValidationFilter::SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) {
  if (base::Error err = stats->ValidSnapshotMarker(vb, snapshot)) return err;
  return BaseFilter::SnapshotMarker(vb, snapshot);
}

std::unique_ptr<ValidationFilter> NewValidationFilter(std::shared_ptr<value::BucketStats> stats) {
  auto f = std::make_unique<ValidationFilter>();
  f->stats = std::move(stats);
  return f;
}

base::Error CollectionFilter::Document(uint16_t vb, value::Document& document) {
  // One lookup per document, so mappings are not chained: with 8 to 9 and 9 to 10 in the map, a
  // document in 8 ends up in 9.
  if (auto it = filter.find(document.collection_id); it != filter.end()) document.collection_id = it->second;
  return BaseFilter::Document(vb, document);
}

std::unique_ptr<CollectionFilter> NewCollectionFilter(value::collections::CollectionFilter filter) {
  auto f = std::make_unique<CollectionFilter>();
  f->filter = std::move(filter);
  return f;
}

base::Error ExpiredFilter::Document(uint16_t vb, value::Document& document) {
  // An expiry of zero means that the document does not expire, so it must be excluded before the
  // comparison, where it would count as long past.
  if (remove && document.meta.expiry != 0) {
    const int64_t now = clock ? clock() : static_cast<int64_t>(std::time(nullptr));
    // The comparison is strict: at second 1000 an expiry of 999 is dropped and one of 1000 still
    // passes. The empty error reports success, so the source carries on with the next document.
    if (document.meta.expiry < static_cast<uint32_t>(now)) return {};
  }
  return BaseFilter::Document(vb, document);
}

base::Error TombstoneFilter::Document(uint16_t vb, value::Document& document) {
  if (disable && document.Deleted()) return {};
  return BaseFilter::Document(vb, document);
}

namespace {

bool Matches(const std::shared_ptr<const re2::RE2>& re, std::span<const uint8_t> bytes) {
  if (!re) return true;
  // The piece is a view of the bytes with an explicit length, so nothing is copied and a zero byte
  // inside a key or value does not end the match.
  return re2::RE2::PartialMatch(re2::StringPiece(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *re);
}

// Errors are ours to report, not RE2's to log.
base::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern, std::string_view which) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // RE2 reports a bad pattern through ok() and not by throwing, so without this check an unusable
  // expression would be stored.
  if (!re->ok()) return std::unexpected(base::Error::New(fmt::format("failed to compile {} filter regex, {}", which, re->error())));
  return re;
}

// The wire forms of the records that write themselves.
struct RegexFilterJSON {
  std::string key_filter;
  std::string value_filter;

  static constexpr std::string_view kGoName = "data.RegexFilter";
  static constexpr auto kFields = std::make_tuple(base::F("KeyFilter", &RegexFilterJSON::key_filter, "key_filter"),
                                                  base::F("ValueFilter", &RegexFilterJSON::value_filter, "value_filter"));
};

struct TTLFilterJSON {
  int replacement_policy = 0;
  uint32_t replacement = 0;
  // Kept as undecoded text so that UnmarshalJSON can tell a missing or null time from a string.
  base::RawMessage start_time;

  static constexpr std::string_view kGoName = "data.TTLFilter";
  static constexpr auto kFields =
      std::make_tuple(base::F("ReplacementPolicy", &TTLFilterJSON::replacement_policy, "replacement_policy"),
                      base::F("Replacement", &TTLFilterJSON::replacement, "replacement"),
                      base::F("StartTime", &TTLFilterJSON::start_time, "start_time"));
};

}  // namespace

base::Error RegexFilter::Document(uint16_t vb, value::Document& document) {
  // The key is tested first, so a document rejected by its key never costs an inflation of its
  // value.
  if (!Matches(key_regex, document.key)) return {};
  if (document.type == value::DocumentTypeMutation && value_regex) {
    if (document.meta.data_type.Has(value::DataTypeCompressed)) {
      // Works on a separate inflated copy; the document goes on in its compressed form. A value
      // that can't be inflated stops the stream rather than being dropped unnoticed.
      auto inflated = document.Tempflate();
      if (!inflated) return base::Errorf("failed to temporarily inflate document value: {}", inflated.error());
      if (!Matches(value_regex, *inflated)) return {};
    } else if (!Matches(value_regex, document.value)) {  // no copy needed
      return {};
    }
  }
  return BaseFilter::Document(vb, document);
}

std::string RegexFilter::KeyPattern() const { return key_regex ? key_regex->pattern() : std::string(); }
std::string RegexFilter::ValuePattern() const { return value_regex ? value_regex->pattern() : std::string(); }

void RegexFilter::MarshalJSON(base::JsonWriter& w) const {
  base::MarshalTo(w, RegexFilterJSON{KeyPattern(), ValuePattern()});
}

base::Result<void> RegexFilter::UnmarshalJSON(std::string_view raw) {
  RegexFilterJSON wire;
  if (auto r = base::Unmarshal(raw, wire); !r) return r;
  // Both patterns are compiled before either member is replaced, so a bad value pattern can't
  // leave a new key expression beside the old value expression. A missing key decodes as an empty
  // pattern, which matches everything, and does not keep the current expression.
  auto compiled = NewRegexFilter(wire.key_filter, wire.value_filter);
  if (!compiled) return std::unexpected(compiled.error());
  key_regex = std::move((*compiled)->key_regex);
  value_regex = std::move((*compiled)->value_regex);
  return {};
}

base::Result<std::shared_ptr<RegexFilter>> NewRegexFilter(std::string_view key_pattern,
                                                          std::string_view value_pattern) {
  auto key = CompilePattern(key_pattern, "key");
  if (!key) return std::unexpected(key.error());
  auto val = CompilePattern(value_pattern, "value");
  if (!val) return std::unexpected(val.error());
  auto f = std::make_shared<RegexFilter>();
  f->key_regex = std::move(*key);
  f->value_regex = std::move(*val);
  return f;
}

base::Error TTLFilter::Document(uint16_t vb, value::Document& document) {
  if (document.type == value::DocumentTypeMutation) {
    uint32_t& expiry = document.meta.expiry;
    if (replacement_policy == ReplaceAll) {
      expiry = replacement;
    } else if (replacement_policy == ReplaceExpired && expiry != 0 &&
               expiry < static_cast<uint32_t>(start_time.Unix())) {
      expiry = replacement;
    }
  }
  return BaseFilter::Document(vb, document);
}

void TTLFilter::MarshalJSON(base::JsonWriter& w) const {
  base::MarshalTo(w, TTLFilterJSON{replacement_policy, replacement, base::RawMessage{start_time.MarshalJSON()}});
}

base::Result<void> TTLFilter::UnmarshalJSON(std::string_view raw) {
  // Starts from the current settings, so a key missing from the JSON keeps its value.
  TTLFilterJSON wire{replacement_policy, replacement, {}};
  if (auto r = base::Unmarshal(raw, wire); !r) return r;
  base::Time start = start_time;
  // A time is a JSON string; null (or no key) keeps the current one.
  if (!wire.start_time.bytes.empty() && wire.start_time.bytes != "null") {
    std::string text;
    if (wire.start_time.bytes.front() != '"' || !base::Unmarshal(wire.start_time.bytes, text))
      return std::unexpected(base::Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    auto parsed = base::ParseTime(base::kRFC3339, text);
    if (!parsed) return std::unexpected(parsed.error());
    start = *parsed;
  }
  // Assigned only once everything has been decoded, so a bad start time leaves all three settings
  // unchanged.
  replacement_policy = wire.replacement_policy;
  replacement = wire.replacement;
  start_time = start;
  return {};
}

base::Error CompressionFilter::Document(uint16_t vb, value::Document& document) {
  // Starts out as success, so a policy that is neither of the two skips both branches and the
  // document is forwarded as it is.
  base::Result<void> done;
  if (policy == Compress) {
    done = document.Compress();
  } else if (policy == Uncompress) {
    done = document.Inflate();
  }
  if (!done)
    return base::Errorf("failed to inflate/compress document with key '{}': {}",
                        plumelog::Tag(plumelog::UserData, std::span<const uint8_t>(document.key)), done.error());
  return BaseFilter::Document(vb, document);
}

// Moving the owning pointers doesn't move the filters themselves, so head_ and the links between
// them stay valid. The borrowed list must be left empty, or the destructor of the moved-from
// pipeline would unlink filters that the new one is using.
Pipeline::Pipeline(Pipeline&& other) noexcept
    : head_(other.head_),
      collection_(std::move(other.collection_)),
      validation_(std::move(other.validation_)),
      configured_(std::exchange(other.configured_, {})) {}

Pipeline::~Pipeline() {
  for (BaseFilter* f : configured_) f->SetNext(nullptr);
}

void Pipeline::Link(BaseFilter& filter) {
  filter.SetNext(head_);
  head_ = &filter;
}

Pipeline ConstructPipeline(Callbacks& callbacks, std::shared_ptr<value::BucketStats> stats,
                           const value::collections::CollectionFilter* collection_filter,
                           const ConfiguredFilters& filters) {
  Pipeline p(callbacks);
  // Linked from the sink end, so the order is the reverse of a document's path. With TTL and
  // expired configured, TTL is linked to the sink and expired to TTL; a document is then judged by
  // its original expiry before TTL can rewrite it.
  for (BaseFilter* f : std::initializer_list<BaseFilter*>{filters.compression, filters.ttl, filters.regex,
                                                          filters.tombstone, filters.expired}) {
    if (f == nullptr) continue;
    p.Link(*f);
    p.configured_.push_back(f);
  }
  if (collection_filter != nullptr && !collection_filter->empty()) {
    // Takes a copy of the map, so the chain doesn't depend on the caller's map staying alive.
    p.collection_ = NewCollectionFilter(*collection_filter);
    p.Link(*p.collection_);
  }
  // Linked last so that it checks every document and snapshot marker as the source sent them,
  // including documents that a later filter drops.
  if (stats) {
    p.validation_ = NewValidationFilter(std::move(stats));
    p.Link(*p.validation_);
  }
  return p;
}

}  // namespace backup::plan::services::data
