// The query-index provider over the gRPC query admin service: one unary call per operation, the
// watch one WaitForIndexOnline call per watched name, all at once.
#include "plover/query_index_provider_fl.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/sync.h"
#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/logging.h"
#include "plover/mgmt_fl.h"

namespace plover {

namespace {

namespace qipb = ::orvelle::admin::query::v1;
using qiClient = quillonrpc::QueryAdminServiceClient;

// Translates index operations into requests for the query admin service and its replies into the
// types the index manager uses. Requests that change indexes pass through callIgnoring or the op's
// own Call, while the listing and the waits use callWithDeadline. Server failures go through
// handleQueryIndexError, which recovers the specific index errors. The watch is the one concurrent
// operation: its tasks share a manager, a cancellable context and the first error, with a mutex
// guarding the error and the manager's retry record.
constexpr char kFlDefaultName[] = "_default";

// Where a request goes. An unset scope or collection differs from an empty one: setKeyspace leaves
// the request field untouched when the optional has no value.
struct flKeyspace {
  std::string bucket;
  std::optional<std::string> scope;
  std::optional<std::string> collection;
};

// A Collection takes precedence over the option names, and its empty names become _default. Option
// names are passed on separately and not filled in, so a scope without a collection stays a scope
// alone.
flKeyspace makeKeyspace(const Collection* c, const std::string& bucketName, const std::string& scopeName,
                        const std::string& collectionName) {
  if (c)
    return {c->bucketName(), c->scopeName.empty() ? kFlDefaultName : c->scopeName,
            c->collectionName.empty() ? kFlDefaultName : c->collectionName};
  flKeyspace k{bucketName, std::nullopt, std::nullopt};
  if (!scopeName.empty()) k.scope = scopeName;
  if (!collectionName.empty()) k.collection = collectionName;
  return k;
}

// The bucket is always set, so a listing's optional bucket_name is present even when empty.
template <class Req>
void setKeyspace(Req& req, const flKeyspace& k) {
  req.set_bucket_name(k.bucket);
  if (k.scope) req.set_scope_name(*k.scope);
  if (k.collection) req.set_collection_name(*k.collection);
}

spanAttributes rpcAttributes(const char* rpc) { return {{"db.operation", std::string(rpc)}}; }

// One call of an operation whose reply is not read; the ignore flag applies to ignored.
template <class O, class Req, class Resp>
base::Error callIgnoring(const queryIndexProviderFl& p, std::string_view opName, const char* rpc, const O& o,
                         base::Result<Resp> (qiClient::*method)(const base::Context&, const Req&,
                                                              const quillonrpc::CallOptions&),
                         const Req& req, bool ignore, const base::Error& ignored) {
  // The manager and span of the call live in op, so it is created before the readiness check and
  // covers a refused call too.
  mgmtFlOp op(*p.managerProvider, opName, rpcAttributes(rpc), false, mgmtOpOptions::of(o));
  if (base::Error err = op.Ready()) return err;
  base::Result<Resp> resp = op.Call(p.provider, method, req);
  if (resp) return {};
  // The translation has to come before the ignore test. An existing index can arrive as an
  // internal server failure, which matches ErrIndexExists only after handleQueryIndexError has
  // rewritten it. An error from Ready returns earlier and is not subject to the flag.
  base::Error err = handleQueryIndexError(resp.error());
  return ignore && base::Is(err, ignored) ? base::Error{} : err;
}

// A call under the op manager's timeout through the runner with a peek-capable loop (no peek).
template <class Req, class Resp>
base::Result<Resp> callWithDeadline(flOpManager& opm, const std::shared_ptr<RequestSpan>& span,
                                    const std::shared_ptr<qiClient>& c,
                                    base::Result<Resp> (qiClient::*method)(const base::Context&, const Req&,
                                                                         const quillonrpc::CallOptions&),
                                    const Req& req) {
  // The timeout starts when this function is entered and is layered on the manager's context, so
  // whichever ends first stops the call.
  auto [ctx, cancel] = base::WithTimeout(opm.Context(), opm.Timeout());
  // Cancels the timeout context on return, also when the call finishes early, so that its
  // resources are not held until the deadline.
  struct release {
    base::CancelFunc& cancel;
    ~release() { cancel(); }
  } guard{cancel};
  // Binds the client and the chosen method into the plain function the runner calls, with the
  // context and options that the runner supplies.
  const flSendFunc<Req, Resp> send = [&c, method](const base::Context& callCtx, const Req& r,
                                                  const quillonrpc::CallOptions& callOpts) {
    return ((*c).*method)(callCtx, r, callOpts);
  };
  return wrapFLOpCtxWithPeek<Req, Resp>(ctx, opm, req, span, send, nullptr);
}

// One wait of a watch: the watch's op manager for everything but the retry record, which stays
// the wait's own until it ends and is then attached under the watch's lock, so waits running at
// once never write the shared manager together.
class waitOpManager final : public flOpManager {
 public:
  waitOpManager(flOpManagerDefault& shared, std::mutex& mu) : shared_(shared), mu_(mu) {}
  // Hands the retry record over once the wait has ended. A wait that recorded no retry leaves the
  // shared manager alone. Because this takes the mutex, the object must not be destroyed by a
  // thread that already holds it.
  ~waitOpManager() override {
    if (!req_) return;
    std::lock_guard lock(mu_);
    shared_.SetRetryRequest(req_);
  }
  base::Context Context() const override { return shared_.Context(); }
  clock::time_point CreatedAt() const override { return shared_.CreatedAt(); }
  bool IsIdempotent() const override { return shared_.IsIdempotent(); }
  std::string OpName() const override { return shared_.OpName(); }
  std::string OperationID() const override { return shared_.OperationID(); }
  // The record returned belongs to this wait, so one wait does not see the retries of another.
  const retriedRequestInfo* RetryInfo() const override { return req_.get(); }
  const RetryReason* RetryReasonFor(const base::Error& err) const override { return shared_.RetryReasonFor(err); }
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy() const override { return shared_.RetryStrategy(); }
  void SetRetryRequest(std::shared_ptr<retriableRequestFl> req) override { req_ = std::move(req); }
  base::Duration Timeout() const override { return shared_.Timeout(); }
  // This is the watch's span. The span of the single wait is passed to callWithDeadline
  // separately.
  std::shared_ptr<RequestSpan> TraceSpan() const override { return shared_.TraceSpan(); }
  std::shared_ptr<tracerWrapper> Tracer() const override { return shared_.Tracer(); }

 private:
  // Both references must outlive the wait. WatchIndexes ensures this by declaring the manager and
  // the mutex before the task group.
  flOpManagerDefault& shared_;
  std::mutex& mu_;
  std::shared_ptr<retriableRequestFl> req_;
};

// Gives the index type as text, for example "gsi" for INDEX_TYPE_GSI. A type not listed here is
// logged and becomes an empty string, so one unfamiliar index does not fail the whole listing.
std::string indexTypeText(qipb::IndexType t) {
  switch (t) {
    case qipb::INDEX_TYPE_VIEW:
      return "views";
    case qipb::INDEX_TYPE_GSI:
      return "gsi";
    default:
      logInfof("Unknown query index type: {}", static_cast<int>(t));
      return "";
  }
}

// Gives the state as text, such as "scheduled for creation" for INDEX_STATE_SCHEDULED. An unlisted
// state becomes an empty string, without a log line.
std::string indexStateText(qipb::IndexState s) {
  switch (s) {
    case qipb::INDEX_STATE_DEFERRED:
      return "deferred";
    case qipb::INDEX_STATE_BUILDING:
      return "building";
    case qipb::INDEX_STATE_PENDING:
      return "pending";
    case qipb::INDEX_STATE_ONLINE:
      return "online";
    case qipb::INDEX_STATE_OFFLINE:
      return "offline";
    case qipb::INDEX_STATE_ABRIDGED:
      return "abridged";
    case qipb::INDEX_STATE_SCHEDULED:
      return "scheduled for creation";
    default:
      return "";
  }
}

}  // namespace

// Finds the index errors that arrive as a general internal failure. It reads the "server" entry of
// the error's context as a JSON string and looks for a known number in it. If the entry is
// missing, is not a string or holds no known number, the error is returned unchanged. A text
// containing " 4300 " yields ErrIndexExists, and the context is kept so the server's message is
// not lost.
base::Error handleQueryIndexError(const base::Error& err) {
  if (!base::Is(err, ErrInternalServerFailure)) return err;
  const GenericError* generic = base::As<GenericError>(err);
  if (!generic) return err;
  auto server = generic->Context.find("server");
  if (server == generic->Context.end()) return err;
  std::string message;
  if (!base::Unmarshal(server->second.bytes, message)) return err;
  // The query service's error numbers, with the blanks around them so that longer numbers
  // holding the same digits do not match.
  if (message.find(" 12016 ") != std::string::npos)
    return MakeError(GenericError{ErrIndexNotFound, generic->Context});
  if (message.find(" 4300 ") != std::string::npos) return MakeError(GenericError{ErrIndexExists, generic->Context});
  return err;
}

// Copies one listed index. Condition and partition are optional in the message, and when absent
// they stay empty. Keyspace and Namespace are not filled, as the names are carried by the
// collection, scope and bucket fields.
QueryIndex flIndexToQueryIndex(const flListedIndex& i) {
  QueryIndex out;
  out.Name = i.name();
  out.IsPrimary = i.is_primary();
  out.Type = indexTypeText(i.type());
  out.State = indexStateText(i.state());
  out.IndexKey.assign(i.fields().begin(), i.fields().end());
  if (i.has_condition()) out.Condition = i.condition();
  if (i.has_partition()) out.Partition = i.partition();
  out.CollectionName = i.collection_name();
  out.ScopeName = i.scope_name();
  out.BucketName = i.bucket_name();
  return out;
}

// Joins the parts with dots. Bucket b and index ix give b.ix. If either the scope or the
// collection is present, both are written, so scope s without a collection gives b.s._default.ix.
std::string flBuiltIndexName(const flBuiltIndex& i) {
  std::string out = i.bucket_name();
  if (i.has_scope_name() || i.has_collection_name()) {
    out += ".";
    out += i.has_scope_name() ? i.scope_name() : kFlDefaultName;
    out += ".";
    out += i.has_collection_name() ? i.collection_name() : kFlDefaultName;
  }
  return out + "." + i.name();
}

base::Error queryIndexProviderFl::CreatePrimaryIndex(const Collection* c, const std::string& bucketName,
                                                     const CreatePrimaryQueryIndexOptions& opts) {
  qipb::CreatePrimaryIndexRequest req;
  setKeyspace(req, makeKeyspace(c, bucketName, opts.ScopeName, opts.CollectionName));
  // The name is set only when the caller gave one, which leaves an unnamed primary index to the
  // server.
  if (!opts.CustomName.empty()) req.set_name(opts.CustomName);
  req.set_num_replicas(static_cast<int32_t>(opts.NumReplicas));
  req.set_deferred(opts.Deferred);
  return callIgnoring(*this, "manager_query_create_primary_index", "CreatePrimaryIndex", opts,
                      &qiClient::CreatePrimaryIndex, req, opts.IgnoreIfExists, ErrIndexExists);
}

base::Error queryIndexProviderFl::CreateIndex(const Collection* c, const std::string& bucketName,
                                              const std::string& indexName, const std::vector<std::string>& keys,
                                              const CreateQueryIndexOptions& opts) {
  qipb::CreateIndexRequest req;
  setKeyspace(req, makeKeyspace(c, bucketName, opts.ScopeName, opts.CollectionName));
  req.set_name(indexName);
  req.set_num_replicas(static_cast<int32_t>(opts.NumReplicas));
  // The keys are added in the caller's order, which is significant for an index over several
  // fields.
  for (const std::string& key : keys) req.add_fields(key);
  req.set_deferred(opts.Deferred);
  return callIgnoring(*this, "manager_query_create_index", "CreateIndex", opts, &qiClient::CreateIndex, req,
                      opts.IgnoreIfExists, ErrIndexExists);
}

base::Error queryIndexProviderFl::DropPrimaryIndex(const Collection* c, const std::string& bucketName,
                                                   const DropPrimaryQueryIndexOptions& opts) {
  qipb::DropPrimaryIndexRequest req;
  setKeyspace(req, makeKeyspace(c, bucketName, opts.ScopeName, opts.CollectionName));
  // Without a custom name the request carries no name and refers to the primary index by kind.
  if (!opts.CustomName.empty()) req.set_name(opts.CustomName);
  return callIgnoring(*this, "manager_query_drop_primary_index", "DropPrimaryIndex", opts,
                      &qiClient::DropPrimaryIndex, req, opts.IgnoreIfNotExists, ErrIndexNotFound);
}

base::Error queryIndexProviderFl::DropIndex(const Collection* c, const std::string& bucketName,
                                            const std::string& indexName, const DropQueryIndexOptions& opts) {
  qipb::DropIndexRequest req;
  setKeyspace(req, makeKeyspace(c, bucketName, opts.ScopeName, opts.CollectionName));
  req.set_name(indexName);
  // With the ignore flag set, a drop that finds no index counts as success; other failures are
  // still returned.
  return callIgnoring(*this, "manager_query_drop_index", "DropIndex", opts, &qiClient::DropIndex, req,
                      opts.IgnoreIfNotExists, ErrIndexNotFound);
}

base::Result<std::vector<QueryIndex>> queryIndexProviderFl::GetAllIndexes(const Collection* c,
                                                                          const std::string& bucketName,
                                                                          const GetAllQueryIndexesOptions& opts) {
  mgmtFlOp op(*managerProvider, "manager_query_get_all_indexes", rpcAttributes("GetAllIndexes"), true,
              mgmtOpOptions::of(opts));
  // Nothing is sent if the op is not ready, and that error is returned as it is, without
  // translation.
  if (base::Error err = op.Ready()) return std::unexpected(std::move(err));
  qipb::GetAllIndexesRequest req;
  setKeyspace(req, makeKeyspace(c, bucketName, opts.ScopeName, opts.CollectionName));
  base::Result<qipb::GetAllIndexesResponse> resp =
      callWithDeadline(op.manager(), op.manager().TraceSpan(), provider, &qiClient::GetAllIndexes, req);
  if (!resp) return std::unexpected(handleQueryIndexError(resp.error()));
  std::vector<QueryIndex> out;
  out.reserve(static_cast<std::size_t>(resp->indexes_size()));
  for (const flListedIndex& i : resp->indexes()) out.push_back(flIndexToQueryIndex(i));
  return out;
}

// Finding the deferred indexes and starting their build is a single request here, and the server
// does both. The names returned are dotted paths made by flBuiltIndexName, not bare index names.
base::Result<std::vector<std::string>> queryIndexProviderFl::BuildDeferredIndexes(
    const Collection* c, const std::string& bucketName, const BuildDeferredQueryIndexOptions& opts) {
  mgmtFlOp op(*managerProvider, "manager_query_build_deferred_indexes", rpcAttributes("BuildDeferredIndexes"), false,
              mgmtOpOptions::of(opts));
  if (base::Error err = op.Ready()) return std::unexpected(std::move(err));
  qipb::BuildDeferredIndexesRequest req;
  setKeyspace(req, makeKeyspace(c, bucketName, opts.ScopeName, opts.CollectionName));
  base::Result<qipb::BuildDeferredIndexesResponse> resp = op.Call(provider, &qiClient::BuildDeferredIndexes, req);
  if (!resp) return std::unexpected(handleQueryIndexError(resp.error()));
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(resp->indexes_size()));
  for (const flBuiltIndex& i : resp->indexes()) names.push_back(flBuiltIndexName(i));
  return names;
}

// Starts one wait per name and succeeds when they have all succeeded. The first failure cancels
// the others and is the error returned. With no names, no task starts and the result is success.
base::Error queryIndexProviderFl::WatchIndexes(const Collection* c, const std::string& bucketName,
                                               const std::vector<std::string>& watchList, base::Duration timeout,
                                               const WatchQueryIndexOptions& opts) {
  // A context of the watch's own lets one failing wait stop its siblings without ending the
  // caller's context.
  auto [shared, cancel] = base::WithCancel(opts.Context);
  std::unique_ptr<flOpManagerDefault> manager =
      managerProvider->NewManager(opts.ParentSpan, "manager_query_watch_indexes", {});
  manager->SetContext(shared);
  manager->SetIsIdempotent(true);
  manager->SetRetryStrategy(opts.RetryStrategy);
  manager->SetTimeout(timeout);
  // Runs on every return from here on, including a failed readiness check. It is declared after
  // the manager and the cancel function, so it is destroyed before them and can still use both.
  struct finish {
    flOpManagerDefault& m;
    base::CancelFunc& cancel;
    ~finish() {
      cancel();
      m.Finish();
    }
  } finisher{*manager, cancel};
  if (base::Error err = manager->CheckReadyForOp()) return err;

  std::vector<std::string> names = watchList;
  if (opts.WatchPrimary) names.emplace_back("#primary");
  const flKeyspace keyspace = makeKeyspace(c, bucketName, opts.ScopeName, opts.CollectionName);

  std::mutex mu;  // guards first and the manager's retry record
  base::Error first;
  {
    // The tasks refer to locals of this function, so they must finish before those go away. The
    // group therefore lives in an inner block and is waited for at its end.
    base::TaskGroup tasks(shared);
    for (const std::string& name : names) {
      // The name is copied into the task, while the manager, keyspace, mutex and error are shared
      // by reference.
      tasks.Go([&, name]() -> base::Error {
        std::shared_ptr<RequestSpan> span = manager->NewSpan("manager_query_wait_for_index_online");
        span->SetAttribute("db.operation", std::string("WaitForIndexOnline"));
        qipb::WaitForIndexOnlineRequest req;
        req.set_bucket_name(keyspace.bucket);
        // This request always gets a scope and a collection name, empty where the keyspace has
        // none, whereas setKeyspace would leave them unset.
        req.set_scope_name(keyspace.scope.value_or(""));
        req.set_collection_name(keyspace.collection.value_or(""));
        req.set_name(name);
        base::Error err;
        {
          // The inner block ends the wait before the failure is recorded below. Its destructor
          // locks mu, which is not recursive, so the two uses of the lock must not nest.
          waitOpManager wait(*manager, mu);
          base::Result<qipb::WaitForIndexOnlineResponse> resp =
              callWithDeadline(wait, span, provider, &qiClient::WaitForIndexOnline, req);
          if (!resp) err = handleQueryIndexError(resp.error());
        }
        span->End();
        if (err) {
          {
            std::lock_guard lock(mu);
            // The error is stored before cancel() is called. The siblings then fail because of the
            // cancellation, find first already set and do not replace the real cause with their
            // own error.
            if (!first) first = err;
          }
          cancel();
        }
        // Success is reported to the group even after a failure, because the error has already
        // gone into first and the cancellation has been made by hand.
        return {};
      });
    }
    (void)tasks.Wait();  // the tasks report through first
  }
  // Read without the lock, which is sound because the tasks have finished by now.
  return first;
}

}  // namespace plover
