// The application-telemetry websocket client: the cluster's collector pulls the core client's
// metrics over a websocket that this client keeps open to one node's telemetry endpoint.
//
// The client picks an endpoint (another than the last when there is one), dials it with Basic
// authentication, answers every GET_TELEMETRY command with one binary message (status byte 0 and
// the metrics text) and any other command, an empty message too, with the single byte 1. It
// pings every ping interval; a read that sees no pong within ping interval + ping timeout of the
// last ping fails the connection. Lost connections and failed dials are retried after a backoff
// of 100 ms doubling per failed dial, up to the longest backoff, on a newly chosen endpoint,
// until Close.
//
// The dialer takes no proxy from the environment: the connection carries the cluster's
// credentials, which must go to the node itself.
//
// Tasks: at most one connection task at a time (connectIfNotStarted starts it, guarded by an
// atomic flag), which dials and then serves the connection; its pings and deadlines are timers
// on that task. Close ends a dial, a connection and a backoff wait at once, and is final.
//
// Thread safety: every method may be called from any thread. getMetricsFn runs on the connection
// task. The destructor closes the client and waits for its task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillon/core/auth_provider.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/topology/route_config.h"

namespace quillon {

inline constexpr uint8_t telemetryCommandGetTelemetry = 0;
inline constexpr uint8_t telemetryStatusSuccess = 0;
inline constexpr uint8_t telemetryStatusUnknownCommand = 1;

struct telemetryEndpoints {
  std::vector<routeEndpoint> epList{};           // only Address is used
  std::shared_ptr<const dynTLSConfig> tlsConfig{};  // null: plain connections
  std::shared_ptr<AuthProvider> auth{};
};

// The websocket client as the telemetry reporter sees it.
class telemetryClient {
 public:
  virtual ~telemetryClient() = default;
  virtual void Close() = 0;
  virtual void connectIfNotStarted() = 0;
  // True while a connection task runs; metrics are recorded only then.
  virtual bool connectionInitiated() const = 0;
  // Ignored when the endpoint was fixed at creation.
  virtual void updateEndpoints(telemetryEndpoints endpoints) = 0;
};

struct telemetryWebsocketClientOptions {
  // A fixed endpoint, used unchanged and without credentials; empty for none.
  std::string fixedEndpoint{};
  base::Duration maxBackoff = base::kHour;  // 0 or below: 500 ms
  base::Duration pingInterval = base::kSecond * 30;
  base::Duration pingTimeout = base::kSecond * 5;
  std::function<std::string()> getMetricsFn{};
  // Waits d or until `shutdown` is done; true when it is done. Tests replace it to see the
  // backoff without waiting.
  std::function<bool(const base::Context& shutdown, base::Duration d)> backoffWait{};
};

// The wait before retry attempt n (from 0): 100 ms * 2^n, at most maxBackoff (500 ms when that
// is 0 or below), never below 100 ms.
base::Duration telemetryBackoff(int n, base::Duration maxBackoff);

// One endpoint chosen uniformly among those whose address is not `exclude`; the first when every
// one has it; none without endpoints.
std::optional<routeEndpoint> selectTelemetryEndpoint(const std::vector<routeEndpoint>& endpoints,
                                                     std::string_view exclude, std::mt19937_64& rng);

// The headers that authenticate a dial of `address`: none for an empty user name and password,
// else "Authorization: Basic ..." of the one pair the provider gives (any other count: the
// invalid-credentials error). Secrets: the values must never be logged.
base::Result<std::vector<std::pair<std::string, std::string>>> telemetryAuthHeaders(AuthProvider& auth,
                                                                                    const std::string& address);

class telemetryWebsocketClient final : public telemetryClient {
 public:
  explicit telemetryWebsocketClient(telemetryWebsocketClientOptions opts);
  ~telemetryWebsocketClient() override;
  telemetryWebsocketClient(const telemetryWebsocketClient&) = delete;
  telemetryWebsocketClient& operator=(const telemetryWebsocketClient&) = delete;

  void Close() override;
  void connectIfNotStarted() override;
  bool connectionInitiated() const override { return connInitiated.load(); }
  void updateEndpoints(telemetryEndpoints endpoints) override;

  struct attempt;  // what one dial needs

 private:
  // Chooses the endpoint (another than the last when there is one), its headers and its dialer;
  // with `check`, first claims the one connection task. None: go idle.
  std::optional<attempt> createConnectionAttemptProps(bool check);
  // The connection task.
  void connect(attempt a);

  const telemetryWebsocketClientOptions opts;
  const bool fixedEndpoints;

  std::mutex endpointLookupMutex;  // guards endpoints, lastEndpointAddress and rng
  telemetryEndpoints endpoints;
  std::string lastEndpointAddress;
  std::mt19937_64 rng;

  std::atomic<bool> connInitiated{false};
  base::Context shutdownSig;
  base::CancelFunc closeShutdownSig;
  base::WaitGroup tasks;  // the connection task; last, so it is joined first
};

}  // namespace quillon
