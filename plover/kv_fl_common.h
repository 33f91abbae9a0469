// What the gRPC key-value provider and its bulk provider build alike from the key-value service's
// messages: a response's mutation token, mutation and counter results, and a request's expiry field.
// Internal to plover: it names generated protocol types, which stay out of the public headers.
// Thread safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <optional>

#include "base/duration.h"
#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/kvopmanager_core.h"
#include "plover/mutation_state.h"
#include "plover/results.h"

namespace plover::kvfl {

// No token when the response has none: a zero one would read as a real position.
inline std::optional<MutationToken> tokenOf(bool has, const ::orvelle::kv::v1::MutationToken& t) {
  if (!has) return std::nullopt;
  return MutationToken{static_cast<uint16_t>(t.vbucket_id()), t.vbucket_uuid(), t.seq_no(), t.bucket_name()};
}

template <class Resp>
MutationResult mutationOf(const Resp& resp) {
  MutationResult r;
  r.cas = resp.cas();
  r.mt = tokenOf(resp.has_mutation_token(), resp.mutation_token());
  return r;
}

// The signed content's bits as unsigned.
template <class Resp>
CounterResult counterOf(const Resp& resp) {
  CounterResult r;
  r.cas = resp.cas();
  r.mt = tokenOf(resp.has_mutation_token(), resp.mutation_token());
  r.content = static_cast<uint64_t>(resp.content());
  return r;
}

// A whole-seconds expiry field only for a positive duration.
template <class Req>
void setPositiveExpiry(Req& req, base::Duration expiry) {
  if (expiry > base::Duration::zero()) req.set_expiry_secs(durationToSeconds32(expiry));
}

}  // namespace plover::kvfl
