#include "toolshed/testutil/threads.h"

#include <dirent.h>

#include <thread>

namespace toolshed::testutil {

int ThreadCount() {
  // ThreadSanitizer starts a thread of its own at the process's first thread creation; made
  // here before the first count, it is in every figure instead of showing up in a later one.
  static const bool created = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)created;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace toolshed::testutil
