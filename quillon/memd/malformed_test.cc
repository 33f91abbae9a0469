// Hostile input: every read ends in a packet whose views lie inside its body, or in an error that
// says what was wrong.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "binwire/response.h"
#include "quillon/memd/conn.h"
#include "quillon/memd/memd_test_util.h"

namespace quillon::memd {
namespace {

using testing::FromHex;
using testing::MemoryStream;
using testing::ViewsOutsideBody;

// Takes `a` by value, so the caller's header stays untouched while the bytes of `b` are appended
// to the copy.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A bare response header whose bytes 8 to 11 declare `body_len`, high byte first: 0x0000000a
// becomes 00 00 00 0a. Key and extras lengths stay zero and no body follows, so the declared
// length is the one thing a reader can object to.
std::vector<uint8_t> HeaderWithBody(uint32_t body_len) {
  std::vector<uint8_t> h = FromHex("81 00 0000 00 00 0000 00000000 00000000 0000000000000000");
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(8 + i)] = static_cast<uint8_t>(body_len >> (24 - 8 * i));
  return h;
}

// Distinguishes a stream that ends between packets from one that ends inside a header: zero bytes
// give ErrEOF, 1 to 23 bytes give ErrUnexpectedEOF. The full 24 bytes are left out, since they
// form a complete packet with an empty body.
TEST(MalformedTest, HeaderCutAtEveryLength) {
  const std::vector<uint8_t> pkt = FromHex("81 00 0000 00 00 0000 00000000 00000000 0000000000000000");
  for (std::size_t cut = 0; cut < HeaderLength; ++cut) {
    Conn c(std::make_shared<MemoryStream>(std::vector<uint8_t>(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(cut))));
    EXPECT_EQ(c.ReadPacket().error(), cut == 0 ? base::ErrEOF : base::ErrUnexpectedEOF) << cut;
  }
}

// Each input breaks one rule and must give exactly the expected text. In a frame byte the high
// half is the type and the low half the length, and 15 in either means that another byte follows
// and is added. So 3f 00 is type 3 with 15 + 0 = 15 data bytes, which cannot fit in framing extras
// of 3 bytes.
TEST(MalformedTest, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool collections;
    std::string want;  // the error's text
  };
  // Both the start of the expected texts and the mark by which the loop below picks the cases that
  // must also match ErrMalformedPacket.
  const std::string m = "malformed packet: ";
  const std::vector<Case> cases = {
      {"short body", FromHex("81 00 0000 00 00 0000 0000000a 00000000 0000000000000000 010203"), false,
       "unexpected EOF"},
      {"unknown magic", FromHex("42 00 0000 00 00 0000 00000000 00000000 0000000000000000"), false,
       "cannot decode status/vbucket for unknown packet magic"},
      {"framing extras past the body", FromHex("18 00 05 00 00 00 0000 00000002 00000000 0000000000000000 0000"), false,
       m + "framing extras of 5 bytes run past the body of 2 bytes"},
      {"extras past the body", FromHex("81 00 0000 04 00 0000 00000002 00000000 0000000000000000 0000"), false,
       m + "extras of 4 bytes after 0 bytes of framing extras run past the body of 2 bytes"},
      {"key past the body", FromHex("81 00 0010 00 00 0000 00000003 00000000 0000000000000000 000000"), false,
       m + "a key of 16 bytes after 0 bytes of framing extras and extras runs past the body of 3 bytes"},
      {"framed key past the body", FromHex("18 00 01 05 01 00 0000 00000003 00000000 0000000000000000 00 0000"), false,
       m + "a key of 5 bytes after 2 bytes of framing extras and extras runs past the body of 3 bytes"},
      {"type escape past the framing extras",
       FromHex("08 00 01 00 00 00 0000 00000003 00000000 0000000000000000 f0 0102"), false,
       m + "the type escape of the frame at offset 0 runs past the 1 bytes of framing extras"},
      {"length escape past the framing extras",
       FromHex("08 00 02 00 00 00 0000 00000002 00000000 0000000000000000 00 0f"), false,
       m + "the length escape of the frame at offset 1 runs past the 2 bytes of framing extras"},
      {"length escape after a type escape past the framing extras",
       FromHex("18 00 02 00 00 00 0000 00000004 00000000 0000000000000000 ff 01 0203"), false,
       m + "the length escape of the frame at offset 0 runs past the 2 bytes of framing extras"},
      {"frame data past the framing extras, inside the body",
       FromHex("08 00 02 00 00 00 0000 00000006 00000000 0000000000000000 03 aa bbccddee"), false,
       m + "the 3 data bytes of the frame at offset 0 run past the 2 bytes of framing extras"},
      {"escaped frame data past the framing extras",
       FromHex("18 00 03 00 00 00 0000 00000003 00000000 0000000000000000 3f 00 00"), false,
       m + "the 15 data bytes of the frame at offset 0 run past the 3 bytes of framing extras"},
      {"collection prefix over 32 bits",
       FromHex("80 00 0006 00 00 0000 00000006 00000000 0000000000000000 80 80 80 80 80 01"), true,
       "encoded data is longer than 32 bits"},
      {"collection prefix without its end",
       FromHex("80 01 0002 00 00 0000 00000003 00000000 0000000000000000 8080 76"), true,
       "encoded number is longer than provided data"},
      {"body one above the limit", HeaderWithBody(binwire::MaxBodyLength + 1), false,
       fmt::format("{}a body of {} bytes is declared, at most {} are accepted", m, binwire::MaxBodyLength + 1,
                   binwire::MaxBodyLength)},
      {"body of 4 GiB", Cat(HeaderWithBody(0xffffffff), std::vector<uint8_t>(64, 0)), false,
       fmt::format("{}a body of 4294967295 bytes is declared, at most {} are accepted", m, binwire::MaxBodyLength)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own pointer to the stream so that it can ask how much was consumed after
    // the read has failed.
    auto s = std::make_shared<MemoryStream>(c.in);
    Conn conn(s);
    if (c.collections) conn.EnableFeature(FeatureCollections);
    auto got = conn.ReadPacket();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    if (c.want.starts_with(m)) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedPacket));
    }
    // A body too large is refused before anything past the header is read.
    if (c.want.find("declared") != std::string::npos) {
      // The 4 GiB case supplies 64 bytes after its header, so a reader that went on into the body
      // would show up here as a larger count.
      EXPECT_EQ(s->consumed(), HeaderLength);
    }
  }
}

// Valid packets of many shapes, as the writer makes them.
std::vector<std::vector<uint8_t>> Seeds() {
  // The borrowed bytes are string literals, which live for the whole program, so the packets may
  // be written after the code that fills them.
  std::vector<Packet> packets;
  Packet set;
  set.magic = CmdMagicReq;
  set.command = CmdSet;
  set.key = Bytes::Borrow("key");
  set.extras = Bytes::Borrow("flagsexp");
  set.value = Bytes::Borrow("{\"a\":1}");
  set.collection_id = 300;
  packets.push_back(set);
  // The same request again, now with frames. The 20-byte trace needs a length escape (15 + 5) and
  // type 40 a type escape (15 + 25), so mutations also start from escaped frames.
  set.barrier_frame.emplace();
  set.durability_level_frame = DurabilityLevelFrame{DurabilityLevelMajority};
  set.durability_timeout_frame = DurabilityTimeoutFrame{base::kSecond};
  set.stream_id_frame = StreamIDFrame{2};
  set.open_tracing_frame = OpenTracingFrame{Bytes::Borrow("0123456789abcdefghij")};
  set.user_impersonation_frame = UserImpersonationFrame{Bytes::Borrow("user")};
  set.preserve_expiry_frame.emplace();
  set.unsupported_frames = {{40, Bytes::Borrow("x")}};
  packets.push_back(set);
  Packet res;
  res.magic = CmdMagicRes;
  res.command = CmdGet;
  res.status = StatusKeyNotFound;
  res.extras = Bytes::Borrow("flag");
  res.value = Bytes::Borrow("a value");
  res.cas = 77;
  packets.push_back(res);
  res.server_duration_frame = ServerDurationFrame{base::kMillisecond};
  res.unsupported_frames = {{1, Bytes::Borrow("abc")}, {3, Bytes::Borrow("0123456789abcdef")}};
  packets.push_back(res);

  std::vector<std::vector<uint8_t>> seeds;
  for (const Packet& p : packets) {
    auto s = std::make_shared<MemoryStream>();
    Conn c(s);
    // The writing connection gets the features that the collection prefix and the frames depend
    // on. With collections on, id 300 goes before the key as the two bytes ac 02.
    for (HelloFeature f : {FeatureCollections, FeatureAltRequests, FeatureSyncReplication, FeatureOpenTracing,
                           FeatureDurations, FeaturePreserveExpiry}) {
      c.EnableFeature(f);
    }
    EXPECT_EQ(c.WritePacket(p), base::Error());
    // Takes the first write as the seed, so this relies on a packet going out in a single write.
    seeds.push_back(s->writes.at(0));
  }
  // A server request.
  seeds.push_back(FromHex("82 01 0000 00 00 0000 00000004 00000000 0000000000000000 7b7d0a0a"));
  return seeds;
}

// Applies a few random edits to valid packets and reads each result until an error. The fixed
// generator seed makes a failure repeatable with the same standard library; the distribution's
// algorithm is left to the implementation, so another library may produce other inputs.
TEST(MalformedTest, RandomMutationsOfValidPackets) {
  const auto seeds = Seeds();
  std::mt19937 rng(20261227);
  // Returns 0 to n - 1. `n` must not be zero, because n - 1 would wrap around to the largest
  // size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int packets = 0, errors = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::vector<uint8_t> in = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    // An earlier truncation may have emptied the input, and the edits that index into it need at
    // least one byte.
    for (std::size_t e = 0; e < edits && !in.empty(); ++e) {
      switch (pick(5)) {
        case 0:  // any byte
          in[pick(in.size())] = static_cast<uint8_t>(pick(256));
          break;
        case 1:  // a length field of the header
          // Bytes 2 and 3 hold the key length, or in framed packets the framing extras length and
          // the key length; byte 4 is the extras length, and 9 to 11 are the low bytes of the body
          // length. The index is clamped because a truncated input may be shorter than a header.
          in[std::min<std::size_t>(in.size() - 1, std::array<std::size_t, 6>{2, 3, 4, 9, 10, 11}[pick(6)])] =
              static_cast<uint8_t>(pick(256));
          break;
        case 2:  // a frame byte or escape
          // Picks one of the eight bytes after the header, where the framing extras of a framed
          // packet begin, or the last byte if the input is shorter.
          in[std::min(in.size() - 1, HeaderLength + pick(8))] = static_cast<uint8_t>(pick(256));
          break;
        case 3:
          // The new size runs from 0 to the present one, so the cut can fall in the header, in the
          // body or nowhere.
          in.resize(pick(in.size() + 1));
          break;
        default:
          // An insertion moves all later bytes by one, so fields are read from their neighbours'
          // bytes; at the very end it leaves the start of another packet.
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)), static_cast<uint8_t>(pick(256)));
          break;
      }
    }
    auto s = std::make_shared<MemoryStream>(in, 1 + pick(32));
    Conn c(s);
    // Half of the inputs are read with collections on, so that keys also go through the prefix
    // decoding.
    if (pick(2) == 0) c.EnableFeature(FeatureCollections);
    // One input may hold several packets, so reading goes on until an error. The loop ends because
    // each packet uses up at least a header, and running out of input is itself an error.
    for (;;) {
      auto got = c.ReadPacket();
      if (!got) {
        ASSERT_FALSE(got.error().Message().empty());
        ++errors;
        break;
      }
      ++packets;
      // `n` counts the header too, so the difference is the body length that the views must stay
      // within. A failure prints the whole input in hex so that it can be replayed.
      ASSERT_EQ(ViewsOutsideBody(*got->packet, got->n - HeaderLength), "") << testing::ToHex(in);
      ASSERT_LE(s->consumed(), in.size());
      // Released only after the views have been checked, since the record then belongs to the
      // connection again.
      c.ReleasePacket(std::move(got->packet));
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(packets, 100);
  // Each input adds exactly one error, the plain end of the stream included, while `packets` may
  // grow by more than one for an input.
  EXPECT_GT(errors, 100);
}

}  // namespace
}  // namespace quillon::memd
