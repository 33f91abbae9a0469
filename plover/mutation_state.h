// Mutation tokens and the state they make up: what a query or search asks to be consistent with.
//
// A MutationState is a plain list of tokens, in the order they were added. Its two JSON forms are
// the query service's "scan_vectors" object and the search service's consistency vectors.
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace plover {

struct MutationToken {
  uint16_t PartitionID = 0;
  uint64_t PartitionUUID = 0;
  uint64_t SequenceNumber = 0;
  std::string BucketName;
};

class MutationState {
 public:
  MutationState() = default;
  explicit MutationState(std::vector<MutationToken> tokens) : tokens_(std::move(tokens)) {}

  void Add(MutationToken token) { tokens_.push_back(std::move(token)); }
  const std::vector<MutationToken>& Tokens() const { return tokens_; }

  // {bucket: {partition as decimal text: [sequence number, partition UUID as decimal text]}};
  // a later token for the same bucket and partition replaces an earlier one.
  void MarshalJSON(base::JsonWriter& w) const;

 private:
  std::vector<MutationToken> tokens_;
};

// {indexName: {"<partition>/<partition UUID>": sequence number}}; a later token with the same key
// replaces an earlier one; a state without tokens gives an empty map.
std::map<std::string, std::map<std::string, uint64_t>> toSearchMutationState(const MutationState& state,
                                                                             const std::string& indexName);

}  // namespace plover
