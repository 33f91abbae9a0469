#include "backup/internal/utils/logging/setup/interceptor.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "backup/internal/utils/crash/crash.h"
#include "backup/internal/utils/logging/setup/stderr.h"
#include "base/gofmt.h"
#include "base/slog.h"
#include "plumelog/plumelog.h"

namespace backup::utils::logging::setup {
namespace {

constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05.000-07:00";

std::function<base::Error(std::string_view)> FileWriter(std::shared_ptr<LogFile> file) {
  return [file = std::move(file)](std::string_view data) { return file ? file->Write(data) : ErrInvalid; };
}

}  // namespace

Interceptor::Interceptor(std::shared_ptr<LogFile> file, bool tee_stdout, Clock clock)
    : file_(std::move(file)), writer_(FileWriter(file_)), clock_(clock ? std::move(clock) : Clock(base::Time::Now)) {
  if (tee_stdout) {
    writer_ = [out = base::slog::FdWriter(STDOUT_FILENO), to_file = std::move(writer_)](std::string_view data) {
      if (base::Error err = out(data)) return err;
      return to_file(data);
    };
  }
}

base::Result<size_t> Interceptor::Write(std::string_view data) {
  std::string line = clock_().Format(kTimeLayout);
  line += ' ';
  line += data;
  if (base::Error err = writer_(line)) return std::unexpected(err);
  return line.size();
}

base::Error Interceptor::Close() { return file_ ? file_->Close() : ErrInvalid; }

std::shared_ptr<Interceptor> NewInterceptor(std::shared_ptr<LogFile> file, bool tee_stdout) {
  auto interceptor = std::make_shared<Interceptor>(file, tee_stdout);

  plumelog::DisableColor();
  plumelog::DisableTime();
  // Write failures have nowhere to go: plumelog's output ignores them.
  plumelog::SetOutput([interceptor](std::string_view line) { (void)interceptor->Write(line); });

  if (file) {
    if (base::Result<int> fd = file->Dup()) {
      crash::SetCrashOutput(*fd);
    } else {
      plumelog::Warnf("Failed to set crash output to {}, {}", base::Quote(file->Name()), fd.error().Message());
    }
    SetStderr([file](std::string_view text) {
      base::Error err = file->Write(text);
      return base::Is(err, ErrClosed) ? base::slog::FdWriter(STDERR_FILENO)(text) : err;
    });
  }
  return interceptor;
}

}  // namespace backup::utils::logging::setup
