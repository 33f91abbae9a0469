// The user manager: role texts, forms and reply records; the REST form over a scripted executor
// (requests, spans, statuses, refusals, secrets); the facade's checks before the provider.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging_test_util.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"
#include "plover/user_manager.h"

namespace plover {
namespace {

using testutil::scriptedMgmt;

TEST(UserRecords, RoleTexts) {
  struct {
    Role role;
    std::string text;  // empty: refused with refusal
    std::string refusal;
  } cases[] = {
      {{"admin", "", "", ""}, "admin", ""},
      {{"reader", "b1", "*", "*"}, "reader[b1]", ""},
      {{"reader", "*", "", ""}, "reader[*]", ""},
      {{"reader", "b1", "s1", ""}, "reader[b1:s1]", ""},
      {{"reader", "b1", "s1", "c1"}, "reader[b1:s1:c1]", ""},
      {{"reader", "*", "s1", ""}, "", "when a scope is specified, the bucket cannot be null or wildcard"},
      {{"reader", "", "s1", ""}, "", "when a scope is specified, the bucket cannot be null or wildcard"},
      {{"reader", "b1", "", "c1"}, "", "when a collection is specified, the scope cannot be null or wildcard"},
      {{"reader", "b1", "*", "c1"}, "", "when a collection is specified, the scope cannot be null or wildcard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.Name + "/" + c.role.Bucket + "/" + c.role.Scope + "/" + c.role.Collection);
    base::Result<std::string> text = user_detail::roleText(c.role);
    if (c.text.empty()) {
      ASSERT_FALSE(text);
      EXPECT_TRUE(base::Is(text.error(), ErrInvalidArgument));
      EXPECT_EQ(text.error().Message(), "invalid arguments: " + c.refusal);
    } else {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST(UserRecords, Forms) {
  User example{"jo", "Jo Smith", {{"admin", "", "", ""}, {"reader", "b1", "", ""}}, {}, ""};
  EXPECT_EQ(user_detail::userForm(example).value(), "name=Jo+Smith&roles=admin%2Creader%5Bb1%5D");

  User bare{"u", "", {}, {}, ""};
  EXPECT_EQ(user_detail::userForm(bare).value(), "name=&roles=");

  User full{"u", "D", {{"reader", "b1", "s1", "*"}}, {"g1", "g 2"}, "p&ss=w"};
  EXPECT_EQ(user_detail::userForm(full).value(), "groups=g1%2Cg+2&name=D&password=p%26ss%3Dw&roles=reader%5Bb1%3As1%5D");

  Group group{"g", "", {{"reader", "b1", "s1", ""}}, ""};
  EXPECT_EQ(user_detail::groupForm(group).value(), "description=&ldap_group_ref=&roles=reader%5Bb1%3As1%5D");
  EXPECT_EQ(user_detail::groupForm(Group{"g", "d", {}, "cn=x"}).value(), "description=d&ldap_group_ref=cn%3Dx&roles=");

  EXPECT_EQ(user_detail::passwordForm("a b+c"), "password=a+b%2Bc");

  // The first refused role ends the encoding.
  User refused{"u", "", {{"ok", "", "", ""}, {"r", "", "s", ""}, {"r", "b", "", "c"}}, {}, ""};
  base::Result<std::string> form = user_detail::userForm(refused);
  ASSERT_FALSE(form);
  EXPECT_NE(form.error().Message().find("when a scope is specified"), std::string::npos);
}

// Own roles: no origins member (absent or null) or an origin of type "user"; everything is an
// effective role.
TEST(UserRecords, ReadingAUserAndItsOrigins) {
  base::Result<UserAndMetadata> u = user_detail::decodeUser(R"({
    "ID": "jo", "Name": "Jo", "domain": "local", "Groups": ["g1"], "external_groups": ["x"],
    "password_change_date": "2024-03-01T10:20:30.5+01:00",
    "roles": [
      {"role": "admin"},
      {"role": "reader", "bucket_name": "b1", "scope_name": "*", "collection_name": "*",
       "origins": [{"type": "group", "name": "g1"}, {"type": "user"}]},
      {"role": "writer", "bucket_name": "b1", "scope_name": "s1", "origins": [{"type": "group", "name": "g1"}]},
      {"role": "empty", "origins": []},
      {"role": "upper", "origins": [{"type": "User"}]},
      {"role": "nulled", "origins": null}
    ]})");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->User.Username, "jo");
  EXPECT_EQ(u->User.DisplayName, "Jo");
  EXPECT_EQ(u->User.Groups, std::vector<std::string>{"g1"});
  EXPECT_EQ(u->User.Password, "");
  EXPECT_EQ(u->Domain, "local");
  EXPECT_EQ(u->ExternalGroups, std::vector<std::string>{"x"});
  EXPECT_EQ(u->PasswordChanged.Unix(), 1709284830);
  EXPECT_EQ(u->PasswordChanged.Nanosecond(), 500000000);
  const std::vector<Role> own = {{"admin", "", "", ""}, {"reader", "b1", "", ""}, {"nulled", "", "", ""}};
  EXPECT_EQ(u->User.Roles, own);
  ASSERT_EQ(u->EffectiveRoles.size(), 6u);
  EXPECT_EQ(u->EffectiveRoles[0], (RoleAndOrigins{{"admin", "", "", ""}, {}}));
  EXPECT_EQ(u->EffectiveRoles[1],
            (RoleAndOrigins{{"reader", "b1", "", ""}, {{"group", "g1"}, {"user", ""}}}));
  EXPECT_EQ(u->EffectiveRoles[2], (RoleAndOrigins{{"writer", "b1", "s1", ""}, {{"group", "g1"}}}));
  EXPECT_EQ(u->EffectiveRoles[3].Role.Name, "empty");
  EXPECT_EQ(u->EffectiveRoles[4].Role.Name, "upper");
}

TEST(UserRecords, PasswordChangeDate) {
  for (const char* body : {R"({"id": "u"})", R"({"id": "u", "password_change_date": null})"}) {
    base::Result<UserAndMetadata> u = user_detail::decodeUser(body);
    ASSERT_TRUE(u) << body;
    EXPECT_TRUE(u->PasswordChanged.IsZero()) << body;
  }
  for (const char* body : {R"({"password_change_date": "yesterday"})", R"({"password_change_date": 5})",
                           R"([{"id": "a"}, {"id": "b", "password_change_date": "2024-13-01T00:00:00Z"}])"}) {
    EXPECT_FALSE(body[0] == '[' ? user_detail::decodeUsers(body).has_value()
                                : user_detail::decodeUser(body).has_value())
        << body;
  }
}

TEST(UserRecords, GroupsAndRoleCatalogue) {
  base::Result<std::vector<Group>> groups = user_detail::decodeGroups(R"([
    {"id": "g1", "description": "d", "ldap_group_ref": "cn=g",
     "roles": [{"role": "reader", "bucket_name": "b1", "scope_name": "*"}, {"role": "admin"}]},
    {"ID": "g2"}])");
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0], (Group{"g1", "d", {{"reader", "b1", "", ""}, {"admin", "", "", ""}}, "cn=g"}));
  EXPECT_EQ((*groups)[1], (Group{"g2", "", {}, ""}));
  EXPECT_EQ(user_detail::decodeGroup(R"({"id": "g", "roles": []})").value(), (Group{"g", "", {}, ""}));

  base::Result<std::vector<RoleAndDescription>> roles = user_detail::decodeRoles(R"([
    {"role": "admin", "name": "Full Admin", "desc": "All of it"},
    {"role": "bucket_admin", "bucket_name": "*", "scope_name": "*", "name": "Bucket Admin", "desc": "d"}])");
  ASSERT_TRUE(roles) << roles.error().Message();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0], (RoleAndDescription{{"admin", "", "", ""}, "Full Admin", "All of it"}));
  EXPECT_EQ((*roles)[1], (RoleAndDescription{{"bucket_admin", "*", "", ""}, "Bucket Admin", "d"}));
  EXPECT_FALSE(user_detail::decodeRoles("{").has_value());
  EXPECT_FALSE(user_detail::decodeGroups(R"({"id": "g"})").has_value());
}

class UserManagerCoreTest : public ::testing::Test {
 protected:
  UserManagerCoreTest() {
    provider_.mgmt = mgmt_;
    provider_.tracer = std::make_shared<tracerWrapper>(spans_);
  }
  void Reply(uint32_t status, std::string body) { mgmt_->replies.push_back({.status = status, .body = std::move(body)}); }

  std::shared_ptr<scriptedMgmt> mgmt_ = std::make_shared<scriptedMgmt>();
  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  userManagerProviderCore provider_;
};

struct userOpCase {
  const char* shortName;
  const char* method;
  std::string path;
  std::string reply;  // a body that reads
  std::function<base::Error(userManagerProviderCore&)> call;
};

template <class R>
base::Error userErrOf(const base::Result<R>& r) {
  return r ? base::Error() : r.error();
}

std::vector<userOpCase> userOps() {
  GetUserOptions dom;
  dom.DomainName = "external";
  return {
      {"get_all_users", "GET", "/settings/rbac/users/local", "[]",
       [](auto& p) { return userErrOf(p.GetAllUsers({})); }},
      {"get_user", "GET", "/settings/rbac/users/external/a%2Fb%20c", "{}",
       [dom](auto& p) { return userErrOf(p.GetUser("a/b c", dom)); }},
      {"upsert_user", "PUT", "/settings/rbac/users/local/jo", "",
       [](auto& p) { return p.UpsertUser(User{"jo", "Jo Smith", {{"admin", "", "", ""}}, {}, ""}, {}); }},
      {"drop_user", "DELETE", "/settings/rbac/users/local/jo", "", [](auto& p) { return p.DropUser("jo", {}); }},
      {"get_roles", "GET", "/settings/rbac/roles", "[]", [](auto& p) { return userErrOf(p.GetRoles({})); }},
      {"get_group", "GET", "/settings/rbac/groups/g%3F1", "{}",
       [](auto& p) { return userErrOf(p.GetGroup("g?1", {})); }},
      {"get_all_groups", "GET", "/settings/rbac/groups", "[]", [](auto& p) { return userErrOf(p.GetAllGroups({})); }},
      {"upsert_group", "PUT", "/settings/rbac/groups/g1", "",
       [](auto& p) { return p.UpsertGroup(Group{"g1", "d", {}, ""}, {}); }},
      {"drop_group", "DELETE", "/settings/rbac/groups/g1", "", [](auto& p) { return p.DropGroup("g1", {}); }},
      {"change_password", "POST", "/controller/changePassword", "",
       [](auto& p) { return p.ChangePassword("n3w", {}); }},
  };
}

TEST_F(UserManagerCoreTest, EachOperationsRequestAndSpan) {
  for (const userOpCase& c : userOps()) {
    SCOPED_TRACE(c.shortName);
    mgmt_->requests.clear();
    spans_->spans.clear();
    Reply(200, c.reply);
    ASSERT_FALSE(c.call(provider_));
    ASSERT_EQ(mgmt_->requests.size(), 1u);
    const mgmtRequest& r = mgmt_->requests[0];
    const bool get = std::string(c.method) == "GET";
    const bool form = std::string(c.method) == "PUT" || std::string(c.method) == "POST";
    EXPECT_EQ(r.Service, ServiceTypeManagement);
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.IsIdempotent, get);
    EXPECT_EQ(r.ContentType, form ? "application/x-www-form-urlencoded" : "");
    EXPECT_EQ(r.Body.empty(), !form);
    EXPECT_EQ(r.UniqueID.size(), 36u);
    ASSERT_FALSE(spans_->spans.empty());
    EXPECT_EQ(spans_->spans[0]->name, std::string("manager_users_") + c.shortName);
    EXPECT_EQ(spans_->spans[0]->attr("db.operation"), std::string(c.method) + " " + c.path);
    for (const auto& s : spans_->spans) EXPECT_TRUE(s->ended) << s->name;
  }
  EXPECT_EQ(mgmt_->closes, 10);
}

TEST_F(UserManagerCoreTest, SuccessStatuses) {
  Reply(202, "");
  EXPECT_FALSE(provider_.UpsertUser(User{"u", "", {}, {}, ""}, {}));
  Reply(299, "");
  EXPECT_FALSE(provider_.DropGroup("g", {}));
  Reply(202, "");
  base::Error err = provider_.ChangePassword("n3w", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<HTTPError>(err) ? base::As<HTTPError>(err)->StatusCode : 0u, 202u);
  Reply(300, "moved");
  EXPECT_TRUE(provider_.DropUser("u", {}));
}

TEST_F(UserManagerCoreTest, RefusedReplies) {
  struct {
    uint32_t status;
    std::string body;
    const base::Error* reason;  // none: a plain error whose text is the body
  } cases[] = {
      {404, "UNKNOWN USER", &ErrUserNotFound},
      {404, "\"User was not found.\"", &ErrUserNotFound},
      {404, "Group was not found.", &ErrGroupNotFound},
      {404, "unknown group g", &ErrGroupNotFound},
      {404, "Requested resource not found.", nullptr},
      {429, "Limit(s) Exceeded [num_concurrent_requests]", &ErrRateLimitedFailure},
      {400, R"({"errors":{"roles":"Unknown role"}})", nullptr},
      {500, "unknown user", nullptr},  // the phrases count only under 404
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply(c.status, c.body);
    base::Error err = provider_.DropUser("u", {});
    ASSERT_TRUE(err);
    const HTTPError* rec = base::As<HTTPError>(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->StatusCode, c.status);
    EXPECT_EQ(rec->ErrorText, c.body);
    EXPECT_EQ(rec->UniqueID, mgmt_->requests.back().UniqueID);
    if (c.reason)
      EXPECT_TRUE(base::Is(err, *c.reason)) << err.Message();
    else
      EXPECT_EQ(rec->InnerError.Message(), c.body);
  }
}

TEST_F(UserManagerCoreTest, AnUnreadableBodyGivesTheFallback) {
  auto broken = std::make_shared<testutil::brokenBodyMgmt>();
  provider_.mgmt = broken;
  base::Error err = provider_.GetAllGroups({}).error();
  EXPECT_NE(err.Message().find("failed to get all groups"), std::string::npos) << err.Message();
}

TEST_F(UserManagerCoreTest, RefusalsSendNothing) {
  std::vector<std::pair<base::Error, std::string>> refusals = {
      {userErrOf(provider_.GetGroup("", {})), "groupName cannot be empty"},
      {provider_.DropGroup("", {}), "groupName cannot be empty"},
      {provider_.UpsertGroup(Group{}, {}), "group name cannot be empty"},
      {provider_.ChangePassword("", {}), "new password cannot be empty"},
      {provider_.UpsertUser(User{"u", "", {{"r", "", "", "c"}}, {}, ""}, {}),
       "when a collection is specified, the scope cannot be null or wildcard"},
      {provider_.UpsertGroup(Group{"g", "", {{"r", "*", "s", ""}}, ""}, {}),
       "when a scope is specified, the bucket cannot be null or wildcard"},
  };
  for (const auto& [err, message] : refusals) {
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
    EXPECT_EQ(err.Message(), "invalid arguments: " + message);
  }
  EXPECT_TRUE(mgmt_->requests.empty());
  // A refused role has opened its span and ended it; the argument checks open none.
  ASSERT_EQ(spans_->spans.size(), 2u);
  for (const auto& s : spans_->spans) EXPECT_TRUE(s->ended);
}

// Passwords go in the body and nowhere else, a failed send and a refused status included.
TEST_F(UserManagerCoreTest, SecretsOnlyInTheBody) {
  testutil::RecordingLogger logs;
  const User user{"u", "", {}, {}, "userSecret77"};
  std::vector<base::Error> errors;
  mgmt_->replies.push_back({.err = base::Error::New("connection refused")});
  errors.push_back(provider_.UpsertUser(user, {}));
  mgmt_->replies.push_back({.err = base::Error::New("connection refused")});
  errors.push_back(provider_.ChangePassword("newSecret77", {}));
  Reply(400, "bad");
  errors.push_back(provider_.UpsertUser(user, {}));
  Reply(202, "");
  errors.push_back(provider_.ChangePassword("newSecret77", {}));
  provider_.mgmt = std::make_shared<testutil::brokenBodyMgmt>();
  errors.push_back(provider_.ChangePassword("newSecret77", {}));
  ASSERT_EQ(mgmt_->requests.size(), 4u);
  EXPECT_NE(mgmt_->requests[0].Body.find("userSecret77"), std::string::npos);
  EXPECT_NE(mgmt_->requests[1].Body.find("newSecret77"), std::string::npos);
  for (const char* secret : {"userSecret77", "newSecret77"}) {
    for (const base::Error& e : errors) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message().find(secret), std::string::npos) << e.Message();
    }
    EXPECT_EQ(logs.Count(secret), 0u);
    EXPECT_EQ(testutil::spanAttributeWith(*spans_, secret), "");
  }
}

// A provider that only counts its calls, to show the facade refuses before calling it.
struct userCountingProvider final : userManagerProvider {
  int calls = 0;
  base::Error ChangePassword(const std::string&, const ChangePasswordOptions&) override { return ++calls, base::Error(); }
  base::Error DropGroup(const std::string&, const DropGroupOptions&) override { return ++calls, base::Error(); }
  base::Error DropUser(const std::string&, const DropUserOptions&) override { return ++calls, base::Error(); }
  base::Result<std::vector<Group>> GetAllGroups(const GetAllGroupsOptions&) override { return ++calls, std::vector<Group>{}; }
  base::Result<std::vector<UserAndMetadata>> GetAllUsers(const GetAllUsersOptions&) override {
    return ++calls, std::vector<UserAndMetadata>{};
  }
  base::Result<Group> GetGroup(const std::string&, const GetGroupOptions&) override { return ++calls, Group{}; }
  base::Result<std::vector<RoleAndDescription>> GetRoles(const GetRolesOptions&) override {
    return ++calls, std::vector<RoleAndDescription>{};
  }
  base::Result<UserAndMetadata> GetUser(const std::string&, const GetUserOptions&) override {
    return ++calls, UserAndMetadata{};
  }
  base::Error UpsertGroup(const Group&, const UpsertGroupOptions&) override { return ++calls, base::Error(); }
  base::Error UpsertUser(const User&, const UpsertUserOptions&) override { return ++calls, base::Error(); }
};

TEST(UserManagerFacade, RefusesBeforeTheProvider) {
  auto mgr = std::make_shared<testutil::fakeManager>();
  auto counting = std::make_shared<userCountingProvider>();
  providerController<std::shared_ptr<userManagerProvider>> controller;
  controller.get = [counting]() -> base::Result<std::shared_ptr<userManagerProvider>> { return counting; };
  controller.opController = mgr.get();
  const UserManager m(mgr, controller);
  EXPECT_EQ(userErrOf(m.GetGroup("")).Message(), "invalid arguments: groupName cannot be empty");
  EXPECT_EQ(m.DropGroup("").Message(), "invalid arguments: groupName cannot be empty");
  EXPECT_EQ(m.UpsertGroup(Group{}).Message(), "invalid arguments: group name cannot be empty");
  EXPECT_EQ(m.ChangePassword("").Message(), "invalid arguments: new password cannot be empty");
  EXPECT_EQ(counting->calls, 0);
  EXPECT_EQ(mgr->active, 0);
  // Everything else reaches the provider unchecked.
  EXPECT_FALSE(userErrOf(m.GetAllUsers()));
  EXPECT_FALSE(userErrOf(m.GetUser("")));
  EXPECT_FALSE(m.UpsertUser(User{}));
  EXPECT_FALSE(m.DropUser(""));
  EXPECT_FALSE(userErrOf(m.GetRoles()));
  EXPECT_FALSE(userErrOf(m.GetAllGroups()));
  EXPECT_FALSE(userErrOf(m.GetGroup("g")));
  EXPECT_FALSE(m.UpsertGroup(Group{"g", "", {}, ""}));
  EXPECT_FALSE(m.DropGroup("g"));
  EXPECT_FALSE(m.ChangePassword("p"));
  EXPECT_EQ(counting->calls, 10);
}

}  // namespace
}  // namespace plover
