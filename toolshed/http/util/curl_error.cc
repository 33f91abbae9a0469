/*
 * Sorts a failed transfer by its curl code and builds the matching record or end-of-stream error.
 * For failed reads and writes the saved errno decides between a socket error and a TLS one; for a
 * rejected certificate, curl's message is looked at first and OpenSSL's verification result
 * second. Codes without a case of their own keep curl's text in a plain error, which carries no
 * record.
 */
#include "toolshed/http/util/curl_error.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "toolshed/http/util/errors.h"

namespace toolshed::http::util::detail {
namespace {

bool ContainsFold(std::string_view s, std::string_view sub) {
  auto it = std::search(s.begin(), s.end(), sub.begin(), sub.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  return it != s.end();
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Errnos that Go's syscall package counts as temporary (or as timeouts).
bool ErrnoTemporary(int e) { return e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN || e == ETIMEDOUT; }

// A failure of a socket call: OpError with the call's name and errno text, or curl's text when
// there is no errno.
base::Error SocketError(const CurlFailure& f, std::string op, std::string_view call) {
  if (f.os_errno == 0) return base::Error::New(f.message);
  // Worked out before op is moved into the record, after which its value could not be relied on. A
  // dial leaves the source empty, so its text names the peer alone.
  const bool dial = op == "dial";
  OpError rec{.op = std::move(op),
              .net = "tcp",
              .source = dial ? "" : f.local,
              .addr = f.remote,
              .err = base::Error::New(std::string(call) + ": " + ErrnoText(f.os_errno)),
              .timeout = f.os_errno == EAGAIN || f.os_errno == ETIMEDOUT,
              .temporary = ErrnoTemporary(f.os_errno)};
  base::Error cause = rec.err;
  return base::Error::From(std::move(rec), cause);
}

// A TLS alert or record failure: OpenSSL's bad-record-MAC reason reads as Go's TLS stack words it.
base::Error TLSError(const CurlFailure& f) {
  if (ContainsFold(f.message, "bad record mac")) return base::Error::New("local error: tls: bad record MAC");
  return base::Error::New(f.message);
}

base::Error CertificateFailure(const CurlFailure& f) {
  CertificateError rec;
  // curl checks the host name itself, after OpenSSL's verification passed.
  if (Contains(f.message, "does not match target host name") ||
      Contains(f.message, "no alternative certificate subject name matches")) {
    // This must come before the switch: verify_result then reports success, and the default case
    // would turn that into a meaningless "x509: ok".
    rec.reason = CertificateError::Reason::kHostname;
    rec.detail = f.host;
    return base::Error::From(std::move(rec));
  }
  switch (f.verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      // In these cases no path led to a trusted issuer, self-signed certificates included. The
      // text for this reason is fixed, so detail stays empty.
      rec.reason = CertificateError::Reason::kUnknownAuthority;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      rec.reason = CertificateError::Reason::kHostname;
      rec.detail = f.host;
      break;
    default:
      rec.reason = CertificateError::Reason::kInvalid;
      // An expired certificate, for example, reads "x509: certificate has expired".
      rec.detail = X509_verify_cert_error_string(f.verify_result);
  }
  return base::Error::From(std::move(rec));
}

}  // namespace

std::string ErrnoText(int err) {
  // A glibc function that, unlike strerror, does not translate its text and returns null for an
  // unknown number. "Connection refused" becomes "connection refused", and an unknown 9999 becomes
  // "errno 9999".
  const char* desc = strerrordesc_np(err);
  std::string s = desc ? desc : "errno " + std::to_string(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error ErrorFromCurl(const CurlFailure& f) {
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST: {
      // With no address known, the whole reads "dial tcp: lookup h: no such host" for host h.
      // Neither record is marked temporary, so the failure does not classify as one to retry.
      base::Error dns = base::Error::From(DNSError{.err = "no such host", .name = f.host, .is_not_found = true});
      return base::Error::From(OpError{.op = "dial", .net = "tcp", .err = dns}, dns);
    }
    case CURLE_COULDNT_CONNECT:
      return SocketError(f, "dial", "connect");
    case CURLE_OPERATION_TIMEDOUT: {
      base::Error timeout = base::Error::New("i/o timeout");
      return base::Error::From(
          OpError{.op = "dial", .net = "tcp", .addr = f.remote, .err = timeout, .timeout = true, .temporary = true},
          timeout);
    }
    case CURLE_GOT_NOTHING:
      // The shared error itself is returned, not a new one with the same text, since callers
      // compare by identity with base::Is.
      return ErrEOF;
    case CURLE_PARTIAL_FILE:
      return ErrUnexpectedEOF;
    case CURLE_RECV_ERROR:
      // A zero errno means the socket call did not fail, so the fault lies in the TLS records.
      // SocketError's own branch for zero thus serves only failed connects.
      return f.os_errno ? SocketError(f, "read", "read") : TLSError(f);
    case CURLE_SEND_ERROR:
      return f.os_errno ? SocketError(f, "write", "write") : TLSError(f);
    case CURLE_SSL_CONNECT_ERROR:
      return TLSError(f);
    case CURLE_PEER_FAILED_VERIFICATION:
      return CertificateFailure(f);
    case CURLE_HTTP2_STREAM:
      return base::Error::New("stream error: " + f.message);
    default:
      return base::Error::New(f.message);
  }
}

}  // namespace toolshed::http::util::detail
