// Dialing and bootstrapping key-value connections: the dialer component hands a pipeline a
// connection client that is connected, has negotiated its HELLO features, stored the server's
// error map, authenticated, selected the bucket and passed the first cluster configuration on.
//
// A dial: wait out the address's backoff after a recent failure (cancellable), connect within the
// connect timeout (TLS unless the endpoint is a seed node and NoTLSSeedNode is set), then
// bootstrap over the new connection client under one deadline that bounds the connect and every
// bootstrap request. The bootstrap pipelines its requests (HELLO, GET_ERROR_MAP, SASL_LIST_MECHS,
// SASL_AUTH, then SELECT_BUCKET and GET_CLUSTER_CONFIG as soon as authentication allows, which
// for SCRAM is right behind SASL_STEP) and reads the answers afterwards in that order, each from
// a single-slot queue, so an early answer is never lost and the read thread never waits. On any
// failure after the connection client exists, it is closed, the address's failure time recorded
// (not for a forced reconnect) and the bootstrap-failure handlers told; a cancelled wait or
// connect records nothing.
//
// Every bootstrap request completes exactly once, by its answer, its deadline timer (a
// TimeoutError around ErrAmbiguousTimeout), the cancel signal or the connection's failure.
// Deadlines are timers on base's timer thread and cancellation is a callback on the cancel
// context; the only threads started are one continuation per authentication attempt (it writes
// the bucket and configuration requests once authentication allows) and one per fetched
// configuration, which hands it to the configuration manager.
//
// Until a configuration with a revision other than -1 has been applied (OnNewRouteConfig), every
// bootstrap asks for one; a server without configurations makes the dialer tell the
// CCCP-unsupported handlers with ErrUnsupportedOperation, and the dial still succeeds.
// ResetConfig starts asking again.
//
// Thread safety: every public method may be called from any thread; SlowDialMemdClient blocks its
// caller until the connection is ready or failed. The dialer's locks are each held for one map
// access or to copy a list; handlers are called with no lock held. Lifetime: the configuration
// manager, error-map component, tracer, orphan logger and telemetry are borrowed and must outlive
// the dialer; its destructor unregisters it and waits for the configuration tasks it started.
// Handlers are compared by identity and must outlive their registration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quillon/core/auth_provider.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/kv/circuitbreaker.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/sasl.h"
#include "quillon/memd/features.h"
#include "quillon/topology/config.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

using bootstrapClock = std::chrono::steady_clock;
using bootstrapDeadline = bootstrapClock::time_point;

// DCP connections only; no agent of this program asks for them.
enum class MaxSnapshotMarkerVersion { V2_0 = 0, V2_2 = 1 };

struct memdBootstrapDCPProps {
  bool disableBufferAcknowledgement = false;
  bool useOSOBackfill = false;
  bool useStreamID = false;
  bool useChangeStreams = false;
  bool useExpiryOpcode = false;
  std::string backfillOrderStr{};
  std::string priorityStr{};
  std::string streamName{};
  uint32_t openFlags = 0;
  int bufferSize = 0;
  MaxSnapshotMarkerVersion maxMarkerVersion = MaxSnapshotMarkerVersion::V2_0;
};

struct memdClientDialerProps {
  base::Duration KVConnectTimeout{};   // one dial plus its bootstrap
  base::Duration ServerWaitTimeout{};  // least time between a failure to an address and the next dial
  std::string ClientID{};
  int CompressionMinSize = 0;
  double CompressionMinRatio = 0;
  bool DisableDecompression = false;
  bool NoTLSSeedNode = false;
  std::size_t ConnBufSize = 0;  // 0: the read buffer's default
  std::optional<memdBootstrapDCPProps> DCPBootstrapProps{};
  int DCPQueueSize = 0;
};

struct helloProps {
  bool MutationTokensEnabled = false;
  bool CollectionsEnabled = false;
  bool CompressionEnabled = false;
  bool DurationsEnabled = false;
  bool OutOfOrderEnabled = false;
  bool JSONFeatureEnabled = false;
  bool XErrorFeatureEnabled = false;
  bool SyncReplicationEnabled = false;
  bool PITRFeatureEnabled = false;
  bool ResourceUnitsEnabled = false;
  bool ClusterMapNotificationsEnabled = false;
};

struct bootstrapProps {
  std::string Bucket{};     // empty for a cluster-level agent
  std::string UserAgent{};  // appended to the client-info text
  errMapComponent* ErrMapManager = nullptr;
  helloProps HelloProps{};
};

class memdBoostrapFailHandler {
 public:
  virtual ~memdBoostrapFailHandler() = default;
  virtual void onBootstrapFail(const base::Error& err) = 0;
};

class memdBoostrapCCCPUnsupportedHandler {
 public:
  virtual ~memdBoostrapCCCPUnsupportedHandler() = default;
  virtual void onCCCPUnsupported(const base::Error& err) = 0;
};

// The HELLO features to ask for, in the order the server is asked: 11 to 23 entries (compression
// asks for two), no gaps.
std::vector<memd::HelloFeature> helloFeatures(const helloProps& props);

// The features of a HELLO answer: consecutive 16-bit big-endian numbers. An odd length is a
// protocol error (it wraps ErrProtocol's twin): an answer that breaks its own format is not
// half-trusted.
base::Result<std::vector<memd::HelloFeature>> parseHelloFeatures(std::string_view value);

// The connection client as the bootstrap sees it.
class bootstrapableClient {
 public:
  virtual ~bootstrapableClient() = default;
  virtual std::string Address() const = 0;
  virtual std::string ConnID() const = 0;
  virtual void Features(const std::vector<memd::HelloFeature>& features) = 0;
  virtual base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) = 0;
  virtual bool SupportsFeature(memd::HelloFeature feature) const = 0;
  virtual std::string loggerID() const = 0;
  // The standard connection client behind this one, or null; two DCP steps need it.
  virtual memdClient* standardClient() { return nullptr; }
};

// bootstrapableClient over a memdClient.
class memdClientBootstrapable final : public bootstrapableClient {
 public:
  explicit memdClientBootstrapable(std::shared_ptr<memdClient> client) : client_(std::move(client)) {}
  std::string Address() const override { return client_->Address(); }
  std::string ConnID() const override { return client_->ConnID(); }
  void Features(const std::vector<memd::HelloFeature>& features) override { client_->Features(features); }
  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) override { return client_->SendRequest(req); }
  bool SupportsFeature(memd::HelloFeature feature) const override { return client_->SupportsFeature(feature); }
  std::string loggerID() const override { return client_->loggerID(); }
  memdClient* standardClient() override { return client_.get(); }

 private:
  std::shared_ptr<memdClient> client_;
};

struct ExecHelloResponse {
  std::vector<memd::HelloFeature> SrvFeatures{};
  base::Error Err{};
};
struct errorMapResponse {
  base::Error Err{};
  std::string Bytes{};
};
struct SaslListMechsCompleted {
  base::Error Err{};
  std::vector<AuthMechanism> Mechs{};
};
struct getConfigResponse {
  base::Error Err{};
  std::shared_ptr<const cfgBucket> Config{};
};

// One bootstrap operation, one request on the connection client: magic 0x80, the fail-fast
// strategy, the bootstrap deadline and the cancel signal. Each Exec returns a dispatch error at
// once when the client refuses the request; its queue (capacity 1) then never receives anything.
// Otherwise exactly one result arrives. The client must outlive every request sent through it.
class memdBootstrapClient : public AuthClient {
 public:
  memdBootstrapClient(bootstrapableClient& client, base::Context cancelSig)
      : client_(client), cancelSig_(std::move(cancelSig)) {}

  std::string Address() override { return client_.Address(); }
  std::string ConnID() const { return client_.ConnID(); }
  std::string LoggerID() const { return client_.loggerID(); }
  void Features(const std::vector<memd::HelloFeature>& features) { client_.Features(features); }
  bool SupportsFeature(memd::HelloFeature feature) override { return client_.SupportsFeature(feature); }
  bootstrapableClient& client() { return client_; }

  base::Result<base::Channel<ExecHelloResponse>> ExecHello(const std::string& clientInfo,
                                                          const std::vector<memd::HelloFeature>& features,
                                                          bootstrapDeadline deadline);
  base::Result<base::Channel<errorMapResponse>> ExecGetErrorMap(uint16_t version, bootstrapDeadline deadline);
  // The answer split at every single blank (empty pieces kept).
  base::Error SaslListMechs(AuthDeadline deadline, SaslListMechsCallback cb) override;
  base::Error SaslAuth(std::string key, std::string value, AuthDeadline deadline, SaslAnswerCallback cb) override;
  base::Error SaslStep(std::string key, std::string value, AuthDeadline deadline, SaslAnswerCallback cb) override;
  // None on success; "not found" becomes ErrBucketNotFound.
  base::Result<base::Channel<base::Error>> ExecSelectBucket(const std::string& bucket, bootstrapDeadline deadline);
  // The configuration parsed with the connection's remote host in place of "$HOST".
  base::Result<base::Channel<getConfigResponse>> ExecGetConfig(bootstrapDeadline deadline);

  // Sends req with its callback wrapped so that the request's deadline timer and cancel watcher
  // end with it: at the deadline the request is completed with a TimeoutError (at once when the
  // deadline has passed), on the cancel signal with ErrRequestCanceled; the watcher (a callback on
  // the cancel context, run by whoever cancels it) returns only after the callback ran. That
  // relies on the post-completion handler never taking a bootstrap request over: with the
  // fail-fast strategy there is nothing to retry.
  base::Error doBootstrapRequest(const std::shared_ptr<memdQRequest>& req, bootstrapDeadline deadline);

  using answerCallback = std::function<void(const memdQResponse* resp, const base::Error& err)>;
  // One request of the bootstrap's kind.
  base::Error send(memd::CmdCode cmd, std::string key, std::string value, std::string extras,
                   bootstrapDeadline deadline, answerCallback cb);

 private:
  base::Error sendSasl(memd::CmdCode cmd, std::string key, std::string value, AuthDeadline deadline,
                       SaslAnswerCallback cb);

  bootstrapableClient& client_;
  base::Context cancelSig_;
};

// The DCP steps after a normal bootstrap, one request at a time.
class dcpBootstrapClient {
 public:
  explicit dcpBootstrapClient(memdBootstrapClient& inner) : inner_(inner) {}
  base::Error ExecOpenDcpConsumer(const std::string& streamName, uint32_t openFlags, bootstrapDeadline deadline);
  base::Error ExecEnableDcpNoop(base::Duration period, bootstrapDeadline deadline);
  base::Error ExecEnableDcpClientEnd(bootstrapDeadline deadline);
  base::Error ExecEnableDcpBufferAck(int bufferSize, bootstrapDeadline deadline);
  base::Error ExecSetMaxMarkerVersion(bootstrapDeadline deadline);
  base::Error ExecDcpControl(const std::string& key, const std::string& value, bootstrapDeadline deadline);
  // The raw configuration the server answers.
  base::Result<std::string> ExecGetClusterConfig(bootstrapDeadline deadline);

 private:
  // One request, waiting for its answer value and error.
  base::Result<std::string> sendRequest(memd::CmdCode cmd, std::string key, std::string value, std::string extras,
                                        bootstrapDeadline deadline);
  memdBootstrapClient& inner_;
};

// Returns the authentication provider of the moment, or an error (the multiplexer is closed).
using getAuthFunc = std::function<base::Result<std::shared_ptr<AuthProvider>>()>;

class memdClientDialerComponent final : public routeConfigWatcher {
 public:
  memdClientDialerComponent(const memdClientDialerProps& props, bootstrapProps bProps,
                            const CircuitBreakerConfig& breakerCfg, zombieLoggerComponent* zombieLogger,
                            tracerComponent* tracer, telemetryComponent* telemetry, configManager* cfgMgr);
  // Waits for the configurations being handed on (waitConfigTasks).
  ~memdClientDialerComponent() override;
  memdClientDialerComponent(const memdClientDialerComponent&) = delete;
  memdClientDialerComponent& operator=(const memdClientDialerComponent&) = delete;

  // Returns once every configuration handed on so far has reached the configuration manager's
  // watchers. The agent calls it when it closes, after closing the manager, so that no watcher
  // it is about to destroy is still being called.
  void waitConfigTasks();

  // A ready connection client to address, or the dial's error. cancelSig cancels the wait, the
  // connect and every bootstrap request. tlsConfig: null for plain TCP. authMechanisms in order
  // of preference; empty for none.
  base::Result<std::shared_ptr<memdClient>> SlowDialMemdClient(
      const base::Context& cancelSig, const routeEndpoint& address, std::shared_ptr<const dynTLSConfig> tlsConfig,
      const getAuthFunc& getAuth, const std::vector<AuthMechanism>& authMechanisms,
      postCompleteErrorHandler postCompleteHandler, serverRequestHandler serverReqHandler);

  void AddBootstrapFailHandler(memdBoostrapFailHandler* handler);
  // Removes the last registration of handler; nothing when it is not registered.
  void RemoveBootstrapFailHandler(memdBoostrapFailHandler* handler);
  void AddCCCPUnsupportedHandler(memdBoostrapCCCPUnsupportedHandler* handler);

  // A configuration of another revision than -1 stops the configuration requests.
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;
  // Configuration requests start again with the next bootstrap.
  void ResetConfig();

  // The last recorded failure of a dial to address.
  std::optional<bootstrapClock::time_point> lastServerFailure(const std::string& address) const;

 private:
  struct authStart;
  struct bootstrapTasks;

  base::Result<std::shared_ptr<memdClient>> dialMemdClient(const base::Context& cancelSig,
                                                           const routeEndpoint& address, bootstrapDeadline deadline,
                                                           postCompleteErrorHandler postCompleteHandler,
                                                           const dynTLSConfig* tlsConfig,
                                                           serverRequestHandler serverReqHandler);
  base::Error bootstrap(memdBootstrapClient& client, bootstrapDeadline deadline,
                        std::vector<AuthMechanism> authMechanisms, AuthProvider* auth, bootstrapTasks& tasks);
  base::Error dcpBootstrap(memdBootstrapClient& client, bootstrapDeadline deadline);
  std::optional<std::function<base::Result<authStart>()>> buildAuthHandler(memdBootstrapClient& client,
                                                                            AuthProvider* auth,
                                                                            bootstrapDeadline deadline,
                                                                            const AuthMechanism& mechanism);
  void failDial(const std::shared_ptr<memdClient>& client, const std::string& address, const base::Error& err);
  void recordServerFailure(const std::string& address);
  void tellCCCPUnsupported();
  void handOnConfig(std::shared_ptr<const cfgBucket> cfg);

  base::Duration kvConnectTimeout;
  base::Duration serverWaitTimeout;
  std::string clientID;
  CircuitBreakerConfig breakerCfg;
  int compressionMinSize;
  double compressionMinRatio;
  bool disableDecompression;
  std::size_t connBufSize;
  mutable std::mutex serverFailuresLock;  // guards serverFailures
  std::map<std::string, bootstrapClock::time_point> serverFailures;
  tracerComponent* tracer;
  zombieLoggerComponent* zombieLogger;
  telemetryComponent* telemetry;
  bootstrapProps bootstrapProps_;
  std::mutex bootstrapFailHandlersLock;  // guards bootstrapFailHandlers
  std::vector<memdBoostrapFailHandler*> bootstrapFailHandlers;
  std::mutex cccpUnsupportedHandlersLock;  // guards cccpUnsupportedFailHandlers
  std::vector<memdBoostrapCCCPUnsupportedHandler*> cccpUnsupportedFailHandlers;
  std::atomic<uint32_t> configApplied{0};
  bool noTLSSeedNode;
  std::optional<memdBootstrapDCPProps> dcpBootstrapProps;
  int dcpQueueSize;
  configManager* cfgManager;

  std::mutex watchLock;  // guards watching; held while (un)registering with cfgManager
  bool watching = false;

  std::mutex configTasksLock;  // guards configTasks
  std::condition_variable configTasksDone;
  int configTasks = 0;
};

// The dialer, registered as a configuration watcher of cfgMgr.
std::unique_ptr<memdClientDialerComponent> newMemdClientDialerComponent(
    const memdClientDialerProps& props, bootstrapProps bProps, const CircuitBreakerConfig& breakerCfg,
    zombieLoggerComponent* zombieLogger, tracerComponent* tracer, telemetryComponent* telemetry,
    configManager* cfgMgr);

}  // namespace quillon
