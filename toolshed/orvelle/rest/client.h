// The cluster REST client: bootstraps from a connection string, keeps the cluster configuration
// fresh, and sends Requests to the nodes that run their service, retrying what a retry may cure.
//
// - NewClient reads its tuning from the environment at every call ("OV_REST_CLIENT_TIMEOUT_SECS",
//   "OV_REST_CLIENT_NUM_RETRIES", "OV_REST_CLIENT_POLL_TIMEOUT", "OV_REST_HTTP_TIMEOUTS",
//   "OV_REST_CC_MAX_AGE"), fetches a first configuration and the cluster's identity, and in the
//   default mode (unless disable_ccp) starts one polling task. A failed NewClient leaves nothing
//   running.
// - Execute / ExecuteStream without a context run under the polling context while polling runs:
//   when polling gives up for good, that context is cancelled with a ClusterConfigPollingError as
//   its cause, and they fail as cancelled (the retryer reports the context's Err()).
// - A stream is a channel of one StreamingResponse, filled one trimmed line at a time by one
//   reading task that owns the HTTP response; the channel is closed when the body ends, after an
//   error element, or when the stream's context ends. A consumer that stops early must end that
//   context, or the reading task waits for it forever. A line longer than kMaxStreamLineLength
//   ends the stream with an ErrStreamLineTooLong element (line_splitter.h).
//
// Thread safety: after NewClient returns, every method may be called from any number of threads,
// except Close, which the owner calls once its requests have stopped. Close stops and joins the
// polling task; the destructor calls it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/slog.h"
#include "base/sync.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/orvelle/rest/auth_provider.h"
#include "toolshed/orvelle/rest/cluster_config.h"
#include "toolshed/orvelle/rest/connection_mode.h"
#include "toolshed/orvelle/rest/provider.h"
#include "toolshed/orvelle/rest/request.h"

namespace toolshed::orvelle::rest {

inline constexpr base::Duration kDefaultClientTimeout = 60 * base::kSecond;
inline constexpr base::Duration kDefaultPollTimeout = 300 * base::kSecond;
inline constexpr int kDefaultRequestRetries = 3;

struct ClientOptions {
  std::string connection_string{};
  std::shared_ptr<Provider> provider{};
  std::optional<http::tls::Config> tls_config{};
  bool disable_ccp = false;  // no background configuration polling
  ConnectionMode connection_mode = ConnectionModeDefault;
  HostnameTransform hostname_transform{};
  base::slog::Level req_res_log_level = base::slog::Level::Debug;
  std::optional<base::slog::Logger> logger{};  // absent: base::slog::Default()
};

using Stream = base::Channel<StreamingResponse>;

// The HTTP response of Do; its owner reads and closes it.
using HTTPResponsePtr = std::shared_ptr<http::util::Response>;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::pair<std::optional<Response>, base::Error> Execute(const Request& request);
  // The Response also comes back with an error when the status was not the expected one (the
  // typed error of errors.h) or its body could not be read; check both.
  std::pair<std::optional<Response>, base::Error> ExecuteWithContext(const base::Context& ctx,
                                                                     const Request& request);

  // Sets request.timeout to -1 (a stream is never cut by a timeout); any other non-zero timeout
  // is ErrStreamWithTimeout and nothing is sent.
  base::Result<Stream> ExecuteStream(Request& request);
  base::Result<Stream> ExecuteStreamWithContext(const base::Context& ctx, Request& request);

  // The retried exchange. A response comes back with its status unchecked when the retry rules
  // declined to retry it.
  base::Result<HTTPResponsePtr> Do(const base::Context& ctx, const Request& request);

  base::Result<std::string> GetServiceHost(const Service& service) const;
  base::Result<std::vector<std::string>> GetAllServiceHosts(const Service& service) const;

  // Calls fn(attempt) once a second until it is done, fails, or the context ends; the first
  // result is whether the context ended.
  using PollFunc = std::function<base::Result<bool>(int attempt)>;
  base::Result<bool> Poll(const PollFunc& fn);
  base::Result<bool> PollWithContext(const base::Context& ctx, const PollFunc& fn);

  void Close();

  bool EnterpriseCluster() const { return info_ && info_->enterprise; }
  std::string ClusterUUID() const { return info_ ? info_->uuid : std::string(); }
  bool DeveloperPreview() const { return info_ && info_->developer_preview; }
  base::Duration PollTimeout() const { return poll_timeout_; }
  int RequestRetries() const { return request_retries_; }
  base::Duration Timeout() const { return timeout_; }
  Nodes GetNodes() const;
  bool TLS() const { return auth_provider_->TLS(); }
  bool AltAddr() const { return auth_provider_->UseAltAddr(); }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);
  struct ClusterInfo {
    bool enterprise = false;
    std::string uuid{};
    bool developer_preview = false;
  };
  Client() = default;

  base::Context DefaultContext() const;
  base::Error WaitUntilUpdated(const base::Context& ctx);
  base::Error Bootstrap();
  base::Error GetClusterInfo();
  base::Error UpdateCCFromHost(const std::string& host);
  base::Error UpdateCCFromNode(const Node& node);
  base::Error UpdateCC();
  base::Result<bool> ValidHost(const std::string& host);
  base::Result<std::string> InternalGet(const std::string& host, const std::string& endpoint);
  void BeginCCP();
  void PollCC();

  base::Result<std::string> ServiceHost(const Service& service, int offset) const;
  base::Result<http::util::Request> Prepare(int attempt, const Request& request);
  base::Result<HTTPResponsePtr> Perform(const base::Context& ctx, int attempt, http::util::Request req,
                                        base::slog::Level level, base::Duration timeout);
  base::Error SetAuthHeaders(const std::string& host, http::util::Request& req);
  base::Result<Credentials> GetCredentials(const std::string& host);
  bool ShouldRetryWithError(const base::Context& ctx, int attempt, const Request& request, const base::Error& err);
  bool ShouldRetryWithResponse(const base::Context& ctx, int attempt, const Request& request,
                               const http::util::Response& response);
  static void CleanupResp(const HTTPResponsePtr& response, const base::slog::Logger& logger);
  // The reading task of a stream: touches nothing of the client, which may be gone before it ends.
  static void ReadStream(base::Context ctx, Request request, HTTPResponsePtr response, Stream stream,
                         base::slog::Logger logger, base::slog::Level level);

  std::shared_ptr<http::util::HTTPTransport> transport_;
  base::Duration timeout_ = kDefaultClientTimeout;  // 0 or below: none
  std::unique_ptr<AuthProvider> auth_provider_;
  std::optional<ClusterInfo> info_;  // absent until bootstrap has read "/pools"
  ConnectionMode connection_mode_ = ConnectionModeDefault;
  HostnameTransform hostname_transform_;
  base::Duration poll_timeout_ = kDefaultPollTimeout;
  int request_retries_ = kDefaultRequestRetries;
  base::slog::Level req_res_log_level_ = base::slog::Level::Debug;
  base::slog::Logger logger_ = base::slog::Default();

  base::WaitGroup wg_;
  mutable std::mutex poll_mu_;  // guards ctx_ and cancel_ (Close clears them)
  std::optional<base::Context> ctx_;
  base::CancelCauseFunc cancel_;
};

base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);

// How long a "Retry-After" value asks to wait from now: whole seconds (also 0 and negative), or
// until an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); 0 for anything else.
base::Duration RetryAfterDuration(std::string_view value);

}  // namespace toolshed::orvelle::rest
