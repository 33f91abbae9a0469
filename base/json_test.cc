/*
 * Pins the JSON writer and reader to the output and error texts of Go's encoding/json. Most tests
 * run a table of inputs through two helpers that turn a Result into a plain string, so success and
 * failure are both checked by comparing text. The small record types describe themselves through
 * kFields, a tuple of Go field name, member pointer and tag, and that tuple drives writing and
 * reading alike. Types with their own MarshalJSON or UnmarshalJSON check the custom hooks. The
 * tests share no state, but within a test a value is often decoded into several times, so the
 * order of those steps matters.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. After a failure
// the caller goes on with "<error>", so its comparison fails too instead of reading a missing
// value. The error is read only when the check fails, since the streamed part runs only then.
template <class T>
std::string Json(const T& v) {
  Result<std::string> out = Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("<error>");
}

// Returns "<ok>" on success, so an input that was wrongly accepted shows up as an ordinary text
// mismatch. The target is passed by reference so that a test can also look at what a failed decode
// left behind.
template <class T>
std::string DecodeError(std::string_view text, T& out) {
  Result<void> r = Unmarshal(text, out);
  return r ? "<ok>" : r.error().Message();
}

struct Inner {
  // The name that error texts print for this type. As a target it appears whole, as in
  // "[]pkg.Inner"; as the struct that holds a field it appears without the package, as in
  // "Inner.inner.n".
  static constexpr std::string_view kGoName = "pkg.Inner";
  int64_t n = 0;
  static constexpr auto kFields = std::make_tuple(F("N", &Inner::n, "n"));
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Combines the field kinds and tag options whose rules differ: omitempty, "-", the string option,
// no tag at all, and optionals next to plain values.
struct Record {
  static constexpr std::string_view kGoName = "pkg.Record";
  int key = 0;
  std::string name;
  bool flag = false;
  double ratio = 0;
  // An optional separates "not set" from zero. With omitempty an unset value is dropped, while a
  // stored 0 is still written.
  std::optional<uint64_t> end;
  std::vector<std::string> list;
  std::optional<std::vector<int>> maybe;  // a Go slice that may be nil
  std::vector<uint8_t> data;
  // Ordered by number here, but written in the order of the keys as text.
  std::map<int, std::string> by_id;
  // Travels as a plain integer count of nanoseconds, so 1000 in the JSON is one microsecond.
  Duration wait{};
  Inner inner;
  std::string secret;
  int64_t count = 0;
  std::string quoted;
  std::optional<bool> opt_flag;
  // Members are written in the order of this tuple, so moving an entry changes the expected
  // strings below. Flag has no tag and therefore appears under its Go name.
  static constexpr auto kFields = std::make_tuple(
      F("Key", &Record::key, "key"), F("Name", &Record::name, "name,omitempty"), F("Flag", &Record::flag),
      F("Ratio", &Record::ratio, "ratio"), F("End", &Record::end, "end,omitempty"), F("List", &Record::list, "list"),
      F("Maybe", &Record::maybe, "maybe"), F("Data", &Record::data, "data,omitempty"),
      F("ByID", &Record::by_id, "by_id,omitempty"), F("Wait", &Record::wait, "wait"),
      F("Inner", &Record::inner, "inner"), F("Secret", &Record::secret, "-"),
      F("Count", &Record::count, "count,string"), F("Quoted", &Record::quoted, "quoted,string,omitempty"),
      F("OptFlag", &Record::opt_flag, "opt_flag,omitempty,string"));
};

TEST(JsonWriter, EscapesStringsAsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain /", R"("plain /")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é€😀\xef\xbf\xbd", "\"é€😀\xef\xbf\xbd\""},  // valid UTF-8 (a real U+FFFD too) is kept
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xe0\x9f\xbf\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // overlong 3 and 4 bytes
      {"\xe0\xa0\x80\xf4\x8f\xbf\xbf", "\"\xe0\xa0\x80\xf4\x8f\xbf\xbf\""},  // U+0800 and U+10FFFF are fine
      {"\xe2\x82", R"("\ufffd\ufffd")"},             // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.in), c.want) << c.in;
    // Object keys must go through the same escaping as string values, so the wanted text is reused
    // with only the braces and the value 1 around it.
    JsonWriter w;
    w.BeginObject().Key(c.in).Int(1).EndObject();
    EXPECT_EQ(*w.Finish(), "{" + c.want + ":1}") << "as a key: " << c.in;
  }
}

// The 64-bit limits would show a detour through double, which cannot hold 9223372036854775807
// exactly. The 8-bit types are character types in C++, so they must be written as numbers and not
// as characters.
TEST(JsonWriter, IntegersAreExactOverTheirWholeRange) {
  EXPECT_EQ(Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Json(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Json(int8_t{-128}), "-128");
  EXPECT_EQ(Json(uint8_t{255}), "255");
}

TEST(JsonWriter, FloatsInGoForm) {
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; outside that range
  // the exponent form is used. So 1e20 is written out with its zeros while 1e21 becomes "1e+21". A
  // negative exponent is not padded: "1e-7", not "1e-07".
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},  // shortest digits, then zeros
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-5, "0.0000125"},
      {1e-7, "1e-7"},
      {-1.2e-10, "-1.2e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.in), c.want) << c.want;

  // float32 uses the shortest text for a float, with float cut-offs.
  EXPECT_EQ(Json(0.1f), "0.1");
  EXPECT_EQ(Json(16777216.0f), "16777216");
  EXPECT_EQ(Json(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(Json(1e-7f), "1e-7");
  EXPECT_EQ(Json(1e21f), "1e+21");
}

TEST(JsonWriter, NonFiniteFloatsFailInsteadOfWritingInvalidJson) {
  double inf = std::numeric_limits<double>::infinity();
  std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"}, {inf, "json: unsupported value: +Inf"}, {-inf, "json: unsupported value: -Inf"}};
  for (auto [v, want] : cases) {
    // The bad value sits between two good ones, so the error has to come out of the list and
    // survive the 2 that follows it.
    Result<std::string> r = Marshal(std::vector<double>{1, v, 2});
    // Stops here when the call succeeded, since error() may be read only from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_FALSE(Marshal(std::numeric_limits<float>::quiet_NaN()));
}

TEST(JsonWriter, StructureAndMisuse) {
  // The calls return the writer and so can be chained. The writer adds commas and colons itself,
  // and Finish hands over either the text or the error.
  JsonWriter writer;
  writer.BeginObject().Key("a").BeginArray().Int(1).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray();
  writer.Key("b").Bool(true).Key("c").Uint(2).EndObject();
  EXPECT_EQ(*writer.Finish(), R"({"a":[1,null,{},[]],"b":true,"c":2})");

  // Runs one sequence of calls on a fresh writer. Misuse is not reported at the call itself but by
  // Finish. The ASSERT leaves only this lambda, so the cases after a failing one still run.
  auto fails = [](auto build, std::string_view want) {
    JsonWriter w;
    build(w);
    Result<std::string> r = w.Finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  };
  fails([](JsonWriter& w) { w.BeginArray().Key("k"); }, "json: Key outside an object");
  fails([](JsonWriter& w) { w.BeginObject().Int(1); }, "json: object member without a key");
  // A key must be followed by its value before the object can be closed.
  fails([](JsonWriter& w) { w.BeginObject().Key("k").EndObject(); }, "json: EndObject without an open object");
  fails([](JsonWriter& w) { w.Int(1).Int(2); }, "json: more than one top-level value");
  fails([](JsonWriter& w) { w.BeginArray(); }, "json: unfinished value");
  // Finishing an unused writer is an error, not an empty text.
  fails([](JsonWriter&) {}, "json: no value written");
  // The first error sticks; later calls change nothing.
  fails([](JsonWriter& w) { w.Double(NAN).Fail(Error::New("later")).Int(1); }, "json: unsupported value: NaN");
}

TEST(JsonWriter, RawIsCompactedInPlaceWithoutReordering) {
  JsonWriter w;
  w.BeginArray().Raw(" { \"b\" : [1, 2 ,{\"c\":\"<x> \\u00e9\u2028\"}],\n\t\"a\":null } ").Raw("7").EndArray();
  EXPECT_EQ(*w.Finish(), R"([{"b":[1,2,{"c":"\u003cx\u003e \u00e9\u2028"}],"a":null},7])");

  JsonWriter bad;
  bad.BeginArray().Raw("[1,x]").EndArray();
  Result<std::string> r = bad.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' looking for beginning of value");
  // The syntax error is wrapped in the MarshalJSON error, and As still finds it inside.
  ASSERT_NE(As<JsonSyntaxError>(r.error()), nullptr);
  // The offset counts the bytes read including the bad one: in "[1,x]" the x has index 3, so the
  // offset is 4.
  EXPECT_EQ(As<JsonSyntaxError>(r.error())->offset, 4);

  EXPECT_EQ(*JsonCompact(" {\"a\" : \"<\" } "), R"({"a":"<"})");  // json.Compact does not escape
  EXPECT_TRUE(JsonValid("[1, {\"a\": null}]"));
  EXPECT_FALSE(JsonValid("[1,]"));
}

TEST(Marshal, RecordsFollowGoFieldRules) {
  // A default record shows what omitempty drops: name, end, data, by_id, quoted and opt_flag. The
  // secret is missing because of its "-" tag. An empty list is still written as [], but an unset
  // maybe as null.
  Record r;
  EXPECT_EQ(Json(r),
            R"({"key":0,"Flag":false,"ratio":0,"list":[],"maybe":null,"wait":0,"inner":{"n":0},"count":"0"})");

  r.key = -3;
  r.name = "n<";
  r.flag = true;
  r.ratio = 0.5;
  r.end = 0;  // set to zero is not empty
  r.list = {"x", "y"};
  // Set but empty, so it is written as [] and not as null.
  r.maybe = std::vector<int>{};
  // Five bytes make eight base64 characters with one "=" of padding: "3q2+7wA=".
  r.data = {0xde, 0xad, 0xbe, 0xef, 0x00};
  // Keys are sorted as text, not as numbers: "-1", "10", "9".
  r.by_id = {{9, "nine"}, {10, "ten"}, {-1, "minus"}};
  r.wait = -1500 * kMillisecond;
  r.inner.n = 7;
  r.secret = "hidden";
  r.count = std::numeric_limits<int64_t>::min();
  r.quoted = "a<b";
  // A stored false is not empty, so omitempty keeps it, and the string option writes it in quotes.
  r.opt_flag = false;
  EXPECT_EQ(Json(r), R"({"key":-3,"name":"n\u003c","Flag":true,"ratio":0.5,"end":0,"list":["x","y"],"maybe":[],)"
                     R"("data":"3q2+7wA=","by_id":{"-1":"minus","10":"ten","9":"nine"},"wait":-1500000000,)"
                     R"("inner":{"n":7},"count":"-9223372036854775808","quoted":"\"a\\u003cb\"","opt_flag":"false"})");
}

TEST(Marshal, ContainersAndPointers) {
  std::map<std::string, std::optional<int>> m = {{"b", 1}, {"a", std::nullopt}};
  EXPECT_EQ(Json(m), R"({"a":null,"b":1})");
  // A hash map has no stable order, so the writer must sort the keys for a repeatable result. The
  // order is that of text, which puts "20" before "3".
  std::unordered_map<uint64_t, bool> um = {{20, true}, {3, false}};
  EXPECT_EQ(Json(um), R"({"20":true,"3":false})");
  EXPECT_EQ(Json(std::array<uint8_t, 2>{1, 2}), "[1,2]");  // fixed arrays of bytes stay arrays, as Go
  // An empty byte vector is an empty base64 string; only the unset optional below becomes null.
  EXPECT_EQ(Json(std::vector<uint8_t>{}), R"("")");
  EXPECT_EQ(Json(std::optional<std::vector<uint8_t>>{}), "null");
  // The elements of vector<bool> are proxies and not real bool objects, so the element code must
  // cope with them.
  EXPECT_EQ(Json(std::vector<bool>{true, false}), "[true,false]");
  // A pointer is written as what it points to, or as null when it is empty. This holds for owning,
  // shared and raw pointers.
  auto p = std::make_unique<Inner>(Inner{5});
  EXPECT_EQ(Json(p), R"({"n":5})");
  EXPECT_EQ(Json(std::shared_ptr<int>()), "null");
  const Inner* raw = nullptr;
  EXPECT_EQ(Json(raw), "null");
  EXPECT_EQ(Json(std::string_view("sv")), R"("sv")");
}

// Returns finished JSON text, not a string still to be quoted. The text is checked and compacted
// before it is put in the output, which removes the spaces around the quoted time in the test
// below.
struct Stamp {
  static constexpr std::string_view kGoName = "time.Time";
  std::string text;
  std::string MarshalJSON() const { return text; }
};
// The form that can fail. Without a kGoName the error text falls back to the C++ type name,
// "Fallible".
struct Fallible {
  Result<std::string> MarshalJSON() const { return std::unexpected(Error::New("year outside of range [0,9999]")); }
};
// The form that writes straight into the caller's writer. It must leave exactly one complete value
// there, here an array.
struct Pair {
  int a = 1, b = 2;
  void MarshalJSON(JsonWriter& w) const { w.BeginArray().Int(a).Int(b).EndArray(); }
};

TEST(Marshal, TypesThatMarshalThemselves) {
  EXPECT_EQ(Json(std::vector<Stamp>{{" \"2024-01-02T03:04:05Z\" "}}), R"(["2024-01-02T03:04:05Z"])");
  EXPECT_EQ(Json(Pair{}), "[1,2]");
  EXPECT_EQ(Json(RawMessage{}), "null");
  EXPECT_EQ(Json(RawMessage{"{\"z\": 1, \"a\": 2}"}), R"({"z":1,"a":2})");

  // Without quotes, 2024 is read as a complete number, so the first "-" already counts as text
  // after the value.
  Result<std::string> bad = Marshal(Stamp{"2024-01-02"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: error calling MarshalJSON for type time.Time: invalid character '-' after top-level value");
  Result<std::string> failed = Marshal(Fallible{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "json: error calling MarshalJSON for type Fallible: year outside of range [0,9999]");
}

// A list or map type with its own MarshalJSON is still a Go slice or map: omitempty drops it when
// it is empty, and a record that marshals itself is never empty.
struct Marks : std::vector<int> {
  // Writes the length and not the elements, so a list holding just 7 comes out as 1.
  void MarshalJSON(JsonWriter& w) const { w.Int(static_cast<int64_t>(size())); }
};
struct Tags : std::map<std::string, int> {
  void MarshalJSON(JsonWriter& w) const { w.String("tags"); }
};
struct ListHolder {
  Marks marks;
  Tags tags;
  Pair pair;
  static constexpr auto kFields = std::make_tuple(F("Marks", &ListHolder::marks, "marks,omitempty"),
                                                  F("Tags", &ListHolder::tags, "tags,omitempty"),
                                                  F("Pair", &ListHolder::pair, "pair,omitempty"));
};

TEST(Marshal, OmitEmptyJudgesSelfMarshalingListsByLength) {
  EXPECT_EQ(Json(ListHolder{}), R"({"pair":[1,2]})");
  ListHolder full;
  full.marks.push_back(7);
  full.tags["a"] = 1;
  EXPECT_EQ(Json(full), R"({"marks":1,"tags":"tags","pair":[1,2]})");
}

TEST(Marshal, NlohmannValuesGoThroughTheGoWriter) {
  // nlohmann::json sorts its keys, so a comes first, while ordered_json below keeps z before a.
  // The largest uint64 must stay an integer, and the escaped "<" shows that the text does not come
  // from dump().
  nlohmann::json j = nlohmann::json::parse(R"({"b":1,"a":[true,null,1.5,"<",18446744073709551615,-1]})");
  EXPECT_EQ(Json(j), R"({"a":[true,null,1.5,"\u003c",18446744073709551615,-1],"b":1})");
  nlohmann::ordered_json o = nlohmann::ordered_json::parse(R"({"z":{},"a":[]})");
  EXPECT_EQ(Json(o), R"({"z":{},"a":[]})");
  // The library's own dump() would write null for NaN; here it is an error.
  EXPECT_FALSE(Marshal(nlohmann::json(std::nan(""))));
}

TEST(Unmarshal, SyntaxErrorsInGoWords) {
  // Input that ends inside a number or a literal is reported as if a space followed, while an open
  // string, array or object gives "unexpected end". In "01" the 0 is already a whole number, so
  // the 1 comes after the value. The byte ff is shown as the character with that code, ÿ.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" {\"a\":[1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[1.e5]", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xff", R"(invalid character 'ÿ' looking for beginning of value)"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    // 42 differs from the default of 0, so replacing the target with a fresh object would be
    // noticed as well as writing into it.
    Inner out{42};
    EXPECT_EQ(DecodeError(c.in, out), c.want) << c.in;
    EXPECT_EQ(out.n, 42) << "untouched after a syntax error: " << c.in;
  }
  nlohmann::json deep;
  // Exactly 10000 open brackets pass; the table above shows that 10001 fail.
  std::string nested = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Unmarshal(nested, deep)) << "Go's depth limit itself is allowed";
}

struct Two {
  int lower = 0, upper = 0, other = 0;
  // The first two names differ only in case. The key "Ab" matches neither exactly, so the order of
  // this tuple decides, and swapping the two entries would change the result.
  static constexpr auto kFields = std::make_tuple(F("Lower", &Two::lower, "ab"), F("Upper", &Two::upper, "AB"),
                                                  F("Other", &Two::other, "other"));
};

TEST(Unmarshal, RecordKeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* in;
    int lower, upper, other;
  } cases[] = {
      {R"({"AB":1})", 0, 1, 0},
      {R"({"ab":1})", 1, 0, 0},
      {R"({"Ab":1})", 1, 0, 0},  // no exact match: the first field that folds equal
      {R"({"OTHER":2,"unknown":{"x":[1]},"other":3})", 0, 0, 3},  // unknown keys skipped, the last wins
  };
  for (const Case& c : cases) {
    // A fresh object for each case, because keys that are absent would leave earlier values in
    // place.
    Two t;
    ASSERT_TRUE(Unmarshal(c.in, t)) << c.in;
    EXPECT_EQ(t.lower, c.lower) << c.in;
    EXPECT_EQ(t.upper, c.upper) << c.in;
    EXPECT_EQ(t.other, c.other) << c.in;
  }
}

TEST(Unmarshal, RoundTripsAndUpdatesInPlace) {
  // The fields are filled first so that the test can tell merging, replacing, clearing and leaving
  // alone from one another.
  Record r;
  r.key = 5;
  r.name = "keep me";
  r.by_id = {{1, "old"}, {2, "two"}};
  r.list = {"a", "b", "c"};
  r.end = 9;
  r.maybe = std::vector<int>{1};
  r.opt_flag = true;
  // "KEY" and the inner "N" match their fields by ignoring case. The value 1e-400 lies below the
  // smallest double, about 5e-324.
  ASSERT_TRUE(Unmarshal(R"({"KEY":7,"by_id":{"1":"new","3":"three"},"list":["z"],"end":null,"maybe":null,)"
                        R"("data":"3q2+7w==","wait":1000,"inner":{"N":18},"count":"-12","quoted":"\"q\"",)"
                        R"("opt_flag":null,"Flag":true,"ratio":1e-400})",
                        r));
  EXPECT_EQ(r.key, 7);
  EXPECT_EQ(r.name, "keep me");  // absent keys leave fields alone
  EXPECT_EQ(r.by_id, (std::map<int, std::string>{{1, "new"}, {2, "two"}, {3, "three"}}));  // maps are merged
  // Unlike the map, a list takes the length of the input, so b and c are gone.
  EXPECT_EQ(r.list, std::vector<std::string>{"z"});
  EXPECT_FALSE(r.end);
  EXPECT_FALSE(r.maybe);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(r.wait, 1 * kMicrosecond);
  EXPECT_EQ(r.inner.n, 18);
  EXPECT_EQ(r.count, -12);
  EXPECT_EQ(r.quoted, "q");
  EXPECT_FALSE(r.opt_flag);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 0);  // underflow reads as zero, as Go's ParseFloat

  Record back;
  ASSERT_TRUE(Unmarshal(Json(r), back));
  // Record has no operator==, so the two are compared through their JSON text.
  EXPECT_EQ(Json(back), Json(r));
}

TEST(Unmarshal, NullTouchesOnlyWhatGoResets) {
  Record r;
  r.key = 1;
  r.name = "n";
  r.inner.n = 2;
  r.list = {"x"};
  r.by_id = {{1, "a"}};
  r.end = 3;
  // Null leaves numbers, strings and nested records as they were, but empties lists, maps and
  // optionals.
  ASSERT_TRUE(Unmarshal(R"({"key":null,"name":null,"inner":null,"list":null,"by_id":null,"end":null})", r));
  EXPECT_EQ(r.key, 1);
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.inner.n, 2);
  EXPECT_TRUE(r.list.empty());
  EXPECT_TRUE(r.by_id.empty());
  EXPECT_FALSE(r.end);
}

TEST(Unmarshal, NumbersAreReadFromTheirLiteral) {
  // Reading this value through a double would round it up to 2 to the power of 64, which no longer
  // fits.
  uint64_t u = 0;
  ASSERT_TRUE(Unmarshal("18446744073709551615", u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  int64_t i = 0;
  ASSERT_TRUE(Unmarshal("-9223372036854775808", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  double d = 0;
  ASSERT_TRUE(Unmarshal("-1.5e3", d));
  EXPECT_EQ(d, -1500);

  // 1.0 and 1e2 are whole numbers by value, but an integer target accepts only an integer literal.
  // 2147483648 is one past the largest int.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"1.0", "json: cannot unmarshal number 1.0 into Go value of type int"},
      {"1e2", "json: cannot unmarshal number 1e2 into Go value of type int"},
      {"2147483648", "json: cannot unmarshal number 2147483648 into Go value of type int"},
      {"\"1\"", "json: cannot unmarshal string into Go value of type int"},
      {"true", "json: cannot unmarshal bool into Go value of type int"},
      {"[1]", "json: cannot unmarshal array into Go value of type int"},
  };
  for (const Case& c : cases) {
    int n = 0;
    EXPECT_EQ(DecodeError(c.in, n), c.want);
  }
  uint8_t small = 0;
  EXPECT_EQ(DecodeError("256", small), "json: cannot unmarshal number 256 into Go value of type uint8");
  EXPECT_EQ(DecodeError("-1", u), "json: cannot unmarshal number -1 into Go value of type uint64");
  EXPECT_EQ(DecodeError("18446744073709551616", u),
            "json: cannot unmarshal number 18446744073709551616 into Go value of type uint64");
  EXPECT_EQ(DecodeError("1e400", d), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // Exponents past any integer type: too large fails, too small reads as zero, a zero stays zero.
  for (const char* huge : {"2e77777777777777777000", "-0.5e99999999999999999999", "1e9223372036854775807"})
    EXPECT_EQ(DecodeError(huge, d), fmt::format("json: cannot unmarshal number {} into Go value of type float64", huge));
  for (const char* zero : {"2e-77777777777777777000", "-1e-9223372036854775808", "0e77777777777777777000",
                           "0.000e99999999999999999999"}) {
    // Set to 1 before each input, so a decode that stored nothing would fail the check. A negative
    // zero would also pass, since it compares equal to 0.
    d = 1;
    ASSERT_TRUE(Unmarshal(zero, d)) << zero;
    EXPECT_EQ(d, 0) << zero;
  }
  // 3.5e38 fits a double but exceeds the largest float, about 3.4028235e38, so the range check
  // must use the target's own type.
  float f = 0;
  EXPECT_EQ(DecodeError("3.5e38", f), "json: cannot unmarshal number 3.5e38 into Go value of type float32");
}

// Has no kGoName, so messages use the plain C++ name. The field last comes after the faulty part
// in the inputs and shows whether decoding continued.
struct Outer {
  std::vector<Inner> items;
  Inner inner;
  int last = 0;
  static constexpr auto kFields = std::make_tuple(F("Items", &Outer::items, "items"), F("Inner", &Outer::inner, "inner"),
                                                  F("Last", &Outer::last, "last"));
};

TEST(Unmarshal, TypeErrorsNameTheFieldAndDecodingGoesOn) {
  // The text names the innermost struct and then the path from the root: "Inner.inner.n" is field
  // n of an Inner reached through inner. List positions are not part of the path, hence "items.n".
  // When two values are wrong, the first error is the one returned.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({"inner":{"n":"x"},"last":4})", "json: cannot unmarshal string into Go struct field Inner.inner.n of type int64"},
      {R"({"items":[{"n":1},{"n":true}],"last":4})",
       "json: cannot unmarshal bool into Go struct field Inner.items.n of type int64"},
      {R"({"items":{},"last":4})", "json: cannot unmarshal object into Go struct field Outer.items of type []pkg.Inner"},
      {R"({"inner":[1],"inner":{"n":"first error wins"},"last":4})",
       "json: cannot unmarshal array into Go struct field Outer.inner of type pkg.Inner"},
  };
  for (const Case& c : cases) {
    Outer o;
    EXPECT_EQ(DecodeError(c.in, o), c.want) << c.in;
    EXPECT_EQ(o.last, 4) << "the rest is still decoded: " << c.in;
  }
  Record r;
  Result<void> err = Unmarshal(R"({"key":"7"})", r);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "json: cannot unmarshal string into Go struct field Record.key of type int");
  const auto* typed = As<JsonUnmarshalTypeError>(err.error());
  ASSERT_NE(typed, nullptr);
  // The error object holds the path without the struct name that the message puts in front.
  EXPECT_EQ(typed->field, "key");
  EXPECT_EQ(typed->type, "int");

  std::map<int, int> m;
  // A key that does not parse as the map's key type is reported as a bad number and its entry is
  // left out, while the good entry before it stays.
  EXPECT_EQ(DecodeError(R"({"1":1,"x":2})", m), "json: cannot unmarshal number x into Go value of type int");
  EXPECT_EQ(m, (std::map<int, int>{{1, 1}}));
}

// Applies the string option to an integer, a bool, a float, an optional and a string.
struct Q {
  int64_t n = 0;
  bool b = false;
  double f = 0;
  std::optional<uint16_t> p;
  std::string s;
  static constexpr auto kFields = std::make_tuple(F("N", &Q::n, "n,string"), F("B", &Q::b, "b,string"),
                                                  F("F", &Q::f, "f,string"), F("P", &Q::p, "p,string"),
                                                  F("S", &Q::s, "s,string"));
};

TEST(Unmarshal, StringOptionReadsQuotedLiterals) {
  Q q;
  ASSERT_TRUE(Unmarshal(R"({"n":"-12","b":"true","f":"2.5","p":"65535","s":"\"x\\u003c\""})", q));
  EXPECT_EQ(q.n, -12);
  EXPECT_TRUE(q.b);
  EXPECT_EQ(q.f, 2.5);
  EXPECT_EQ(q.p, 65535);
  EXPECT_EQ(q.s, "x<");
  EXPECT_EQ(Json(q), R"({"n":"-12","b":"true","f":"2.5","p":"65535","s":"\"x\\u003c\""})");
  // The word null inside the quotes counts as a null and clears the optional that held 65535.
  ASSERT_TRUE(Unmarshal(R"({"p":"null"})", q));
  EXPECT_FALSE(q.p);

  // An unquoted value, or quoted text that is no literal, is blamed on the tag. Text that begins
  // as a number, such as 12x, is reported as a bad number instead, with the field named.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({"n":12})", "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"n":"abc"})", R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into int64)"},
      {R"({"n":""})", R"(json: invalid use of ,string struct tag, trying to unmarshal "" into int64)"},
      {R"({"n":"12x"})", "json: cannot unmarshal number 12x into Go struct field Q.n of type int64"},
      {R"({"b":"yes"})", R"(json: invalid use of ,string struct tag, trying to unmarshal "yes" into bool)"},
  };
  for (const Case& c : cases) {
    Q out;
    EXPECT_EQ(DecodeError(c.in, out), c.want) << c.in;
  }
}

TEST(Unmarshal, StringsDecodeAsGo) {
  // The pair d83d de00 joins into the single code point U+1F600. Halves in the wrong order do not
  // join, so dc00 d800 gives two replacement characters, whose UTF-8 bytes are ef bf bd.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20ac\ud83d\ude00")", "é€😀"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},        // a lone surrogate half
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},            // invalid UTF-8 is coerced
  };
  for (const Case& c : cases) {
    std::string s;
    ASSERT_TRUE(Unmarshal(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
  std::vector<uint8_t> bytes;
  // The position counts from zero, so the fourth character is byte 3.
  EXPECT_EQ(DecodeError(R"("AAA*")", bytes), "illegal base64 data at input byte 3");
  ASSERT_TRUE(Unmarshal("[1,2,255]", bytes));  // Go also reads []byte from numbers
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 255}));
}

// Keeps the JSON text it receives so that a test can compare it byte for byte.
struct Capture {
  std::string raw;
  Result<void> UnmarshalJSON(std::string_view text) {
    // The text is raw JSON, so a string arrives with its quotes and must be compared with them.
    if (text == "\"fail\"") return std::unexpected(Error::New("capture: refused"));
    // Copies the bytes, because a string_view does not own what it refers to.
    raw.assign(text);
    return Ok();
  }
};

struct Holder {
  Capture c;
  std::optional<Capture> opt;
  RawMessage raw;
  int after = 0;
  static constexpr auto kFields = std::make_tuple(F("C", &Holder::c, "c"), F("Opt", &Holder::opt, "opt"),
                                                  F("Raw", &Holder::raw, "raw"), F("After", &Holder::after, "after"));
};

TEST(Unmarshal, UnmarshalersGetTheExactBytes) {
  Holder h;
  // Filled first so that the null has something to clear. For an optional, null empties it instead
  // of reaching the inner method.
  h.opt.emplace();
  ASSERT_TRUE(Unmarshal(R"({"c": {"a" : [1, "\u00e9"]} , "opt":null, "raw":[ 1,2 ]})", h));
  // Spaces inside the value are kept, while those between the value and its neighbours are not
  // passed on.
  EXPECT_EQ(h.c.raw, R"({"a" : [1, "\u00e9"]})");
  EXPECT_FALSE(h.opt);
  EXPECT_EQ(h.raw.bytes, "[ 1,2 ]");
  // The raw bytes keep their spaces until they are marshalled, which compacts them.
  EXPECT_EQ(Json(h.raw), "[1,2]");
  ASSERT_TRUE(Unmarshal(R"({"c":null})", h));
  EXPECT_EQ(h.c.raw, "null");  // Go hands null to the method too

  // A failing method stops the decoding; its error is returned as it is.
  EXPECT_EQ(DecodeError(R"({"c":"fail","after":1})", h), "capture: refused");
  EXPECT_EQ(h.after, 0);
}

TEST(Unmarshal, ContainersFollowGoShapes) {
  // A short input sets the remaining elements to zero instead of leaving the 7s, and elements past
  // the end of the array are dropped without an error.
  std::array<int, 3> arr = {7, 7, 7};
  ASSERT_TRUE(Unmarshal("[1]", arr));
  EXPECT_EQ(arr, (std::array<int, 3>{1, 0, 0}));
  ASSERT_TRUE(Unmarshal("[1,2,3,4]", arr));
  EXPECT_EQ(arr, (std::array<int, 3>{1, 2, 3}));

  std::vector<Inner> items = {{1}, {2}};
  ASSERT_TRUE(Unmarshal("[{}]", items));
  EXPECT_EQ(items, std::vector<Inner>{{1}});  // existing elements are decoded into, then cut to length

  std::unordered_map<std::string, std::vector<bool>> flags;
  ASSERT_TRUE(Unmarshal(R"({"a":[true,false],"b":[]})", flags));
  EXPECT_EQ(flags["a"], (std::vector<bool>{true, false}));
  // Checked with contains because flags["b"] would itself insert the missing entry.
  EXPECT_TRUE(flags.contains("b"));

  auto ptr = std::make_unique<Inner>(Inner{3});
  // The address is taken before decoding, to tell reuse of the object from a new allocation
  // holding equal values.
  Inner* before = ptr.get();
  ASSERT_TRUE(Unmarshal(R"({"n":4})", ptr));
  EXPECT_EQ(ptr.get(), before);  // an existing pointee is reused, as Go does
  EXPECT_EQ(ptr->n, 4);
}

TEST(Unmarshal, IntoNlohmannValues) {
  nlohmann::ordered_json o;
  EXPECT_EQ(DecodeError("[1e400]", o), "json: cannot unmarshal number 1e400 into Go value of type float64");
  nlohmann::ordered_json ok;
  // An ordinary literal is joined to the raw one so that a real ff byte can follow the é. The
  // number 100000000000000000000 is too large for uint64 and becomes a double, which dump() prints
  // as 1e+20.
  ASSERT_TRUE(Unmarshal(R"({"z":18446744073709551615,"a":[-1,1.5,100000000000000000000],"s":"\u00e9)" "\xff\"}", ok));
  EXPECT_EQ(ok.dump(), "{\"z\":18446744073709551615,\"a\":[-1,1.5,1e+20],\"s\":\"é\xef\xbf\xbd\"}");
  EXPECT_TRUE(ok["z"].is_number_unsigned());
  EXPECT_TRUE(ok["a"][0].is_number_integer());

  // nlohmann reads this list of one name and value pair as an object, {"old":1}. Unlike a std::map
  // target, it is not merged with the input.
  nlohmann::json j = {{"old", 1}};
  ASSERT_TRUE(Unmarshal(R"({"b":{"x":null},"a":true,"b":{"y":[]}})", j));
  EXPECT_EQ(j.dump(), R"({"a":true,"b":{"y":[]}})");  // replaced whole; a repeated key's last value wins
}

}  // namespace
}  // namespace base
