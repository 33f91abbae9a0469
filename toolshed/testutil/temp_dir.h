// Test helper: a fresh directory under the system's temporary directory, removed with everything
// in it when the object goes. Only the owning test thread uses an object.
#pragma once

#include <string>
#include <string_view>

namespace toolshed::testutil {

class TempDir {
 public:
  // The directory's name begins with prefix and ends in random characters.
  explicit TempDir(std::string_view prefix = "tw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made.
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // name joined to the directory.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace toolshed::testutil
