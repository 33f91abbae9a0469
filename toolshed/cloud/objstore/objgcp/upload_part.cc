/*
 * Builds the part-name pattern from one UUID expression used twice.
 */
#include "toolshed/cloud/objstore/objgcp/upload_part.h"

#include <re2/re2.h>

#include <string>

namespace toolshed::cloud::objstore::objgcp {

namespace {

// Accepts hex digits of either case in groups of 8, 4, 4, 4 and 12.
constexpr std::string_view kUUID =
    R"([0-9a-fA-F]{8}\-[0-9a-fA-F]{4}\-[0-9a-fA-F]{4}\-[0-9a-fA-F]{4}\-[0-9a-fA-F]{12})";

}  // namespace

const re2::RE2& RegexUploadPart() {
  static const re2::RE2 re("^.*-mpu-" + std::string(kUUID) + "-" + std::string(kUUID) + "$");
  return re;
}

}  // namespace toolshed::cloud::objstore::objgcp
