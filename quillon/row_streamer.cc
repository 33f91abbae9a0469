/*
 * Defines the row and query streamers, whose fallible calls all report one shared error, while
 * their optional results are empty. Constructing either directly succeeds, but both factory
 * functions return the error instead of an object.
 */
#include "quillon/row_streamer.h"

#include <utility>

#include "quillon/json_tokenizer.h"

namespace quillon {

namespace {
base::Error notYet() { return base::Error::New("not implemented"); }
}  // namespace

// The stream is taken by reference and stays the caller's, which differs from queryStreamer, whose
// body is owned.
rowStreamer::rowStreamer(base::Reader& stream, std::string rows)
    : decoder(std::make_unique<jsonTokenizer>(stream)), rowsAttrib(std::move(rows)) {}
rowStreamer::~rowStreamer() = default;

base::Result<std::optional<std::string>> rowStreamer::NextRowBytes() { return std::unexpected(notYet()); }
base::Result<std::string> rowStreamer::Finalize() { return std::unexpected(notYet()); }
std::optional<std::string> rowStreamer::EarlyAttrib(std::string_view) const { return std::nullopt; }

base::Result<std::unique_ptr<rowStreamer>> newRowStreamer(base::Reader&, std::string) {
  return std::unexpected(notYet());
}

class queryStreamer::lockedReader {};

queryStreamer::queryStreamer(std::unique_ptr<base::ReadCloser> b) : body(std::move(b)) {}
queryStreamer::~queryStreamer() = default;

// A loop over rows ends at once, and Err then tells the caller that this was a failure and not an
// empty result.
std::optional<std::string> queryStreamer::NextRow() { return std::nullopt; }
base::Error queryStreamer::Err() const { return notYet(); }
base::Error queryStreamer::Close() { return notYet(); }
base::Result<std::string> queryStreamer::One() { return std::unexpected(notYet()); }
base::Result<std::string> queryStreamer::MetaData() const { return std::unexpected(notYet()); }
std::optional<std::string> queryStreamer::EarlyMetadata(std::string_view) const { return std::nullopt; }

base::Result<std::unique_ptr<queryStreamer>> newQueryStreamer(std::unique_ptr<base::ReadCloser> body, std::string) {
  // The body was handed over by the caller, so it is closed before the failure is returned; a null
  // body is accepted.
  if (body) body->Close();
  return std::unexpected(notYet());
}

}  // namespace quillon
