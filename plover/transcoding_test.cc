#include "plover/transcoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "plover/compressor.h"

namespace plover {
namespace {

struct doc {
  std::string name;
  int age = 0;
  static constexpr auto kFields = std::make_tuple(base::F("Name", &doc::name, "name"), base::F("Age", &doc::age, "age"));
};

TEST(JSONTranscoderTest, EncodeTellsTheValueKindsApart) {
  JSONTranscoder t;
  const std::vector<uint8_t> bytes{1, 2};
  const base::RawMessage raw{R"({ "a" : 1 })"};
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  const DynamicValue heldRaw(raw);
  const DynamicValue heldBytes(bytes);
  const DynamicValue heldMap(m);
  const std::string* nullText = nullptr;
  const DynamicValue empty;
  const std::string text = "<x>";
  const doc record{"ann", 3};
  struct row {
    const char* name;
    Value value;
    std::string bytes;  // empty: refused
  } rows[] = {
      {"byte list", Value(bytes), ""},
      {"pointer to a byte list", Value(&bytes), ""},
      {"raw message unchanged", Value(raw), R"({ "a" : 1 })"},
      {"pointer to a raw message", Value(&raw), R"({ "a" : 1 })"},
      {"held raw message", Value(heldRaw), R"({ "a" : 1 })"},
      {"held byte list", Value(&heldBytes), ""},
      {"held map", Value(heldMap), R"({"a":1,"b":2})"},
      {"no value", Value(), "null"},
      {"empty holder", Value(empty), "null"},
      {"null pointer", Value(nullText), "null"},
      {"text", Value(text), R"("\u003cx\u003e")"},
      {"record", Value(record), R"({"name":"ann","age":3})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    base::Result<encodedValue> got = t.Encode(r.value);
    if (r.bytes.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "binary data is not supported by JSONTranscoder");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->bytes, r.bytes);
    EXPECT_EQ(got->flags, 0x02000000u);
  }
}

TEST(JSONTranscoderTest, EncodeReturnsTheSerializationError) {
  base::Result<encodedValue> got = JSONTranscoder().Encode(Value(std::nan("")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "json: unsupported value: NaN");
}

TEST(JSONTranscoderTest, DecodeFollowsTheFlags) {
  JSONTranscoder t;
  struct row {
    uint32_t flags;
    std::string err;  // empty: decoded
  } rows[] = {
      {0, ""},
      {0x02000000, ""},
      {0x00000001, "unexpected value compression"},
      {0x22000000, "unexpected value compression"},
      {0x03000000, "binary datatype is not supported by JSONTranscoder"},
      {0x04000000, "string datatype is not supported by JSONTranscoder"},
      {0x01000000, "unexpected expectedFlags value"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.flags);
    doc d;
    base::Error err = t.Decode(R"({"name":"bo","age":7})", r.flags, d);
    if (r.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(d.name, "bo");
      EXPECT_EQ(d.age, 7);
    } else {
      EXPECT_EQ(err.Message(), r.err);
      EXPECT_EQ(d.age, 0);
    }
  }
  int n = 0;
  EXPECT_EQ(t.Decode("\"x\"", 0, n).Message(), "json: cannot unmarshal string into Go value of type int");
  EXPECT_FALSE(t.Decode("1", 0, ValueTarget()));
}

TEST(CompressorTest, CompressesOnlyLongValuesThatShrinkEnough) {
  const std::string repetitive(1000, 'a');
  const std::string short32(32, 'a');
  struct row {
    const char* name;
    compressor c;
    const std::string* value;
    bool compressed;
  } rows[] = {
      {"at the minimum size", {true, 32, 0.83}, &short32, false},
      {"repetitive and long", {true, 32, 0.83}, &repetitive, true},
      {"disabled", {false, 32, 0.83}, &repetitive, false},
      {"all-zero settings", {true, 0, 0}, &repetitive, false},
      {"ratio not reached", {true, 0, 0.001}, &repetitive, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    compressedValue got = r.c.Compress(*r.value);
    EXPECT_EQ(got.compressed, r.compressed);
    if (!r.compressed) {
      EXPECT_EQ(got.bytes, *r.value);
      continue;
    }
    EXPECT_LT(got.bytes.size(), r.value->size());
    base::Result<std::string> back = compressor::decompressBytes(got.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *r.value);
  }
}

// The shape of a generated read response.
struct fakeResponse {
  std::string plain, packed;
  bool hasPlain = false;
  bool has_content_uncompressed() const { return hasPlain; }
  const std::string& content_uncompressed() const { return plain; }
  const std::string& content_compressed() const { return packed; }
};

TEST(CompressorTest, DecompressPrefersPlainContentAndWrapsDecodeFailures) {
  compressor c;
  EXPECT_EQ(*c.Decompress(fakeResponse{"", "garbage", true}), "");
  const std::string packed = compressor{true, 0, 1}.Compress(std::string(100, 'z')).bytes;
  EXPECT_EQ(*c.Decompress(fakeResponse{"", packed, false}), std::string(100, 'z'));
  // A block claiming 4 GiB is refused before any allocation.
  for (const std::string& bad : {std::string("\xff\xff\xff\xff\x0f", 5), std::string("\x05", 1), std::string()}) {
    base::Result<std::string> got = c.Decompress(fakeResponse{"", bad, false});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("failed to decode content: ", 0), 0u) << got.error().Message();
  }
}

}  // namespace
}  // namespace plover
