#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr std::string_view kAwkward = " ?&=#+%!<>#\"{}|\\^[]`☺\t:/@$'()*,;";

TEST(Url, EscapingMatchesGo) {
  struct Case {
    std::string_view in, query, path;
  } cases[] = {
      {"", "", ""},
      {"abc-_.~AZ09", "abc-_.~AZ09", "abc-_.~AZ09"},
      {"one two", "one+two", "one%20two"},
      {"a/b+c", "a%2Fb%2Bc", "a%2Fb+c"},
      {"10%", "10%25", "10%25"},
      {kAwkward, "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
  }
}

TEST(Url, UnescapeAsGo) {
  EXPECT_EQ(*QueryUnescape("1%41%4a%6F+x"), "1AJo x");
  EXPECT_EQ(*PathUnescape("1%41+x"), "1A+x");  // "+" is a plus in a path
  struct Case {
    const char* in;
    const char* want;
  } bad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")"},
      {"123%45%6", R"(invalid URL escape "%6")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
  };
  for (const Case& c : bad) {
    for (auto* unescape : {&QueryUnescape, &PathUnescape}) {
      Result<std::string> r = unescape(c.in);
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Url, ValuesEncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  v.Add("q", "dogs");
  v.Add("q", "&");
  v.Add("q", "7");
  v.Set("a b", "c d");
  v.Add("Z", "upper sorts first");
  v.Set("empty", "");
  EXPECT_EQ(v.Encode(), "Z=upper+sorts+first&a+b=c+d&empty=&q=dogs&q=%26&q=7");
  EXPECT_EQ(v.Get("q"), "dogs");
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.Has("empty"));
  v.Del("q");
  v.Set("a b", "replaced");
  EXPECT_EQ(v.Encode(), "Z=upper+sorts+first&a+b=replaced&empty=");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(Url, ParseQuery) {
  Result<Values> v = ParseQuery("a=1&a=2&&b&=x&ascii=%3Ckey%3A+0x90%3E");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v->Get("b"), "");
  EXPECT_TRUE(v->Has("b"));
  EXPECT_EQ(v->Get(""), "x");
  EXPECT_EQ(v->Get("ascii"), "<key: 0x90>");

  struct Case {
    const char* in;
    const char* want;
  } bad[] = {
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"a=%zz&b=1", R"(invalid URL escape "%zz")"},
      {"a=%zz&b=%1", R"(invalid URL escape "%zz")"},  // the first bad escape is reported
  };
  for (const Case& c : bad) {
    Result<Values> r = ParseQuery(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // URL.Query keeps what it can parse.
  EXPECT_EQ(ParseURL("http://h/?a=%zz&b=1")->Query().Encode(), "b=1");
}

TEST(Url, ParseParts) {
  struct Case {
    std::string_view in;
    URL want;
    std::string hostname, port;
  };
  auto with_user = [](std::string name, std::string password, bool has) {
    return std::optional<Userinfo>(Userinfo{std::move(name), std::move(password), has});
  };
  Case cases[] = {
      {"http://www.example.com", {.scheme = "http", .host = "www.example.com"}, "www.example.com", ""},
      {"HTTP://h:8091/pools/default?x=1&y=%20#frag%21",
       {.scheme = "http", .host = "h:8091", .path = "/pools/default", .raw_query = "x=1&y=%20", .fragment = "frag!",
        .raw_fragment = "frag%21"},
       "h", "8091"},
      {"http://user:p%40ss@[::1]:18091/",
       {.scheme = "http", .user = with_user("user", "p@ss", true), .host = "[::1]:18091", .path = "/"}, "::1", "18091"},
      {"http://j@ne:@h/", {.scheme = "http", .user = with_user("j@ne", "", true), .host = "h", .path = "/"}, "h", ""},
      {"http://admin@h", {.scheme = "http", .user = with_user("admin", "", false), .host = "h"}, "h", ""},
      {"http://[fe80::1%25en0]:8080/", {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"}, "fe80::1%en0",
       "8080"},
      {"http://h/file%20one%26two", {.scheme = "http", .host = "h", .path = "/file one&two", .raw_path = "/file%20one%26two"},
       "h", ""},
      {"scheme://host1,host2:11210?network=external",
       {.scheme = "scheme", .host = "host1,host2:11210", .raw_query = "network=external"}, "host1,host2", "11210"},
      {"file:///etc/hosts", {.scheme = "file", .path = "/etc/hosts"}, "", ""},
      {"mailto:ops@example.com", {.scheme = "mailto", .opaque = "ops@example.com"}, "", ""},
      {"/pools/default?", {.path = "/pools/default", .force_query = true}, "", ""},
      {"http://h:/", {.scheme = "http", .host = "h:", .path = "/"}, "h", ""},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(*u, c.want) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

TEST(Url, StringReassemblesWithGoEscaping) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://h:8091/pools/default?x=1#frag%21", "http://h:8091/pools/default?x=1#frag%21"},
      {"http://j@ne:p%3Ass@h/a%2Fb", "http://j%40ne:p%3Ass@h/a%2Fb"},
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"http://h/a b", "http://h/a%20b"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"mailto:ops@example.com", "mailto:ops@example.com"},
      {"/x?", "/x?"},
      {"http://h#a b", "http://h#a%20b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseURL(c.in)->String(), c.want) << c.in;

  URL built{.scheme = "https", .host = "h", .path = "/a?b", .raw_query = "q=1"};
  EXPECT_EQ(built.String(), "https://h/a%3Fb?q=1");
  EXPECT_EQ(built.RequestURI(), "/a%3Fb?q=1");
  EXPECT_EQ(ParseURL("http://h")->RequestURI(), "/");
  EXPECT_EQ(URL{.path = "a:b"}.String(), "./a:b");  // not to be read as a scheme
  EXPECT_EQ(ParseURL("http://admin:secret@h:8091/x")->Redacted(), "http://admin:xxxxx@h:8091/x");
  EXPECT_EQ(ParseURL("http://admin@h/")->Redacted(), "http://admin@h/");
}

TEST(Url, ParseErrorsInGoWords) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x#%zz", R"(parse "http://x#%zz": invalid URL escape "%zz")"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://host:port", R"(parse "http://host:port": invalid port ":port" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://us^er@h/", R"(parse "http://us^er@h/": net/url: invalid userinfo)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace base
