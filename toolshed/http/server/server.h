// A small HTTP/1.1 server: serves one listener, hands each request to one handler, and shuts
// down gracefully. Made for the tool's own small endpoints (the statistics endpoint, test peers):
// requests are a request line, header fields of at most 1 MiB and a body of at most 1 MiB.
//
// Serve blocks until Shutdown (ErrServerClosed) or until accepting fails for good (that error);
// the connections it accepted are served on the server's own thread and may outlive Serve.
// Shutdown stops accepting, closes idle connections, lets each active one finish the request it
// is on (its reply then closes it), and returns nil once none is left, or the context's error
// when it is done first, leaving the rest running. A connection is active from the first byte of
// a request until its reply is written. Close (and the destructor) closes every connection at
// once. Serve must have returned before the server is destroyed.
//
// Replies: the handler answers through a ResponseWriter whose reply is sent, with its length,
// when the handler returns; nothing written is 200 with an empty body; a handler that throws is
// answered 500. Connections are kept alive as the request asks. A request the server cannot
// parse is answered 400 (431 for oversized header fields) and its connection closed, since the
// stream's framing is lost; the handler does not see it.
//
// Thread safety: the handler runs on the server's thread, one request at a time. Serve,
// Shutdown, Close and the destructor may be called from different threads; Serve once per
// server.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "toolshed/brisk/rest/util/http.h"
#include "toolshed/orvelle/rest/server/listeners.h"

namespace toolshed::http::server {

inline const base::Error ErrServerClosed = base::Error::New("http: Server closed");

using Handler = std::function<void(toolshed::brisk::rest::util::ResponseWriter& w,
                                   const toolshed::brisk::rest::util::Request& r)>;

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Error Serve(toolshed::orvelle::rest::server::Listener listener);
  base::Error Shutdown(const base::Context& ctx);
  // Stops accepting and closes every connection, active or not, without waiting.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace toolshed::http::server
