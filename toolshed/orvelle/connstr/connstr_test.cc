/*
 * Runs Parse and Resolve over tables of connection strings and compares the results as plain text.
 * The resolve tests parse a string, or build a ConnectionString by hand where Parse would refuse
 * it, and pass Resolve a FakeResolver. That fake answers from a map and logs its queries, so the
 * tests see both what DNS data does to the addresses and whether DNS was asked at all.
 */
#include "toolshed/orvelle/connstr/connstr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace toolshed::orvelle::connstr {
namespace {

// Joins host and port so that whole lists compare and print in one step; a port of 0 stays
// visible, as in "node1:0" for a host written without one.
std::vector<std::string> Texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const Address& a : addresses) out.push_back(fmt::format("{}:{}", a.host, a.port));
  return out;
}

TEST(ParseTest, Accepted) {
  struct Case {
    std::string text;
    std::string scheme;
    std::vector<std::string> addresses;
    std::string params;  // encoded
  };
  const Case cases[] = {
      {"orvelles://node1,node2:18091?network=external", "orvelles", {"node1:0", "node2:18091"}, "network=external"},
      {"10.0.0.1", "", {"10.0.0.1:0"}, ""},
      {"http://h:8091", "http", {"h:8091"}, ""},
      {"https://h:65535", "https", {"h:65535"}, ""},
      {"orvelle://h:0", "orvelle", {"h:0"}, ""},
      // IPv6 only in brackets, which stay; unbracketed, the colons split it.
      {"[::1]:8091", "", {"[::1]:8091"}, ""},
      {"orvelle://[fe80::1],[::1]:9000", "orvelle", {"[fe80::1]:0", "[::1]:9000"}, ""},
      {"::1", "", {"1:0"}, ""},
      // A colon without digits ends the port; what follows is the next host.
      {"h:abc", "", {"h:0", "abc:0"}, ""},
      {"a;b,c:1", "", {"a:0", "b:0", "c:1"}, ""},
      // User, password and path are dropped.
      {"user:pass@h", "", {"h:0"}, ""},
      {"http://user:pass@h:9000/bucket/x?x=1", "http", {"h:9000"}, "x=1"},
      {"h/bucket?x=1", "", {"h:0"}, "x=1"},
      {"h?q=a+b&q=%41&network=default", "", {"h:0"}, "network=default&q=a+b&q=A"},
      {"h?", "", {"h:0"}, ""},
      // Hosts are bytes: neither UTF-8 nor stray bytes end them early.
      {"caf\xc3\xa9,h\xff:1", "", {"caf\xc3\xa9:0", "h\xff:1"}, ""},
  };
  for (const Case& c : cases) {
    base::Result<ConnectionString> cs = Parse(c.text);
    ASSERT_TRUE(cs.has_value()) << c.text << ": " << cs.error().Message();
    EXPECT_EQ(cs->scheme, c.scheme) << c.text;
    EXPECT_EQ(Texts(cs->addresses), c.addresses) << c.text;
    // Encode writes the keys in sorted order and escapes afresh, so the expected text can differ
    // from the input: network comes before q, and %41 is a plain A.
    EXPECT_EQ(cs->params.Encode(), c.params) << c.text;
  }
  // The encoded text shows a space as "+" again, so the decoded values are read directly here; a
  // repeated key keeps both values, in the order of the text.
  base::Result<ConnectionString> q = Parse("h?q=a+b&q=%41");
  ASSERT_TRUE(q.has_value());
  ASSERT_NE(q->params.All("q"), nullptr);
  EXPECT_EQ(*q->params.All("q"), (std::vector<std::string>{"a b", "A"}));
}

TEST(ParseTest, Refused) {
  struct Case {
    std::string text;
    base::Error want;
  };
  // ParsePort stops at the first digit that takes the value above 65535, so the long run of nines
  // ends at its fifth digit, 99999, before 32 bits could overflow. In ",;," the host group finds
  // no character to match, which leaves the list empty.
  const Case cases[] = {
      {"h:70000", ErrBadPort},
      {"h:65536", ErrBadPort},
      {"a,h:99999999999999999999999", ErrBadPort},
      {"ftp://h", ErrBadScheme},
      {"ORVELLE://h", ErrBadScheme},
      // The scheme runs to the last "://".
      {"http://https://h", ErrBadScheme},
      {"", ErrNoAddressesParsed},
      {"orvelle://", ErrNoAddressesParsed},
      {"://", ErrNoAddressesParsed},
      {"https:///pools", ErrNoAddressesParsed},
      {"orvelles://?network=external", ErrNoAddressesParsed},
      {",;,", ErrNoAddressesParsed},
  };
  for (const Case& c : cases) {
    base::Result<ConnectionString> cs = Parse(c.text);
    ASSERT_FALSE(cs.has_value()) << c.text;
    EXPECT_EQ(cs.error(), c.want) << c.text << ": " << cs.error().Message();
  }

  // Query-decoding errors come back as the decoder words them.
  base::Result<ConnectionString> escape = Parse("h?x=%zz");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().Message(), "invalid URL escape \"%zz\"");
  base::Result<ConnectionString> semicolon = Parse("h?a=1;b=2");
  ASSERT_FALSE(semicolon.has_value());
  EXPECT_EQ(semicolon.error().Message(), "invalid semicolon separator in query");
}

// SRV records by query, and every query seen.
class FakeResolver : public SrvResolver {
 public:
  // Keyed by the full query name. A missing key makes the lookup fail, while a key with an empty
  // vector is a lookup that succeeds without records.
  std::map<std::string, base::Result<std::vector<SrvRecord>>> answers;
  // Mutable because LookupSRV is const; a query is logged before its answer is sought, so failed
  // lookups count too.
  mutable std::vector<std::string> queries;

  base::Result<std::vector<SrvRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                 std::string_view name) const override {
    const std::string query = fmt::format("_{}._{}.{}", service, proto, name);
    queries.push_back(query);
    auto it = answers.find(query);
    if (it == answers.end()) return std::unexpected(base::Error::New("lookup " + query + ": no such host"));
    return it->second;
  }
};

TEST(ResolveTest, DefaultPortsAndTLS) {
  struct Case {
    std::string text;
    bool tls;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"orvelles://node1,node2:18091?network=external", true, {"node1:18091", "node2:18091"}},
      {"http://h:8091", false, {"h:8091"}},
      {"https://h:8091", true, {"h:18091"}},
      {"https://h", true, {"h:18091"}},
      {"orvelle://h:18091", false, {"h:18091"}},
      {"orvelle://h:9000", false, {"h:9000"}},
      {"orvelles://h:9000,g:0", true, {"h:9000", "g:18091"}},
      {"10.0.0.1", false, {"10.0.0.1:8091"}},
      {"h:18091", false, {"h:18091"}},
      {"[::1]", false, {"[::1]:8091"}},
  };
  for (const Case& c : cases) {
    base::Result<ConnectionString> cs = Parse(c.text);
    ASSERT_TRUE(cs.has_value()) << c.text;
    FakeResolver dns;
    base::Result<ResolvedConnectionString> r = cs->Resolve(dns);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->use_ssl, c.tls) << c.text;
    EXPECT_EQ(Texts(r->addresses), c.addresses) << c.text;
    EXPECT_EQ(r->params, cs->params) << c.text;
  }
}

TEST(ResolveTest, Refused) {
  FakeResolver dns;
  // Built by hand, since Parse returns neither an unknown scheme nor an empty address list;
  // Resolve checks for both itself.
  ConnectionString bad_scheme{.scheme = "ftp", .addresses = {{"h", 0}}};
  EXPECT_EQ(bad_scheme.Resolve(dns).error(), ErrBadScheme);
  ConnectionString empty{.scheme = "http"};
  EXPECT_EQ(empty.Resolve(dns).error(), ErrNoAddressesResolved);
}

TEST(ResolveTest, SrvRecordsReplaceTheAddress) {
  FakeResolver dns;
  // Port 11210 must not turn up in the results. One target ends in a dot and the other does not,
  // to cover both forms.
  const std::vector<SrvRecord> records = {{.target = "a.", .port = 11210, .priority = 0, .weight = 0},
                                          {.target = "b", .port = 11210, .priority = 1, .weight = 0}};
  dns.answers["_orvelle._tcp.cluster.example"] = records;
  dns.answers["_orvelles._tcp.cluster.example"] = records;

  base::Result<ResolvedConnectionString> plain = Parse("orvelle://cluster.example?network=external")->Resolve(dns);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->use_ssl);
  EXPECT_EQ(Texts(plain->addresses), (std::vector<std::string>{"a:8091", "b:8091"}));
  EXPECT_EQ(plain->params.Get("network"), "external");

  base::Result<ResolvedConnectionString> tls = Parse("orvelles://cluster.example")->Resolve(dns);
  ASSERT_TRUE(tls.has_value());
  EXPECT_TRUE(tls->use_ssl);
  EXPECT_EQ(Texts(tls->addresses), (std::vector<std::string>{"a:18091", "b:18091"}));
  EXPECT_EQ(dns.queries, (std::vector<std::string>{"_orvelle._tcp.cluster.example", "_orvelles._tcp.cluster.example"}));
}

TEST(ResolveTest, NoUsableSrvAnswerKeepsTheAddress) {
  FakeResolver dns;
  // Two ways to get nothing: this name answers without records, and missing.example has no entry,
  // so its lookup fails.
  dns.answers["_orvelle._tcp.empty.example"] = std::vector<SrvRecord>{};
  for (const char* text : {"orvelle://empty.example", "orvelle://missing.example"}) {
    base::Result<ResolvedConnectionString> r = Parse(text)->Resolve(dns);
    ASSERT_TRUE(r.has_value()) << text;
    ASSERT_EQ(r->addresses.size(), 1u) << text;
    EXPECT_EQ(r->addresses[0].port, DefaultHTTPPort) << text;
  }
  // Shows that both names were looked up; the address checks alone would also hold if DNS had not
  // been asked.
  EXPECT_EQ(dns.queries.size(), 2u);
}

TEST(ResolveTest, SrvOnlyForOneNamedHostWithoutPort) {
  FakeResolver dns;
  // Each text breaks one condition: a port is given (even the default one), the scheme is neither
  // orvelle nor orvelles, there are two addresses, or the host is an IP address.
  for (const char* text : {"orvelle://cluster.example:8091", "http://cluster.example", "https://cluster.example",
                           "cluster.example", "orvelle://a.example,b.example", "orvelle://10.0.0.1",
                           "orvelles://[::1]"}) {
    ASSERT_TRUE(Parse(text)->Resolve(dns).has_value()) << text;
  }
  // Resolve succeeds even after a failed lookup, so only the empty log proves that none was made.
  EXPECT_TRUE(dns.queries.empty()) << fmt::format("{}", dns.queries);
}

}  // namespace
}  // namespace toolshed::orvelle::connstr
