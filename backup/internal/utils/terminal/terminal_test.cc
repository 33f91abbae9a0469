/*
 * Checks the size query against a real pseudo-terminal and a redirected standard output, and the
 * cursor functions against in-memory and read-only streams. The streams are passed explicitly, so
 * no control sequence reaches the test's own output.
 */
#include "backup/internal/utils/terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace backup::utils::terminal {
namespace {

// Both ends of a pseudo-terminal share one window size, so a size set on the master is what the
// query on the other end reports.
TEST(Size, ReadsThePseudoTerminalsWindow) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  const struct winsize ws {.ws_row = 37, .ws_col = 123, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);

  const Dimensions got = SizeOf(tty);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.width, 123);
  EXPECT_EQ(got.height, 37);
  ::close(tty);
  ::close(master);
}

TEST(Size, StandardOutputRedirectedToAFileGivesTheDefaults) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Empties the buffer while the descriptor still points at the real output; otherwise pending
  // text would land in the temporary file. The descriptor is restored before the expectations, so
  // their messages show up as usual.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(::fileno(file), STDOUT_FILENO), STDOUT_FILENO);
  const Dimensions got = Size();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);

  EXPECT_EQ(got.width, 80);
  EXPECT_EQ(got.height, 24);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "inappropriate ioctl for device");
}

TEST(Cursor, WritesItsControlSequence) {
  struct Case {
    std::function<base::Error(std::FILE*)> move;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](std::FILE* f) { return MoveCursorToStartOfLine(f); }, "\r"},
      {[](std::FILE* f) { return ClearLine(f); }, "\x1b[2K"},
      {[](std::FILE* f) { return MoveCursorUp(1, f); }, "\x1b[1A"},
      {[](std::FILE* f) { return MoveCursorUp(12, f); }, "\x1b[12A"},
  };
  for (const Case& c : cases) {
    // open_memstream updates data and size on a flush or close, so both are valid below just
    // because the cursor function flushed. The buffer belongs to the caller and is freed after the
    // stream is closed.
    char* data = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&data, &size);
    ASSERT_NE(out, nullptr);
    const base::Error err = c.move(out);
    EXPECT_FALSE(err) << err.Message();
    // Flushed by the call itself: the bytes are there before the stream is closed.
    EXPECT_EQ(std::string(data, size), c.want);
    std::fclose(out);
    std::free(data);
  }
}

TEST(Cursor, ReportsTheWriteError) {
  // Writing to a stream opened for reading fails with EBADF, whose text arrives with its first
  // letter lowered.
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  const base::Error err = ClearLine(read_only);
  std::fclose(read_only);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad file descriptor");
}

}  // namespace
}  // namespace backup::utils::terminal
