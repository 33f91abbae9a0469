/*
 * Builds the client-info JSON through a JSON writer and strips a scheme by a plain substring
 * search; neither function checks the form of its input.
 */
#include "quillon/core/client_info.h"

#include "base/json.h"
#include "quillon/core/log.h"

namespace quillon {

std::string clientInfoString(std::string_view id, std::string_view userAgent) {
  std::string agent(kClientName);
  if (!userAgent.empty()) {
    agent += ' ';
    agent += userAgent;
  }
  base::JsonWriter w;
  w.BeginObject().Key("a").String(agent).Key("i").String(id).EndObject();
  auto text = w.Finish();
  if (!text) {
    LogDebugf("Failed to generate client info string: {}", text.error().Message());
    return {};
  }
  return *std::move(text);
}

std::string trimSchemePrefix(std::string_view address) {
  const std::size_t at = address.find("://");
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(at + 3));
}

}  // namespace quillon
