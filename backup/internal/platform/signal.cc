#include "backup/internal/platform/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace backup::platform {
namespace {

struct Subscriber {
  int signal;
  base::Channel<int> queue;
};

// Guards everything below except the pipe's descriptors, which are set once under it and then only
// read (the handler reads write_fd, which is set before any handler is installed).
std::mutex mu;
std::map<uint64_t, Subscriber> subscribers;
std::set<int> handled;
uint64_t next_id = 1;
int read_fd = -1;
volatile sig_atomic_t write_fd = -1;

void Handler(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(write_fd, &b, 1);  // a full pipe drops the event
  errno = saved;
}

void ReadLoop(int fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(mu);
    for (auto& [id, s] : subscribers) {
      if (s.signal == b) (void)s.queue.TrySend(s.signal);
    }
  }
}

base::Error Errno(std::string_view what) {
  return base::Error::New(fmt::format("could not {}: {}", what, std::strerror(errno)));
}

// With mu held.
base::Error SetUp(int signal) {
  if (read_fd < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errno("create the signal pipe");
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    read_fd = fds[0];
    write_fd = fds[1];
    std::thread(ReadLoop, read_fd).detach();
  }
  if (handled.contains(signal)) return {};
  struct sigaction sa {};
  sa.sa_handler = Handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(signal, &sa, nullptr) != 0) return Errno(fmt::format("handle signal {}", signal));
  handled.insert(signal);
  return {};
}

}  // namespace

SignalSubscription::~SignalSubscription() {
  std::lock_guard lock(mu);
  subscribers.erase(id_);
}

base::Result<std::unique_ptr<SignalSubscription>> Notify(int signal, base::Channel<int> queue) {
  std::lock_guard lock(mu);
  if (base::Error err = SetUp(signal)) return std::unexpected(err);
  uint64_t id = next_id++;
  subscribers.emplace(id, Subscriber{signal, std::move(queue)});
  return std::make_unique<SignalSubscription>(id);
}

}  // namespace backup::platform
