// The babysitter of a reverse-RPC link: runs the link again and again, asking an error policy
// after each end whether to reconnect.
//
// A policy is a factory of policy functions: each babysitter takes a fresh function once, so
// counters such as restarts left are its own. A policy function gets the error the link ended
// with and answers nil to reconnect, or the error to stop with.
//
// DefaultBabysitErrorPolicy reconnects for ever, once a second, logging one line per reconnection
// through the console logger; only ErrRevRpcUnauthorized (the cluster manager refused the link's
// credentials, which retrying cannot mend) ends it.
//
// Thread safety: policies are immutable and may be shared; a policy function is used by its one
// babysitter only. BabysitService blocks its caller for as long as the link is kept.
#pragma once

#include <functional>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "warden/revrpc/revrpc.h"

namespace warden::revrpc {

using ErrorPolicyFn = std::function<base::Error(const base::Error& link_err)>;

class BabysitErrorPolicy {
 public:
  virtual ~BabysitErrorPolicy() = default;
  virtual ErrorPolicyFn New() const = 0;
};

// A plain policy function used as a policy: every babysitter gets the function itself.
class FnBabysitErrorPolicy final : public BabysitErrorPolicy {
 public:
  explicit FnBabysitErrorPolicy(ErrorPolicyFn fn) : fn_(std::move(fn)) {}
  ErrorPolicyFn New() const override { return fn_; }

 private:
  ErrorPolicyFn fn_;
};

// Receives one log line's text.
using LogPrintFn = std::function<void(std::string_view)>;

// Reconnects after sleep_between_restarts, logging "revrpc: Got error (<err>) and will retry in
// <sleep>", until restarts_to_exit errors were seen (negative: never), when it logs
// "Will not retry on error: <err>" and stops; 0 and 1 both stop at the first error. Always stops
// at once on ErrRevRpcUnauthorized. An empty log_print logs through the console logger's Print.
class DefaultErrorPolicy final : public BabysitErrorPolicy {
 public:
  DefaultErrorPolicy(int restarts_to_exit, base::Duration sleep_between_restarts, LogPrintFn log_print = {})
      : restarts_to_exit_(restarts_to_exit),
        sleep_between_restarts_(sleep_between_restarts),
        log_print_(std::move(log_print)) {}
  ErrorPolicyFn New() const override;

  int restarts_to_exit() const { return restarts_to_exit_; }
  base::Duration sleep_between_restarts() const { return sleep_between_restarts_; }

 private:
  int restarts_to_exit_;
  base::Duration sleep_between_restarts_;
  LogPrintFn log_print_;
};

inline const DefaultErrorPolicy DefaultBabysitErrorPolicy{-1, base::kSecond};

// Runs `service` with `setup` until the policy (nullptr: DefaultBabysitErrorPolicy) says stop,
// and returns its verdict.
base::Error BabysitService(const ServiceSetupCallback& setup, Service& service,
                           const BabysitErrorPolicy* policy = nullptr);

}  // namespace warden::revrpc
