/*
 * Queries the window size through ioctl and writes cursor sequences through stdio, turning
 * failures of both into errors with the system's text. The cursor functions share Write, which
 * flushes before it returns.
 */
#include "backup/internal/utils/terminal/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace backup::utils::terminal {
namespace {

// The system's description of errnum in lower case ("inappropriate ioctl for device").
base::Error ErrnoError(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : fmt::format("errno {}", errnum);
  // "Bad file descriptor" gets a small b; a second capital marks an acronym, which stays as it is.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::Error::New(std::move(text));
}

base::Error Write(std::FILE* out, std::string_view sequence) {
  // Cleared first so that an errno left by an earlier call is not reported; EIO stands in when
  // stdio sets none.
  errno = 0;
  const bool ok = std::fwrite(sequence.data(), 1, sequence.size(), out) == sequence.size();
  if (std::fflush(out) == 0 && ok) return {};
  return ErrnoError(errno != 0 ? errno : EIO);
}

}  // namespace

Dimensions Size() { return SizeOf(STDOUT_FILENO); }

Dimensions SizeOf(int fd) {
  struct winsize ws {};
  // Width and height are not named here, so they keep their 80 by 24 defaults.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Dimensions{.err = ErrnoError(errno)};
  return Dimensions{.width = ws.ws_col, .height = ws.ws_row, .err = {}};
}

base::Error MoveCursorToStartOfLine(std::FILE* out) { return Write(out, "\r"); }

base::Error ClearLine(std::FILE* out) { return Write(out, "\x1b[2K"); }

base::Error MoveCursorUp(int rows, std::FILE* out) { return Write(out, fmt::format("\x1b[{}A", rows)); }

}  // namespace backup::utils::terminal
