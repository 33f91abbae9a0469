#include "backup/internal/orvelle/operation.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "quillon/memd/bytes.h"
#include "quillon/memd/enums.h"

namespace backup::orvelle {
namespace {

using quillon::memd::Bytes;

// The completion state lives apart from the operation, so that the callback's notify never touches
// an operation that a woken Wait has already let go of; the callback reaches it through a weak hold.
struct completion {
  std::atomic<uint32_t> pending{0};
  base::Error err{};
  std::mutex mu;  // guards op
  std::shared_ptr<quillon::PendingOp> op;
};

template <class Opts, class Result>
class operation final : public Operation {
 public:
  using Call = quillon::OpResult (MemcachedAgent::*)(Opts, quillon::crudCallback<Result>);

  operation(std::string_view name, Call call, uint16_t vbID, const value::Document& doc, Opts opts, std::size_t size)
      : name_(name), call_(call), vbID_(vbID), doc_(doc), opts_(std::move(opts)), size_(size) {}

  base::Error Dispatch(MemcachedAgent& agent) override {
    done_->pending.store(1, std::memory_order_relaxed);
    // The callback holds the completion weakly: the completion holds the request (for Cancel),
    // which holds the callback, and a strong hold would keep all three alive for ever.
    quillon::OpResult sent = (agent.*call_)(opts_, [weak = std::weak_ptr<completion>(done_)](const Result*,
                                                                                             const base::Error& err) {
      const std::shared_ptr<completion> done = weak.lock();
      if (!done) return;  // the operation is gone, and nobody waits for it
      done->err = err;
      done->pending.store(0, std::memory_order_release);
      done->pending.notify_all();
    });
    if (!sent) {
      done_->pending.store(0, std::memory_order_release);
      done_->pending.notify_all();
      return sent.error();
    }
    std::lock_guard l(done_->mu);
    done_->op = std::move(*sent);
    return {};
  }

  void Cancel() override {
    std::shared_ptr<quillon::PendingOp> op;
    {
      std::lock_guard l(done_->mu);
      op = done_->op;
    }
    // Outside the lock: the cancel runs the callback. A completed request ignores it.
    if (op && done_->pending.load(std::memory_order_acquire) != 0) op->Cancel();
  }

  void Wait() override {
    while (done_->pending.load(std::memory_order_acquire) != 0) done_->pending.wait(1, std::memory_order_acquire);
  }

  const value::Document& Document() const override { return doc_; }
  base::Error Error() const override { return done_->err; }
  std::string_view String() const override { return name_; }
  uint16_t VBID() const override { return vbID_; }
  std::size_t Size() const override { return size_; }
  std::string GetKey() const override { return opts_.Key.str(); }
  uint32_t GetCollectionID() const override { return opts_.Common.CollectionID; }

 private:
  const std::string_view name_;
  const Call call_;
  const uint16_t vbID_;
  const value::Document& doc_;
  const Opts opts_;  // sent unchanged by every Dispatch: a retry keeps the deadline
  const std::size_t size_;
  const std::shared_ptr<completion> done_ = std::make_shared<completion>();
};

quillon::OpDeadline deadlineOf(const OperationOptions& o) { return std::chrono::steady_clock::now() + o.Timeout; }

Bytes keyOf(const value::Document& d) { return Bytes::Borrow(std::span<const uint8_t>(d.key)); }
Bytes valueOf(const value::Document& d) { return Bytes::Borrow(std::span<const uint8_t>(d.value)); }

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

}  // namespace

std::unique_ptr<Operation> NewSet(uint16_t vbID, const value::Document& doc, const OperationOptions& opts) {
  quillon::SetOptions s;
  s.Key = keyOf(doc);
  s.Value = valueOf(doc);
  s.Flags = doc.meta.flags;
  s.Datatype = doc.meta.data_type.bits;
  s.Expiry = doc.meta.expiry;
  s.Common.CollectionID = doc.collection_id;
  s.Common.RetryStrategy = opts.RetryStrategy;
  s.Common.Deadline = deadlineOf(opts);
  return std::make_unique<operation<quillon::SetOptions, quillon::StoreResult>>("set", &MemcachedAgent::Set, vbID,
                                                                               doc, std::move(s), doc.Size());
}

std::unique_ptr<Operation> NewSetWithMeta(uint16_t vbID, const value::Document& doc, const OperationOptions& opts) {
  return std::make_unique<operation<quillon::SetMetaOptions, quillon::SetMetaResult>>(
      "set_with_meta", &MemcachedAgent::SetMeta, vbID, doc,
      withMeta(doc, opts, static_cast<uint32_t>(opts.MetaOptions)), doc.Size());
}

std::unique_ptr<Operation> NewDelete(uint16_t vbID, const value::Document& doc, const OperationOptions& opts) {
  quillon::DeleteOptions d;
  d.Key = keyOf(doc);
  d.Cas = doc.meta.cas;  // the delete holds only while the cluster's copy still has this CAS
  d.Common.CollectionID = doc.collection_id;
  d.Common.RetryStrategy = opts.RetryStrategy;
  d.Common.Deadline = deadlineOf(opts);
  return std::make_unique<operation<quillon::DeleteOptions, quillon::DeleteResult>>(
      "delete", &MemcachedAgent::Delete, vbID, doc, std::move(d), doc.key.size());
}

std::unique_ptr<Operation> NewDeleteWithMeta(uint16_t vbID, const value::Document& doc,
                                             const OperationOptions& opts) {
  uint32_t options = static_cast<uint32_t>(opts.MetaOptions);
  if (doc.type == value::DocumentTypeExpiration) options |= quillon::memd::IsExpiration;
  quillon::DeleteMetaOptions d;
  static_cast<quillon::SetMetaOptions&>(d) = withMeta(doc, opts, options);
  return std::make_unique<operation<quillon::DeleteMetaOptions, quillon::DeleteMetaResult>>(
      "delete_with_meta", &MemcachedAgent::DeleteMeta, vbID, doc, std::move(d), doc.Size());
}

}  // namespace backup::orvelle
