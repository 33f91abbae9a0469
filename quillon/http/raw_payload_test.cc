/*
 * Checks RawPayload from parsing to encoding: the exact output text, which inputs Parse refuses
 * and with which error, and how typed reads treat absent, null and mismatched members.
 */
#include "quillon/http/raw_payload.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(RawPayload, MembersReachTheTextByteForByteSortedAndCompact) {
  // The numbers are ones a 64-bit float would spoil: 9223372036854775807 would round up to
  // 9223372036854775808, 1.10 would lose its zero and 1e400 would overflow.
  auto p = RawPayload::Parse(
      R"({"statement": "SELECT $1", "args": [9223372036854775807, 1.10, 1e400],
          "client_context_id": "x<y", "b": {"z": 1,  "a": 2.50}})");
  ASSERT_TRUE(p) << p.error().Message();
  p->SetString("timeout", "1m30s");
  p->SetBool("auto_execute", true);
  auto text = p->Encode();
  ASSERT_TRUE(text) << text.error().Message();
  // Numbers keep their text and members within a value keep their order; only the top level is
  // sorted.
  EXPECT_EQ(*text,
            R"({"args":[9223372036854775807,1.10,1e400],"auto_execute":true,"b":{"z":1,"a":2.50},)"
            R"("client_context_id":"x\u003cy","statement":"SELECT $1","timeout":"1m30s"})");
}

TEST(RawPayload, ParseRefusesAnythingButAnObject) {
  // Each of these must fail with a decoding error; ErrPayloadNull would let a caller take the text
  // for an empty object.
  for (std::string_view text : {"[1]", "\"s\"", "1", "{", ""}) {
    auto p = RawPayload::Parse(text);
    EXPECT_FALSE(p) << text;
    if (!p) {
      EXPECT_FALSE(base::Is(p.error(), ErrPayloadNull)) << text;
    }
  }
  // The surrounding spaces make sure whitespace is skipped before the kind is tested.
  auto null = RawPayload::Parse(" null ");
  ASSERT_FALSE(null);
  EXPECT_TRUE(base::Is(null.error(), ErrPayloadNull));
}

TEST(RawPayload, TypedReadsTreatAWrongTypeAsAbsent) {
  auto p = RawPayload::Parse(R"({"s": "a\"b", "n": 1, "t": true, "z": null, "d": "x", "d": "y"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String("s"), "a\"b");
  EXPECT_EQ(p->String("n"), std::nullopt);
  EXPECT_EQ(p->String("z"), std::nullopt);
  EXPECT_EQ(p->String("missing"), std::nullopt);
  EXPECT_EQ(p->Bool("t"), true);
  EXPECT_EQ(p->Bool("s"), std::nullopt);
  EXPECT_EQ(p->String("d"), "y");  // the last of repeated members
  // A null member is present to Has although String reports none for it.
  EXPECT_TRUE(p->Has("z"));
  p->Remove("z");
  EXPECT_FALSE(p->Has("z"));
  // SetRaw accepts the broken text without checking it, so the failure is expected from Encode.
  p->SetRaw("bad", "{");
  EXPECT_FALSE(p->Encode());
}

}  // namespace
}  // namespace quillon
