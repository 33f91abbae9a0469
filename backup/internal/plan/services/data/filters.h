// The document stream of a bucket's data transfer and the filters placed in it.
//
// A source drives a Callbacks with a bucket's documents; the sink's own Callbacks (the cluster
// writer) ends the stream. In front of it the key-value step links a chain of filters, each a
// Callbacks that looks at, rewrites or drops documents and forwards everything else unchanged to
// the next one. ConstructPipeline links them in the one fixed order, so a document passes the
// validation, collection, expired, tombstone, regex, TTL and compression filters in that order
// before it reaches the sink.
//
// Errors: any error an operation returns, a filter's own or one from further down the chain,
// goes back to the source unchanged and ends the bucket's stream. Dropping a document is not an
// error and leaves no trace in the statistics.
//
// Stored form: the five optional filters are settings of the transfer and are written into the
// key-value record of the saved plan; each writes and reads exactly the JSON object below, and
// decoding that object and writing it again gives the same bytes. The link to the next element
// is never written.
//   ExpiredFilter     {"Remove": bool}
//   TombstoneFilter   {"Disable": bool}
//   RegexFilter       {"key_filter": text, "value_filter": text}   (the two pattern texts)
//   TTLFilter         {"replacement_policy": n, "replacement": n, "start_time": RFC 3339 time}
//   CompressionFilter {"policy": n}
// "start_time" carries fractional seconds only when they are non-zero, and its zone offset.
//
// Thread safety: a chain is built and linked on the plan's task before streaming starts, and is
// then called from several of the source's tasks at once, each streaming one vBucket at a time,
// so all operations of one vBucket come in order from one task. Filters keep nothing that
// changes while streaming: their maps, expressions, policies and times are read-only, the
// document passed in belongs to the calling task and is changed in place, and the validation
// filter reads only the statistics of the calling task's vBucket. Implementations of Callbacks
// must allow the same.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/value/collections/filter.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/failover.h"
#include "backup/internal/value/snapshot.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/time.h"

namespace re2 {
class RE2;
}

namespace backup::plan::services::data {

// The document stream of one bucket, operations in their fixed order. An error returned by any
// operation ends the stream.
class Callbacks {
 public:
  virtual ~Callbacks() = default;

  // A document of vb failed its checksum and is not transferred; the receiver counts or reports it.
  virtual base::Error ChecksumFailed(uint16_t vb, const value::Document& document) = 0;
  // The whole stream of the bucket has ended: flush and release everything.
  virtual base::Error Close() = 0;
  // The streams of these vBuckets have ended.
  virtual base::Error CloseVBuckets(const std::vector<uint16_t>& vbs) = 0;
  // One mutation, deletion or expiration of vb; the receiver may change the document.
  virtual base::Error Document(uint16_t vb, value::Document& document) = 0;
  virtual base::Error FailoverLog(uint16_t vb, const value::FailoverLog& log) = 0;
  // Asked before streaming: higher priority streams first; a vBucket not listed has priority 0,
  // so an empty map means all 0.
  virtual base::Result<value::VBucketPriorities> GetVBPriorities() = 0;
  // The streams of these vBuckets are about to start.
  virtual base::Error OpenVBuckets(const std::vector<uint16_t>& vbs) = 0;
  // The bucket's statistics, given before streaming.
  virtual void SetBucketStats(std::shared_ptr<value::BucketStats> stats) = 0;
  // A snapshot {start, end, optional purge} of vb begins; the receiver records it as the
  // vBucket's latest.
  virtual base::Error SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) = 0;
};

// Every operation does nothing and succeeds; GetVBPriorities gives no priorities. Sinks derive
// from it and replace what they support.
class UnimplementedCallbacks : public Callbacks {
 public:
  base::Error ChecksumFailed(uint16_t vb, const value::Document& document) override;
  base::Error Close() override;
  base::Error CloseVBuckets(const std::vector<uint16_t>& vbs) override;
  base::Error Document(uint16_t vb, value::Document& document) override;
  base::Error FailoverLog(uint16_t vb, const value::FailoverLog& log) override;
  base::Result<value::VBucketPriorities> GetVBPriorities() override;
  base::Error OpenVBuckets(const std::vector<uint16_t>& vbs) override;
  void SetBucketStats(std::shared_ptr<value::BucketStats> stats) override;
  base::Error SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) override;
};

// Forwards every operation to next with the same arguments and returns its result unchanged.
// Filters replace Document (the validation filter also SnapshotMarker). next is not owned and
// must be set (SetNext) before any operation is called.
class BaseFilter : public Callbacks {
 public:
  base::Error ChecksumFailed(uint16_t vb, const value::Document& document) override;
  base::Error Close() override;
  base::Error CloseVBuckets(const std::vector<uint16_t>& vbs) override;
  base::Error Document(uint16_t vb, value::Document& document) override;
  base::Error FailoverLog(uint16_t vb, const value::FailoverLog& log) override;
  base::Result<value::VBucketPriorities> GetVBPriorities() override;
  base::Error OpenVBuckets(const std::vector<uint16_t>& vbs) override;
  void SetBucketStats(std::shared_ptr<value::BucketStats> stats) override;
  base::Error SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) override;

  void SetNext(Callbacks* next) { next_ = next; }
  Callbacks* Next() const { return next_; }

 private:
  Callbacks* next_ = nullptr;
};

// Checks each document's sequence number and each snapshot marker against the statistics of its
// vBucket (ValidSeqNo, ValidSnapshotMarker) and returns their error unchanged, or forwards.
class ValidationFilter : public BaseFilter {
 public:
  base::Error Document(uint16_t vb, value::Document& document) override;
  base::Error SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) override;

  std::shared_ptr<value::BucketStats> stats;
};

std::unique_ptr<ValidationFilter> NewValidationFilter(std::shared_ptr<value::BucketStats> stats);

// Moves a document whose collection id is a key of the map to the mapped id; other ids are kept.
// Always forwards.
class CollectionFilter : public BaseFilter {
 public:
  base::Error Document(uint16_t vb, value::Document& document) override;

  value::collections::CollectionFilter filter;
};

std::unique_ptr<CollectionFilter> NewCollectionFilter(value::collections::CollectionFilter filter);

// Unix seconds now; an empty clock reads the system's.
using UnixClock = std::function<int64_t()>;

// With remove set, drops every document (of any type) whose expiry is non-zero and, as unsigned
// 32-bit seconds, before the current second, read for each document.
class ExpiredFilter : public BaseFilter {
 public:
  base::Error Document(uint16_t vb, value::Document& document) override;

  bool remove = false;
  UnixClock clock;  // not stored

  static constexpr std::string_view kGoName = "data.ExpiredFilter";
  static constexpr auto kFields = std::make_tuple(base::F("Remove", &ExpiredFilter::remove));
};

// With disable set, drops deletions and expirations; mutations pass.
class TombstoneFilter : public BaseFilter {
 public:
  base::Error Document(uint16_t vb, value::Document& document) override;

  bool disable = false;

  static constexpr std::string_view kGoName = "data.TombstoneFilter";
  static constexpr auto kFields = std::make_tuple(base::F("Disable", &TombstoneFilter::disable));
};

// Keeps a document only when the key expression matches somewhere in its key and, for a
// mutation, the value expression matches somewhere in its value (inflated first when it is
// stored compressed; the document keeps its stored form). Deletions and expirations are judged by
// the key alone. Matching is unanchored and leftmost-first over the bytes; an empty pattern
// matches everything, and so does a filter that holds no expression.
class RegexFilter : public BaseFilter {
 public:
  base::Error Document(uint16_t vb, value::Document& document) override;

  // The pattern texts ("" when the filter holds no expression).
  std::string KeyPattern() const;
  std::string ValuePattern() const;

  void MarshalJSON(base::JsonWriter& w) const;
  // Compiles "key_filter", then "value_filter": "failed to compile key filter regex, %s" or
  // "failed to compile value filter regex, %s" with the compiler's message as text; malformed
  // JSON fails with the decoder's error. The filter is unchanged on failure.
  base::Result<void> UnmarshalJSON(std::string_view raw);

  // Compiled once, read-only, safe to match from several tasks at once.
  std::shared_ptr<const re2::RE2> key_regex;
  std::shared_ptr<const re2::RE2> value_regex;
};

// A filter over both patterns, failing as UnmarshalJSON does.
base::Result<std::shared_ptr<RegexFilter>> NewRegexFilter(std::string_view key_pattern, std::string_view value_pattern);

using TTLReplacementPolicy = int;
// The expiry of every mutation becomes the replacement (0 clears it).
inline constexpr TTLReplacementPolicy ReplaceAll = 0;
// Only a non-zero expiry before the start time (unsigned 32-bit seconds) becomes the replacement.
inline constexpr TTLReplacementPolicy ReplaceExpired = 1;

// Rewrites the expiry of mutations by its policy; deletions and expirations pass unchanged, and
// so does everything under a policy not listed above.
class TTLFilter : public BaseFilter {
 public:
  base::Error Document(uint16_t vb, value::Document& document) override;

  TTLReplacementPolicy replacement_policy = ReplaceAll;
  uint32_t replacement = 0;  // expiry in Unix seconds
  base::Time start_time;

  void MarshalJSON(base::JsonWriter& w) const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

using CompressionPolicy = int;
// Snappy-compresses values (kept only when not longer than the original).
inline constexpr CompressionPolicy Compress = 0;
// Inflates compressed values.
inline constexpr CompressionPolicy Uncompress = 1;

// Compresses or inflates the value of every document by its policy ("failed to inflate/compress
// document with key '<ud>key</ud>': %w"); another policy passes documents unchanged.
class CompressionFilter : public BaseFilter {
 public:
  base::Error Document(uint16_t vb, value::Document& document) override;

  CompressionPolicy policy = Compress;

  static constexpr std::string_view kGoName = "data.CompressionFilter";
  static constexpr auto kFields = std::make_tuple(base::F("Policy", &CompressionFilter::policy, "policy"));
};

// The transfer's optional filters as the key-value record holds them; nullptr = not configured.
// The record owns them and outlives every Pipeline built over them.
struct ConfiguredFilters {
  CompressionFilter* compression = nullptr;
  TTLFilter* ttl = nullptr;
  RegexFilter* regex = nullptr;
  TombstoneFilter* tombstone = nullptr;
  ExpiredFilter* expired = nullptr;
};

// One linked chain. It owns the validation and collection filters made for it; the configured
// filters stay the record's and are unlinked again (next cleared) when the Pipeline goes, so a
// rebuilt chain (a retried key-value step) only relinks them.
class Pipeline {
 public:
  Pipeline(Pipeline&& other) noexcept;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline();

  // Where the source sends the stream: the first filter, or the sink's callbacks themselves
  // when there is nothing to put in front of them.
  Callbacks& Head() const { return *head_; }

 private:
  friend Pipeline ConstructPipeline(Callbacks& callbacks, std::shared_ptr<value::BucketStats> stats,
                                    const value::collections::CollectionFilter* collection_filter,
                                    const ConfiguredFilters& filters);
  explicit Pipeline(Callbacks& sink) : head_(&sink) {}
  void Link(BaseFilter& filter);

  Callbacks* head_;
  std::unique_ptr<CollectionFilter> collection_;
  std::unique_ptr<ValidationFilter> validation_;
  std::vector<BaseFilter*> configured_;  // linked into this chain, unlinked by the destructor
};

// Builds the chain from the end: starting from the sink's callbacks, puts in front, each when it
// applies, the compression, TTL, regex, tombstone and expired filters (when configured), a
// collection filter over collection_filter (when it has an entry) and a validation filter over
// stats (when given). Called on the plan's task before streaming.
Pipeline ConstructPipeline(Callbacks& callbacks, std::shared_ptr<value::BucketStats> stats,
                           const value::collections::CollectionFilter* collection_filter,
                           const ConfiguredFilters& filters);

}  // namespace backup::plan::services::data
