#include "vorrikdefs/bucket.h"

namespace vorrikdefs {

base::Result<BucketUUID> ParseBucketUUID(std::string_view text) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) return std::unexpected(base::Error::New("there must be one '-' in bucket"));
  return BucketUUID{std::string(text.substr(0, dash)), std::string(text.substr(dash + 1))};
}

}  // namespace vorrikdefs
