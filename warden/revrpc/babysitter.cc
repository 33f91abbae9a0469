#include "warden/revrpc/babysitter.h"

#include <memory>
#include <thread>

#include "plumelog/plumelog.h"

namespace warden::revrpc {

ErrorPolicyFn DefaultErrorPolicy::New() const {
  LogPrintFn log = log_print_ ? log_print_ : [](std::string_view line) { plumelog::Print(line); };
  auto restarts_left = std::make_shared<int>(restarts_to_exit_);
  return [restarts_to_exit = restarts_to_exit_, sleep = sleep_between_restarts_, log = std::move(log),
          restarts_left](const base::Error& link_err) -> base::Error {
    if (base::Is(link_err, ErrRevRpcUnauthorized)) return link_err;
    if (restarts_to_exit >= 0 && --*restarts_left <= 0) {
      base::Error err = link_err ? link_err : base::Error::New("Retries exceeded");
      log("Will not retry on error: " + err.Message());
      return err;
    }
    log(fmt::format("revrpc: Got error ({}) and will retry in {}", link_err.Message(), base::FormatDuration(sleep)));
    std::this_thread::sleep_for(sleep);
    return {};
  };
}

base::Error BabysitService(const ServiceSetupCallback& setup, Service& service, const BabysitErrorPolicy* policy) {
  ErrorPolicyFn decide = (policy ? policy : &DefaultBabysitErrorPolicy)->New();
  for (;;) {
    if (base::Error verdict = decide(service.Run(setup))) return verdict;
  }
}

}  // namespace warden::revrpc
