// Structured logging: a message plus key-value attributes, rendered by handlers.
//
// The shapes are those of Go's log/slog, because other parts of the system (the console-logger
// bridge, log collection) read them back: the text handler writes one line per record,
// `time=2006-01-02T15:04:05.000Z07:00 level=INFO msg="copied file" bucket=b vbid=3`, quoting
// values as Go does; the JSON handler writes one compact JSON object per line. Levels are numbers
// (DEBUG -4, INFO 0, WARN 4, ERROR 8; others allowed and printed as "INFO+2").
//
// Attributes are given to the logging calls as Attr values or as alternating key, value
// arguments: `logger.Info("copied", "bucket", name, slog::Int("vbid", 3))`.
//
// Thread safety: Loggers and the built-in handlers may be used from any thread; each built-in
// handler writes a record with one call of its writer, under a lock shared with the handlers
// derived from it. The process-wide default logger may be replaced at any time.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/time.h"

namespace base::slog {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

constexpr Level LevelOf(int n) { return static_cast<Level>(n); }
constexpr int LevelNumber(Level l) { return static_cast<int>(l); }
// "DEBUG", "INFO", "WARN", "ERROR", with an offset for other numbers ("INFO+2", "DEBUG-1").
std::string LevelString(Level l);

struct Attr;

// One attribute value. Kinds other than the basic ones keep two prepared forms: the text that
// the text handler prints (Go's "%+v" or an error's text) and the JSON that the JSON handler
// writes.
class Value {
 public:
  enum class Kind { Any, Bool, Duration, Float64, Int64, String, Time, Uint64, Group };

  Value() = default;  // Any with no value: Go's nil
  static Value OfString(std::string s);
  static Value OfInt64(int64_t v);
  static Value OfUint64(uint64_t v);
  static Value OfFloat64(double v);
  static Value OfBool(bool v);
  static Value OfDuration(Duration d);
  static Value OfTime(Time t);
  static Value OfGroup(std::vector<Attr> attrs);
  // An error: printed as its text in both handlers ("<nil>" for nil).
  static Value OfError(const Error& e);
  // Any other value, already rendered: text for the text handler, raw JSON for the JSON handler.
  static Value OfAny(std::string text, std::string json);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Any && nil_; }
  const std::string& str() const { return str_; }   // String: the text; Any: the text form
  const std::string& json() const { return json_; }  // Any: the JSON form
  int64_t int64() const { return std::get<int64_t>(num_); }
  uint64_t uint64() const { return std::get<uint64_t>(num_); }
  double float64() const { return std::get<double>(num_); }
  bool boolean() const { return std::get<int64_t>(num_) != 0; }
  Duration duration() const { return Duration(std::get<int64_t>(num_)); }
  const Time& time() const { return time_; }
  const std::vector<Attr>& group() const;

 private:
  static Value OfKind(Kind kind);  // non-nil, to be filled in
  static Value OfNumber(Kind kind, std::variant<int64_t, uint64_t, double> num);

  Kind kind_ = Kind::Any;
  bool nil_ = true;
  std::string str_;
  std::string json_;
  std::variant<int64_t, uint64_t, double> num_;
  Time time_;
  std::shared_ptr<const std::vector<Attr>> group_;
};

struct Attr {
  std::string key;
  Value value;
};

// Converts a C++ value to a Value of the matching kind.
template <class T>
Value ValueOf(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value::OfBool(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_same_v<D, std::nullptr_t>) {
    return Value::OfString(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, char>) {
    return Value::OfInt64(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value::OfInt64(v);
  } else if constexpr (std::is_integral_v<D>) {
    return Value::OfUint64(v);
  } else if constexpr (std::is_enum_v<D> && !requires(const D& x) { x.String(); }) {
    return ValueOf(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value::OfFloat64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Duration>) {
    return Value::OfDuration(v);
  } else if constexpr (std::is_same_v<D, Time>) {
    return Value::OfTime(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    return Value::OfError(v);
  } else {
    auto json = Marshal(v);
    return Value::OfAny(PlusV(v), json ? *json : std::string("\"!ERROR:") + json.error().Message() + "\"");
  }
}

inline Attr String(std::string key, std::string v) { return {std::move(key), Value::OfString(std::move(v))}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::OfInt64(v)}; }
inline Attr Int64(std::string key, int64_t v) { return {std::move(key), Value::OfInt64(v)}; }
inline Attr Uint64(std::string key, uint64_t v) { return {std::move(key), Value::OfUint64(v)}; }
inline Attr Float64(std::string key, double v) { return {std::move(key), Value::OfFloat64(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::OfBool(v)}; }
inline Attr DurationAttr(std::string key, Duration v) { return {std::move(key), Value::OfDuration(v)}; }
inline Attr TimeAttr(std::string key, Time v) { return {std::move(key), Value::OfTime(std::move(v))}; }
inline Attr Err(std::string key, const base::Error& e) { return {std::move(key), Value::OfError(e)}; }
template <class T>
Attr Any(std::string key, const T& v) {
  return {std::move(key), ValueOf(v)};
}
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::OfGroup(std::move(attrs))};
}

struct Record {
  Time time;  // zero: the handlers leave the time out
  std::string message;
  Level level = Level::Info;
  std::vector<Attr> attrs;
};

// The four operations every handler offers.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  virtual Error Handle(const Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

struct HandlerOptions {
  Level level = Level::Info;  // records below it are dropped
  // Called for every attribute that is not a group, with the names of the enclosing groups (none
  // for the built-in "time", "level" and "msg"); an attribute returned empty (Attr{}: no key and
  // no value) is dropped.
  std::function<Attr(const std::vector<std::string>& groups, Attr a)> replace_attr;
};

// Where a handler's output goes: one call per record.
using WriteFunc = std::function<Error(std::string_view)>;
// Writes to a file descriptor (each call one write(2), retried on short writes).
WriteFunc FdWriter(int fd);

std::shared_ptr<Handler> NewTextHandler(WriteFunc w, HandlerOptions opts = {});
std::shared_ptr<Handler> NewJSONHandler(WriteFunc w, HandlerOptions opts = {});

namespace detail {
inline void AppendArgs(std::vector<Attr>&) {}
template <class A, class... Rest>
void AppendArgs(std::vector<Attr>& out, A&& a, Rest&&... rest);
template <class K, class V, class... Rest>
void AppendKeyValue(std::vector<Attr>& out, K&& k, V&& v, Rest&&... rest) {
  out.push_back(Attr{std::string(std::string_view(k)), ValueOf(v)});
  AppendArgs(out, std::forward<Rest>(rest)...);
}
// Go's rules: an Attr stands for itself; a text key takes the next argument as its value (alone
// at the end it becomes the value of "!BADKEY"); anything else is the value of "!BADKEY".
template <class A, class... Rest>
void AppendArgs(std::vector<Attr>& out, A&& a, Rest&&... rest) {
  using D = std::decay_t<A>;
  if constexpr (std::is_same_v<D, Attr>) {
    out.push_back(std::forward<A>(a));
    AppendArgs(out, std::forward<Rest>(rest)...);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (sizeof...(Rest) == 0) {
      out.push_back(Attr{"!BADKEY", ValueOf(a)});
    } else {
      AppendKeyValue(out, std::forward<A>(a), std::forward<Rest>(rest)...);
    }
  } else {
    out.push_back(Attr{"!BADKEY", ValueOf(a)});
    AppendArgs(out, std::forward<Rest>(rest)...);
  }
}
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(Context::Background(), level); }

  template <class... Args>
  Logger With(Args&&... args) const {
    std::vector<Attr> attrs;
    detail::AppendArgs(attrs, std::forward<Args>(args)...);
    if (attrs.empty()) return *this;
    return Logger(handler_->WithAttrs(std::move(attrs)));
  }
  Logger WithGroup(std::string name) const {
    if (name.empty()) return *this;
    return Logger(handler_->WithGroup(std::move(name)));
  }

  template <class... Args>
  void Log(Level level, std::string_view msg, Args&&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    detail::AppendArgs(attrs, std::forward<Args>(args)...);
    Emit(level, msg, std::move(attrs));
  }
  template <class... Args>
  void Debug(std::string_view msg, Args&&... args) const { Log(Level::Debug, msg, std::forward<Args>(args)...); }
  template <class... Args>
  void Info(std::string_view msg, Args&&... args) const { Log(Level::Info, msg, std::forward<Args>(args)...); }
  template <class... Args>
  void Warn(std::string_view msg, Args&&... args) const { Log(Level::Warn, msg, std::forward<Args>(args)...); }
  template <class... Args>
  void Error(std::string_view msg, Args&&... args) const { Log(Level::Error, msg, std::forward<Args>(args)...); }

 private:
  void Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger. Until SetDefault is called it writes to standard error in
// the form "2006/01/02 15:04:05 INFO msg k=v".
Logger Default();
void SetDefault(Logger l);

}  // namespace base::slog
