// The routing client's table of connections and its holder, and the rotation over the pool.
//
// A table is never changed once stored; the holder swaps it whole (Close stores none). Every call
// loads the table once, so it keeps the pool it started on until it returns.
//
// Thread safety: everything here may be used from any thread at once and takes no lock (the
// holder's pointer swap is a short spin, see base/atomic_shared_ptr.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/error.h"
#include "quillonrpc/routingclient.h"

namespace quillonrpc {

// The fixed pool. Conn takes the next connection: idx is incremented atomically, wrapping at
// 2^32, and the connection at (new idx) mod size is taken, so the first call takes index 1 (0 in
// a pool of one) and calls cycle through the pool in order.
class routingConnPool {
 public:
  explicit routingConnPool(std::vector<std::shared_ptr<routingConn>> conns);

  // Null for an empty pool.
  routingConn* Conn() const;
  uint32_t Size() const { return size_; }
  // Offline when no connection is online, online when all are, else degraded; offline when empty.
  ConnState State() const;
  // Closes every connection in order; the last close error, or none.
  base::Error Close();

 private:
  const std::vector<std::shared_ptr<routingConn>> conns_;
  mutable std::atomic<uint32_t> idx_{0};
  const uint32_t size_;
};

struct routingEndpoint {
  std::string Address;
};
struct dataRoutingEndpoint {
  std::string Address;
  std::vector<int> LocalVbuckets;
  std::vector<int> GroupVbuckets;
};
struct bucketRoutingTable {
  std::vector<dataRoutingEndpoint> Endpoints;
};

// Only Conns is filled; nothing reads Endpoints or Buckets.
struct routingTable {
  std::shared_ptr<routingConnPool> Conns;
  std::vector<routingEndpoint> Endpoints;
  std::map<std::string, bucketRoutingTable> Buckets;
};

class atomicRoutingTable {
 public:
  std::shared_ptr<const routingTable> Load() const { return table_.load(); }
  void Store(std::shared_ptr<const routingTable> table) { table_.store(std::move(table)); }

 private:
  base::AtomicSharedPtr<const routingTable> table_;
};

// The connection for the next call, sharing ownership of its table; null when there is no table
// (closed) or the pool is empty.
std::shared_ptr<routingConn> fetchConn(const atomicRoutingTable& routing);

}  // namespace quillonrpc
