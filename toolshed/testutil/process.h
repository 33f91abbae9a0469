// Test helper: a fixture server in a child process, such as the simulated cluster manager in
// testing/ or a package's own testdata server, and SpawnChild, which every test helper that starts
// a process uses.
//
// A test that dies (a sanitizer's abort, a crash) must not leave its children behind: ctest waits
// for every holder of a test's output pipe, so a simulator kept alive would hold the run until the
// test's timeout. So a child is killed when the thread that spawned it ends, leads its own process
// group (the destructors kill that group) and gets only the three standard streams it is given,
// never the test's own stdout or stderr. The kernel ties that kill to the spawning *thread*:
// start children on the test's main thread (where gtest runs tests and SetUpTestSuite), or on
// another thread that outlives them.
//
// ChildProcess: the child is started with the given argv (argv[0] a full path), inherits the
// environment, and its first stdout line (which such fixtures use to tell their ports) is read
// before the constructor returns; later lines are read with ReadLine. Its stdout stays open until
// the object goes, so the child never writes into a closed pipe; a child that writes much more than
// the lines read would fill the pipe and wait. Its stderr goes to an unnamed temporary file that
// the destructor, after killing and reaping the child, copies to the test's stderr, so what it
// complained of still shows in the test's output. Only the owning test thread uses an object.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"

namespace toolshed::testutil {

// The descriptors a spawned child gets as its standard input, output and error; -1 is /dev/null.
// The caller keeps its own descriptors.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv (argv[0] a full path) with env (nullptr: this process's environment) as described
// above; the child's pid, or -1 when it could not be started. Reap it with StopChild or waitpid.
pid_t SpawnChild(const std::vector<std::string>& argv, const ChildStreams& streams,
                 const std::vector<std::string>* env = nullptr);

// Kills the child's process group and reaps the child; nothing for pid <= 0.
void StopChild(pid_t pid);

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the child could not be started or printed nothing.
  bool ok() const { return !first_line_.empty(); }
  // The first stdout line, without its line feed.
  const std::string& first_line() const { return first_line_; }
  // The next stdout line, without its line feed; waits for it at most timeout. nullopt once
  // stdout has ended or when the time is up.
  std::optional<std::string> ReadLine(base::Duration timeout = 30 * base::kSecond);
  // -1 when it could not be started.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;        // the child's stderr file
  int out_ = -1;        // read end of the child's stdout
  std::string pending_;  // read from out_, not yet returned
  std::string first_line_;
};

}  // namespace toolshed::testutil
