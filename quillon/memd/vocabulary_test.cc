// The texts and encodings other parts of the client print and rely on.
#include <gtest/gtest.h>

#include <string>

#include "quillon/memd/cmd.h"
#include "quillon/memd/collections.h"
#include "quillon/memd/enums.h"
#include "quillon/memd/features.h"
#include "quillon/memd/packet.h"
#include "quillon/memd/srv_duration.h"
#include "quillon/memd/status.h"

namespace quillon::memd {
namespace {

// Name and Category are looked up separately, so a code can have one and lack the other. 0xd3
// prints as the fallback "CMD_xd3" and is still a mutation, while 0x57 has a name but no category.
// The fallback is "CMD_x" followed by two lower-case hex digits.
TEST(VocabularyTest, OpcodeNamesAndCategories) {
  struct Case {
    uint8_t code;
    const char* name;
    CmdCategory category;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0x00, "CMD_GET", CmdCategoryRetrieval},
           {0x01, "CMD_SET", CmdCategoryMutation},
           {0x0a, "CMD_NOOP", CmdCategoryUnknown},
           {0x10, "CMD_STAT", CmdCategoryRetrieval},
           {0x1d, "CMD_GAT", CmdCategoryMutation},
           {0x57, "CMD_DCPMUTATION", CmdCategoryUnknown},
           {0x5f, "CMD_x5f", CmdCategoryUnknown},
           {0x64, "CMD_x64", CmdCategoryUnknown},
           {0x65, "CMD_x65", CmdCategoryUnknown},
           {0x83, "CMD_GETREPLICA", CmdCategoryUnknown},
           {0x95, "CMD_UNLOCKKEY", CmdCategoryMutation},
           {0xb6, "CMD_GETRANDOM", CmdCategoryRetrieval},
           {0xba, "CMD_GETCOLLECTIONMANIFEST", CmdCategoryRetrieval},
           {0xbb, "CMD_GETCOLLECTIONID", CmdCategoryRetrieval},
           {0xd2, "CMD_SUBDOCGETCOUNT", CmdCategoryRetrieval},
           {0xd3, "CMD_xd3", CmdCategoryMutation},
           {0xdc, "CMD_RANGESCANCANCEL", CmdCategoryRetrieval},
           {0xfe, "CMD_GETERRORMAP", CmdCategoryUnknown},
           {0x07, "CMD_x07", CmdCategoryUnknown},
           {0xff, "CMD_xff", CmdCategoryUnknown},
       }) {
    EXPECT_EQ(Name(static_cast<CmdCode>(c.code)), c.name);
    EXPECT_EQ(Category(static_cast<CmdCode>(c.code)), c.category) << c.name;
  }
}

TEST(VocabularyTest, MagicStatusAndStreamEndTexts) {
  EXPECT_EQ(String(CmdMagicReq), "CmdMagicReq");
  EXPECT_EQ(String(CmdMagicRes), "CmdMagicRes");
  // These two constants exist but have no text of their own, so they take the fallback with the
  // value in decimal: 0x82 prints as 130.
  EXPECT_EQ(String(CmdMagicServerReq), "CmdMagicUnk(130)");
  EXPECT_EQ(String(cmdMagicReqExt), "CmdMagicUnk(8)");

  EXPECT_EQ(String(StatusSuccess), "success");
  EXPECT_EQ(String(StatusKeyExists), "key already exists, if a cas was provided the key exists with a different cas");
  EXPECT_EQ(String(StatusScopeUnknown), "the requested scope cannot be found.");
  EXPECT_EQ(String(StatusSubDocCanOnlyReviveDeletedDocuments), "document already alive");
  // A status with a named constant can still lack a text. The number in the fallback is decimal,
  // so 0x30 shows as 48 and 0xffff as 65535.
  EXPECT_EQ(String(StatusRateLimitedNetworkIngress), "unknown kv status code (48)");
  EXPECT_EQ(String(StatusSyncWriteReCommitInProgress), "unknown kv status code (164)");
  EXPECT_EQ(String(static_cast<StatusCode>(0xffff)), "unknown kv status code (65535)");

  EXPECT_EQ(KVText(StreamEndOK), "success");
  EXPECT_EQ(KVText(StreamEndFilterEmpty), "filter empty");
  EXPECT_EQ(KVText(static_cast<StreamEndStatus>(6)), "unknown stream close reason (6)");

  // Two feature names share the value 0x13, so a switch cannot list both as cases. These checks
  // run when the test is compiled.
  static_assert(FeatureSnappyEverywhere == FeatureOpenTracing && FeatureOpenTracing == 0x13);
  static_assert(FeatureClustermapChangeNotificationBrief == 0x1f && FeaturePreserveExpiry == 0x14);
}

TEST(VocabularyTest, CollectionPrefixTable) {
  std::string flagged;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // Covering all 256 opcodes means a flag added by accident shows up as well as one that was lost.
  for (int c = 0; c < 256; ++c) {
    if (HasCollectionPrefix(static_cast<CmdCode>(c))) flagged += fmt::format("{:02x} ", c);
  }
  EXPECT_EQ(flagged,
            "00 01 02 03 04 05 06 0e 0f 1c 1d 57 58 59 83 94 95 a0 a2 a8 "
            "c5 c6 c7 c8 c9 ca cb cc cd ce cf d0 d1 d2 ");
}

TEST(VocabularyTest, ULEB128) {
  struct Case {
    std::vector<uint8_t> in;
    uint32_t value;
    std::size_t n;
    const char* err;
  };
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow.
  // {0xac, 0x02} is 0x2c + 2 * 128 = 300; the third byte, 0x6b, is not consumed, so n is 2. The
  // fifth byte has room for bits 28 to 31 only, so 0x0f fits there and 0x1f does not. Five
  // continuation bytes with nothing after them count as truncated; a sixth byte turns that into an
  // overflow.
  for (const Case& c : std::initializer_list<Case>{
           {{}, 0, 0, "no data provided"},
           {{0x00}, 0, 1, nullptr},
           {{0xac, 0x02, 0x6b}, 300, 2, nullptr},
           {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffff, 5, nullptr},
           {{0x80}, 0, 0, "encoded number is longer than provided data"},
           {{0x80, 0x80, 0x80, 0x80, 0x80}, 0, 0, "encoded number is longer than provided data"},
           {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 0, "encoded data is longer than 32 bits"},
           {{0xff, 0xff, 0xff, 0xff, 0x1f}, 0, 0, "encoded data is longer than 32 bits"},
       }) {
    auto got = DecodeULEB128_32(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->n, c.n);
  }
  // The values sit where the encoded length changes: 127 takes one byte and 128 two, 16384 is the
  // first to need three, and 0x0fffffff is the last to fit in four.
  for (uint32_t v : {0u, 1u, 127u, 128u, 300u, 16384u, 0x0fffffffu, 0xffffffffu}) {
    uint8_t buf[MaxULEB128_32Length];
    const std::size_t n = EncodeULEB128_32(v, buf);
    // Just the n bytes written are decoded, since the rest of buf is uninitialised.
    auto back = DecodeULEB128_32(std::span<const uint8_t>(buf, n));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, v);
    EXPECT_EQ(back->n, n);
  }
}

// The 16-bit form loses precision: 1000 microseconds encode to 78, and 78 decodes to 980. Input
// outside the range is clamped, not wrapped: a negative duration gives 0 and an hour gives 65535,
// the largest 16-bit value.
TEST(VocabularyTest, ServerDurationEncoding) {
  EXPECT_EQ(EncodeSrvDura16(base::Duration(0)), 0);
  EXPECT_EQ(EncodeSrvDura16(base::kHour), 65535);
  EXPECT_EQ(EncodeSrvDura16(-base::kSecond), 0);
  EXPECT_EQ(EncodeSrvDura16(std::chrono::microseconds(1000)), 78);
  EXPECT_EQ(EncodeSrvDura16(std::chrono::nanoseconds(1999)), EncodeSrvDura16(std::chrono::microseconds(1)));
  EXPECT_EQ(DecodeSrvDura16(0), base::Duration(0));
  EXPECT_EQ(DecodeSrvDura16(1), std::chrono::microseconds(1));  // 0.5 rounds up
  EXPECT_EQ(DecodeSrvDura16(78), std::chrono::microseconds(980));
}

TEST(VocabularyTest, HexDump) {
  EXPECT_EQ(HexDump({}), "");
  // Seventeen characters are one more than a row holds, so the second row shows its offset, 16 in
  // decimal, and the padding that keeps the text column aligned.
  const std::string value = "hello world, 17b!";
  EXPECT_EQ(HexDump(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size())),
            "   0  68 65 6C 6C 6F 20 77 6F  72 6C 64 2C 20 31 37 62  hello world, 17b\n"
            "  16  21                                                !               \n");
  // The bytes lie on both sides of the printable range: 0x20 and 0x7e appear as themselves, while
  // 0x1f, 0x7f and 0x80 become dots.
  const uint8_t ctl[] = {0x00, 0x1f, 0x7f, 0x80, 0x20, 0x7e};
  EXPECT_EQ(HexDump(ctl), "   0  00 1F 7F 80 20 7E                                 .... ~          \n");
}

TEST(VocabularyTest, PacketDebugText) {
  Packet p;
  EXPECT_EQ(p.String(),
            "memd.Packet{Magic:0x00(CmdMagicUnk(0)), Command:0x00(CMD_GET), Datatype:0x00, Status:0x0000(success), "
            "Vbucket:0(0x0000), Opaque:0x00000000, Cas: 0x00000000, CollectionID:0(0x00000000), Barrier:false\n"
            "Key:\nValue:\nExtras:\n}");

  p.magic = CmdMagicReq;
  p.command = CmdSet;
  p.datatype = 0x03;
  p.vbucket = 1023;
  p.opaque = 0x1234;
  // Cas is padded to eight hex digits, not sixteen: the zero above prints as 0x00000000, while
  // this value takes all sixteen.
  p.cas = 0x1122334455667788;
  p.collection_id = 8;
  p.key = Bytes::Borrow("key");
  p.extras = Bytes::Borrow("ex");
  p.barrier_frame.emplace();
  p.durability_level_frame = DurabilityLevelFrame{DurabilityLevelMajority};
  p.durability_timeout_frame = DurabilityTimeoutFrame{1500 * base::kMillisecond};
  p.stream_id_frame = StreamIDFrame{3};
  p.open_tracing_frame = OpenTracingFrame{Bytes::Borrow("tc")};
  p.server_duration_frame = ServerDurationFrame{250 * base::kMillisecond};
  p.user_impersonation_frame = UserImpersonationFrame{Bytes::Borrow("bob")};
  p.preserve_expiry_frame.emplace();
  // Frame types print as two hex digits without a prefix, so 7 becomes 07. The empty second frame
  // covers the case where nothing follows "data: ".
  p.unsupported_frames = {{0x20, Bytes::Borrow("z")}, {7, Bytes()}};
  const std::string pad(13, ' ');
  // The payload parts are built with HexDump, whose layout has its own test, so this one pins the
  // order and the labels.
  EXPECT_EQ(p.String(),
            "memd.Packet{Magic:0x80(CmdMagicReq), Command:0x01(CMD_SET), Datatype:0x03, Status:0x0000(success), "
            "Vbucket:1023(0x03ff), Opaque:0x00001234, Cas: 0x1122334455667788, CollectionID:8(0x00000008), "
            "Barrier:true\nKey:\n" +
                HexDump(p.key.span()) + "Value:\nExtras:\n" + HexDump(p.extras.span()) +
                "\nDurability Level: 0x01\nDurability Level Timeout: 1.5s\nStreamID: 0x03\nTrace Context:\n" +
                HexDump(p.open_tracing_frame->trace_context.span()) +
                "\nServer Duration: 250ms\nUser: bob\nPreserve Expiry: true\nUnsupported frames:\n"
                "Frame type: 20, data: " +
                HexDump(p.unsupported_frames[0].data.span()) + "\nFrame type: 07, data: }");

  Packet res;
  res.magic = CmdMagicRes;
  res.status = StatusRateLimitedMaxCommands;
  res.durability_timeout_frame = DurabilityTimeoutFrame{base::kSecond};  // shown only with a level
  EXPECT_EQ(res.String(),
            "memd.Packet{Magic:0x81(CmdMagicRes), Command:0x00(CMD_GET), Datatype:0x00, "
            "Status:0x0033(unknown kv status code (51)), Vbucket:0(0x0000), Opaque:0x00000000, Cas: 0x00000000, "
            "CollectionID:0(0x00000000), Barrier:false\nKey:\nValue:\nExtras:\n}");
}

}  // namespace
}  // namespace quillon::memd
