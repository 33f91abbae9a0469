// Listening TCP sockets for a server that answers on IPv4 and IPv6 at once: one listener per
// family on the same port, each opened according to its own mode, optionally on the loopback
// address only.
//
// Failures under ListenerModeTry are logged at WARN to the process's default structured logger
// ("Could not start listener", attributes "family", "address" and "err") and leave that family
// without a listener. Host names are never looked up: "localhost" is the loopback address of the
// family, an empty host all interfaces.
//
// A Listener owns its socket and closes it when destroyed; a server takes the socket over with
// Release. Listeners are moved, not shared; one thread uses a Listener at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace toolshed::orvelle::rest::server {

enum class ListenerMode : int {
  Skip = 0,  // open no listener for this family
  Try = 1,   // open it; a failure is logged and the family goes without
  Must = 2,  // open it; a failure is an error
};
inline constexpr ListenerMode ListenerModeSkip = ListenerMode::Skip;
inline constexpr ListenerMode ListenerModeTry = ListenerMode::Try;
inline constexpr ListenerMode ListenerModeMust = ListenerMode::Must;

class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Binds and listens on `address` ("host:port", the host in brackets when it holds ":") for the
  // network "tcp4" or "tcp6". Errors read as "listen tcp4 127.0.0.1:8091: bind: address already
  // in use".
  static base::Result<Listener> Listen(std::string_view network, std::string_view address);

  // The listening descriptor; -1 once closed or released.
  int fd() const { return fd_; }
  const std::string& network() const { return network_; }
  // The bound local address, "127.0.0.1:41234" or "[::1]:41234"; the port is the chosen one when
  // port 0 was asked for.
  std::string Addr() const;
  uint16_t Port() const;

  // Closes the socket; a second call does nothing.
  base::Error Close();
  // Hands the descriptor to the caller, who closes it from now on.
  int Release();

 private:
  Listener(int fd, std::string network) : fd_(fd), network_(std::move(network)) {}
  int fd_ = -1;
  std::string network_;
};

struct GetListenersOptions {
  ListenerMode IPv4Mode = ListenerModeSkip;
  ListenerMode IPv6Mode = ListenerModeSkip;
  uint16_t Port = 0;
  bool LocalOnly = false;  // loopback address only
  std::string LogPrefix{};  // put before the log messages, followed by a blank when not empty
};

struct Listeners {
  std::optional<Listener> ipv4;
  std::optional<Listener> ipv6;
};

// Opens the IPv4 listener, then the IPv6 one. A family in mode skip, or in mode try whose
// listener failed, has none; both may be absent. On an error no listener is left open:
// "could not start IPv4 listener: %w" or "could not start IPv6 listener: %w", around
// "could not start listener: %w".
base::Result<Listeners> GetListeners(const GetListenersOptions& opts);

// "localhost:port" ("tcp4") or "[::1]:port" ("tcp6") when local_only, else ":port".
std::string ListenAddress(std::string_view network, uint16_t port, bool local_only);

}  // namespace toolshed::orvelle::rest::server
