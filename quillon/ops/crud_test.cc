#include "quillon/ops/crud.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/memd/conn.h"
#include "quillon/memd/features.h"
#include "quillon/memd/memd_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using memd::testing::FromHex;
using memd::testing::ToHex;

// Counts every duration the telemetry records: one per finished operation.
class countingMeter : public Meter {
 public:
  struct recorder : ValueRecorder {
    explicit recorder(std::atomic<int>* n) : n_(n) {}
    void RecordValue(uint64_t) override { ++*n_; }
    std::atomic<int>* n_;
  };
  struct counter : Counter {
    void IncrementBy(uint64_t) override {}
  };
  base::Result<std::shared_ptr<quillon::Counter>> Counter(std::string_view, const MeterTags&) override {
    return std::make_shared<counter>();
  }
  base::Result<std::shared_ptr<quillon::ValueRecorder>> ValueRecorder(std::string_view, const MeterTags&) override {
    return std::make_shared<recorder>(&finished);
  }
  std::atomic<int> finished{0};
};

// Keeps every request it is given, pending, unless told to refuse.
class crudFakeDispatcher : public crudDispatcher {
 public:
  base::Result<std::shared_ptr<PendingOp>> Dispatch(const std::shared_ptr<memdQRequest>& req) override {
    if (refuse) return std::unexpected(refuse);
    std::lock_guard g(mu);
    reqs.push_back(req);
    return req;
  }
  std::shared_ptr<memdQRequest> last() {
    std::lock_guard g(mu);
    return reqs.empty() ? nullptr : reqs.back();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  base::Error refuse;
};

class crudFakeVerifier : public bucketCapabilityVerifier {
 public:
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const override {
    return cap == BucketCapabilityDurableWrites && status == CapabilityStatusUnsupported && !durableWrites;
  }
  bool durableWrites = true;
};

// What one callback saw.
template <class R>
struct crudOutcome {
  std::promise<std::pair<std::optional<R>, base::Error>> done;
  std::atomic<int> calls{0};
  crudCallback<R> cb() {
    return [this](const R* r, const base::Error& err) {
      if (++calls == 1) done.set_value({r ? std::optional<R>(*r) : std::nullopt, err});
    };
  }
  std::pair<std::optional<R>, base::Error> wait() { return done.get_future().get(); }
};

class CrudTest : public ::testing::Test {
 protected:
  // The bytes the codec writes for the request the operation dispatched, on a connection with
  // or without collections.
  std::string wire(bool collections = false) {
    auto stream = std::make_shared<memd::testing::MemoryStream>();
    memd::Conn c(stream);
    for (auto f : {memd::FeatureAltRequests, memd::FeatureSyncReplication, memd::FeaturePreserveExpiry}) {
      c.EnableFeature(f);
    }
    if (collections) c.EnableFeature(memd::FeatureCollections);
    auto req = disp_.last();
    if (!req) return "nothing dispatched";
    if (auto err = c.WritePacket(*req)) return err.Message();
    return stream->writes.empty() ? "" : ToHex(stream->writes.back());
  }

  // Completes the last request with a reply of these parts.
  void reply(const std::vector<uint8_t>& extras, const std::vector<uint8_t>& value, uint64_t cas = 0x77,
             uint8_t datatype = 0) {
    auto buf = std::make_shared<std::vector<uint8_t>>(extras);
    buf->insert(buf->end(), value.begin(), value.end());
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->magic = memd::CmdMagicRes;
    resp.packet->cas = cas;
    resp.packet->datatype = datatype;
    resp.packet->extras = memd::Bytes(buf, buf->data(), extras.size());
    resp.packet->value = memd::Bytes(buf, buf->data() + extras.size(), value.size());
    disp_.last()->tryCallback(&resp, {});
  }

  std::shared_ptr<countingMeter> meter_ = std::make_shared<countingMeter>();
  std::unique_ptr<tracerComponent> tracer_ = newTracerComponent(nullptr, {}, "b", false, meter_, nullptr);
  crudFakeDispatcher disp_;
  crudFakeVerifier verifier_;
  crudComponent crud_{&disp_, nullptr, tracer_.get(), &verifier_};
};

const memd::Bytes kCrudKey = memd::Bytes::Copy(std::string_view("k"));

std::string lower(std::string hex) {
  for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return hex;
}

SetMetaOptions metaOpts(std::string_view extra) {
  SetMetaOptions o;
  o.Key = kCrudKey;
  o.Value = memd::Bytes::Copy(std::string_view("v"));
  o.Extra = memd::Bytes::Copy(extra);
  o.Flags = 1;
  o.RevNo = 2;
  o.Cas = 3;
  return o;
}

// Request bytes: header (alternative magic 08 when frames travel), frames, extras, key "k", value.
TEST_F(CrudTest, RequestsGoOutByteForByte) {
  auto ignore = [](auto&&...) {};
  struct golden {
    const char* name;
    std::function<OpResult(crudComponent&)> call;
    const char* hex;
  };
  auto setWith = [&](uint8_t level, base::Duration timeout) {
    return [=](crudComponent& c) {
      SetOptions o;
      o.Key = kCrudKey;
      o.DurabilityLevel = memd::DurabilityLevel(level);
      o.DurabilityLevelTimeout = timeout;
      return c.Set(o, ignore);
    };
  };
  const std::vector<golden> cases = {
      {"Get", [&](crudComponent& c) { return c.Get({.Key = kCrudKey}, ignore); },
       "80 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 6B"},
      {"Get as a user", [&](crudComponent& c) { return c.Get({.Key = kCrudKey, .Common = {.User = "al"}}, ignore); },
       "08 00 03 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 42 61 6C 6B"},
      {"Touch", [&](crudComponent& c) { return c.Touch({.Key = kCrudKey, .Expiry = 9}, ignore); },
       "80 1C 00 01 04 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 6B"},
      {"GetMeta", [&](crudComponent& c) { return c.GetMeta({{.Key = kCrudKey}}, ignore); },
       "80 A0 00 01 01 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 02 6B"},
      {"Set, durability 70 s", setWith(2, 70s),
       "08 01 04 01 08 00 00 00 00 00 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 13 02 FF FF "
       "00 00 00 00 00 00 00 00 6B"},
      {"Set, durability 1.5 ms", setWith(2, 1500us),
       "08 01 04 01 08 00 00 00 00 00 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 13 02 00 01 "
       "00 00 00 00 00 00 00 00 6B"},
      {"Set, durability without timeout", setWith(2, {}),
       "08 01 04 01 08 00 00 00 00 00 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 13 02 00 00 "
       "00 00 00 00 00 00 00 00 6B"},
      {"Replace preserving expiry",
       [&](crudComponent& c) {
         return c.Replace({.Key = kCrudKey, .Flags = 0x0A, .Cas = 5, .PreserveExpiry = true}, ignore);
       },
       "08 03 01 01 08 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00 00 05 50 "
       "00 00 00 0A 00 00 00 00 6B"},
      {"Delete", [&](crudComponent& c) { return c.Delete({.Key = kCrudKey, .Cas = 0x99}, ignore); },
       "80 04 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 99 6B"},
      {"GetAndLock", [&](crudComponent& c) { return c.GetAndLock({.Key = kCrudKey, .LockTime = 3}, ignore); },
       "80 94 00 01 04 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 6B"},
      {"GetRandom", [&](crudComponent& c) { return c.GetRandom({}, ignore); },
       "80 B6 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      // Initial of all ones: initial 0 and expiry 0xFFFFFFFF, so the server does not create it.
      {"Increment without creating",
       [&](crudComponent& c) { return c.Increment({.Key = kCrudKey, .Delta = 2, .Initial = ~uint64_t{0}}, ignore); },
       "80 05 00 01 14 00 00 00 00 00 00 15 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 FF FF FF FF 6B"},
      {"Append",
       [&](crudComponent& c) {
         return c.Append({.Key = kCrudKey, .Value = memd::Bytes::Copy(std::string_view("v")), .Cas = 1}, ignore);
       },
       "80 0E 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 01 6B 76"},
      // The caller's CAS only in the extras (bytes 16 to 23), never in the header.
      {"SetMeta", [&](crudComponent& c) { return c.SetMeta(metaOpts(""), ignore); },
       "80 A2 00 01 1E 00 00 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 "
       "6B 76"},
      {"DeleteMeta with a 5-byte Extra",
       [&](crudComponent& c) { return c.DeleteMeta({metaOpts("abcde")}, ignore); },
       "80 A8 00 01 23 00 00 00 00 00 00 25 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 05 "
       "61 62 63 64 65 6B 76"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(crud_).has_value());
    EXPECT_EQ(wire(), lower(c.hex));
  }
}

// With collections the key starts with the LEB128 of the collection id (the key length counts
// it); GetRandom, which has no key, carries the id as its 4 extras bytes instead.
TEST_F(CrudTest, RequestsCarryTheCollectionIDBeforeTheKey) {
  auto ignore = [](auto&&...) {};
  auto meta = [](std::string_view extra, uint32_t cid) {
    SetMetaOptions o = metaOpts(extra);
    o.Common.CollectionID = cid;
    return o;
  };
  const struct {
    const char* name;
    std::function<OpResult(crudComponent&)> call;
    const char* hex;
  } cases[] = {
      {"Get, default collection", [&](crudComponent& c) { return c.Get({.Key = kCrudKey}, ignore); },
       "80 00 00 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 6B"},
      {"Set, collection 8", [&](crudComponent& c) { return c.Set({.Key = kCrudKey, .Common = {.CollectionID = 8}, .Flags = 3}, ignore); },
       "80 01 00 02 08 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 03 00 00 00 00 08 6B"},
      {"Set as a user, collection 8",
       [&](crudComponent& c) { return c.Set({.Key = kCrudKey, .Common = {.CollectionID = 8, .User = "al"}}, ignore); },
       "08 01 03 02 08 00 00 00 00 00 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 42 61 6C "
       "00 00 00 00 00 00 00 00 08 6B"},
      {"SetMeta, collection 0x88", [&](crudComponent& c) { return c.SetMeta(meta("", 0x88), ignore); },
       "80 A2 00 03 1E 00 00 00 00 00 00 22 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 "
       "88 01 6B 76"},
      {"Delete, collection 0x12345",
       [&](crudComponent& c) { return c.Delete({.Key = kCrudKey, .Common = {.CollectionID = 0x12345}, .Cas = 0x99}, ignore); },
       "80 04 00 04 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 99 C5 C6 04 6B"},
      {"DeleteMeta with a 5-byte Extra, collection 0xFFFFFFFF",
       [&](crudComponent& c) { return c.DeleteMeta({meta("abcde", 0xFFFFFFFF)}, ignore); },
       "80 A8 00 06 23 00 00 00 00 00 00 2A 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 05 "
       "61 62 63 64 65 FF FF FF FF 0F 6B 76"},
      {"GetRandom, collection 8", [&](crudComponent& c) { return c.GetRandom({.Common = {.CollectionID = 8}}, ignore); },
       "80 B6 00 00 04 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(crud_).has_value());
    EXPECT_EQ(wire(/*collections=*/true), lower(c.hex));
  }
}

TEST_F(CrudTest, RefusedAtTheCallWithoutSending) {
  auto never = [](auto&&...) { FAIL() << "callback ran"; };
  verifier_.durableWrites = false;
  auto durable = crud_.Set({.Key = kCrudKey, .DurabilityLevel = memd::DurabilityLevelMajority}, never);
  ASSERT_FALSE(durable.has_value());
  EXPECT_TRUE(base::Is(durable.error(), ErrFeatureNotAvailable));

  auto replace = crud_.Replace({.Key = kCrudKey, .Expiry = 5, .PreserveExpiry = true}, never);
  ASSERT_FALSE(replace.has_value());
  EXPECT_EQ(replace.error().Message(), "cannot use preserve expiry and an expiry > 0 for replace: invalid argument");
  EXPECT_TRUE(base::Is(replace.error(), ErrInvalidArgument));

  // The extras (30 bytes and Extra) have an 8-bit length: one byte more than fits is refused,
  // for both with-metadata writes, rather than failing to encode on a shared connection.
  for (std::size_t n : {kMaxWithMetaExtra + 1, std::size_t{65536}}) {
    auto huge = crud_.SetMeta(metaOpts(std::string(n, 'x')), never);
    ASSERT_FALSE(huge.has_value()) << n;
    EXPECT_TRUE(base::Is(huge.error(), ErrInvalidArgument)) << n;
    EXPECT_EQ(huge.error().Message(), fmt::format("extra metadata of {} bytes is longer than 225: invalid argument", n));
    EXPECT_FALSE(crud_.DeleteMeta({metaOpts(std::string(n, 'x'))}, never).has_value()) << n;
  }

  auto counter = crud_.Increment({.Key = kCrudKey, .Initial = ~uint64_t{0}, .Expiry = 10}, never);
  ASSERT_FALSE(counter.has_value());
  EXPECT_EQ(counter.error().Message(), "invalid argument");

  auto replica = crud_.GetOneReplica({.Key = kCrudKey, .ReplicaIdx = 0}, never);
  ASSERT_FALSE(replica.has_value());
  EXPECT_EQ(replica.error().Message(), "specific server index is invalid");

  disp_.refuse = errCollectionsUnsupported;
  auto refused = crud_.Get({.Key = kCrudKey}, never);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrCollectionsUnsupported));

  EXPECT_TRUE(disp_.reqs.empty());
  // Replace's and GetOneReplica's checks run before their telemetry starts; each of the others
  // finished its own once.
  EXPECT_EQ(meter_->finished.load(), 7);
}

// A key is checked against what its request's framing can carry, with room for the longest
// collection prefix: one byte of length with frames, two without.
TEST_F(CrudTest, KeysLongerThanTheirFramingCarriesAreRefusedAtTheCall) {
  auto never = [](auto&&...) { FAIL() << "callback ran"; };
  const std::string framedMax(250, 'k'), plainMax(65530, 'k');
  struct keyCase {
    const char* name;
    std::function<OpResult()> call;
    const char* want;  // nullptr: sent
  } cases[] = {
      {"250 bytes with a user", [&] { return crud_.Get({.Key = memd::Bytes::Borrow(framedMax), .Common = {.User = "al"}}, never); },
       nullptr},
      {"251 bytes with a user",
       [&] { return crud_.Get({.Key = memd::Bytes::Copy(framedMax + "k"), .Common = {.User = "al"}}, never); },
       "a key of 251 bytes is longer than the 250 that fit a request with frames: invalid argument"},
      {"251 bytes, durable",
       [&] {
         return crud_.Delete({.Key = memd::Bytes::Copy(framedMax + "k"), .DurabilityLevel = memd::DurabilityLevelMajority},
                             never);
       },
       "a key of 251 bytes is longer than the 250 that fit a request with frames: invalid argument"},
      {"251 bytes, preserving the expiry",
       [&] { return crud_.Set({.Key = memd::Bytes::Copy(framedMax + "k"), .PreserveExpiry = true}, never); },
       "a key of 251 bytes is longer than the 250 that fit a request with frames: invalid argument"},
      {"65530 bytes plain", [&] { return crud_.Get({.Key = memd::Bytes::Borrow(plainMax)}, never); }, nullptr},
      {"65531 bytes plain, a with-metadata write",
       [&] {
         SetMetaOptions m = metaOpts("");
         m.Key = memd::Bytes::Copy(plainMax + "k");
         return crud_.SetMeta(std::move(m), never);
       },
       "a key of 65531 bytes is longer than the 65530 that fit a request: invalid argument"},
  };
  std::size_t sent = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpResult r = c.call();
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      ++sent;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidArgument));
    }
  }
  EXPECT_EQ(disp_.reqs.size(), sent);
}

// The longest Extra goes out whole, its extras length 255.
TEST_F(CrudTest, LongestWithMetaExtraGoesOut) {
  ASSERT_TRUE(crud_.SetMeta(metaOpts(std::string(kMaxWithMetaExtra, 'x')), [](auto&&...) {}).has_value());
  const auto bytes = FromHex(wire());
  ASSERT_EQ(bytes.size(), 24 + 255 + 2u);
  EXPECT_EQ(bytes[4], 0xFF);
  EXPECT_EQ(bytes[24 + 28], 0x00);
  EXPECT_EQ(bytes[24 + 29], kMaxWithMetaExtra);
}

TEST_F(CrudTest, ReplyShapes) {
  auto u32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  {
    crudOutcome<GetResult> o;
    ASSERT_TRUE(crud_.Get({.Key = kCrudKey}, o.cb()).has_value());
    reply(u32(0xA1B2C3D4), {'h', 'i'}, 0x55, 1);
    auto [r, err] = o.wait();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r->Value.view(), "hi");
    EXPECT_EQ(r->Flags, 0xA1B2C3D4u);
    EXPECT_EQ(r->Datatype, 1);
    EXPECT_EQ(r->Cas, 0x55u);
    EXPECT_NE(r->Value.owner(), nullptr) << "the value shares the reply's buffer";
  }
  for (std::size_t n : {0u, 8u}) {
    crudOutcome<GetResult> o;
    ASSERT_TRUE(crud_.Get({.Key = kCrudKey}, o.cb()).has_value());
    reply(std::vector<uint8_t>(n), {});
    EXPECT_EQ(o.wait().second, errProtocol) << n;
  }
  for (std::size_t n : {20u, 22u}) {
    crudOutcome<GetMetaResult> o;
    ASSERT_TRUE(crud_.GetMeta({{.Key = kCrudKey}}, o.cb()).has_value());
    reply(std::vector<uint8_t>(n), {});
    EXPECT_EQ(o.wait().second, errProtocol) << n;
  }
  {
    crudOutcome<GetMetaResult> o;
    ASSERT_TRUE(crud_.GetMeta({{.Key = kCrudKey}}, o.cb()).has_value());
    reply(FromHex("00000001 00000002 00000003 0000000000000004 01"), {});
    auto [r, err] = o.wait();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r->Deleted, 1u);
    EXPECT_EQ(r->Flags, 2u);
    EXPECT_EQ(r->Expiry, 3u);
    EXPECT_EQ(r->SeqNo, 4u);
    EXPECT_EQ(r->Datatype, 1);
  }
  for (std::size_t n : {4u, 8u}) {
    crudOutcome<CounterResult> o;
    ASSERT_TRUE(crud_.Decrement({.Key = kCrudKey}, o.cb()).has_value());
    std::vector<uint8_t> value(n, 0);
    value.back() = 42;
    reply({}, value);
    auto [r, err] = o.wait();
    if (n == 4) {
      EXPECT_EQ(err, errProtocol);
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(r->Value, 42u);
    }
  }
  {
    crudOutcome<TouchResult> o;
    ASSERT_TRUE(crud_.Touch({.Key = kCrudKey}, o.cb()).has_value());
    disp_.last()->vbucket = 7;
    reply(std::vector<uint8_t>(8, 0xFF), {});
    auto [r, err] = o.wait();
    ASSERT_FALSE(err);
    EXPECT_EQ(r->MutationToken, MutationToken{});
    EXPECT_EQ(r->Cas, 0x77u);
  }
  {
    crudOutcome<SetMetaResult> o;
    ASSERT_TRUE(crud_.SetMeta(metaOpts(""), o.cb()).has_value());
    disp_.last()->vbucket = 7;
    reply(FromHex("0000000000000011 0000000000000022"), {});
    auto [r, err] = o.wait();
    ASSERT_FALSE(err);
    EXPECT_EQ(r->MutationToken, (MutationToken{7, 0x11, 0x22}));
  }
}

TEST_F(CrudTest, AServerErrorReachesTheCallbackUnchanged) {
  crudOutcome<StoreResult> o;
  ASSERT_TRUE(crud_.Set({.Key = kCrudKey}, o.cb()).has_value());
  const base::Error status = base::Error::New("document exists");
  disp_.last()->tryCallback(nullptr, status);
  EXPECT_EQ(o.wait().second, status);
  EXPECT_EQ(disp_.reqs.size(), 1u) << "never resent";
}

// A deadline already passed fires at once; reads that change nothing time out unambiguously.
TEST_F(CrudTest, PassedDeadline) {
  const OpDeadline past = std::chrono::steady_clock::now() - 1s;
  auto check = [&](auto& o, const base::Error& want, std::string_view op) {
    auto [r, err] = o.wait();
    EXPECT_FALSE(r.has_value());
    const TimeoutError* te = base::As<TimeoutError>(err);
    ASSERT_NE(te, nullptr) << err.Message();
    EXPECT_EQ(te->InnerError, want);
    EXPECT_EQ(te->OperationID, op);
  };
  crudOutcome<GetResult> get;
  ASSERT_TRUE(crud_.Get({.Key = kCrudKey, .Common = {.Deadline = past}}, get.cb()).has_value());
  check(get, errUnambiguousTimeout, "Get");
  crudOutcome<TouchResult> touch;
  ASSERT_TRUE(crud_.Touch({.Key = kCrudKey, .Common = {.Deadline = past}}, touch.cb()).has_value());
  check(touch, errAmbiguousTimeout, "Touch");
  crudOutcome<StoreResult> set;
  ASSERT_TRUE(crud_.Set({.Key = kCrudKey, .Common = {.Deadline = past}}, set.cb()).has_value());
  check(set, errAmbiguousTimeout, "Set");
  SetMetaOptions m = metaOpts("");
  m.Common.Deadline = past;
  crudOutcome<SetMetaResult> meta;
  ASSERT_TRUE(crud_.SetMeta(m, meta.cb()).has_value());
  check(meta, errAmbiguousTimeout, "SetMeta");

  // A late reply changes nothing: each callback and each telemetry handler ran once.
  reply({}, {});
  EXPECT_EQ(meta.calls.load(), 1);
  EXPECT_EQ(meter_->finished.load(), 4);
}

}  // namespace
}  // namespace quillon
