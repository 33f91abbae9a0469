/*
 * Runs a restore's four kinds of write through one class template that pairs an options record
 * with the agent method that takes it. The New functions and OperationRoom::Emplace all go through
 * build, which fills the record once and constructs the operation on the heap or in the room.
 * Dispatch raises the pending flag and gives the agent a copy of the record and a callback; the
 * callback stores the error, clears the flag and wakes the waiters. The threads that send, wait,
 * cancel and complete meet only in the completion, where pending orders err and the mutex guards
 * the request handle.
 */
#include "backup/internal/orvelle/operation.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "base/timer.h"
#include "quillon/memd/bytes.h"
#include "quillon/memd/enums.h"

namespace backup::orvelle {
namespace {

using quillon::memd::Bytes;

using completion = OperationRoom::Completion;

// The order matters: the release store publishes err to whoever reads 0 with acquire, and
// notifying before the store could leave a waiter asleep on the old value.
void complete(completion& done, const base::Error& err) {
  done.err = err;
  done.pending.store(0, std::memory_order_release);
  done.pending.notify_all();
}

// A standalone operation keeps its completion apart from itself, so that the callback's notify
// never touches an operation that a woken Wait has already let go of; the callback reaches it
// through a weak hold. An operation in an OperationRoom uses the room's completion, which outlives
// every callback, so its callback holds a plain pointer (small enough to be kept in place).
template <class Opts, class Result>
class operation final : public Operation {
 public:
  using Call = quillon::OpResult (MemcachedAgent::*)(Opts, quillon::crudCallback<Result>);

  operation(std::string_view name, Call call, uint16_t vbID, const value::Document& doc, Opts opts, std::size_t size,
            completion* inRoom)
      : name_(name),
        call_(call),
        vbID_(vbID),
        doc_(doc),
        opts_(std::move(opts)),
        size_(size),
        owned_(inRoom ? nullptr : std::make_shared<completion>()),
        done_(inRoom ? *inRoom : *owned_) {}

  base::Error Dispatch(MemcachedAgent& agent) override {
    // Raised before the call, because the callback may run on another thread before the call
    // returns; raised afterwards, it would overwrite the callback's 0 and Wait would never return.
    done_.pending.store(1, std::memory_order_relaxed);
    // A standalone callback holds the completion weakly: the completion holds the request (for
    // Cancel), which holds the callback, and a strong hold would keep all three alive for ever.
    quillon::OpResult sent =
        owned_ ? (agent.*call_)(opts_,
                                [weak = std::weak_ptr<completion>(owned_)](const Result*, const base::Error& err) {
                                  // Gone: nobody waits for the operation.
                                  if (const std::shared_ptr<completion> done = weak.lock()) complete(*done, err);
                                })
               : (agent.*call_)(opts_, [done = &done_](const Result*, const base::Error& err) { complete(*done, err); });
    // A refused send never runs its callback, so the flag is cleared here. The error goes only to
    // the caller; err stays as it was, and the operation can be dispatched again.
    if (!sent) {
      done_.pending.store(0, std::memory_order_release);
      done_.pending.notify_all();
      return sent.error();
    }
    // The write may already have completed by now. Its handle is stored all the same, since Cancel
    // looks at pending before using it.
    std::lock_guard l(done_.mu);
    done_.op = std::move(*sent);
    return {};
  }

  // Works on a copy of the handle, which keeps the request alive for the call even if the
  // completion lets go of its own. Before the first accepted send the handle is null and nothing
  // happens.
  void Cancel() override {
    std::shared_ptr<quillon::PendingOp> op;
    {
      std::lock_guard l(done_.mu);
      op = done_.op;
    }
    // Outside the lock: the cancel runs the callback. A completed request ignores it.
    if (op && done_.pending.load(std::memory_order_acquire) != 0) op->Cancel();
  }

  // Blocks only while the flag is still 1, so a completion that falls between the load and the
  // wait is not slept through.
  void Wait() override {
    while (done_.pending.load(std::memory_order_acquire) != 0) done_.pending.wait(1, std::memory_order_acquire);
  }

  const value::Document& Document() const override { return doc_; }
  // Read without a lock: it is the acquire load in Wait that orders this read after the callback's
  // store, so call it once Wait has returned.
  base::Error Error() const override { return done_.err; }
  std::string_view String() const override { return name_; }
  uint16_t VBID() const override { return vbID_; }
  std::size_t Size() const override { return size_; }
  std::string GetKey() const override { return opts_.Key.str(); }
  uint32_t GetCollectionID() const override { return opts_.Common.CollectionID; }

 private:
  // Only a view, so the text must outlive the operation; build passes string literals.
  const std::string_view name_;
  const Call call_;
  const uint16_t vbID_;
  const value::Document& doc_;
  const Opts opts_;  // sent unchanged by every Dispatch: a retry keeps the deadline
  const std::size_t size_;
  // Must stay declared before done_, which is bound to *owned_: members are initialised in
  // declaration order.
  const std::shared_ptr<completion> owned_;  // none in a room
  completion& done_;
};

using setOperation = operation<quillon::SetOptions, quillon::StoreResult>;
using setMetaOperation = operation<quillon::SetMetaOptions, quillon::SetMetaResult>;
using deleteOperation = operation<quillon::DeleteOptions, quillon::DeleteResult>;
using deleteMetaOperation = operation<quillon::DeleteMetaOptions, quillon::DeleteMetaResult>;

// Fixes a point in time, not a span: with a 30 s timeout, a write sent again 10 s after it was
// built has 20 s left.
quillon::OpDeadline deadlineOf(const OperationOptions& o) { return base::Timer::Due(o.Timeout); }

// The record points into the document's own buffers, so key and value must not be changed or
// reallocated while the operation is in use.
Bytes keyOf(const value::Document& d) { return Bytes::Borrow(std::span<const uint8_t>(d.key)); }
Bytes valueOf(const value::Document& d) { return Bytes::Borrow(std::span<const uint8_t>(d.value)); }

// Serves both with-metadata writes; the options word comes separately because a delete may add a
// bit to it. Here the CAS is metadata to be stored, not a condition as in the plain delete.
quillon::SetMetaOptions withMeta(const value::Document& d, const OperationOptions& o, uint32_t options) {
  quillon::SetMetaOptions m;
  m.Key = keyOf(d);
  m.Value = valueOf(d);
  m.Datatype = d.meta.data_type.bits;
  m.Options = options;
  m.Flags = d.meta.flags;
  m.Expiry = d.meta.expiry;
  m.Cas = d.meta.cas;
  m.RevNo = d.meta.rev_seqno;
  m.Common.CollectionID = d.collection_id;
  m.Common.RetryStrategy = o.RetryStrategy;
  m.Common.Deadline = deadlineOf(o);
  return m;
}

// The document's CAS and revision are not sent with a plain set.
quillon::SetOptions setOptionsOf(const value::Document& doc, const OperationOptions& opts) {
  quillon::SetOptions s;
  s.Key = keyOf(doc);
  s.Value = valueOf(doc);
  s.Flags = doc.meta.flags;
  s.Datatype = doc.meta.data_type.bits;
  s.Expiry = doc.meta.expiry;
  s.Common.CollectionID = doc.collection_id;
  s.Common.RetryStrategy = opts.RetryStrategy;
  s.Common.Deadline = deadlineOf(opts);
  return s;
}

quillon::DeleteOptions deleteOptionsOf(const value::Document& doc, const OperationOptions& opts) {
  quillon::DeleteOptions d;
  d.Key = keyOf(doc);
  d.Cas = doc.meta.cas;  // the delete holds only while the cluster's copy still has this CAS
  d.Common.CollectionID = doc.collection_id;
  d.Common.RetryStrategy = opts.RetryStrategy;
  d.Common.Deadline = deadlineOf(opts);
  return d;
}

quillon::DeleteMetaOptions deleteMetaOptionsOf(const value::Document& doc, const OperationOptions& opts) {
  // MetaOptions must not be -1 here: the cast would turn it into a word with every bit set.
  uint32_t options = static_cast<uint32_t>(opts.MetaOptions);
  // Added on top of the caller's bits: 2 becomes 18 for an expiration and stays 2 for a deletion.
  if (doc.type == value::DocumentTypeExpiration) options |= quillon::memd::IsExpiration;
  quillon::DeleteMetaOptions d;
  // The delete record derives from the set record, so the shared builder fills its base part.
  static_cast<quillon::SetMetaOptions&>(d) = withMeta(doc, opts, options);
  return d;
}

// Builds the operation of a kind, on the heap (place: none) or in a room.
Operation* build(OperationRoom::Kind kind, uint16_t vbID, const value::Document& doc, const OperationOptions& opts,
                 void* place, completion* done) {
  // Appends the completion as the last constructor argument; the null passed on the heap makes the
  // operation create its own. place and done must therefore be given together or not at all.
  auto make = [&]<class Op, class... Args>(std::type_identity<Op>, Args&&... args) -> Operation* {
    // Checked for each of the four kinds, as each instantiates this lambda.
    static_assert(sizeof(Op) <= OperationRoom::kRoomSize && alignof(Op) <= alignof(std::max_align_t),
                  "an operation no longer fits its room");
    return place ? new (place) Op(std::forward<Args>(args)..., done) : new Op(std::forward<Args>(args)..., nullptr);
  };
  using K = OperationRoom::Kind;
  switch (kind) {
    case K::Set:
      return make(std::type_identity<setOperation>(), "set", &MemcachedAgent::Set, vbID, doc,
                  setOptionsOf(doc, opts), doc.Size());
    case K::SetWithMeta:
      return make(std::type_identity<setMetaOperation>(), "set_with_meta", &MemcachedAgent::SetMeta, vbID, doc,
                  withMeta(doc, opts, static_cast<uint32_t>(opts.MetaOptions)), doc.Size());
    // Size counts the key alone, as no value is sent: 3 for the key "key", whatever the value's
    // length.
    case K::Delete:
      return make(std::type_identity<deleteOperation>(), "delete", &MemcachedAgent::Delete, vbID, doc,
                  deleteOptionsOf(doc, opts), doc.key.size());
    case K::DeleteWithMeta:
      return make(std::type_identity<deleteMetaOperation>(), "delete_with_meta", &MemcachedAgent::DeleteMeta, vbID,
                  doc, deleteMetaOptionsOf(doc, opts), doc.Size());
  }
  // Reached only by a value outside the enum; Emplace dereferences the result, so its kind must be
  // one of the four.
  return nullptr;
}

}  // namespace

std::unique_ptr<Operation> NewSet(uint16_t vbID, const value::Document& doc, const OperationOptions& opts) {
  return std::unique_ptr<Operation>(build(OperationRoom::Kind::Set, vbID, doc, opts, nullptr, nullptr));
}

std::unique_ptr<Operation> NewSetWithMeta(uint16_t vbID, const value::Document& doc, const OperationOptions& opts) {
  return std::unique_ptr<Operation>(build(OperationRoom::Kind::SetWithMeta, vbID, doc, opts, nullptr, nullptr));
}

std::unique_ptr<Operation> NewDelete(uint16_t vbID, const value::Document& doc, const OperationOptions& opts) {
  return std::unique_ptr<Operation>(build(OperationRoom::Kind::Delete, vbID, doc, opts, nullptr, nullptr));
}

std::unique_ptr<Operation> NewDeleteWithMeta(uint16_t vbID, const value::Document& doc,
                                             const OperationOptions& opts) {
  return std::unique_ptr<Operation>(build(OperationRoom::Kind::DeleteWithMeta, vbID, doc, opts, nullptr, nullptr));
}

Operation& OperationRoom::Emplace(Kind kind, uint16_t vbID, const value::Document& doc, const OperationOptions& opts) {
  Reset();
  // The completion is reused, so without this the previous write's error would still show through
  // Error before the next one completes.
  done_.err = {};
  op_ = build(kind, vbID, doc, opts, room_, &done_);
  return *op_;
}

void OperationRoom::Reset() {
  if (op_) {
    // Destroyed in place, since the storage belongs to the room and must not be freed.
    op_->~Operation();
    op_ = nullptr;
  }
  // Declared outside the locked block so that the request record, if this is its last reference,
  // is destroyed after the mutex is released.
  std::shared_ptr<quillon::PendingOp> request;
  {
    std::lock_guard l(done_.mu);
    request = std::move(done_.op);
  }
}

void OperationRoom::Wait() const {
  while (done_.pending.load(std::memory_order_acquire) != 0) done_.pending.wait(1, std::memory_order_acquire);
}

}  // namespace backup::orvelle
