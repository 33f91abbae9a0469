// The HTTP transport's timeouts, and their override by a JSON text in an environment variable.
//
// JSON form: an object whose members are all optional duration texts (Go's syntax: "30s",
// "1m30s", "250ms", "0"):
//   {"dialer": .., "keep_alive": .., "transport_idle_conn": .., "transport_continue": ..,
//    "transport_response_header": .., "transport_tls_handshake": ..}
// Other members are ignored; an empty text leaves its field absent; a value that is not a string,
// or a text that is not a duration, fails. The JSON literal null reads as an all-absent record, so
// a variable holding null gives the defaults.
//
// Plain values; functions are reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace toolshed::http::util {

// Each field is absent or a duration; absent and zero differ (zero means no limit).
struct HTTPTimeouts {
  std::optional<base::Duration> dialer{};                     // connect, name lookup included
  std::optional<base::Duration> keep_alive{};                 // TCP keep-alive probe interval
  std::optional<base::Duration> transport_idle_conn{};        // how long an idle connection is kept
  std::optional<base::Duration> transport_continue{};         // wait for "100 Continue"
  std::optional<base::Duration> transport_response_header{};  // wait for headers once the request is sent
  std::optional<base::Duration> transport_tls_handshake{};    // TLS handshake limit

  // Decodes the JSON form into this record (as base::Unmarshal calls it). Texts are parsed in the
  // order dialer, keep_alive, transport_idle_conn, transport_continue, transport_tls_handshake,
  // transport_response_header; the first that is not a duration ends the decoding with the
  // parser's error.
  base::Result<void> UnmarshalJSON(std::string_view raw);

  // Every absent field takes the one of defaults.
  HTTPTimeouts WithDefaults(const HTTPTimeouts& defaults) const;

  friend bool operator==(const HTTPTimeouts&, const HTTPTimeouts&) = default;
};

// The values NewHTTPTransport gives absent fields: 30 s, 30 s, 90 s, 5 s, 10 s, 10 s.
HTTPTimeouts DefaultHTTPTimeouts();

// defaults when the variable is unset; otherwise its JSON form over the defaults. A text that does
// not decode gives an empty record and "failed to get timeouts from environment: %w".
base::Result<HTTPTimeouts> GetHTTPTimeouts(std::string_view variable, const HTTPTimeouts& defaults);

}  // namespace toolshed::http::util
