// A bucket's identity: its name and UUID. The text form, name "-" UUID, names per-bucket folders
// and keys per-bucket tables; it is split again at the last hyphen, so names may hold hyphens.
//
// Thread safety: plain values.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace backup::value {

struct BucketUUID {
  std::string name;
  std::string uuid;

  std::string String() const { return name + "-" + uuid; }

  friend auto operator<=>(const BucketUUID&, const BucketUUID&) = default;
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
