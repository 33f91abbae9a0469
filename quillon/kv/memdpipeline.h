// memdPipeline: the channel to one key-value server: one operation queue that every request routed
// to the server enters, and a fixed number of connection slots (memdPipelineClient), each keeping
// one connection open and feeding it from the shared queue. The multiplexer builds one pipeline
// per key-value endpoint and a dead pipe without slots; on a new cluster map a new pipeline of the
// same address takes the old one's slots over (live connections included, no new dial), and the
// others are closed.
//
// The pipeline reaches its connections only through memdPipelineConn (what a slot needs of a
// key-value connection) and gets them only from getClientFn, so tests hand it fake connections.
// newPipelineConn adapts a memdClient.
//
// A slot runs one thread for its whole life: dial through getClientFn (the dialer paces retries),
// then pop and write requests until the connection dies or is taken, then dial again. Each round
// takes every request queued (up to kPipelineBatchBytes of packets) and hands them to the
// connection at once, which writes them in queue order with one write. The connection's close
// wakes the slot through its close hook, run on the connection's read thread, and closing the slot
// wakes it directly, so a live connection costs its slot's thread and its read thread, no more.
//
// Direct writes. Handing every request to a slot's thread costs a wake-up and a switch of threads
// per request, which bounded the client at a fraction of the server's rate. So SendRequest first
// offers the request to an idle connection of the pipeline on the caller's own thread (the
// connection whose read loop runs the caller's callback when there is one, else the next idle
// one), which writes it without ever blocking; only while the queue is quiet, so that a request
// never overtakes one queued before it. Anything else (a busy or TLS connection, an open breaker,
// a codec refusal, requests queued) takes the queue as before, and so do re-queues. What a direct
// write leaves unsent (a full socket) is finished by the connection's slot, woken for it.
// Write errors: a packet the codec refuses (memd::ErrUnencodable) fails its own request only,
// through the connection's judgment, and the connection goes on. "memdclient closed" and
// end-of-file leave the connection as it is (it is closing already); every other SendRequest error
// closes it, a refusal of a request that completed between Pop and the write included. The connection first lets go of the failed request (so that its
// teardown does not offer the same request a second time); the request then goes to the
// connection's failed-request judgment, and is completed with the judgment's error unless the
// judgment kept it for a retry.
//
// Lifecycle: newPipeline starts nothing; StartClients tops the slots up to maxClients. A pipeline
// ends taken over, gracefully closed or closed, and is never restarted; its queue then stays
// closed for the owner's Drain. Call one of the three before dropping a started pipeline: the slot
// threads run until then.
//
// Thread safety: every method may be called from any thread; StartClients, Takeover, GracefulClose
// and Close come from the multiplexer's one configuration task. Lock order: a pipeline's
// clientsLock, then a slot's lock, then the queue's lock, then a connection's own. No lock is held
// across a dial, a write or a wait for a slot's thread. Slot states and the connected count are
// atomics read without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdopqueue.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/memd/features.h"
#include "quillon/topology/route_config.h"

namespace quillon {

// The most bytes of packets a slot takes from the queue for one write (one request at least).
inline constexpr std::size_t kPipelineBatchBytes = 256 * 1024;

// What a slot needs of a key-value connection.
class memdPipelineConn {
 public:
  virtual ~memdPipelineConn() = default;
  // Writes req, or refuses it (the request is then not completed by the connection). A refusal
  // of the codec (memd::ErrUnencodable) leaves no trace on the connection: nothing to cancel.
  virtual base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) = 0;
  // SendRequest of each, in order; a connection that can sends them with one write.
  virtual void SendRequests(std::span<const std::shared_ptr<memdQRequest>> reqs, std::vector<base::Error>& errs) {
    errs.clear();
    for (const std::shared_ptr<memdQRequest>& req : reqs) errs.push_back(SendRequest(req));
  }
  // The direct write (memdClient::TrySendRequest): true when the connection took req on the
  // caller's thread without blocking it; false leaves req untouched. Connections that cannot
  // keep the defaults, and get every request through their slot.
  virtual bool TrySendRequest(const std::shared_ptr<memdQRequest>& req) {
    (void)req;
    return false;
  }
  // A hint that TrySendRequest would refuse now.
  virtual bool WriteBusy() const { return true; }
  // The writer that finishes what a direct write left behind (memdClient::OnWriteLeft).
  virtual void OnWriteLeft(std::function<void()> handler) { (void)handler; }
  virtual void FinishWrites() {}
  // Marks the connection client as taking direct writes of pipeline (none: null).
  virtual void SetDirectFor(const void* pipeline) { (void)pipeline; }
  // Lets go of req (called under req's processingLock).
  virtual bool CancelRequest(memdQRequest& req, const base::Error& err) = 0;
  virtual base::Error Close() = 0;
  virtual void GracefulClose(const base::Error& err) = 0;
  // Closed once the connection has closed and handed back its in-flight requests.
  virtual const memdClientSignal& CloseNotify() const = 0;
  // handler runs once, when CloseNotify has closed (memdCloseHook); a later call replaces a
  // handler not yet run.
  virtual void OnClose(std::function<void()> handler) = 0;
  // The failed-request judgment the connection was built with: (kept for a retry, error to
  // complete with).
  virtual std::pair<bool, base::Error> HandleFailedRequest(const memdQResponse* resp, memdQRequest& req,
                                                           const base::Error& err) = 0;
  virtual void UpdateTelemetryAttributes(const std::string& nodeUUID, const std::string& canonicalAddress) = 0;
  virtual void SetCanonicalAddress(std::string address) = 0;
  virtual bool SupportsFeature(memd::HelloFeature feature) const = 0;
  // For diagnostics: the socket's addresses and the Unix nanoseconds of the last read (0: none).
  virtual std::string LocalAddress() const { return {}; }
  virtual std::string RemoteAddress() const { return {}; }
  virtual int64_t LastActivity() const { return 0; }
  // The connection's id; empty for one that has none.
  virtual std::string ConnID() const { return {}; }
};

// A memdClient as a pipeline's connection; judgment is the postErrHandler it was built with.
std::shared_ptr<memdPipelineConn> newPipelineConn(std::shared_ptr<memdClient> client,
                                                  postCompleteErrorHandler judgment);

// The connection supply: a bootstrapped connection, or the dial's error. cancel closes when the
// slot is closed; a dial or a dial wait then ends.
using memdGetClientFn = std::function<base::Result<std::shared_ptr<memdPipelineConn>>(const memdClientSignal& cancel)>;

enum EndpointState : uint32_t {
  EndpointStateDisconnected = 1,
  EndpointStateConnecting = 2,
  EndpointStateConnected = 3,
  EndpointStateDisconnecting = 4,
};

struct newMemdPipelineOptions {
  routeEndpoint endpoint{};
  int maxClients = 0;
  int maxItems = 0;
  memdGetClientFn getClientFn{};
  std::function<void()> onPipelineConnected{};
  std::function<void()> onPipelineDisconnected{};
};

class memdPipeline;

// One connection slot of a pipeline.
class memdPipelineClient final : public std::enable_shared_from_this<memdPipelineClient> {
 public:
  // The pipeline's connected count, which a slot keeps reporting to after a takeover (the new
  // pipeline never counted it).
  struct counter;

  memdPipelineClient(std::shared_ptr<memdPipeline> parent, std::shared_ptr<counter> connected);
  memdPipelineClient(const memdPipelineClient&) = delete;
  memdPipelineClient& operator=(const memdPipelineClient&) = delete;
  ~memdPipelineClient();

  // Starts the slot's thread.
  void Start();
  // Stops the slot for good and returns its live connection (none without one), not closed.
  // Called once, by the pipeline that removed the slot from its list.
  std::shared_ptr<memdPipelineConn> CloseAndTakeClient();
  // Reads another pipeline's queue from now on; a live connection stays.
  void ReassignTo(const std::shared_ptr<memdPipeline>& parent);
  EndpointState State() const { return static_cast<EndpointState>(state.load()); }
  base::Error Error() const;
  bool SupportsFeature(memd::HelloFeature feature) const;
  // The live connection; none between connections.
  std::shared_ptr<memdPipelineConn> Conn() const;
  const std::string& Address() const { return address; }

 private:
  void run();
  void ioLoop(const std::shared_ptr<memdPipelineConn>& c);
  // The close hook of the live connection c: lets go of it and wakes the slot's thread.
  void connClosed(const memdPipelineConn* c);
  void writeFailed(const std::shared_ptr<memdPipelineConn>& c, const std::shared_ptr<memdQRequest>& req,
                   const base::Error& err);
  // Hands a request the connection did not write to the judgment and completes it unless kept:
  // all that a codec refusal needs, and the end of every other write failure.
  void refused(const std::shared_ptr<memdPipelineConn>& c, const std::shared_ptr<memdQRequest>& req,
               const base::Error& err);

  // Wakes the slot's thread to finish what a direct write left unsent.
  void wakeToFinishWrites();

  mutable std::mutex lock;  // guards parent, client, consumer and connectError
  std::shared_ptr<memdPipeline> parent;
  const std::string address;
  std::shared_ptr<memdPipelineConn> client;
  std::shared_ptr<memdOpConsumer> consumer;
  base::Error connectError;
  memdClientSignal closedSig = memdClientSignal::New();
  memdClientSignal clientTakenSig = memdClientSignal::New();
  memdClientSignal cancelDialSig = memdClientSignal::New();
  std::atomic<uint32_t> state{EndpointStateDisconnected};
  std::atomic<bool> finishWritesDue{false};
  const std::shared_ptr<counter> connected;
  std::thread runThread;  // joined by CloseAndTakeClient
};

class memdPipeline final : public std::enable_shared_from_this<memdPipeline> {
 public:
  memdPipeline(const memdPipeline&) = delete;
  memdPipeline& operator=(const memdPipeline&) = delete;

  // Tops the slots up to maxClients and starts the new ones.
  void StartClients();
  // Push with the bound, and unbounded; "queue is closed" and "queue is full" come back as
  // errPipelineClosed and errPipelineFull.
  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req);
  base::Error RequeueRequest(const std::shared_ptr<memdQRequest>& req);
  // Moves old's slots into this pipeline (which has none yet) and closes old's queue for the
  // owner's drain. Of a different address (which the multiplexer never pairs): closes old and
  // fails its stranded requests with "client internal error".
  void Takeover(const std::shared_ptr<memdPipeline>& old);
  // Stops the slots and closes the queue; returns the live connections, still open.
  std::vector<std::shared_ptr<memdPipelineConn>> GracefulClose();
  // Stops the slots, closes each live connection and waits until it shut down, then closes the
  // queue; "client internal error" when a connection failed to close.
  base::Error Close();
  void Drain(const std::function<void(const std::shared_ptr<memdQRequest>&)>& fn) { queue->Drain(fn); }
  std::vector<std::shared_ptr<memdPipelineClient>> Clients() const;
  // True only when there are slots and every one's live connection has the feature.
  bool SupportsFeature(memd::HelloFeature feature) const;
  uint32_t ConnectedClients() const;

  const std::string& Address() const { return address; }
  const std::string& ServerGroup() const { return serverGroup; }
  bool IsSeedNode() const { return isSeedNode; }
  const std::string& CanonicalAddress() const { return canonicalAddress; }
  const std::string& NodeUUID() const { return nodeUUID; }
  int MaxItems() const { return maxItems; }
  const std::shared_ptr<memdOpQueue>& Queue() const { return queue; }

 private:
  friend class memdPipelineClient;
  friend std::shared_ptr<memdPipeline> newPipeline(newMemdPipelineOptions options);
  explicit memdPipeline(newMemdPipelineOptions options);
  std::vector<std::shared_ptr<memdPipelineClient>> takeClients();
  // The direct write; false leaves req to the queue.
  bool sendDirect(const std::shared_ptr<memdQRequest>& req);
  // A slot's live connection takes direct writes from this pipeline's senders, or no longer does.
  void listDirect(const std::shared_ptr<memdPipelineConn>& c);
  void unlistDirect(const std::shared_ptr<memdPipelineConn>& c);

  const std::string address;
  const memdGetClientFn getClientFn;
  const int maxItems;
  const std::shared_ptr<memdOpQueue> queue;
  const int maxClients;
  mutable std::mutex clientsLock;  // guards clients
  std::vector<std::shared_ptr<memdPipelineClient>> clients;
  std::mutex directLock;  // guards direct and directNext; a leaf, held for a pick
  std::vector<std::shared_ptr<memdPipelineConn>> direct;
  std::size_t directNext = 0;
  const std::shared_ptr<memdPipelineClient::counter> clientsConnected;
  const bool isSeedNode;
  const std::string serverGroup;
  const std::string canonicalAddress;
  const std::string nodeUUID;
};

// The pipeline of options.endpoint, its queue open; starts nothing. The dead pipe: empty options
// but maxItems.
std::shared_ptr<memdPipeline> newPipeline(newMemdPipelineOptions options);

}  // namespace quillon
