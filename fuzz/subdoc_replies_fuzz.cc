// The bodies of sub-document replies as the crud component reads them: the multi-lookup's entries
// (status, length, value per path) and the multi-mutation's (index, status, and a value on
// success), including indexes outside the request and the single entry of a failed mutation.
// The request is made through LookupIn or MutateIn over a dispatcher that keeps it, then answered
// with the fuzzed value.
//
// Input: byte 0 the paths (1 to 16, low four bits), bit 4 a mutation, bit 5 the add-document flag,
// bit 6 the JSON datatype on the reply (whose body path errors then decode);
// byte 1 which of the first eight paths are extended-attribute paths (so wire and caller order
// differ); byte 2 the reply's status; the rest the reply's value.
//
// The callback runs once. A result has one entry per path, each value inside the reply, each
// path error naming a wire position of the request; a failure is an error with a text.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/fuzz.h"
#include "quillon/core/errors.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/crud_subdoc.h"
#include "quillon/ops/crud_test_util.h"

namespace {

namespace memd = quillon::memd;

constexpr memd::StatusCode kStatuses[] = {
    memd::StatusSuccess,       memd::StatusSubDocBadMulti, memd::StatusSubDocSuccessDeleted,
    memd::StatusSubDocMultiPathFailureDeleted, memd::StatusNotStored, memd::StatusKeyNotFound,
};

template <class R>
struct outcome {
  int calls = 0;
  std::optional<R> result;
  base::Error err;
  quillon::crudCallback<R> cb() {
    return [this](const R* r, const base::Error& e) {
      ++calls;
      if (r) result = *r;
      err = e;
    };
  }
};

bool inside(const memd::Bytes& part, const memd::Bytes& whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A path error is a SubDocumentError naming a wire position of the request.
void checkPathError(const base::Error& err, std::size_t paths) {
  const auto* sub = base::As<quillon::SubDocumentError>(err);
  TW_FUZZ_CHECK(sub != nullptr);
  TW_FUZZ_CHECK(sub->Index >= 0 && static_cast<std::size_t>(sub->Index) < paths);
  TW_FUZZ_CHECK(!err.Message().empty());
}

void checkEntries(const std::vector<quillon::SubDocResult>& ops, std::size_t paths, const memd::Bytes& value) {
  TW_FUZZ_CHECK(ops.size() == paths);
  for (const quillon::SubDocResult& r : ops) {
    TW_FUZZ_CHECK(inside(r.Value, value));
    if (r.Err) checkPathError(r.Err, paths);
  }
}

// One callback, with a result of one entry per path or an error with a text.
template <class R>
void checkOutcome(const outcome<R>& o, std::size_t paths, const memd::Bytes& value) {
  TW_FUZZ_CHECK(o.calls == 1);
  if (o.result) {
    TW_FUZZ_CHECK(!o.err);
    checkEntries(o.result->Ops, paths, value);
  } else {
    TW_FUZZ_CHECK(static_cast<bool>(o.err) && !o.err.Message().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t paths = 1 + (data[0] & 0x0f);
  const bool mutation = (data[0] & 0x10) != 0;
  const bool addDoc = (data[0] & 0x20) != 0;
  const bool json = (data[0] & 0x40) != 0;
  const memd::StatusCode status = kStatuses[data[2] % std::size(kStatuses)];
  auto buf = std::make_shared<std::vector<uint8_t>>(data + 3, data + size);
  const memd::Bytes value(buf, buf->data(), buf->size());

  std::vector<quillon::SubDocOp> ops;
  for (std::size_t i = 0; i < paths; ++i) {
    const bool xattr = i < 8 && (data[1] >> i & 1) != 0;
    quillon::SubDocOp op{.Op = mutation ? memd::SubDocOpDictSet : memd::SubDocOpGet,
                         .Flags = xattr ? memd::SubdocFlagXattrPath : memd::SubdocFlagNone,
                         .Path = "p" + std::to_string(i),
                         .Value = std::nullopt};
    if (mutation) op.Value = memd::Bytes::Copy(std::string_view("1"));
    ops.push_back(std::move(op));
  }

  std::unique_ptr<quillon::tracerComponent> tracer = quillon::newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  quillon::testutil::keepingDispatcher disp;
  quillon::errMapComponent errMap("b");
  quillon::crudComponent crud(&disp, nullptr, tracer.get(), nullptr, quillon::crudProviders{.errMapManager = &errMap});
  const memd::Bytes key = memd::Bytes::Copy(std::string_view("k"));

  outcome<quillon::LookupInResult> looked;
  outcome<quillon::MutateInResult> mutated;
  if (mutation) {
    quillon::MutateInOptions o{.Key = key, .Ops = std::move(ops)};
    if (addDoc) o.Flags = memd::SubdocDocFlagAddDoc;
    TW_FUZZ_CHECK(crud.MutateIn(std::move(o), mutated.cb()).has_value());
  } else {
    TW_FUZZ_CHECK(crud.LookupIn({.Key = key, .Ops = std::move(ops)}, looked.cb()).has_value());
  }
  TW_FUZZ_CHECK(disp.reqs.size() == 1);
  std::shared_ptr<quillon::memdQRequest> req = disp.reqs[0];

  // The reply as the connection and multiplexer hand it on: a status other than success as its
  // key-value error.
  quillon::memdQResponse resp;
  resp.packet = std::make_unique<memd::Packet>();
  resp.packet->magic = memd::CmdMagicRes;
  resp.packet->status = status;
  resp.packet->cas = 0x77;
  if (json) resp.packet->datatype = memd::DatatypeFlagJSON;
  resp.packet->value = value;
  base::Error err;
  if (status != memd::StatusSuccess) {
    err = errMap.EnhanceKvError(
        quillon::translateMemdError(quillon::getKvStatusCodeError(status), req->command, req->cas),
        resp.packet.get(), req.get());
  }
  req->tryCallback(&resp, err);

  if (mutation) {
    checkOutcome(mutated, paths, value);
    // A failed mutation's single entry names a path of the request.
    if (!mutated.result && status == memd::StatusSubDocBadMulti && !base::Is(mutated.err, quillon::errProtocol))
      checkPathError(mutated.err, paths);
  } else {
    checkOutcome(looked, paths, value);
  }
  return 0;
}
