// The request pattern every operation of the core key-value provider shares: the common setters,
// the core client's common options, and one dispatch that waits for the callback and ends the span.
// Internal to the provider's sources. Thread safety: as kvOpManagerCore, one operation per manager.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "plover/kvopmanager_core.h"
#include "plover/kvprovider_core.h"

namespace plover::kvcore {

using Bytes = quillon::memd::Bytes;

// The steps every operation shares after its own setters: retry strategy, timeout, user, context.
template <class Opts>
void setCommon(kvOpManagerCore& m, const Opts& opts) {
  m.SetRetryStrategy(opts.RetryStrategy);
  m.SetTimeout(opts.Timeout);
  m.SetImpersonate(opts.Internal.User);
  m.SetContext(opts.Context);
}

// CollectionID stays 0: the core client resolves the names.
inline quillon::CommonKVOptions commonOf(kvOpManagerCore& m) {
  quillon::CommonKVOptions c;
  c.CollectionName = m.CollectionName();
  c.ScopeName = m.ScopeName();
  c.RetryStrategy = m.RetryStrategy();
  c.Deadline = m.Deadline();
  c.User = m.Impersonate();
  c.TraceContext = m.TraceSpanContext();
  return c;
}

inline Bytes keyOf(const kvOpManagerCore& m) { return Bytes::Borrow(m.DocumentID()); }

template <class R>
base::Result<R> failed(kvOpManagerCore& m, base::Error err) {
  m.Finish();
  return std::unexpected(std::move(err));
}

// The outcome of one request as its callback leaves it.
template <class R>
struct outcome {
  std::optional<R> result;
  base::Error err;
};

// Dispatches through send with a callback that builds the result from the core one, waits, and
// ends the span. recover turns some errors into a result (before enhancement) and fix rewrites an
// error before it is enhanced; a Wait error (the dispatch's, unchanged, or the durability wait's)
// wins over the callback's outcome.
template <class R, class CoreR, class Send, class Build>
base::Result<R> run(kvOpManagerCore& m, Send&& send, Build&& build,
                    std::optional<R> (*recover)(const base::Error&) = nullptr,
                    base::Error (*fix)(const base::Error&) = nullptr) {
  outcome<R> out;
  quillon::crudCallback<CoreR> cb = [&m, &out, &build, recover, fix](const CoreR* res, const base::Error& err) {
    if (!err && res) {
      auto [result, token] = build(*res);
      out.result = std::move(result);
      m.Resolve(std::move(token));
      return;
    }
    base::Error e = err ? err : base::Error::New("the core client answered without a result");
    if (recover) {
      if (std::optional<R> r = recover(e)) {
        out.result = std::move(r);
        m.Resolve(std::nullopt);
        return;
      }
    }
    out.err = m.EnhanceErr(fix ? fix(e) : e);
    m.Reject();
  };
  base::Error waited = m.Wait(send(std::move(cb)));
  m.Finish();
  if (waited) {
    if (out.result && m.WasResolved())
      return std::unexpected(base::Error::Typed(writtenNotDurable<R>{std::move(*out.result)}, waited.Message(), waited));
    return std::unexpected(std::move(waited));
  }
  if (out.err || !out.result) return std::unexpected(out.err);
  return std::move(*out.result);
}

}  // namespace plover::kvcore
