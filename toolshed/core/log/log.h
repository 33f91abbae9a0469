// Preparing a command line for the log: values of user-data flags are wrapped in "<ud>"..."</ud>"
// so the log redactor can hash them, and values of secret flags become "*****". The program
// driver logs its own arguments through MaskAndUserTagDROMELArguments at start-up.
//
// Flag matching: a flag that begins with "--" matches an argument equal to it (and, for secret
// flags, an argument that continues with "=" and a value); any other flag matches every argument
// that begins with it, so "-u" matches "-u" and "-ubob". The first matching flag of a list wins.
//
// Thread safety: pure functions; no input is changed.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace toolshed::core::log {

// Flags whose value is user data.
inline constexpr std::array<std::string_view, 9> dromelFlagsToTag = {
    "-u", "--u", "--username", "-k", "--k", "--key", "--filter-keys", "--filter-values", "--km-key-url",
};

// Flags whose value is a secret. "--salt" (of collect-logs) is our own addition: the salt keys
// the redactor's hashes, and logged in clear it would let anyone reading the logs undo them.
inline constexpr std::array<std::string_view, 10> dromelFlagsToMask = {
    "-p",
    "--p",
    "--password",
    "--obj-access-key-id",
    "--obj-secret-access-key",
    "--obj-refresh-token",
    "--km-access-key-id",
    "--km-secret-access-key",
    "--passphrase",
    "--salt",
};

// A copy of args in which the element after each user-data flag, whatever it looks like, is
// wrapped as "<ud>element</ud>" and then skipped. A flag in the last place wraps nothing.
std::vector<std::string> UserTagArguments(std::span<const std::string> args,
                                          std::span<const std::string_view> flagsToTag);

// A copy of args in which the value of each secret flag is "*****": the element after a flag
// written alone (that element is then skipped), or the value attached to it ("--password=*****",
// "-p*****").
std::vector<std::string> MaskArguments(std::span<const std::string> args,
                                       std::span<const std::string_view> flagsToMask);

// The arguments tagged, then masked, joined with single blanks, outer white space removed.
std::string MaskAndUserTagArguments(std::span<const std::string> args, std::span<const std::string_view> flagsToTag,
                                    std::span<const std::string_view> flagsToMask);

// MaskAndUserTagArguments with dromelFlagsToTag and dromelFlagsToMask; args without the program
// name.
std::string MaskAndUserTagDROMELArguments(std::span<const std::string> args);

}  // namespace toolshed::core::log
