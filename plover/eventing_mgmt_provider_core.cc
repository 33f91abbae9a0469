// The eventing function manager over the eventing service's REST API.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/url.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/eventing_manager.h"
#include "plover/logging.h"
#include "plover/mgmt_rest.h"
#include "plover/providers_core.h"
#include "plover/wait_until_ready.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

namespace eventing_detail {

// The reason of a refused reply: the first code found, searched in this order whatever the
// status; none when the body cannot be read.
base::Error tryParseErrorMessage(const mgmtRequest& req, mgmtResponse& resp) {
  // A body that cannot be read gives a nil error, not a failure of its own; doRequest takes nil as
  // the sign to build an error from the status alone.
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp.Body);
  if (!body) {
    logDebugf("Failed to read eventing function response body: {}", body.error().Message());
    return {};
  }
  // The table refers to the shared error objects instead of copying them; only the reason that
  // matches is copied out, below.
  struct code {
    std::string_view text;
    const base::Error& reason;
  };
  const code codes[] = {
      {"ERR_APP_NOT_FOUND_TS", ErrEventingFunctionNotFound},
      {"ERR_APP_NOT_DEPLOYED", ErrEventingFunctionNotDeployed},
      {"ERR_HANDLER_COMPILATION", ErrEventingFunctionCompilationFailure},
      {"ERR_SRC_MB_SAME", ErrEventingFunctionIdenticalKeyspace},
      {"ERR_APP_NOT_BOOTSTRAPPED", ErrEventingFunctionNotBootstrapped},
      {"ERR_APP_NOT_UNDEPLOYED", ErrEventingFunctionDeployed},
      {"ERR_COLLECTION_MISSING", ErrCollectionNotFound},
      {"ERR_BUCKET_MISSING", ErrBucketNotFound},
  };
  base::Error reason;
  // This is a plain substring search over the raw text, not a JSON lookup, so a code counts
  // wherever it stands in the body. Table order settles ties: a body holding both
  // ERR_BUCKET_MISSING and ERR_SRC_MB_SAME yields ErrEventingFunctionIdenticalKeyspace, whose
  // entry comes first.
  for (const code& c : codes) {
    if (body->find(c.text) != std::string::npos) {
      reason = c.reason;
      break;
    }
  }
  // With no known code the server's own text becomes the reason, so the caller still sees what it
  // said.
  if (!reason) reason = base::Error::New(*body);
  // The body is moved out last because the search and the fallback reason above both read it.
  return makeGenericMgmtError(std::move(reason), &req, &resp, std::move(*body));
}

}  // namespace eventing_detail

namespace {

// No content type and no request id of ours (the HTTP layer sets both); never idempotent.
constexpr mgmtRequestTemplate kEvGetTemplate{ServiceTypeEventing, "GET", "", false, false, false};
// Shared by upsert, deploy, undeploy, pause and resume; only the path suffix and the presence of a
// body tell those calls apart.
constexpr mgmtRequestTemplate kEvPostTemplate{ServiceTypeEventing, "POST", "", false, false, false};
constexpr mgmtRequestTemplate kEvDeleteTemplate{ServiceTypeEventing, "DELETE", "", false, false, false};

// Only the name is escaped. The suffix goes in as given because its slash must stay a path
// separator: "orders" with "/deploy" gives "/api/v1/functions/orders/deploy".
std::string functionPath(std::string_view name, std::string_view suffix = {}) {
  return fmt::format("/api/v1/functions/{}{}", base::PathEscape(name), suffix);
}

// A null scope leaves the path alone. Bucket "b1" and scope "s1" append "?bucket=b1&scope=s1";
// since the question mark is always added here, the path passed in must not carry a query yet.
std::string scopedPath(std::string path, const keyspace* scope) {
  if (!scope) return path;
  return fmt::format("{}?bucket={}&scope={}", path, base::PathEscape(scope->bucketName),
                     base::PathEscape(scope->scopeName));
}

// Turns the optional keyspace into the form the codec functions take; callers pass them a pointer
// into the result, or null when there is no scope.
std::optional<eventing_detail::functionScope> filterOf(const keyspace* scope) {
  if (!scope) return std::nullopt;
  return eventing_detail::functionScope{scope->bucketName, scope->scopeName};
}

// One REST call: the span, the request, 200 or the reply's reason. On success the body is read
// into body when asked for.
base::Error doRequest(eventingManagementProviderCore& p, const keyspace* scope, const mgmtRequestTemplate& tmpl,
                      std::string path, std::string_view shortName, const EventingFunction* function,
                      std::string* body, mgmtOpOptions opts) {
  // The two listing calls go out without the scope in the query, and their callers hand it to the
  // decoder as a filter instead. The test compares the short names, so renaming either one at its
  // caller would also change the URL that is sent.
  const bool scoped = shortName != "get_all_functions" && shortName != "functions_status";
  if (scoped) path = scopedPath(std::move(path), scope);
  // Without a scope both span attributes are "*". The operation is created before the function is
  // encoded, so an encoding failure also falls within its lifetime.
  mgmtRestOp op(*p.tracer, fmt::format("manager_eventing_{}", shortName), tmpl, std::move(path),
                {{"db.name", scope ? scope->bucketName : "*"}, {"db.orvelle.scope", scope ? scope->scopeName : "*"}},
                std::move(opts));
  std::string sent;
  // Only an upsert passes a function; for the other calls the request body stays empty.
  if (function) {
    // The filter is held in a local because encodeFunction gets a raw pointer to it, which must
    // stay valid during the call. An encoding error returns before anything is sent.
    std::optional<eventing_detail::functionScope> fs = filterOf(scope);
    base::Result<std::string> encoded = eventing_detail::encodeFunction(*function, fs ? &*fs : nullptr);
    if (!encoded) return encoded.error();
    sent = std::move(*encoded);
  }
  base::Result<mgmtResponse> resp = op.Send(*p.mgmt, std::move(sent));
  // No reply came back at all here, so there is no body to search and the send error is passed on
  // unchanged.
  if (!resp) return resp.error();
  // Only 200 is success; another 2xx status, such as 204, takes the error path too.
  if (resp->StatusCode != 200) {
    base::Error err = eventing_detail::tryParseErrorMessage(op.Request(), *resp);
    // Reached when the reply's body could not be read; the error then names the call and carries
    // the request and response.
    if (!err) err = makeMgmtBadStatusError(fmt::format("failed eventing {}", shortName), &op.Request(), &*resp);
    return err;
  }
  // Callers that pass null need nothing but the status; the others get the text only once it has
  // been read completely.
  if (body) {
    base::Result<std::string> read = quillon::ReadAllHTTPBody(*resp->Body);
    if (!read) return read.error();
    *body = std::move(*read);
  }
  return {};
}

}  // namespace

// The name travels in the path, while the definition travels in the body, encoded together with
// the scope.
base::Error eventingManagementProviderCore::UpsertFunction(const keyspace* scope, const EventingFunction& f,
                                                           const UpsertEventingFunctionOptions& opts) {
  return doRequest(*this, scope, kEvPostTemplate, functionPath(f.Name), "upsert_function", &f, nullptr,
                   mgmtOpOptions::of(opts));
}

base::Error eventingManagementProviderCore::DropFunction(const keyspace* scope, const std::string& name,
                                                         const DropEventingFunctionOptions& opts) {
  return doRequest(*this, scope, kEvDeleteTemplate, functionPath(name), "drop_function", nullptr, nullptr,
                   mgmtOpOptions::of(opts));
}

// A nil error means the server answered 200 to the request. Nothing here polls for the outcome, so
// a caller that must know the function's state has to ask FunctionsStatus.
base::Error eventingManagementProviderCore::DeployFunction(const keyspace* scope, const std::string& name,
                                                           const DeployEventingFunctionOptions& opts) {
  return doRequest(*this, scope, kEvPostTemplate, functionPath(name, "/deploy"), "deploy_function", nullptr, nullptr,
                   mgmtOpOptions::of(opts));
}

base::Error eventingManagementProviderCore::UndeployFunction(const keyspace* scope, const std::string& name,
                                                             const UndeployEventingFunctionOptions& opts) {
  return doRequest(*this, scope, kEvPostTemplate, functionPath(name, "/undeploy"), "undeploy_function", nullptr,
                   nullptr, mgmtOpOptions::of(opts));
}

base::Error eventingManagementProviderCore::PauseFunction(const keyspace* scope, const std::string& name,
                                                          const PauseEventingFunctionOptions& opts) {
  return doRequest(*this, scope, kEvPostTemplate, functionPath(name, "/pause"), "pause_function", nullptr, nullptr,
                   mgmtOpOptions::of(opts));
}

base::Error eventingManagementProviderCore::ResumeFunction(const keyspace* scope, const std::string& name,
                                                           const ResumeEventingFunctionOptions& opts) {
  return doRequest(*this, scope, kEvPostTemplate, functionPath(name, "/resume"), "resume_function", nullptr, nullptr,
                   mgmtOpOptions::of(opts));
}

// Fetches the whole list and applies the scope while decoding; a null scope hands the decoder no
// filter.
base::Result<std::vector<EventingFunction>> eventingManagementProviderCore::GetAllFunctions(
    const keyspace* scope, const GetAllEventingFunctionsOptions& opts) {
  std::string body;
  if (base::Error err = doRequest(*this, scope, kEvGetTemplate, "/api/v1/functions", "get_all_functions", nullptr,
                                  &body, mgmtOpOptions::of(opts)))
    return std::unexpected(std::move(err));
  std::optional<eventing_detail::functionScope> fs = filterOf(scope);
  return eventing_detail::decodeFunctions(body, fs ? &*fs : nullptr);
}

// Here the scope is part of the query string, so the server picks the function and the reply is
// decoded without a filter.
base::Result<EventingFunction> eventingManagementProviderCore::GetFunction(const keyspace* scope,
                                                                           const std::string& name,
                                                                           const GetEventingFunctionOptions& opts) {
  std::string body;
  if (base::Error err = doRequest(*this, scope, kEvGetTemplate, functionPath(name), "get_function", nullptr, &body,
                                  mgmtOpOptions::of(opts)))
    return std::unexpected(std::move(err));
  EventingFunction f;
  // A decoding error drops the partly filled function, so the caller gets either a fully decoded
  // one or the error.
  if (base::Result<void> r = f.UnmarshalJSON(body); !r) return std::unexpected(r.error());
  return f;
}

base::Result<EventingStatus> eventingManagementProviderCore::FunctionsStatus(
    const keyspace* scope, const EventingFunctionsStatusOptions& opts) {
  std::string body;
  if (base::Error err = doRequest(*this, scope, kEvGetTemplate, "/api/v1/status", "functions_status", nullptr, &body,
                                  mgmtOpOptions::of(opts)))
    return std::unexpected(std::move(err));
  // As with the function list, the status request carries no scope and the decoder is given the
  // filter.
  std::optional<eventing_detail::functionScope> fs = filterOf(scope);
  return eventing_detail::decodeStatus(body, fs ? &*fs : nullptr);
}

}  // namespace plover
