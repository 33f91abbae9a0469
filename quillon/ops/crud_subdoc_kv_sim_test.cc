// Sub-document operations end to end: the crud component over the collections component over the
// real multiplexer against the three-node simulated cluster, whose map gives every vBucket one
// replica. Any-replica lookups go to the active node without and to the replica's node with the
// replica-read flag.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/ops/crud_sim_fixture.h"
#include "quillon/ops/crud_subdoc.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kLookup = 0xd0;

class SubDocSimTest : public testutil::crudStackSimFixture {
 protected:
  void SetUp() override {
    crudStackSimFixture::SetUp();
    if (HasFatalFailure()) return;
    OpenStack(/*collections=*/false, {.JSONFeatureEnabled = true});
    snapshots_ = snapshotProviderOf(*mux_);
    crud_ = std::make_unique<crudComponent>(front_.get(), nullptr, tracer_.get(), nullptr,
                                            crudProviders{.errMapManager = &errMap_, .snapshots = snapshots_.get()});
  }

  static SubDocOp op(SubDocOpType type, std::string path, std::optional<std::string> value = std::nullopt) {
    SubDocOp o{.Op = type, .Flags = memd::SubdocFlagNone, .Path = std::move(path), .Value = std::nullopt};
    if (value) o.Value = memd::Bytes::Copy(*value);
    return o;
  }

  testutil::crudOutcome<MutateInResult> Mutate(const std::string& key, std::vector<SubDocOp> ops, SubdocDocFlag flags = {}) {
    return Run<MutateInResult>([&](MutateInCallback cb) {
      return crud_->MutateIn({.Key = memd::Bytes::Copy(key), .Flags = flags, .Ops = std::move(ops)}, std::move(cb));
    });
  }

  std::unique_ptr<configSnapshotProvider> snapshots_;
  std::unique_ptr<crudComponent> crud_;
};

TEST_F(SubDocSimTest, MutateThenLookUp) {
  const std::string key = KeyOn(1);
  auto made = Mutate(key, {op(memd::SubDocOpDictSet, "a", R"({"b":1})"), op(memd::SubDocOpCounter, "n", "3")},
                     memd::SubdocDocFlagMkDoc);
  ASSERT_TRUE(made.first) << made.second.Message();
  EXPECT_EQ(made.first->Ops[1].Value.view(), "3");
  EXPECT_NE(made.first->Cas, 0u);

  auto exists = Mutate(key, {op(memd::SubDocOpDictSet, "z", "1")}, memd::SubdocDocFlagAddDoc);
  EXPECT_TRUE(base::Is(exists.second, ErrDocumentExists)) << exists.second.Message();
  auto failed = Mutate(key, {op(memd::SubDocOpDictSet, "z", "1"), op(memd::SubDocOpDictAdd, "a", "2")});
  const auto* sub = base::As<SubDocumentError>(failed.second);
  ASSERT_NE(sub, nullptr) << failed.second.Message();
  EXPECT_EQ(sub->Index, 1);
  EXPECT_TRUE(base::Is(failed.second, ErrPathExists));

  auto got = Run<LookupInResult>([&](LookupInCallback cb) {
    return crud_->LookupIn({.Key = memd::Bytes::Copy(key),
                            .Ops = {op(memd::SubDocOpGet, "a.b"), op(memd::SubDocOpGet, "q"),
                                    op(memd::SubDocOpGetCount, "a")}},
                           std::move(cb));
  });
  ASSERT_TRUE(got.first) << got.second.Message();
  EXPECT_EQ(got.first->Ops[0].Value.view(), "1");
  EXPECT_TRUE(base::Is(got.first->Ops[1].Err, ErrPathNotFound));
  EXPECT_EQ(got.first->Ops[2].Value.view(), "1");
  EXPECT_EQ(got.first->Cas, made.first->Cas);
}

TEST_F(SubDocSimTest, AnyReplicaTakesTheFirstCopyAndCancelsTheOther) {
  Refresh();
  const std::string key = KeyOn(0);
  ASSERT_TRUE(Mutate(key, {op(memd::SubDocOpDictSet, "a", "1")}, memd::SubdocDocFlagMkDoc).first);
  const LookupInOptions l{.Key = memd::Bytes::Copy(key), .Ops = {op(memd::SubDocOpGet, "a")}};

  // The active copy never answers: the replica wins and the active copy's lookup is cancelled.
  Post("/_sim/kv/fault", {{"opcode", kLookup}, {"node", 0}, {"no_reply", true}});
  auto got = Run<LookupInResult>([&](LookupInCallback cb) { return crud_->LookupInAnyReplica("", l, std::move(cb)); });
  ASSERT_TRUE(got.first) << got.second.Message();
  EXPECT_EQ(got.first->Ops[0].Value.view(), "1");
  // The active copy's lookup may have been cancelled before it was written, leaving its fault
  // untaken for the next lookup: faults start again (the documents stay).
  Post("/_sim/kv/reset", nlohmann::json::object());

  // Both copies fail.
  Post("/_sim/kv/fault", {{"opcode", kLookup}, {"count", 2}, {"status", 0x01}});
  auto none = Run<LookupInResult>([&](LookupInCallback cb) { return crud_->LookupInAnyReplica("", l, std::move(cb)); });
  EXPECT_TRUE(base::Is(none.second, ErrDocumentUnretrievable)) << none.second.Message();

  // The simulator's nodes have no server group.
  auto group = Run<LookupInResult>([&](LookupInCallback cb) {
    return crud_->LookupInAnyReplica("elsewhere", l, std::move(cb));
  });
  EXPECT_EQ(group.second.Message(), "no replicas in server group");
}

}  // namespace
}  // namespace quillon
