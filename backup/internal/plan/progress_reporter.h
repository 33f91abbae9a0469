// The progress display of a transfer as the plan and the restore command drive it: the command
// sets the transfer's number, name and prefix, and the plan starts the display, asks for a redraw
// after every completed step and stops it once with the run's outcome.
//
// Thread safety: the plan calls it from its own task; an implementation that draws from a task of
// its own does its own locking (Update only asks for a redraw and must not block the plan).
#pragma once

#include <string_view>

namespace backup::plan {

class Plan;
class Source;

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;

  // The 0-based number of the transfer about to run.
  virtual void SetCurrentTransfer(int current) = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void SetPrefix(std::string_view prefix) = 0;
  virtual void SetTotalTransfers(int total) = 0;
  // Starts the display for this transfer; plan and source outlive StopTransfer.
  virtual void StartTransfer(Plan& plan, Source& source) = 0;
  // Draws the last state and ends the display.
  virtual void StopTransfer(bool failed) = 0;
  // Asks for a redraw.
  virtual void Update() = 0;
};

}  // namespace backup::plan
