/*
 * Checks the Conn codec byte for byte, in both directions, over an in-memory stream. Tables of
 * packets drive the write side: one pairs a packet and its enabled features with the exact bytes
 * expected, the other with the exact refusal text. The read side is fed hand-written hex and its
 * decoded record is compared field by field, including who owns the body's bytes after a release.
 * In the hex strings the header is 24 bytes, followed by framing extras, extras, key and value in
 * that order. The last tests run several threads over one feature set, then over separate
 * connections.
 */
#include "quillon/memd/conn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quillon/memd/memd_test_util.h"

namespace quillon::memd {
namespace {

using testing::FromHex;
using testing::MemoryStream;
using testing::ToHex;

// The stream is shared so that a test can still feed it or look at its writes after a Conn has
// taken it. The default chunk puts no practical bound on one read; a small one forces the reader
// to assemble a packet from pieces.
std::shared_ptr<MemoryStream> StreamOf(std::vector<uint8_t> in = {}, std::size_t chunk = SIZE_MAX) {
  return std::make_shared<MemoryStream>(std::move(in), chunk);
}

void Enable(Conn& c, std::initializer_list<HelloFeature> features) {
  for (HelloFeature f : features) c.EnableFeature(f);
}

// The key is borrowed, so the characters behind it must outlive the packet; the default is a
// literal, which does. Its single byte shows up as 6b in the expected hex.
Packet Req(CmdCode cmd, std::string_view key = "k") {
  Packet p;
  p.magic = CmdMagicReq;
  p.command = cmd;
  p.key = Bytes::Borrow(key);
  return p;
}

Packet Res(CmdCode cmd) {
  Packet p;
  p.magic = CmdMagicRes;
  p.command = cmd;
  return p;
}

// The lengths sit around the four-bit length of a frame header, where 15 is the escape: 14 still
// fits, while 16 and 20 need an extra byte. The strings live at namespace scope because the
// packets returned by Goldens borrow them.
const std::string kA14(14, 'a');
const std::string kA20(20, 'a');
const std::string kB16(16, 'b');

// One row of the write table. The features are enabled on the writer and on both connections of
// the read-back, since they decide whether a key carries a collection prefix.
struct Golden {
  const char* name;
  std::vector<HelloFeature> features;
  Packet packet;
  const char* hex;
  bool reads_back_same = true;  // reading the bytes and writing the record gives the same bytes
};

std::vector<Golden> Goldens() {
  std::vector<Golden> g;
  {
    Packet p = Req(CmdSet);
    p.datatype = DatatypeFlagJSON;
    p.vbucket = 5;
    p.opaque = 0x11223344;
    p.cas = 0x0102030405060708;
    // The bytes are copied because FromHex returns a temporary, gone at the end of this statement.
    // The body length is then 8 bytes of extras + 1 of key + 1 of value = 0x0a.
    p.extras = Bytes::Copy(FromHex("00000001 0000000a"));
    p.value = Bytes::Borrow("v");
    g.push_back({"plain request", {}, p,
                 "80 01 0001 08 01 0005 0000000a 11223344 0102030405060708 00000001 0000000a 6b 76"});
  }
  {
    // A frame moves the request to magic 08, whose layout splits the two-byte key length into one
    // byte for the framing extras and one for the key: here 01 and 01. The barrier itself is the
    // single byte 00, type 0 with length 0.
    Packet p = Req(CmdGet);
    p.barrier_frame.emplace();
    g.push_back({"barrier", {FeatureAltRequests}, p, "08 00 01 01 00 00 0000 00000002 00000000 0000000000000000 00 6b"});
  }
  {
    Packet p = Req(CmdSet);
    // A frame's first byte holds its type in the high four bits and its length in the low four, so
    // 11 is type 1 with one byte of data, the level 2.
    p.durability_level_frame = DurabilityLevelFrame{DurabilityLevelMajorityAndPersistOnMaster};
    g.push_back({"durability level", {FeatureAltRequests, FeatureSyncReplication}, p,
                 "08 01 02 01 00 00 0000 00000003 00000000 0000000000000000 11 02 6b"});
    // The level set above stays in the record, as the timeout travels in the same frame: 13 is
    // type 1 with three bytes, the level and a 16-bit count of milliseconds. 70 s is 70000 ms,
    // more than 65535, so it is capped at ff ff instead of wrapping.
    p.durability_timeout_frame = DurabilityTimeoutFrame{std::chrono::seconds(70)};
    g.push_back({"durability timeout above 65535 ms", {FeatureAltRequests, FeatureSyncReplication}, p,
                 "08 01 04 01 00 00 0000 00000005 00000000 0000000000000000 13 02 ff ff 6b"});
    // 1900 microseconds is 1.9 ms and must be written as 1, not rounded up to 2.
    p.durability_timeout_frame = DurabilityTimeoutFrame{std::chrono::microseconds(1900)};
    g.push_back({"durability timeout truncated to ms", {FeatureAltRequests, FeatureSyncReplication}, p,
                 "08 01 04 01 00 00 0000 00000005 00000000 0000000000000000 13 02 00 01 6b"});
  }
  {
    Packet p = Req(CmdGet);
    p.stream_id_frame = StreamIDFrame{7};
    g.push_back({"stream id", {FeatureAltRequests}, p, "08 00 03 01 00 00 0000 00000004 00000000 0000000000000000 22 00 07 6b"});
  }
  {
    Packet p = Req(CmdGet);
    p.open_tracing_frame = OpenTracingFrame{Bytes::Borrow(kA14)};
    g.push_back({"tracing context of 14 bytes", {FeatureAltRequests, FeatureOpenTracing}, p,
                 "08 00 0f 01 00 00 0000 00000010 00000000 0000000000000000 3e 6161616161616161616161616161 6b"});
    // From 15 bytes on, the low four bits are f and the next byte holds the rest: 20 - 15 = 5,
    // hence 3f 05. The framing extras come to 2 + 20 = 22 bytes, 0x16.
    p.open_tracing_frame = OpenTracingFrame{Bytes::Borrow(kA20)};
    g.push_back({"tracing context of 20 bytes: length escape", {FeatureAltRequests, FeatureOpenTracing}, p,
                 "08 00 16 01 00 00 0000 00000017 00000000 0000000000000000 3f 05 "
                 "6161616161616161616161616161616161616161 6b"});
  }
  {
    Packet p = Req(CmdGet);
    p.user_impersonation_frame = UserImpersonationFrame{Bytes::Borrow("alice")};
    g.push_back({"user impersonation", {FeatureAltRequests}, p,
                 "08 00 06 01 00 00 0000 00000007 00000000 0000000000000000 45 616c696365 6b"});
  }
  {
    Packet p = Req(CmdSet);
    p.preserve_expiry_frame.emplace();
    g.push_back({"preserve expiry", {FeatureAltRequests, FeaturePreserveExpiry}, p,
                 "08 01 01 01 00 00 0000 00000002 00000000 0000000000000000 50 6b"});
  }
  {
    Packet p = Res(CmdGet);
    p.status = StatusKeyNotFound;
    // The duration is stored in a compressed 16-bit form, 1000 microseconds becoming 0x004e. The
    // read-back compares bytes and not the duration, so it asks that the decoded value encode to
    // the same number again.
    p.server_duration_frame = ServerDurationFrame{std::chrono::microseconds(1000)};
    g.push_back({"server duration", {FeatureDurations}, p,
                 "18 00 03 00 00 00 0001 00000003 00000000 0000000000000000 02 00 4e"});
  }
  {
    Packet p = Req(CmdGet);
    // Type 7 fits the high four bits, giving 71. Type 20 does not: the high bits become f and the
    // next byte holds 20 - 15 = 5, giving f2 05 for two bytes of data.
    p.unsupported_frames = {{7, Bytes::Borrow("x")}, {20, Bytes::Borrow("yz")}};
    g.push_back({"unsupported frames: type escape", {FeatureAltRequests}, p,
                 "08 00 06 01 00 00 0000 00000007 00000000 0000000000000000 71 78 f2 05 79 7a 6b"});
  }
  {
    Packet p = Res(CmdGet);
    // Type 3 means tracing in a request but has no such meaning in a response, so it stays among
    // the unknown frames. Its 16 bytes give 3f 01, and type 270 gives f0 ff, since 15 + 255 is the
    // largest type the escape can express. No feature is needed for these frames in a response.
    p.unsupported_frames = {{3, Bytes::Borrow(kB16)}, {270, Bytes()}};
    g.push_back({"unsupported response frames: both escapes", {}, p,
                 "18 00 14 00 00 00 0000 00000014 00000000 0000000000000000 3f 01 62626262626262626262626262626262 "
                 "f0 ff"});
  }
  {
    // Pins the order of the frames on the wire: by type 0 to 5, then the unknown ones. The sizes 1
    // + 2 + 3 + 3 + 2 + 1 + 1 add up to the 13 bytes (0x0d) of framing extras in the header.
    Packet p = Req(CmdSet);
    p.barrier_frame.emplace();
    p.durability_level_frame = DurabilityLevelFrame{DurabilityLevelMajority};
    p.stream_id_frame = StreamIDFrame{1};
    p.open_tracing_frame = OpenTracingFrame{Bytes::Copy(FromHex("aabb"))};
    p.user_impersonation_frame = UserImpersonationFrame{Bytes::Borrow("u")};
    p.preserve_expiry_frame.emplace();
    p.unsupported_frames = {{9, Bytes()}};
    g.push_back({"every request frame, in the write order",
                 {FeatureAltRequests, FeatureSyncReplication, FeatureOpenTracing, FeaturePreserveExpiry},
                 p,
                 "08 01 0d 01 00 00 0000 0000000e 00000000 0000000000000000 00 11 01 22 00 01 32 aa bb 41 75 50 90 6b"});
  }
  {
    // With collections enabled, even the default collection 0 is written as a prefix byte 00, so
    // the one-byte key has a key length of 2.
    Packet p = Req(CmdGet);
    g.push_back({"collection 0", {FeatureCollections}, p, "80 00 0002 00 00 0000 00000002 00000000 0000000000000000 00 6b"});
    // The prefix is a base-128 number, low seven bits first, with the top bit set while more bytes
    // follow. 300 is 2 * 128 + 44, so the bytes are 44 + 128 = ac, then 02, and the key length is
    // 3.
    p.collection_id = 300;
    g.push_back({"collection 300", {FeatureCollections}, p,
                 "80 00 0003 00 00 0000 00000003 00000000 0000000000000000 ac 02 6b"});
    // A 32-bit id needs at most five bytes: four carry seven bits each, and the last holds the
    // remaining four bits as 0f.
    p.collection_id = 0xffffffff;
    g.push_back({"largest collection", {FeatureCollections}, p,
                 "80 00 0006 00 00 0000 00000006 00000000 0000000000000000 ff ff ff ff 0f 6b"});
    p.collection_id = 9;
    p.command = CmdSet;
    p.barrier_frame.emplace();
    g.push_back({"collection prefix counts in the framed key length", {FeatureCollections, FeatureAltRequests}, p,
                 "08 01 01 02 00 00 0000 00000003 00000000 0000000000000000 00 09 6b"});
  }
  {
    // This command has no key to prefix, so the id goes out as four big-endian bytes in the
    // extras. They take the place of the caller's "zz", which is why the row is excluded from the
    // write-again comparison.
    Packet p = Req(CmdGetRandom, "");
    p.collection_id = 8;
    p.extras = Bytes::Borrow("zz");
    g.push_back({"get random: collection in the extras", {FeatureCollections}, p,
                 "80 b6 0000 04 00 0000 00000004 00000000 0000000000000000 00000008", false});
  }
  return g;
}

// Each row goes through three connections: one writes the packet, a second reads the expected
// bytes, and a third writes the decoded record again. Reading from the expected hex rather than
// the writer's output keeps the two directions independent.
TEST(ConnWriteTest, GoldenBytesAndReadBack) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    auto out = StreamOf();
    Conn w(out);
    for (HelloFeature f : g.features) w.EnableFeature(f);
    ASSERT_EQ(w.WritePacket(g.packet), base::Error());
    ASSERT_EQ(out->writes.size(), 1u);  // one write call per packet
    const std::vector<uint8_t> want = FromHex(g.hex);
    EXPECT_EQ(ToHex(out->writes[0]), ToHex(want));

    auto in = StreamOf(want, 3);  // the stream hands out few bytes per read
    Conn r(in);
    for (HelloFeature f : g.features) r.EnableFeature(f);
    auto got = r.ReadPacket();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->n, want.size());
    EXPECT_EQ(got->packet->key, g.packet.key);
    EXPECT_EQ(got->packet->value, g.packet.value);
    // The second write catches losses that the field checks above don't cover, such as a frame
    // dropped or put in the wrong place while decoding.
    if (g.reads_back_same) {
      EXPECT_EQ(got->packet->collection_id, g.packet.collection_id);
      auto again = StreamOf();
      Conn w2(again);
      for (HelloFeature f : g.features) w2.EnableFeature(f);
      ASSERT_EQ(w2.WritePacket(*got->packet), base::Error());
      EXPECT_EQ(ToHex(again->writes.at(0)), ToHex(want));
    }
    r.ReleasePacket(std::move(got->packet));
  }
}

TEST(ConnReadTest, FramesDecodedByDirection) {
  // Request: barrier, durability of length 3 (level 3, 500 ms), stream id, tracing, user, preserve
  // expiry of any length; then a barrier with data and a durability of length 2, which are not theirs.
  auto in = StreamOf(FromHex(
      "08 00 16 00 00 00 0009 00000016 00000000 0000000000000000 "
      "00 13 03 01 f4 22 00 2a 32 ab cd 42 6a 6f 51 ff 01 00 12 01 02 70"));
  // No feature is enabled here, yet the frames are still decoded: the features that gate these
  // frames on writing are not asked for on reading.
  Conn c(in);
  auto got = c.ReadPacket();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Packet& p = *got->packet;
  EXPECT_EQ(p.magic, CmdMagicReq);
  EXPECT_EQ(p.vbucket, 9);
  EXPECT_TRUE(p.barrier_frame.has_value());
  // The frame 13 03 01 f4 fills both records: level 3, then 0x01f4 = 500 ms.
  ASSERT_TRUE(p.durability_level_frame && p.durability_timeout_frame);
  EXPECT_EQ(p.durability_level_frame->durability_level, DurabilityLevelPersistToMajority);
  EXPECT_EQ(p.durability_timeout_frame->durability_timeout, std::chrono::milliseconds(500));
  ASSERT_TRUE(p.stream_id_frame);
  EXPECT_EQ(p.stream_id_frame->stream_id, 42);
  ASSERT_TRUE(p.open_tracing_frame);
  EXPECT_EQ(ToHex(p.open_tracing_frame->trace_context.span()), "ab cd");
  ASSERT_TRUE(p.user_impersonation_frame);
  EXPECT_EQ(p.user_impersonation_frame->user.view(), "jo");
  EXPECT_TRUE(p.preserve_expiry_frame.has_value());
  ASSERT_EQ(p.unsupported_frames.size(), 3u);
  // The first unknown frame has type 0, like the barrier, but carries a byte. It must be kept with
  // its data and not be taken for a second barrier, or the byte would be lost when the record is
  // written back.
  EXPECT_EQ(p.unsupported_frames[0].type, 0);
  EXPECT_EQ(ToHex(p.unsupported_frames[0].data.span()), "00");
  EXPECT_EQ(p.unsupported_frames[1].type, 1);
  EXPECT_EQ(ToHex(p.unsupported_frames[1].data.span()), "01 02");
  EXPECT_EQ(p.unsupported_frames[2].type, 7);
  EXPECT_TRUE(p.unsupported_frames[2].data.empty());

  // Response: server duration, read and write units; a type 0 of length 3 is not a duration.
  in->Feed(FromHex("18 00 0d 00 00 00 0086 0000000d 00000000 0000000000000000 02 00 01 12 00 05 22 00 06 03 01 02 03"));
  // The same type numbers mean other things here: type 0 is a duration, 1 read units and 2 write
  // units, where a request has a barrier, durability and a stream id. The magic must therefore be
  // known before the frames are decoded.
  auto res = c.ReadPacket();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  const Packet& r = *res->packet;
  EXPECT_EQ(r.magic, CmdMagicRes);
  EXPECT_EQ(r.status, StatusTmpFail);
  EXPECT_EQ(r.vbucket, 0);
  ASSERT_TRUE(r.server_duration_frame && r.read_units_frame && r.write_units_frame);
  EXPECT_EQ(r.server_duration_frame->server_duration, std::chrono::microseconds(1));
  EXPECT_EQ(r.read_units_frame->read_units, 5);
  EXPECT_EQ(r.write_units_frame->write_units, 6);
  ASSERT_EQ(r.unsupported_frames.size(), 1u);
  EXPECT_EQ(r.unsupported_frames[0].type, 0);
  EXPECT_EQ(ToHex(r.unsupported_frames[0].data.span()), "01 02 03");
  EXPECT_FALSE(r.barrier_frame.has_value());

  // A server request sets neither vBucket nor status.
  in->Feed(FromHex("82 01 0000 00 00 1234 00000000 00000007 0000000000000000"));
  // The field that holds 0x1234 is a vBucket in a request and a status in a response. Under magic
  // 82 it is neither, so both members must keep their defaults.
  auto srv = c.ReadPacket();
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  EXPECT_EQ(srv->packet->magic, CmdMagicServerReq);
  EXPECT_EQ(srv->packet->vbucket, 0);
  EXPECT_EQ(srv->packet->status, StatusSuccess);
  EXPECT_EQ(srv->packet->opaque, 7u);
}

// Checks that copies of a record's Bytes share one body buffer and keep it alive after the record
// has gone back.
TEST(ConnReadTest, ViewsShareTheBodyAndOutliveRelease) {
  auto in = StreamOf(FromHex("81 00 0003 04 00 0000 0000000c 00000001 0000000000000009 deadbeef 6b6579 76616c7565"));
  Conn c(in);
  auto got = c.ReadPacket();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Bytes key = got->packet->key;
  const Bytes extras = got->packet->extras;
  const Bytes value = got->packet->value;
  EXPECT_EQ(key.owner(), value.owner());  // one buffer for the body
  EXPECT_EQ(extras.owner(), value.owner());
  // The body is laid out as 4 bytes of extras, 3 of key and 5 of value, so the value begins three
  // bytes after the key, with nothing copied in between.
  EXPECT_EQ(value.data(), key.data() + 3);
  EXPECT_EQ(got->packet->cas, 9u);
  c.ReleasePacket(std::move(got->packet));

  // The next read takes a record from the pool and a new body; the kept views are untouched.
  in->Feed(FromHex("81 00 0003 00 00 0000 00000003 00000002 0000000000000000 787878"));
  auto next = c.ReadPacket();
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  // The earlier packet had extras and this one has none, so bytes left from a record's last use
  // would show here.
  EXPECT_TRUE(next->packet->extras.empty());
  EXPECT_FALSE(next->packet->barrier_frame.has_value());
  EXPECT_EQ(key.view(), "key");
  EXPECT_EQ(value.view(), "value");
  EXPECT_EQ(ToHex(extras.span()), "de ad be ef");
}

TEST(ConnReadTest, ABodyIsReusedOnlyOnceNoViewOfItIsLeft) {
  auto in = StreamOf(FromHex("81 00 0000 00 00 0000 00000005 00000001 0000000000000000 6669727374"));
  Conn c(in);
  auto first = c.ReadPacket();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Kept as a bare address on purpose: a copy of the owner would itself count as a view and
  // prevent the reuse tested below.
  const void* firstBody = first->packet->value.owner().get();
  c.ReleasePacket(std::move(first->packet));

  // Nothing kept: a body that fits takes the same buffer.
  in->Feed(FromHex("81 00 0000 00 00 0000 00000003 00000002 0000000000000000 746f6f"));
  auto second = c.ReadPacket();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->packet->value.owner().get(), firstBody);
  EXPECT_EQ(second->packet->value.view(), "too");
  // This copy holds a share of the buffer, so releasing the record below doesn't leave the buffer
  // free for the next read.
  const Bytes kept = second->packet->value;
  c.ReleasePacket(std::move(second->packet));

  // A kept view pins its bytes: the next body gets a buffer of its own.
  in->Feed(FromHex("81 00 0000 00 00 0000 00000003 00000003 0000000000000000 616263"));
  auto third = c.ReadPacket();
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  const void* thirdBody = third->packet->value.owner().get();
  // The pinned buffer was allocated for five bytes and would be large enough for these three; the
  // kept view alone rules it out. Reusing it would turn "too" into "abc" under its holder.
  EXPECT_NE(thirdBody, kept.owner().get());
  EXPECT_EQ(kept.view(), "too");
  c.ReleasePacket(std::move(third->packet));

  // A body longer than the free buffer gets a new one too.
  in->Feed(FromHex("81 00 0000 00 00 0000 00000008 00000004 0000000000000000 6c6f6e6765722121"));
  auto fourth = c.ReadPacket();
  ASSERT_TRUE(fourth.has_value()) << fourth.error().Message();
  EXPECT_NE(fourth->packet->value.owner().get(), thirdBody);
  EXPECT_EQ(fourth->packet->value.view(), "longer!!");
}

// Separates a stream that ends between packets from one that ends inside a packet. Callers treat
// the first as a normal close, so the two must not be confused.
TEST(ConnReadTest, EndOfInputAndStreamErrors) {
  const std::vector<uint8_t> pkt = FromHex("81 00 0000 00 00 0000 00000002 00000000 0000000000000000 6869");
  {
    Conn c(StreamOf());
    EXPECT_EQ(c.ReadPacket().error(), base::ErrEOF);
  }
  {
    Conn c(nullptr);
    EXPECT_EQ(c.ReadPacket().error(), base::ErrEOF);
  }
  // The cuts fall just inside the header, one byte before its end, exactly between header and
  // body, and inside the two-byte body. At 24 the body read gets no byte at all, yet the result
  // must still be an unexpected end, because the header has promised a body.
  for (std::size_t cut : {std::size_t{1}, std::size_t{23}, std::size_t{24}, std::size_t{25}}) {
    SCOPED_TRACE(cut);
    Conn c(StreamOf(std::vector<uint8_t>(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(cut))));
    const base::Error err = c.ReadPacket().error();
    EXPECT_EQ(err, base::ErrUnexpectedEOF);
    EXPECT_FALSE(base::Is(err, ErrMalformedPacket));  // a broken stream, not a bad packet
  }
  {
    auto s = StreamOf(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 10));
    const base::Error reset = base::Error::New("connection reset by peer");
    // The error comes after 10 of the header's 24 bytes. It must not be replaced by the
    // unexpected-end error, which would hide the reason the stream failed.
    s->end_error = reset;
    Conn c(s);
    EXPECT_EQ(c.ReadPacket().error(), reset);  // unchanged
  }
  {
    // Two packets back to back, read after one another.
    std::vector<uint8_t> two = pkt;
    // With at most five bytes per read, one header takes several reads. The second packet decodes
    // only if the first read stopped at its own last byte, and the final read then finds the input
    // ended on a packet boundary.
    two.insert(two.end(), pkt.begin(), pkt.end());
    Conn c(StreamOf(two, 5));
    ASSERT_TRUE(c.ReadPacket().has_value());
    ASSERT_TRUE(c.ReadPacket().has_value());
    EXPECT_EQ(c.ReadPacket().error(), base::ErrEOF);
  }
}

TEST(ConnReadTest, CollectionsOnRead) {
  auto in = StreamOf(FromHex("80 00 0003 00 00 0000 00000003 00000000 0000000000000000 ac 02 6b"));
  Conn c(in);
  Enable(c, {FeatureCollections});
  auto got = c.ReadPacket();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->packet->collection_id, 300u);
  EXPECT_EQ(got->packet->key.view(), "k");

  // No prefix for opcodes outside the table, nor without the feature.
  in->Feed(FromHex("80 10 0002 00 00 0000 00000002 00000000 0000000000000000 ac 02"));
  // The key bytes ac 02 would decode as collection 300, so a prefix wrongly taken from this opcode
  // would leave an empty key.
  got = c.ReadPacket();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->packet->key.size(), 2u);
  EXPECT_EQ(got->packet->collection_id, 0u);

  // Packets read whole that do not decode: their own texts, and a bad packet by identity.
  auto undecodable = [&c, &in](const char* hex, std::string_view want) {
    // The cases share one connection, so every bad packet must have been consumed to its end;
    // otherwise the next case would start decoding at the wrong byte.
    SCOPED_TRACE(want);
    in->Feed(FromHex(hex));
    const base::Error err = c.ReadPacket().error();
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(base::Is(err, ErrMalformedPacket));
  };
  undecodable("80 92 0000 00 00 0000 00000000 00000000 0000000000000000",
              "the observe operation is not supported with collections enabled");
  // The single byte 80 has its continuation bit set, but the key ends there. The decoder must stop
  // at the key's length and not go on into later bytes.
  undecodable("80 00 0001 00 00 0000 00000001 00000000 0000000000000000 80",
              "encoded number is longer than provided data");
  // Five continuation bytes already cover 35 bits, so a sixth byte cannot belong to a 32-bit id,
  // although the key is long enough to hold it.
  undecodable("80 00 0006 00 00 0000 00000006 00000000 0000000000000000 80 80 80 80 80 01",
              "encoded data is longer than 32 bits");
  undecodable("42 00 0000 00 00 0000 00000000 00000000 0000000000000000",
              "cannot decode status/vbucket for unknown packet magic");

  Conn plain(StreamOf(FromHex("80 00 0003 00 00 0000 00000003 00000000 0000000000000000 ac 02 6b")));
  got = plain.ReadPacket();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->packet->key.size(), 3u);
}

// One row of the refusal table. The text is compared exactly, so a row also fixes which check
// fires when a packet breaks several rules.
struct Refusal {
  const char* want;
  std::vector<HelloFeature> features;
  Packet packet;
};

std::vector<Refusal> Refusals() {
  // Enables what the frames below need, so that a row using it is refused for its direction,
  // status or size and not for a missing feature. Collections are left out; the rows that need
  // them list them.
  const std::vector<HelloFeature> all = {FeatureAltRequests, FeatureSyncReplication, FeatureOpenTracing,
                                         FeatureDurations, FeaturePreserveExpiry};
  std::vector<Refusal> r;
  // Both helpers start from a packet that encodes and apply one change, so the refusal can be
  // traced to that change.
  auto req = [](auto change) {
    Packet p = Req(CmdSet);
    change(p);
    return p;
  };
  auto res = [](auto change) {
    Packet p = Res(CmdGet);
    change(p);
    return p;
  };
  r.push_back({"the observe operation is not supported with collections enabled", {FeatureCollections},
               req([](Packet& p) {
                 p.command = CmdObserve;
                 p.barrier_frame.emplace();  // the collection checks come first
               })});
  r.push_back({"cannot encode collection id with a non-collection command", {FeatureCollections},
               req([](Packet& p) { p.command = CmdNoop, p.collection_id = 5; })});
  // Collection 0 without the feature is simply a plain key, as other tests write it. Any other id
  // would be dropped silently and the request would reach the wrong collection, hence the refusal.
  r.push_back({"cannot encode collection id without the feature enabled", {},
               req([](Packet& p) { p.collection_id = 5; })});
  r.push_back({"cannot use frames in req packets without enabling the feature", {},
               req([](Packet& p) { p.barrier_frame.emplace(); })});
  r.push_back({"cannot use frames with an unsupported magic", all, req([](Packet& p) {
                 p.magic = CmdMagicServerReq;
                 p.barrier_frame.emplace();
               })});
  r.push_back({"cannot specify status in a request packet", all, req([](Packet& p) {
                 p.status = StatusBusy;
                 p.server_duration_frame = ServerDurationFrame{};  // checked after the status
               })});
  r.push_back({"cannot specify vbucket in a response packet", all, res([](Packet& p) { p.vbucket = 1; })});
  // The same magic as in the frame row above, but without a frame, so the packet gets past the
  // frame check and is stopped at the vBucket or status field instead.
  r.push_back({"cannot encode status/vbucket for unknown packet magic", all,
               req([](Packet& p) { p.magic = CmdMagicServerReq; })});
  r.push_back({"cannot use barrier frame in non-request packets", all, res([](Packet& p) { p.barrier_frame.emplace(); })});
  r.push_back({"cannot use durability level frame in non-request packets", all, res([](Packet& p) {
                 p.durability_level_frame = DurabilityLevelFrame{DurabilityLevelMajority};
               })});
  // Frames in requests are enabled, so the general check passes and the one for this frame has to
  // answer. The tracing and preserve expiry rows with this feature list work the same way.
  r.push_back({"cannot use sync replication frames without enabling the feature", {FeatureAltRequests},
               req([](Packet& p) { p.durability_level_frame = DurabilityLevelFrame{DurabilityLevelMajority}; })});
  // The timeout has no frame of its own: its two bytes follow the level byte, so without a level
  // there is nothing to attach it to.
  r.push_back({"cannot encode durability timeout frame without durability level frame", all, req([](Packet& p) {
                 p.durability_timeout_frame = DurabilityTimeoutFrame{std::chrono::seconds(1)};
               })});
  r.push_back({"cannot use stream id frame in non-request packets", all,
               res([](Packet& p) { p.stream_id_frame = StreamIDFrame{1}; })});
  r.push_back({"cannot use open tracing frame in non-request packets", all,
               res([](Packet& p) { p.open_tracing_frame = OpenTracingFrame{Bytes::Borrow("t")}; })});
  r.push_back({"cannot use open tracing frames without enabling the feature", {FeatureAltRequests},
               req([](Packet& p) { p.open_tracing_frame = OpenTracingFrame{Bytes::Borrow("t")}; })});
  r.push_back({"cannot use server duration frame in non-response packets", all,
               req([](Packet& p) { p.server_duration_frame = ServerDurationFrame{}; })});
  // With no feature enabled the text is about durations and not about frames in general, as frames
  // in responses don't depend on the feature for framed requests.
  r.push_back({"cannot use server duration frames without enabling the feature", {},
               res([](Packet& p) { p.server_duration_frame = ServerDurationFrame{}; })});
  r.push_back({"cannot use user impersonation frame in non-request packets", all,
               res([](Packet& p) { p.user_impersonation_frame = UserImpersonationFrame{Bytes::Borrow("u")}; })});
  r.push_back({"cannot use preserve expiry frame in non-request packets", all,
               res([](Packet& p) { p.preserve_expiry_frame.emplace(); })});
  r.push_back({"cannot use preserve expiry frames without enabling the feature", {FeatureAltRequests},
               req([](Packet& p) { p.preserve_expiry_frame.emplace(); })});

  // Lengths beyond what the header's fields hold.
  static const std::string k65536(65536, 'k'), k255(255, 'k'), e256(256, 'e'), t260(260, 't');
  // The strings are static because the packets borrow them and are used after this function has
  // returned.
  r.push_back({"cannot encode a key of 65536 bytes: its length field holds at most 65535", {},
               req([](Packet& p) { p.key = Bytes::Borrow(k65536); })});
  // Neither feature alone would cause this refusal. The key of 255 bytes fits the one-byte length
  // of the framed layout until the prefix for collection 0 makes it 256; in the plain layout, with
  // its two-byte length, it would fit as well.
  r.push_back({"cannot encode a key of 256 bytes: its length field holds at most 255",
               {FeatureAltRequests, FeatureCollections}, req([](Packet& p) {
                 p.key = Bytes::Borrow(k255);  // with its one-byte prefix
                 p.barrier_frame.emplace();
               })});
  r.push_back({"cannot encode 256 bytes of extras: their length field holds at most 255", {},
               req([](Packet& p) { p.extras = Bytes::Borrow(e256); })});
  // 260 bytes of context need a two-byte frame header, since 260 - 15 = 245 fits the length
  // escape. The frame itself can be expressed; its 262 bytes exceed the header's one-byte total.
  r.push_back({"cannot encode 262 bytes of framing extras: their length field holds at most 255", all,
               req([](Packet& p) { p.open_tracing_frame = OpenTracingFrame{Bytes::Borrow(t260)}; })});
  // 271 - 15 = 256 no longer fits the escape byte and would wrap to 0, which reads back as type
  // 15. The golden table has the largest type that works, 270.
  r.push_back({"cannot encode frame type 271: the type escape holds at most 270", all,
               req([](Packet& p) { p.unsupported_frames = {{271, Bytes()}}; })});
  return r;
}

// Runs every refusal through both ways of encoding, since a batch could be left with half a packet
// even when nothing reaches the stream.
TEST(ConnWriteTest, RefusalsWriteNothing) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.want);
    auto out = StreamOf();
    Conn c(out);
    for (HelloFeature f : r.features) c.EnableFeature(f);
    const base::Error err = c.WritePacket(r.packet);
    EXPECT_EQ(err.Message(), r.want);
    EXPECT_TRUE(base::Is(err, ErrUnencodable));
    EXPECT_TRUE(out->writes.empty());
    // A batch being built keeps what it had: nothing of the refused packet is appended.
    WriteBuffer batch;
    ASSERT_EQ(c.EncodePacket(Req(CmdNoop, ""), batch), base::Error());
    // A copy and not a span, because a later append may move the buffer and leave a span dangling.
    const std::vector<uint8_t> before(batch.span().begin(), batch.span().end());
    EXPECT_TRUE(base::Is(c.EncodePacket(r.packet, batch), ErrUnencodable));
    EXPECT_EQ(std::vector<uint8_t>(batch.span().begin(), batch.span().end()), before);
    // The connection stays usable.
    EXPECT_EQ(c.WritePacket(Req(CmdNoop, "")), base::Error());
    EXPECT_EQ(out->writes.size(), 1u);
  }
}

// The counterpart of the 65536-byte refusal: 65535 fills the two-byte key length as ff ff and must
// still be accepted, so the limit is tested on both sides.
TEST(ConnWriteTest, LargestPlainKeyFits) {
  const std::string key(65535, 'k');
  auto out = StreamOf();
  Conn c(out);
  ASSERT_EQ(c.WritePacket(Req(CmdGet, key)), base::Error());
  EXPECT_EQ(ToHex(std::span(out->writes.at(0)).first(4)), "80 00 ff ff");
}

TEST(ConnWriteTest, StreamErrors) {
  auto out = StreamOf();
  Conn c(out);
  // The packet is 24 + 1 = 25 bytes, so a stream that takes 10 leaves it incomplete without
  // reporting an error. The codec has to notice this from the count.
  out->write_limit = 10;
  EXPECT_EQ(c.WritePacket(Req(CmdGet)), ErrShortWrite);
  const base::Error broken = base::Error::New("broken pipe");
  out->write_error = broken;
  const base::Error err = c.WritePacket(Req(CmdGet));
  EXPECT_EQ(err, broken);
  // Callers rely on this difference: after a refusal the connection can still be used, but after a
  // failed write part of a packet may be on the wire.
  EXPECT_FALSE(base::Is(err, ErrUnencodable));
}

TEST(ConnWriteTest, EncodedPacketsGoOutInOneWrite) {
  auto out = StreamOf();
  Conn c(out);
  WriteBuffer batch;
  // The empty first entry lets the index equal the opaque, which runs from 1 to 3. The array is
  // declared outside the loop because the packets borrow its strings.
  const std::string keys[] = {"", "k1", "k2", "k3"};
  for (uint32_t i = 1; i <= 3; ++i) {
    Packet p = Req(CmdGet, keys[i]);
    p.opaque = i;
    ASSERT_EQ(c.EncodePacket(p, batch), base::Error());
  }
  ASSERT_EQ(c.WriteBytes(batch.span()), base::Error());
  ASSERT_EQ(out->writes.size(), 1u);
  // The written bytes become the same stream's input. Three packets of 26 bytes each must come
  // apart again at the right places, in the order they were encoded.
  out->Feed(out->writes[0]);
  for (uint32_t i = 1; i <= 3; ++i) {
    auto got = c.ReadPacket();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->packet->opaque, i);
    EXPECT_EQ(got->packet->key.view(), keys[i]);
    c.ReleasePacket(std::move(got->packet));
  }
}

TEST(ConnFeatureTest, BitsBelow64OnlyAndConcurrentEnable) {
  Conn c(nullptr);
  EXPECT_FALSE(c.IsFeatureEnabled(FeatureCollections));
  // Had these numbers been reduced to six bits, 64 would have set bit 0 and 0x1ff bit 63. The loop
  // below covers all numbers up to 0x1ff, so it would find either, and also a test that wraps in
  // the same way.
  c.EnableFeature(static_cast<HelloFeature>(64));
  c.EnableFeature(static_cast<HelloFeature>(0x1ff));
  for (int f = 0; f < 0x200; ++f) EXPECT_FALSE(c.IsFeatureEnabled(static_cast<HelloFeature>(f))) << f;

  std::vector<std::thread> threads;
  // Thread t takes t, t + 4, t + 8 and so on, so the threads set different bits of the same word
  // at once. An update that isn't atomic could lose another thread's bit, which the final loop
  // would show as a feature not enabled.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int f = t; f < 64; f += 4) {
        c.EnableFeature(static_cast<HelloFeature>(f));
        // Enabling twice must leave the bit set; an update that toggled it would clear it here.
        c.EnableFeature(static_cast<HelloFeature>(f));
        (void)c.IsFeatureEnabled(static_cast<HelloFeature>((f + 1) % 64));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f = 0; f < 64; ++f) EXPECT_TRUE(c.IsFeatureEnabled(static_cast<HelloFeature>(f))) << f;
  EXPECT_TRUE(c.IsFeatureEnabled(FeatureSnappyEverywhere));  // the same bit as FeatureOpenTracing
}

TEST(ConnTest, ConcurrentWritesAndReadsUseThePoolsSafely) {
  // Several connections at once, each thread with its own buffer and free records.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Stream and connection are new in each round and belong to one thread, while the free
        // records and the encoding buffer last across rounds. What is tested is their reuse by
        // successive connections.
        auto s = StreamOf();
        Conn c(s);
        Packet p = Req(CmdSet, "key");
        // The rounds stay below 1000, so the number is unique over all threads: thread 2 in round
        // 5 uses 2005. A record or buffer mixed up between threads would then come back with a
        // foreign opaque.
        p.opaque = static_cast<uint32_t>(t * 1000 + i);
        p.value = Bytes::Borrow("value");
        // A failed ASSERT leaves only this thread's lambda; the other threads run on and are still
        // joined below.
        ASSERT_EQ(c.WritePacket(p), base::Error());
        s->Feed(s->writes.at(0));
        auto got = c.ReadPacket();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->packet->opaque, p.opaque);
        c.ReleasePacket(std::move(got->packet));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quillon::memd
