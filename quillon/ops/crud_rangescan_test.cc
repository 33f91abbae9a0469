/*
 * Checks range scans without a network, from the JSON body and the millisecond deadlines through
 * the item parser to whole operations. In the operation tests a create lands in a dispatcher that
 * keeps it, and the test answers it by hand with a scan UUID and the connection id conn-1. The
 * resulting handle looks that id up in fakeClients and sends its continues and cancels to
 * fakeConn, which only records them. The test then plays the server by calling tryCallback on the
 * recorded request, so callbacks run inside that call, except for the time-out, which the test has
 * to wait for.
 */
#include "quillon/ops/crud_rangescan.h"

#include <gtest/gtest.h>

#include <snappy.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/crud_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes a string_view, so a plain literal ends at its first zero byte. Values that contain zeros
// are passed as std::string with an explicit length.
memd::Bytes bytes(std::string_view s) { return memd::Bytes::Copy(s); }

// ---- The create body

TEST(RangeScanBody, MembersInOrder) {
  // One fixed instant serves both the deadlines and the body builder, which makes timeout_ms
  // exact: now + 1500ms gives 1500, and a deadline one second in the past gives 1.
  const auto now = Clock::now();
  struct bodyCase {
    RangeScanCreateOptions opts;
    // Compared as text, so the order of members counts too. Keys are base64 (the single byte a
    // becomes YQ==), the collection is a hex string (31 becomes 1f) and vb_uuid is a decimal
    // string, while seqno stays a number. A zero seed, a false seqno_exists and an unset deadline
    // are left out.
    const char* want;
  } cases[] = {
      {{.Range = RangeScanCreateRangeScanConfig{.Start = bytes("a"), .End = bytes("b")}},
       R"({"range":{"start":"YQ==","end":"Yg=="}})"},
      {{.CollectionID = 8, .KeysOnly = true,
        .Range = RangeScanCreateRangeScanConfig{.End = bytes("b"), .ExclusiveStart = bytes("a")}},
       R"({"collection":"8","key_only":true,"range":{"end":"Yg==","excl_start":"YQ=="}})"},
      {{.CollectionID = 31, .Sampling = RangeScanCreateRandomSamplingConfig{.Seed = 0, .Samples = 10}},
       R"({"collection":"1f","sampling":{"samples":10}})"},
      {{.Sampling = RangeScanCreateRandomSamplingConfig{.Seed = 3, .Samples = 10},
        .Snapshot = RangeScanCreateSnapshotRequirements{.VbUUID = 12345, .SeqNo = 7, .SeqNoExists = false}},
       R"({"sampling":{"seed":3,"samples":10},"snapshot_requirements":{"vb_uuid":"12345","seqno":7}})"},
      {{.Deadline = now - 1s,
        .Sampling = RangeScanCreateRandomSamplingConfig{.Seed = 0, .Samples = 1},
        .Snapshot = RangeScanCreateSnapshotRequirements{.VbUUID = 1, .SeqNo = 2, .SeqNoExists = true}},
       R"({"sampling":{"samples":1},"snapshot_requirements":{"vb_uuid":"1","seqno":2,"seqno_exists":true,"timeout_ms":1}})"},
      {{.Deadline = now + 1500ms,
        .Sampling = RangeScanCreateRandomSamplingConfig{.Seed = 0, .Samples = 1},
        .Snapshot = RangeScanCreateSnapshotRequirements{.VbUUID = 1, .SeqNo = 2, .SeqNoExists = false}},
       R"({"sampling":{"samples":1},"snapshot_requirements":{"vb_uuid":"1","seqno":2,"timeout_ms":1500}})"},
  };
  for (const auto& c : cases) {
    auto body = rangeScanCreateBody(c.opts, now);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, c.want);
  }
}

TEST(RangeScanBody, ValidationInOrder) {
  // A valid range, so that in the snapshot cases the snapshot is the only thing left to refuse.
  const RangeScanCreateRangeScanConfig ab{.Start = bytes("a"), .End = bytes("b")};
  struct errCase {
    RangeScanCreateOptions opts;
    // The first failed check decides the text. The third case also lacks an end, yet the clash
    // between the two starts is what gets reported.
    const char* message;
  } cases[] = {
      {{.Range = ab, .Sampling = RangeScanCreateRandomSamplingConfig{}}, "only one of range and sampling can be set"},
      {{}, "one of range and sampling must set"},
      {{.Range = RangeScanCreateRangeScanConfig{.Start = bytes("a"), .ExclusiveStart = bytes("a")}},
       "only one of start and exclusive start within range can be set"},
      {{.Range = RangeScanCreateRangeScanConfig{.Start = bytes("a"), .End = bytes("b"), .ExclusiveEnd = bytes("b")}},
       "only one of end and exclusive end within range can be set"},
      {{.Range = RangeScanCreateRangeScanConfig{.End = bytes("b")}},
       "one of start and exclusive start within range must both be set"},
      {{.Range = RangeScanCreateRangeScanConfig{.Start = bytes("a")}},
       "one of end and exclusive end within range must both be set"},
      {{.Sampling = RangeScanCreateRandomSamplingConfig{.Seed = 1, .Samples = 0}}, "samples within sampling must be set"},
      {{.Range = ab, .Snapshot = RangeScanCreateSnapshotRequirements{.VbUUID = 0, .SeqNo = 1}},
       "vbuuid within snapshot must be set"},
      {{.Range = ab, .Snapshot = RangeScanCreateSnapshotRequirements{.VbUUID = 1, .SeqNo = 0}},
       "seqno within snapshot must be set"},
  };
  for (const auto& c : cases) {
    auto body = rangeScanCreateBody(c.opts, Clock::now());
    ASSERT_FALSE(body) << c.message;
    EXPECT_TRUE(base::Is(body.error(), ErrInvalidArgument));
    // The specific reason comes first and the wrapped ErrInvalidArgument adds the suffix, so
    // callers can match the error kind while the text still names the field.
    EXPECT_EQ(body.error().Message(), std::string(c.message) + ": invalid argument");
  }
}

TEST(RangeScanBody, WireMillis) {
  const auto now = Clock::now();
  // A default time point means no deadline and is sent as 0. A deadline that has passed must
  // therefore become 1, or it would read as no limit at all.
  EXPECT_EQ(rangeScanMillisUntil({}, now), 0u);
  EXPECT_EQ(rangeScanMillisUntil(now - 5s, now), 1u);
  // A remainder under a millisecond must not drop to 0 either, so 300 us becomes 1.
  EXPECT_EQ(rangeScanMillisUntil(now + 300us, now), 1u);
  EXPECT_EQ(rangeScanMillisUntil(now + 2500ms, now), 2500u);
  // 200 years is about 6.3e12 ms, far beyond 32 bits. The result is capped at the largest uint32
  // instead of wrapping to some short time-out.
  EXPECT_EQ(rangeScanMillisUntil(now + std::chrono::hours(24 * 365 * 200), now), 0xffffffffu);
}

// ---- Items

std::string leb(uint64_t n) {
  std::string out;
  // Unsigned LEB128: seven bits per byte, lowest first, with the high bit set while more follow.
  // 300 becomes 0xAC 0x02. The loop body runs before the test, so that 0 still yields one byte.
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<char>(b | (n ? 0x80 : 0)));
  } while (n);
  return out;
}

// The low n bytes of v, most significant first: be(7, 4) is 00 00 00 07.
std::string be(uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// Builds one document item: 25 fixed bytes (flags 1, expiry 2, sequence number 3, CAS, datatype),
// then the key and the value, each behind a LEB128 length. For a key under 128 bytes the length is
// at offset 25 and the key starts at 26, offsets the tests below rely on.
std::string docItem(std::string_view key, std::string_view value, uint8_t datatype = 0, uint64_t cas = 9) {
  return be(1, 4) + be(2, 4) + be(3, 8) + be(cas, 8) + std::string(1, static_cast<char>(datatype)) +
         leb(key.size()) + std::string(key) + leb(value.size()) + std::string(value);
}

TEST(RangeScanItems, KeysAndDocuments) {
  // A keys-only item is just a length and a key, so two items take 2 + 3 = 5 bytes.
  auto keys = parseRangeScanItems(bytes(std::string("\x01" "a" "\x02" "bc", 5)), true, false, SIZE_MAX);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Key.view(), "a");
  EXPECT_EQ((*keys)[1].Key.view(), "bc");
  // Keys-only items carry no metadata, and the field stays zero.
  EXPECT_EQ((*keys)[1].Cas, 0u);

  std::string compressed;
  snappy::Compress("{\"x\":1}", 7, &compressed);
  // Kept in a variable because the parsed keys are compared with its address further down.
  const memd::Bytes value = bytes(docItem("k1", "v1") + docItem("k2", compressed, 0x03));
  auto docs = parseRangeScanItems(value, false, false, SIZE_MAX);
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].Flags, 1u);
  EXPECT_EQ((*docs)[0].Expiry, 2u);
  EXPECT_EQ((*docs)[0].SeqNo, 3u);
  EXPECT_EQ((*docs)[0].Cas, 9u);
  EXPECT_EQ((*docs)[0].Value.view(), "v1");
  // Sliced, not copied.
  EXPECT_EQ((*docs)[0].Key.data(), value.data() + 26);
  // Once the value is decompressed the Snappy bit is cleared, so 0x03 turns into 0x01. A caller
  // that still saw the bit would decompress twice.
  EXPECT_EQ((*docs)[1].Datatype, 0x01);
  EXPECT_EQ((*docs)[1].Value.view(), "{\"x\":1}");

  // With decompression disabled, value and datatype must stay in step: the bytes remain compressed
  // and the bit remains set.
  auto passed = parseRangeScanItems(value, false, true, SIZE_MAX);
  ASSERT_TRUE(passed);
  EXPECT_EQ((*passed)[1].Datatype, 0x03);
  EXPECT_EQ((*passed)[1].Value.view(), compressed);

  auto broken = parseRangeScanItems(bytes(docItem("k", "not snappy", 0x02)), false, false, SIZE_MAX);
  ASSERT_FALSE(broken);
  // The item's framing is intact and only its content fails to decompress, hence a decoding
  // failure and not the protocol error.
  EXPECT_TRUE(base::Is(broken.error(), ErrDecodingFailure));
}

TEST(RangeScanItems, MalformedEndsWithProtocolError) {
  // 35 bytes: 25 fixed, the key length at offset 25, the key at 26 to 28, the value length at 29
  // and five value bytes. The cuts below are measured against this layout.
  const std::string good = docItem("key", "value");
  // In the 64-bit case nine 0xff bytes already fill 63 bits, so the tenth byte may add only one
  // more and 0x02 overflows. The last case starts with a complete item, yet the whole value is
  // refused: the parser returns no partial list.
  const std::string cases[] = {
      good.substr(0, 24),                                      // shorter than the fixed bytes
      good.substr(0, 25),                                      // no key length
      good.substr(0, 27),                                      // key cut short
      good.substr(0, 25) + std::string(11, '\x80'),            // LEB128 longer than 10 bytes
      good.substr(0, 25) + std::string(9, '\xff') + "\x02",    // beyond 64 bits
      good.substr(0, 25) + "\x03" "key" "\x09" "value",        // value longer than what is left
      good + "x",                                              // a trailing piece of an item
  };
  for (const auto& c : cases) {
    auto got = parseRangeScanItems(bytes(c), false, false, SIZE_MAX);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrProtocol)) << got.error().Message();
  }
  // The key-only form needs the same bounds check: the length says 5 and two bytes are left.
  auto keyPast = parseRangeScanItems(bytes("\x05" "ab"), true, false, SIZE_MAX);
  ASSERT_FALSE(keyPast);
  EXPECT_TRUE(base::Is(keyPast.error(), ErrProtocol));
}

TEST(RangeScanItems, EmptyKeysAndItemsBeyondTheLimitAreRefused) {
  // Each key costs two bytes, so a limit of 3 accepts the value and 2 refuses it. The limit counts
  // items, which is why an empty value passes even with a limit of 0.
  const std::string threeKeys("\x01" "a" "\x01" "b" "\x01" "c", 6);
  struct limitCase {
    std::string value;
    bool keysOnly;
    std::size_t maxItems;
    const char* want;  // the error's text, or "" for items
  } cases[] = {
      {std::string(64, '\0'), true, SIZE_MAX, "range scan item with an empty key: failed to parse server response"},
      {std::string("\x01" "a" "\x00", 3), true, SIZE_MAX, "range scan item with an empty key: failed to parse server response"},
      {docItem("", "v"), false, SIZE_MAX, "range scan item with an empty key: failed to parse server response"},
      {threeKeys, true, 3, ""},
      {threeKeys, true, 2, "range scan item beyond the continue's item limit: failed to parse server response"},
      {docItem("a", "1"), false, 0, "range scan item beyond the continue's item limit: failed to parse server response"},
      {"", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = parseRangeScanItems(bytes(c.value), c.keysOnly, false, c.maxItems);
    // An empty text marks the cases that must parse. The rest have to match the full message,
    // because both kinds of refusal share ErrProtocol and only the text tells them apart.
    if (*c.want == '\0') {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrProtocol));
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Random changes to valid values: the parser ends with items or an error and never reads past
// the value (the sanitizer build checks the reads).
TEST(RangeScanItems, SeededMutations) {
  // The fixed seed makes each run try the same mutations, so a failing round can be reproduced.
  std::mt19937 rng(20261227);
  std::string compressed;
  snappy::Compress("hello hello hello", 17, &compressed);
  // The seeds cover a plain value, a compressed one and an empty one, so that mutations can reach
  // each of those paths.
  const std::string docs = docItem("a", "1") + docItem("bb", compressed, 0x03) + docItem("c", "");
  const std::string keys = std::string("\x01" "a" "\x02" "bc" "\x01" "d", 7);
  for (int round = 0; round < 20000; ++round) {
    const bool keysOnly = round % 2 == 1;
    std::string v = keysOnly ? keys : docs;
    // One to four edits: overwrite a byte, cut the tail or insert a byte.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          // An earlier edit may have emptied the string, and a remainder by zero is undefined. The
          // insert needs no such guard, since it divides by size() + 1, which also lets it append
          // at the end.
          if (!v.empty()) v[rng() % v.size()] = static_cast<char>(rng());
          break;
        case 1:
          if (!v.empty()) v.resize(rng() % v.size());
          break;
        default:
          v.insert(rng() % (v.size() + 1), 1, static_cast<char>(rng()));
      }
    }
    // An exact-size copy, so any read past the end is one past the allocation.
    auto buf = std::shared_ptr<uint8_t[]>(new uint8_t[v.size() + 1]);
    std::memcpy(buf.get(), v.data(), v.size());
    const memd::Bytes value(buf, buf.get(), v.size());
    auto got = parseRangeScanItems(value, keysOnly, false, SIZE_MAX);
    if (!got) {
      // Damaged framing gives the first error, a damaged compressed value the second. Any other
      // error fails the test.
      EXPECT_TRUE(base::Is(got.error(), ErrProtocol) || base::Is(got.error(), ErrDecodingFailure));
      continue;
    }
    for (const auto& item : *got) {
      // Keys are slices of the input and must lie inside it. Values are left out of this check
      // because decompressed ones live in their own memory.
      EXPECT_GE(item.Key.data(), value.data());
      EXPECT_LE(item.Key.data() + item.Key.size(), value.data() + value.size());
    }
  }
}

// ---- Operations over fakes

using testutil::keepingDispatcher;

// Records what is sent and answers nothing, so a request stays pending until the test replies to
// it. Setting refuse makes the next sends fail at once.
class fakeConn : public memdPipelineConn {
 public:
  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) override {
    // A refused request is not recorded, so sent.back() still refers to the last one accepted.
    if (refuse) return refuse;
    sent.push_back(req);
    return {};
  }
  // Reports success for any request but leaves it in sent, so a test can still deliver a late
  // response to it.
  bool CancelRequest(memdQRequest&, const base::Error&) override { return true; }
  base::Error Close() override { return {}; }
  void GracefulClose(const base::Error&) override {}
  const memdClientSignal& CloseNotify() const override { return closed; }
  void OnClose(std::function<void()>) override {}  // never closes
  std::pair<bool, base::Error> HandleFailedRequest(const memdQResponse*, memdQRequest&, const base::Error& err) override {
    return {false, err};
  }
  void UpdateTelemetryAttributes(const std::string&, const std::string&) override {}
  void SetCanonicalAddress(std::string) override {}
  bool SupportsFeature(memd::HelloFeature) const override { return true; }
  // Shared ownership keeps requests alive after their operation has ended, which the tests for
  // late responses need.
  std::vector<std::shared_ptr<memdQRequest>> sent;
  base::Error refuse;
  memdClientSignal closed = memdClientSignal::New();
};

class fakeClients : public clientProvider {
 public:
  base::Result<std::shared_ptr<memdPipelineConn>> GetByConnID(const std::string& id) const override {
    // Knows just the id that the fixture's create puts in its response. Clearing conn gives the
    // same error as an unknown id and stands for a connection that is gone.
    if (id != "conn-1" || !conn) return std::unexpected(errConnectionIDInvalid);
    return conn;
  }
  std::shared_ptr<fakeConn> conn = std::make_shared<fakeConn>();
};

// Records the callbacks of one continue. The functions it hands out capture this, so the object
// must stay in place and outlive the operation.
struct continueSeen {
  int dataCalls = 0;
  std::vector<std::vector<RangeScanItem>> batches;
  int actionCalls = 0;
  std::optional<RangeScanContinueResult> result;
  base::Error err;
  int dataAfterAction = 0;
  RangeScanContinueDataCallback data() {
    return [this](std::vector<RangeScanItem> items) {
      ++dataCalls;
      if (actionCalls) ++dataAfterAction;
      batches.push_back(std::move(items));
    };
  }
  RangeScanContinueActionCallback action() {
    return [this](const RangeScanContinueResult* r, const base::Error& e) {
      ++actionCalls;
      if (r) result = *r;
      err = e;
    };
  }
};

class RangeScanTest : public ::testing::Test {
 protected:
  // A create answered with this scan UUID by connection conn-1.
  std::shared_ptr<const RangeScanCreateResult> Create(std::string uuid, bool keysOnly = false) {
    // Filled by the callback, which runs inside tryCallback below. That is why a reference capture
    // is enough and the handle is ready on return.
    std::shared_ptr<const RangeScanCreateResult> handle;
    auto op = crud_.RangeScanCreate(
        12, {.KeysOnly = keysOnly, .Sampling = RangeScanCreateRandomSamplingConfig{.Seed = 0, .Samples = 10}},
        [&handle](std::shared_ptr<const RangeScanCreateResult> h, const base::Error& err) {
          EXPECT_FALSE(err) << err.Message();
          handle = std::move(h);
        });
    EXPECT_TRUE(op);
    const memdQRequest& req = *disp_.reqs.back();
    EXPECT_EQ(req.command, memd::CmdRangeScanCreate);
    EXPECT_EQ(req.vbucket, 12);
    EXPECT_EQ(req.datatype, memd::DatatypeFlagJSON);
    // No key and collection 0 in the request itself: what to scan is described by the JSON value
    // alone.
    EXPECT_EQ(req.key.data(), nullptr);
    EXPECT_EQ(req.collection_id, 0u);
    EXPECT_EQ(req.value.view(), keysOnly ? R"({"key_only":true,"sampling":{"samples":10}})"
                                         : R"({"sampling":{"samples":10}})");
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->value = bytes(uuid);
    // Ties the scan to a connection. Its continues and cancels are looked up under this id, not
    // routed by vBucket.
    resp.sourceConnID = "conn-1";
    disp_.reqs.back()->tryCallback(&resp, {});
    return handle;
  }

  // Plays one server reply, with the format as four big-endian extras bytes. It may be called
  // repeatedly on the same request, since a continue is answered by a series of responses.
  static void Respond(memdQRequest& req, memd::StatusCode status, uint32_t format, std::string value) {
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->status = status;
    resp.packet->extras = bytes(be(format, 4));
    resp.packet->value = bytes(value);
    req.tryCallback(&resp, {});
  }

  std::unique_ptr<tracerComponent> tracer_ = newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  keepingDispatcher disp_;
  fakeClients clients_;
  // Holds pointers to the dispatcher, the tracer and the client provider, so it is declared after
  // them and destroyed before them.
  crudComponent crud_{&disp_, nullptr, tracer_.get(), nullptr, crudProviders{.clients = &clients_}};
  // Exactly 16 bytes, the length a continue insists on.
  const std::string uuid_ = "0123456789abcdef";
};

TEST_F(RangeScanTest, ContinueBatchesThenComplete) {
  auto scan = Create(uuid_);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ScanUUID().view(), uuid_);
  continueSeen seen;
  auto op = scan->RangeScanContinue({.MaxCount = 7, .MaxBytes = 9}, seen.data(), seen.action());
  ASSERT_TRUE(op) << op.error().Message();
  ASSERT_EQ(clients_.conn->sent.size(), 1u);
  memdQRequest& req = *clients_.conn->sent[0];
  EXPECT_EQ(req.command, memd::CmdRangeScanContinue);
  // Persistent keeps the request open after a response. Without it the first batch would end the
  // continue.
  EXPECT_TRUE(req.Persistent);
  EXPECT_EQ(req.vbucket, 12);
  // 28 bytes: the 16-byte UUID, then the item limit, the milliseconds and the byte limit at four
  // bytes each. No deadline was given, hence the 0 in the middle.
  EXPECT_EQ(req.extras.view(), uuid_ + be(7, 4) + be(0, 4) + be(9, 4));

  Respond(req, memd::StatusSuccess, 1, docItem("a", "1") + docItem("b", "2") + docItem("c", "3"));
  EXPECT_EQ(seen.dataCalls, 1);
  ASSERT_EQ(seen.batches[0].size(), 3u);
  EXPECT_EQ(seen.batches[0][2].Key.view(), "c");
  // A success status delivers a batch and leaves the continue pending. Only a closing status,
  // complete or more, brings the action callback.
  EXPECT_EQ(seen.actionCalls, 0);
  Respond(req, memd::StatusRangeScanComplete, 1, "");
  // The closing response has no items, so no empty batch is handed out.
  EXPECT_EQ(seen.dataCalls, 1);
  EXPECT_EQ(seen.actionCalls, 1);
  ASSERT_TRUE(seen.result) << seen.err.Message();
  EXPECT_TRUE(seen.result->Complete);
  EXPECT_FALSE(seen.result->More);
  EXPECT_TRUE(req.Completed());
  // Whatever still arrives is dropped.
  Respond(req, memd::StatusSuccess, 1, docItem("d", "4"));
  EXPECT_EQ(seen.dataCalls, 1);
}

TEST_F(RangeScanTest, ContinueEndings) {
  // The blocks below share one scan and start a new continue each, so sent.back() is the request
  // of the current block.
  auto scan = Create(uuid_, true);
  ASSERT_TRUE(scan && scan->KeysOnly());
  {
    SCOPED_TRACE("keys, then more");
    continueSeen seen;
    ASSERT_TRUE(scan->RangeScanContinue({}, seen.data(), seen.action()));
    Respond(*clients_.conn->sent.back(), memd::StatusRangeScanMore, 0, std::string("\x01" "a" "\x02" "bc", 5));
    // More ends this continue, not the scan. Items that arrive with the closing status are still
    // delivered as a batch.
    ASSERT_EQ(seen.dataCalls, 1);
    EXPECT_EQ(seen.batches[0][1].Key.view(), "bc");
    ASSERT_TRUE(seen.result);
    EXPECT_TRUE(seen.result->More);
  }
  {
    SCOPED_TRACE("extras not 4 bytes, and a malformed value");
    for (bool badExtras : {true, false}) {
      continueSeen seen;
      ASSERT_TRUE(scan->RangeScanContinue({}, seen.data(), seen.action()));
      memdQRequest& req = *clients_.conn->sent.back();
      memdQResponse resp;
      resp.packet = std::make_unique<memd::Packet>();
      resp.packet->extras = bytes(badExtras ? "abc" : std::string(4, '\0'));
      // Announces a five-byte key with one byte left. In the first round the extras are three
      // bytes long, in the second they are right and this value is the sole cause of the error.
      resp.packet->value = bytes("\x05" "a");
      req.tryCallback(&resp, {});
      EXPECT_EQ(seen.dataCalls, 0);
      EXPECT_EQ(seen.actionCalls, 1);
      EXPECT_TRUE(base::Is(seen.err, ErrProtocol)) << seen.err.Message();
      EXPECT_TRUE(req.Completed());
    }
  }
  {
    SCOPED_TRACE("the item limit holds over all the continue's responses");
    continueSeen seen;
    ASSERT_TRUE(scan->RangeScanContinue({.MaxCount = 3}, seen.data(), seen.action()));
    memdQRequest& req = *clients_.conn->sent.back();
    Respond(req, memd::StatusSuccess, 0, "\x01" "a" "\x01" "b");
    // Two of the three allowed items are used up, so this response may bring one more. It brings
    // two and is refused whole: c is not delivered although it would have fitted.
    Respond(req, memd::StatusRangeScanMore, 0, "\x01" "c" "\x01" "d");
    EXPECT_EQ(seen.dataCalls, 1);
    EXPECT_EQ(seen.actionCalls, 1);
    EXPECT_EQ(seen.err.Message(), "range scan item beyond the continue's item limit: failed to parse server response");
    EXPECT_TRUE(req.Completed());
  }
  {
    SCOPED_TRACE("a keys-only value of zero bytes");
    continueSeen seen;
    ASSERT_TRUE(scan->RangeScanContinue({}, seen.data(), seen.action()));
    // The first zero byte reads as an empty key and ends the continue, even under the complete
    // status. Accepted, these 4096 bytes would become 4096 empty items.
    Respond(*clients_.conn->sent.back(), memd::StatusRangeScanComplete, 0, std::string(4096, '\0'));
    EXPECT_EQ(seen.dataCalls, 0);
    EXPECT_EQ(seen.actionCalls, 1);
    EXPECT_TRUE(base::Is(seen.err, ErrProtocol)) << seen.err.Message();
  }
  {
    SCOPED_TRACE("a deadline already passed: 1 ms on the wire, the time-out, nothing after it");
    continueSeen seen;
    std::promise<void> ended;
    // Signals only after the inner callback has stored its results, so the checks that follow the
    // wait see them complete.
    auto action = [&seen, &ended, inner = seen.action()](const RangeScanContinueResult* r, const base::Error& e) {
      inner(r, e);
      ended.set_value();
    };
    ASSERT_TRUE(scan->RangeScanContinue({.Deadline = Clock::now() - 1s}, seen.data(), action));
    memdQRequest& req = *clients_.conn->sent.back();
    // Offset 20 skips the 16-byte UUID and the four-byte item limit. The field is 1 because 0
    // would mean no deadline.
    EXPECT_EQ(req.extras.view().substr(20, 4), be(1, 4));
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(seen.actionCalls, 1);
    EXPECT_TRUE(base::Is(seen.err, ErrTimeout)) << seen.err.Message();
    const auto* timeout = base::As<TimeoutError>(seen.err);
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->OperationID, "RangeScanContinue");
    Respond(req, memd::StatusSuccess, 0, "\x01" "z");
    EXPECT_EQ(seen.dataCalls, 0);
  }
  {
    SCOPED_TRACE("a cancel from inside the data callback");
    continueSeen seen;
    // Captured by reference and assigned only once the call has returned. That works because the
    // fake connection does not answer by itself; if data arrived earlier, the callback would use a
    // null pointer.
    std::shared_ptr<PendingOp> op;
    auto data = [&](std::vector<RangeScanItem>) {
      ++seen.dataCalls;
      op->Cancel();
    };
    auto started = scan->RangeScanContinue({}, data, seen.action());
    ASSERT_TRUE(started);
    op = *started;
    Respond(*clients_.conn->sent.back(), memd::StatusRangeScanComplete, 0, "\x01" "z");
    EXPECT_EQ(seen.dataCalls, 1);
    // The response also says complete, but the cancel came first. The action callback runs once,
    // with the cancel error, and the completion is dropped.
    EXPECT_EQ(seen.actionCalls, 1);
    EXPECT_TRUE(base::Is(seen.err, ErrRequestCanceled));
  }
}

TEST_F(RangeScanTest, CancelAndImmediateErrors) {
  auto scan = Create(uuid_);
  ASSERT_TRUE(scan);
  int calls = 0;
  base::Error got;
  auto op = scan->RangeScanCancel({}, [&](const RangeScanCancelResult* r, const base::Error& err) {
    ++calls;
    got = err;
    // Exactly one of the two is set: a result on success, an error on failure.
    EXPECT_EQ(r != nullptr, !err);
  });
  ASSERT_TRUE(op);
  memdQRequest& req = *clients_.conn->sent.back();
  EXPECT_EQ(req.command, memd::CmdRangeScanCancel);
  EXPECT_FALSE(req.Persistent);
  EXPECT_EQ(req.extras.view(), uuid_);
  // Neither a response nor an error: a cancel takes no data from the reply, so the lack of an
  // error is enough for success.
  req.tryCallback(nullptr, {});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(got);

  // The create accepts a UUID of any length. The 16-byte rule is applied when the scan is used,
  // and the call itself returns the error.
  auto shortUUID = Create("abc");
  ASSERT_TRUE(shortUUID);
  auto refused = shortUUID->RangeScanContinue({}, [](std::vector<RangeScanItem>) {}, [](auto, auto) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "scanUUID must be 16 bytes, was 3: invalid argument");

  clients_.conn->refuse = errMemdClientClosed;
  // A send that fails at once is reported by the return value alone. If the callback ran as well,
  // the caller would handle the same failure twice.
  auto sendErr = scan->RangeScanCancel({}, [](auto, auto) { ADD_FAILURE(); });
  ASSERT_FALSE(sendErr);
  EXPECT_TRUE(base::Is(sendErr.error(), ErrMemdClientClosed));
  // The handle keeps only the connection id and looks it up for each call, so a connection that
  // goes away after the create shows up as an invalid id. The fake's recorded requests may go with
  // it, so req must not be used from here on.
  clients_.conn = nullptr;
  auto gone = scan->RangeScanContinue({}, [](std::vector<RangeScanItem>) {}, [](auto, auto) { ADD_FAILURE(); });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrConnectionIDInvalid));

  // An invalid request is refused before any callback, in the same way as a failed send.
  auto invalid = crud_.RangeScanCreate(1, {}, [](auto, auto) { ADD_FAILURE(); });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "one of range and sampling must set: invalid argument");
}

}  // namespace
}  // namespace quillon
