// The replies to OBSERVE (vBucket, key length, key, key state, CAS) and OBSERVE_SEQNO (format 0:
// vBucket, UUID, persisted and current sequence numbers; format 1 adds the old UUID and last
// sequence number) as the observe component reads them. The request goes through Observe or
// ObserveVb over a dispatcher that keeps it and is answered with the fuzzed value.
//
// Input: byte 0 picks the operation (bit 0: OBSERVE_SEQNO); the rest is the reply's value.
//
// The callback runs once. A value the reader refuses fails with errProtocol; a taken one has the
// length its format fixes and every field as the bytes at its offset say.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/fuzz.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/crud_test_util.h"
#include "quillon/ops/observe.h"

namespace {

namespace memd = quillon::memd;

class fakeBucket final : public quillon::bucketUtilsProvider {
 public:
  quillon::bucketType BucketType() const override { return quillon::bktTypeOrvelle; }
  base::Result<uint16_t> KeyToVbucket(std::string_view) const override { return uint16_t{7}; }
};

uint64_t be(const std::vector<uint8_t>& v, std::size_t off, std::size_t n) {
  uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out = out << 8 | v[off + i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool vb = (data[0] & 1) != 0;
  auto buf = std::make_shared<std::vector<uint8_t>>(data + 1, data + size);
  const std::vector<uint8_t>& v = *buf;

  std::unique_ptr<quillon::tracerComponent> tracer = quillon::newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  quillon::testutil::keepingDispatcher disp;
  fakeBucket bucket;
  quillon::observeComponent c(&disp, nullptr, tracer.get(), &bucket, false);

  int calls = 0;
  base::Error err;
  std::optional<quillon::ObserveResult> observed;
  std::optional<quillon::ObserveVbResult> seqnos;
  if (vb) {
    TW_FUZZ_CHECK(c.ObserveVb({.VbID = 7, .VbUUID = 1},
                              [&](const quillon::ObserveVbResult* r, const base::Error& e) {
                                ++calls;
                                if (r) seqnos = *r;
                                err = e;
                              })
                      .has_value());
  } else {
    TW_FUZZ_CHECK(c.Observe({.Key = memd::Bytes::Copy(std::string_view("hello"))},
                            [&](const quillon::ObserveResult* r, const base::Error& e) {
                              ++calls;
                              if (r) observed = *r;
                              err = e;
                            })
                      .has_value());
  }
  TW_FUZZ_CHECK(disp.reqs.size() == 1);

  quillon::memdQResponse resp;
  resp.packet = std::make_unique<memd::Packet>();
  resp.packet->magic = memd::CmdMagicRes;
  resp.packet->value = memd::Bytes(buf, buf->data(), buf->size());
  disp.reqs[0]->tryCallback(&resp, {});

  TW_FUZZ_CHECK(calls == 1);
  if (vb ? !seqnos : !observed) {
    TW_FUZZ_CHECK(base::Is(err, quillon::errProtocol));
    return 0;
  }
  TW_FUZZ_CHECK(!err);
  if (!vb) {
    TW_FUZZ_CHECK(v.size() >= 4);
    const std::size_t keyLen = be(v, 2, 2);
    TW_FUZZ_CHECK(v.size() == keyLen + 13);
    TW_FUZZ_CHECK(observed->KeyState == v[4 + keyLen]);
    TW_FUZZ_CHECK(observed->Cas == be(v, 5 + keyLen, 8));
    return 0;
  }
  TW_FUZZ_CHECK(!v.empty() && (v[0] == 0 || v[0] == 1));
  const bool failover = v[0] == 1;
  TW_FUZZ_CHECK(v.size() >= (failover ? 43u : 27u));
  TW_FUZZ_CHECK(seqnos->DidFailover == failover);
  TW_FUZZ_CHECK(seqnos->VbID == be(v, 1, 2) && seqnos->VbUUID == be(v, 3, 8));
  TW_FUZZ_CHECK(seqnos->PersistSeqNo == be(v, 11, 8) && seqnos->CurrentSeqNo == be(v, 19, 8));
  if (failover) {
    TW_FUZZ_CHECK(seqnos->OldVbUUID == be(v, 27, 8) && seqnos->LastSeqNo == be(v, 35, 8));
  } else {
    TW_FUZZ_CHECK(seqnos->OldVbUUID == 0 && seqnos->LastSeqNo == 0);
  }
  return 0;
}
