#include "plover/user_manager.h"

#include <utility>

#include "plover/mgmt_rest.h"
#include "plover/runner.h"

namespace plover {

namespace {
using userProv = std::shared_ptr<userManagerProvider>;
}  // namespace

base::Result<std::vector<UserAndMetadata>> UserManager::GetAllUsers(const GetAllUsersOptions* opts) const {
  return autoOpControl<std::vector<UserAndMetadata>>(controller(), "manager_users_get_all_users", [&](userProv& p) {
    return p->GetAllUsers(optionsOrDefaults(opts));
  });
}

base::Result<UserAndMetadata> UserManager::GetUser(const std::string& name, const GetUserOptions* opts) const {
  return autoOpControl<UserAndMetadata>(controller(), "manager_users_get_user",
                                        [&](userProv& p) { return p->GetUser(name, optionsOrDefaults(opts)); });
}

base::Error UserManager::UpsertUser(User user, const UpsertUserOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_users_upsert_user",
                                [&](userProv& p) { return p->UpsertUser(user, optionsOrDefaults(opts)); });
}

base::Error UserManager::DropUser(const std::string& name, const DropUserOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_users_drop_user",
                                [&](userProv& p) { return p->DropUser(name, optionsOrDefaults(opts)); });
}

base::Result<std::vector<RoleAndDescription>> UserManager::GetRoles(const GetRolesOptions* opts) const {
  return autoOpControl<std::vector<RoleAndDescription>>(controller(), "manager_users_get_roles", [&](userProv& p) {
    return p->GetRoles(optionsOrDefaults(opts));
  });
}

base::Result<Group> UserManager::GetGroup(const std::string& groupName, const GetGroupOptions* opts) const {
  return autoOpControl<Group>(controller(), "manager_users_get_group", [&](userProv& p) -> base::Result<Group> {
    if (base::Error err = user_detail::checkGroupName(groupName)) return std::unexpected(std::move(err));
    return p->GetGroup(groupName, optionsOrDefaults(opts));
  });
}

base::Result<std::vector<Group>> UserManager::GetAllGroups(const GetAllGroupsOptions* opts) const {
  return autoOpControl<std::vector<Group>>(controller(), "manager_users_get_all_groups",
                                           [&](userProv& p) { return p->GetAllGroups(optionsOrDefaults(opts)); });
}

base::Error UserManager::UpsertGroup(Group group, const UpsertGroupOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_users_upsert_group", [&](userProv& p) {
    if (base::Error err = user_detail::checkGroup(group)) return err;
    return p->UpsertGroup(group, optionsOrDefaults(opts));
  });
}

base::Error UserManager::DropGroup(const std::string& groupName, const DropGroupOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_users_drop_group", [&](userProv& p) {
    if (base::Error err = user_detail::checkGroupName(groupName)) return err;
    return p->DropGroup(groupName, optionsOrDefaults(opts));
  });
}

base::Error UserManager::ChangePassword(const std::string& newPassword, const ChangePasswordOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_users_change_password", [&](userProv& p) {
    if (base::Error err = user_detail::checkNewPassword(newPassword)) return err;
    return p->ChangePassword(newPassword, optionsOrDefaults(opts));
  });
}

}  // namespace plover
