// Conn: the key-value protocol codec over one byte stream (a TCP or TLS connection with a buffered
// reader). WritePacket turns a Packet into the bytes of one packet and writes them; ReadPacket
// reads one packet and decodes it. Both honour the HELLO features enabled on the connection: the
// collection-id prefix of keys and the framing extras (barrier, durability, stream id, tracing,
// server duration, user impersonation, preserve expiry, and unknown frames written back as read).
//
// Writing. Every check runs before a byte is written: a packet the codec refuses (a frame its
// direction or the connection's features do not allow, a collection id it cannot carry, a length
// its header field cannot hold) returns an error with ErrUnencodable in its chain and leaves the
// stream (and an EncodePacket's buffer) untouched, and the connection stays usable. EncodePacket
// appends a packet's bytes to a buffer, so that a writer can send many packets with one
// WriteBytes; WritePacket encodes one packet into its thread's buffer and writes it in one call.

// Reading. The header goes into the connection's own 24-byte buffer; the body is read into one
// buffer, which the returned record's Bytes fields share (they stay valid after ReleasePacket for
// whoever keeps them). The connection reuses the last body's buffer when no view of it is left
// and it is large enough, so a reader that releases each packet before the next allocates none. The peer's input is checked before use: a
// declared body above binwire::MaxBodyLength is refused before anything is allocated, and a packet
// whose framing extras, extras or key lengths run past its body, or whose frames run past the
// framing extras, fails with ErrMalformedPacket naming what was wrong; nothing outside the body is
// read. Every other packet that cannot be decoded (an unknown magic, a collection prefix that does
// not decode, an observe under collections) fails with its own text and ErrMalformedPacket
// reachable, so that callers tell a peer's bad packet from a broken stream. Such a read (like any
// read error) leaves the stream mid-packet: the caller ends the connection. End of input before the first header byte is base::ErrEOF, after some bytes
// base::ErrUnexpectedEOF; other stream errors come back unchanged.
//
// Thread safety: one task reads at a time (the header buffer is the connection's). Writes may run
// from several tasks at once if the stream's Write is safe for that; each builds its own buffer.
// EncodePacket only reads the connection (its features). EnableFeature may run while others test
// features (an atomic bit set). Free packet records are kept per thread, so no lock is shared
// between connections: a record released on the read thread is the next one that thread reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "quillon/memd/features.h"
#include "quillon/memd/packet.h"

namespace quillon::memd {

inline constexpr std::size_t HeaderLength = 24;

// A read that ran into a packet it cannot decode: inner lengths that do not fit its body, a
// declared body too large to accept, or a field it cannot read (base::Is).
inline const base::Error ErrMalformedPacket = base::Error::New("malformed packet");
// In the chain of every refusal of the codec to encode a packet (base::Is); the text is the
// refusal's own. Nothing was written: the request fails alone, the connection is sound.
inline const base::Error ErrUnencodable = base::Error::New("packet cannot be encoded");
// A stream's Write took fewer bytes than it was given, without an error.
inline const base::Error ErrShortWrite = base::Error::New("short write");
// A stream's Read returned neither bytes nor an error, many times over.
inline const base::Error ErrNoProgress = base::Error::New("multiple Read calls return no data or error");

struct IoResult {
  std::size_t n = 0;
  base::Error err{};
};

// The byte stream under a Conn. Read returns at least one byte or an error (base::ErrEOF at the
// end of the stream); Write writes all of its data or returns an error.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

// Growable bytes for encoded packets; Clear keeps the capacity. Not zero-filled.
class WriteBuffer {
 public:
  // n more bytes at the end, to be filled by the caller.
  uint8_t* Extend(std::size_t n);
  void Clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

struct ReadPacketResult {
  std::unique_ptr<Packet> packet;  // give it back with ReleasePacket
  std::size_t n = 0;               // bytes read: 24 + the body length
};

class Conn {
 public:
  // No feature enabled. A null stream reads as end of input.
  explicit Conn(std::shared_ptr<Stream> stream);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Features numbered 64 or more are ignored (never enabled).
  void EnableFeature(HelloFeature feature);
  bool IsFeatureEnabled(HelloFeature feature) const {
    return feature < 64 && (features_.load(std::memory_order_acquire) >> feature & 1u) != 0;
  }

  // Appends the packet's bytes to out; a refusal leaves out as it was. The packet is not changed.
  base::Error EncodePacket(const Packet& packet, WriteBuffer& out) const;
  // Writes encoded bytes in one Write of the stream.
  base::Error WriteBytes(std::span<const uint8_t> bytes);
  // EncodePacket and WriteBytes of one packet.
  base::Error WritePacket(const Packet& packet);
  base::Result<ReadPacketResult> ReadPacket();
  // Clears the record and keeps it for this thread's next read. Its Bytes stay valid for whoever copied them.
  void ReleasePacket(std::unique_ptr<Packet> packet);

 private:
  // The last body's buffer, or a new one of len bytes. Called by the reading task only.
  std::shared_ptr<uint8_t[]> takeBody(std::size_t len);

  std::shared_ptr<Stream> stream_;
  std::array<uint8_t, HeaderLength> header_buf_{};
  std::shared_ptr<uint8_t[]> body_;  // kept up to kMaxKeptBuffer bytes; the reading task's
  std::size_t body_capacity_ = 0;
  std::atomic<uint64_t> features_{0};
};

}  // namespace quillon::memd
