#include "toolshed/testutil/threads.h"

#include <dirent.h>

namespace toolshed::testutil {

int ThreadCount() {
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
