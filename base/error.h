// Error values, the way the whole system reports expected failures.
//
// An Error is an immutable, cheaply copied handle (a shared node). A default-constructed Error is
// "nil": no error. A non-nil Error has a message (the full text a user sees), the errors it wraps
// (none, one, or several for a joined error) and optionally one typed payload record.
//
// - Sentinels are made once (`inline const Error ErrX = Error::New("...")`) and compared by
//   identity: Is() walks the whole wrap/join chain looking for the very same node, so two errors
//   with equal texts are still different conditions.
// - Typed records are found anywhere in the chain with As<T>().
// - Wrap("context", cause) gives "context: <cause text>" and keeps the cause reachable.
// - Errorf formats with fmt and wraps every Error argument (like several "%w" verbs).
//
// An Error or a Result returned by a call must be looked at ([[nodiscard]]): a dropped one is a
// failure nobody hears of. Where dropping is right, cast the call to void with a comment that says
// why.
//
// Thread safety: Error values are immutable; copies may be used from any thread.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  // errors.New: a fresh error with its own identity.
  static Error New(std::string message);
  // The same for a literal, out of line: each of the hundreds of sentinels then initialises with
  // one call instead of an inlined string construction and its clean-up.
  static Error New(const char* message);
  // An error with the given full text that wraps `causes` (nil causes are dropped).
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // An error carrying a typed record. The record's text is `message`; `cause` (may be nil) stays
  // reachable through the chain.
  template <class T>
  static Error Typed(T record, std::string message, Error cause = {}) {
    Error e = Wrapping(std::move(message), cause ? std::vector<Error>{std::move(cause)} : std::vector<Error>{});
    e.node_->payload = std::make_shared<const T>(std::move(record));
    e.node_->payload_type = &typeid(T);
    return e;
  }
  // A typed record whose text comes from its own `std::string Error() const`.
  template <class T>
    requires requires(const T& t) { { t.Error() } -> std::convertible_to<std::string>; }
  static Error From(T record, Error cause = {}) {
    std::string msg = record.Error();
    return Typed(std::move(record), std::move(msg), std::move(cause));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The error's text; "<nil>" for nil, as Go prints a nil error.
  const std::string& Message() const;
  // The first wrapped error (nil when none): errors.Unwrap.
  Error Unwrap() const;
  // All directly wrapped errors (several for a joined error).
  const std::vector<Error>& Causes() const;

  // Identity: the same error value (not merely the same text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // The payload record of this node only (not the chain); nullptr when it carries another type.
  template <class T>
  const T* Payload() const {
    if (!node_ || !node_->payload_type || *node_->payload_type != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  std::shared_ptr<Node> node_;
};

// A value or the Error that stands in its place. It is std::expected<T, Error> in all but name,
// and [[nodiscard]] as Error is (libstdc++ 12's std::expected is not): a dropped Result is a
// failure nobody hears of, so `f();` for a Result-returning f warns, and the build refuses it.
// Where dropping is right, cast the call to void with a comment that says why. A std::expected
// (from the monadic operations, say) converts to a Result and a Result is one.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// A Result compares as its std::expected does; without these, std::expected's comparison with
// "any other value" would take a Result (or what converts to one) on the other side for a value.
template <class T, class U>
constexpr bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<U, Error>&>(b);
}
template <class T, class U>
constexpr bool operator==(const Result<T>& a, const std::expected<U, Error>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == b;
}
template <class T, class E>
constexpr bool operator==(const Result<T>& a, const std::unexpected<E>& e) {
  return static_cast<const std::expected<T, Error>&>(a) == e;
}
namespace detail {
template <class T>
inline constexpr bool kExpectedLike = false;
template <class T, class E>
inline constexpr bool kExpectedLike<std::expected<T, E>> = true;
template <class T>
inline constexpr bool kExpectedLike<Result<T>> = true;
template <class E>
inline constexpr bool kExpectedLike<std::unexpected<E>> = true;
}  // namespace detail
template <class T, class U>
  requires(!detail::kExpectedLike<U>)
constexpr bool operator==(const Result<T>& a, const U& v) {
  return static_cast<const std::expected<T, Error>&>(a) == v;
}

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

// "context: cause". A nil cause gives a plain error with the context as its text.
Error Wrap(std::string_view context, const Error& cause);

// errors.Join: nil errors are dropped; nil when nothing remains. Text: the texts joined by "\n".
Error Join(std::vector<Error> errs);

// errors.Is: whether `target` is `err` or is anywhere in its chain (depth first, joins included).
bool Is(const Error& err, const Error& target);

// errors.As: the first record of type T found in the chain, depth first; nullptr when none.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& c : err.Causes())
    if (const T* p = As<T>(c)) return p;
  return nullptr;
}

namespace detail {
inline void CollectErrors(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectErrors(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectErrors(out, rest...);
}
}  // namespace detail

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

namespace base {

// fmt-style formatting; every Error argument is printed as its text and wrapped ("%w").
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectErrors(causes, args...);
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace base
