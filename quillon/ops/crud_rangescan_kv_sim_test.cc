// Range scans end to end against the simulated cluster: the create routed to the vBucket's active
// node, its continues and cancel sent straight to the connection that created the scan.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/ops/crud_rangescan.h"
#include "quillon/ops/crud_sim_fixture.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The fixture stores its documents in this vBucket and Create scans the same one. If the two
// differed, the scans would not cover the stored keys.
constexpr uint16_t kVb = 5;

class RangeScanSimTest : public testutil::crudStackSimFixture {
 protected:
  // A fatal assertion in the base SetUp returns only from that function, so the check for it must
  // come before mux_ is used.
  void SetUp() override {
    crudStackSimFixture::SetUp();
    if (HasFatalFailure()) return;
    OpenStack(false, {.CompressionEnabled = true, .JSONFeatureEnabled = true});
    Refresh();
    // Has to follow OpenStack, because mux_ is dereferenced here.
    clients_ = clientProviderOf(*mux_);
    json docs = json::array();
    for (const char* k : {"a", "b", "c"}) {
      docs.push_back({{"bucket", kBucket}, {"key", k}, {"value", std::string("{\"k\":\"") + k + "\"}"},
                      {"datatype", 1}, {"vbucket", kVb}});
    }
    Post("/_sim/kv/documents", docs);
    // A batch size of 3 lets all three documents arrive in one data callback. The keys-only test
    // lowers it to 1 and then expects three.
    Post("/_sim/kv/set", {{"range_scan_compress", true}, {"range_scan_batch", 3}});
  }

  // The component gets raw pointers to the fixture's members, so it must not outlive the test
  // body.
  std::unique_ptr<crudComponent> Crud(bool disableDecompression) {
    return std::make_unique<crudComponent>(
        front_.get(), nullptr, tracer_.get(), nullptr,
        crudProviders{.clients = clients_.get(), .disableDecompression = disableDecompression});
  }

  // Blocks until the create's callback has run. A null return means the call was refused or no
  // callback came within 10 s, so callers assert on it first.
  std::shared_ptr<const RangeScanCreateResult> Create(const crudComponent& crud, bool keysOnly) {
    std::promise<std::shared_ptr<const RangeScanCreateResult>> done;
    RangeScanCreateOptions o{.KeysOnly = keysOnly,
                             .Range = RangeScanCreateRangeScanConfig{.Start = memd::Bytes::Copy(std::string_view("a")),
                                                                     .End = memd::Bytes::Copy(std::string_view("z"))}};
    auto op = crud.RangeScanCreate(kVb, o, [&done](std::shared_ptr<const RangeScanCreateResult> h, const base::Error& e) {
      EXPECT_FALSE(e) << e.Message();
      done.set_value(std::move(h));
    });
    EXPECT_TRUE(op) << op.error().Message();
    auto f = done.get_future();
    // A refused call gets no callback, so op is tested before the wait, which would otherwise use
    // up the full 10 s.
    if (!op || f.wait_for(10s) != std::future_status::ready) return nullptr;
    return f.get();
  }

  struct continued {
    std::vector<std::vector<RangeScanItem>> batches;
    std::optional<RangeScanContinueResult> result;
    base::Error err;
  };
  continued Continue(const RangeScanCreateResult& scan) {
    // Both callbacks share ownership of the outcome and the promise, so one that runs after the
    // wait has given up still writes to live memory.
    auto out = std::make_shared<continued>();
    auto done = std::make_shared<std::promise<void>>();
    auto op = scan.RangeScanContinue(
        {.Deadline = std::chrono::steady_clock::now() + 5s},
        [out](std::vector<RangeScanItem> items) { out->batches.push_back(std::move(items)); },
        [out, done](const RangeScanContinueResult* r, const base::Error& e) {
          // r is null when the continue failed, which leaves result empty. Tests tell success from
          // failure by that.
          if (r) out->result = *r;
          out->err = e;
          done->set_value();
        });
    EXPECT_TRUE(op) << op.error().Message();
    if (op) {
      EXPECT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
    }
    return *out;
  }

  std::unique_ptr<clientProvider> clients_;
};

TEST_F(RangeScanSimTest, DocumentsDecompressedOrPassedThrough) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    auto crud = Crud(disable);
    auto scan = Create(*crud, false);
    ASSERT_TRUE(scan);
    continued got = Continue(*scan);
    ASSERT_TRUE(got.result) << got.err.Message();
    EXPECT_TRUE(got.result->Complete);
    ASSERT_EQ(got.batches.size(), 1u);
    ASSERT_EQ(got.batches[0].size(), 3u);
    const RangeScanItem& b = got.batches[0][1];
    EXPECT_EQ(b.Key.view(), "b");
    // 0x03 is the JSON bit 0x01 plus the Snappy bit 0x02. Decompression clears the second, while
    // pass-through keeps both and leaves the value compressed, so its text is compared only in the
    // first case.
    EXPECT_EQ(b.Datatype, disable ? 0x03 : 0x01);
    if (!disable) {
      EXPECT_EQ(b.Value.view(), R"({"k":"b"})");
    }
    EXPECT_NE(b.Cas, 0u);
  }
}

TEST_F(RangeScanSimTest, KeysOnlyCancelAndScriptedReplies) {
  auto crud = Crud(false);
  Post("/_sim/kv/set", {{"range_scan_batch", 1}});
  auto scan = Create(*crud, true);
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->KeysOnly());
  // A malformed item ends the continue with the protocol error.
  Post("/_sim/kv/fault", {{"opcode", 0xdb}, {"status", 0}, {"value_hex", "05"}, {"extras_hex", "00000000"}});
  // The scripted value 05 announces a five-byte key with nothing behind it, while the four extras
  // bytes are well formed, so the item parser is what fails.
  continued bad = Continue(*scan);
  EXPECT_TRUE(base::Is(bad.err, ErrProtocol)) << bad.err.Message();

  // The scan survives the failed continue: the same handle still yields all three keys, one per
  // batch.
  continued keys = Continue(*scan);
  ASSERT_TRUE(keys.result) << keys.err.Message();
  EXPECT_TRUE(keys.result->Complete);
  ASSERT_EQ(keys.batches.size(), 3u);
  EXPECT_EQ(keys.batches[2][0].Key.view(), "c");

  auto again = Create(*crud, true);
  ASSERT_TRUE(again);
  std::promise<base::Error> cancelled;
  ASSERT_TRUE(again->RangeScanCancel({}, [&cancelled](const RangeScanCancelResult*, const base::Error& e) {
    cancelled.set_value(e);
  }));
  // The next continue may start only after the cancel was answered, otherwise the two would race.
  EXPECT_FALSE(cancelled.get_future().get());
  continued after = Continue(*again);
  EXPECT_TRUE(base::Is(after.err, ErrRangeScanCancelled)) << after.err.Message();

  // The scripted status 0xa8 takes the place of the cancelled reply this scan would get, so the
  // cancelled handle can be reused to check the error mapping.
  Post("/_sim/kv/fault", {{"opcode", 0xdb}, {"status", 0xa8}});
  continued mismatch = Continue(*again);
  EXPECT_TRUE(base::Is(mismatch.err, ErrRangeScanVbUUIDNotEqual)) << mismatch.err.Message();
}

}  // namespace
}  // namespace quillon
