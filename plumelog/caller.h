// The caller note of a console log line: "Run() at worker.cc:42". The redactor and people read
// it; only the last component of the function's qualified name path and of the file's path is
// kept.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace plumelog {

// The caller of a level operation. An empty funcname means the function is not known.
struct callInfo {
  std::string funcname;
  std::string filename;
  int line = 0;

  // "%s() at %s:%d": the function name ("???" when empty) and the file name, each cut after its
  // last "/" (after its last backslash when it has no "/"), and the line.
  std::string String() const;
};

// The qualified name of a function as the compiler spells it in a source location
// ("void backup::continuous::Worker::Run(int) const"), without return type, parameters,
// qualifiers and template arguments' bindings: "backup::continuous::Worker::Run". A lambda adds
// "::<lambda>" to the function it is defined in. Empty stays empty.
std::string FunctionName(std::string_view pretty);

callInfo NewCallInfo(const std::source_location& loc);

}  // namespace plumelog
