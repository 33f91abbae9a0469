// tidewatch: the continuous-backup service of a cluster node (backup/cmd/tidewatch/cmd/root.h).
#include <sqlite3.h>

#include "backup/cmd/tidewatch/cmd/root.h"
#include "warden/warden.h"

int main(int argc, char** argv) {
  // Before anything else, as the cluster manager expects of the processes it starts: the link
  // that brings the credentials database comes up while the program starts.
  warden::Init();
  // The program carries the embedded database engine and sets it up once at start; no command
  // opens a database.
  sqlite3_initialize();
  return backup::cmd::tidewatch::cmd::Execute(argc, argv);
}
