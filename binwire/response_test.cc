/*
 * Checks encoding and decoding against one packet written out by hand, so a mistake made alike in
 * both directions is still caught. The sample response and its golden bytes must be changed
 * together: the receive tests feed in those bytes, whole, cut short or altered, and compare
 * successful results with the sample. An in-memory reader serves as the stream, and its counters
 * show how much was consumed and how often it was read.
 */
#include "binwire/response.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "binwire/binwire_test_util.h"

namespace binwire {
namespace {

using testing::B;
using testing::BufferReader;
using Bytes = std::vector<uint8_t>;

// Lets a packet be spelled as header, extras, key and value side by side.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes within opaque and within cas all differ, so a swapped byte order shows up in the
// golden comparison. Framing extras stay empty because encoding leaves them out.
MCResponse Sample() {
  MCResponse r;
  r.opcode = CommandCode::GETK;
  r.status = Status::KEY_ENOENT;
  r.opaque = 0xdeadbeef;
  r.cas = 0x0102030405060708;
  r.extras = {0, 0, 0, 1};
  r.key = B("key");
  r.body = B("value");
  r.data_type = 1;
  return r;
}

// magic, opcode, key length, extras length, data type, status, total body, opaque, CAS.
const Bytes kSampleHeader = {0x81, 0x0c, 0x00, 0x03, 0x04, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0c,
                             0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
// The header's total body of 0x0c is 4 extras, 3 key and 5 value bytes, which makes 36 bytes in
// all. This must stay below kSampleHeader, since the two are initialized in order of definition.
const Bytes kSamplePacket = Cat({kSampleHeader, {0, 0, 0, 1}, B("key"), B("value")});

// Leaves out fatal, which receiving does not set. EXPECT rather than ASSERT reports every
// differing field in one run.
void ExpectSameFields(const MCResponse& got, const MCResponse& want) {
  EXPECT_EQ(got.opcode, want.opcode);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.opaque, want.opaque);
  EXPECT_EQ(got.cas, want.cas);
  EXPECT_EQ(got.data_type, want.data_type);
  EXPECT_EQ(got.flexible_extras, want.flexible_extras);
  EXPECT_EQ(got.extras, want.extras);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.body, want.body);
}

TEST(MCResponse, EncodesGoldenBytesAndTexts) {
  MCResponse r = Sample();
  r.flexible_extras = {0x12, 0x00, 0x05};  // never encoded
  // Size leaves the framing extras out as well: 36, not 39.
  EXPECT_EQ(r.Size(), 24u + 4 + 3 + 5);
  EXPECT_EQ(r.HeaderBytes(), Cat({kSampleHeader, {0, 0, 0, 1}, B("key")}));
  EXPECT_EQ(r.Bytes(), kSamplePacket);
  EXPECT_EQ(r.String(), "{MCResponse status=KEY_ENOENT keylen=3, extralen=4, bodylen=5, flexible=[18 0 5]}");
  EXPECT_EQ(r.Error(), "MCResponse status=KEY_ENOENT, opcode=GETK, opaque=3735928559, msg: value");
  EXPECT_EQ(base::Error::From(r).Message(), r.Error());
  // A zero status has the name SUCCESS, so a default response prints as a successful one.
  EXPECT_EQ(MCResponse{}.String(), "{MCResponse status=SUCCESS keylen=0, extralen=0, bodylen=0, flexible=[]}");
}

TEST(MCResponse, TransmitSplitsLongBodies) {
  std::vector<Bytes> writes;
  // Keeps each call as its own entry, so the number of writes can be checked along with their
  // bytes.
  Writer w = [&writes](std::span<const uint8_t> data) -> IoResult {
    writes.emplace_back(data.begin(), data.end());
    return {data.size(), {}};
  };
  MCResponse r = Sample();
  IoResult res = r.Transmit(w);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, kSamplePacket.size());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], kSamplePacket);

  writes.clear();
  r.body.assign(200, 'v');
  res = r.Transmit(w);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 24u + 4 + 3 + 200);
  ASSERT_EQ(writes.size(), 2u);
  // The longer body changes the total length field, so the golden header no longer applies and the
  // expected one is built from r.
  EXPECT_EQ(writes[0], r.HeaderBytes());
  EXPECT_EQ(writes[1], r.body);

  // A failed first write is the result; the body is not sent.
  const base::Error broken = base::Error::New("broken pipe");
  writes.clear();
  res = r.Transmit([&](std::span<const uint8_t> data) -> IoResult {
    writes.emplace_back(data.begin(), data.end());
    // The 3 bytes claimed along with the error must come through as the result's count.
    return {3, broken};
  });
  EXPECT_EQ(res.err, broken);
  EXPECT_EQ(res.n, 3u);
  EXPECT_EQ(writes.size(), 1u);

  // A key the header cannot describe is refused before anything is written.
  writes.clear();
  // One more than 16 bits can hold. The body is still the 200 bytes set above, which is why the
  // message names them.
  r.key.assign(0x10000, 'k');
  res = r.Transmit(w);
  EXPECT_EQ(res.err.Message(), "response does not fit the header: key 65536 bytes, extras 4 bytes, body 200 bytes");
  EXPECT_TRUE(writes.empty());
}

TEST(MCResponse, ReceivesGoldenPacket) {
  // The result must not depend on the chunk size. The trailing "next" would raise consumed() if
  // Receive took anything beyond the packet's 36 bytes.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{1000}}) {
    BufferReader in(Cat({kSamplePacket, B("next")}), chunk);
    MCResponse got;
    got.flexible_extras = {9};  // left from an earlier packet: cleared
    Bytes hdr(32, 0xee);        // larger than a header: only 24 bytes are read into it
    IoResult res = got.Receive(in.reader(), hdr);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(res.n, kSamplePacket.size());
    EXPECT_EQ(in.consumed(), kSamplePacket.size());
    ExpectSameFields(got, Sample());
    EXPECT_EQ(Bytes(hdr.begin(), hdr.begin() + 24), kSampleHeader);
    EXPECT_EQ(hdr[24], 0xee);
  }
}

TEST(MCResponse, ReceivesFlexibleFramingExtras) {
  Bytes header = kSampleHeader;
  header[0] = FLEX_RES_MAGIC;
  header[2] = 3;      // framing extras length
  header[3] = 3;      // key length (8 bits after magic 0x18)
  header[11] = 0x0f;  // total body: 3 + 4 + 3 + 5
  BufferReader in(Cat({header, {0x12, 0x00, 0x05}, {0, 0, 0, 1}, B("key"), B("value")}));
  MCResponse got;
  // The empty header span makes Receive fall back on its own 24-byte array.
  IoResult res = got.Receive(in.reader(), {});
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.n, 24u + 15);
  MCResponse want = Sample();
  want.flexible_extras = {0x12, 0x00, 0x05};
  ExpectSameFields(got, want);
  // 0x12 is id 1 with length 2, so the bytes 00 05 are 5 read units.
  EXPECT_EQ(got.ComputeUnits(), std::make_pair(uint64_t{5}, uint64_t{0}));
}

TEST(MCResponse, ReceiveFailures) {
  // Takes the data by value, so a case can hand over an altered packet without touching the shared
  // one. The read count lets a case prove that the body was not asked for.
  auto receive = [](Bytes data) {
    BufferReader in(std::move(data));
    MCResponse r;
    IoResult res = r.Receive(in.reader(), {});
    return std::make_tuple(res.n, res.err, in.reads());
  };
  {
    auto [n, err, reads] = receive({});
    EXPECT_EQ(n, 0u);
    // An end before the first header byte stays a plain EOF, which tells a finished stream from a
    // packet cut in the middle.
    EXPECT_EQ(err, ErrEOF);
  }
  {
    auto [n, err, reads] = receive(Bytes(kSampleHeader.begin(), kSampleHeader.begin() + 10));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(err, ErrUnexpectedEOF);
  }
  {
    auto [n, err, reads] = receive(Bytes(kSamplePacket.begin(), kSamplePacket.end() - 2));
    // The count covers the header and the partial body: 24 + 10.
    EXPECT_EQ(n, kSamplePacket.size() - 2);
    EXPECT_EQ(err, ErrUnexpectedEOF);
  }
  {
    Bytes bad = kSamplePacket;
    bad[0] = 0x82;
    auto [n, err, reads] = receive(bad);
    // The magic is looked at only once the whole header is in, so all 24 bytes are counted.
    EXPECT_EQ(n, 24u);
    EXPECT_EQ(err.Message(), "bad magic: 0x82");
  }
  // Oversized bodies fail before any allocation or further read.
  for (uint32_t declared : {MaxBodyLength + 1, uint32_t{0xffffffff}}) {
    Bytes big = kSamplePacket;
    // Stores the length big-endian in header bytes 8 to 11, with shifts of 24, 16, 8 and 0.
    for (std::size_t i = 0; i < 4; ++i) big[8 + i] = static_cast<uint8_t>(declared >> (24 - 8 * i));
    auto [n, err, reads] = receive(big);
    EXPECT_EQ(n, 24u);
    EXPECT_TRUE(base::Is(err, ErrBodyTooLarge));
    // The limit is spelled out so that a change to the constant is noticed: 22020096 + 65535 +
    // 510.
    EXPECT_EQ(err.Message(), fmt::format("response body too large: {} bytes declared, at most 22086141", declared));
    EXPECT_EQ(reads, 1);
  }
  {
    // Key (10) and extras (4) longer than the whole body (4).
    Bytes header = kSampleHeader;
    header[3] = 10;
    header[11] = 4;
    // Turns the sample's status into 0, which the message shows as SUCCESS.
    header[7] = 0;
    auto [n, err, reads] = receive(Cat({header, {1, 2, 3, 4}}));
    // The declared body is read before its pieces are measured, hence 24 + 4. The text after msg
    // is empty because the body was cleared and not yet filled.
    EXPECT_EQ(n, 28u);
    EXPECT_EQ(err.Message(),
              "Panic in Receive. Response MCResponse status=SUCCESS, opcode=GETK, opaque=3735928559, msg:  \\n\n"
              "                        key len 10 extra len 4 bodylen -10");
  }
}

TEST(MCResponse, ReceiveWithBufUsesALargeEnoughBuffer) {
  // The packet's body is 12 bytes, so 11 and 12 sit on either side of the limit. The decoded
  // fields must match in each case; only the use of buf differs.
  for (size_t size : {size_t{0}, size_t{11}, size_t{12}, size_t{64}}) {
    BufferReader in(kSamplePacket);
    Bytes buf(size, 0);
    MCResponse got;
    IoResult res = got.ReceiveWithBuf(in.reader(), {}, buf);
    ASSERT_FALSE(res.err);
    ExpectSameFields(got, Sample());
    if (size >= 12) {
      // The buffer holds the raw body from its start, extras and key included.
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 12), Cat({{0, 0, 0, 1}, B("key"), B("value")}));
    } else {
      EXPECT_EQ(buf, Bytes(size, 0));
    }
  }
}

TEST(MCResponse, DatapoolBufferGoesBackOnceOnRecycle) {
  std::vector<Bytes> returned;
  std::vector<uint32_t> asked;
  MCResponse::Done done = [&returned](Bytes b) { returned.push_back(std::move(b)); };
  MCResponse::Getter getter = [&asked](uint32_t size) -> base::Result<Bytes> {
    asked.push_back(size);
    // Larger than asked for, and filled with 0xaa so that bytes read into it stand out.
    return Bytes(64, 0xaa);
  };
  BufferReader in(kSamplePacket);
  MCResponse got;
  ASSERT_FALSE(got.ReceiveWithDatapool(in.reader(), {}, getter, done).err);
  ExpectSameFields(got, Sample());
  // The pool is asked for the body length alone, without the 24 header bytes.
  EXPECT_EQ(asked, std::vector<uint32_t>{12});
  EXPECT_TRUE(returned.empty());
  // The copy shares the recycler with got, so three Recycle calls on two objects must return one
  // buffer.
  MCResponse copy = got;
  got.Recycle();
  got.Recycle();
  copy.Recycle();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].size(), 64u);
  // Index 11 is the last of the 12 body bytes, the final letter of "value".
  EXPECT_EQ(returned[0][11], 'e');  // the body was read into the pooled buffer

  // A failing getter or a buffer too small: a buffer of our own, nothing to recycle. The small
  // buffer is handed straight back.
  returned.clear();
  for (bool fail : {true, false}) {
    BufferReader again(kSamplePacket);
    MCResponse r;
    MCResponse::Getter other = [fail](uint32_t) -> base::Result<Bytes> {
      if (fail) return std::unexpected(base::Error::New("pool empty"));
      return Bytes(4, 0);
    };
    ASSERT_FALSE(r.ReceiveWithDatapool(again.reader(), {}, other, done).err);
    ExpectSameFields(r, Sample());
    r.Recycle();
  }
  // Both rounds share done, so the single entry must be the 4-byte buffer of the second round.
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].size(), 4u);

  MCResponse plain;
  plain.Recycle();  // nothing to do
}

TEST(MCResponse, ComputeUnits) {
  struct Case {
    Bytes frames;
    uint64_t read, write;
  };
  Bytes escaped_len = {0x0f, 0x01};  // id 0, length 15 + 1
  // The 16 filler bytes match the escaped length exactly; the read frame behind them is found only
  // if the scan skips neither more nor less.
  escaped_len.insert(escaped_len.end(), 16, 0x77);
  escaped_len.insert(escaped_len.end(), {0x12, 0x00, 0x03});
  // Units found before the scan stops are kept, which is why some cut-off inputs still expect 5.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{0x12, 0x00, 0x05}, 5, 0},
      {{0x22, 0x01, 0x00}, 0, 256},
      {{0x12, 0x00, 0x05, 0x22, 0x00, 0x09}, 5, 9},
      {{0x31, 0xaa, 0x12, 0x00, 0x05}, 5, 0},              // another frame skipped
      {escaped_len, 3, 0},                                 // escaped length
      {{0xf2, 0x01, 0xaa, 0xbb, 0x22, 0x00, 0x04}, 0, 4},  // escaped id 16, two data bytes
      {{0x12, 0x00, 0x05, 0x10, 0x22, 0x00, 0x04}, 5, 0},  // a unit frame without data ends the scan
      {{0x12, 0x00}, 0, 0},                                // truncated
      {{0x12, 0x00, 0x05, 0xf1}, 5, 0},                    // escape byte missing
      {{0x12, 0x00, 0x05, 0x3f}, 5, 0},                    // escaped length missing
  };
  for (const Case& c : cases) {
    MCResponse r;
    r.flexible_extras = c.frames;
    // Printing the frames tells which case failed.
    EXPECT_EQ(r.ComputeUnits(), std::make_pair(c.read, c.write)) << base::V(c.frames);
  }
}

}  // namespace
}  // namespace binwire
