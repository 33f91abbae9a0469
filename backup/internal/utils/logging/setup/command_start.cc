#include "backup/internal/utils/logging/setup/command_start.h"

#include <unistd.h>

#include "backup/internal/utils/logging/plumelog_handler.h"
#include "backup/internal/version/version.h"
#include "plumelog/plumelog.h"
#include "toolshed/core/log/log.h"
#include "toolshed/utils/system/system.h"

namespace backup::utils::logging::setup {

void LogCommandStart() { LogCommandStart(version::Args()); }

void LogCommandStart(std::span<const std::string> args) {
  const std::string name = version::CmdFromPath(args.empty() ? std::string() : args.front());
  const base::slog::Logger logger = NewPlumelogLogger("");
  const toolshed::utils::system::Information info = toolshed::utils::system::GetInformation(&logger);
  plumelog::Log("(Cmd) {} version {} ({}) {}", name, version::ID, version::Hash, info.String());
  plumelog::Log("(Cmd) {}", toolshed::core::log::MaskAndUserTagDROMELArguments(args.empty() ? args : args.subspan(1)));
  plumelog::Log("(Cmd) PID is {}", ::getpid());
}

}  // namespace backup::utils::logging::setup
