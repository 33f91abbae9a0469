// The user manager's role texts, forms and reply records.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "plover/error_records.h"
#include "plover/user_manager.h"

namespace plover {

namespace user_detail {

namespace {

// "*" and the empty text both mean no restriction here, so folding them into empty leaves later
// code one case to test. Buckets are not passed through it: "reader[*]" and "reader" stay
// different texts.
std::string wildcardAsEmpty(std::string s) { return s == "*" ? std::string() : std::move(s); }

// fromData compares Type with "user" to tell a role given to the user directly; other types are
// only carried along as data.
struct jsonOrigin {
  std::string Type;
  std::string Name;
  static constexpr std::string_view kGoName = "plover.jsonOrigin";
  // Ties each JSON key to its member. A member without an entry here would keep its default after
  // decoding.
  static constexpr auto kFields =
      std::make_tuple(base::F("Type", &jsonOrigin::Type, "type"), base::F("Name", &jsonOrigin::Name, "name"));
};

// jsonRole, jsonRoleOrigins and jsonRoleDescription in one: the keys a record does not declare
// are ignored anyway, and origins stays absent unless the reply has them.
struct jsonRole {
  std::string RoleName;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  // Absent and empty are different answers: fromData takes an absent list as a role of the user's
  // own, but an empty list holds no "user" origin and so does not count as one.
  std::optional<std::vector<jsonOrigin>> Origins;
  std::string Name;
  std::string Desc;
  static constexpr std::string_view kGoName = "plover.jsonRole";
  static constexpr auto kFields = std::make_tuple(
      base::F("RoleName", &jsonRole::RoleName, "role"), base::F("BucketName", &jsonRole::BucketName, "bucket_name"),
      base::F("ScopeName", &jsonRole::ScopeName, "scope_name"),
      base::F("CollectionName", &jsonRole::CollectionName, "collection_name"),
      base::F("Origins", &jsonRole::Origins, "origins"), base::F("Name", &jsonRole::Name, "name"),
      base::F("Desc", &jsonRole::Desc, "desc"));

  ::plover::Role role() const {
    return {RoleName, BucketName, wildcardAsEmpty(ScopeName), wildcardAsEmpty(CollectionName)};
  }
};

// One flat record for what fromData splits in two: id, name, groups and the user's own roles go
// into User, the rest sits beside it in UserAndMetadata.
struct jsonUserMetadata {
  std::string ID;
  std::string Name;
  std::vector<jsonRole> Roles;
  std::vector<std::string> Groups;
  std::string Domain;
  std::vector<std::string> ExternalGroups;
  std::optional<std::string> PasswordChangeDate;
  static constexpr std::string_view kGoName = "plover.jsonUserMetadata";
  static constexpr auto kFields = std::make_tuple(
      base::F("ID", &jsonUserMetadata::ID, "id"), base::F("Name", &jsonUserMetadata::Name, "name"),
      base::F("Roles", &jsonUserMetadata::Roles, "roles"), base::F("Groups", &jsonUserMetadata::Groups, "groups"),
      base::F("Domain", &jsonUserMetadata::Domain, "domain"),
      base::F("ExternalGroups", &jsonUserMetadata::ExternalGroups, "external_groups"),
      base::F("PasswordChangeDate", &jsonUserMetadata::PasswordChangeDate, "password_change_date"));
};

struct jsonGroup {
  std::string ID;
  std::string Description;
  std::vector<jsonRole> Roles;
  std::string LDAPGroupRef;
  static constexpr std::string_view kGoName = "plover.jsonGroup";
  static constexpr auto kFields = std::make_tuple(
      base::F("ID", &jsonGroup::ID, "id"), base::F("Description", &jsonGroup::Description, "description"),
      base::F("Roles", &jsonGroup::Roles, "roles"), base::F("LDAPGroupRef", &jsonGroup::LDAPGroupRef, "ldap_group_ref"));
};

// Every role goes into EffectiveRoles with its origins, but only the user's own go into
// User.Roles. A role whose origins are [group g1] lands in EffectiveRoles alone; with [user, group
// g1] it lands in both. The date is the one thing that can fail: absent leaves PasswordChanged
// untouched, malformed fails the whole record.
base::Result<UserAndMetadata> fromData(const jsonUserMetadata& j) {
  UserAndMetadata u;
  u.User.Username = j.ID;
  u.User.DisplayName = j.Name;
  u.User.Groups = j.Groups;
  u.Domain = j.Domain;
  u.ExternalGroups = j.ExternalGroups;
  if (j.PasswordChangeDate) {
    base::Result<base::Time> t = base::ParseTime(base::kRFC3339, *j.PasswordChangeDate);
    if (!t) return std::unexpected(t.error());
    u.PasswordChanged = *t;
  }
  for (const jsonRole& r : j.Roles) {
    RoleAndOrigins ro{r.role(), {}};
    bool own = !r.Origins;
    if (r.Origins) {
      for (const jsonOrigin& o : *r.Origins) {
        ro.Origins.push_back({o.Type, o.Name});
        if (o.Type == "user") own = true;
      }
    }
    // Has to come before the next line, which moves ro and would leave its Role emptied for this
    // copy.
    if (own) u.User.Roles.push_back(ro.Role);
    u.EffectiveRoles.push_back(std::move(ro));
  }
  return u;
}

// Cannot fail, so decodeGroups needs no check per element. Origins in the reply are dropped, since
// a Group holds plain roles.
Group fromData(const jsonGroup& j) {
  Group g{j.ID, j.Description, {}, j.LDAPGroupRef};
  for (const jsonRole& r : j.Roles) g.Roles.push_back(r.role());
  return g;
}

// Stops at the first role that roleText rejects, so a form never carries a partial list. {admin}
// and {reader, bucket b} give "admin,reader[b]"; no roles give an empty text.
base::Result<std::string> rolesText(const std::vector<Role>& roles) {
  std::string joined;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    base::Result<std::string> text = roleText(roles[i]);
    if (!text) return text;
    if (i) joined += ',';
    joined += *text;
  }
  return joined;
}

template <class T>
base::Result<T> decode(std::string_view body) {
  T decoded{};
  if (base::Result<void> r = base::Unmarshal(body, decoded); !r) return std::unexpected(r.error());
  return decoded;
}

}  // namespace

// A default base::Error tests false and means success; this holds for the two checks below as
// well.
base::Error checkGroupName(const std::string& groupName) {
  return groupName.empty() ? makeInvalidArgumentsError("groupName cannot be empty") : base::Error();
}

base::Error checkGroup(const Group& group) {
  return group.Name.empty() ? makeInvalidArgumentsError("group name cannot be empty") : base::Error();
}

base::Error checkNewPassword(const std::string& newPassword) {
  return newPassword.empty() ? makeInvalidArgumentsError("new password cannot be empty") : base::Error();
}

// Each level needs a named level above it. {reader, b, s, c} gives "reader[b:s:c]", {reader, b, *,
// *} gives "reader[b]", and {reader, *} gives "reader[*]", as a wildcard bucket is written out.
base::Result<std::string> roleText(const Role& role) {
  const std::string scope = wildcardAsEmpty(role.Scope);
  const std::string collection = wildcardAsEmpty(role.Collection);
  if (!scope.empty() && (role.Bucket.empty() || role.Bucket == "*"))
    return std::unexpected(makeInvalidArgumentsError("when a scope is specified, the bucket cannot be null or wildcard"));
  if (!collection.empty() && scope.empty())
    return std::unexpected(
        makeInvalidArgumentsError("when a collection is specified, the scope cannot be null or wildcard"));
  // Nothing is lost by returning the bare name: the checks above have already refused a scope
  // without a bucket and a collection without a scope.
  if (role.Bucket.empty()) return role.Name;
  std::string text = role.Name + "[" + role.Bucket;
  if (!scope.empty()) text += ":" + scope;
  if (!collection.empty()) text += ":" + collection;
  return text + "]";
}

// The name and the roles are sent even when empty, while an empty password or group list leaves
// its key out altogether. The Username is not part of the form.
base::Result<std::string> userForm(const User& user) {
  base::Result<std::string> roles = rolesText(user.Roles);
  if (!roles) return roles;
  base::Values form;
  form.Set("name", user.DisplayName);
  if (!user.Password.empty()) form.Set("password", user.Password);
  if (!user.Groups.empty()) {
    std::string groups;
    for (std::size_t i = 0; i < user.Groups.size(); ++i) groups += (i ? "," : "") + user.Groups[i];
    form.Set("groups", std::move(groups));
  }
  form.Set("roles", std::move(*roles));
  return form.Encode();
}

// Unlike userForm, this sends all its keys whether or not they hold text. The group's Name is not
// part of the form.
base::Result<std::string> groupForm(const Group& group) {
  base::Result<std::string> roles = rolesText(group.Roles);
  if (!roles) return roles;
  base::Values form;
  form.Set("description", group.Description);
  form.Set("ldap_group_ref", group.LDAPGroupReference);
  form.Set("roles", std::move(*roles));
  return form.Encode();
}

std::string passwordForm(const std::string& newPassword) {
  base::Values form;
  form.Set("password", newPassword);
  return form.Encode();
}

base::Result<UserAndMetadata> decodeUser(std::string_view body) {
  base::Result<jsonUserMetadata> j = decode<jsonUserMetadata>(body);
  if (!j) return std::unexpected(j.error());
  return fromData(*j);
}

// All or nothing: one user with a malformed password date fails the whole list.
base::Result<std::vector<UserAndMetadata>> decodeUsers(std::string_view body) {
  base::Result<std::vector<jsonUserMetadata>> js = decode<std::vector<jsonUserMetadata>>(body);
  if (!js) return std::unexpected(js.error());
  std::vector<UserAndMetadata> users;
  for (const jsonUserMetadata& j : *js) {
    base::Result<UserAndMetadata> u = fromData(j);
    if (!u) return std::unexpected(u.error());
    users.push_back(std::move(*u));
  }
  return users;
}

base::Result<Group> decodeGroup(std::string_view body) {
  base::Result<jsonGroup> j = decode<jsonGroup>(body);
  if (!j) return std::unexpected(j.error());
  return fromData(*j);
}

base::Result<std::vector<Group>> decodeGroups(std::string_view body) {
  base::Result<std::vector<jsonGroup>> js = decode<std::vector<jsonGroup>>(body);
  if (!js) return std::unexpected(js.error());
  std::vector<Group> groups;
  for (const jsonGroup& j : *js) groups.push_back(fromData(j));
  return groups;
}

// Reads the same jsonRole as the user and group replies, but here Name and Desc are used and
// Origins is ignored. A scope or collection of "*" comes out empty.
base::Result<std::vector<RoleAndDescription>> decodeRoles(std::string_view body) {
  base::Result<std::vector<jsonRole>> js = decode<std::vector<jsonRole>>(body);
  if (!js) return std::unexpected(js.error());
  std::vector<RoleAndDescription> roles;
  for (const jsonRole& j : *js) roles.push_back({j.role(), j.Name, j.Desc});
  return roles;
}

}  // namespace user_detail

}  // namespace plover
