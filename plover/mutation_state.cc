/*
 * Turns a state's flat token list into nested maps for the query and search services, and reads
 * the query form back. MarshalJSON and UnmarshalJSON both rely on bucketToken, whose own pair of
 * methods handles one [number, text] entry. Core tokens enter through MutationStateInternal::Add,
 * which forwards to the state it points at.
 */
#include "plover/mutation_state.h"

#include <utility>

#include "base/strconv.h"
#include "quillon/ops/crud.h"

namespace plover {

void MutationState::MarshalJSON(base::JsonWriter& w) const {
  if (tokens_.empty()) {
    w.Null();
    return;
  }
  // Go's map keys are sorted as text, so vBucket 10 comes before 9.
  std::map<std::string, std::map<std::string, bucketToken>> byBucket;
  for (const MutationToken& t : tokens_) {
    // Partition 10 of bucket "b" with sequence 5 and UUID 7 becomes {"b":{"10":[5,"7"]}}.
    byBucket[t.BucketName][std::to_string(t.PartitionID)] = bucketToken{t.SequenceNumber, std::to_string(t.PartitionUUID)};
  }
  base::MarshalTo(w, byBucket);
}

base::Result<void> MutationState::UnmarshalJSON(std::string_view raw) {
  std::map<std::string, std::map<std::string, bucketToken>> byBucket;
  if (base::Result<void> r = base::Unmarshal(raw, byBucket); !r) return r;
  std::vector<MutationToken> read;
  for (const auto& [bucket, vbuckets] : byBucket) {
    for (const auto& [vbID, token] : vbuckets) {
      base::Result<int64_t> id = base::Atoi(vbID);
      if (!id) return std::unexpected(std::move(id).error());
      base::Result<uint64_t> uuid = base::ParseUint(token.VbUUID, 10, 64);
      if (!uuid) return std::unexpected(std::move(uuid).error());
      read.push_back(MutationToken{static_cast<uint16_t>(*id), *uuid, token.SeqNo, bucket});
    }
  }
  // Runs once the whole input has parsed, so an error above leaves tokens_ unchanged.
  for (MutationToken& t : read) tokens_.push_back(std::move(t));
  return {};
}

void MutationStateInternal::Add(const std::string& bucketName, const std::vector<quillon::MutationToken>& tokens) {
  for (const quillon::MutationToken& t : tokens) mt_->Add(MutationToken{t.VbID, t.VbUUID, t.SeqNo, bucketName});
}

void bucketToken::MarshalJSON(base::JsonWriter& w) const { w.BeginArray().Uint(SeqNo).String(VbUUID).EndArray(); }

base::Result<void> bucketToken::UnmarshalJSON(std::string_view raw) {
  std::vector<base::RawMessage> items;
  if (base::Result<void> r = base::Unmarshal(raw, items); !r) return r;
  // The size must be checked before items[0] and items[1] are read.
  if (items.size() != 2)
    return std::unexpected(base::Error::New("json: a bucket token is [sequence number, vBucket UUID text]"));
  // Parsing into locals keeps both fields unchanged if the second element fails.
  uint64_t seqNo = 0;
  std::string uuid;
  if (base::Result<void> r = base::Unmarshal(items[0].bytes, seqNo); !r) return r;
  if (base::Result<void> r = base::Unmarshal(items[1].bytes, uuid); !r) return r;
  SeqNo = seqNo;
  VbUUID = std::move(uuid);
  return {};
}

std::map<std::string, std::map<std::string, uint64_t>> toSearchMutationState(const MutationState& state,
                                                                             const std::string& indexName) {
  std::map<std::string, std::map<std::string, uint64_t>> out;
  // Without this return, out[indexName] would insert an entry for the index even with no tokens.
  if (state.Tokens().empty()) return out;
  std::map<std::string, uint64_t>& vectors = out[indexName];
  for (const MutationToken& t : state.Tokens()) {
    // Partition 12, UUID 345, sequence 6 gives "12/345": 6. Tokens differing only in UUID both
    // stay, unlike in MarshalJSON.
    vectors[std::to_string(t.PartitionID) + "/" + std::to_string(t.PartitionUUID)] = t.SequenceNumber;
  }
  return out;
}

}  // namespace plover
