#include "quillonrpc/routingtable.h"

#include <utility>

#include "quillonrpc/routingconn.h"

namespace quillonrpc {

routingConnPool::routingConnPool(std::vector<std::shared_ptr<routingConn>> conns)
    : conns_(std::move(conns)), size_(static_cast<uint32_t>(conns_.size())) {}

routingConn* routingConnPool::Conn() const {
  if (size_ == 0) return nullptr;
  uint32_t idx = idx_.fetch_add(1, std::memory_order_relaxed) + 1;  // wraps at 2^32
  return conns_[idx % size_].get();
}

ConnState routingConnPool::State() const {
  uint32_t online = 0, offline = 0;
  for (const auto& conn : conns_) {
    if (conn->State() == ConnStateOnline)
      ++online;
    else
      ++offline;
  }
  if (offline == size_) return ConnStateOffline;
  if (online == size_) return ConnStateOnline;
  return ConnStateDegraded;
}

base::Error routingConnPool::Close() {
  base::Error last;
  for (const auto& conn : conns_)
    if (base::Error err = conn->Close()) last = std::move(err);
  return last;
}

std::shared_ptr<routingConn> fetchConn(const atomicRoutingTable& routing) {
  std::shared_ptr<const routingTable> table = routing.Load();
  if (!table || !table->Conns) return nullptr;
  routingConn* conn = table->Conns->Conn();
  if (conn == nullptr) return nullptr;
  return std::shared_ptr<routingConn>(std::move(table), conn);  // the table keeps its pool
}

}  // namespace quillonrpc
