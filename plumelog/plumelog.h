// plumelog: the process-wide console logger. Every plain log line of the system ends here.
//
// Each level operation tests the global level first and returns before formatting anything when
// the level is higher than its own. Lines at the trace, debug, warning and error levels read
//   <red>TRAC|DEBU|WARN|ERRO: message<reset><dim> -- Run() at worker.cc:42<reset>
// and lines at the normal level (Log, Print) carry the message alone. The line writer under it
// adds the date and time header (by default; DisableTime drops it) and the line feed.
//
// Format operations take fmt format strings, checked at compile time like fmt::format; the
// caller is taken from the call site. Print and Warn join their arguments as Go's Sprint does: a
// blank between two neighbours only when neither of them is text.
//
// Thread safety: the level operations and Tag may be called from any thread; each line reaches the
// output in one call under the line writer's lock, so lines never interleave. The settings
// (SetLevel, SetIncludeCaller, DisableColor, DisableTime, SetOutput, SetLogCallBack, SetClock) are
// meant for start-up, before other threads log: the level and the flags are atomic, the colours
// and the hook are plain values.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "plumelog/caller.h"
#include "plumelog/line_writer.h"

namespace plumelog {

// An operation writes only when the global level is at most its own; LevelPanic silences all.
enum LogLevel : int32_t {
  LevelTrace = 0,
  LevelDebug = 1,
  LevelNormal = 2,
  LevelWarning = 3,
  LevelError = 4,
  LevelPanic = 5,
};

// The kind of content a tag marks; the system tags only UserData.
enum ContentCategory : int32_t {
  UserData = 0,
  MetaData = 1,
  SystemData = 2,
};
inline constexpr int32_t numTypes = 3;

LogLevel GetLevel();
void SetLevel(LogLevel level);  // LevelNormal at start

bool IsIncludeCaller();
void SetIncludeCaller(bool include);  // on at start

// "<ud>data</ud>" (the tag of the category: "ud", "md", "sd"); bytes appear as their characters.
// A category outside the three stops the process.
std::string Tag(ContentCategory category, std::string_view data);
std::string Tag(ContentCategory category, std::span<const uint8_t> data);

// Drops every colour and dim escape sequence from later lines.
void DisableColor();
// Clears the date, time and microsecond flags of the current output.
void DisableTime();
// Later lines go to `out` with an empty prefix and the current flags (standard error at start,
// with the date and the time). The log-file writer of a command is installed here.
void SetOutput(Writer out);
// The clock of the date and time header.
void SetClock(Clock clock);

// A hook that replaces a line's text: called with the level word ("INFO" for Log and Print), the
// format (empty for Print and Warn) and the arguments. Empty text writes nothing; other text is
// written without colour, followed on prefixed lines by " -- " and the caller note when caller
// information is on. Unset at start; an empty function unsets it.
using LogCallBack = std::function<std::string(std::string_view level, std::string_view format, fmt::format_args args)>;
void SetLogCallBack(LogCallBack hook);

// Puts every setting above back to its start-up value, the output included. For tests; not while
// other threads log.
void ResetForTesting();

// A format string that also captures its call site.
template <class... Args>
struct FormatString {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s, std::source_location site = std::source_location::current()) : str(s), loc(site) {}
  fmt::format_string<Args...> str;
  std::source_location loc;
};

namespace detail {

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Go's Sprint: a blank between two neighbours only when neither is text.
class Joiner {
 public:
  void Add(bool text, auto&& append) {
    if (!first_ && !text && !prev_text_) out_ += ' ';
    append(out_);
    first_ = false;
    prev_text_ = text;
  }
  template <class T>
  void Add(const T& value) {
    Add(kIsText<T>, [&](std::string& out) { Append(out, value); });
  }
  template <class T>
  static void Append(std::string& out, const T& value) {
    if constexpr (kIsText<T>) {
      out += std::string_view(value);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", value);
    }
  }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
  bool first_ = true;
  bool prev_text_ = false;
};

// One prefixed line ("TRAC", "DEBU", "WARN", "ERRO"). `joined` is the message of Warn; formatted
// operations pass nullptr and their message is formatted here, only when no hook is set.
void WritePrefixed(std::string_view prefix, const std::source_location& loc, fmt::string_view format,
                   fmt::format_args args, const std::string* joined);
// One line at the normal level (Log, Print), in the same way.
void WriteNormal(fmt::string_view format, fmt::format_args args, const std::string* joined);

}  // namespace detail

// The first argument of Warn: converting it captures the call site.
class FirstArg {
 public:
  template <class T>
  FirstArg(const T& value, std::source_location loc = std::source_location::current())
      : value_(&value), text_(detail::kIsText<T>), append_(&AppendAs<T>), loc_(loc) {}

  const std::source_location& Location() const { return loc_; }
  void AddTo(detail::Joiner& j) const {
    j.Add(text_, [this](std::string& out) { append_(out, value_); });
  }
  void AppendTo(std::string& out) const { append_(out, value_); }

 private:
  template <class T>
  static void AppendAs(std::string& out, const void* value) {
    detail::Joiner::Append(out, *static_cast<const T*>(value));
  }
  const void* value_;  // the caller's argument; lives until the end of the call's full expression
  bool text_;
  void (*append_)(std::string&, const void*);
  std::source_location loc_;
};

}  // namespace plumelog

// A hook sees Warn's first argument as its value.
template <>
struct fmt::formatter<plumelog::FirstArg> : fmt::formatter<std::string_view> {
  auto format(const plumelog::FirstArg& arg, fmt::format_context& ctx) const {
    std::string text;
    arg.AppendTo(text);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

namespace plumelog {

template <class... Args>
void Tracef(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > LevelTrace) return;
  detail::WritePrefixed("TRAC", f.loc, f.str, fmt::make_format_args(args...), nullptr);
}

template <class... Args>
void Debugf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > LevelDebug) return;
  detail::WritePrefixed("DEBU", f.loc, f.str, fmt::make_format_args(args...), nullptr);
}

template <class... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  if (GetLevel() > LevelNormal) return;
  detail::WriteNormal(f, fmt::make_format_args(args...), nullptr);
}

template <class... Args>
void Print(const Args&... args) {
  if (GetLevel() > LevelNormal) return;
  detail::Joiner j;
  (j.Add(args), ...);
  detail::WriteNormal({}, fmt::make_format_args(args...), &j.Text());
}

template <class... Args>
void Warnf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > LevelWarning) return;
  detail::WritePrefixed("WARN", f.loc, f.str, fmt::make_format_args(args...), nullptr);
}

template <class... Rest>
void Warn(FirstArg first, const Rest&... rest) {
  if (GetLevel() > LevelWarning) return;
  detail::Joiner j;
  first.AddTo(j);
  (j.Add(rest), ...);
  detail::WritePrefixed("WARN", first.Location(), {}, fmt::make_format_args(first, rest...), &j.Text());
}

inline void Warn(std::source_location loc = std::source_location::current()) {
  if (GetLevel() > LevelWarning) return;
  const std::string empty;
  detail::WritePrefixed("WARN", loc, {}, fmt::format_args(), &empty);
}

template <class... Args>
void Errorf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (GetLevel() > LevelError) return;
  detail::WritePrefixed("ERRO", f.loc, f.str, fmt::make_format_args(args...), nullptr);
}

}  // namespace plumelog
