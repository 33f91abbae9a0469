/*
 * Converts between PEM text and decoded blocks. DecodePEM scans for a BEGIN line, reads headers,
 * finds the matching END line and decodes the base64 between them; a block that fails a check is
 * dropped and the scan goes on from the point reached. DecodeAllPEM repeats this on the remaining
 * text, and EncodePEM writes one block without headers.
 */
#include "toolshed/http/tls/pem.h"

#include "base/base64.h"

namespace toolshed::http::tls {
namespace {

// The leading line feed makes find match only at the start of a line. Where that line feed is
// absent or already consumed, the code compares with substr(1) instead.
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first line of data without trailing blanks, and the rest after its line feed.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  std::size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return {TrimRight(data), {}};
  return {TrimRight(data.substr(0, nl)), data.substr(nl + 1)};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PemBlock> DecodePEM(std::string_view data, std::string_view* rest_out) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (std::size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      // Hands back the whole input, not the part left after skipped blocks.
      if (rest_out) *rest_out = data;
      return std::nullopt;
    }

    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      std::size_t colon = line.find(':');
      // Base64 has no colon, so the first line without one ends the headers and stays in rest as
      // body. A repeated header keeps its last value.
      if (colon == std::string_view::npos) break;
      block.headers[std::string(TrimSpace(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
      rest = next;
    }
    if (truncated) {
      if (rest_out) *rest_out = data;
      return std::nullopt;
    }

    std::size_t end_index, trailer_index;
    // With an empty body the END line directly follows BEGIN, whose line feed GetLine has
    // consumed, so the search for kEnd would miss it.
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    // For "CERTIFICATE" this is 11 + 5 = 16 characters. At exactly that length, starting with the
    // type and ending with the dashes means nothing else stands between them.
    std::size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string b64;
    for (char c : rest.substr(0, end_index))
      if (c != ' ' && c != '\t') b64 += c;
    base::Result<std::string> der = base::Base64DecodeString(b64);
    if (!der) continue;
    block.bytes = std::move(*der);
    // Skipping 9 characters lands inside the END line, past its leading line feed; from end_index
    // itself GetLine would usually stop at that line feed and return the END line as rest.
    if (rest_out) *rest_out = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return block;
  }
}

std::vector<PemBlock> DecodeAllPEM(std::string_view data) {
  std::vector<PemBlock> blocks;
  std::string_view rest = data;
  while (std::optional<PemBlock> b = DecodePEM(rest, &rest)) blocks.push_back(std::move(*b));
  return blocks;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // 100 bytes give 136 base64 characters, hence lines of 64, 64 and 8. Empty input writes no body
  // line, a form DecodePEM accepts.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

}  // namespace toolshed::http::tls
