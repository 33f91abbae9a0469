/*
 * Checks the attribute code without a server, from input struct to JSON text, from text back to
 * structs, and from staging kind to document flags and operations. The encoding tests start from
 * txnAttrInput, change a few fields and pass the result through newTxnXattr and marshalTxnXattr.
 * Whole texts and whole operation lists are compared, so an extra member or a changed order fails
 * as well as a wrong value. The decoding test feeds literal texts, both well formed and malformed.
 */
#include "quillon/transactions/transactions_txnxattr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

// binary, userFlags and binaryXattr keep their defaults for the caller to set. The value is a view
// of a literal, so the returned struct stays valid.
txnXattrInput txnAttrInput(txnStagedOp op) {
  txnXattrInput in;
  in.op = op;
  in.transactionID = "t1";
  in.attemptID = "a1";
  in.operationID = "o1";
  in.atr = {.DocID = "_txn:atr-7-#1", .BucketName = "b", .CollectionName = "c", .ScopeName = "s"};
  in.value = R"({"v":1})";
  return in;
}

// Stops inside "id" on purpose: a case goes on with ,"op":"o1"} or, for a remove, closes the
// object at once.
constexpr std::string_view txnAttrHead = R"({"id":{"txn":"t1","atmpt":"a1")";
constexpr std::string_view txnAttrATR = R"("atr":{"id":"_txn:atr-7-#1","bkt":"b","coll":"c","scp":"s"})";
constexpr std::string_view txnAttrFC =
    R"("fc":{"CL_E":[{"e":"BS","b":"f"}],"G":[{"e":"BS","b":"f"}],"WW_I":[{"e":"BS","b":"f"}],)"
    R"("WW_IG":[{"e":"BS","b":"f"}]})";

TEST(TxnXattrTest, EachChangeWritesItsMembersInOrder) {
  // Copied into std::string because the expected texts are joined with +, which string_view does
  // not offer.
  const std::string head(txnAttrHead), atr(txnAttrATR), fc(txnAttrFC);
  struct Case {
    const char* name;
    txnStagedOp op;
    bool binary;
    uint32_t flags;
    bool binaryXattr;
    std::string want;
  };
  // Flags are hexadecimal in the input and decimal in the text: 0x02000000 is 33554432 and
  // 0x03000000 is 50331648. The remove and the replace without binary attributes get nonzero flags
  // to show that "aux" stays {} even so.
  const std::vector<Case> cases = {
      {"insert json", txnStagedOp::Insert, false, 0x02000000, false,
       head + R"(,"op":"o1"},)" + atr + R"(,"op":{"type":"insert","stgd":{"v":1}},"aux":{"uf":33554432}})"},
      {"insert zero flags", txnStagedOp::Insert, false, 0, true,
       head + R"(,"op":"o1"},)" + atr + R"(,"op":{"type":"insert","stgd":{"v":1}},"aux":{}})"},
      {"insert binary", txnStagedOp::Insert, true, 0x03000000, true,
       head + R"(,"op":"o1"},)" + atr + R"(,"op":{"type":"insert"},"aux":{"uf":50331648},)" + fc + "}"},
      {"replace without binary attributes", txnStagedOp::Replace, false, 0x02000000, false,
       head + R"(,"op":"o1"},)" + atr + R"(,"op":{"type":"replace","stgd":{"v":1}},"aux":{},"restore":{"exptime":0}})"},
      {"replace with binary attributes", txnStagedOp::Replace, false, 0x02000000, true,
       head + R"(,"op":"o1"},)" + atr +
           R"(,"op":{"type":"replace","stgd":{"v":1}},"aux":{"uf":33554432},"restore":{"exptime":0}})"},
      {"replace binary", txnStagedOp::Replace, true, 0x03000000, true,
       head + R"(,"op":"o1"},)" + atr + R"(,"op":{"type":"replace"},"aux":{"uf":50331648},"restore":{"exptime":0},)" +
           fc + "}"},
      {"remove", txnStagedOp::Remove, false, 0x02000000, true,
       head + "}," + atr + R"(,"op":{"type":"remove"},"aux":{},"restore":{"exptime":0}})"},
  };
  for (const Case& c : cases) {
    // All cases share the assertions below, so the name is what tells a failing one apart.
    SCOPED_TRACE(c.name);
    txnXattrInput in = txnAttrInput(c.op);
    in.binary = c.binary;
    in.userFlags = c.flags;
    in.binaryXattr = c.binaryXattr;
    base::Result<std::string> got = marshalTxnXattr(newTxnXattr(in));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TxnXattrTest, TheStagedValueKeepsTheCallersBytesAndMustBeOneJSONValue) {
  txnXattrInput in = txnAttrInput(txnStagedOp::Insert);
  // Made of things a re-encoding could change: outer spaces, a line break, the characters < and &,
  // and 1.50, which a number writer may shorten to 1.5.
  in.value = " {\"a\" : \"x<y&z\",\n \"n\": 1.50} ";
  base::Result<std::string> got = marshalTxnXattr(newTxnXattr(in));
  ASSERT_TRUE(got.has_value());
  // The text searched for starts with the space after the colon and ends with the one before the
  // brace, so the outer spaces are checked too.
  EXPECT_NE(got->find(R"("stgd": {"a" : "x<y&z",)" "\n" R"( "n": 1.50} })"), std::string::npos) << *got;

  // A value cut short, plain words, two values, and one value with a brace too many. A check that
  // stopped after the first value would accept the last two, and the spare brace would close "op"
  // early once pasted in.
  for (std::string_view bad : {"{\"a\":", "not json", "1 2", "{\"a\":1}}"}) {
    in.value = bad;
    base::Result<std::string> refused = marshalTxnXattr(newTxnXattr(in));
    ASSERT_FALSE(refused.has_value()) << bad;
    // Only the start is compared, as the parser's own error text follows it.
    EXPECT_TRUE(refused.error().Message().starts_with("staged value is not valid JSON")) << refused.error().Message();
  }
}

TEST(TxnXattrTest, ReadsBackWhatOtherClientsAndTheServerWrote) {
  // "new" inside "id" and "future" at the top are unknown members, which must not make decoding
  // fail.
  base::Result<jsonTxnXattr> x = decodeTxnXattr(
      R"({"id":{"txn":"t","atmpt":"a","op":"o","new":1},"atr":{"id":"k","bkt":"b","coll":"c","scp":"s"},)"
      R"("op":{"type":"replace","stgd":[1, 2],"crc32":"0x1a2b"},"aux":{"uf":50331648},)"
      R"("restore":{"CAS":"0x0000a1b2c3d4e5f6","exptime":1700000000,"revid":"12"},)"
      R"("fc":{"G":[{"e":"BS","b":"f"}]},"future":{"x":[]}})");
  ASSERT_TRUE(x.has_value()) << x.error().Message();
  EXPECT_EQ(x->ID, (jsonTxnXattrID{"t", "a", "o"}));
  EXPECT_EQ(x->ATR, (jsonTxnXattrATR{"k", "b", "c", "s"}));
  // The space after the comma is still there: the staged value is kept as text, not parsed into a
  // list.
  EXPECT_EQ(x->Operation.Staged.bytes, "[1, 2]");
  EXPECT_EQ(x->Operation.CRC32, "0x1a2b");
  EXPECT_EQ(x->Aux.UserFlags, 0x03000000u);
  ASSERT_TRUE(x->Restore.has_value());
  EXPECT_EQ(*x->Restore, (jsonTxnXattrRestore{"0x0000a1b2c3d4e5f6", 1700000000, "12"}));
  EXPECT_EQ(x->ForwardCompat.at("G").at(0).ProtocolExtension, "BS");

  // Empty "id", "atr" and "aux" objects are accepted, and a missing "restore" leaves the optional
  // unset rather than holding zeros.
  base::Result<jsonTxnXattr> insert = decodeTxnXattr(R"({"id":{},"atr":{},"op":{"type":"insert"},"aux":{}})");
  ASSERT_TRUE(insert.has_value());
  EXPECT_FALSE(insert->Restore.has_value());

  // Empty text, a cut object, a negative number for an unsigned field, a string where a number
  // belongs, and an array in place of the object. One bad inner member is enough to refuse the
  // whole attribute.
  for (std::string_view bad : {"", "{", R"({"aux":{"uf":-1}})", R"({"restore":{"exptime":"0"}})", "[]"})
    EXPECT_FALSE(decodeTxnXattr(bad).has_value()) << bad;

  base::Result<transactionDocMeta> meta = decodeTransactionDocMeta(
      R"({"CAS":"0x0000a1b2c3d4e5f6","vbucket_uuid":"0x1","exptime":0,"revid":"3","value_crc32c":"0xdeadbeef",)"
      R"("flags":33554432,"deleted":false})");
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(*meta, (transactionDocMeta{"0x0000a1b2c3d4e5f6", "3", 0, "0xdeadbeef", 0x02000000}));
  // 4294967296 is 2^32, one more than a uint32_t holds; it has to be refused, not wrapped to 0.
  EXPECT_FALSE(decodeTransactionDocMeta(R"({"flags":4294967296})").has_value());
}

// Plain, owning form of an operation, so that the expected tables can use bare numbers. The value
// is optional to keep an operation without one distinct from one with an empty value.
struct txnStagingOpText {
  int op;
  int flags;
  std::string path;
  std::optional<std::string> value;
  friend bool operator==(const txnStagingOpText&, const txnStagingOpText&) = default;
  // Lets googletest print readable operations when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const txnStagingOpText& o) {
    return os << o.op << " " << o.flags << " " << o.path << " " << o.value.value_or("<none>");
  }
};

TEST(TxnStagingWriteTest, DocumentFlagsAndOperationsOfEachWrite) {
  // Flags are sums: 4 marks an attribute path, 1 makes parents, 16 expands macros and 32 marks a
  // binary value, hence 5, 20 and 36. Operation 0xc7 adds, 0xc8 sets and 0xc9 deletes.
  const txnStagingOpText crc{0xc8, 20, "txn.op.crc32", "\"${Mutation.value_crc32c}\""};
  // Built with its length, as the value starts with a zero byte.
  const txnStagingOpText bin{0xc8, 36, "txn.op.bin", std::string("\x00\xff", 2)};
  const std::vector<txnStagingOpText> restore = {
      {0xc8, 20, "txn.restore.CAS", "\"${$document.CAS}\""},
      {0xc8, 20, "txn.restore.exptime", "\"${$document.exptime}\""},
      {0xc8, 20, "txn.restore.revid", "\"${$document.revid}\""}};
  struct Case {
    const char* name;
    txnStagingWriteKind kind;
    bool binary;
    int docFlags;
    std::vector<txnStagingOpText> ops;
  };
  // Document flags add up as well: 4 reaches deleted documents, 8 creates as deleted and 2 adds,
  // so a fresh insert has 14 and one over a tombstone 12. Both removes are given a binary value to
  // show that it is ignored.
  const std::vector<Case> cases = {
      {"insert", txnStagingWriteKind::InsertNew, false, 14, {{0xc7, 5, "txn", "J"}, crc}},
      {"insert binary", txnStagingWriteKind::InsertNew, true, 14, {{0xc7, 5, "txn", "J"}, crc, bin}},
      {"insert over tombstone", txnStagingWriteKind::InsertOverTombstone, true, 12, {{0xc8, 5, "txn", "J"}, crc, bin}},
      {"replace", txnStagingWriteKind::Replace, false, 4, {{0xc8, 5, "txn", "J"}, crc, restore[0], restore[1], restore[2]}},
      {"replace binary", txnStagingWriteKind::Replace, true, 4,
       {{0xc8, 5, "txn", "J"}, crc, restore[0], restore[1], restore[2], bin}},
      {"remove", txnStagingWriteKind::Remove, true, 4, {{0xc8, 5, "txn", "J"}, crc, restore[0], restore[1], restore[2]}},
      {"remove own insert", txnStagingWriteKind::RemoveOwnInsert, true, 4, {{0xc9, 4, "txn", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "J" is not JSON, which is fine here: the text is passed on without being parsed.
    txnStagingWrite w =
        newTxnStagingWrite(c.kind, "J", c.binary ? std::optional<std::string_view>(*bin.value) : std::nullopt);
    EXPECT_EQ(static_cast<int>(w.docFlags), c.docFlags);
    std::vector<txnStagingOpText> got;
    for (const SubDocOp& op : w.ops)
      got.push_back({op.Op, op.Flags, op.Path, op.Value ? std::optional<std::string>(op.Value->str()) : std::nullopt});
    EXPECT_EQ(got, c.ops);
  }
}

}  // namespace
}  // namespace quillon
