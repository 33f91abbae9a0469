// What tests and fuzz targets reach of the query-index provider over the core client:
// the watch's clock and the decoding of the two listings' rows.
//
// Thread safety: a clock is shared by the operations of its provider; its methods may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plover/query_index_manager.h"

namespace plover {

// What the watch reads of time: tests step it instead of sleeping.
class queryWatchClock {
 public:
  using time_point = base::Context::Clock::time_point;
  virtual ~queryWatchClock() = default;
  virtual time_point now() const = 0;
  // Returns at t, or as soon as ctx ends.
  virtual void sleepUntil(const base::Context& ctx, time_point t) const = 0;
};

// One row of the index listing; its decoding error when it is not such a record.
base::Result<QueryIndex> decodeQueryIndexRow(std::string_view row);
// One row of the build's listing: a JSON text, the index name.
base::Result<std::string> decodeDeferredIndexRow(std::string_view row);

}  // namespace plover
