#include "toolshed/testutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace toolshed::testutil {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int out[2];
  // Close-on-exec, so that no other child keeps the write end open (dup2 clears it on stdout).
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_ = fdopen(out[0], "r");
  if (!out_) {
    close(out[0]);
    return;
  }
  if (pid_ > 0) first_line_ = ReadLine().value_or("");
}

std::optional<std::string> ChildProcess::ReadLine() {
  if (!out_) return std::nullopt;
  std::string line;
  for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (line.empty() && std::feof(out_)) return std::nullopt;
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_) std::fclose(out_);
}

}  // namespace toolshed::testutil
