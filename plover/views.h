// View queries: ViewQuery of Bucket reads one map-reduce view of a design document through the
// views service of the bucket's core-client agent and streams the rows as a ViewResult. Views
// exist over the core client only; on a gRPC connection the runner returns the manager's
// ErrFeatureNotAvailable before anything is sent.
//
// The options become URL parameters (toURLValues): the steps in a fixed order, a later one
// replacing an earlier one of the same name, Raw last. Key values are written as JSON with the
// HTML characters left as they are and the encoder's trailing line feed kept, so the line feed
// travels (as %0A) in the query; the views service accepts it as whitespace.
//
// ViewResult reads no row ahead: Next asks the reader. A row that does not decode does not stop
// the iteration; it is kept and reported by Err once the reader has no error of its own. A result
// dropped before it was closed closes its reader, so the response's connection is released.
//
// Thread safety: a result is used by one caller at a time. Providers are made per call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "plover/error_records.h"
#include "plover/providers.h"
#include "plover/providers_core.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

enum ViewScanConsistency : uint32_t {
  ViewScanConsistencyNotBounded = 1,
  ViewScanConsistencyRequestPlus = 2,
  ViewScanConsistencyUpdateAfter = 3,
};

enum ViewOrdering : uint32_t {
  ViewOrderingAscending = 1,
  ViewOrderingDescending = 2,
};

enum ViewErrorMode : uint32_t {
  ViewErrorModeContinue = 1,
  ViewErrorModeStop = 2,
};

enum DesignDocumentNamespace : uint32_t {
  DesignDocumentNamespaceProduction = 0,
  DesignDocumentNamespaceDevelopment = 1,
};

// Zero values are "not set".
struct ViewOptions {
  ViewScanConsistency ScanConsistency = static_cast<ViewScanConsistency>(0);
  uint32_t Skip = 0;
  uint32_t Limit = 0;
  ViewOrdering Order = static_cast<ViewOrdering>(0);
  bool Reduce = false;
  bool Group = false;
  uint32_t GroupLevel = 0;
  std::optional<AnyValue> Key{};
  std::vector<AnyValue> Keys{};
  std::optional<AnyValue> StartKey{};
  std::optional<AnyValue> EndKey{};
  bool InclusiveEnd = false;
  std::string StartKeyDocID{};
  std::string EndKeyDocID{};
  ViewErrorMode OnError = static_cast<ViewErrorMode>(0);
  bool Debug = false;
  std::shared_ptr<RequestSpan> ParentSpan{};
  std::map<std::string, std::string> Raw{};  // extra parameters, applied last
  DesignDocumentNamespace Namespace = DesignDocumentNamespaceProduction;
  base::Duration Timeout{};                                      // zero: the connection's view timeout
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy{};  // null: the connection's
  base::Context Context{};                                         // ends the wait for the response
  struct {
    std::string User{};  // on whose behalf it runs
  } Internal{};

  // The URL parameters; a bad enumeration value is an invalid-argument error.
  base::Result<base::Values> toURLValues() const;
  // A value as the parameter carries it: compact JSON, HTML characters unescaped, a line feed at
  // the end. An empty value is JSON null.
  static base::Result<std::string> marshalJSON(const AnyValue& value);
  static base::Result<std::string> marshalJSON(const std::vector<AnyValue>& values);
};

// The design document's name in the namespace: development puts "dev_" in front unless it is
// there already; production takes exactly one leading "dev_" away.
std::string ddocName(const std::string& name, DesignDocumentNamespace ns);

// The row source of a view result, in the order of the core client's reader.
class viewRowReader {
 public:
  virtual ~viewRowReader() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Err() = 0;
  virtual base::Result<std::string> MetaData() = 0;
  // The next row's JSON; none at the end.
  virtual std::optional<std::string> NextRow() = 0;
};

// One row: its id and the raw JSON of its key and value.
class ViewRow {
 public:
  std::string ID{};

  template <class T>
  base::Error Key(T& target) const {
    return decode(key_, target);
  }
  template <class T>
  base::Error Value(T& target) const {
    return decode(value_, target);
  }

 private:
  friend class ViewResult;
  template <class T>
  static base::Error decode(const std::string& bytes, T& target) {
    base::Result<void> r = base::Unmarshal(bytes, target);
    return r ? base::Error{} : r.error();
  }
  std::string key_{};
  std::string value_{};
};

struct ViewMetaData {
  uint64_t TotalRows = 0;
  AnyValue Debug{};  // the raw "debug_info", empty when absent
};

// The rows as bytes, once taken from a ViewResult. Without a reader (a second Raw) every call
// fails with "result object is no longer valid" and NextBytes gives none.
class ViewResultRaw {
 public:
  explicit ViewResultRaw(std::unique_ptr<viewRowReader> reader, bool closed = false)
      : reader_(std::move(reader)), closed_(closed) {}
  ~ViewResultRaw();  // closes a reader not closed
  ViewResultRaw(ViewResultRaw&&) noexcept = default;
  ViewResultRaw& operator=(ViewResultRaw&&) noexcept = default;

  std::optional<std::string> NextBytes();
  base::Error Err() const;
  base::Error Close();
  base::Result<std::string> MetaData() const;

 private:
  std::unique_ptr<viewRowReader> reader_{};
  bool closed_ = false;
};

class ViewResult {
 public:
  ViewResult() = default;
  explicit ViewResult(std::unique_ptr<viewRowReader> reader) : reader_(std::move(reader)) {}
  ~ViewResult();  // closes a reader not closed
  ViewResult(ViewResult&&) noexcept = default;
  ViewResult& operator=(ViewResult&&) noexcept = default;

  bool Next();
  const ViewRow& Row() const { return current_; }
  base::Error Err() const;
  base::Error Close();
  // Only once the rows were read to the end.
  base::Result<ViewMetaData> MetaData() const;
  // Moves the reader out; this result then has none.
  ViewResultRaw Raw();

 private:
  std::unique_ptr<viewRowReader> reader_{};
  ViewRow current_{};
  base::Error jsonErr_{};  // the latest row that did not decode
  bool closed_ = false;
};

// ---- Over the core client.

class viewProviderCore final : public viewProvider, public coreProviderBase {
 public:
  base::Result<ViewResult> ViewQuery(const std::string& designDoc, const std::string& viewName,
                                     const ViewOptions& opts) override;

  std::shared_ptr<coreBucketAgent> agent{};  // through viewProviderWrapper
  std::string bucketName{};
};

}  // namespace plover
