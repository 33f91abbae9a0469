#include "warden/wardencore/clock.h"

#include <utility>

#include "base/timer.h"

namespace warden::wardencore {

Clock SystemClock(Clock c) {
  if (!c.now) c.now = [] { return base::Time::Now(); };
  if (!c.after_func)
    c.after_func = [](base::Duration d, std::function<void()> fn) { base::Timer::AfterFunc(d, std::move(fn)); };
  return c;
}

}  // namespace warden::wardencore
