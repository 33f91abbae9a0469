// The JSON-RPC 1.0 server side of the reverse-RPC link: a registry of named services and their
// methods, and the loop that serves one stream of requests.
//
// Wire form. A request is a JSON object {"method": "Service.Method", "params": [arg], "id": any};
// requests follow each other on the stream, separated by nothing or by white space. Each is
// answered by one line: {"id": <the same id>, "result": <reply or null>, "error": <null or text>}.
// A call of an unknown service or method, or whose argument does not decode, is answered with an
// error text and serving goes on; a stream that ends, breaks or holds something other than a
// request object ends serving.
//
// Calls overlap: each runs on a thread of its own, and responses are written one at a time, in
// the order the calls finish, each in one piece. A reply that cannot be encoded as JSON is a
// programming error: the process stops with "Failed to encode revrpc response: ...".
//
// Thread safety: register every service before serving starts (the link's setup callback does);
// Serve may then be called from one thread at a time and runs the methods on its own threads, so
// methods must do their own locking.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "base/json.h"

namespace warden::revrpc {

namespace detail {

[[noreturn]] void ReplyEncodeFailed(const base::Error& err, std::string_view reply_text);

template <class T>
concept ValuePrintable = base::Record<T> || std::is_arithmetic_v<T> || std::is_convertible_v<T, std::string_view> ||
                         requires(const T& t) { t.String(); };

template <class T>
std::string ValueText(const T& v) {
  if constexpr (ValuePrintable<T>) {
    return fmt::format("{}", base::V(v));
  } else {
    return "{}";
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

}  // namespace detail

// The methods of one service. A method takes one argument, decoded from JSON into Arg, and gives
// its reply (or a base::Result of it, whose error is sent as the call's error text).
class RPCMethods {
 public:
  // The raw JSON of the call's argument ("" when the params list is empty: Arg stays zero) to the
  // reply's JSON text, or the error text for the caller.
  using Handler = std::function<base::Result<std::string>(std::string_view arg)>;

  template <class Arg, class Fn>
  RPCMethods& Add(std::string name, Fn fn) {
    handlers_[std::move(name)] = [fn = std::move(fn)](std::string_view raw) -> base::Result<std::string> {
      Arg arg{};
      if (!raw.empty()) {
        if (auto decoded = base::Unmarshal(raw, arg); !decoded) return std::unexpected(decoded.error());
      }
      auto reply = fn(static_cast<const Arg&>(arg));
      if constexpr (detail::IsResult<decltype(reply)>::value) {
        if (!reply) return std::unexpected(reply.error());
        return Encode(*reply);
      } else {
        return Encode(reply);
      }
    };
    return *this;
  }

  bool empty() const { return handlers_.empty(); }
  const Handler* Find(std::string_view name) const;

 private:
  template <class Reply>
  static std::string Encode(const Reply& reply) {
    auto text = base::Marshal(reply);
    if (!text) detail::ReplyEncodeFailed(text.error(), detail::ValueText(reply));
    return *std::move(text);
  }

  std::map<std::string, Handler, std::less<>> handlers_;
};

// One request as read from the stream.
struct RPCRequest {
  std::string method;                 // "Service.Method"
  std::optional<std::string> params;  // raw JSON; nullopt when absent or null
  std::string id = "null";            // raw JSON, echoed in the response
};

// Reads requests from a stream, however the stream cuts them into reads. Next fails with
// base::ErrEOF at the end of the stream, base::ErrUnexpectedEOF when it ends inside a request, and
// with a decoding error for anything that is not a request object; each of these ends the stream.
class RequestReader {
 public:
  explicit RequestReader(base::Reader& in) : in_(in) {}
  base::Result<RPCRequest> Next();

 private:
  base::Reader& in_;
  std::string buf_;
  std::size_t pos_ = 0;  // start of the next value in buf_
};

// The response line of a call: result is the reply's JSON text, or the error text.
std::string EncodeResponse(std::string_view id, const base::Result<std::string>& result);

class RPCServer {
 public:
  // Go's rules: "rpc.Register: no service name" for an empty name, "rpc: service already
  // defined: <name>" for a second one of the same name, and a service needs a method.
  base::Error RegisterName(std::string name, RPCMethods methods);

  // One call, run on the caller's thread: the reply's JSON text, or the error text to send.
  base::Result<std::string> Call(const RPCRequest& req) const;

  // Serves requests from `in` until it ends or fails, writing each response through `write` (one
  // whole response per call; a write error is dropped, as the peer is gone). Returns once every
  // call has been answered.
  void Serve(base::Reader& in, const std::function<base::Error(std::string_view)>& write) const;

 private:
  struct Resolved {
    const RPCMethods::Handler* handler = nullptr;
    base::Error err{};
  };
  Resolved Resolve(std::string_view service_method) const;

  std::map<std::string, RPCMethods, std::less<>> services_;
};

}  // namespace warden::revrpc
