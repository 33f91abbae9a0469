// A move-only callable that keeps small captures in place, for the callbacks a hot path makes
// per request (timers, request completions), where std::function's heap record would cost an
// allocation each time: captures up to kInline bytes (and nothrow-movable) live inside the
// object, larger ones go to the heap.
//
// Thread safety: a value; calling and moving one object need external synchronisation.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace base {

template <class Sig, std::size_t N>
class InlineFn;

template <class R, class... Args, std::size_t N>
class InlineFn<R(Args...), N> {
 public:
  static constexpr std::size_t kInline = N;

  InlineFn() = default;
  InlineFn(std::nullptr_t) {}  // NOLINT: implicit, as std::function's
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, InlineFn> && std::is_invocable_r_v<R, D&, Args...>>>
  InlineFn(F&& f) {  // NOLINT: implicit, as std::function's
    if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &inlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &heapOps<D>;
    }
  }
  InlineFn(InlineFn&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  InlineFn& operator=(InlineFn&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) ops_->move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  InlineFn(const InlineFn&) = delete;
  InlineFn& operator=(const InlineFn&) = delete;
  ~InlineFn() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // Const as std::function's: the callable itself may change.
  R operator()(Args... args) const { return ops_->call(buf_, std::forward<Args>(args)...); }
  void reset() {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    R (*call)(void*, Args&&...);
    void (*move)(void* from, void* to);  // leaves from destroyed
    void (*destroy)(void*);
  };
  template <class D>
  static constexpr Ops inlineOps{
      [](void* p, Args&&... args) -> R { return (*static_cast<D*>(p))(std::forward<Args>(args)...); },
      [](void* from, void* to) {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* p) { static_cast<D*>(p)->~D(); },
  };
  template <class D>
  static constexpr Ops heapOps{
      [](void* p, Args&&... args) -> R { return (**static_cast<D**>(p))(std::forward<Args>(args)...); },
      [](void* from, void* to) { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* p) { delete *static_cast<D**>(p); },
  };

  alignas(std::max_align_t) mutable unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace base
