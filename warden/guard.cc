#include "warden/guard.h"

#include <functional>
#include <utility>

#include "warden/warden.h"
#include "warden/web.h"

namespace warden {

namespace {

namespace util = toolshed::brisk::rest::util;

class GuardCreds final : public util::Creds {
 public:
  explicit GuardCreds(std::shared_ptr<const warden::Creds> c) : c_(std::move(c)) {}
  base::Result<bool> IsAllowed(std::string_view permission) const override { return c_->IsAllowed(permission); }

 private:
  std::shared_ptr<const warden::Creds> c_;
};

class GuardAuthoriser final : public util::OvAuthoriser {
 public:
  explicit GuardAuthoriser(std::shared_ptr<const Authenticator> a) : a_(std::move(a)) {}
  base::Result<std::shared_ptr<const util::Creds>> AuthWebCreds(const util::Request& r) const override {
    base::Result<std::shared_ptr<const Creds>> c = a_->AuthWebCreds(r);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<const GuardCreds>(std::move(*c));
  }

 private:
  std::shared_ptr<const Authenticator> a_;
};

class GuardLibrary final : public util::AuthLibrary {
 public:
  explicit GuardLibrary(std::function<std::shared_ptr<const Library>()> lib) : lib_(std::move(lib)) {}

  std::shared_ptr<const util::OvAuthoriser> Default() const override {
    std::shared_ptr<const Library> lib = lib_();
    std::shared_ptr<const Authenticator> a = lib ? lib->Default() : nullptr;
    if (!a) return nullptr;
    return std::make_shared<const GuardAuthoriser>(std::move(a));
  }
  base::Error ErrNotInitialized() const override {
    std::shared_ptr<const Library> lib = lib_();
    return lib ? lib->ErrNotInitialized() : ErrWasNotInitialized;
  }
  base::Error ErrNoAuth() const override { return warden::ErrNoAuth; }
  void SendUnauthorized(util::ResponseWriter& w) const override { warden::SendUnauthorized(w); }
  base::Error SendForbidden(util::ResponseWriter& w, std::string_view permission) const override {
    return warden::SendForbidden(w, permission);
  }

 private:
  std::function<std::shared_ptr<const Library>()> lib_;
};

}  // namespace

std::shared_ptr<const util::AuthLibrary> ProcessGuardLibrary() { return std::make_shared<const GuardLibrary>(Process); }

std::shared_ptr<const util::AuthLibrary> NewGuardLibrary(std::shared_ptr<const Library> lib) {
  return std::make_shared<const GuardLibrary>([lib = std::move(lib)] { return lib; });
}

}  // namespace warden
