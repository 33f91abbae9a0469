// A pull tokenizer of JSON text read from a stream in chunks, for the streaming row readers: it
// hands out delimiters, member names and scalar values one token at a time, or a whole value as
// its raw text, without reading more of the stream than the token or value needs (plus the rest of
// the current chunk). Commas and colons are checked and consumed between tokens; syntax errors
// carry a base::JsonSyntaxError with Go's wording and the offset in the stream.
//
// End of stream: a stream that ends cleanly (base::ErrEOF) before a value begins is base::ErrEOF;
// one that ends cleanly inside a value is base::ErrUnexpectedEOF (a number that the end of the
// stream closes counts as cut short unless it stands alone). Any other read failure is returned
// unchanged, and again on every later call.
//
// Limits: nesting deeper than kMaxDepth levels is a syntax error, so hostile input cannot exhaust
// the stack; a value is held whole only when it is asked for whole, and one token or value longer
// than its bound (kMaxValueBytes unless given) fails with an error naming the bound, so a peer
// that never closes a value cannot grow the buffer without end. White space between
// tokens is not held.
//
// Thread safety: one thread at a time. The stream must outlive the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quillon {

struct jsonToken {
  enum class Kind : char {
    Delim,    // text is one of { } [ ]
    String,   // text is the decoded string (a member name or a string value)
    Literal,  // text is a number, true, false or null as written
  };
  Kind kind = Kind::Delim;
  std::string text;
};

class jsonTokenizer {
 public:
  static constexpr std::size_t kChunkSize = 16384;
  static constexpr std::size_t kMaxDepth = 10000;
  // Three times the largest document the key-value service stores: far above any row or member
  // the services send.
  static constexpr std::size_t kMaxValueBytes = 64u << 20;

  explicit jsonTokenizer(base::Reader& stream, std::size_t chunkSize = kChunkSize,
                         std::size_t maxValueBytes = kMaxValueBytes);

  // The next token. Inside an object a string in name position is a member name.
  base::Result<jsonToken> Token();
  // The next value whole, as the exact bytes it has in the stream.
  base::Result<std::string> RawValue();
  // Whether the current array or object has another element: the next non-space byte exists
  // and is neither ']' nor '}'. A clean end of the stream answers false; a read failure is an
  // error.
  base::Result<bool> More();
  // Bytes consumed so far.
  int64_t Offset() const;

 private:
  enum class tokenState : char {
    TopValue,
    ArrayStart,
    ArrayValue,
    ArrayComma,
    ObjectStart,
    ObjectKey,
    ObjectColon,
    ObjectValue,
    ObjectComma,
  };

  void compact();
  base::Error fill();
  base::Error tooLong() const;
  base::Result<char> peek();
  base::Error prepareForValue();
  void afterValue();
  base::Error syntax(std::string msg, std::size_t at) const;
  base::Result<std::size_t> scanValue(std::size_t from);
  base::Result<std::size_t> scanString(std::size_t from);
  base::Result<std::size_t> scanNumber(std::size_t from, bool inContainer);
  base::Result<std::size_t> scanLiteral(std::size_t from);
  base::Result<bool> byteAt(std::size_t i, char& c);
  base::Result<int> at(std::size_t i);
  base::Error endError(base::Error err) const;
  base::Error tokenError(char c) const;
  bool valueAllowed() const;
  base::Result<std::string> decodeString(std::size_t end);

  base::Reader& stream;
  const std::size_t chunkSize;
  const std::size_t maxValueBytes;
  std::string buf;       // bytes read but not yet consumed start at pos
  std::size_t pos = 0;
  int64_t consumed = 0;  // bytes dropped from the front of buf
  base::Error readErr;   // the stream's end or failure, once met
  std::vector<tokenState> stack;
  tokenState state = tokenState::TopValue;
};

}  // namespace quillon
