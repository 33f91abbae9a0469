/*
 * Turns a network name and port into a listening TCP socket owned by a movable Listener.
 * GetListeners handles IPv4 and then IPv6. For each family, GetListener applies the mode,
 * ListenAddress writes the address as text, and Listener::Listen parses that text back and runs
 * socket, setsockopt, bind and listen in that order. Errors gain one layer of wording at each
 * level on the way up. A Listener's socket state is fd_, where -1 means that it owns nothing, and
 * moving, closing and releasing all rely on that value.
 */
#include "toolshed/orvelle/rest/server/listeners.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/slog.h"
#include "toolshed/http/util/curl_error.h"
#include "toolshed/http/util/errors.h"

namespace toolshed::orvelle::rest::server {

namespace {

// storage starts zeroed, so fields that ResolveListenAddress leaves alone, such as the IPv6 scope
// id, reach bind as 0. len is the size of the family's own struct, not of storage.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

std::string FormatAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  // A colon marks the host as an IPv6 literal: "::1" and 8091 give "[::1]:8091". Without the
  // brackets the port would look like one more group of the address.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// The socket address of "host:port" for the family; names other than "localhost" are not looked
// up, so that opening a listener never waits on a resolver.
base::Result<SocketAddress> ResolveListenAddress(int family, std::string_view address) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8091"
  // splits into "[::1]" and "8091", and ":8091" into an empty host and "8091".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(base::Error::New("missing port in address"));
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The two checks catch different input. An empty port or 65536, which does not fit uint16_t,
  // sets ec; "80x" parses as 80 but leaves end before the "x".
  if (ec != std::errc() || end != port_text.data() + port_text.size())
    return std::unexpected(base::Error::New("invalid port " + std::string(port_text)));

  SocketAddress sa;
  sa.family = family;
  // inet_pton needs a terminated string, which a view into the address does not provide.
  const std::string host_text(host);
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (host.empty()) {
      in.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (host == "localhost") {
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (inet_pton(AF_INET, host_text.c_str(), &in.sin_addr) != 1) {
      // A valid literal of the other family ends here too, such as "::1" for tcp4.
      return std::unexpected(base::Error::New("no suitable address for " + host_text));
    }
    sa.len = sizeof(sockaddr_in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (host.empty()) {
      in6.sin6_addr = in6addr_any;
    } else if (host == "localhost") {
      in6.sin6_addr = in6addr_loopback;
    } else if (inet_pton(AF_INET6, host_text.c_str(), &in6.sin6_addr) != 1) {
      return std::unexpected(base::Error::New("no suitable address for " + host_text));
    }
    sa.len = sizeof(sockaddr_in6);
  }
  return sa;
}

// The error is copied into cause first because err is then moved into the OpError; the result
// carries both. With an empty addr the message has no address part, as in "listen tcp5: unknown
// network tcp5".
base::Error ListenError(std::string_view network, std::string addr, base::Error err) {
  base::Error cause = err;
  return base::Error::From(
      http::util::OpError{.op = "listen", .net = std::string(network), .addr = std::move(addr), .err = std::move(err)},
      std::move(cause));
}

base::Error SyscallError(const char* call, int err) {
  return base::Error::New(std::string(call) + ": " + http::util::detail::ErrnoText(err));
}


// There are three outcomes: a listener, an empty optional when the family goes without one, or an
// error. The prefix must already end in its blank.
base::Result<std::optional<Listener>> GetListener(ListenerMode mode, std::string_view network, uint16_t port,
                                                   bool local_only, const std::string& prefix) {
  if (mode == ListenerModeSkip) return std::optional<Listener>();
  const std::string address = ListenAddress(network, port, local_only);
  base::Result<Listener> l = Listener::Listen(network, address);
  if (l) return std::optional<Listener>(std::move(*l));
  // The mode is checked only after this warning, so a failure under ListenerModeMust is both
  // logged and returned.
  base::slog::Default().Warn(prefix + "Could not start listener", "family", std::string(network), "address", address,
                             "err", l.error());
  if (mode == ListenerModeMust) return std::unexpected(base::Errorf("could not start listener: {}", l.error()));
  return std::optional<Listener>();
}

}  // namespace

// The source is left with -1, so its destructor closes nothing. If both kept the number, the
// second close could hit an unrelated descriptor that had since been given the same number.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), network_(std::move(other.network_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check, moving a listener onto itself would close its own socket.
  if (this != &other) {
    (void)Close();  // a listening socket holds no data a failing close could lose
    fd_ = std::exchange(other.fd_, -1);
    network_ = std::move(other.network_);
  }
  return *this;
}

Listener::~Listener() { (void)Close(); }  // as in operator=

base::Result<Listener> Listener::Listen(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return std::unexpected(ListenError(network, "", base::Error::New("unknown network " + std::string(network))));
  }
  base::Result<SocketAddress> sa = ResolveListenAddress(family, address);
  // No socket address exists yet, so this error quotes the address as the caller wrote it; the
  // errors below use the numeric form.
  if (!sa) return std::unexpected(ListenError(network, std::string(address), sa.error()));
  const std::string addr = FormatAddress(sa->storage);

  // SOCK_CLOEXEC keeps a program started through exec from inheriting the socket and holding the
  // port after this process has closed it.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ListenError(network, addr, SyscallError("socket", errno)));
  // From here on l owns fd, so every early return below closes the socket through the destructor.
  Listener l(fd, std::string(network));
  const int one = 1;
  // Restarting the service must not wait for the old connections' TIME_WAIT to pass.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    return std::unexpected(ListenError(network, addr, SyscallError("setsockopt", errno)));
  // "tcp6" means IPv6 only: the IPv4 family has a listener of its own on the same port.
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0)
    return std::unexpected(ListenError(network, addr, SyscallError("setsockopt", errno)));
  // Both options must be set before this call, since bind is where the kernel checks the port for
  // conflicts.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->storage), sa->len) != 0)
    return std::unexpected(ListenError(network, addr, SyscallError("bind", errno)));
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(ListenError(network, addr, SyscallError("listen", errno)));
  return l;
}

// Asks the kernel rather than keeping the requested address. The text is empty after Close,
// Release or a failed query.
std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(ss);
}

// Returns 0 where Addr returns an empty text; a bound TCP socket never has port 0.
uint16_t Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

base::Error Listener::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before the close, so a failed close is not tried again. Linux frees the number
  // even when close reports an error, and another thread may already have been given it.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Error::New("close: " + http::util::detail::ErrnoText(errno));
  return {};
}

// Afterwards the destructor and Close do nothing, and Addr and Port no longer know the socket, so
// read them before releasing.
int Listener::Release() { return std::exchange(fd_, -1); }

std::string ListenAddress(std::string_view network, uint16_t port, bool local_only) {
  if (!local_only) return JoinHostPort("", port);
  return JoinHostPort(network == "tcp6" ? "::1" : "localhost", port);
}

base::Result<Listeners> GetListeners(const GetListenersOptions& opts) {
  std::string prefix = opts.LogPrefix;
  if (!prefix.empty()) prefix += " ";

  Listeners out;
  // With Port 0 each family asks the kernel separately, so the two listeners can end up on
  // different ports.
  base::Result<std::optional<Listener>> v4 = GetListener(opts.IPv4Mode, "tcp4", opts.Port, opts.LocalOnly, prefix);
  if (!v4) return std::unexpected(base::Errorf("could not start IPv4 listener: {}", v4.error()));
  out.ipv4 = std::move(*v4);

  base::Result<std::optional<Listener>> v6 = GetListener(opts.IPv6Mode, "tcp6", opts.Port, opts.LocalOnly, prefix);
  if (!v6) {
    // out would close the IPv4 socket anyway on return, but its destructor drops the error.
    // Closing it here lets a failure be logged, while the caller still gets the IPv6 error.
    if (out.ipv4) {
      if (base::Error err = out.ipv4->Close())
        base::slog::Default().Error(prefix + "Could not close ipv4 listener", "err", err);
    }
    return std::unexpected(base::Errorf("could not start IPv6 listener: {}", v6.error()));
  }
  out.ipv6 = std::move(*v6);
  return out;
}

}  // namespace toolshed::orvelle::rest::server
