#include "backup/cmd/tidewatch/cmd/logging.h"

#include <fcntl.h>

#include "backup/internal/utils/logging/setup/command_start.h"
#include "backup/internal/utils/logging/setup/log_file.h"
#include "backup/internal/utils/messages.h"
#include "base/slog.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"

namespace backup::cmd::tidewatch::cmd {

namespace logging = utils::logging::setup;
namespace fsutil = toolshed::fs::util;

using fsutil::Join;

base::Result<std::shared_ptr<logging::Interceptor>> SetupLogging(const std::string& tmp_dir,
                                                                 const std::string& filename) {
  const std::string dir = Join(tmp_dir, "logs");
  // An existing directory is used as it is: its mode is not ours to change.
  if (!fsutil::DirExists(dir).value_or(false)) {
    if (base::Error err = fsutil::Mkdir(dir, 0755, /*parents=*/true, /*ignore_exists=*/true)) {
      return std::unexpected(base::Wrap("could not create log directory", err));
    }
  }

  base::Result<std::shared_ptr<logging::LogFile>> file =
      logging::LogFile::Open(Join(dir, filename), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!file) return std::unexpected(base::Wrap("could not open log file", file.error()));

  // Structured records go to the file directly, with their own time and no interceptor stamp.
  base::slog::SetDefault(base::slog::Logger(
      base::slog::NewTextHandler([f = *file](std::string_view line) { return f->Write(line); })));

  auto interceptor = logging::NewInterceptor(*file, false);
  logging::LogCommandStart();
  return interceptor;
}

void CloseLogging(logging::Interceptor& interceptor) {
  if (base::Error err = interceptor.Close()) utils::Printf("could not close log file: {}\n", err);
}

}  // namespace backup::cmd::tidewatch::cmd
