// The terminal progress bar: a block of three lines (title, info, bar) redrawn in place, with any
// pending warnings of the transfer's statistics printed once above it. Each block is built in
// memory and written in one write, so a redraw is never torn by slow formatting.
//
// Thread safety: see progress.h. The display task alone changes width, first and the moving
// average once a transfer has started; apart from taking the pending warnings out, a drawing
// changes nothing it reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/internal/plan/progress.h"

namespace backup::plan {

class ProgressBar final : public StoredTransferSettings {
 public:
  explicit ProgressBar(ProgressEnv env);
  ~ProgressBar() override;

  void StartTransfer(Plan& plan, Source& source) override;
  void StopTransfer(bool failed) override;
  void Update() override;

 private:
  base::Error Display(bool complete, bool failed, bool resize);
  void Resize();
  std::string InfoLine(int64_t completed, int64_t total, uint64_t bytes, uint64_t items,
                       const std::string& description);
  std::string CompletionLine(uint64_t bytes, uint64_t items) const;
  std::string BarLine(int64_t completed, int64_t total, bool failed) const;

  const ProgressEnv env_;
  MovingAverage moving_average_;
  int width_ = 80;
  bool first_ = true;
  Plan* plan_ = nullptr;
  Source* source_ = nullptr;
  const base::Time started_at_;
  std::unique_ptr<DisplayTask> display_;  // present from StartTransfer to StopTransfer
};

}  // namespace backup::plan
