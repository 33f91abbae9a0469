#include "quillon/memd/conn.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binwire/response.h"
#include "quillon/memd/collections.h"
#include "quillon/memd/srv_duration.h"

namespace quillon::memd {

namespace {

// A frame type or length of 15 escapes to 15 + the next byte.
constexpr unsigned kFrameEscape = 15;
constexpr unsigned kMaxFrameType = kFrameEscape + 0xff;
// A Read that keeps returning nothing is broken; give up rather than spin.
constexpr int kMaxEmptyReads = 100;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint64_t GetU64(const uint8_t* p) { return uint64_t{GetU32(p)} << 32 | GetU32(p + 4); }

// Free packet records of the calling thread: the read thread takes and gives back its own, with
// no lock shared between connections. Records released on another thread stay there.
std::vector<std::unique_ptr<Packet>>& FreePackets() {
  thread_local std::vector<std::unique_ptr<Packet>> free;
  return free;
}
constexpr std::size_t kMaxFreePackets = 256;

// The most a WritePacket's buffer or a read body's keeps between packets; a larger one (a big
// value) is freed after use.
constexpr std::size_t kMaxKeptBuffer = 1 << 20;

std::unique_ptr<Packet> NewPacket() {
  std::vector<std::unique_ptr<Packet>>& free = FreePackets();
  if (free.empty()) return std::make_unique<Packet>();
  std::unique_ptr<Packet> p = std::move(free.back());
  free.pop_back();
  return p;
}

// A codec refusal: the text as given, and ErrUnencodable in its chain.
base::Error Refuse(std::string text) { return base::Error::Wrapping(std::move(text), {ErrUnencodable}); }

std::size_t FrameLength(std::size_t type, std::size_t data_len) {
  return std::size_t{1} + (type >= kFrameEscape ? 1u : 0u) + (data_len >= kFrameEscape ? 1u : 0u) + data_len;
}

uint8_t* PutFrame(uint8_t* out, unsigned type, std::span<const uint8_t> data) {
  const std::size_t len = data.size();
  *out++ = static_cast<uint8_t>(std::min(type, kFrameEscape) << 4 | std::min<std::size_t>(len, kFrameEscape));
  if (type >= kFrameEscape) *out++ = static_cast<uint8_t>(type - kFrameEscape);
  if (len >= kFrameEscape) *out++ = static_cast<uint8_t>(len - kFrameEscape);
  if (len != 0) std::memcpy(out, data.data(), len);
  return out + len;
}

uint8_t* PutBytes(uint8_t* out, std::span<const uint8_t> b) {
  if (!b.empty()) std::memcpy(out, b.data(), b.size());
  return out + b.size();
}

// Reads exactly buf.size() bytes. `started`: bytes of this packet were read before, so the end of
// input is unexpected even before the first byte of buf. Bytes that come with an error complete
// the read if they are the last ones missing.
base::Error ReadFull(Stream* stream, std::span<uint8_t> buf, bool started) {
  if (stream == nullptr) return started ? base::ErrUnexpectedEOF : base::ErrEOF;
  std::size_t got = 0;
  int empty = 0;
  while (got < buf.size()) {
    IoResult r = stream->Read(buf.subspan(got));
    got += std::min(r.n, buf.size() - got);
    if (got == buf.size()) break;
    if (r.err) {
      if (r.err == base::ErrEOF) return got == 0 && !started ? base::ErrEOF : base::ErrUnexpectedEOF;
      return r.err;
    }
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty >= kMaxEmptyReads) return ErrNoProgress;
  }
  return {};
}

base::Error Malformed(std::string detail) { return base::Errorf("{}: {}", ErrMalformedPacket, detail); }
// A packet read whole that cannot be decoded: its own text, and ErrMalformedPacket reachable.
base::Error Undecodable(const base::Error& err) { return base::Error::Wrapping(err.Message(), {err, ErrMalformedPacket}); }

}  // namespace

Conn::Conn(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

void Conn::EnableFeature(HelloFeature feature) {
  if (feature >= 64) return;
  const uint64_t bit = uint64_t{1} << feature;
  uint64_t old = features_.load(std::memory_order_acquire);
  while ((old & bit) == 0 &&
         !features_.compare_exchange_weak(old, old | bit, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

base::Error Conn::EncodePacket(const Packet& p, WriteBuffer& out_buf) const {
  // Key and collection.
  uint8_t prefix[MaxULEB128_32Length];
  std::size_t prefix_len = 0;
  uint8_t cid_extras[4];
  bool cid_as_extras = false;
  if (IsFeatureEnabled(FeatureCollections)) {
    if (p.command == CmdObserve) {
      return Refuse("the observe operation is not supported with collections enabled");
    }
    if (HasCollectionPrefix(p.command)) {
      prefix_len = EncodeULEB128_32(p.collection_id, prefix);
    } else if (p.command == CmdGetRandom) {
      PutU32(cid_extras, p.collection_id);
      cid_as_extras = true;
    } else if (p.collection_id != 0) {
      return Refuse("cannot encode collection id with a non-collection command");
    }
  } else if (p.collection_id != 0) {
    return Refuse("cannot encode collection id without the feature enabled");
  }
  const std::span<const uint8_t> extras =
      cid_as_extras ? std::span<const uint8_t>(cid_extras) : p.extras.span();
  const std::size_t key_len = prefix_len + p.key.size();

  // Framing length.
  std::size_t framing = 0;
  if (p.barrier_frame) framing += FrameLength(frameTypeReqBarrier, 0);
  if (p.durability_level_frame) framing += FrameLength(frameTypeReqSyncDurability, p.durability_timeout_frame ? 3 : 1);
  if (p.stream_id_frame) framing += FrameLength(frameTypeReqStreamID, 2);
  if (p.open_tracing_frame) framing += FrameLength(frameTypeReqOpenTracing, p.open_tracing_frame->trace_context.size());
  if (p.server_duration_frame) framing += FrameLength(frameTypeResSrvDuration, 2);
  if (p.user_impersonation_frame) {
    framing += FrameLength(frameTypeReqUserImpersonation, p.user_impersonation_frame->user.size());
  }
  if (p.preserve_expiry_frame) framing += FrameLength(frameTypeReqPreserveExpiry, 0);
  for (const UnsupportedFrame& f : p.unsupported_frames) framing += FrameLength(f.type, f.data.size());

  uint8_t wire_magic = p.magic;
  if (framing > 0) {
    if (p.magic == CmdMagicReq) {
      if (!IsFeatureEnabled(FeatureAltRequests)) {
        return Refuse("cannot use frames in req packets without enabling the feature");
      }
      wire_magic = cmdMagicReqExt;
    } else if (p.magic == CmdMagicRes) {
      wire_magic = cmdMagicResExt;
    } else {
      return Refuse("cannot use frames with an unsupported magic");
    }
  }

  uint16_t status_or_vbucket = 0;
  if (p.magic == CmdMagicReq) {
    if (p.status != 0) return Refuse("cannot specify status in a request packet");
    status_or_vbucket = p.vbucket;
  } else if (p.magic == CmdMagicRes) {
    if (p.vbucket != 0) return Refuse("cannot specify vbucket in a response packet");
    status_or_vbucket = p.status;
  } else {
    return Refuse("cannot encode status/vbucket for unknown packet magic");
  }

  const bool req = p.magic == CmdMagicReq;
  if (p.barrier_frame && !req) return Refuse("cannot use barrier frame in non-request packets");
  if (p.durability_level_frame || p.durability_timeout_frame) {
    if (!req) return Refuse("cannot use durability level frame in non-request packets");
    if (!IsFeatureEnabled(FeatureSyncReplication)) {
      return Refuse("cannot use sync replication frames without enabling the feature");
    }
    if (!p.durability_level_frame) {
      return Refuse("cannot encode durability timeout frame without durability level frame");
    }
  }
  if (p.stream_id_frame && !req) return Refuse("cannot use stream id frame in non-request packets");
  if (p.open_tracing_frame) {
    if (!req) return Refuse("cannot use open tracing frame in non-request packets");
    if (!IsFeatureEnabled(FeatureOpenTracing)) {
      return Refuse("cannot use open tracing frames without enabling the feature");
    }
  }
  if (p.server_duration_frame) {
    if (p.magic != CmdMagicRes) return Refuse("cannot use server duration frame in non-response packets");
    if (!IsFeatureEnabled(FeatureDurations)) {
      return Refuse("cannot use server duration frames without enabling the feature");
    }
  }
  if (p.user_impersonation_frame && !req) {
    return Refuse("cannot use user impersonation frame in non-request packets");
  }
  if (p.preserve_expiry_frame) {
    if (!req) return Refuse("cannot use preserve expiry frame in non-request packets");
    if (!IsFeatureEnabled(FeaturePreserveExpiry)) {
      return Refuse("cannot use preserve expiry frames without enabling the feature");
    }
  }

  // What the header's length fields can hold. A longer key would make the server take its tail
  // for the value, that is, write another document than asked.
  for (const UnsupportedFrame& f : p.unsupported_frames) {
    if (f.type > kMaxFrameType) {
      return Refuse(fmt::format("cannot encode frame type {}: the type escape holds at most {}", f.type, kMaxFrameType));
    }
  }
  const bool framed = framing > 0;
  if (framing > 0xff) {
    return Refuse(fmt::format("cannot encode {} bytes of framing extras: their length field holds at most 255", framing));
  }
  const std::size_t max_key = framed ? 0xff : 0xffff;
  if (key_len > max_key) {
    return Refuse(fmt::format("cannot encode a key of {} bytes: its length field holds at most {}", key_len, max_key));
  }
  if (extras.size() > 0xff) {
    return Refuse(fmt::format("cannot encode {} bytes of extras: their length field holds at most 255", extras.size()));
  }
  const std::size_t body_len = framing + extras.size() + key_len + p.value.size();
  if (body_len > UINT32_MAX) {
    return Refuse(fmt::format("cannot encode a body of {} bytes: its length field holds at most {}", body_len, UINT32_MAX));
  }
  const std::size_t total = HeaderLength + body_len;
  uint8_t* h = out_buf.Extend(total);
  h[0] = wire_magic;
  h[1] = p.command;
  if (framed) {
    h[2] = static_cast<uint8_t>(framing);
    h[3] = static_cast<uint8_t>(key_len);
  } else {
    PutU16(h + 2, static_cast<uint16_t>(key_len));
  }
  h[4] = static_cast<uint8_t>(extras.size());
  h[5] = p.datatype;
  PutU16(h + 6, status_or_vbucket);
  PutU32(h + 8, static_cast<uint32_t>(body_len));
  PutU32(h + 12, p.opaque);
  PutU64(h + 16, p.cas);

  uint8_t* out = h + HeaderLength;
  if (p.barrier_frame) out = PutFrame(out, frameTypeReqBarrier, {});
  if (p.durability_level_frame) {
    uint8_t data[3] = {p.durability_level_frame->durability_level, 0, 0};
    if (p.durability_timeout_frame) {
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             p.durability_timeout_frame->durability_timeout)
                             .count();
      PutU16(data + 1, static_cast<uint16_t>(std::clamp<int64_t>(ms, 0, 0xffff)));
      out = PutFrame(out, frameTypeReqSyncDurability, data);
    } else {
      out = PutFrame(out, frameTypeReqSyncDurability, std::span<const uint8_t>(data, 1));
    }
  }
  if (p.stream_id_frame) {
    uint8_t data[2];
    PutU16(data, p.stream_id_frame->stream_id);
    out = PutFrame(out, frameTypeReqStreamID, data);
  }
  if (p.open_tracing_frame) out = PutFrame(out, frameTypeReqOpenTracing, p.open_tracing_frame->trace_context.span());
  if (p.server_duration_frame) {
    uint8_t data[2];
    PutU16(data, EncodeSrvDura16(p.server_duration_frame->server_duration));
    out = PutFrame(out, frameTypeResSrvDuration, data);
  }
  if (p.user_impersonation_frame) {
    out = PutFrame(out, frameTypeReqUserImpersonation, p.user_impersonation_frame->user.span());
  }
  if (p.preserve_expiry_frame) out = PutFrame(out, frameTypeReqPreserveExpiry, {});
  for (const UnsupportedFrame& f : p.unsupported_frames) out = PutFrame(out, f.type, f.data.span());
  out = PutBytes(out, extras);
  out = PutBytes(out, std::span<const uint8_t>(prefix, prefix_len));
  out = PutBytes(out, p.key.span());
  PutBytes(out, p.value.span());
  return {};
}

base::Error Conn::WriteBytes(std::span<const uint8_t> bytes) {
  if (stream_ == nullptr) return base::Error::New("cannot write a packet: the connection has no stream");
  const IoResult r = stream_->Write(bytes);
  if (r.err) return r.err;
  if (r.n < bytes.size()) return ErrShortWrite;
  return {};
}

base::Error Conn::WritePacket(const Packet& p) {
  thread_local WriteBuffer buf;
  buf.Clear();
  base::Error err = EncodePacket(p, buf);
  if (!err) err = WriteBytes(buf.span());
  buf.Clear();
  if (buf.capacity() > kMaxKeptBuffer) buf = WriteBuffer();
  return err;
}

base::Result<ReadPacketResult> Conn::ReadPacket() {
  std::unique_ptr<Packet> pkt = NewPacket();
  auto fail = [&](base::Error err) -> base::Result<ReadPacketResult> {
    ReleasePacket(std::move(pkt));
    return std::unexpected(std::move(err));
  };

  if (base::Error err = ReadFull(stream_.get(), header_buf_, false)) return fail(std::move(err));
  const uint8_t* h = header_buf_.data();
  const uint32_t body_len = GetU32(h + 8);
  if (body_len > binwire::MaxBodyLength) {
    return fail(Malformed(fmt::format("a body of {} bytes is declared, at most {} are accepted", body_len,
                                      binwire::MaxBodyLength)));
  }
  std::shared_ptr<uint8_t[]> body;
  if (body_len > 0) {
    body = takeBody(body_len);
    if (base::Error err = ReadFull(stream_.get(), std::span<uint8_t>(body.get(), body_len), true)) {
      return fail(std::move(err));
    }
  }

  Packet& p = *pkt;
  const uint8_t magic = h[0];
  switch (magic) {
    case CmdMagicReq:
    case cmdMagicReqExt:
      p.magic = CmdMagicReq;
      p.vbucket = GetU16(h + 6);
      break;
    case CmdMagicRes:
    case cmdMagicResExt:
      p.magic = CmdMagicRes;
      p.status = static_cast<StatusCode>(GetU16(h + 6));
      break;
    case CmdMagicServerReq:
      p.magic = CmdMagicServerReq;
      break;
    default:
      return fail(Undecodable(base::Error::New("cannot decode status/vbucket for unknown packet magic")));
  }
  p.command = static_cast<CmdCode>(h[1]);
  p.datatype = h[5];
  p.opaque = GetU32(h + 12);
  p.cas = GetU64(h + 16);
  const std::size_t extras_len = h[4];
  const bool framed = magic == cmdMagicReqExt || magic == cmdMagicResExt;
  const std::size_t framing_len = framed ? h[2] : 0;
  const std::size_t key_len = framed ? h[3] : GetU16(h + 2);

  if (framing_len > body_len) {
    return fail(Malformed(fmt::format("framing extras of {} bytes run past the body of {} bytes", framing_len, body_len)));
  }
  if (framing_len + extras_len > body_len) {
    return fail(Malformed(fmt::format("extras of {} bytes after {} bytes of framing extras run past the body of {} bytes",
                                      extras_len, framing_len, body_len)));
  }
  if (framing_len + extras_len + key_len > body_len) {
    return fail(Malformed(fmt::format("a key of {} bytes after {} bytes of framing extras and extras runs past the body "
                                      "of {} bytes",
                                      key_len, framing_len + extras_len, body_len)));
  }

  const std::shared_ptr<const void> owner = body;
  const uint8_t* b = body.get();
  auto view = [&](std::size_t off, std::size_t len) { return len == 0 ? Bytes() : Bytes(owner, b + off, len); };

  const bool req = magic == cmdMagicReqExt;
  std::size_t pos = 0;
  while (pos < framing_len) {
    const std::size_t start = pos;
    const uint8_t first = b[pos++];
    unsigned type = first >> 4;
    std::size_t len = first & 0x0f;
    if (type == kFrameEscape) {
      if (pos >= framing_len) {
        return fail(Malformed(fmt::format("the type escape of the frame at offset {} runs past the {} bytes of framing "
                                          "extras",
                                          start, framing_len)));
      }
      type += b[pos++];
    }
    if (len == kFrameEscape) {
      if (pos >= framing_len) {
        return fail(Malformed(fmt::format("the length escape of the frame at offset {} runs past the {} bytes of "
                                          "framing extras",
                                          start, framing_len)));
      }
      len += b[pos++];
    }
    if (len > framing_len - pos) {
      return fail(Malformed(fmt::format("the {} data bytes of the frame at offset {} run past the {} bytes of framing "
                                        "extras",
                                        len, start, framing_len)));
    }
    const uint8_t* d = b + pos;
    bool known = true;
    if (req) {
      if (type == frameTypeReqBarrier && len == 0) {
        p.barrier_frame.emplace();
      } else if (type == frameTypeReqSyncDurability && (len == 1 || len == 3)) {
        p.durability_level_frame = DurabilityLevelFrame{static_cast<DurabilityLevel>(d[0])};
        if (len == 3) p.durability_timeout_frame = DurabilityTimeoutFrame{std::chrono::milliseconds(GetU16(d + 1))};
      } else if (type == frameTypeReqStreamID && len == 2) {
        p.stream_id_frame = StreamIDFrame{GetU16(d)};
      } else if (type == frameTypeReqOpenTracing) {
        p.open_tracing_frame = OpenTracingFrame{view(pos, len)};
      } else if (type == frameTypeReqUserImpersonation) {
        p.user_impersonation_frame = UserImpersonationFrame{view(pos, len)};
      } else if (type == frameTypeReqPreserveExpiry) {
        p.preserve_expiry_frame.emplace();
      } else {
        known = false;
      }
    } else {
      if (type == frameTypeResSrvDuration && len == 2) {
        p.server_duration_frame = ServerDurationFrame{DecodeSrvDura16(GetU16(d))};
      } else if (type == frameTypeResReadUnits && len == 2) {
        p.read_units_frame = ReadUnitsFrame{GetU16(d)};
      } else if (type == frameTypeResWriteUnits && len == 2) {
        p.write_units_frame = WriteUnitsFrame{GetU16(d)};
      } else {
        known = false;
      }
    }
    if (!known) p.unsupported_frames.push_back(UnsupportedFrame{static_cast<uint16_t>(type), view(pos, len)});
    pos += len;
  }

  p.extras = view(framing_len, extras_len);
  p.key = view(framing_len + extras_len, key_len);
  const std::size_t value_off = framing_len + extras_len + key_len;
  p.value = view(value_off, body_len - value_off);

  if (IsFeatureEnabled(FeatureCollections)) {
    if (p.command == CmdObserve) {
      return fail(Undecodable(base::Error::New("the observe operation is not supported with collections enabled")));
    }
    if (!p.key.empty() && HasCollectionPrefix(p.command)) {
      base::Result<ULEB128_32> cid = DecodeULEB128_32(p.key.span());
      if (!cid) return fail(Undecodable(cid.error()));
      p.collection_id = cid->value;
      p.key = p.key.Sub(cid->n, p.key.size() - cid->n);
    }
  }
  return ReadPacketResult{std::move(pkt), HeaderLength + body_len};
}

std::shared_ptr<uint8_t[]> Conn::takeBody(std::size_t len) {
  // Only the connection holds the last body: every view of it is gone, and the acquire fence
  // orders their last reads before the bytes written over them.
  if (body_ && body_.use_count() == 1 && len <= body_capacity_) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return body_;
  }
  std::shared_ptr<uint8_t[]> fresh = std::make_shared_for_overwrite<uint8_t[]>(len);
  if (len <= kMaxKeptBuffer) {
    body_ = fresh;
    body_capacity_ = len;
  } else {
    body_.reset();
    body_capacity_ = 0;
  }
  return fresh;
}

void Conn::ReleasePacket(std::unique_ptr<Packet> packet) {
  if (packet == nullptr) return;
  std::vector<std::unique_ptr<Packet>>& free = FreePackets();
  if (free.size() >= kMaxFreePackets) return;
  *packet = Packet{};
  free.push_back(std::move(packet));
}

uint8_t* WriteBuffer::Extend(std::size_t n) {
  if (capacity_ - size_ < n) {
    const std::size_t cap = std::max(size_ + n, capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = cap;
  }
  uint8_t* p = data_.get() + size_;
  size_ += n;
  return p;
}

}  // namespace quillon::memd
