// Streaming row readers over the JSON answers of the query, analytics, search and view services.
//
// Such an answer is one JSON object: one member (the rows member: "results", "hits" or "rows")
// holds an array of rows, the other members carry metadata, some before the rows and some after.
// The readers hand the rows out one at a time while the body is still arriving, so a large result
// is never held whole: at most one chunk of the body and the row being read are in memory.
//
// - rowStreamer: the incremental reader of one such object over a byte stream, through the states
//   start, rows, post-rows and end. Rows and members are handed out as their raw JSON text.
// - queryStreamer: the row reader that the service components give their callers. It owns the
//   response body, closes it when the rows end or at the first error, keeps that error for good
//   and, once the rows were read to their end, the metadata: every member but the rows, sorted by
//   name, each value compact and written as base's JSON writer writes raw JSON (< > & U+2028 and
//   U+2029 escaped inside strings).
//
// The end of the rows: once the object is read, what follows it is read too (up to a bound), so
// that the HTTP connection is reused rather than dropped with the body.
//
// Where the body ends: a body that ends cleanly (its reader answers base::ErrEOF) before the rows
// member, or between members after the rows, is an answer without more members: no error. A body
// whose read fails (a dropped connection, a chunked body cut short, a declared length not reached:
// any error other than ErrEOF) fails the streamer with that error, wherever it happens, so a broken
// answer never reads as a complete one with rows or "errors" missing. A body that ends, cleanly or
// not, inside a member or inside the rows is an error as well.
//
// Size: a row or member longer than jsonTokenizer::kMaxValueBytes, or members adding up past it,
// fail the streamer with an error naming that bound.
//
// Shape errors are plain errors with fixed texts (the kErr... texts below); syntax errors carry a
// base::JsonSyntaxError.
//
// Thread safety: the rows are read by one caller at a time (NextRow, One, MetaData and
// EarlyMetadata take no lock). Err and Close may be called from another thread while rows are
// being read; the body is read and closed under one lock, so such a Close waits for the body read
// in progress to return (the request's context and deadline bound that read).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace quillon {

class jsonTokenizer;

enum class rowStreamState : int {
  rowStreamStateStart = 0,
  rowStreamStateRows = 1,
  rowStreamStatePostRows = 2,
  rowStreamStateEnd = 3,
};

// The shape errors' texts.
inline constexpr std::string_view kErrBeginState = "unexpected parsing state during begin";
inline constexpr std::string_view kErrReadRowState = "unexpected parsing state during readRow";
inline constexpr std::string_view kErrEndState = "unexpected parsing state during end";
inline constexpr std::string_view kErrOpeningBrace = "expected an opening brace for the result";
inline constexpr std::string_view kErrPropertyName = "expected an object property name";
inline constexpr std::string_view kErrOpeningBracket = "expected an opening bracket for the rows";
inline constexpr std::string_view kErrEndingBracket = "expected an ending bracket for the rows";
inline constexpr std::string_view kErrNoRows = "no rows available";
inline constexpr std::string_view kErrMetaDataNotClosed = "the result must be closed before accessing the meta-data";
inline constexpr std::string_view kErrMetaDataUnavailable =
    "an error occurred during querying which has made the meta-data unavailable";

// Reads one answer object from a stream it does not own. Used by one thread at a time.
class rowStreamer {
 public:
  // Use newRowStreamer.
  rowStreamer(base::Reader& stream, std::string rowsAttrib);
  ~rowStreamer();
  rowStreamer(const rowStreamer&) = delete;
  rowStreamer& operator=(const rowStreamer&) = delete;

  // The next row's raw JSON text (of any JSON type, as it stood in the body); none once the rows
  // ended (or when the answer has none); or the error met.
  base::Result<std::optional<std::string>> NextRowBytes();
  // Reads and discards the rows left, then the members after the rows, and returns the metadata
  // object; or the first error met.
  base::Result<std::string> Finalize();
  // The raw JSON text of a member read so far (the rows member excepted); none when absent.
  std::optional<std::string> EarlyAttrib(std::string_view name) const;
  // Every member read so far but the rows, by name (a later member replaces an earlier one).
  const std::map<std::string, std::string, std::less<>>& Attribs() const { return attribs; }
  rowStreamState State() const { return state; }

 private:
  friend base::Result<std::unique_ptr<rowStreamer>> newRowStreamer(base::Reader& stream, std::string rowsAttrib);

  base::Error begin();
  base::Result<std::optional<std::string>> readRow();
  base::Error end();
  base::Result<bool> more();
  base::Result<bool> readMembers(bool stopAtRows);

  std::unique_ptr<jsonTokenizer> decoder;
  const std::string rowsAttrib;
  std::map<std::string, std::string, std::less<>> attribs;
  std::size_t attribBytes = 0;  // names and values of every member read, replaced ones included
  rowStreamState state = rowStreamState::rowStreamStateStart;
};

// Makes the row streamer in state start and reads the members before the rows: it is then in state
// rows, or in state end when the object has no rows. Fails with a shape, syntax or read error.
// stream must outlive the streamer.
base::Result<std::unique_ptr<rowStreamer>> newRowStreamer(base::Reader& stream, std::string rowsAttrib);

// The row reader over a response body. The body is closed when the rows end, at the first error,
// by Close, or at the latest when the streamer is destroyed.
class queryStreamer {
 public:
  ~queryStreamer();
  queryStreamer(const queryStreamer&) = delete;
  queryStreamer& operator=(const queryStreamer&) = delete;

  // The next row's raw JSON text; none at the end, after an error or after Close (Err tells which).
  std::optional<std::string> NextRow();
  // The first error met while reading (nil when none).
  base::Error Err() const;
  // The error met when there is one; else closes the body and returns the close result (nil when
  // the rows had already ended). Does not make the metadata available.
  base::Error Close();
  // The first row, reading past the rest; the error met, or "no rows available".
  base::Result<std::string> One();
  // The metadata once NextRow has answered none without error; "the result must be closed before
  // accessing the meta-data" before that (also after Close), "an error occurred during querying
  // which has made the meta-data unavailable" after an error.
  base::Result<std::string> MetaData() const;
  // The raw JSON text of a member that came before the rows; none when absent. Kept after the
  // rows ended too.
  std::optional<std::string> EarlyMetadata(std::string_view name) const;

 private:
  friend base::Result<std::unique_ptr<queryStreamer>> newQueryStreamer(std::unique_ptr<base::ReadCloser> body,
                                                                       std::string rowsAttrib);
  explicit queryStreamer(std::unique_ptr<base::ReadCloser> body);

  void finishWithoutError();
  void finishWithError(base::Error err);
  // Reads what follows the object, up to a bound, so that the body ends and its connection is
  // kept for the next request.
  void drainBody();
  void closeBody();

  // The body lives as long as the streamer, so that a Close from another thread never races its
  // destruction; bodyLock serialises its reads and its Close, since a body is not thread-safe.
  // bodyLock and lock are never held together.
  std::unique_ptr<base::ReadCloser> body;
  std::mutex bodyLock;
  class lockedReader;
  std::unique_ptr<lockedReader> reader;  // what the row streamer reads: body under bodyLock

  mutable std::mutex lock;  // guards err and stream
  base::Error err;
  bool stream = true;  // the body is still open

  std::unique_ptr<rowStreamer> streamer;  // null once the rows ended, with or without error
  std::map<std::string, std::string, std::less<>> earlyAttribs;
  std::optional<std::string> metaDataBytes;
};

// Takes the body and reads the members before the rows. On failure the body is closed (a close
// failure is ignored) and the row streamer's error returned.
base::Result<std::unique_ptr<queryStreamer>> newQueryStreamer(std::unique_ptr<base::ReadCloser> body,
                                                              std::string rowsAttrib);

// The rows of a service's answer together with the release of its request: the request's context
// ends when the rows end, on Close, or when this goes (the streamer then closes the body too), so
// an abandoned reader still gives the connection back. The service readers hold one each.
class releasingRows {
 public:
  releasingRows(std::unique_ptr<queryStreamer> streamer, base::CancelFunc release);
  ~releasingRows();
  releasingRows(const releasingRows&) = delete;
  releasingRows& operator=(const releasingRows&) = delete;

  std::optional<std::string> NextRow();
  base::Result<std::string> MetaData() const { return streamer->MetaData(); }
  base::Error Close();
  const queryStreamer& Streamer() const { return *streamer; }

 private:
  void release();

  std::unique_ptr<queryStreamer> streamer;
  base::CancelFunc releaseFn;  // ends the request's context; may run more than once
};

}  // namespace quillon
