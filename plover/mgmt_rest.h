// What every management provider's REST operations share: the operation's span and options, the
// request made from the operation's fixed template, and the path and form encodings of the
// cluster's REST services.
//
// An operation (mgmtRestOp) opens its span when it is made, under the options' parent span with
// service "management", and ends it when it goes, so the span ends on every way out, a refused
// check included. The span carries the attributes the operation names ("db.name" and the like,
// in the order given) and "db.operation": the method, one space and the path as sent. Send makes
// the request from the template (service, method, content type, idempotence; no endpoint, headers
// only as SetHeader adds them), filled for the call with the path, the body, a new random request id (unless the
// template leaves the id to the HTTP layer), the options' timeout (zero: the executor's
// management timeout) and retry strategy (none: the connection's) and the span's context. A
// request id that cannot be had fails Send before anything is sent. The executor's failure comes
// back as an HTTPError around it with the request id, or unchanged where the template says so.
// A response's body closes when the response goes (mgmt.h), so a reply is closed on every way out
// whether or not the caller read it.
//
// Names in paths are escaped as one segment (base::PathEscape): ASCII letters, digits and
// "-_.~$&+:=@" stay, every other byte (a "/", "?", ";", ",", a space, each byte of a multi-byte
// character) becomes "%" and two upper-case hexadecimal digits. Forms are base::Values: keys in
// ascending byte order, a key's values in the order added, keys and values escaped as query
// components (a space as "+"); EncodeForm encodes one inside the child span "request_encoding".
//
// Every management options record has the four fields Timeout, RetryStrategy, ParentSpan and
// Context (zero: the defaults); an operation given none behaves as if given one with all four zero.
//
// Thread safety: an operation belongs to the task that runs it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "plover/authenticator.h"
#include "plover/logging.h"
#include "plover/mgmt.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

inline constexpr std::string_view kFormURLEncoded = "application/x-www-form-urlencoded";

// The operation's span for service "management" under parent; ended when this goes.
class mgmtOpSpan {
 public:
  mgmtOpSpan(const tracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent, std::string_view name)
      : span_(tracer.createSpan(parent, name, "management")) {}
  ~mgmtOpSpan() { span_->End(); }
  mgmtOpSpan(const mgmtOpSpan&) = delete;
  mgmtOpSpan& operator=(const mgmtOpSpan&) = delete;
  const std::shared_ptr<RequestSpan>& span() const { return span_; }
  RequestSpan* operator->() const { return span_.get(); }

 private:
  std::shared_ptr<RequestSpan> span_;
};

// The caller's options, or a record of defaults when none were given.
template <class O>
const O& optionsOrDefaults(const O* given) {
  static const O defaults;
  return given ? *given : defaults;
}

// The four fields every management options record has.
struct mgmtOpOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;

  template <class O>
  static mgmtOpOptions of(const O& o) {
    return {o.Timeout, o.RetryStrategy, o.ParentSpan, o.Context};
  }
};

// The fixed part of one operation's request.
struct mgmtRequestTemplate {
  ServiceType Service{};
  std::string_view Method;
  std::string_view ContentType;  // empty: none
  bool IsIdempotent = false;
  bool SetsUniqueID = true;        // false: the HTTP layer makes one
  bool WrapsExecuteError = true;   // false: the executor's failure comes back unchanged
};

// Text span attributes, set in this order.
using mgmtSpanAttributes = std::vector<std::pair<std::string, std::string>>;

class mgmtRestOp {
 public:
  // path: as sent, its names escaped already.
  mgmtRestOp(const tracerWrapper& tracer, std::string_view opName, const mgmtRequestTemplate& tmpl, std::string path,
             const mgmtSpanAttributes& attributes, mgmtOpOptions opts);
  mgmtRestOp(const mgmtRestOp&) = delete;
  mgmtRestOp& operator=(const mgmtRestOp&) = delete;

  const std::shared_ptr<RequestSpan>& span() const { return span_.span(); }
  // The form's text, encoded inside the child span "request_encoding".
  std::string EncodeForm(const base::Values& form) const;
  // A header the operation's request carries besides the template's.
  void SetHeader(std::string key, std::string value) { req_.Headers[std::move(key)] = std::move(value); }
  // Sends the request with body through mgmt, with the options' context.
  base::Result<mgmtResponse> Send(mgmtProvider& mgmt, std::string body = {});
  // The request as last sent (its unique id, for error records).
  const mgmtRequest& Request() const { return req_; }

 private:
  const tracerWrapper& tracer_;
  mgmtOpSpan span_;
  mgmtRequestTemplate tmpl_;
  mgmtOpOptions opts_;
  mgmtRequest req_;
};

// Every row of a management statement's result (query or analytics) as raw JSON, in order, then
// the result's error. A row that cannot be read is logged at warning level and skipped.
template <class Result>
base::Result<std::vector<std::string>> readStatementRows(Result& result) {
  std::vector<std::string> rows;
  while (result.Next()) {
    base::RawMessage row;
    if (base::Error err = result.Row(row)) {
      logWarnf("management operation failed to read row: {}", err);
      continue;
    }
    rows.push_back(std::move(row.bytes));
  }
  if (base::Error err = result.Err()) return std::unexpected(err);
  return rows;
}

}  // namespace plover
