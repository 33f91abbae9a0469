/*
 * Sends requests to one address over several connections, each kept by a slot with a thread of its
 * own. A slot dials, then loops: take a batch from the pipeline's queue, write it, deal with the
 * errors, and dial again once the connection is gone. While the queue is quiet, senders skip it
 * and write on a listed connection directly. Changing a slot's parent or closing its consumer is
 * how other threads steer the loop, which then looks up its parent and connection again under the
 * slot's lock. Slots and their live connections can move to another pipeline without reconnecting.
 */
#include "quillon/kv/memdpipeline.h"

#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

// Forwards to the client it shares, except for failed requests, which go to the judgment function
// given at construction.
class memdClientPipelineConn final : public memdPipelineConn {
 public:
  memdClientPipelineConn(std::shared_ptr<memdClient> client, postCompleteErrorHandler judgment)
      : client_(std::move(client)), judgment_(std::move(judgment)) {}

  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) override { return client_->SendRequest(req); }
  bool TrySendRequest(const std::shared_ptr<memdQRequest>& req) override { return client_->TrySendRequest(req); }
  bool WriteBusy() const override { return client_->WriteBusy(); }
  void OnWriteLeft(std::function<void()> handler) override { client_->OnWriteLeft(std::move(handler)); }
  void FinishWrites() override { client_->FinishWrites(); }
  void SetDirectFor(const void* pipeline) override { client_->SetDirectFor(pipeline); }
  void SendRequests(std::span<const std::shared_ptr<memdQRequest>> reqs, std::vector<base::Error>& errs) override {
    client_->SendRequests(reqs, errs);
  }
  bool CancelRequest(memdQRequest& req, const base::Error& err) override { return client_->CancelRequest(req, err); }
  base::Error Close() override { return client_->Close(); }
  void GracefulClose(const base::Error& err) override { client_->GracefulClose(err); }
  const memdClientSignal& CloseNotify() const override { return client_->CloseNotify(); }
  void OnClose(std::function<void()> handler) override { client_->OnClose(std::move(handler)); }
  // The first value tells whether the judgment kept the request, in which case the caller must not
  // complete it; the second is the error to complete it with otherwise. Without a judgment nothing
  // is kept and the error passes unchanged.
  std::pair<bool, base::Error> HandleFailedRequest(const memdQResponse* resp, memdQRequest& req,
                                                   const base::Error& err) override {
    if (!judgment_) return {false, err};
    return judgment_(resp, req, err);
  }
  void UpdateTelemetryAttributes(const std::string& nodeUUID, const std::string& canonicalAddress) override {
    client_->UpdateTelemetryAttributes(nodeUUID, canonicalAddress);
  }
  void SetCanonicalAddress(std::string address) override { client_->SetCanonicalAddress(std::move(address)); }
  bool SupportsFeature(memd::HelloFeature feature) const override { return client_->SupportsFeature(feature); }
  std::string LocalAddress() const override { return client_->LocalAddress(); }
  std::string RemoteAddress() const override { return client_->Address(); }
  int64_t LastActivity() const override { return client_->LastActivity(); }
  std::string ConnID() const override { return client_->ConnID(); }

 private:
  std::shared_ptr<memdClient> client_;
  postCompleteErrorHandler judgment_;
};

// Waits without a deadline, so the signal must be certain to close.
void waitClosed(const memdClientSignal& sig) { (void)sig.Receive(base::Context::Background()); }

}  // namespace

std::shared_ptr<memdPipelineConn> newPipelineConn(std::shared_ptr<memdClient> client,
                                                  postCompleteErrorHandler judgment) {
  return std::make_shared<memdClientPipelineConn>(std::move(client), std::move(judgment));
}

// Counts connected slots and runs a hook only when the count leaves or reaches zero. The atomic
// returns the previous value, so of two slots connecting at once just one computes 0 + 1 == 1 and
// calls onUp; the other gets 2.
struct memdPipelineClient::counter {
  std::atomic<uint32_t> n{0};
  std::function<void()> onUp, onDown;

  void up() {
    if (n.fetch_add(1) + 1 == 1 && onUp) onUp();
  }
  void down() {
    if (n.fetch_sub(1) - 1 == 0 && onDown) onDown();
  }
};

// ---- memdPipelineClient

memdPipelineClient::memdPipelineClient(std::shared_ptr<memdPipeline> p, std::shared_ptr<counter> c)
    : parent(std::move(p)), address(parent->Address()), connected(std::move(c)) {}

memdPipelineClient::~memdPipelineClient() {
  // The thread owns a reference to the slot, so the last release can happen on that very thread,
  // where a join would wait for itself. Destroying a std::thread that is still joinable would end
  // the process.
  if (runThread.joinable()) runThread.detach();
}

void memdPipelineClient::Start() {
  // The captured reference keeps the slot alive until run returns. It needs a shared_ptr that
  // already owns the slot, so this cannot move into the constructor.
  runThread = std::thread([self = shared_from_this()] { self->run(); });
}

// Repeats dialling and serving until the parent is null, which is tested before each dial; a
// failed dial also comes back to that test.
void memdPipelineClient::run() {
  for (;;) {
    state.store(EndpointStateConnecting);
    std::shared_ptr<memdPipeline> p;
    {
      std::lock_guard guard(lock);
      p = parent;
    }
    if (!p) break;
    base::Result<std::shared_ptr<memdPipelineConn>> dialed = p->getClientFn(cancelDialSig);
    // Holding the pipeline any longer would keep one that the slot has since been moved away from
    // alive for as long as the connection lasts.
    p.reset();
    if (!dialed || !*dialed) {
      const base::Error err = dialed ? base::Error::New("dial returned no connection") : dialed.error();
      state.store(EndpointStateDisconnected);
      bool closing;
      {
        std::lock_guard guard(lock);
        connectError = err;
        // A dial that fails because the slot is being closed is expected, so it is recorded but
        // not logged as an error.
        closing = parent == nullptr;
      }
      if (!closing && !base::Is(err, ErrShutdown)) {
        LogExf(LogError, 0, "Failed to connect to {}: {}", address, err);
      }
      continue;
    }
    {
      std::lock_guard guard(lock);
      connectError = {};
    }
    state.store(EndpointStateConnected);
    connected->up();
    ioLoop(*dialed);
    connected->down();
  }
  // The last step of the thread: CloseAndTakeClient waits for it before joining.
  closedSig.Close();
}

// Serves one connection until it closes, the slot is closed or a write fails. Whenever its
// consumer is closed, the loop asks for a new one, which may belong to another pipeline's queue.
void memdPipelineClient::ioLoop(const std::shared_ptr<memdPipelineConn>& c) {
  {
    std::unique_lock guard(lock);
    if (!parent) {
      // Closed while dialling: nobody will take this connection.
      guard.unlock();
      (void)c->Close();
      return;
    }
    client = c;
  }
  // Closed once the connection has closed and let go of; c is compared, never reached, by the hook.
  const memdClientSignal kill = memdClientSignal::New();
  c->OnClose([weak = weak_from_this(), raw = c.get(), kill] {
    if (std::shared_ptr<memdPipelineClient> self = weak.lock()) self->connClosed(raw);
    kill.Close();
  });
  c->OnWriteLeft([weak = weak_from_this()] {
    if (std::shared_ptr<memdPipelineClient> self = weak.lock()) self->wakeToFinishWrites();
  });

  std::shared_ptr<memdOpConsumer> local;
  std::shared_ptr<memdPipeline> listedIn;  // whose senders may write on c directly
  std::vector<std::shared_ptr<memdQRequest>> batch;
  std::vector<base::Error> errs;
  for (;;) {
    if (!local) {
      std::shared_ptr<memdOpConsumer> stale;
      std::shared_ptr<memdPipeline> p;
      {
        std::lock_guard guard(lock);
        stale = std::exchange(consumer, nullptr);
        // A null client means the connection has closed, a null parent that the slot has. Either
        // leaves local empty and ends the loop below.
        if (client && parent) {
          local = parent->queue->Consumer();
          consumer = local;
          p = parent;
        }
      }
      if (stale) stale->Close();
      // After a move to another pipeline the connection leaves the old direct list before it
      // enters the new one, so it serves the direct senders of one pipeline at a time. On the way
      // out p is null and it is only unlisted.
      if (listedIn != p) {
        if (listedIn) listedIn->unlistDirect(c);
        listedIn = std::move(p);
        if (listedIn) listedIn->listDirect(c);
      }
      if (!local) break;
    }
    const bool open = local->PopBatch(batch, kPipelineBatchBytes, &finishWritesDue);
    // The flag is cleared before the writes are finished, so bytes left behind later set it again
    // and are not forgotten.
    if (finishWritesDue.exchange(false)) c->FinishWrites();
    if (!open) {
      local.reset();
      continue;
    }
    // The wait ended for the wake flag alone, with nothing to send.
    if (batch.empty()) continue;
    c->SendRequests(batch, errs);
    // Until this call the queue is not quiet, so new requests line up behind the batch instead of
    // overtaking it by a direct write. Failed requests count too, as they were popped like the
    // rest.
    local->Queue()->Written(batch.size());
    bool broken = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!errs[i]) continue;
      // errs[i] belongs to batch[i]. A request that cannot be encoded fails alone and the
      // connection goes on; another error ends its use.
      if (base::Is(errs[i], memd::ErrUnencodable)) {
        refused(c, batch[i], errs[i]);
      } else {
        writeFailed(c, batch[i], errs[i]);
        // The loop does not stop here: the remaining requests have left the queue as well, and
        // each failed one still has to be judged or completed.
        broken = true;
      }
    }
    batch.clear();
    if (broken) break;
  }

  if (listedIn) listedIn->unlistDirect(c);
  // No direct write lists c any more; one under way that leaves bytes behind finishes them on a
  // thread of its own.
  c->OnWriteLeft(nullptr);
  c->FinishWrites();
  state.store(EndpointStateDisconnecting);
  // A connection taken by CloseAndTakeClient stays open for its new slot.
  (void)base::Select(base::Context::Background(), base::RecvCase(kill), base::RecvCase(clientTakenSig));
}

void memdPipelineClient::wakeToFinishWrites() {
  // Set before the consumer is looked up: if the slot changes consumers in between, the new one's
  // wait condition already finds the flag.
  finishWritesDue.store(true);
  std::shared_ptr<memdOpConsumer> k;
  {
    std::lock_guard guard(lock);
    k = consumer;
  }
  // Without a consumer the slot is between two, and its next wait sees the flag.
  if (k) k->Wake();
}

void memdPipelineClient::writeFailed(const std::shared_ptr<memdPipelineConn>& c,
                                     const std::shared_ptr<memdQRequest>& req, const base::Error& err) {
  // The connection lets go of the request before anything else: once closed, its teardown would
  // otherwise hand the same request to the judgment a second time.
  {
    std::lock_guard guard(req->processingLock);
    c->CancelRequest(*req, err);
  }
  // For these two errors the connection is not closed from here; after another write error it must
  // be, or ioLoop would wait on for its closing.
  if (!base::Is(err, base::ErrEOF) && !base::Is(err, ErrMemdClientClosed)) (void)c->Close();
  refused(c, req, err);
}

void memdPipelineClient::refused(const std::shared_ptr<memdPipelineConn>& c, const std::shared_ptr<memdQRequest>& req,
                                 const base::Error& err) {
  auto [kept, final] = c->HandleFailedRequest(nullptr, *req, err);
  // A kept request belongs to the judgment now, and completing it here as well would answer it too
  // early.
  if (kept) return;
  req->tryCallback(nullptr, final);
}

void memdPipelineClient::connClosed(const memdPipelineConn* c) {
  std::shared_ptr<memdOpConsumer> taken;
  {
    std::lock_guard guard(lock);
    // Otherwise the slot was closed and CloseAndTakeClient took the consumer already.
    if (client.get() != c) return;
    client = nullptr;
    taken = std::exchange(consumer, nullptr);
  }
  // Closing the consumer makes a blocked PopBatch return false, and ioLoop then finds no client
  // and leaves.
  if (taken) taken->Close();
}

// Stops the slot for good and returns its connection still open, or null when it had none. It
// waits for the slot's thread, so it must not be called on that thread.
std::shared_ptr<memdPipelineConn> memdPipelineClient::CloseAndTakeClient() {
  state.store(EndpointStateDisconnecting);
  std::shared_ptr<memdOpConsumer> taken;
  std::shared_ptr<memdPipelineConn> c;
  {
    std::lock_guard guard(lock);
    // Cleared before anything is woken, so the thread cannot dial again or fetch a new consumer.
    // Taking the client under the same lock makes a later connClosed find no match and leave the
    // connection to the caller.
    parent = nullptr;
    taken = std::exchange(consumer, nullptr);
    c = std::exchange(client, nullptr);
  }
  // The thread may be blocked in one of three places, and each has its own release: this signal
  // ends the final wait in ioLoop, the consumer's Close ends PopBatch, and cancelDialSig is meant
  // for the dial.
  clientTakenSig.Close();
  if (taken) taken->Close();
  cancelDialSig.Close();
  waitClosed(closedSig);
  if (runThread.joinable()) runThread.join();
  state.store(EndpointStateDisconnected);
  return c;
}

// Moves the slot while its connection stays up. Closing the old consumer sends ioLoop back to the
// parent field, where it finds p and goes on with p's queue; a slot still dialling picks p up once
// connected.
void memdPipelineClient::ReassignTo(const std::shared_ptr<memdPipeline>& p) {
  std::shared_ptr<memdOpConsumer> taken;
  {
    std::lock_guard guard(lock);
    parent = p;
    taken = std::exchange(consumer, nullptr);
    if (client) {
      client->UpdateTelemetryAttributes(p->NodeUUID(), p->CanonicalAddress());
      client->SetCanonicalAddress(p->CanonicalAddress());
    }
  }
  if (taken) taken->Close();
}

base::Error memdPipelineClient::Error() const {
  std::lock_guard guard(lock);
  return connectError;
}

bool memdPipelineClient::SupportsFeature(memd::HelloFeature feature) const {
  std::lock_guard guard(lock);
  return client && client->SupportsFeature(feature);
}

std::shared_ptr<memdPipelineConn> memdPipelineClient::Conn() const {
  std::lock_guard guard(lock);
  return client;
}

// ---- memdPipeline

std::shared_ptr<memdPipeline> newPipeline(newMemdPipelineOptions options) {
  return std::shared_ptr<memdPipeline>(new memdPipeline(std::move(options)));
}

memdPipeline::memdPipeline(newMemdPipelineOptions o)
    : address(o.endpoint.Address),
      getClientFn(std::move(o.getClientFn)),
      maxItems(o.maxItems),
      queue(memdOpQueue::New()),
      maxClients(o.maxClients),
      clientsConnected(std::make_shared<memdPipelineClient::counter>()),
      isSeedNode(o.endpoint.IsSeedNode),
      serverGroup(o.endpoint.ServerGroup),
      canonicalAddress(o.endpoint.CanonicalAddress),
      nodeUUID(o.endpoint.NodeUUID) {
  // Set before a slot thread exists, as the hooks are read without a lock.
  clientsConnected->onUp = std::move(o.onPipelineConnected);
  clientsConnected->onDown = std::move(o.onPipelineDisconnected);
}

void memdPipeline::StartClients() {
  std::lock_guard guard(clientsLock);
  // Tops the list up instead of adding a fixed number: with maxClients 3 and two slots taken over,
  // one is started. A negative maximum counts as 0, since the cast would otherwise turn it into a
  // huge size.
  while (clients.size() < static_cast<std::size_t>(std::max(maxClients, 0))) {
    auto slot = std::make_shared<memdPipelineClient>(shared_from_this(), clientsConnected);
    clients.push_back(slot);
    slot->Start();
  }
}

namespace {

base::Error mapQueueError(const base::Error& err) {
  if (base::Is(err, errOpQueueClosed)) return errPipelineClosed;
  if (base::Is(err, errOpQueueFull)) return errPipelineFull;
  // Other refusals, such as a request already queued or cancelled, reach the caller unchanged.
  return err;
}

}  // namespace

base::Error memdPipeline::SendRequest(const std::shared_ptr<memdQRequest>& req) {
  // A false result must mean that the request was not sent, because it is queued next.
  if (sendDirect(req)) return {};
  return mapQueueError(queue->Push(req, maxItems));
}

bool memdPipeline::sendDirect(const std::shared_ptr<memdQRequest>& req) {
  // Requests that are queued, or popped but not yet written, came first; writing directly now
  // would overtake them.
  if (!queue->Quiet()) return false;
  // A callback's next request goes out on the callback's own connection, with no lock shared
  // with the other connections.
  if (memdClient* reading = memdClient::Reading(); reading && reading->DirectFor() == this && !reading->WriteBusy()) {
    return reading->TrySendRequest(req);
  }
  std::shared_ptr<memdPipelineConn> c;
  {
    std::lock_guard guard(directLock);
    const std::size_t n = direct.size();
    // Picks the next connection in turn that is not busy. With three listed, directNext 1 and
    // connection 1 busy, i = 1 selects connection 2 and directNext becomes (1 + 1 + 1) % 3 = 0.
    // With none listed the body never runs, so there is no modulo by zero.
    for (std::size_t i = 0; i < n && !c; ++i) {
      const std::shared_ptr<memdPipelineConn>& next = direct[(directNext + i) % n];
      if (next->WriteBusy()) continue;
      c = next;
      directNext = (directNext + i + 1) % n;
    }
  }
  // The write happens outside directLock, so it does not hold up other senders. If this connection
  // declines, the request goes to the queue and no second connection is tried.
  return c && c->TrySendRequest(req);
}

void memdPipeline::listDirect(const std::shared_ptr<memdPipelineConn>& c) {
  std::lock_guard guard(directLock);
  direct.push_back(c);
  // Set under directLock, which keeps the connection's mark in step with the list.
  c->SetDirectFor(this);
}

void memdPipeline::unlistDirect(const std::shared_ptr<memdPipelineConn>& c) {
  std::lock_guard guard(directLock);
  std::erase(direct, c);
  c->SetDirectFor(nullptr);
}

base::Error memdPipeline::RequeueRequest(const std::shared_ptr<memdQRequest>& req) {
  return mapQueueError(queue->Push(req, 0));
}

std::vector<std::shared_ptr<memdPipelineClient>> memdPipeline::takeClients() {
  std::lock_guard guard(clientsLock);
  // Empties the list as it hands it over, so a slot is taken by one caller only and a second Close
  // finds none.
  return std::exchange(clients, {});
}

void memdPipeline::Takeover(const std::shared_ptr<memdPipeline>& old) {
  // Connections to another address are of no use here, so the old pipeline is closed and its
  // queued requests fail with an internal error.
  if (old->address != address) {
    LogExf(LogError, 0, "Attempted pipeline takeover for differing address");
    (void)old->Close();
    old->Drain([](const std::shared_ptr<memdQRequest>& req) { req->tryCallback(nullptr, errCliInternalError); });
    return;
  }
  std::vector<std::shared_ptr<memdPipelineClient>> moved = old->takeClients();
  {
    std::lock_guard guard(clientsLock);
    for (const std::shared_ptr<memdPipelineClient>& slot : moved) {
      slot->ReassignTo(shared_from_this());
      clients.push_back(slot);
    }
  }
  // Closed after the slots have moved: a slot still attached to a closed queue would fetch one
  // consumer after another, each returning at once. Requests still listed stay there for a Drain.
  old->queue->Close();
}

// Stops the slots but leaves their connections open; the caller receives them and has to close
// them.
std::vector<std::shared_ptr<memdPipelineConn>> memdPipeline::GracefulClose() {
  std::vector<std::shared_ptr<memdPipelineConn>> live;
  for (const std::shared_ptr<memdPipelineClient>& slot : takeClients()) {
    if (std::shared_ptr<memdPipelineConn> c = slot->CloseAndTakeClient()) live.push_back(std::move(c));
  }
  queue->Close();
  return live;
}

base::Error memdPipeline::Close() {
  bool failed = false;
  for (const std::shared_ptr<memdPipelineClient>& slot : takeClients()) {
    std::shared_ptr<memdPipelineConn> c = slot->CloseAndTakeClient();
    if (!c) continue;
    // A failure is remembered, not returned at once, so that the remaining slots are still stopped
    // and their connections closed.
    if (base::Error err = c->Close()) {
      LogDebugf("Failed to close client {}: {}", address, err);
      failed = true;
    }
    waitClosed(c->CloseNotify());
  }
  queue->Close();
  return failed ? errCliInternalError : base::Error{};
}

std::vector<std::shared_ptr<memdPipelineClient>> memdPipeline::Clients() const {
  std::lock_guard guard(clientsLock);
  return clients;
}

bool memdPipeline::SupportsFeature(memd::HelloFeature feature) const {
  std::lock_guard guard(clientsLock);
  // Without slots the loop below would report support for everything. A slot that is not connected
  // also makes the answer false.
  if (clients.empty()) return false;
  for (const std::shared_ptr<memdPipelineClient>& slot : clients) {
    if (!slot->SupportsFeature(feature)) return false;
  }
  return true;
}

uint32_t memdPipeline::ConnectedClients() const { return clientsConnected->n.load(); }

}  // namespace quillon
