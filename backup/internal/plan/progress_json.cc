/*
 * Writes JSON progress lines through env_.write while transfers run. StartTransfer appends a
 * record and starts a DisplayTask whose callback is Display; Display works out the percentages and
 * hands them to WriteLine, which serializes the whole list under mu_. The transfer's number,
 * total, name and prefix have to be set before StartTransfer, since the title is fixed there.
 */
#include "backup/internal/plan/progress_json.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"

namespace backup::plan {

using progress_detail::AddWholeSeconds;
using progress_detail::Seconds;

// env_ is declared before started_at_, so it is ready, defaults included, when the clock is read.
// Elapsed time counts from here, across all transfers of this reporter.
ProgressJSON::ProgressJSON(std::string id, bool final_dump_only, ProgressEnv env)
    : env_(WithDefaults(std::move(env))),
      id_(std::move(id)),
      final_dump_only_(final_dump_only),
      started_at_(env_.now()) {}

ProgressJSON::~ProgressJSON() { display_.reset(); }

std::string ProgressJSON::Title() const {
  if (total_transfers_ < 2) return fmt::format("{} {}", prefix_, name_);
  return fmt::format("({}/{}) {} {}", current_transfer_ + 1, total_transfers_, prefix_, name_);
}

void ProgressJSON::Start(std::shared_ptr<value::ClusterStats> stats, DisplayTask::Draw draw) {
  {
    std::lock_guard lock(mu_);
    // The record must exist before the display task does, because Display takes transfers_.back().
    transfers_.push_back(Transfer{Title(), std::move(stats), 0, std::nullopt});
  }
  display_ = std::make_unique<DisplayTask>(env_, std::move(draw));
}

void ProgressJSON::Stop(bool failed) {
  if (!display_) return;
  display_->Stop(failed);
  display_.reset();
}

void ProgressJSON::StartTransfer(Plan& plan, Source& source) {
  // Set before Start, as a drawing may read both as soon as the task runs.
  plan_ = &plan;
  source_ = &source;
  Start(env_.source_stats ? env_.source_stats(source) : nullptr,
        [this](bool complete, bool failed, bool) { return Display(complete, failed); });
}

void ProgressJSON::StopTransfer(bool failed) { Stop(failed); }

void ProgressJSON::Update() {
  if (display_) display_->Update();
}

base::Error ProgressJSON::Display(bool complete, bool failed) {
  if (final_dump_only_ && !complete && !failed) return {};
  base::Time now = env_.now();
  base::Duration elapsed = now.Sub(started_at_);
  double s = Seconds(elapsed);
  double n = total_transfers_;
  double i = current_transfer_;

  double overall = 0;
  if (total_transfers_ > 0 && current_transfer_ <= total_transfers_) overall = std::min(i / n * 100, 100.0);
  base::Time overall_eta;
  // The divisor is the total over the elapsed seconds: with i = 1, n = 3 and s = 2, (3 - 1) / (3 /
  // 2) is 1.33, added as 1 whole second.
  if (elapsed > base::kSecond) overall_eta = AddWholeSeconds(now, (n - i) / (n / s));

  auto units = progress_detail::ReadUnits(env_, plan_, source_);
  double total = static_cast<double>(units.total);
  double completed = static_cast<double>(units.completed);

  std::lock_guard lock(mu_);
  Transfer& c = transfers_.back();
  // A zero total or a count above it leaves the last percentage standing. The end time needs
  // completed above zero, or the rate would be zero.
  if (units.total > 0 && units.completed <= units.total) c.progress = std::min(completed / total * 100, 100.0);
  if (units.completed > 0 && elapsed > base::kSecond) c.eta = AddWholeSeconds(now, (total - completed) / (completed / s));

  // A successful end reports 100 for the whole line too, even for the first of three transfers; a
  // failed one falls through and writes the computed state.
  if (complete && !failed) {
    c.progress = 100;
    c.eta = now;
    return WriteLine(100, now);
  }
  if (total_transfers_ > 1) return WriteLine(std::min(overall + c.progress / n, 100.0), overall_eta);
  return WriteLine(c.progress, c.eta);
}

base::Error ProgressJSON::WriteLine(double progress, const std::optional<base::Time>& eta) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(id_);
  w.Key("current_transfer").Int(current_transfer_ + 1);
  w.Key("total_transfers").Int(total_transfers_);
  w.Key("transfers").BeginArray();
  for (const Transfer& t : transfers_) {
    w.BeginObject();
    w.Key("description").String(t.description);
    w.Key("stats");
    if (t.stats) {
      t.stats->MarshalJSON(w);
    } else {
      w.Null();
    }
    w.Key("progress").Double(t.progress);
    if (t.eta) w.Key("eta").Raw(t.eta->MarshalJSON());
    w.EndObject();
  }
  w.EndArray();
  w.Key("progress").Double(progress);
  if (eta) w.Key("eta").Raw(eta->MarshalJSON());
  w.EndObject();
  auto line = w.Finish();
  if (!line) return base::Wrap("failed to marshal JSON progress dump", line.error());
  *line += "\n";
  return env_.write(*line);
}

ProgressJSONRemove::ProgressJSONRemove(std::string id, ProgressEnv env)
    : ProgressJSON(std::move(id), false, std::move(env)) {}

void ProgressJSONRemove::StartTransfer(Plan&, Source&) {
  // Copied so that the statistics' clock holds no pointer to this reporter.
  auto now = env_.now;
  Start(value::NewClusterStats([now] { return now().UnixNano(); }),
        [this](bool complete, bool failed, bool) { return Display(complete, failed); });
}

void ProgressJSONRemove::StopTransfer(bool failed) {
  {
    // Marked before Stop so the final line shows 100, and unlocked before it because that drawing
    // takes mu_ itself.
    std::lock_guard lock(mu_);
    // A number that names no started transfer marks nothing rather than reaching past the list.
    if (current_transfer_ >= 0 && static_cast<size_t>(current_transfer_) < transfers_.size()) {
      Transfer& t = transfers_[static_cast<size_t>(current_transfer_)];
      (void)t.stats->MarkComplete();  // a second mark of the same record changes nothing
      t.progress = 100;
    }
  }
  Stop(failed);
}

base::Error ProgressJSONRemove::Display(bool complete, bool failed) {
  double progress = 0;
  if (total_transfers_ > 0) {
    double n = total_transfers_;
    progress = current_transfer_ / n * 100;
    // With current_transfer_ 1 of 4 the line shows 25 while running, 50 after success and still 25
    // after a failure.
    if (complete && !failed) progress += 100 / n;
    progress = std::min(progress, 100.0);
  }
  std::lock_guard lock(mu_);
  return WriteLine(progress, std::nullopt);
}

}  // namespace backup::plan
