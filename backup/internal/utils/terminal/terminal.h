// The size of the terminal on standard output and the cursor movements of the restore progress
// display.
//
// Linux build: the size is the terminal driver's window size (ioctl TIOCGWINSZ), as on the
// platform the program first ran on. The movements are plain control sequences written through
// stdio and flushed at once, so they stay in order with the display's own stdio output.
//
// Thread safety: no state; call from any thread (stdio serialises writes to one stream).
#pragma once

#include <cstdio>

#include "base/error.h"

namespace backup::utils::terminal {

// Always usable dimensions: 80 columns by 24 rows, with err set, when the query fails (the
// descriptor is not a terminal).
struct Dimensions {
  int width = 80;
  int height = 24;
  base::Error err;
};

// The window size of standard output's terminal.
Dimensions Size();
// The window size of the terminal open on fd.
Dimensions SizeOf(int fd);

// A carriage return.
base::Error MoveCursorToStartOfLine(std::FILE* out = stdout);
// ESC "[2K": erases the whole line.
base::Error ClearLine(std::FILE* out = stdout);
// ESC "[<rows>A".
base::Error MoveCursorUp(int rows, std::FILE* out = stdout);

}  // namespace backup::utils::terminal
