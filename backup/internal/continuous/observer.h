// The manager's view of the file-system change notifier: watch single directories (not
// recursively) and learn of every entry that appears directly inside one, with its full path.
//
// FSNotifyObserver is that view over Linux inotify. An entry "appears" when it is created in place
// (IN_CREATE) or moved in from elsewhere (IN_MOVED_TO): the storage engine, like our stand-in's
// writer, builds directories aside and renames them into the staging tree, so both count as a
// creation. Only creations are subscribed to, so every event is one: an event is the path alone.
//
// Watches are counted per path: every Add needs its Remove before the watch goes, because inotify
// hands out one watch for a directory added twice (the manager's scans and events may race to add
// one). Remove of a path that is not watched, or whose directory is gone and whose watch the kernel
// dropped meanwhile (IN_IGNORED), succeeds: a bucket's stop can always drop its watches.
//
// Failures of Add are errors naming the path; running out of watches is ErrWatchLimit, whose text
// names the kernel setting fs.inotify.max_user_watches and its value. A missing directory gives
// toolshed::fs::util::ErrNotExist in the chain. Errors of the reading task (an overflowed kernel
// queue: ErrEventOverflow) go to GetErrors.
//
// Lifecycle: one reading task per observer, started by NewFSNotifyObserver and joined by Close (or
// the destructor). Events and errors wait on their channels until read; Close ends any such wait
// and closes both channels.
//
// Thread safety: Add, Remove and Close may be called from any thread; the channels are read by
// any one consumer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::continuous {

// An entry that appeared in a watched directory.
struct FSEvent {
  std::string name;  // the entry's full path: the watched directory joined with the entry's name

  friend bool operator==(const FSEvent&, const FSEvent&) = default;
  static constexpr auto kFields = std::make_tuple(base::F("Name", &FSEvent::name));
};

class FilesystemObserver {
 public:
  virtual ~FilesystemObserver() = default;

  // Watches a directory: entries appearing directly inside it are reported.
  virtual base::Error Add(const std::string& path) = 0;
  // Stops the notifier; nothing can fail here. A second call does nothing.
  virtual void Close() = 0;
  virtual base::Channel<base::Error> GetErrors() const = 0;
  virtual base::Channel<FSEvent> GetEvents() const = 0;
  // Undoes one Add; see the top of this file.
  virtual base::Error Remove(const std::string& path) = 0;
};

using ObserverFactory = std::function<base::Result<std::unique_ptr<FilesystemObserver>>()>;

// Add ran into the kernel's limit on inotify watches (base::Is).
inline const base::Error ErrWatchLimit = base::Error::New("inotify watch limit reached");
// The kernel's event queue overflowed: creations may have been missed (base::Is).
inline const base::Error ErrEventOverflow = base::Error::New("inotify event queue overflowed");

// Seams for tests; the defaults are the system's.
struct FSNotifyOptions {
  // inotify_add_watch(2): a watch descriptor, or -1 with errno set.
  std::function<int(int fd, const char* path, uint32_t mask)> add_watch;
  // Where the kernel's inotify limits are read from.
  std::string limits_dir = "/proc/sys/fs/inotify";
  // Capacity of the events channel (the kernel queues more behind it).
  std::size_t events_capacity = 256;
};

class FSNotifyObserver final : public FilesystemObserver {
 public:
  ~FSNotifyObserver() override;
  FSNotifyObserver(const FSNotifyObserver&) = delete;
  FSNotifyObserver& operator=(const FSNotifyObserver&) = delete;

  base::Error Add(const std::string& path) override;
  void Close() override;
  base::Channel<base::Error> GetErrors() const override { return errors_; }
  base::Channel<FSEvent> GetEvents() const override { return events_; }
  base::Error Remove(const std::string& path) override;

 private:
  friend base::Result<std::unique_ptr<FSNotifyObserver>> NewFSNotifyObserver(FSNotifyOptions);
  FSNotifyObserver(int fd, int wake_fd, FSNotifyOptions opts);

  struct Watch {
    int wd = -1;
    int count = 0;  // Adds not yet undone by a Remove
  };

  void Read();
  // Handles the events in buf[0, n); false when the observer is closing.
  bool Dispatch(const char* buf, std::size_t n);
  base::Error LimitError(const std::string& path) const;

  const int fd_;       // the inotify instance
  const int wake_fd_;  // eventfd that tells the reading task to end
  FSNotifyOptions opts_;
  base::Channel<FSEvent> events_;
  base::Channel<base::Error> errors_;
  base::Context closing_;
  base::CancelFunc close_;

  std::mutex mu_;  // guards watches_, paths_ and closed_
  std::map<std::string, Watch> watches_;       // by cleaned path
  std::unordered_map<int, std::string> paths_;  // watch descriptor to cleaned path
  bool closed_ = false;

  std::thread reader_;
};

// A new inotify instance with its reading task. Running out of inotify instances is an error that
// names fs.inotify.max_user_instances.
base::Result<std::unique_ptr<FSNotifyObserver>> NewFSNotifyObserver(FSNotifyOptions opts = {});

// The factory the backup command hands to the manager: a new FSNotifyObserver each call.
ObserverFactory FSNotifyObserverFactory();

}  // namespace backup::continuous
