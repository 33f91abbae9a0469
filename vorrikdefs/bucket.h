// A bucket's identity: its name and UUID. The text form, name "-" UUID, names the bucket's folder
// in the storage engine's staging tree, and per-bucket folders and keys of the backup; it is split
// again at the last hyphen, so names may hold hyphens.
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

namespace vorrikdefs {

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

}  // namespace vorrikdefs

template <>
struct fmt::formatter<vorrikdefs::BucketUUID> : fmt::formatter<std::string_view> {
  auto format(const vorrikdefs::BucketUUID& b, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(b.String(), ctx);
  }
};
