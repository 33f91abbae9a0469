// MCResponse: one response packet of the memcached binary protocol, with its encoding, its
// decoding from a stream (flexible framing extras included) and the compute units those extras
// report.
//
// Receiving checks the declared total body length against MaxBodyLength before it allocates or
// reads anything, so a peer cannot make the reader allocate more than that. The response owns
// copies of its pieces, never views into the caller's buffers. A buffer taken from a data pool
// stays with the response until Recycle hands it back (once, however often Recycle is called,
// and whichever copy of the response calls it).
//
// Thread safety: an MCResponse is a plain value for one owner; Recycle alone may race with
// itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "binwire/codes.h"
#include "binwire/io.h"

namespace binwire {

// The largest total body (framing extras, extras, key and value) Receive accepts: a document
// value of up to 20 MiB with up to 1 MiB of extended attributes, plus the largest key (16-bit
// length) and the largest extras and framing extras (8-bit lengths).
inline constexpr uint32_t MaxBodyLength = (21u << 20) + 0xffff + 2 * 0xff;

// A header declared a body longer than MaxBodyLength.
inline const base::Error ErrBodyTooLarge = base::Error::New("response body too large");

struct MCResponse {
  // Gives a buffer of at least the asked size for a body; Done takes it back.
  using Getter = std::function<base::Result<std::vector<uint8_t>>(uint32_t size)>;
  using Done = std::function<void(std::vector<uint8_t>)>;

  CommandCode opcode{};
  binwire::Status status{};
  uint32_t opaque = 0;
  uint64_t cas = 0;
  std::vector<uint8_t> extras;
  std::vector<uint8_t> flexible_extras;
  std::vector<uint8_t> key;
  std::vector<uint8_t> body;
  bool fatal = false;  // carried; nothing in this system sets it
  uint8_t data_type = 0;

  // 24 + extras + key + body (framing extras are not encoded).
  size_t Size() const;
  // The header (magic 0x81), extras and key. The header's length fields hold the low bits of
  // longer pieces; Transmit refuses such a response.
  std::vector<uint8_t> HeaderBytes() const;
  // The whole packet.
  std::vector<uint8_t> Bytes() const;
  // Writes the packet: with a body under 128 bytes in one write, else the header part first and
  // the body in a second write. n counts both writes; the error is the first one. A key over
  // 65535 bytes or extras over 255 bytes do not fit the header: nothing is written.
  IoResult Transmit(const Writer& w) const;

  // Read one packet from r. `hdr` is scratch space for the header when it holds at least 24 bytes
  // (only 24 are read into it). ReceiveWithBuf reads the body through `buf` when it is large
  // enough; ReceiveWithDatapool through a buffer from `getter` (handed to `done` by Recycle).
  // n counts the header and body bytes read. Errors: the stream's (ErrEOF, ErrUnexpectedEOF),
  // "bad magic: 0x%02x", ErrBodyTooLarge, and "Panic in Receive. ..." when the framing extras,
  // extras and key are longer than the body.
  IoResult Receive(const Reader& r, std::span<uint8_t> hdr);
  IoResult ReceiveWithBuf(const Reader& r, std::span<uint8_t> hdr, std::span<uint8_t> buf);
  IoResult ReceiveWithDatapool(const Reader& r, std::span<uint8_t> hdr, const Getter& getter, const Done& done);

  // Hands a pooled body buffer back to its pool, at most once; nothing when there is none.
  void Recycle();

  // (read units, write units) from the flexible framing extras; 0 when absent. A frame that runs
  // past the end, or a unit frame with fewer than two data bytes, ends the scan.
  std::pair<uint64_t, uint64_t> ComputeUnits() const;

  // "{MCResponse status=KEY_ENOENT keylen=3, extralen=4, bodylen=5, flexible=[18 0 5]}"
  std::string String() const;
  // "MCResponse status=KEY_ENOENT, opcode=GET, opaque=7, msg: <body>": a response can be an
  // error's record (base::Error::From).
  std::string Error() const;

 private:
  // The pooled body buffer and where it goes back to, once.
  struct Recycler {
    std::vector<uint8_t> buffer;
    Done done;
    std::once_flag once;
  };
  IoResult receiveInternal(const Reader& r, std::span<uint8_t> hdr, std::span<uint8_t> buf, const Getter* getter,
                           const Done* done);
  std::shared_ptr<Recycler> recycle_;  // shared by copies, so the buffer goes back once
};

}  // namespace binwire
