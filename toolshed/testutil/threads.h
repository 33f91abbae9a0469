// Test helper: the process's thread count, for tests that show work costs a bounded number of
// threads. Read it at the peak, while the work waits on an event, never after a pause.
#pragma once

namespace toolshed::testutil {

// The entries of /proc/self/task; 0 when it cannot be read.
int ThreadCount();

}  // namespace toolshed::testutil
