// The four writes fill exactly their options record's fields, keep their deadline across an
// overload retry, and hand the completion error from the core client's thread to Wait.
#include "backup/internal/orvelle/operation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backup/internal/orvelle/fake_agent_test.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry.h"

namespace backup::orvelle {
namespace {

using namespace std::chrono_literals;
using testutil::FakeAgent;

// Key and value are 3 and 5 bytes, which gives the Size of 8 expected below, and the metadata
// fields all differ, so a swapped pair would show.
value::Document doc(value::DocumentType type) {
  value::Document d;
  d.type = type;
  d.collection_id = 8;
  d.key = {'k', 'e', 'y'};
  d.value = {'v', 'a', 'l', 'u', 'e'};
  d.meta.flags = 0x11;
  d.meta.expiry = 1700000000;
  d.meta.cas = 0xabc;
  d.meta.rev_seqno = 42;
  d.meta.data_type = value::DataTypeJSON | value::DataTypeXATTRS;
  return d;
}

// Each call makes a new retry strategy, so a test that compares the pointer has to keep the
// options it passed.
OperationOptions opts(int meta) {
  return {.Timeout = 30 * base::kSecond, .RetryStrategy = std::make_shared<quillon::failFastRetryStrategy>(),
          .MetaOptions = meta};
}

// Needs an agent that has seen no call yet. The write is left pending: a standalone operation may
// be destroyed then, because its callback holds the completion only weakly.
template <class T>
T sentOnce(FakeAgent& agent, Operation& op) {
  EXPECT_FALSE(op.Dispatch(agent));
  auto sent = agent.sent();
  EXPECT_EQ(sent.size(), 1u);
  return std::get<T>(sent.at(0));
}

TEST(OperationTest, SetFillsItsFieldsAndNothingElse) {
  const value::Document d = doc(value::DocumentTypeMutation);
  const OperationOptions o = opts(-1);
  FakeAgent agent;
  auto op = NewSet(7, d, o);
  const auto s = sentOnce<quillon::SetOptions>(agent, *op);
  EXPECT_EQ(s.Key.view(), "key");
  EXPECT_EQ(s.Key.data(), d.key.data());  // borrowed, not copied
  EXPECT_EQ(s.Value.data(), d.value.data());
  EXPECT_EQ(std::tuple(s.Flags, s.Datatype, s.Expiry, s.Common.CollectionID), std::tuple(0x11u, uint8_t{5}, 1700000000u, 8u));
  EXPECT_EQ(s.Common.RetryStrategy, o.RetryStrategy);
  // Fields that the builder does not set must still have their defaults.
  EXPECT_TRUE(s.Common.CollectionName.empty() && s.Common.ScopeName.empty() && s.Common.User.empty());
  EXPECT_EQ(s.DurabilityLevel, quillon::memd::DurabilityLevel{});
  EXPECT_FALSE(s.PreserveExpiry);
  EXPECT_EQ(std::tuple(op->String(), op->VBID(), op->Size(), op->GetKey(), op->GetCollectionID()),
            std::tuple(std::string_view("set"), uint16_t{7}, std::size_t{8}, std::string("key"), 8u));
}

// Uses an expiration to show that the document's type plays no part in a plain delete.
TEST(OperationTest, DeleteCarriesTheDocumentsCasOnly) {
  const value::Document d = doc(value::DocumentTypeExpiration);
  FakeAgent agent;
  auto op = NewDelete(3, d, opts(-1));
  const auto s = sentOnce<quillon::DeleteOptions>(agent, *op);
  EXPECT_EQ(std::tuple(s.Key.view(), s.Cas, s.Common.CollectionID), std::tuple(std::string_view("key"), 0xabcu, 8u));
  EXPECT_TRUE(s.Common.CollectionName.empty() && s.Common.ScopeName.empty() && s.Common.User.empty());
  EXPECT_EQ(s.DurabilityLevel, quillon::memd::DurabilityLevel{});
  EXPECT_EQ(std::tuple(op->String(), op->Size()), std::tuple(std::string_view("delete"), std::size_t{3}));
}

TEST(OperationTest, WithMetadataWritesCarryTheOptionsWord) {
  struct Case {
    value::DocumentType type;
    bool del;
    int meta;
    uint32_t sent;
    std::string_view name;
  };
  // Only expirations gain a bit: 18 is 2 | 16 and 28 is 12 | 16, while the deletion keeps its 2.
  // The case with 0 shows that an empty word is still sent as a with-metadata write.
  for (const Case& c : {Case{value::DocumentTypeMutation, false, 2, 2, "set_with_meta"},
                        Case{value::DocumentTypeMutation, false, 0, 0, "set_with_meta"},
                        Case{value::DocumentTypeDeletion, true, 2, 2, "delete_with_meta"},
                        Case{value::DocumentTypeExpiration, true, 2, 18, "delete_with_meta"},
                        Case{value::DocumentTypeExpiration, true, 12, 28, "delete_with_meta"}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.meta));
    const value::Document d = doc(c.type);
    FakeAgent agent;
    auto op = c.del ? NewDeleteWithMeta(1, d, opts(c.meta)) : NewSetWithMeta(1, d, opts(c.meta));
    EXPECT_FALSE(op->Dispatch(agent));
    const auto sent = agent.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Both records are viewed as the base type, so one set of checks serves sets and deletes.
    const quillon::SetMetaOptions& s = c.del ? std::get<quillon::DeleteMetaOptions>(sent[0])
                                             : std::get<quillon::SetMetaOptions>(sent[0]);
    EXPECT_EQ(s.Options, c.sent);
    EXPECT_EQ(std::tuple(s.Key.view(), s.Value.view(), s.Datatype, s.Flags, s.Expiry, s.Cas, s.RevNo, s.Common.CollectionID),
              std::tuple(std::string_view("key"), std::string_view("value"), uint8_t{5}, 0x11u, 1700000000u,
                         uint64_t{0xabc}, uint64_t{42}, 8u));
    EXPECT_TRUE(s.Extra.empty() && s.Common.CollectionName.empty() && s.Common.ScopeName.empty() && s.Common.User.empty());
    // Unlike the plain delete, a delete with metadata counts the value too: 3 + 5.
    EXPECT_EQ(std::tuple(op->String(), op->Size()), std::tuple(c.name, std::size_t{8}));
  }
}

TEST(OperationTest, AnOverloadRetrySendsTheSameDeadline) {
  const value::Document d = doc(value::DocumentTypeMutation);
  FakeAgent agent;
  agent.Refuse({quillon::ErrOverload});
  const auto before = std::chrono::steady_clock::now();
  // Built between two clock readings, so the deadline must lie between before + 30 s and after +
  // 30 s, however slow the machine is.
  auto op = NewSetWithMeta(0, d, opts(0));
  const auto after = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Is(op->Dispatch(agent), quillon::ErrOverload));
  op->Wait();  // nothing pending after a refused send
  // The refusal was returned by Dispatch alone; Error reports completions only.
  EXPECT_FALSE(op->Error());
  EXPECT_FALSE(op->Dispatch(agent));
  const auto sent = agent.sent();
  // The fake agent records refused calls as well, hence two records but just one pending write to
  // complete.
  ASSERT_EQ(sent.size(), 2u);
  const auto first = std::get<quillon::SetMetaOptions>(sent[0]).Common.Deadline;
  EXPECT_EQ(first, std::get<quillon::SetMetaOptions>(sent[1]).Common.Deadline);
  EXPECT_GE(first, before + 30s);
  EXPECT_LE(first, after + 30s);
  ASSERT_TRUE(agent.CompleteOldest({}));
  op->Wait();
  EXPECT_FALSE(op->Error());
}

TEST(OperationTest, WaitSeesTheErrorStoredOnTheCoreClientsThread) {
  const value::Document d = doc(value::DocumentTypeDeletion);
  FakeAgent agent;
  std::vector<std::unique_ptr<Operation>> ops;
  // Even numbers are deletes with metadata, odd ones plain deletes. All are accepted before the
  // thread starts, so each CompleteOldest finds a pending write, and a failed assertion here
  // cannot leave the test with a joinable thread.
  for (int i = 0; i < 64; ++i) {
    ops.push_back(i % 2 ? NewDelete(static_cast<uint16_t>(i), d, opts(-1)) : NewDeleteWithMeta(0, d, opts(2)));
    ASSERT_FALSE(ops.back()->Dispatch(agent));
  }
  std::thread core([&agent] {
    // Oldest first means that completion i belongs to ops[i]. Every third one fails, starting at
    // 0, so errors reach both kinds: 0 is a delete with metadata, 3 a plain one.
    for (int i = 0; i < 64; ++i) agent.CompleteOldest(i % 3 ? base::Error{} : quillon::ErrDocumentNotFound);
  });
  for (int i = 0; i < 64; ++i) {
    ops[static_cast<std::size_t>(i)]->Wait();
    EXPECT_EQ(base::Is(ops[static_cast<std::size_t>(i)]->Error(), quillon::ErrDocumentNotFound), i % 3 == 0) << i;
    // The callback may still be in its notify at this point; the completion it has locked stays
    // alive until it returns, though the operation is gone.
    ops[static_cast<std::size_t>(i)].reset();  // a woken Wait may let go of the operation at once
  }
  // The thread uses the agent by reference, so it has to end before the agent does.
  core.join();
}

}  // namespace
}  // namespace backup::orvelle
