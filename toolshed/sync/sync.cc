#include "toolshed/sync/sync.h"

namespace toolshed::sync {

base::Channel<InitToken> NewInitBarrier() {
  base::Channel<InitToken> barrier = base::Channel<InitToken>::New(1);
  // A fresh channel of capacity one always has room for the token.
  (void)barrier.TrySend(InitToken{});
  return barrier;
}

}  // namespace toolshed::sync
