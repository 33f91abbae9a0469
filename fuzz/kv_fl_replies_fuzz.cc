// The key-value service's gRPC responses as the SDK's gRPC provider reads them into results.
//
// Input: byte 0 picks the reader (low three bits), byte 1 its parameter, the rest is the response
// message's bytes:
//   0  a read (byte 1 mod 3: Get, GetAndTouch, GetAndLock), its content stored or Snappy-compressed;
//   1  a lookup against byte 1 mod 18 operations (get, exists, count in turn, the first a
//      whole-document get), every part read back as text, bytes and exists;
//   2  a mutation against byte 1 mod 18 operations, every part read back;
//   3  a counter (byte 1 odd: Decrement, else Increment);
//   4  a replica copy.
//
// What must hold: a stored content comes back unchanged; a lookup or mutation result has one part
// per operation and a count mismatch is refused; a counter keeps the content's bits; every
// failure is an error with a text. Nothing may crash or read past a list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "plover/kvprovider_fl_results.h"
#include "plover/transcoding.h"

namespace {

namespace kvv1 = ::orvelle::kv::v1;

template <class Msg>
bool parse(std::string_view bytes, Msg& msg) {
  return msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

template <class T>
void checkFailure(const base::Result<T>& r) {
  if (!r) TW_FUZZ_CHECK(!r.error().Message().empty());
}

template <class Resp>
void read(std::string_view bytes) {
  Resp resp;
  if (!parse(bytes, resp)) return;
  plover::compressor comp;
  base::Result<plover::GetResult> r = plover::flGetResultOf(comp, std::make_shared<plover::JSONTranscoder>(), resp);
  checkFailure(r);
  if (!r) {
    TW_FUZZ_CHECK(!resp.has_content_uncompressed());
    return;
  }
  if (resp.has_content_uncompressed()) TW_FUZZ_CHECK(r->contents == resp.content_uncompressed());
  TW_FUZZ_CHECK(r->Cas() == resp.cas());
  TW_FUZZ_CHECK(r->expiryTime.has_value() == resp.has_expiry());
  std::string text;
  (void)r->Content(text);
}

std::vector<plover::LookupInSpec> lookupOps(std::size_t n) {
  std::vector<plover::LookupInSpec> ops;
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0: ops.push_back(plover::GetSpec(i == 0 ? "" : "a.b")); break;
      case 1: ops.push_back(plover::ExistsSpec("a")); break;
      default: ops.push_back(plover::CountSpec("c[0]")); break;
    }
  }
  return ops;
}

void lookup(std::size_t n, std::string_view bytes) {
  kvv1::LookupInResponse resp;
  if (!parse(bytes, resp)) return;
  std::vector<plover::LookupInSpec> ops = lookupOps(n);
  base::Result<plover::LookupInResult> r = plover::flLookupInResultOf(resp, ops);
  checkFailure(r);
  TW_FUZZ_CHECK(r.has_value() == (static_cast<std::size_t>(resp.specs_size()) == n));
  if (!r) return;
  TW_FUZZ_CHECK(r->contents.size() == n);
  for (std::size_t i = 0; i <= n; ++i) {
    std::string text;
    std::vector<uint8_t> raw;
    base::Error asText = r->ContentAt(i, text);
    base::Error asBytes = r->ContentAt(i, raw);
    (void)r->Exists(i);
    if (i == n) {
      TW_FUZZ_CHECK(asText && asBytes);
      continue;
    }
    const bool failed = resp.specs(static_cast<int>(i)).has_status() && resp.specs(static_cast<int>(i)).status().code();
    TW_FUZZ_CHECK(static_cast<bool>(r->contents[i].err) == failed);
    if (failed) TW_FUZZ_CHECK(!r->contents[i].err.Message().empty());
    if (!failed) TW_FUZZ_CHECK(!asBytes && std::string(raw.begin(), raw.end()) == r->contents[i].data);
  }
}

void mutate(std::size_t n, std::string_view bytes) {
  kvv1::MutateInResponse resp;
  if (!parse(bytes, resp)) return;
  base::Result<plover::MutateInResult> r = plover::flMutateInResultOf(resp, n);
  checkFailure(r);
  TW_FUZZ_CHECK(r.has_value() == (static_cast<std::size_t>(resp.specs_size()) == n));
  if (!r) return;
  TW_FUZZ_CHECK(r->contents.size() == n && r->Cas() == resp.cas());
  TW_FUZZ_CHECK(r->MutationToken().has_value() == resp.has_mutation_token());
  for (std::size_t i = 0; i <= n; ++i) {
    std::string text;
    base::Error err = r->ContentAt(i, text);
    if (i == n) TW_FUZZ_CHECK(err);
    if (err) TW_FUZZ_CHECK(!err.Message().empty());
  }
}

template <class Resp>
void counter(std::string_view bytes) {
  Resp resp;
  if (!parse(bytes, resp)) return;
  plover::CounterResult r = plover::flCounterResultOf(resp);
  TW_FUZZ_CHECK(static_cast<int64_t>(r.Content()) == resp.content());
  TW_FUZZ_CHECK(r.MutationToken().has_value() == resp.has_mutation_token());
}

void replica(std::string_view bytes) {
  kvv1::GetAllReplicasResponse msg;
  if (!parse(bytes, msg)) return;
  plover::GetReplicaResult r = plover::flReplicaResultOf(msg, std::make_shared<plover::JSONTranscoder>());
  TW_FUZZ_CHECK(r.contents == msg.content() && r.IsReplica() == msg.is_replica() && r.Cas() == msg.cas());
  std::string text;
  (void)r.Content(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t param = data[1];
  std::string_view rest = tw_fuzz::Text(data + 2, size - 2);
  switch (data[0] & 7) {
    case 0:
      if (param % 3 == 0) read<kvv1::GetResponse>(rest);
      if (param % 3 == 1) read<kvv1::GetAndTouchResponse>(rest);
      if (param % 3 == 2) read<kvv1::GetAndLockResponse>(rest);
      break;
    case 1: lookup(param % 18, rest); break;
    case 2: mutate(param % 18, rest); break;
    case 3:
      if (param & 1)
        counter<kvv1::DecrementResponse>(rest);
      else
        counter<kvv1::IncrementResponse>(rest);
      break;
    case 4: replica(rest); break;
    default: break;
  }
  return 0;
}
