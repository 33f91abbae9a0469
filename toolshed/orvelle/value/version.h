// Cluster and node version texts, and the order by which the system decides what a cluster
// supports.
//
// Every comparison first maps an analytics edition's version ("1.0.2-vantrel", "2.0.0-tessaline")
// onto the server version it corresponds to, and a cluster that reports no version ("" or "0.0.0")
// onto "8.0.0", then orders by semantic-versioning precedence; a text that is not a version ranks
// below every version and level with every other such text. Nothing fails.
//
// JSON: a version is its text, as a JSON string.
//
// Thread safety: values are plain text; every function is pure.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace toolshed::orvelle::value {

class Version {
 public:
  Version() = default;
  // Literals convert implicitly, other text only explicitly (as a Go constant and a Go string).
  Version(const char* text) : text_(text) {}
  explicit Version(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  // The server version this version corresponds to.
  Version ServerVersion() const;
  bool IsVantrel() const;
  bool IsTessaline() const;

  bool Older(const Version& other) const { return compare(other) < 0; }
  bool Newer(const Version& other) const { return compare(other) > 0; }
  bool AtLeast(const Version& other) const { return compare(other) >= 0; }
  // Same place in the order when this text is itself a valid version; otherwise the same text.
  bool Equal(const Version& other) const;

  void MarshalJSON(base::JsonWriter& w) const { w.String(text_); }
  // A JSON string; null keeps the text. Other values fail as the JSON reader words it.
  base::Result<void> UnmarshalJSON(std::string_view raw) { return base::Unmarshal(raw, text_); }

  // Identical texts (not the version order).
  friend bool operator==(const Version&, const Version&) = default;

 private:
  int compare(const Version& other) const;

  std::string text_;
};

// A reported version without its build number or other suffix, keeping the edition: "7.6.1-3200"
// gives "7.6.1", "1.0.2-41-vantrel" gives "1.0.2-vantrel".
Version ParseVersion(std::string_view text);

// A cluster's lowest node version and whether its nodes run different versions.
struct ClusterVersion {
  Version min_version;
  bool mixed = false;

  friend bool operator==(const ClusterVersion&, const ClusterVersion&) = default;

  static constexpr auto kFields = std::make_tuple(base::F("MinVersion", &ClusterVersion::min_version, "min_version"),
                                                  base::F("Mixed", &ClusterVersion::mixed, "is_mixed_cluster"));
};

}  // namespace toolshed::orvelle::value

template <>
struct fmt::formatter<toolshed::orvelle::value::Version> : fmt::formatter<std::string_view> {
  auto format(const toolshed::orvelle::value::Version& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
