#include "warden/web.h"

#include <gtest/gtest.h>

#include <map>

#include "base/base64.h"

namespace warden {
namespace {

using toolshed::brisk::rest::util::ResponseRecorder;

class MapHeader final : public HttpHeader {
 public:
  explicit MapHeader(std::map<std::string, std::string, std::less<>> h) : h_(std::move(h)) {}
  std::string Get(std::string_view name) const override {
    auto it = h_.find(name);
    return it == h_.end() ? "" : it->second;
  }
  void Set(std::string_view name, std::string_view value) override { h_[std::string(name)] = value; }

 private:
  std::map<std::string, std::string, std::less<>> h_;
};

std::string B64(std::string_view s) { return base::Base64Encode(s); }

TEST(Web, ExtractCredsGeneric) {
  struct Case {
    std::string authorization;
    std::string user, password, err;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"Basic " + B64("alice:pw"), "alice", "pw", ""},
      {"Basic " + B64("alice:"), "alice", "", ""},
      {"Basic " + B64("alice:p:w"), "alice", "p:w", ""},
      {"Basic " + B64("alice"), "", "", "Malformed header"},
      {"Basic !!!!", "", "", "illegal base64 data at input byte 0"},
      {"basic " + B64("alice:pw"), "", "", "Non-basic auth is not supported"},
      {"Bearer ", "", "", "Non-basic auth is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    auto got = ExtractCredsGeneric(MapHeader({{"Authorization", c.authorization}}));
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->first, c.user);
    EXPECT_EQ(got->second, c.password);
  }
}

TEST(Web, ExtractOnBehalfIdentityGeneric) {
  auto none = ExtractOnBehalfIdentityGeneric(MapHeader({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<std::string, std::string>{"", ""}));

  auto bob = ExtractOnBehalfIdentityGeneric(MapHeader({{"ov-on-behalf-of", B64("bob:local")}}));
  ASSERT_TRUE(bob);
  EXPECT_EQ(*bob, (std::pair<std::string, std::string>{"bob", "local"}));

  auto bad = ExtractOnBehalfIdentityGeneric(MapHeader({{"ov-on-behalf-of", std::string("bob:local")}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 3");
}

TEST(Web, SendUnauthorizedIsAPlainTextChallenge) {
  ResponseRecorder w;
  w.header().Set("Content-Length", "99");
  w.header().Set("Content-Type", "application/json");
  SendUnauthorized(w);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.sent_header().Get("WWW-Authenticate"), "Basic realm=\"Orvelle\"");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
  EXPECT_EQ(w.body(), "Authentication Failure.\n");
}

TEST(Web, SendForbiddenListsThePermission) {
  ResponseRecorder w;
  EXPECT_FALSE(SendForbidden(w, "cluster.admin.internal.stats!read"));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            R"({"message":"Forbidden. User needs one of the following permissions",)"
            R"("permissions":["cluster.admin.internal.stats!read"]})");
}

}  // namespace
}  // namespace warden
