/*
 * Collects a backup location's metadata, system information and two log files into one zip, and on
 * request has a redacted copy made. For each bucket a pool of tasks reads the vBuckets and hands
 * finished JSON documents over a channel to one writer thread. The zip therefore has one user at a
 * time: the writer thread during gathering, and the calling thread once the writer has been
 * joined. Errors travel up as return values; a writer failure also cancels the gathering.
 * Redaction starts from the zip's path, so the zip is closed before it.
 */
#include "backup/cmd/tidewatch/cmd/collect_logs.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backup/cmd/tidewatch/cmd/commands.h"
#include "backup/cmd/tidewatch/cmd/logging.h"
#include "backup/cmd/tidewatch/cmd/zip_writer.h"
#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/destinations/history.h"
#include "backup/internal/keelmaster/redactor/redactor.h"
#include "backup/internal/utils/logging/plumelog_handler.h"
#include "backup/internal/utils/messages.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/slog.h"
#include "base/sync.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/sync/hofp/hofp.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace destinations = continuous::destinations;
namespace fsutil = toolshed::fs::util;
using utils::logging::UserDataAttr;

// One entry, handed from a gathering thread to the writer: its name below the top folder.
struct FileToZip {
  // For example "b/12/345.json" for UUID 345 of vBucket 12 in a bucket that prints as "b";
  // DrainWriteQueue puts the top folder in front.
  std::string filename;
  std::string data;
};
using HandOver = base::Channel<FileToZip>;

using fsutil::Join;

// Fails when ctx is cancelled, so a task does not hang on a writer that has stopped receiving.
base::Error Send(const base::Context& ctx, const HandOver& queue, std::string filename, std::string data) {
  // The name is copied and the data moved, because the error text still needs the name.
  if (base::Error err = queue.Send(ctx, FileToZip{filename, std::move(data)}))
    return base::Errorf("could not hand over {} to the zip writer: {}", base::Quote(filename), err);
  return {};
}

// Sends one document per vBucket UUID, then branch_points.json, then history_points.json. The
// first failure returns at once, so documents sent before it may already be in the zip. Calls for
// different vBuckets share dest and queue.
base::Error GatherVBucketInfo(const base::Context& ctx, const value::BucketUUID& bucket, uint16_t vbid,
                              const destinations::Dest& dest, const HandOver& queue) {
  const std::string bucket_name = bucket.String();
  base::slog::Default().Info("gathering info for vBucket", UserDataAttr("bucket", bucket_name), "vbid", vbid);

  base::Result<std::vector<uint64_t>> uuids = dest.GetVBucketUUIDs(ctx, vbid);
  if (!uuids) return base::Errorf("could not get vBucket UUIDs: {}", uuids.error());
  // A vBucket without UUIDs sends no document here but still goes on to the branch points.
  for (uint64_t uuid : *uuids) {
    base::Result<destinations::NodeMetadatas> records = dest.GetVBucketUUIDMetadata(ctx, vbid, uuid);
    if (!records) return base::Errorf("could not get node metadata for UUID {}: {}", uuid, records.error());
    base::Result<std::string> json = base::Marshal(*records);
    if (!json) return base::Errorf("could not marshal node metadata for UUID {}: {}", uuid, json.error());
    if (base::Error err = Send(ctx, queue, fmt::format("{}/{}/{}.json", bucket_name, vbid, uuid), std::move(*json)))
      return err;
  }

  base::Result<std::vector<destinations::VBucketBranchPoint>> points = destinations::FindBranchPoints(ctx, dest, vbid);
  if (!points) return base::Errorf("could not find branch points: {}", points.error());
  // Greatest first by Cmp: points that rank 1, 3, 2 become 3, 2, 1. Both documents below are made
  // from this order.
  std::sort(points->begin(), points->end(), [](const auto& a, const auto& b) { return a.Cmp(b) > 0; });
  base::Result<std::string> json = base::Marshal(*points);
  if (!json) return base::Errorf("could not marshal branch points: {}", json.error());
  if (base::Error err = Send(ctx, queue, fmt::format("{}/{}/branch_points.json", bucket_name, vbid), std::move(*json)))
    return err;

  const std::vector<destinations::History> histories = destinations::TraceHistory(*points);
  json = base::Marshal(histories);
  if (!json) return base::Errorf("could not marshal histories: {}", json.error());
  return Send(ctx, queue, fmt::format("{}/{}/history_points.json", bucket_name, vbid), std::move(*json));
}

// Writes every entry handed over until the queue is closed; the first failure ends it.
base::Error DrainWriteQueue(ZipWriter& zip, const std::string& top, const HandOver& queue) {
  const base::slog::Logger logger = base::slog::Default();
  for (;;) {
    base::Result<std::optional<FileToZip>> next = queue.Receive(base::Context::Background());
    if (!next) return next.error();  // cannot happen: the background context never ends
    // An empty optional means that the queue was closed, which is the normal end.
    if (!next->has_value()) break;
    const std::string name = top + "/" + (*next)->filename;
    logger.Info("writing file to zip", UserDataAttr("filename", name), "bytes", (*next)->data.size());
    // Write() carries no name and adds to the entry created last, so the two calls must stay
    // paired for each file.
    if (base::Error err = zip.CreateEntry(name))
      return base::Errorf("could not create file {} in zip: {}", base::Quote(name), err);
    if (base::Error err = zip.Write((*next)->data))
      return base::Errorf("could not write write file {} in zip: {}", base::Quote(name), err);
  }
  logger.Info("written all files");
  return {};
}

// Copies the file, as it is now, into an entry named after it.
base::Error CopyFileIntoZip(const std::string& path, const std::string& top, ZipWriter& zip) {
  base::slog::Default().Info("copying file into zip", UserDataAttr("path", path));
  base::Result<fsutil::File> file = fsutil::OpenSeqAccess(path, 0, 0);
  if (!file) return base::Errorf("could not open file to copy into zip: {}", file.error());
  // Only the last path element is kept, so "/tmp/x/logs/restore.log" is stored as "restore.log"
  // directly below the top folder.
  if (base::Error err = zip.CreateEntry(top + "/" + std::filesystem::path(path).filename().string()))
    return base::Errorf("could not create file in zip: {}", err);
  // Copies at most 65536 bytes at a time, so a large log is not loaded whole here. With full
  // reads, 150000 bytes arrive as 65536, 65536 and 18928, and then a read of zero marks the end.
  std::array<char, 64 * 1024> buf;
  for (;;) {
    base::Result<std::size_t> n = file->Read(buf);
    if (!n) return base::Errorf("could not copy file into zip: {}", n.error());
    if (*n == 0) return {};
    if (base::Error err = zip.Write(std::string_view(buf.data(), *n)))
      return base::Errorf("could not copy file into zip: {}", err);
  }
}

// The gathering of every bucket's vBuckets, with the writer thread that puts their entries into
// the zip. Ends with the writer's failure when it had one.
base::Error GatherBuckets(const std::string& location, const std::vector<value::BucketUUID>& buckets, ZipWriter& zip,
                          const std::string& top) {
  const base::slog::Logger logger = base::slog::Default();
  // Cancelled by the writer when it fails, releasing every hand-over and every pool.
  auto [gathering, stop_gathering] = base::WithCancel(base::Context::Background());
  // Without a buffer a gathering task waits in Send until the writer takes its document, which
  // keeps finished documents from piling up.
  const HandOver queue = HandOver::New(0);
  // Set on the writer thread and read by this one only after writer.Wait(), so it needs no lock.
  base::Error writer_err;
  base::WaitGroup writer;
  writer.Go([&, stop = stop_gathering] {
    writer_err = DrainWriteQueue(zip, top, queue);
    if (writer_err) {
      logger.Error("error whilst draining write queue", "err", writer_err);
      stop();
    }
  });

  base::Error err;
  for (const value::BucketUUID& bucket : buckets) {
    // A writer failure ends the loop here; err can still be empty then, and writer_err supplies
    // the result.
    if (gathering.IsDone()) break;
    const std::string bucket_name = bucket.String();
    base::Result<destinations::FilesystemDest> dest = destinations::NewFilesystemDest(std::nullopt, bucket, location, "");
    if (!dest) {
      err = base::Errorf("could not read bucket {}: {}", base::Quote(bucket_name), dest.error());
      break;
    }
    logger.Info("collecting info for bucket", UserDataAttr("bucket", bucket_name));
    base::Result<uint16_t> count = dest->NumVBuckets(gathering);
    if (!count) {
      err = base::Errorf("could not number of vBuckets for bucket {}: {}", base::Quote(bucket_name), count.error());
      break;
    }

    // Each bucket has its own pool, stopped before the iteration ends, because the tasks refer to
    // this iteration's dest.
    std::unique_ptr<toolshed::sync::hofp::Pool> pool = toolshed::sync::hofp::NewPool({.context = gathering});
    for (uint16_t vb = 0; vb < *count && !gathering.IsDone(); ++vb) {
      // vb is captured by value, since the loop advances while queued tasks are still to run.
      const base::Error queued = pool->Queue([&, vb](const base::Context& ctx) -> base::Error {
        if (base::Error failed = GatherVBucketInfo(ctx, bucket, vb, *dest, queue))
          return base::Errorf("could not gather info for vBucket {}: {}", vb, failed);
        return {};
      });
      if (queued) break;  // a vBucket failed: the rest are not gathered
    }
    // This is where the failure of a task is picked up; the error from Queue() above only ends the
    // loop.
    if (base::Error failed = pool->Stop()) {
      err = base::Errorf("could not collect info for bucket {}: {}", base::Quote(bucket_name), failed);
      break;
    }
  }

  if (!err) logger.Info("waiting for all documents to be written");
  // The pools have been stopped, so no task is left that could send. Closing must come before
  // Wait(), or the writer would go on waiting in Receive().
  queue.Close();
  writer.Wait();
  stop_gathering();
  // The writer's error takes precedence, because an error from the gathering may be just the
  // cancellation that it caused.
  if (writer_err) return base::Wrap("error whilst draining write queue", writer_err);
  return err;
}

base::Error WriteZip(const std::string& location, const std::string& tmp_dir,
                     const std::vector<value::BucketUUID>& buckets, ZipWriter& zip, const CollectLogsEnvironment& env) {
  const std::string top = TopFolderName(base::Time::Now());
  // Has to finish before the next CreateEntry, since until then the writer thread is using the
  // same zip.
  if (base::Error err = GatherBuckets(location, buckets, zip, top)) return err;

  base::slog::Default().Info("collecting sysinfo");
  if (base::Error err = zip.CreateEntry(top + "/system_info.log"))
    return base::Errorf("could not create system info file: {}", err);
  const platform::CommandRunner run = env.sysinfo_runner ? env.sysinfo_runner : platform::SystemRunner();
  const std::string info = platform::GetAllSystemInfo("", true, run, platform::NetworkHostsFromEnvironment());
  if (base::Error err = zip.Write(info)) return base::Errorf("could not get system info: {}", err);

  const std::string logs = Join(tmp_dir, "logs");
  // The logs are not optional: failing to open or copy either one fails the whole run.
  if (base::Error err = CopyFileIntoZip(Join(logs, "restore.log"), top, zip))
    return base::Errorf("could not copy restore log into zip: {}", err);
  // The current run is still writing this log, so lines logged after the copy are not in the zip.
  if (base::Error err = CopyFileIntoZip(Join(logs, "collect-logs.log"), top, zip))
    return base::Errorf("could not copy collect-logs log into zip: {}", err);
  return {};
}

base::Error Collect(const CollectLogsOptions& options, const CollectLogsEnvironment& env) {
  const std::string zip_path = Join(options.tmp_dir, kCollectLogsZip);
  if (base::Error err = GenerateZip(options.location, options.tmp_dir, zip_path, env))
    return base::Wrap("could not generate zip", err);
  if (!options.redact) {
    utils::Printf("Logs collection finished, logs are located in {}\n", base::Quote(zip_path));
    return {};
  }
  utils::Printf("Starting log redaction\n");
  // GenerateZip has closed the archive by now, so the file at zip_path is complete.
  base::Result<keelmaster::redactor::Redactor> redactor = keelmaster::redactor::Redactor::New(zip_path, options.salt);
  if (!redactor) return base::Wrap("failed to create redactor", redactor.error());
  base::Result<std::string> redacted = redactor->Redact();
  if (!redacted) return base::Wrap("failed to redact logs", redacted.error());
  utils::Printf("Log redaction succeeded, logs are located in {}\n", base::Quote(*redacted));
  return {};
}

}  // namespace

std::string TopFolderName(const base::Time& started) {
  std::string name = "tidewatch-collect-logs-" + started.Format(base::kRFC3339Nano);
  // Windows does not allow colons in file names. A start time of "2025-01-02T03:04:05Z" gives
  // "tidewatch-collect-logs-2025-01-02T03_04_05Z".
  std::replace(name.begin(), name.end(), ':', '_');
  return name;
}

base::Error GenerateZip(const std::string& location, const std::string& tmp_dir, const std::string& zip_path,
                        const CollectLogsEnvironment& env) {
  const destinations::FilesystemDestLister lister = destinations::NewFilesystemDestLister(location);
  // Listed before the zip is created, so a failed listing leaves no new archive behind.
  base::Result<std::vector<value::BucketUUID>> buckets = lister.ListBuckets(base::Context::Background());
  if (!buckets) return base::Errorf("could not list buckets in location: {}", buckets.error());

  base::Result<std::unique_ptr<ZipWriter>> zip = ZipWriter::Create(zip_path, 0660);
  if (!zip) return base::Errorf("could not create zip file: {}", zip.error());

  // The error is kept and not returned at once, because the zip has to be closed on both paths.
  const base::Error err = WriteZip(location, tmp_dir, *buckets, **zip, env);
  // libzip writes the whole archive here, so its failure is the zip's: it fails a run that had
  // gone well and is only logged after an earlier failure.
  if (base::Error closed = (*zip)->Close()) {
    if (err) {
      base::slog::Default().Error("could not close zip file", "err", closed);
      return err;
    }
    return base::Errorf("could not close zip file: {}", closed);
  }
  return err;
}

base::Error CollectLogs(const CollectLogsOptions& options, const CollectLogsEnvironment& env) {
  base::Result<std::shared_ptr<utils::logging::setup::Interceptor>> interceptor =
      SetupLogging(options.tmp_dir, std::string("collect-logs.log"));
  base::Error err = interceptor ? Collect(options, env) : base::Wrap("could not setup logging", interceptor.error());
  // Logged before CloseLogging so that the message can still reach the log file; the console line
  // follows after it. When the setup itself failed, there is nothing to close.
  if (err) base::slog::Default().Error("could not collect logs", "err", err);
  if (interceptor) CloseLogging(**interceptor);
  if (err) utils::Printf("could not collect logs: {}\n", err);
  return err;
}

base::Error CollectLogsRun(const CollectLogsOptions& options) { return CollectLogs(options); }

}  // namespace backup::cmd::tidewatch::cmd
