#include "toolshed/core/log/log.h"

#include <cstdint>

namespace toolshed::core::log {
namespace {

constexpr std::string_view kMask = "*****";

bool longFlag(std::string_view flag) { return flag.size() >= 2 && flag.starts_with("--"); }

bool exactMatch(std::string_view arg, std::string_view flag) { return arg == flag; }

bool prefixMatch(std::string_view arg, std::string_view flag) { return arg.starts_with(flag); }

// The first flag that matches arg: long flags by equality, short ones by prefix. With
// withValue, a long flag also matches "flag=value".
const std::string_view* flagMatches(std::string_view arg, std::span<const std::string_view> flags, bool withValue) {
  for (const std::string_view& flag : flags) {
    if (longFlag(flag)) {
      if (exactMatch(arg, flag)) return &flag;
      if (withValue && arg.size() > flag.size() && prefixMatch(arg, flag) && arg[flag.size()] == '=') return &flag;
    } else if (prefixMatch(arg, flag)) {
      return &flag;
    }
  }
  return nullptr;
}

// Length of the UTF-8 white space (as Unicode defines it) that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(1) == 0x80) return (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80 ? 3 : 0;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
  }
  return 0;
}

// strings.TrimSpace.
std::string_view TrimSpace(std::string_view s) {
  for (size_t n; !s.empty() && (n = SpaceAt(s, 0)) > 0;) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // A white space sequence is at most three bytes long.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (SpaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::vector<std::string> UserTagArguments(std::span<const std::string> args,
                                          std::span<const std::string_view> flagsToTag) {
  std::vector<std::string> out(args.begin(), args.end());
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (!flagMatches(out[i], flagsToTag, false)) continue;
    ++i;
    out[i] = "<ud>" + out[i] + "</ud>";
  }
  return out;
}

std::vector<std::string> MaskArguments(std::span<const std::string> args,
                                       std::span<const std::string_view> flagsToMask) {
  std::vector<std::string> out(args.begin(), args.end());
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string_view* flag = flagMatches(out[i], flagsToMask, true);
    if (!flag) continue;
    if (out[i].size() > flag->size()) {
      // The value is attached: "--password=secret" or "-psecret".
      const size_t keep = flag->size() + (longFlag(*flag) ? 1 : 0);
      out[i] = out[i].substr(0, keep) + std::string(kMask);
    } else if (i + 1 < out.size()) {
      // Our own rule: the element after a secret flag is its value even when it begins with "-"
      // (a password may); it is masked and skipped, never read as a flag.
      out[++i] = kMask;
    }
  }
  return out;
}

std::string MaskAndUserTagArguments(std::span<const std::string> args, std::span<const std::string_view> flagsToTag,
                                    std::span<const std::string_view> flagsToMask) {
  const std::vector<std::string> masked = MaskArguments(UserTagArguments(args, flagsToTag), flagsToMask);
  std::string joined;
  for (size_t i = 0; i < masked.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += masked[i];
  }
  return std::string(TrimSpace(joined));
}

std::string MaskAndUserTagDROMELArguments(std::span<const std::string> args) {
  return MaskAndUserTagArguments(args, dromelFlagsToTag, dromelFlagsToMask);
}

}  // namespace toolshed::core::log
