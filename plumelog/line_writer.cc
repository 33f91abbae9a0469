/*
 * Assembles each line in a local buffer and passes it to the output in one call, with the lock
 * held from reading the prefix until the output returns. A change of output, prefix or clock
 * therefore falls between two lines, never inside one. WriteStderr is an output that fits this
 * scheme.
 */
#include "plumelog/line_writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

namespace plumelog {
namespace {

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

// Each part ends in a blank, so the text can follow directly: date and microseconds give
// "2009/01/23 01:23:23.123123 ".
void AppendHeader(std::string& buf, int flags, std::chrono::system_clock::time_point now) {
  if ((flags & (Ldate | Ltime | Lmicroseconds)) == 0) return;
  // Rounding down, also before the epoch, keeps the remainder between 0 and 999999 microseconds,
  // which fits the six digits.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t secs = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto out = std::back_inserter(buf);
  if (flags & Ldate) fmt::format_to(out, "{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (flags & (Ltime | Lmicroseconds)) {
    fmt::format_to(out, "{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (flags & Lmicroseconds)
      fmt::format_to(out, ".{:06d}", std::chrono::duration_cast<std::chrono::microseconds>(now - whole).count());
    buf += ' ';
  }
}

}  // namespace

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      // Interrupted before anything was written: the same bytes are tried again. Any other error
      // drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

LineWriter::LineWriter(Writer out, std::string prefix, int flags)
    : flags_(flags), out_(std::move(out)), prefix_(std::move(prefix)), clock_(SystemNow) {}

void LineWriter::Output(std::string_view line) {
  std::string buf;
  std::lock_guard lock(mu_);
  buf += prefix_;
  // The clock runs under the lock, even with no header flags set, so it must not log through this
  // writer.
  AppendHeader(buf, Flags(), clock_());
  buf += line;
  // The empty test comes first because back() on an empty view is undefined.
  if (line.empty() || line.back() != '\n') buf += '\n';
  if (out_) out_(buf);
}

void LineWriter::SetOutput(Writer out, std::string prefix) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
  prefix_ = std::move(prefix);
}

void LineWriter::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  // An empty clock brings back the system clock, so Output can call clock_ without a check.
  clock_ = clock ? std::move(clock) : Clock(SystemNow);
}

}  // namespace plumelog
