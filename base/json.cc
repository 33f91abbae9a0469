/*
 * Writes, checks and reads JSON text by the rules of Go's encoding/json. Scanner judges the syntax
 * in one pass and can copy the compact form as it goes; validity checks, compaction and raw values
 * in JsonWriter all run through it. JsonWriter appends to one buffer, tracks open containers on a
 * stack and holds the first error until Finish. JsonDecoder walks the text with few bounds checks
 * of its own, so the text must have passed CheckJson first. It keeps errors that end the decoding
 * apart from errors that let it go on, and Finish reports the first kind ahead of the second. The
 * nlohmann functions connect that library's values to both the writer and the decoder.
 */
#include "base/json.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/hex_digits.h"
#include "base/utf8.h"

namespace base {

namespace {

// Go's scanner limit; deeper input is a syntax error rather than a risk to the stack.
constexpr std::size_t kMaxDepth = 10000;

// Just the four characters JSON allows as white space; std::isspace would also take \v and \f and
// depends on the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's appendString with HTML escaping: what Marshal writes for every string and key.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // start marks the first byte not yet copied. Plain bytes merely advance i, and each escape first
  // appends the run from start to i, then moves start past itself.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Besides what JSON requires, <, > and & are escaped, so the text can be placed inside HTML.
      // 0x7f needs no escape and stays in the run.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': case '\\': out += '\\'; out += static_cast<char>(b); break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // \b and \f too: Go writes them as \u0008 and \u000c
          out += "\\u00";
          out += detail::kHexDigits[b >> 4];
          out += detail::kHexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // The size tells a broken byte from a genuine U+FFFD, which takes three bytes and is copied
    // like other text. One replacement is written for each broken byte.
    if (r.rune == kRuneError && r.size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      // The two code points differ in their last hex digit, 8 or 9, so the rest of the escape is
      // fixed.
      out += detail::kHexDigits[r.rune & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  // Copies the last run. After a trailing escape start equals s.size(), and nothing is added.
  out.append(s, start);
  out += '"';
}

// Go's float encoding: shortest round-trip digits, laid out as 'f' for 1e-6 <= |v| < 1e21 and as
// 'e' otherwise with a two-digit minimum only for positive exponents ("1e+21", "1e-7").
template <class F>
void AppendFloat(std::string& out, F v) {
  // v must be finite, since the digits are picked out of the scientific form below; Double and
  // Float turn NaN and infinities away first. The limits are converted to F so that a float is
  // compared with the nearest float, not with a double.
  F abs = std::fabs(v);
  bool exp_form = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as v. A double needs
  // at most 24 characters this way, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  // Collects the digits without the point: 12.5 arrives as 1.25e+01 and leaves digits 125 and exp
  // 1, so point becomes 2 and the last branch below writes 12.5.
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp_form) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? fmt::format("e-{}", -exp) : fmt::format("e+{:02}", exp);
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  // For 0.0015 the digits are 15 and exp is -3, so point is -2 and two zeros go between "0." and
  // the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // A whole number: 5e20 has one digit and point 21, so twenty zeros follow. Zero also comes
    // this way, with the digit 0 and point 1.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// Quote returns text in double quotes, which are cut off and replaced by single ones. Both quote
// characters are handled beforehand, because Quote escapes the double quote and leaves the single
// one alone.
std::string QuoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));  // Go quotes string(byte), i.e. the Latin-1 rune
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error SyntaxError(std::string msg, std::size_t offset) {
  return Error::From(JsonSyntaxError{std::move(msg), static_cast<int64_t>(offset)});
}

// One pass over JSON text that checks it with Go's scanner rules and messages and, when out is
// given, appends the compact form (with Go's HTML escaping inside strings if escape_html).
class Scanner {
 public:
  // The text is viewed, not copied, so it must outlive Run. What out already holds is kept, and on
  // an error the part copied so far stays in it for the caller to drop.
  Scanner(std::string_view text, std::string* out, bool escape_html)
      : t_(text), out_(out), escape_html_(escape_html) {}

  // Nesting lives in open rather than in recursive calls, at one byte a level. The outer loop
  // stands where a value must begin, the inner one where a value has just ended. For {"a":[1]} the
  // outer loop reads the brace with its key, then the bracket, then 1, and the inner loop closes
  // both containers.
  Error Run() {
    std::vector<char> open;  // '{' or '[' for each open container
    for (;;) {
      // A value is expected.
      SkipSpace();
      if (AtEnd()) return Eof();
      char c = t_[pos_];
      // Becomes true once an empty container has been read whole, so that its opening bracket is
      // not then taken for the start of a scalar.
      bool opened = false;
      if (c == '{' || c == '[') {
        // The test comes before the push, so 10000 open containers are accepted and the next one
        // fails.
        if (open.size() >= kMaxDepth) return Invalid(c, "exceeded max depth");
        open.push_back(c);
        Emit(c);
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        char close = c == '{' ? '}' : ']';
        // An empty container has to be spotted here, since elsewhere a value must follow. That is
        // why [1,] is an error: after the comma the closing bracket is judged as the beginning of
        // a value.
        if (t_[pos_] == close) {
          Emit(close);
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          if (Error e = Key()) return e;
          continue;
        } else {
          continue;
        }
        opened = true;
      }
      if (!opened) {
        Error e;
        if (c == '"') e = String();
        else if (c == 't') e = Literal("true");
        else if (c == 'f') e = Literal("false");
        else if (c == 'n') e = Literal("null");
        else if (c == '-' || IsDigit(c)) e = Number();
        else return Invalid(c, "looking for beginning of value");
        if (e) return e;
      }
      // A value ended: close containers until one continues.
      for (;;) {
        SkipSpace();
        // With no container left open the document is complete, and nothing but white space may
        // follow it.
        if (open.empty()) {
          if (!AtEnd()) return Invalid(t_[pos_], "after top-level value");
          return {};
        }
        if (AtEnd()) return Eof();
        c = t_[pos_];
        // The innermost open container decides which bracket may close it, so [1} fails with
        // "after array element".
        bool object = open.back() == '{';
        if (c == (object ? '}' : ']')) {
          Emit(c);
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return Invalid(c, object ? "after object key:value pair" : "after array element");
        Emit(c);
        ++pos_;
        if (object) {
          SkipSpace();
          if (Error e = Key()) return e;
        }
        break;
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ == t_.size(); }
  // White space is passed over without being emitted, which is what makes the output compact.
  void SkipSpace() {
    while (!AtEnd() && IsSpace(t_[pos_])) ++pos_;
  }
  void Emit(char c) {
    if (out_) *out_ += c;
  }
  void Emit(std::string_view s) {
    if (out_) *out_ += s;
  }
  Error Eof() const { return SyntaxError("unexpected end of JSON input", t_.size()); }
  // pos_ must stand on c when this is called. The offset counts the bytes up to and including c:
  // in [x the x has index 1 and is reported at 2.
  Error Invalid(char c, std::string_view context) const {
    return SyntaxError(fmt::format("invalid character {} {}", QuoteChar(c), context), pos_ + 1);
  }
  // Go reports input that ends inside a number or literal as if a space followed.
  Error InvalidAt(std::string_view context) const {
    // For the input "-" this gives "invalid character ' ' in numeric literal" at offset 1, the
    // length of the text.
    if (AtEnd()) return SyntaxError(fmt::format("invalid character ' ' {}", context), t_.size());
    return Invalid(t_[pos_], context);
  }

  // The caller has skipped the space before the key. Space after the colon is left to Run, which
  // skips it before reading the value.
  Error Key() {
    if (AtEnd()) return Eof();
    if (t_[pos_] != '"') return Invalid(t_[pos_], "looking for beginning of object key string");
    if (Error e = String()) return e;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (t_[pos_] != ':') return Invalid(t_[pos_], "after object key");
    Emit(':');
    ++pos_;
    return {};
  }

  Error String() {
    // pos_ is on the opening quote. start keeps that position, so the piece emitted at the end
    // includes both quotes.
    std::size_t start = pos_++;
    for (;;) {
      if (AtEnd()) return Eof();
      char c = t_[pos_];
      if (c == '"') break;
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Eof();
        char e = t_[pos_++];
        if (e == 'u') {
          // pos_ advances with the count, so an error points at the character that is not a hex
          // digit.
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (AtEnd()) return Eof();
            if (!std::isxdigit(static_cast<unsigned char>(t_[pos_])))
              return Invalid(t_[pos_], "in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          // e was already passed, and Invalid takes its offset from pos_, so the position goes
          // back onto it.
          --pos_;
          return Invalid(e, "in string escape code");
        }
        continue;
      }
      // The cast matters where char is signed, as bytes from 0x80 up would compare as negative.
      // Those bytes are let through: broken UTF-8 is not a syntax error here, and UnquoteJson
      // replaces it later.
      if (static_cast<unsigned char>(c) < 0x20) return Invalid(c, "in string literal");
      ++pos_;
    }
    ++pos_;
    if (out_) EmitString(t_.substr(start, pos_ - start));
    return {};
  }

  void EmitString(std::string_view s) {
    // Without HTML escaping the string is copied as it stands; its escapes have been checked but
    // not decoded.
    if (!escape_html_) return Emit(s);
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '<' || c == '>' || c == '&') {
        *out_ += "\\u00";
        *out_ += detail::kHexDigits[c >> 4];
        *out_ += detail::kHexDigits[c & 0xF];
      } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & ~1) == 0xA8) {
        *out_ += "\\u202";
        *out_ += detail::kHexDigits[s[i + 2] & 0xF];
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, which the test above matches by ignoring
        // the lowest bit. This moves to the third byte, and the loop's own step passes it.
        i += 2;
      } else {
        *out_ += static_cast<char>(c);
      }
    }
  }

  Error Number() {
    std::size_t start = pos_;
    auto digits = [&] {
      while (!AtEnd() && IsDigit(t_[pos_])) ++pos_;
    };
    if (t_[pos_] == '-') {
      ++pos_;
      if (AtEnd() || !IsDigit(t_[pos_])) return InvalidAt("in numeric literal");
    }
    // A leading zero ends the integer part. For 01 the number is just 0, and Run then rejects the
    // 1 as a character after the value.
    if (t_[pos_++] != '0') digits();
    if (!AtEnd() && t_[pos_] == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(t_[pos_])) return InvalidAt("after decimal point in numeric literal");
      digits();
    }
    if (!AtEnd() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsDigit(t_[pos_])) return InvalidAt("in exponent of numeric literal");
      digits();
    }
    // The literal is copied as written, so 1.0 and 1e5 keep their form and no precision is lost.
    Emit(t_.substr(start, pos_ - start));
    return {};
  }

  Error Literal(std::string_view word) {
    // Run has matched the first letter already. The input nul runs out at i = 3 and is reported as
    // ' ' "in literal null (expecting 'l')".
    for (std::size_t i = 1; i < word.size(); ++i) {
      ++pos_;
      if (AtEnd() || t_[pos_] != word[i])
        return InvalidAt(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
    }
    ++pos_;
    Emit(word);
    return {};
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  std::string* out_;
  bool escape_html_;
};

// The decimal exponent of a literal, held within +-kMaxExponent: far past any float's range, yet
// small enough that adding the count of the mantissa's digits cannot overflow.
constexpr long kMaxExponent = 1'000'000'000;
long SaturatedExponent(std::string_view digits) {
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long exp = 0;
  for (char c : digits) {
    // The cap is applied after each digit, so exp * 10 stays near 1e10 and fits a 64-bit long
    // however many digits there are.
    exp = std::min(exp * 10 + (c - '0'), kMaxExponent);
  }
  return negative ? -exp : exp;
}

// strconv.ParseFloat's range rule: a value too small for F reads as zero, one too large fails.
template <class F>
bool ParseFloatAs(std::string_view s, F& out) {
  F v;
  // from_chars reports a number out of range without saying in which direction, so the code after
  // this works that out from the text.
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ptr != s.data() + s.size()) return false;
  if (res.ec == std::errc()) {
    out = v;
    return true;
  }
  // Empty text is refused here as an invalid argument, so reading s[0] next has a character to
  // read.
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range: underflow when the decimal exponent of the first significant digit is negative.
  bool negative = s[0] == '-';
  std::string_view m = s.substr(negative ? 1 : 0);
  std::size_t e = m.find_first_of("eE");
  long exp = e == std::string_view::npos ? 0 : SaturatedExponent(m.substr(e + 1));
  m = m.substr(0, e);
  std::size_t dot = m.find('.');
  std::string_view int_part = m.substr(0, dot);
  std::size_t first = int_part.find_first_not_of('0');
  long magnitude;
  if (first != std::string_view::npos) {
    // Counts the integer digits from the first nonzero one: 123e400 gives 3 + 400 = 403, which is
    // positive and therefore too large.
    magnitude = static_cast<long>(int_part.size() - first) + exp;
  } else {
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : m.substr(dot + 1);
    std::size_t nz = frac.find_first_not_of('0');
    // Zeros after the point lower the magnitude: 0.001e-400 has two before the 1 and gives -2 -
    // 400 = -402, which reads as zero.
    magnitude = -static_cast<long>(nz == std::string_view::npos ? frac.size() : nz) + exp;
  }
  if (magnitude > 0) return false;
  // The sign survives underflow, so a tiny negative number becomes -0.
  out = negative ? -F(0) : F(0);
  return true;
}

template <class J>
void WriteJ(JsonWriter& w, const J& v) {
  using Type = typename J::value_t;
  // The switch has settled the type, so every get_ptr asks for the type actually stored and does
  // not return null. Members come in the container's own order: by key for json, as inserted for
  // ordered_json.
  switch (v.type()) {
    case Type::null: w.Null(); return;
    case Type::boolean: w.Bool(*v.template get_ptr<const typename J::boolean_t*>()); return;
    case Type::number_integer: w.Int(*v.template get_ptr<const typename J::number_integer_t*>()); return;
    case Type::number_unsigned: w.Uint(*v.template get_ptr<const typename J::number_unsigned_t*>()); return;
    case Type::number_float: w.Double(*v.template get_ptr<const typename J::number_float_t*>()); return;
    case Type::string: w.String(*v.template get_ptr<const typename J::string_t*>()); return;
    case Type::binary: {
      const auto& b = *v.template get_ptr<const typename J::binary_t*>();
      detail::WriteBytes(w, std::span<const uint8_t>(b.data(), b.size()));
      return;
    }
    case Type::array:
      w.BeginArray();
      for (const J& e : v) WriteJ(w, e);
      w.EndArray();
      return;
    case Type::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteJ(w, it.value());
      }
      w.EndObject();
      return;
    // Discarded is what nlohmann's parser returns for a failed parse without exceptions. It has no
    // JSON form, so it becomes the writer's error.
    case Type::discarded: w.Fail(Error::New("json: cannot marshal a discarded value")); return;
  }
}

// A number the way nlohmann's own parser types it: int64, else uint64, else double.
template <class J>
J NumberJ(detail::JsonDecoder& d, std::string_view lit) {
  // A point or an exponent makes the number a double even when it is whole, as in 1.0 or 1e2.
  // Integers that fit neither 64-bit type, such as 18446744073709551616, fall through to double as
  // well.
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    int64_t i;
    if (detail::ParseInt(lit, i)) return J(i);
    uint64_t u;
    if (detail::ParseUint(lit, u)) return J(u);
  }
  double f;
  if (detail::ParseFloat(lit, f)) return J(f);
  // On checked text this is reached by numbers beyond a double's range, such as 1e400. The error
  // is saved and null stands in, so the rest is still decoded.
  d.SaveTypeError("number " + std::string(lit), "float64");
  return J(nullptr);
}

// Builds without recursion, so the nesting depth is bounded only by the syntax check.
template <class J>
void DecodeJ(detail::JsonDecoder& d, J& root) {
  using Kind = detail::JsonDecoder::Kind;
  // Holds the containers still being filled, innermost last, while target is the place the next
  // value goes.
  std::vector<J*> open;
  J* target = &root;
  std::string key;
  for (;;) {
    switch (d.Peek()) {
      case Kind::kObject:
        *target = J::object();
        d.BeginObject();
        open.push_back(target);
        break;
      case Kind::kArray:
        *target = J::array();
        d.BeginArray();
        open.push_back(target);
        break;
      case Kind::kString: {
        std::string s;
        detail::UnquoteJson(d.Skip(), s);
        *target = std::move(s);
        break;
      }
      case Kind::kNumber: *target = NumberJ<J>(d, d.Skip()); break;
      case Kind::kBool: *target = d.Skip()[0] == 't'; break;
      case Kind::kNull:
        // The literal must be consumed even though its text is not needed, or the next step would
        // find it again.
        d.Skip();
        *target = nullptr;
        break;
    }
    // Pointers into open containers stay valid: only the innermost one grows.
    for (;;) {
      if (open.empty()) return;
      J& top = *open.back();
      // False means that the closing bracket was consumed or that the decoder has stopped. In both
      // cases the container is popped, so after a stop the loop unwinds to the root and returns.
      if (top.is_object() ? d.NextKey(key) : d.NextElement()) {
        if (top.is_object()) {
          // A repeated key yields the same slot again, and its value is then overwritten, so the
          // last one wins.
          target = &top[key];
        } else {
          top.push_back(nullptr);
          target = &top.back();
        }
        break;
      }
      open.pop_back();
    }
  }
}

uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  // Expects hex digits, which GetU4 has checked. Setting bit 0x20 turns A to F into a to f, so one
  // subtraction serves both cases; 00E9 gives 233.
  for (char c : s) v = v << 4 | static_cast<uint32_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// Go's getu4: the value of "\uXXXX" at the start of s, or -1.
int32_t GetU4(std::string_view s) {
  // Text that ends early counts as no match, which covers a high surrogate at the very end of a
  // string.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  for (char c : s.substr(2, 4))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
  return static_cast<int32_t>(Hex4(s.substr(2, 4)));
}

}  // namespace

std::string JsonUnmarshalTypeError::Error() const {
  if (!struct_name.empty() || !field.empty())
    return fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, struct_name, field,
                       type);
  return fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type);
}

// ---- JsonWriter

bool JsonWriter::BeginValue() {
  // Runs before any value is written. It adds the comma between array elements and uses up the
  // pending key of an object; false means that nothing may be written.
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      Fail(Error::New("json: more than one top-level value"));
      return false;
    }
    return true;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!top.after_key) {
      Fail(Error::New("json: object member without a key"));
      return false;
    }
    top.after_key = false;
  } else if (top.count++ > 0) {
    out_ += ',';
  }
  return true;
}

void JsonWriter::EndValue() {
  // Inside a container there is nothing to note, as the commas are counted at the start. At the
  // top level it marks the document complete, and a further value fails.
  if (stack_.empty()) done_ = true;
}

JsonWriter& JsonWriter::Open(bool object) {
  // EndValue is not called here, since the value is still open; Close does that.
  if (BeginValue()) {
    out_ += object ? '{' : '[';
    stack_.push_back({.object = object});
  }
  return *this;
}

JsonWriter& JsonWriter::Close(bool object) {
  if (err_) return *this;
  // Refuses a bracket of the wrong kind, and also an object whose last key has not received a
  // value.
  if (stack_.empty() || stack_.back().object != object || stack_.back().after_key)
    return Fail(Error::New(object ? "json: EndObject without an open object" : "json: EndArray without an open array"));
  // The pop comes before EndValue, which recognises the end of the document by the empty stack.
  stack_.pop_back();
  out_ += object ? '}' : ']';
  EndValue();
  return *this;
}

JsonWriter& JsonWriter::Token(std::string_view text) {
  if (BeginValue()) {
    out_ += text;
    EndValue();
  }
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return Open(true); }
JsonWriter& JsonWriter::EndObject() { return Close(true); }
JsonWriter& JsonWriter::BeginArray() { return Open(false); }
JsonWriter& JsonWriter::EndArray() { return Close(false); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key)
    return Fail(Error::New("json: Key outside an object"));
  Level& top = stack_.back();
  // Members are counted and separated here, by key, so BeginValue adds no comma inside an object.
  if (top.count++ > 0) out_ += ',';
  AppendString(out_, key);
  out_ += ':';
  top.after_key = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  if (BeginValue()) {
    AppendString(out_, s);
    EndValue();
  }
  return *this;
}

// The temporary format_int owns the characters and lives until the full expression ends, by which
// time Token has copied them.
JsonWriter& JsonWriter::Int(int64_t v) { return Token(fmt::format_int(v).c_str()); }
JsonWriter& JsonWriter::Uint(uint64_t v) { return Token(fmt::format_int(v).c_str()); }

JsonWriter& JsonWriter::Double(double v) {
  if (std::isnan(v) || std::isinf(v))
    return Fail(Error::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
  if (BeginValue()) {
    AppendFloat(out_, v);
    EndValue();
  }
  return *this;
}

JsonWriter& JsonWriter::Float(float v) {
  // Float has its own path so that 0.1f is written as 0.1; widened to double it would show
  // 0.10000000149011612. NaN and infinities go to Double for its error message.
  if (std::isnan(v) || std::isinf(v)) return Double(v);
  if (BeginValue()) {
    AppendFloat(out_, v);
    EndValue();
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) { return Token(v ? "true" : "false"); }
JsonWriter& JsonWriter::Null() { return Token("null"); }

JsonWriter& JsonWriter::Raw(std::string_view json) { return RawValue(json, RawMessage::kGoName); }

JsonWriter& JsonWriter::RawValue(std::string_view json, std::string_view type_name) {
  if (!BeginValue()) return *this;
  // Scanner appends to out_ while it checks, so an error found late leaves half a value behind.
  // The mark is taken after BeginValue's comma and lets that part be cut off.
  std::size_t mark = out_.size();
  if (Error err = Scanner(json, &out_, true).Run()) {
    out_.resize(mark);
    return Fail(Error::Wrapping(
        fmt::format("json: error calling MarshalJSON for type {}: {}", type_name, err.Message()), {err}));
  }
  EndValue();
  return *this;
}

JsonWriter& JsonWriter::Fail(Error err) {
  // The first error is kept and an empty one is ignored. From then on BeginValue, Close and Key do
  // nothing, so a chain of calls needs no checks before Finish.
  if (!err_ && err) err_ = std::move(err);
  return *this;
}

Result<std::string> JsonWriter::Finish() {
  // The error and the text are taken out before the writer is reset, which happens on success and
  // failure alike, so it can be used again. An earlier error takes precedence over the complaints
  // about an unfinished or absent value.
  Error err = err_;
  if (!err && !stack_.empty()) err = Error::New("json: unfinished value");
  if (!err && !done_) err = Error::New("json: no value written");
  std::string out = std::move(out_);
  *this = JsonWriter();
  if (err) return std::unexpected(std::move(err));
  return out;
}

void RawMessage::MarshalJSON(JsonWriter& w) const {
  // No text at all is not valid JSON, so an empty message is written as null.
  if (bytes.empty())
    w.Null();
  else
    w.Raw(bytes);
}

Result<void> RawMessage::UnmarshalJSON(std::string_view raw) {
  // The text is stored without a check; a later write passes it through Scanner, and a syntax
  // error shows up there.
  bytes.assign(raw);
  return Ok();
}

bool JsonValid(std::string_view text) { return !detail::CheckJson(text); }

Result<std::string> JsonCompact(std::string_view text) {
  std::string out;
  // HTML escaping is off, so strings keep their exact bytes and only the space between tokens
  // goes.
  if (Error err = Scanner(text, &out, false).Run()) return std::unexpected(std::move(err));
  return out;
}

namespace detail {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // The demangler returns memory from malloc, hence std::free as the deleter. If it fails, the
  // mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? d.get() : type.name();
  // The unqualified name, as Go's type names carry only their package.
  std::size_t sep = name.substr(0, name.find('<')).rfind("::");
  // The search for :: stopped at the first <, so qualified template arguments do not mislead it:
  // a::B<c::D> becomes B<c::D>.
  return sep == std::string::npos ? name : name.substr(sep + 2);
}

std::string IntegerTypeName(bool is_signed, std::size_t size) {
  switch (size) {
    case 1: return is_signed ? "int8" : "uint8";
    case 2: return is_signed ? "int16" : "uint16";
    // The pair is uneven on purpose of naming: a signed four-byte integer reads int, not int32.
    case 4: return is_signed ? "int" : "uint32";
    default: return is_signed ? "int64" : "uint64";
  }
}

void WriteMarshaled(JsonWriter& w, std::string_view json, const std::string& type_name) {
  w.RawValue(json, type_name);
}

void WriteMarshalError(JsonWriter& w, const Error& err, const std::string& type_name) {
  w.Fail(Error::Wrapping(fmt::format("json: error calling MarshalJSON for type {}: {}", type_name, err.Message()),
                         {err}));
}

void WriteNlohmann(JsonWriter& w, const nlohmann::json& v) { WriteJ(w, v); }
void WriteNlohmann(JsonWriter& w, const nlohmann::ordered_json& v) { WriteJ(w, v); }
bool IsNullNlohmann(const nlohmann::json& v) { return v.is_null(); }
bool IsNullNlohmann(const nlohmann::ordered_json& v) { return v.is_null(); }

void WriteBytes(JsonWriter& w, std::span<const uint8_t> bytes) { w.String(Base64Encode(bytes)); }

std::string FormatKey(int64_t v) { return fmt::format_int(v).str(); }
std::string FormatKey(uint64_t v) { return fmt::format_int(v).str(); }

// With no output given, Scanner checks and copies nothing. JsonDecoder relies on this check having
// succeeded.
Error CheckJson(std::string_view text) { return Scanner(text, nullptr, false).Run(); }

bool UnquoteJson(std::string_view s, std::string& out) {
  out.clear();
  // The length test matters for a lone quote, which would otherwise pass as both the opening and
  // the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  out.reserve(s.size());
  for (std::size_t r = 0; r < s.size();) {
    auto c = static_cast<unsigned char>(s[r]);
    if (c == '\\') {
      if (r + 1 >= s.size()) return false;
      char e = s[r + 1];
      switch (e) {
        // An escaped single quote is accepted here, although it is not among the escapes that
        // Scanner allows.
        case '"': case '\\': case '/': case '\'': out += e; r += 2; continue;
        case 'b': out += '\b'; r += 2; continue;
        case 'f': out += '\f'; r += 2; continue;
        case 'n': out += '\n'; r += 2; continue;
        case 'r': out += '\r'; r += 2; continue;
        case 't': out += '\t'; r += 2; continue;
        case 'u': break;
        default: return false;
      }
      int32_t rr = GetU4(s.substr(r));
      if (rr < 0) return false;
      r += 6;
      if (rr >= 0xD800 && rr < 0xE000) {
        // A surrogate half counts only as the first of a valid pair; otherwise U+FFFD.
        int32_t rr2 = GetU4(s.substr(r));
        if (rr < 0xDC00 && rr2 >= 0xDC00 && rr2 < 0xE000) {
          AppendRune(out, 0x10000 + ((char32_t(rr) - 0xD800) << 10) + (char32_t(rr2) - 0xDC00));
          r += 6;
        } else {
          // r has passed just the first escape, so whatever follows the lone half is decoded in
          // its own right.
          AppendRune(out, kRuneError);
        }
        continue;
      }
      AppendRune(out, static_cast<char32_t>(rr));
      continue;
    }
    // A bare quote or control byte cannot occur in checked text. After a false return, out holds
    // what was decoded up to that point.
    if (c == '"' || c < 0x20) return false;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++r;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(r));
    if (d.rune == kRuneError && d.size == 1)
      AppendRune(out, kRuneError);  // Go coerces invalid UTF-8 to U+FFFD
    else
      out.append(s, r, d.size);
    r += d.size;
  }
  return true;
}

bool ParseInt(std::string_view s, int64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used, and overflow fails, which NumberJ needs to move on to the next
  // type. A partial match such as 1.5 is refused too, but has already stored 1 in out.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool ParseUint(std::string_view s, uint64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool ParseFloat(std::string_view s, double& out) { return ParseFloatAs(s, out); }
// Parsing directly as float avoids rounding twice and applies float's own range: 1e39 fails,
// although it would fit a double.
bool ParseFloat(std::string_view s, float& out) { return ParseFloatAs(s, out); }

void SaveInvalidStringUse(JsonDecoder& d, std::string_view item, const std::string& type) {
  d.Save(Error::New(
      fmt::format("json: invalid use of ,string struct tag, trying to unmarshal {} into {}", Quote(item), type)));
}

void DecodeBase64(JsonDecoder& d, std::string_view text, std::vector<uint8_t>& out) {
  Result<std::vector<uint8_t>> bytes = Base64Decode(text);
  if (bytes)
    out = std::move(*bytes);
  else
    d.Save(bytes.error());
}

void DecodeNlohmann(JsonDecoder& d, nlohmann::json& out) { DecodeJ(d, out); }
void DecodeNlohmann(JsonDecoder& d, nlohmann::ordered_json& out) { DecodeJ(d, out); }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
    if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

int FindField(std::span<const FieldKey> fields, std::string_view key) {
  // Exact matches are tried over the entire list before case is ignored. With fields ID and id,
  // the key id finds the second one, although the first would match loosely.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!fields[i].skip && fields[i].key == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!fields[i].skip && EqualFoldAscii(fields[i].key, key)) return static_cast<int>(i);
  return -1;
}

// ---- JsonDecoder

void JsonDecoder::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

JsonDecoder::Kind JsonDecoder::Peek() {
  SkipSpace();
  // The end of the text is reported as null, so callers need no separate case for it.
  if (pos_ >= text_.size()) return Kind::kNull;
  switch (text_[pos_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't': case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

std::string_view JsonDecoder::Skip() {
  SkipSpace();
  std::size_t start = pos_;
  auto skip_string = [&] {
    for (++pos_; text_[pos_] != '"'; ++pos_)
      if (text_[pos_] == '\\') ++pos_;
    ++pos_;
  };
  if (pos_ >= text_.size()) return {};
  char c = text_[pos_];
  if (c == '"') {
    skip_string();
  } else if (c == '{' || c == '[') {
    // One counter serves both kinds of bracket, because checked text pairs them correctly. Strings
    // are stepped over whole, so brackets inside them do not count.
    int depth = 0;
    do {
      c = text_[pos_];
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos_;
    } while (depth > 0);
  } else {
    while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']')
      ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

void JsonDecoder::BeginArray() {
  // The caller must know that an opening bracket comes next, usually from Peek, as the character
  // is passed without a look.
  SkipSpace();
  ++pos_;
}

bool JsonDecoder::NextElement() {
  if (stopped()) return false;
  SkipSpace();
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  // Before the first element there is no comma and after that there is one, so the same step
  // serves both. The caller must consume the element before calling again.
  if (text_[pos_] == ',') ++pos_;
  return true;
}

void JsonDecoder::BeginObject() { BeginArray(); }

bool JsonDecoder::NextKey(std::string& key) {
  if (stopped()) return false;
  SkipSpace();
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') ++pos_;
  UnquoteJson(Skip(), key);
  SkipSpace();
  // Leaves the position just before the value, which the caller has to read or skip before asking
  // for the next key.
  ++pos_;  // ':'
  return true;
}

void JsonDecoder::Stop(Error err) {
  // A stop makes NextKey and NextElement return false, which ends the loops built on them. Save
  // below leaves them running.
  if (!stop_) stop_ = std::move(err);
}

void JsonDecoder::Save(Error err) {
  if (!saved_) saved_ = std::move(err);
}

void JsonDecoder::SaveTypeError(std::string value, std::string type) {
  if (saved_) return;
  JsonUnmarshalTypeError e;
  e.value = std::move(value);
  e.type = std::move(type);
  // The position is wherever the decoder stands now; Mismatch skips the value first, so the offset
  // then lies just past it.
  e.offset = static_cast<int64_t>(pos_);
  if (record_name_) e.struct_name = record_name_();
  e.field = fmt::format("{}", fmt::join(fields_, "."));
  saved_ = Error::From(std::move(e));
}

void JsonDecoder::Mismatch(const std::string& type) {
  // Indexed by Kind, so the order of these names must follow the order of its enumerators.
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  Kind k = Peek();
  // The value is passed over so that decoding can continue with whatever follows it.
  Skip();
  SaveTypeError(kNames[static_cast<int>(k)], type);
}

Result<void> JsonDecoder::Finish() {
  if (stop_) return std::unexpected(stop_);
  if (saved_) return std::unexpected(saved_);
  return Ok();
}

}  // namespace detail

}  // namespace base
