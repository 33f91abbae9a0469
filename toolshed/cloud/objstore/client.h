// The object-store client interface: what the rest of the system asks of a cloud bucket. Concrete
// clients implement it; callers hold one by reference and never own its connections. An
// implementation must allow concurrent calls from several tasks.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "toolshed/cloud/objstore/objval/provider.h"

namespace toolshed::cloud::objstore {

struct IterateObjectsOptions {
  std::string bucket{};
  std::string prefix{};
  // Groups keys below the next delimiter after the prefix; empty lists every key recursively.
  std::string delimiter{};
  // Called once per object in listing order; a non-nil result stops the iteration, and
  // IterateObjects returns that error unchanged or wrapped.
  std::function<base::Error(const objval::ObjectAttrs&)> func{};
};

class Client {
 public:
  virtual ~Client() = default;

  virtual objval::Provider Provider() const = 0;

  // Lists the objects of a bucket under a prefix, handing each to options.func.
  virtual base::Error IterateObjects(const base::Context& ctx, const IterateObjectsOptions& options) = 0;
};

}  // namespace toolshed::cloud::objstore
