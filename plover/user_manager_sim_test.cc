// The user manager end to end over the core client against the simulated cluster manager: users
// and groups stored, read back with their origins, listed and dropped, the role catalogue, a
// password change that leaves the connection working, and the passwords kept out of every log
// line (the SDK's and the core client's) and span.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging_test_util.h"
#include "plover/provider_test_util.h"
#include "plover/user_manager.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

class UserManagerSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", "b1"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
    ClusterOptions opts;
    opts.Username = "alice";
    opts.Password = "pw";
    opts.TimeoutsConfig.ManagementTimeout = 20s;
    opts.Tracer = spans_;
    auto c = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    base::Error err = cluster_->Bucket("b1")->WaitUntilReady(60s);
    ASSERT_FALSE(err) << err.Message();
  }

  void TearDown() override {
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(UserManagerSimTest, UsersAndGroupsRoundTrip) {
  testutil::RecordingLogger logs;
  const UserManager m = cluster_->Users();
  ASSERT_FALSE(m.UpsertGroup(Group{"g1", "readers", {{"data_reader", "b1", "s1", "*"}}, ""}));
  ASSERT_FALSE(m.UpsertUser(User{"jo/x", "Jo Smith", {{"admin", "", "", ""}}, {"g1"}, "simSecret77"}));

  base::Result<UserAndMetadata> jo = m.GetUser("jo/x");
  ASSERT_TRUE(jo) << jo.error().Message();
  EXPECT_EQ(jo->User.Username, "jo/x");
  EXPECT_EQ(jo->User.DisplayName, "Jo Smith");
  EXPECT_EQ(jo->Domain, "local");
  EXPECT_EQ(jo->User.Groups, std::vector<std::string>{"g1"});
  EXPECT_EQ(jo->User.Roles, (std::vector<Role>{{"admin", "", "", ""}}));
  ASSERT_EQ(jo->EffectiveRoles.size(), 2u);
  EXPECT_EQ(jo->EffectiveRoles[1], (RoleAndOrigins{{"data_reader", "b1", "s1", ""}, {{"group", "g1"}}}));
  EXPECT_FALSE(jo->PasswordChanged.IsZero());
  EXPECT_EQ(jo->User.Password, "");

  base::Result<std::vector<UserAndMetadata>> all = m.GetAllUsers();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  GetAllUsersOptions external;
  external.DomainName = "external";
  EXPECT_TRUE(m.GetAllUsers(&external).value().empty());

  EXPECT_EQ(m.GetGroup("g1").value(), (Group{"g1", "readers", {{"data_reader", "b1", "s1", ""}}, ""}));
  EXPECT_EQ(m.GetAllGroups().value().size(), 1u);
  base::Result<std::vector<RoleAndDescription>> roles = m.GetRoles();
  ASSERT_TRUE(roles) << roles.error().Message();
  EXPECT_FALSE(roles->empty());

  // The simulator's refusals, as the SDK reads them.
  base::Error unknownRole = m.UpsertUser(User{"u", "", {{"nosuch", "", "", ""}}, {}, "simSecret77"});
  const HTTPError* roleRec = base::As<HTTPError>(unknownRole);
  ASSERT_NE(roleRec, nullptr) << unknownRole.Message();
  EXPECT_EQ(roleRec->StatusCode, 400u);
  EXPECT_NE(roleRec->ErrorText.find("roles"), std::string::npos);
  base::Error unknownGroup = m.UpsertUser(User{"u", "", {}, {"nosuch"}, ""});
  const HTTPError* groupRec = base::As<HTTPError>(unknownGroup);
  ASSERT_NE(groupRec, nullptr) << unknownGroup.Message();
  EXPECT_NE(groupRec->ErrorText.find("groups"), std::string::npos);

  EXPECT_FALSE(m.ChangePassword("simNewSecret77"));
  EXPECT_FALSE(m.DropUser("jo/x"));
  EXPECT_TRUE(base::Is(m.DropUser("jo/x"), ErrUserNotFound));
  EXPECT_TRUE(base::Is(m.GetUser("jo/x").error(), ErrUserNotFound));
  EXPECT_FALSE(m.DropGroup("g1"));
  EXPECT_TRUE(base::Is(m.GetGroup("g1").error(), ErrGroupNotFound));
  // The cluster's own credentials did not change.
  EXPECT_TRUE(m.GetRoles().has_value());

  const base::Result<std::vector<Group>> none = m.GetAllGroups();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_NE(spans_->spans.size(), 0u);
  bool sawUpsert = false;
  for (const auto& s : spans_->spans)
    if (s->name == "manager_users_upsert_user" && s->attr("db.operation") == "PUT /settings/rbac/users/local/jo%2Fx")
      sawUpsert = true;
  EXPECT_TRUE(sawUpsert);
  for (const char* secret : {"simSecret77", "simNewSecret77"}) {
    EXPECT_EQ(testutil::spanAttributeWith(*spans_, secret), "");
    EXPECT_EQ(logs.Count(secret), 0u) << secret;
    EXPECT_EQ(unknownRole.Message().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace plover
