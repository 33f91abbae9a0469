// The user manager over "orvelle2": there is no user service there, so every operation is refused
// before any check and before anything is sent.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plover/errors.h"
#include "plover/fl_sim_test_util.h"
#include "plover/user_manager.h"

namespace plover {
namespace {

class UserManagerFlTest : public testing::mgmtFlSimTest {};

TEST_F(UserManagerFlTest, EveryOperationIsRefusedAndNothingSent) {
  const std::size_t before = sim_.calls("").size();
  const UserManager m = cluster_->Users();
  auto fails = [](auto r) { return r ? base::Error() : r.error(); };
  // Arguments the facade would refuse are refused as unavailable all the same.
  const std::vector<std::function<base::Error()>> calls = {
      [&] { return fails(m.GetAllUsers()); },
      [&] { return fails(m.GetUser("u")); },
      [&] { return m.UpsertUser(User{"u", "", {{"r", "", "s", ""}}, {}, "secret"}); },
      [&] { return m.DropUser("u"); },
      [&] { return fails(m.GetRoles()); },
      [&] { return fails(m.GetGroup("")); },
      [&] { return fails(m.GetAllGroups()); },
      [&] { return m.UpsertGroup(Group{}); },
      [&] { return m.DropGroup(""); },
      [&] { return m.ChangePassword(""); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    base::Error err = calls[i]();
    EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << i << ": " << err.Message();
  }
  EXPECT_EQ(sim_.calls("").size(), before);
  for (const auto& s : spans_->spans) EXPECT_FALSE(s->name.starts_with("manager_users_")) << s->name;
}

}  // namespace
}  // namespace plover
