#include "backup/internal/utils/logging/setup/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace backup::utils::logging::setup {

namespace fsutil = toolshed::fs::util;

LogFile::LogFile(fsutil::File file) : file_(std::move(file)), name_(file_.Name()) {}

base::Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fsutil::NewPathError("open", path, errno));
  return std::make_shared<LogFile>(fsutil::File(fd, path));
}

base::Error LogFile::Write(std::string_view data) {
  std::shared_lock lock(mu_);
  if (!file_.IsOpen()) return base::Errorf("write {}: {}", name_, ErrClosed);
  return file_.Write(data);
}

base::Result<int> LogFile::Dup() const {
  std::shared_lock lock(mu_);
  if (!file_.IsOpen()) return std::unexpected(base::Errorf("dup {}: {}", name_, ErrClosed));
  const int fd = ::fcntl(file_.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fsutil::NewPathError("dup", name_, errno));
  return fd;
}

base::Error LogFile::Close() {
  std::unique_lock lock(mu_);
  if (!file_.IsOpen()) return base::Errorf("close {}: {}", name_, ErrClosed);
  return file_.Close();
}

}  // namespace backup::utils::logging::setup
