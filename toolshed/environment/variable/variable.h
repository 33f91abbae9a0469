// Typed readers of environment variables: every tuning variable of the system is read through
// them.
//
// Each getter returns the value when the variable is set and its whole text parses, and nullopt
// otherwise (unset, set but empty, or not of the form below). None of them logs or fails; a caller
// that needs a default applies it on nullopt.
//
// The getters read the process environment each time they are called; they are safe from any
// thread as long as nothing modifies the environment meanwhile (setenv is not thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/duration.h"

namespace toolshed::environment::variable {

// An optional sign and decimal digits, within the signed 64-bit range.
std::optional<int64_t> GetInt(std::string_view name);
// Decimal digits only, up to 18446744073709551615.
std::optional<uint64_t> GetUint64(std::string_view name);
// 1, t, T, TRUE, true, True; 0, f, F, FALSE, false, False.
std::optional<bool> GetBool(std::string_view name);
// A duration text ("90s", "1m30s", "250ms", "0").
std::optional<base::Duration> GetDuration(std::string_view name);
// A duration text; failing that, a GetInt integer taken as whole seconds ("45" is 45 s). A count
// of seconds beyond the duration range is not found.
std::optional<base::Duration> GetDurationBC(std::string_view name);
// A decimal floating-point number with optional sign, fraction and exponent ("-1.5e3", ".5").
// A number too large for a double is not found; one too small reads as zero.
std::optional<double> GetFloat64(std::string_view name);

}  // namespace toolshed::environment::variable
