// Messages for the user: warnings that go both to the console log and to the messages output
// (standard output), and plain messages to the messages output only.
//
// Warnf(prefix, format, args...) logs "<prefix> <format>" (each trimmed of surrounding white
// space; the prefix part only when the prefix is not empty) at the warning level through
// plumelog, when plumelog's level allows it, with the caller of Warnf as the line's caller note;
// then it prints "Warning: " and the formatted untrimmed format (so its own line end stays) on
// the messages output. WarnfOnce does the same only the first time its formatted text (without
// the prefix) occurs in the process; the test and the insertion are one step, so concurrent
// callers show a text once. Formats are fmt formats, checked at compile time.
//
// Thread safety: the functions may be called from any thread; plumelog and the messages output
// serialise their own writes. SetMessagesOutput is for start-up (and tests), before other threads
// write messages.
#pragma once

#include <functional>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "plumelog/plumelog.h"

namespace backup::utils {

// Where messages go: called once per message with its whole text.
using MessageWriter = std::function<void(std::string_view)>;

// The default messages output: standard output, flushed after each message.
void WriteStdout(std::string_view text);
// Sends later messages to `out`; an empty writer switches messages to standard output off.
void SetMessagesOutput(MessageWriter out);

namespace detail {
void Warn(std::string_view prefix, fmt::string_view format, const std::source_location& loc, fmt::format_args args);
void WarnOnce(std::string_view prefix, fmt::string_view format, const std::source_location& loc, fmt::format_args args);
void Print(fmt::string_view format, fmt::format_args args);
}  // namespace detail

template <class... Args>
void Warnf(std::string_view prefix, plumelog::FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Warn(prefix, f.str, f.loc, fmt::make_format_args(args...));
}

template <class... Args>
void WarnfOnce(std::string_view prefix, plumelog::FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::WarnOnce(prefix, f.str, f.loc, fmt::make_format_args(args...));
}

// Prints the formatted text on the messages output, as it is.
template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  detail::Print(f, fmt::make_format_args(args...));
}

}  // namespace backup::utils
