/*
 * Runs each getter over tables of variable texts and expected results. Check walks a table, and
 * for each row an Env object puts the text into the real process environment before the getter
 * reads it, then removes it again. All rows share one variable name, so they depend on running one
 * after another in a single thread.
 */
#include "toolshed/environment/variable/variable.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace toolshed::environment::variable {
namespace {

constexpr const char* kVar = "TW_VARIABLE_TEST";

// Sets kVar to text (nullopt: unsets it) for the lifetime of the object.
class Env {
 public:
  // An empty text still sets the variable, which keeps the "" rows distinct from the unset ones.
  // The 1 passed to setenv makes it replace a value already there.
  explicit Env(std::optional<std::string> text) {
    if (text)
      setenv(kVar, text->c_str(), 1);
    else
      unsetenv(kVar);
  }
  // Removes the variable without restoring an earlier value, so kVar has to be a name that nothing
  // else in the process relies on.
  ~Env() { unsetenv(kVar); }
};

template <class T>
struct Case {
  // nullopt stands for an unset variable, not for an empty one.
  std::optional<std::string> text;
  std::optional<T> want;
};

// T has to be written out at each call, because it cannot be deduced from nested braces; Getter is
// deduced from the function passed.
template <class T, class Getter>
void Check(Getter get, std::initializer_list<Case<T>> cases) {
  for (const Case<T>& c : cases) {
    // Lives for one pass of the loop, so its destructor clears the variable before the next row
    // sets it.
    Env env(c.text);
    EXPECT_EQ(get(kVar), c.want) << (c.text ? '"' + *c.text + '"' : std::string("unset"));
  }
}

TEST(Getters, IntegersAndBooleans) {
  // The lowest 64-bit value parses, while one more than the highest, 9223372036854775807, does
  // not. Blanks, digit separators and base prefixes are refused rather than skipped.
  Check<int64_t>(GetInt, {
                             {std::nullopt, std::nullopt},
                             {"", std::nullopt},
                             {"42", 42},
                             {"+7", 7},
                             {"-9223372036854775808", INT64_MIN},
                             {"9223372036854775808", std::nullopt},
                             {" 1", std::nullopt},
                             {"1_000", std::nullopt},
                             {"0x10", std::nullopt},
                             {"-", std::nullopt},
                         });
  // Unlike GetInt, this getter refuses even a plus sign.
  Check<uint64_t>(GetUint64, {
                                 {"18446744073709551615", UINT64_MAX},
                                 {"18446744073709551616", std::nullopt},
                                 {"+1", std::nullopt},
                                 {"-1", std::nullopt},
                                 {"", std::nullopt},
                             });
  // Case is not folded: "tRUE" fails although "TRUE", "true" and "True" pass.
  Check<bool>(GetBool, {
                           {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
                           {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false},
                           {"False", false}, {"yes", std::nullopt}, {"tRUE", std::nullopt}, {"", std::nullopt},
                       });
}

TEST(Getters, Durations) {
  using std::chrono::seconds;
  // A bare "0" needs no unit, but "45" does.
  Check<base::Duration>(GetDuration, {
                                         {"90s", seconds(90)},
                                         {"1m30s", seconds(90)},
                                         {"250ms", std::chrono::milliseconds(250)},
                                         {"0", base::Duration(0)},
                                         {"-1.5h", -std::chrono::minutes(90)},
                                         {"45", std::nullopt},
                                         {"", std::nullopt},
                                     });
  // "45" and "-3" succeed only through the fallback to whole seconds, and "45x" fails both
  // readings. 9223372037 parses as an integer but is one above the limit of 9223372036 seconds.
  Check<base::Duration>(GetDurationBC, {
                                           {"45", seconds(45)},
                                           {"45s", seconds(45)},
                                           {"1m", seconds(60)},
                                           {"-3", seconds(-3)},
                                           {"45x", std::nullopt},
                                           {std::nullopt, std::nullopt},
                                           // Seconds beyond the nanosecond range would overflow.
                                           {"9223372037", std::nullopt},
                                       });
}

TEST(Getters, Floats) {
  // The two range ends differ: "1e-400" is too small for a double and reads as 0, while "1e400"
  // gives nothing. "inf" and "0x1p3" are refused for their syntax, before any conversion.
  Check<double>(GetFloat64, {
                                {"1.5", 1.5},
                                {"-2", -2.0},
                                {"+.5", 0.5},
                                {"5.", 5.0},
                                {"1e3", 1000.0},
                                {"2.5E-1", 0.25},
                                {"1e-400", 0.0},
                                {"1e400", std::nullopt},
                                {"inf", std::nullopt},
                                {"0x1p3", std::nullopt},
                                {".", std::nullopt},
                                {"1e", std::nullopt},
                                {"", std::nullopt},
                            });
}

}  // namespace
}  // namespace toolshed::environment::variable
