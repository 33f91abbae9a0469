/*
 * Checks how version texts are shortened, mapped to server versions, ordered, printed and stored
 * as JSON. The relation tests go through the public methods, which map both sides with
 * ServerVersion before parsing and comparing them. Printing, JSON and operator== work on the
 * unmapped text, and the tests keep these two views apart.
 */
#include "toolshed/orvelle/value/version.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace toolshed::orvelle::value {
namespace {

// ParseVersion cuts at the first "-" and then puts the edition back if the text ended with one:
// "1.0.2-41-vantrel" is cut to "1.0.2" and becomes "1.0.2-vantrel". With no "-" the whole text
// stays.
TEST(Version, ParseVersionDropsBuildButKeepsEdition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7.6.1-3200", "7.6.1"},
      {"1.0.2-41-vantrel", "1.0.2-vantrel"},
      {"2.0.0-7-tessaline", "2.0.0-tessaline"},
      {"1.0.2-vantrel", "1.0.2-vantrel"},
      {"8.0.0", "8.0.0"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseVersion(in).String(), want) << in;
}

// Listed editions use their table entry; "3.1.0-tessaline" is not listed and takes the entry of
// "2.0.0-tessaline", 8.0.0. Only the suffix decides the edition, so "-vantrel" maps as well. "abc"
// passes through unchanged because the mapping does not validate.
TEST(Version, ServerVersionMapsEditionsAndMissingVersions) {
  const std::vector<std::pair<Version, std::string>> cases = {
      {"", "8.0.0"},
      {"0.0.0", "8.0.0"},
      {"1.0.0-vantrel", "7.6.1"},
      {"1.0.2-vantrel", "7.6.3"},
      {"1.0.3-vantrel", "7.6.4"},
      {"1.2.0-vantrel", "7.6.4"},  // unlisted: the newest edition's entry
      {"-vantrel", "7.6.4"},
      {"2.0.0-tessaline", "8.0.0"},
      {"3.1.0-tessaline", "8.0.0"},
      {"7.2.4", "7.2.4"},
      {"abc", "abc"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(v.ServerVersion().String(), want) << v.String();

  EXPECT_TRUE(Version("-vantrel").IsVantrel());
  // The suffix includes its "-", so the bare word is no edition.
  EXPECT_FALSE(Version("vantrel").IsVantrel());
  EXPECT_FALSE(Version("1.0.0-vantrel").IsTessaline());
  EXPECT_TRUE(Version("2.0.0-tessaline").IsTessaline());
  EXPECT_FALSE(Version("7.6.1").IsVantrel() || Version("7.6.1").IsTessaline());
}

// A failed check prints the operator as its number, from 0 for kOlder to 3 for kEqual.
enum class Op { kOlder, kNewer, kAtLeast, kEqual };

// Equal asks for more than an equal rank: a's own text must also parse, or else the two texts must
// be identical. That is why "abc" equals "abc" but not "xyz", though both pairs are level in the
// order.
TEST(Version, Relations) {
  struct Case {
    Version a;
    Op op;
    Version b;
    bool want;
  };
  // "10.0.0" beats "9.9.9" because a longer number without leading zeros is larger, so "10"
  // outranks "9" before any digit is compared. Missing parts count as 0, which makes "7.6" level
  // with "7.6.0".
  const std::vector<Case> cases = {
      {"7.6.1", Op::kAtLeast, "7.0.0", true},
      {"7.0.2", Op::kOlder, "7.1.0", true},
      {"10.0.0", Op::kNewer, "9.9.9", true},  // numbers, not text
      {"7.6", Op::kEqual, "7.6.0", true},
      {"7", Op::kEqual, "7.0.0", true},
      {"7.6.1+b5", Op::kEqual, "7.6.1", true},  // build metadata is ignored
      // Editions compare as the server version they map to.
      {"1.0.2-vantrel", Op::kAtLeast, "7.6.0", true},
      {"1.0.2-vantrel", Op::kAtLeast, "7.6.4", false},
      {"1.2.0-vantrel", Op::kAtLeast, "7.6.4", true},
      {"1.2.0-vantrel", Op::kNewer, "7.6.4", false},
      {"2.0.0-tessaline", Op::kEqual, "8.0.0", true},
      // A cluster that reports no version counts as the newest.
      {"", Op::kAtLeast, "7.6.0", true},
      {"0.0.0", Op::kAtLeast, "7.6.0", true},
      {"0.0.0", Op::kEqual, "8.0.0", true},
      {"", Op::kEqual, "8.0.0", false},  // level, but "" is not itself a version
      // Unreduced build numbers read as pre-releases.
      {"7.6.1-3200", Op::kOlder, "7.6.1", true},
      // Invalid texts rank below every version and level with each other.
      {"abc", Op::kOlder, "1.0.0", true},
      {"abc", Op::kOlder, "xyz", false},
      {"abc", Op::kNewer, "xyz", false},
      {"abc", Op::kAtLeast, "xyz", true},
      {"abc", Op::kEqual, "xyz", false},
      {"abc", Op::kEqual, "abc", true},
      {"07.6.1", Op::kOlder, "0.0.1", true},       // leading zero
      {"1.0.0-01", Op::kOlder, "0.0.1", true},     // leading zero in a numeric pre-release
      {"7.6-beta", Op::kOlder, "0.0.1", true},     // short form with a pre-release
      {"1.0.0-a..b", Op::kOlder, "0.0.1", true},   // empty identifier
      {"1.0.0+", Op::kOlder, "0.0.1", true},       // empty build
      {"1.0.0-a_b", Op::kOlder, "0.0.1", true},    // character outside the identifiers'
      {"1.0.0-0", Op::kNewer, "0.9.9", true},
  };
  for (const Case& c : cases) {
    bool got = false;
    switch (c.op) {
      case Op::kOlder: got = c.a.Older(c.b); break;
      case Op::kNewer: got = c.a.Newer(c.b); break;
      case Op::kAtLeast: got = c.a.AtLeast(c.b); break;
      case Op::kEqual: got = c.a.Equal(c.b); break;
    }
    EXPECT_EQ(got, c.want) << c.a.String() << " op " << static_cast<int>(c.op) << " " << c.b.String();
  }
}

// Each neighbouring pair exercises a rule. "alpha" is below "alpha.1" because it runs out of
// identifiers first, "alpha.1" is below "alpha.beta" because numeric identifiers rank under
// others, and "beta.2" is below "beta.11" because the numbers are compared by value. "1.0.0" comes
// last, as a release ranks above its pre-releases.
TEST(Version, PrereleasePrecedence) {
  const std::vector<Version> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(ascending[i].Older(ascending[i + 1])) << ascending[i].String();
    // The reverse direction is checked too, so a comparison that always answered "older" would not
    // pass.
    EXPECT_TRUE(ascending[i + 1].Newer(ascending[i])) << ascending[i].String();
    EXPECT_FALSE(ascending[i].Equal(ascending[i + 1])) << ascending[i].String();
  }
}

// The formatter prints the stored text, not the server version, which would be 7.6.4 here.
TEST(Version, PrintsItsText) { EXPECT_EQ(fmt::format("{}", Version("7.6.1-vantrel")), "7.6.1-vantrel"); }

TEST(ClusterVersion, JSONKeepsTheVersionText) {
  const std::string text = R"({"min_version":"7.6.1-vantrel","is_mixed_cluster":true})";
  // The member names come from kFields, and the version is written with its edition suffix,
  // unmapped.
  EXPECT_EQ(base::Marshal(ClusterVersion{Version("7.6.1-vantrel"), true}).value(), text);
  ClusterVersion back;
  ASSERT_TRUE(base::Unmarshal(text, back).has_value());
  EXPECT_EQ(back, (ClusterVersion{Version("7.6.1-vantrel"), true}));
  // A number is not accepted as a version. The next check shows that the failed read leaves the
  // earlier text in place.
  EXPECT_FALSE(base::Unmarshal(R"({"min_version":7})", back).has_value());
  EXPECT_EQ(back.min_version.String(), "7.6.1-vantrel");
}

}  // namespace
}  // namespace toolshed::orvelle::value
