/*
 * Keeps the settings of the process-wide logger and turns the calls of the level templates, which
 * have already tested the level, into finished lines. WritePrefixed and WriteNormal let the hook
 * supply the text when one is set; otherwise they take the joined message or format the arguments.
 * Both end in the one shared line writer, which the output, clock and time settings also act on.
 */
#include "plumelog/plumelog.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace plumelog {
namespace {

constexpr int kDefaultFlags = Ldate | Ltime;
// Indexed by the category's value, so the order must follow ContentCategory: UserData (0) gives
// "ud".
constexpr std::array<std::string_view, numTypes> tags = {"ud", "md", "sd"};

// The escape sequences of the lines; DisableColor empties them.
struct Colours {
  std::string reset = "\x1b[0m";
  std::string dim = "\x1b[2m";
  std::string fgRed = "\x1b[31m";
  std::string fgYellow = "\x1b[33m";  // no line of this system uses it; cleared with the others
};

std::atomic<int32_t> level{LevelNormal};
std::atomic<int32_t> includeCaller{1};
Colours colours;
LogCallBack logCallBack;

LineWriter& logger() {
  // Built on first use, so a caller running during static initialisation still finds a constructed
  // writer.
  static LineWriter w(WriteStderr, "", kDefaultFlags);
  return w;
}

}  // namespace

LogLevel GetLevel() { return static_cast<LogLevel>(level.load(std::memory_order_relaxed)); }
void SetLevel(LogLevel l) { level.store(l, std::memory_order_relaxed); }

bool IsIncludeCaller() { return includeCaller.load(std::memory_order_relaxed) == 1; }
void SetIncludeCaller(bool include) { includeCaller.store(include ? 1 : 0, std::memory_order_relaxed); }

std::string Tag(ContentCategory category, std::string_view data) {
  // The enum's underlying int32_t can hold values outside the three, which would index past the
  // end of `tags`.
  if (category < 0 || category >= numTypes) {
    // An unknown category would log its data untagged, out of the redactor's reach.
    std::fprintf(stderr, "plumelog: unknown content category %d\n", static_cast<int>(category));
    std::abort();
  }
  return fmt::format("<{0}>{1}</{0}>", tags[category], data);
}

std::string Tag(ContentCategory category, std::span<const uint8_t> data) {
  return Tag(category, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void DisableColor() {
  colours.reset.clear();
  colours.dim.clear();
  colours.fgRed.clear();
  colours.fgYellow.clear();
}

// The flags live in the writer, not in the output, so a later SetOutput does not bring the header
// back.
void DisableTime() { logger().ClearFlags(Ldate | Ltime | Lmicroseconds); }

void SetOutput(Writer out) { logger().SetOutput(std::move(out), ""); }

void SetClock(Clock clock) { logger().SetClock(std::move(clock)); }

void SetLogCallBack(LogCallBack hook) { logCallBack = std::move(hook); }

void ResetForTesting() {
  SetLevel(LevelNormal);
  SetIncludeCaller(true);
  colours = Colours{};
  logCallBack = nullptr;
  logger().SetOutput(WriteStderr, "");
  logger().SetFlags(kDefaultFlags);
  // A null clock makes the writer return to the system clock.
  logger().SetClock(nullptr);
}

namespace detail {

void WritePrefixed(std::string_view prefix, const std::source_location& loc, fmt::string_view format,
                   fmt::format_args args, const std::string* joined) {
  std::string line;
  if (logCallBack) {
    line = logCallBack(prefix, std::string_view(format.data(), format.size()), args);
    // Tested before the caller note is added; otherwise a line the hook suppressed would still be
    // written as a bare note.
    if (line.empty()) return;
    if (IsIncludeCaller()) line.append(" -- ").append(NewCallInfo(loc).String());
  } else {
    // After DisableColor the sequences are empty strings, so the same appends give plain text:
    // "WARN: message -- Run() at worker.cc:42".
    line.append(colours.fgRed).append(prefix).append(": ");
    // Joined text is appended as it is, so braces in a Warn message are not read as format fields.
    if (joined) {
      line += *joined;
    } else {
      fmt::vformat_to(std::back_inserter(line), format, args);
    }
    line += colours.reset;
    if (IsIncludeCaller())
      line.append(colours.dim).append(" -- ").append(NewCallInfo(loc).String()).append(colours.reset);
  }
  logger().Output(line);
}

void WriteNormal(fmt::string_view format, fmt::format_args args, const std::string* joined) {
  if (logCallBack) {
    const std::string text = logCallBack("INFO", std::string_view(format.data(), format.size()), args);
    // Without this check, empty text from the hook would still produce a line holding the header
    // and a line feed.
    if (!text.empty()) logger().Output(text);
    return;
  }
  if (joined) {
    logger().Output(*joined);
  } else {
    logger().Output(fmt::vformat(format, args));
  }
}

}  // namespace detail

}  // namespace plumelog
