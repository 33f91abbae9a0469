/*
 * Drives the guard through a fake authentication library and reads its replies back from a
 * ResponseRecorder; two further tests cover the JSON reply helpers. The Authorization field of a
 * request selects what the fake authenticator does, and the credentials it hands out decide the
 * permission check. A table walks the outcomes of the guard, while separate tests cover a 403 that
 * cannot be sent and the no_auth switch.
 */
#include "toolshed/brisk/rest/util/auth_middleware.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolshed/brisk/rest/util/response.h"

namespace toolshed::brisk::rest::util {
namespace {

constexpr std::string_view kStatsRead = "cluster.admin.internal.stats!read";

// Holds a fixed permission list and an optional error. A non-nil error makes the check itself
// fail, which the guard answers with 500, whereas a permission absent from the list gives a plain
// false and leads to 403.
class FakeCreds : public Creds {
 public:
  FakeCreds(std::vector<std::string> perms, base::Error fail) : perms_(std::move(perms)), fail_(std::move(fail)) {}
  base::Result<bool> IsAllowed(std::string_view permission) const override {
    if (fail_) return std::unexpected(fail_);
    return std::ranges::find(perms_, permission) != perms_.end();
  }

 private:
  std::vector<std::string> perms_;
  base::Error fail_;
};

const base::Error kFakeNoAuth = base::Error::New("Authentication failure");
const base::Error kFakeNotInitialized = base::Error::New("warden was not initialized");

// Answers by the request's "Authorization" field, as the real authenticator would for such users.
class FakeAuthoriser : public OvAuthoriser {
 public:
  // Any value not singled out here, such as "someone", is a valid user holding an unrelated
  // permission, so it passes authentication and is refused at the permission check.
  base::Result<std::shared_ptr<const Creds>> AuthWebCreds(const Request& r) const override {
    const std::string who = r.header.Get("Authorization");
    // A fresh error that does not wrap kFakeNoAuth, so only the guard's comparison of the message
    // text can turn it into a 401. The wording must stay equal to the guard's constant.
    if (who.empty()) return std::unexpected(base::Error::New("no web credentials found in request"));
    // Wrapping changes the message but keeps the cause, so this case passes only if the guard
    // looks for ErrNoAuth with base::Is.
    if (who == "wrong-password") return std::unexpected(base::Wrap("verify password", kFakeNoAuth));
    if (who == "stale") return std::unexpected(base::Error::New("Warden database is stale. Was never updated yet."));
    if (who == "check-fails")
      return std::make_shared<FakeCreds>(std::vector<std::string>{}, base::Error::New("no connection to cluster"));
    if (who == "reader") return std::make_shared<FakeCreds>(std::vector<std::string>{std::string(kStatsRead)}, base::Error());
    return std::make_shared<FakeCreds>(std::vector<std::string>{"cluster.bucket[b].data!read"}, base::Error());
  }
};

class FakeLibrary : public AuthLibrary {
 public:
  // With started false the pointer stays null, which is how the guard recognises a library that
  // was not started.
  explicit FakeLibrary(bool started) : auth_(started ? std::make_shared<FakeAuthoriser>() : nullptr) {}
  std::shared_ptr<const OvAuthoriser> Default() const override { return auth_; }
  base::Error ErrNotInitialized() const override { return kFakeNotInitialized; }
  base::Error ErrNoAuth() const override { return kFakeNoAuth; }
  void SendUnauthorized(ResponseWriter& w) const override {
    w.header().Set("WWW-Authenticate", "Basic realm=\"Orvelle\"");
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(401);
    (void)w.Write("Authentication Failure.\n");
  }
  base::Error SendForbidden(ResponseWriter& w, std::string_view permission) const override {
    // Returns before touching the writer, so a failed send leaves no status and no body behind.
    if (fail_forbidden) return base::Error::New("broken pipe");
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    (void)w.Write("{\"permissions\":[\"" + std::string(permission) + "\"]}");
    return {};
  }
  bool fail_forbidden = false;

 private:
  std::shared_ptr<const OvAuthoriser> auth_;
};

// Runs one request per row against a new library, request and recorder, so that no reply carries
// over to the next row. The "permission missing" row expects "Stats reader" in the body, which
// shows that the 403 lists the friendly name and not the permission that was checked.
TEST(AuthMiddlewareHandler, Outcomes) {
  struct Case {
    std::string name;
    bool started;
    std::string authorization;
    base::Error want_err;  // nil: served
    int want_status;       // 0: nothing written
    std::string want_body;
    std::string want_content_type;
  };
  const std::vector<Case> cases = {
      {"library not started", false, "reader", kFakeNotInitialized, 0, "", ""},
      {"no credentials", true, "", ErrUnauthorised, 401, "Authentication Failure.\n", "text/plain; charset=utf-8"},
      {"wrong password", true, "wrong-password", ErrUnauthorised, 401, "Authentication Failure.\n",
       "text/plain; charset=utf-8"},
      {"authentication fails", true, "stale", ErrCouldNotAuthenticate, 500,
       R"({"status":500,"msg":"Could not authenticate user","extras":"Warden database is stale. Was never updated yet."})",
       "application/json"},
      {"permission check fails", true, "check-fails", ErrCouldNotAuthenticate, 500,
       R"({"status":500,"msg":"Could not authorize user","extras":"no connection to cluster"})", "application/json"},
      {"permission missing", true, "someone", ErrForbidden, 403, R"({"permissions":["Stats reader"]})",
       "application/json"},
      {"permission held", true, "reader", base::Error(), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibrary lib(c.started);
    Request r{.method = "GET", .target = "/_prometheusMetrics"};
    // An empty string stands for a request without the field, as Get returns "" for an absent one.
    if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
    ResponseRecorder w;
    base::Error err = AuthMiddlewareHandler(lib, false, kStatsRead, "Stats reader", w, r);
    EXPECT_EQ(err, c.want_err) << err.Message();
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
    // While the status is 0, sent_header() gives the live header, so the empty type expected in
    // those rows also shows that the guard set no Content-Type.
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.want_content_type);
    if (c.want_status == 401) {
      EXPECT_EQ(w.sent_header().Get("WWW-Authenticate"), "Basic realm=\"Orvelle\"");
    }
  }
}

TEST(AuthMiddlewareHandler, FailedForbiddenReplyStillReadsAsForbidden) {
  FakeLibrary lib(true);
  lib.fail_forbidden = true;
  Request r;
  r.header.Set("Authorization", "someone");
  ResponseRecorder w;
  base::Error err = AuthMiddlewareHandler(lib, false, kStatsRead, "", w, r);
  // The text names the refusal and not the "broken pipe" cause; the next check shows that
  // ErrForbidden can still be found in the wrapped error.
  EXPECT_EQ(err.Message(), "could not send response: forbidden");
  EXPECT_TRUE(base::Is(err, ErrForbidden));
}

// The library is deliberately not started: if the guard asked for the authenticator before looking
// at no_auth, it would return ErrNotInitialized here.
TEST(AuthMiddlewareHandler, NoAuthServesWithoutAsking) {
  FakeLibrary lib(false);
  ResponseRecorder w;
  EXPECT_FALSE(AuthMiddlewareHandler(lib, true, kStatsRead, "", w, Request{}));
  EXPECT_EQ(w.status(), 0);
}

// Overrides Write alone, so the status and header are still recorded while sending the body fails.
class FailingWriter : public ResponseRecorder {
 public:
  base::Error Write(std::string_view) override { return base::Error::New("connection reset by peer"); }
};

TEST(SendJSONResponse, WriteFailureGoesToTheLogger) {
  FailingWriter w;
  std::vector<std::string> logged;
  SendJSONResponse(418, "{}", w, [&](const base::Error& e) { logged.push_back(e.Message()); });
  EXPECT_EQ(w.status(), 418);
  // The lower-case name also exercises the case-insensitive lookup of Header.
  EXPECT_EQ(w.sent_header().Get("content-type"), "application/json");
  EXPECT_EQ(logged, std::vector<std::string>{"could not write response: connection reset by peer"});
}

TEST(HandleErrorWithExtras, ExtrasLeftOutWhenEmpty) {
  ResponseRecorder w;
  HandleErrorWithExtras({.Status = 500, .Msg = "Could not authenticate user"}, w);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), R"({"status":500,"msg":"Could not authenticate user"})");
}

}  // namespace
}  // namespace toolshed::brisk::rest::util
