#include "backup/internal/value/storageengine/handle.h"

#include <mutex>
#include <unordered_map>

namespace backup::value::storageengine {
namespace {

struct Registry {
  std::mutex mu;  // guards next and values
  Handle next = 1;
  std::unordered_map<Handle, std::any> values;
};

Registry& Handles() {
  static Registry r;
  return r;
}

}  // namespace

Handle NewHandle(std::any value) {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  const Handle h = r.next++;
  r.values.emplace(h, std::move(value));
  return h;
}

std::any HandleValue(Handle h) {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  auto it = r.values.find(h);
  return it == r.values.end() ? std::any{} : it->second;
}

void DeleteHandle(Handle h) {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  r.values.erase(h);
}

}  // namespace backup::value::storageengine
