// The staging writes as built here, sent through the agent to the simulated cluster: what the
// server keeps of the "txn" attribute once its macros are expanded.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crc32c/crc32c.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transactions_sim_test_util.h"
#include "quillon/transactions/transactions_txnxattr.h"
#include "toolshed/testutil/library_sanitizers.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using stagedJson = nlohmann::json;

// cas is set only on success, so tests check err before they dereference it.
struct stagedOutcome {
  std::optional<uint64_t> cas;
  base::Error err;
};

class TxnStagingSimTest : public testutil::transactionsSimSuite {
 protected:
  // The agent is made inside each test, so it may still be null here when connecting failed.
  void TearDown() override {
    if (agent_) (void)agent_->Close();
  }

  // Sends one staging write and blocks until it is answered. The kind and in.op have to describe
  // the same change. The userFlags argument goes to the request, apart from in.userFlags, which
  // goes only into the attribute.
  stagedOutcome stage(const std::string& key, txnStagingWriteKind kind, const txnXattrInput& in, uint64_t cas,
                      std::optional<std::string_view> bin, uint32_t userFlags) {
    base::Result<std::string> txn = marshalTxnXattr(newTxnXattr(in));
    // EXPECT, since googletest's ASSERT macros need a function returning void.
    EXPECT_TRUE(txn.has_value());
    txnStagingWrite w = newTxnStagingWrite(kind, txn.value_or(""), bin);
    // The callback holds a reference to this local, so the function must not return while the
    // operation is pending; the get() at the end sees to that.
    std::promise<stagedOutcome> got;
    MutateInOptions opts;
    opts.Key = memd::Bytes::Copy(key);
    opts.Flags = w.docFlags;
    opts.Cas = cas;
    opts.Ops = std::move(w.ops);
    opts.userFlags = userFlags;
    // The wait below has no timeout of its own; this deadline is what ends an unanswered
    // operation.
    opts.Common.Deadline = std::chrono::steady_clock::now() + 60s;
    OpResult sent = agent_->MutateIn(std::move(opts), [&got](const MutateInResult* res, const base::Error& err) {
      got.set_value(err ? stagedOutcome{std::nullopt, err} : stagedOutcome{res->Cas, {}});
    });
    // A refused send returns its error at once instead of waiting on the promise.
    if (!sent) return {std::nullopt, sent.error()};
    return got.get_future().get();
  }

  // Matches on the key alone and returns JSON null when nothing matches, so the documents of a
  // test need distinct keys.
  static stagedJson stagedDoc(const std::string& key) {
    for (const stagedJson& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["key"] == key) return d;
    return nullptr;
  }

  // binaryXattr is on, so a replace built from this input writes its flags into "aux". The value
  // is a literal, which keeps the view in the returned struct valid.
  static txnXattrInput input(txnStagedOp op, uint32_t flags, bool binary) {
    return {.op = op, .transactionID = "t1", .attemptID = "a1", .operationID = "o1",
            .atr = {.DocID = "_txn:atr-1-#10b6", .BucketName = "b", .CollectionName = "_default", .ScopeName = "_default"},
            .value = R"({"new": true})", .binary = binary, .userFlags = flags, .binaryXattr = true};
  }

  std::unique_ptr<Agent> agent_;
};

TEST_F(TxnStagingSimTest, AStagedReplaceKeepsTheBodyAndRestoresTheDocumentBefore) {
  agent_ = connectBucketB({{"bucket_capabilities", {"subdoc.BinaryXattr"}}});
  ASSERT_NE(agent_, nullptr);
  Post("/_sim/kv/documents", stagedJson::array({{{"bucket", "b"}, {"key", "d"}, {"value", R"({"old":1})"},
                                                 {"datatype", 1}, {"flags", 0x03000000}, {"expiry", 2000000000},
                                                 {"revno", 41}}}));
  const stagedJson before = stagedDoc("d");
  // The length is explicit because the value starts with a zero byte, where a C string would end.
  // The literal is split because b is a hex digit and would otherwise be read as part of \x01. The
  // five bytes show up below as 000162696e.
  stagedOutcome r = stage("d", txnStagingWriteKind::Replace, input(txnStagedOp::Replace, 0x03000000, true),
                          before["cas"], std::string_view("\x00\x01" "bin", 5), 0x03000000);
  ASSERT_FALSE(r.err) << r.err.Message();
  const stagedJson after = stagedDoc("d");
  EXPECT_EQ(after["value"], R"({"old":1})");
  EXPECT_EQ(after["xattrs_binary"], (stagedJson{{"txn.op.bin", "000162696e"}}));
  const stagedJson& txn = after["xattrs"]["txn"];
  // "crc32" is compared with itself only to pin the member set: exactly "type" and "crc32", with
  // no "stgd". Its value is checked further down.
  EXPECT_EQ(txn["op"], (stagedJson{{"type", "replace"}, {"crc32", txn["op"]["crc32"]}}));
  EXPECT_EQ(txn["aux"], (stagedJson{{"uf", 0x03000000}}));
  // The restore members: the "$document" fields as they were, in their text forms.
  const uint64_t oldCas = before["cas"];
  // The text lists the CAS bytes lowest first: 0x0102030405060708 would become 0x0807060504030201.
  std::string casText = "0x";
  for (int i = 0; i < 8; ++i) casText += fmt::format("{:02x}", (oldCas >> (8 * i)) & 0xff);
  // "exptime" has become a number in place of the 0 that was sent, while "CAS" and "revid" are
  // strings.
  EXPECT_EQ(txn["restore"], (stagedJson{{"exptime", 2000000000}, {"CAS", casText}, {"revid", "41"}}));
  EXPECT_EQ(txn["fc"].size(), 4u);
  // The CRC-32C of the body after the write, which staging leaves as it was.
  EXPECT_EQ(txn["op"]["crc32"], fmt::format("0x{:08x}", crc32c::Value(std::string_view(R"({"old":1})"))));
  EXPECT_EQ(after["flags"], 0x03000000);

  // The staged remove of the same document: no "id"."op", no value, "aux" empty.
  Post("/_sim/kv/documents", stagedJson::array({{{"bucket", "b"}, {"key", "r"}, {"value", "{}"}, {"datatype", 1}}}));
  r = stage("r", txnStagingWriteKind::Remove, input(txnStagedOp::Remove, 0, false), stagedDoc("r")["cas"],
            std::nullopt, 0);
  ASSERT_FALSE(r.err) << r.err.Message();
  const stagedJson removed = stagedDoc("r")["xattrs"]["txn"];
  EXPECT_EQ(removed["id"], (stagedJson{{"txn", "t1"}, {"atmpt", "a1"}}));
  EXPECT_EQ(removed["aux"], stagedJson::object());
  EXPECT_FALSE(removed["op"].contains("stgd"));
}

// The steps depend on their order: each overwrite or removal passes the CAS returned by the last
// write that succeeded.
TEST_F(TxnStagingSimTest, AStagedInsertIsATombstoneThatASecondFreshInsertCannotOverwrite) {
  agent_ = connectBucketB();
  ASSERT_NE(agent_, nullptr);
  // These flags differ from the 0 given to stage, so the "uf" seen below can only come from the
  // attribute input.
  const txnXattrInput in = input(txnStagedOp::Insert, 0x02000000, false);
  stagedOutcome made = stage("n", txnStagingWriteKind::InsertNew, in, 0, std::nullopt, 0);
  ASSERT_FALSE(made.err) << made.err.Message();
  stagedJson doc = stagedDoc("n");
  EXPECT_TRUE(doc["deleted"].get<bool>());
  EXPECT_EQ(doc["xattrs"]["txn"]["op"]["stgd"], (stagedJson{{"new", true}}));
  EXPECT_EQ(doc["xattrs"]["txn"]["op"]["crc32"], "0x00000000");  // of the tombstone's empty value
  EXPECT_EQ(doc["xattrs"]["txn"]["aux"], (stagedJson{{"uf", 0x02000000}}));
  EXPECT_FALSE(doc["xattrs"]["txn"].contains("restore"));

  // The tombstone is there: a fresh insert meets it, one with its CAS overwrites it.
  stagedOutcome again = stage("n", txnStagingWriteKind::InsertNew, in, 0, std::nullopt, 0);
  EXPECT_TRUE(base::Is(again.err, ErrDocumentExists)) << again.err.Message();
  // The refused insert changed nothing, so the CAS of the first one still matches.
  stagedOutcome over = stage("n", txnStagingWriteKind::InsertOverTombstone, in, *made.cas, std::nullopt, 0);
  ASSERT_FALSE(over.err) << over.err.Message();

  // Taking it back leaves a plain tombstone.
  stagedOutcome back = stage("n", txnStagingWriteKind::RemoveOwnInsert, in, *over.cas, std::nullopt, 0);
  ASSERT_FALSE(back.err) << back.err.Message();
  doc = stagedDoc("n");
  EXPECT_TRUE(doc["deleted"].get<bool>());
  // One delete of "txn" cleared the value and the checksum together. stage still built the
  // attribute text for this call, but RemoveOwnInsert does not use it.
  EXPECT_EQ(doc["xattrs"], stagedJson::object());
}

}  // namespace
}  // namespace quillon
