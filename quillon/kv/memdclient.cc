/*
 * Runs one connection to a memcached-style server: it takes requests, writes them in batches, and
 * matches each reply to its request by opaque. A request is bound to the client and put in the map
 * before its bytes are queued; whichever sender finds no write under way writes for the others
 * too. One read thread resolves replies itself and passes DCP data to a second thread, started on
 * demand. `lock` guards the map, the tombstones and `closed`, while `writeLock` guards the write
 * queue. When reading ends, that thread performs the teardown and ends the requests still in the
 * map, after `closed` has shut out new ones.
 */
#include "quillon/kv/memdclient.h"

#include <snappy.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/io.h"
#include "binwire/response.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/core/ovuid.h"
#include "quillon/core/retry.h"
#include "quillon/core/timer_pool.h"
#include "quillon/kv/snappy_value.h"
#include "quillon/memd/cmd.h"
#include "quillon/memd/enums.h"
#include "quillon/topology/config_hosts.h"

namespace quillon {

namespace {

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The write queue's buffers keep up to this much capacity between bursts.
constexpr std::size_t kMaxKeptWriteBuffer = 1 << 20;

// Commands outside this list go out uncompressed, however large their value is.
bool isCompressibleCommand(memd::CmdCode cmd) {
  switch (cmd) {
    case memd::CmdSet:
    case memd::CmdAdd:
    case memd::CmdReplace:
    case memd::CmdAppend:
    case memd::CmdPrepend:
      return true;
    default:
      return false;
  }
}

// Packets with these commands are resolved on the DCP thread, so a slow stream consumer does not
// run on the read thread.
bool isDcpDataCommand(memd::CmdCode cmd) {
  switch (cmd) {
    case memd::CmdDcpStreamEnd:
    case memd::CmdDcpSnapshotMarker:
    case memd::CmdDcpMutation:
    case memd::CmdDcpDeletion:
    case memd::CmdDcpExpiration:
    case memd::CmdDcpEvent:
    case memd::CmdDcpSeqNoAdvanced:
    case memd::CmdDcpOsoSnapshot:
      return true;
    default:
      return false;
  }
}

// The two range scan statuses count as success, because they say how far a scan has come. Any
// other status makes the reply an error, which also ends a persistent request.
bool isSuccessClass(memd::StatusCode status) {
  return status == memd::StatusSuccess || status == memd::StatusRangeScanMore ||
         status == memd::StatusRangeScanComplete;
}

// A frame that is present but carries the zero level does not count as durable.
bool isDurable(const memd::Packet& p) {
  return p.durability_level_frame && p.durability_level_frame->durability_level != memd::DurabilityLevel{};
}

// The host of an address, or the address whole when it cannot be split.
std::string hostOf(const std::string& address) {
  base::Result<std::string> host = hostFromHostPort(address);
  return host ? *host : address;
}

memdClientSignal newSignal() { return memdClientSignal::New(0); }

// A direct send that found the writer busy: the caller queues the request instead.
const base::Error errWriterBusy = base::Error::New("a write is under way");

// Set for the length of the read loop, so code called from it, such as a request callback, can
// tell through Reading() which client's read thread it is on. On other threads, the DCP thread
// included, it is null.
thread_local memdClient* tlsReading = nullptr;

void waitSignal(const memdClientSignal& s) { (void)s.Receive(base::Context::Background()); }

}  // namespace

memdClient::memdClient(const memdClientProps& props, std::unique_ptr<memdConn> c,
                       postCompleteErrorHandler postErr, tracerComponent* tr, zombieLoggerComponent* zl,
                       telemetryComponent* tel, serverRequestHandler srh)
    : closeNotify(newSignal()),
      connReleaseNotify(newSignal()),
      connReleasedNotify(newSignal()),
      connID(props.ClientID + "/" + formatOvUID(randomOvUID())),
      conn(std::move(c)),
      postErrHandler(std::move(postErr)),
      serverReqHandler(std::move(srh)),
      tracer(tr),
      zombieLogger(zl),
      telemetry(tel),
      dcpQueueSize(std::max(props.DCPQueueSize, 0)),
      compressionMinSize(static_cast<std::size_t>(std::max(props.CompressionMinSize, 0))),
      compressionMinRatio(props.CompressionMinRatio),
      disableDecompression(props.DisableDecompression) {
  // Built once and shared: each request taken by this client points to this same record instead of
  // copying the addresses.
  connWhere = std::make_shared<const memdQRequestConnInfo>(
      memdQRequestConnInfo{conn->RemoteAddr(), conn->LocalAddr(), connID, {}});
  UpdateTelemetryAttributes(props.NodeUUID, props.CanonicalAddress);
  canonicalAddress.store(std::make_shared<const std::string>(props.CanonicalAddress));
  // Tombstones serve only the matching of late replies for the zombie logger, so without a logger
  // none are kept.
  if (zombieLogger != nullptr) opTombstones.emplace(1000);
}

memdClient::~memdClient() = default;

std::shared_ptr<memdClient> newMemdClient(memdClientProps props, std::unique_ptr<memdConn> conn,
                                          const CircuitBreakerConfig& breakerConfig,
                                          postCompleteErrorHandler postErrHandler, tracerComponent* tracer,
                                          zombieLoggerComponent* zombieLogger, telemetryComponent* telemetry,
                                          serverRequestHandler serverReqHandler, memdClientOptions options) {
  // The client has to live in a shared_ptr from the start, because taking, cancelling and tearing
  // down requests all use shared_from_this().
  std::shared_ptr<memdClient> client(new memdClient(props, std::move(conn), std::move(postErrHandler), tracer,
                                                    zombieLogger, telemetry, std::move(serverReqHandler)));
  // The breaker has to be set before the read thread starts, since resolving a reply reports to it
  // without a null check. That is also why a disabled breaker is an object and not a null pointer.
  if (breakerConfig.enabled) {
    // The canary must not keep the client alive: the client owns the breaker.
    std::weak_ptr<memdClient> weak = client;
    client->breaker = NewLazyCircuitBreaker(
        breakerConfig,
        [weak] {
          if (std::shared_ptr<memdClient> c = weak.lock()) c->sendCanary();
        },
        options.breakerOptions);
  } else {
    client->breaker = std::make_unique<NoopCircuitBreaker>();
  }
  // The read thread holds the client until its teardown ends.
  std::thread([client] { client->run(); }).detach();
  return client;
}

// When the canonical address differs from the one dialled, `node` is the canonical host and
// `altNode` the dialled one. Otherwise `node` is the dialled host and `altNode` stays empty. The
// finished record replaces the old one whole, so a reader never sees half of an update.
void memdClient::UpdateTelemetryAttributes(const std::string& nodeUUID, const std::string& canonical) {
  auto attrs = std::make_shared<memdClientTelemetryAttrs>();
  attrs->nodeUUID = nodeUUID;
  if (!canonical.empty() && canonical != conn->RemoteAddr()) {
    attrs->node = hostOf(canonical);
    attrs->altNode = hostOf(conn->RemoteAddr());
  } else {
    attrs->node = hostOf(conn->RemoteAddr());
  }
  telemetryAttrs.store(std::move(attrs));
}

void memdClient::SetCanonicalAddress(std::string address) {
  canonicalAddress.store(std::make_shared<const std::string>(std::move(address)));
}

std::string memdClient::loggerID() const {
  return fmt::format("{}/{}", conn->RemoteAddr(), static_cast<const void*>(this));
}

void memdClient::Features(const std::vector<memd::HelloFeature>& list) {
  {
    std::lock_guard l(featuresLock);
    features = list;
  }
  // Kept apart from the list so that each send can test it without taking featuresLock.
  snappyNegotiated.store(std::find(list.begin(), list.end(), memd::FeatureSnappy) != list.end());
  for (memd::HelloFeature f : list) conn->EnableFeature(f);
}

bool memdClient::SupportsFeature(memd::HelloFeature feature) const {
  std::lock_guard l(featuresLock);
  return std::find(features.begin(), features.end(), feature) != features.end();
}

void memdClient::setOpaqueForTest(uint32_t last) {
  std::lock_guard l(lock);
  opList.setOpaqueForTest(last);
}

// ---- Taking and writing requests

base::Error memdClient::takeRequestOwnership(const std::shared_ptr<memdQRequest>& req) {
  std::lock_guard l(lock);
  if (closed) {
    LogExf(LogDebug, 0, "{} memdclient attempted to put dispatched op OP=0x{:x}, Opaque={} in drained opmap",
           loggerID(), static_cast<unsigned>(req->command), req->Identifier());
    return errMemdClientClosed;
  }
  // The flag is read under `lock`, the same lock GracefulClose holds when it looks at the map. A
  // request is therefore either refused here or already counted there.
  if (gracefulCloseTriggered.load() == 1) {
    LogExf(LogDebug, 0,
           "{} memdclient attempted to dispatch op OP=0x{:x}, Opaque={} from gracefully closing memdclient",
           loggerID(), static_cast<unsigned>(req->command), req->Identifier());
    return errMemdClientClosed;
  }
  const std::shared_ptr<memdRequestHolder> self = shared_from_this();
  // The exchange from null lets just one holder win the request, so a request already waiting
  // elsewhere cannot be sent twice.
  if (!req->waitingIn.CompareAndSwap(nullptr, self)) {
    LogExf(LogDebug, 0, "{} memdclient attempted to put dispatched op OP=0x{:x}, Opaque={} in new opmap", loggerID(),
           static_cast<unsigned>(req->command), req->Identifier());
    return errRequestAlreadyDispatched;
  }
  // Tested after the binding, not before. A request that was cancelled before it was bound had no
  // holder to be removed from, so this is where it is noticed; the binding is undone and nothing
  // enters the map.
  if (req->Completed()) {
    req->waitingIn.CompareAndSwap(self, nullptr);
    return errRequestCanceled;
  }
  req->SetConnectionInfo(connWhere, base::Timer::Clock::now());
  opList.Add(req);
  return {};
}

// An open breaker ends the request through its callback and returns no error. A caller must
// complete the request itself only when an error comes back.
base::Error memdClient::SendRequest(const std::shared_ptr<memdQRequest>& req) {
  if (!breaker->AllowsRequest()) {
    refuseByBreaker(*req);
    return {};
  }
  return internalSendRequest(req);
}

void memdClient::refuseByBreaker(memdQRequest& req) {
  LogExf(LogSched, 0, "Circuit breaker interrupting request. {} to {} OP=0x{:x}. Opaque={}", conn->LocalAddr(),
         conn->RemoteAddr(), static_cast<unsigned>(req.command), req.Identifier());
  req.cancelWithCallback(errCircuitBreakerOpen);
}

// Encodes the whole batch first and then writes it with one flush. For three requests where the
// second is refused by the breaker, the first and third share a write, and errs[1] stays empty
// because the callback has already reported the refusal. A non-empty errs[i] means that the caller
// still owns request i.
void memdClient::SendRequests(std::span<const std::shared_ptr<memdQRequest>> reqs, std::vector<base::Error>& errs) {
  errs.assign(reqs.size(), base::Error{});
  bool queued = false;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const std::shared_ptr<memdQRequest>& req = reqs[i];
    if (!breaker->AllowsRequest()) {
      refuseByBreaker(*req);
      continue;
    }
    errs[i] = queueRequest(req);
    queued = queued || !errs[i];
  }
  if (!queued) return;
  const base::Error err = flushWrites();
  if (!err) return;
  // The failed write held these: let go of them before the teardown could offer them too.
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (!errs[i] && letGo(*reqs[i])) errs[i] = err;
  }
}

// Skips the breaker's check, which the canary relies on. When the write fails but the request can
// no longer be let go, another path is completing it, so reporting the error here would end it
// twice.
base::Error memdClient::internalSendRequest(const std::shared_ptr<memdQRequest>& req) {
  if (base::Error err = queueRequest(req)) return err;
  if (base::Error err = flushWrites()) {
    if (letGo(*req)) return err;
  }
  return {};
}

memdClient* memdClient::Reading() { return tlsReading; }

void memdClient::OnWriteLeft(std::function<void()> handler) {
  std::function<void()> old;  // destroyed outside the lock
  std::lock_guard w(writeLock);
  old = std::exchange(writeLeft, std::move(handler));
}

// Meant for a thread that must not block. False means that the request was not sent and the caller
// keeps it, whatever the reason; the error from queueRequest is dropped because the caller's
// ordinary send path will meet it again.
bool memdClient::TrySendRequest(const std::shared_ptr<memdQRequest>& req) {
  if (WriteBusy() || !conn->CanTryWrite()) return false;
  // An open breaker refuses on the writer's thread, where a callback may run.
  if (!breaker->AllowsRequest()) return false;
  if (queueRequest(req, true)) return false;
  flushWithoutBlocking();
  return true;
}

base::Error memdClient::queueRequest(const std::shared_ptr<memdQRequest>& req, bool onlyIdle) {
  if (onlyIdle) {
    // Checked before anything of the request changes. A write that starts after the check finds
    // these bytes queued and sends them itself.
    std::lock_guard w(writeLock);
    if (writing || pending.size() != 0 || writeErr) return errWriterBusy;
  }
  // The request must be in the map before its bytes can reach the socket. Another thread may flush
  // them as soon as they are queued, and the reply could otherwise arrive before there is anything
  // to match it.
  if (base::Error err = takeRequestOwnership(req)) return err;

  // A compressed store goes out as a copy of the packet; the request keeps its plain value, so a
  // retry compresses afresh.
  std::optional<memd::Packet> compressed;
  // The size test is strict, so a value of exactly the minimum size goes out plain. It also keeps
  // empty values out, which protects the division below from a zero size. Values the caller has
  // already compressed are not compressed again.
  if (snappyNegotiated.load() && (req->datatype & memd::DatatypeFlagCompressed) == 0 &&
      req->value.size() > compressionMinSize && isCompressibleCommand(req->command)) {
    auto out = std::make_shared<std::string>();
    snappy::Compress(reinterpret_cast<const char*>(req->value.data()), req->value.size(), out.get());
    const double ratio = static_cast<double>(out->size()) / static_cast<double>(req->value.size());
    // The ratio is compressed size over plain size, so smaller is better. With a limit of 0.83, a
    // 1000-byte value that shrinks to 800 bytes gives 0.8 and is sent compressed, while one that
    // shrinks to 900 gives 0.9 and is sent plain.
    if (compressionMinRatio >= ratio) {
      compressed.emplace(static_cast<const memd::Packet&>(*req));
      // The value shares ownership of `out`, so the compressed bytes stay alive as long as the
      // packet that points to them.
      compressed->value = memd::Bytes(out, reinterpret_cast<const uint8_t*>(out->data()), out->size());
      compressed->datatype = static_cast<uint8_t>(compressed->datatype | memd::DatatypeFlagCompressed);
    }
  }

  if (tracer != nullptr) tracer->StartNetTrace(*req);
  base::Error err;
  {
    // Encoding happens under writeLock so that packets of different senders land in the queue
    // whole, one after the other. After a failed write nothing more is queued, since the
    // connection is on its way to being closed.
    std::lock_guard w(writeLock);
    if (writeErr) {
      err = writeErr;
    } else {
      err = conn->EncodePacket(compressed ? *compressed : static_cast<const memd::Packet&>(*req), pending);
      noteWriteState();
    }
  }
  if (!err) return {};
  LogExf(LogDebug, 0, " {} memdclient write failure: {}", loggerID(), err);
  // Never queued: unless the teardown holds it already, the caller completes it.
  return letGo(*req) ? err : base::Error{};
}

// Decides who completes a request whose send failed. True means that it was still in the map and
// now belongs to the caller. False means that a reply, a cancellation or the teardown got it
// first, and the caller must leave it alone.
bool memdClient::letGo(memdQRequest& req) {
  std::lock_guard l(lock);
  if (closed || !opList.Remove(req)) return false;
  req.waitingIn.CompareAndSwap(shared_from_this(), nullptr);
  return true;
}

// Writes until the queue is empty, or returns at once if another thread is already doing so. If A
// is writing while B and C queue their requests, B and C return immediately and A sends both in
// its next round. The error returned is only that of the first round, the one that can hold the
// caller's own bytes; later rounds carry other senders' requests.
base::Error memdClient::flushWrites() {
  std::unique_lock w(writeLock);
  if (writing || pending.size() == 0) return {};
  writing = true;
  noteWriteState();
  base::Error ownErr;
  bool first = true;
  while (pending.size() != 0 && !writeErr) {
    // After the swap `sending` belongs to the thread that set `writing`, so it can be written
    // without the lock while others keep appending to `pending`.
    std::swap(pending, sending);
    w.unlock();
    base::Error err = conn->WriteBytes(sending.span());
    sending.Clear();
    // A burst of large values leaves a large buffer; keep it only while it stays modest.
    if (sending.capacity() > kMaxKeptWriteBuffer) sending = memd::WriteBuffer();
    w.lock();
    if (err) {
      writeErr = err;
      if (first) ownErr = err;
    }
    first = false;
  }
  const bool failed = static_cast<bool>(writeErr);
  if (failed) pending.Clear();  // their requests end with the connection
  // Cleared under the same lock that saw the queue empty. A sender that queues afterwards finds no
  // writer and flushes its own bytes, so none are left behind.
  writing = false;
  noteWriteState();
  w.unlock();
  if (failed && ownErr) {
    LogExf(LogDebug, 0, " {} memdclient write failure: {}", loggerID(), ownErr);
  }
  // Requests of other senders were in the failed write, or queued behind it: the teardown ends them.
  if (failed) (void)conn->Close();
  return ownErr;
}

// Does the work of flushWrites with writes that never wait. It reports no error to its caller:
// after a failure the connection is closed and the teardown ends the requests.
void memdClient::flushWithoutBlocking() {
  std::unique_lock w(writeLock);
  if (writing || pending.size() == 0 || writeErr) return;
  writing = true;
  noteWriteState();
  while (pending.size() != 0) {
    std::swap(pending, sending);
    w.unlock();
    const memd::IoResult r = conn->TryWriteBytes(sending.span());
    w.lock();
    if (r.err) {
      writeErr = r.err;
      break;
    }
    // If 600 of 1000 bytes went out and others queued 100 meanwhile, the new queue holds the
    // remaining 400 followed by those 100. Any other order would put foreign bytes in the middle
    // of a packet and the server would lose the packet boundaries.
    if (r.n < sending.size()) {
      // The socket is full: the rest goes first, before what others queued meanwhile, and a
      // thread that may block writes it.
      const std::span<const uint8_t> rest = sending.span().subspan(r.n);
      memd::WriteBuffer ahead;
      uint8_t* out = ahead.Extend(rest.size() + pending.size());
      std::memcpy(out, rest.data(), rest.size());
      if (pending.size() != 0) std::memcpy(out + rest.size(), pending.span().data(), pending.size());
      std::swap(pending, ahead);
      sending.Clear();
      // Given up before the handler runs, because the thread that takes over calls flushWrites,
      // which returns at once while `writing` is set.
      writing = false;
      noteWriteState();
      // Copied under the lock and called outside it, so the handler may call back into this
      // client's write path.
      std::function<void()> handler = writeLeft;
      w.unlock();
      if (handler) {
        handler();
      } else {
        // With no handler set, a thread of its own does the blocking write and holds the client
        // until it ends.
        std::thread([self = shared_from_this()] { (void)self->flushWrites(); }).detach();
      }
      return;
    }
    sending.Clear();
    if (sending.capacity() > kMaxKeptWriteBuffer) sending = memd::WriteBuffer();
  }
  const bool failed = static_cast<bool>(writeErr);
  if (failed) pending.Clear();  // their requests end with the connection, this one's too
  writing = false;
  noteWriteState();
  const base::Error err = writeErr;
  w.unlock();
  if (failed) {
    LogExf(LogDebug, 0, " {} memdclient write failure: {}", loggerID(), err);
    (void)conn->Close();
  }
}

// ---- Letting go and closing

bool memdClient::CancelRequest(memdQRequest& req, const base::Error& err) {
  std::lock_guard l(lock);
  // Once `closed` is set the teardown owns what is left in the map and will end this request
  // itself.
  if (closed) {
    LogExf(LogDebug, 0, "{} memdclient attempted to remove op OP=0x{:x}, Opaque={} from drained opmap", loggerID(),
           static_cast<unsigned>(req.command), req.Identifier());
    return false;
  }
  const bool removed = opList.Remove(req);
  if (removed) req.waitingIn.CompareAndSwap(shared_from_this(), nullptr);
  // Remembers what the late reply will need for its report, under the same opaque the reply will
  // carry. handleOrphan looks it up.
  if (opTombstones) {
    const memdOpTombstone tombstone{
        .totalServerDuration = req.totalServerDuration,
        .dispatchTime = req.dispatchTime,
        .lastAttemptTime = req.ConnectionInfo().lastDispatchedAt,
        .isDurable = isDurable(req),
        .command = req.command,
    };
    const uint32_t opaque = std::atomic_ref<uint32_t>(req.opaque).load();
    if (opTombstones->Add(opaque, tombstone) && zombieLogger != nullptr) zombieLogger->RecordTombstoneEviction();
  }
  recordTelemetry(req, err);
  markBreaker(err);
  return removed;
}

base::Error memdClient::Close() {
  // Set before the connection closes so that the DCP thread drops what is queued instead of
  // resolving it. This also frees a read thread that is waiting for room in that queue.
  shutdownDCP.store(1);
  {
    std::lock_guard l(lock);
    // Only the caller that sets `closed` goes on to closeConn; a later call returns without
    // waiting for the teardown.
    if (closed) return {};
    closed = true;
  }
  return closeConn(false);
}

// A close from outside waits until run() signals that both the read loop and the DCP thread have
// ended. run() itself passes true, because it is the one that gives that signal and would wait for
// itself.
base::Error memdClient::closeConn(bool internalTrigger) {
  LogExf(LogDebug, 0, "{} memdclient closing connection, internal close: {}", loggerID(), internalTrigger);
  base::Error err = conn->Close();
  if (err) LogExf(LogDebug, 0, "Failed to close memdconn: {} on memdclient {}", err, loggerID());
  // The reader goes back to the pool only once the read loop no longer reads from it.
  if (!internalTrigger) waitSignal(connReleaseNotify);
  conn->Release();
  connReleasedNotify.Close();
  return err;
}

// Close() waits for the read loop and the DCP thread to end, so calling it on either of them would
// deadlock. Code that may run there closes through this. The thread keeps the pointer `why`, not a
// copy of the text, so pass a string literal.
void memdClient::closeOnOwnThread(const char* why) {
  std::thread([self = shared_from_this(), why] {
    if (base::Error err = self->Close()) {
      LogExf(LogDebug, 0, "Failed to shutdown memdclient ({}) {}: {}", self->loggerID(), why, err);
    }
  }).detach();
}

// Stops new requests, ends persistent ones at once, and lets ordinary ones finish. With two gets
// and a DCP stream open, the stream is cancelled here, and the reply to the second get closes the
// client from resolveRequest. Only the first call has an effect. It may block in closeConn, so it
// must not run on the read or DCP thread.
void memdClient::GracefulClose(const base::Error& err) {
  uint32_t expected = 0;
  if (!gracefulCloseTriggered.compare_exchange_strong(expected, 1)) return;
  std::vector<std::shared_ptr<memdQRequest>> persistent;
  {
    std::lock_guard l(lock);
    if (closed) return;
    // Persistent requests are not removed by a successful reply, so the map would never become
    // empty with them in it.
    persistent = opList.FindAndRemoveAllPersistent();
  }
  const base::Error cause = err ? err : base::ErrEOF;
  for (const std::shared_ptr<memdQRequest>& req : persistent) req->cancelWithCallback(cause);
  shutdownDCP.store(1);
  {
    // Everything is tested again, because the lock was free while the callbacks ran and another
    // thread may have closed the client or emptied the map.
    std::lock_guard l(lock);
    // With requests in flight, the response that empties the map closes the client.
    if (opList.Size() != 0 || closed) return;
    closed = true;
  }
  if (base::Error closeErr = closeConn(false)) {
    LogExf(LogWarn, 0, "Failed to shut down client ({}) connection ({})", static_cast<const void*>(this), closeErr);
  }
}

// ---- The read loop

void memdClient::run() {
  // Created before the loop that feeds it. With a size of 0 the channel has no buffer and every
  // DCP packet is handed over directly.
  dcpQueue = base::Channel<dcpBuffer>::New(static_cast<std::size_t>(dcpQueueSize));
  tlsReading = this;
  const base::Error readErr = readLoop();
  tlsReading = nullptr;
  // A reply that could not be read ends the connection as a close does, and its callers learn
  // why: the reason wraps the end of file, which retry decisions test for.
  const base::Error endErr =
      base::Is(readErr, memd::ErrMalformedPacket) ? base::Errorf("{}: {}", readErr, base::ErrEOF) : base::ErrEOF;

  bool closeHere = false;
  {
    std::lock_guard l(lock);
    if (!closed) {
      closed = true;
      closeHere = true;
    }
  }
  if (closeHere && closeConn(true)) {
    LogExf(LogWarn, 0, "Failed to shut down client ({}) connection ({})", static_cast<const void*>(this), connID);
  }
  // Closing the queue lets dcpLoop handle what is still in it and then end. The thread uses this
  // client and its connection, so it is joined before either can go away.
  dcpQueue.Close();
  if (dcpThread.joinable()) {
    waitSignal(dcpDone);
    dcpThread.join();
  }
  // Neither thread reads from the connection any more, so a closer waiting in closeConn may now
  // release it.
  connReleaseNotify.Close();

  // closed is set, so taking and cancelling no longer touch the map; it is drained under the lock
  // all the same, and the handlers run outside it.
  std::vector<std::shared_ptr<memdQRequest>> left;
  {
    std::lock_guard l(lock);
    opList.Drain([&](const std::shared_ptr<memdQRequest>& req) { left.push_back(req); });
  }
  const std::shared_ptr<memdRequestHolder> self = shared_from_this();
  for (const std::shared_ptr<memdQRequest>& req : left) {
    if (!req->waitingIn.CompareAndSwap(self, nullptr)) {
      LogExf(LogWarn, 0, "Encountered an unowned request in a client ({}) opMap", static_cast<const void*>(this));
    }
    base::Error err = endErr;
    if (postErrHandler) {
      auto [handled, handlerErr] = postErrHandler(nullptr, *req, err);
      // A handled request has been taken over by the handler, so its callback must not run here as
      // well.
      if (handled) continue;
      err = handlerErr;
    }
    req->tryCallback(nullptr, err);
  }
  // The connection may be released by another thread. Waiting for that means closeNotify and
  // closeHook report a client whose connection is already given back.
  waitSignal(connReleasedNotify);
  closeNotify.Close();
  closeHook.Fire();
}

std::unique_ptr<memdQResponse> memdClient::newResponse(std::unique_ptr<memd::Packet> packet) const {
  auto resp = std::make_unique<memdQResponse>();
  fillResponse(*resp, std::move(packet));
  return resp;
}

void memdClient::fillResponse(memdQResponse& resp, std::unique_ptr<memd::Packet> packet) const {
  // Assigned, not built: a record reused packet after packet keeps its strings' capacity.
  resp.packet = std::move(packet);
  resp.remoteAddr = conn->LocalAddr();
  resp.canonicalRemoteAddr = *canonicalAddress.load();
  resp.sourceAddr = conn->RemoteAddr();
  resp.sourceConnID = connID;
}

void memdClient::releaseResponse(memdQResponse& resp) {
  // The packet is moved out, so a second call on the same record does nothing.
  if (resp.packet) conn->ReleasePacket(std::move(resp.packet));
}

base::Error memdClient::readLoop() {
  // The record of every response resolved here; a DCP packet goes on in a copy of its own.
  memdQResponse reused;
  for (;;) {
    base::Result<memd::ReadPacketResult> read = conn->ReadPacket();
    if (!read) {
      bool wasClosed;
      {
        std::lock_guard l(lock);
        wasClosed = closed;
      }
      if (!wasClosed) {
        LogExf(LogWarn, 0, "{} memdClient read failure on conn `{}` : {}", static_cast<const void*>(this), connID,
               read.error());
      }
      return read.error();
    }
    const std::size_t packetLen = read->n;
    memdQResponse* resp = &reused;
    fillResponse(reused, std::move(read->packet));
    lastActivity.store(unixNanos());
    const memd::Packet& pkt = *resp->packet;

    // Answered here on the read thread, with the request's opaque echoed. It has no entry in the
    // map and would otherwise be treated as an orphan.
    if (pkt.command == memd::CmdDcpNoop) {
      memd::Packet reply;
      reply.magic = memd::CmdMagicRes;
      reply.command = memd::CmdDcpNoop;
      reply.opaque = pkt.opaque;
      if (base::Error err = conn->WritePacket(reply)) {
        LogExf(LogWarn, 0, "{} memdclient failed to dispatch DCP noop reply: {}", static_cast<const void*>(this), err);
      }
      releaseResponse(*resp);
      continue;
    }
    // Where the server sends no stream end of its own, one is made up when the close is confirmed.
    // The close request supplies the vbucket by which the open stream is found. This has to come
    // before resolveRequest, which takes the close request out of the map; the close reply itself
    // still goes on to its own request.
    if (pkt.magic == memd::CmdMagicRes && pkt.command == memd::CmdDcpCloseStream && streamEndNotSupported.load()) {
      std::shared_ptr<memdQRequest> stream;
      {
        std::lock_guard l(lock);
        if (std::shared_ptr<memdQRequest> closeReq = opList.Find(pkt.opaque)) stream = opList.FindOpenStream(closeReq->vbucket);
      }
      if (stream) {
        auto end = std::make_unique<memd::Packet>();
        end->magic = memd::CmdMagicReq;
        end->command = memd::CmdDcpStreamEnd;
        end->vbucket = stream->vbucket;
        end->opaque = std::atomic_ref<uint32_t>(stream->opaque).load();
        // Static because the packet only borrows these bytes and is read later, on the DCP thread.
        static constexpr uint8_t kStreamEndClosed[4] = {0, 0, 0, 1};
        end->extras = memd::Bytes::Borrow(std::span<const uint8_t>(kStreamEndClosed));
        std::shared_ptr<memdQResponse> made = newResponse(std::move(end));
        queueDcp({made, packetLen, true});
      }
    }
    if (isDcpDataCommand(pkt.command)) {
      // Moves the record out, packet included, because the DCP thread uses it while the next
      // packet refills `reused`.
      queueDcp({std::make_shared<memdQResponse>(std::move(reused)), packetLen, false});
      continue;
    }
    resolveRequest(reused);
  }
}

// Called only on the read thread, so dcpThread needs no lock. A full queue makes the send wait,
// which stops reading from the socket until the consumer catches up.
void memdClient::queueDcp(dcpBuffer buf) {
  // Started with the first DCP packet: a connection that never streams keeps no idle thread.
  if (!dcpThread.joinable()) {
    dcpDone = newSignal();
    // Capturing `this` without ownership is enough, as run() holds the client and joins this
    // thread before it finishes.
    dcpThread = std::thread([this, queue = dcpQueue, done = dcpDone] { dcpLoop(queue, done); });
  }
  (void)dcpQueue.Send(base::Context::Background(), std::move(buf));
}

void memdClient::dcpLoop(base::Channel<dcpBuffer> queue, memdClientSignal done) {
  for (;;) {
    base::Result<std::optional<dcpBuffer>> got = queue.Receive(base::Context::Background());
    if (!got || !got->has_value()) break;
    dcpBuffer& buf = **got;
    // Once DCP is shut down, what still arrives is dropped.
    if (shutdownDCP.load() != 0) {
      releaseResponse(*buf.resp);
      continue;
    }
    resolveRequest(*buf.resp);
    // Counted only after the packet has been resolved, so the server is told of bytes that were
    // really consumed. Stream ends made up by readLoop are left out, because the server sent no
    // such packet.
    if (!buf.isInternal && dcpAckSize.load() > 0) maybeSendDcpBufferAck(buf.packetLen);
  }
  done.Close();
}

void memdClient::maybeSendDcpBufferAck(std::size_t packetLen) {
  // Only the DCP thread touches this counter. With a threshold of 1000, packets of 600 and 700
  // bytes give 600, which sends nothing, and then 1300, which is acknowledged in full and returns
  // the counter to 0.
  dcpFlowRecv += static_cast<int>(packetLen);
  if (dcpFlowRecv < dcpAckSize.load()) return;
  memd::Packet ack;
  ack.magic = memd::CmdMagicReq;
  ack.command = memd::CmdDcpBufferAck;
  const auto n = static_cast<uint32_t>(dcpFlowRecv);
  // The count goes out in big-endian order: 1300 becomes 00 00 05 14. The packet borrows this
  // local array, which works because WritePacket is called before the function returns.
  const uint8_t extras[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n)};
  ack.extras = memd::Bytes::Borrow(std::span<const uint8_t>(extras));
  if (base::Error err = conn->WritePacket(ack)) {
    LogExf(LogWarn, 0, "{} memdclient failed to dispatch DCP buffer ack: {}", static_cast<const void*>(this), err);
  }
  dcpFlowRecv -= static_cast<int>(n);
}

// ---- Resolving responses

void memdClient::resolveRequest(memdQResponse& respRef) {
  memdQResponse* resp = &respRef;
  memd::Packet& pkt = *resp->packet;
  if (pkt.magic == memd::CmdMagicServerReq) {
    if (serverReqHandler) serverReqHandler(pkt);
    releaseResponse(*resp);
    return;
  }

  const bool isError = !isSuccessClass(pkt.status);
  std::shared_ptr<memdQRequest> req;
  bool drained = false;
  {
    std::lock_guard l(lock);
    req = opList.FindAndMaybeRemove(pkt.opaque, isError);
    // Read under the same lock as the removal, so the reply that takes out the last request sees
    // the empty map.
    drained = gracefulCloseTriggered.load() == 1 && opList.Size() == 0;
  }
  if (drained) closeOnOwnThread("during graceful close");
  if (!req) {
    handleOrphan(*resp);
    releaseResponse(*resp);
    return;
  }
  // A persistent request stays bound to the client through its successful replies, so that it can
  // still be cancelled. An error reply ends it like any other.
  if (!req->Persistent || isError) req->waitingIn.CompareAndSwap(shared_from_this(), nullptr);

  base::Error err;
  {
    // Held while the reply's figures, traces and durations are added to the request, and released
    // before the handler and callback run, since those may work on the request themselves.
    std::unique_lock processing(req->processingLock);
    req->AddResourceUnits(pkt.read_units_frame, pkt.write_units_frame);
    if (!req->Persistent) {
      stopNetTraceLocked(*req, resp, conn->LocalAddr(), conn->RemoteAddr(), CanonicalAddress());
      if (pkt.server_duration_frame) req->totalServerDuration += pkt.server_duration_frame->server_duration;
      // A response is a success for telemetry, whatever its status.
      recordTelemetry(*req, {});
    }
    // Turning decompression off does not apply to cluster configurations and not-my-vbucket
    // replies; their values are decoded in any case.
    if ((pkt.datatype & memd::DatatypeFlagCompressed) != 0 &&
        (!disableDecompression || req->command == memd::CmdGetClusterConfig || pkt.status == memd::StatusNotMyVBucket)) {
      std::optional<memd::Bytes> decoded = snappyDecode(pkt.value);
      if (!decoded) {
        // Dropped: the request ends by its own deadline.
        processing.unlock();
        LogExf(LogDebug, 0, "{} memdclient failed to decompress value from the server for key `{}`.", loggerID(),
               req->key.view());
        releaseResponse(*resp);
        return;
      }
      pkt.value = std::move(*decoded);
      // The flag is cleared along with the decoding, so that a reader of the value does not try to
      // decompress it a second time.
      pkt.datatype = static_cast<uint8_t>(pkt.datatype & ~memd::DatatypeFlagCompressed);
    }
    if (pkt.magic == memd::CmdMagicRes && isError) err = getKvStatusCodeError(pkt.status);
    // Reported before postErrHandler can replace the error, so the breaker judges what the server
    // answered.
    markBreaker(err);
    if (!req->Persistent) stopCmdTraceLocked(*req);
  }

  if (err) {
    // The whole connection is closed, not just this request failed. The close needs its own thread
    // because this one is among those it waits for.
    if (base::Is(err, ErrMemdAuthStale)) {
      LogExf(LogDebug, 0, "Routing callback intercepted auth stale error, closing client {}", loggerID());
      closeOnOwnThread("on auth stale");
    }
    if (postErrHandler) {
      auto [handled, handlerErr] = postErrHandler(resp, *req, err);
      // The handler has taken the request over, so calling the callback too would complete it
      // twice.
      if (handled) {
        releaseResponse(*resp);
        return;
      }
      err = handlerErr;
    }
  }
  req->tryCallback(resp, err);
  releaseResponse(*resp);
}

void memdClient::handleOrphan(const memdQResponse& resp) {
  const memd::Packet& pkt = *resp.packet;
  LogExf(LogDebug, 0, "{} memdclient received response with no corresponding request. OP=0x{:x}. Opaque={}. Status:{}",
         loggerID(), static_cast<unsigned>(pkt.command), pkt.opaque, static_cast<unsigned>(pkt.status));
  if (!opTombstones) return;
  std::optional<memdOpTombstone> tombstone;
  {
    // The tombstone is copied out under the lock, so logging and telemetry run without holding up
    // senders.
    std::lock_guard l(lock);
    tombstone = opTombstones->FindAndMaybeRemove(pkt.opaque);
  }
  if (!tombstone) {
    LogExf(LogDebug, 0,
           "{} memdclient received unexpected orphaned response with no corresponding cancellation metadata. "
           "OP=0x{:x}. Opaque={}. Status:{}",
           loggerID(), static_cast<unsigned>(pkt.command), pkt.opaque, static_cast<unsigned>(pkt.status));
    return;
  }
  if (zombieLogger != nullptr) {
    zombieLogger->RecordZombieResponse(*tombstone, resp, connID, conn->LocalAddr(), conn->RemoteAddr());
  }
  recordTelemetryForOrphan(*tombstone);
}

// ---- Telemetry and the breaker

void memdClient::recordTelemetry(const memdQRequest& req, const base::Error& err) {
  if (telemetry == nullptr || !telemetry->TelemetryEnabled()) return;
  const memd::CmdCategory category = memd::Category(req.command);
  if (category != memd::CmdCategoryRetrieval && category != memd::CmdCategoryMutation) return;
  telemetryOutcome outcome = telemetryOutcomeSuccess;
  if (err) {
    if (base::Is(err, ErrRequestCanceled)) {
      outcome = telemetryOutcomeCanceled;
    } else if (base::Is(err, ErrTimeout)) {
      outcome = telemetryOutcomeTimedout;
    } else {
      outcome = telemetryOutcomeError;
    }
  }
  telemetry->RecordOp(outcome, telemetryAttributes(req.ConnectionInfo().lastDispatchedAt, isDurable(req), category));
}

void memdClient::recordTelemetryForOrphan(const memdOpTombstone& tombstone) {
  if (telemetry == nullptr || !telemetry->TelemetryEnabled()) return;
  const memd::CmdCategory category = memd::Category(tombstone.command);
  if (category != memd::CmdCategoryRetrieval && category != memd::CmdCategoryMutation) return;
  telemetry->RecordOrphanedResponse(telemetryAttributes(tombstone.lastAttemptTime, tombstone.isDurable, category));
}

telemetryOperationAttributes memdClient::telemetryAttributes(base::Timer::Clock::time_point since, bool durable,
                                                             memd::CmdCategory category) const {
  // Loaded once, so the three node labels come from the same update even if
  // UpdateTelemetryAttributes runs meanwhile.
  const std::shared_ptr<const memdClientTelemetryAttrs> labels = telemetryAttrs.load();
  telemetryOperationAttributes attrs;
  attrs.duration = std::chrono::duration_cast<base::Duration>(base::Timer::Clock::now() - since);
  attrs.nodeUUID = labels->nodeUUID;
  attrs.node = labels->node;
  attrs.altNode = labels->altNode;
  attrs.service = MemdService;
  attrs.durable = durable;
  attrs.mutation = category == memd::CmdCategoryMutation;
  return attrs;
}

void memdClient::markBreaker(const base::Error& err) {
  // The breaker's own callback decides whether an error counts against it, so a reply with an
  // error status can still be marked as a success.
  if (breaker->CompletionCallback(err)) {
    breaker->MarkSuccessful();
  } else {
    breaker->MarkFailure();
  }
}

// ---- The canary of a half-open breaker

void memdClient::sendCanary() {
  // Capacity 1, so that a callback on the read thread never waits for this task.
  auto result = base::Channel<base::Error>::New(1);
  // Sent through internalSendRequest and not SendRequest, because the breaker being probed could
  // refuse it.
  auto req = std::make_shared<memdQRequest>();
  req->command = memd::CmdNoop;
  // The probe has to show the state of this connection now, so it must not be retried.
  req->RetryStrategy = std::make_shared<failFastRetryStrategy>();
  // The callback owns a share of the channel and never waits, so it can run even after this
  // function has returned.
  req->Callback = [result](const memdQResponse*, memdQRequest&, const base::Error& err) { (void)result.TrySend(err); };
  const auto markBy = [this](const base::Error& err) {
    if (err) {
      breaker->MarkFailure();
    } else {
      breaker->MarkSuccessful();
    }
  };

  LogExf(LogDebug, 0, "Sending NOOP request for {}", loggerID());
  if (internalSendRequest(req)) breaker->MarkFailure();

  std::shared_ptr<poolTimer> timer = AcquireTimer(breaker->CanaryTimeout());
  auto fired = base::Select(base::Context::Background(), base::RecvCase(result), base::RecvCase(timer->C()));
  // Index 0 is the result and index 1 the timer. A select that returned nothing is treated like a
  // timeout.
  const bool timedOut = !fired || fired->index() != 0;
  ReleaseTimer(std::move(timer), timedOut);
  if (!timedOut) {
    const std::optional<base::Error>& err = std::get<0>(*fired);
    markBy(err ? *err : base::Error{});
    return;
  }
  if (!req->internalCancel(errRequestCanceled)) {
    // The callback has run or is running: mark by its result.
    base::Result<std::optional<base::Error>> late = result.Receive(base::Context::Background());
    const base::Error err = late && late->has_value() ? **late : base::Error{};
    if (err) {
      LogExf(LogDebug, 0, "NOOP request failed for {}", loggerID());
    } else {
      LogExf(LogDebug, 0, "NOOP request successful for {}", loggerID());
    }
    markBy(err);
  }
  breaker->MarkFailure();
}

}  // namespace quillon
