// The KEY=VALUE settings that the backup service hands the program on standard input when it runs
// the program as the user "@backup" (endpoint and token of its credential API, certificate paths,
// client-key password).
//
// Standard input is read to its end at most once per process, by the first GetStdinVars; every
// call returns that first result. The values hold secrets: no error text here quotes a line.
//
// Thread safety: GetStdinVars may be called from any thread; one caller reads, the others wait for
// it. ParseStdinVars and ReadStdinVars are pure apart from their reads.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace backup::orvelle::auth {

using StdinVars = std::map<std::string, std::string>;

// Longer lines are refused rather than taken for the end of the input.
inline constexpr std::size_t kMaxStdinVarLine = 65535;

// Lines end at "\n" (a "\r" before it is dropped); empty lines are skipped; each other line is
// split at its first "=" into key and value (which may be empty or hold further "="); a later key
// replaces an earlier one. A non-empty line without "=" fails with "invalid stdin var line", one
// longer than kMaxStdinVarLine bytes with "stdin var line longer than 65535 bytes".
base::Result<StdinVars> ParseStdinVars(std::string_view text);

// Reads fd to its end and parses what it read; a read failure is "could not read stdin: <reason>".
base::Result<StdinVars> ReadStdinVars(int fd);

// ReadStdinVars of standard input, the first time; the same result ever after.
const base::Result<StdinVars>& GetStdinVars();

}  // namespace backup::orvelle::auth
