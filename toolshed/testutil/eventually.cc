/*
 * Polls cond on the calling thread against a steady-clock deadline, so changes of the wall clock
 * do not move it.
 */
#include "toolshed/testutil/eventually.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace toolshed::testutil {

bool Eventually(const std::function<bool()>& cond, base::Duration timeout) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + timeout;
  std::chrono::microseconds pause(100);
  while (clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - clock::now()));
    // Doubles from 100us to 200us, 400us and so on up to 12.8ms, then stays at 20ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  // With a zero timeout this is the only check.
  return cond();
}

}  // namespace toolshed::testutil
