/*
 * Builds one management REST request and sends it. The constructor opens the span and fills in all
 * that is known up front, and Send adds the body and the id, then hands the request to the
 * provider.
 */
#include "plover/mgmt_rest.h"

#include <utility>

#include "base/uuid.h"
#include "plover/error_records.h"

namespace plover {

mgmtRestOp::mgmtRestOp(const tracerWrapper& tracer, std::string_view opName, const mgmtRequestTemplate& tmpl,
                       std::string path, const mgmtSpanAttributes& attributes, mgmtOpOptions opts)
    : tracer_(tracer), span_(tracer, opts.ParentSpan, opName), tmpl_(tmpl), opts_(std::move(opts)) {
  for (const auto& [key, value] : attributes) span_->SetAttribute(key, value);
  // Must run before path is moved into the request below; a GET of "/pools" gives "GET /pools".
  span_->SetAttribute("db.operation", std::string(tmpl_.Method) + " " + path);
  req_.Service = tmpl_.Service;
  req_.Method = std::string(tmpl_.Method);
  req_.Path = std::move(path);
  req_.ContentType = std::string(tmpl_.ContentType);
  req_.IsIdempotent = tmpl_.IsIdempotent;
  req_.Timeout = opts_.Timeout;
  req_.RetryStrategy = opts_.RetryStrategy;
  req_.parentSpanCtx = span_->Context();
}

std::string mgmtRestOp::EncodeForm(const base::Values& form) const {
  std::shared_ptr<RequestSpan> encoding = tracer_.createSpan(span_.span(), "request_encoding", "");
  std::string text = form.Encode();
  encoding->End();
  return text;
}

base::Result<mgmtResponse> mgmtRestOp::Send(mgmtProvider& mgmt, std::string body) {
  req_.Body = std::move(body);
  if (tmpl_.SetsUniqueID) {
    // Made anew on each Send, so Request() shows the id of the latest one.
    base::Result<std::string> id = base::NewUUID();
    if (!id) return std::unexpected(base::Wrap("could not make a request id", id.error()));
    req_.UniqueID = std::move(*id);
  }
  base::Result<mgmtResponse> resp = mgmt.executeMgmtRequest(opts_.Context, req_);
  // Passing req_ lets the error record carry the id just set; there is no response to pass.
  if (!resp && tmpl_.WrapsExecuteError)
    return std::unexpected(makeGenericMgmtError(resp.error(), &req_, static_cast<const mgmtResponse*>(nullptr), ""));
  return resp;
}

}  // namespace plover
