// JSON with Go's encoding/json rules: the bytes Go writes, and the way Go reads values back.
//
// Writing. JsonWriter is a streaming compact writer (no whitespace) that inserts commas and colons
// itself. Its output is byte for byte what Go's json.Marshal gives: strings escaped as Go escapes
// them (short forms only for \" \\ \n \r \t, other control characters as \u00XX, < > & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd), integers exact
// over the whole int64 and uint64 ranges, floats in Go's shortest round-trip form ("1e+21",
// "1e-7", "0.000001", "100"). NaN and infinities fail ("json: unsupported value: NaN") instead of
// producing invalid JSON. Errors are sticky: the first one is kept, later calls do nothing, and
// Finish() reports it.
//
// Marshal(v) encodes a value with Go's rules for its C++ counterpart:
//   bool, integers, float (as Go's float32), double   -> numbers, true/false
//   std::string, std::string_view, const char*       -> strings
//   std::vector<T>, std::array<T, N>                 -> arrays (an empty vector is [])
//   std::vector<uint8_t>                             -> base64 text, as Go's []byte
//   std::map / std::unordered_map, string or integer keys -> objects, keys sorted as text
//   std::optional<T>, std::unique_ptr/shared_ptr<T>, T* -> null when unset (Go's pointers; so
//                                                      std::optional<std::vector<T>> is a slice
//                                                      that may be nil)
//   base::Duration                                   -> integer nanoseconds
//   nlohmann::json / nlohmann::ordered_json          -> through this writer (a plain json's keys are
//                                                      sorted already; ordered_json keeps its order)
//   records with kFields (base/fields.h)             -> objects, fields in declaration order, with
//                                                      the tag options "-", "omitempty", "string"
//   a type with `void MarshalJSON(JsonWriter&) const` or `std::string MarshalJSON() const`
//   (or Result<std::string>) writes itself; the text form is validated and compacted as Go does.
// Unsupported types fail to compile.
//
// Reading. Unmarshal(text, out) first checks the whole text (syntax errors as Go words them:
// "invalid character 'x' looking for beginning of value", "unexpected end of JSON input"; out is
// then untouched), then decodes with Go's rules: object keys match record fields exactly, else
// ignoring ASCII case; unknown keys are ignored; null leaves scalars and records untouched and
// resets optionals and pointers (and empties vectors and maps, which Go sets to nil); decoding into
// an existing vector, map, record or optional updates it in place as Go does; integers are parsed
// from the literal text ("1.0" does not fit an int, uint64 is exact); ",string" fields read quoted
// numbers and bools; []byte reads base64; a type with `Result<void> UnmarshalJSON(std::string_view)`
// gets the exact bytes of its value (and "null" for null). A type mismatch does not stop the
// decoding: the rest is still decoded and the first such error is returned, in Go's words:
// "json: cannot unmarshal string into Go struct field Record.key of type int". Records name
// themselves there through an optional `static constexpr std::string_view kGoName = "pkg.Record"`
// (else their C++ name). C++ int stands for Go's int and int64_t for int64 in those texts.
// An error from an UnmarshalJSON method stops the decoding and is returned as it is.
//
// Not covered: embedded (flattened) records, encoding.TextMarshaler map keys, Unicode case
// folding beyond ASCII in key matching. Helpers for code that walks nlohmann values directly are in
// base/json_value.h, which keeps nlohmann's full header out of this one.
//
// Thread safety: a JsonWriter is used from one thread; the free functions are reentrant.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"

namespace base {

// A syntax error in JSON text (as Go's *json.SyntaxError); offset counts the bytes read up to and
// including the offending one.
struct JsonSyntaxError {
  std::string msg;
  int64_t offset = 0;
  std::string Error() const { return msg; }
};

// A JSON value that does not fit the C++ value it is decoded into (Go's *json.UnmarshalTypeError).
struct JsonUnmarshalTypeError {
  std::string value;        // "string", "number", "number 1.5", "bool", "array", "object"
  std::string type;         // the Go name of the target type: "int", "[]string", "pkg.Record"
  int64_t offset = 0;       // bytes read when the error was found
  std::string struct_name;  // the innermost record: "Record" (empty at the top level)
  std::string field;        // JSON keys from the top, joined by ".": "outer.key"
  std::string Error() const;
};

class JsonWriter;
namespace detail {
void WriteMarshaled(JsonWriter& w, std::string_view json, const std::string& type_name);
}

class JsonWriter {
 public:
  JsonWriter() = default;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's key; a value must follow.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  // Go's float32 encoding: the shortest text that reads back as the same float.
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A JSON value given as text (Go's json.RawMessage): validated, then copied with whitespace
  // removed and < > & U+2028 U+2029 escaped inside strings, as Go does; nothing is reordered.
  JsonWriter& Raw(std::string_view json);

  // Records err as the writer's error unless it already has one (for MarshalJSON methods).
  JsonWriter& Fail(Error err);
  const Error& Err() const { return err_; }
  bool ok() const { return !err_; }

  // What has been written so far.
  std::string_view Output() const { return out_; }
  // The finished text: fails with the sticky error, or when no complete value was written.
  // Leaves the writer empty.
  Result<std::string> Finish();

 private:
  friend void detail::WriteMarshaled(JsonWriter& w, std::string_view json, const std::string& type_name);
  bool BeginValue();
  void EndValue();
  JsonWriter& Open(bool object);
  JsonWriter& Close(bool object);
  JsonWriter& Token(std::string_view text);
  JsonWriter& RawValue(std::string_view json, std::string_view type_name);

  struct Level {
    bool object;
    bool after_key = false;
    std::size_t count = 0;
  };
  std::string out_;
  std::vector<Level> stack_;
  Error err_;
  bool done_ = false;
};

// json.RawMessage: a JSON value kept as its text. Unmarshal stores the exact input bytes of the
// value; Marshal writes it through JsonWriter::Raw ("null" when empty).
struct RawMessage {
  static constexpr std::string_view kGoName = "json.RawMessage";
  std::string bytes;

  void MarshalJSON(JsonWriter& w) const;
  Result<void> UnmarshalJSON(std::string_view raw);
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// json.Valid.
bool JsonValid(std::string_view text);
// json.Compact: the text without insignificant whitespace (no HTML escaping), or its syntax error.
Result<std::string> JsonCompact(std::string_view text);

template <class T>
void MarshalTo(JsonWriter& w, const T& v);
template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Result<void> Unmarshal(std::string_view text, T& out);

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSmartPtr : std::false_type {};
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class T, std::size_t N> struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept Nlohmann = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t>;
template <class T>
concept Floating = std::is_same_v<T, float> || std::is_same_v<T, double>;
template <class T>
concept Bytes = std::is_same_v<T, std::vector<uint8_t>>;
template <class T>
concept Nullable = IsOptional<T>::value || IsSmartPtr<T>::value;
template <class T>
concept WriterMarshaler = requires(const T& t, JsonWriter& w) {
  { t.MarshalJSON(w) } -> std::same_as<void>;
};
template <class T>
concept TextMarshaler = requires(const T& t) {
  { t.MarshalJSON() } -> std::same_as<std::string>;
};
template <class T>
concept FallibleMarshaler = requires(const T& t) {
  { t.MarshalJSON() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept Unmarshaler = requires(T& t, std::string_view raw) {
  { t.UnmarshalJSON(raw) } -> std::same_as<Result<void>>;
};
template <class T>
concept Named = requires { std::string_view(T::kGoName); };
// Types Go's ",string" option applies to: bools, numbers and strings, or a pointer to one.
template <class T>
concept QuotableScalar = std::is_same_v<T, bool> || Integer<T> || Floating<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, Duration> || std::is_enum_v<T>;
template <class T>
concept Quotable = QuotableScalar<T> || (Nullable<T> && QuotableScalar<typename T::element_type>) ||
                   (IsOptional<T>::value && QuotableScalar<typename T::value_type>);

std::string DemangledName(const std::type_info& type);
std::string IntegerTypeName(bool is_signed, std::size_t size);

// Go's reflect.Type.String() for the type T stands for.
template <class T>
std::string GoTypeName() {
  if constexpr (Named<T>) {
    return std::string(T::kGoName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return IntegerTypeName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "time.Duration";
  } else if constexpr (std::is_enum_v<T>) {
    return GoTypeName<std::underlying_type_t<T>>();
  } else if constexpr (Nlohmann<T>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsSmartPtr<T>::value) {
    return "*" + GoTypeName<typename T::element_type>();
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + GoTypeName<typename T::key_type>() + "]" + GoTypeName<typename T::mapped_type>();
  } else {
    return DemangledName(typeid(T));
  }
}

// reflect.Type.Name() of a record: its Go name without the package.
template <class T>
std::string GoShortName() {
  std::string name = GoTypeName<T>();
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// ---- writing

void WriteMarshalError(JsonWriter& w, const Error& err, const std::string& type_name);
void WriteNlohmann(JsonWriter& w, const nlohmann::json& v);
void WriteNlohmann(JsonWriter& w, const nlohmann::ordered_json& v);
bool IsNullNlohmann(const nlohmann::json& v);
bool IsNullNlohmann(const nlohmann::ordered_json& v);
void WriteBytes(JsonWriter& w, std::span<const uint8_t> bytes);
std::string FormatKey(int64_t v);
std::string FormatKey(uint64_t v);

template <class T>
void Encode(JsonWriter& w, const T& v);

// A type built on a vector, map or string: Go's slice, map or string kinds, which omitempty judges
// by length even when the type marshals itself.
template <class T>
concept ContainerKind =
    requires { typename T::value_type; typename T::allocator_type; } &&
    (std::derived_from<T, std::vector<typename T::value_type, typename T::allocator_type>> ||
     std::derived_from<T, std::basic_string<char, std::char_traits<char>, typename T::allocator_type>> ||
     requires {
       typename T::key_type;
       typename T::mapped_type;
       typename T::key_compare;
       requires std::derived_from<T, std::map<typename T::key_type, typename T::mapped_type, typename T::key_compare,
                                              typename T::allocator_type>>;
     });

// Go's isEmptyValue, for omitempty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, RawMessage>) {
    return v.bytes.empty();
  } else if constexpr (ContainerKind<T>) {
    return v.empty();
  } else if constexpr (WriterMarshaler<T> || TextMarshaler<T> || FallibleMarshaler<T> || Record<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || Floating<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_pointer_v<T> || Nullable<T>) {
    return !v;
  } else if constexpr (Nlohmann<T>) {
    return IsNullNlohmann(v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class Map>
void EncodeMap(JsonWriter& w, const Map& m) {
  using K = typename Map::key_type;
  static_assert(std::is_same_v<K, std::string> || Integer<K>, "JSON object keys must be strings or integers");
  std::vector<std::pair<std::string, const typename Map::mapped_type*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<K, std::string>)
      entries.emplace_back(k, &v);
    else if constexpr (std::is_signed_v<K>)
      entries.emplace_back(FormatKey(static_cast<int64_t>(k)), &v);
    else
      entries.emplace_back(FormatKey(static_cast<uint64_t>(k)), &v);
  }
  // Go sorts by the key's text, so integer keys too: "10" < "9".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, v] : entries) {
    w.Key(k);
    Encode(w, *v);
  }
  w.EndObject();
}

// A ",string" field: the value's JSON text as a JSON string ("12", "\"text\""); null stays null.
template <class T>
void EncodeQuoted(JsonWriter& w, const T& v) {
  if constexpr (Nullable<T>) {
    if (!v) {
      w.Null();
      return;
    }
    EncodeQuoted(w, *v);
  } else {
    JsonWriter inner;
    Encode(inner, v);
    if (!inner.ok()) {
      w.Fail(inner.Err());
      return;
    }
    w.String(inner.Output());
  }
}

template <class T>
void EncodeRecord(JsonWriter& w, const T& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& m = v.*(field.member);
          if (field.JsonSkip() || (field.OmitEmpty() && IsEmpty(m))) return;
          w.Key(field.JsonKey());
          using M = std::decay_t<decltype(m)>;
          if constexpr (Quotable<M>) {
            if (field.AsString()) {
              EncodeQuoted(w, m);
              return;
            }
          }
          Encode(w, m);
        };
        (one(f), ...);
      },
      T::kFields);
  w.EndObject();
}

template <class T>
void Encode(JsonWriter& w, const T& v) {
  if constexpr (WriterMarshaler<T>) {
    v.MarshalJSON(w);
  } else if constexpr (TextMarshaler<T>) {
    WriteMarshaled(w, v.MarshalJSON(), GoTypeName<T>());
  } else if constexpr (FallibleMarshaler<T>) {
    Result<std::string> text = v.MarshalJSON();
    if (text)
      WriteMarshaled(w, *text, GoTypeName<T>());
    else
      WriteMarshalError(w, text.error(), GoTypeName<T>());
  } else if constexpr (Nlohmann<T>) {
    WriteNlohmann(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    v ? w.String(v) : w.Null();
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    w.String(std::string_view(v));  // a string literal
  } else if constexpr (Bytes<T>) {
    WriteBytes(w, v);
  } else if constexpr (Nullable<T> || std::is_pointer_v<T>) {
    if (v)
      Encode(w, *v);
    else
      w.Null();
  } else if constexpr (Record<T>) {
    EncodeRecord(w, v);
  } else if constexpr (IsMap<T>::value) {
    EncodeMap(w, v);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, static_cast<const typename T::value_type&>(e));
    w.EndArray();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

// ---- reading

// A cursor over text already checked by the syntax pass, so it trusts the structure. Once an
// UnmarshalJSON method fails the decoder is stopped: loops end and nothing more is read.
class JsonDecoder {
 public:
  enum class Kind : char { kNull, kBool, kNumber, kString, kArray, kObject };

  explicit JsonDecoder(std::string_view checked_text) : text_(checked_text) {}

  Kind Peek();
  // Consumes the next value and returns its exact bytes.
  std::string_view Skip();
  void BeginArray();
  // Before each element: false (and the closing bracket consumed) when the array ends.
  bool NextElement();
  void BeginObject();
  // Reads the next member's key and its colon; false when the object ends.
  bool NextKey(std::string& key);

  bool stopped() const { return static_cast<bool>(stop_); }
  void Stop(Error err);
  // Keeps err unless an earlier error is kept.
  void Save(Error err);
  // Saves a JsonUnmarshalTypeError with the current record and field path.
  void SaveTypeError(std::string value, std::string type);
  // A value of the wrong kind for the target: the type error, and the value skipped.
  void Mismatch(const std::string& type);
  Result<void> Finish();

  // The field being decoded, for error texts; restored on scope exit.
  class FieldScope {
   public:
    FieldScope(JsonDecoder& d, std::string_view key, std::string (*record_name)())
        : d_(d), saved_(d.record_name_) {
      d.fields_.push_back(key);
      d.record_name_ = record_name;
    }
    ~FieldScope() {
      d_.fields_.pop_back();
      d_.record_name_ = saved_;
    }
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    JsonDecoder& d_;
    std::string (*saved_)();
  };

 private:
  void SkipSpace();

  std::string_view text_;
  std::size_t pos_ = 0;
  Error saved_;
  Error stop_;
  std::vector<std::string_view> fields_;
  std::string (*record_name_)() = nullptr;
};

Error CheckJson(std::string_view text);
bool UnquoteJson(std::string_view literal, std::string& out);
bool ParseInt(std::string_view s, int64_t& out);
bool ParseUint(std::string_view s, uint64_t& out);
bool ParseFloat(std::string_view s, double& out);
bool ParseFloat(std::string_view s, float& out);
void SaveInvalidStringUse(JsonDecoder& d, std::string_view item, const std::string& type);
void DecodeBase64(JsonDecoder& d, std::string_view text, std::vector<uint8_t>& out);
void DecodeNlohmann(JsonDecoder& d, nlohmann::json& out);
void DecodeNlohmann(JsonDecoder& d, nlohmann::ordered_json& out);
// Equality ignoring ASCII case, the key matching Go's decoder applies to record fields.
bool EqualFoldAscii(std::string_view a, std::string_view b);
struct FieldKey {
  std::string_view key;
  bool skip;
};
// The index of the field for key: an exact match first, else the first matching without regard
// to ASCII case; -1 when none.
int FindField(std::span<const FieldKey> fields, std::string_view key);

template <class T>
void Decode(JsonDecoder& d, T& v);

template <class T>
constexpr bool kScalar = std::is_same_v<T, bool> || Integer<T> || Floating<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, Duration> || std::is_enum_v<T> || Bytes<T>;

// The value an optional or smart pointer holds, made (zero) first when there is none: Go decodes
// into an existing pointee and allocates only for a nil pointer.
template <class T>
auto& Pointee(T& v) {
  if (!v) {
    if constexpr (IsOptional<T>::value)
      v.emplace();
    else if constexpr (std::is_same_v<T, std::shared_ptr<typename T::element_type>>)
      v = std::make_shared<typename T::element_type>();
    else
      v = std::make_unique<typename T::element_type>();
  }
  return *v;
}

// strconv.ParseInt/ParseUint of the literal, then the range of I.
template <class I>
bool ParseInteger(std::string_view item, I& v) {
  if constexpr (std::is_signed_v<I>) {
    int64_t n;
    if (!ParseInt(item, n) || n < int64_t(std::numeric_limits<I>::min()) || n > int64_t(std::numeric_limits<I>::max()))
      return false;
    v = static_cast<I>(n);
  } else {
    uint64_t n;
    if (!ParseUint(item, n) || n > uint64_t(std::numeric_limits<I>::max())) return false;
    v = static_cast<I>(n);
  }
  return true;
}

// Go's literalStore: one literal (or, for ",string", the text inside the quotes) into a scalar.
template <class T>
void StoreLiteral(JsonDecoder& d, std::string_view item, T& v, bool from_quoted) {
  if (item.empty()) return SaveInvalidStringUse(d, item, GoTypeName<T>());
  char c = item[0];
  if constexpr (Nullable<T>) {
    if (c == 'n') {
      if (from_quoted && item != "null") return SaveInvalidStringUse(d, item, GoTypeName<T>());
      v.reset();
      return;
    }
    return StoreLiteral(d, item, Pointee(v), from_quoted);
  } else if constexpr (std::is_enum_v<T>) {
    auto u = static_cast<std::underlying_type_t<T>>(v);
    StoreLiteral(d, item, u, from_quoted);
    v = static_cast<T>(u);
  } else if constexpr (std::is_same_v<T, Duration>) {
    int64_t n = v.count();
    StoreLiteral(d, item, n, from_quoted);
    v = Duration(n);
  } else {
    if (c == 'n') {
      if (from_quoted && item != "null") return SaveInvalidStringUse(d, item, GoTypeName<T>());
      if constexpr (Bytes<T>) v.clear();
      return;
    }
    if (c == 't' || c == 'f') {
      if constexpr (std::is_same_v<T, bool>) {
        if (!from_quoted || item == "true" || item == "false") {
          v = c == 't';
          return;
        }
      }
      if (from_quoted) return SaveInvalidStringUse(d, item, GoTypeName<T>());
      return d.SaveTypeError("bool", GoTypeName<T>());
    }
    if (c == '"') {
      std::string s;
      if (!UnquoteJson(item, s)) return SaveInvalidStringUse(d, item, GoTypeName<T>());
      if constexpr (std::is_same_v<T, std::string>) {
        v = std::move(s);
      } else if constexpr (Bytes<T>) {
        DecodeBase64(d, s, v);
      } else {
        d.SaveTypeError("string", GoTypeName<T>());
      }
      return;
    }
    if (c != '-' && (c < '0' || c > '9')) return SaveInvalidStringUse(d, item, GoTypeName<T>());
    if constexpr (Integer<T>) {
      if (!ParseInteger(item, v)) d.SaveTypeError("number " + std::string(item), GoTypeName<T>());
    } else if constexpr (Floating<T>) {
      T f;
      if (ParseFloat(item, f))
        v = f;
      else
        d.SaveTypeError("number " + std::string(item), GoTypeName<T>());
    } else if (from_quoted) {
      SaveInvalidStringUse(d, item, GoTypeName<T>());
    } else {
      d.SaveTypeError("number", GoTypeName<T>());
    }
  }
}

// A ",string" field: a JSON string holding the literal, or null.
template <class T>
void DecodeQuoted(JsonDecoder& d, T& v) {
  switch (d.Peek()) {
    case JsonDecoder::Kind::kNull:
      d.Skip();
      StoreLiteral(d, "null", v, false);
      return;
    case JsonDecoder::Kind::kString: {
      std::string inner;
      UnquoteJson(d.Skip(), inner);
      StoreLiteral(d, inner, v, true);
      return;
    }
    default:
      d.Skip();
      d.Save(Error::New("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
                        GoTypeName<T>()));
  }
}

template <class T>
void DecodeRecord(JsonDecoder& d, T& v) {
  static const auto fields = std::apply(
      [](const auto&... f) { return std::array<FieldKey, sizeof...(f)>{FieldKey{f.JsonKey(), f.JsonSkip()}...}; },
      T::kFields);
  d.BeginObject();
  std::string key;
  while (d.NextKey(key)) {
    int index = FindField(fields, key);
    if (index < 0) {
      d.Skip();
      continue;
    }
    std::apply(
        [&](const auto&... f) {
          int k = 0;
          auto one = [&](const auto& field) {
            if (k++ != index) return;
            JsonDecoder::FieldScope scope(d, field.JsonKey(), &GoShortName<T>);
            auto& m = v.*(field.member);
            using M = std::decay_t<decltype(m)>;
            if constexpr (Quotable<M>) {
              if (field.AsString()) return DecodeQuoted(d, m);
            }
            Decode(d, m);
          };
          (one(f), ...);
        },
        T::kFields);
  }
}

template <class Map>
void DecodeMap(JsonDecoder& d, Map& m) {
  using K = typename Map::key_type;
  static_assert(std::is_same_v<K, std::string> || Integer<K>, "JSON object keys must be strings or integers");
  d.BeginObject();
  std::string key;
  while (d.NextKey(key)) {
    typename Map::mapped_type value{};
    Decode(d, value);
    if constexpr (std::is_same_v<K, std::string>) {
      m.insert_or_assign(key, std::move(value));
    } else {
      K k{};
      if (ParseInteger(key, k))
        m.insert_or_assign(k, std::move(value));
      else
        d.SaveTypeError("number " + key, GoTypeName<K>());
    }
  }
}

template <class Seq>
void DecodeArray(JsonDecoder& d, Seq& seq) {
  std::size_t i = 0;
  d.BeginArray();
  while (d.NextElement()) {
    if constexpr (IsStdArray<Seq>::value) {
      if (i >= seq.size()) {
        d.Skip();  // Go drops elements past a fixed array's length
        continue;
      }
    } else if (i >= seq.size()) {
      seq.emplace_back();
    }
    if constexpr (std::is_same_v<Seq, std::vector<bool>>) {
      bool b = seq[i];
      Decode(d, b);
      seq[i] = b;
    } else {
      Decode(d, seq[i]);
    }
    ++i;
  }
  if constexpr (IsStdArray<Seq>::value) {
    for (; i < seq.size(); ++i) seq[i] = typename Seq::value_type{};
  } else {
    seq.resize(i);
  }
}

template <class T>
void Decode(JsonDecoder& d, T& v) {
  using Kind = JsonDecoder::Kind;
  if (d.stopped()) return;
  if constexpr (Unmarshaler<T>) {
    Result<void> r = v.UnmarshalJSON(d.Skip());
    if (!r) d.Stop(r.error());
  } else if constexpr (Nlohmann<T>) {
    DecodeNlohmann(d, v);
  } else if constexpr (Nullable<T>) {
    if (d.Peek() == Kind::kNull) {
      d.Skip();
      v.reset();
      return;
    }
    Decode(d, Pointee(v));
  } else if constexpr (kScalar<T>) {
    Kind k = d.Peek();
    if constexpr (Bytes<T>) {
      if (k == Kind::kArray) return DecodeArray(d, v);  // Go also reads []byte from an array of numbers
    }
    if (k == Kind::kArray || k == Kind::kObject) {
      d.Mismatch(GoTypeName<T>());
    } else {
      StoreLiteral(d, d.Skip(), v, false);
    }
  } else if constexpr (Record<T> || IsMap<T>::value || IsVector<T>::value || IsStdArray<T>::value) {
    constexpr Kind want = (Record<T> || IsMap<T>::value) ? Kind::kObject : Kind::kArray;
    Kind k = d.Peek();
    if (k == Kind::kNull) {
      d.Skip();
      if constexpr (IsMap<T>::value || IsVector<T>::value) v.clear();
    } else if (k != want) {
      d.Mismatch(GoTypeName<T>());
    } else if constexpr (Record<T>) {
      DecodeRecord(d, v);
    } else if constexpr (IsMap<T>::value) {
      DecodeMap(d, v);
    } else {
      DecodeArray(d, v);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

}  // namespace detail

template <class T>
void MarshalTo(JsonWriter& w, const T& v) {
  detail::Encode(w, v);
}

template <class T>
Result<std::string> Marshal(const T& v) {
  JsonWriter w;
  detail::Encode(w, v);
  return w.Finish();
}

template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  if (Error err = detail::CheckJson(text)) return std::unexpected(std::move(err));
  detail::JsonDecoder d(text);
  detail::Decode(d, out);
  return d.Finish();
}

}  // namespace base
