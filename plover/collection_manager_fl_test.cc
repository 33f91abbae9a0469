// The collection manager over gRPC against testing/farlight_sim's collection admin store: the
// requests' field presence as the server received them, the refusals that send nothing, the
// listing read back, the server's statuses as the catalogue's values, and an operation without
// any timeout that makes no call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/collection_manager.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/fl_sim_test_util.h"
#include "plover/provider_test_util.h"
#include "quillonrpc/services.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
namespace cpb = ::orvelle::admin::collection::v1;

// Full gRPC method paths, "/package.Service/Method". The simulator files its recorded calls and
// its scripted replies under them, so they must match the service definition letter for letter.
constexpr std::string_view kCollList = "/orvelle.admin.collection.v1.CollectionAdminService/ListCollections";
constexpr std::string_view kCollCreateScope = "/orvelle.admin.collection.v1.CollectionAdminService/CreateScope";
constexpr std::string_view kCollDeleteScope = "/orvelle.admin.collection.v1.CollectionAdminService/DeleteScope";
constexpr std::string_view kCollCreate = "/orvelle.admin.collection.v1.CollectionAdminService/CreateCollection";
constexpr std::string_view kCollUpdate = "/orvelle.admin.collection.v1.CollectionAdminService/UpdateCollection";
constexpr std::string_view kCollDelete = "/orvelle.admin.collection.v1.CollectionAdminService/DeleteCollection";

// Runs a manager obtained the public way, through a cluster and its bucket "b", against the
// simulated server. Tests drive mgr_ and then ask sim_ what arrived and the recorded spans what
// was traced.
class CollectionManagerFlTest : public testing::mgmtFlSimTest {
 protected:
  void SetUp() override {
    mgmtFlSimTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check
    // cluster_ would be used although it may not have been set.
    if (HasFatalFailure()) return;
    // The bucket pointer is a temporary; the manager's getter holds its own reference, which keeps
    // the bucket there for the whole test.
    mgr_ = std::make_unique<CollectionManagerV2>(cluster_->Bucket("b")->CollectionsV2());
  }

  // Sums the calls to the six collection admin methods only, so other traffic on the connection
  // does not disturb a test that expects zero.
  std::size_t CollectionCalls() const {
    std::size_t n = 0;
    for (std::string_view path : {kCollList, kCollCreateScope, kCollDeleteScope, kCollCreate, kCollUpdate, kCollDelete})
      n += sim_.calls(path).size();
    return n;
  }

  std::unique_ptr<CollectionManagerV2> mgr_;
};

// Follows the expiry and history from the settings to the fields on the wire, where an absent
// field and a field set to zero mean different things, then checks the names, the spans and the
// timeout of the same calls.
TEST_F(CollectionManagerFlTest, RequestsAsTheServerReceivedThem) {
  ASSERT_FALSE(mgr_->CreateScope("s"));
  struct Case {
    const char* name;
    base::Duration maxExpiry;
    std::optional<CollectionHistorySettings> history;
    std::optional<uint32_t> wantExpiry;  // none: absent
    std::optional<bool> wantHistory;
  };
  // Zero alone leaves the expiry out. A fraction is cut only after that decision, so 500 ms
  // arrives as a present 0 and 3600.9 s as 3600. A negative value also arrives as a present 0, the
  // service's form of "never expire". The last case is the largest value that fits the field,
  // 4294967295. History given as false must still be present.
  const Case cases[] = {
      {"half", 500ms, std::nullopt, 0u, std::nullopt},
      {"never", -1s, std::nullopt, 0u, std::nullopt},
      {"none", 0s, std::nullopt, std::nullopt, std::nullopt},
      {"hour", 3600s + 900ms, CollectionHistorySettings{false}, 3600u, false},
      {"widest", std::chrono::seconds(UINT32_MAX), CollectionHistorySettings{true}, UINT32_MAX, true},
  };
  for (const Case& c : cases) {
    const CreateCollectionSettings settings{c.maxExpiry, c.history};
    base::Error err = mgr_->CreateCollection("s", c.name, &settings);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
  }
  std::vector<cpb::CreateCollectionRequest> got = received<cpb::CreateCollectionRequest>(kCollCreate);
  // The calls ran one after another, so got[i] belongs to cases[i]; the size has to be asserted
  // before the loop indexes both.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const cpb::CreateCollectionRequest& r = got[i];
    EXPECT_EQ(r.bucket_name(), "b");
    EXPECT_EQ(r.scope_name(), "s");
    EXPECT_EQ(r.collection_name(), cases[i].name);
    // Reading an absent field yields 0, so the presence bit is turned into an optional first;
    // otherwise "none" and "never" would look the same.
    EXPECT_EQ(r.has_max_expiry_secs() ? std::optional(r.max_expiry_secs()) : std::nullopt, cases[i].wantExpiry);
    EXPECT_EQ(r.has_history_retention_enabled() ? std::optional(r.history_retention_enabled()) : std::nullopt,
              cases[i].wantHistory);
  }

  // An update with nothing to change carries only the names; one with both carries both.
  ASSERT_FALSE(mgr_->UpdateCollection("s", "none", {}));
  // Any negative expiry is treated like -1 s: -5 s has to arrive as a present 0, checked below in
  // updates[1].
  ASSERT_FALSE(mgr_->UpdateCollection("s", "none", {.MaxExpiry = -5s, .History = CollectionHistorySettings{true}}));
  std::vector<cpb::UpdateCollectionRequest> updates = received<cpb::UpdateCollectionRequest>(kCollUpdate);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].bucket_name(), "b");
  EXPECT_EQ(updates[0].collection_name(), "none");
  EXPECT_FALSE(updates[0].has_max_expiry_secs() || updates[0].has_history_retention_enabled());
  EXPECT_TRUE(updates[1].has_max_expiry_secs() && updates[1].max_expiry_secs() == 0);
  EXPECT_TRUE(updates[1].has_history_retention_enabled() && updates[1].history_retention_enabled());

  ASSERT_FALSE(mgr_->DropCollection("s", "none"));
  // The scope still holds "half", "never", "hour" and "widest"; dropping it does not require
  // emptying it first.
  ASSERT_FALSE(mgr_->DropScope("s"));
  // at(0) throws when no such request arrived, so a missing call fails the test instead of reading
  // past the end.
  const cpb::DeleteCollectionRequest dropped = received<cpb::DeleteCollectionRequest>(kCollDelete).at(0);
  EXPECT_EQ(dropped.bucket_name() + " " + dropped.scope_name() + " " + dropped.collection_name(), "b s none");
  EXPECT_EQ(received<cpb::DeleteScopeRequest>(kCollDeleteScope).at(0).scope_name(), "s");
  EXPECT_EQ(received<cpb::CreateScopeRequest>(kCollCreateScope).at(0).bucket_name(), "b");

  // Spans name their call and keyspace; the default timeout is the query one.
  struct SpanCase {
    const char* span;
    const char* rpc;
    const char* collection;
  };
  // A scope operation has no collection to name, so that attribute is expected as "<unset>". Five
  // collections were created under one span name, and the expected "widest" is the last of them:
  // Span has to return the latest match.
  for (const SpanCase& c : {SpanCase{"manager_collections_create_scope", "CreateScope", "<unset>"},
                            SpanCase{"manager_collections_drop_scope", "DeleteScope", "<unset>"},
                            SpanCase{"manager_collections_create_collection", "CreateCollection", "widest"},
                            SpanCase{"manager_collections_update_collection", "UpdateCollection", "none"},
                            SpanCase{"manager_collections_drop_collection", "DeleteCollection", "none"}}) {
    SCOPED_TRACE(c.span);
    auto s = Span(c.span);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attr("db.operation"), c.rpc);
    EXPECT_EQ(s->attr("db.name"), "b");
    EXPECT_EQ(s->attr("db.orvelle.scope"), "s");
    EXPECT_EQ(s->attr("db.orvelle.collection"), c.collection);
    EXPECT_EQ(s->attr("db.orvelle.service"), "management");
    EXPECT_TRUE(s->ended);
  }
  const nlohmann::json call = sim_.calls(kCollDelete).at(0);
  // Asserted first because get<double> on a null or missing value would throw. The bound of 2 s
  // lies between the two defaults and leaves plenty of room for time already used up when the call
  // was recorded.
  ASSERT_TRUE(call["timeout"].is_number());
  EXPECT_GT(call["timeout"].get<double>(), 2.0) << "the query timeout (20 s), not the management one (1 s)";
}

TEST_F(CollectionManagerFlTest, RefusalsSendNothing) {
  // Beyond 32 bits of seconds: kept to its low bits it would arrive as 5 s.
  const base::Duration tooLong = std::chrono::seconds((1ll << 32) + 5);
  // The value is 4294967301 s, six more than the field can hold.
  const CreateCollectionSettings created{.MaxExpiry = tooLong, .History = std::nullopt};
  for (const base::Error& err : {mgr_->CreateCollection("s", "c", &created),
                                 mgr_->UpdateCollection("s", "c", {.MaxExpiry = tooLong, .History = std::nullopt})}) {
    const GenericError* rec = base::As<GenericError>(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
    EXPECT_EQ(rec->InnerError.Message(), "invalid arguments: maxExpiry invalid, must be at most 4294967295 seconds");
  }
  // The expiry is checked within the provider's operation, after its span was started, so the
  // refusal leaves a span behind, and that span must be ended on this early return too.
  auto span = Span("manager_collections_update_collection");
  ASSERT_NE(span, nullptr);
  EXPECT_TRUE(span->ended);

  // The facade's name checks come before the provider's operation, so no span is opened.
  const std::size_t spans = spans_->spans.size();
  // The last call has both names empty and, like the others, must give one invalid-argument error.
  for (const base::Error& err : {mgr_->CreateScope(""), mgr_->DropScope(""), mgr_->CreateCollection("", "c"),
                                 mgr_->UpdateCollection("s", "", {}), mgr_->DropCollection("", "")})
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
  EXPECT_EQ(spans_->spans.size(), spans);
  // Covers the whole test: neither the two long expiries above nor the bad names reached the
  // server.
  EXPECT_EQ(CollectionCalls(), 0u);
}

TEST_F(CollectionManagerFlTest, ListingReadBack) {
  // A reply that ends without a single message is a valid, empty listing and not an error. The
  // script serves this one call; the next listing comes from the store again.
  ASSERT_TRUE(sim_.script(kCollList, {{{"messages", nlohmann::json::array()}}}));
  base::Result<std::vector<ScopeSpec>> scopes = mgr_->GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  EXPECT_TRUE(scopes->empty());

  // From the store, in the order the server keeps.
  ASSERT_FALSE(mgr_->CreateScope("s"));
  const CreateCollectionSettings never{-1s, std::nullopt}, hour{3600s, std::nullopt}, history{{}, CollectionHistorySettings{true}};
  ASSERT_FALSE(mgr_->CreateCollection("s", "z-never", &never));
  ASSERT_FALSE(mgr_->CreateCollection("s", "a-plain"));
  ASSERT_FALSE(mgr_->CreateCollection("s", "hour", &hour));
  ASSERT_FALSE(mgr_->CreateCollection("s", "history", &history));
  scopes = mgr_->GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  // Compared as vectors, so order counts: "z-never" stays before "a-plain" because it was created
  // first. The stored 0 of "z-never" comes back as -1 s, while an expiry never given comes back as
  // zero. The "_default" scope and collection are there without having been created.
  const std::vector<ScopeSpec> want = {
      {"_default", {{"_default", "_default", {}, std::nullopt}}},
      {"s",
       {{"z-never", "s", -1s, std::nullopt},
        {"a-plain", "s", {}, std::nullopt},
        {"hour", "s", 3600s, std::nullopt},
        {"history", "s", {}, CollectionHistorySettings{true}}}},
  };
  EXPECT_EQ(*scopes, want);
  // Index 0 is the scripted empty listing, index 1 the one read from the store.
  EXPECT_EQ(received<cpb::ListCollectionsRequest>(kCollList).at(1).bucket_name(), "b");
  auto span = Span("manager_collections_get_all_scopes");
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->attr("db.operation"), "ListCollections");
  EXPECT_EQ(span->attr("db.orvelle.scope"), "<unset>");

  // The field read as a signed 32-bit number, as the service reports it.
  cpb::ListCollectionsResponse resp;
  // The message carries the scope name once, on the scope; the expected CollectionSpec shows that
  // the reader copies it into each collection as ScopeName.
  cpb::ListCollectionsResponse::Collection* odd = resp.add_scopes()->add_collections();
  resp.mutable_scopes(0)->set_name("t");
  odd->set_name("odd");
  // 4294967294 has the same 32 bits as the signed number -2, so the listing must show -2 s and not
  // some 136 years.
  odd->set_max_expiry_secs(UINT32_MAX - 1);
  odd->set_history_retention_enabled(false);
  // The serialized message is binary and would not survive as a JSON string, so it travels as
  // Base64.
  ASSERT_TRUE(sim_.script(kCollList, {{{"messages", {{{"_b64", base::Base64Encode(resp.SerializeAsString())}}}}}}));
  scopes = mgr_->GetAllScopes();
  ASSERT_TRUE(scopes) << scopes.error().Message();
  EXPECT_EQ(*scopes, (std::vector<ScopeSpec>{{"t", {{"odd", "t", -2s, CollectionHistorySettings{false}}}}}));
}

TEST_F(CollectionManagerFlTest, ServerStatusesAsTheCatalogue) {
  ASSERT_FALSE(mgr_->CreateScope("s"));
  ASSERT_FALSE(mgr_->CreateCollection("s", "c"));
  // Must be set before the cases array, whose initializers make the calls. Only the listing uses
  // this path, so the other cases still get the store's own answers.
  ASSERT_TRUE(sim_.script(kCollList, {{{"status", {{"code", "INTERNAL"}, {"message", "broke"}}}}}));
  struct Case {
    const char* what;
    base::Error err;
    base::Error is;
  };
  // A braced list is evaluated from left to right, so the calls run in the order shown. None of
  // them succeeds, so each meets the same store: scope "s" with collection "c".
  const Case cases[] = {
      {"scope exists", mgr_->CreateScope("s"), ErrScopeExists},
      {"no scope", mgr_->DropScope("t"), ErrScopeNotFound},
      {"collection exists", mgr_->CreateCollection("s", "c"), ErrCollectionExists},
      {"no collection", mgr_->UpdateCollection("s", "d", {}), ErrCollectionNotFound},
      {"no collection to drop", mgr_->DropCollection("s", "d"), ErrCollectionNotFound},
      {"internal", mgr_->GetAllScopes().error(), ErrInternalServerFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(base::Is(c.err, c.is)) << c.err.Message();
    EXPECT_NE(base::As<GenericError>(c.err), nullptr) << c.err.Message();
  }
}

// Builds the provider by hand, because a manager from a cluster would bring the cluster's default
// timeout along.
TEST_F(CollectionManagerFlTest, WithoutAnyTimeoutNothingIsCalled) {
  auto client = quillonrpc::Dial(sim_.target(), {.ClientCertificate = testing::testAuthority(certs_)});
  ASSERT_TRUE(client) << client.error().Message();
  std::shared_ptr<quillonrpc::RoutingClient> routing(std::move(*client));
  collectionsManagementProviderFl p;
  p.provider = routing->CollectionV1();
  p.bucketName = "b";
  // The zero duration is the default timeout: with none in the options either, an operation has no
  // deadline to run under and must be refused before any call.
  p.managerProvider = std::make_shared<flOpManagerProvider>(NewBestEffortRetryStrategy(),
                                                            std::make_shared<tracerWrapper>(spans_), base::Duration{},
                                                            nullptr, "management");
  // Wrapped as functions so that one loop can run all six operations; the listing returns a Result
  // and is reduced to its error.
  const std::vector<std::function<base::Error()>> ops = {
      [&] { return p.GetAllScopes({}).error(); },
      [&] { return p.CreateScope("s", {}); },
      [&] { return p.DropScope("s", {}); },
      [&] { return p.CreateCollection("s", "c", {}, {}); },
      [&] { return p.UpdateCollection("s", "c", {}, {}); },
      [&] { return p.DropCollection("s", "c", {}); },
  };
  for (const auto& op : ops) {
    base::Error err = op();
    EXPECT_TRUE(base::Is(err, ErrOpManagerNoTimeout)) << err.Message();
    EXPECT_EQ(err.Message(), "op manager had no timeout specified");
  }
  EXPECT_EQ(CollectionCalls(), 0u);

  // The options' timeout is enough.
  CreateScopeOptions opts;
  // Same provider, still without a default: the success shows that the missing timeout alone
  // caused the refusals above. The count of 1 below is this call.
  opts.Timeout = 20s;
  EXPECT_FALSE(p.CreateScope("s", opts));
  EXPECT_EQ(CollectionCalls(), 1u);
  EXPECT_FALSE(routing->Close());
}

}  // namespace
}  // namespace plover
