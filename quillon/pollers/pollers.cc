/*
 * Keeps a cluster map fresh in two ways: short repeated requests to key-value nodes, and
 * long-lived HTTP streams read value by value. Both loops copy a stop signal when they start, wait
 * on it together with a pooled timer, and hand parsed documents to a configuration manager. The
 * last fetch error sits behind its own lock so that other threads can read it during a run. The
 * HTTP loop does not know where its endpoints come from: a callback names the next one and an
 * empty answer ends the iteration, which lets the mux-driven poller and the seed poller share it.
 */
#include "quillon/pollers/pollers.h"

#include <array>
#include <random>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/url.h"
#include "quillon/core/log.h"
#include "quillon/core/retry.h"
#include "quillon/core/timer_pool.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/memd/features.h"
#include "quillon/ops/collections.h"
#include "quillon/pollers/pollers_stream.h"
#include "quillon/topology/config.h"
#include "quillon/topology/config_hosts.h"

namespace quillon {

using namespace std::chrono_literals;

namespace {

// Does not wait: TryReceive yields nothing while the signal is open and an empty value once it is
// closed, so both tests are needed.
bool isClosed(const memdClientSignal& sig) {
  auto got = sig.TryReceive();
  return got && !*got;
}

// True when stop closed before d passed.
bool waitOrStopped(const memdClientSignal& stop, base::Duration d) {
  std::shared_ptr<poolTimer> timer = AcquireTimer(d);
  auto fired = base::Select(base::Context::Background(), base::RecvCase(stop), base::RecvCase(timer->C()));
  // Index 1 is the timer case. A Select that yields nothing leaves onTimer false, so callers treat
  // it as a stop.
  const bool onTimer = fired && fired->index() == 1;
  ReleaseTimer(std::move(timer), onTimer);
  return !onTimer;
}

std::string_view withoutScheme(std::string_view address) {
  const std::size_t at = address.find("://");
  return at == std::string_view::npos ? address : address.substr(at + 3);
}

// Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so 10 becomes seven zero bytes
// and 0x0a. The caller keeps at + 8 within the 16 bytes; nothing here checks it.
void putBigEndian(std::array<uint8_t, 16>& out, std::size_t at, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}

// Turns the callback-style request into a blocking call. The time-out is its sole member and never
// changes, so threads can share one fetcher without a lock.
class memdCccpConfigFetcher final : public cccpConfigFetcher {
 public:
  explicit memdCccpConfigFetcher(base::Duration timeout) : requestTimeout(timeout) {}

  base::Result<std::string> GetClusterConfig(const std::shared_ptr<memdPipeline>& pipeline, int64_t revID,
                                             int64_t revEpoch, const memdClientSignal& cancel) override {
    struct outcome {
      std::string value;
      base::Error err;
    };
    // One slot, so the callback never blocks; it runs exactly once.
    auto done = base::Channel<outcome>::New(1);
    auto req = std::make_shared<memdQRequest>();
    req->magic = memd::CmdMagicReq;
    req->command = memd::CmdGetClusterConfig;
    static const auto failFast = std::make_shared<const failFastRetryStrategy>();
    req->RetryStrategy = failFast;
    // The extras hold the epoch first, then the revision: epoch 1 and revision 2 give
    // 00000000000000010000000000000002. Without them the request tells the node nothing about the
    // version held here.
    if (revID > 0 && pipeline->SupportsFeature(memd::FeatureClusterMapKnownVersion)) {
      std::array<uint8_t, 16> extras{};
      putBigEndian(extras, 0, revEpoch);
      putBigEndian(extras, 8, revID);
      req->extras = memd::Bytes::Copy(std::span<const uint8_t>(extras));
    }
    // done is captured by value, so the callback does not depend on this stack frame. Without a
    // response or packet the value stays empty; when err is set, the caller looks at nothing else.
    req->Callback = [done](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
      outcome o;
      if (resp != nullptr && resp->packet) o.value = resp->packet->value.str();
      o.err = err;
      (void)done.TrySend(std::move(o));
    };
    // A request that could not be queued ends here, before a timer is taken and without waiting on
    // done.
    if (base::Error err = pipeline->SendRequest(req)) return std::unexpected(err);

    std::shared_ptr<poolTimer> timer = AcquireTimer(requestTimeout);
    auto fired = base::Select(base::Context::Background(), base::RecvCase(cancel), base::RecvCase(timer->C()),
                              base::RecvCase(done));
    // 0 is the cancel, 1 the time-out, 2 the answer; a Select that yields nothing counts as a
    // cancel.
    const int which = fired ? static_cast<int>(fired->index()) : 0;
    ReleaseTimer(std::move(timer), which == 1);
    if (which == 2) {
      outcome o = std::move(*std::get<2>(*fired));
      if (o.err) return std::unexpected(o.err);
      return std::move(o.value);
    }
    req->cancelWithCallback(which == 0 ? errRequestCanceled : errUnambiguousTimeout);
    // Whoever won, the callback has run or is running: its stored outcome is read only after it.
    auto got = done.Receive(base::Context::Background());
    outcome o = got && *got ? std::move(**got) : outcome{};
    if (o.err) return std::unexpected(o.err);
    // Here the answer beat the cancel. Its value is dropped for an empty string, which DoLoop
    // takes as nothing newer and so ends its pass. After a time-out (which == 1) an answer that
    // got in first is still used.
    if (which == 0) return std::string();
    return std::move(o.value);
  }

 private:
  const base::Duration requestTimeout;
};

}  // namespace

ConfigPollerConfig configPollerConfigWithDefaults(ConfigPollerConfig cfg) {
  auto orDefault = [](base::Duration& d, base::Duration def) {
    if (d <= base::Duration{}) d = def;
  };
  orDefault(cfg.HTTPRedialPeriod, 10s);
  orDefault(cfg.HTTPRetryDelay, 10s);
  orDefault(cfg.HTTPMaxWait, 5s);
  orDefault(cfg.CccpMaxWait, 3s);
  orDefault(cfg.CccpPollPeriod, 2500ms);
  return cfg;
}

std::shared_ptr<cccpConfigFetcher> newCccpConfigFetcher(base::Duration requestTimeout) {
  return std::make_shared<memdCccpConfigFetcher>(requestTimeout);
}

// ---- cccpConfigController

cccpConfigController::cccpConfigController(dispatcher* muxer_, configManagementComponent* cfgMgr_,
                                           base::Duration pollPeriod, std::shared_ptr<cccpConfigFetcher> fetcher,
                                           std::function<bool(const base::Error&)> fallbackFn)
    : muxer(muxer_),
      cfgMgr(cfgMgr_),
      confCccpPollPeriod(pollPeriod),
      cccpFetcher(std::move(fetcher)),
      isFallbackErrorFn(std::move(fallbackFn)) {}

// A pass asks nodes in turn until one gives a usable answer, then waits for the poll period. The
// snapshot is taken anew for each pass, so a changed set of pipelines counts from the next pass
// on.
base::Error cccpConfigController::DoLoop() {
  const memdClientSignal stop = stopSignal();
  // Lives as long as the loop, so each pass begins after the node asked last.
  int startIdx = -1;
  thread_local std::minstd_rand rng{std::random_device{}()};
  while (true) {
    base::Result<pipelineSnapshot> snapshot = muxer->PipelineSnapshot();
    if (!snapshot) {
      LogDebugf("CCCP poller: the multiplexer is gone ({}); stopping", snapshot.error());
      return {};
    }
    const int n = snapshot->NumPipelines();
    if (n == 0) return errNoCCCPHosts;
    // The first pass starts at a random index from 0 to n - 1, which tends to spread clients that
    // start together over the nodes.
    if (startIdx < 0 || startIdx > n) startIdx = std::uniform_int_distribution<int>(0, n - 1)(rng);

    int skipped = 0;
    int visited = 0;
    bool cancelled = false;
    base::Error fallbackErr;
    std::shared_ptr<const cfgBucket> found;
    const int offset = startIdx;
    snapshot->Iterate(offset, [&](const std::shared_ptr<memdPipeline>& pipeline) {
      // Advances before the request, whatever its outcome. With n = 3 and offset = 1 the first
      // visit sets 2 and the second 0, so a pass that ends at its first node makes the next one
      // start at 2.
      startIdx = (offset + 1 + visited++) % n;
      if (pipeline->SupportsFeature(memd::FeatureClustermapChangeNotificationBrief)) {
        ++skipped;  // the node announces its changes itself
        return false;
      }
      // Read again for each node asked, because a newer configuration may arrive by another route
      // during the pass.
      const configManagementComponent::revision rev = cfgMgr->CurrentRev();
      base::Result<std::string> value = cccpFetcher->GetClusterConfig(pipeline, rev.revID, rev.revEpoch, stop);
      if (!value) {
        base::Error err = value.error();
        if (base::Is(err, ErrTimeout)) {
          // The client's own failure (a dial error, say) tells more than the time-out.
          for (const auto& client : pipeline->Clients()) {
            if (base::Error clientErr = client->Error()) {
              err = clientErr;
              break;
            }
          }
        }
        // Runs after the swap above, so the predicate sees the client's own error in place of the
        // time-out. The error is only kept for now: a later node that answers clears it, and the
        // loop ends with it if none does.
        if (isFallbackErrorFn && isFallbackErrorFn(err)) {
          fallbackErr = err;
          return false;
        }
        // Ends the pass without touching fetchErr, so a stop does not show up in Error() as a
        // failed fetch.
        if (base::Is(err, ErrRequestCanceled) || base::Is(err, ErrShutdown)) {
          cancelled = true;
          return true;
        }
        setFetchErr(err);
        return false;
      }
      // Even an empty answer shows that a node serves the request, so a fallback error from an
      // earlier node in this pass no longer counts.
      fallbackErr = {};
      setFetchErr({});
      if (value->empty()) return true;  // nothing newer than what we have
      base::Result<std::string> host = hostFromHostPort(withoutScheme(pipeline->Address()));
      if (!host) return false;
      base::Result<std::shared_ptr<const cfgBucket>> cfg = parseConfig(*value, *host);
      // A document that does not parse does not end the pass; the next node is asked instead.
      if (!cfg) return false;
      found = std::move(*cfg);
      return true;
    });

    if (fallbackErr) return fallbackErr;
    // When skipped equals n, the nodes announce their own changes and the pass sent no request;
    // just the wait below remains.
    if (skipped != n && found) {
      cfgMgr->OnNewConfig(std::move(found));
    } else if (!cancelled && skipped != n) {
      LogDebugf("CCCP poller: no newer configuration this pass");
    }
    // The empty error tells the caller that the loop was stopped, not that it failed.
    if (waitOrStopped(stop, confCccpPollPeriod)) return {};
  }
}

base::Error cccpConfigController::Error() const {
  std::lock_guard g(errLock);
  return fetchErr;
}

// A loop that is still running keeps the signal it copied at its start, so a Stop after this call
// reaches only the next run.
void cccpConfigController::Reset() {
  std::lock_guard g(sigLock);
  looperStopSig = memdClientSignal::New();
}

// The returned copy shares its state with looperStopSig, so closing it wakes the loop. sigLock is
// already released by then.
void cccpConfigController::Stop() { stopSignal().Close(); }

memdClientSignal cccpConfigController::stopSignal() const {
  std::lock_guard g(sigLock);
  return looperStopSig;
}

void cccpConfigController::setFetchErr(base::Error err) {
  std::lock_guard g(errLock);
  fetchErr = std::move(err);
}

// ---- baseHTTPConfigController

baseHTTPConfigController::baseHTTPConfigController(std::string bucket, const ConfigPollerConfig& props,
                                                   std::shared_ptr<configStreamOpener> component,
                                                   configManager* mgr, endpointFn callback)
    : cfgMgr(mgr),
      confHTTPRetryDelay(props.HTTPRetryDelay),
      confHTTPRedialPeriod(props.HTTPRedialPeriod),
      confHTTPMaxWait(props.HTTPMaxWait),
      httpComponent(std::move(component)),
      bucketName(std::move(bucket)),
      endpointCallback(std::move(callback)) {}

// An iteration runs until the callback returns an empty endpoint. With two nodes that both refuse,
// the third call returns empty, the loop waits HTTPRetryDelay, and iteration 2 begins.
void baseHTTPConfigController::DoLoop() {
  const memdClientSignal stop = stopSignal();
  // Starts at 1 because seedConfigController holds 0 as its last iteration; a first call with 0
  // would get no endpoint.
  uint64_t iterNum = 1;
  bool iterSawConfig = false;
  while (!isClosed(stop)) {
    const std::string endpoint = endpointCallback(iterNum);
    if (endpoint.empty()) {
      // An iteration that delivered a configuration is followed by the next one at once, so a
      // stream ended by the redial is reopened without the delay.
      if (!iterSawConfig && waitOrStopped(stop, confHTTPRetryDelay)) return;
      ++iterNum;
      iterSawConfig = false;
      continue;
    }
    std::optional<configStreamResponse> resp = openStream(endpoint);
    // fetchErr is already set; the next endpoint is tried without a wait.
    if (!resp) continue;
    if (readStream(endpoint, *resp, stop)) iterSawConfig = true;
  }
}

std::optional<configStreamResponse> baseHTTPConfigController::openStream(const std::string& endpoint) {
  for (const char* kind : {"bs", "bucketsStreaming"}) {
    const std::string path = std::string("/pools/default/") + kind + "/" + base::PathEscape(bucketName);
    // The deadline is computed per path, so with 5 s a 404 on the first path can stretch the whole
    // open to nearly 10 s.
    base::Result<configStreamResponse> resp =
        httpComponent->OpenConfigStream(endpoint, path, base::Timer::Due(confHTTPMaxWait));
    if (!resp) {
      setFetchErr(resp.error());
      return std::nullopt;
    }
    if (resp->StatusCode == 200) {
      setFetchErr({});
      return std::move(*resp);
    }
    if (resp->Body) (void)resp->Body->Close();
    // Older cluster managers know only the second path.
    if (resp->StatusCode == 404 && std::string_view(kind) == "bs") continue;
    // A 404 that gets here came from the second path, and is reported like a 401.
    setFetchErr(resp->StatusCode == 401 || resp->StatusCode == 404 ? errAuthenticationFailure : errCliInternalError);
    return std::nullopt;
  }
  return std::nullopt;
}

// Reads on the calling thread while a second thread watches for the redial period and the stop.
// That thread refers to locals of this call and to resp, so it must be joined before the function
// returns.
bool baseHTTPConfigController::readStream(const std::string& endpoint, configStreamResponse& resp,
                                          const memdClientSignal& stop) {
  if (!resp.Body) return false;
  base::ReadCloser& body = *resp.Body;
  std::atomic<bool> closedByRedial{false};
  const memdClientSignal streamDone = memdClientSignal::New();
  // The redial: a stream lives at most confHTTPRedialPeriod, and a stop ends it at once.
  std::thread redial([&, stop, streamDone] {
    std::shared_ptr<poolTimer> timer = AcquireTimer(confHTTPRedialPeriod);
    auto fired = base::Select(base::Context::Background(), base::RecvCase(stop), base::RecvCase(timer->C()),
                              base::RecvCase(streamDone));
    const int which = fired ? static_cast<int>(fired->index()) : 0;
    ReleaseTimer(std::move(timer), which == 1);
    if (which == 2) return;
    // Set before the abort, so that the read error the abort causes finds the flag true and is not
    // logged as an unexpected end.
    closedByRedial.store(true);
    if (resp.Abort) resp.Abort();
  });

  const std::string sourceHost = hostnameFromURI(endpoint);
  bool delivered = false;
  jsonValueSplitter splitter;
  std::array<char, 16 * 1024> buf;
  while (true) {
    base::ReadResult r = body.Read(buf);
    // Fed before r.err is looked at, so bytes that came along with the end of the stream still
    // count. One read may complete several values or none.
    base::Result<std::vector<std::string>> values = splitter.Feed(std::string_view(buf.data(), r.n));
    bool parseFailed = !values;
    if (values) {
      for (const std::string& value : *values) {
        base::Result<std::shared_ptr<const cfgBucket>> cfg = parseConfig(value, sourceHost);
        if (!cfg) {
          LogDebugf("HTTP poller: a configuration from {} did not parse: {}", endpoint, cfg.error());
          parseFailed = true;
          break;
        }
        cfgMgr->onNewConfig(std::move(*cfg));
        // Stays true if a later value fails to parse, so the iteration still counts as one that
        // saw a configuration.
        delivered = true;
      }
    }
    if (parseFailed) break;
    if (r.err) {
      if (!closedByRedial.load()) {
        LogDebugf("HTTP poller: the stream from {} ended: {}", endpoint, r.err);
      }
      break;
    }
  }
  // Wakes the redial thread; without it the join would last until the redial period ran out or a
  // stop came.
  streamDone.Close();
  redial.join();
  (void)body.Close();
  return delivered;
}

base::Error baseHTTPConfigController::Error() const {
  std::lock_guard g(errLock);
  return fetchErr;
}

void baseHTTPConfigController::Reset() {
  std::lock_guard g(sigLock);
  looperStopSig = memdClientSignal::New();
}

void baseHTTPConfigController::Stop() { stopSignal().Close(); }

memdClientSignal baseHTTPConfigController::stopSignal() const {
  std::lock_guard g(sigLock);
  return looperStopSig;
}

void baseHTTPConfigController::setFetchErr(base::Error err) {
  std::lock_guard g(errLock);
  fetchErr = std::move(err);
}

// ---- httpConfigController

httpConfigController::httpConfigController(std::string bucketName, const ConfigPollerConfig& props,
                                           std::shared_ptr<configStreamOpener> httpComponent, configManager* cfgMgr,
                                           std::shared_ptr<mgmtEndpointSource> mux)
    : muxer(std::move(mux)),
      loop(std::move(bucketName), props, std::move(httpComponent), cfgMgr,
           [this](uint64_t iterNum) { return GetEndpoint(iterNum); }) {}

bool httpConfigController::CanPoll() const {
  std::optional<std::vector<std::string>> eps = muxer->MgmtEndpointAddresses();
  return eps && !eps->empty();
}

// Scans the current list from its start on each call. With [a, b], iteration 1 gives a, then b,
// then empty; iteration 2 gives a again because its stored 1 is below 2. A node that joins the
// list in the middle of an iteration can still be picked in it.
std::string httpConfigController::GetEndpoint(uint64_t iterNum) {
  std::optional<std::vector<std::string>> eps = muxer->MgmtEndpointAddresses();
  if (!eps) return {};
  for (const std::string& address : *eps) {
    auto [it, fresh] = seenNodes.try_emplace(address, iterNum);
    if (fresh) return address;
    if (it->second < iterNum) {
      it->second = iterNum;
      return address;
    }
  }
  return {};
}

// ---- seedConfigController

seedConfigController::seedConfigController(std::string seedAddress, std::string bucketName,
                                           const ConfigPollerConfig& props,
                                           std::shared_ptr<configStreamOpener> httpComponent, configManager* cfgMgr)
    : seed(std::move(seedAddress)),
      loop(std::move(bucketName), props, std::move(httpComponent), cfgMgr,
           [this](uint64_t n) { return GetEndpoint(n); }) {}

// The second call with the same n returns empty, which ends the iteration after one try.
std::string seedConfigController::GetEndpoint(uint64_t n) {
  if (n == iterNum) return {};
  iterNum = n;
  return seed;
}

void seedConfigController::Run() {
  loop.DoLoop();
  stoppedSig.Close();
}

// Blocks until Run has closed stoppedSig, so it must not be called on the thread that is in Run,
// and would not return if Run were never started.
void seedConfigController::Stop() {
  loop.Stop();
  (void)stoppedSig.Receive(base::Context::Background());
}

}  // namespace quillon
