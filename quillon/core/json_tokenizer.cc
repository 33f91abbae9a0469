/*
 * Reads JSON from a byte stream on demand and returns it token by token or as raw value text.
 * Bytes enter buf through fill, the scan functions find where a value ends by index without
 * consuming it, and then Token or RawValue cuts out the text and moves pos past it. The state
 * member says what may come next in the innermost open container, and stack keeps the states of
 * the containers around it. Both entry points first drop spent bytes, which is only possible while
 * no index into buf is in use. They share pos, state and stack, so a caller may mix them, for
 * example Token for a member name and RawValue for its value.
 */
#include "quillon/core/json_tokenizer.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace quillon {

namespace {

// A stream that keeps answering nothing would otherwise spin for ever.
constexpr int kMaxEmptyReads = 100;
const base::Error ErrNoProgress = base::Error::New("multiple Read calls return no data or error");

// Just the four bytes JSON allows as white space; std::isspace would also accept vertical tab and
// form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offending byte as Go's scanner quotes it in its messages.
std::string quoteChar(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  // Where char is signed, bytes from 0x80 up are negative and would pass the control character
  // test below, so the comparison is made unsigned.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) return fmt::format("'\\x{:02x}'", u);
  if (u >= 0x80) return fmt::format("'\\u{:04x}'", u);
  return fmt::format("'{}'", c);
}

}  // namespace

// A chunk of 0 would hand the stream an empty span on each read, and fill would give up with
// ErrNoProgress, so the size is raised to at least 1.
jsonTokenizer::jsonTokenizer(base::Reader& s, std::size_t chunk, std::size_t maxValue)
    : stream(s), chunkSize(std::max<std::size_t>(chunk, 1)), maxValueBytes(maxValue) {}

// Stays the same across compact, which moves the same count from pos to consumed. White space
// skipped by peek counts as consumed, so More can advance it too.
int64_t jsonTokenizer::Offset() const { return consumed + static_cast<int64_t>(pos); }

// `at` is an index into buf, not a stream offset. The 1 makes the reported offset include the
// offending byte: a bad first byte of the stream is reported at offset 1.
base::Error jsonTokenizer::syntax(std::string msg, std::size_t at) const {
  return base::Error::From(base::JsonSyntaxError{std::move(msg), consumed + static_cast<int64_t>(at) + 1});
}

// Drops the consumed bytes once they make up a chunk (or all of buf), so buf holds the value being
// read and at most a chunk more. Only called between tokens: scans index into buf from its start.
void jsonTokenizer::compact() {
  // With a chunk of 16384 and pos at 100 of 5000 buffered bytes nothing moves; erasing after each
  // small token would shift the rest of the buffer every time.
  if (pos == 0 || (pos < chunkSize && pos < buf.size())) return;
  buf.erase(0, pos);
  consumed += static_cast<int64_t>(pos);
  pos = 0;
}

// Appends the next chunk of the stream to buf. Once the stream has ended or failed, that error.
// Bytes from pos on belong to the token or value being read, which may not outgrow its bound.
base::Error jsonTokenizer::fill() {
  // Once set, readErr stops further reads, so a stream that has ended or failed is not touched
  // again.
  if (readErr) return readErr;
  // Tested before the read, so the unconsumed bytes can still exceed the bound by up to one chunk.
  // That is why Token and RawValue measure the finished value again.
  if (buf.size() - pos > maxValueBytes) return tooLong();
  const std::size_t old = buf.size();
  for (int empty = 0;;) {
    // Growing may move buf to new memory; code that can reach this must keep indexes, not pointers
    // or views.
    buf.resize(old + chunkSize);
    base::ReadResult r = stream.Read(std::span<char>(buf.data() + old, chunkSize));
    // A count larger than the span would make the resize below expose bytes that were never read.
    const std::size_t n = std::min(r.n, chunkSize);
    buf.resize(old + n);
    // A read may deliver bytes together with an error. The bytes are handed out first and the
    // error is kept for the next call that needs more.
    if (r.err) readErr = r.err;
    if (n > 0) return {};
    if (r.err) return r.err;
    if (++empty >= kMaxEmptyReads) {
      readErr = ErrNoProgress;
      return readErr;
    }
  }
}

// The bound's error. The value is not consumed, so a later call meets it again.
base::Error jsonTokenizer::tooLong() const {
  return base::Error::New(
      fmt::format("a JSON value longer than {} bytes, the most one row or member may hold", maxValueBytes));
}

// Whether byte i of buf exists, reading more as needed: false at a clean end of the stream.
base::Result<bool> jsonTokenizer::byteAt(std::size_t i, char& c) {
  // A loop because one read may add fewer bytes than are needed to reach i.
  while (i >= buf.size()) {
    if (base::Error err = fill()) {
      if (base::Is(err, base::ErrEOF)) return false;
      return std::unexpected(err);
    }
  }
  c = buf[i];
  return true;
}

// The next non-space byte, not consumed; the stream's end or failure as an error.
base::Result<char> jsonTokenizer::peek() {
  // This can reset pos to 0, so callers must take pos after the call, not before. The byte is
  // returned by value and stays valid when buf later grows.
  for (;;) {
    while (pos < buf.size() && isSpace(buf[pos])) ++pos;
    if (pos < buf.size()) return buf[pos];
    // All of buf is consumed: drop it, so that white space is not held.
    consumed += static_cast<int64_t>(pos);
    buf.clear();
    pos = 0;
    if (base::Error err = fill()) return std::unexpected(err);
  }
}

// Looks at the next byte only and checks no separator. For "[1,]" it answers true after the 1,
// because a comma follows, and the next Token then fails at the bracket.
base::Result<bool> jsonTokenizer::More() {
  base::Result<char> c = peek();
  if (!c) {
    if (base::Is(c.error(), base::ErrEOF)) return false;
    return std::unexpected(c.error());
  }
  return *c != ']' && *c != '}';
}

// Moves the state past a finished value. TopValue stays as it is, so several values may follow one
// another at the top level of the stream.
void jsonTokenizer::afterValue() {
  switch (state) {
    case tokenState::ArrayStart:
    case tokenState::ArrayValue: state = tokenState::ArrayComma; break;
    case tokenState::ObjectValue: state = tokenState::ObjectComma; break;
    default: break;
  }
}

// Consumes the comma or colon that must come before a value here; then fails unless a value may
// start.
base::Error jsonTokenizer::prepareForValue() {
  // Does for RawValue what Token does in its own loop. Position and state advance together, so if
  // the value after the separator fails, a later call does not look for the separator again.
  if (state == tokenState::ArrayComma || state == tokenState::ObjectColon) {
    base::Result<char> c = peek();
    if (!c) return c.error();
    const bool comma = state == tokenState::ArrayComma;
    if (*c != (comma ? ',' : ':')) {
      return syntax(fmt::format("invalid character {} {}", quoteChar(*c), comma ? "after array element" : "after object key"),
                    pos);
    }
    ++pos;
    state = comma ? tokenState::ArrayValue : tokenState::ObjectValue;
  }
  switch (state) {
    case tokenState::TopValue:
    case tokenState::ArrayStart:
    case tokenState::ArrayValue:
    case tokenState::ObjectValue: return {};
    // Reached where a member name or the comma between members is due: the caller must take the
    // name with Token before asking for the raw value.
    default: return syntax("not at beginning of value", pos);
  }
}

// Takes the index of the opening quote and returns the index just past the closing one, leaving
// pos alone. It checks escapes but decodes nothing. For the five bytes "a\n" with a two-byte
// escape, i stops at the backslash (2), accepts the n (3), meets the quote (4) and returns 5.
base::Result<std::size_t> jsonTokenizer::scanString(std::size_t from) {
  // The next byte of the string: the stream ending first cuts the string short.
  auto next = [&](std::size_t i) -> base::Result<char> {
    base::Result<int> c = at(i);
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(base::ErrUnexpectedEOF);
    return static_cast<char>(*c);
  };
  for (std::size_t i = from + 1;; ++i) {
    // Plain bytes are the bulk of a string: step over those already read in one go.
    while (i < buf.size() && buf[i] != '"' && buf[i] != '\\' && static_cast<unsigned char>(buf[i]) >= 0x20) ++i;
    base::Result<char> c = next(i);
    if (!c) return std::unexpected(c.error());
    if (*c == '"') return i + 1;
    if (static_cast<unsigned char>(*c) < 0x20) {
      return std::unexpected(syntax(fmt::format("invalid character {} in string literal", quoteChar(*c)), i));
    }
    // A plain byte gets here when the fast loop ran out of buffer and next() had to read more; the
    // scan then goes on with the new bytes.
    if (*c != '\\') continue;
    c = next(++i);
    if (!c) return std::unexpected(c.error());
    if (*c == 'u') {
      for (int k = 0; k < 4; ++k) {
        c = next(++i);
        if (!c) return std::unexpected(c.error());
        if (!isHex(*c)) {
          return std::unexpected(
              syntax(fmt::format("invalid character {} in \\u hexadecimal character escape", quoteChar(*c)), i));
        }
      }
    } else if (std::string_view("\"\\/bfnrt").find(*c) == std::string_view::npos) {
      return std::unexpected(syntax(fmt::format("invalid character {} in string escape code", quoteChar(*c)), i));
    }
  }
}

// One step of a scan: the byte at i, -1 at a clean end of the stream, or the stream's failure.
base::Result<int> jsonTokenizer::at(std::size_t i) {
  // The cast to unsigned char keeps a 0xFF byte, which becomes 255, distinct from the -1 that
  // marks the end.
  char c = 0;
  base::Result<bool> ok = byteAt(i, c);
  if (!ok) return std::unexpected(ok.error());
  return *ok ? static_cast<int>(static_cast<unsigned char>(c)) : -1;
}

// Requires the byte at `from` to be in buf already, as scanValue ensures, so the first at() cannot
// fail. From there on c holds the byte at i: need() checks it without stepping, digits() stops on
// the first non-digit, and each following test looks at c without fetching again.
base::Result<std::size_t> jsonTokenizer::scanNumber(std::size_t from, bool inContainer) {
  std::size_t i = from;
  base::Result<int> c = at(i);
  // A byte that must be there: the stream ending first cuts the number short.
  auto need = [&](std::string_view where) -> base::Error {
    c = at(i);
    if (!c) return c.error();
    if (*c < 0) return base::ErrUnexpectedEOF;
    if (!isDigit(static_cast<char>(*c))) {
      return syntax(fmt::format("invalid character {} {}", quoteChar(static_cast<char>(*c)), where), i);
    }
    return {};
  };
  auto digits = [&]() -> base::Error {
    for (;;) {
      c = at(i);
      if (!c) return c.error();
      if (*c < 0 || !isDigit(static_cast<char>(*c))) return {};
      ++i;
    }
  };
  // Only a number standing alone may end with the stream: inside a container the stream could
  // have cut it short ("12" of "1234").
  auto ended = [&]() -> base::Result<std::size_t> {
    // inContainer covers containers opened within the current scan, stack those opened earlier by
    // Token; either one makes the end of the stream an error.
    if (*c < 0 && (inContainer || !stack.empty())) return std::unexpected(base::ErrUnexpectedEOF);
    return i;
  };
  if (*c == '-') ++i;
  if (base::Error err = need("in numeric literal")) return std::unexpected(err);
  // A leading 0 is complete by itself. In "[012]" the number ends after the 0, and the 1 is then
  // rejected as a character after an array element.
  if (*c == '0') {
    ++i;
    c = at(i);
    if (!c) return std::unexpected(c.error());
  } else if (base::Error err = digits()) {
    return std::unexpected(err);
  }
  if (*c == '.') {
    ++i;
    if (base::Error err = need("after decimal point in numeric literal")) return std::unexpected(err);
    if (base::Error err = digits()) return std::unexpected(err);
  }
  if (*c == 'e' || *c == 'E') {
    ++i;
    c = at(i);
    if (!c) return std::unexpected(c.error());
    if (*c == '+' || *c == '-') ++i;
    if (base::Error err = need("in exponent of numeric literal")) return std::unexpected(err);
    if (base::Error err = digits()) return std::unexpected(err);
  }
  return ended();
}

// The caller has already seen t, f or n at `from`. The byte after the word is not examined: in
// "[truex]" the x is rejected by whatever reads on from there.
base::Result<std::size_t> jsonTokenizer::scanLiteral(std::size_t from) {
  const char first = buf[from];
  const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
  for (std::size_t k = 1; k < word.size(); ++k) {
    base::Result<int> c = at(from + k);
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(base::ErrUnexpectedEOF);
    if (*c != word[k]) {
      return std::unexpected(syntax(fmt::format("invalid character {} in literal {} (expecting '{}')",
                                                quoteChar(static_cast<char>(*c)), word, word[k]),
                                    from + k));
    }
  }
  return from + word.size();
}

// The end of the value that starts at buf[from] (a non-space byte), checked as Go's scanner
// checks it, without recursion.
base::Result<std::size_t> jsonTokenizer::scanValue(std::size_t from) {
  // ValueOrClose and KeyOrClose hold only right after an opening bracket; after a comma it is
  // Value or Key, so "[1,]" and a trailing comma in an object are refused. In the switch below,
  // `continue` means the value is still going on, while `break` means one has just ended at i.
  enum class expect : char { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };
  std::vector<char> open;  // '[' or '{' for each container not yet closed
  expect next = expect::Value;
  std::size_t i = from;
  for (;;) {
    base::Result<int> ci = at(i);
    if (!ci) return std::unexpected(ci.error());
    if (*ci < 0) return std::unexpected(base::ErrUnexpectedEOF);
    const char c = static_cast<char>(*ci);
    if (isSpace(c)) {
      ++i;
      continue;
    }
    auto fail = [&](std::string_view where) {
      return std::unexpected(syntax(fmt::format("invalid character {} {}", quoteChar(c), where), i));
    };
    if ((next == expect::ValueOrClose && c == ']') || (next == expect::KeyOrClose && c == '}')) {
      open.pop_back();  // an empty container
      ++i;
    } else {
      switch (next) {
        case expect::ValueOrClose:
        case expect::Value: {
          if (c == '{' || c == '[') {
            // Counts containers opened by Token as well as those in this scan, so the limit holds
            // for the whole nesting however the calls are mixed.
            if (open.size() + stack.size() >= kMaxDepth) return std::unexpected(syntax("exceeded max depth", i));
            open.push_back(c);
            next = c == '{' ? expect::KeyOrClose : expect::ValueOrClose;
            ++i;
            continue;
          }
          base::Result<std::size_t> end = c == '"'                           ? scanString(i)
                                          : c == '-' || isDigit(c)           ? scanNumber(i, !open.empty())
                                          : c == 't' || c == 'f' || c == 'n' ? scanLiteral(i)
                                                                             : fail("looking for beginning of value");
          if (!end) return end;
          i = *end;
          break;
        }
        case expect::KeyOrClose:
        case expect::Key: {
          if (c != '"') return fail("looking for beginning of object key string");
          base::Result<std::size_t> end = scanString(i);
          if (!end) return end;
          i = *end;
          next = expect::Colon;
          continue;
        }
        case expect::Colon:
          if (c != ':') return fail("after object key");
          ++i;
          next = expect::Value;
          continue;
        case expect::CommaOrClose: {
          const bool array = open.back() == '[';
          if (c == ',') {
            next = array ? expect::Value : expect::Key;
            ++i;
            continue;
          }
          if (c != (array ? ']' : '}')) return fail(array ? "after array element" : "after object key:value pair");
          open.pop_back();
          ++i;
          break;
        }
      }
    }
    // A value ended at i.
    if (open.empty()) return i;
    // For {"a":[1]} the scan gets here after the 1 and after the inner bracket; the final brace
    // empties `open` and the result is 9, the length of the text.
    next = expect::CommaOrClose;
  }
}

// The scans already turn an end inside a value into ErrUnexpectedEOF. This handles an end met by
// peek between tokens, where only the state tells a finished stream from an unclosed container.
base::Error jsonTokenizer::endError(base::Error err) const {
  if (!base::Is(err, base::ErrEOF)) return err;
  return state == tokenState::TopValue && stack.empty() ? base::ErrEOF : base::ErrUnexpectedEOF;
}

// Words the error by what the state expected. The byte is not consumed, so calling Token again
// reports the same error at the same offset.
base::Error jsonTokenizer::tokenError(char c) const {
  std::string_view where;
  switch (state) {
    case tokenState::ArrayComma: where = "after array element"; break;
    case tokenState::ObjectStart:
    case tokenState::ObjectKey: where = "looking for beginning of object key string"; break;
    case tokenState::ObjectColon: where = "after object key"; break;
    case tokenState::ObjectComma: where = "after object key:value pair"; break;
    default: where = "looking for beginning of value"; break;
  }
  return syntax(fmt::format("invalid character {} {}", quoteChar(c), where), pos);
}

// ArrayStart and ArrayValue both accept a value but stay separate states because a closing bracket
// is allowed only in the first, not after a comma.
bool jsonTokenizer::valueAllowed() const {
  return state == tokenState::TopValue || state == tokenState::ArrayStart || state == tokenState::ArrayValue ||
         state == tokenState::ObjectValue;
}

// `end` comes from a scan that began at pos, so the slice includes both quotes. pos moves only if
// decoding succeeds.
base::Result<std::string> jsonTokenizer::decodeString(std::size_t end) {
  std::string out;
  if (!base::detail::UnquoteJson(std::string_view(buf).substr(pos, end - pos), out)) {
    return std::unexpected(syntax("invalid string literal", pos));
  }
  pos = end;
  return out;
}

base::Result<jsonToken> jsonTokenizer::Token() {
  compact();
  for (;;) {
    base::Result<char> c = peek();
    if (!c) return std::unexpected(endError(c.error()));
    switch (*c) {
      case '[':
      case '{':
        if (!valueAllowed()) return std::unexpected(tokenError(*c));
        if (stack.size() >= kMaxDepth) return std::unexpected(syntax("exceeded max depth", pos));
        // Saves the outer state for the closing bracket to restore. In "[[1]]" the inner bracket
        // pushes ArrayStart; closing it restores ArrayStart, and afterValue makes that ArrayComma,
        // so the second closing bracket is accepted.
        stack.push_back(state);
        state = *c == '[' ? tokenState::ArrayStart : tokenState::ObjectStart;
        ++pos;
        return jsonToken{jsonToken::Kind::Delim, std::string(1, *c)};
      case ']':
      case '}': {
        const bool array = *c == ']';
        if (array ? state != tokenState::ArrayStart && state != tokenState::ArrayComma
                  : state != tokenState::ObjectStart && state != tokenState::ObjectComma) {
          return std::unexpected(tokenError(*c));
        }
        ++pos;
        // The stack cannot be empty here: the states that passed the check above exist only inside
        // a container that pushed an entry. afterValue must come after the restore, since the
        // closed container counts as a value of the outer one.
        state = stack.back();
        stack.pop_back();
        afterValue();
        return jsonToken{jsonToken::Kind::Delim, std::string(1, *c)};
      }
      case ':':
        if (state != tokenState::ObjectColon) return std::unexpected(tokenError(*c));
        ++pos;
        state = tokenState::ObjectValue;
        continue;
      case ',':
        // Separators yield no token; the loop goes on to the next byte in a state that demands a
        // value or a name, which is how a doubled or trailing comma is caught.
        if (state == tokenState::ArrayComma) {
          state = tokenState::ArrayValue;
        } else if (state == tokenState::ObjectComma) {
          state = tokenState::ObjectKey;
        } else {
          return std::unexpected(tokenError(*c));
        }
        ++pos;
        continue;
      case '"':
        // A string in name position is scanned alone and leads to ObjectColon; elsewhere it falls
        // through and is treated as a value.
        if (state == tokenState::ObjectStart || state == tokenState::ObjectKey) {
          base::Result<std::size_t> end = scanString(pos);
          if (!end) return std::unexpected(endError(end.error()));
          // A string that was already buffered whole never met the bound in fill, so its length is
          // checked here. The bound applies to the text as written, with quotes and escapes.
          if (*end - pos > maxValueBytes) return std::unexpected(tooLong());
          base::Result<std::string> name = decodeString(*end);
          if (!name) return std::unexpected(name.error());
          state = tokenState::ObjectColon;
          return jsonToken{jsonToken::Kind::String, std::move(*name)};
        }
        [[fallthrough]];
      default: {
        if (!valueAllowed()) return std::unexpected(tokenError(*c));
        // Brackets were handled above, so this scan meets only a scalar or a byte that cannot
        // start a value.
        base::Result<std::size_t> end = scanValue(pos);
        if (!end) return std::unexpected(endError(end.error()));
        if (*end - pos > maxValueBytes) return std::unexpected(tooLong());
        jsonToken tok;
        if (*c == '"') {
          base::Result<std::string> text = decodeString(*end);
          if (!text) return std::unexpected(text.error());
          tok = {jsonToken::Kind::String, std::move(*text)};
        } else {
          tok = {jsonToken::Kind::Literal, buf.substr(pos, *end - pos)};
          pos = *end;
        }
        afterValue();
        return tok;
      }
    }
  }
}

// Returns a container in one piece and leaves stack untouched, since its brackets never pass
// through Token. Inside an array, {"a": 1} comes back with its inner space kept, and the state
// becomes ArrayComma.
base::Result<std::string> jsonTokenizer::RawValue() {
  compact();
  if (base::Error err = prepareForValue()) return std::unexpected(endError(err));
  // Skips white space after the separator, so the returned text starts at the value's first byte
  // and scanValue gets the non-space start it requires.
  base::Result<char> c = peek();
  if (!c) return std::unexpected(endError(c.error()));
  base::Result<std::size_t> end = scanValue(pos);
  if (!end) return std::unexpected(endError(end.error()));
  if (*end - pos > maxValueBytes) return std::unexpected(tooLong());
  std::string text = buf.substr(pos, *end - pos);
  pos = *end;
  afterValue();
  return text;
}

}  // namespace quillon
