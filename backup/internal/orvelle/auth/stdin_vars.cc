/*
 * Reads a descriptor to its end into one string and only then splits it into settings, so a line
 * cut by two reads is parsed whole. The outcome for standard input, failure included, is kept for
 * the life of the process.
 */
#include "backup/internal/orvelle/auth/stdin_vars.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace backup::orvelle::auth {

base::Result<StdinVars> ParseStdinVars(std::string_view text) {
  StdinVars vars;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Without a final line end, end is npos and substr takes the rest.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Measured before the "\r" is dropped, so 65535 bytes plus "\r" are too long.
    if (line.size() > kMaxStdinVarLine)
      return std::unexpected(base::Error::New(fmt::format("stdin var line longer than {} bytes", kMaxStdinVarLine)));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(base::Error::New("invalid stdin var line"));
    vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return vars;
}

base::Result<StdinVars> ReadStdinVars(int fd) {
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read is reported: taking the lines so far could silently drop settings.
    if (n < 0) return std::unexpected(base::Error::New(fmt::format("could not read stdin: {}", std::strerror(errno))));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return ParseStdinVars(text);
}

const base::Result<StdinVars>& GetStdinVars() {
  // A local static is initialised once, even when threads race to it.
  static const base::Result<StdinVars> vars = ReadStdinVars(STDIN_FILENO);
  return vars;
}

}  // namespace backup::orvelle::auth
