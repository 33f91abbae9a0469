#include "warden/library.h"

#include "base/io.h"
#include "plumelog/plumelog.h"
#include "warden/revrpc/authcache.h"

namespace warden {

namespace {

using revrpc::BabysitErrorPolicy;
using revrpc::ErrorPolicyFn;

// The verdict once the instance goes.
const base::Error kErrStopped = base::Error::New("warden was stopped");

class ErrorPolicy final : public BabysitErrorPolicy {
 public:
  ErrorPolicy(std::shared_ptr<wardencore::Svc> svc, bool external, const BabysitErrorPolicy& fallback)
      : svc_(std::move(svc)), external_(external), fallback_(fallback) {}

  ErrorPolicyFn New() const override {
    return [svc = svc_, external = external_, fallback = fallback_.New()](const base::Error& err) -> base::Error {
      if (external) {
        if (base::Is(err, base::ErrEOF)) {
          svc->ResetSvc(wardencore::NewDBStaleError(err));
          return ErrDisconnected;
        }
        const revrpc::HttpError* refused = base::As<revrpc::HttpError>(err);
        if (refused && refused->status_code == 400 && refused->message == "Version is not supported") {
          svc->ResetSvc(wardencore::NewDBStaleError(err));
          return ErrUnrecoverable;
        }
      }
      svc->ResetSvc(wardencore::NewDBStaleError(err));
      return fallback(err);
    };
  }

 private:
  std::shared_ptr<wardencore::Svc> svc_;
  bool external_;
  const BabysitErrorPolicy& fallback_;
};

// Ends the babysitter once the instance goes, before the inner policy could wait or redial.
class StoppablePolicy final : public BabysitErrorPolicy {
 public:
  StoppablePolicy(std::unique_ptr<BabysitErrorPolicy> inner, const std::atomic<bool>& stopping)
      : inner_(std::move(inner)), stopping_(stopping) {}

  ErrorPolicyFn New() const override {
    return [fn = inner_->New(), &stopping = stopping_](const base::Error& err) -> base::Error {
      if (stopping.load()) return kErrStopped;
      return fn(err);
    };
  }

 private:
  std::unique_ptr<BabysitErrorPolicy> inner_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

std::unique_ptr<BabysitErrorPolicy> NewErrorPolicy(std::shared_ptr<wardencore::Svc> svc, bool external,
                                                   const BabysitErrorPolicy& fallback) {
  return std::make_unique<ErrorPolicy>(std::move(svc), external, fallback);
}

std::shared_ptr<Library> Library::Start(StartOptions opts) {
  std::shared_ptr<Library> lib(new Library());
  lib->err_not_initialized_ = ErrWasNotInitialized;

  base::Result<std::shared_ptr<revrpc::Service>> service =
      opts.service ? opts.service() : revrpc::GetDefaultServiceFromEnv("warden");
  if (!service) {
    lib->err_not_initialized_ =
        base::Error::New(fmt::format("Unable to initialize warden's revrpc: {}", service.error().Message()));
    return lib;
  }
  lib->service_ = std::move(*service);
  lib->svc_ = wardencore::NewSVC(opts.wait_before_stale, wardencore::NewDBStaleError());

  auto impl = std::make_shared<const AuthImpl>(lib->svc_);
  if (opts.external) {
    std::unique_lock lock(lib->external_l_);
    lib->external_ = impl;
  } else {
    lib->default_ = impl;
  }

  const BabysitErrorPolicy& fallback = opts.fallback_policy ? *opts.fallback_policy : revrpc::DefaultBabysitErrorPolicy;
  lib->Babysit(std::make_unique<StoppablePolicy>(NewErrorPolicy(lib->svc_, opts.external, fallback), lib->stopping_));
  return lib;
}

void Library::Babysit(std::unique_ptr<BabysitErrorPolicy> policy) {
  babysitter_ = std::thread([svc = svc_, service = service_, policy = std::move(policy)] {
    const revrpc::ServiceSetupCallback setup = [&svc](revrpc::RPCServer& server) {
      return revrpc::RegisterAuthCacheSvc(server, svc);
    };
    const base::Error err = revrpc::BabysitService(setup, *service, policy.get());
    if (base::Is(err, ErrDisconnected) || base::Is(err, ErrUnrecoverable) || base::Is(err, kErrStopped)) return;
    // The database stays stale with this reason; say once why nothing will mend it.
    plumelog::Errorf("warden: the revrpc link to the cluster manager is given up: {}", err);
  });
}

Library::~Library() {
  if (!babysitter_.joinable()) return;
  stopping_.store(true);
  (void)service_->Disconnect();
  babysitter_.join();
}

base::Result<ServiceAuth> Library::GetHTTPServiceAuth(std::string_view hostport) const {
  if (!default_) return std::unexpected(err_not_initialized_);
  return default_->GetHTTPServiceAuth(hostport);
}

std::shared_ptr<const ExternalAuthenticator> Library::External() const {
  std::shared_lock lock(external_l_);
  return external_;
}

}  // namespace warden
