/*
 * Lists keys from sorted maps in two phases: matching entries are gathered under the mutex, then
 * handed to the callback after it is released. Put, FailListings and Listings share that mutex.
 */
#include "toolshed/cloud/objstore/objmem/objmem.h"

#include <utility>
#include <vector>

namespace toolshed::cloud::objstore::objmem {

base::Error Client::IterateObjects(const base::Context& ctx, const IterateObjectsOptions& options) {
  std::vector<objval::ObjectAttrs> listed;
  {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed listings count too.
    ++listings_;
    if (fail_) return fail_;
    auto bucket = buckets_.find(options.bucket);
    if (bucket != buckets_.end()) {
      // Keys sharing a prefix are adjacent in the sorted map, so the loop can stop at the first
      // mismatch.
      for (auto it = bucket->second.lower_bound(options.prefix);
           it != bucket->second.end() && it->first.starts_with(options.prefix); ++it) {
        // With prefix "a/" and delimiter "/", key "a/b/c" is cut at 3 and gives group "a/b/".
        const std::size_t cut = options.delimiter.empty()
                                    ? std::string::npos
                                    : it->first.find(options.delimiter, options.prefix.size());
        if (cut == std::string::npos) {
          listed.push_back({.key = it->first, .size = it->second});
          continue;
        }
        std::string group = it->first.substr(0, cut + options.delimiter.size());
        // Keys of one group are adjacent, so comparing with the last entry is enough to drop
        // duplicates.
        if (listed.empty() || listed.back().key != group) listed.push_back({.key = std::move(group), .size = 0});
      }
    }
  }
  for (const objval::ObjectAttrs& attrs : listed) {
    if (ctx.IsDone()) return ctx.Err();
    if (base::Error err = options.func(attrs)) return err;
  }
  // Also reports a context that ended during the last callback or when nothing was listed.
  return ctx.Err();
}

void Client::Put(const std::string& bucket, const std::string& key, uint64_t size) {
  std::lock_guard lock(mu_);
  buckets_[bucket][key] = size;
}

void Client::FailListings(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

int Client::Listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

}  // namespace toolshed::cloud::objstore::objmem
