/*
 * Runs a key-value server on loopback that keeps no documents: it counts writes and gives every
 * GET the same value. One thread accepts connections and each connection gets a thread of its own,
 * which reads a packet, builds the reply and writes it through a buffering stream. Those threads
 * share only the sink's immutable settings and publish their counts through atomics, which Count
 * merges under the mutex that guards the connection list. Destruction must shut the sockets down
 * before it joins the threads blocked on them.
 */
#include "bench/kv_sink/sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "quillon/memd/conn.h"
#include "quillon/memd/features.h"
#include "quillon/memd/packet.h"

namespace bench::kvsink {
namespace {

using Clock = std::chrono::steady_clock;
namespace memd = quillon::memd;

base::Error errnoError(const char* what) { return base::Error::New(std::string(what) + ": " + std::strerror(errno)); }

// Reads in large chunks and holds replies until the input runs dry, so that a pipelined burst of
// requests costs one read and one write.
class bufferedStream final : public memd::Stream {
 public:
  explicit bufferedStream(int fd) : fd_(fd) {}

  memd::IoResult Read(std::span<uint8_t> buf) override {
    // Unread input is [pos_, end_). Once it is used up, the held replies go out before recv
    // blocks; a client waiting for them would otherwise send nothing more, and both sides would
    // wait forever.
    if (pos_ == end_) {
      if (base::Error err = Flush()) return {0, err};
      const ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
      if (n == 0) return {0, base::ErrEOF};
      if (n < 0) return {0, errnoError("recv")};
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  // Only queues the bytes, so it cannot fail; a send error surfaces from the Flush inside a later
  // Read.
  memd::IoResult Write(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return {data.size(), {}};
  }
  base::Error Flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would by
      // default end the process. send may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("send");
      }
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
    return {};
  }

 private:
  const int fd_;
  std::array<uint8_t, 1 << 16> in_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::vector<uint8_t> out_;
};

constexpr memd::HelloFeature kSupported[] = {
    memd::FeatureDatatype,     memd::FeatureTCPNoDelay,    memd::FeatureXerror, memd::FeatureSelectBucket,
    memd::FeatureJSON,         memd::FeatureUnorderedExec, memd::FeatureAltRequests,
    memd::FeatureCollections,
};

// Every vBucket maps to server 0, this sink, with no replicas: 3 vBuckets give the map
// [0],[0],[0].
std::string bucketConfig(uint16_t port, uint16_t vbuckets, const std::string& bucket) {
  const std::string p = std::to_string(port);
  std::string map;
  for (uint16_t i = 0; i < vbuckets; ++i) map += i == 0 ? "[0]" : ",[0]";
  return R"({"rev":1,"name":")" + bucket + R"(","uuid":"0","nodeLocator":"vbucket","bucketCapabilitiesVer":"",)"
         R"("bucketCapabilities":["collections","durableWrite"],)"
         R"("nodes":[{"hostname":"127.0.0.1:)" + p + R"(","ports":{"direct":)" + p + R"(}}],)"
         R"("nodesExt":[{"services":{"kv":)" + p + R"(,"mgmt":)" + p + R"(},"hostname":"127.0.0.1","thisNode":true}],)"
         R"("vBucketServerMap":{"hashAlgorithm":"CRC","numReplicas":0,"serverList":["127.0.0.1:)" + p +
         R"("],"vBucketMap":[)" + map + "]}}";
}

constexpr char kErrorMap[] = R"({"version":2,"revision":1,"errors":{}})";

// GET's extras: the common flags of a JSON document, big-endian.
constexpr uint8_t kJSONFlags[] = {0x02, 0x00, 0x00, 0x00};

// The size includes both quotes, so 5 gives "vvv" in quotes and 2 an empty JSON string. Below 2
// the subtraction would wrap around, which Start rules out first.
std::string jsonString(std::size_t size) { return '"' + std::string(size - 2, 'v') + '"'; }

}  // namespace

struct Sink::connection {
  explicit connection(int f) : fd(f) {}
  // Joins before closing, so that the descriptor's number cannot be reused while the thread still
  // reads from it. The join waits for serve to return, so a live connection has to be shut down
  // beforehand.
  ~connection() {
    if (worker.joinable()) worker.join();
    ::close(fd);
  }
  const int fd;
  std::thread worker;
  // Written by the connection's thread only; read by Count.
  std::atomic<uint64_t> writes{0};
  std::atomic<Clock::rep> first{0};
  std::atomic<Clock::rep> last{0};
};

base::Result<std::unique_ptr<Sink>> Sink::Start(uint16_t vbuckets, std::string bucket, std::size_t getValueSize) {
  if (getValueSize < 2) return std::unexpected(base::Error::New("a value of GET holds at least 2 bytes"));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errnoError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left 0, so the kernel picks a free one at bind and getsockname reads it back into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may overwrite errno.
    base::Error err = errnoError("listen");
    ::close(fd);
    return std::unexpected(err);
  }
  std::unique_ptr<Sink> s(new Sink(fd, ntohs(addr.sin_port), vbuckets, std::move(bucket), getValueSize));
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Sink::Sink(int listener, uint16_t port, uint16_t vbuckets, std::string bucket, std::size_t getValueSize)
    : listener_(listener),
      port_(port),
      vbuckets_(vbuckets),
      bucket_(std::move(bucket)),
      getValue_(jsonString(getValueSize)) {}

Sink::~Sink() {
  // Set before the shutdown that wakes accept4, so the accept loop ends. With the acceptor joined,
  // no connection can be added while the list is shut down and cleared. Joining under the lock
  // cannot deadlock, as serve never takes mu_.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mu_);
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  conns_.clear();  // joins each connection's thread
}

void Sink::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // On the heap, so that the pointer its thread holds stays valid when conns_ grows. The entry
    // stays after the client leaves, which keeps its writes in Count.
    auto c = std::make_unique<connection>(fd);
    c->worker = std::thread([this, p = c.get()] { serve(*p); });
    conns_.push_back(std::move(c));
  }
}

void Sink::serve(connection& c) {
  auto stream = std::make_shared<bufferedStream>(c.fd);
  memd::Conn conn(stream);
  // Replies borrow config, hello and getValue_ without copying, so these must outlive WritePacket;
  // that is why the first two are declared outside the loop.
  const std::string config = bucketConfig(port_, vbuckets_, bucket_);
  std::vector<uint8_t> hello;
  for (;;) {
    auto read = conn.ReadPacket();
    if (!read) return;
    std::unique_ptr<memd::Packet> req = std::move(read->packet);
    memd::Packet res;
    res.magic = memd::CmdMagicRes;
    res.command = req->command;
    res.opaque = req->opaque;
    res.status = memd::StatusSuccess;
    std::vector<memd::HelloFeature> enable;
    switch (req->command) {
      case memd::CmdSet:
      case memd::CmdSetMeta:
      case memd::CmdDelete:
      case memd::CmdDelMeta: {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        // This thread is the only writer, so a load and a store suffice. The release store comes
        // last: a reader that sees n above 0 also sees first set.
        const uint64_t n = c.writes.load(std::memory_order_relaxed) + 1;
        if (n == 1) c.first.store(now, std::memory_order_relaxed);
        c.last.store(now, std::memory_order_relaxed);
        c.writes.store(n, std::memory_order_release);
        res.cas = n;
        break;
      }
      case memd::CmdGet:
        res.cas = 1;
        res.extras = memd::Bytes::Borrow(std::span<const uint8_t>(kJSONFlags));
        res.value = memd::Bytes::Borrow(std::string_view(getValue_));
        if (conn.IsFeatureEnabled(memd::FeatureJSON)) res.datatype = memd::DatatypeFlagJSON;
        break;
      case memd::CmdNoop:
      case memd::CmdSelectBucket:
        break;
      case memd::CmdHello: {
        hello.clear();
        const std::span<const uint8_t> asked = req->value.span();
        // Feature codes are big-endian pairs: bytes 0x01 0x02 give 0x0102. An odd trailing byte is
        // ignored, and the reply lists the supported codes in the order asked.
        for (std::size_t i = 0; i + 1 < asked.size(); i += 2) {
          const auto f = static_cast<memd::HelloFeature>(asked[i] << 8 | asked[i + 1]);
          if (std::find(std::begin(kSupported), std::end(kSupported), f) == std::end(kSupported)) continue;
          enable.push_back(f);
          hello.push_back(asked[i]);
          hello.push_back(asked[i + 1]);
        }
        res.value = memd::Bytes::Borrow(std::span<const uint8_t>(hello));
        break;
      }
      case memd::CmdGetErrorMap:
        res.value = memd::Bytes::Borrow(std::string_view(kErrorMap));
        break;
      case memd::CmdGetClusterConfig:
        res.value = memd::Bytes::Borrow(std::string_view(config));
        if (conn.IsFeatureEnabled(memd::FeatureJSON)) res.datatype = memd::DatatypeFlagJSON;
        break;
      default:
        res.status = memd::StatusUnknownCommand;
    }
    conn.ReleasePacket(std::move(req));
    if (conn.WritePacket(res)) return;
    // Enabled only after the reply is written, so the HELLO answer itself is still encoded under
    // the features in force when it was asked.
    for (memd::HelloFeature f : enable) conn.EnableFeature(f);
  }
}

// May run while writes arrive; last can then be slightly newer than the writes counted. Two
// connections with 3 writes over 10 to 20 and 2 over 5 to 15 give 5 writes from 5 to 20.
Counts Sink::Count() const {
  Counts out;
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    const uint64_t n = c->writes.load(std::memory_order_acquire);
    if (n == 0) continue;
    const Clock::time_point first{Clock::duration(c->first.load(std::memory_order_relaxed))};
    const Clock::time_point last{Clock::duration(c->last.load(std::memory_order_relaxed))};
    // While out.writes is 0 no connection has contributed yet, so its times are taken as they are
    // and not compared with the initial ones.
    out.first = out.writes == 0 ? first : std::min(out.first, first);
    out.last = out.writes == 0 ? last : std::max(out.last, last);
    out.writes += n;
  }
  return out;
}

}  // namespace bench::kvsink
