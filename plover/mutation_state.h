// Mutation tokens and the state they make up: what a query, search or scan asks to be consistent
// with.
//
// A MutationState is a plain list of tokens, in the order they were added; tokens without a bucket
// name are never held. Its two JSON forms are the query service's "scan_vectors" object
// ({bucket: {vBucket in decimal: [sequence number, vBucket UUID as decimal text]}}, null when
// empty) and the search service's consistency vectors. UnmarshalJSON reads the first form back
// and appends what it reads to the tokens already held.
// Thread safety: a plain value, filled by one task before it is handed to an operation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillon {
struct MutationToken;
}

namespace plover {

struct MutationToken {
  uint16_t PartitionID = 0;  // the vBucket
  uint64_t PartitionUUID = 0;
  uint64_t SequenceNumber = 0;
  std::string BucketName;
  friend bool operator==(const MutationToken&, const MutationToken&) = default;
};

class MutationStateInternal;

class MutationState {
 public:
  MutationState() = default;
  // Through Add: tokens without a bucket name are skipped.
  explicit MutationState(std::vector<MutationToken> tokens) { Add(std::move(tokens)); }

  // Appends each token that names a bucket; the others are skipped without error.
  void Add(MutationToken token) {
    if (!token.BucketName.empty()) tokens_.push_back(std::move(token));
  }
  void Add(std::vector<MutationToken> tokens) {
    for (MutationToken& t : tokens) Add(std::move(t));
  }
  const std::vector<MutationToken>& Tokens() const { return tokens_; }
  MutationStateInternal Internal();

  // A later token for the same bucket and vBucket replaces an earlier one.
  void MarshalJSON(base::JsonWriter& w) const;
  // JSON errors and the UUID parser's error unchanged; nothing is appended on an error.
  base::Result<void> UnmarshalJSON(std::string_view raw);

 private:
  std::vector<MutationToken> tokens_;
};

// What the SDK's own packages add to a state.
class MutationStateInternal {
 public:
  explicit MutationStateInternal(MutationState* mt) : mt_(mt) {}
  // One token per core token, with the bucket's name; nothing for an empty name.
  void Add(const std::string& bucketName, const std::vector<quillon::MutationToken>& tokens);
  const std::vector<MutationToken>& Tokens() const { return mt_->Tokens(); }

 private:
  MutationState* mt_;
};

inline MutationStateInternal MutationState::Internal() { return MutationStateInternal(this); }

// One vBucket's entry of the JSON form: [sequence number, vBucket UUID as text].
struct bucketToken {
  static constexpr std::string_view kGoName = "plover.bucketToken";
  uint64_t SeqNo = 0;
  std::string VbUUID;
  void MarshalJSON(base::JsonWriter& w) const;
  // A number, then a text; anything else is refused.
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

// {indexName: {"<partition>/<partition UUID>": sequence number}}; a later token with the same key
// replaces an earlier one; a state without tokens gives an empty map.
std::map<std::string, std::map<std::string, uint64_t>> toSearchMutationState(const MutationState& state,
                                                                             const std::string& indexName);

}  // namespace plover
