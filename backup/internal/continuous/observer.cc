/*
 * Turns Linux inotify into a channel of full paths, one for each entry that appears in a watched
 * directory. Add and Remove keep two maps in step under one mutex: path to watch, and watch
 * descriptor back to path. A single thread polls the inotify descriptor and an eventfd, and uses
 * the second map to turn raw events into paths for the events channel. Close cancels blocked
 * sends, wakes and joins that thread, and only then closes descriptors and channels.
 */
#include "backup/internal/continuous/observer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strconv.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous {

namespace {

// IN_ONLYDIR makes adding a plain file fail with ENOTDIR. IN_IGNORED and IN_Q_OVERFLOW are not
// listed because the kernel delivers them unasked.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

const base::Error ErrObserverClosed = base::Error::New("observer is closed");

using toolshed::fs::util::Clean;
using toolshed::fs::util::Join;

std::string ErrnoText(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

// The value of one of the kernel's inotify limits, as its text; nullopt when it cannot be read.
std::optional<std::string> ReadLimit(const std::string& dir, const char* name) {
  base::Result<std::string> text = toolshed::fs::util::ReadIfProvided(fmt::format("{}/{}", dir, name));
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  // The parse only checks that the text is a number; the text itself is returned.
  if (!base::ParseUint(v, 10, 64)) return std::nullopt;
  return std::string(v);
}

// Gives "fs.inotify.max_user_watches = 8192" when the limit reads as 8192, and the bare setting
// name when it can't be read.
std::string LimitNote(const std::string& dir, const char* name) {
  std::optional<std::string> value = ReadLimit(dir, name);
  return value ? fmt::format("fs.inotify.{} = {}", name, *value) : fmt::format("fs.inotify.{}", name);
}

}  // namespace

FSNotifyObserver::FSNotifyObserver(int fd, int wake_fd, FSNotifyOptions opts)
    : fd_(fd),
      wake_fd_(wake_fd),
      opts_(std::move(opts)),
      events_(base::Channel<FSEvent>::New(opts_.events_capacity)),
      errors_(base::Channel<base::Error>::New(1)) {
  if (!opts_.add_watch) {
    opts_.add_watch = [](int f, const char* path, uint32_t mask) { return ::inotify_add_watch(f, path, mask); };
  }
  // Must come before the thread starts, since Read and Dispatch pass closing_ to every send.
  std::tie(closing_, close_) = base::WithCancel(base::Context::Background());
  reader_ = std::thread([this] { Read(); });
}

FSNotifyObserver::~FSNotifyObserver() { Close(); }

base::Error FSNotifyObserver::LimitError(const std::string& path) const {
  return base::Errorf("could not watch {}: {} ({}); raise it with sysctl", base::Quote(path), ErrWatchLimit,
                      LimitNote(opts_.limits_dir, "max_user_watches"));
}

base::Error FSNotifyObserver::Add(const std::string& path) {
  const std::string p = Clean(path);
  std::lock_guard lock(mu_);
  if (closed_) return ErrObserverClosed;
  // The lock is held from here until paths_ is filled, so an event that fires at once can't be
  // looked up before its descriptor is known.
  const int wd = opts_.add_watch(fd_, p.c_str(), kMask);
  if (wd < 0) {
    const int errnum = errno;
    // For inotify, ENOSPC means the user's watch limit, not a full disk.
    if (errnum == ENOSPC) return LimitError(p);
    return toolshed::fs::util::NewPathError("inotify_add_watch", p, errnum);
  }
  // A path not seen before gets a default Watch with wd -1, which matches no real descriptor and
  // so falls through to the assignment below.
  Watch& w = watches_[p];
  if (w.wd == wd) {
    ++w.count;
    return {};
  }
  if (w.wd >= 0) {
    // Another directory now stands at this path; the old one's watch would report under its name.
    ::inotify_rm_watch(fd_, w.wd);
    paths_.erase(w.wd);
  }
  w = Watch{.wd = wd, .count = 1};
  paths_[wd] = p;
  return {};
}

base::Error FSNotifyObserver::Remove(const std::string& path) {
  const std::string p = Clean(path);
  std::lock_guard lock(mu_);
  // The descriptors may already be closed, and their numbers reused, so nothing may touch them
  // after this point.
  if (closed_) return {};
  auto it = watches_.find(p);
  if (it == watches_.end()) return {};
  if (--it->second.count > 0) return {};
  const int wd = it->second.wd;
  watches_.erase(it);
  if (auto pit = paths_.find(wd); pit != paths_.end() && pit->second == p) paths_.erase(pit);
  // EINVAL: the kernel dropped the watch already (the directory is gone).
  if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL)
    return toolshed::fs::util::NewPathError("inotify_rm_watch", p, errno);
  return {};
}

void FSNotifyObserver::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Called with mu_ released: the reader takes mu_ in Dispatch, so joining it under the lock could
  // deadlock. Cancelling frees a reader blocked in a send, while the eventfd write frees one
  // blocked in poll.
  close_();
  // An eventfd written once cannot overflow, so the reader is sure to wake.
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
  ::close(fd_);
  ::close(wake_fd_);
  events_.Close();
  errors_.Close();
}

void FSNotifyObserver::Read() {
  // Aligned because Dispatch reads the event headers in place.
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      (void)errors_.Send(closing_, base::Errorf("could not wait for inotify events: {}", ErrnoText(errno)));
      return;
    }
    // Checked first, so closing wins over events still waiting in the kernel.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      (void)errors_.Send(closing_, base::Errorf("could not read inotify events: {}", ErrnoText(errno)));
      return;
    }
    if (!Dispatch(buf, static_cast<std::size_t>(n))) return;
  }
}

// Records vary in length: a 16-byte header plus ev->len bytes of NUL-padded name. With len 16 the
// offset moves by 32. It moves before any check, so each continue lands on the next record.
bool FSNotifyObserver::Dispatch(const char* buf, std::size_t n) {
  for (std::size_t off = 0; off + sizeof(struct inotify_event) <= n;) {
    const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
    off += sizeof(struct inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      // An overflow event carries wd -1, so it has to be handled before the descriptor lookup.
      if (errors_.Send(closing_, ErrEventOverflow)) return false;
      continue;
    }
    std::string name;
    {
      std::lock_guard lock(mu_);
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;  // removed by Remove; later events of it are not wanted
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (the directory went): forget it, unless the path was
        // watched again meanwhile under a new descriptor.
        if (auto w = watches_.find(it->second); w != watches_.end() && w->second.wd == ev->wd) watches_.erase(w);
        paths_.erase(it);
        continue;
      }
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) == 0 || ev->len == 0) continue;
      name = Join(it->second, std::string_view(ev->name, ::strnlen(ev->name, ev->len)));
    }
    // Sent without mu_, because a full channel blocks here until the consumer reads, and that
    // consumer may itself be waiting for mu_ in Add or Remove.
    if (events_.Send(closing_, FSEvent{.name = std::move(name)})) return false;
  }
  return true;
}

base::Result<std::unique_ptr<FSNotifyObserver>> NewFSNotifyObserver(FSNotifyOptions opts) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int errnum = errno;
    if (errnum == EMFILE)
      return std::unexpected(base::Errorf("could not create inotify instance: too many instances ({}); raise it with sysctl",
                                          LimitNote(opts.limits_dir, "max_user_instances")));
    return std::unexpected(base::Errorf("could not create inotify instance: {}", ErrnoText(errnum)));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, since close may overwrite errno.
    const int errnum = errno;
    ::close(fd);
    return std::unexpected(base::Errorf("could not create inotify instance: {}", ErrnoText(errnum)));
  }
  // The constructor is private, so make_unique can't reach it. From here the observer owns both
  // descriptors.
  return std::unique_ptr<FSNotifyObserver>(new FSNotifyObserver(fd, wake, std::move(opts)));
}

ObserverFactory FSNotifyObserverFactory() {
  return []() -> base::Result<std::unique_ptr<FilesystemObserver>> {
    base::Result<std::unique_ptr<FSNotifyObserver>> o = NewFSNotifyObserver();
    if (!o) return std::unexpected(o.error());
    return std::unique_ptr<FilesystemObserver>(std::move(*o));
  };
}

}  // namespace backup::continuous
