// The time sources of the credentials service, as one seam so that tests control time.
//
// `now` is the wall clock of heartbeats; `after_func` runs a function once after a duration (the
// wait for the first database, the notifiers' retry timer). The functions it is given are short
// and never block; they may run on any thread, also after their owner is gone (they hold only weak
// references).
//
// Thread safety: both functions are called from several threads at once.
#pragma once

#include <functional>

#include "base/duration.h"
#include "base/time.h"

namespace warden::wardencore {

struct Clock {
  std::function<base::Time()> now;
  std::function<void(base::Duration, std::function<void()>)> after_func;
};

// The system clock and the shared timer thread (base::Timer::AfterFunc); empty members of `c` are
// filled with these.
Clock SystemClock(Clock c = {});

}  // namespace warden::wardencore
