// memdClient: one open key-value connection to one server. It gives every request it takes an
// opaque, writes it (Snappy-compressing a store's value where that pays), and runs the read loop
// that matches each response to its request and completes the request exactly once.
//
// Ownership of a request: a request belongs to at most one connection at a time; its waitingIn
// link names it and changes only by compare-and-set. Whichever of response, cancellation,
// deadline, breaker refusal or teardown comes first completes it; the others find it completed.
// A SendRequest error means the request was not written or its write failed; the request has then
// been let go (the caller's CancelRequest finds nothing, as the pipeline expects). A breaker refusal completes the request
// with ErrCircuitBreakerOpen and SendRequest returns no error.
//
// Writing. A sender encodes its packet into the connection's write queue and, unless another
// sender is writing already, writes the whole queue with one write of the socket, again until it
// is empty: a burst of requests, from one thread (SendRequests) or many, costs a few system calls,
// not one per request. A packet the codec refuses (memd::ErrUnencodable) is never queued: its
// request is let go and fails alone, and the connection goes on. A request whose SendRequest
// returned no error is registered before its bytes are queued; when a write fails, the writer's
// own requests are let go and get the error, the connection is shut down and every other request
// queued or in flight ends with the teardown.
//
// Responses. Each response is resolved on the read thread: the request is looked up (a persistent
// one stays registered while its answers succeed), its spans, server duration and telemetry
// closed, a compressed value decoded (kept compressed when decompression is disabled, except for
// a not-my-vBucket answer and a cluster configuration), the status turned into its error, the
// breaker marked, then postErrHandler may take the request over, and otherwise the callback runs.
// A response without a registered request is an orphan: reported once with its request's tombstone
// when there is one. A compressed value whose declared length exceeds the codec's body cap is a
// decode failure: the response is dropped and the request ends by its own deadline.
//
// Closing. Close closes at once and returns when the read loop has let go of the socket; calling
// it again returns no error. GracefulClose takes no new request, cancels persistent ones with
// end-of-file and closes once the last response in flight arrived. The teardown offers every
// request still registered to postErrHandler with end-of-file and completes those it does not
// take, then closes CloseNotify. Close and GracefulClose must not run on the read thread (a
// callback); the client hands the closes it decides on itself to threads of their own.
//
// Threads: one read thread per client, and a DCP thread started by the first DCP packet (the DCP
// paths are only reached after a DCP bootstrap, which this system never asks for, so no client
// keeps that thread idle); a canary thread per probe of a half-open breaker; a short thread per
// close the read thread decides on. Deadlines and the canary's wait
// use timers on base's shared timer thread.
//
// Thread safety: every public method may be called from any thread. Callbacks, postErrHandler and
// serverRequestHandler run on the read thread (DCP packets on the DCP thread) with no lock held;
// a callback that blocks holds up every later response of the connection. Lock order: a request's
// processingLock, then the client's lock, then the breaker's and telemetry's own.
//
// Lifetime: hold the client by std::shared_ptr (newMemdClient); the read thread keeps it alive
// until the teardown ends. The tracer, orphan logger and telemetry components are borrowed and
// must outlive the client's CloseNotify.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/channel.h"
#include "base/error.h"
#include "quillon/kv/circuitbreaker.h"
#include "quillon/kv/memdconn.h"
#include "quillon/kv/memdopmap.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/orphan_reporter.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/memd/cmd.h"
#include "quillon/memd/features.h"
#include "quillon/telemetry/telemetry_component.h"

namespace quillon {

// Takes (response or none, request, error) and answers (handled, error): handled means the
// handler took the request over and the connection must not complete it; otherwise the returned
// error is the one to complete the request with.
using postCompleteErrorHandler =
    std::function<std::pair<bool, base::Error>(const memdQResponse* resp, memdQRequest& req, const base::Error& err)>;
// Takes a packet the server sent unasked (magic 0x82); valid during the call.
using serverRequestHandler = std::function<void(const memd::Packet& packet)>;

struct memdClientProps {
  std::string ClientID{};
  std::string CanonicalAddress{};
  std::string NodeUUID{};
  int DCPQueueSize = 0;
  int CompressionMinSize = 0;        // values longer than this are compressed
  double CompressionMinRatio = 0;    // the largest compressed-to-plain ratio sent compressed
  bool DisableDecompression = false;
};

struct memdClientTelemetryAttrs {
  std::string nodeUUID;
  std::string node;
  std::string altNode;
};

// One-shot signals: closed once, never sent on; a Receive returns when they are closed.
using memdClientSignal = base::Channel<std::monostate>;

// A handler run once when a connection has closed, on the thread that closes it (or at once on
// the setter's thread when it had closed before), so that its owner keeps no thread waiting for
// the close. Thread safety: Set and Fire may be called from any thread; the handler runs with no
// lock held.
class memdCloseHook {
 public:
  // Replaces a handler not yet run.
  void Set(std::function<void()> handler) {
    {
      std::lock_guard guard(mu_);
      if (!fired_) {
        std::swap(handler_, handler);
        return;  // the one replaced goes here, outside the lock
      }
    }
    if (handler) handler();
  }
  void Fire() {
    std::function<void()> handler;
    {
      std::lock_guard guard(mu_);
      if (fired_) return;
      fired_ = true;
      handler = std::move(handler_);
    }
    if (handler) handler();
  }

 private:
  std::mutex mu_;  // guards fired_ and handler_
  bool fired_ = false;
  std::function<void()> handler_;
};

// Test seams; production passes none.
struct memdClientOptions {
  LazyCircuitBreakerOptions breakerOptions{};
};

class memdClient final : public memdRequestHolder, public std::enable_shared_from_this<memdClient> {
 public:
  memdClient(const memdClient&) = delete;
  memdClient& operator=(const memdClient&) = delete;
  ~memdClient() override;

  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req);
  // SendRequest of each request, in order, with their packets sent in one write (together with
  // those other threads queued meanwhile); errs[i] is what SendRequest would return for reqs[i].
  void SendRequests(std::span<const std::shared_ptr<memdQRequest>> reqs, std::vector<base::Error>& errs);
  // Sends req on the caller's thread, without ever blocking it, when the connection is idle (no
  // write under way, nothing queued, the breaker closed, a plain TCP stream). False: nothing was
  // done, and the caller queues req for a writer as usual. True: req is the connection's, and
  // ends as a written request does, a failed write with the teardown. Bytes the socket did not
  // take stay queued for FinishWrites, and the handler of OnWriteLeft is called to run it (a
  // thread of its own when none is set).
  bool TrySendRequest(const std::shared_ptr<memdQRequest>& req);
  // Hint, without locks: TrySendRequest would find a write under way or bytes queued.
  bool WriteBusy() const { return writeBusy.load(std::memory_order_relaxed); }
  // Writes whatever is queued, blocking on the socket, unless another write is under way.
  void FinishWrites() { (void)flushWrites(); }
  // Who runs FinishWrites when a TrySendRequest leaves bytes behind; null for none. Called with
  // no lock held, on the thread of that TrySendRequest; it must not block.
  void OnWriteLeft(std::function<void()> handler);
  // The connection client whose read loop runs on this thread; null elsewhere. Its callbacks
  // can write on their own connection.
  static memdClient* Reading();
  // The pipeline whose direct writes this client takes (an identity only; null for none).
  void SetDirectFor(const void* pipeline) { directFor.store(pipeline); }
  const void* DirectFor() const { return directFor.load(); }
  bool CancelRequest(memdQRequest& req, const base::Error& err) override;
  void GracefulClose(const base::Error& err);
  base::Error Close();

  void Features(const std::vector<memd::HelloFeature>& features);
  bool SupportsFeature(memd::HelloFeature feature) const;
  void EnableDcpBufferAck(int size) { dcpAckSize.store(size); }
  // The server refused to send DCP stream ends on a client's close (set by a DCP bootstrap).
  void SetStreamEndNotSupported() { streamEndNotSupported.store(true); }

  std::string Address() const override { return conn->RemoteAddr(); }
  std::string LocalAddress() const override { return conn->LocalAddr(); }
  std::string CanonicalAddress() const override { return *canonicalAddress.load(); }
  void SetCanonicalAddress(std::string address);
  const std::string& ConnID() const { return connID; }
  const memdClientSignal& CloseNotify() const { return closeNotify; }
  // handler runs once CloseNotify has closed (memdCloseHook).
  void OnClose(std::function<void()> handler) { closeHook.Set(std::move(handler)); }
  void UpdateTelemetryAttributes(const std::string& nodeUUID, const std::string& canonicalAddress);
  std::shared_ptr<const memdClientTelemetryAttrs> TelemetryAttributes() const { return telemetryAttrs.load(); }
  std::string loggerID() const;
  // Unix nanoseconds of the last packet read; 0 before the first.
  int64_t LastActivity() const { return lastActivity.load(); }
  const CircuitBreaker& Breaker() const { return *breaker; }

  // For tests: the opaque counter, as if `last` had just been handed out.
  void setOpaqueForTest(uint32_t last);

 private:
  friend std::shared_ptr<memdClient> newMemdClient(memdClientProps props, std::unique_ptr<memdConn> conn,
                                                   const CircuitBreakerConfig& breakerConfig,
                                                   postCompleteErrorHandler postErrHandler,
                                                   tracerComponent* tracer, zombieLoggerComponent* zombieLogger,
                                                   telemetryComponent* telemetry,
                                                   serverRequestHandler serverReqHandler,
                                                   memdClientOptions options);

  struct dcpBuffer {
    std::shared_ptr<memdQResponse> resp;
    std::size_t packetLen = 0;
    bool isInternal = false;
  };

  memdClient(const memdClientProps& props, std::unique_ptr<memdConn> conn, postCompleteErrorHandler postErrHandler,
             tracerComponent* tracer, zombieLoggerComponent* zombieLogger, telemetryComponent* telemetry,
             serverRequestHandler srh);

  base::Error takeRequestOwnership(const std::shared_ptr<memdQRequest>& req);
  base::Error internalSendRequest(const std::shared_ptr<memdQRequest>& req);
  // Completes a request the breaker does not let through with ErrCircuitBreakerOpen.
  void refuseByBreaker(memdQRequest& req);
  // Takes the request and appends its packet to the write queue; on an error the request is let go.
  // onlyIdle: refused (errWriterBusy) when a write is under way or bytes are queued.
  base::Error queueRequest(const std::shared_ptr<memdQRequest>& req, bool onlyIdle = false);
  // Removes a request that was not written from opList; false when the teardown has it already.
  bool letGo(memdQRequest& req);
  // Writes what is queued unless another thread is writing (which then writes it too). The error
  // of the write that held this thread's packets, when it failed.
  base::Error flushWrites();
  // flushWrites without blocking: stops where the socket is full and hands the rest on.
  void flushWithoutBlocking();
  void noteWriteState() { writeBusy.store(writing || pending.size() != 0 || writeErr, std::memory_order_relaxed); }
  void run();
  // Reads until a read fails; that read's error.
  base::Error readLoop();
  void dcpLoop(base::Channel<dcpBuffer> queue, memdClientSignal done);
  // Hands buf to the DCP thread, starting it on first use. Read thread only.
  void queueDcp(dcpBuffer buf);
  // Leaves resp without its packet (released); the rest of the record stays for reuse.
  void resolveRequest(memdQResponse& resp);
  void handleOrphan(const memdQResponse& resp);
  void maybeSendDcpBufferAck(std::size_t packetLen);
  base::Error closeConn(bool internalTrigger);
  // Close on a thread of its own, for closes the read thread decides on.
  void closeOnOwnThread(const char* why);
  void recordTelemetry(const memdQRequest& req, const base::Error& err);
  void recordTelemetryForOrphan(const memdOpTombstone& tombstone);
  // The labels of this connection and the time since `since`; agent and bucket left to telemetry.
  telemetryOperationAttributes telemetryAttributes(base::Timer::Clock::time_point since, bool durable,
                                                   memd::CmdCategory category) const;
  void markBreaker(const base::Error& err);
  void sendCanary();
  std::unique_ptr<memdQResponse> newResponse(std::unique_ptr<memd::Packet> packet) const;
  void fillResponse(memdQResponse& resp, std::unique_ptr<memd::Packet> packet) const;
  void releaseResponse(memdQResponse& resp);

  base::Channel<dcpBuffer> dcpQueue;  // made by run before the read loop starts
  std::thread dcpThread;              // the read thread's own: started by queueDcp, joined by run
  memdClientSignal dcpDone;           // closed by the DCP thread as it ends

  std::atomic<int64_t> lastActivity{0};
  std::atomic<int> dcpAckSize{0};
  int dcpFlowRecv = 0;  // the DCP thread's own
  memdClientSignal closeNotify;
  memdCloseHook closeHook;
  memdClientSignal connReleaseNotify;
  memdClientSignal connReleasedNotify;
  std::string connID;
  std::unique_ptr<memdConn> conn;
  std::shared_ptr<const memdQRequestConnInfo> connWhere;  // every request's record of where it went

  mutable std::mutex lock;  // guards closed, opList and opTombstones
  bool closed = false;
  memdOpMap opList;
  std::optional<memdOpTombstoneStore> opTombstones;

  // The write queue: packets encoded in the order their requests were taken, sent by whichever
  // sender finds no write under way; that sender keeps writing until the queue is empty, so a
  // burst costs one write. writeErr, once set, refuses every later request.
  std::mutex writeLock;  // guards pending, writing and writeErr; a leaf, never held with lock
  memd::WriteBuffer pending;
  memd::WriteBuffer sending;  // the writer's, outside writeLock
  bool writing = false;
  base::Error writeErr;
  std::function<void()> writeLeft;  // guarded by writeLock
  std::atomic<bool> writeBusy{false};
  std::atomic<const void*> directFor{nullptr};

  mutable std::mutex featuresLock;  // guards features; a leaf lock
  std::vector<memd::HelloFeature> features;
  std::atomic<bool> snappyNegotiated{false};

  std::atomic<bool> streamEndNotSupported{false};
  std::unique_ptr<CircuitBreaker> breaker;
  postCompleteErrorHandler postErrHandler;
  serverRequestHandler serverReqHandler;
  tracerComponent* tracer;
  zombieLoggerComponent* zombieLogger;
  telemetryComponent* telemetry;
  int dcpQueueSize;
  std::atomic<uint32_t> shutdownDCP{0};
  std::size_t compressionMinSize;
  double compressionMinRatio;
  bool disableDecompression;
  base::AtomicSharedPtr<const memdClientTelemetryAttrs> telemetryAttrs;
  base::AtomicSharedPtr<const std::string> canonicalAddress;
  std::atomic<uint32_t> gracefulCloseTriggered{0};
};

// Builds the client over a connected conn and starts its read loop. With breakerConfig.enabled
// the client gets a lazy breaker whose probe is the client's canary, else the no-op breaker. An
// orphan logger brings a tombstone store of 1000 entries.
std::shared_ptr<memdClient> newMemdClient(memdClientProps props, std::unique_ptr<memdConn> conn,
                                          const CircuitBreakerConfig& breakerConfig,
                                          postCompleteErrorHandler postErrHandler, tracerComponent* tracer,
                                          zombieLoggerComponent* zombieLogger, telemetryComponent* telemetry,
                                          serverRequestHandler serverReqHandler, memdClientOptions options = {});

}  // namespace quillon
