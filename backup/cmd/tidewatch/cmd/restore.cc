// The `restore` command: its name is taken now, so that the command line keeps its shape; the
// restore itself is not part of this build, and asking for it fails rather than pretending.
#include "backup/cmd/tidewatch/cmd/commands.h"

namespace backup::cmd::tidewatch::cmd {

base::Error RestoreRun(const std::vector<std::string>&) {
  return base::Error::New("the restore command is not available in this build");
}

}  // namespace backup::cmd::tidewatch::cmd
