/*
 * Opens a ready-to-use key-value connection: it waits out a recent failure of the server, connects
 * (with TLS where configured), and runs the bootstrap conversation before handing the client out.
 * The bootstrap client turns each request into a one-value channel or a callback, and the dialer
 * writes as many requests as it can before reading the first answer, to save round trips. One
 * absolute deadline, set just before connecting, bounds the connect and each bootstrap request,
 * and the caller's cancel signal ends them early. On failure the client is closed, its teardown is
 * awaited and the continuation threads are joined, because they refer to objects on the dialing
 * thread's stack. Dials share the failure times per address, the handler lists and the flag
 * telling whether a configuration is still wanted, which the configuration watcher sets and
 * ResetConfig clears.
 */
#include "quillon/kv/memdclient_dialer.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/timer.h"
#include "quillon/core/client_info.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/core/retry.h"
#include "quillon/kv/memdconn.h"
#include "quillon/memd/cmd.h"
#include "quillon/topology/config_hosts.h"

namespace quillon {

namespace {

// One strategy object serves all bootstrap requests. The local static is built on first use, and
// the language guarantees a single initialization even when several dials get here together.
const std::shared_ptr<const RetryStrategy>& bootstrapRetryStrategy() {
  static const std::shared_ptr<const RetryStrategy> strategy = std::make_shared<failFastRetryStrategy>();
  return strategy;
}

// For the debug log: the numeric codes with a space between them, so codes 1 and 10 give "[1 10]"
// and an empty list gives "[]".
std::string featureList(const std::vector<memd::HelloFeature>& features) {
  std::string out = "[";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}", static_cast<uint16_t>(features[i]));
  }
  return out + "]";
}

bool contains(const std::vector<AuthMechanism>& list, const AuthMechanism& mech) {
  return std::find(list.begin(), list.end(), mech) != list.end();
}

// Ends when the request's callback has begun; the cancel watcher waits for it.
struct requestWatch {
  // The watch is shared by the request's callback and the cancel watcher, which may run on
  // different threads, hence the lock around both fields.
  std::mutex mu;  // guards done and stopWatcher
  std::condition_variable cv;
  bool done = false;
  std::function<bool()> stopWatcher;

  // done is set before the notification, so a woken waiter finds its condition true. The stop
  // function is moved out and called without the lock, because a watcher inside waitDone needs mu
  // to return. Moving it out also means it is called here at most once.
  void markDone() {
    std::function<bool()> stop;
    {
      std::lock_guard l(mu);
      done = true;
      stop = std::move(stopWatcher);
    }
    cv.notify_all();
    if (stop) stop();
  }
  // The predicate covers a completion that came before the wait began as well as spurious wakeups.
  void waitDone() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return done; });
  }
  // Keeps stop unless the request is done already, in which case it is called at once.
  void setWatcher(std::function<bool()> stop) {
    {
      std::lock_guard l(mu);
      if (!done) {
        stopWatcher = std::move(stop);
        return;
      }
    }
    // Reached when the answer arrived between the send and this call. markDone found no stop
    // function then, so the cancel watcher has to be taken off the signal here.
    stop();
  }
};

}  // namespace

// ---- HELLO

std::vector<memd::HelloFeature> helloFeatures(const helloProps& props) {
  using namespace memd;
  // The order of this list is the order on the wire, since ExecHello encodes the list as it
  // stands. These six are asked for whatever the properties say, and so are the five appended
  // further down.
  std::vector<HelloFeature> f = {FeatureTLS,
                                 FeatureXattr,
                                 FeatureSelectBucket,
                                 FeatureDedupeNotMyVbucketClustermap,
                                 FeatureClusterMapKnownVersion,
                                 FeatureDuplex};
  if (props.XErrorFeatureEnabled) f.push_back(FeatureXerror);
  if (props.JSONFeatureEnabled) f.push_back(FeatureJSON);
  if (props.PITRFeatureEnabled) f.push_back(FeaturePITR);
  if (props.MutationTokensEnabled) f.push_back(FeatureSeqNo);
  // The two compression features are requested together or not at all.
  if (props.CompressionEnabled) f.insert(f.end(), {FeatureSnappy, FeatureSnappyEverywhere});
  if (props.DurationsEnabled) f.push_back(FeatureDurations);
  if (props.CollectionsEnabled) f.push_back(FeatureCollections);
  if (props.OutOfOrderEnabled) f.push_back(FeatureUnorderedExec);
  if (props.ClusterMapNotificationsEnabled) f.push_back(FeatureClustermapChangeNotificationBrief);
  f.insert(f.end(), {FeatureAltRequests, FeatureCreateAsDeleted, FeatureReplaceBodyWithXattr, FeaturePreserveExpiry,
                     FeatureSubdocReplicaRead});
  if (props.SyncReplicationEnabled) f.push_back(FeatureSyncReplication);
  if (props.ResourceUnitsEnabled) f.push_back(FeatureResourceUnits);
  return f;
}

// Reads the value as big-endian 16-bit codes, the reverse of what ExecHello writes. An empty value
// is a valid answer with no features, and a code this client does not know is kept as a number
// rather than refused.
base::Result<std::vector<memd::HelloFeature>> parseHelloFeatures(std::string_view value) {
  // An odd length would leave half a code at the end, and the loop below would read one byte past
  // the value.
  if (value.size() % 2 != 0) {
    return std::unexpected(wrapError(
        errProtocol, fmt::format("HELLO answer of {} bytes is not a list of 16-bit features", value.size())));
  }
  std::vector<memd::HelloFeature> out;
  out.reserve(value.size() / 2);
  for (std::size_t i = 0; i < value.size(); i += 2) {
    // The bytes go through uint8_t because plain char may be signed and would otherwise spread its
    // sign bit over the result. Bytes 0x01 and 0x2c give 1 << 8 | 44 = 300.
    const auto hi = static_cast<uint8_t>(value[i]);
    const auto lo = static_cast<uint8_t>(value[i + 1]);
    out.push_back(static_cast<memd::HelloFeature>(static_cast<uint16_t>(hi << 8 | lo)));
  }
  return out;
}

// ---- The bootstrap client

base::Error memdBootstrapClient::doBootstrapRequest(const std::shared_ptr<memdQRequest>& req,
                                                    bootstrapDeadline deadline) {
  // Shared, because the callback and the cancel watcher each hold it and either may outlast this
  // call.
  auto watch = std::make_shared<requestWatch>();
  // The wrapper must be in place before the send: the read thread can complete the request before
  // SendRequest returns. It takes over the original callback, which may be empty.
  req->Callback = [watch, cb = std::move(req->Callback)](const memdQResponse* resp, memdQRequest& r,
                                                          const base::Error& err) {
    watch->markDone();
    if (cb) cb(resp, r, err);
  };
  // No timer and no watcher exist yet at this point, so an error leaves nothing to undo. The
  // caller gets it as the return value and must not wait for an answer.
  if (base::Error err = client_.SendRequest(req)) return err;

  const auto start = bootstrapClock::now();
  std::weak_ptr<memdQRequest> weak = req;
  // The timer holds the request weakly, since the request holds the timer and a strong reference
  // would keep both alive. The deadline is absolute and common to the whole dial: a request sent 7
  // seconds into a 10 second limit has about 3 seconds left, and TimeObserved then reports those
  // 3, counted from start.
  req->SetTimer(base::Timer::At(deadline, [weak, start] {
    auto r = weak.lock();
    if (!r) return;
    auto [attempts, reasons] = r->Retries();
    const memdQRequestConnInfo info = r->ConnectionInfo();
    // The timeout is reported as ambiguous because the request was already written and the server
    // may have carried it out. If an answer completed the request first, this cancellation finds
    // it completed and changes nothing.
    r->cancelWithCallback(MakeError(TimeoutError{
        .InnerError = errAmbiguousTimeout,
        .OperationID = memd::Name(r->command),
        .Opaque = r->Identifier(),
        .TimeObserved = std::chrono::duration_cast<base::Duration>(bootstrapClock::now() - start),
        .RetryReasons = std::move(reasons),
        .RetryAttempts = attempts,
        .LastDispatchedTo = info.lastDispatchedTo,
        .LastDispatchedFrom = info.lastDispatchedFrom,
        .LastConnectionID = info.lastConnectionID,
        .Internal = {},
    }));
  }));

  // The watcher is set after the send, so the request may be done by now; setWatcher then drops it
  // at once. Waiting inside the watcher means it does not finish while the completion is still on
  // its way.
  watch->setWatcher(cancelSig_.AfterFunc([weak, watch] {
    if (auto r = weak.lock()) r->cancelWithCallback(errRequestCanceled);
    // Whoever completed the request calls the wrapper, which ends the watch before the
    // request's own callback runs.
    watch->waitDone();
  }));
  return {};
}

// Common path of the bootstrap and DCP requests. It returns as soon as the request is written; the
// answer reaches cb later on the connection's read thread, or on the thread that cancels the
// request or times it out. cb should therefore not block. A returned error means that no answer is
// to be waited for.
base::Error memdBootstrapClient::send(memd::CmdCode cmd, std::string key, std::string value, std::string extras,
                                      bootstrapDeadline deadline, answerCallback cb) {
  auto req = std::make_shared<memdQRequest>();
  req->magic = memd::CmdMagicReq;
  req->command = cmd;
  // The record keeps its own copies: the packet's views must outlive the request.
  req->key = memd::Bytes::Copy(key);
  req->value = memd::Bytes::Copy(value);
  req->extras = memd::Bytes::Copy(extras);
  req->RetryStrategy = bootstrapRetryStrategy();
  // Narrows the request callback to response and error. resp is null when the request ended
  // without a response, so callbacks look at err first or go through answerValue.
  req->Callback = [cb = std::move(cb)](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
    cb(resp, err);
  };
  return doBootstrapRequest(req, deadline);
}

namespace {

// Gives an empty view when there is no response or no packet, so callers need no null checks. The
// view points into the packet and is valid only as long as the response is, which is why results
// are copied or parsed inside the callback.
std::string_view answerValue(const memdQResponse* resp) {
  return resp != nullptr && resp->packet != nullptr ? resp->packet->value.view() : std::string_view{};
}

}  // namespace

// The returned channel delivers one answer, success or failure, and an error in place of the
// channel means the request was not sent. The client description travels as the key and the
// feature codes as the value.
base::Result<base::Channel<ExecHelloResponse>> memdBootstrapClient::ExecHello(
    const std::string& clientInfo, const std::vector<memd::HelloFeature>& features, bootstrapDeadline deadline) {
  std::string value;
  value.reserve(features.size() * 2);
  for (memd::HelloFeature f : features) {
    const auto n = static_cast<uint16_t>(f);
    // High byte first: code 300 is written as 0x01 0x2c. The list takes two bytes per feature,
    // which is what the reserve above allows for.
    value += static_cast<char>(n >> 8);
    value += static_cast<char>(n & 0xff);
  }
  auto q = base::Channel<ExecHelloResponse>::New(1);
  base::Error err = send(memd::CmdHello, clientInfo, std::move(value), {}, deadline,
                         [q](const memdQResponse* resp, const base::Error& answerErr) {
                           ExecHelloResponse out;
                           // An answer that arrived but cannot be parsed ends up in Err just like
                           // a failed request, so the reader has one place to look.
                           if (answerErr) {
                             out.Err = answerErr;
                           } else if (auto parsed = parseHelloFeatures(answerValue(resp))) {
                             out.SrvFeatures = *std::move(parsed);
                           } else {
                             out.Err = parsed.error();
                           }
                           // Room for the callback's one answer (capacity 1).
                           (void)q.TrySend(std::move(out));
                         });
  if (err) return std::unexpected(err);
  return q;
}

// Asks for the error map in the given format version and delivers its raw text; parsing is left to
// whoever stores it.
base::Result<base::Channel<errorMapResponse>> memdBootstrapClient::ExecGetErrorMap(uint16_t version,
                                                                                  bootstrapDeadline deadline) {
  // Built from a list of two characters, so a zero byte is kept: version 2 becomes 0x00 0x02,
  // where a conversion from a C string would stop at the first byte.
  std::string value = {static_cast<char>(version >> 8), static_cast<char>(version & 0xff)};
  auto q = base::Channel<errorMapResponse>::New(1);
  base::Error err = send(memd::CmdGetErrorMap, {}, std::move(value), {}, deadline,
                         [q](const memdQResponse* resp, const base::Error& answerErr) {
                           errorMapResponse out{.Err = answerErr};
                           // Copied, because the reader takes the value from the channel after the
                           // response may have gone.
                           if (!answerErr) out.Bytes = std::string(answerValue(resp));
                           // Room for the callback's one answer (capacity 1).
                           (void)q.TrySend(std::move(out));
                         });
  if (err) return std::unexpected(err);
  return q;
}

// Hands cb the server's mechanism names, or an empty list with the error. A successful but empty
// answer gives a list holding one empty name, because the text after the last space is added
// unconditionally.
base::Error memdBootstrapClient::SaslListMechs(AuthDeadline deadline, SaslListMechsCallback cb) {
  return send(memd::CmdSASLListMechs, {}, {}, {}, deadline,
              [cb = std::move(cb)](const memdQResponse* resp, const base::Error& err) {
                std::vector<AuthMechanism> mechs;
                if (!err) {
                  const std::string_view text = answerValue(resp);
                  std::size_t from = 0;
                  // Splits at single spaces. For "PLAIN SCRAM-SHA1" the first space is at 5, so
                  // "PLAIN" is taken and from becomes 6; the next search finds nothing and the
                  // remainder is added after the loop.
                  for (std::size_t at; (at = text.find(' ', from)) != std::string_view::npos; from = at + 1) {
                    mechs.emplace_back(text.substr(from, at - from));
                  }
                  mechs.emplace_back(text.substr(from));
                }
                cb(std::move(mechs), err);
              });
}

// The view given to cb is valid during the call only, so an authentication step that needs the
// server's data later must copy it. On a failure without a response the view is empty.
base::Error memdBootstrapClient::sendSasl(memd::CmdCode cmd, std::string key, std::string value,
                                          AuthDeadline deadline, SaslAnswerCallback cb) {
  return send(cmd, std::move(key), std::move(value), {}, deadline,
              [cb = std::move(cb)](const memdQResponse* resp, const base::Error& err) { cb(answerValue(resp), err); });
}

base::Error memdBootstrapClient::SaslAuth(std::string key, std::string value, AuthDeadline deadline,
                                          SaslAnswerCallback cb) {
  return sendSasl(memd::CmdSASLAuth, std::move(key), std::move(value), deadline, std::move(cb));
}

base::Error memdBootstrapClient::SaslStep(std::string key, std::string value, AuthDeadline deadline,
                                          SaslAnswerCallback cb) {
  return sendSasl(memd::CmdSASLStep, std::move(key), std::move(value), deadline, std::move(cb));
}

// An empty error in the channel means the bucket is selected. For this command the server's
// not-found status means the bucket, so it is turned into errBucketNotFound; other errors pass
// through unchanged.
base::Result<base::Channel<base::Error>> memdBootstrapClient::ExecSelectBucket(const std::string& bucket,
                                                                              bootstrapDeadline deadline) {
  auto q = base::Channel<base::Error>::New(1);
  base::Error err =
      send(memd::CmdSelectBucket, bucket, {}, {}, deadline, [q](const memdQResponse*, const base::Error& answerErr) {
        // Room for the callback's one answer (capacity 1).
        (void)q.TrySend(base::Is(answerErr, ErrDocumentNotFound) ? errBucketNotFound : answerErr);
      });
  if (err) return std::unexpected(err);
  return q;
}

// Parsing happens in the callback, so the channel carries a finished configuration or an error.
base::Result<base::Channel<getConfigResponse>> memdBootstrapClient::ExecGetConfig(bootstrapDeadline deadline) {
  auto q = base::Channel<getConfigResponse>::New(1);
  // The address is captured by value because the callback runs after this function has returned.
  base::Error err = send(memd::CmdGetClusterConfig, {}, {}, {}, deadline,
                         [q, remote = client_.Address()](const memdQResponse* resp, const base::Error& answerErr) {
                           getConfigResponse out{.Err = answerErr};
                           if (!answerErr) {
                             // The host this connection reached is needed to parse the
                             // configuration, so an address that cannot be split ends the attempt
                             // before the answer is looked at.
                             auto host = hostFromHostPort(remote);
                             if (!host) {
                               LogExf(LogWarn, 0, "Boostrap client: Failed to parse source address. {}",
                                      host.error().Message());
                               out.Err = host.error();
                             } else if (auto cfg = parseConfig(answerValue(resp), *host)) {
                               out.Config = *std::move(cfg);
                             } else {
                               LogExf(LogWarn, 0, "Boostrap client: Failed to parse CCCP config. {}",
                                      cfg.error().Message());
                               out.Err = cfg.error();
                             }
                           }
                           // Room for the callback's one answer (capacity 1).
                           (void)q.TrySend(std::move(out));
                         });
  if (err) return std::unexpected(err);
  return q;
}

// ---- DCP

base::Result<std::string> dcpBootstrapClient::sendRequest(memd::CmdCode cmd, std::string key, std::string value,
                                                          std::string extras, bootstrapDeadline deadline) {
  // The blocking form of send: it turns the callback back into a return value. It must not run on
  // the connection's read thread, which is the one that delivers the answer it waits for.
  auto q = base::Channel<std::pair<std::string, base::Error>>::New(1);
  base::Error err = inner_.send(cmd, std::move(key), std::move(value), std::move(extras), deadline,
                                [q](const memdQResponse* resp, const base::Error& answerErr) {
                                  // Room for the callback's one answer (capacity 1).
                                  (void)q.TrySend({std::string(answerValue(resp)), answerErr});
                                });
  if (err) return std::unexpected(err);
  // The wait has no limit of its own because the request does: its deadline or the cancel signal
  // completes it and so fills the queue.
  auto got = q.Receive(base::Context::Background());
  // Every request completes exactly once, so the answer comes; the queue is never closed.
  if (!got || !*got) return std::unexpected(errCliInternalError);
  if ((*got)->second) return std::unexpected((*got)->second);
  return std::move((*got)->first);
}

// Sends the open request and waits for the server's consent. The extras are eight bytes, the first
// four left zero and the last four holding the flags.
base::Error dcpBootstrapClient::ExecOpenDcpConsumer(const std::string& streamName, uint32_t openFlags,
                                                    bootstrapDeadline deadline) {
  const uint32_t flags = (openFlags & ~uint32_t{3}) | 1;  // a producer, whatever else was asked
  std::string extras(8, '\0');
  // Writes the flags high byte first. With openFlags 6 the two low bits are cleared, giving 4,
  // then bit 0 is set, giving 5, and bytes 4 to 7 become 00 00 00 05.
  for (int i = 0; i < 4; ++i) extras[static_cast<std::size_t>(4 + i)] = static_cast<char>(flags >> (24 - 8 * i));
  auto got = sendRequest(memd::CmdDcpOpenConnection, streamName, {}, std::move(extras), deadline);
  return got ? base::Error{} : got.error();
}

// One setting per call, as a key and a text value. It waits for the answer, so settings take
// effect in the order of the calls.
base::Error dcpBootstrapClient::ExecDcpControl(const std::string& key, const std::string& value,
                                               bootstrapDeadline deadline) {
  auto got = sendRequest(memd::CmdDcpControl, key, value, {}, deadline);
  return got ? base::Error{} : got.error();
}

// The interval is sent only after the server accepted the feature itself. The period is cut to
// whole seconds: 1500 ms is sent as "1", and anything under a second as "0".
base::Error dcpBootstrapClient::ExecEnableDcpNoop(base::Duration period, bootstrapDeadline deadline) {
  if (base::Error err = ExecDcpControl("enable_noop", "true", deadline)) return err;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  return ExecDcpControl("set_noop_interval", std::to_string(seconds), deadline);
}

// The one setting the bootstrap can do without. An error from the server is recorded on the client
// as lack of support and not returned, so the connection stays usable.
base::Error dcpBootstrapClient::ExecEnableDcpClientEnd(bootstrapDeadline deadline) {
  memdClient* client = inner_.client().standardClient();
  if (client == nullptr) return errCliInternalError;
  if (ExecDcpControl("send_stream_end_on_client_close_stream", "true", deadline)) {
    client->SetStreamEndNotSupported();
  }
  return {};
}

// Turns on flow control: the server is told the buffer size, and the client is told after how many
// received bytes to acknowledge.
base::Error dcpBootstrapClient::ExecEnableDcpBufferAck(int bufferSize, bootstrapDeadline deadline) {
  memdClient* client = inner_.client().standardClient();
  if (client == nullptr) return errCliInternalError;
  // Acknowledging at half the buffer leaves the server room to go on sending while the
  // acknowledgement is under way: a size of 1000 gives 500. It is set before the request, so the
  // client is ready when the server starts counting.
  client->EnableDcpBufferAck(bufferSize / 2);
  return ExecDcpControl("connection_buffer_size", std::to_string(bufferSize), deadline);
}

base::Error dcpBootstrapClient::ExecSetMaxMarkerVersion(bootstrapDeadline deadline) {
  return ExecDcpControl("max_marker_version", "2.2", deadline);
}

// Returns the configuration as the server's raw text, unparsed, and blocks until it is there.
base::Result<std::string> dcpBootstrapClient::ExecGetClusterConfig(bootstrapDeadline deadline) {
  return sendRequest(memd::CmdGetClusterConfig, {}, {}, {}, deadline);
}

// ---- The dialer

// One authentication attempt under way: its completion (one error, none for success) and its
// continue queue (one boolean: whether the bucket and configuration requests may follow).
struct memdClientDialerComponent::authStart {
  base::Channel<base::Error> completed;
  base::Channel<bool> cont;
};

// The continuation threads of one bootstrap, joined once the connection client has been closed
// or handed out, so that none outlives the requests it waits for.
struct memdClientDialerComponent::bootstrapTasks {
  std::vector<std::thread> threads;
  // Safe to call again, since the list is cleared; joining an already joined thread would throw.
  void join() {
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  // Covers early returns: destroying a std::thread that is still joinable terminates the process.
  ~bootstrapTasks() { join(); }
};

memdClientDialerComponent::memdClientDialerComponent(const memdClientDialerProps& props, bootstrapProps bProps,
                                                     const CircuitBreakerConfig& breakerConfig,
                                                     zombieLoggerComponent* zombieLoggerComp,
                                                     tracerComponent* tracerComp, telemetryComponent* telemetryComp,
                                                     configManager* cfgMgr)
    : kvConnectTimeout(props.KVConnectTimeout),
      serverWaitTimeout(props.ServerWaitTimeout),
      clientID(props.ClientID),
      breakerCfg(breakerConfig),
      compressionMinSize(props.CompressionMinSize),
      compressionMinRatio(props.CompressionMinRatio),
      disableDecompression(props.DisableDecompression),
      connBufSize(props.ConnBufSize),
      tracer(tracerComp),
      zombieLogger(zombieLoggerComp),
      telemetry(telemetryComp),
      bootstrapProps_(std::move(bProps)),
      noTLSSeedNode(props.NoTLSSeedNode),
      dcpBootstrapProps(props.DCPBootstrapProps),
      dcpQueueSize(props.DCPQueueSize),
      cfgManager(cfgMgr) {
  // Without a configuration manager the dialer still works; fetched configurations are then
  // dropped in handOnConfig and configApplied stays as it was initialized.
  if (cfgManager != nullptr) {
    std::lock_guard l(watchLock);
    watching = true;
    cfgManager->AddConfigWatcher(this);
  }
}

// The order matters: the watcher is removed first so that the manager no longer points here, then
// the detached configuration threads are awaited, because they use this object's manager pointer,
// counter and lock.
memdClientDialerComponent::~memdClientDialerComponent() {
  {
    std::lock_guard l(watchLock);
    if (watching && cfgManager != nullptr) cfgManager->RemoveConfigWatcher(this);
    watching = false;
  }
  waitConfigTasks();
}

void memdClientDialerComponent::waitConfigTasks() {
  std::unique_lock l(configTasksLock);
  configTasksDone.wait(l, [this] { return configTasks == 0; });
}

std::unique_ptr<memdClientDialerComponent> newMemdClientDialerComponent(
    const memdClientDialerProps& props, bootstrapProps bProps, const CircuitBreakerConfig& breakerCfg,
    zombieLoggerComponent* zombieLogger, tracerComponent* tracer, telemetryComponent* telemetry,
    configManager* cfgMgr) {
  return std::make_unique<memdClientDialerComponent>(props, std::move(bProps), breakerCfg, zombieLogger, tracer,
                                                     telemetry, cfgMgr);
}

// Null and revision -1 do not count as a real configuration. The first real one sets
// configApplied, after which new bootstraps stop asking for a configuration, and the watcher
// removes itself because it has nothing more to learn.
void memdClientDialerComponent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  if (cfg == nullptr || cfg->revID == -1) return;
  std::lock_guard l(watchLock);
  configApplied.store(1);
  if (watching) {
    watching = false;
    cfgManager->RemoveConfigWatcher(this);
  }
}

// Undoes OnNewRouteConfig: later bootstraps fetch a configuration again. The watching flag keeps
// the dialer from registering twice when it is still waiting for its first one.
void memdClientDialerComponent::ResetConfig() {
  std::lock_guard l(watchLock);
  configApplied.store(0);
  if (!watching && cfgManager != nullptr) {
    watching = true;
    cfgManager->AddConfigWatcher(this);
  }
}

// The pointer is borrowed, so the handler must be removed before it is destroyed. A handler added
// twice is called twice.
void memdClientDialerComponent::AddBootstrapFailHandler(memdBoostrapFailHandler* handler) {
  std::lock_guard l(bootstrapFailHandlersLock);
  bootstrapFailHandlers.push_back(handler);
}

// Takes out one registration, the latest: removing A from [A, B, A] leaves [A, B]. An unknown
// handler is ignored.
void memdClientDialerComponent::RemoveBootstrapFailHandler(memdBoostrapFailHandler* handler) {
  std::lock_guard l(bootstrapFailHandlersLock);
  auto it = std::find(bootstrapFailHandlers.rbegin(), bootstrapFailHandlers.rend(), handler);
  // A reverse iterator's base() points one element past the one it names, hence the step forward
  // before converting it for erase.
  if (it != bootstrapFailHandlers.rend()) bootstrapFailHandlers.erase(std::next(it).base());
}

void memdClientDialerComponent::AddCCCPUnsupportedHandler(memdBoostrapCCCPUnsupportedHandler* handler) {
  std::lock_guard l(cccpUnsupportedHandlersLock);
  cccpUnsupportedFailHandlers.push_back(handler);
}

std::optional<bootstrapClock::time_point> memdClientDialerComponent::lastServerFailure(
    const std::string& address) const {
  std::lock_guard l(serverFailuresLock);
  auto it = serverFailures.find(address);
  if (it == serverFailures.end()) return std::nullopt;
  return it->second;
}

// Keeps just the latest failure of an address. The entry is not removed after a success; it stops
// mattering once serverWaitTimeout has passed.
void memdClientDialerComponent::recordServerFailure(const std::string& address) {
  std::lock_guard l(serverFailuresLock);
  serverFailures[address] = bootstrapClock::now();
}

base::Result<std::shared_ptr<memdClient>> memdClientDialerComponent::SlowDialMemdClient(
    const base::Context& cancelSig, const routeEndpoint& address, std::shared_ptr<const dynTLSConfig> tlsConfig,
    const getAuthFunc& getAuth, const std::vector<AuthMechanism>& authMechanisms,
    postCompleteErrorHandler postCompleteHandler, serverRequestHandler serverReqHandler) {
  // Spaces out attempts on a failing server. With a wait of 5 seconds and a failure 2 seconds ago,
  // the dial sleeps for the remaining 3. A true result of WaitFor means the signal was cancelled
  // during the sleep.
  if (auto last = lastServerFailure(address.Address)) {
    const auto waitedSince = bootstrapClock::now() - *last;
    if (waitedSince < serverWaitTimeout) {
      const auto rest = std::chrono::duration_cast<base::Duration>(serverWaitTimeout - waitedSince);
      LogDebugf("Server {} failed recently, waiting {} before dialing", address.Address, rest.count());
      if (cancelSig.WaitFor(rest)) return std::unexpected(errRequestCanceled);
    }
  }
  // A dial already cancelled opens no connection (nor records a failure).
  if (cancelSig.IsDone()) return std::unexpected(errRequestCanceled);

  // Taken after the wait above, so the pause does not use up the time for connecting. The
  // bootstrap requests share this limit and get whatever the connect leaves.
  const bootstrapDeadline deadline = base::Timer::Due(kvConnectTimeout);
  auto client = dialMemdClient(cancelSig, address, deadline, std::move(postCompleteHandler), tlsConfig.get(),
                               std::move(serverReqHandler));
  if (!client) {
    // A cancelled connect says nothing about the server, so it does not delay the next dial.
    if (!base::Is(client.error(), ErrRequestCanceled)) recordServerFailure(address.Address);
    return client;
  }

  // Without getAuth the provider is null; buildAuthHandler then yields nothing and the bootstrap
  // goes on without authentication.
  auto auth = getAuth ? getAuth() : base::Result<std::shared_ptr<AuthProvider>>(nullptr);
  if (!auth) {
    failDial(*client, address.Address, auth.error());
    return std::unexpected(auth.error());
  }

  memdClientBootstrapable adapter(*client);
  memdBootstrapClient bootstrapClient(adapter, cancelSig);
  // Declared after the bootstrap client on purpose: locals are destroyed in reverse order, so the
  // threads are joined before the client they refer to goes away.
  bootstrapTasks tasks;
  base::Error err = bootstrap(bootstrapClient, deadline, authMechanisms, auth->get(), tasks);
  // The DCP requests need an authenticated connection with its bucket selected, so they start only
  // after the ordinary bootstrap succeeded.
  if (!err && dcpBootstrapProps) err = dcpBootstrap(bootstrapClient, deadline);
  if (err) {
    failDial(*client, address.Address, err);
    // The teardown completes every request still registered; once it has, no callback can reach
    // the bootstrap client on this stack any more.
    (void)(*client)->CloseNotify().Receive(base::Context::Background());
    // Cannot hang: the teardown has completed the requests these threads wait for, and a failed
    // authentication sends them a refusal to continue.
    tasks.join();
    return std::unexpected(err);
  }
  tasks.join();
  return client;
}

// Closes the client, notes the failure and tells the handlers. A failed close is only logged, so
// the original error stays the one reported.
void memdClientDialerComponent::failDial(const std::shared_ptr<memdClient>& client, const std::string& address,
                                         const base::Error& err) {
  if (base::Error closeErr = client->Close()) {
    LogExf(LogWarn, 0, "Failed to close authentication client ({})", closeErr.Message());
  }
  // A forced reconnect is not the server's fault, so the address is not made to wait on its next
  // dial.
  if (!base::Is(err, ErrForcedReconnect)) recordServerFailure(address);
  std::vector<memdBoostrapFailHandler*> handlers;
  {
    std::lock_guard l(bootstrapFailHandlersLock);
    // The handlers are called from a copy and without the lock, so a handler may add or remove
    // handlers itself.
    handlers = bootstrapFailHandlers;
  }
  for (memdBoostrapFailHandler* h : handlers) h->onBootstrapFail(err);
}

base::Result<std::shared_ptr<memdClient>> memdClientDialerComponent::dialMemdClient(
    const base::Context& cancelSig, const routeEndpoint& address, bootstrapDeadline deadline,
    postCompleteErrorHandler postCompleteHandler, const dynTLSConfig* tlsConfig,
    serverRequestHandler serverReqHandler) {
  std::optional<TLSClientConfig> tls;
  // tls stays empty for a plain connection: when no TLS is configured, or for a seed node while
  // noTLSSeedNode is set.
  if (tlsConfig != nullptr && !(noTLSSeedNode && address.IsSeedNode)) {
    auto made = tlsConfig->MakeForAddr(address.Address);
    if (!made) return std::unexpected(made.error());
    tls = *std::move(made);
  }

  // Derived from the cancel signal, so its cancellation needs no watcher of its own.
  auto [dialCtx, cancelDial] = base::WithCancel(cancelSig);
  auto conn = dialMemdConn(dialCtx, tls, deadline, connBufSize, address);
  // Tells the caller's cancellation apart from other causes. cancelDial ends just the derived
  // context and releases it; cancelSig itself is not affected.
  const bool canceled = cancelSig.IsDone();
  cancelDial();
  if (!conn) {
    // A Canceled error counts as the caller's only when the caller's signal is done; otherwise it
    // is wrapped with the hint like any other connect error.
    base::Error err = canceled && base::Is(conn.error(), base::Canceled)
                          ? errRequestCanceled
                          : wrapError(conn.error(), "check server ports and cluster encryption setting");
    LogDebugf("Failed to connect. {}", err.Message());
    return std::unexpected(err);
  }

  memdClientProps props{
      .ClientID = clientID,
      .CanonicalAddress = address.CanonicalAddress,
      .NodeUUID = address.NodeUUID,
      .DCPQueueSize = dcpQueueSize,
      .CompressionMinSize = compressionMinSize,
      .CompressionMinRatio = compressionMinRatio,
      .DisableDecompression = disableDecompression,
  };
  // The read loop starts inside this call, so from here on the client has to be closed and not
  // merely dropped when something fails.
  return newMemdClient(std::move(props), *std::move(conn), breakerCfg, std::move(postCompleteHandler), tracer,
                       zombieLogger, telemetry, std::move(serverReqHandler));
}

std::optional<std::function<base::Result<memdClientDialerComponent::authStart>()>>
memdClientDialerComponent::buildAuthHandler(memdBootstrapClient& client, AuthProvider* auth,
                                            bootstrapDeadline deadline, const AuthMechanism& mechanism) {
  // An empty result means there is nothing to authenticate with, which is different from an
  // attempt that fails. Credentials are looked up now, but nothing is sent until the returned
  // function runs.
  if (auth == nullptr) return std::nullopt;
  auto creds = getKvAuthCreds(*auth, client.Address());
  if (!creds) return std::nullopt;
  // A token is enough by itself; otherwise both name and password must be present. A name with an
  // empty password and no token therefore gives no attempt.
  if (creds->jwt.empty() && (creds->user_pass.username.empty() || creds->user_pass.password.empty())) {
    return std::nullopt;
  }
  // The function owns its credentials and mechanism but refers to client, so it must run while
  // that client exists.
  return [&client, creds = *std::move(creds), deadline, mechanism]() -> base::Result<authStart> {
    authStart s{.completed = base::Channel<base::Error>::New(1), .cont = base::Channel<bool>::New(1)};
    // once decides who answers the continue queue: the first caller of win() changes it from 0 to
    // 1 and gets true, later callers get false. It is shared because copies of both callbacks use
    // it.
    auto once = std::make_shared<std::atomic<uint32_t>>(0);
    auto win = [once] {
      uint32_t expected = 0;
      return once->compare_exchange_strong(expected, 1);
    };
    // For mechanisms that may let the next requests go before the final answer is known.
    auto continueCb = [cont = s.cont, win] {
      if (win()) (void)cont.TrySend(true);
    };
    // When nobody continued earlier, completion decides: success sends true, failure sends false
    // so that the waiting thread ends. If continueCb has already won, only the completion is
    // delivered here.
    auto completedCb = [s, win](base::Error err) {
      // Capacity 1 each: one completion, and one continue, which win() lets through once.
      if (win()) (void)s.cont.TrySend(!err);
      (void)s.completed.TrySend(std::move(err));
    };
    if (base::Error err = saslMethod(mechanism, creds, client, deadline, continueCb, completedCb)) {
      return std::unexpected(err);
    }
    return s;
  };
}

void memdClientDialerComponent::tellCCCPUnsupported() {
  std::vector<memdBoostrapCCCPUnsupportedHandler*> handlers;
  {
    std::lock_guard l(cccpUnsupportedHandlersLock);
    handlers = cccpUnsupportedFailHandlers;
  }
  for (memdBoostrapCCCPUnsupportedHandler* h : handlers) h->onCCCPUnsupported(errUnsupportedOperation);
}

// Applies the configuration on a separate thread, so the bootstrap does not wait for its
// consumers. The count is raised before the thread exists; otherwise the destructor could see zero
// while a thread was about to start.
void memdClientDialerComponent::handOnConfig(std::shared_ptr<const cfgBucket> cfg) {
  if (cfgManager == nullptr) return;
  {
    std::lock_guard l(configTasksLock);
    ++configTasks;
  }
  std::thread([this, cfg = std::move(cfg)] {
    cfgManager->onNewConfig(cfg);
    // The count drops and the waiter is notified under the lock, so the destructor cannot move on
    // between the two. Nothing of this object may be used after that.
    std::lock_guard l(configTasksLock);
    if (--configTasks == 0) configTasksDone.notify_all();
  }).detach();
}

base::Error memdClientDialerComponent::bootstrap(memdBootstrapClient& client, bootstrapDeadline deadline,
                                                 std::vector<AuthMechanism> authMechanisms, AuthProvider* auth,
                                                 bootstrapTasks& tasks) {
  // The steps up to the first Receive only write requests; the answers are then read in a fixed
  // order, and that order decides which error is returned when several requests fail. An error
  // returned here makes the caller close the connection.
  const std::string id = client.LoggerID();
  const std::string& bucket = bootstrapProps_.Bucket;
  LogDebugf("Memdclient {} Fetching cluster client data", id);

  const std::vector<memd::HelloFeature> features = helloFeatures(bootstrapProps_.HelloProps);
  const std::string clientInfo = clientInfoString(client.ConnID(), bootstrapProps_.UserAgent);
  // HELLO is mandatory: failing to send it ends the bootstrap, while the error map and the
  // mechanism list below are merely logged and skipped.
  auto helloQ = client.ExecHello(clientInfo, features, deadline);
  if (!helloQ) {
    LogDebugf("Memdclient {} Failed to execute HELLO ({})", id, helloQ.error().Message());
    return helloQ.error();
  }

  // An empty channel stands for a request that was not made, and the code reading the answers
  // tests for that. The same convention holds for the other queues below.
  base::Channel<errorMapResponse> errMapQ;
  if (auto q = client.ExecGetErrorMap(2, deadline)) {
    errMapQ = *q;
  } else {
    LogDebugf("Memdclient {} Failed to execute Get error map ({})", id, q.error().Message());
  }

  std::optional<std::function<base::Result<authStart>()>> starter;
  // The preferred mechanism is tried without waiting for the server's list, which saves a round
  // trip when it is supported. The list matters only if this attempt fails.
  if (!authMechanisms.empty()) starter = buildAuthHandler(client, auth, deadline, authMechanisms.front());

  base::Channel<SaslListMechsCompleted> mechsQ;
  if (starter) {
    auto q = base::Channel<SaslListMechsCompleted>::New(1);
    base::Error err = client.SaslListMechs(deadline, [q, id](std::vector<AuthMechanism> mechs, base::Error listErr) {
      if (listErr) LogDebugf("Memdclient {} Failed to fetch list auth mechs ({})", id, listErr.Message());
      // Room for the callback's one answer (capacity 1).
      (void)q.TrySend(SaslListMechsCompleted{.Err = std::move(listErr), .Mechs = std::move(mechs)});
    });
    if (err) {
      LogDebugf("Memdclient {} Failed to execute list auth mechs ({})", id, err.Message());
    } else {
      mechsQ = q;
    }
  }

  // Read once: a configuration applied meanwhile does not change what this bootstrap asks for.
  const bool wantConfig = configApplied.load() == 0;
  base::Channel<base::Error> selectQ;
  base::Channel<getConfigResponse> configQ;

  // The bucket and configuration requests behind an authentication, written by a thread once
  // the attempt allows (PLAIN and OAUTHBEARER: after their answer; SCRAM: behind SASL_STEP).
  auto continueAfterAuth = [&](base::Channel<bool> cont) {
    // The queues are created here, on the bootstrap's own thread, and the new thread gets copies.
    // A later attempt can therefore replace selectQ and configQ while an earlier thread still
    // holds its own pair.
    selectQ = bucket.empty() ? base::Channel<base::Error>() : base::Channel<base::Error>::New(1);
    configQ = wantConfig ? base::Channel<getConfigResponse>::New(1) : base::Channel<getConfigResponse>();
    tasks.threads.emplace_back([&client, bucket, deadline, id, cont, selectOut = selectQ, configOut = configQ] {
      auto go = cont.Receive(base::Context::Background());
      // Closing is how the thread says that no value will come; a reader would otherwise wait
      // forever.
      auto endBoth = [&] {
        if (selectOut) selectOut.Close();
        if (configOut) configOut.Close();
      };
      // Stops when the receive failed, when the queue was closed without a value, or when the
      // value is false because the authentication failed.
      if (!go || !*go || !**go) return endBoth();
      base::Channel<base::Error> selectAnswer;
      if (selectOut) {
        auto q = client.ExecSelectBucket(bucket, deadline);
        if (!q) {
          LogDebugf("Memdclient {} Failed to execute select bucket ({})", id, q.error().Message());
          // Room for its one answer (capacity 1).
          (void)selectOut.TrySend(q.error());
          // Without a bucket request there is no point in asking for the configuration, so that
          // queue is closed while the select queue carries the error.
          if (configOut) configOut.Close();
          return;
        }
        selectAnswer = *q;
      }
      base::Channel<getConfigResponse> configAnswer;
      // Sent without waiting for the bucket's answer, but after its request, so the server sees
      // the two in that order.
      if (configOut) {
        if (auto q = client.ExecGetConfig(deadline)) {
          configAnswer = *q;
        } else {
          LogDebugf("Memdclient {} Failed to execute get config ({})", id, q.error().Message());
          // The configuration is optional, so a failed send closes the queue and reports nothing
          // through it.
          configOut.Close();
        }
      }
      // The answers are passed on only after both requests are written; waiting earlier would cost
      // another round trip.
      if (selectAnswer) {
        // Each out channel has room for its one answer.
        if (auto got = selectAnswer.Receive(base::Context::Background()); got && *got) (void)selectOut.TrySend(**got);
      }
      if (configAnswer) {
        if (auto got = configAnswer.Receive(base::Context::Background()); got && *got) (void)configOut.TrySend(**got);
      }
    });
  };

  base::Channel<base::Error> completedQ;
  if (starter) {
    auto started = (*starter)();
    // A failed start returns before any continuation thread is created, so no thread is left
    // waiting for a decision that would not come.
    if (!started) {
      LogDebugf("Memdclient {} Failed to execute auth ({})", id, started.error().Message());
      return started.error();
    }
    completedQ = started->completed;
    continueAfterAuth(started->cont);
  } else {
    // With no authentication there is nothing to wait for, so the requests are written from this
    // thread and their own queues are read directly. A bucket that cannot be requested is fatal; a
    // configuration that cannot be requested is not.
    if (!bucket.empty()) {
      auto q = client.ExecSelectBucket(bucket, deadline);
      if (!q) {
        LogDebugf("Memdclient {} Failed to execute select bucket ({})", id, q.error().Message());
        return q.error();
      }
      selectQ = *q;
    }
    if (wantConfig) {
      if (auto q = client.ExecGetConfig(deadline)) {
        configQ = *q;
      } else {
        LogDebugf("Memdclient {} Failed to execute get config ({})", id, q.error().Message());
      }
    }
  }

  // Every queue read below gets its one value: each request completes exactly once, by its
  // deadline at the latest, and a continuation ends its queues when it writes nothing.
  const base::Context wait = base::Context::Background();
  auto hello = helloQ->Receive(wait);
  // A queue that yields nothing is treated as an internal error rather than as a server without
  // features.
  ExecHelloResponse helloResp = hello && *hello ? **hello : ExecHelloResponse{.Err = errCliInternalError};
  if (helloResp.Err) {
    LogDebugf("Memdclient {} Failed to hello with server ({})", id, helloResp.Err.Message());
    return helloResp.Err;
  }

  if (errMapQ) {
    if (auto got = errMapQ.Receive(wait); got && *got) {
      if ((*got)->Err) {
        LogDebugf("Memdclient {} Failed to fetch kv error map ({})", id, (*got)->Err.Message());
      } else if (bootstrapProps_.ErrMapManager != nullptr) {
        bootstrapProps_.ErrMapManager->StoreErrorMap((*got)->Bytes);
      }
    }
  }

  // Stays empty when the list was not asked for or could not be fetched. No alternative mechanism
  // can then be found, and the first authentication error becomes final.
  std::vector<AuthMechanism> serverMechs;
  if (mechsQ) {
    if (auto got = mechsQ.Receive(wait); got && *got) {
      if ((*got)->Err) {
        LogDebugf("Memdclient {} Failed to fetch auth mechs from server ({})", id, (*got)->Err.Message());
      } else {
        serverMechs = std::move((*got)->Mechs);
        std::string listed;
        for (const AuthMechanism& m : serverMechs) listed += (listed.empty() ? "" : " ") + m;
        LogDebugf("Memdclient {} Server supported auth mechanisms: [{}]", id, listed);
      }
    }
  }

  if (completedQ) {
    auto got = completedQ.Receive(wait);
    base::Error authErr = got && *got ? **got : errCliInternalError;
    if (authErr) {
      LogDebugf("Memdclient {} Failed to perform auth against server ({})", id, authErr.Message());
      // A cancelled bootstrap must not go on to try other mechanisms.
      if (base::Is(authErr, ErrRequestCanceled)) return authErr;
      if (base::Is(authErr, ErrAuthenticationFailure)) {
        // Another mechanism helps only if the server did not know this one. If it lists the
        // mechanism, the credentials were refused, and with a single mechanism there is nothing
        // else to try.
        if (authMechanisms.size() == 1 || contains(serverMechs, authMechanisms.front())) return authErr;
        LogInfof("Memdclient `{}` Unsupported authentication mechanism, will attempt to find next supported mechanism",
                 client.ConnID());
      }
      // Runs until an attempt succeeds or a return ends it. An error other than a refusal or a
      // cancellation moves on to the next mechanism.
      while (authErr) {
        bool found = false;
        // Drops the mechanism that failed and then those the server does not list. With [A, B, C]
        // and a server offering only C, A and B are erased and C is tried. The size check keeps
        // front() valid, as the last entry is not erased.
        while (authMechanisms.size() > 1) {
          authMechanisms.erase(authMechanisms.begin());
          if (contains(serverMechs, authMechanisms.front())) {
            found = true;
            break;
          }
        }
        if (!found) {
          LogDebugf("Memdclient {} Failed to authenticate, all options exhausted", id);
          return authErr;
        }
        // Refers into the vector, so it holds only until the next erase; buildAuthHandler keeps
        // its own copy of the mechanism.
        const AuthMechanism& next = authMechanisms.front();
        LogDebugf("Memdclient {} Retrying authentication with found supported mechanism: {}", id, next);
        auto nextStarter = buildAuthHandler(client, auth, deadline, next);
        if (!nextStarter) {
          LogInfof("Memdclient `{}` Failed to authenticate, no available credentials", id);
          return authErr;
        }
        auto started = (*nextStarter)();
        if (!started) {
          LogDebugf("Memdclient {} Failed to execute auth ({})", id, started.error().Message());
          return started.error();
        }
        continueAfterAuth(started->cont);  // the earlier attempt's queues are abandoned
        auto again = started->completed.Receive(wait);
        authErr = again && *again ? **again : errCliInternalError;
        if (authErr) {
          LogDebugf("Memdclient {} Failed to perform auth against server ({})", id, authErr.Message());
          // This mechanism is known to be on the server's list, so a refusal now concerns the
          // credentials and ends the search.
          if (base::Is(authErr, ErrAuthenticationFailure) || base::Is(authErr, ErrRequestCanceled)) return authErr;
        }
      }
    }
    LogDebugf("Memdclient {} Authenticated successfully", id);
  }

  // Read after the authentication result, so a rejected login is reported as such and not as a
  // bucket that could not be selected.
  if (selectQ) {
    if (auto got = selectQ.Receive(wait); got && *got && **got) {
      LogDebugf("Memdclient {} Failed to perform select bucket against server ({})", id, (**got).Message());
      return **got;
    }
  }

  // A missing configuration does not fail the bootstrap: errors are logged, a closed queue is
  // skipped, and the connection is used without one.
  if (configQ) {
    if (auto got = configQ.Receive(wait); got && *got) {
      if ((*got)->Err) {
        LogDebugf("Memdclient {} Failed to perform config fetch against server ({})", id, (*got)->Err.Message());
        // The not-found status is taken to mean that the server cannot deliver configurations over
        // this connection, and the handlers are told so.
        if (base::Is((*got)->Err, ErrDocumentNotFound)) {
          LogDebugf("Memdclient {} detected that CCCP is unsupported, informing upstream", id);
          tellCCCPUnsupported();
        }
      } else {
        handOnConfig(std::move((*got)->Config));
      }
    }
  }

  // Set last, once nothing can fail any more in this function, so the bootstrap's own requests are
  // written before the client knows the negotiated features.
  client.Features(helloResp.SrvFeatures);
  LogDebugf("Memdclient {} Client Features: {}", id, featureList(features));
  LogDebugf("Memdclient {} Server Features: {}", id, featureList(helloResp.SrvFeatures));
  return {};
}

// Each step waits for its answer before the next is sent, unlike the ordinary bootstrap. The
// stream must be opened first, as the settings apply to it, and the first error ends the sequence.
base::Error memdClientDialerComponent::dcpBootstrap(memdBootstrapClient& client, bootstrapDeadline deadline) {
  const memdBootstrapDCPProps& p = *dcpBootstrapProps;
  dcpBootstrapClient dcp(client);
  if (base::Error err = dcp.ExecOpenDcpConsumer(p.streamName, p.openFlags, deadline)) return err;
  if (base::Error err = dcp.ExecEnableDcpNoop(std::chrono::seconds(180), deadline)) return err;
  // Each entry pairs a condition with the setting to send. Text settings are wanted when they are
  // not empty, flags when they are set; the order of the table is the order of sending.
  const std::pair<bool, std::pair<const char*, std::string>> controls[] = {
      {!p.priorityStr.empty(), {"set_priority", p.priorityStr}},
      {p.useChangeStreams, {"change_streams", "true"}},
      {p.useExpiryOpcode, {"enable_expiry_opcode", "true"}},
      {p.useStreamID, {"enable_stream_id", "true"}},
      {p.useOSOBackfill, {"enable_out_of_order_snapshots", "true_with_seqno_advanced"}},
      {!p.backfillOrderStr.empty(), {"backfill_order", p.backfillOrderStr}},
  };
  for (const auto& [wanted, control] : controls) {
    if (!wanted) continue;
    if (base::Error err = dcp.ExecDcpControl(control.first, control.second, deadline)) return err;
  }
  // Flow control is on unless the properties disable it; without this call the client's
  // acknowledgement size stays 0.
  if (!p.disableBufferAcknowledgement) {
    if (base::Error err = dcp.ExecEnableDcpBufferAck(p.bufferSize, deadline)) return err;
  }
  if (p.maxMarkerVersion == MaxSnapshotMarkerVersion::V2_2) {
    if (base::Error err = dcp.ExecSetMaxMarkerVersion(deadline)) return err;
  }
  // Comes last because a refusal by the server here is tolerated and merely noted on the client.
  return dcp.ExecEnableDcpClientEnd(deadline);
}

}  // namespace quillon
