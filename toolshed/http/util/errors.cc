/*
 * Words the error records and answers whether an error is temporary or a timeout. Every such query
 * on a wrapped error goes through AskRecord, which finds the record and hands it to the caller's
 * lambda.
 */
#include "toolshed/http/util/errors.h"

#include "base/gofmt.h"

namespace toolshed::http::util {
namespace {

// Temporary and Timeout of whichever record err itself carries.
template <class Query>
bool AskRecord(const base::Error& err, Query q) {
  // A URLError asks its own cause in turn, so nested ones resolve inwards. Errors with none of
  // these four records, such as a CertificateError, answer false; a new record type with these
  // queries must be added here.
  if (const auto* r = err.Payload<URLError>()) return q(*r);
  if (const auto* r = err.Payload<OpError>()) return q(*r);
  if (const auto* r = err.Payload<DNSError>()) return q(*r);
  if (const auto* r = err.Payload<TimeoutError>()) return q(*r);
  return false;
}

}  // namespace

std::string URLError::Error() const { return op + " " + base::Quote(url) + ": " + err.Message(); }

bool URLError::Temporary() const {
  return AskRecord(err, [](const auto& r) { return r.Temporary(); });
}

bool URLError::Timeout() const {
  return AskRecord(err, [](const auto& r) { return r.Timeout(); });
}

std::string OpError::Error() const {
  std::string s = op + " " + net;
  // A source without an address is left out.
  if (!source.empty() && !addr.empty())
    s += " " + source + "->" + addr;
  else if (!addr.empty())
    s += " " + addr;
  return s + ": " + err.Message();
}

std::string DNSError::Error() const {
  std::string s = "lookup " + name;
  if (!server.empty()) s += " on " + server;
  return s + ": " + err;
}

std::string CertificateError::Error() const {
  switch (reason) {
    case Reason::kUnknownAuthority:
      return "x509: certificate signed by unknown authority";
    case Reason::kHostname:
      return "x509: certificate is not valid for " + detail;
    case Reason::kInvalid:
      // Leaves the switch for the return below, where detail holds the verifier's reason.
      break;
  }
  return "x509: " + detail;
}

bool IsTemporaryRecord(const base::Error& err) {
  return AskRecord(err, [](const auto& r) { return r.Temporary(); });
}

}  // namespace toolshed::http::util
