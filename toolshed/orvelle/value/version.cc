#include "toolshed/orvelle/value/version.h"

#include <array>
#include <optional>
#include <utility>

namespace toolshed::orvelle::value {

namespace {

constexpr std::string_view kVantrel = "-vantrel";
constexpr std::string_view kTessaline = "-tessaline";

// Analytics-edition versions and the server versions they correspond to.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kServerVersions = {{
    {"1.0.0-vantrel", "7.6.1"},
    {"1.0.1-vantrel", "7.6.1"},
    {"1.0.2-vantrel", "7.6.3"},
    {"1.0.3-vantrel", "7.6.4"},
    {"1.0.5-vantrel", "7.6.4"},
    {"1.1.0-vantrel", "7.6.4"},
    {"2.0.0-tessaline", "8.0.0"},
}};

// The entry of edition, or of fallback (an edition in the table) when edition has none.
Version ServerVersionOf(std::string_view edition, std::string_view fallback) {
  for (std::string_view e : {edition, fallback})
    for (const auto& [from, to] : kServerVersions)
      if (from == e) return Version(std::string(to));
  return Version();
}

// A version in semantic-versioning form, "v" prefix included. Numbers stay text so that no
// length limit applies; without leading zeros, longer text means a larger number.
struct Semver {
  std::string_view major, minor, patch;
  std::string_view prerelease;  // with its leading "-", or empty
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool IsNumeric(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return !s.empty();
}

// A number without leading zeros from the front of v, which loses it.
std::optional<std::string_view> TakeNumber(std::string_view& v) {
  std::size_t i = 0;
  while (i < v.size() && IsDigit(v[i])) ++i;
  if (i == 0 || (v[0] == '0' && i > 1)) return std::nullopt;
  std::string_view n = v.substr(0, i);
  v.remove_prefix(i);
  return n;
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers without leading zeros.
bool ValidIdentifiers(std::string_view s, bool numeric_rule) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!IsIdentChar(c)) return false;
    if (numeric_rule && IsNumeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<Semver> ParseSemver(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Semver p;
  p.minor = p.patch = "0";
  for (std::string_view* part : {&p.major, &p.minor, &p.patch}) {
    if (part != &p.major) {
      // "vMAJOR" and "vMAJOR.MINOR" are complete only without pre-release or build.
      if (v.empty()) return p;
      if (v[0] != '.') return std::nullopt;
      v.remove_prefix(1);
    }
    auto n = TakeNumber(v);
    if (!n) return std::nullopt;
    *part = *n;
  }
  if (std::size_t plus = v.find('+'); plus != std::string_view::npos) {
    if (!ValidIdentifiers(v.substr(plus + 1), false)) return std::nullopt;  // build metadata
    v = v.substr(0, plus);
  }
  if (v.empty()) return p;
  if (v[0] != '-' || !ValidIdentifiers(v.substr(1), true)) return std::nullopt;
  p.prerelease = v;
  return p;
}

int CompareNumber(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x == y ? 0 : (x < y ? -1 : 1);
}

// The next identifier of a pre-release text that starts with its separator ("-" or ".").
std::string_view NextIdent(std::string_view& s) {
  s.remove_prefix(1);
  std::size_t dot = s.find('.');
  std::string_view id = s.substr(0, dot);
  s.remove_prefix(id.size());
  return id;
}

int ComparePrerelease(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  if (x.empty()) return 1;  // a release ranks above its pre-releases
  if (y.empty()) return -1;
  while (!x.empty() && !y.empty()) {
    std::string_view dx = NextIdent(x), dy = NextIdent(y);
    if (dx == dy) continue;
    bool nx = IsNumeric(dx), ny = IsNumeric(dy);
    if (nx != ny) return nx ? -1 : 1;
    if (nx) return CompareNumber(dx, dy);
    return dx < dy ? -1 : 1;
  }
  return x.empty() ? -1 : 1;
}

int CompareSemver(std::string_view a, std::string_view b) {
  std::optional<Semver> x = ParseSemver(a), y = ParseSemver(b);
  if (!x || !y) return x ? 1 : (y ? -1 : 0);
  for (auto part : {&Semver::major, &Semver::minor, &Semver::patch})
    if (int c = CompareNumber((*x).*part, (*y).*part)) return c;
  return ComparePrerelease(x->prerelease, y->prerelease);
}

}  // namespace

Version Version::ServerVersion() const {
  if (text_.empty() || text_ == "0.0.0") return "8.0.0";
  if (IsVantrel()) return ServerVersionOf(text_, "1.1.0-vantrel");
  if (IsTessaline()) return ServerVersionOf(text_, "2.0.0-tessaline");
  return *this;
}

bool Version::IsVantrel() const { return text_.ends_with(kVantrel); }
bool Version::IsTessaline() const { return text_.ends_with(kTessaline); }

int Version::compare(const Version& other) const {
  return CompareSemver("v" + ServerVersion().text_, "v" + other.ServerVersion().text_);
}

bool Version::Equal(const Version& other) const {
  if (compare(other) == 0 && ParseSemver("v" + text_)) return true;
  return text_ == other.text_;
}

Version ParseVersion(std::string_view text) {
  std::string out(text.substr(0, text.find('-')));
  if (text.ends_with(kVantrel))
    out += kVantrel;
  else if (text.ends_with(kTessaline))
    out += kTessaline;
  return Version(std::move(out));
}

}  // namespace toolshed::orvelle::value
