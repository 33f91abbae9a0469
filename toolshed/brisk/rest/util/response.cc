/*
 * Encodes error replies as JSON and sends them through the same function as ready-made JSON
 * bodies, which keeps the content type and the order of writing in one place.
 */
#include "toolshed/brisk/rest/util/response.h"

#include "base/json.h"

namespace toolshed::brisk::rest::util {

void HandleErrorWithExtras(const ErrorResponse& resp, ResponseWriter& w, const ErrorLogger& logger) {
  base::Result<std::string> body = base::Marshal(resp);
  if (!body) {
    if (logger) logger(base::Errorf("could not marshal error response: {}", body.error()));
    SendJSONResponse(resp.Status, "", w);
    return;
  }
  SendJSONResponse(resp.Status, *body, w);
}

void SendJSONResponse(int status, std::string_view body, ResponseWriter& w, const ErrorLogger& logger) {
  // Must come before WriteHeader, since fields set after it are not sent.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (base::Error err = w.Write(body); err && logger)
    logger(base::Error::New("could not write response: " + err.Message()));
}

}  // namespace toolshed::brisk::rest::util
