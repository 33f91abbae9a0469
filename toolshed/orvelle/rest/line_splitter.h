// LineSplitter: cuts the body of a streamed response into the lines the stream hands out, each up
// to its line feed and trimmed of white space at both ends, empty lines skipped.
//
// Every byte is searched for a line feed once, whatever the sizes of the reads, and a line may
// hold at most a fixed number of bytes: a peer that never ends its line cannot make the reader
// hold more than that, nor spend more than linear time on it.
//
// Thread safety: a plain value for one owner (a stream's reading task).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace toolshed::orvelle::rest {

// The longest line a stream may send. The largest configuration a cluster streams (a bucket's map
// of 1024 vBuckets over many nodes) is a few MiB; this leaves ample room above it.
inline constexpr std::size_t kMaxStreamLineLength = 16u << 20;

// A line ran past the limit, with or without its line feed.
inline const base::Error ErrStreamLineTooLong = base::Error::New("stream line too long");

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_length = kMaxStreamLineLength) : max_(max_line_length) {}

  // Takes the next bytes of the body; lines handed out before stay valid only until this call.
  void Feed(std::string_view bytes);
  // The next whole non-empty line, trimmed, or nothing when no further line is complete. A line of
  // more than the limit's bytes (its line feed not counted) is ErrStreamLineTooLong, and so is
  // every later call.
  base::Result<std::optional<std::string_view>> Next();

 private:
  std::string pending_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // the bytes from start_ up to here hold no line feed
  std::size_t max_;
};

}  // namespace toolshed::orvelle::rest
