// The user and group manager (Cluster::Users): the users of an authentication domain, the role
// catalogue, the groups, and the connected user's password, administered through the cluster
// manager's REST API ("/settings/rbac/...", "/controller/changePassword";
// user_mgmt_provider_core.cc).
//
// Every operation runs through the operation runner (runner.h) with the connection's user manager
// provider, service "management" and its operation name ("manager_users_get_all_users" and so
// on). The facade refuses an empty group name and an empty new password with an invalid-argument
// error before the provider is called; the provider repeats those checks. There is no user
// management over "orvelle2": every operation fails with ErrFeatureNotAvailable, nothing sent and
// nothing checked.
//
// Users live in a domain: the options' DomainName, "local" when empty. A role goes out as one
// text (reader, reader[b1], reader[b1:s1], reader[b1:s1:c1]); a scope without a bucket, or a
// collection without a scope, is refused before anything is sent. Passwords travel in the
// request body only: never in a log line, a span attribute or an error.
//
// Thread safety: the manager holds only its controller; any number of threads may use it at
// once. Each call blocks until its one REST call has ended.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "plover/cluster.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

// Empty or "*" Scope and Collection mean every scope, every collection.
struct Role {
  std::string Name;
  std::string Bucket;
  std::string Scope;
  std::string Collection;
  friend bool operator==(const Role&, const Role&) = default;
};

// One source of a user's role: type "user" (granted to the user) or "group" (and its name).
struct Origin {
  std::string Type;
  std::string Name;
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct RoleAndOrigins {
  ::plover::Role Role;
  std::vector<Origin> Origins;
  friend bool operator==(const RoleAndOrigins&, const RoleAndOrigins&) = default;
};

struct RoleAndDescription {
  ::plover::Role Role;
  std::string DisplayName;
  std::string Description;
  friend bool operator==(const RoleAndDescription&, const RoleAndDescription&) = default;
};

using AuthDomain = std::string;

struct User {
  std::string Username;
  std::string DisplayName;
  std::vector<Role> Roles;        // the user's own roles
  std::vector<std::string> Groups;
  std::string Password;           // only sent, never read back
  friend bool operator==(const User&, const User&) = default;
};

struct UserAndMetadata {
  ::plover::User User;
  AuthDomain Domain;
  std::vector<RoleAndOrigins> EffectiveRoles;  // own and through groups
  std::vector<std::string> ExternalGroups;
  base::Time PasswordChanged;                  // zero: never reported
  friend bool operator==(const UserAndMetadata&, const UserAndMetadata&) = default;
};

struct Group {
  std::string Name;
  std::string Description;
  std::vector<Role> Roles;
  std::string LDAPGroupReference;
  friend bool operator==(const Group&, const Group&) = default;
};

// Zero values: the connection's management timeout and retry strategy, no parent span, never
// cancelled; for the user operations, the domain "local".
struct userOpOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};
struct userDomainOpOptions : userOpOptions {
  std::string DomainName;
};
struct GetAllUsersOptions : userDomainOpOptions {};
struct GetUserOptions : userDomainOpOptions {};
struct UpsertUserOptions : userDomainOpOptions {};
struct DropUserOptions : userDomainOpOptions {};
struct GetRolesOptions : userOpOptions {};
struct GetGroupOptions : userOpOptions {};
struct GetAllGroupsOptions : userOpOptions {};
struct UpsertGroupOptions : userOpOptions {};
struct DropGroupOptions : userOpOptions {};
struct ChangePasswordOptions : userOpOptions {};

class UserManager final : public managementFacade<userManagerProvider> {
 public:
  using managementFacade::managementFacade;

  // opts: none for the defaults.
  base::Result<std::vector<UserAndMetadata>> GetAllUsers(const GetAllUsersOptions* opts = nullptr) const;
  base::Result<UserAndMetadata> GetUser(const std::string& name, const GetUserOptions* opts = nullptr) const;
  base::Error UpsertUser(User user, const UpsertUserOptions* opts = nullptr) const;
  base::Error DropUser(const std::string& name, const DropUserOptions* opts = nullptr) const;
  base::Result<std::vector<RoleAndDescription>> GetRoles(const GetRolesOptions* opts = nullptr) const;
  base::Result<Group> GetGroup(const std::string& groupName, const GetGroupOptions* opts = nullptr) const;
  base::Result<std::vector<Group>> GetAllGroups(const GetAllGroupsOptions* opts = nullptr) const;
  base::Error UpsertGroup(Group group, const UpsertGroupOptions* opts = nullptr) const;
  base::Error DropGroup(const std::string& groupName, const DropGroupOptions* opts = nullptr) const;
  // Changes the password of the connection's own user.
  base::Error ChangePassword(const std::string& newPassword, const ChangePasswordOptions* opts = nullptr) const;
};

namespace user_detail {

// The checks both the facade and the provider make; none when the argument is acceptable.
base::Error checkGroupName(const std::string& groupName);
base::Error checkGroup(const Group& group);
base::Error checkNewPassword(const std::string& newPassword);

// A role as the REST API takes it: "name" or "name[bucket(:scope(:collection))]".
base::Result<std::string> roleText(const Role& role);
// The form bodies of UpsertUser, UpsertGroup and ChangePassword, encoded.
base::Result<std::string> userForm(const User& user);
base::Result<std::string> groupForm(const Group& group);
std::string passwordForm(const std::string& newPassword);

// Replies, read with keys in any letter case; the date an RFC 3339 text, missing or null the zero
// time, malformed failing the read.
base::Result<UserAndMetadata> decodeUser(std::string_view body);
base::Result<std::vector<UserAndMetadata>> decodeUsers(std::string_view body);
base::Result<Group> decodeGroup(std::string_view body);
base::Result<std::vector<Group>> decodeGroups(std::string_view body);
base::Result<std::vector<RoleAndDescription>> decodeRoles(std::string_view body);

}  // namespace user_detail

}  // namespace plover
