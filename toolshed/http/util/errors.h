// The failures an HTTP exchange reports, as typed records that callers find in an error chain
// with base::As, and the end-of-stream conditions, compared by identity with base::Is.
//
// The transport (transport.h) builds its errors from these, so that they read and classify as Go's
// net/http errors do: a failed request is a URLError ("Get \"http://h:1/x\": ...") around the
// cause; a refused or timed-out connect is an OpError with op "dial"; a failed name lookup a
// DNSError; a connection closed before any response ErrEOF; a body cut short ErrUnexpectedEOF; a
// server certificate that does not verify a CertificateError whose text begins "x509: ".
//
// Records are plain values; errors holding them are immutable and may be shared between threads.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"

namespace toolshed::http::util {

// The stream ended where it may end, or in the middle of something (a body shorter than declared,
// a chunked body without its last chunk): the one pair of end-of-stream errors of the system.
using base::ErrEOF;
using base::ErrUnexpectedEOF;
// A body read after the response was closed.
inline const base::Error ErrBodyReadAfterClose = base::Error::New("http: read on closed response body");

// A failed request: "<Op> \"<url>\": <cause>" with Op the method as Go writes it ("Get", "Post").
// The URL carries no password. Temporary and Timeout are those of the cause's record.
struct URLError {
  std::string op{};
  std::string url{};
  base::Error err{};

  std::string Error() const;
  bool Temporary() const;
  bool Timeout() const;
};

// A failed network operation: "<op> <net> [<source>-><addr>|<addr>]: <cause>", as
// "dial tcp 127.0.0.1:1: connect: connection refused" or "read tcp 127.0.0.1:5->127.0.0.1:6: read:
// connection reset by peer".
struct OpError {
  std::string op{};      // "dial", "read", "write"
  std::string net{};     // "tcp"
  std::string source{};  // local "host:port", may be empty
  std::string addr{};    // remote "host:port", may be empty
  base::Error err{};
  bool timeout = false;
  bool temporary = false;

  std::string Error() const;
  bool Temporary() const { return temporary || timeout; }
  bool Timeout() const { return timeout; }
};

// A failed name lookup: "lookup <name>[ on <server>]: <err>".
struct DNSError {
  std::string err{};
  std::string name{};
  std::string server{};
  bool is_timeout = false;
  bool is_temporary = false;
  bool is_not_found = false;

  std::string Error() const;
  bool Temporary() const { return is_timeout || is_temporary; }
  bool Timeout() const { return is_timeout; }
};

// A limit of the transport or of the request ran out, such as
// "net/http: timeout awaiting response headers". Always temporary.
struct TimeoutError {
  std::string msg{};

  std::string Error() const { return msg; }
  bool Temporary() const { return true; }
  bool Timeout() const { return true; }
};

// The server's certificate did not verify.
struct CertificateError {
  enum class Reason {
    kUnknownAuthority,  // "x509: certificate signed by unknown authority"
    kHostname,          // "x509: certificate is not valid for <detail>"
    kInvalid,           // "x509: <detail>", detail being the verifier's reason
  };
  Reason reason = Reason::kInvalid;
  std::string detail{};

  std::string Error() const;
};

// What Go's Temporary() query answers for err itself (not its chain): true only when
// err's own record is one of the above and says so.
bool IsTemporaryRecord(const base::Error& err);

}  // namespace toolshed::http::util
