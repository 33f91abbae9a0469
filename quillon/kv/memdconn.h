// The packet connection under a key-value connection client, and the pool of read buffers that
// all such connections share.
//
// dialMemdConn opens a TCP connection to one server (and runs the TLS client handshake over it
// when given a TLS configuration), puts a buffered reader taken from the pool in front of the
// stream and the packet codec (memd::Conn) on top. Everything the dial does, name resolution,
// connect and handshake alike, ends at the dial deadline or as soon as the dial context is done,
// and the TCP connection is closed when the dial fails. (A host name is looked up by the system
// resolver, which cannot be interrupted: a dial that ends during a look-up returns once the
// look-up does, within the resolver's own time limits. IP addresses are not looked up.)
// With verification asked for (config.insecure_skip_verify off), the server's chain is checked
// against the configured roots (the system's when none are configured) and its certificate
// against the configuration's server name.
//
// Writes go straight to the stream, unbuffered, with TCP no-delay off; the bytes of one write
// (one packet, or a batch that the connection client encoded) go out whole even when several
// threads write at once. Reads go through a buffered reader of
// buf_size bytes (20 MiB when 0, at least 16). Readers are pooled per buffer size for the whole
// process and reused by later connections, with none of an earlier connection's bytes.
//
// Ownership and threads: the connection client owns a memdConn. One read task calls ReadPacket;
// any number of senders may call WritePacket at once; Close may be called from any thread and
// wakes a read or write blocked on the stream. After Close the owner waits until its read task
// is out of ReadPacket and then calls Release, which gives the reader back to the pool; nothing
// but another Release (which only warns) may follow. The pool is safe for concurrent use; its
// lock is held for one map look-up or insertion. Lock order inside a connection: the write lock,
// then the TLS session's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/memd/conn.h"
#include "quillon/memd/features.h"
#include "quillon/memd/packet.h"
#include "quillon/topology/route_config.h"

namespace quillon {

// The read-buffer size of a connection dialled with a size of 0.
inline constexpr std::size_t defaultConnBufSize = 20 * 1024 * 1024;

class memdConn {
 public:
  virtual ~memdConn() = default;

  // Closes the stream (TLS or TCP); the reader stays until Release.
  virtual base::Error Close() = 0;
  // Features numbered 64 or more are never enabled.
  virtual void EnableFeature(memd::HelloFeature feature) = 0;
  virtual bool IsFeatureEnabled(memd::HelloFeature feature) const = 0;
  // The TCP connection's local address, "ip:port" ("[ip]:port" for IPv6).
  virtual const std::string& LocalAddr() const = 0;
  // The endpoint's address exactly as dialled.
  virtual const std::string& RemoteAddr() const = 0;
  // The packet and its length on the wire (24-byte header plus body).
  virtual base::Result<memd::ReadPacketResult> ReadPacket() = 0;
  // Gives a packet record that ReadPacket returned back to the codec's pool.
  virtual void ReleasePacket(std::unique_ptr<memd::Packet> packet) = 0;
  virtual base::Error WritePacket(const memd::Packet& packet) = 0;
  // Appends the packet's bytes to out; a refusal (memd::ErrUnencodable) leaves out as it was.
  virtual base::Error EncodePacket(const memd::Packet& packet, memd::WriteBuffer& out) const = 0;
  // Writes encoded packets, whole, in one write of the stream.
  virtual base::Error WriteBytes(std::span<const uint8_t> bytes) = 0;
  // Whether TryWriteBytes can write at all (plain TCP can, TLS cannot).
  virtual bool CanTryWrite() const { return false; }
  // Writes what the stream takes of bytes without waiting for it: n short of the size leaves the
  // rest to a WriteBytes; nothing is taken while another write holds the stream.
  virtual memd::IoResult TryWriteBytes(std::span<const uint8_t> bytes) {
    (void)bytes;
    return {0, {}};
  }
  // Returns the reader to the pool of its size. A second call logs a warning and does nothing.
  virtual void Release() = 0;
};

// Dials endpoint.Address. deadline: the zero time point for none. tls_config: none for plain TCP.
// Failures come back as the platform reports them: "dial tcp <addr>: connect: connection refused"
// and the like; when the context is cancelled first, an error wrapping base::Canceled; when the
// deadline (the dial's or the context's) passes, "... i/o timeout" wrapping
// base::DeadlineExceeded; a failed handshake as "tls: ..." (the certificate check's reason after
// "tls: failed to verify certificate: ").
base::Result<std::unique_ptr<memdConn>> dialMemdConn(const base::Context& ctx,
                                                     const std::optional<TLSClientConfig>& tls_config,
                                                     base::Context::Clock::time_point deadline, std::size_t buf_size,
                                                     const routeEndpoint& endpoint);

// ---- The read-buffer pool (used by dialMemdConn and Release; open for tests).

// A buffered reader over a stream that one connection reads at a time.
class bufferedReader {
 public:
  // A buffer of size bytes, but at least 16.
  explicit bufferedReader(std::size_t size);

  // Points the reader at stream (none when null), forgetting every buffered byte and error; the
  // buffer itself stays.
  void Reset(memd::Stream* stream);
  // Bytes already buffered first; otherwise one Read of the stream (straight into buf when buf is
  // at least as large as the buffer). Without a stream: base::ErrEOF.
  memd::IoResult Read(std::span<uint8_t> buf);
  std::size_t BufferSize() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t size_;
  std::size_t r_ = 0, w_ = 0;  // buffered bytes: [r_, w_)
  base::Error err_{};          // a stream error kept until the buffered bytes are read
  memd::Stream* stream_ = nullptr;
};

// A reader over stream from the pool of size, made (and the pool created) when there is none.
std::unique_ptr<bufferedReader> acquireReadBuf(memd::Stream* stream, std::size_t size);
// Resets the reader and gives it to the pool of size; without such a pool it is logged and dropped.
void releaseReadBuf(std::unique_ptr<bufferedReader> reader, std::size_t size);
// How many readers the pool of size holds; none when there is no such pool.
std::optional<std::size_t> idleReadBufs(std::size_t size);

}  // namespace quillon
