// The gRPC key-value provider's readers of the key-value service's responses: each turns one
// decoded response into the SDK's result. Responses are outside input: a content that does not
// decode, or a list of results that does not match the request's operations, is an error naming
// what was wrong, and nothing reads past either list.
//
// Internal to plover: it names generated protocol types, which stay out of the public headers.
// Thread safety: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"
#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/compressor.h"
#include "plover/kv_specs.h"
#include "plover/results.h"

namespace plover {

// A read's content through the compressor's Decompress (compressed or not, whatever was asked),
// its flags, CAS and, when the response has one, its expiry time.
base::Result<GetResult> flGetResultOf(const compressor& comp, std::shared_ptr<const Transcoder> transcoder,
                                      const ::orvelle::kv::v1::GetResponse& resp);
base::Result<GetResult> flGetResultOf(const compressor& comp, std::shared_ptr<const Transcoder> transcoder,
                                      const ::orvelle::kv::v1::GetAndTouchResponse& resp);
base::Result<GetResult> flGetResultOf(const compressor& comp, std::shared_ptr<const Transcoder> transcoder,
                                      const ::orvelle::kv::v1::GetAndLockResponse& resp);

// A counter's value is the signed content's bits as unsigned.
CounterResult flCounterResultOf(const ::orvelle::kv::v1::IncrementResponse& resp);
CounterResult flCounterResultOf(const ::orvelle::kv::v1::DecrementResponse& resp);

// Result i of operation i: a status with a code other than 0 is that part's error, the content is kept
// either way. Fails "lookup_in response has N results for M operations" when the counts differ.
base::Result<LookupInResult> flLookupInResultOf(const ::orvelle::kv::v1::LookupInResponse& resp,
                                                const std::vector<LookupInSpec>& ops);

// Result i of operation i, an unset content an empty result. Fails "mutate_in response has N results
// for M operations" when the counts differ.
base::Result<MutateInResult> flMutateInResultOf(const ::orvelle::kv::v1::MutateInResponse& resp,
                                                std::size_t opCount);

// One copy of a replica stream, its content as received (never compressed).
GetReplicaResult flReplicaResultOf(const ::orvelle::kv::v1::GetAllReplicasResponse& msg,
                                   std::shared_ptr<const Transcoder> transcoder);

}  // namespace plover
