// JSON replies of the REST handlers: the error body and the function that sends a JSON body.
//
// Failures while replying cannot be returned to anyone, so they go to an optional error logger;
// without one they are dropped. Reentrant; the writer belongs to the caller's task.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/fields.h"
#include "toolshed/brisk/rest/util/http.h"

namespace toolshed::brisk::rest::util {

// The JSON error body: {"status":500,"msg":"...","extras":"..."}, "extras" left out when empty.
struct ErrorResponse {
  int Status = 0;
  std::string Msg{};
  std::string Extras{};

  static constexpr auto kFields = std::make_tuple(base::F("Status", &ErrorResponse::Status, "status"),
                                                  base::F("Msg", &ErrorResponse::Msg, "msg"),
                                                  base::F("Extras", &ErrorResponse::Extras, "extras,omitempty"));
};

// Receives the failures of sending a reply; may be empty.
using ErrorLogger = std::function<void(const base::Error& err)>;

// Sends the body as JSON with status resp.Status. When the body cannot be encoded the logger
// gets "could not marshal error response: %w" and the status still goes out, with no body.
void HandleErrorWithExtras(const ErrorResponse& resp, ResponseWriter& w, const ErrorLogger& logger = {});

// "Content-Type: application/json", the status, then the body; a failed write reaches the
// logger as "could not write response: %v".
void SendJSONResponse(int status, std::string_view body, ResponseWriter& w, const ErrorLogger& logger = {});

}  // namespace toolshed::brisk::rest::util
