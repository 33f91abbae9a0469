// What every service client of this package shares: the options of one call and the reader of a
// server-streaming call.
//
// A call takes a base::Context: its deadline becomes the call's deadline and its cancellation
// cancels the call (DEADLINE_EXCEEDED and CANCELLED then); a context already done fails the call
// before anything is sent. Failures are base::Errors carrying an RpcStatus (status.h).
//
// Free of gRPC headers.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "base/io.h"
#include "quillonrpc/telemetry.h"

namespace quillonrpc {

struct CallOptions {
  // The caller's span, sent as "traceparent" (telemetry.h); none: no trace context is sent.
  std::optional<SpanContext> span;
};

// The reader of one server-streaming call. The request is sent and the sending side closed when
// the call opens, so a refusal by the server shows at the first Recv, not at opening.
//
// Thread safety: one task reads (Recv, CloseSend); Cancel may be called from any thread at any
// time. Destroying an unfinished reader cancels its call.
template <class Response>
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // The next message; base::ErrEOF once the stream has ended normally; else the call's failure.
  // After the end every Recv returns the same result again.
  virtual base::Result<Response> Recv() = 0;
  // Closes the sending side (already closed at opening: nothing is sent).
  virtual base::Error CloseSend() = 0;
  // Cancels the call: a blocked or later Recv fails with CANCELLED (unless it already ended).
  virtual void Cancel() = 0;
};

template <class Response>
using StreamResult = base::Result<std::unique_ptr<StreamReader<Response>>>;

}  // namespace quillonrpc
