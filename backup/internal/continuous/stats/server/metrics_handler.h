// The handler that exposes a metrics registry in the text exposition format (version 0.0.4),
// with the statistics endpoint's settings: a gathering that fails is answered 500, one that
// takes longer than the limit 503 "Exceeded configured timeout of %v.\n"; the reply is gzip-
// compressed when the request accepts gzip. There is no limit on requests in flight.
//
// A gathering runs on a thread of its own so that the limit holds however long it takes; a
// gathering that overruns finishes in the background and is dropped.
//
// Thread safety: the handler may be called from several servers at once; the registry must allow
// concurrent Collect calls.
#pragma once

#include <memory>

#include <prometheus/collectable.h>

#include "base/duration.h"
#include "toolshed/http/server/server.h"

namespace backup::continuous::stats::server {

inline constexpr base::Duration kGatherTimeout = base::kMinute;

toolshed::http::server::Handler MetricsHandler(std::shared_ptr<prometheus::Collectable> registry,
                                               base::Duration timeout = kGatherTimeout);

}  // namespace backup::continuous::stats::server
