// The configuration pollers: what keeps an agent's cluster map current between the documents that
// arrive by themselves.
//
// - The CCCP poller (cccpConfigController) asks one key-value node after another for the map with
//   GET_CLUSTER_CONFIG every poll period, over the multiplexer's pipelines, through the fetcher
//   that the configuration manager's refresh fetches share (newCccpConfigFetcher).
// - The HTTP poller (httpConfigController) holds a streaming GET on the cluster manager's bucket
//   stream ("bs", else "bucketsStreaming") of one management node after another and hands every
//   document the stream carries to the configuration manager.
// - The seed poller (seedConfigController) is the HTTP poller's loop bound to the one seed
//   address; it is the agent's whole poller controller in the plain-seed-node mode.
//
// The poller controller (poller_controller.h) runs and switches the first two through
// cccpConfigPoller and httpConfigPoller. Every poller loop runs on the thread that calls DoLoop
// and ends only through its stop signal (Stop) or, for the CCCP loop, the errors DoLoop names;
// Reset gives a fresh, open stop signal before the next run.
//
// Thread safety: Error, Reset, Stop and CanPoll may be called from any thread while DoLoop runs on
// another; one DoLoop runs at a time per poller; GetEndpoint is the loop's own. The fetcher may be
// used from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "quillon/core/errors.h"
#include "quillon/kv/config_manager.h"
#include "quillon/kv/memdclient.h"
#include "quillon/pollers/poller_config.h"
#include "quillon/topology/config_watcher.h"

namespace quillon {

class dispatcher;
class httpComponentInterface;
class httpMux;

// cfg with every zero or negative duration replaced by its default: HTTPRedialPeriod 10 s,
// HTTPRetryDelay 10 s, HTTPMaxWait 5 s, CccpMaxWait 3 s, CccpPollPeriod 2.5 s.
ConfigPollerConfig configPollerConfigWithDefaults(ConfigPollerConfig cfg);

// GET_CLUSTER_CONFIG with the fail-fast strategy, queued straight on the given pipeline, each
// bounded by requestTimeout (CccpMaxWait). Known-version extras (epoch, revision) are sent only
// above revision 0 and when every client of the pipeline has that feature.
std::shared_ptr<cccpConfigFetcher> newCccpConfigFetcher(base::Duration requestTimeout);

// A poller as the controller handles it.
class configPoller {
 public:
  virtual ~configPoller() = default;
  // The outcome of the last request: none after a success.
  virtual base::Error Error() const = 0;
  // A fresh, open stop signal for the next run.
  virtual void Reset() = 0;
  // Closes the current stop signal; the running loop ends soon after.
  virtual void Stop() = 0;
};

class cccpConfigPoller : public configPoller {
 public:
  // Runs until stopped. No error when stopped or when the multiplexer is shut down; else the error
  // that ended it: a fallback error, or errNoCCCPHosts (errors.h).
  virtual base::Error DoLoop() = 0;
};

class httpConfigPoller : public configPoller {
 public:
  // Runs until stopped.
  virtual void DoLoop() = 0;
  // The HTTP mux has a state with at least one management endpoint.
  virtual bool CanPoll() const = 0;
};

// The agent's poller controller: pollerController, or seedConfigController in the seed-node mode.
// Run goes on a thread of its own; Stop is called once, after Run was started, and returns after
// Run has.
class configPollerController {
 public:
  virtual ~configPollerController() = default;
  virtual void ForceHTTPPoller() = 0;
  virtual base::Error PollerError() const = 0;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

class cccpConfigController final : public cccpConfigPoller {
 public:
  // muxer and cfgMgr outlive the controller. isFallbackErrorFn: the controller's fallback test.
  cccpConfigController(dispatcher* muxer, configManagementComponent* cfgMgr, base::Duration confCccpPollPeriod,
                       std::shared_ptr<cccpConfigFetcher> cccpFetcher,
                       std::function<bool(const base::Error&)> isFallbackErrorFn);

  base::Error DoLoop() override;
  base::Error Error() const override;
  void Reset() override;
  void Stop() override;

 private:
  memdClientSignal stopSignal() const;
  void setFetchErr(base::Error err);

  dispatcher* const muxer;
  configManagementComponent* const cfgMgr;
  const base::Duration confCccpPollPeriod;
  const std::shared_ptr<cccpConfigFetcher> cccpFetcher;
  mutable std::mutex sigLock;  // guards looperStopSig
  memdClientSignal looperStopSig = memdClientSignal::New();
  base::Error fetchErr;
  mutable std::mutex errLock;  // guards fetchErr
  const std::function<bool(const base::Error&)> isFallbackErrorFn;
};

// A response of the management service as the streaming loop reads it.
struct configStreamResponse {
  int StatusCode = 0;
  std::unique_ptr<base::ReadCloser> Body;  // read and closed on the loop's thread
  // Ends a Read in progress (and fails every later one); may be called from any thread, more than
  // once. The redial and a stop end a stream through it.
  std::function<void()> Abort;
};

// The HTTP request path as the streaming loop needs it; the HTTP component offers it
// (configStreamOpenerOf adapts it), tests fake it.
class configStreamOpener {
 public:
  virtual ~configStreamOpener() = default;
  // GET path on the management endpoint (scheme, host and port), without waiting for a first
  // configuration, with a fresh random UUID as unique id. deadline bounds obtaining the response
  // (connect, send, headers) only, never the reading of the body. Any status is a response.
  virtual base::Result<configStreamResponse> OpenConfigStream(const std::string& endpoint, const std::string& path,
                                                              base::Timer::Clock::time_point deadline) = 0;
};

// component outlives the opener.
std::shared_ptr<configStreamOpener> configStreamOpenerOf(httpComponentInterface& component);

// The HTTP mux as the HTTP poller reads it.
class mgmtEndpointSource {
 public:
  virtual ~mgmtEndpointSource() = default;
  // The addresses of the current state's management endpoints in configuration order (TLS or plain
  // as the mux was built); none when the mux has no state.
  virtual std::optional<std::vector<std::string>> MgmtEndpointAddresses() const = 0;
};

// mux outlives the source.
std::shared_ptr<mgmtEndpointSource> mgmtEndpointSourceOf(httpMux& mux);

// The streaming loop shared by the HTTP and the seed poller. An open stream has a redial thread of
// its own, which aborts it after HTTPRedialPeriod or at once on Stop; a Stop while a stream is
// being opened takes effect once the open ends (within HTTPMaxWait). A stream value beyond
// jsonValueSplitter's limit (pollers_stream.h) ends that stream like a parse failure.
class baseHTTPConfigController {
 public:
  // The endpoint to stream from in that iteration; empty: none left.
  using endpointFn = std::function<std::string(uint64_t iterNum)>;

  // props has its defaults applied. cfgMgr outlives the controller.
  baseHTTPConfigController(std::string bucketName, const ConfigPollerConfig& props,
                           std::shared_ptr<configStreamOpener> httpComponent, configManager* cfgMgr,
                           endpointFn endpointCallback);

  void DoLoop();
  base::Error Error() const;
  void Reset();
  void Stop();

 private:
  // The stream of one endpoint, "bs" first; none on failure (fetchErr tells why).
  std::optional<configStreamResponse> openStream(const std::string& endpoint);
  // Reads JSON values off the body until it ends; true when one was delivered.
  bool readStream(const std::string& endpoint, configStreamResponse& resp, const memdClientSignal& stop);
  memdClientSignal stopSignal() const;
  void setFetchErr(base::Error err);

  configManager* const cfgMgr;
  const base::Duration confHTTPRetryDelay;
  const base::Duration confHTTPRedialPeriod;
  const base::Duration confHTTPMaxWait;
  const std::shared_ptr<configStreamOpener> httpComponent;
  const std::string bucketName;
  const endpointFn endpointCallback;
  mutable std::mutex sigLock;  // guards looperStopSig
  memdClientSignal looperStopSig = memdClientSignal::New();
  base::Error fetchErr;
  mutable std::mutex errLock;  // guards fetchErr
};

class httpConfigController final : public httpConfigPoller {
 public:
  httpConfigController(std::string bucketName, const ConfigPollerConfig& props,
                       std::shared_ptr<configStreamOpener> httpComponent, configManager* cfgMgr,
                       std::shared_ptr<mgmtEndpointSource> muxer);

  void DoLoop() override { loop.DoLoop(); }
  bool CanPoll() const override;
  base::Error Error() const override { return loop.Error(); }
  void Reset() override { loop.Reset(); }
  void Stop() override { loop.Stop(); }

  // The first management endpoint not yet picked in iteration n, in configuration order.
  std::string GetEndpoint(uint64_t iterNum);

 private:
  const std::shared_ptr<mgmtEndpointSource> muxer;
  std::map<std::string, uint64_t> seenNodes;  // address to the last iteration it was picked in; loop only
  baseHTTPConfigController loop;
};

class seedConfigController final : public configPollerController {
 public:
  // seed: the Address of the first seed HTTP endpoint, scheme included.
  seedConfigController(std::string seed, std::string bucketName, const ConfigPollerConfig& props,
                       std::shared_ptr<configStreamOpener> httpComponent, configManager* cfgMgr);

  // The seed once per iteration.
  std::string GetEndpoint(uint64_t iterNum);

  void ForceHTTPPoller() override {}
  base::Error PollerError() const override { return loop.Error(); }
  void Run() override;
  void Stop() override;

 private:
  const std::string seed;
  uint64_t iterNum = 0;  // last iteration handed out; loop only
  memdClientSignal stoppedSig = memdClientSignal::New();
  baseHTTPConfigController loop;
};

}  // namespace quillon
