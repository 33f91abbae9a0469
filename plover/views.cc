/*
 * Runs a view query through the core client and hands its rows out one at a time. Bucket's entry
 * goes through the runner to the provider, which turns the design document's name and the options
 * into a core request and wraps the reader it gets back in a ViewResult. Rows are then pulled from
 * that reader, decoded by Next or as bytes once Raw has moved it into a ViewResultRaw. The reader
 * has one owner at a time, and a result without one answers with the no-longer-valid error.
 */
#include "plover/views.h"

#include <string_view>
#include <utility>

#include "plover/bucket.h"
#include "plover/meter.h"
#include "plover/query_rows.h"
#include "plover/runner.h"
#include "plover/view_names.h"

namespace plover {

namespace {

// The core client's reader as the result's row source.
class coreViewRowReader final : public viewRowReader {
 public:
  // Errors pass through in the core client's form; the result classes translate those of Err and
  // Close.
  explicit coreViewRowReader(std::unique_ptr<quillon::ViewQueryRowReader> r) : r_(std::move(r)) {}
  base::Error Close() override { return r_->Close(); }
  base::Error Err() override { return r_->Err(); }
  base::Result<std::string> MetaData() override { return r_->MetaData(); }
  std::optional<std::string> NextRow() override { return r_->NextRow(); }

 private:
  std::unique_ptr<quillon::ViewQueryRowReader> r_;
};

// Key and value stay raw JSON here, since their types are known only to the caller, who decodes
// them later through ViewRow.
struct jsonViewRow {
  std::string ID;
  base::RawMessage Key;
  base::RawMessage Value;
  static constexpr std::string_view kGoName = "plover.jsonViewRow";
  static constexpr auto kFields = std::make_tuple(base::F("ID", &jsonViewRow::ID, "id"),
                                                  base::F("Key", &jsonViewRow::Key, "key"),
                                                  base::F("Value", &jsonViewRow::Value, "value"));
};

struct jsonViewMetaData {
  uint64_t TotalRows = 0;
  base::RawMessage DebugInfo;
  static constexpr std::string_view kGoName = "plover.jsonViewMetaData";
  static constexpr auto kFields = std::make_tuple(base::F("TotalRows", &jsonViewMetaData::TotalRows, "total_rows"),
                                                  base::F("DebugInfo", &jsonViewMetaData::DebugInfo, "debug_info"));
};

// Empty bytes are not valid JSON, and in a list they would leave a gap such as "[,1]", so they
// become "null". Unescaping comes last, on the compacted text.
base::Result<std::string> compactValue(const AnyValue& v) {
  if (v.bytes.empty()) return std::string("null");
  base::Result<std::string> compact = base::JsonCompact(v.bytes);
  if (!compact) return compact;
  return unescapeHTML(*compact);
}

}  // namespace

// Each namespace value other than production is treated as development. Repeating the call changes
// nothing in development, but production strips one prefix each time: "dev_dev_a" gives "dev_a",
// then "a".
std::string ddocName(const std::string& name, DesignDocumentNamespace ns) {
  const bool prefixed = name.starts_with(kDevPrefix);
  if (ns != DesignDocumentNamespaceProduction) return prefixed ? name : std::string(kDevPrefix) + name;
  return prefixed ? name.substr(kDevPrefix.size()) : name;
}

base::Result<std::string> ViewOptions::marshalJSON(const AnyValue& value) {
  base::Result<std::string> v = compactValue(value);
  if (!v) return v;
  return *v + "\n";
}

// The elements are joined without their own line feeds and one follows the bracket: 1 and "a" give
// [1,"a"] and a line feed. The first element that fails ends the whole list.
base::Result<std::string> ViewOptions::marshalJSON(const std::vector<AnyValue>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    base::Result<std::string> v = compactValue(values[i]);
    if (!v) return v;
    if (i > 0) out += ",";
    out += *v;
  }
  return out + "]\n";
}

base::Result<base::Values> ViewOptions::toURLValues() const {
  base::Values p;
  // The switch runs on the integer because 0, meaning unset, is no enumerator. Unset leaves the
  // parameter out, while a value such as 7 fails the query before it is sent.
  switch (static_cast<uint32_t>(ScanConsistency)) {
    case 0: break;
    case ViewScanConsistencyNotBounded: p.Set("stale", "ok"); break;
    case ViewScanConsistencyRequestPlus: p.Set("stale", "false"); break;
    case ViewScanConsistencyUpdateAfter: p.Set("stale", "update_after"); break;
    default: return std::unexpected(makeInvalidArgumentsError("unexpected stale option"));
  }
  if (Skip != 0) p.Set("skip", std::to_string(Skip));
  if (Limit != 0) p.Set("limit", std::to_string(Limit));
  switch (static_cast<uint32_t>(Order)) {
    case 0: break;
    case ViewOrderingAscending: p.Set("descending", "false"); break;
    case ViewOrderingDescending: p.Set("descending", "true"); break;
    default: return std::unexpected(makeInvalidArgumentsError("unexpected order option"));
  }
  // Sent even when false, because the views service reduces by default when the view has a reduce
  // function.
  p.Set("reduce", Reduce ? "true" : "false");
  // Grouping means something only for reduced rows, so Group and GroupLevel are dropped without an
  // error when Reduce is false.
  if (Reduce) {
    if (Group) p.Set("group", "true");
    if (GroupLevel != 0) p.Set("group_level", std::to_string(GroupLevel));
  }

  auto setJSON = [&](std::string_view name, base::Result<std::string> v) -> base::Error {
    if (!v) return v.error();
    p.Set(name, std::move(*v));
    return {};
  };
  if (Key)
    if (base::Error err = setJSON("key", marshalJSON(*Key))) return std::unexpected(err);
  // An empty list counts as unset, so it puts no restriction on the keys instead of matching none.
  if (!Keys.empty())
    if (base::Error err = setJSON("keys", marshalJSON(Keys))) return std::unexpected(err);
  if (StartKey)
    if (base::Error err = setJSON("startkey", marshalJSON(*StartKey))) return std::unexpected(err);
  if (EndKey)
    if (base::Error err = setJSON("endkey", marshalJSON(*EndKey))) return std::unexpected(err);
  // Sent when either bound is present. InclusiveEnd defaults to false, so an end key of 5 leaves
  // out the rows whose key is 5 unless the caller sets it.
  if (StartKey || EndKey) p.Set("inclusive_end", InclusiveEnd ? "true" : "false");

  // Document ids go in as plain text, without the JSON quotes and line feed that the keys above
  // carry.
  if (!StartKeyDocID.empty()) p.Set("startkey_docid", StartKeyDocID);
  if (!EndKeyDocID.empty()) p.Set("endkey_docid", EndKeyDocID);
  switch (static_cast<uint32_t>(OnError)) {
    case 0: break;
    case ViewErrorModeContinue: p.Set("on_error", "continue"); break;
    case ViewErrorModeStop: p.Set("on_error", "stop"); break;
    default: return std::unexpected(makeInvalidArgumentsError("unexpected onerror option"));
  }
  if (Debug) p.Set("debug", "true");
  // Set replaces, so a Raw "limit" of "5" wins over a Limit of 10.
  for (const auto& [k, v] : Raw) p.Set(k, v);
  return p;
}

// ---- ViewResult.

ViewResult::~ViewResult() {
  // A moved-from result has no reader and does nothing here. The close error is discarded because
  // a destructor has nobody to return it to.
  if (reader_ && !closed_) (void)reader_->Close();
}

// True means that a row was consumed, not that it decoded. The row is reset before decoding, so a
// bad one shows up empty instead of repeating its predecessor. Row returns a reference to this
// same object, so its contents change with each call.
bool ViewResult::Next() {
  if (!reader_) return false;
  std::optional<std::string> row = reader_->NextRow();
  if (!row) return false;
  current_ = ViewRow{};
  jsonViewRow decoded;
  if (base::Result<void> r = base::Unmarshal(*row, decoded); !r) {
    // Later good rows do not clear this, and a later bad row replaces it, so callers need to check
    // Err after the loop.
    jsonErr_ = r.error();
  } else {
    current_.ID = std::move(decoded.ID);
    current_.key_ = std::move(decoded.Key.bytes);
    current_.value_ = std::move(decoded.Value.bytes);
  }
  return true;
}

// An error of the stream hides a decoding error, since rows may be missing altogether in that
// case.
base::Error ViewResult::Err() const {
  if (!reader_) return errResultNoLongerValid();
  if (base::Error err = reader_->Err()) return maybeEnhanceCoreErr(err);
  return jsonErr_;
}

base::Error ViewResult::Close() {
  if (!reader_) return Err();
  // Set before the call, so the destructor does not close again even if this close fails. A row
  // that failed to decode is not reported here, only by Err.
  closed_ = true;
  return maybeEnhanceCoreErr(reader_->Close());
}

base::Result<ViewMetaData> ViewResult::MetaData() const {
  if (!reader_) return std::unexpected(Err());
  base::Result<std::string> bytes = reader_->MetaData();
  if (!bytes) return std::unexpected(bytes.error());
  jsonViewMetaData m;
  if (base::Result<void> r = base::Unmarshal(*bytes, m); !r) return std::unexpected(r.error());
  return ViewMetaData{.TotalRows = m.TotalRows, .Debug = std::move(m.DebugInfo)};
}

// The closed flag goes along with the reader, so a reader closed here is not closed again by the
// raw result's destructor.
ViewResultRaw ViewResult::Raw() {
  return ViewResultRaw(std::move(reader_), closed_);
}

ViewResultRaw::~ViewResultRaw() {
  if (reader_ && !closed_) (void)reader_->Close();
}

// None stands for both the end of the rows and a missing reader; Err tells the two apart.
std::optional<std::string> ViewResultRaw::NextBytes() {
  if (!reader_) return std::nullopt;
  return reader_->NextRow();
}

base::Error ViewResultRaw::Err() const {
  if (!reader_) return errResultNoLongerValid();
  return maybeEnhanceCoreErr(reader_->Err());
}

base::Error ViewResultRaw::Close() {
  if (!reader_) return errResultNoLongerValid();
  closed_ = true;
  return maybeEnhanceCoreErr(reader_->Close());
}

base::Result<std::string> ViewResultRaw::MetaData() const {
  if (!reader_) return std::unexpected(errResultNoLongerValid());
  return reader_->MetaData();
}

// ---- The core provider and Bucket's entry.

base::Result<ViewResult> viewProviderCore::ViewQuery(const std::string& designDoc, const std::string& viewName,
                                                     const ViewOptions& opts) {
  // Resolved once, so the span and the request name the same document.
  const std::string ddoc = ddocName(designDoc, opts.Namespace);
  scopedSpan span(tracer->createSpan(opts.ParentSpan, "views", "views"));
  span->SetAttribute("db.name", bucketName);
  span->SetAttribute("db.operation", ddoc + "/" + viewName);

  const base::Duration timeout = opts.Timeout != base::Duration::zero() ? opts.Timeout : timeouts.ViewTimeout;
  // Fixed before the options are encoded, so the encoding time counts against the timeout.
  const quillon::HTTPDeadline deadline = deadlineAfter(timeout);
  std::shared_ptr<const quillon::RetryStrategy> retry = coreRetryStrategy(opts.RetryStrategy, retryStrategyWrapper);

  // A bad option returns here, before the core client is called, with the cause kept inside the
  // wrapping error.
  base::Result<base::Values> params = opts.toURLValues();
  if (!params) return std::unexpected(MakeError(wrappedError{"could not parse query options", params.error()}));

  quillon::ViewQueryOptions coreOpts{
      .DesignDocumentName = ddoc,
      .ViewType = "_view",
      .ViewName = viewName,
      .Options = std::move(*params),
      .RetryStrategy = std::move(retry),
      .Deadline = deadline,
      .User = opts.Internal.User,
      .TraceContext = span->Context(),
  };
  viewProviderWrapper wrapper(*agent);
  base::Result<std::unique_ptr<quillon::ViewQueryRowReader>> reader = wrapper.ViewQuery(opts.Context, std::move(coreOpts));
  if (!reader) return std::unexpected(maybeEnhanceCoreErr(reader.error()));
  return ViewResult(std::make_unique<coreViewRowReader>(std::move(*reader)));
}

base::Result<ViewResult> Bucket::ViewQuery(const std::string& designDoc, const std::string& viewName,
                                           const ViewOptions* opts) const {
  // The getter's copy keeps the bucket alive while the controller exists, which also keeps the
  // pointer to keyspace_ valid. The bucket must be owned by a shared_ptr, or shared_from_this
  // throws.
  auto self = shared_from_this();
  providerController<std::shared_ptr<viewProvider>> controller{
      .get = [self] { return self->getViewProvider(); },
      .opController = params_.connectionManager.get(),
      .meter = params_.connectionManager->getMeter(),
      .keyspace = &keyspace_,
      .service = "views",
  };
  // The callback captures the arguments by reference, so it must run before this method returns.
  // Null options act as default ones: the production namespace, no reduce and the connection's
  // view timeout.
  return autoOpControl<ViewResult>(controller, "views", [&](std::shared_ptr<viewProvider>& p) {
    const ViewOptions none;
    return p->ViewQuery(designDoc, viewName, opts ? *opts : none);
  });
}

}  // namespace plover
