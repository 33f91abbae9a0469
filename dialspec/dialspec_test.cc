/*
 * Runs tables of connection strings through Parse, the ConnSpec accessors and Resolve, and
 * compares the parsed parts, the text written back and the resolved seeds or error message. The
 * Resolve cases start from Parse, so the two steps are tested as a chain. Resolve is handed a
 * FakeResolver, which keeps the tests off real DNS and records the names asked for, so that the
 * cases can also check when a lookup is made.
 */
#include "dialspec/dialspec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace dialspec {
namespace {

namespace connstr = toolshed::orvelle::connstr;

// Answers from a table and remembers every name it was asked for; a name it does not know fails,
// as a lookup of a name without records does.
class FakeResolver : public connstr::SrvResolver {
 public:
  // Keyed by host name alone: the service and protocol of a lookup do not affect the answer, so a
  // test that cares about them must look in asked.
  std::map<std::string, std::vector<connstr::SrvRecord>> answers;
  // Service, protocol and name of each lookup in call order; mutable because LookupSRV is const in
  // the interface.
  mutable std::vector<std::tuple<std::string, std::string, std::string>> asked;

  base::Result<std::vector<connstr::SrvRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                          std::string_view name) const override {
    // Recorded before the table is searched, so a lookup that fails is counted too.
    asked.emplace_back(service, proto, name);
    auto it = answers.find(std::string(name));
    if (it == answers.end()) return std::unexpected(base::Error::New("lookup " + std::string(name) + ": no such host"));
    return it->second;
  }
};

using Options = std::map<std::string, std::vector<std::string>, std::less<>>;

// The host run stops at a colon and the port group takes digits only. For h1:abc the first match
// is "h1:" with an empty port, which leaves -1, and the next match starts at abc. The last column
// shows that String normalises: a semicolon between hosts comes back as a comma, and %2B in the
// bucket as a bare plus sign.
TEST(Parse, SplitsAsThePatternsDo) {
  struct Case {
    std::string text;
    std::string scheme;
    std::vector<Address> addresses;
    std::string bucket;
    Options options;
    std::string written;  // String() of the result
  };
  const std::vector<Case> cases = {
      {"orvelle://h1,h2;h3/b%2Bc?kv_timeout=5&kv_timeout=7", "orvelle", {{"h1", -1}, {"h2", -1}, {"h3", -1}}, "b+c",
       {{"kv_timeout", {"5", "7"}}}, "orvelle://h1,h2,h3/b+c?kv_timeout=5&kv_timeout=7"},
      // User and password are dropped, and never written back.
      {"orvelle://admin:secret@h1:11210/bkt", "orvelle", {{"h1", 11210}}, "bkt", {}, "orvelle://h1:11210/bkt"},
      {"orvelle://[::1]:11210", "orvelle", {{"[::1]", 11210}}, "", {}, "orvelle://[::1]:11210"},
      // A port that is no number splits off as a host of its own; an empty one is no port.
      {"orvelle://h1:abc", "orvelle", {{"h1", -1}, {"abc", -1}}, "", {}, "orvelle://h1,abc"},
      {"orvelle://h1:", "orvelle", {{"h1", -1}}, "", {}, "orvelle://h1"},
      {"", "", {}, "", {}, ""},
      // The scheme is everything up to the last "://", letter case kept.
      {"ORVELLE://h1", "ORVELLE", {{"h1", -1}}, "", {}, "ORVELLE://h1"},
      {"a://b://h1", "a://b", {{"h1", -1}}, "", {}, "a://b://h1"},
      // Options come back sorted by name and re-encoded; the bucket is written decoded.
      {"h1:8091/my%20bucket?b=2&a=x+y", "", {{"h1", 8091}}, "my bucket", {{"a", {"x y"}}, {"b", {"2"}}},
       "h1:8091/my bucket?a=x+y&b=2"},
      {"orvelle://h1?", "orvelle", {{"h1", -1}}, "", {}, "orvelle://h1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<ConnSpec> cs = Parse(c.text);
    // ASSERT ends the test here on a parse error, because the lines below read a value that an
    // error result does not hold.
    ASSERT_TRUE(cs) << cs.error().Message();
    EXPECT_EQ(cs->Scheme, c.scheme);
    EXPECT_EQ(cs->Addresses, c.addresses);
    EXPECT_EQ(cs->Bucket, c.bucket);
    // The whole map is compared, so a surplus option fails as well, and so does a name whose
    // values change order.
    EXPECT_EQ(cs->Options.map(), c.options);
    EXPECT_EQ(cs->String(), c.written);
  }
}

// Covers the port, bucket and option readers. The port has 20 digits, more than an int64_t can
// hold (its largest value, 9223372036854775807, has 19). The semicolon is refused by the query
// reader although the host list accepts one as a separator.
TEST(Parse, FailsWithTheReadersTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orvelle://h1:99999999999999999999", R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"orvelle://h1/b%zz", R"(invalid URL escape "%zz")"},
      {"orvelle://h1?a=1;b=2", "invalid semicolon separator in query"},
      {"orvelle://h1?a=%g0", R"(invalid URL escape "%g0")"},
  };
  for (const auto& [text, message] : cases) {
    base::Result<ConnSpec> cs = Parse(text);
    ASSERT_FALSE(cs) << text;
    EXPECT_EQ(cs.error().Message(), message) << text;
  }
}

TEST(ConnSpec, OptionsAndSrvRecordName) {
  base::Result<ConnSpec> cs = Parse("orvelle://h1?a=1&a=2&empty=");
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->GetOption("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(cs->GetOption("missing").empty());
  EXPECT_EQ(cs->GetOptionString("a"), "1");
  // An empty value and an absent option look the same here; GetOption tells them apart, as its
  // list is empty for an absent name.
  EXPECT_EQ(cs->GetOptionString("empty"), "");
  EXPECT_EQ(cs->GetOptionString("missing"), "");

  // Only the first two qualify. The others each break one condition: a port, a second host, an IP
  // literal (twice), and a scheme other than orvelle or orvelles (twice).
  const std::vector<std::pair<std::string, std::string>> names = {
      {"orvelle://h1", "_orvelle._tcp.h1"},   {"orvelles://h1", "_orvelles._tcp.h1"},
      {"orvelle://h1:11210", ""},             {"orvelle://h1,h2", ""},
      {"orvelle://[::1]", ""},                {"orvelle://127.0.0.1", ""},
      {"h1", ""},                             {"orvelle2://h1", ""},
  };
  for (const auto& [text, name] : names) {
    base::Result<ConnSpec> s = Parse(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->SrvRecordName(), name) << text;
  }
}

TEST(Resolve, ByTheSchemeRulesAddressByAddress) {
  struct Case {
    std::string text;
    std::string error;  // empty: resolves
    // The defaults from here on let a row that expects an error stop after its message.
    bool ssl = false;
    std::vector<Address> memd{};
    std::vector<Address> http{};
    std::optional<Address> palisade{};
    std::optional<Address> orvelle2{};
  };
  const std::vector<Case> cases = {
      {"", "", false, {{"127.0.0.1", 11210}}, {{"127.0.0.1", 8091}}},
      {"h1:8091", "", false, {{"h1", 11210}}, {{"h1", 8091}}},
      {"h1:9000", "ambiguous port without scheme"},
      {"h1,h2:9000", "ambiguous port without scheme"},
      {"http://h1:9000", "", false, {}, {{"h1", 9000}}},
      {"http://h1,h2:0", "", false, {{"h1", 11210}, {"h2", 11210}}, {{"h1", 8091}, {"h2", 8091}}},
      {"orvelle://h1:11210,h2:11300", "", false, {{"h1", 11210}, {"h2", 11300}}, {{"h1", 8091}}},
      {"orvelles://h1", "", true, {{"h1", 11207}}, {{"h1", 18091}}},
      {"orvelles://h1:11210", "", true, {{"h1", 11210}}, {}},
      {"orvelles://[::1]", "", true, {{"[::1]", 11207}}, {{"[::1]", 18091}}},
      {"orvelle://h1:8091", "orvelle://host:8091 not supported for orvelle:// scheme. Use orvelle://host"},
      {"orvelles://h1:8091", "orvelle://host:8091 not supported for orvelle:// scheme. Use orvelle://host"},
      {"orvelle2://h1", "", true, {}, {}, std::nullopt, Address{"h1", 18098}},
      {"orvelle2://h1:1234", "", true, {}, {}, std::nullopt, Address{"h1", 1234}},
      {"orvelle2://", "", true, {}, {}, std::nullopt, Address{"127.0.0.1", 18098}},
      {"orvelle2://h1/bkt", "orvelle2 scheme cannot only be used with bucket option"},
      {"orvelle2://h1,h2", "orvelle2 scheme can only be used with a single host"},
      {"palisade://h1", "", true, {}, {}, Address{"h1", 8091}},
      {"palisades://h1:9000", "", true, {}, {}, Address{"h1", 9000}},
      {"palisade://", "", true, {}, {}, Address{"127.0.0.1", 8091}},
      {"palisades://h1,h2", "palisade schemes can only be used with a single host"},
      {"ORVELLE://h1", "bad scheme"},
      {"https://h1", "bad scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<ConnSpec> cs = Parse(c.text);
    ASSERT_TRUE(cs) << cs.error().Message();
    // A new resolver per case with an empty table: a lookup fails and Resolve falls back to the
    // address as written, and asked counts this case alone.
    FakeResolver resolver;
    base::Result<ResolvedConnSpec> got = Resolve(*cs, resolver);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->UseSsl, c.ssl);
    EXPECT_EQ(got->MemdHosts, c.memd);
    EXPECT_EQ(got->HttpHosts, c.http);
    EXPECT_EQ(got->PalisadeHost, c.palisade);
    EXPECT_EQ(got->Orvelle2Host, c.orvelle2);
    EXPECT_EQ(got->Bucket, cs->Bucket);
    EXPECT_EQ(got->Options, cs->Options);
    EXPECT_FALSE(got->SrvRecord);
    // Only a single bare host name with a key-value scheme is looked up.
    EXPECT_EQ(resolver.asked.size(), cs->SrvRecordName().empty() ? 0u : 1u);
  }
}

TEST(Resolve, SrvRecordsBecomeTheKeyValueSeeds) {
  FakeResolver resolver;
  resolver.answers["cluster.test"] = {{.target = "n1.cluster.test.", .port = 11210, .priority = 0, .weight = 0},
                                      {.target = "n2.cluster.test", .port = 11300, .priority = 0, .weight = 0}};
  base::Result<ConnSpec> cs = Parse("orvelles://cluster.test/bkt?a=1");
  ASSERT_TRUE(cs);
  base::Result<ResolvedConnSpec> got = Resolve(*cs, resolver);
  ASSERT_TRUE(got) << got.error().Message();
  // ASSERT, since the next check indexes the list.
  ASSERT_EQ(resolver.asked.size(), 1u);
  EXPECT_EQ(resolver.asked[0],
            std::make_tuple(std::string("orvelles"), std::string("tcp"), std::string("cluster.test")));
  // One trailing dot goes, the record's own port stays, in the resolver's order; no HTTP seeds.
  EXPECT_EQ(got->MemdHosts, (std::vector<Address>{{"n1.cluster.test", 11210}, {"n2.cluster.test", 11300}}));
  // Resolve returns as soon as it has used the records, before the loop that would add the default
  // pair.
  EXPECT_TRUE(got->HttpHosts.empty());
  EXPECT_TRUE(got->UseSsl);
  EXPECT_EQ(got->Bucket, "bkt");
  EXPECT_EQ(got->Options.Get("a"), "1");
  EXPECT_FALSE(got->SrvRecord);

  // A failed lookup is no records: the host is used as written.
  base::Result<ConnSpec> other = Parse("orvelle://unknown.test");
  ASSERT_TRUE(other);
  // The same resolver has no entry for this name, so the lookup fails and the scheme's default
  // pair is used.
  got = Resolve(*other, resolver);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->MemdHosts, (std::vector<Address>{{"unknown.test", 11210}}));
  EXPECT_EQ(got->HttpHosts, (std::vector<Address>{{"unknown.test", 8091}}));
}

}  // namespace
}  // namespace dialspec
