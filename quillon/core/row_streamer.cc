#include "quillon/core/row_streamer.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "quillon/core/json_tokenizer.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

base::Error shapeError(std::string_view text) { return base::Error::New(std::string(text)); }

// What is read of a body after the end of its object (white space, the end of a chunked body),
// so that the connection goes back for reuse; a longer remainder is left and the connection
// dropped with the body.
constexpr std::size_t kMaxRemainderBytes = 4096;

bool isDelim(const jsonToken& tok, char c) { return tok.kind == jsonToken::Kind::Delim && tok.text[0] == c; }

}  // namespace

rowStreamer::rowStreamer(base::Reader& stream, std::string rows)
    : decoder(std::make_unique<jsonTokenizer>(stream)), rowsAttrib(std::move(rows)) {}

rowStreamer::~rowStreamer() = default;

// Only a clean end of the body ends the object early; a failed read is an error, so that a
// broken answer never passes for one without rows or "errors".
base::Result<bool> rowStreamer::more() { return decoder->More(); }

// Reads member names and values while the object goes on, storing every member but the rows
// member; stops at the rows member when stopAtRows. Answers whether it stopped there.
base::Result<bool> rowStreamer::readMembers(bool stopAtRows) {
  for (;;) {
    base::Result<bool> m = more();
    if (!m) return std::unexpected(m.error());
    if (!*m) return false;
    base::Result<jsonToken> name = decoder->Token();
    if (!name) return std::unexpected(name.error());
    if (name->kind != jsonToken::Kind::String) return std::unexpected(shapeError(kErrPropertyName));
    if (stopAtRows && name->text == rowsAttrib) {
      base::Result<jsonToken> tok = decoder->Token();
      if (!tok) return std::unexpected(tok.error());
      if (tok->kind == jsonToken::Kind::Literal && tok->text == "null") continue;  // counts as absent
      if (!isDelim(*tok, '[')) return std::unexpected(shapeError(kErrOpeningBracket));
      return true;
    }
    base::Result<std::string> value = decoder->RawValue();
    if (!value) return std::unexpected(value.error());
    // The metadata is held whole, so many members may not add up past what one value may hold.
    attribBytes += name->text.size() + value->size();
    if (attribBytes > jsonTokenizer::kMaxValueBytes)
      return std::unexpected(base::Error::New(fmt::format(
          "metadata members longer than {} bytes in all, the most an answer may hold", jsonTokenizer::kMaxValueBytes)));
    attribs.insert_or_assign(std::move(name->text), std::move(*value));
  }
}

base::Error rowStreamer::begin() {
  if (state != rowStreamState::rowStreamStateStart) return shapeError(kErrBeginState);
  base::Result<jsonToken> tok = decoder->Token();
  if (!tok) return tok.error();
  if (!isDelim(*tok, '{')) return shapeError(kErrOpeningBrace);
  base::Result<bool> atRows = readMembers(true);
  if (!atRows) return atRows.error();
  // Without a rows member the answer simply has no rows.
  state = *atRows ? rowStreamState::rowStreamStateRows : rowStreamState::rowStreamStateEnd;
  return {};
}

base::Result<std::optional<std::string>> rowStreamer::readRow() {
  switch (state) {
    case rowStreamState::rowStreamStateStart: return std::unexpected(shapeError(kErrReadRowState));
    case rowStreamState::rowStreamStateRows: {
      base::Result<bool> m = more();
      if (!m) return std::unexpected(m.error());
      if (!*m) {
        state = rowStreamState::rowStreamStatePostRows;
        return std::nullopt;
      }
      base::Result<std::string> row = decoder->RawValue();
      if (!row) return std::unexpected(row.error());
      return std::move(*row);
    }
    default: return std::nullopt;
  }
}

base::Error rowStreamer::end() {
  switch (state) {
    case rowStreamState::rowStreamStateStart:
    case rowStreamState::rowStreamStateRows: return shapeError(kErrEndState);
    case rowStreamState::rowStreamStateEnd: return {};
    case rowStreamState::rowStreamStatePostRows: break;
  }
  base::Result<jsonToken> tok = decoder->Token();
  if (!tok) return tok.error();
  if (!isDelim(*tok, ']')) return shapeError(kErrEndingBracket);
  // A second member named like the rows member is metadata like any other.
  base::Result<bool> atRows = readMembers(false);
  if (!atRows) return atRows.error();
  // The closing brace and anything after it are left unread.
  state = rowStreamState::rowStreamStateEnd;
  return {};
}

base::Result<std::optional<std::string>> rowStreamer::NextRowBytes() { return readRow(); }

base::Result<std::string> rowStreamer::Finalize() {
  for (;;) {
    base::Result<std::optional<std::string>> row = readRow();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  if (base::Error err = end()) return std::unexpected(err);
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [name, value] : attribs) w.Key(name).Raw(value);
  w.EndObject();
  return w.Finish();
}

std::optional<std::string> rowStreamer::EarlyAttrib(std::string_view name) const {
  auto it = attribs.find(name);
  if (it == attribs.end()) return std::nullopt;
  return it->second;
}

base::Result<std::unique_ptr<rowStreamer>> newRowStreamer(base::Reader& stream, std::string rowsAttrib) {
  auto streamer = std::make_unique<rowStreamer>(stream, std::move(rowsAttrib));
  if (base::Error err = streamer->begin()) return std::unexpected(err);
  return streamer;
}

// The body as the row streamer reads it: each read under bodyLock, so that a Close from another
// thread never runs inside one.
class queryStreamer::lockedReader final : public base::Reader {
 public:
  explicit lockedReader(queryStreamer& owner) : qs(owner) {}
  base::ReadResult Read(std::span<char> buf) override {
    std::lock_guard guard(qs.bodyLock);
    return qs.body->Read(buf);
  }

 private:
  queryStreamer& qs;
};

queryStreamer::queryStreamer(std::unique_ptr<base::ReadCloser> b)
    : body(std::move(b)), reader(std::make_unique<lockedReader>(*this)) {}

queryStreamer::~queryStreamer() {
  // The row streamer reads through reader: it goes first.
  streamer.reset();
  bool open = false;
  {
    std::lock_guard guard(lock);
    open = stream;
  }
  if (open) closeBody();
}

void queryStreamer::closeBody() {
  std::lock_guard guard(bodyLock);
  if (base::Error closeErr = body->Close()) LogDebugf("failed to close the response body: {}", closeErr.Message());
}

void queryStreamer::finishWithError(base::Error e) {
  closeBody();
  {
    std::lock_guard guard(lock);
    err = std::move(e);
    stream = false;
  }
  streamer.reset();
}

void queryStreamer::drainBody() {
  std::array<char, 512> buf;
  std::size_t left = kMaxRemainderBytes;
  std::lock_guard guard(bodyLock);
  while (left > 0) {
    base::ReadResult r = body->Read(std::span<char>(buf.data(), std::min(buf.size(), left)));
    // The end of the body, or a failure that costs the connection and nothing else: the answer
    // is complete.
    if (r.err) return;
    left -= std::min(left, r.n);
  }
}

void queryStreamer::finishWithoutError() {
  base::Result<std::string> meta = streamer->Finalize();
  if (!meta) return finishWithError(meta.error());
  streamer.reset();
  drainBody();
  closeBody();
  {
    std::lock_guard guard(lock);
    stream = false;
  }
  metaDataBytes = std::move(*meta);
}

std::optional<std::string> queryStreamer::NextRow() {
  if (!streamer) return std::nullopt;
  {
    // Closed by Close: rows already read ahead in the tokenizer's chunk are not handed out.
    std::lock_guard guard(lock);
    if (!stream) return std::nullopt;
  }
  base::Result<std::optional<std::string>> row = streamer->NextRowBytes();
  if (!row) {
    finishWithError(row.error());
    return std::nullopt;
  }
  if (*row) return std::move(*row);
  finishWithoutError();
  return std::nullopt;
}

base::Error queryStreamer::Err() const {
  std::lock_guard guard(lock);
  return err;
}

base::Error queryStreamer::Close() {
  {
    std::lock_guard guard(lock);
    if (err) return err;
    if (!stream) return {};
    stream = false;
  }
  std::lock_guard guard(bodyLock);
  return body->Close();
}

base::Result<std::string> queryStreamer::One() {
  std::optional<std::string> first = NextRow();
  if (first) {
    while (NextRow()) {
    }
  }
  if (base::Error e = Err()) return std::unexpected(e);
  if (!first) return std::unexpected(shapeError(kErrNoRows));
  return std::move(*first);
}

base::Result<std::string> queryStreamer::MetaData() const {
  if (streamer) return std::unexpected(shapeError(kErrMetaDataNotClosed));
  if (!metaDataBytes) return std::unexpected(shapeError(kErrMetaDataUnavailable));
  return *metaDataBytes;
}

std::optional<std::string> queryStreamer::EarlyMetadata(std::string_view name) const {
  auto it = earlyAttribs.find(name);
  if (it == earlyAttribs.end()) return std::nullopt;
  return it->second;
}

base::Result<std::unique_ptr<queryStreamer>> newQueryStreamer(std::unique_ptr<base::ReadCloser> body,
                                                              std::string rowsAttrib) {
  if (!body) return std::unexpected(base::Error::New("no response body"));
  std::unique_ptr<queryStreamer> qs(new queryStreamer(std::move(body)));
  base::Result<std::unique_ptr<rowStreamer>> rs = newRowStreamer(*qs->reader, std::move(rowsAttrib));
  if (!rs) {
    qs->closeBody();
    qs->stream = false;
    return std::unexpected(rs.error());
  }
  // Every member read so far came before the rows; kept apart so they outlive the row streamer.
  qs->earlyAttribs = (*rs)->Attribs();
  qs->streamer = std::move(*rs);
  return qs;
}

releasingRows::releasingRows(std::unique_ptr<queryStreamer> s, base::CancelFunc release)
    : streamer(std::move(s)), releaseFn(std::move(release)) {}

releasingRows::~releasingRows() { release(); }

void releasingRows::release() {
  if (releaseFn) releaseFn();
}

std::optional<std::string> releasingRows::NextRow() {
  std::optional<std::string> row = streamer->NextRow();
  if (!row) release();
  return row;
}

base::Error releasingRows::Close() {
  base::Error err = streamer->Close();
  release();
  return err;
}

}  // namespace quillon
