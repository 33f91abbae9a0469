// The query component: statements to the cluster's query service, ad hoc (QERVAQuery) or prepared
// (PreparedQERVAQuery), answered with a reader that streams the result rows.
//
// - The payload is the caller's JSON object, held as its members' raw text (raw_payload.h), so
//   numbers reach the service as written. The component reads "statement", "client_context_id",
//   "readonly", "query_context" and the presence of "use_replica", and writes "timeout" (the time
//   left until the deadline, as Go duration text) before every send and, for prepared statements,
//   "prepared", "encoded_plan", "auto_execute" and "statement".
// - A failed answer is classified by its first error entry (parseQERVAError) into the core
//   client's error values; entries that say "retry" (code 12016 aside) and index-not-found
//   messages are retried as the request's strategy allows, within its deadline.
// - Prepared statements: names (and, prepared the old way, encoded plans) are cached per
//   statement and "query_context". Once the cluster announces enhanced preparation, a statement is
//   prepared and executed in one request; before that it is prepared ("PREPARE ...") and then
//   executed by name. An execution that fails with codes 4040 to 4090 evicts the name and prepares
//   again when the retry strategy allows.
// - Errors: QERVAQuery returns a payload that is no JSON object, and a "use_replica" the cluster
//   is known not to support, at once without calling back; PreparedQERVAQuery reports every
//   failure through its callback. A cancellation reaches the callback as the request-cancelled
//   error itself; every other failure comes inside a QERVAError.
// - A request's context lives until its reader is read to the end, closed or destroyed; Close
//   releases the connection.
//
// Thread safety: any number of queries may be started at once through one component; each runs on
// a worker of the component's bounded executor (kHTTPRequestWorkers at once, the others queued),
// which also runs its callback. The support flags are atomics written by the configuration
// manager's task; the prepared cache is guarded by its reader-writer lock. A reader's rows are read
// by one caller at a time; Err and Close may come from another thread meanwhile. Destroying the
// component unregisters it and waits for the queries queued or running (close the HTTP component
// first to cut them short).
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillon/core/error_records.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/retry.h"
#include "quillon/core/tracing.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/raw_payload.h"
#include "quillon/topology/config_watcher.h"

namespace quillon {

class queryStreamer;
class tracerComponent;

struct QERVAQueryOptions {
  std::string Payload{};  // a JSON object: the request's body
  // Null: only always-retry reasons are retried.
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};
  HTTPDeadline Deadline{};  // zero: none
  std::string User{};       // on whose behalf the statement runs
  std::string Endpoint{};   // a pinned query endpoint; empty: the HTTP component chooses
  RequestSpanContext TraceContext{};
};

// The rows of one answer of the query service, with its metadata and its late errors.
class QERVARowReader {
 public:
  QERVARowReader(std::unique_ptr<queryStreamer> streamer, std::string endpoint, std::string statement,
                 int statusCode);
  ~QERVARowReader();
  QERVARowReader(const QERVARowReader&) = delete;
  QERVARowReader& operator=(const QERVARowReader&) = delete;

  // The next row as raw JSON; none at the end of the rows or after a failure (see Err).
  std::optional<std::string> NextRow();
  // The streamer's failure; else, once the rows are read, the errors the service sent after them
  // as a QERVAError; before that, the metadata's "not yet" error.
  base::Error Err() const;
  // The members other than the rows, once the rows have been read to their end.
  base::Result<std::string> MetaData() const;
  base::Error Close();
  // The "prepared" member sent before the rows; a QERVAError when missing or not a string (also
  // once the rows are read to their end, when those members are no longer held).
  base::Result<std::string> PreparedName() const;
  const std::string& Endpoint() const { return endpoint; }

  // Called once, when the rows have ended or the reader is closed or destroyed: the end of the
  // request's context.
  void setRelease(base::CancelFunc fn) { release = std::move(fn); }

 private:
  friend class qervaQueryComponent;  // the old preparation tells a broken answer from an empty one
  void releaseContext();

  std::unique_ptr<queryStreamer> streamer;
  std::string endpoint;
  std::string statement;
  int statusCode = 0;
  base::CancelFunc release{};
  std::once_flag releaseOnce;  // Close may race the end of the rows on another thread
};

// Exactly one of reader and err is set.
using QERVAQueryCallback = std::function<void(std::unique_ptr<QERVARowReader> reader, const base::Error& err)>;

struct qervaQueryCacheStatementContext {
  std::string Statement;
  std::string Context;  // "query_context"
  auto operator<=>(const qervaQueryCacheStatementContext&) const = default;
};

struct qervaQueryCacheEntry {
  std::string name;
  std::string encodedPlan;  // empty for a name prepared the enhanced way
};

// Prepared names per statement and query context; unbounded (one entry per distinct statement
// the program prepares). Get takes the read lock, the others the write lock.
class qervaQueryCache {
 public:
  std::optional<qervaQueryCacheEntry> Get(const qervaQueryCacheStatementContext& key) const;
  void Put(const qervaQueryCacheStatementContext& key, qervaQueryCacheEntry entry);
  void Delete(const qervaQueryCacheStatementContext& key);
  void Invalidate();

 private:
  mutable std::shared_mutex cacheLock;  // guards cache
  std::map<qervaQueryCacheStatementContext, qervaQueryCacheEntry> cache;
};

class qervaQueryComponent final : public routeConfigWatcher {
 public:
  // Use newQERVAQueryComponent. http and cfgMgr outlive the component; tracer may be null.
  qervaQueryComponent(httpComponentInterface& http, configManager& cfgMgr, const tracerComponent* tracer);
  ~qervaQueryComponent() override;
  qervaQueryComponent(const qervaQueryComponent&) = delete;
  qervaQueryComponent& operator=(const qervaQueryComponent&) = delete;

  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;

  // An immediate error (and no callback) for a payload that is no JSON object or a refused
  // "use_replica"; else the request's handle, and cb runs exactly once.
  base::Result<std::shared_ptr<PendingOp>> QERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb);
  // Never an immediate error; cancelling the handle cancels every request the flow sends.
  base::Result<std::shared_ptr<PendingOp>> PreparedQERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb);

 private:
  using Clock = std::chrono::steady_clock;
  using readerResult = base::Result<std::unique_ptr<QERVARowReader>>;
  struct parsedPayload;

  std::shared_ptr<httpRequest> newRequest(const QERVAQueryOptions& opts, const parsedPayload& p, base::Context ctx,
                                          base::CancelFunc cancel, const RequestSpanContext& root) const;
  base::Result<parsedPayload> parsePayload(std::string_view payload) const;
  readerResult execute(const std::shared_ptr<httpRequest>& req, RawPayload& payload, const std::string& statement,
                       Clock::time_point start);
  readerResult executePrepared(base::Context ctx, base::CancelFunc cancel, const RequestSpanContext& root,
                               const QERVAQueryOptions& opts);
  readerResult executeEnhPrepared(const std::shared_ptr<httpRequest>& req, RawPayload& payload,
                                  const std::string& statement, const qervaQueryCacheStatementContext& key,
                                  Clock::time_point start);
  readerResult executeOldPrepared(const std::shared_ptr<httpRequest>& req, RawPayload& payload,
                                  const std::string& statement, const qervaQueryCacheStatementContext& key,
                                  Clock::time_point start);
  base::Error preparedStatementMaybeEvictAndRetry(httpRequest& req, const base::Error& err, Clock::time_point start,
                                                  const std::string& statement,
                                                  const qervaQueryCacheStatementContext& key);

  httpComponentInterface& httpComponent;
  configManager& cfgMgr;
  const tracerComponent* const tracer;
  qervaQueryCache queryCache;
  std::atomic<uint32_t> enhancedPreparedSupported{0};  // 0 no, 1 yes; never back to 0
  std::atomic<uint32_t> useReplicaSupported{0};        // 0 no configuration yet, 1 not supported, 2 supported
  base::Executor tasks{kHTTPRequestWorkers};           // the queries; last, so it is joined first
};

std::unique_ptr<qervaQueryComponent> newQERVAQueryComponent(httpComponentInterface& http, configManager& cfgMgr,
                                                            const tracerComponent* tracer);

// What parseQERVAError finds in an error body or a result's metadata.
struct parsedQERVAError {
  std::string errorText;  // the raw "errors" member, only when nothing was classified
  std::vector<QERVAErrorDesc> entries;
  base::Error classified;  // nil when the first entry names no known condition
};

// The "errors" member (its name matched without regard to letter case) of a JSON object; nothing at
// all when the text is no object.
parsedQERVAError parseQERVAError(std::string_view body);

// The error of a code-12009 entry: from its reason's "code", else from its message.
base::Error extractQERVA12009Error(const QERVAErrorDesc& entry);

}  // namespace quillon
