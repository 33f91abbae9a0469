// What the gRPC query and search providers share of a streaming call: opening the stream through
// the call runner with its first response peeked, the watcher that cancels the request while that
// first response is awaited, and the failure of that wait as the caller sees it.
//
// The timeout and the caller's context govern only the wait for the first response: the watcher
// runs as callbacks of the two contexts (no thread of its own) and the first response stops it, so
// after that nothing but reading the stream to its end or closing it releases the stream.
//
// Internal to plover. Thread safety: the watcher's flags are set and read under its mutex or
// atomically; the rest runs on the caller's thread.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "plover/error_records.h"
#include "plover/fl_call_runner.h"
#include "plover/fl_op_manager.h"
#include "plover/logging.h"
#include "quillonrpc/services.h"

namespace plover {

// Cancels the request while the first response is awaited: when the timeout context ends (the
// flag says timed out), or when the caller's context does (timed out only by its deadline). Once
// the first response is in, or the call has returned, it does nothing more.
class firstResponseWatcher : public std::enable_shared_from_this<firstResponseWatcher> {
 public:
  explicit firstResponseWatcher(base::CancelFunc cancelRequest) : cancelRequest_(std::move(cancelRequest)) {}

  void start(const base::Context& timeoutCtx, const base::Context& callerCtx);
  // The done signal: false when the watcher had cancelled the request before it.
  bool done();
  bool timedOut() const { return flag_.load() == 1; }

 private:
  void fire(bool timedOut);

  const base::CancelFunc cancelRequest_;
  std::atomic<uint32_t> flag_{0};
  std::mutex mu_;  // guards done_, fired_ and stops_
  bool done_ = false;
  bool fired_ = false;
  std::array<std::function<bool()>, 2> stops_;
};

// What the peek answers when the watcher cancelled the request before the first response was
// taken: the same failure a call cancelled in flight reports.
base::Error requestCanceledStatus();

// The GenericError inside err with key = value added to its context; a TimeoutError keeps its
// retry history around it; an error without a GenericError unchanged.
base::Error withContextEntry(const base::Error& err, const std::string& key, const AnyValue& value);

// A failure to open the stream or to get its first response as the caller sees it: an error
// without a GenericError inside unchanged; a cancellation the timeout or the caller's deadline
// caused a TimeoutError (unambiguous when read-only); else the GenericError with key = value added.
base::Error flFirstResponseError(const base::Error& err, const std::string& key, const AnyValue& value, bool readOnly,
                                 bool timedOut, base::Duration elapsed, const retriedRequestInfo* retryReq);

template <class Stream, class Resp>
struct flOpenedStream {
  std::unique_ptr<Stream> stream;
  Resp first;
  base::CancelFunc cancel;  // cancels the request: the reader's to call when it finishes
};

struct flStreamFailure {
  base::Error err;  // as the runner gave it
  bool timedOut = false;
};

// Opens the stream on a cancellable context of its own and reads the first response, through the
// call runner (a failure of either is retried as the runner decides, on a new stream), watched
// under the manager's timeout and the caller's context. On failure the request is cancelled.
template <class Req, class Resp, class Stream>
std::expected<flOpenedStream<Stream, Resp>, flStreamFailure> openFlStream(
    flOpManagerDefault& manager, const Req& req, const base::Context& callerCtx,
    std::function<base::Result<std::unique_ptr<Stream>>(const base::Context&, const Req&,
                                                        const quillonrpc::CallOptions&)>
        open) {
  auto [timeoutCtx, releaseTimeout] = base::WithTimeout(base::Context::Background(), manager.Timeout());
  auto [requestCtx, cancelRequest] = base::WithCancel(base::Context::Background());
  auto watcher = std::make_shared<firstResponseWatcher>(cancelRequest);
  watcher->start(timeoutCtx, callerCtx);

  std::optional<Resp> first;
  flSendFunc<Req, std::unique_ptr<Stream>> send = std::move(open);
  flPeekFunc<std::unique_ptr<Stream>> peek = [&first, &watcher](std::unique_ptr<Stream>& stream) {
    base::Result<Resp> resp = stream->Recv();
    if (!resp) return resp.error();
    // From here on nothing cancels the stream; a watcher that fired first wins.
    if (!watcher->done()) return requestCanceledStatus();
    first = std::move(*resp);
    return base::Error();
  };
  base::Result<std::unique_ptr<Stream>> stream =
      wrapFLOpCtxWithPeek(requestCtx, manager, req, manager.TraceSpan(), send, peek);
  watcher->done();
  releaseTimeout();
  if (!stream) {
    cancelRequest();
    return std::unexpected(flStreamFailure{stream.error(), watcher->timedOut()});
  }
  return flOpenedStream<Stream, Resp>{std::move(*stream), std::move(*first), cancelRequest};
}

// A reply's duration (seconds and nanoseconds) as a Duration. One beyond a Duration's range
// saturates at that end, as the protocol's own conversion does, so no reply overflows it.
base::Duration flDuration(int64_t seconds, int32_t nanos);

// What a reader reports for metadata asked too early, and when the stream ended in a failure.
base::Error errFlMetaDataNotRead();      // "the result must be fully read before accessing the meta-data"
base::Error errFlMetaDataUnavailable();  // "an error occurred during querying which has made the meta-data unavailable"

// The end of a row reader's stream: the stream while open, the request's cancel function, the
// operation's manager (finished exactly once) and the stream's failure once it ended in one.
template <class Stream, class Resp>
class flStreamEnd {
 public:
  flStreamEnd(std::unique_ptr<Stream> cli, base::CancelFunc cancel, std::unique_ptr<flOpManagerDefault> manager)
      : cli_(std::move(cli)), cancelFunc_(std::move(cancel)), manager_(std::move(manager)) {}
  ~flStreamEnd() {
    if (cli_) (void)finish();
  }
  flStreamEnd(const flStreamEnd&) = delete;
  flStreamEnd& operator=(const flStreamEnd&) = delete;

  bool open() const { return cli_ != nullptr; }
  const base::Error& err() const { return err_; }

  // The next response; none at the end of the stream (finished without error) or on a failure
  // (finished with it), and once finished.
  std::optional<Resp> recv() {
    if (!cli_) return std::nullopt;
    base::Result<Resp> resp = cli_->Recv();
    if (resp) return std::move(*resp);
    if (base::Is(resp.error(), base::ErrEOF)) {
      if (base::Error err = finish()) logWarnf("query stream close failed after meta-data: {}", err);
    } else {
      fail(resp.error());
    }
    return std::nullopt;
  }

  // Finishes with err, which is kept.
  void fail(base::Error err) {
    err_ = std::move(err);
    if (!cli_) return;
    if (base::Error closeErr = finish()) logDebugf("query stream close failed after error: {}", closeErr);
  }

  // Close of the reader: the failure as it came; else, while open, the half-close's result. With
  // cancelFirst the request is cancelled before the stream is let go, else only after.
  base::Error close(bool cancelFirst) {
    if (err_) return err_;
    if (!cli_) return {};
    if (cancelFirst) return finish();
    base::Error closeErr = release();
    cancelFunc_();
    return closeErr;
  }

  // Metadata is readable once the stream ended without a failure.
  base::Error metaDataReadable() const { return cli_ ? errFlMetaDataNotRead() : base::Error(); }

 private:
  // Cancels the request, closes the sending side, finishes the manager and forgets the stream.
  base::Error finish() {
    cancelFunc_();
    return release();
  }
  base::Error release() {
    base::Error closeErr = cli_->CloseSend();
    if (manager_) manager_->Finish();
    manager_.reset();
    cli_.reset();
    return closeErr;
  }

  std::unique_ptr<Stream> cli_;  // none once finished
  base::CancelFunc cancelFunc_;
  std::unique_ptr<flOpManagerDefault> manager_;  // none once finished
  base::Error err_;
};

}  // namespace plover
