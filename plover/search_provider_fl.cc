// Search over the gRPC connection's search provider, and its row reader.
#include "plover/search_provider_fl.h"

#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/fl_stream_call.h"
#include "plover/grpc_errors.h"
#include "plover/logging.h"
#include "plover/search/internal_fl.h"

namespace plover {

namespace {

// Names the option in the text while wrapping ErrFeatureNotAvailable, so callers can still test
// for that error.
base::Error notOverFl(const char* option) {
  return base::Wrap(fmt::format("the {} search option is not supported by the orvelle2 protocol", option),
                    ErrFeatureNotAvailable);
}

// The query's JSON for the errors' context; null when it cannot be encoded.
AnyValue queryJSON(const search::Query& query) {
  base::Result<std::string> json = base::Marshal(query);
  return json ? AnyValue{std::move(*json)} : AnyValue{"null"};
}

}  // namespace

// Converts a text search into the gRPC request without sending anything. The query, sort and
// facets, whose mapping can fail, are converted first; the first failure is returned.
base::Result<flSearchRequest> buildFlSearchRequest(const std::string& indexName, const search::Query& query,
                                                   const SearchOptions& opts) {
  base::Result<search::flQuery> q = search::MapQueryToFl(query);
  if (!q) return std::unexpected(q.error());
  base::Result<std::vector<search::flSorting>> sort = search::MapSortToFl(opts.Sort);
  if (!sort) return std::unexpected(sort.error());
  // Absent facets and a given empty map end up the same here, as no facets in the request.
  base::Result<std::map<std::string, search::flFacet>> facets =
      search::MapFacetsToFl(opts.Facets ? *opts.Facets : std::map<std::string, search::Facet>{});
  if (!facets) return std::unexpected(facets.error());

  flSearchRequest req;
  req.set_index_name(indexName);
  *req.mutable_query() = std::move(*q);
  for (search::flSorting& s : *sort) *req.add_sort() = std::move(s);
  for (auto& [name, f] : *facets) (*req.mutable_facets())[name] = std::move(f);
  req.set_disable_scoring(opts.DisableScoring);
  for (const std::string& c : opts.Collections) req.add_collections(c);
  req.set_include_locations(opts.IncludeLocations);
  req.set_limit(opts.Limit);
  req.set_skip(opts.Skip);
  req.set_include_explanation(opts.Explain);
  for (const std::string& f : opts.Fields) req.add_fields(f);

  // Switched on as a plain number because zero, meaning not set, has no enumerator, and because a
  // caller can cast any number into the enum. Such a value, 7 for example, reaches the default
  // case and is refused.
  switch (static_cast<uint32_t>(opts.ScanConsistency)) {
    case 0:
      break;
    case SearchScanConsistencyNotBounded:
      req.set_scan_consistency(flSearchRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
      break;
    default:
      return std::unexpected(makeInvalidArgumentsError("invalid scan consistency option specified"));
  }
  if (opts.Highlight) {
    // A missing field list and an empty one both add nothing, so that difference is not carried to
    // the service.
    if (opts.Highlight->Fields) {
      for (const std::string& f : *opts.Highlight->Fields) req.add_highlight_fields(f);
    }
    const SearchHighlightStyle& style = opts.Highlight->Style;
    if (style == DefaultHighlightStyle) {
      req.set_highlight_style(flSearchRequest::HIGHLIGHT_STYLE_DEFAULT);
    } else if (style == AnsiHightlightStyle) {
      req.set_highlight_style(flSearchRequest::HIGHLIGHT_STYLE_ANSI);
    } else if (style == HTMLHighlightStyle) {
      req.set_highlight_style(flSearchRequest::HIGHLIGHT_STYLE_HTML);
    } else {
      // Styles are compared exactly, so "HTML" in capitals is refused.
      return std::unexpected(makeInvalidArgumentsError("invalid highlight option specified"));
    }
  }
  return req;
}

base::Result<SearchResult> searchProviderFl::Search(const keyspace*, const std::string&, const SearchRequest&,
                                                    const SearchOptions&) {
  // Scoped and vector searches are refused outright over this connection, whatever the arguments;
  // only SearchQuery is served.
  return std::unexpected(ErrFeatureNotAvailable);
}

base::Result<SearchResult> searchProviderFl::SearchQuery(const std::string& indexName, const search::Query& query,
                                                         const SearchOptions& opts) {
  // Options the protocol cannot carry are refused before the op manager exists, so these returns
  // have nothing to finish.
  if (opts.ConsistentWith) return std::unexpected(notOverFl("ConsistentWith"));
  if (!opts.Raw.empty()) return std::unexpected(notOverFl("Raw"));

  std::unique_ptr<flOpManagerDefault> manager =
      managerProvider->NewManager(opts.ParentSpan, "search", spanAttributes{{"db.operation", indexName}});
  manager->SetIsIdempotent(true);
  manager->SetRetryStrategy(opts.RetryStrategy);
  manager->SetTimeout(opts.Timeout);

  // From here until the stream is open, every error return has to go through this, so that the
  // manager is finished. After that the manager belongs to the row reader.
  auto fail = [&manager](base::Error err) -> base::Result<SearchResult> {
    manager->Finish();
    return std::unexpected(std::move(err));
  };
  if (base::Error err = manager->CheckReadyForOp()) return fail(std::move(err));
  base::Result<flSearchRequest> req = buildFlSearchRequest(indexName, query, opts);
  if (!req) return fail(req.error());

  std::shared_ptr<quillonrpc::SearchServiceClient> client = provider;
  // Opening includes waiting for the first response, so a search that fails at once is reported
  // here and not from the first NextRow. The lambda holds its own share of the client.
  auto opened = openFlStream<flSearchRequest, flSearchResponse, flSearchStream>(
      *manager, *req, opts.Context,
      [client](const base::Context& ctx, const flSearchRequest& r, const quillonrpc::CallOptions& callOpts) {
        return client->SearchQuery(ctx, r, callOpts);
      });
  if (!opened) {
    // Built before fail runs, because it reads the elapsed time and retry details from the manager
    // that fail finishes.
    base::Error err = flFirstResponseError(opened.error().err, "query", queryJSON(query), true,
                                           opened.error().timedOut, manager->ElapsedTime(), manager->RetryInfo());
    return fail(std::move(err));
  }
  // The first response goes to the reader with the stream, since its hits have been received
  // already and would otherwise be lost.
  return SearchResult(std::make_unique<flSearchRowReader>(std::move(opened->stream), opened->cancel,
                                                          std::move(opened->first), std::move(manager)));
}

// ---- Converting what the stream carries.

namespace {

struct base64Fields {
  const google::protobuf::Map<std::string, std::string>& fields;
  void MarshalJSON(base::JsonWriter& w) const {
    // Copied into an ordered map because a protobuf map has no defined iteration order; the same
    // hit then gives the same text. The values are bytes and are written as base64: abc becomes
    // "YWJj".
    std::map<std::string, std::string> sorted(fields.begin(), fields.end());
    w.BeginObject();
    for (const auto& [name, bytes] : sorted) w.Key(name).String(base::Base64Encode(bytes));
    w.EndObject();
  }
};

void writeLocation(base::JsonWriter& w, const flSearchResponse::Location& l) {
  w.BeginObject();
  w.Key("field").String(l.field()).Key("term").String(l.term());
  w.Key("position").Uint(l.position()).Key("start").Uint(l.start()).Key("end").Uint(l.end());
  w.Key("array_positions").BeginArray();
  for (uint32_t p : l.array_positions()) w.Uint(p);
  w.EndArray().EndObject();
}

// The reader takes totals as uint64 and counts as int64.
uint64_t atLeastZero(int64_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }
// Clamps instead of wrapping: a count of 2^63 becomes 2^63 - 1, where a bare cast would give a
// negative number.
int64_t atMostInt64(uint64_t n) {
  return n > uint64_t{std::numeric_limits<int64_t>::max()} ? std::numeric_limits<int64_t>::max()
                                                            : static_cast<int64_t>(n);
}

// Fractions of a second are dropped: 0 seconds and 900000000 nanos give "1970-01-01T00:00:00Z".
std::string rfc3339Seconds(const google::protobuf::Timestamp& t) {
  return base::Time::Unix(t.seconds(), 0).UTC().Format(base::kRFC3339);
}

base::Error writeFacet(base::JsonWriter& w, const std::string& name, const flSearchResponse::FacetResult& f) {
  // Generic because the three facet kinds are unrelated message types that share these accessors.
  // It must run inside the open object and before the list of the kind.
  auto head = [&](const auto& r) {
    w.Key("name").String(name).Key("field").String(r.field());
    w.Key("total").Uint(atLeastZero(r.total())).Key("missing").Uint(atLeastZero(r.missing()));
    w.Key("other").Uint(atLeastZero(r.other()));
  };
  w.BeginObject();
  if (f.has_term_facet()) {
    head(f.term_facet());
    w.Key("terms").BeginArray();
    for (const auto& t : f.term_facet().terms()) {
      w.BeginObject().Key("term").String(t.name()).Key("count").Int(atMostInt64(t.size())).EndObject();
    }
    w.EndArray();
  } else if (f.has_numeric_range_facet()) {
    head(f.numeric_range_facet());
    w.Key("numeric_ranges").BeginArray();
    for (const auto& r : f.numeric_range_facet().numeric_ranges()) {
      w.BeginObject().Key("name").String(r.name());
      w.Key("min").Double(static_cast<double>(r.min())).Key("max").Double(static_cast<double>(r.max()));
      w.Key("count").Int(atMostInt64(r.size())).EndObject();
    }
    w.EndArray();
  } else if (f.has_date_range_facet()) {
    head(f.date_range_facet());
    w.Key("date_ranges").BeginArray();
    for (const auto& r : f.date_range_facet().date_ranges()) {
      w.BeginObject().Key("name").String(r.name());
      w.Key("start").String(rfc3339Seconds(r.start())).Key("end").String(rfc3339Seconds(r.end()));
      w.Key("count").Int(atMostInt64(r.size())).EndObject();
    }
    w.EndArray();
  } else {
    // A facet of none of the three kinds leaves the object open in the writer, so the caller must
    // give up the whole text, as flSearchMetaDataJSON does.
    return makeInvalidArgumentsError("invalid search facet return: " + name);
  }
  w.EndObject();
  return {};
}

}  // namespace

// Rewrites one hit as the JSON text that NextRow hands out, with locations, fragments and fields
// in key order so that the output is stable.
base::Result<std::string> flSearchHitJSON(const flSearchResponse::SearchQueryRow& hit) {
  base::Result<std::string> fields = base::Marshal(base64Fields{hit.fields()});
  if (!fields) return std::unexpected(fields.error());

  // field -> term -> locations, in list order.
  std::map<std::string, std::map<std::string, std::vector<const flSearchResponse::Location*>>> locations;
  // Regroups the flat list: two locations of the term "ale" in the field "name" become one array
  // of two under name, then ale. Only pointers are kept, so the hit must outlive the map.
  for (const auto& l : hit.locations()) locations[l.field()][l.term()].push_back(&l);

  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(hit.id()).Key("index").String(hit.index()).Key("score").Double(hit.score());
  w.Key("explanation").String(base::Base64Encode(hit.explanation()));
  w.Key("locations").BeginObject();
  for (const auto& [field, terms] : locations) {
    w.Key(field).BeginObject();
    for (const auto& [term, list] : terms) {
      w.Key(term).BeginArray();
      for (const auto* l : list) writeLocation(w, *l);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  std::map<std::string, const flSearchResponse::Fragment*> fragments;
  for (const auto& [field, fragment] : hit.fragments()) fragments[field] = &fragment;
  w.Key("fragments").BeginObject();
  for (const auto& [field, fragment] : fragments) {
    w.Key(field).BeginArray();
    for (const std::string& c : fragment->content()) w.String(c);
    w.EndArray();
  }
  w.EndObject();
  // Already encoded above, so it is inserted as it stands; writing it as a string would quote it a
  // second time.
  w.Key("fields").Raw(*fields);
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> flSearchMetaDataJSON(
    const std::optional<flSearchResponse::MetaData>& meta,
    const google::protobuf::Map<std::string, flSearchResponse::FacetResult>& facets) {
  // A named local, because m refers to it when there is no metadata; every value read below is
  // then a default.
  const flSearchResponse::MetaData empty;
  const flSearchResponse::MetaData& m = meta ? *meta : empty;
  const auto& metrics = m.metrics();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("status").BeginObject().Key("errors");
  base::MarshalTo(w, std::map<std::string, std::string>(m.errors().begin(), m.errors().end()));
  // Both numbers are constants, so only the errors map says anything about failures.
  w.Key("failed").Uint(0).Key("successful").Uint(0).EndObject();
  w.Key("total_hits").Uint(metrics.total_rows());
  w.Key("max_score").Double(metrics.max_score());
  const base::Duration took = flDuration(metrics.execution_time().seconds(), metrics.execution_time().nanos());
  // A negative duration is written as 0, since the reader takes an unsigned number.
  w.Key("took").Uint(atLeastZero(took.count()));
  std::map<std::string, const flSearchResponse::FacetResult*> sorted;
  for (const auto& [name, f] : facets) sorted[name] = &f;
  w.Key("facets").BeginObject();
  for (const auto& [name, f] : sorted) {
    w.Key(name);
    // One unreadable facet fails all of the metadata, not just its own entry.
    if (base::Error err = writeFacet(w, name, *f)) return std::unexpected(err);
  }
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

// ---- The row reader.

flSearchRowReader::flSearchRowReader(std::unique_ptr<flSearchStream> cli, base::CancelFunc cancel,
                                     flSearchResponse first, std::unique_ptr<flOpManagerDefault> manager)
    : end_(std::move(cli), std::move(cancel), std::move(manager)), current_(std::move(first)) {}

// The failure is stored in end_ because NextRow can only return nothing, which looks the same as
// the end of the rows. Callers tell the two apart with Err.
std::optional<std::string> flSearchRowReader::convert(const flSearchResponse::SearchQueryRow& hit) {
  base::Result<std::string> row = flSearchHitJSON(hit);
  if (!row) {
    end_.fail(row.error());
    return std::nullopt;
  }
  return std::move(*row);
}

std::optional<std::string> flSearchRowReader::NextRow() {
  // Serves the current message before receiving another: with three hits, calls one to three use
  // indexes 0 to 2 and the fourth receives. The index moves on before the conversion, so a hit
  // that fails is not tried again.
  if (nextHit_ < current_.hits_size()) return convert(current_.hits(nextHit_++));
  std::optional<flSearchResponse> resp = end_.recv();
  if (!resp) return std::nullopt;
  // Replaced even by a message without hits, since MetaData later reads the metadata and facets
  // from whichever message came last.
  current_ = std::move(*resp);
  nextHit_ = 0;
  if (current_.hits_size() == 0) return std::nullopt;
  return convert(current_.hits(nextHit_++));
}

// The stored error stays in its raw form and is mapped on each call.
base::Error flSearchRowReader::Err() {
  if (!end_.err()) return {};
  return mapFlErrorToPloverError(end_.err(), true);
}

// The stream is let go before the request's context is released, so Close itself cancels nothing
// the stream's own end would not.
base::Error flSearchRowReader::Close() { return end_.close(false); }

base::Result<std::string> flSearchRowReader::MetaData() {
  // A failed stream is reported before the check that the metadata may be read yet, so the caller
  // sees the cause. A last message without metadata gives an error of its own rather than an empty
  // text.
  if (base::Error err = Err()) return std::unexpected(err);
  if (base::Error err = end_.metaDataReadable()) return std::unexpected(err);
  if (!current_.has_meta_data()) return std::unexpected(errFlMetaDataUnavailable());
  return flSearchMetaDataJSON(current_.meta_data(), current_.facets());
}

}  // namespace plover
