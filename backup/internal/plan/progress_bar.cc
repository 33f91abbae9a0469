/*
 * Draws a transfer's progress as text that replaces itself on the terminal. StartTransfer records
 * the plan and source and starts a display task, whose every wake-up runs Display: it reads the
 * units and statistics, builds warnings, title, info or completion line and bar as one string, and
 * writes that after erasing the previous block. StopTransfer ends the task after a last drawing.
 * The first_ flag links the steps: it tells whether a block of this transfer is on screen to be
 * erased.
 */
#include "backup/internal/plan/progress_bar.h"

#include <algorithm>

#include <fmt/format.h>

#include "backup/internal/utils/messages.h"
#include "plumelog/plumelog.h"
#include "toolshed/strings/format/format.h"

namespace backup::plan {
namespace {

constexpr int kMinWidth = 80;
// A plan description that begins with this text gets a rate and a time estimate, so the wording
// here must match the plan's.
constexpr std::string_view kKVPrefix = "Transferring key value data";

// Negative counts give an empty string; cast to size_t unchecked, they would ask for an enormous
// one.
std::string Spaces(int64_t n) { return std::string(static_cast<size_t>(std::max<int64_t>(0, n)), ' '); }

int64_t Len(const std::string& s) { return static_cast<int64_t>(s.size()); }

}  // namespace

using progress_detail::Seconds;
using toolshed::strings::format::Bytes;

// started_at_ reads the clock through env_, so env_ must stay declared before it. Elapsed time
// runs from construction and is not restarted by StartTransfer.
ProgressBar::ProgressBar(ProgressEnv env) : env_(WithDefaults(std::move(env))), started_at_(env_.now()) {}

// The running task draws from this object's fields, so it has to end before they are destroyed.
ProgressBar::~ProgressBar() { display_.reset(); }

// Expects the previous transfer to be stopped: a task still running would read plan_ and source_
// while they change here.
void ProgressBar::StartTransfer(Plan& plan, Source& source) {
  if (current_transfer_ != 0) {
    if (base::Error err = env_.write("\n")) plumelog::Log("(ProgressReporter) failed to update progress bar: {}", err);
  }
  plan_ = &plan;
  source_ = &source;
  width_ = env_.size().width;
  if (width_ < kMinWidth) utils::WarnfOnce("(Plan)", "Progress bar disabled because terminal width is less than 80 characters");
  // Keeps the first drawing from erasing the block the previous transfer left behind.
  first_ = true;
  display_ = std::make_unique<DisplayTask>(env_, [this](bool c, bool f, bool r) { return Display(c, f, r); });
}

void ProgressBar::Update() {
  if (display_) display_->Update();
}

void ProgressBar::StopTransfer(bool failed) {
  // Makes a second call, or one without a start, harmless, and so keeps DisplayTask::Stop to one
  // call per task.
  if (!display_) return;
  display_->Stop(failed);
  display_.reset();
}

void ProgressBar::Resize() {
  width_ = env_.size().width;
  // With no block on screen there is nothing to protect, and first_ already prevents erasing.
  if (first_) return;
  if (width_ >= kMinWidth) {
    plumelog::Log("(Plan) Progress bar resized because terminal width changed");
  } else {
    plumelog::Log("(Plan) Progress bar disabled because terminal width changed and is now less than 80 characters");
  }
  // Keeps the next redraw's three-line clearing from reaching into older output.
  if (base::Error err = env_.write("\n\n\n\n")) plumelog::Log("(ProgressReporter) failed to update progress bar: {}", err);
}

base::Error ProgressBar::Display(bool complete, bool failed, bool resize) {
  // Comes before the width test so that a terminal just widened is drawn in this same call. While
  // it is too narrow, the return below leaves warnings pending for a later drawing.
  if (resize) Resize();
  if (width_ < kMinWidth) return {};

  auto units = progress_detail::ReadUnits(env_, plan_, source_);
  int64_t total = units.total;
  // A successful end shows a full bar even if the counters lag: 250 of 1000 is drawn as 1000 of
  // 1000.
  int64_t completed = complete && !failed ? total : units.completed;

  std::string block;
  uint64_t bytes = 0, items = 0;
  bool stats_complete = false;
  if (units.stats) {
    // Warnings go above the title, outside the three lines the next drawing erases, so they stay
    // on screen.
    block += units.stats->WarningsString();
    for (const auto& [name, bucket] : units.stats->Buckets()) block += bucket->WarningsString();
    bytes = units.stats->GetTotalBytesTransferred();
    items = units.stats->GetTotalItemsTransferred();
    stats_complete = units.stats->GetComplete();
  }
  if (total_transfers_ < 2) {
    block += fmt::format("{} '{}'\n", prefix_, name_);
  } else {
    block += fmt::format("({}/{}) {} '{}'\n", current_transfer_ + 1, total_transfers_, prefix_, name_);
  }
  // A successful stop alone is not enough for the completion line; the statistics must report
  // completion too. Otherwise the info line appears over a full bar.
  block += complete && !failed && stats_complete
               ? CompletionLine(bytes, items)
               : InfoLine(completed, total, bytes, items, units.plan.current_operation_description);
  block += BarLine(completed, total, failed);

  std::string out = "\r";
  if (!first_) {
    // The cursor rests on the empty line below the block. Three rounds of clearing a line and
    // moving up bring it to the title row, which the new text overwrites.
    for (int i = 0; i < 3; ++i) out += "\33[2K\33[1A";
  }
  first_ = false;
  out += block;
  return env_.write(out);
}

std::string ProgressBar::InfoLine(int64_t completed, int64_t total, uint64_t bytes, uint64_t items,
                                  const std::string& description) {
  base::Duration elapsed = env_.now().Sub(started_at_);
  double s = Seconds(elapsed);
  base::Duration remaining{};
  // Guards the division and skips estimates from the first second. Example: 250 of 1000 units
  // after 10 s is 25 per second, so 750 units need 30 s.
  if (completed > 0 && elapsed > base::kSecond) {
    remaining = progress_detail::WholeSecondsDuration(static_cast<double>(total - completed) /
                                                      (static_cast<double>(completed) / s));
  }
  std::string right = fmt::format("{} items / {}", items, Bytes(bytes));
  std::string left;
  if (!description.empty()) {
    std::string rate;
    if (description.starts_with(kKVPrefix)) {
      if (bytes != 0 && elapsed > base::kSecond) {
        // Each sample is the average since started_at_, not the rate since the last drawing; the
        // moving average then smooths the last ten samples.
        moving_average_.Add(static_cast<uint64_t>(static_cast<double>(bytes) / s));
      }
      rate = fmt::format(" at {}/s (about {} remaining)", Bytes(moving_average_.Calculate()),
                         toolshed::strings::format::Duration(remaining));
    }
    std::string desc = description;
    if (width_ < Len(desc) + Len(rate) + Len(right) + 1) {
      // A rate text too long for the terminal would make the cut negative: it is then empty.
      int64_t cut = std::max<int64_t>(0, width_ - Len(right) - Len(rate) - 4);
      desc = desc.substr(0, static_cast<size_t>(cut)) + "...";
    }
    left = desc + rate + " ";
  }
  return left + Spaces(width_ - Len(right) - Len(left)) + right + "\n";
}

std::string ProgressBar::CompletionLine(uint64_t bytes, uint64_t items) const {
  base::Duration elapsed = env_.now().Sub(started_at_);
  uint64_t average = bytes;
  // The guard also keeps the divisor at 1 or more, as the seconds are truncated: 10.9 s divides by
  // 10. Up to one second the byte count itself serves as the average.
  if (elapsed > base::kSecond) average = bytes / static_cast<uint64_t>(Seconds(elapsed));
  std::string left = fmt::format("Copied all data in {} (Avg. {}/Sec)", toolshed::strings::format::Duration(elapsed),
                                 Bytes(average));
  std::string right = fmt::format("{} items / {}", items, Bytes(bytes));
  return left + Spaces(width_ - Len(left) - Len(right)) + right + "\n";
}

std::string ProgressBar::BarLine(int64_t completed, int64_t total, bool failed) const {
  double p = 0;
  // More completed than total shows 0 per cent here, while the clamp below still fills the bar.
  if (total > 0 && completed <= total) {
    p = std::min(100.0, static_cast<double>(completed) / static_cast<double>(total) * 100);
  }
  std::string percent = fmt::format("] {:3.2f}%", p);
  // The opening bracket takes one column of room, leaving room - 1 cells. At width 80 with "]
  // 25.00%" that is 71 cells, and a quarter of them, 17.75, is cut to 17.
  int64_t room = width_ - Len(percent);
  int64_t f = 0;
  if (total > 0) {
    f = static_cast<int64_t>(static_cast<double>(completed) * static_cast<double>(room - 1) /
                             static_cast<double>(total));
  }
  f = std::clamp<int64_t>(f, 0, room - 1);
  std::string line = "[" + std::string(static_cast<size_t>(f), '=') +
                     std::string(static_cast<size_t>(room - 1 - f), failed ? '.' : ' ') + percent + "\n";
  // Index 0 is the bracket, so index f is the last filled cell. With no filled cell the X would
  // replace the bracket.
  if (failed && f > 0) line[static_cast<size_t>(f)] = 'X';
  return line;
}

}  // namespace backup::plan
