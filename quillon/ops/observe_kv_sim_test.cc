// Observe against the simulated cluster: a stored document's state and CAS on its active node and
// on its replica's, and its vBucket's sequence numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillon/core/errors.h"
#include "quillon/ops/crud_sim_fixture.h"
#include "quillon/ops/observe.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Puts a crudComponent and an observeComponent on the same front_, so that what the first stores
// the second can observe.
class ObserveSimTest : public testutil::crudStackSimFixture {
 protected:
  void SetUp() override {
    crudStackSimFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // lines below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    // The test takes the vBucket, its UUID and the expected sequence number from the store's
    // mutation token.
    OpenStack(false, {.MutationTokensEnabled = true});
    crud_ = std::make_unique<crudComponent>(front_.get(), nullptr, tracer_.get(), nullptr);
    utils_ = bucketUtilsOf(*mux_);
    observe_ = std::make_unique<observeComponent>(front_.get(), nullptr, tracer_.get(), utils_.get(), false);
    Refresh();
  }

  std::unique_ptr<crudComponent> crud_;
  // Declared before observe_, which borrows it: members are destroyed in reverse order, so the
  // borrower goes first.
  std::unique_ptr<bucketUtilsProvider> utils_;
  std::unique_ptr<observeComponent> observe_;
};

TEST_F(ObserveSimTest, StoredDocumentAndItsVBucket) {
  const std::string key = KeyOn(1);
  auto stored = Run<StoreResult>([&](StoreCallback cb) {
    return crud_->Set({.Key = memd::Bytes::Copy(key), .Value = memd::Bytes::Copy(std::string_view("v"))},
                      std::move(cb));
  });
  ASSERT_TRUE(stored.first) << stored.second.Message();
  // Copy 0 is the active one and 1 the first replica; both must report the CAS that the store
  // returned.
  for (int replica : {0, 1}) {
    SCOPED_TRACE(replica);
    auto seen = Run<ObserveResult>([&](ObserveCallback cb) {
      return observe_->Observe({.Key = memd::Bytes::Copy(key), .ReplicaIdx = replica}, std::move(cb));
    });
    ASSERT_TRUE(seen.first) << seen.second.Message();
    EXPECT_EQ(seen.first->KeyState, KeyStatePersisted);
    EXPECT_EQ(seen.first->Cas, stored.first->Cas);
  }
  // An absent key is a successful reply whose state says so, not an error.
  auto missing = Run<ObserveResult>([&](ObserveCallback cb) {
    return observe_->Observe({.Key = memd::Bytes::Copy(KeyOn(2))}, std::move(cb));
  });
  ASSERT_TRUE(missing.first) << missing.second.Message();
  EXPECT_EQ(missing.first->KeyState, KeyStateNotFound);

  const MutationToken token = stored.first->MutationToken;
  auto vb = Run<ObserveVbResult>([&](ObserveVbCallback cb) {
    return observe_->ObserveVb({.VbID = token.VbID, .VbUUID = token.VbUUID}, std::move(cb));
  });
  ASSERT_TRUE(vb.first) << vb.second.Message();
  EXPECT_FALSE(vb.first->DidFailover);
  // Equal because the test writes nothing more to this vBucket after the store.
  EXPECT_EQ(vb.first->CurrentSeqNo, token.SeqNo);
  auto failed = Run<ObserveVbResult>([&](ObserveVbCallback cb) {
    // A UUID one above the real one stands for a history the server does not have, so the reply
    // takes the failover form and names the UUID that was asked about.
    return observe_->ObserveVb({.VbID = token.VbID, .VbUUID = token.VbUUID + 1}, std::move(cb));
  });
  ASSERT_TRUE(failed.first) << failed.second.Message();
  EXPECT_TRUE(failed.first->DidFailover);
  EXPECT_EQ(failed.first->OldVbUUID, token.VbUUID + 1);
}

}  // namespace
}  // namespace quillon
