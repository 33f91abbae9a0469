// Test helper: writes a traditional backup archive with testing/archive_fixture (the Python
// writer, made from the archive's formats independently of the reader) from a JSON layout, whose
// members testing/README.md lists. Tests of any package may include it; their binary links
// toolshed_testutil and nlohmann_json.
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "toolshed/testutil/process.h"
#include "toolshed/testutil/test_certs.h"

namespace backup::transferable {

// The archive of layout at dir (made with its parents); the layout is kept beside it as
// "<dir>.layout.json". The writer's own complaint goes to the test's stderr.
inline base::Error WriteArchiveFixture(const nlohmann::json& layout, const std::string& dir) {
  const std::string layout_path = dir + ".layout.json";
  {
    std::ofstream out(layout_path);
    out << layout.dump();
    if (!out) return base::Error::New("could not write the archive layout " + layout_path);
  }
  toolshed::testutil::ChildProcess writer(
      {"/usr/bin/python3", toolshed::testutil::FindInTree("testing/archive_fixture/main.py"), layout_path, dir});
  if (writer.first_line().rfind("written ", 0) != 0) return base::Error::New("the archive fixture writer failed");
  return {};
}

}  // namespace backup::transferable
