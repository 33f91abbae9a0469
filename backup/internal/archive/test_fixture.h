// Small archives built on disk for the archive package's tests: a temporary directory with
// helpers that lay out repositories, backups, buckets and their files (zips included) the way
// the backup-manager tool writes them. Test code only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "backup/internal/utils/messages.h"
#include "toolshed/testutil/log_capture.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::archive::fixture {

inline constexpr std::string_view kUUID = "0123456789abcdef0123456789abcdef";

// Three big-endian numbers: the snapshot file's layout.
inline std::string SnapshotBytes(uint64_t start, uint64_t end, uint64_t last) {
  std::string out;
  for (uint64_t v : {start, end, last})
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    archive_ = root_ + "/arch";
    // Messages and warnings meant for the user are kept for the test to look at.
    utils::SetMessagesOutput([this](std::string_view text) { messages_.append(text); });
    log_.emplace(toolshed::testutil::ConsoleLogCapture::Options{.caller = true});
  }
  void TearDown() override {
    utils::SetMessagesOutput(utils::WriteStdout);
    log_.reset();
  }

  std::string Path(std::string_view rel) const { return rel.empty() ? archive_ : fmt::format("{}/{}", archive_, rel); }

  void Mkdir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }
  void Write(std::string_view rel, std::string_view bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    ASSERT_FALSE(toolshed::fs::util::WriteFile(Path(rel), bytes, 0)) << rel;
  }
  std::string Read(std::string_view rel) const { return toolshed::fs::util::ReadIfProvided(Path(rel)).value_or("<missing>"); }
  bool Exists(std::string_view rel) const { return std::filesystem::exists(std::filesystem::symlink_status(Path(rel))); }

  // An archive with its version file.
  void MakeArchive(std::string_view backup_file = R"({"version": 1})") const { Write(".backup", backup_file); }
  // A repository with its configuration.
  void MakeRepo(std::string_view repo, std::string_view config = "{}") const {
    Write(fmt::format("{}/backup-meta.json", repo), config);
  }
  // A backup of the given directory version; 0 writes no ".version".
  void MakeBackup(std::string_view repo, std::string_view backup, int version = 7) const {
    Mkdir(fmt::format("{}/{}", repo, backup));
    if (version != 0) Write(fmt::format("{}/{}/.version", repo, backup), fmt::format(R"({{"version": {}}})", version));
  }
  // A bucket backup {bucket}-{kUUID} with its store description; returns its path below the
  // archive.
  std::string MakeBucket(std::string_view repo, std::string_view backup, std::string_view bucket,
                         std::string_view storage_meta = R"({"version": 7, "num_vbuckets": 1024, "storage_type": "sqlite"})") const {
    const std::string rel = fmt::format("{}/{}/{}-{}", repo, backup, bucket, kUUID);
    Write(rel + "/data/.storage_meta", storage_meta);
    return rel;
  }
  // A zip of the given entries, in order.
  void MakeZip(std::string_view rel, const std::vector<std::pair<std::string, std::string>>& entries) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    int err = 0;
    zip_t* z = zip_open(Path(rel).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr) << err;
    for (const auto& [name, content] : entries) {
      zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
      ASSERT_NE(src, nullptr);
      ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name << ": " << zip_strerror(z);
    }
    ASSERT_EQ(zip_close(z), 0);
  }

  toolshed::testutil::TempDir tmp_{"archive"};
  const std::string& root_ = tmp_.path();
  std::string archive_;
  std::string messages_;  // what went to the messages output
  std::string Log() { return log_->Text(); }

  std::optional<toolshed::testutil::ConsoleLogCapture> log_;  // plumelog's lines; pool workers log too
};

}  // namespace backup::archive::fixture
