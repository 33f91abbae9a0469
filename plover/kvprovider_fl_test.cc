// The gRPC key-value provider's document operations against the farlight test server: requests
// are read back from the raw bytes the server received, so a field sent as zero and a field left
// out are told apart.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/collection_bulk.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/collection_ds_test_util.h"
#include "plover/fl_sim_test_util.h"
#include "plover/retry.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

namespace kvv1 = ::orvelle::kv::v1;
using namespace std::chrono_literals;

// Gives the full gRPC method path, so kvPath("Get") is "/orvelle.kv.v1.KvService/Get". The same
// string keys the server's scripts, its recorded calls and its awaits, so a test must use one
// method name for all three.
std::string kvPath(const std::string& method) { return "/orvelle.kv.v1.KvService/" + method; }

// gtest builds this fixture anew for each test, so a test has its own server, cluster and stored
// documents. coll_ is bound to bucket "b", scope "s" and collection "c", the names the request
// checks expect.
class KvFlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here returns from SetUp, and gtest then skips the test body but still runs
    // TearDown, which is why TearDown tests cluster_ for null.
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(sim_.ok());
    ASSERT_NE(cluster_ = connect(false), nullptr);
    coll_ = cluster_->Bucket("b")->Scope("s").Collection("c");
  }
  void TearDown() override {
    if (cluster_) {
      // Close returns an error value that is false when nothing went wrong, hence EXPECT_FALSE for
      // success. Calls such as Unlock and Do report in the same way.
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // Opens a further cluster on the same server. A function returning a value can't use ASSERT, so
  // a failed connect is recorded with EXPECT and null is returned, which the caller has to check.
  std::shared_ptr<Cluster> connect(bool compressionDisabled) {
    ClusterOptions opts = testing::simClusterOptions(certs_);
    // With these limits a value under 32 bytes goes out as it is. The compression test relies on
    // them: 20 bytes are sent plain, 10 KiB of one letter are sent compressed.
    opts.CompressionConfig = {.Disabled = compressionDisabled, .MinSize = 32, .MinRatio = 0.83};
    auto c = Connect(sim_.connStr(), opts);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  template <class Req>
  Req lastRequest(const std::string& method) {
    auto all = testing::receivedRequests<Req>(sim_, kvPath(method));
    EXPECT_FALSE(all.empty()) << method;
    return all.empty() ? Req{} : all.back();
  }

  // Reaches the provider below the Collection, so a test can call it directly with options of its
  // choice. The result is null when the bucket has no provider or one of another type, and callers
  // assert on that before using it.
  std::shared_ptr<kvProviderFl> provider() {
    auto p = cluster_->connectionMgr->getKvProvider("b");
    EXPECT_TRUE(p);
    return p ? std::dynamic_pointer_cast<kvProviderFl>(*p) : nullptr;
  }

  // Declaration order matters: certs_ has to exist before sim_, which is constructed from it, and
  // members are destroyed in reverse, so coll_ and cluster_ go before the server they talk to.
  toolshed::testutil::TestCerts certs_;
  testing::FarlightSimProcess sim_{certs_};
  std::shared_ptr<Cluster> cluster_;
  Collection coll_;
};

// Expiry per operation, CAS only when not zero (always for unlock), initial always.
TEST_F(KvFlTest, ExpiryCasAndInitialPresenceAsSent) {
  // secs is the expected wire field: a number means the field is present, even when it is 0, and
  // nullopt means it was left out.
  struct insertCase {
    base::Duration expiry;
    std::optional<uint32_t> secs;
  };
  int n = 0;
  // Durations are cut down to whole seconds and the field is sent for a nonzero duration even if
  // it then holds 0: 500ms gives 0, 1900ms gives 1. Only 0s leaves the field out of an insert.
  for (const insertCase& tc : std::vector<insertCase>{{500ms, 0}, {1900ms, 1}, {0s, std::nullopt}}) {
    InsertOptions o;
    o.Expiry = tc.expiry;
    // A new key for each case, because a second insert of the same key would fail with
    // ErrDocumentExists.
    const std::string key = "k" + std::to_string(n++);
    ASSERT_TRUE(coll_.Insert(key, 1, &o));
    auto req = lastRequest<kvv1::InsertRequest>("Insert");
    EXPECT_EQ(req.has_expiry_secs(), tc.secs.has_value()) << tc.expiry.count();
    if (tc.secs) {
      EXPECT_EQ(req.expiry_secs(), *tc.secs);
    }
    EXPECT_EQ(req.bucket_name(), "b");
    EXPECT_EQ(req.scope_name(), "s");
    EXPECT_EQ(req.collection_name(), "c");
    EXPECT_EQ(req.key(), key);
    EXPECT_FALSE(req.has_durability_level());
  }

  // Unlike an insert, an upsert without an expiry sends an explicit 0. PreserveExpiry turns that
  // around: the expiry is left out and the preserve flag is sent in its place.
  ASSERT_TRUE(coll_.Upsert("k", 1));
  auto up = lastRequest<kvv1::UpsertRequest>("Upsert");
  EXPECT_TRUE(up.has_expiry_secs());
  EXPECT_EQ(up.expiry_secs(), 0u);
  EXPECT_FALSE(up.has_preserve_expiry_on_existing());
  UpsertOptions keep;
  keep.PreserveExpiry = true;
  keep.DurabilityLevel = DurabilityLevelMajority;
  ASSERT_TRUE(coll_.Upsert("k", 1, &keep));
  up = lastRequest<kvv1::UpsertRequest>("Upsert");
  EXPECT_FALSE(up.has_expiry_secs());
  EXPECT_TRUE(up.has_preserve_expiry_on_existing() && up.preserve_expiry_on_existing());
  ASSERT_TRUE(up.has_durability_level());
  EXPECT_EQ(up.durability_level(), kvv1::DURABILITY_LEVEL_MAJORITY);

  // For a replace, keeping the expiry shows in the request as a missing expiry field, while the
  // default sends an explicit 0, as the second replace below checks.
  ReplaceOptions rep;
  rep.PreserveExpiry = true;
  auto replaced = coll_.Replace("k", 1, &rep);
  ASSERT_TRUE(replaced);
  auto r = lastRequest<kvv1::ReplaceRequest>("Replace");
  EXPECT_FALSE(r.has_expiry_secs());
  EXPECT_FALSE(r.has_cas());
  // Resetting all options turns PreserveExpiry off again; otherwise the expiry would still be
  // missing from the next request.
  rep = {};
  // The CAS of the replace just made is the document's current one, so this conditional replace
  // succeeds and the field can be compared with a known value.
  rep.Cas = replaced->Cas();
  ASSERT_TRUE(coll_.Replace("k", 1, &rep));
  r = lastRequest<kvv1::ReplaceRequest>("Replace");
  EXPECT_TRUE(r.has_expiry_secs());
  EXPECT_EQ(r.expiry_secs(), 0u);
  EXPECT_TRUE(r.has_cas());
  EXPECT_EQ(r.cas(), replaced->Cas());

  ASSERT_TRUE(coll_.Binary().Prepend("k", {'x'}));
  EXPECT_FALSE(lastRequest<kvv1::PrependRequest>("Prepend").has_cas());
  // Lock times are cut to whole seconds as well, so 2500ms is sent as 2.
  auto locked = coll_.GetAndLock("k", 2500ms);
  ASSERT_TRUE(locked);
  EXPECT_EQ(lastRequest<kvv1::GetAndLockRequest>("GetAndLock").lock_time(), 2u);
  // Unlocking takes the CAS that the lock returned. It also leaves the document free for the touch
  // and the remove that follow.
  ASSERT_FALSE(coll_.Unlock("k", locked->Cas()));
  EXPECT_EQ(lastRequest<kvv1::UnlockRequest>("Unlock").cas(), locked->Cas());

  // A touch to 0s sends the zero, where an insert leaves it out. Checking has_expiry_secs is what
  // tells the two apart, since expiry_secs() reads 0 for an absent field too.
  ASSERT_TRUE(coll_.Touch("k", 0s));
  auto touch = lastRequest<kvv1::TouchRequest>("Touch");
  EXPECT_TRUE(touch.has_expiry_secs());
  EXPECT_EQ(touch.expiry_secs(), 0u);
  ASSERT_TRUE(coll_.Remove("k"));
  EXPECT_FALSE(lastRequest<kvv1::RemoveRequest>("Remove").has_cas());

  // The counter's initial value is sent even when it is 0, but a zero expiry is left out, as for
  // an insert.
  IncrementOptions inc;
  inc.Delta = 3;
  ASSERT_TRUE(coll_.Binary().Increment("n", &inc));
  auto incReq = lastRequest<kvv1::IncrementRequest>("Increment");
  EXPECT_TRUE(incReq.has_initial());
  EXPECT_EQ(incReq.initial(), 0);
  EXPECT_EQ(incReq.delta(), 3u);
  EXPECT_FALSE(incReq.has_expiry_secs());
}

TEST_F(KvFlTest, CompressionBothWaysAndAppendUntouched) {
  // One repeated letter shrinks to far less than the 0.83 ratio, and 10 KiB is well over the 32
  // byte minimum, so the upsert has to choose the compressed field.
  const std::string longValue(10 * 1024, 'a');
  ASSERT_TRUE(coll_.Upsert("big", longValue));
  auto up = lastRequest<kvv1::UpsertRequest>("Upsert");
  ASSERT_TRUE(up.has_content_compressed());
  // This copy is replayed below as the server's answer, so the reads decode a block the client
  // itself produced.
  const std::string compressed = up.content_compressed();
  EXPECT_LT(compressed.size(), longValue.size());

  // Each entry of a script answers one call of the method, in order. Protobuf's JSON form carries
  // bytes as base64, hence the encoding. The flags of the upsert are sent back with the content so
  // that Content() can decode it below.
  ASSERT_TRUE(sim_.script(kvPath("Get"), {{{"messages", {{{"content_compressed", base::Base64Encode(compressed)},
                                                           {"content_flags", up.content_flags()}}}}}}));
  auto got = coll_.Get("big");
  ASSERT_TRUE(got) << got.error().Message();
  // contents holds the stored bytes after decompression, so the JSON quotes are still there;
  // Content() then decodes them into the plain string.
  EXPECT_EQ(got->contents, "\"" + longValue + "\"");
  std::string decoded;
  ASSERT_FALSE(got->Content(decoded));
  EXPECT_EQ(decoded, longValue);
  auto getReq = lastRequest<kvv1::GetRequest>("Get");
  ASSERT_TRUE(getReq.has_compression());
  EXPECT_EQ(getReq.compression(), kvv1::COMPRESSION_ENABLED_OPTIONAL);

  // 18 letters and 2 quotes stay under the 32 byte minimum, although the text itself would
  // compress.
  ASSERT_TRUE(coll_.Upsert("small", std::string(18, 'b')));  // 20 bytes once quoted
  EXPECT_TRUE(lastRequest<kvv1::UpsertRequest>("Upsert").has_content_uncompressed());

  ASSERT_TRUE(coll_.Binary().Append("big", {'x', 'y', 'z'}));
  // Appended bytes are joined to the stored value by the server, so they have to arrive exactly as
  // given, neither quoted as JSON nor compressed.
  auto app = lastRequest<kvv1::AppendRequest>("Append");
  EXPECT_EQ(app.content(), "xyz");
  EXPECT_FALSE(app.has_cas());

  // Compression off: nothing asked for, yet a compressed answer is still decoded.
  std::shared_ptr<Cluster> plain = connect(true);
  // This cluster talks to the same server, so lastRequest also sees its calls. TearDown closes
  // only cluster_, so this one is closed at the end of the test.
  ASSERT_NE(plain, nullptr);
  Collection pc = plain->Bucket("b")->Scope("s").Collection("c");
  ASSERT_TRUE(sim_.script(kvPath("GetAndTouch"), {{{"messages", {{{"content_compressed", base::Base64Encode(compressed)}}}}}}));
  // No flags were scripted for this answer, so only the raw contents are compared. Decompression
  // depends on which content field the response filled and not on the client's own setting.
  auto touched = pc.GetAndTouch("big", 3s);
  ASSERT_TRUE(touched) << touched.error().Message();
  EXPECT_EQ(touched->contents, "\"" + longValue + "\"");
  auto gt = lastRequest<kvv1::GetAndTouchRequest>("GetAndTouch");
  EXPECT_FALSE(gt.has_compression());
  EXPECT_EQ(gt.expiry_secs(), 3u);
  ASSERT_TRUE(pc.Upsert("big", longValue));
  EXPECT_TRUE(lastRequest<kvv1::UpsertRequest>("Upsert").has_content_uncompressed());

  // Bytes that are no Snappy block.
  ASSERT_TRUE(sim_.script(kvPath("Get"), {{{"messages", {{{"content_compressed", base::Base64Encode("\xff\xff\xff")}}}}}}));
  // Snappy starts a block with its length as a varint, and every 0xff byte says that another byte
  // follows, so the length never ends and decoding fails. The failure has to come back as the
  // call's error and not as an empty result.
  auto bad = pc.Get("big");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("failed to decode content"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(plain->Close());
}

TEST_F(KvFlTest, ResultsFromTheResponses) {
  // Protobuf's JSON form writes 64-bit integers as strings, hence "12", "-1" and "5", while the
  // 32-bit vbucket_id is a plain number.
  ASSERT_TRUE(sim_.script(kvPath("Decrement"),
                          {{{"messages", {{{"cas", "12"}, {"content", "-1"},
                                           {"mutation_token", {{"bucket_name", "b"}, {"vbucket_id", 70000},
                                                               {"vbucket_uuid", "5"}, {"seq_no", "6"}}}}}}}}));
  auto dec = coll_.Binary().Decrement("n");
  ASSERT_TRUE(dec) << dec.error().Message();
  // The content is signed on the wire and its bits are kept: -1 has all 64 bits set, which reads
  // as UINT64_MAX.
  EXPECT_EQ(dec->Content(), UINT64_MAX);
  EXPECT_EQ(dec->Cas(), 12u);
  ASSERT_TRUE(dec->MutationToken());
  // The wire's vbucket id is narrowed to 16 bits, so 70000 becomes 70000 - 65536 = 4464. The cast
  // applies the same narrowing to the expected value.
  EXPECT_EQ(*dec->MutationToken(), (MutationToken{static_cast<uint16_t>(70000), 5, 6, "b"}));

  // Two answers are queued, the first with an expiry and the second without, and the two Gets
  // below take them in that order.
  ASSERT_TRUE(sim_.script(kvPath("Get"), {{{"messages", {{{"content_uncompressed", base::Base64Encode("1")},
                                                           {"cas", "3"}, {"expiry", "2030-01-02T03:04:05Z"}}}}},
                                          {{"messages", {{{"content_uncompressed", base::Base64Encode("1")}}}}}}));
  auto got = coll_.Get("k");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ExpiryTime().Unix(), base::Time::Date(2030, 1, 2, 3, 4, 5).Unix());
  auto without = coll_.Get("k");
  ASSERT_TRUE(without);
  // Tests the optional itself, so an absent expiry is told apart from a time that happens to be
  // zero.
  EXPECT_FALSE(without->expiryTime.has_value());

  ASSERT_TRUE(sim_.script(kvPath("Exists"), {{{"messages", {{{"result", true}, {"cas", "8"}}}}}}));
  auto ex = coll_.Exists("k");
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->Exists());
  EXPECT_EQ(ex->Cas(), 8u);
  // A write answered without a token has none.
  ASSERT_TRUE(sim_.script(kvPath("Insert"), {{{"messages", {{{"cas", "5"}}}}}}));
  auto insert = coll_.Insert("k", 1);
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->Cas(), 5u);
  EXPECT_FALSE(insert->MutationToken());
}

// Do over the routing client's service client: the requests as the server got them, a locked
// answer failing its entry without a retry, and compressed content passed through.
TEST_F(KvFlTest, AMixedBulkBatch) {
  // The refusal is recognised by its detail: a FAILED_PRECONDITION status with a
  // PreconditionFailure violation of type LOCKED is expected to become ErrDocumentLocked.
  nlohmann::json locked = {{"status", {{"code", "FAILED_PRECONDITION"}, {"message", "locked"},
                                       {"details", {{{"@type", "google.rpc.PreconditionFailure"},
                                                     {"violations", {{{"type", "LOCKED"}}}}}}}}}};
  // json::array keeps the single answer a list. With plain braces around one json value, the
  // library may take them as a copy of that value instead of a list of one.
  ASSERT_TRUE(sim_.script(kvPath("Touch"), nlohmann::json::array({locked})));
  // "zz" is not compressed data at all. Since the bulk path hands compressed content on without
  // decoding it, the same two bytes must reach the result; a Get through the Collection would try
  // to decompress them.
  ASSERT_TRUE(sim_.script(kvPath("Get"), {{{"messages", {{{"content_compressed", base::Base64Encode("zz")},
                                                           {"cas", "9"}}}}}}));
  const int value = 3;
  // Do takes pointers and writes the outcome into each operation's own Result or Err, so these
  // objects have to outlive the call and are read afterwards.
  GetOp get;
  get.ID = "g";
  UpsertOp up;
  up.ID = "u";
  up.Value = value;
  up.Expiry = 500ms;
  TouchOp touch;
  touch.ID = "t";
  IncrementOp inc;
  inc.ID = "n";
  // The return value covers the batch as a whole and stays empty here although the touch fails; a
  // failed entry shows only in its own Err.
  ASSERT_FALSE(coll_.Do({&get, &up, &touch, &inc}));

  ASSERT_TRUE(get.Result) << get.Err.Message();
  EXPECT_EQ(get.Result->Cas(), 9u);
  EXPECT_EQ(get.Result->contents, "zz");
  EXPECT_FALSE(lastRequest<kvv1::GetRequest>("Get").has_compression());
  auto upserted = lastRequest<kvv1::UpsertRequest>("Upsert");
  EXPECT_EQ(upserted.content_uncompressed(), "3");
  // The bulk path cuts expiries in the same way as a single call: 500ms is sent as a present 0.
  EXPECT_TRUE(upserted.has_expiry_secs());
  EXPECT_EQ(upserted.expiry_secs(), 0u);
  EXPECT_TRUE(up.Result) << up.Err.Message();
  EXPECT_TRUE(base::Is(touch.Err, ErrDocumentLocked)) << touch.Err.Message();
  EXPECT_EQ(sim_.calls(kvPath("Touch")).size(), 1u);  // no retry
  auto counted = lastRequest<kvv1::IncrementRequest>("Increment");
  EXPECT_TRUE(counted.has_initial());
  EXPECT_EQ(counted.initial(), 0);
  EXPECT_TRUE(inc.Result) << inc.Err.Message();
}

TEST_F(KvFlTest, LockedOnceThenServed) {
  nlohmann::json locked = {{"status",
                            {{"code", "FAILED_PRECONDITION"},
                             {"message", "locked"},
                             {"details", {{{"@type", "google.rpc.PreconditionFailure"},
                                           {"violations", {{{"type", "LOCKED"}}}}}}}}}};
  // The first call is refused as locked and the second is served. With the default retry strategy
  // the caller sees only the second answer, so the CAS is 4 and the server has counted two calls.
  ASSERT_TRUE(sim_.script(kvPath("Touch"), {locked, {{"messages", {{{"cas", "4"}}}}}}));
  auto touched = coll_.Touch("k", 5s);
  ASSERT_TRUE(touched) << touched.error().Message();
  EXPECT_EQ(touched->Cas(), 4u);
  EXPECT_EQ(sim_.calls(kvPath("Touch")).size(), 2u);
}

TEST_F(KvFlTest, DeadlinesAreUnambiguousOnlyForReads) {
  // A hanging method keeps the call open without an answer, so the only way out for the client is
  // its own timeout.
  for (const char* m : {"Get", "Upsert"})
    ASSERT_TRUE(sim_.script(kvPath(m), {{{"hang", true}}}));
  GetOptions g;
  g.Timeout = 300ms;
  auto got = coll_.Get("k", &g);
  ASSERT_FALSE(got);
  // A read that ran out of time can't have changed anything, so its timeout is unambiguous. The
  // upsert below may have been applied before the deadline, so its timeout has to be ambiguous,
  // and a caller can't assume that nothing was written.
  EXPECT_TRUE(base::Is(got.error(), ErrUnambiguousTimeout)) << got.error().Message();
  UpsertOptions u;
  u.Timeout = 300ms;
  auto up = coll_.Upsert("k", 1, &u);
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), ErrAmbiguousTimeout)) << up.error().Message();
}

TEST_F(KvFlTest, RefusedBeforeAnythingIsSent) {
  // The calls go straight to the provider, so the refusals checked here are its own.
  auto p = provider();
  ASSERT_NE(p, nullptr);
  IncrementOptions inc;
  inc.Cas = 5;
  auto counted = p->Increment(coll_, "n", inc);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().Message(), "invalid arguments: cas is not supported for the increment operation");
  EXPECT_TRUE(base::Is(counted.error(), ErrInvalidArgument));
  DecrementOptions dec;
  dec.Cas = 5;
  EXPECT_EQ(p->Decrement(coll_, "n", dec).error().Message(),
            "invalid arguments: cas is not supported for the decrement operation");

  UpsertOptions bad;
  // 99 has no matching level in the protocol, so the provider must refuse it instead of sending a
  // request without the durability that was asked for.
  bad.DurabilityLevel = static_cast<DurabilityLevel>(99);
  EXPECT_TRUE(base::Is(p->Upsert(coll_, "k", 1, bad).error(), ErrInvalidArgument));

  EXPECT_TRUE(base::Is(p->LookupInAnyReplica(coll_, "k", {}, {}).error(), ErrFeatureNotAvailable));
  EXPECT_TRUE(base::Is(p->LookupInAllReplicas(coll_, "k", {}, {}).error(), ErrFeatureNotAvailable));
  // An empty call record for these methods shows that the errors above arose in the client and
  // were not answers from the server.
  for (const char* m : {"Increment", "Decrement", "Upsert"}) EXPECT_TRUE(sim_.calls(kvPath(m)).empty()) << m;
}

TEST_F(KvFlTest, LookupInSpecsFlagsAndParts) {
  // The status of one operation inside a successful response. Its code is numeric, 5 being gRPC's
  // NOT_FOUND, and the resource type "path" makes it ErrPathNotFound and not a missing document.
  nlohmann::json missing = {{"code", 5},
                            {"message", "no such path"},
                            {"details", {{{"@type", "type.googleapis.com/google.rpc.ResourceInfo"}, {"resource_type", "path"}}}}};
  // The first entry answers the three-part lookup and the second the lookup with the deleted flag
  // further down. Lookups refused in the client take no entry.
  ASSERT_TRUE(sim_.script(kvPath("LookupIn"),
                          {{{"messages", {{{"cas", "21"},
                                           {"specs", {{{"content", base::Base64Encode("{\"a\":1}")}},
                                                      {{"status", missing}},
                                                      {{"content", base::Base64Encode("2")}}}}}}}},
                           {{"messages", {{{"specs", {nlohmann::json::object()}}}}}}}));
  auto got = coll_.LookupIn("k", {GetSpec(""), CountSpec("a"), ExistsSpec("b", {.IsXattr = true})});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Cas(), 21u);
  ASSERT_EQ(got->contents.size(), 3u);
  EXPECT_EQ(got->contents[0].data, "{\"a\":1}");
  EXPECT_FALSE(got->contents[0].err);
  // A failed part leaves the call successful and its neighbours intact; only the result at its own
  // index carries the error.
  EXPECT_TRUE(base::Is(got->contents[1].err, ErrPathNotFound)) << got->contents[1].err.Message();
  EXPECT_EQ(got->contents[2].op, quillon::memd::SubDocOpExists);

  auto req = lastRequest<kvv1::LookupInRequest>("LookupIn");
  ASSERT_EQ(req.specs_size(), 3);
  EXPECT_EQ(req.specs(0).operation(), kvv1::LookupInRequest_Spec_Operation_OPERATION_GET);
  EXPECT_EQ(req.specs(0).path(), "");
  // A whole-document get, the one with an empty path, carries no flags, while lookups with a path
  // send xattr explicitly, even when it is false.
  EXPECT_FALSE(req.specs(0).has_flags());
  EXPECT_EQ(req.specs(1).operation(), kvv1::LookupInRequest_Spec_Operation_OPERATION_COUNT);
  ASSERT_TRUE(req.specs(1).has_flags() && req.specs(1).flags().has_xattr());
  EXPECT_FALSE(req.specs(1).flags().xattr());
  EXPECT_TRUE(req.specs(2).flags().xattr());
  ASSERT_TRUE(req.has_flags());
  EXPECT_FALSE(req.flags().has_access_deleted());

  LookupInOptions deleted;
  deleted.Internal.DocFlags = quillon::memd::SubdocDocFlagAccessDeleted;
  ASSERT_TRUE(coll_.LookupIn("k", {GetSpec("a")}, &deleted));
  req = lastRequest<kvv1::LookupInRequest>("LookupIn");
  EXPECT_TRUE(req.flags().has_access_deleted() && req.flags().access_deleted());

  // Refused before sending, and a reply with fewer results than operations.
  auto xattrDoc = coll_.LookupIn("k", {GetSpec("", {.IsXattr = true})});
  ASSERT_FALSE(xattrDoc);
  EXPECT_EQ(xattrDoc.error().Message(), "invalid arguments: invalid xattr fetch with no path");
  // The raw whole-document operation is refused when a caller builds the spec by hand; the
  // supported way to ask for it is GetSpec("").
  auto unknown = coll_.LookupIn("k", {LookupInSpec{quillon::memd::SubDocOpGetDoc, "a", false}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid arguments: unknown lookupin op");
  // Two lookups have been sent so far, the three-part one and the one for deleted documents, so
  // neither refusal above reached the server.
  EXPECT_EQ(sim_.calls(kvPath("LookupIn")).size(), 2u);
  ASSERT_TRUE(sim_.script(kvPath("LookupIn"), {{{"messages", {{{"specs", {nlohmann::json::object()}}}}}}}));
  // One result for two operations can't be matched up by index, so the whole call fails instead of
  // leaving the second part without an outcome.
  auto shortReply = coll_.LookupIn("k", {GetSpec("a"), GetSpec("b")});
  ASSERT_FALSE(shortReply);
  EXPECT_EQ(shortReply.error().Message(), "lookup_in response has 1 results for 2 operations");
}

TEST_F(KvFlTest, MutateInSemanticsExpiryAndRefusals) {
  ASSERT_TRUE(sim_.script(kvPath("MutateIn"), {{{"messages", {{{"cas", "3"}, {"specs", {{{"content", base::Base64Encode("5")}}, nlohmann::json::object()}}}}}}}));
  // The last argument marks the vector as several values, so the request holds its elements
  // without the brackets, "1,2,3", and the server appends three elements and not one nested array.
  auto got = coll_.MutateIn("k", {IncrementSpec("n", 1), ArrayAppendSpec("l", std::vector<int>{1, 2, 3}, {}, true)});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->contents.size(), 2u);
  EXPECT_EQ(got->contents[0].data, "5");
  // The second part of the answer is an empty object, so its content is unset and reads as an
  // empty result, which still keeps its place in the list.
  EXPECT_EQ(got->contents[1].data, "");
  auto req = lastRequest<kvv1::MutateInRequest>("MutateIn");
  // The defaults go out explicitly: replace semantics and an expiry of 0. Empty document flags and
  // a zero CAS are left out.
  ASSERT_TRUE(req.has_store_semantic());
  EXPECT_EQ(req.store_semantic(), kvv1::MutateInRequest_StoreSemantic_STORE_SEMANTIC_REPLACE);
  EXPECT_TRUE(req.has_expiry_secs());
  EXPECT_EQ(req.expiry_secs(), 0u);
  EXPECT_FALSE(req.has_flags());
  EXPECT_FALSE(req.has_cas());
  ASSERT_EQ(req.specs_size(), 2);
  EXPECT_EQ(req.specs(0).operation(), kvv1::MutateInRequest_Spec_Operation_OPERATION_COUNTER);
  EXPECT_EQ(req.specs(1).operation(), kvv1::MutateInRequest_Spec_Operation_OPERATION_ARRAY_APPEND);
  EXPECT_EQ(req.specs(1).content(), "1,2,3");
  // Both path flags are present even when they are false.
  ASSERT_TRUE(req.specs(1).flags().has_create_path() && req.specs(1).flags().has_xattr());
  EXPECT_FALSE(req.specs(1).flags().create_path());

  MutateInOptions o;
  o.Expiry = 10s;
  o.PreserveExpiry = true;
  auto p = provider();
  ASSERT_NE(p, nullptr);
  // With replace semantics a new expiry and a preserved one contradict each other, and the call is
  // refused.
  auto clash = p->MutateIn(coll_, "k", {UpsertSpec("a", 1)}, o);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(),
            "invalid arguments: cannot use preserve expiry with expiry for replace store semantics");
  // With upsert semantics the same pair of options is accepted, and preserving wins: the 10s never
  // appear in the request.
  o.StoreSemantic = StoreSemanticsUpsert;
  o.Internal.DocFlags = quillon::memd::SubdocDocFlagAccessDeleted;
  ASSERT_TRUE(sim_.script(kvPath("MutateIn"), {{{"messages", {{{"specs", {nlohmann::json::object()}}}}}}}));
  ASSERT_TRUE(p->MutateIn(coll_, "k", {UpsertSpec("a", 1, {.CreatePath = true})}, o));
  req = lastRequest<kvv1::MutateInRequest>("MutateIn");
  EXPECT_EQ(req.store_semantic(), kvv1::MutateInRequest_StoreSemantic_STORE_SEMANTIC_UPSERT);
  EXPECT_FALSE(req.has_expiry_secs());
  EXPECT_TRUE(req.has_flags() && req.flags().access_deleted());
  EXPECT_TRUE(req.specs(0).flags().create_path());
  // Counted before the refusals below and compared after them, so a request sent by one of the
  // three would show.
  const std::size_t sent = sim_.calls(kvPath("MutateIn")).size();

  auto macro = coll_.MutateIn("k", {UpsertSpec("x", MutationMacro{"\"${Mutation.CAS}\""}, {.IsXattr = true})});
  ASSERT_FALSE(macro);
  EXPECT_TRUE(base::Is(macro.error(), ErrFeatureNotAvailable));
  EXPECT_EQ(macro.error().Message(),
            "unsupported flag for  the orvelle2 protocol: macro expansion: feature is not available");
  auto unknown = coll_.MutateIn("k", {MutateInSpec{quillon::memd::SubDocOpGet, false, false, "a", {}, false}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid arguments: unknown mutatein op");
  auto blank = coll_.MutateIn("k", {InsertSpec("", 1)});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "invalid arguments: cannot specify a blank path with InsertSpec");
  EXPECT_EQ(sim_.calls(kvPath("MutateIn")).size(), sent);

  // An ABORTED status with the reason CAS_MISMATCH. For a mutate_in it becomes ErrDocumentExists
  // and must not also match ErrCasMismatch, whereas a plain replace with a stale CAS gives
  // ErrCasMismatch.
  nlohmann::json stale = {{"status",
                           {{"code", "ABORTED"},
                            {"message", "cas mismatch"},
                            {"details", {{{"@type", "google.rpc.ErrorInfo"}, {"reason", "CAS_MISMATCH"}}}}}}};
  ASSERT_TRUE(sim_.script(kvPath("MutateIn"), nlohmann::json::array({stale})));
  MutateInOptions withCas;
  withCas.Cas = 99;
  auto mismatch = coll_.MutateIn("k", {UpsertSpec("a", 1)}, &withCas);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(base::Is(mismatch.error(), ErrDocumentExists)) << mismatch.error().Message();
  EXPECT_FALSE(base::Is(mismatch.error(), ErrCasMismatch));
  EXPECT_EQ(lastRequest<kvv1::MutateInRequest>("MutateIn").cas(), 99u);
}

// Builds one message of a replica stream in protobuf's JSON form. Flags and CAS are the same in
// each copy, so tests tell copies apart by content and role.
nlohmann::json replicaCopy(bool isReplica, const std::string& content) {
  return {{"is_replica", isReplica}, {"content", base::Base64Encode(content)}, {"content_flags", 33554432}, {"cas", "7"}};
}

TEST_F(KvFlTest, ReplicaStreams) {
  // One entry for each of three calls: a stream of three copies that ends well, one that fails
  // after its first copy, and an empty object, a stream that ends without any copy.
  ASSERT_TRUE(sim_.script(kvPath("GetAllReplicas"),
                          {{{"messages", {replicaCopy(false, "1"), replicaCopy(true, "2"), replicaCopy(true, "3")}}},
                           {{"messages", {replicaCopy(true, "4")}}, {"status", {{"code", "INTERNAL"}, {"message", "gone"}}}},
                           nlohmann::json::object()}));
  auto all = coll_.GetAllReplicas("k");
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> seen;
  int active = 0;
  // Next returns nothing both at the end of the stream and after a failure, so the loop can't tell
  // which it was; only Close reports the error.
  while (auto r = all->Next()) {
    seen.push_back(r->contents);
    active += r->IsReplica() ? 0 : 1;
    EXPECT_EQ(r->Cas(), 7u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(active, 1);
  EXPECT_FALSE(all->Next());
  EXPECT_FALSE(all->Close());
  // A second Close is allowed and gives the same answer as the first, here none and below the
  // stream's error.
  EXPECT_FALSE(all->Close());
  EXPECT_EQ(lastRequest<kvv1::GetAllReplicasRequest>("GetAllReplicas").key(), "k");

  auto failing = coll_.GetAllReplicas("k");
  ASSERT_TRUE(failing);
  auto first = failing->Next();
  ASSERT_TRUE(first);
  // The copy received before the failure is still delivered; the error doesn't discard it.
  EXPECT_EQ(first->contents, "4");
  EXPECT_FALSE(failing->Next());
  base::Error closed = failing->Close();
  EXPECT_EQ(closed.Message(), "rpc error: code = Internal desc = gone");
  EXPECT_EQ(failing->Close().Message(), closed.Message());

  // No copy at all.
  auto any = coll_.GetAnyReplica("k");
  ASSERT_FALSE(any);
  EXPECT_TRUE(base::Is(any.error(), ErrDocumentUnretrievable)) << any.error().Message();
}

TEST_F(KvFlTest, CloseWhileNextWaitsCancelsTheStream) {
  ASSERT_TRUE(sim_.script(kvPath("GetAllReplicas"), nlohmann::json::array({{{"hang", true}}})));
  auto all = coll_.GetAllReplicas("k");
  ASSERT_TRUE(all) << all.error().Message();
  // launch::async forces a real thread. With the default policy Next could be deferred until
  // get(), and would then run only after Close, leaving nothing to interrupt.
  auto waiting = std::async(std::launch::async, [&] { return all->Next(); });
  // Waits until the server has the stream open, so that Close has a live call to cancel.
  ASSERT_TRUE(sim_.await(kvPath("GetAllReplicas"), {{"active", 1}}));
  // Cancelling the stream on the caller's own request is not an error, so Close returns none, and
  // the waiting Next comes back empty.
  EXPECT_FALSE(all->Close());
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(all->Next());
  // The server notices the cancellation in its own time. Without this wait the status below could
  // be read before the call has ended.
  ASSERT_TRUE(sim_.await(kvPath("GetAllReplicas"), {{"ended", 1}}));
  EXPECT_EQ(sim_.calls(kvPath("GetAllReplicas"))[0]["status"], "CANCELLED");
}

// Never retries, so that a locked document's answer reaches the caller at once.
class kvFlNoRetry final : public RetryStrategy {
 public:
  // A null action means no further attempt, for whatever reason the request failed.
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    return nullptr;
  }
};

// Reduces a result of any type to its error, empty on success, so that steps with different result
// types fit one table.
template <class R>
base::Error kvFlErrOf(const base::Result<R>& r) {
  return r ? base::Error() : r.error();
}

// Marks text as ready JSON, so it is stored as a document and not encoded again as a quoted
// string.
base::RawMessage kvFlJSON(std::string text) { return base::RawMessage{std::move(text)}; }

// Steps against the test server's store, in order: what each returns, nil or the error it is.
struct kvFlStep {
  const char* name;
  std::function<base::Error()> run;
  base::Error want;
};

// An empty want means that the step must succeed. Checks use EXPECT, so the run goes on after a
// failed step, and later steps that depend on it may then fail as well.
void kvFlRun(const std::vector<kvFlStep>& steps) {
  for (const kvFlStep& s : steps) {
    base::Error got = s.run();
    if (s.want) {
      EXPECT_TRUE(base::Is(got, s.want)) << s.name << ": " << got.Message();
    } else {
      EXPECT_FALSE(got) << s.name << ": " << got.Message();
    }
  }
}

// The document calls against the store: CAS, exists, locks, expiry, counters and the errors the
// server's answers map to.
TEST_F(KvFlTest, DocumentRoundTripsAgainstTheStore) {
  auto noRetry = std::make_shared<kvFlNoRetry>();
  // The steps share these two by reference: a step stores the CAS that later ones send. Their
  // order is therefore part of the test, and one can't be moved or dropped alone.
  uint64_t cas = 0;
  uint64_t lockCas = 0;
  kvFlRun({
      {"insert",
       [&] {
         auto r = coll_.Insert("d", 1);
         if (!r) return r.error();
         cas = r->Cas();
         return base::Error();
       },
       {}},
      {"insert again", [&] { return kvFlErrOf(coll_.Insert("d", 2)); }, ErrDocumentExists},
      {"replace with a stale cas",
       [&] {
         ReplaceOptions o;
         // One more than the current CAS stands for any value that doesn't match the document.
         o.Cas = cas + 1;
         return kvFlErrOf(coll_.Replace("d", 3, &o));
       },
       ErrCasMismatch},
      {"replace with its cas",
       [&] {
         ReplaceOptions o;
         o.Cas = cas;
         auto r = coll_.Replace("d", 4, &o);
         if (!r) return r.error();
         // A successful write gives the document a new CAS, so the shared value has to be updated
         // for the steps that follow.
         EXPECT_NE(r->Cas(), cas);
         cas = r->Cas();
         return base::Error();
       },
       {}},
      {"get",
       [&] {
         auto r = coll_.Get("d");
         if (!r) return r.error();
         int v = 0;
         EXPECT_FALSE(r->Content(v));
         EXPECT_EQ(v, 4);
         EXPECT_EQ(r->Cas(), cas);
         return base::Error();
       },
       {}},
      {"exists",
       [&] {
         auto r = coll_.Exists("d");
         if (!r) return r.error();
         EXPECT_TRUE(r->Exists());
         EXPECT_EQ(r->Cas(), cas);
         return base::Error();
       },
       {}},
      {"get and lock",
       [&] {
         auto r = coll_.GetAndLock("d", 20s);
         if (!r) return r.error();
         lockCas = r->Cas();
         return base::Error();
       },
       {}},
      {"upsert while locked",
       [&] {
         UpsertOptions o;
         // Under the default strategy a locked answer is tried again, so without this the step
         // would keep waiting on the 20s lock instead of returning the error.
         o.RetryStrategy = noRetry;
         return kvFlErrOf(coll_.Upsert("d", 5, &o));
       },
       ErrDocumentLocked},
      {"unlock with another cas", [&] { return coll_.Unlock("d", lockCas + 1); }, ErrCasMismatch},
      {"unlock", [&] { return coll_.Unlock("d", lockCas); }, {}},
      {"remove with the cas from before the lock",
       [&] {
         RemoveOptions o;
         // Taking the lock changed the document's CAS, so the value from before it is stale even
         // though the document was unlocked again and its content is the same.
         o.Cas = cas;
         return kvFlErrOf(coll_.Remove("d", &o));
       },
       ErrCasMismatch},
      {"remove", [&] { return kvFlErrOf(coll_.Remove("d")); }, {}},
      {"exists once removed",
       [&] {
         auto r = coll_.Exists("d");
         if (!r) return r.error();
         // Asking whether a missing document exists succeeds with false; Get on the same key is an
         // error.
         EXPECT_FALSE(r->Exists());
         return base::Error();
       },
       {}},
      {"get once removed", [&] { return kvFlErrOf(coll_.Get("d")); }, ErrDocumentNotFound},
      {"replace a missing one", [&] { return kvFlErrOf(coll_.Replace("d", 1)); }, ErrDocumentNotFound},
      {"touch a missing one", [&] { return kvFlErrOf(coll_.Touch("d", 1s)); }, ErrDocumentNotFound},
      {"append to a missing one", [&] { return kvFlErrOf(coll_.Binary().Append("d", {'x'})); }, ErrDocumentNotFound},
  });

  // Expiry read back, counters from their initial value, bytes added on either side.
  const int64_t before = base::Time::Now().Unix();
  ASSERT_TRUE(coll_.Upsert("e", 1));
  auto touched = coll_.GetAndTouch("e", 100s);
  ASSERT_TRUE(touched) << touched.error().Message();
  ASSERT_TRUE(touched->expiryTime.has_value());
  // The server sets the expiry at some moment between the two clock readings, so the result is
  // checked against a range: at least 100s after the first and at most 100s after the second.
  EXPECT_GE(touched->ExpiryTime().Unix(), before + 100);
  EXPECT_LE(touched->ExpiryTime().Unix(), base::Time::Now().Unix() + 100);
  struct counterCase {
    bool increment;
    uint64_t delta;
    int64_t initial;
    uint64_t want;
  };
  // The cases work on one counter in turn. The first finds none and stores the initial 10 without
  // adding its delta, the second gives 10 + 5 = 15 and ignores its initial, and the third stops at
  // 0 because 15 - 20 would be negative.
  for (const counterCase& tc : std::vector<counterCase>{{true, 1, 10, 10}, {true, 5, 0, 15}, {false, 20, 0, 0}}) {
    IncrementOptions inc;
    DecrementOptions dec;
    inc.Delta = dec.Delta = tc.delta;
    inc.Initial = dec.Initial = tc.initial;
    auto r = tc.increment ? coll_.Binary().Increment("n", &inc) : coll_.Binary().Decrement("n", &dec);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Content(), tc.want) << tc.delta;
  }
  ASSERT_TRUE(coll_.Upsert("t", std::string("b")));
  ASSERT_TRUE(coll_.Binary().Append("t", {'c'}));
  ASSERT_TRUE(coll_.Binary().Prepend("t", {'a'}));
  auto joined = coll_.Get("t");
  ASSERT_TRUE(joined);
  // The stored value is the quoted string, and the added bytes land outside the quotes, giving
  // a"b"c. That is no longer valid JSON, so the raw contents are compared.
  EXPECT_EQ(joined->contents, "a\"b\"c");
  IncrementOptions onText;
  onText.Delta = 1;
  EXPECT_TRUE(base::Is(kvFlErrOf(coll_.Binary().Increment("t", &onText)), ErrInvalidArgument));

  // A compressed answer of the store read back whole.
  ASSERT_EQ(sim_.control("POST", "/_sim/kv/settings", {{"compress", true}}).first, 200);
  const std::string longValue(4096, 'z');
  ASSERT_TRUE(coll_.Upsert("big", longValue));
  // Makes sure that the value was really sent compressed before the read back is judged.
  ASSERT_TRUE(lastRequest<kvv1::UpsertRequest>("Upsert").has_content_compressed());
  auto big = coll_.Get("big");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->contents, "\"" + longValue + "\"");
}

// One lookup of each kind against a stored JSON document, each with its own result or error.
TEST_F(KvFlTest, LookupInAgainstTheStore) {
  ASSERT_TRUE(coll_.Upsert("j", kvFlJSON(R"({"a":{"b":[1,2,3]},"s":"x"})")));
  // This write adds an extended attribute next to the document's body and changes its CAS, which
  // is why the lookup below is compared with the CAS from here.
  auto tagged = coll_.MutateIn("j", {UpsertSpec("meta.v", 1, {.CreatePath = true, .IsXattr = true})});
  ASSERT_TRUE(tagged) << tagged.error().Message();
  struct lookupCase {
    LookupInSpec op;
    std::string data;
    base::Error err;
    bool exists;
  };
  // Paths count from zero, so a.b[1] of [1,2,3] is 2. A missing name is ErrPathNotFound, but
  // stepping into the string s, or counting it, is ErrPathMismatch. An exists lookup on a missing
  // path is no error: its data is "false".
  const std::vector<lookupCase> cases = {
      {GetSpec(""), R"({"a":{"b":[1,2,3]},"s":"x"})", {}, true},
      {GetSpec("a.b[1]"), "2", {}, true},
      {CountSpec("a.b"), "3", {}, true},
      {ExistsSpec("s"), "true", {}, true},
      {ExistsSpec("nope"), "false", {}, false},
      {GetSpec("nope"), "", ErrPathNotFound, false},
      {GetSpec("s.t"), "", ErrPathMismatch, false},
      {CountSpec("s"), "", ErrPathMismatch, false},
      {GetSpec("meta.v", {.IsXattr = true}), "1", {}, true},
      {ExistsSpec("meta.w", {.IsXattr = true}), "false", {}, false},
  };
  std::vector<LookupInSpec> ops;
  for (const lookupCase& tc : cases) ops.push_back(tc.op);
  auto got = coll_.LookupIn("j", ops);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Cas(), tagged->Cas());
  ASSERT_EQ(got->contents.size(), cases.size());
  // The operations were built from the cases in order, so index i is the same lookup in both
  // lists.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const lookupCase& tc = cases[i];
    EXPECT_EQ(got->contents[i].data, tc.data) << tc.op.path;
    if (tc.err) {
      EXPECT_TRUE(base::Is(got->contents[i].err, tc.err)) << tc.op.path << ": " << got->contents[i].err.Message();
    } else {
      EXPECT_FALSE(got->contents[i].err) << tc.op.path << ": " << got->contents[i].err.Message();
    }
    EXPECT_EQ(got->Exists(i), tc.exists) << tc.op.path;
  }
  // A missing document fails the call as a whole, unlike a missing path, which fails only its own
  // part.
  auto missing = coll_.LookupIn("nope", {GetSpec("a")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrDocumentNotFound)) << missing.error().Message();
}

// One mutation of each kind in one call, then the failures that stop a mutation as a whole.
TEST_F(KvFlTest, MutateInAgainstTheStore) {
  ASSERT_TRUE(coll_.Upsert("m", kvFlJSON(R"({"n":1,"l":[2],"o":{}})")));
  // The mutations apply in order, each to the outcome of the last. n goes 1, 5, 3. l goes [2],
  // [2,3,4], [1,2,3,4], then [1,9,2,3,4] once 9 is put at index 1. o.x is inserted as y and
  // replaced by z, and p is created and removed again, so it is missing from the final document.
  auto done = coll_.MutateIn(
      "m", {IncrementSpec("n", 4), ArrayAppendSpec("l", std::vector<int>{3, 4}, {}, true), ArrayPrependSpec("l", 1),
            ArrayInsertSpec("l[1]", 9), ArrayAddUniqueSpec("u", 7, {.CreatePath = true}),
            InsertSpec("o.x", std::string("y")), UpsertSpec("p.q", true, {.CreatePath = true}),
            ReplaceSpec("o.x", std::string("z")), DecrementSpec("n", 2), RemoveSpec("p")});
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(done->contents.size(), 10u);
  // The counters return their new value at the time of their step, 1 + 4 = 5 and later 5 - 2 = 3,
  // while the array append returns nothing.
  EXPECT_EQ(done->contents[0].data, "5");
  EXPECT_EQ(done->contents[8].data, "3");
  EXPECT_EQ(done->contents[1].data, "");
  EXPECT_TRUE(done->MutationToken());
  auto doc = coll_.Get("m");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->contents, R"({"n":3,"l":[1,9,2,3,4],"o":{"x":"z"},"u":[7]})");

  struct failCase {
    const char* name;
    MutateInSpec op;
    base::Error want;
  };
  // Each entry fails against the document as left above. In the last, n is 3, and adding INT64_MAX
  // goes past the largest signed 64-bit value.
  const std::vector<failCase> failures = {
      {"insert over a path", InsertSpec("o.x", 1), ErrPathExists},
      {"replace a missing path", ReplaceSpec("nope", 1), ErrPathNotFound},
      {"remove a missing path", RemoveSpec("nope"), ErrPathNotFound},
      {"append to an object", ArrayAppendSpec("o", 1), ErrPathMismatch},
      {"add a value the array holds", ArrayAddUniqueSpec("l", 9), ErrPathExists},
      {"count past 64 bits", IncrementSpec("n", INT64_MAX), ErrNumberTooBig},
  };
  for (const failCase& tc : failures) {
    // The first mutation would succeed alone. Pairing it with a failing one shows that nothing is
    // kept when a later part fails.
    auto r = coll_.MutateIn("m", {UpsertSpec("first", 1), tc.op});
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), tc.want)) << tc.name << ": " << r.error().Message();
  }
  auto unchanged = coll_.Get("m");
  ASSERT_TRUE(unchanged);
  // Neither "first" nor a new CAS may show up: a failed mutation leaves the document as if it had
  // not been tried.
  EXPECT_EQ(unchanged->contents, doc->contents);
  EXPECT_EQ(unchanged->Cas(), doc->Cas());

  MutateInOptions insert;
  insert.StoreSemantic = StoreSemanticsInsert;
  MutateInOptions stale;
  stale.Cas = doc->Cas() + 1;
  MutateInOptions upsert;
  upsert.StoreSemantic = StoreSemanticsUpsert;
  // The last two steps depend on their order: the replace must find no document named "none"
  // before the upsert creates it.
  kvFlRun({
      {"insert semantics over a document",
       [&] { return kvFlErrOf(coll_.MutateIn("m", {UpsertSpec("a", 1)}, &insert)); }, ErrDocumentExists},
      {"a stale cas", [&] { return kvFlErrOf(coll_.MutateIn("m", {UpsertSpec("a", 1)}, &stale)); }, ErrDocumentExists},
      {"replace semantics without a document",
       [&] { return kvFlErrOf(coll_.MutateIn("none", {UpsertSpec("a", 1)})); }, ErrDocumentNotFound},
      {"upsert semantics creates it",
       [&] { return kvFlErrOf(coll_.MutateIn("none", {UpsertSpec("a", 1)}, &upsert)); }, {}},
  });
  auto created = coll_.Get("none");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->contents, R"({"a":1})");
}

// The store's active copy and its replicas, streamed; any replica is the first of them.
TEST_F(KvFlTest, ReplicaReadsAgainstTheStore) {
  ASSERT_EQ(sim_.control("POST", "/_sim/kv/settings", {{"replicas", 2}}).first, 200);
  ASSERT_TRUE(coll_.Upsert("r", std::string("v")));
  auto all = coll_.GetAllReplicas("r");
  ASSERT_TRUE(all) << all.error().Message();
  // Two replicas and the active copy make three messages, and the comparison below also fixes
  // their order, with the active copy first.
  std::vector<bool> replica;
  while (auto copy = all->Next()) {
    EXPECT_EQ(copy->contents, "\"v\"");
    replica.push_back(copy->IsReplica());
  }
  EXPECT_FALSE(all->Close());
  EXPECT_EQ(replica, (std::vector<bool>{false, true, true}));
  auto any = coll_.GetAnyReplica("r");
  ASSERT_TRUE(any) << any.error().Message();
  // The active copy comes first in the stream, so it is the one returned, although the call asks
  // for any replica.
  EXPECT_FALSE(any->IsReplica());
  auto none = coll_.GetAnyReplica("missing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrDocumentUnretrievable)) << none.error().Message();
}

// The data-structure documents over gRPC against the test server's store: the same edge cases as
// over the core client.
TEST_F(KvFlTest, ListAgainstTheStore) { testing::dsListEdgeCases(coll_); }
// Each of these runs on a fixture of its own, so the shared checks start with an empty collection
// and can use the same keys.
TEST_F(KvFlTest, QueueAgainstTheStore) { testing::dsQueueIsFirstInFirstOut(coll_); }
TEST_F(KvFlTest, SetAgainstTheStore) { testing::dsSetKeepsEachValueOnce(coll_); }
TEST_F(KvFlTest, MapAgainstTheStore) { testing::dsMapEdgeCases(coll_); }

}  // namespace
}  // namespace plover
