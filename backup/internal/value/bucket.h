// A bucket's identity: its name and UUID. The text form, name "-" UUID, names per-bucket folders
// and keys per-bucket tables; it is split again at the last hyphen, so names may hold hyphens.
//
// Thread safety: plain values.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fields.h"

namespace backup::value {

struct BucketUUID {
  std::string name;
  std::string uuid;

  std::string String() const { return name + "-" + uuid; }

  friend auto operator<=>(const BucketUUID&, const BucketUUID&) = default;

  // JSON only ({"Name":...,"UUID":...}, as records that hold one are logged); the value text is
  // String().
  static constexpr std::string_view kGoName = "value.BucketUUID";
  static constexpr auto kFields =
      std::make_tuple(base::F("Name", &BucketUUID::name), base::F("UUID", &BucketUUID::uuid));
};

// Fails with "there must be one '-' in bucket" when text holds no hyphen.
base::Result<BucketUUID> ParseBucketUUID(std::string_view text);

}  // namespace backup::value

template <>
struct fmt::formatter<backup::value::BucketUUID> : fmt::formatter<std::string_view> {
  auto format(const backup::value::BucketUUID& b, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(b.String(), ctx);
  }
};
