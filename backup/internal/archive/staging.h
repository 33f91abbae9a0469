// The local staging area of an archive kept in an object store: a directory that mirrors the
// remote archive, mounted with an ObjectStoreClient that names the remote side. A directory of
// the staging area with no remote object under it is stale (its remote copy was removed) and is
// deleted before the mount reads it.
//
// The client is owned by the caller and must outlive the mount; its cloud client must allow calls
// from the mounting task. Nothing here keeps state.
#pragma once

#include <string>

#include "base/error.h"
#include "toolshed/cloud/objstore/client.h"

namespace backup::archive {

// What a mount of an object-store archive's local staging area is given.
class ObjectStoreClient {
 public:
  virtual ~ObjectStoreClient() = default;
  // The local directory that stands for the remote bucket's root: a local path below it has the
  // remote key of its path relative to this directory.
  virtual std::string StagingDirectory() const = 0;
  // The remote bucket.
  virtual std::string Bucket() const = 0;
  virtual toolshed::cloud::objstore::Client& CloudClient() = 0;
};

// Without a client: false, and nothing is touched. With one: when no remote object lies under
// path's key, removes path with everything below it and returns true. Errors: "failed to check if
// remote directory '%s' exists: %w" (the key), "failed to remove stale directory '%s': %w" (the
// path), and a path outside the staging directory, which has no key and is never removed.
base::Result<bool> HandleStaleDirectory(const std::string& path, ObjectStoreClient* client);

}  // namespace backup::archive
