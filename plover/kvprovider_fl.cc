// The document operations of the gRPC key-value provider: each one call of the key-value service
// through the call runner, under a kvOpManagerFl that owns the span, timeout and encoded value.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/errors_farlight.h"
#include "plover/fl_call_runner.h"
#include "plover/grpc_errors.h"
#include "plover/kv_fl_common.h"
#include "plover/fl_providers.h"
#include "plover/kvopmanager_fl.h"
#include "plover/kvprovider_coresubdoc.h"
#include "plover/kvprovider_fl_results.h"
#include "plover/logging.h"
#include "quillonrpc/call.h"
#include "quillonrpc/services.h"

namespace plover {
namespace {

namespace kvv1 = ::orvelle::kv::v1;
using kvfl::counterOf;
using kvfl::mutationOf;
using kvfl::setPositiveExpiry;
using kvfl::tokenOf;

// Turns each document operation into a protobuf request, sends it through the call runner and
// converts the reply or error to plover's own types. An operation creates a kvOpManagerFl,
// prepares and checks it, and only then builds the request from what the manager holds. call and
// refused both finish the manager, so the span ends on success and on failure. GetAllReplicas
// differs in handing back a live stream, which flReplicasResult owns and GetAnyReplica reads once.
// The converters at the end check the reply's shape before reading it.
template <class Req>
void setLocation(Req& req, const kvOpManagerFl& m) {
  req.set_bucket_name(m.BucketName());
  req.set_scope_name(m.ScopeName());
  req.set_collection_name(m.CollectionName());
  req.set_key(m.DocumentID());
}

// Retry strategy, timeout and context: the steps after the operation's own setters.
template <class Opts>
void setCommon(kvOpManagerFl& m, const Opts& opts) {
  m.SetRetryStrategy(opts.RetryStrategy);
  m.SetTimeout(opts.Timeout);
  m.SetContext(opts.Context);
}

// Only DurabilityLevel is handed on here; setDurabilityField later reads back the level as the
// manager holds it for this protocol.
template <class Opts>
void setDurability(kvOpManagerFl& m, const Opts& opts) {
  m.SetDuraOptions(opts.DurabilityLevel);
}

// With no level the field stays unset, which the server can tell from a level that was chosen. The
// cast needs flDurabilityLevel to keep the same numbers as the protobuf enumeration.
template <class Req>
void setDurabilityField(Req& req, const kvOpManagerFl& m) {
  if (std::optional<flDurabilityLevel> level = m.DurabilityLevel())
    req.set_durability_level(static_cast<kvv1::DurabilityLevel>(*level));
}

// Offers the server the choice of a compressed reply. Since the choice is the server's, the reads
// that use this pass their reply through Decompress in either case.
template <class Req>
void setCompression(Req& req, const kvOpManagerFl& m) {
  if (m.CompressionEnabled()) req.set_compression(kvv1::COMPRESSION_ENABLED_OPTIONAL);
}

// Content of a store: compressed only when the compressor's rule says it pays.
template <class Req>
void setContent(Req& req, const kvOpManagerFl& m) {
  // A local value, so its bytes can be moved into the request, which matters for large documents.
  compressedValue v = m.Value();
  if (v.compressed)
    req.set_content_compressed(std::move(v.bytes));
  else
    req.set_content_uncompressed(std::move(v.bytes));
  // The flags must travel with the content, because a later read hands them to the transcoder to
  // tell how the bytes were encoded.
  req.set_content_flags(m.ValueFlags());
}

// Shared by the replies of get, get-and-touch and get-and-lock, which have the same accessors but
// no common type. A value that cannot be decompressed fails the whole read; no partly filled
// result is returned.
template <class Resp>
base::Result<GetResult> readOf(const compressor& comp, std::shared_ptr<const Transcoder> transcoder,
                               const Resp& resp) {
  base::Result<std::string> content = comp.Decompress(resp);
  if (!content) return std::unexpected(content.error());
  GetResult r;
  r.cas = resp.cas();
  r.contents = std::move(*content);
  r.flags = resp.content_flags();
  r.transcoder = std::move(transcoder);
  // Without an expiry in the reply expiryTime stays empty, which is different from holding a zero
  // time.
  if (resp.has_expiry()) r.expiryTime = base::Time::Unix(resp.expiry().seconds(), resp.expiry().nanos());
  return r;
}

// One result per path operation is what the server owes; anything else is refused rather than read past.
base::Error specCountMismatch(std::string_view op, int got, std::size_t want) {
  return base::Error::New(fmt::format("{} response has {} results for {} operations", op, got, want));
}

// The way out for an operation that has a manager but sends no request. Returning the error
// directly would skip Finish. R has to be named by the caller, since nothing in the arguments
// gives it.
template <class R>
base::Result<R> refused(kvOpManagerFl& m, base::Error err) {
  m.Finish();
  return std::unexpected(std::move(err));
}

// Runs the call with the runner and builds the result; the span ends on every way out.
template <class R, class Req, class Resp, class Build>
base::Result<R> call(kvOpManagerFl& m, const Req& req, const flSendFunc<Req, Resp>& send, Build&& build) {
  // Finish comes straight after the runner, before the reply is looked at, so the span covers the
  // call and not the conversion. build may return either a plain R or a Result, which lets a
  // conversion such as decompression fail.
  base::Result<Resp> resp = wrapFLOp<Req, Resp>(m, req, send);
  m.Finish();
  if (!resp) return std::unexpected(resp.error());
  return build(*resp);
}

// The client's method as the runner's send function.
template <class Req, class Resp>
flSendFunc<Req, Resp> method(const std::shared_ptr<quillonrpc::KvServiceClient>& client,
                             base::Result<Resp> (quillonrpc::KvServiceClient::*fn)(const base::Context&, const Req&,
                                                                                   const quillonrpc::CallOptions&)) {
  // The client is captured by value, so the shared pointer keeps it alive for as long as the
  // runner holds the send function, retries included.
  return [client, fn](const base::Context& ctx, const Req& req, const quillonrpc::CallOptions& opts) {
    return ((*client).*fn)(ctx, req, opts);
  };
}

// The setters report nothing themselves; CheckReadyForOp is the one place where a bad id, value or
// option shows up, so its error must be tested before the manager is read. The transcoder is set
// ahead of the value that is encoded with it.
template <class Opts>
base::Error prepareStore(kvOpManagerFl& m, const std::string& id, const Value& val, const Opts& opts) {
  m.SetDocumentID(id);
  m.SetTranscoder(opts.Transcoder);
  m.SetValue(val);
  setDurability(m, opts);
  setCommon(m, opts);
  return m.CheckReadyForOp();
}

// For operations without a value to encode. The option types differ, so a step whose option is
// missing from Opts is dropped at compile time; an option type that later gains DurabilityLevel is
// picked up here without a change, but its request must still call setDurabilityField.
template <class Opts>
base::Error preparePlain(kvOpManagerFl& m, const std::string& id, const Opts& opts) {
  m.SetDocumentID(id);
  if constexpr (requires { opts.Transcoder; }) m.SetTranscoder(opts.Transcoder);
  if constexpr (requires { opts.DurabilityLevel; }) setDurability(m, opts);
  setCommon(m, opts);
  return m.CheckReadyForOp();
}

}  // namespace

base::Result<MutationResult> kvProviderFl::Insert(const Collection& c, const Key& id, const Value& val,
                                                  const InsertOptions& opts) {
  kvOpManagerFl m(c, "insert", opts.ParentSpan, *this);
  if (base::Error err = prepareStore(m, id, val, opts)) return refused<MutationResult>(m, err);
  kvv1::InsertRequest req;
  // Location and content are copied out of the manager, so these steps must stay behind the
  // successful prepareStore.
  setLocation(req, m);
  setContent(req, m);
  setPositiveExpiry(req, opts.Expiry);
  setDurabilityField(req, m);
  return call<MutationResult>(m, req, method(client, &quillonrpc::KvServiceClient::Insert),
                              [](const kvv1::InsertResponse& r) { return mutationOf(r); });
}

base::Result<MutationResult> kvProviderFl::Upsert(const Collection& c, const Key& id, const Value& val,
                                                  const UpsertOptions& opts) {
  kvOpManagerFl m(c, "upsert", opts.ParentSpan, *this);
  if (base::Error err = prepareStore(m, id, val, opts)) return refused<MutationResult>(m, err);
  kvv1::UpsertRequest req;
  setLocation(req, m);
  setContent(req, m);
  // An expiry of 10s is sent as 10. A zero expiry is sent as an explicit 0 unless PreserveExpiry
  // is set, in which case the field is left out, so that the request does not ask for the expiry
  // to be cleared and kept at once.
  if (opts.Expiry > base::Duration::zero())
    req.set_expiry_secs(durationToSeconds32(opts.Expiry));
  else if (!opts.PreserveExpiry && opts.Expiry == base::Duration::zero())
    req.set_expiry_secs(0);
  // May go out together with an expiry: as the field's name says, preserving concerns a document
  // that already exists, so the expiry still serves one that is newly created.
  if (opts.PreserveExpiry) req.set_preserve_expiry_on_existing(true);
  setDurabilityField(req, m);
  return call<MutationResult>(m, req, method(client, &quillonrpc::KvServiceClient::Upsert),
                              [](const kvv1::UpsertResponse& r) { return mutationOf(r); });
}

base::Result<MutationResult> kvProviderFl::Replace(const Collection& c, const Key& id, const Value& val,
                                                   const ReplaceOptions& opts) {
  kvOpManagerFl m(c, "replace", opts.ParentSpan, *this);
  if (base::Error err = prepareStore(m, id, val, opts)) return refused<MutationResult>(m, err);
  kvv1::ReplaceRequest req;
  setLocation(req, m);
  setContent(req, m);
  // Zero stands for no CAS given. Leaving the field out makes the replace unconditional, whereas a
  // sent zero would be a value to compare with.
  if (opts.Cas != 0) req.set_cas(opts.Cas);
  // Replace has no preserve field as Upsert does: keeping the expiry is expressed by leaving
  // expiry_secs out. Otherwise it is written, 10s as 10 and an expiry of zero or less as 0.
  if (!opts.PreserveExpiry)
    req.set_expiry_secs(opts.Expiry > base::Duration::zero() ? durationToSeconds32(opts.Expiry) : 0);
  setDurabilityField(req, m);
  return call<MutationResult>(m, req, method(client, &quillonrpc::KvServiceClient::Replace),
                              [](const kvv1::ReplaceResponse& r) { return mutationOf(r); });
}

base::Result<GetResult> kvProviderFl::Get(const Collection& c, const Key& id, const GetOptions& opts) {
  kvOpManagerFl m(c, "get", opts.ParentSpan, *this);
  // Repeating a plain read does no harm, so it is marked as idempotent. GetAndTouch and GetAndLock
  // change the document's state and are not marked.
  m.SetIsIdempotent(true);
  if (base::Error err = preparePlain(m, id, opts)) return refused<GetResult>(m, err);
  kvv1::GetRequest req;
  setLocation(req, m);
  // The server applies the projection, so the reply already holds the reduced document. The core
  // provider has to assemble it from lookup parts instead.
  for (const std::string& p : opts.Project) req.add_project(p);
  setCompression(req, m);
  // The build function captures locals by reference, which holds because call runs it before
  // returning, while the manager and the collection are still alive.
  return call<GetResult>(m, req, method(client, &quillonrpc::KvServiceClient::Get),
                         [&](const kvv1::GetResponse& r) { return flGetResultOf(c.compressor, m.Transcoder(), r); });
}

base::Result<GetResult> kvProviderFl::GetAndTouch(const Collection& c, const Key& id, base::Duration expiry,
                                                  const GetAndTouchOptions& opts) {
  kvOpManagerFl m(c, "get_and_touch", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return refused<GetResult>(m, err);
  kvv1::GetAndTouchRequest req;
  setLocation(req, m);
  // Written unconditionally, so a zero expiry reaches the server as an explicit 0.
  req.set_expiry_secs(durationToSeconds32(expiry));
  setCompression(req, m);
  return call<GetResult>(m, req, method(client, &quillonrpc::KvServiceClient::GetAndTouch),
                         [&](const kvv1::GetAndTouchResponse& r) { return flGetResultOf(c.compressor, m.Transcoder(), r); });
}

base::Result<GetResult> kvProviderFl::GetAndLock(const Collection& c, const Key& id, base::Duration lockTime,
                                                 const GetAndLockOptions& opts) {
  kvOpManagerFl m(c, "get_and_lock", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return refused<GetResult>(m, err);
  kvv1::GetAndLockRequest req;
  setLocation(req, m);
  // The lock time goes through the same conversion to whole seconds as an expiry.
  req.set_lock_time(durationToSeconds32(lockTime));
  setCompression(req, m);
  return call<GetResult>(m, req, method(client, &quillonrpc::KvServiceClient::GetAndLock),
                         [&](const kvv1::GetAndLockResponse& r) { return flGetResultOf(c.compressor, m.Transcoder(), r); });
}

base::Result<ExistsResult> kvProviderFl::Exists(const Collection& c, const Key& id, const ExistsOptions& opts) {
  kvOpManagerFl m(c, "exists", opts.ParentSpan, *this);
  m.SetIsIdempotent(true);
  if (base::Error err = preparePlain(m, id, opts)) return refused<ExistsResult>(m, err);
  kvv1::ExistsRequest req;
  setLocation(req, m);
  return call<ExistsResult>(m, req, method(client, &quillonrpc::KvServiceClient::Exists),
                            [](const kvv1::ExistsResponse& r) {
                              ExistsResult out;
                              out.cas = r.cas();
                              // A missing document is an ordinary answer here, carried in
                              // docExists; an error is returned only when the call itself fails.
                              out.docExists = r.result();
                              return out;
                            });
}

base::Result<MutationResult> kvProviderFl::Remove(const Collection& c, const Key& id, const RemoveOptions& opts) {
  kvOpManagerFl m(c, "remove", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return refused<MutationResult>(m, err);
  kvv1::RemoveRequest req;
  setLocation(req, m);
  // As in Replace, a zero CAS is left out and the document is removed whatever its current CAS.
  if (opts.Cas != 0) req.set_cas(opts.Cas);
  setDurabilityField(req, m);
  return call<MutationResult>(m, req, method(client, &quillonrpc::KvServiceClient::Remove),
                              [](const kvv1::RemoveResponse& r) { return mutationOf(r); });
}

base::Error kvProviderFl::Unlock(const Collection& c, const Key& id, uint64_t cas, const UnlockOptions& opts) {
  kvOpManagerFl m(c, "unlock", opts.ParentSpan, *this);
  // Unlock has no result type, so std::monostate fills the place that refused and call need, and
  // only the error is taken out again.
  if (base::Error err = preparePlain(m, id, opts)) return refused<std::monostate>(m, err).error();
  kvv1::UnlockRequest req;
  setLocation(req, m);
  // Sent even when zero, unlike the optional CAS of Replace and Remove: the CAS is a required
  // argument of an unlock, the value the lock handed out.
  req.set_cas(cas);
  base::Result<std::monostate> done =
      call<std::monostate>(m, req, method(client, &quillonrpc::KvServiceClient::Unlock),
                           [](const kvv1::UnlockResponse&) { return std::monostate{}; });
  // An empty error means success, so callers test the returned error itself.
  return done ? base::Error() : done.error();
}

base::Result<MutationResult> kvProviderFl::Touch(const Collection& c, const Key& id, base::Duration expiry,
                                                 const TouchOptions& opts) {
  kvOpManagerFl m(c, "touch", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return refused<MutationResult>(m, err);
  kvv1::TouchRequest req;
  setLocation(req, m);
  // As in GetAndTouch, zero is sent and not left out.
  req.set_expiry_secs(durationToSeconds32(expiry));
  return call<MutationResult>(m, req, method(client, &quillonrpc::KvServiceClient::Touch),
                              [](const kvv1::TouchResponse& r) { return mutationOf(r); });
}

namespace {

// Append and prepend: the caller's bytes as they are, never encoded nor compressed.
template <class Req, class Resp, class Opts>
base::Result<MutationResult> adjoin(kvProviderFl& p, const Collection& c, const std::string& id,
                                    const std::vector<uint8_t>& val, const Opts& opts, const char* name,
                                    const flSendFunc<Req, Resp>& send) {
  // preparePlain is enough because no value is given to the manager: neither the transcoder nor
  // the compressor sees the bytes.
  kvOpManagerFl m(c, name, opts.ParentSpan, p);
  if (base::Error err = preparePlain(m, id, opts)) return refused<MutationResult>(m, err);
  Req req;
  setLocation(req, m);
  // Every byte is kept, zeros included, since the string is built from the range. No content flags
  // go with it, as the bytes join a document that has its own.
  req.set_content(std::string(val.begin(), val.end()));
  if (opts.Cas != 0) req.set_cas(opts.Cas);
  setDurabilityField(req, m);
  return call<MutationResult>(m, req, send, [](const Resp& r) { return mutationOf(r); });
}

// Shared by Increment and Decrement. The increment flag picks only the operation name and the
// message, while send decides what the server does, so a caller must pass a matching pair.
template <class Req, class Resp, class Opts>
base::Result<CounterResult> counter(kvProviderFl& p, const Collection& c, const std::string& id, const Opts& opts,
                                    bool increment, const flSendFunc<Req, Resp>& send) {
  // Checked again here, before any span, for callers that bypass the collection.
  if (opts.Cas != 0)
    return std::unexpected(makeInvalidArgumentsError(increment ? "cas is not supported for the increment operation"
                                                               : "cas is not supported for the decrement operation"));
  // The manager is created after the CAS check, which is why that check can return its error
  // directly; from here on an early way out has to go through refused.
  kvOpManagerFl m(c, increment ? "increment" : "decrement", opts.ParentSpan, p);
  if (base::Error err = preparePlain(m, id, opts)) return refused<CounterResult>(m, err);
  Req req;
  setLocation(req, m);
  req.set_delta(opts.Delta);
  req.set_initial(opts.Initial);
  setPositiveExpiry(req, opts.Expiry);
  setDurabilityField(req, m);
  return call<CounterResult>(m, req, send, [](const Resp& r) { return flCounterResultOf(r); });
}

// Translates one lookup operation. A whole-document get is sent as a get without a path and leaves
// before the table is used; an attribute get with a blank path is refused, having nothing to
// fetch.
base::Result<kvv1::LookupInRequest_Spec> lookupSpec(const LookupInSpec& s) {
  namespace memd = quillon::memd;
  kvv1::LookupInRequest_Spec out;
  // The builder's whole-document get carries the get-document opcode; both mean the same read.
  if (s.path.empty() && (s.op == memd::SubDocOpGet || s.op == memd::SubDocOpGetDoc)) {
    if (s.isXattr) return std::unexpected(makeInvalidArgumentsError("invalid xattr fetch with no path"));
    out.set_operation(kvv1::LookupInRequest_Spec_Operation_OPERATION_GET);
    return out;
  }
  const lookupinTranslation& table = memdToFlLookupinTranslation();
  auto it = table.find(s.op);
  // An opcode the table does not hold is refused here, before the request is sent, so no operation
  // goes out with an unset meaning.
  if (it == table.end()) return std::unexpected(makeInvalidArgumentsError("unknown lookupin op"));
  out.set_operation(it->second);
  out.set_path(s.path);
  // The flag is written for every path operation that reaches this point, false as well as true.
  out.mutable_flags()->set_xattr(s.isXattr);
  return out;
}

base::Result<kvv1::MutateInRequest_StoreSemantic> storeSemantic(const MutateInOptions& opts) {
  // There is no default case, so a number outside the enumeration, for example 7, drops out of the
  // switch and reaches the refusal at the end.
  switch (opts.StoreSemantic) {
    case StoreSemanticsReplace:
      // Replace would have to both set and keep the expiry, for example 10s with PreserveExpiry.
      // Either option by itself is accepted.
      if (opts.Expiry > base::Duration::zero() && opts.PreserveExpiry)
        return std::unexpected(
            makeInvalidArgumentsError("cannot use preserve expiry with expiry for replace store semantics"));
      return kvv1::MutateInRequest_StoreSemantic_STORE_SEMANTIC_REPLACE;
    case StoreSemanticsUpsert:
      return kvv1::MutateInRequest_StoreSemantic_STORE_SEMANTIC_UPSERT;
    case StoreSemanticsInsert:
      return kvv1::MutateInRequest_StoreSemantic_STORE_SEMANTIC_INSERT;
  }
  return std::unexpected(makeInvalidArgumentsError("invalid StoreSemantics value provided"));
}

base::Result<kvv1::MutateInRequest_Spec> flMutateSpec(kvProviderFl& p, const Collection& c, const kvOpManagerFl& m,
                                                    const MutateInSpec& s) {
  namespace memd = quillon::memd;
  // The blank-path checks come before the encoding span, so an operation refused here leaves no
  // request_encoding span behind.
  if (s.path.empty() && s.op == memd::SubDocOpDictAdd)
    return std::unexpected(makeInvalidArgumentsError("cannot specify a blank path with InsertSpec"));
  if (s.path.empty() && s.op == memd::SubDocOpDictSet)
    return std::unexpected(makeInvalidArgumentsError("cannot specify a blank path with UpsertSpec"));
  // One child span for each path operation, under the operation's own span.
  std::shared_ptr<RequestSpan> span = p.StartKvOpTrace(c, "request_encoding", m.TraceSpan(), true);
  base::Result<encodedMutateSpec> enc = jsonMarshalMutateSpec(s.op, s.createPath, s.isXattr, s.path, s.value, s.multiValue);
  // Ended before the encoding result is tested, so a value that fails to encode does not leave its
  // span open. The pointer can be null, hence the test.
  if (span) span->End();
  if (!enc) return std::unexpected(enc.error());
  // The shared encoder accepts a macro and marks it with this flag, but the request has no field
  // to ask for expansion. Sent without this check, the text "${Mutation.CAS}" would be stored
  // literally. The wrapped error lets callers test for ErrFeatureNotAvailable.
  if (enc->flags & memd::SubdocFlagExpandMacros)
    return std::unexpected(
        MakeError(wrappedError{"unsupported flag for  the orvelle2 protocol: macro expansion", ErrFeatureNotAvailable}));
  const mutateinTranslation& table = memdToFlMutateinTranslation();
  auto it = table.find(s.op);
  if (it == table.end()) return std::unexpected(makeInvalidArgumentsError("unknown mutatein op"));
  kvv1::MutateInRequest_Spec out;
  out.set_operation(it->second);
  out.set_path(s.path);
  out.set_content(std::move(enc->bytes));
  // The encoder leaves the path options to its caller, so both are taken from the spec itself.
  out.mutable_flags()->set_create_path(s.createPath);
  out.mutable_flags()->set_xattr(s.isXattr);
  return out;
}

// A CAS mismatch of a mutation is the document having changed: the caller sees it as existing.
base::Error casMismatchAsExists(const base::Error& err) {
  // Errors that carry no GenericError, and records with another inner error, are returned
  // unchanged.
  const GenericError* rec = base::As<GenericError>(err);
  if (!rec || !base::Is(rec->InnerError, ErrCasMismatch)) return err;
  // Works on a copy so that the rest of the record is kept and only InnerError changes: a mismatch
  // that came in as ErrCasMismatch leaves as ErrDocumentExists.
  GenericError copy = *rec;
  copy.InnerError = ErrDocumentExists;
  return MakeError(std::move(copy));
}

}  // namespace

base::Result<LookupInResult> kvProviderFl::LookupIn(const Collection& c, const Key& id,
                                                    const std::vector<LookupInSpec>& ops, const LookupInOptions& opts) {
  kvOpManagerFl m(c, "lookup_in", opts.ParentSpan, *this);
  m.SetIsIdempotent(true);
  if (base::Error err = preparePlain(m, id, opts)) return refused<LookupInResult>(m, err);
  kvv1::LookupInRequest req;
  setLocation(req, m);
  for (const LookupInSpec& s : ops) {
    base::Result<kvv1::LookupInRequest_Spec> pathOp = lookupSpec(s);
    // One bad path operation refuses the entire lookup. The operations translated before it are
    // discarded with the request, and nothing is sent.
    if (!pathOp) return refused<LookupInResult>(m, pathOp.error());
    *req.add_specs() = std::move(*pathOp);
  }
  // mutable_flags creates the submessage, so it is present in the request even when no flag is
  // set.
  kvv1::LookupInRequest_Flags* flags = req.mutable_flags();
  if (opts.Internal.DocFlags & quillon::memd::SubdocDocFlagAccessDeleted) flags->set_access_deleted(true);
  // ops is passed on because the converter needs the caller's opcodes and their number, neither of
  // which it could take from the reply alone.
  return call<LookupInResult>(
      m, req, method(client, &quillonrpc::KvServiceClient::LookupIn),
      [&](const kvv1::LookupInResponse& r) { return flLookupInResultOf(r, ops); });
}

base::Result<MutateInResult> kvProviderFl::MutateIn(const Collection& c, const Key& id,
                                                    const std::vector<MutateInSpec>& ops, const MutateInOptions& opts) {
  kvOpManagerFl m(c, "mutate_in", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return refused<MutateInResult>(m, err);
  // Checked before the path operations are translated, so a bad combination of store options is
  // reported first and creates no encoding spans.
  base::Result<kvv1::MutateInRequest_StoreSemantic> semantic = storeSemantic(opts);
  if (!semantic) return refused<MutateInResult>(m, semantic.error());
  kvv1::MutateInRequest req;
  setLocation(req, m);
  req.set_store_semantic(*semantic);
  for (const MutateInSpec& s : ops) {
    base::Result<kvv1::MutateInRequest_Spec> pathOp = flMutateSpec(*this, c, m, s);
    if (!pathOp) return refused<MutateInResult>(m, pathOp.error());
    *req.add_specs() = std::move(*pathOp);
  }
  if (opts.Internal.DocFlags & quillon::memd::SubdocDocFlagAccessDeleted) req.mutable_flags()->set_access_deleted(true);
  if (opts.Cas != 0) req.set_cas(opts.Cas);
  // The same rule as in Replace: PreserveExpiry leaves the field out, and otherwise an explicit
  // value is sent, 0 when no positive expiry is given.
  if (!opts.PreserveExpiry)
    req.set_expiry_secs(opts.Expiry > base::Duration::zero() ? durationToSeconds32(opts.Expiry) : 0);
  setDurabilityField(req, m);
  // Uses the runner directly instead of call, because the error has to be rewritten on its way
  // out. Finish must therefore be called here, before either return.
  base::Result<kvv1::MutateInResponse> resp =
      wrapFLOp<kvv1::MutateInRequest, kvv1::MutateInResponse>(m, req, method(client, &quillonrpc::KvServiceClient::MutateIn));
  m.Finish();
  if (!resp) return std::unexpected(casMismatchAsExists(resp.error()));
  return flMutateInResultOf(*resp, ops.size());
}

namespace {

using replicaStream = quillonrpc::StreamReader<kvv1::GetAllReplicasResponse>;

// The copies of one GetAllReplicas stream, one message per Next. Finishing cancels the stream's
// context and closes its sending side once. A Close while another task waits in Next cancels the
// stream, and that Next returns none; a reader dropped unfinished cancels its stream.
class flReplicasResult final : public replicasResult<GetReplicaResult> {
 public:
  flReplicasResult(std::unique_ptr<replicaStream> cli, base::CancelFunc cancel,
                   std::shared_ptr<const Transcoder> transcoder)
      : cli_(std::move(cli)), cancelFunc_(std::move(cancel)), transcoder_(std::move(transcoder)) {}
  ~flReplicasResult() override {
    // No lock is taken: destruction requires that no other task is using the object any more.
    // After a finished stream cli_ is null, so it is not cancelled a second time.
    if (cli_) (void)finish();
  }

  // Returns none for the end of the stream, for a failure and for a closed reader alike. To tell
  // them apart the caller asks Close, which hands out a recorded failure.
  std::optional<GetReplicaResult> Next() override {
    replicaStream* cli = nullptr;
    {
      // Held only to take the pointer and count this receiver. Holding it across Recv would block
      // Close, which needs the same lock to cancel a waiting receive.
      std::lock_guard lock(mu_);
      if (!cli_) return std::nullopt;
      cli = cli_.get();
      ++receiving_;
    }
    // May wait for the server. The raw pointer stays valid because receiving_ is above zero, which
    // makes finish keep the stream.
    base::Result<kvv1::GetAllReplicasResponse> msg = cli->Recv();
    std::lock_guard lock(mu_);
    // Lowered before finish can run below, so that when no other Next is receiving the stream is
    // freed at once.
    --receiving_;
    // A Close came in during the receive. Whatever Recv returned, a message or the cancellation
    // error, is dropped and not recorded as a failure.
    if (!cli_) return std::nullopt;
    if (!msg) {
      // End of file is the normal end after the last copy and leaves err_ empty, so a later Close
      // reports success.
      const bool ended = base::Is(msg.error(), base::ErrEOF);
      if (!ended) err_ = msg.error();
      // A failed close is only logged, since Next has no way to return it. It is a warning after a
      // normal end, but just a debug line after a failure, where err_ already holds the error that
      // matters.
      if (base::Error closeErr = finish()) {
        if (ended)
          logWarnf("replicas stream close failed after results: {}", closeErr.Message());
        else
          logDebugf("replicas stream close failed after error: {}", closeErr.Message());
      }
      return std::nullopt;
    }
    return flReplicaResultOf(*msg, transcoder_);
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    // A receive failure is returned by every Close that follows it. With no failure, closing a
    // stream that is already finished returns an empty error.
    if (err_) return err_;
    if (!cli_) return {};
    return finish();
  }

 private:
  // Under mu_ (or in the destructor). The stream itself is kept while a Next still receives on it.
  base::Error finish() {
    // Cancelling first wakes a Next that is waiting in Recv. finish needs a non-null cli_, which
    // each caller checks beforehand, and clears it, so it runs once for a stream.
    cancelFunc_();
    base::Error err = cli_->CloseSend();
    // With one Next waiting, receiving_ is 1 and the stream moves to retired_, because that Next
    // still uses its raw pointer. With none waiting it is destroyed here.
    if (receiving_ == 0)
      cli_.reset();
    else
      retired_ = std::move(cli_);
    return err;
  }

  // Guards cli_, retired_, receiving_ and err_; it is never held while Recv runs.
  std::mutex mu_;
  // Null once the stream is finished, which is the state Next and Close test.
  std::unique_ptr<replicaStream> cli_;
  // Keeps a stream that was finished during a receive until this object is destroyed.
  std::unique_ptr<replicaStream> retired_;
  // The number of Next calls currently between taking the pointer and getting their answer.
  int receiving_ = 0;
  base::CancelFunc cancelFunc_;
  // The failure that ended the stream, if there was one; Close returns it.
  base::Error err_;
  std::shared_ptr<const Transcoder> transcoder_;
};

}  // namespace

base::Result<GetAllReplicasResult> kvProviderFl::GetAllReplicas(const Collection& c, const Key& id,
                                                                const GetAllReplicaOptions& opts) {
  kvOpManagerFl m(c, "get_all_replicas", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return refused<GetAllReplicasResult>(m, err);
  kvv1::GetAllReplicasRequest req;
  setLocation(req, m);
  // The stream outlives this function, so it gets a context whose cancel function can be handed to
  // the result. The timeout covers reading the copies as well as opening the stream.
  auto [ctx, cancel] = base::WithTimeout(m.Context(), m.Timeout());
  using streamPtr = std::unique_ptr<replicaStream>;
  flSendFunc<kvv1::GetAllReplicasRequest, streamPtr> send =
      [cli = client](const base::Context& sctx, const kvv1::GetAllReplicasRequest& r, const quillonrpc::CallOptions& o) {
        return cli->GetAllReplicas(sctx, r, o);
      };
  base::Result<streamPtr> stream = wrapFLOpCtx<kvv1::GetAllReplicasRequest, streamPtr>(ctx, m, req, send);
  // The span ends once the stream is open or has failed to open; the time the caller spends
  // reading copies is not part of it.
  m.Finish();
  if (!stream) {
    // No result object exists to take over the cancel function on this path, so the context and
    // its timer are released here.
    cancel();
    return std::unexpected(stream.error());
  }
  GetAllReplicasResult out;
  // From here the result owns the stream and its cancellation. Dropping the last reference to an
  // unread result cancels the stream.
  out.res = std::make_shared<flReplicasResult>(std::move(*stream), cancel, m.Transcoder());
  return out;
}

base::Result<GetReplicaResult> kvProviderFl::GetAnyReplica(const Collection& c, const Key& id,
                                                           const GetAnyReplicaOptions& opts) {
  kvOpManagerFl m(c, "get_any_replica", opts.ParentSpan, *this);
  // The two option types are separate, so the fields are carried over one by one; an option added
  // to GetAnyReplicaOptions has to be copied here to take effect.
  GetAllReplicaOptions all;
  all.Transcoder = opts.Transcoder;
  all.Timeout = opts.Timeout;
  all.RetryStrategy = opts.RetryStrategy;
  all.Context = opts.Context;
  all.Internal = opts.Internal;
  // Puts the get_all_replicas span under this operation's span instead of beside it.
  all.ParentSpan = m.TraceSpan();
  base::Result<GetAllReplicasResult> stream = GetAllReplicas(c, id, all);
  if (!stream) return refused<GetReplicaResult>(m, mapFlErrorToPloverError(stream.error(), false));
  // The first copy to arrive wins, whether active or replica. The Close that follows cancels the
  // stream, so the remaining copies are not waited for.
  std::optional<GetReplicaResult> first = stream->Next();
  (void)stream->Close();
  m.Finish();
  // Next returns none both for a stream without copies and for one that failed, and the caller
  // gets ErrDocumentUnretrievable in either case.
  if (!first) return std::unexpected(mapFlErrorToPloverError(ErrDocumentUnretrievable, true));
  return *first;
}

base::Result<MutationResult> kvProviderFl::Append(const Collection& c, const Key& id,
                                                  const std::vector<uint8_t>& val, const AppendOptions& opts) {
  // The request and reply types are deduced from the service method, so that argument is what
  // separates an append from a prepend; the name serves the manager only.
  return adjoin(*this, c, id, val, opts, "append", method(client, &quillonrpc::KvServiceClient::Append));
}

base::Result<MutationResult> kvProviderFl::Prepend(const Collection& c, const Key& id,
                                                   const std::vector<uint8_t>& val, const PrependOptions& opts) {
  return adjoin(*this, c, id, val, opts, "prepend", method(client, &quillonrpc::KvServiceClient::Prepend));
}

base::Result<CounterResult> kvProviderFl::Increment(const Collection& c, const Key& id,
                                                    const IncrementOptions& opts) {
  return counter(*this, c, id, opts, true, method(client, &quillonrpc::KvServiceClient::Increment));
}

base::Result<CounterResult> kvProviderFl::Decrement(const Collection& c, const Key& id,
                                                    const DecrementOptions& opts) {
  return counter(*this, c, id, opts, false, method(client, &quillonrpc::KvServiceClient::Decrement));
}

// One overload for each reply type gives the template above a form that other source files can
// call.
base::Result<GetResult> flGetResultOf(const compressor& comp, std::shared_ptr<const Transcoder> transcoder,
                                      const kvv1::GetResponse& resp) {
  return readOf(comp, std::move(transcoder), resp);
}

base::Result<GetResult> flGetResultOf(const compressor& comp, std::shared_ptr<const Transcoder> transcoder,
                                      const kvv1::GetAndTouchResponse& resp) {
  return readOf(comp, std::move(transcoder), resp);
}

base::Result<GetResult> flGetResultOf(const compressor& comp, std::shared_ptr<const Transcoder> transcoder,
                                      const kvv1::GetAndLockResponse& resp) {
  return readOf(comp, std::move(transcoder), resp);
}

CounterResult flCounterResultOf(const kvv1::IncrementResponse& resp) { return counterOf(resp); }
CounterResult flCounterResultOf(const kvv1::DecrementResponse& resp) { return counterOf(resp); }

base::Result<LookupInResult> flLookupInResultOf(const kvv1::LookupInResponse& resp,
                                                const std::vector<LookupInSpec>& ops) {
  // Must come before the loop, which reads the reply by the caller's indexes. Two results for
  // three operations give "lookup_in response has 2 results for 3 operations".
  if (static_cast<std::size_t>(resp.specs_size()) != ops.size())
    return std::unexpected(specCountMismatch("lookup_in", resp.specs_size(), ops.size()));
  LookupInResult out;
  out.cas = resp.cas();
  out.contents.resize(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const kvv1::LookupInResponse_Spec& part = resp.specs(static_cast<int>(i));
    // The opcode is the caller's own, matched by position.
    out.contents[i].op = ops[i].op;
    // Copied before the status is looked at, so a failed part keeps whatever content the server
    // sent with it.
    out.contents[i].data = part.content();
    // A missing status and code 0 both mean that the path succeeded, and err stays empty.
    if (!part.has_status() || part.status().code() == 0) continue;
    // gRPC's enumeration holds the numbers up to 31; any other code reads as Unknown, as a call's does.
    const auto code = static_cast<uint32_t>(part.status().code());
    // The error belongs to this part alone; the lookup as a whole still succeeds. Code 5 is passed
    // on as NOT_FOUND, while 40 becomes UNKNOWN. The serialized status goes along as the details,
    // as it would for a failed call, so the same mapping can be used.
    out.contents[i].err = mapFlErrorStatusToPloverError(
        grpc::Status(code <= 31 ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::UNKNOWN,
                     part.status().message(), part.status().SerializeAsString()),
        true);
  }
  return out;
}

// Takes only the number of operations, since a mutation's parts carry content but no opcode. As
// for lookups, a count that does not match refuses the reply.
base::Result<MutateInResult> flMutateInResultOf(const kvv1::MutateInResponse& resp, std::size_t opCount) {
  if (static_cast<std::size_t>(resp.specs_size()) != opCount)
    return std::unexpected(specCountMismatch("mutate_in", resp.specs_size(), opCount));
  MutateInResult out;
  out.cas = resp.cas();
  // The presence flag is passed separately because protobuf returns a default message for an unset
  // field, which by itself looks like a token of zeros.
  out.mt = tokenOf(resp.has_mutation_token(), resp.mutation_token());
  for (const kvv1::MutateInResponse_Spec& part : resp.specs()) out.contents.push_back({part.content()});
  return out;
}

GetReplicaResult flReplicaResultOf(const kvv1::GetAllReplicasResponse& msg,
                                   std::shared_ptr<const Transcoder> transcoder) {
  GetReplicaResult r;
  r.cas = msg.cas();
  // Taken as it is, without Decompress: the GetAllReplicas request does not offer compression.
  r.contents = msg.content();
  r.flags = msg.content_flags();
  r.isReplica = msg.is_replica();
  // Each copy holds a share of the same transcoder, so it can be decoded after the stream is gone.
  r.transcoder = std::move(transcoder);
  return r;
}

}  // namespace plover
