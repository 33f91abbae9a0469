// The JSON progress reporters: one object per line on standard output, for a program that reads
// them. ProgressJSON measures progress from the plan's and the transfer's statistics and adds
// estimated end times; ProgressJSONRemove counts progress in whole transfers. Both keep every
// transfer they started and list them all in each line, oldest first.
//
// Lines: {"id", "current_transfer", "total_transfers", "transfers": [{"description", "stats",
// "progress", "eta"}...], "progress", "eta"}, "eta" left out when there is none. Times are RFC 3339
// with up to nine fraction digits (trailing zeros dropped) and the clock's zone offset; the zero
// time is 0001-01-01T00:00:00Z; reals are in their shortest round-trip form.
//
// Thread safety: see progress.h. The transfers list is guarded by its own mutex, held by a drawing
// while it reads the records and by StopTransfer of ProgressJSONRemove while it marks one, so the
// marking never overlaps a drawing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal/plan/progress.h"

namespace backup::plan {

class ProgressJSON : public StoredTransferSettings {
 public:
  // final_dump_only: write only the final line of each transfer.
  ProgressJSON(std::string id, bool final_dump_only, ProgressEnv env);
  ~ProgressJSON() override;

  void StartTransfer(Plan& plan, Source& source) override;
  void StopTransfer(bool failed) override;
  void Update() override;

 protected:
  struct Transfer {
    std::string description;
    std::shared_ptr<value::ClusterStats> stats;
    double progress = 0;
    std::optional<base::Time> eta;
  };

  std::string Title() const;
  // Appends a record and starts the display task with draw.
  void Start(std::shared_ptr<value::ClusterStats> stats, DisplayTask::Draw draw);
  void Stop(bool failed);
  // Writes one line; with mu_ held.
  base::Error WriteLine(double progress, const std::optional<base::Time>& eta);

  const ProgressEnv env_;
  std::mutex mu_;                    // guards transfers_
  std::vector<Transfer> transfers_;  // only grows

 private:
  base::Error Display(bool complete, bool failed);

  const std::string id_;
  const bool final_dump_only_;
  Plan* plan_ = nullptr;
  Source* source_ = nullptr;
  const base::Time started_at_;
  std::unique_ptr<DisplayTask> display_;
};

class ProgressJSONRemove final : public ProgressJSON {
 public:
  ProgressJSONRemove(std::string id, ProgressEnv env);

  // The plan and source are not used: each transfer gets empty statistics of its own.
  void StartTransfer(Plan& plan, Source& source) override;
  // Marks the current transfer finished and complete at 100 per cent, then stops.
  void StopTransfer(bool failed) override;

 private:
  base::Error Display(bool complete, bool failed);
};

}  // namespace backup::plan
