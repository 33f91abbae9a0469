/*
 * Checks the request bytes and the decoding of replies without a server. A test makes a call,
 * inspects the request that keepingDispatcher holds last in reqs, then answers it through reply,
 * which runs the callback before it returns. The callbacks write into a seen by reference, so that
 * object has to live until the answer. fakeBucket fixes the vBucket, which lets the expected bytes
 * be written as constants.
 */
#include "quillon/ops/observe.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/crud_test_util.h"

namespace quillon {
namespace {

using testutil::keepingDispatcher;

// Maps every key to 0x0102, whose two bytes differ, so a swapped byte order would show in the
// request. A test may change type between calls to act as another kind of bucket.
class fakeBucket : public bucketUtilsProvider {
 public:
  bucketType BucketType() const override { return type; }
  base::Result<uint16_t> KeyToVbucket(std::string_view) const override { return uint16_t{0x0102}; }
  bucketType type = bktTypeOrvelle;
};

// What the callbacks delivered: err is overwritten by each call, while an optional is filled only
// when a result came.
struct seen {
  int calls = 0;
  base::Error err;
  std::optional<ObserveResult> observe;
  std::optional<ObserveVbResult> vb;
};

class ObserveTest : public ::testing::Test {
 protected:
  // Answers the newest request with value as the body and no error. A request must have been
  // dispatched first, since back() needs a non-empty list.
  void reply(std::vector<uint8_t> value) {
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(value));
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->magic = memd::CmdMagicRes;
    resp.packet->value = memd::Bytes(buf, buf->data(), buf->size());
    disp_.reqs.back()->tryCallback(&resp, {});
  }
  OpResult observe(seen& s, observeComponent& c) {
    return c.Observe({.Key = memd::Bytes::Copy(std::string_view("hello"))}, [&s](const ObserveResult* r, const base::Error& e) {
      ++s.calls;
      if (r) s.observe = *r;
      s.err = e;
    });
  }
  OpResult observeVb(seen& s) {
    return c_.ObserveVb({.VbID = 7, .VbUUID = 0x1122334455667788}, [&s](const ObserveVbResult* r, const base::Error& e) {
      ++s.calls;
      if (r) s.vb = *r;
      s.err = e;
    });
  }

  std::unique_ptr<tracerComponent> tracer_ = newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  keepingDispatcher disp_;
  fakeBucket bucket_;
  // Declared last because its initialiser uses the tracer, dispatcher and bucket above, which must
  // already be built.
  observeComponent c_{&disp_, nullptr, tracer_.get(), &bucket_, false};
};

// Makes a reply of exactly total bytes, zero-filled or cut short, writing the state and the CAS
// only where they fit. With keyLen 5 the state is at index 9 and the low byte of the CAS at 17, so
// 18 bytes are needed for both. keyLen must stay below 256, as only its low byte is written.
std::vector<uint8_t> observeValue(std::size_t keyLen, std::size_t total) {
  std::vector<uint8_t> v = {0x01, 0x02, 0x00, static_cast<uint8_t>(keyLen)};
  v.resize(total, 0);
  if (total >= 4 + keyLen + 1) v[4 + keyLen] = KeyStatePersisted;
  if (total >= 4 + keyLen + 9) v[4 + keyLen + 8] = 0x2a;
  return v;
}

TEST_F(ObserveTest, ObserveRequestAndResponseLengths) {
  // Only 18 fits a five-byte key; 17 and 19 miss by one on either side, and 3 ends before the key
  // length does.
  for (std::size_t total : {17u, 18u, 19u, 3u}) {
    SCOPED_TRACE(total);
    seen s;
    ASSERT_TRUE(observe(s, c_));
    const memdQRequest& req = *disp_.reqs.back();
    EXPECT_EQ(req.command, memd::CmdObserve);
    EXPECT_TRUE(req.key.empty());
    EXPECT_EQ(req.vbucket, 0x0102);
    // The explicit length is needed because the literal contains a zero byte, which would
    // otherwise end the view after two bytes.
    EXPECT_EQ(req.value.view(), std::string_view("\x01\x02\x00\x05hello", 9));
    reply(observeValue(5, total));
    EXPECT_EQ(s.calls, 1);
    if (total == 18) {
      ASSERT_TRUE(s.observe) << s.err.Message();
      EXPECT_EQ(s.observe->KeyState, KeyStatePersisted);
      EXPECT_EQ(s.observe->Cas, 0x2au);
    } else {
      EXPECT_EQ(s.err.Message(), "failed to parse server response");
    }
  }
}

TEST_F(ObserveTest, ObserveVbFormats) {
  // Each format is tried at its minimum size and one byte below; format 2 is refused though it has
  // bytes enough, and the empty value has no format byte to read.
  struct formatCase {
    uint8_t format;
    std::size_t size;
    bool ok;
  } cases[] = {{0, 27, true}, {0, 26, false}, {1, 42, false}, {1, 43, true}, {2, 43, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    seen s;
    ASSERT_TRUE(observeVb(s));
    EXPECT_EQ(disp_.reqs.back()->vbucket, 7);
    EXPECT_EQ(disp_.reqs.back()->value.view(), std::string_view("\x11\x22\x33\x44\x55\x66\x77\x88", 8));
    std::vector<uint8_t> v(c.size, 0);
    if (!v.empty()) v[0] = c.format;
    if (c.size >= 43) v[42] = 9;  // the last seqno's low byte
    if (c.size >= 27) v[26] = 5;  // the current seqno's low byte
    reply(v);
    // Fatal on a mismatch, because the checks below dereference s.vb.
    ASSERT_EQ(s.vb.has_value(), c.ok) << s.err.Message();
    if (!c.ok) {
      EXPECT_EQ(s.err.Message(), "failed to parse server response");
      continue;
    }
    EXPECT_EQ(s.vb->DidFailover, c.format == 1);
    EXPECT_EQ(s.vb->CurrentSeqNo, 5u);
    EXPECT_EQ(s.vb->LastSeqNo, c.format == 1 ? 9u : 0u);
    // Zero in both formats: format 0 never sets it, and bytes 27 to 34 of the format 1 body are
    // left zero.
    EXPECT_EQ(s.vb->OldVbUUID, 0u);
  }
}

// A refusal is returned by the call itself, so no request is dispatched and the callback does not
// run.
TEST_F(ObserveTest, RefusedAtTheCall) {
  seen s;
  bucket_.type = bktTypeMemcached;
  EXPECT_TRUE(base::Is(observe(s, c_).error(), ErrFeatureNotAvailable));
  EXPECT_TRUE(base::Is(observeVb(s).error(), ErrFeatureNotAvailable));
  bucket_.type = bktTypeNone;
  EXPECT_TRUE(base::Is(observe(s, c_).error(), ErrFeatureNotAvailable));
  bucket_.type = bktTypeOrvelle;
  observeComponent withCollections{&disp_, nullptr, tracer_.get(), &bucket_, true};
  EXPECT_TRUE(base::Is(observe(s, withCollections).error(), ErrFeatureNotAvailable));
  // Has to come before the last call, which is accepted and so adds a request.
  EXPECT_TRUE(disp_.reqs.empty());
  EXPECT_EQ(s.calls, 0);
  // ObserveVb does not depend on collections.
  EXPECT_TRUE(withCollections.ObserveVb({.VbID = 1}, [](const ObserveVbResult*, const base::Error&) {}));
}

}  // namespace
}  // namespace quillon
