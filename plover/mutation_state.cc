#include "plover/mutation_state.h"

#include <utility>

namespace plover {

void MutationState::MarshalJSON(base::JsonWriter& w) const {
  struct entry {
    uint64_t seqNo;
    uint64_t uuid;
  };
  // Go's map keys are sorted as text, so partition 10 comes before 9.
  std::map<std::string, std::map<std::string, entry>> byBucket;
  for (const MutationToken& t : tokens_) {
    byBucket[t.BucketName][std::to_string(t.PartitionID)] = entry{t.SequenceNumber, t.PartitionUUID};
  }
  w.BeginObject();
  for (const auto& [bucket, partitions] : byBucket) {
    w.Key(bucket).BeginObject();
    for (const auto& [partition, e] : partitions) {
      w.Key(partition).BeginArray().Uint(e.seqNo).String(std::to_string(e.uuid)).EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

std::map<std::string, std::map<std::string, uint64_t>> toSearchMutationState(const MutationState& state,
                                                                             const std::string& indexName) {
  std::map<std::string, std::map<std::string, uint64_t>> out;
  if (state.Tokens().empty()) return out;
  std::map<std::string, uint64_t>& vectors = out[indexName];
  for (const MutationToken& t : state.Tokens()) {
    vectors[std::to_string(t.PartitionID) + "/" + std::to_string(t.PartitionUUID)] = t.SequenceNumber;
  }
  return out;
}

}  // namespace plover
