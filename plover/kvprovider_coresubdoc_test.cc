// The core provider's sub-document operations over a fake agent that records the core SubDocOps:
// the lookup and mutation translations, their answers and error mappings, the store semantics and
// the value encoder.
#include "plover/kvprovider_coresubdoc.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kv_core_fake_test_util.h"
#include "plover/kvprovider_core.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using Mode = testutil::fakeKvAgent::Mode;
using testutil::kvError;
namespace memd = quillon::memd;

// Drives LookupIn, MutateIn and Get of the core provider against a scripted fake agent, and checks
// both the operations the agent received and the result, error or spans handed back. A test
// usually scripts an answer, makes the call, then reads the last recorded options. The agent,
// provider and spans belong to the fixture, so recorded calls and spans pile up within one test
// and some checks depend on that order. The encoder table at the end needs no agent and calls the
// two encoding functions directly.
struct subdocFixture : ::testing::Test, testutil::fakeCoreProvider {
  Collection c = testutil::testCollection();

  // Matches on the span's own name and its parent's, so a span without a parent is not counted.
  // With ("lookup_in", "get") it counts lookups started under a get and leaves out one the test
  // called directly.
  int spansNamed(const std::string& name, const std::string& parent) const {
    int n = 0;
    for (const auto& s : spans->spans)
      if (s->name == name && s->parent && s->parent->name == parent) ++n;
    return n;
  }
};

// The error defaults to an empty one, so part("3") is a path that succeeded and part("",
// ErrPathNotFound) a path that failed inside a lookup that itself succeeded.
quillon::SubDocResult part(std::string_view value, base::Error err = {}) {
  return {std::move(err), memd::Bytes::Copy(value)};
}

TEST_F(subdocFixture, LookupTranslatesSpecsAndKeepsTheCallersOpcodes) {
  quillon::LookupInResult answer;
  answer.Cas = 42;
  // The parts line up by index with pathOps below. Index 1 is an exists whose path is missing,
  // index 2 an exists that succeeds, index 4 an exists failing for another reason, and index 5 a
  // get whose path is missing, so the same error is seen on both kinds of operation.
  answer.Ops = {part("{\"a\":1}"), part("", quillon::ErrPathNotFound), part(""), part("3"),
                part("", quillon::ErrPathMismatch), part("", quillon::ErrPathNotFound)};
  agent->Script(Mode::kAnswer, answer);
  LookupInOptions opts;
  opts.Internal.DocFlags = memd::SubdocDocFlagAccessDeleted;
  opts.Internal.User = "dave";
  std::vector<LookupInSpec> pathOps = {{memd::SubDocOpGet, "", false},     {memd::SubDocOpExists, "x", true},
                                     {memd::SubDocOpExists, "a", false}, {memd::SubDocOpGetCount, "arr", false},
                                     {memd::SubDocOpExists, "b", false}, {memd::SubDocOpGet, "gone", false}};
  auto got = kv.LookupIn(c, "k", pathOps, opts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Cas(), 42u);

  auto sent = agent->Last<quillon::LookupInOptions>();
  EXPECT_EQ(sent.Key.view(), "k");
  EXPECT_EQ(sent.Flags, memd::SubdocDocFlagAccessDeleted);
  EXPECT_EQ(sent.ReplicaIdx, 0);
  EXPECT_EQ(sent.ServerGroup, "");
  EXPECT_EQ(sent.Common.User, "dave");
  ASSERT_EQ(sent.Ops.size(), pathOps.size());
  // A get with a blank path goes out under the whole-document opcode; the agent sees a different
  // opcode from the one the caller gave.
  EXPECT_EQ(sent.Ops[0].Op, memd::SubDocOpGetDoc);
  EXPECT_EQ(sent.Ops[0].Path, "");
  EXPECT_EQ(sent.Ops[1].Flags, memd::SubdocFlagXattrPath);
  EXPECT_EQ(sent.Ops[2].Flags, memd::SubdocFlagNone);
  for (const auto& op : sent.Ops) EXPECT_FALSE(op.Value.has_value());

  const auto& parts = got->contents;
  ASSERT_EQ(parts.size(), pathOps.size());
  // The results carry the caller's opcodes, not the sent ones: parts[0].op is SubDocOpGet although
  // SubDocOpGetDoc was sent.
  for (std::size_t i = 0; i < pathOps.size(); ++i) EXPECT_EQ(parts[i].op, pathOps[i].op) << i;
  EXPECT_EQ(parts[0].data, "{\"a\":1}");
  // For an exists, path-not-found is an answer and no failure: the data becomes "false" and the
  // error is cleared. The success at index 2 has no data from the agent and becomes "true".
  EXPECT_EQ(parts[1].data, "false");
  EXPECT_FALSE(parts[1].err);
  EXPECT_EQ(parts[2].data, "true");
  EXPECT_EQ(parts[3].data, "3");
  // An exists part with any other error keeps it and has no data; other parts keep theirs.
  EXPECT_TRUE(base::Is(parts[4].err, ErrPathMismatch)) << parts[4].err.Message();
  EXPECT_EQ(parts[4].data, "");
  EXPECT_TRUE(base::Is(parts[5].err, ErrPathNotFound));
  // Index 5 is a get, so its path-not-found error stays in place, and Exists still answers false
  // for it.
  EXPECT_FALSE(got->Exists(5));
  EXPECT_TRUE(got->Exists(2));
  ASSERT_FALSE(spans->spans.empty());
  EXPECT_EQ(spans->spans.at(0)->name, "lookup_in");
  EXPECT_TRUE(spans->spans.at(0)->ended);
}

TEST_F(subdocFixture, LookupRefusalsAndRequestErrors) {
  struct Case {
    LookupInSpec pathOp;
    std::string want;
  } cases[] = {
      {{memd::SubDocOpGet, "", true}, "invalid xattr fetch with no path"},
      {{memd::SubDocOpDictSet, "", true}, "invalid xattr set with no path"},
  };
  // The bad operation stands second, behind a valid one, so a refusal has to stop the whole lookup
  // and not just drop one path.
  for (const auto& tc : cases) {
    auto got = kv.LookupIn(c, "k", {GetSpec("a"), tc.pathOp}, LookupInOptions{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
  }
  EXPECT_TRUE(agent->Calls().empty());

  // A whole-document write through a lookup is sent for the agent to refuse.
  agent->Script(Mode::kRefuse, {}, quillon::ErrInvalidArgument);
  auto refused = kv.LookupIn(c, "k", {{memd::SubDocOpDictSet, "", false}}, LookupInOptions{});
  ASSERT_FALSE(refused.has_value());
  // Compared directly with the agent's error, unlike the failures below, which are unpacked from a
  // KeyValueError.
  EXPECT_EQ(refused.error(), quillon::ErrInvalidArgument);
  EXPECT_EQ(agent->Last<quillon::LookupInOptions>().Ops.at(0).Op, memd::SubDocOpSetDoc);

  // A failure answered with a key-value status arrives wrapped: the record names the document, and
  // its InnerError is plover's ErrInvalidArgument in place of the core's bad-combination error.
  agent->Script(Mode::kFail, {}, kvError(quillon::ErrMemdSubDocBadCombo, memd::StatusSubDocBadCombo));
  auto bad = kv.LookupIn(c, "k", {GetSpec("a")}, LookupInOptions{});
  ASSERT_FALSE(bad.has_value());
  const auto* rec = bad.error().Payload<KeyValueError>();
  ASSERT_NE(rec, nullptr) << bad.error().Message();
  EXPECT_EQ(rec->InnerError, ErrInvalidArgument);
  EXPECT_EQ(rec->DocumentID, "k");

  agent->Script(Mode::kFail, {}, kvError(quillon::ErrDocumentNotFound, memd::StatusKeyNotFound));
  EXPECT_TRUE(base::Is(kv.LookupIn(c, "k", {GetSpec("a")}, LookupInOptions{}).error(), ErrDocumentNotFound));
}

TEST_F(subdocFixture, StoreSemantics) {
  // flag is read only in rows with an empty err, so the refused rows leave it as {}. The last row
  // uses 7, which is none of the named semantics, to reach the final refusal.
  struct Case {
    StoreSemantics semantics;
    base::Duration expiry;
    bool preserve;
    memd::SubdocDocFlag flag;
    std::string err;
  } cases[] = {
      {StoreSemanticsReplace, 10s, true, {}, "invalid arguments: cannot use preserve expiry with expiry for replace store semantics"},
      {StoreSemanticsReplace, 0s, true, memd::SubdocDocFlagNone, ""},
      {StoreSemanticsReplace, 10s, false, memd::SubdocDocFlagNone, ""},
      {StoreSemanticsUpsert, 10s, true, memd::SubdocDocFlagMkDoc, ""},
      {StoreSemanticsInsert, 0s, true, {}, "invalid arguments: cannot use preserve ttl with insert store semantics"},
      {StoreSemanticsInsert, 10s, false, memd::SubdocDocFlagAddDoc, ""},
      {static_cast<StoreSemantics>(7), 0s, false, {}, "invalid arguments: invalid StoreSemantics value provided"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.semantics));
    // Accepted rows add calls to the same agent, so a refused row must compare with the count
    // taken here; an empty call list would hold only until the first accepted row.
    std::size_t before = agent->Calls().size();
    MutateInOptions opts;
    opts.StoreSemantic = tc.semantics;
    opts.Expiry = tc.expiry;
    opts.PreserveExpiry = tc.preserve;
    // Set in every row so that the flag check below shows the store flag being combined with the
    // caller's document flags, not replacing them.
    opts.Internal.DocFlags = memd::SubdocDocFlagAccessDeleted;
    auto got = kv.MutateIn(c, "k", {UpsertSpec("a", 1)}, opts);
    if (!tc.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), tc.err);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidArgument));
      EXPECT_EQ(agent->Calls().size(), before);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto sent = agent->Last<quillon::MutateInOptions>();
    EXPECT_EQ(sent.Flags, memd::SubdocDocFlagAccessDeleted | tc.flag);
    EXPECT_EQ(sent.PreserveExpiry, tc.preserve);
    // The expiry is sent in whole seconds: 10s gives 10 and 0s gives 0, also when PreserveExpiry
    // is set.
    EXPECT_EQ(sent.Expiry, tc.expiry == 10s ? 10u : 0u);
  }
}

TEST_F(subdocFixture, MutationTranslation) {
  quillon::MutateInResult answer;
  answer.Cas = 9;
  answer.MutationToken = {3, 5, 8};
  // Three parts answer six operations here, and the result keeps exactly those three. The gRPC
  // converter flMutateInResultOf, by contrast, refuses such a reply.
  answer.Ops = {part(""), part(""), part("7")};
  agent->Script(Mode::kAnswer, answer);
  MutateInOptions opts;
  opts.Cas = 77;
  opts.DurabilityLevel = DurabilityLevelMajority;
  // Paired by index with want below, so an entry added or moved here needs the same change there.
  std::vector<MutateInSpec> pathOps = {
      RemoveSpec(""),
      ReplaceSpec("", std::map<std::string, int>{{"a", 1}}),
      IncrementSpec("n", 2, {.CreatePath = true}),
      ArrayAppendSpec("arr", std::vector<int>{1, 2, 3}, {.CreatePath = true, .IsXattr = true}, true),
      UpsertSpec("m", MutationMacro{"\"${Mutation.CAS}\""}, {.CreatePath = true}),
      MutateInSpec{memd::SubDocOpArrayPushLast, false, false, "arr", {}, false},
  };
  auto got = kv.MutateIn(c, "k", pathOps, opts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Cas(), 9u);
  // The agent's token has three numbers; the fourth field is added by the provider on the way
  // back.
  EXPECT_EQ(got->MutationToken(), (MutationToken{3, 5, 8, "b"}));
  ASSERT_EQ(got->contents.size(), 3u);
  EXPECT_EQ(got->contents[2].data, "7");

  auto sent = agent->Last<quillon::MutateInOptions>();
  EXPECT_EQ(sent.Cas, 77u);
  EXPECT_EQ(sent.DurabilityLevel, memd::DurabilityLevelMajority);
  // The options give only the level, so the timeout that goes with it is supplied on the way down.
  EXPECT_EQ(sent.DurabilityLevelTimeout, 2250ms);
  // The flags join the path options with those of the encoder. CreatePath alone is 0x01; with
  // IsXattr it is 0x05, so the attribute bit is 0x04. The macro row is the encoder's 0x14 with
  // CreatePath's 0x01 added, giving 0x15, although its spec did not ask for an attribute path.
  struct Want {
    memd::SubDocOpType op;
    uint8_t flags;
    std::string value;
  } want[] = {
      {memd::SubDocOpDeleteDoc, 0, ""},
      {memd::SubDocOpSetDoc, 0, "{\"a\":1}"},
      {memd::SubDocOpCounter, 0x01, "2"},
      {memd::SubDocOpArrayPushLast, 0x05, "1,2,3"},
      {memd::SubDocOpDictSet, 0x15, "\"${Mutation.CAS}\""},
      {memd::SubDocOpArrayPushLast, 0, "null"},
  };
  ASSERT_EQ(sent.Ops.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent.Ops[i].Op, want[i].op);
    EXPECT_EQ(sent.Ops[i].Flags, want[i].flags);
    EXPECT_EQ(sent.Ops[i].Path, pathOps[i].path);
    // An operation sent without a value compares as empty bytes, so the delete row passes whether
    // the value is absent or empty.
    EXPECT_EQ(sent.Ops[i].Value.value_or(memd::Bytes{}).view(), want[i].value);
  }
  // One encoding span per path operation, each a child of the operation's and ended.
  EXPECT_EQ(spansNamed("request_encoding", "mutate_in"), static_cast<int>(pathOps.size()));
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
}

TEST_F(subdocFixture, MutationRefusalsAndErrors) {
  struct Case {
    MutateInSpec pathOp;
    std::string want;
  } cases[] = {
      {InsertSpec("", 1), "invalid arguments: cannot specify a blank path with InsertSpec"},
      {UpsertSpec("", 1), "invalid arguments: cannot specify a blank path with UpsertSpec"},
      {ArrayAppendSpec("arr", 5, {}, true), "invalid arguments: not a JSON array"},
  };
  // As with the lookups, a valid upsert comes first, so one bad operation must keep the entire
  // mutation from being sent.
  for (const auto& tc : cases) {
    auto got = kv.MutateIn(c, "k", {UpsertSpec("a", 1), tc.pathOp}, MutateInOptions{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
  }
  EXPECT_TRUE(agent->Calls().empty());

  // Each row gives the core error and status the agent fails with and the plover error expected
  // inside the record. A CAS mismatch on a mutation is reported as ErrDocumentExists.
  struct Mapped {
    base::Error core;
    memd::StatusCode status;
    base::Error want;
  } mapped[] = {
      {quillon::ErrCasMismatch, memd::StatusKeyExists, ErrDocumentExists},
      {quillon::ErrMemdSubDocBadCombo, memd::StatusSubDocBadCombo, ErrInvalidArgument},
      {quillon::ErrDocumentNotFound, memd::StatusKeyNotFound, ErrDocumentNotFound},
  };
  for (const auto& tc : mapped) {
    agent->Script(Mode::kFail, {}, kvError(tc.core, tc.status));
    auto got = kv.MutateIn(c, "k", {UpsertSpec("a", 1)}, MutateInOptions{});
    ASSERT_FALSE(got.has_value());
    const auto* rec = got.error().Payload<KeyValueError>();
    ASSERT_NE(rec, nullptr) << got.error().Message();
    EXPECT_EQ(rec->InnerError, tc.want) << got.error().Message();
  }

  // Observe-based durability runs after the write: one replica cannot meet ReplicateTo 2.
  agent->replicas = 1;
  quillon::MutateInResult written;
  written.Cas = 4;
  written.MutationToken = {3, 5, 8};
  agent->Script(Mode::kAnswer, written);
  MutateInOptions durable;
  durable.ReplicateTo = 2;
  auto got = kv.MutateIn(c, "k", {UpsertSpec("a", 1)}, durable);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrDurabilityImpossible)) << got.error().Message();
  // The write itself took place, so the durability error carries its result and the caller can
  // still recover the new CAS, here 4.
  const MutateInResult* kept = resultOfUndurableWrite<MutateInResult>(got.error());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Cas(), 4u);
}

TEST_F(subdocFixture, ProjectedGetIsOneLookupUnderTheGetSpan) {
  quillon::LookupInResult answer;
  answer.Cas = 5;
  // In the order the operations are sent: the expiry first, then one part for each projected path,
  // so 1 belongs to b and the object to a.x.
  answer.Ops = {part("-3"), part("1"), part("{\"c\":2}")};
  agent->Script(Mode::kAnswer, answer);
  GetOptions opts;
  opts.WithExpiry = true;
  opts.Project = {"b", "a.x"};
  auto got = kv.Get(c, "k", opts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto sent = agent->Last<quillon::LookupInOptions>();
  ASSERT_EQ(sent.Ops.size(), 3u);
  EXPECT_EQ(sent.Ops[0].Path, "$document.exptime");
  EXPECT_EQ(sent.Ops[0].Flags, memd::SubdocFlagXattrPath);
  EXPECT_EQ(sent.Ops[1].Path, "b");
  EXPECT_EQ(sent.Ops[2].Path, "a.x");
  // The projected parts are put together into one document: a.x becomes an object nested under a.
  // The keys come out as a then b although the projection named b first.
  EXPECT_EQ(got->contents, "{\"a\":{\"x\":{\"c\":2}},\"b\":1}");
  EXPECT_EQ(got->Cas(), 5u);
  EXPECT_EQ(got->flags, 0u) << "no flags entry with a projection";
  ASSERT_TRUE(got->expiryTime.has_value()) << "a past expiry reads as the zero time, still present";
  EXPECT_TRUE(got->expiryTime->IsZero());
  EXPECT_EQ(spansNamed("lookup_in", "get"), 1);

  // The expiry alone: expiry, flags, the whole document.
  answer.Ops = {part("1700000000"), part("33554432"), part("{\"z\":1}")};
  agent->Script(Mode::kAnswer, answer);
  GetOptions expiry;
  expiry.WithExpiry = true;
  auto whole = kv.Get(c, "k", expiry);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  sent = agent->Last<quillon::LookupInOptions>();
  ASSERT_EQ(sent.Ops.size(), 3u);
  EXPECT_EQ(sent.Ops[1].Path, "$document.flags");
  EXPECT_EQ(sent.Ops[2].Op, memd::SubDocOpGetDoc);
  EXPECT_EQ(whole->contents, "{\"z\":1}");
  // The flags part arrives as decimal text and is parsed, 33554432 being the value of kJSONFlags;
  // likewise the expiry text is read as Unix seconds.
  EXPECT_EQ(whole->flags, kJSONFlags);
  EXPECT_EQ(whole->ExpiryTime().Unix(), 1700000000);

  // A lookup error comes back as it is; a part that is not a number fails the read.
  agent->Script(Mode::kFail, {}, kvError(quillon::ErrDocumentNotFound, memd::StatusKeyNotFound));
  EXPECT_TRUE(base::Is(kv.Get(c, "k", expiry).error(), ErrDocumentNotFound));
  // The expiry part is a JSON string where a number is needed, so the whole read fails even though
  // the flags and the document are good.
  answer.Ops = {part("\"soon\""), part("1"), part("{}")};
  agent->Script(Mode::kAnswer, answer);
  EXPECT_FALSE(kv.Get(c, "k", expiry).has_value());
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
}

TEST(JsonMarshalMutateSpecTest, Table) {
  const std::vector<int> list{1, 2, 3};
  const base::RawMessage raw{"{\"x\": [1, 2]}"};
  // A macro inside a DynamicValue must be found as well. Its row also asks for a multi-value list,
  // which shows that the macro is recognised before the value is treated as a list.
  const DynamicValue held(MutationMacro{"\"${Mutation.seqno}\""});
  // The views borrow, so every value outlives the table.
  const MutationMacro macro{"\"${Mutation.CAS}\""};
  const std::string text = "hi";
  // flags holds only what the value itself calls for, so every row without a macro expects 0. The
  // raw row keeps the space after its colon and comma, which shows the text is passed on and not
  // formatted again. In the rows without a value, the delete and counter operations give no bytes
  // and the others "null".
  struct Case {
    const char* name;
    memd::SubDocOpType op;
    Value value;
    bool multi;
    std::string bytes;
    uint8_t flags;
  } cases[] = {
      {"macro", memd::SubDocOpDictSet, macro, false, "\"${Mutation.CAS}\"", 0x14},
      {"held macro", memd::SubDocOpDictAdd, held, true, "\"${Mutation.seqno}\"", 0x14},
      {"multi", memd::SubDocOpArrayPushFirst, list, true, "1,2,3", 0},
      {"list", memd::SubDocOpArrayPushFirst, list, false, "[1,2,3]", 0},
      {"raw", memd::SubDocOpDictSet, raw, false, "{\"x\": [1, 2]}", 0},
      {"text", memd::SubDocOpReplace, text, false, "\"hi\"", 0},
      {"none set", memd::SubDocOpSetDoc, Value(), false, "null", 0},
      {"none add unique", memd::SubDocOpArrayAddUnique, Value(), false, "null", 0},
      {"none insert", memd::SubDocOpArrayInsert, Value(), false, "null", 0},
      {"none delete", memd::SubDocOpDelete, Value(), false, "", 0},
      {"none counter", memd::SubDocOpCounter, Value(), false, "", 0},
      {"none delete doc", memd::SubDocOpDeleteDoc, Value(), false, "", 0},
  };
  for (const auto& tc : cases) {
    auto got = jsonMarshalMutateSpec(tc.op, false, false, "p", tc.value, tc.multi);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(got->bytes, tc.bytes) << tc.name;
    EXPECT_EQ(got->flags, tc.flags) << tc.name;
  }

  const std::vector<int> empty;
  const int number = 5;
  const std::string bracket = "[a";
  const std::map<std::string, int> object;
  // The string "[a" begins with a bracket as text, but its JSON begins with a quote, so it is
  // refused like the number and the object. The check is therefore on the JSON form.
  for (const Value& v : {Value(number), Value(bracket), Value(object)}) {
    auto got = jsonMarshalMultiArray(v);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "invalid arguments: not a JSON array");
  }
  // An empty list is valid: its JSON is "[]", which leaves nothing once the brackets are taken
  // off.
  EXPECT_EQ(jsonMarshalMultiArray(empty).value(), "");
}

}  // namespace
}  // namespace plover
