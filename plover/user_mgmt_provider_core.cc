// The user and group manager over the cluster manager's REST API.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/url.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/mgmt_rest.h"
#include "plover/mgmt_util.h"
#include "plover/providers_core.h"
#include "plover/user_manager.h"
#include "plover/wait_until_ready.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

namespace {

constexpr mgmtRequestTemplate kGetUserTemplate{ServiceTypeManagement, "GET", "", true};
constexpr mgmtRequestTemplate kDeleteUserTemplate{ServiceTypeManagement, "DELETE", "", false};
constexpr mgmtRequestTemplate kPutUserTemplate{ServiceTypeManagement, "PUT", kFormURLEncoded, false};
constexpr mgmtRequestTemplate kPostUserTemplate{ServiceTypeManagement, "POST", kFormURLEncoded, false};

std::string domainOf(const userDomainOpOptions& opts) {
  return base::PathEscape(opts.DomainName.empty() ? std::string_view("local") : std::string_view(opts.DomainName));
}

std::string userPath(const userDomainOpOptions& opts, const std::string& name) {
  return fmt::format("/settings/rbac/users/{}/{}", domainOf(opts), base::PathEscape(name));
}

std::string groupPath(const std::string& name) {
  return fmt::format("/settings/rbac/groups/{}", base::PathEscape(name));
}

using mgmt_util::contains;

// The reason of a refused reply inside the management error record with the reply's text; none
// when the body cannot be read.
base::Error tryParseErrorMessage(const mgmtRequest& req, mgmtResponse& resp) {
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp.Body);
  if (!body) {
    logDebugf("Failed to read user manager response body: {}", body.error().Message());
    return {};
  }
  base::Error reason;
  if (resp.StatusCode == 404) {
    std::string lower = *body;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (contains(lower, "unknown user") || contains(lower, "user was not found"))
      reason = ErrUserNotFound;
    else if (contains(lower, "group was not found") || contains(lower, "unknown group"))
      reason = ErrGroupNotFound;
  } else {
    reason = checkForRateLimitError(static_cast<uint32_t>(resp.StatusCode), *body);
  }
  if (!reason) reason = base::Error::New(*body);
  return makeGenericMgmtError(std::move(reason), &req, &resp, std::move(*body));
}

// One REST call: the span, the body (a refused role ends it), the request, and a success status
// or the reply's reason. On success the body is read into read when asked for.
struct userCall {
  userManagerProviderCore& p;
  const mgmtRequestTemplate& tmpl;
  std::string path;
  std::string_view shortName;
  std::string_view fallback;
  bool onlyOK = false;  // success is 200 alone, not 200 to 299

  template <class O>
  base::Error run(const O& opts, const std::function<base::Result<std::string>()>& body = {},
                  std::string* read = nullptr) {
    mgmtRestOp op(*p.tracer, fmt::format("manager_users_{}", shortName), tmpl, std::move(path), {},
                  mgmtOpOptions::of(opts));
    std::string sent;
    if (body) {
      base::Result<std::string> encoded = body();
      if (!encoded) return encoded.error();
      sent = std::move(*encoded);
    }
    base::Result<mgmtResponse> resp = op.Send(*p.mgmt, std::move(sent));
    if (!resp) return resp.error();
    const bool ok = onlyOK ? resp->StatusCode == 200 : resp->StatusCode >= 200 && resp->StatusCode <= 299;
    if (!ok) {
      base::Error err = tryParseErrorMessage(op.Request(), *resp);
      if (!err) err = makeMgmtBadStatusError(std::string(fallback), &op.Request(), &*resp);
      return err;
    }
    if (read) {
      base::Result<std::string> text = quillon::ReadAllHTTPBody(*resp->Body);
      if (!text) return text.error();
      *read = std::move(*text);
    }
    return {};
  }

  template <class T, class O>
  base::Result<T> get(const O& opts, base::Result<T> (*decode)(std::string_view)) {
    std::string text;
    if (base::Error err = run(opts, {}, &text)) return std::unexpected(std::move(err));
    return decode(text);
  }
};

}  // namespace

base::Result<std::vector<UserAndMetadata>> userManagerProviderCore::GetAllUsers(const GetAllUsersOptions& opts) {
  return userCall{*this, kGetUserTemplate, fmt::format("/settings/rbac/users/{}", domainOf(opts)), "get_all_users",
                  "failed to get users"}
      .get(opts, &user_detail::decodeUsers);
}

base::Result<UserAndMetadata> userManagerProviderCore::GetUser(const std::string& name, const GetUserOptions& opts) {
  return userCall{*this, kGetUserTemplate, userPath(opts, name), "get_user", "failed to get user"}.get(
      opts, &user_detail::decodeUser);
}

base::Error userManagerProviderCore::UpsertUser(const User& user, const UpsertUserOptions& opts) {
  return userCall{*this, kPutUserTemplate, userPath(opts, user.Username), "upsert_user", "failed to upsert user"}.run(
      opts, [&] { return user_detail::userForm(user); });
}

base::Error userManagerProviderCore::DropUser(const std::string& name, const DropUserOptions& opts) {
  return userCall{*this, kDeleteUserTemplate, userPath(opts, name), "drop_user", "failed to drop user"}.run(opts);
}

base::Result<std::vector<RoleAndDescription>> userManagerProviderCore::GetRoles(const GetRolesOptions& opts) {
  return userCall{*this, kGetUserTemplate, "/settings/rbac/roles", "get_roles", "failed to get roles"}.get(
      opts, &user_detail::decodeRoles);
}

base::Result<Group> userManagerProviderCore::GetGroup(const std::string& groupName, const GetGroupOptions& opts) {
  if (base::Error err = user_detail::checkGroupName(groupName)) return std::unexpected(std::move(err));
  return userCall{*this, kGetUserTemplate, groupPath(groupName), "get_group", "failed to get group"}.get(
      opts, &user_detail::decodeGroup);
}

base::Result<std::vector<Group>> userManagerProviderCore::GetAllGroups(const GetAllGroupsOptions& opts) {
  return userCall{*this, kGetUserTemplate, "/settings/rbac/groups", "get_all_groups", "failed to get all groups"}.get(
      opts, &user_detail::decodeGroups);
}

base::Error userManagerProviderCore::UpsertGroup(const Group& group, const UpsertGroupOptions& opts) {
  if (base::Error err = user_detail::checkGroup(group)) return err;
  return userCall{*this, kPutUserTemplate, groupPath(group.Name), "upsert_group", "failed to upsert group"}.run(
      opts, [&] { return user_detail::groupForm(group); });
}

base::Error userManagerProviderCore::DropGroup(const std::string& groupName, const DropGroupOptions& opts) {
  if (base::Error err = user_detail::checkGroupName(groupName)) return err;
  return userCall{*this, kDeleteUserTemplate, groupPath(groupName), "drop_group", "failed to drop group"}.run(opts);
}

base::Error userManagerProviderCore::ChangePassword(const std::string& newPassword,
                                                    const ChangePasswordOptions& opts) {
  if (base::Error err = user_detail::checkNewPassword(newPassword)) return err;
  return userCall{*this, kPostUserTemplate, "/controller/changePassword", "change_password",
                  "failed to change password", true}
      .run(opts, [&]() -> base::Result<std::string> { return user_detail::passwordForm(newPassword); });
}

}  // namespace plover
