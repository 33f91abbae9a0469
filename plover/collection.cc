/*
 * Turns each public key-value call on a collection into one call on a provider. A method builds a
 * controller from its handle and passes it, with an operation name and a lambda, to autoOpControl
 * or autoOpControlErrorOnly. The lambda receives the provider, fills in absent options, checks
 * arguments where the operation needs it and calls the provider method of the same name.
 * BinaryCollection follows the same path with the collection it holds, while the query index
 * manager gets a controller of its own. The rest builds operation spans and gives
 * kvProviderPending its refusing answers.
 */
#include "plover/collection.h"

#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/query_index_manager.h"

namespace plover {

namespace {

// The frame of every public operation: the runner over a controller built now, the options
// record made all-zero when absent, and the provider's answer unchanged.
template <class R, class Opts, class Call>
base::Result<R> runKv(const Collection& c, std::string_view operation, const Opts* opts, Call&& call) {
  // The lambda captures by reference, so opts, call and whatever the caller's own lambda refers to
  // live only as long as this call. It must not be kept to run later. R is given explicitly, and
  // the trailing return type keeps the provider's Result, error included, as the value handed
  // back. The provider pointer is dereferenced without a check.
  return autoOpControl<R>(c.kvController(), operation, [&](std::shared_ptr<kvProvider>& p) -> base::Result<R> {
    // The fallback record lives on this stack frame and the provider sees it by reference, so a
    // provider that needs options after returning has to copy them. Get with null opts, for
    // example, arrives with WithExpiry false, an empty Project and a zero Timeout.
    const Opts zero{};
    // Both arms are const lvalues of the same type, so the conditional yields a reference and the
    // caller's record is not copied.
    return call(*p, opts ? *opts : zero);
  });
}

// Callers wrap the result in std::unexpected to make it the failed state of a Result.
base::Error badArg(std::string message) { return makeInvalidArgumentsError(std::move(message)); }

// An empty name and "_default" are two spellings of the same thing. The comparison is exact, so
// "_Default" counts as a named one.
bool defaultName(const std::string& name) { return name.empty() || name == "_default"; }

}  // namespace

// Both parts have to be default. Scope "" with collection "_default" gives true, while scope
// "inventory" with collection "_default" gives false.
bool Collection::isDefault() const { return defaultName(scopeName) && defaultName(collectionName); }

// The controller borrows from this handle: it holds a raw operation controller pointer and the
// address of keyspace. It must therefore not outlive the handle, which holds for the methods here
// because they build one per call and use it as a temporary.
providerController<std::shared_ptr<kvProvider>> Collection::kvController() const {
  providerController<std::shared_ptr<kvProvider>> ctl;
  ctl.get = getKvProvider;
  ctl.opController = opController.get();
  // A handle without an operation controller yields null for both opController and meter; the test
  // keeps getMeter from being called through a null pointer.
  ctl.meter = opController ? opController->getMeter() : nullptr;
  ctl.keyspace = &keyspace;
  ctl.service = "kv";
  return ctl;
}

// Append, Prepend, Increment and Decrement sit on the returned handle, and they enter the same
// runKv frame as the methods here.
BinaryCollection Collection::Binary() const { return BinaryCollection(*this); }

// The manager stores its controller instead of building one per call, so it needs a collection
// that stays put. The heap copy made here gives it one, and this handle may go away before the
// manager does.
CollectionQueryIndexManager Collection::QueryIndexes() const {
  return CollectionQueryIndexManager(std::make_shared<const Collection>(*this));
}

// Expects a non-null collection. The parameter is moved from before the body runs, so the body has
// to read collection_; c is null by then.
CollectionQueryIndexManager::CollectionQueryIndexManager(std::shared_ptr<const plover::Collection> c)
    : collection_(std::move(c)) {
  controller_.get = collection_->getQueryIndexProvider;
  // This raw pointer and the keyspace address below stay valid because collection_ shares
  // ownership of the object they come from. They point into that object rather than into the
  // manager, so moving the manager does not change them.
  controller_.opController = collection_->opController.get();
  controller_.meter = collection_->opController ? collection_->opController->getMeter() : nullptr;
  controller_.keyspace = &collection_->keyspace;
  controller_.service = "management";
}

// The lambda takes id and val by reference and hands them on with this handle. No option is
// examined here, so Expiry, PersistTo and the others reach the provider as the caller set them.
base::Result<MutationResult> Collection::Insert(const Key& id, const Value& val, const InsertOptions* opts) const {
  return runKv<MutationResult>(*this, "insert", opts,
                               [&](kvProvider& p, const InsertOptions& o) { return p.Insert(*this, id, val, o); });
}

base::Result<MutationResult> Collection::Upsert(const Key& id, const Value& val, const UpsertOptions* opts) const {
  return runKv<MutationResult>(*this, "upsert", opts,
                               [&](kvProvider& p, const UpsertOptions& o) { return p.Upsert(*this, id, val, o); });
}

// The lambda names its return type because one branch returns std::unexpected and the other a
// Result, and deduction would reject the mix.
base::Result<MutationResult> Collection::Replace(const Key& id, const Value& val, const ReplaceOptions* opts) const {
  return runKv<MutationResult>(*this, "replace", opts,
                               [&](kvProvider& p, const ReplaceOptions& o) -> base::Result<MutationResult> {
                                 // A new expiry and keeping the old one contradict each other.
                                 // Expiry of 10 seconds with PreserveExpiry true fails before the
                                 // provider's Replace is called; a zero Expiry with PreserveExpiry
                                 // true goes through.
                                 if (o.Expiry > base::Duration{} && o.PreserveExpiry)
                                   return std::unexpected(
                                       badArg("cannot use expiry and preserve ttl together for replace"));
                                 return p.Replace(*this, id, val, o);
                               });
}

base::Result<GetResult> Collection::Get(const Key& id, const GetOptions* opts) const {
  return runKv<GetResult>(*this, "get", opts, [&](kvProvider& p, const GetOptions& o) { return p.Get(*this, id, o); });
}

base::Result<ExistsResult> Collection::Exists(const Key& id, const ExistsOptions* opts) const {
  return runKv<ExistsResult>(*this, "exists", opts,
                             [&](kvProvider& p, const ExistsOptions& o) { return p.Exists(*this, id, o); });
}

base::Result<GetAllReplicasResult> Collection::GetAllReplicas(const Key& id, const GetAllReplicaOptions* opts) const {
  return runKv<GetAllReplicasResult>(
      *this, "get_all_replicas", opts,
      [&](kvProvider& p, const GetAllReplicaOptions& o) { return p.GetAllReplicas(*this, id, o); });
}

base::Result<GetReplicaResult> Collection::GetAnyReplica(const Key& id, const GetAnyReplicaOptions* opts) const {
  return runKv<GetReplicaResult>(*this, "get_any_replica", opts, [&](kvProvider& p, const GetAnyReplicaOptions& o) {
    return p.GetAnyReplica(*this, id, o);
  });
}

base::Result<MutationResult> Collection::Remove(const Key& id, const RemoveOptions* opts) const {
  return runKv<MutationResult>(*this, "remove", opts,
                               [&](kvProvider& p, const RemoveOptions& o) { return p.Remove(*this, id, o); });
}

// The expiry is an argument of the call and not an option, so a null opts still carries it. It is
// passed on without a range check.
base::Result<GetResult> Collection::GetAndTouch(const Key& id, base::Duration expiry,
                                                const GetAndTouchOptions* opts) const {
  return runKv<GetResult>(*this, "get_and_touch", opts, [&](kvProvider& p, const GetAndTouchOptions& o) {
    return p.GetAndTouch(*this, id, expiry, o);
  });
}

// lockTime goes to the provider unchanged, zero included; any limit or default for it has to be
// applied there.
base::Result<GetResult> Collection::GetAndLock(const Key& id, base::Duration lockTime,
                                               const GetAndLockOptions* opts) const {
  return runKv<GetResult>(*this, "get_and_lock", opts, [&](kvProvider& p, const GetAndLockOptions& o) {
    return p.GetAndLock(*this, id, lockTime, o);
  });
}

// Success has no value to return, so this uses the error-only runner instead of runKv and has to
// repeat the replacement of absent options itself. A change to that rule in runKv must be made
// here too.
base::Error Collection::Unlock(const Key& id, uint64_t cas, const UnlockOptions* opts) const {
  return autoOpControlErrorOnly(kvController(), "unlock", [&](std::shared_ptr<kvProvider>& p) {
    const UnlockOptions zero{};
    return p->Unlock(*this, id, cas, opts ? *opts : zero);
  });
}

base::Result<MutationResult> Collection::Touch(const Key& id, base::Duration expiry, const TouchOptions* opts) const {
  return runKv<MutationResult>(*this, "touch", opts,
                               [&](kvProvider& p, const TouchOptions& o) { return p.Touch(*this, id, expiry, o); });
}

// The specs are passed by reference in the caller's order. An empty list is not rejected here.
base::Result<LookupInResult> Collection::LookupIn(const Key& id, const std::vector<LookupInSpec>& ops,
                                                  const LookupInOptions* opts) const {
  return runKv<LookupInResult>(*this, "lookup_in", opts, [&](kvProvider& p, const LookupInOptions& o) {
    return p.LookupIn(*this, id, ops, o);
  });
}

base::Result<LookupInReplicaResult> Collection::LookupInAnyReplica(const Key& id,
                                                                   const std::vector<LookupInSpec>& ops,
                                                                   const LookupInAnyReplicaOptions* opts) const {
  return runKv<LookupInReplicaResult>(
      *this, "lookup_in_any_replica", opts,
      [&](kvProvider& p, const LookupInAnyReplicaOptions& o) { return p.LookupInAnyReplica(*this, id, ops, o); });
}

base::Result<LookupInAllReplicasResult> Collection::LookupInAllReplicas(const Key& id,
                                                                        const std::vector<LookupInSpec>& ops,
                                                                        const LookupInAllReplicaOptions* opts) const {
  return runKv<LookupInAllReplicasResult>(
      *this, "lookup_in_all_replicas", opts,
      [&](kvProvider& p, const LookupInAllReplicaOptions& o) { return p.LookupInAllReplicas(*this, id, ops, o); });
}

// StoreSemantic, Cas and the expiry fields are handed on together, with no combination of them
// checked at this level.
base::Result<MutateInResult> Collection::MutateIn(const Key& id, const std::vector<MutateInSpec>& ops,
                                                  const MutateInOptions* opts) const {
  return runKv<MutateInResult>(*this, "mutate_in", opts, [&](kvProvider& p, const MutateInOptions& o) {
    return p.MutateIn(*this, id, ops, o);
  });
}

// The value is raw bytes rather than a Value, and AppendOptions has no Transcoder. The controller
// comes from the held collection, so its keyspace and operation controller are the ones used.
base::Result<MutationResult> BinaryCollection::Append(const Collection::Key& id, const std::vector<uint8_t>& val,
                                                      const AppendOptions* opts) const {
  return runKv<MutationResult>(collection, "append", opts, [&](kvProvider& p, const AppendOptions& o) {
    return p.Append(collection, id, val, o);
  });
}

base::Result<MutationResult> BinaryCollection::Prepend(const Collection::Key& id, const std::vector<uint8_t>& val,
                                                       const PrependOptions* opts) const {
  return runKv<MutationResult>(collection, "prepend", opts, [&](kvProvider& p, const PrependOptions& o) {
    return p.Prepend(collection, id, val, o);
  });
}

base::Result<CounterResult> BinaryCollection::Increment(const Collection::Key& id,
                                                        const IncrementOptions* opts) const {
  return runKv<CounterResult>(collection, "increment", opts,
                              [&](kvProvider& p, const IncrementOptions& o) -> base::Result<CounterResult> {
                                // Zero stands for no cas given. Cas = 7 returns an
                                // invalid-argument error without calling the provider's Increment,
                                // though the provider has already been obtained, since the check
                                // runs inside the lambda.
                                if (o.Cas != 0)
                                  return std::unexpected(badArg("cas is not supported for the Increment operation"));
                                return p.Increment(collection, id, o);
                              });
}

base::Result<CounterResult> BinaryCollection::Decrement(const Collection::Key& id,
                                                        const DecrementOptions* opts) const {
  return runKv<CounterResult>(collection, "decrement", opts,
                              [&](kvProvider& p, const DecrementOptions& o) -> base::Result<CounterResult> {
                                // The same rule as for Increment; only the operation named in the
                                // message differs.
                                if (o.Cas != 0)
                                  return std::unexpected(badArg("cas is not supported for the Decrement operation"));
                                return p.Decrement(collection, id, o);
                              });
}

// The span is returned open, and nothing here ends it. With attributes wanted, the tracer has to
// return a non-null span, because it is dereferenced at once.
std::shared_ptr<RequestSpan> startKvOpTrace(const Collection& c, std::string_view operationName,
                                            const std::shared_ptr<RequestSpan>& parent, const tracerWrapper& tracer,
                                            bool noAttributes) {
  // Returns before any SetAttribute call, so the bare form carries none of the database
  // attributes.
  if (noAttributes) return tracer.createSpan(parent, operationName, "");
  std::shared_ptr<RequestSpan> span = tracer.createSpan(parent, operationName, "kv");
  // The name arrives as a view, so it is copied into a string of its own and the attribute does
  // not depend on the caller's buffer.
  span->SetAttribute("db.operation", std::string(operationName));
  span->SetAttribute("db.name", c.bucketName());
  span->SetAttribute("db.orvelle.collection", c.name());
  span->SetAttribute("db.orvelle.scope", c.ScopeName());
  return span;
}

// ---- Operations a provider does not offer.

namespace {
// One source for the refusal, shared by the macro below and by Unlock, so that all of them report
// the same error.
base::Error unavailable() { return ErrFeatureNotAvailable; }
}  // namespace

// Each use defines one member function that fails at once. The parameter list travels as variadic
// arguments because of its commas, and the parameters stay unnamed because none is read. R must
// contain no comma outside parentheses, or the preprocessor would split it.
#define TW_KV_PENDING(R, Name, ...) \
  base::Result<R> kvProviderPending::Name(__VA_ARGS__) { return std::unexpected(unavailable()); }
// Each line has to match its declaration in the class exactly, otherwise it does not compile. A
// new operation that returns a Result needs a pure virtual, an override declaration and a line
// here.
TW_KV_PENDING(MutationResult, Append, const Collection&, const Key&, const std::vector<uint8_t>&, const AppendOptions&)
TW_KV_PENDING(CounterResult, Decrement, const Collection&, const Key&, const DecrementOptions&)
TW_KV_PENDING(ExistsResult, Exists, const Collection&, const Key&, const ExistsOptions&)
TW_KV_PENDING(GetResult, Get, const Collection&, const Key&, const GetOptions&)
TW_KV_PENDING(GetAllReplicasResult, GetAllReplicas, const Collection&, const Key&, const GetAllReplicaOptions&)
TW_KV_PENDING(GetResult, GetAndLock, const Collection&, const Key&, base::Duration, const GetAndLockOptions&)
TW_KV_PENDING(GetResult, GetAndTouch, const Collection&, const Key&, base::Duration, const GetAndTouchOptions&)
TW_KV_PENDING(GetReplicaResult, GetAnyReplica, const Collection&, const Key&, const GetAnyReplicaOptions&)
TW_KV_PENDING(CounterResult, Increment, const Collection&, const Key&, const IncrementOptions&)
TW_KV_PENDING(MutationResult, Insert, const Collection&, const Key&, const Value&, const InsertOptions&)
TW_KV_PENDING(LookupInResult, LookupIn, const Collection&, const Key&, const std::vector<LookupInSpec>&,
              const LookupInOptions&)
TW_KV_PENDING(LookupInAllReplicasResult, LookupInAllReplicas, const Collection&, const Key&,
              const std::vector<LookupInSpec>&, const LookupInAllReplicaOptions&)
TW_KV_PENDING(LookupInReplicaResult, LookupInAnyReplica, const Collection&, const Key&,
              const std::vector<LookupInSpec>&, const LookupInAnyReplicaOptions&)
TW_KV_PENDING(MutateInResult, MutateIn, const Collection&, const Key&, const std::vector<MutateInSpec>&,
              const MutateInOptions&)
TW_KV_PENDING(MutationResult, Prepend, const Collection&, const Key&, const std::vector<uint8_t>&,
              const PrependOptions&)
TW_KV_PENDING(MutationResult, Remove, const Collection&, const Key&, const RemoveOptions&)
TW_KV_PENDING(MutationResult, Replace, const Collection&, const Key&, const Value&, const ReplaceOptions&)
TW_KV_PENDING(std::shared_ptr<ScanResult>, Scan, const Collection&, const ScanType&, const ScanOptions&)
TW_KV_PENDING(MutationResult, Touch, const Collection&, const Key&, base::Duration, const TouchOptions&)
TW_KV_PENDING(MutationResult, Upsert, const Collection&, const Key&, const Value&, const UpsertOptions&)
#undef TW_KV_PENDING

base::Error kvProviderPending::Unlock(const Collection&, const Key&, uint64_t, const UnlockOptions&) {
  // Written out by hand because the return type is a plain error, which the macro's Result and
  // std::unexpected do not fit.
  return unavailable();
}

std::shared_ptr<RequestSpan> kvProviderPending::StartKvOpTrace(const Collection& c, std::string_view operationName,
                                                               const std::shared_ptr<RequestSpan>& parent,
                                                               bool noAttributes) {
  // Dereferences tracer without a check, so it must be set before the first span is opened. The
  // call goes to the free function, whose name differs from this method's in the case of its first
  // letter.
  return plover::startKvOpTrace(c, operationName, parent, *tracer, noAttributes);
}

}  // namespace plover
