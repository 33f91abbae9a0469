// tidewatch: the continuous-backup service. The commands are added as they are built.
#include <cstdio>

int main() {
  std::fputs("tidewatch: no command is available in this build yet\n", stderr);
  return 1;
}
