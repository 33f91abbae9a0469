// The data model's JSON files and answers (collection manifests, bucket settings as the cluster
// reports them, repository configuration, range files, vBucket filters, failover logs, snapshots,
// bucket mappings, service metadata), and the bucket and storage-type texts. The first byte picks
// the type. A value that decodes must write out, and what it writes must decode to a value that
// writes the same text again.
#include <cstdint>
#include <string>

#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/bucket.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/bucket_settings.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/failover.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/service_metadata.h"
#include "backup/internal/value/snapshot.h"
#include "backup/internal/value/transfer.h"
#include "backup/internal/value/vbucket.h"
#include "fuzz/fuzz.h"

namespace value = backup::value;
using tw_fuzz::Decode;
using tw_fuzz::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tw_fuzz::Text(data + 1, size - 1);
  switch (data[0] % 13) {
    case 0: RoundTrip<value::Manifest>(text); break;
    case 1: (void)value::UnmarshalBucketSettingsFromREST(text); break;
    case 2: RoundTrip<value::BackupConfig>(text); break;
    case 3: RoundTrip<value::DataRange>(text); break;
    case 4: RoundTrip<value::VBucketFilter>(text); break;
    case 5: RoundTrip<value::FailoverLogBC>(text); break;
    case 6: RoundTrip<value::Snapshots>(text); break;
    case 7: RoundTrip<value::BucketMapping>(text); break;
    case 8: RoundTrip<value::BulkUpdateManifest>(text); break;
    case 9: Decode<value::GSIIndexes>(text); Decode<value::FullTextIndex>(text); break;
    case 10: Decode<value::Users>(text); Decode<value::UserRestoreResponse>(text); break;
    case 11: Decode<value::ClusterAnalytics>(text); Decode<value::BucketAnalytics>(text); break;
    default: (void)value::ParseBucketUUID(text); (void)value::ParseStorageType(text); break;
  }
  return 0;
}
