// Delivery of a process signal to subscribers' queues, for the few places that react to one (the
// progress display redraws when the terminal window changes size).
//
// Linux build: SigWinCh is SIGWINCH. Delivery is through a self-pipe: the first subscription to a
// signal installs a handler that writes the signal's number into a pipe, and one reader thread
// (started once, for the life of the process) hands each number to every current subscriber of
// that signal with a non-blocking send, so a full queue drops the event instead of stalling the
// others. A self-pipe needs no signal mask in the other threads, which a signalfd would.
//
// Thread safety: Notify and a subscription's destruction may be called from any thread.
#pragma once

#include <csignal>
#include <memory>

#include "base/channel.h"
#include "base/error.h"

namespace backup::platform {

// The number of the window-size-change signal; 0 or below would mean the platform has none.
inline constexpr int SigWinCh = SIGWINCH;

// Unsubscribes when destroyed; once that returns, nothing more is sent to the queue.
class SignalSubscription {
 public:
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

 private:
  uint64_t id_;
};

// Sends the signal's number to queue each time the process receives it (dropped while the queue
// is full). Fails when the pipe, the reader thread or the handler cannot be set up.
base::Result<std::unique_ptr<SignalSubscription>> Notify(int signal, base::Channel<int> queue);

}  // namespace backup::platform
