/*
 * Checks the connection-string rules without touching the network. The first test sends a table of
 * strings through Parse and Resolve, with a fake resolver in place of DNS, and compares the seeds
 * as text or the error message. The resolver also logs its questions, so the test can prove which
 * strings caused a lookup and in what order. The second test looks at Parse alone, for decoding
 * and for what it keeps of repeated or valueless options.
 */
#include "quillon/connstr/connstr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillon::connstr {
namespace {

namespace tc = toolshed::orvelle::connstr;

// Answers from a table; any other name fails, as a lookup in a test must never leave the machine.
class FakeResolver final : public tc::SrvResolver {
 public:
  // Keyed by the full query name, such as "_orvelles._tcp.c". A stored value may be a list, an
  // empty list or an error.
  std::map<std::string, base::Result<std::vector<tc::SrvRecord>>> answers;
  // Mutable because LookupSRV is const in the interface but has to record each question.
  mutable std::vector<std::string> asked;

  base::Result<std::vector<tc::SrvRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                     std::string_view name) const override {
    std::string key = "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
    asked.push_back(key);
    auto it = answers.find(key);
    if (it == answers.end()) return std::unexpected(base::Error::New("no such host"));
    return it->second;
  }
};

// Joins addresses as "h1:11210,h2:11210", so order counts in a comparison. An empty list gives "",
// which the table uses for a list without seeds.
std::string Text(const std::vector<Address>& as) {
  std::string out;
  for (const Address& a : as) out += (out.empty() ? "" : ",") + a.Host + ":" + std::to_string(a.Port);
  return out;
}

TEST(ConnStrTest, ParseAndResolve) {
  FakeResolver dns;
  // The targets are stored with a trailing dot and node2 ahead of node1, so the expected
  // "node2:11207,node1:11207" shows both that the dot is removed and that the order of the answer
  // is kept.
  dns.answers["_orvelles._tcp.c"] = std::vector<tc::SrvRecord>{{"node2.", 11207, 0, 0}, {"node1.", 11207, 0, 0}};
  // A successful answer without records, as opposed to "failing", which is not in the table and
  // gets an error. Both must fall back to the written host.
  dns.answers["_orvelle._tcp.empty"] = std::vector<tc::SrvRecord>{};
  dns.answers["_orvelle._tcp.dotless"] = std::vector<tc::SrvRecord>{{"n1", 11210, 0, 0}};

  struct Case {
    std::string in;
    std::string memd;
    std::string http;
    bool ssl = false;
    std::string palisade = "";
    std::string srvHost = "";  // the record's host when the seeds came from SRV
    // When set, the loop compares just the message and skips the row's other fields, so their
    // values don't matter there.
    std::string err = "";
  };
  const Case cases[] = {
      {"", "127.0.0.1:11210", "127.0.0.1:8091"},
      {"orvelles://", "127.0.0.1:11207", "127.0.0.1:18091", true},
      {"h1,h2;h3", "h1:11210,h2:11210,h3:11210", "h1:8091,h2:8091,h3:8091"},
      {"h:8091", "h:11210", "h:8091"},
      {"h:11210", "", "", false, "", "", "ambiguous port without scheme"},
      {"orvelles://h:11207", "h:11207", "h:18091", true},
      {"orvelles://h:11210", "h:11210", "", true},
      {"orvelle://h:8091", "", "", false, "", "", "orvelle://host:8091 not supported for orvelle:// scheme. Use orvelle://host"},
      {"orvelles://h:8091", "", "", true, "", "", "orvelle://host:8091 not supported for orvelle:// scheme. Use orvelle://host"},
      {"http://h:9000", "", "h:9000"},
      {"http://h", "h:11210", "h:8091"},
      {"orvelle://h:0", "h:11210", "h:8091"},
      {"orvelle://10.1.2.3", "10.1.2.3:11210", "10.1.2.3:8091"},
      {"orvelle://[::1]", "[::1]:11210", "[::1]:8091"},
      {"orvelle://[::1]:12000", "[::1]:12000", ""},
      {"orvelle://a,b", "a:11210,b:11210", "a:8091,b:8091"},
      {"orvelles://c", "node2:11207,node1:11207", "", true, "", "c"},
      {"orvelle://dotless", "n1:11210", "", false, "", "dotless"},
      {"orvelles://failing", "failing:11207", "failing:18091", true},
      {"orvelle://empty", "empty:11210", "empty:8091"},
      {"palisade://127.0.0.1", "", "", true, "127.0.0.1:8091"},
      {"palisade://", "", "", true, "127.0.0.1:8091"},
      {"palisade://h:9001", "", "", true, "h:9001"},
      {"palisade://a,b", "", "", false, "", "", "palisade scheme can only be used with a single host"},
      {"palisades://a", "", "", false, "", "", "bad scheme"},
      {"https://a", "", "", false, "", "", "bad scheme"},
      {"orvelle://user:secret@h/b", "h:11210", "h:8091"},
      {"orvelle://h:", "h:11210", "h:8091"},
      {"orvelle://h:12345678901234567890", "", "", false, "", "",
       "strconv.ParseInt: parsing \"12345678901234567890\": value out of range"},
      {"orvelle://h:70000", "", "", false, "", "", "port 70000 of host h is out of range"},
      {"http://h:65536", "", "", false, "", "", "port 65536 of host h is out of range"},
      {"orvelle://h/bad%zz", "", "", false, "", "", "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<ConnSpec> cs = Parse(c.in);
    base::Result<ResolvedConnSpec> got = cs ? Resolve(*cs, dns) : std::unexpected(cs.error());
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Text(got->MemdHosts), c.memd);
    EXPECT_EQ(Text(got->HttpHosts), c.http);
    EXPECT_EQ(got->UseSsl, c.ssl);
    EXPECT_EQ(got->PalisadeHost ? Text({*got->PalisadeHost}) : "", c.palisade);
    // An empty srvHost also covers lookups that failed or came back empty; the record must be
    // absent then, although a question was asked.
    if (c.srvHost.empty()) {
      EXPECT_FALSE(got->SrvRecord.has_value());
    } else {
      ASSERT_TRUE(got->SrvRecord.has_value());
      // The record carries the scheme as written, so an "orvelles" string must not come back as
      // "orvelle".
      EXPECT_EQ(*got->SrvRecord, (SrvRecord{"tcp", cs->Scheme, c.srvHost}));
    }
  }
  // Only the qualifying strings were looked up ("h:" names no port, so it qualifies).
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"_orvelles._tcp.c", "_orvelle._tcp.dotless", "_orvelles._tcp.failing",
                                                 "_orvelle._tcp.empty", "_orvelle._tcp.h",
                                                 "_orvelle._tcp.h"}));
}

// Bucket names follow the rules of query text, where "+" stands for a space just as "%20" does.
TEST(ConnStrTest, BucketAndOptionsAreFormDecoded) {
  for (const char* in : {"orvelle://h/my%20bucket", "orvelle://h/my+bucket"}) {
    base::Result<ConnSpec> cs = Parse(in);
    ASSERT_TRUE(cs.has_value());
    EXPECT_EQ(cs->Bucket, "my bucket") << in;
    EXPECT_FALSE(cs->Options.has_value());
  }
  // Packs several rules into one string: credentials are skipped although they contain a colon,
  // ";" separates hosts, an IPv6 literal keeps its brackets beside a port, and one option name
  // appears twice.
  base::Result<ConnSpec> cs = Parse("orvelle://u:p@h1:11210;[fe80::1]:11211/b?kv_pool_size=2&kv_pool_size=4&a=x+y&flag");
  ASSERT_TRUE(cs.has_value());
  ASSERT_EQ(cs->Addresses.size(), 2u);
  EXPECT_EQ(cs->Addresses[0], (Address{"h1", 11210}));
  EXPECT_EQ(cs->Addresses[1], (Address{"[fe80::1]", 11211}));
  EXPECT_EQ(cs->Bucket, "b");
  ASSERT_TRUE(cs->Options.has_value());
  // Both values survive in written order; a later one doesn't replace the first.
  EXPECT_EQ(*cs->Options->All("kv_pool_size"), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(cs->Options->Get("a"), "x y");
  // A name without "=" still counts as present.
  EXPECT_TRUE(cs->Options->Has("flag"));
  // A broken escape in the options fails the whole parse, so no partly filled ConnSpec is
  // returned.
  EXPECT_FALSE(Parse("orvelle://h?a=%zz").has_value());
  EXPECT_EQ(Parse("ftp://h").error().Message(), "bad scheme");
}

}  // namespace
}  // namespace quillon::connstr
