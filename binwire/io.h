// Byte streams as binwire reads and writes packets: a reader and a writer that report how many
// bytes they moved together with an error, as stream I/O does, and ReadFull.
//
// A Reader fills a prefix of the span it is given and returns how many bytes it put there; it
// returns at least one byte or an error (ErrEOF at the end of the stream). A Writer writes a
// prefix of its data and returns an error whenever it wrote less than all of it.
// The functions keep no state; the streams' thread safety is their owners' business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace binwire {

inline const base::Error ErrEOF = base::Error::New("EOF");
// The stream ended inside something that had already begun.
inline const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

struct IoResult {
  size_t n = 0;
  base::Error err;
};

using Reader = std::function<IoResult(std::span<uint8_t>)>;
using Writer = std::function<IoResult(std::span<const uint8_t>)>;

// Reads exactly buf.size() bytes. Errors: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some, else the reader's own error. An error that comes
// with the last missing bytes is dropped. An empty buf reads nothing.
IoResult ReadFull(const Reader& r, std::span<uint8_t> buf);

}  // namespace binwire
