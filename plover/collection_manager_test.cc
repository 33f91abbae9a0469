// The collection manager's REST form over a scripted executor (forms and paths as sent, the
// capability check, the error replies and both listing forms) and the facades' checks and
// forwarding over a recording provider.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plover/bucket.h"
#include "plover/collection_manager.h"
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

// Drives the REST provider through scripted replies and reads back the requests and spans it left
// behind, then drives the public facades over a provider that only logs its calls. In the first
// half a fixture wires one provider to a scripted executor, a span recorder and a capability stub,
// so a test queues a reply, calls an operation and inspects the latest request. In the second half
// the getter handed to the facade can be made to fail, which shows the order of checks: getter
// first, names second, provider call last. A final test reaches the same facades through a bucket.
struct fixedCapability final : kvCapabilityVerifier {
  quillon::CapabilityStatus status = quillon::CapabilityStatusUnknown;
  int asked = 0;
  quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability cap) override {
    ++asked;
    EXPECT_EQ(cap, quillon::BucketCapabilityNonDedupedHistory);
    return status;
  }
};

class CollectionManagerCoreTest : public ::testing::Test {
 protected:
  CollectionManagerCoreTest() {
    // The provider holds the same objects as the fixture, so a reply queued or a status changed
    // later in a test still reaches it.
    provider_.mgmt = mgmt_;
    provider_.tracer = std::make_shared<tracerWrapper>(spans_);
    provider_.featureVerifier = caps_;
    provider_.bucketName = "b";
  }

  // Replies are queued and used up in order, so one must be queued before the call it answers.
  // Tests that queue nothing rely on the executor's own answer, which the provider accepts as a
  // success.
  void Reply(uint32_t status, std::string body) { mgmt_->replies.push_back({.status = status, .body = std::move(body)}); }

  std::shared_ptr<scriptedMgmt> mgmt_ = std::make_shared<scriptedMgmt>();
  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  std::shared_ptr<fixedCapability> caps_ = std::make_shared<fixedCapability>();
  collectionsManagementProviderCore provider_;
};

// Runs create and update over a table of settings and compares the encoded form byte for byte. The
// keys come out in alphabetical order (history, maxTTL, name), although the provider adds name
// first and history last.
TEST_F(CollectionManagerCoreTest, FormsAndPathsAsSent) {
  using quillon::CapabilityStatusSupported;
  using quillon::CapabilityStatusUnknown;
  using quillon::CapabilityStatusUnsupported;
  enum op { create, update };
  struct Case {
    const char* what;
    op o;
    base::Duration maxExpiry;
    // Three states matter here: absent sends no history key, while false and true are both sent as
    // written.
    std::optional<CollectionHistorySettings> history;
    quillon::CapabilityStatus status;
    std::string body;  // "<refused>": nothing sent, ErrFeatureNotAvailable inside
  };
  // The expiry rows pin two separate rules: zero is left out, and anything else is cut toward zero
  // to whole seconds. So 1500ms gives 1, and 500ms passes the zero test but is then cut to
  // maxTTL=0. The rows without history use an unsupported capability on purpose, since it must not
  // matter when no history is asked for.
  const std::vector<Case> cases = {
      {"an hour", create, 3600s, {}, CapabilityStatusUnknown, "maxTTL=3600&name=c"},
      {"a fraction dropped", create, 1500ms, {}, CapabilityStatusUnknown, "maxTTL=1&name=c"},
      {"half a second is zero yet sent", create, 500ms, {}, CapabilityStatusUnknown, "maxTTL=0&name=c"},
      {"minus half a second toward zero", create, -500ms, {}, CapabilityStatusUnknown, "maxTTL=0&name=c"},
      {"never expire", create, -1s, {}, CapabilityStatusUnknown, "maxTTL=-1&name=c"},
      {"no expiry", create, 0s, {}, CapabilityStatusUnsupported, "name=c"},
      {"history, capability unknown", create, 0s, CollectionHistorySettings{false}, CapabilityStatusUnknown,
       "history=false&name=c"},
      {"history, supported", create, 5s, CollectionHistorySettings{true}, CapabilityStatusSupported,
       "history=true&maxTTL=5&name=c"},
      {"history, unsupported", create, 5s, CollectionHistorySettings{false}, CapabilityStatusUnsupported, "<refused>"},
      {"update with nothing to change", update, 0s, {}, CapabilityStatusUnsupported, ""},
      {"update both", update, 2s, CollectionHistorySettings{true}, CapabilityStatusSupported, "history=true&maxTTL=2"},
      {"update history, unsupported", update, 0s, CollectionHistorySettings{true}, CapabilityStatusUnsupported,
       "<refused>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caps_->status = c.status;
    // The executor keeps its requests across rows, so each row measures growth from this count
    // instead of expecting a fixed size.
    const std::size_t before = mgmt_->requests.size();
    base::Error err = c.o == create ? provider_.CreateCollection("s", "c", {c.maxExpiry, c.history}, {})
                                    : provider_.UpdateCollection("s", "c", {c.maxExpiry, c.history}, {});
    if (c.body == "<refused>") {
      // Both the wrapped catalogue error and the full text are checked: callers match on the
      // first, and the second shows the explanation placed before it.
      EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << err.Message();
      EXPECT_EQ(err.Message(),
                "history retention is not supported - note that both server 7.2+ and Vorrik storage engine must be "
                "used: feature is not available");
      // The refusal has to come before sending, so the request count must not have moved.
      EXPECT_EQ(mgmt_->requests.size(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // Exactly one request per call, also for the update with nothing to change, which still sends
    // a PATCH with an empty body.
    ASSERT_EQ(mgmt_->requests.size(), before + 1);
    const mgmtRequest& r = mgmt_->requests.back();
    EXPECT_EQ(r.Method, c.o == create ? "POST" : "PATCH");
    EXPECT_EQ(r.ContentType, kFormURLEncoded);
    EXPECT_EQ(r.Body, c.body);
  }
}

// Calls the six operations once each, in the order of the table below, so that request i belongs
// to row i. The names contain a slash, a space and a question mark to show where escaping happens.
TEST_F(CollectionManagerCoreTest, EachOperationsRequestAndSpan) {
  provider_.bucketName = "a/b c";
  const std::string bucket = "/pools/default/buckets/a%2Fb%20c";
  CreateScopeOptions opts;
  // Only the scope creation gets a timeout and a parent span. The other five calls must show a
  // zero timeout and no parent, which proves that options do not leak from one operation to
  // another.
  opts.Timeout = 7s;
  auto parent = std::make_shared<recordedSpan>();
  opts.ParentSpan = parent;

  // Only the listing needs a real body, because it is the only operation that decodes a successful
  // reply.
  Reply(200, R"({"uid":"0","scopes":[]})");
  ASSERT_TRUE(provider_.GetAllScopes({}));
  ASSERT_FALSE(provider_.CreateScope("s?", opts));
  ASSERT_FALSE(provider_.DropScope("s?", {}));
  ASSERT_FALSE(provider_.CreateCollection("s?", "c/d", {}, {}));
  ASSERT_FALSE(provider_.UpdateCollection("s?", "c/d", {}, {}));
  ASSERT_FALSE(provider_.DropCollection("s?", "c/d", {}));

  struct Want {
    const char* span;
    const char* method;
    std::string path;
    bool form;
    int names;  // 0: bucket, 1: and scope, 2: and collection
  };
  const Want want[] = {
      {"manager_collections_get_all_scopes", "GET", bucket + "/scopes", false, 0},
      {"manager_collections_create_scope", "POST", bucket + "/scopes", true, 1},
      {"manager_collections_drop_scope", "DELETE", bucket + "/scopes/s%3F", false, 1},
      {"manager_collections_create_collection", "POST", bucket + "/scopes/s%3F/collections", true, 2},
      // The update's names are escaped too: raw, "s?" and "c/d" would address another resource.
      {"manager_collections_update_collection", "PATCH", bucket + "/scopes/s%3F/collections/c%2Fd", true, 2},
      {"manager_collections_drop_collection", "DELETE", bucket + "/scopes/s%3F/collections/c%2Fd", false, 2},
  };
  // A fatal check, since the loop indexes the requests by row and would read past the end if one
  // were missing.
  ASSERT_EQ(mgmt_->requests.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Want& w = want[i];
    SCOPED_TRACE(w.span);
    const mgmtRequest& r = mgmt_->requests[i];
    EXPECT_EQ(r.Service, ServiceTypeManagement);
    EXPECT_EQ(r.Method, w.method);
    EXPECT_EQ(r.Path, w.path);
    EXPECT_EQ(r.ContentType, w.form ? kFormURLEncoded : "");
    // Row 0 is the listing, the only request marked idempotent; the five that change something
    // must not be.
    EXPECT_EQ(r.IsIdempotent, i == 0);
    // The identifier has the length of a UUID in text form, 32 digits and 4 hyphens.
    ASSERT_EQ(r.UniqueID.size(), 36u);

    ASSERT_EQ(spans_->spans.size() > 0, true);
    std::shared_ptr<recordedSpan> span;
    for (const auto& s : spans_->spans)
      if (s->name == w.span) span = s;
    // Must be fatal because the lines after it dereference the span. It is null when no recorded
    // span bears the operation's name.
    ASSERT_NE(span, nullptr);
    EXPECT_TRUE(span->ended);
    std::vector<std::string> keys;
    for (const auto& [k, v] : span->attrs) keys.push_back(k);
    // Expected keys are built in the order the provider is to set them: service, bucket, then
    // scope and collection where the operation has them, and the operation text last.
    std::vector<std::string> wantKeys = {"db.orvelle.service", "db.name"};
    if (w.names >= 1) wantKeys.push_back("db.orvelle.scope");
    if (w.names >= 2) wantKeys.push_back("db.orvelle.collection");
    wantKeys.push_back("db.operation");
    // The tracer may add its own attributes first; ours come in this order.
    std::vector<std::string> ours;
    // Filters the recorded keys down to the expected ones while keeping their order. Extra
    // attributes are therefore tolerated, but a missing, repeated or reordered key fails the
    // comparison.
    for (const auto& k : keys)
      if (std::find(wantKeys.begin(), wantKeys.end(), k) != wantKeys.end()) ours.push_back(k);
    EXPECT_EQ(ours, wantKeys);
    // The attribute carries the bucket's raw name, whereas the operation text below carries the
    // escaped path.
    EXPECT_EQ(span->attr("db.name"), "a/b c");
    EXPECT_EQ(span->attr("db.operation"), std::string(w.method) + " " + w.path);
    EXPECT_EQ(span->parent, i == 1 ? parent.get() : nullptr);
    EXPECT_EQ(r.Timeout, i == 1 ? base::Duration(7s) : base::Duration::zero());
  }
  // A name in a form is escaped by the form encoding, separately from the path escaping checked
  // above.
  EXPECT_EQ(mgmt_->requests[1].Body, "name=s%3F");
  // Six requests and six closes: the five operations that ignore a successful body must still
  // release it.
  EXPECT_EQ(mgmt_->closes, 6);
}

// The first row leaves both names empty and expects the collection's message, which fixes the
// order of the provider's checks. The facade checks in the opposite order, so the same input gives
// a different message there.
TEST_F(CollectionManagerCoreTest, ProviderChecksCollectionNameFirstAndSendsNothing) {
  const struct {
    std::function<base::Error()> call;
    const char* message;
  } cases[] = {
      {[&] { return provider_.CreateCollection("", "", {}, {}); }, "invalid arguments: collection name cannot be empty"},
      {[&] { return provider_.UpdateCollection("", "c", {}, {}); }, "invalid arguments: scope name cannot be empty"},
      {[&] { return provider_.DropCollection("s", "", {}); }, "invalid arguments: collection name cannot be empty"},
      {[&] { return provider_.CreateScope("", {}); }, "invalid arguments: scope name cannot be empty"},
  };
  for (const auto& c : cases) {
    base::Error err = c.call();
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
    EXPECT_EQ(err.Message(), c.message);
  }
  // One check after the loop covers all four calls, since no reply or request was needed for any
  // of them.
  EXPECT_TRUE(mgmt_->requests.empty());
}

// Goes through scope creation for every row, including the collection errors, because the reply
// parser looks at status and text and not at which operation was called.
TEST_F(CollectionManagerCoreTest, ErrorReplies) {
  struct Case {
    const char* what;
    uint32_t status;
    std::string body;
    base::Error is;     // the catalogue value, or nil
    std::string inner;  // the inner error's text when is is nil
  };
  // The order of the parser's rules decides several rows. The second body mentions both a
  // collection and a scope, and must give the collection error. The fifth contains "scope not
  // found" but has status 429, so the rate limit wins. Mixed capitals in the bodies show that
  // matching ignores case.
  const std::vector<Case> cases = {
      {"scope not found", 404, R"({"errors":{"_":"Scope with name \"s\" is NOT FOUND"}})", ErrScopeNotFound, ""},
      {"collection rules first", 404, R"({"errors":{"_":"Collection with name \"c\" in Scope \"s\" is not found"}})",
       ErrCollectionNotFound, ""},
      {"scope exists", 400, R"({"errors":{"_":"Scope with name \"s\" Already Exists"}})", ErrScopeExists, ""},
      {"collection exists", 400, R"({"errors":{"_":"Collection with name \"c\" in scope \"s\" already exists"}})",
       ErrCollectionExists, ""},
      {"rate limit beats the rest", 429, "Limit(s) exceeded [num_concurrent_requests]; scope not found",
       ErrRateLimitedFailure, ""},
      {"quota", 429, "Maximum number of collections has been reached for scope \"s\"", ErrQuotaLimitedFailure, ""},
      {"a plain 400", 400, R"({"errors":{"maxTTL":"must be an integer"}})", ErrInvalidArgument, ""},
      {"a 500 lower-cased inside", 500, "Internal ERROR", base::Error{}, "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply(c.status, c.body);
    base::Error err = provider_.CreateScope("s", {});
    // The record must be found within the returned error whichever reason was chosen, because
    // callers read the status, text and request identifier from it.
    const HTTPError* rec = base::As<HTTPError>(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    if (c.is) {
      EXPECT_TRUE(base::Is(err, c.is)) << err.Message();
    } else {
      // Without a catalogue match the reason is the lower-cased body, "internal error", while the
      // error text below keeps "Internal ERROR" as received.
      EXPECT_EQ(rec->InnerError.Message(), c.inner);
    }
    EXPECT_EQ(rec->ErrorText, c.body);
    EXPECT_EQ(rec->StatusCode, c.status);
    // Ties the error to the request just sent, so a reader of logs can pair the two.
    EXPECT_EQ(rec->UniqueID, mgmt_->requests.back().UniqueID);
  }
  // 200 only is success.
  Reply(201, "");
  // A 201 takes the same error path as a 4xx, although HTTP counts it as a success.
  EXPECT_FALSE(provider_.DropScope("s", {}) == base::Error{});
}

TEST_F(CollectionManagerCoreTest, UnreadableReplyGivesTheOperationsText) {
  // Replaces the executor set by the fixture with one whose replies have a body that fails on
  // reading, so no reason can be parsed and the operation's own text must be used.
  provider_.mgmt = std::make_shared<brokenBodyMgmt>();
  // The calls all run while this list is being built, before the first check, so a failed check
  // does not stop later operations from being called.
  for (const auto& [err, message] : std::vector<std::pair<base::Error, std::string>>{
           {provider_.GetAllScopes({}).error(), "failed to get all scopes"},
           {provider_.CreateCollection("s", "c", {}, {}), "failed to create collection"},
           {provider_.UpdateCollection("s", "c", {}, {}), "failed to update collection"},
           {provider_.DropCollection("s", "c", {}), "failed to drop collection"},
           {provider_.CreateScope("s", {}), "failed to create scope"},
           {provider_.DropScope("s", {}), "failed to drop scope"}}) {
    const HTTPError* rec = base::As<HTTPError>(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->InnerError.Message(), message);
    EXPECT_EQ(rec->StatusCode, 500u);
  }
}

// Feeds four listings in turn: the manifest form, the older form, an empty manifest and a body
// that fits neither. The uid's type tells them apart: a string holding a hexadecimal number in the
// first form, a plain number in the older one.
TEST_F(CollectionManagerCoreTest, ListingInEitherForm) {
  // The three collections cover the optional fields: -1 stays -1s, a missing maxTTL becomes 0s,
  // and history can be true, absent or false. The unknown "extra" key must be ignored, and scopes
  // keep the order of the body.
  Reply(200, R"({"uid":"1a","scopes":[
      {"uid":"8","name":"s","collections":[
        {"uid":"9","name":"c","maxTTL":-1,"history":true},{"uid":"a","name":"d"},{"uid":"b","name":"e","maxTTL":60,"history":false}]},
      {"uid":"0","name":"_default","collections":[]}],"extra":1})");
  base::Result<std::vector<ScopeSpec>> scopes = provider_.GetAllScopes({});
  ASSERT_TRUE(scopes) << scopes.error().Message();
  const std::vector<ScopeSpec> want = {
      {"s",
       {{"c", "s", -1s, CollectionHistorySettings{true}},
        {"d", "s", 0s, std::nullopt},
        {"e", "s", 60s, CollectionHistorySettings{false}}}},
      {"_default", {}}};
  EXPECT_EQ(*scopes, want);

  // Plain-number uids: the older form, names only, in name order.
  Reply(200, R"({"uid":26,"scopes":{"z":{"uid":9,"collections":{"y":{"uid":10},"x":{"uid":11,"maxTTL":5}}},
                 "a":{"uid":0,"collections":{}}}})");
  scopes = provider_.GetAllScopes({});
  ASSERT_TRUE(scopes) << scopes.error().Message();
  // The body lists z before a and y before x, yet the result is sorted. The maxTTL of 5 given for
  // x is not carried over, so its expiry stays zero.
  const std::vector<ScopeSpec> older = {{"a", {}}, {"z", {{"x", "z", 0s, std::nullopt}, {"y", "z", 0s, std::nullopt}}}};
  EXPECT_EQ(*scopes, older);

  Reply(200, R"({"uid":"1","scopes":[]})");
  scopes = provider_.GetAllScopes({});
  ASSERT_TRUE(scopes);
  // An empty listing is a success with no scopes and must not fall through to the older form.
  EXPECT_TRUE(scopes->empty());

  // Neither form: the older form's error.
  Reply(200, R"({"uid":"zz","scopes":[]})");
  scopes = provider_.GetAllScopes({});
  ASSERT_FALSE(scopes);
  // "zz" is not hexadecimal, so the manifest form fails, and the older form then stops at a string
  // where it wants a number. The text reported is that of the second failure.
  EXPECT_EQ(scopes.error().Message(), "json: cannot unmarshal string into Go struct field jsonManifest.uid of type uint64");
}

// Records each call that reaches it.
struct recordingProvider final : collectionsManagementProvider {
  // One log shared by all operations, so a test can check their order as well as their arguments.
  // A collection is written as "scope.name" and a scope as its name alone, which would expose
  // swapped arguments.
  std::vector<std::string> calls;
  // Holds the settings of the latest creation only; each call overwrites them.
  CreateCollectionSettings created;
  UpdateCollectionSettings updated;
  base::Error CreateCollection(const std::string& s, const std::string& c, const CreateCollectionSettings& settings,
                               const CreateCollectionOptions&) override {
    created = settings;
    calls.push_back("create " + s + "." + c);
    return {};
  }
  base::Error CreateScope(const std::string& s, const CreateScopeOptions&) override {
    calls.push_back("create " + s);
    return {};
  }
  base::Error DropCollection(const std::string& s, const std::string& c, const DropCollectionOptions&) override {
    calls.push_back("drop " + s + "." + c);
    return {};
  }
  base::Error DropScope(const std::string& s, const DropScopeOptions&) override {
    calls.push_back("drop " + s);
    return {};
  }
  base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions&) override {
    calls.push_back("list");
    return std::vector<ScopeSpec>{{"s", {}}};
  }
  base::Error UpdateCollection(const std::string& s, const std::string& c, UpdateCollectionSettings settings,
                               const UpdateCollectionOptions&) override {
    updated = settings;
    calls.push_back("update " + s + "." + c);
    return {};
  }
};

class CollectionFacadeTest : public ::testing::Test {
 protected:
  // Builds a facade whose getter reads the fixture's error at call time, so a test may set the
  // error after the manager exists. The getter captures the fixture by pointer, and the manager
  // must not outlive it.
  CollectionManagerV2 Manager() {
    providerController<std::shared_ptr<collectionsManagementProvider>> controller;
    controller.opController = mgr_.get();
    controller.get = [this]() -> base::Result<std::shared_ptr<collectionsManagementProvider>> {
      if (getterError_) return std::unexpected(getterError_);
      return provider_;
    };
    return CollectionManagerV2(mgr_, std::move(controller));
  }

  std::shared_ptr<testutil::fakeManager> mgr_ = std::make_shared<testutil::fakeManager>();
  std::shared_ptr<recordingProvider> provider_ = std::make_shared<recordingProvider>();
  base::Error getterError_;
};

// With both names empty the facade reports the scope, unlike the provider. The messages come from
// the facade itself, since the recording provider performs no checks and its log stays empty.
TEST_F(CollectionFacadeTest, ChecksScopeFirstAfterTheProviderAndSendsNothing) {
  CollectionManagerV2 m = Manager();
  EXPECT_EQ(m.CreateCollection("", "").Message(), "invalid arguments: scope name cannot be empty");
  EXPECT_EQ(m.UpdateCollection("s", "", {}).Message(), "invalid arguments: collection name cannot be empty");
  EXPECT_EQ(m.DropCollection("", "c").Message(), "invalid arguments: scope name cannot be empty");
  EXPECT_EQ(m.CreateScope("").Message(), "invalid arguments: scope name cannot be empty");
  EXPECT_EQ(m.DropScope("").Message(), "invalid arguments: scope name cannot be empty");
  EXPECT_TRUE(provider_->calls.empty());
  // A refused call must not leave the manager counting an operation as active.
  EXPECT_EQ(mgr_->active, 0);

  // The getter's error wins over the names.
  getterError_ = ErrShutdown;
  // The names are empty here too, so receiving the shutdown error shows that the getter is
  // consulted before they are looked at.
  EXPECT_TRUE(base::Is(m.CreateCollection("", ""), ErrShutdown));
  EXPECT_TRUE(base::Is(m.GetAllScopes().error(), ErrShutdown));
}

// The older facade takes one record per collection, where the newer one takes scope, name and
// settings apart. The test checks that the record is split correctly on the way.
TEST_F(CollectionFacadeTest, OlderFacadeForwards) {
  CollectionManager m(Manager());
  // The record puts the collection's name before its scope, the reverse of the newer facade's
  // arguments. The logged "s.c" proves that the two are not mixed up.
  const CollectionSpec collection{"c", "s", 5s, CollectionHistorySettings{true}};
  ASSERT_TRUE(m.GetAllScopes());
  EXPECT_FALSE(m.CreateCollection(collection));
  EXPECT_EQ(provider_->created.MaxExpiry, base::Duration(5s));
  EXPECT_EQ(provider_->created.History, CollectionHistorySettings{true});
  EXPECT_FALSE(m.UpdateCollection({"c", "s", -1s, std::nullopt}));
  EXPECT_EQ(provider_->updated.MaxExpiry, base::Duration(-1s));
  // An absent history must arrive as absent, not as false, because false would be sent to the
  // server as a change.
  EXPECT_FALSE(provider_->updated.History);
  EXPECT_FALSE(m.DropCollection(collection));
  EXPECT_FALSE(m.CreateScope("t"));
  EXPECT_FALSE(m.DropScope("t"));
  // Comparing the whole log also shows that each facade call led to exactly one provider call.
  EXPECT_EQ(provider_->calls, (std::vector<std::string>{"list", "create s.c", "update s.c", "drop s.c", "create t",
                                                        "drop t"}));
  // An absent settings record is an empty one.
  EXPECT_FALSE(Manager().CreateCollection("s", "c"));
  // The earlier creation left 5s and history enabled in the record, so zero and absent can only
  // come from this last call.
  EXPECT_EQ(provider_->created.MaxExpiry, base::Duration::zero());
  EXPECT_FALSE(provider_->created.History);
}

// The bucket's managers reach its getter: the stored opening error first, else the manager's
// getter with the bucket's name; names are checked only after that.
TEST(BucketCollectionsTest, BothManagersUseTheBucketsGetter) {
  // The fake manager answers the getter with an error naming the getter and the bucket, so the
  // message alone shows which path a call took.
  auto mgr = std::make_shared<testutil::fakeManager>();
  bucketParams params;
  params.connectionManager = mgr;
  auto good = Bucket::open(params, "b");
  // Set between the two openings: the first bucket opens without an error, and the second keeps
  // this one for its managers to return.
  mgr->openError = base::Error::New("bucket name cannot be empty");
  auto failed = Bucket::open(params, "b");
  // The scope name is empty, yet the getter's error is returned, so the name check comes later.
  EXPECT_EQ(good->CollectionsV2().CreateScope("").Message(), "getCollectionsManagementProvider('b')");
  EXPECT_EQ(good->Collections().GetAllScopes().error().Message(), "getCollectionsManagementProvider('b')");
  EXPECT_EQ(failed->CollectionsV2().DropScope("s").Message(), "bucket name cannot be empty");
  // An empty record has no names at all, and the opening error still comes first.
  EXPECT_EQ(failed->Collections().DropCollection({}).Message(), "bucket name cannot be empty");
  EXPECT_EQ(mgr->active, 0);
}

}  // namespace
}  // namespace plover
