// Queries built on the object-store client interface. Stateless; thread safety is that of the
// client passed in, which the caller keeps owning.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "toolshed/cloud/objstore/client.h"

namespace toolshed::cloud::objstore::objutil {

struct PrefixExistsOptions {
  // Default-constructed: a background context that is never cancelled.
  base::Context context{};
  // Must not be null.
  Client* client = nullptr;
  std::string bucket;
  std::string prefix;
};

// Whether at least one object lies under the prefix. Stops listing at the first object. A listing
// failure reads "failed to iterate objects: <cause>".
base::Result<bool> PrefixExists(const PrefixExistsOptions& options);

}  // namespace toolshed::cloud::objstore::objutil
