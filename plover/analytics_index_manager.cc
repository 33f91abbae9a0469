/*
 * Manages analytics dataverses, datasets, indexes and links by writing statements as text and
 * running them through AnalyticsQuery. A changing call on the manager goes through managerOp,
 * which builds the statement just to run its argument checks, and then reaches the provider, where
 * statementOp builds it again and sends it. Both sides share the same builders, so their checks
 * cannot drift apart. The listings use constant statements and need no checks; their rows are
 * decoded into wire structs and converted. Pending mutations come from an HTTP GET instead of a
 * statement.
 */
#include "plover/analytics_index_manager.h"

#include <cctype>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "plover/analytics.h"
#include "plover/analytics_requests.h"
#include "plover/error_records.h"
#include "plover/logging.h"
#include "plover/providers_core.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

// A failed close goes to the debug log and is not returned, so it cannot turn a finished read into
// an error.
void closeAnalyticsBody(base::ReadCloser& body) {
  if (base::Error err = body.Close()) logDebugf("Failed to close socket ({})", err);
}

namespace {

constexpr std::string_view kPendingMutationsPath = "/analytics/node/agg/stats/remaining";

// ---- Names in statements. A backquote inside a backquoted name would end the quoting, and a
// blank or ";" in a bare one would end the name: either lets the name rewrite the statement.

base::Error checkQuotedName(std::string_view what, std::string_view name) {
  // An empty name passes. The callers need this for the dataverse name, where empty means that
  // none was given.
  if (name.find('`') == std::string_view::npos) return {};
  return makeInvalidArgumentsError(fmt::format("{} must not contain a backquote", what));
}

// For names written without quotes. "my idx" is refused here, although checkQuotedName accepts it,
// because inside backquotes a blank does no harm.
base::Error checkBareName(std::string_view what, std::string_view name) {
  if (name.find_first_of("` \t\n\v\f\r;") == std::string_view::npos) return {};
  return makeInvalidArgumentsError(fmt::format("{} must not contain a backquote, white space or \";\"", what));
}

// The first error of the checks, none when all pass.
base::Error firstError(std::initializer_list<base::Error> checks) {
  // The checks have all run by the time the list arrives; their order decides which error the
  // caller sees when several fail.
  for (const base::Error& err : checks)
    if (err) return err;
  return {};
}

// `a`.`b` for "a/b".
std::string dataverseForm(std::string_view name) {
  std::string out;
  // For "a/b" the first round finds the slash at 1, appends `a` and a dot and sets start to 2. The
  // second finds no slash, appends `b` and returns. An empty name gives a pair of backquotes with
  // nothing between them.
  for (std::size_t start = 0;;) {
    std::size_t slash = name.find('/', start);
    out += "`";
    // Without a further slash the length is npos - start, which substr cuts to the rest of the
    // name. start is at most name.size(), so substr does not throw; "a/" ends with an empty quoted
    // part.
    out += name.substr(start, slash - start);
    out += "`";
    if (slash == std::string_view::npos) return out;
    out += ".";
    start = slash + 1;
  }
}

// Dataset "ds" in dataverse "a/b" becomes `a`.`b`.`ds`. Only the dataverse is split at slashes;
// one in the dataset name stays inside its quotes.
std::string datasetForm(const std::string& dataset, const std::string& dataverse) {
  std::string quoted = "`" + dataset + "`";
  return dataverse.empty() ? quoted : dataverseForm(dataverse) + "." + quoted;
}

// When the option is off the empty text still leaves its surrounding blanks, so a statement may
// hold two blanks in a row or end in one.
std::string_view ifNotExists(bool set) { return set ? "IF NOT EXISTS" : ""; }
std::string_view ifExists(bool set) { return set ? "IF EXISTS" : ""; }

// Lets callers give the condition with or without its keyword: "x = 1" becomes "WHERE x = 1",
// while "where x = 1" is returned as it is, in the caller's own case.
std::string whereClause(const std::string& condition) {
  if (condition.empty()) return "";
  // substr stops at the end of a shorter condition, so "x" gives a head of one character, which
  // cannot equal "WHERE".
  std::string head = condition.substr(0, 5);
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast through unsigned char.
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "WHERE" ? condition : "WHERE " + condition;
}

// ---- The statements, each after its argument checks (the manager runs them for the checks
// alone, the provider to send the statement).

base::Result<std::string> createDataverseStatement(const std::string& name, const CreateAnalyticsDataverseOptions& o) {
  // Checked apart from the quoting, because dataverseForm would turn an empty name into an empty
  // pair of backquotes and the statement would still be built.
  if (name.empty()) return std::unexpected(makeInvalidArgumentsError("dataverse name cannot be empty"));
  if (base::Error err = checkQuotedName("dataverse name", name)) return std::unexpected(err);
  // Name "a/b" with IgnoreIfExists set gives CREATE DATAVERSE `a`.`b` IF NOT EXISTS.
  return fmt::format("CREATE DATAVERSE {} {}", dataverseForm(name), ifNotExists(o.IgnoreIfExists));
}

base::Result<std::string> dropDataverseStatement(const std::string& name, const DropAnalyticsDataverseOptions& o) {
  if (base::Error err = checkQuotedName("dataverse name", name)) return std::unexpected(err);
  // The option names the case to ignore and the clause the case to act on, so IgnoreIfNotExists
  // turns into IF EXISTS.
  return fmt::format("DROP DATAVERSE {} {}", dataverseForm(name), ifExists(o.IgnoreIfNotExists));
}

base::Result<std::string> createDatasetStatement(const std::string& dataset, const std::string& bucket,
                                                 const CreateAnalyticsDatasetOptions& o) {
  if (dataset.empty()) return std::unexpected(makeInvalidArgumentsError("dataset name cannot be empty"));
  // All three names end up between backquotes, so each gets the quoted check. The dataverse name
  // may be empty and then passes.
  if (base::Error err = firstError({checkQuotedName("dataset name", dataset), checkQuotedName("bucket name", bucket),
                                    checkQuotedName("dataverse name", o.DataverseName)}))
    return std::unexpected(err);
  // Here the IF NOT EXISTS clause stands before the name, unlike in the dataverse and index
  // statements. Dataset "ds" on bucket "b" with condition "x = 1" and no other option gives CREATE
  // DATASET, two blanks, then `ds` ON `b` WHERE x = 1.
  return fmt::format("CREATE DATASET {} {} ON `{}` {}", ifNotExists(o.IgnoreIfExists),
                     datasetForm(dataset, o.DataverseName), bucket, whereClause(o.Condition));
}

base::Result<std::string> dropDatasetStatement(const std::string& dataset, const DropAnalyticsDatasetOptions& o) {
  if (base::Error err =
          firstError({checkQuotedName("dataset name", dataset), checkQuotedName("dataverse name", o.DataverseName)}))
    return std::unexpected(err);
  return fmt::format("DROP DATASET {} {}", datasetForm(dataset, o.DataverseName), ifExists(o.IgnoreIfNotExists));
}

base::Result<std::string> createIndexStatement(const std::string& dataset, const std::string& index,
                                               const std::map<std::string, std::string>& fields,
                                               const CreateAnalyticsIndexOptions& o) {
  if (index.empty()) return std::unexpected(makeInvalidArgumentsError("index name cannot be empty"));
  // Without this check an empty map would produce a statement with an empty pair of parentheses.
  if (fields.empty()) return std::unexpected(makeInvalidArgumentsError("you must specify at least one field to index"));
  if (base::Error err = firstError({checkQuotedName("index name", index), checkQuotedName("dataset name", dataset),
                                    checkQuotedName("dataverse name", o.DataverseName)}))
    return std::unexpected(err);
  std::string list;
  // A std::map iterates in key order, so the fields are listed by name and not in the order the
  // caller added them: b of type int and a of type string give "a:string,b:int".
  for (const auto& [field, type] : fields) {
    if (!list.empty()) list += ",";
    list += field + ":" + type;
  }
  return fmt::format("CREATE INDEX `{}` {} ON {} ({})", index, ifNotExists(o.IgnoreIfExists),
                     datasetForm(dataset, o.DataverseName), list);
}

base::Result<std::string> dropIndexStatement(const std::string& dataset, const std::string& index,
                                             const DropAnalyticsIndexOptions& o) {
  // The index name is written bare in this statement, hence the stricter check for it; the dataset
  // and dataverse names are quoted.
  if (base::Error err = firstError({checkQuotedName("dataset name", dataset),
                                    checkQuotedName("dataverse name", o.DataverseName),
                                    checkBareName("index name", index)}))
    return std::unexpected(err);
  return fmt::format("DROP INDEX {}.{} {}", datasetForm(dataset, o.DataverseName), index,
                     ifExists(o.IgnoreIfNotExists));
}

// CONNECT LINK and DISCONNECT LINK.
template <class O>
base::Result<std::string> linkStatement(std::string_view verb, const O& o) {
  // An empty link name stands for the link called Local, in both forms below.
  const std::string link = o.LinkName.empty() ? "Local" : o.LinkName;
  // The two forms quote differently, so they check differently. Without a dataverse the link is
  // bare, as in CONNECT LINK Local. With dataverse "a/b" it is quoted, as in CONNECT LINK
  // `a`.`b`.`Local`.
  if (o.DataverseName.empty()) {
    if (base::Error err = checkBareName("link name", link)) return std::unexpected(err);
    return fmt::format("{} LINK {}", verb, link);
  }
  if (base::Error err =
          firstError({checkQuotedName("dataverse name", o.DataverseName), checkQuotedName("link name", link)}))
    return std::unexpected(err);
  return fmt::format("{} LINK {}.`{}`", verb, dataverseForm(o.DataverseName), link);
}

// Selecting d.* makes each row the catalog entry itself, with the keys the wire struct reads at
// its top level. The filter leaves out the entries of the Metadata dataverse.
constexpr std::string_view kAllDatasets = "SELECT d.* FROM Metadata.`Dataset` d WHERE d.DataverseName <> \"Metadata\"";
constexpr std::string_view kAllIndexes = "SELECT d.* FROM Metadata.`Index` d WHERE d.DataverseName <> \"Metadata\"";

// ---- Running a statement.

// Every row of the statement's result, as raw JSON, or the result's error.
template <class O>
base::Result<std::vector<std::string>> doAnalyticsQuery(analyticsProviderCore& p, const std::string& statement,
                                                        const O& o, const mgmtOpSpan& span) {
  // Carries over the settings that all these option types share, so one function can serve every
  // statement operation and listing.
  AnalyticsOptions ao;
  ao.Timeout = o.Timeout != base::Duration::zero() ? o.Timeout : p.analyticsTimeout;
  ao.RetryStrategy = o.RetryStrategy;
  ao.Context = o.Context;
  // The query's span becomes a child of the management operation's span, not of the caller's.
  ao.ParentSpan = span.span();
  // No scope is passed, since the statements built here carry their dataverse in the names
  // themselves.
  base::Result<AnalyticsResult> result = p.AnalyticsQuery(statement, nullptr, &ao);
  if (!result) return std::unexpected(result.error());
  // Takes in all rows before returning, so callers get plain strings and have no open result to
  // manage.
  return readStatementRows(*result);
}

// A statement operation whose rows do not matter: build (the statement after its checks), run.
template <class O, class Build>
base::Error statementOp(analyticsProviderCore& p, const O* given, std::string_view spanName, bool statementAttribute,
                        Build&& build) {
  // From here on o is a real object even when the caller passed null, so the builder and the query
  // need no null checks.
  const O& o = optionsOrDefaults(given);
  // Opened before the statement is built, so a failed argument check also falls within the
  // operation's span.
  mgmtOpSpan span(*p.tracer, o.ParentSpan, spanName);
  base::Result<std::string> statement = build(o);
  if (!statement) return statement.error();
  // Possible only once the build has succeeded. The flag is chosen per operation; for example,
  // DropIndex and ConnectLink record their statement while CreateIndex does not.
  if (statementAttribute) span->SetAttribute("db.statement", *statement);
  base::Result<std::vector<std::string>> rows = doAnalyticsQuery(p, *statement, o, span);
  // The rows are discarded, but they had to be read: an error may show up only while the result is
  // being drained.
  return rows ? base::Error{} : rows.error();
}

// A listing: each row decoded into Wire and converted, in order; the first row that does not
// decode ends it.
template <class Out, class Wire, class O, class Convert>
base::Result<std::vector<Out>> listingOp(analyticsProviderCore& p, const O* given, std::string_view spanName,
                                         std::string_view statement, bool statementAttribute, Convert&& convert) {
  const O& o = optionsOrDefaults(given);
  mgmtOpSpan span(*p.tracer, o.ParentSpan, spanName);
  if (statementAttribute) span->SetAttribute("db.statement", std::string(statement));
  base::Result<std::vector<std::string>> rows = doAnalyticsQuery(p, std::string(statement), o, span);
  // A failed query ends the listing here, so an empty vector from this function means that the
  // statement gave no rows.
  if (!rows) return std::unexpected(rows.error());
  std::vector<Out> out;
  out.reserve(rows->size());
  for (const std::string& row : *rows) {
    // A new Wire for each row starts from default values, so nothing decoded from one row can
    // carry over into the next.
    Wire wire;
    // Returning here also drops the rows converted so far; the caller gets either the full list or
    // an error.
    if (base::Result<void> r = base::Unmarshal(row, wire); !r) return std::unexpected(r.error());
    out.push_back(convert(std::move(wire)));
  }
  return out;
}

// One row of kAllDatasets. kFields holds the catalog's own key names, so a member can be renamed
// without touching the decoding as long as its key string stays.
struct jsonAnalyticsDataset {
  std::string DatasetName;
  std::string DataverseName;
  std::string LinkName;
  std::string BucketName;
  static constexpr std::string_view kGoName = "plover.jsonAnalyticsDataset";
  static constexpr auto kFields =
      std::make_tuple(base::F("DatasetName", &jsonAnalyticsDataset::DatasetName, "DatasetName"),
                      base::F("DataverseName", &jsonAnalyticsDataset::DataverseName, "DataverseName"),
                      base::F("LinkName", &jsonAnalyticsDataset::LinkName, "LinkName"),
                      base::F("BucketName", &jsonAnalyticsDataset::BucketName, "BucketName"));
};

// One row of kAllIndexes. IsPrimary has an initial value because a plain bool would otherwise
// start out indeterminate.
struct jsonAnalyticsIndex {
  std::string IndexName;
  std::string DatasetName;
  std::string DataverseName;
  bool IsPrimary = false;
  static constexpr std::string_view kGoName = "plover.jsonAnalyticsIndex";
  static constexpr auto kFields =
      std::make_tuple(base::F("IndexName", &jsonAnalyticsIndex::IndexName, "IndexName"),
                      base::F("DatasetName", &jsonAnalyticsIndex::DatasetName, "DatasetName"),
                      base::F("DataverseName", &jsonAnalyticsIndex::DataverseName, "DataverseName"),
                      base::F("IsPrimary", &jsonAnalyticsIndex::IsPrimary, "IsPrimary"));
};

// ---- The manager's side: the checks, then the provider.

using indexProvider = std::shared_ptr<analyticsIndexProvider>;

// Runs one manager operation on the provider that the controller supplies. check is a statement
// builder and call forwards to the provider's method of the same purpose; both receive the
// resolved options, so the provider gets a valid pointer even when the caller passed null.
template <class O, class Check, class Call>
base::Error managerOp(const providerController<indexProvider>& controller, std::string_view name, const O* given,
                      Check&& check, Call&& call) {
  return autoOpControlErrorOnly(controller, name, [&](indexProvider& p) -> base::Error {
    const O& o = optionsOrDefaults(given);
    // Only the error matters here. The statement text is dropped, and the provider builds its own
    // from the same arguments.
    if (base::Result<std::string> statement = check(o); !statement) return statement.error();
    return call(*p, o);
  });
}

}  // namespace

// ---- The provider.

base::Error analyticsProviderCore::CreateDataverse(const std::string& name, const CreateAnalyticsDataverseOptions* opts) {
  // The lambda captures name by reference, which holds because statementOp calls it before
  // returning. It is generic, so the option type comes from opts.
  return statementOp(*this, opts, "manager_analytics_create_dataverse", false,
                     [&](const auto& o) { return createDataverseStatement(name, o); });
}

base::Error analyticsProviderCore::DropDataverse(const std::string& name, const DropAnalyticsDataverseOptions* opts) {
  return statementOp(*this, opts, "manager_analytics_drop_dataverse", false,
                     [&](const auto& o) { return dropDataverseStatement(name, o); });
}

base::Error analyticsProviderCore::CreateDataset(const std::string& dataset, const std::string& bucket,
                                                 const CreateAnalyticsDatasetOptions* opts) {
  // The bucket takes part only in the text of the statement; nothing here looks up whether it
  // exists, so a wrong name shows up as an error from the query.
  return statementOp(*this, opts, "manager_analytics_create_dataset", false,
                     [&](const auto& o) { return createDatasetStatement(dataset, bucket, o); });
}

base::Error analyticsProviderCore::DropDataset(const std::string& dataset, const DropAnalyticsDatasetOptions* opts) {
  return statementOp(*this, opts, "manager_analytics_drop_dataset", false,
                     [&](const auto& o) { return dropDatasetStatement(dataset, o); });
}

base::Error analyticsProviderCore::CreateIndex(const std::string& dataset, const std::string& index,
                                               const std::map<std::string, std::string>& fields,
                                               const CreateAnalyticsIndexOptions* opts) {
  // An empty index name or an empty field map stops in the builder, before any request is made.
  return statementOp(*this, opts, "manager_analytics_create_index", false,
                     [&](const auto& o) { return createIndexStatement(dataset, index, fields, o); });
}

base::Error analyticsProviderCore::DropIndex(const std::string& dataset, const std::string& index,
                                             const DropAnalyticsIndexOptions* opts) {
  // Passing true puts the finished statement on the span as "db.statement".
  return statementOp(*this, opts, "manager_analytics_drop_index", true,
                     [&](const auto& o) { return dropIndexStatement(dataset, index, o); });
}

base::Error analyticsProviderCore::ConnectLink(const ConnectAnalyticsLinkOptions* opts) {
  return statementOp(*this, opts, "manager_analytics_connect_link", true,
                     [&](const auto& o) { return linkStatement("CONNECT", o); });
}

base::Error analyticsProviderCore::DisconnectLink(const DisconnectAnalyticsLinkOptions* opts) {
  // Shares linkStatement with ConnectLink; the verb differs, and the statement is not recorded on
  // the span.
  return statementOp(*this, opts, "manager_analytics_disconnect_link", false,
                     [&](const auto& o) { return linkStatement("DISCONNECT", o); });
}

base::Result<std::vector<AnalyticsDataset>> analyticsProviderCore::GetAllDatasets(
    const GetAllAnalyticsDatasetsOptions* opts) {
  return listingOp<AnalyticsDataset, jsonAnalyticsDataset>(
      *this, opts, "manager_analytics_get_all_datasets", kAllDatasets, true, [](jsonAnalyticsDataset&& d) {
        // The values are matched by position and all four are strings, so a changed order would
        // still compile and put names in the wrong members.
        return AnalyticsDataset{std::move(d.DatasetName), std::move(d.DataverseName), std::move(d.LinkName),
                                std::move(d.BucketName)};
      });
}

base::Result<std::vector<AnalyticsIndex>> analyticsProviderCore::GetAllIndexes(
    const GetAllAnalyticsIndexesOptions* opts) {
  return listingOp<AnalyticsIndex, jsonAnalyticsIndex>(
      *this, opts, "manager_analytics_get_all_indexes", kAllIndexes, false, [](jsonAnalyticsIndex&& d) {
        // Positional as well: index, dataset and dataverse name, then the flag. The strings are
        // moved because the wire struct is discarded after each row.
        return AnalyticsIndex{std::move(d.IndexName), std::move(d.DatasetName), std::move(d.DataverseName),
                              d.IsPrimary};
      });
}

// Asks the analytics service over HTTP, so neither the statement builders nor the row decoding
// above are involved; the body is decoded straight into the public type.
base::Result<AnalyticsPendingMutations> analyticsProviderCore::GetPendingMutations(
    const GetPendingMutationsAnalyticsOptions* opts) {
  const GetPendingMutationsAnalyticsOptions& o = optionsOrDefaults(opts);
  mgmtOpSpan span(*tracer, o.ParentSpan, "manager_analytics_get_pending_mutations");
  span->SetAttribute("db.operation", fmt::format("GET {}", kPendingMutationsPath));
  // Takes analyticsTimeout as well as the options, the same default that the statement operations
  // fall back on.
  mgmtRequest req = analyticsRequest("GET", std::string(kPendingMutationsPath), o, analyticsTimeout, span);
  // The GET only reads, so sending it twice changes nothing on the server, and the request can be
  // marked as repeatable.
  req.IsIdempotent = true;
  base::Result<mgmtResponse> resp = mgmt->executeMgmtRequest(o.Context, req);
  if (!resp) return std::unexpected(resp.error());
  // Any status other than 200 is an error, other success codes such as 204 included, because the
  // code below needs a JSON body.
  if (resp->StatusCode != 200)
    return std::unexpected(makeMgmtBadStatusError("failed to get pending mutations", &req, &*resp));
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp->Body);
  if (!body) return std::unexpected(body.error());
  AnalyticsPendingMutations out;
  if (base::Result<void> r = base::Unmarshal(*body, out); !r) return std::unexpected(r.error());
  closeAnalyticsBody(*resp->Body);
  return out;
}

// ---- The manager.

base::Error AnalyticsIndexManager::CreateDataverse(const std::string& name,
                                                   const CreateAnalyticsDataverseOptions* opts) const {
  // The first lambda is the check and the second the call. An empty name or one with a backquote
  // is reported by the first, and the provider's method is then not called.
  return managerOp(
      controller(), "manager_analytics_create_dataverse", opts,
      [&](const auto& o) { return createDataverseStatement(name, o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.CreateDataverse(name, &o); });
}

base::Error AnalyticsIndexManager::DropDataverse(const std::string& name,
                                                 const DropAnalyticsDataverseOptions* opts) const {
  return managerOp(
      controller(), "manager_analytics_drop_dataverse", opts,
      [&](const auto& o) { return dropDataverseStatement(name, o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.DropDataverse(name, &o); });
}

base::Error AnalyticsIndexManager::CreateDataset(const std::string& dataset, const std::string& bucket,
                                                 const CreateAnalyticsDatasetOptions* opts) const {
  // Both lambdas capture the arguments by reference, so the provider receives the same dataset and
  // bucket that were just checked.
  return managerOp(
      controller(), "manager_analytics_create_dataset", opts,
      [&](const auto& o) { return createDatasetStatement(dataset, bucket, o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.CreateDataset(dataset, bucket, &o); });
}

base::Error AnalyticsIndexManager::DropDataset(const std::string& dataset,
                                               const DropAnalyticsDatasetOptions* opts) const {
  return managerOp(
      controller(), "manager_analytics_drop_dataset", opts,
      [&](const auto& o) { return dropDatasetStatement(dataset, o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.DropDataset(dataset, &o); });
}

base::Error AnalyticsIndexManager::CreateIndex(const std::string& dataset, const std::string& index,
                                               const std::map<std::string, std::string>& fields,
                                               const CreateAnalyticsIndexOptions* opts) const {
  // The same fields map goes to the check and to the provider, so both build the list in the same
  // order.
  return managerOp(
      controller(), "manager_analytics_create_index", opts,
      [&](const auto& o) { return createIndexStatement(dataset, index, fields, o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.CreateIndex(dataset, index, fields, &o); });
}

base::Error AnalyticsIndexManager::DropIndex(const std::string& dataset, const std::string& index,
                                             const DropAnalyticsIndexOptions* opts) const {
  // The check refuses an index name with white space or ";" before the provider is called, since
  // this statement writes it bare.
  return managerOp(
      controller(), "manager_analytics_drop_index", opts,
      [&](const auto& o) { return dropIndexStatement(dataset, index, o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.DropIndex(dataset, index, &o); });
}

base::Error AnalyticsIndexManager::ConnectLink(const ConnectAnalyticsLinkOptions* opts) const {
  // With default options the check builds CONNECT LINK Local and passes, so a null opts is a valid
  // way to connect the default link.
  return managerOp(
      controller(), "manager_analytics_connect_link", opts, [&](const auto& o) { return linkStatement("CONNECT", o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.ConnectLink(&o); });
}

base::Error AnalyticsIndexManager::DisconnectLink(const DisconnectAnalyticsLinkOptions* opts) const {
  // The verb must match the one in the provider's DisconnectLink. It does not affect the checks,
  // only the text, which is dropped on this side.
  return managerOp(
      controller(), "manager_analytics_disconnect_link", opts,
      [&](const auto& o) { return linkStatement("DISCONNECT", o); },
      [&](analyticsIndexProvider& p, const auto& o) { return p.DisconnectLink(&o); });
}

base::Result<std::vector<AnalyticsDataset>> AnalyticsIndexManager::GetAllDatasets(
    const GetAllAnalyticsDatasetsOptions* opts) const {
  // Goes to the controller directly, without managerOp: the statement is a constant, so there is
  // no argument to check. Null options are replaced by the defaults before the provider sees them.
  return autoOpControl<std::vector<AnalyticsDataset>>(
      controller(), "manager_analytics_get_all_datasets",
      [&](indexProvider& p) { return p->GetAllDatasets(&optionsOrDefaults(opts)); });
}

base::Result<std::vector<AnalyticsIndex>> AnalyticsIndexManager::GetAllIndexes(
    const GetAllAnalyticsIndexesOptions* opts) const {
  // The result type is named explicitly because this helper returns a value, unlike the error-only
  // one behind managerOp.
  return autoOpControl<std::vector<AnalyticsIndex>>(
      controller(), "manager_analytics_get_all_indexes",
      [&](indexProvider& p) { return p->GetAllIndexes(&optionsOrDefaults(opts)); });
}

base::Result<AnalyticsPendingMutations> AnalyticsIndexManager::GetPendingMutations(
    const GetPendingMutationsAnalyticsOptions* opts) const {
  // No check is needed here either, as the request path is fixed and the options add no text to
  // it.
  return autoOpControl<AnalyticsPendingMutations>(
      controller(), "manager_analytics_get_pending_mutations",
      [&](indexProvider& p) { return p->GetPendingMutations(&optionsOrDefaults(opts)); });
}

}  // namespace plover
