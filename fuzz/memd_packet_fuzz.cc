// Fuzz target of the key-value packet reader (quillon/memd Conn::ReadPacket).
//
// The input is read as a stream of packets four times: as it is and with every request magic
// turned into the response magic and back (so frame bytes are decoded in both directions), each
// with and without FeatureCollections. Every read must end in an error or in a packet whose views
// lie inside its body. A packet read without collections is written back with the frame features
// enabled; when the writer takes it, reading the written bytes gives the same packet, and for the
// forms the codec promises to keep (plain, or framed with only frames it does not decode) the very
// same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quillon/memd/conn.h"
#include "quillon/memd/memd_test_util.h"

namespace {

using quillon::memd::Conn;
using quillon::memd::HeaderLength;
using quillon::memd::Packet;
using quillon::memd::testing::MemoryStream;
namespace memd = quillon::memd;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every feature the writer consults but collections, which the reads that are written back had off.
void EnableFrames(Conn& c) {
  for (memd::HelloFeature f : {memd::FeatureAltRequests, memd::FeatureSyncReplication,
                               memd::FeatureOpenTracing, memd::FeatureDurations, memd::FeaturePreserveExpiry}) {
    c.EnableFeature(f);
  }
}

bool SameFrames(const Packet& a, const Packet& b) {
  if (a.unsupported_frames.size() != b.unsupported_frames.size()) return false;
  for (std::size_t i = 0; i < a.unsupported_frames.size(); ++i) {
    if (a.unsupported_frames[i].type != b.unsupported_frames[i].type ||
        !(a.unsupported_frames[i].data == b.unsupported_frames[i].data)) {
      return false;
    }
  }
  auto same_level = [](const auto& x, const auto& y) {
    return x.has_value() == y.has_value() && (!x || x->durability_level == y->durability_level);
  };
  return a.barrier_frame.has_value() == b.barrier_frame.has_value() &&
         same_level(a.durability_level_frame, b.durability_level_frame) &&
         a.stream_id_frame.has_value() == b.stream_id_frame.has_value() &&
         (!a.stream_id_frame || a.stream_id_frame->stream_id == b.stream_id_frame->stream_id) &&
         a.open_tracing_frame.has_value() == b.open_tracing_frame.has_value() &&
         (!a.open_tracing_frame || a.open_tracing_frame->trace_context == b.open_tracing_frame->trace_context) &&
         a.user_impersonation_frame.has_value() == b.user_impersonation_frame.has_value() &&
         (!a.user_impersonation_frame || a.user_impersonation_frame->user == b.user_impersonation_frame->user) &&
         a.preserve_expiry_frame.has_value() == b.preserve_expiry_frame.has_value() &&
         a.server_duration_frame.has_value() == b.server_duration_frame.has_value();
}

bool HasDecodedFrames(const Packet& p) {
  return p.barrier_frame || p.durability_level_frame || p.durability_timeout_frame || p.stream_id_frame ||
         p.open_tracing_frame || p.server_duration_frame || p.user_impersonation_frame || p.preserve_expiry_frame ||
         p.read_units_frame || p.write_units_frame;
}

void WriteBack(const Packet& p, const uint8_t* raw, std::size_t raw_len) {
  auto out = std::make_shared<MemoryStream>();
  Conn w(out);
  EnableFrames(w);
  if (w.WritePacket(p)) return;  // a packet the writer refuses (a server request, say)
  Check(out->writes.size() == 1);
  const std::vector<uint8_t>& bytes = out->writes[0];

  auto in = std::make_shared<MemoryStream>(bytes);
  Conn r(in);
  EnableFrames(r);
  auto again = r.ReadPacket();
  Check(again.has_value());
  Check(again->n == bytes.size());
  const Packet& q = *again->packet;
  Check(q.magic == p.magic && q.command == p.command && q.datatype == p.datatype && q.status == p.status &&
        q.vbucket == p.vbucket && q.opaque == p.opaque && q.cas == p.cas && q.key == p.key && q.value == p.value);
  Check(q.extras == p.extras && q.collection_id == 0);
  Check(SameFrames(p, q));
  r.ReleasePacket(std::move(again->packet));

  // The same bytes: a plain packet, or a framed one whose frames all went to UnsupportedFrames.
  const bool framed_raw = raw[0] == memd::cmdMagicReqExt || raw[0] == memd::cmdMagicResExt;
  if (!HasDecodedFrames(p) && (!framed_raw || raw[2] > 0)) {
    Check(bytes.size() == raw_len);
    Check(std::equal(bytes.begin(), bytes.end(), raw));
  }
}

void ReadAll(std::vector<uint8_t> input, bool collections) {
  auto s = std::make_shared<MemoryStream>(input, 7);
  Conn c(s);
  if (collections) c.EnableFeature(memd::FeatureCollections);
  std::size_t offset = 0;
  for (;;) {
    auto got = c.ReadPacket();
    if (!got) {
      Check(!got.error().Message().empty());
      return;
    }
    Check(got->n >= HeaderLength && offset + got->n <= input.size());
    Check(quillon::memd::testing::ViewsOutsideBody(*got->packet, got->n - HeaderLength).empty());
    if (!collections) WriteBack(*got->packet, input.data() + offset, got->n);
    offset += got->n;
    c.ReleasePacket(std::move(got->packet));
  }
}

uint8_t OtherDirection(uint8_t magic) {
  switch (magic) {
    case memd::CmdMagicReq: return memd::CmdMagicRes;
    case memd::CmdMagicRes: return memd::CmdMagicReq;
    case memd::cmdMagicReqExt: return memd::cmdMagicResExt;
    case memd::cmdMagicResExt: return memd::cmdMagicReqExt;
    default: return magic;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> input(data, data + size);
  for (bool collections : {false, true}) ReadAll(input, collections);
  // Every packet's magic turned around: walk the packets by their declared lengths.
  for (std::size_t at = 0; at + HeaderLength <= input.size();) {
    input[at] = OtherDirection(input[at]);
    const std::size_t body = std::size_t{input[at + 8]} << 24 | std::size_t{input[at + 9]} << 16 |
                             std::size_t{input[at + 10]} << 8 | input[at + 11];
    at += HeaderLength + body;
  }
  for (bool collections : {false, true}) ReadAll(input, collections);
  return 0;
}
