// How a failed curl transfer becomes the error records of errors.h. Used by the transport, and on
// its own by the tests (failures such as a lookup error cannot be provoked on the loopback).
#pragma once

#include <string>

#include "base/error.h"

namespace toolshed::http::util::detail {

struct CurlFailure {
  int code = 0;            // CURLcode
  int os_errno = 0;        // CURLINFO_OS_ERRNO
  std::string message{};   // curl's error buffer, or the code's text
  std::string host{};      // the URL's host name
  std::string remote{};    // "ip:port" of the peer, or the URL's host and port
  std::string local{};     // "ip:port" of this end, "" when unknown
  long verify_result = 0;  // OpenSSL's certificate verification result
};

// The cause of the failure, without the URLError around it.
base::Error ErrorFromCurl(const CurlFailure& f);

// Go's text of an errno: "connection refused", "connection reset by peer".
std::string ErrnoText(int err);

}  // namespace toolshed::http::util::detail
