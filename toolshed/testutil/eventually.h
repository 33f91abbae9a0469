// Test helper: awaits a condition that another thread or process makes true, instead of sleeping
// for a fixed time and hoping.
#pragma once

#include <functional>

#include "base/duration.h"

namespace toolshed::testutil {

// Checks cond, at short and growing intervals, until it holds or timeout has passed; whether it
// held. cond is checked once more at the deadline, so a slow machine fails only on a real fault.
bool Eventually(const std::function<bool()>& cond, base::Duration timeout = 10 * base::kSecond);

}  // namespace toolshed::testutil
