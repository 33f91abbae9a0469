#include "toolshed/cloud/objstore/objutil/prefix.h"

namespace toolshed::cloud::objstore::objutil {

base::Result<bool> PrefixExists(const PrefixExistsOptions& options) {
  // A fresh sentinel per call, so an error the client happens to return can never pass for it.
  const base::Error stop = base::Error::New("stop");

  const base::Error err = options.client->IterateObjects(
      options.context, IterateObjectsOptions{
                           .bucket = options.bucket,
                           .prefix = options.prefix,
                           .delimiter = "/",
                           .func = [&stop](const objval::ObjectAttrs&) { return stop; },
                       });
  if (!err) return false;
  if (base::Is(err, stop)) return true;
  return std::unexpected(base::Wrap("failed to iterate objects", err));
}

}  // namespace toolshed::cloud::objstore::objutil
