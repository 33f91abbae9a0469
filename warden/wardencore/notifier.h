// Runs a refresh callback on a task of its own whenever the credentials database reports a change,
// and again every 5 s while it fails.
//
// One callback per notifier. Notifications carry change-mask bits; one waits at most while the
// callback runs, and bits that arrive meanwhile are merged into it, so no change is lost however
// many arrive. A failed run keeps its bits: they are retried by a timer 5 s after the failure (one
// timer at a time), and a notification that comes earlier runs the callback at once with its own
// bits and the failed ones. A successful run forgets the failed bits and the pending retry.
// Registering a callback runs it once at once with the given bits; notifications that arrive while
// no callback is registered are consumed without effect.
//
// Thread safety: Notify and Register may be called from any thread. The callback runs on the
// notifier's task only, never under a lock, one run at a time. The destructor stops the task after
// the run in progress; a callback must not destroy its own notifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "warden/wardencore/clock.h"

namespace warden::wardencore {

inline const base::Error ErrCallbackAlreadyRegistered =
    base::Error::New("Certificate refresh callback is already registered");

inline constexpr base::Duration kCallbackRetryInterval = base::kSecond * 5;

class Notifier {
 public:
  using Callback = std::function<base::Error(uint64_t changes)>;

  explicit Notifier(Clock clock = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // ErrCallbackAlreadyRegistered when one is there (it stays); else stores cb and notifies
  // `changes` at once.
  base::Error Register(Callback cb, uint64_t changes);
  void Notify(uint64_t changes);

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> s_;
  std::thread task_;
};

}  // namespace warden::wardencore
