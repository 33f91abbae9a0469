/*
 * Encodes a response as header, extras, key and body, and decodes one in two steps: 24 header
 * bytes, then as many body bytes as the header declares. The three receive entry points differ
 * only in where the body bytes land; one shared routine checks the length, picks a buffer, reads
 * and cuts the pieces out in wire order. Fields are assigned as decoding proceeds, so a failed
 * receive can leave the response partly filled. Framing extras are kept raw until compute units
 * are asked for.
 */
#include "binwire/response.h"

#include <array>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace binwire {
namespace {

// Multi-byte fields are big-endian, and shifting them together gives the same result on any host:
// bytes 01 02 become 0x0102.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
uint64_t Get64(const uint8_t* p) { return uint64_t{Get32(p)} << 32 | Get32(p + 4); }

// Fills from the last byte backwards and drops the bits that do not fit: in two bytes, 0x0102
// gives 01 02 but 0x10000 gives 00 00.
void Put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

size_t MCResponse::Size() const { return HDR_LEN + extras.size() + key.size() + body.size(); }

std::vector<uint8_t> MCResponse::HeaderBytes() const {
  std::vector<uint8_t> out(HDR_LEN);
  out.reserve(HDR_LEN + extras.size() + key.size());
  out[0] = RES_MAGIC;
  out[1] = static_cast<uint8_t>(opcode);
  Put(&out[2], key.size(), 2);
  out[4] = static_cast<uint8_t>(extras.size());
  out[5] = data_type;
  Put(&out[6], static_cast<uint16_t>(status), 2);
  Put(&out[8], extras.size() + key.size() + body.size(), 4);
  Put(&out[12], opaque, 4);
  Put(&out[16], cas, 8);
  out.insert(out.end(), extras.begin(), extras.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::vector<uint8_t> MCResponse::Bytes() const {
  std::vector<uint8_t> out = HeaderBytes();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

IoResult MCResponse::Transmit(const Writer& w) const {
  // Has to come before HeaderBytes, which narrows the lengths silently: a key of 65536 bytes would
  // be announced as 0.
  if (key.size() > 0xffff || extras.size() > 0xff || extras.size() + key.size() + body.size() > 0xffffffff)
    return {0, base::Errorf("response does not fit the header: key {} bytes, extras {} bytes, body {} bytes",
                            key.size(), extras.size(), body.size())};
  if (body.size() < 128) return w(Bytes());
  IoResult res = w(HeaderBytes());
  if (!res.err) {
    IoResult more = w(body);
    res.n += more.n;
    res.err = more.err;
  }
  return res;
}

IoResult MCResponse::Receive(const Reader& r, std::span<uint8_t> hdr) {
  return receiveInternal(r, hdr, {}, nullptr, nullptr);
}

IoResult MCResponse::ReceiveWithBuf(const Reader& r, std::span<uint8_t> hdr, std::span<uint8_t> buf) {
  return receiveInternal(r, hdr, buf, nullptr, nullptr);
}

IoResult MCResponse::ReceiveWithDatapool(const Reader& r, std::span<uint8_t> hdr, const Getter& getter,
                                         const Done& done) {
  return receiveInternal(r, hdr, {}, &getter, &done);
}

IoResult MCResponse::receiveInternal(const Reader& r, std::span<uint8_t> hdr, std::span<uint8_t> buf,
                                     const Getter* getter, const Done* done) {
  // A reused response must not show pieces of an earlier packet, even when this read fails.
  extras.clear();
  flexible_extras.clear();
  key.clear();
  body.clear();

  std::array<uint8_t, HDR_LEN> own;
  // A span under 24 bytes, an empty one included, is passed over for the local array.
  const std::span<uint8_t> h = hdr.size() >= HDR_LEN ? hdr.first(HDR_LEN) : std::span<uint8_t>(own);
  IoResult res = ReadFull(r, h);
  if (res.err) return res;

  size_t flex_len = 0, key_len = 0;
  switch (h[0]) {
    // This magic splits the two key length bytes: byte 2 counts the framing extras and byte 3 the
    // key.
    case FLEX_RES_MAGIC:
      flex_len = h[2];
      key_len = h[3];
      break;
    case REQ_MAGIC:
    case RES_MAGIC:
      key_len = Get16(&h[2]);
      break;
    default:
      res.err = base::Errorf("bad magic: 0x{:02x}", h[0]);
      return res;
  }
  opcode = static_cast<CommandCode>(h[1]);
  const size_t ext_len = h[4];
  data_type = h[5];
  status = static_cast<binwire::Status>(Get16(&h[6]));
  const uint32_t body_len = Get32(&h[8]);
  opaque = Get32(&h[12]);
  cas = Get64(&h[16]);
  if (body_len > MaxBodyLength) {
    res.err = base::Errorf("{}: {} bytes declared, at most {}", ErrBodyTooLarge, body_len, MaxBodyLength);
    return res;
  }

  std::vector<uint8_t> fresh;
  std::span<uint8_t> data;
  bool chosen = false;
  // An empty buf passes this test only for a body of zero bytes, and then the getter is not asked
  // at all.
  if (buf.size() >= body_len) {
    data = buf.first(body_len);
    chosen = true;
  } else if (getter && *getter) {
    base::Result<std::vector<uint8_t>> pooled = (*getter)(body_len);
    if (pooled && pooled->size() >= body_len) {
      auto recycler = std::make_shared<Recycler>();
      recycler->buffer = std::move(*pooled);
      recycler->done = done ? *done : Done();
      // The span points into the recycler's own vector, which recycle_ keeps alive through the
      // read. A larger buffer is used only up to body_len.
      data = std::span<uint8_t>(recycler->buffer).first(body_len);
      chosen = true;
      recycle_ = std::move(recycler);
    } else if (pooled && done && *done) {
      (*done)(std::move(*pooled));  // too small to use: straight back
    }
  }
  if (!chosen) {
    fresh.resize(body_len);
    data = std::span<uint8_t>(fresh);
  }
  IoResult got = ReadFull(r, data);
  res.n += got.n;
  res.err = got.err;
  if (res.err) return res;

  // The cuts below do no bounds check of their own and rely on this one. The signed difference is
  // what the message prints as bodylen: 4 - (10 + 4) gives -10.
  if (flex_len + ext_len + key_len > body_len) {
    const auto rest = static_cast<int64_t>(body_len) - static_cast<int64_t>(flex_len + ext_len + key_len);
    res.err =
        base::Errorf("Panic in Receive. Response {} \\n\n                        key len {} extra len {} bodylen {}",
                     Error(), key_len, ext_len, rest);
    return res;
  }
  // Copies n bytes and moves data past them, so the calls must follow wire order; what remains
  // after the key is the value.
  auto take = [&data](size_t n) {
    std::vector<uint8_t> piece(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    return piece;
  };
  flexible_extras = take(flex_len);
  extras = take(ext_len);
  key = take(key_len);
  // fresh is empty when a borrowed buffer was used or the body has no bytes; copying the remainder
  // suits both.
  if (!fresh.empty()) {
    // The body is the tail of a buffer of our own: keep it rather than copy it.
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(flex_len + ext_len + key_len));
    body = std::move(fresh);
  } else {
    body.assign(data.begin(), data.end());
  }
  return res;
}

void MCResponse::Recycle() {
  if (!recycle_) return;
  // The flag sits in the shared Recycler, so all copies of the response compete for a single
  // hand-back.
  std::call_once(recycle_->once, [this] {
    if (recycle_->done) recycle_->done(std::move(recycle_->buffer));
  });
}

std::pair<uint64_t, uint64_t> MCResponse::ComputeUnits() const {
  uint64_t read_units = 0, write_units = 0;
  const std::vector<uint8_t>& fe = flexible_extras;
  size_t i = 0;
  while (i < fe.size()) {
    // A frame starts with an id in the high nibble and a length in the low one. A nibble of 15 has
    // the next byte added to it, the id's byte coming first: f2 01 is id 16 with length 2.
    size_t head = 1;
    size_t id = fe[i] >> 4;
    size_t len = fe[i] & 0x0f;
    if (id == 0x0f) {
      if (i + head >= fe.size()) break;
      id += fe[i + head];
      ++head;
    }
    if (len == 0x0f) {
      if (i + head >= fe.size()) break;
      len += fe[i + head];
      ++head;
    }
    const size_t data = i + head;
    if (id == 1 || id == 2) {
      // Only the first two data bytes count; a longer unit frame has its rest skipped below. When
      // an id repeats, the later frame wins.
      if (len < 2 || data + 2 > fe.size()) break;
      (id == 1 ? read_units : write_units) = Get16(&fe[data]);
    }
    // A length that runs past the end makes the loop condition false, so skipped frames need no
    // check here.
    i = data + len;
  }
  return {read_units, write_units};
}

std::string MCResponse::String() const {
  return fmt::format("{{MCResponse status={} keylen={}, extralen={}, bodylen={}, flexible={}}}",
                     binwire::String(status), key.size(), extras.size(), body.size(), base::V(flexible_extras));
}

std::string MCResponse::Error() const {
  return fmt::format("MCResponse status={}, opcode={}, opaque={}, msg: {}", binwire::String(status),
                     binwire::String(opcode), opaque,
                     std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace binwire
