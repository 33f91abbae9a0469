// Directory listing and creation shared by the packages that keep their data in directory trees.
//
// Guarantees: listings come sorted by name, as Go's os.ReadDir gives them, and a link to a
// directory is not taken for a directory. Failures are PathError values ("open <dir>: ...",
// "mkdir <dir>: ...") with ErrNotExist and the like in their chains.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace toolshed::fs::util {

struct DirEntry {
  std::string name{};
  bool is_dir = false;  // a directory itself, not a link to one
};

// The entries of a directory ("." and ".." left out) in name order.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// The names of the directory's sub-directories (not links to one) in name order.
base::Result<std::vector<std::string>> ListSubdirs(const std::string& path);

// Creates the directory and every missing parent with `mode` (less the permission mask, as
// mkdir(2) applies it). An existing directory is no error, an existing entry of another kind is
// ("mkdir <path>: not a directory"). With sync each directory created is flushed into its parent,
// so the new tree survives a crash once the caller flushes what it puts inside.
base::Error MkdirAll(const std::string& path, mode_t mode, bool sync);

}  // namespace toolshed::fs::util
