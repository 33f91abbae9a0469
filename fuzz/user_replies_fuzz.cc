// The cluster manager's users, groups and roles replies as the user manager's REST form reads
// them over a scripted executor: the user listing, one user, the group listing, one group and the
// role catalogue, under any status. The first byte picks the operation and the status; the rest
// is the reply's body.
//
// A user read back never carries a password, and its own roles are among its effective ones. A
// status outside 200-299 is an HTTPError keeping the body as received.
// Whatever happens, one request is sent and its body closed once.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"
#include "plover/user_manager.h"

namespace {

using namespace plover;

void checkUser(const UserAndMetadata& u) {
  TW_FUZZ_CHECK(u.User.Password.empty());
  TW_FUZZ_CHECK(u.User.Roles.size() <= u.EffectiveRoles.size());
  for (const Role& r : u.User.Roles) {
    TW_FUZZ_CHECK(std::any_of(u.EffectiveRoles.begin(), u.EffectiveRoles.end(),
                              [&](const RoleAndOrigins& e) { return e.Role == r; }));
    TW_FUZZ_CHECK(r.Scope != "*" && r.Collection != "*");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t kStatuses[] = {200, 200, 404, 429, 400, 500, 202, 200};
  const uint32_t status = kStatuses[(data[0] >> 3) % std::size(kStatuses)];
  const int op = data[0] & 7;
  const std::string body(tw_fuzz::Text(data + 1, size - 1));

  auto mgmt = std::make_shared<testutil::scriptedMgmt>();
  mgmt->replies.push_back({.status = status, .body = body});
  userManagerProviderCore p;
  p.mgmt = mgmt;
  p.tracer = std::make_shared<tracerWrapper>(std::make_shared<testutil::spanRecorder>());

  base::Error err;
  switch (op) {
    case 0: {
      base::Result<std::vector<UserAndMetadata>> users = p.GetAllUsers({});
      if (users) {
        for (const UserAndMetadata& u : *users) checkUser(u);
      } else {
        err = users.error();
      }
      break;
    }
    case 1: {
      base::Result<UserAndMetadata> u = p.GetUser("u", {});
      if (u) {
        checkUser(*u);
      } else {
        err = u.error();
      }
      break;
    }
    case 2: {
      base::Result<std::vector<Group>> groups = p.GetAllGroups({});
      if (!groups) err = groups.error();
      break;
    }
    case 3: {
      base::Result<Group> g = p.GetGroup("g", {});
      if (!g) err = g.error();
      break;
    }
    case 4: {
      base::Result<std::vector<RoleAndDescription>> roles = p.GetRoles({});
      if (roles) {
        for (const RoleAndDescription& r : *roles) TW_FUZZ_CHECK(r.Role.Scope != "*" && r.Role.Collection != "*");
      } else {
        err = roles.error();
      }
      break;
    }
    default:
      err = p.DropUser("u", {});
      TW_FUZZ_CHECK(static_cast<bool>(err) == (status >= 300));
      break;
  }
  if (status >= 300) {
    TW_FUZZ_CHECK(static_cast<bool>(err));
    const HTTPError* rec = base::As<HTTPError>(err);
    TW_FUZZ_CHECK(rec != nullptr && rec->ErrorText == body && rec->StatusCode == status);
  }
  TW_FUZZ_CHECK(mgmt->requests.size() == 1);
  TW_FUZZ_CHECK(mgmt->closes == 1);
  return 0;
}
