// Test helper: the throw-away certificates of toolshed/http/tls/testdata/make_certs.sh (an
// authority, a server certificate for 127.0.0.1, ::1 and localhost, a client certificate, another
// authority), made afresh in a temporary directory that goes with the object. Only the owning test
// thread uses an object.
#pragma once

#include <string>
#include <string_view>

#include "toolshed/testutil/temp_dir.h"

namespace toolshed::testutil {

// The file at `relative` (from the top of the tree) in the tree the test runs in: tests run in
// their package's folder, so the nearest folder above it that holds the file. The relative path
// itself when none does.
std::string FindInTree(std::string_view relative);

class TestCerts {
 public:
  explicit TestCerts(std::string_view prefix = "tw-certs");

  // False when the directory or the certificates could not be made.
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }
  // A file of the set, such as "ca.pem", "server.pem" or "server.key".
  std::string Path(std::string_view name) const { return dir_.Path(name); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace toolshed::testutil
