// observeComponent: asks one server about a document (OBSERVE: whether the key is there,
// persisted or deleted, and its CAS) or about a vBucket (OBSERVE_SEQNO: its persisted and current
// sequence numbers, and whether it failed over since a vBucket UUID), without reading or changing
// data. Both follow the crud operation pattern (crud.h): telemetry, request, collection-aware
// dispatch, deadline timer, one callback.
//
// Only vBucket-mapped buckets answer them: a ketama or bucket-less agent is refused at the call.
// Observe is also refused at the call on an agent that enables collections, since the codec
// cannot send OBSERVE on such a connection (and would close it); ObserveVb is unaffected.
//
// Thread safety: no mutable state; any thread may call either operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quillon/ops/crud.h"
#include "quillon/topology/route_config.h"

namespace quillon {

enum KeyState : uint8_t {
  KeyStateNotPersisted = 0x00,
  KeyStatePersisted = 0x01,
  KeyStateNotFound = 0x80,
  KeyStateDeleted = 0x81,
};

struct ObserveOptions {
  memd::Bytes Key{};
  int ReplicaIdx = 0;  // 0 the active copy, n the n-th replica
  CommonKVOptions Common{};
};

struct ObserveResult {
  quillon::KeyState KeyState{};
  uint64_t Cas = 0;
  ResultInternal Internal{};
};

struct ObserveVbOptions {
  uint16_t VbID = 0;
  uint64_t VbUUID = 0;
  int ReplicaIdx = 0;
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};
  OpDeadline Deadline{};
  std::string User{};
  RequestSpanContext TraceContext{};
};

struct ObserveVbResult {
  bool DidFailover = false;
  uint16_t VbID = 0;
  uint64_t VbUUID = 0;
  uint64_t PersistSeqNo = 0;
  uint64_t CurrentSeqNo = 0;
  uint64_t OldVbUUID = 0;  // with DidFailover
  uint64_t LastSeqNo = 0;  // with DidFailover
  ResultInternal Internal{};
};

using ObserveCallback = crudCallback<ObserveResult>;
using ObserveVbCallback = crudCallback<ObserveVbResult>;

class observeComponent {
 public:
  // Everything borrowed must outlive the component; collectionsEnabled is the agent's setting.
  observeComponent(crudDispatcher* cidMgr, std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                   const tracerComponent* tracer, const bucketUtilsProvider* bucketUtils, bool collectionsEnabled);

  OpResult Observe(ObserveOptions opts, ObserveCallback cb) const;
  OpResult ObserveVb(ObserveVbOptions opts, ObserveVbCallback cb) const;

 private:
  crudDispatcher* cidMgr_;
  std::shared_ptr<const RetryStrategy> defaultRetryStrategy_;
  const tracerComponent* tracer_;
  const bucketUtilsProvider* bucketUtils_;
  bool collectionsEnabled_;
};

}  // namespace quillon
