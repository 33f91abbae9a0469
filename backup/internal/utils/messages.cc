#include "backup/internal/utils/messages.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

namespace backup::utils {
namespace {

MessageWriter& Output() {
  static MessageWriter out = WriteStdout;
  return out;
}

void Write(std::string_view text) {
  if (const MessageWriter& out = Output()) out(text);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The texts WarnfOnce has shown.
struct Shown {
  std::mutex mu;  // guards texts
  std::unordered_set<std::string> texts;

  // Whether text was new.
  bool Insert(std::string text) {
    std::lock_guard lock(mu);
    return texts.insert(std::move(text)).second;
  }
};

Shown& ShownWarnings() {
  static Shown shown;
  return shown;
}

}  // namespace

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SetMessagesOutput(MessageWriter out) { Output() = std::move(out); }

namespace detail {

void Warn(std::string_view prefix, fmt::string_view format, const std::source_location& loc, fmt::format_args args) {
  const std::string_view full(format.data(), format.size());
  if (plumelog::GetLevel() <= plumelog::LevelWarning) {
    std::string line;
    if (!prefix.empty()) line.append(TrimSpace(prefix)).append(" ");
    // Trimming white space off the ends of a valid format leaves a valid format.
    fmt::vformat_to(std::back_inserter(line), TrimSpace(full), args);
    plumelog::FormatString<const std::string&> located("{}");
    located.loc = loc;
    plumelog::Warnf(located, std::as_const(line));
  }
  Write("Warning: " + fmt::vformat(format, args));
}

void WarnOnce(std::string_view prefix, fmt::string_view format, const std::source_location& loc,
              fmt::format_args args) {
  if (ShownWarnings().Insert(fmt::vformat(format, args))) Warn(prefix, format, loc, args);
}

void Print(fmt::string_view format, fmt::format_args args) { Write(fmt::vformat(format, args)); }

}  // namespace detail

}  // namespace backup::utils
