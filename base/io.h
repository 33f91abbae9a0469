// Byte streams, as Go's io package: the end-of-stream conditions and the reader interface through
// which bodies and files are read in pieces.
//
// - ErrEOF is the normal end of a stream: a Read returns it, by itself, once nothing is left.
// - ErrUnexpectedEOF is a stream that ended before the bytes it promised (a body shorter than its
//   declared length, a connection closed mid-message). Both are compared by identity (base::Is),
//   so a wrapping layer keeps them recognisable.
//
// A Reader belongs to one owner at a time; implementations need not be safe for concurrent use.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace base {

inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

// What one Read gave: the bytes stored at the front of the buffer and, at the end of the stream or
// on a failure, an error. Both may be present: the bytes count even when an error follows them.
struct ReadResult {
  std::size_t n = 0;
  Error err{};
};

// io.Reader.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf.
  virtual ReadResult Read(std::span<char> buf) = 0;
};

// io.ReadCloser: a Reader over a resource that Close releases (a response body, a file).
class ReadCloser : public Reader {
 public:
  // Releases the stream; further reads fail. A second Close does nothing.
  virtual Error Close() = 0;
};

}  // namespace base
