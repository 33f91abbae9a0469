// Channels, as Go's: bounded, closable queues between tasks, and Select over several of them.
//
// A Channel<T> is a cheap shared handle: copies refer to the same channel. Make one with
// Channel<T>::New(capacity). Capacity 0 is a hand-over: a send completes only when a receiver
// takes the value. A default-constructed Channel is nil, like Go's nil channel: it is never
// ready, so blocking calls on it wait for their context and Select never picks it (handy for
// switching a case off).
//
// Outcomes, spelled out instead of Go's panics and two-value receives:
// - Send(ctx, v): nil once the value is in the channel or taken by a receiver; ctx.Err() if the
//   context ends first (the value is then dropped); ErrClosedChannel if the channel is closed.
// - Receive(ctx): a value; std::nullopt once the channel is closed and drained (Go's ok=false);
//   the error ctx.Err() if the context ends first.
// - TrySend / TryReceive: the same, but ErrWouldBlock instead of waiting.
// - Close(): idempotent; wakes every waiter. Values buffered before it are still received.
// A context that is already done wins over a ready channel, so its outcome is certain; use
// TryReceive to drain a channel after cancellation.
//
// Select(ctx, RecvCase(a), SendCase(b, v), ...) waits until one case can proceed, performs
// exactly that one and returns a std::variant whose index is the case that fired: a RecvCase
// holds std::optional<T> (nullopt: closed and drained), a SendCase std::monostate. Its error is
// ctx.Err(), or ErrClosedChannel when the case that fired is a send on a closed channel. Among
// ready cases it picks uniformly at random. A value taken from a channel is always returned to the
// caller. TrySelect(cases...) is the Go select with a default: ErrWouldBlock when none is ready.
// A case object serves one Select only.
// Often one channel of a std::variant is simpler than a Select.
//
// Blocking never polls: a waiter sleeps until a counterpart, Close or its context wakes it.
// Thread safety: every operation may be called concurrently from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"

namespace base {

inline const Error ErrClosedChannel = Error::New("send on closed channel");
inline const Error ErrWouldBlock = Error::New("channel operation would block");

template <class T>
class Channel;

namespace detail {

// One blocked Select (a single Send or Receive is a Select of one case). Defined in channel.cc.
struct Waiter;

// Takes the waiter for one of its cases; false when another case or its context already did.
bool Claim(Waiter* w);
// Completes a claimed waiter: case `index` fired (closed: because its channel is closed).
void Finish(Waiter* w, int index, bool closed);

// A case parked in a channel's queue, waiting for a counterpart.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  Waiter* waiter = nullptr;
  int index = 0;         // the case's index in its Select
  void* slot = nullptr;  // receive: std::optional<T>* to fill; send: T* to take
};

// Intrusive FIFO of parked cases; guarded by the owning channel's mutex.
class WaitQueue {
 public:
  void PushBack(WaitNode* n);
  void Remove(WaitNode* n);  // no-op when not linked
  // Unlinks and claims the first node whose waiter is still free; drops stale ones on the way.
  WaitNode* PopLive();
  // Unlinks every node and finishes the free ones as closed.
  void CloseAll();
  std::size_t Size() const;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The type-independent part of a channel.
struct ChanBase {
  std::mutex mu;  // guards everything here and the buffer of the derived ChanState
  std::size_t cap = 0;
  bool closed = false;
  WaitQueue recvq, sendq;

  void Close();
};

template <class T>
struct ChanState final : ChanBase {
  std::deque<T> buf;

  // Both run with mu held; true when the operation happened (closed tells how).
  bool PollRecv(std::optional<T>& out, bool& was_closed) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      // A sender parked on the full buffer moves into the freed place, keeping FIFO order.
      if (WaitNode* s = sendq.PopLive()) {
        buf.push_back(std::move(*static_cast<T*>(s->slot)));
        Finish(s->waiter, s->index, false);
      }
      return true;
    }
    if (WaitNode* s = sendq.PopLive()) {  // hand-over from a parked sender
      out.emplace(std::move(*static_cast<T*>(s->slot)));
      Finish(s->waiter, s->index, false);
      return true;
    }
    if (closed) {
      was_closed = true;
      return true;
    }
    return false;
  }

  bool PollSend(T& value, bool& was_closed) {
    if (closed) {
      was_closed = true;
      return true;
    }
    // A parked receiver means the buffer is empty, so handing over directly keeps FIFO order.
    if (WaitNode* r = recvq.PopLive()) {
      static_cast<std::optional<T>*>(r->slot)->emplace(std::move(value));
      Finish(r->waiter, r->index, false);
      return true;
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(value));
      return true;
    }
    return false;
  }
};

// One case of a Select, seen by the type-independent driver. Poll, Park and Unpark run with the
// channel's mutex held.
class SelectCase {
 public:
  ChanBase* chan = nullptr;  // null: a nil channel, never ready
  bool is_send = false;
  bool closed = false;  // the case fired because its channel is closed

  virtual bool Poll() = 0;
  void Park(Waiter* w, int index) {
    node_.waiter = w;
    node_.index = index;
    node_.slot = Slot();
    (is_send ? chan->sendq : chan->recvq).PushBack(&node_);
  }
  void Unpark() { (is_send ? chan->sendq : chan->recvq).Remove(&node_); }

 protected:
  SelectCase() = default;
  SelectCase(const SelectCase&) = delete;
  SelectCase& operator=(const SelectCase&) = delete;
  ~SelectCase() = default;
  virtual void* Slot() = 0;

 private:
  WaitNode node_;
};

// Runs a select: the index of the case that fired, or ctx.Err() / ErrWouldBlock (when !block) /
// ErrClosedChannel (a send case fired on a closed channel). `order` and `locks` are scratch
// space of cases.size() entries.
Result<int> RunSelect(const Context* ctx, std::span<SelectCase* const> cases, std::span<int> order,
                      std::span<ChanBase*> locks);

template <class... Cases>
using SelectResult = Result<std::variant<typename std::remove_cvref_t<Cases>::Outcome...>>;

template <class... Cases>
SelectResult<Cases...> SelectImpl(const Context* ctx, Cases&... cases) {
  constexpr std::size_t n = sizeof...(Cases);
  std::array<SelectCase*, n> all{&cases...};
  std::array<int, n> order;
  std::array<ChanBase*, n> locks;
  Result<int> fired = RunSelect(ctx, all, order, locks);
  if (!fired) return std::unexpected(fired.error());
  std::variant<typename std::remove_cvref_t<Cases>::Outcome...> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((*fired == static_cast<int>(I) ? (void)out.template emplace<I>(std::move(cases.outcome)) : void()), ...);
  }(std::index_sequence_for<Cases...>{});
  return out;
}

}  // namespace detail

template <class T>
class Channel {
 public:
  Channel() = default;  // nil

  static Channel New(std::size_t capacity = 0) {
    Channel c;
    c.s_ = std::make_shared<detail::ChanState<T>>();
    c.s_->cap = capacity;
    return c;
  }

  Error Send(const Context& ctx, T value) const;
  Result<std::optional<T>> Receive(const Context& ctx) const;
  Error TrySend(T value) const;
  Result<std::optional<T>> TryReceive() const;

  void Close() const {
    if (s_) s_->Close();
  }
  // Values buffered now.
  std::size_t Len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }
  std::size_t Cap() const { return s_ ? s_->cap : 0; }
  // Sends and receives parked on the channel now, one per blocked case. For diagnostics and
  // tests: it may be stale as soon as it is read.
  std::size_t Waiting() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->recvq.Size() + s_->sendq.Size();
  }

  bool IsNil() const { return s_ == nullptr; }
  explicit operator bool() const { return s_ != nullptr; }
  // Identity: the same channel.
  friend bool operator==(const Channel& a, const Channel& b) { return a.s_ == b.s_; }

 private:
  template <class>
  friend class RecvCase;
  template <class>
  friend class SendCase;
  std::shared_ptr<detail::ChanState<T>> s_;
};

// A receive from ch, as a case of Select. Outcome: the value, or std::nullopt when closed.
template <class T>
class RecvCase final : public detail::SelectCase {
 public:
  using Outcome = std::optional<T>;

  explicit RecvCase(const Channel<T>& ch) : ch_(ch) { chan = ch_.s_.get(); }

  bool Poll() override { return ch_.s_->PollRecv(outcome, closed); }

  Outcome outcome;

 private:
  void* Slot() override { return &outcome; }
  Channel<T> ch_;  // keeps the channel alive while parked
};

// A send of value on ch, as a case of Select. Outcome: std::monostate (sent).
template <class T>
class SendCase final : public detail::SelectCase {
 public:
  using Outcome = std::monostate;

  SendCase(const Channel<T>& ch, T value) : value_(std::move(value)), ch_(ch) {
    chan = ch_.s_.get();
    is_send = true;
  }

  bool Poll() override { return ch_.s_->PollSend(value_, closed); }

  Outcome outcome;

 private:
  void* Slot() override { return &value_; }
  T value_;
  Channel<T> ch_;
};

template <class T>
RecvCase(const Channel<T>&) -> RecvCase<T>;
template <class T, class U>
SendCase(const Channel<T>&, U&&) -> SendCase<T>;

// Waits until one case can proceed and performs it; see the top of this file.
template <class... Cases>
  requires(sizeof...(Cases) > 0 && (std::is_base_of_v<detail::SelectCase, std::remove_cvref_t<Cases>> && ...))
detail::SelectResult<Cases...> Select(const Context& ctx, Cases&&... cases) {
  return detail::SelectImpl(&ctx, cases...);
}

// Performs one ready case, or returns ErrWouldBlock at once.
template <class... Cases>
  requires(sizeof...(Cases) > 0 && (std::is_base_of_v<detail::SelectCase, std::remove_cvref_t<Cases>> && ...))
detail::SelectResult<Cases...> TrySelect(Cases&&... cases) {
  return detail::SelectImpl(nullptr, cases...);
}

template <class T>
Error Channel<T>::Send(const Context& ctx, T value) const {
  auto r = Select(ctx, SendCase<T>(*this, std::move(value)));
  return r ? Error() : r.error();
}

template <class T>
Result<std::optional<T>> Channel<T>::Receive(const Context& ctx) const {
  auto r = Select(ctx, RecvCase<T>(*this));
  if (!r) return std::unexpected(r.error());
  return std::move(std::get<0>(*r));
}

template <class T>
Error Channel<T>::TrySend(T value) const {
  auto r = TrySelect(SendCase<T>(*this, std::move(value)));
  return r ? Error() : r.error();
}

template <class T>
Result<std::optional<T>> Channel<T>::TryReceive() const {
  auto r = TrySelect(RecvCase<T>(*this));
  if (!r) return std::unexpected(r.error());
  return std::move(std::get<0>(*r));
}

}  // namespace base
