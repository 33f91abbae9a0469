// The key-value writes of a restore and the agent they are sent through.
//
// A restore writes each document as one of four operations: a plain set or delete, or a set or
// delete with metadata (the document's own CAS, revision, flags and expiry, with the options word
// that governs the cluster's conflict resolution). Each operation fills exactly the fields of its
// core-client options record that it needs when it is built, its deadline included: a retry after
// an overload sends the same record again, so the deadline is never renewed.
//
// Ownership: an operation refers to its document's key and value without copying them; the
// document and the operation outlive the write (the pool's handler waits for every operation it
// sent). Threads: Dispatch runs on the caller's thread, the completion callback on a thread of the
// core client, which only stores the error and signals; Wait, Error and Document may then be read
// from any one other thread, and Cancel from any thread. The pending counter orders the stored
// error before Wait returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backup/internal/value/document.h"
#include "base/duration.h"
#include "base/error.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/retry.h"
#include "quillon/kv/config_manager.h"
#include "quillon/ops/crud.h"
#include "quillon/ops/stats.h"

namespace backup::orvelle {

// What the pool's worker holds over the core client's agent, so that a fake can stand in for it.
// The restore calls only Set, SetMeta, Delete, DeleteMeta and Close. Each write returns an
// immediate error (nothing was sent, the callback will not run) or runs its callback exactly once
// on a thread of the core client.
class MemcachedAgent {
 public:
  virtual ~MemcachedAgent() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<quillon::ConfigSnapshot> ConfigSnapshot() const = 0;
  virtual quillon::OpResult Delete(quillon::DeleteOptions opts, quillon::DeleteCallback cb) = 0;
  virtual quillon::OpResult DeleteMeta(quillon::DeleteMetaOptions opts, quillon::DeleteMetaCallback cb) = 0;
  virtual bool HasCollectionsSupport() const = 0;
  virtual quillon::OpResult Set(quillon::SetOptions opts, quillon::StoreCallback cb) = 0;
  virtual quillon::OpResult SetMeta(quillon::SetMetaOptions opts, quillon::SetMetaCallback cb) = 0;
  virtual quillon::OpResult Stats(quillon::StatsOptions opts, quillon::StatsCallback cb) = 0;
};

// Handed to every operation constructor by the pool.
struct OperationOptions {
  base::Duration Timeout{};  // each operation's deadline is its building time plus this
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};
  // The with-metadata options word; -1 selects the plain set and delete and is never sent.
  int MetaOptions = -1;
};

// One write.
class Operation {
 public:
  virtual ~Operation() = default;
  // Sends the write: the core call's immediate error (nothing left pending), or none.
  virtual base::Error Dispatch(MemcachedAgent& agent) = 0;
  virtual const value::Document& Document() const = 0;
  // The completion error; none on success or before completion.
  virtual base::Error Error() const = 0;
  virtual std::string_view String() const = 0;
  virtual uint16_t VBID() const = 0;
  // Returns once the write has completed; at once when nothing is in flight.
  virtual void Wait() = 0;
  // Completes a write in flight with the core client's request-canceled error (its callback runs
  // on the calling thread); nothing when it has completed or was never sent. Any thread.
  virtual void Cancel() = 0;
  virtual std::size_t Size() const = 0;
  virtual std::string GetKey() const = 0;
  virtual uint32_t GetCollectionID() const = 0;
};

// The document must outlive the operation.
std::unique_ptr<Operation> NewSet(uint16_t vbID, const value::Document& doc, const OperationOptions& opts);
std::unique_ptr<Operation> NewSetWithMeta(uint16_t vbID, const value::Document& doc, const OperationOptions& opts);
std::unique_ptr<Operation> NewDelete(uint16_t vbID, const value::Document& doc, const OperationOptions& opts);
std::unique_ptr<Operation> NewDeleteWithMeta(uint16_t vbID, const value::Document& doc,
                                             const OperationOptions& opts);
// An operation over a temporary document would refer to freed memory.
std::unique_ptr<Operation> NewSet(uint16_t, value::Document&&, const OperationOptions&) = delete;
std::unique_ptr<Operation> NewSetWithMeta(uint16_t, value::Document&&, const OperationOptions&) = delete;
std::unique_ptr<Operation> NewDelete(uint16_t, value::Document&&, const OperationOptions&) = delete;
std::unique_ptr<Operation> NewDeleteWithMeta(uint16_t, value::Document&&, const OperationOptions&) = delete;

// Room for one write of any kind and its completion, reused write after write by a caller that
// keeps a bounded number of writes in flight (the pool's worker), so that a write allocates no
// record of its own and its callback holds no reference count. The room must therefore outlive
// every callback of its writes: the caller keeps it until the agent is closed. Emplace and Reset
// only while no write of the room is in flight (before Dispatch, or once it has completed); Wait
// and Completed may be called from any thread meanwhile, and refer to the completion, not to the
// operation, so they stay valid across a Reset.
class OperationRoom {
 public:
  enum class Kind { Set, SetWithMeta, Delete, DeleteWithMeta };

  // What a write's callback reaches: the stored error and the pending flag that orders it.
  struct Completion {
    std::atomic<uint32_t> pending{0};
    base::Error err{};
    std::mutex mu;  // guards op
    std::shared_ptr<quillon::PendingOp> op;
  };

  OperationRoom() = default;
  ~OperationRoom() { Reset(); }
  OperationRoom(const OperationRoom&) = delete;
  OperationRoom& operator=(const OperationRoom&) = delete;

  // Ends the operation held, if any, and builds the next one in its place.
  Operation& Emplace(Kind kind, uint16_t vbID, const value::Document& doc, const OperationOptions& opts);
  // Ends the operation held and lets go of the core client's request record.
  void Reset();
  Operation* get() const { return op_; }
  void Wait() const;
  bool Completed() const { return done_.pending.load(std::memory_order_acquire) == 0; }

  static constexpr std::size_t kRoomSize = 368;  // the largest operation, with metadata

 private:
  Completion done_;
  Operation* op_ = nullptr;
  alignas(std::max_align_t) std::byte room_[kRoomSize];
};

}  // namespace backup::orvelle
