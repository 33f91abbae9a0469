// An object store held in memory, behind the object-store client interface: buckets of keys with
// their sizes, listed in key order. Tests use it wherever code asks an object store something,
// so that nothing reaches a real one; it speaks no protocol.
//
// Thread safety: every method may be called from any thread. A listing works on a copy of the
// keys taken when it starts, and calls its callback with no lock held, so a callback may use the
// client itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "toolshed/cloud/objstore/client.h"

namespace toolshed::cloud::objstore::objmem {

class Client : public objstore::Client {
 public:
  explicit Client(objval::Provider provider = objval::ProviderAWS) : provider_(provider) {}

  objval::Provider Provider() const override { return provider_; }

  // Lists the keys of the bucket that start with the prefix, in key order. With a delimiter, the
  // keys that hold it after the prefix are handed out once per group, as one entry whose key is
  // the prefix and the rest up to and including the delimiter (size 0). A done context gives its
  // error; a callback's error ends the listing and is returned unchanged.
  base::Error IterateObjects(const base::Context& ctx, const IterateObjectsOptions& options) override;

  void Put(const std::string& bucket, const std::string& key, uint64_t size = 0);
  // Every listing fails with err until it is set to nil again.
  void FailListings(base::Error err);
  // How many listings were asked for.
  int Listings() const;

 private:
  const objval::Provider provider_;
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, std::map<std::string, uint64_t>> buckets_;
  base::Error fail_;
  int listings_ = 0;
};

}  // namespace toolshed::cloud::objstore::objmem
