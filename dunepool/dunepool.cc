/*
 * Creates the client's worker count, object pools and job channels as function-local statics, so
 * each is built once, on its first call, even when threads race to make it. A pool pairs Reserved,
 * which makes an object with room set aside, with a reset that empties a returned one.
 */
#include "dunepool/dunepool.h"

#include <sched.h>
#include <unistd.h>

namespace dunepool {
namespace {

// Falls back to the online processor count when the affinity mask gives none, and to 1 after that.
int LogicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

template <class T>
T Reserved() {
  T v;
  v.reserve(kPoolObjectSize);
  return v;
}

template <class T>
void Clear(T& v) {
  v.clear();
}

}  // namespace

int NUM_CHANNEL_WORKERS() {
  // Halves rounding up: 1 gives 1, 5 gives 3, 8 gives 4.
  static const int n = (LogicalProcessors() + 1) / 2;
  return n;
}

ObjectPool<KeyResponses>& StringMCResponsePool() {
  static ObjectPool<KeyResponses> pool(Reserved<KeyResponses>, Clear<KeyResponses>);
  return pool;
}

ObjectPool<Strings>& StringPool() {
  static ObjectPool<Strings> pool(Reserved<Strings>, Clear<Strings>);
  return pool;
}

// The lists inside a returned map go back to the string pool.
ObjectPool<VBStrings>& VBStringPool() {
  // Put runs this reset before taking its own lock, so the two pools' locks are not held together.
  static ObjectPool<VBStrings> pool(Reserved<VBStrings>, [](VBStrings& m) {
    for (auto& [vb, list] : m) StringPool().Put(std::move(list));
    m.clear();
  });
  return pool;
}

base::Channel<std::shared_ptr<OPJob>>& OPJobChan() {
  static base::Channel<std::shared_ptr<OPJob>> ch = base::Channel<std::shared_ptr<OPJob>>::New(kOPJobQueueSize);
  return ch;
}

base::Channel<std::shared_ptr<OPJob>>& OPJobQueue() {
  static base::Channel<std::shared_ptr<OPJob>> ch = base::Channel<std::shared_ptr<OPJob>>::New(kOPJobQueueSize);
  return ch;
}

base::Channel<bool>& OPJobDone() {
  static base::Channel<bool> ch = base::Channel<bool>::New(0);
  return ch;
}

}  // namespace dunepool
