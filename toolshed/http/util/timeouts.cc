/*
 * Turns a JSON text of timeouts into a record and lays it over defaults. GetHTTPTimeouts reads the
 * environment anew on each call and decodes through UnmarshalJSON, which collects the members as
 * strings before parsing them as durations. WithDefaults then fills whatever stayed absent.
 * Nothing is cached between calls.
 */
#include "toolshed/http/util/timeouts.h"

#include <cstdlib>
#include <tuple>

#include "base/fields.h"
#include "base/json.h"

namespace toolshed::http::util {
namespace {

// The JSON object as texts, read before any of them is parsed as a duration.
struct TimeoutTexts {
  static constexpr std::string_view kGoName = "util.httpTimeouts";
  std::string dialer;
  std::string keep_alive;
  std::string transport_idle_conn;
  std::string transport_continue;
  std::string transport_response_header;
  std::string transport_tls_handshake;

  // A new timeout needs an entry here, a row in UnmarshalJSON's table and a fill call in
  // WithDefaults.
  static constexpr auto kFields = std::make_tuple(
      base::F("Dialer", &TimeoutTexts::dialer, "dialer"),
      base::F("KeepAlive", &TimeoutTexts::keep_alive, "keep_alive"),
      base::F("TransportIdleConn", &TimeoutTexts::transport_idle_conn, "transport_idle_conn"),
      base::F("TransportContinue", &TimeoutTexts::transport_continue, "transport_continue"),
      base::F("TransportResponseHeader", &TimeoutTexts::transport_response_header, "transport_response_header"),
      base::F("TransportTLSHandshake", &TimeoutTexts::transport_tls_handshake, "transport_tls_handshake"));
};

}  // namespace

base::Result<void> HTTPTimeouts::UnmarshalJSON(std::string_view raw) {
  TimeoutTexts texts;
  // A failure here returns before any field of this record is touched.
  if (base::Result<void> r = base::Unmarshal(raw, texts); !r) return r;

  // The row order decides which error is reported: if both transport_response_header and
  // transport_tls_handshake are malformed, the handshake's error is returned.
  const std::pair<const std::string*, std::optional<base::Duration>*> order[] = {
      {&texts.dialer, &dialer},
      {&texts.keep_alive, &keep_alive},
      {&texts.transport_idle_conn, &transport_idle_conn},
      {&texts.transport_continue, &transport_continue},
      {&texts.transport_tls_handshake, &transport_tls_handshake},
      {&texts.transport_response_header, &transport_response_header},
  };
  for (auto [text, field] : order) {
    // Skipping leaves the field as it was, so a value already in the record survives.
    if (text->empty()) continue;
    base::Result<base::Duration> d = base::ParseDuration(*text);
    // Fields parsed in earlier rows stay set on this return.
    if (!d) return std::unexpected(d.error());
    *field = *d;
  }
  return base::Ok();
}

HTTPTimeouts HTTPTimeouts::WithDefaults(const HTTPTimeouts& defaults) const {
  HTTPTimeouts out = *this;
  auto fill = [](std::optional<base::Duration>& f, const std::optional<base::Duration>& d) {
    // Tests presence, not value: a field set to "0" stays zero and doesn't take the default.
    if (!f) f = d;
  };
  fill(out.dialer, defaults.dialer);
  fill(out.keep_alive, defaults.keep_alive);
  fill(out.transport_idle_conn, defaults.transport_idle_conn);
  fill(out.transport_continue, defaults.transport_continue);
  fill(out.transport_response_header, defaults.transport_response_header);
  fill(out.transport_tls_handshake, defaults.transport_tls_handshake);
  return out;
}

HTTPTimeouts DefaultHTTPTimeouts() {
  using std::chrono::seconds;
  return HTTPTimeouts{
      .dialer = seconds(30),
      .keep_alive = seconds(30),
      .transport_idle_conn = seconds(90),
      .transport_continue = seconds(5),
      .transport_response_header = seconds(10),
      .transport_tls_handshake = seconds(10),
  };
}

base::Result<HTTPTimeouts> GetHTTPTimeouts(std::string_view variable, const HTTPTimeouts& defaults) {
  // getenv needs a terminated string, which a string_view doesn't promise, hence the copy.
  const char* text = std::getenv(std::string(variable).c_str());
  if (text == nullptr) return defaults;
  HTTPTimeouts timeouts;
  if (base::Result<void> r = base::Unmarshal(text, timeouts); !r)
    return std::unexpected(base::Errorf("failed to get timeouts from environment: {}", r.error()));
  // With DefaultHTTPTimeouts as defaults, {"dialer": "5s"} gives dialer 5 s and keep_alive 30 s.
  return timeouts.WithDefaults(defaults);
}

}  // namespace toolshed::http::util
