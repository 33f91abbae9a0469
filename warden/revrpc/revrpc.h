// The reverse-RPC link: an outgoing TCP connection to the cluster manager that carries incoming
// JSON-RPC calls. A service process cannot be reached by the cluster manager directly, so it
// connects itself, says who it is with one HTTP request of the method "RPCCONNECT", and, once the
// cluster manager has answered 200, serves the JSON-RPC 1.0 calls it sends back over the same
// connection (rpc.h). The babysitter (babysitter.h) reconnects the link whenever it ends.
//
// The link is plain TCP whatever the URL's scheme says, and it carries credentials and the
// credentials database. So a URL is accepted only when its host is a loopback address
// (127.0.0.0/8, ::1, or the name "localhost", which is then dialled only on its loopback
// addresses), at start-up and when the cluster manager moves the link alike; any other host is
// refused with ErrNotLoopback. Errors and logs show URLs with their password hidden.
//
// On every link the service "revrpc" is registered next to the caller's services; its one
// method, UpdateURL, lets the cluster manager move the link to a new URL, which the next
// connection uses.
//
// Ownership and thread safety: a Service is shared (std::shared_ptr) by the task that runs it and
// whoever disconnects it. Run serves one link at a time (a second concurrent Run fails with
// ErrAlreadyRunning); Disconnect, UpdateURL and url() may be called from any thread. One lock
// guards the URL, the credentials, the current connection and the stopped flag.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fields.h"
#include "base/url.h"
#include "warden/revrpc/rpc.h"

namespace warden::revrpc {

inline const base::Error ErrAlreadyRunning = base::Error::New("service is already running");
inline const base::Error ErrRevRpcUnauthorized = base::Error::New("invalid revrpc credentials");
inline const base::Error ErrNotLoopback =
    base::Error::New("host is not a loopback address (the link is plain TCP and carries credentials)");

// The cluster manager refused the link with a status other than 200 and 401. Text:
// "Need 200 status!. Got <status> <message>"; the message is the body of a 400, else empty.
struct HttpError {
  int status_code = 0;
  std::string message{};
  std::string Error() const;
};

// The argument and reply of "revrpc.UpdateURL".
struct URLChange {
  std::string new_url;

  static constexpr std::string_view kGoName = "revrpc.URLChange";
  static constexpr auto kFields = std::make_tuple(base::F("NewURL", &URLChange::new_url, "newURL"));
};

struct URLChangeResult {
  bool is_succ = false;
  std::string description;

  static constexpr std::string_view kGoName = "revrpc.URLChangeResult";
  static constexpr auto kFields = std::make_tuple(base::F("IsSucc", &URLChangeResult::is_succ, "isSucc"),
                                                  base::F("Description", &URLChangeResult::description, "description"));
  friend bool operator==(const URLChangeResult&, const URLChangeResult&) = default;
};

// Registers the caller's services on a new link's server.
using ServiceSetupCallback = std::function<base::Error(RPCServer&)>;

// The user agent of the link's requests: the program's base name and "-service".
const std::string& UserAgent();

class Service;

// A service for the URL; Basic credentials come from its user information. A URL that does not
// parse gives the parser's error; one whose host is not a loopback address, ErrNotLoopback.
base::Result<std::shared_ptr<Service>> NewService(std::string_view url);

// The service of the given name from "WARDEN_REVRPC_URL", with "-" and the name added to the
// URL's path: at most once per name and process ("Service `<name>' was already obtained (and
// presumably started)" afterwards).
base::Result<std::shared_ptr<Service>> GetDefaultServiceFromEnv(std::string_view name);

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One connection, served until it ends: connect, "RPCCONNECT", then serve the calls. Always
  // ends with an error: base::ErrEOF after serving (the peer closed, the connection broke, a
  // malformed request, or Disconnect), ErrRevRpcUnauthorized on 401, HttpError on other refusals,
  // the setup callback's error, or the connection's failure.
  base::Error Run(const ServiceSetupCallback& setup);

  // Closes the current connection, if any (a running Run then ends with base::ErrEOF), and stops
  // the service for good: every later Run ends at once with base::ErrEOF.
  base::Error Disconnect();

  // The cluster manager moving the link: tests the new URL with "RPCCONNECT" to it followed by
  // "/test" and, on 200, takes over its URL and credentials for the next connection. Failures are
  // told in the reply only.
  URLChangeResult UpdateURL(const URLChange& change);

  // The URL the next connection uses.
  base::URL url() const;

 private:
  friend base::Result<std::shared_ptr<Service>> NewService(std::string_view url);
  struct Conn;
  struct Target {
    base::URL url{};
    std::string user{}, pwd{};
  };
  explicit Service(Target target);

  base::Error Handshake(Conn& conn, const Target& target, const ServiceSetupCallback& setup, RPCServer& server);

  std::atomic<int32_t> running_{0};  // 1 while Run is active

  mutable std::mutex l_;  // guards target_, conn_ and stopped_
  Target target_;
  // Run's connection from the moment it is open until Run ends; Disconnect shuts it down.
  Conn* conn_ = nullptr;
  bool stopped_ = false;
};

}  // namespace warden::revrpc
