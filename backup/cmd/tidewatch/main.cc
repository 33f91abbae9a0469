// tidewatch: the continuous-backup service. The commands are added as they are built.
#include <cstdio>

#include "warden/warden.h"

int main() {
  // Before anything else, as the cluster manager expects of the processes it starts: the link
  // that brings the credentials database comes up while the program starts.
  warden::Init();
  std::fputs("tidewatch: no command is available in this build yet\n", stderr);
  return 1;
}
