// PEM blocks as the certificate and key loaders read them (Go's encoding/pem rules): text before,
// between and after blocks is skipped, a malformed block is skipped, headers ("Proc-Type: ...")
// are kept apart from the decoded bytes. Used inside this package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toolshed::http::tls {

struct PemBlock {
  std::string type;  // "CERTIFICATE", "ENCRYPTED PRIVATE KEY", ...
  std::map<std::string, std::string> headers;
  std::string bytes;  // DER
};

// The first block of data, and the text after it; nullopt when data holds none.
std::optional<PemBlock> DecodePEM(std::string_view data, std::string_view* rest = nullptr);
// Every block of data, front to back.
std::vector<PemBlock> DecodeAllPEM(std::string_view data);
// One block in PEM text.
std::string EncodePEM(std::string_view type, std::string_view der);

}  // namespace toolshed::http::tls
