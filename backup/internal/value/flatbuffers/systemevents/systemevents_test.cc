/*
 * Checks that event keys select the right table and that event values are either read field by
 * field or refused with ErrMalformedValue. Values are made with the generated FlatBuffers
 * builders, copied out by Finish and passed to the Read functions as plain bytes. Damaged inputs
 * are derived from one well-formed value, so each differs from it in a known way.
 */
#include "backup/internal/value/flatbuffers/systemevents/systemevents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"

namespace backup::value::flatbuffers::systemevents {
namespace {

// The bytes are copied because the builder owns its buffer; the result stays usable after the
// builder is gone.
std::vector<uint8_t> Finish(::flatbuffers::FlatBufferBuilder& b, auto root) {
  b.Finish(root);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(SelectTable, TypeAndKind) {
  struct Case {
    std::vector<uint8_t> key;
    DocumentType kind;
    EventTable want;
  };
  // The trailing 'x' shows that bytes after the number are ignored. LEB128 puts the low seven bits
  // first, so {0x80, 0x01} is 0 + (1 << 7) = 128; dropping the second byte would mistake it for
  // type 0.
  const Case cases[] = {
      {{0x00, 'x'}, DocumentTypeMutation, EventTable::kCollection},
      {{0x80, 0x00}, DocumentTypeMutation, EventTable::kCollection},  // over-long 0
      {{0x00}, DocumentTypeDeletion, EventTable::kDroppedCollection},
      {{0x00}, DocumentTypeExpiration, EventTable::kDroppedCollection},
      {{0x01}, DocumentTypeMutation, EventTable::kScope},
      {{0x01}, DocumentTypeDeletion, EventTable::kDroppedScope},
      {{0x02}, DocumentTypeMutation, EventTable::kCollectionChanged},
      {{0x02}, DocumentTypeDeletion, EventTable::kNone},
      {{0x03}, DocumentTypeMutation, EventTable::kNone},
      {{0x80, 0x01}, DocumentTypeMutation, EventTable::kNone},  // 128
  };
  for (const Case& c : cases) {
    base::Result<EventTable> got = SelectTable(c.key, c.kind);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.key);
  }
  // In 0x80 the continuation bit promises another byte that never comes, so it must fail just like
  // the empty key.
  for (const std::vector<uint8_t>& key : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x80}}) {
    base::Result<EventTable> got = SelectTable(key, DocumentTypeMutation);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "could not decode system event type: EOF");
    EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
  }
}

TEST(ReadCollection, FieldsAndMaxTTL) {
  struct Case {
    bool ttl_valid;
    uint32_t max_ttl;
    int64_t want;
  };
  // The last row guards the unsigned reading: as a signed 32-bit number 4294967295 would become
  // -1, the result reserved for a valid TTL of 0.
  const Case cases[] = {{true, 0, -1}, {false, 0, 0}, {true, 3600, 3600}, {false, 4294967295u, 4294967295}};
  for (const Case& c : cases) {
    ::flatbuffers::FlatBufferBuilder b;
    // FlatBuffers does not allow a string to be created while a table is being built, so the name
    // comes first and the table refers to it.
    auto name = b.CreateString("orders");
    const std::vector<uint8_t> value = Finish(b, CreateCollection(b, 0x1f, 8, 9, c.ttl_valid, c.max_ttl, name));
    base::Result<CollectionEvent> got = ReadCollection(value);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->uid, 0x1fu);
    EXPECT_EQ(got->scope_id, 8u);
    EXPECT_EQ(got->collection_id, 9u);
    EXPECT_EQ(got->name, "orders");
    EXPECT_EQ(got->MaxTTL(), c.want) << c.ttl_valid << " " << c.max_ttl;
  }
}

TEST(ReadEvents, AbsentFieldsReadAsZero) {
  ::flatbuffers::FlatBufferBuilder b;
  DroppedScopeBuilder only_uid(b);
  // The scope id is never added, so the accessor has to supply its default.
  only_uid.add_uid(12);
  const std::vector<uint8_t> value = Finish(b, only_uid.Finish());
  base::Result<DroppedScopeEvent> got = ReadDroppedScope(value);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->uid, 12u);
  EXPECT_EQ(got->scope_id, 0u);

  ::flatbuffers::FlatBufferBuilder s;
  // Leaving out the name stores no string at all; the accessor then yields a null pointer, which
  // must read as empty text.
  base::Result<ScopeEvent> scope = ReadScope(Finish(s, CreateScope(s, 3, 8)));
  ASSERT_TRUE(scope) << scope.error().Message();
  EXPECT_EQ(scope->name, "");

  ::flatbuffers::FlatBufferBuilder d;
  base::Result<DroppedCollectionEvent> dropped = ReadDroppedCollection(Finish(d, CreateDroppedCollection(d, 4, 8, 9)));
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_EQ(dropped->collection_id, 9u);
}

// The value of a record sits wherever the record put it; its 64-bit fields read all the same.
TEST(ReadEvents, ValueAtAnyAddress) {
  ::flatbuffers::FlatBufferBuilder b;
  const std::vector<uint8_t> value = Finish(b, CreateScope(b, UINT64_MAX, 8, b.CreateString("eu")));
  // Shifts 1 to 7 cover every misalignment of an 8-byte field, given a carrier that itself starts
  // on an 8-byte boundary. The largest uid makes a wrongly read byte visible.
  for (std::size_t shift = 1; shift < 8; ++shift) {
    std::vector<uint8_t> carrier(shift, 0xee);
    carrier.insert(carrier.end(), value.begin(), value.end());
    base::Result<ScopeEvent> got = ReadScope(std::span(carrier).subspan(shift));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->uid, UINT64_MAX);
    EXPECT_EQ(got->name, "eu");
  }
}

TEST(ReadEvents, MalformedValuesAreRejected) {
  ::flatbuffers::FlatBufferBuilder b;
  const std::vector<uint8_t> good = Finish(b, CreateCollection(b, 1, 0, 8, false, 0, b.CreateString("orders")));
  std::vector<uint8_t> outside = good;
  // Offsets are little-endian, so the first byte is the lowest one and the root offset becomes at
  // least 240, more than this small buffer holds.
  outside[0] = 0xf0;  // root offset past the end
  std::vector<uint8_t> name_too_long = good;
  // The name's length prefix sits right before its bytes; claim more bytes than the buffer holds.
  const std::string needle = "orders";
  auto at = std::search(name_too_long.begin(), name_too_long.end(), needle.begin(), needle.end());
  // Writing four bytes before the match needs a real match.
  ASSERT_NE(at, name_too_long.end());
  *(at - 4) = 0x7f;

  struct Case {
    std::string name;
    std::vector<uint8_t> value;
  };
  // The builder fills its buffer from the back, so the name, created first, sits at the end;
  // cutting six bytes cuts into its text. Three bytes are one fewer than the root offset needs.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the root offset", {4, 0, 0}},
      {"root outside", outside},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 6)},
      {"string longer than the buffer", name_too_long},
  };
  for (const Case& c : cases) {
    base::Result<CollectionEvent> got = ReadCollection(c.value);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrMalformedValue)) << c.name;
    // Matching the start alone leaves out the byte count, which differs between the cases.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("malformed system event value: not a well-formed "
                                                             "Collection table"))
        << c.name;
  }
}

}  // namespace
}  // namespace backup::value::flatbuffers::systemevents
