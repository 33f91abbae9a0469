// A scratch location for the source's tests: generations staged with the stand-in writer and
// backed up with the backup's own action, with the default logger captured meanwhile.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/value/bucket.h"
#include "base/slog_capture.h"
#include "standin/vorrik/writer/stager.h"

namespace backup::continuous::source {

// Fixture whose members depend on order: SetUp creates the scratch root first, derives both paths
// from it, then routes the default logger into capture_. BackUp reads a staged generation's
// metadata and writes it below location_.
class StagedLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::vorrik::writer::ScratchStager::New();
    ASSERT_TRUE(s) << s.error().Message();
    scratch_.emplace(std::move(*s));
    location_ = scratch_->Root() + "/backup";
    tmp_ = scratch_->Root() + "/tmp";
    base::slog::SetDefault(capture_.logger());
  }
  // Runs before the members are destroyed, so the default logger stops using capture_ while that
  // still exists.
  void TearDown() override { base::slog::SetDefault(previous_logger_); }

  // Backs up the generation staged in dir, covering range, as the node "node-a" would.
  void BackUp(const standin::vorrik::writer::VBucketUUID& at, uint64_t generation, const std::string& dir,
              destinations::SeqnoRange range) {
    base::Result<vorrik::Metadata> md = vorrik::ReadMetadata(dir + "/metadata");
    ASSERT_TRUE(md) << md.error().Message();
    // Backups of the same vBucket UUID share one entry. Map entries keep their address, so the
    // pointer put into b below stays valid.
    destinations::FileIDsInfo& ids = file_ids_[at.uuid];
    ids.kv_store_uuid = "kv";
    destinations::Backup b{.generation_id = generation, .max_cas = md->max_cas, .failover_table = md->failover_table,
                           .open_collections = md->open_collections, .scopes = md->scopes,
                           .manifest_uid = md->manifest_uid};
    for (const vorrik::FileMetadata& f : md->files)
      b.files.push_back({.our_id = f.id, .path = dir + "/" + f.Filename(), .size = f.size,
                         .range = {f.low_seqno, f.high_seqno}});
    b.range = range;
    // Takes the id of the last file listed, so the staged metadata must list at least one.
    ids.our_id = b.files.back().our_id;
    b.file_ids = &ids;
    base::Result<destinations::FilesystemDest> dest =
        destinations::NewFilesystemDest(std::nullopt, at.bucket, location_, "node-a");
    ASSERT_TRUE(dest) << dest.error().Message();
    base::Error err = dest->ActionBackup(base::Context::Background(), at.vbid, at.uuid, b);
    // A fatal assertion leaves only BackUp; the calling test runs on unless it checks for the
    // failure.
    ASSERT_FALSE(err) << err.Message();
  }

  // Valid only once SetUp has filled scratch_.
  standin::vorrik::writer::Stager& stager() { return **scratch_; }

  std::optional<standin::vorrik::writer::ScratchStager> scratch_;
  std::string location_, tmp_;
  std::map<uint64_t, destinations::FileIDsInfo> file_ids_;  // by vBucket UUID
  base::slog::Capture capture_{base::slog::Level::Debug};
  // Initialised at construction, hence before SetUp replaces the default.
  base::slog::Logger previous_logger_ = base::slog::Default();
};

}  // namespace backup::continuous::source
