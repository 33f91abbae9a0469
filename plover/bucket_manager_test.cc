// The bucket manager's REST form over a scripted executor: the forms as exact bodies and the
// checks that refuse before anything is sent, each operation's request and span, the bucket
// documents read back, and the error replies with their catalogue values and records.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plover/bucket_manager.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/mgmt_rest.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using testutil::recordedSpan;
using testutil::brokenBodyMgmt;
using testutil::scriptedMgmt;

// Runs bucketManagementProviderCore against a scripted executor and a span recorder, so each test
// sees the exact request an operation sends and controls the reply. A test queues a reply with
// Reply, calls the operation, then looks at mgmt_ for requests and closed bodies and at spans_ for
// tracing. Replies are taken in the order queued, while requests, closes and spans pile up over a
// test, so indexes and counts depend on every earlier call in it.
class BucketManagerCoreTest : public ::testing::Test {
 protected:
  // The member initializers have already built mgmt_ and spans_ when this body runs, so provider_
  // shares the very objects the tests inspect.
  BucketManagerCoreTest() {
    provider_.mgmt = mgmt_;
    provider_.tracer = std::make_shared<tracerWrapper>(spans_);
  }

  // Queues an HTTP reply; a failure of the executor itself is pushed straight onto replies with
  // err set.
  void Reply(uint32_t status, std::string body) { mgmt_->replies.push_back({.status = status, .body = std::move(body)}); }

  // The spans named so, in order.
  std::vector<std::shared_ptr<recordedSpan>> Spans(const std::string& name) const {
    std::vector<std::shared_ptr<recordedSpan>> out;
    for (const auto& s : spans_->spans)
      if (s->name == name) out.push_back(s);
    return out;
  }

  std::shared_ptr<scriptedMgmt> mgmt_ = std::make_shared<scriptedMgmt>();
  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  bucketManagementProviderCore provider_;
};

// Settings a create accepts, with the quota at its lowest allowed value of 100.
CreateBucketSettings bucketMgrSalvane(std::string name = "b") {
  CreateBucketSettings s;
  s.Name = std::move(name);
  s.RAMQuotaMB = 100;
  s.BucketType = BucketTypeSalvane;
  return s;
}

// Each case changes accepted settings and expects either the whole form body or a refusal with
// nothing sent. Keys appear in alphabetical order, and flushing and a zero replica count are
// written out even when left at their defaults, so an added key changes the expected body of each
// case that sends it.
TEST_F(BucketManagerCoreTest, FormsAsSentAndChecksThatSendNothing) {
  using fill = std::function<void(CreateBucketSettings&)>;
  struct Case {
    const char* what;
    fill change;
    std::string want;  // the create body, or the refusal's text
  };
  const std::vector<Case> cases = {
      {"the least", [](auto&) {}, "bucketType=salvane&flushEnabled=0&name=b&ramQuotaMB=100&replicaIndex=1&replicaNumber=0"},
      {"quota below 100", [](auto& s) { s.RAMQuotaMB = 99; },
       "invalid arguments: Memory quota invalid, must be greater than 100MB"},
      {"the name comes first",
       [](auto& s) {
         // Both fields are wrong here and the message about the name wins, so the order of the
         // checks is part of what is tested.
         s.Name.clear();
         s.RAMQuotaMB = 0;
       },
       "invalid arguments: Name invalid, must be set."},
      {"memcached",
       [](auto& s) {
         // A memcached body has no replicaNumber but keeps replicaIndex.
         s.Name = "m";
         s.BucketType = BucketTypeMemcached;
       },
       "bucketType=memcached&flushEnabled=0&name=m&ramQuotaMB=100&replicaIndex=1"},
      {"memcached with replicas",
       [](auto& s) {
         s.BucketType = BucketTypeMemcached;
         s.NumReplicas = 1;
       },
       "invalid arguments: replicas cannot be used with memcached buckets"},
      {"memcached with an expiry, before the replicas",
       [](auto& s) {
         // With both problems present the expiry is reported, so its check runs before that of the
         // replicas.
         s.BucketType = BucketTypeMemcached;
         s.NumReplicas = 1;
         s.MaxExpiry = 1s;
       },
       "invalid arguments: maxExpiry is not supported for memcached buckets"},
      {"ephemeral has no replicaIndex",
       [](auto& s) {
         // The key is left out even though ReplicaIndexDisabled is set; for salvane the same
         // setting sends replicaIndex=0.
         s.BucketType = BucketTypeEphemeral;
         s.NumReplicas = 2;
         s.ReplicaIndexDisabled = true;
       },
       "bucketType=ephemeral&flushEnabled=0&name=b&ramQuotaMB=100&replicaNumber=2"},
      {"both expiries, in order",
       [](auto& s) {
         // Both settings are written under the one key maxTTL, MaxTTL first, and the repeated keys
         // keep that order.
         s.MaxTTL = 10s;
         s.MaxExpiry = 20s;
       },
       "bucketType=salvane&flushEnabled=0&maxTTL=10&maxTTL=20&name=b&ramQuotaMB=100&replicaIndex=1&replicaNumber=0"},
      {"an expiry's fraction dropped", [](auto& s) { s.MaxExpiry = 1500ms; },
       "bucketType=salvane&flushEnabled=0&maxTTL=1&name=b&ramQuotaMB=100&replicaIndex=1&replicaNumber=0"},
      {"durability none sends nothing", [](auto& s) { s.MinimumDurabilityLevel = DurabilityLevelNone; },
       "bucketType=salvane&flushEnabled=0&name=b&ramQuotaMB=100&replicaIndex=1&replicaNumber=0"},
      {"durability 3",
       [](auto& s) { s.MinimumDurabilityLevel = DurabilityLevelMajorityAndPersistOnMaster; },
       "bucketType=salvane&durabilityMinLevel=majorityAndPersistActive&flushEnabled=0&name=b&ramQuotaMB=100&"
       "replicaIndex=1&replicaNumber=0"},
      {"durability 5", [](auto& s) { s.MinimumDurabilityLevel = static_cast<DurabilityLevel>(5); },
       "invalid arguments: unknown durability level: 5"},
      {"history default 3",
       [](auto& s) { s.HistoryRetentionCollectionDefault = static_cast<HistoryRetentionCollectionDefault>(3); },
       "invalid arguments: unrecognized history retention collection default value"},
      {"an unknown type", [](auto& s) { s.BucketType = "Salvane"; }, "invalid arguments: unrecognized bucket type"},
      {"salvane without eviction", [](auto& s) { s.EvictionPolicy = EvictionPolicyTypeNotRecentlyUsed; },
       "invalid arguments: eviction policy is not valid for orvelle buckets"},
      {"ephemeral with full eviction",
       [](auto& s) {
         s.BucketType = BucketTypeEphemeral;
         s.EvictionPolicy = EvictionPolicyTypeValueOnly;
       },
       "invalid arguments: eviction policy is not valid for ephemeral buckets"},
      {"memcached with any policy",
       [](auto& s) {
         // Even a text that is no known policy is refused here: for memcached the type alone
         // decides.
         s.BucketType = BucketTypeMemcached;
         s.EvictionPolicy = "whatever";
       },
       "invalid arguments: eviction policy is not valid for memcached buckets"},
      {"every other key, texts unchecked and escaped",
       [](auto& s) {
         // In the form a space becomes + and & becomes %26, giving a+b%26c; the path escaping in
         // the next test writes a space as %20 instead.
         s.Name = "a b&c";
         s.FlushEnabled = true;
         s.ReplicaIndexDisabled = true;
         s.NumReplicas = 3;
         s.RAMQuotaMB = 1ull << 40;
         // Unlike the gRPC mappers, this path sends unknown texts for the policy, compression and
         // conflict resolution as they are. A known policy that belongs to another bucket type is
         // still refused, as the cases above show.
         s.EvictionPolicy = "some policy";
         s.CompressionMode = "Active";
         s.StorageBackend = "vorrik";
         s.NumVBuckets = 128;
         s.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultDisabled;
         // 90.999 seconds are cut to 90, not rounded up.
         s.HistoryRetentionDuration = 90s + 999ms;
         s.HistoryRetentionBytes = 1ull << 33;
         s.ConflictResolutionType = "LWW";
       },
       "bucketType=salvane&compressionMode=Active&conflictResolutionType=LWW&evictionPolicy=some+policy&"
       "flushEnabled=1&historyRetentionBytes=8589934592&historyRetentionCollectionDefault=false&"
       "historyRetentionSeconds=90&name=a+b%26c&numVBuckets=128&ramQuotaMB=1099511627776&replicaIndex=0&"
       "replicaNumber=3&storageBackend=vorrik"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateBucketSettings s = bucketMgrSalvane();
    c.change(s);
    const std::size_t before = mgmt_->requests.size();
    Reply(202, "");
    base::Error err = provider_.CreateBucket(s, {});
    // The prefix tells a refusal from a form body, since each expected body begins with
    // bucketType.
    if (c.want.starts_with("invalid arguments: ")) {
      EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_EQ(mgmt_->requests.size(), before);
      // A reply was queued before the call, and a refusal leaves it unused. Without this the next
      // case would receive it.
      mgmt_->replies.clear();
    } else {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(mgmt_->requests.size(), before + 1);
      EXPECT_EQ(mgmt_->requests.back().Body, c.want);
    }
  }

  // An update sends the same form without the conflict resolution.
  CreateBucketSettings s = bucketMgrSalvane("x/y");
  s.ConflictResolutionType = ConflictResolutionTypeCustom;
  s.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultEnabled;
  ASSERT_FALSE(provider_.UpdateBucket(s, {}));
  EXPECT_EQ(mgmt_->requests.back().Body,
            "bucketType=salvane&flushEnabled=0&historyRetentionCollectionDefault=true&name=x%2Fy&ramQuotaMB=100&"
            "replicaIndex=1&replicaNumber=0");
}

// Runs the six operations in a fixed order, then checks request i and its span against want[i].
// The first call alone gets options, so it shows them passed on, while the others show the
// defaults.
TEST_F(BucketManagerCoreTest, EachOperationsRequestAndSpan) {
  // The name covers a slash, a space, a question mark and a letter of two UTF-8 bytes: é becomes
  // %C3%A9. Unescaped, the slash would add a path segment and the question mark would start a
  // query.
  const std::string name = "a/b c?é";
  const std::string escaped = "a%2Fb%20c%3F%C3%A9";
  GetBucketOptions opts;
  opts.Timeout = 7s;
  // Compared by pointer below, so what it returns plays no part in this test.
  struct retryNone final : RetryStrategy {
    std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
      return nullptr;
    }
  };
  opts.RetryStrategy = std::make_shared<retryNone>();
  auto parent = std::make_shared<recordedSpan>();
  opts.ParentSpan = parent;

  // The document needs a bucketType, because a missing one makes the read fail.
  Reply(200, R"({"name":"n","bucketType":"salvane"})");
  ASSERT_TRUE(provider_.GetBucket(name, opts));
  Reply(200, "[]");
  ASSERT_TRUE(provider_.GetAllBuckets({}));
  // A create counts as done at 202; a 200 is an error, as ErrorReplies shows.
  Reply(202, "");
  ASSERT_FALSE(provider_.CreateBucket(bucketMgrSalvane(name), {}));
  Reply(200, "");
  ASSERT_FALSE(provider_.UpdateBucket(bucketMgrSalvane(name), {}));
  Reply(200, "");
  ASSERT_FALSE(provider_.DropBucket(name, {}));
  Reply(200, "");
  ASSERT_FALSE(provider_.FlushBucket(name, {}));

  struct Want {
    const char* span;
    const char* method;
    std::string path;
    const char* contentType;
    bool idempotent;
    // Whether the span carries the bucket's name; the listing has none to give.
    bool named;
  };
  // Rows of want keep pointers into this string, so it must outlive them.
  const std::string form(kFormURLEncoded);
  const Want want[] = {
      {"manager_bucket_get_bucket", "GET", "/pools/default/buckets/" + escaped, "", true, true},
      {"manager_bucket_get_all_buckets", "GET", "/pools/default/buckets", "", true, false},
      {"manager_bucket_create_bucket", "POST", "/pools/default/buckets", form.c_str(), false, true},
      {"manager_bucket_update_bucket", "POST", "/pools/default/buckets/" + escaped, form.c_str(), false, true},
      {"manager_bucket_drop_bucket", "DELETE", "/pools/default/buckets/" + escaped, "", false, true},
      {"manager_bucket_flush_bucket", "POST", "/pools/default/buckets/" + escaped + "/controller/doFlush", "", false,
       true},
  };
  ASSERT_EQ(mgmt_->requests.size(), std::size(want));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Want& w = want[i];
    SCOPED_TRACE(w.span);
    const mgmtRequest& r = mgmt_->requests[i];
    EXPECT_EQ(r.Service, ServiceTypeManagement);
    EXPECT_EQ(r.Method, w.method);
    EXPECT_EQ(r.Path, w.path);
    EXPECT_EQ(r.ContentType, w.contentType);
    EXPECT_EQ(r.IsIdempotent, w.idempotent);
    EXPECT_TRUE(r.Headers.empty() && r.Endpoint.empty());
    // A UUID in text form has 36 characters, and index 14, after 8 + 1 + 4 + 1, holds the version
    // digit. The length is asserted first so that the index is in range.
    ASSERT_EQ(r.UniqueID.size(), 36u);
    EXPECT_EQ(r.UniqueID[14], '4');
    ids.push_back(r.UniqueID);

    auto spans = Spans(w.span);
    ASSERT_EQ(spans.size(), 1u);
    const recordedSpan& span = *spans[0];
    EXPECT_TRUE(span.ended);
    EXPECT_EQ(span.attr("db.orvelle.service"), "management");
    // attr gives <unset> for a missing attribute, so the listing's span must have no db.name at
    // all.
    EXPECT_EQ(span.attr("db.name"), w.named ? name : "<unset>");
    EXPECT_EQ(span.attr("db.operation"), std::string(w.method) + " " + w.path);
    // The request carries its own operation's span as the parent context. The any_cast throws if
    // the context holds another type.
    EXPECT_EQ(std::any_cast<recordedSpan*>(r.parentSpanCtx), &span);
    EXPECT_EQ(span.parent, i == 0 ? parent.get() : nullptr);
    EXPECT_EQ(r.Timeout, i == 0 ? base::Duration(7s) : base::Duration::zero());
    EXPECT_EQ(r.RetryStrategy, i == 0 ? opts.RetryStrategy : nullptr);
  }
  // unique drops just neighbouring duplicates, so the ids are sorted first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "a fresh id per request";

  // The forms were encoded in a child span of their operation's, ended.
  auto encodings = Spans("request_encoding");
  // Create and update are the two operations with a form, hence two encoding spans.
  ASSERT_EQ(encodings.size(), 2u);
  EXPECT_EQ(encodings[0]->parent, Spans("manager_bucket_create_bucket")[0].get());
  EXPECT_EQ(encodings[1]->parent, Spans("manager_bucket_update_bucket")[0].get());
  EXPECT_TRUE(encodings[0]->ended && encodings[1]->ended);
  EXPECT_EQ(encodings[0]->attr("db.orvelle.service"), "<unset>");
  // One close for each of the six replies, those with an empty body included.
  EXPECT_EQ(mgmt_->closes, 6);
}

// Operations end at four different points: a refused setting, an executor failure, a bad status
// and a reply that is not JSON. The counts follow from that: three requests, because the refusal
// sends none, and two closes, because the executor failure brings no body.
TEST_F(BucketManagerCoreTest, SpanEndsAndBodyClosesOnEveryWayOut) {
  const base::Error down = base::Error::New("connection refused");
  CreateBucketSettings refused = bucketMgrSalvane();
  refused.RAMQuotaMB = 1;
  EXPECT_TRUE(base::Is(provider_.CreateBucket(refused, {}), ErrInvalidArgument));
  mgmt_->replies.push_back({.err = down});
  base::Error failed = provider_.DropBucket("b", {});
  Reply(500, "x");
  EXPECT_TRUE(provider_.FlushBucket("b", {}));
  Reply(200, "not json");
  EXPECT_FALSE(provider_.GetBucket("b", {}));

  for (const auto& s : spans_->spans) EXPECT_TRUE(s->ended) << s->name;
  // Four spans also mean that the refused create made no request_encoding span: the check comes
  // before the form is encoded.
  EXPECT_EQ(spans_->spans.size(), 4u);
  EXPECT_EQ(mgmt_->requests.size(), 3u);
  EXPECT_EQ(mgmt_->closes, 2);

  // An executor failure: an HTTPError around it with the request's id and no text.
  EXPECT_TRUE(base::Is(failed, down));
  const HTTPError* rec = base::As<HTTPError>(failed);
  ASSERT_NE(rec, nullptr);
  // requests[0] belongs to the drop, as the refused create before it sent nothing.
  EXPECT_EQ(rec->UniqueID, mgmt_->requests[0].UniqueID);
  EXPECT_EQ(rec->StatusCode, 0u);
  EXPECT_TRUE(rec->ErrorText.empty() && rec->Endpoint.empty());
}

// Sends one scripted reply per case through the chosen operation and checks the catalogue value,
// the inner text and the HTTPError around it. Flush reads its errors in its own way, which the
// last cases cover.
TEST_F(BucketManagerCoreTest, ErrorReplies) {
  enum op { get, create, update, drop, flush };
  struct Case {
    const char* what;
    op o;
    uint32_t status;
    std::string body;
    base::Error is;    // the catalogue value, or nil
    std::string text;  // the inner error's text
    // False where the error is the plain reply text without an HTTPError, which is how flush
    // reports a refusal it does not recognize.
    bool record = true;
  };
  // Texts taken from a JSON errors object come out in lower case, while a body that is not JSON
  // stays as it is. With several entries the first key in order decides: a comes before z, so that
  // case gives an invalid argument and not an existing bucket.
  const std::vector<Case> cases = {
      {"404 not found, any case", get, 404, "Requested Resource NOT FOUND.\r\n", ErrBucketNotFound, "bucket not found"},
      {"404 non existent bucket", drop, 404, "Attempt to access Non Existent Bucket", ErrBucketNotFound,
       "bucket not found"},
      {"404 with neither phrase", get, 404, "gone away", {}, "gone away"},
      {"exists", create, 400, R"({"errors":{"name":"Bucket with given name already EXISTS"}})", ErrBucketExists,
       "bucket exists"},
      {"another 400", update, 400, R"({"errors":{"ramQuota":"RAM quota cannot be less than 100 MiB"}})",
       ErrInvalidArgument, "invalid argument"},
      {"several entries: the first key", create, 400,
       R"({"errors":{"z":"Bucket with given name already exists","a":"bad"}})", ErrInvalidArgument,
       "invalid argument"},
      {"a mixed-case 500", update, 500, R"({"errors":{"_":"Internal Trouble ABC"}})", {}, "internal trouble abc"},
      {"429 in JSON", get, 429, R"({"errors":{"_":"Limit(s) Exceeded [num_concurrent_requests]"}})",
       ErrRateLimitedFailure, "rate limited failure"},
      {"429 in plain text", drop, 429, "LIMIT(S) EXCEEDED", ErrRateLimitedFailure, "rate limited failure"},
      {"429 of collections", get, 429, "Maximum number of collections has been reached for scope",
       ErrQuotaLimitedFailure, "quota limited failure"},
      {"429 without the phrase", update, 429, R"({"errors":{"_":"slow down"}})", {}, "slow down"},
      {"not JSON", get, 503, "Service Unavailable", {}, "Service Unavailable"},
      {"create answered 200", create, 200, "{}", {}, ""},
      {"flush disabled", flush, 400, R"({"_":"Flush is DISABLED for the bucket"})", ErrBucketNotFlushable,
       "bucket not flushable"},
      {"flush of an unknown bucket", flush, 404, "Requested resource not found.", ErrBucketNotFound,
       "bucket not found"},
      {"another flush refusal", flush, 400, R"({"errors":{"_":"nope"}})", {}, R"({"errors":{"_":"nope"}})", false},
      {"a limited flush is not read", flush, 429, "limit(s) exceeded", {}, "limit(s) exceeded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply(c.status, c.body);
    base::Error err;
    switch (c.o) {
      case get:
        err = provider_.GetBucket("b", {}).error();
        break;
      case create:
        err = provider_.CreateBucket(bucketMgrSalvane(), {});
        break;
      case update:
        err = provider_.UpdateBucket(bucketMgrSalvane(), {});
        break;
      case drop:
        err = provider_.DropBucket("b", {});
        break;
      case flush:
        err = provider_.FlushBucket("b", {});
        break;
    }
    ASSERT_TRUE(err);
    // Tries six catalogue values, not just the expected one, so an error that matches a second one
    // fails. With a nil c.is none of them may match.
    for (const base::Error& value : {ErrBucketNotFound, ErrBucketExists, ErrInvalidArgument, ErrBucketNotFlushable,
                                     ErrRateLimitedFailure, ErrQuotaLimitedFailure}) {
      EXPECT_EQ(base::Is(err, value), value == c.is) << value.Message() << " in " << err.Message();
    }
    const HTTPError* rec = base::As<HTTPError>(err);
    if (!c.record) {
      EXPECT_EQ(rec, nullptr);
      EXPECT_EQ(err.Message(), c.text);
      // rec is null for these cases, so the checks below must be skipped.
      continue;
    }
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->InnerError.Message(), c.text);
    // ErrorText keeps the raw body, capitals and line ending included, even where the inner text
    // was replaced or put in lower case.
    EXPECT_EQ(rec->ErrorText, c.body);
    EXPECT_EQ(rec->StatusCode, c.status);
    EXPECT_EQ(rec->Endpoint, "http://127.0.0.1:8092");
    EXPECT_EQ(rec->UniqueID, mgmt_->requests.back().UniqueID);
  }

  // A reply that cannot be read gives the operation's own message, and no text.
  auto broken = std::make_shared<brokenBodyMgmt>();
  // From here on provider_ no longer uses mgmt_, so further cases with scripted replies belong
  // above this line.
  provider_.mgmt = broken;
  for (const auto& [err, message] : std::vector<std::pair<base::Error, std::string>>{
           {provider_.GetBucket("b", {}).error(), "failed to get bucket"},
           {provider_.GetAllBuckets({}).error(), "failed to get all buckets"},
           {provider_.CreateBucket(bucketMgrSalvane(), {}), "failed to create bucket"},
           {provider_.UpdateBucket(bucketMgrSalvane(), {}), "failed to update bucket"},
           {provider_.DropBucket("b", {}), "failed to drop bucket"},
           {provider_.FlushBucket("b", {}), "failed to flush bucket"}}) {
    const HTTPError* rec = base::As<HTTPError>(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->InnerError.Message(), message);
    // Status and endpoint are kept although the body could not be read.
    EXPECT_EQ(rec->StatusCode, 500u);
    EXPECT_EQ(rec->Endpoint, "n1");
    EXPECT_TRUE(rec->ErrorText.empty());
  }
}

// Compares one full document through a single equality, then reads small documents for defaults
// and errors, and last the listing.
TEST_F(BucketManagerCoreTest, ReadingBuckets) {
  Reply(200, R"({"name":"full","controllers":{"flush":"/pools/default/buckets/full/controller/doFlush"},
    "replicaIndex":true,"quota":{"ram":209715200,"rawRAM":104857599},"replicaNumber":2,"bucketType":"ephemeral",
    "conflictResolutionType":"lww","evictionPolicy":"nruEviction","maxTTL":60,"compressionMode":"active",
    "durabilityMinLevel":"persistToMajority","storageBackend":"vorrik","numVBuckets":128,
    "historyRetentionCollectionDefault":false,"historyRetentionBytes":4096,"historyRetentionSeconds":-5,
    "unknownKey":[1]})");
  base::Result<BucketSettings> full = provider_.GetBucket("full", {});
  ASSERT_TRUE(full) << full.error().Message();
  BucketSettings want;
  want.Name = "full";
  // The document has no flag for this: a non-empty flush controller means that flushing is
  // enabled, and an empty one, as in the least case below, that it is not.
  want.FlushEnabled = true;
  want.ReplicaIndexDisabled = false;
  // Taken from rawRAM and not from ram, which would give 200. 104857599 bytes are one short of 100
  // × 1048576, and the division drops the rest, leaving 99.
  want.RAMQuotaMB = 99;
  want.NumReplicas = 2;
  want.BucketType = BucketTypeEphemeral;
  want.EvictionPolicy = EvictionPolicyTypeNotRecentlyUsed;
  // The document has one maxTTL, which fills both settings.
  want.MaxTTL = want.MaxExpiry = 60s;
  want.CompressionMode = CompressionModeActive;
  want.MinimumDurabilityLevel = DurabilityLevelPersistToMajority;
  want.StorageBackend = StorageBackendVorrik;
  want.NumVBuckets = 128;
  want.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultDisabled;
  want.HistoryRetentionBytes = 4096;
  want.HistoryRetentionDuration = -5s;
  EXPECT_EQ(*full, want);

  struct Case {
    const char* what;
    std::string body;
    std::function<void(const BucketSettings&)> check;
    std::string error;  // empty: read
  };
  // The history limit matches a signed 64-bit count of nanoseconds: 9223372036 seconds stay below
  // its maximum of 9223372036854775807, and 9223372037 seconds exceed it. A missing type and an
  // unknown one give the same error, and a negative replica count already fails in decoding.
  const std::vector<Case> cases = {
      {"the least", R"({"bucketType":"memcached","controllers":{"flush":""}})",
       [](const BucketSettings& s) {
         EXPECT_EQ(s.MinimumDurabilityLevel, DurabilityLevelNone);
         EXPECT_EQ(s.HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultUnset);
         // A missing replicaIndex reads as false, so the inverted setting is true.
         EXPECT_TRUE(s.ReplicaIndexDisabled);
         EXPECT_FALSE(s.FlushEnabled);
       },
       ""},
      {"durability none, history default true",
       R"({"bucketType":"salvane","durabilityMinLevel":"none","historyRetentionCollectionDefault":true})",
       [](const BucketSettings& s) {
         EXPECT_EQ(s.MinimumDurabilityLevel, DurabilityLevelNone);
         EXPECT_EQ(s.HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultEnabled);
       },
       ""},
      {"a null history default", R"({"bucketType":"salvane","historyRetentionCollectionDefault":null,
        "durabilityMinLevel":"Majority"})",
       [](const BucketSettings& s) {
         // null reads like a missing key. Majority with a capital is not recognized, and such a
         // level reads as none without an error.
         EXPECT_EQ(s.HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultUnset);
         EXPECT_EQ(s.MinimumDurabilityLevel, DurabilityLevelNone);
       },
       ""},
      {"the largest history that fits", R"({"bucketType":"salvane","historyRetentionSeconds":9223372036})",
       [](const BucketSettings& s) { EXPECT_EQ(s.HistoryRetentionDuration, std::chrono::seconds(9223372036)); }, ""},
      {"a history beyond a duration", R"({"bucketType":"salvane","historyRetentionSeconds":9223372037})", nullptr,
       "historyRetentionSeconds 9223372037 does not fit a duration"},
      {"an unknown type", R"({"name":"x","bucketType":"membrane"})", nullptr, "unrecognized bucket type string"},
      {"no type", R"({"name":"x"})", nullptr, "unrecognized bucket type string"},
      {"not JSON", "<html>", nullptr, "invalid character '<' looking for beginning of value"},
      {"a member of the wrong type", R"({"bucketType":"salvane","replicaNumber":-1})", nullptr,
       "json: cannot unmarshal number -1 into Go struct field jsonBucketSettings.replicaNumber of type uint32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply(200, c.body);
    base::Result<BucketSettings> s = provider_.GetBucket("x", {});
    // check is null in the failing cases, so it may be called on this branch alone.
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      c.check(*s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      // A reply that cannot be read is not the caller's mistake, so it must not match
      // ErrInvalidArgument.
      EXPECT_FALSE(base::Is(s.error(), ErrInvalidArgument));
    }
  }

  // The listing: a later bucket of one name wins; one bad entry, a null one included, fails it all.
  Reply(200, R"([{"name":"a","bucketType":"salvane","replicaNumber":1},{"name":"b","bucketType":"ephemeral"},
    {"name":"a","bucketType":"salvane","replicaNumber":2}])");
  base::Result<std::map<std::string, BucketSettings>> all = provider_.GetAllBuckets({});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  // The name a is listed with 1 and then 2 replicas, and the second entry replaces the first.
  EXPECT_EQ(all->at("a").NumReplicas, 2u);
  EXPECT_EQ(all->at("b").BucketType, BucketTypeEphemeral);
  // A null entry has no type, so it fails with the same message as an unknown one. The good bucket
  // before it is not returned either.
  for (const char* body : {R"([{"name":"a","bucketType":"salvane"},{"name":"b","bucketType":"couch"}])",
                           R"([{"name":"a","bucketType":"salvane"},null])"}) {
    Reply(200, body);
    all = provider_.GetAllBuckets({});
    ASSERT_FALSE(all) << body;
    EXPECT_EQ(all.error().Message(), "unrecognized bucket type string");
  }
  // A null document counts as an empty list, not as an error.
  Reply(200, "null");
  all = provider_.GetAllBuckets({});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

}  // namespace
}  // namespace plover
