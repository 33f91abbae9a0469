#include "toolshed/orvelle/rest/line_splitter.h"

#include <fmt/format.h>

namespace toolshed::orvelle::rest {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";
}  // namespace

void LineSplitter::Feed(std::string_view bytes) {
  // What is left after the last line is at most one read's worth, so moving it costs no more
  // than reading it did.
  if (start_ > 0) {
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  pending_.append(bytes);
}

base::Result<std::optional<std::string_view>> LineSplitter::Next() {
  for (;;) {
    const std::size_t nl = pending_.find('\n', scanned_);
    const std::size_t end = nl == std::string::npos ? pending_.size() : nl;
    if (end - start_ > max_)
      return std::unexpected(
          base::Errorf("{}: more than {} bytes without a line feed", ErrStreamLineTooLong, max_));
    if (nl == std::string::npos) {
      scanned_ = pending_.size();
      return std::nullopt;
    }
    std::string_view line(pending_.data() + start_, nl - start_);
    start_ = scanned_ = nl + 1;
    const std::size_t first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  }
}

}  // namespace toolshed::orvelle::rest
