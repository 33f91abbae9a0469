/*
 * Answers which data a transfer moves and switches off groups of metadata. Both questions use the
 * include entries alone when there are some, and the exclude entries otherwise. The older bucket
 * lists are not consulted here.
 */
#include "backup/internal/value/backup_config.h"

#include <algorithm>

#include "backup/internal/value/manifest.h"

namespace backup::value {

namespace {

using collections::CollectionString;
using collections::CollectionStrings;

// Whether entry covers ref at the entry's own level; names compare byte for byte.
bool Covers(const CollectionString& entry, const CollectionString& ref) {
  // An entry never covers something wider than itself: scope entry "b.s" covers "b.s.c", but not
  // the bare bucket "b", whose scope is empty.
  if (entry.bucket != ref.bucket) return false;
  switch (entry.Level()) {
    case collections::BucketLevel:
      return true;
    case collections::ScopeLevel:
      return entry.scope == ref.scope;
    case collections::CollectionLevel:
      return entry.scope == ref.scope && entry.collection == ref.collection;
  }
  return false;
}

bool AnyCovers(const CollectionStrings& list, const CollectionString& ref) {
  return std::any_of(list.begin(), list.end(), [&](const CollectionString& e) { return Covers(e, ref); });
}

}  // namespace

bool BackupConfig::ShouldTransferData(const CollectionString& ref, TransferType type) const {
  // The system scope comes first because its rules override the lists: even an include entry
  // naming "_query" does not bring it into a backup or restore. Other system collections go on to
  // the ordinary rules, except in exports.
  if (ref.scope == SystemScopeName) {
    if ((type == TransferTypeBackup || type == TransferTypeRestore) && ref.collection == "_query") return false;
    if (type == TransferTypeExport) return AnyCovers(include_data, ref);
  }
  if (include_data.empty()) return !AnyCovers(exclude_data, ref);
  return AnyCovers(include_data, ref);
}

bool BackupConfig::ShouldTransferSomethingInBucket(std::string_view bucket) const {
  if (include_data.empty())
    return std::none_of(exclude_data.begin(), exclude_data.end(), [&](const CollectionString& e) {
      // Excluding a scope or collection may leave other data in the bucket, so just a bucket-level
      // entry rules it out.
      return e.Level() == collections::BucketLevel && e.bucket == bucket;
    });
  // Any level will do: with the include entry "b.s" this is true for "b", although
  // ShouldTransferData is false for the bare bucket.
  return std::any_of(include_data.begin(), include_data.end(),
                     [&](const CollectionString& e) { return e.bucket == bucket; });
}

void BackupConfig::DisableAllServiceMetadata() {
  // A flag for a further kind of service metadata has to be added to this list, or it stays as
  // configured.
  for (bool* b : {&disable_views, &disable_gsi_indexes, &disable_queries, &disable_analytics_queries,
                  &disable_ft_indexes, &disable_eventing, &disable_bucket_analytics, &disable_cluster_analytics,
                  &disable_bucket_query, &disable_cluster_query, &disable_ft_alias})
    *b = true;
}

void BackupConfig::DisableCorvaneServices() {
  if (!corvane) return;
  for (bool* b : {&disable_bucket_analytics, &disable_cluster_analytics, &disable_bucket_query,
                  &disable_cluster_query, &disable_views})
    *b = true;
  // This flag enables rather than disables, so it is cleared where the others are set.
  enable_users = false;
}

}  // namespace backup::value
