// Test helper: a fixture server in a child process, such as the simulated cluster manager in
// testing/ or a package's own testdata server.
//
// The child is started with the given argv (argv[0] a full path), inherits the environment, and
// its first stdout line (which such fixtures use to tell their ports) is read before the
// constructor returns; later lines are read with ReadLine. Its stdout stays open until the object
// goes, so the child never writes into a closed pipe; a child that writes much more than the
// lines read would fill the pipe and wait. The destructor kills that child by its pid and reaps
// it. Only the owning test thread uses an object.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace toolshed::testutil {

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
  // The next stdout line, without its line feed; waits for it. nullopt once stdout has ended.
  std::optional<std::string> ReadLine();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
};

}  // namespace toolshed::testutil
