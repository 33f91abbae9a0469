// The query index manager over gRPC against testing/farlight_sim: the requests' field presence as
// the server received them, the internal-failure texts read as index errors, the listings read
// back, and the watch's waits run at once, the first failure cancelling the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_sim_test_util.h"
#include "plover/provider_test_util.h"
#include "plover/query_index_manager.h"
#include "plover/query_index_provider_fl.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace qpb = ::orvelle::admin::query::v1;

// Each constant is the full method path under which the simulator is scripted and its received
// calls are read back. The compiler cannot check them, so a changed service or method name shows
// up only when a test runs.
constexpr std::string_view kQaCreatePrimary = "/orvelle.admin.query.v1.QueryAdminService/CreatePrimaryIndex";
constexpr std::string_view kQaCreate = "/orvelle.admin.query.v1.QueryAdminService/CreateIndex";
constexpr std::string_view kQaDropPrimary = "/orvelle.admin.query.v1.QueryAdminService/DropPrimaryIndex";
constexpr std::string_view kQaDrop = "/orvelle.admin.query.v1.QueryAdminService/DropIndex";
constexpr std::string_view kQaList = "/orvelle.admin.query.v1.QueryAdminService/GetAllIndexes";
constexpr std::string_view kQaBuild = "/orvelle.admin.query.v1.QueryAdminService/BuildDeferredIndexes";
constexpr std::string_view kQaWait = "/orvelle.admin.query.v1.QueryAdminService/WaitForIndexOnline";

// The watch's waits open spans from several threads at once.
struct lockedSpanRecorder final : RequestTracer {
  // The parent must be a recordedSpan pointer whenever it is set, as any_cast throws
  // std::bad_any_cast on any other type. The span is filled in before the lock is taken, since no
  // other thread can see it until it is pushed.
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) override {
    auto s = std::make_shared<testutil::recordedSpan>();
    s->name = std::string(name);
    if (parent.has_value()) s->parent = std::any_cast<testutil::recordedSpan*>(parent);
    std::lock_guard lock(mu);
    spans.push_back(s);
    return s;
  }
  // Searches from the back, so when an operation ran more than once the latest span is found. The
  // result is null when no span has that name, so callers check it first. It takes mu, which is
  // not recursive: calling this with mu already held would deadlock.
  std::shared_ptr<testutil::recordedSpan> Last(const std::string& name) {
    std::lock_guard lock(mu);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
      if ((*it)->name == name) return *it;
    return nullptr;
  }
  std::mutex mu;  // guards spans
  // Holding the spans by shared_ptr keeps them alive as long as the recorder, which keeps the raw
  // parent pointers inside them valid to compare.
  std::vector<std::shared_ptr<testutil::recordedSpan>> spans;
};

// Gives nullopt both when the attribute is missing and when it holds a type other than uint32_t.
// Comparing the result with 0u therefore fails for a span that recorded no retries at all, not
// only for a wrong count.
std::optional<uint32_t> queryIndexRetries(const testutil::recordedSpan& s) {
  for (const auto& [k, v] : s.attrs)
    if (k == "db.orvelle.retries" && std::holds_alternative<uint32_t>(v)) return std::get<uint32_t>(v);
  return std::nullopt;
}

// Builds a scripted reply that carries one protobuf message as base64 of its wire bytes. The inner
// braces make an array holding one object; with one pair fewer, "messages" would be the object
// itself.
json queryIndexMessage(const google::protobuf::Message& m) {
  return {{"messages", {{{"_b64", base::Base64Encode(m.SerializeAsString())}}}}};
}

class QueryIndexManagerFlTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests use cluster_ and mgr_
  // without checking them. The certificates and the simulator are checked first because the
  // options and the connection string come from them.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(sim_.ok());
    ClusterOptions opts = testing::simClusterOptions(certs_);
    ASSERT_TRUE(opts.SecurityConfig.TLSRootCAs);
    opts.TimeoutsConfig.ManagementTimeout = 1s;  // not the gRPC form's default
    // The tracer is shared with the fixture, so a test can inspect the spans while the cluster is
    // still open.
    opts.Tracer = spans_;
    auto cluster = Connect(sim_.connStr(), opts);
    ASSERT_TRUE(cluster) << cluster.error().Message();
    cluster_ = std::move(*cluster);
    mgr_ = std::make_unique<QueryIndexManager>(cluster_->QueryIndexes());
  }

  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, when cluster_ may still be null.
    // Close returns an error that tests true when set, so EXPECT_FALSE means success, as it does
    // for the manager calls below.
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // Req has to be the request message belonging to the method at path; nothing ties the two
  // together at compile time. The result covers the calls made so far in the test, so sizes below
  // count from its start.
  template <class Req>
  std::vector<Req> received(std::string_view path) {
    return testing::receivedRequests<Req>(sim_, path);
  }

  // The order of these members matters. sim_ is built from certs_, so certs_ comes first, and
  // destruction runs backwards, so the manager and the cluster are gone before the simulator is.
  toolshed::testutil::TestCerts certs_;
  testing::FarlightSimProcess sim_{certs_};
  std::shared_ptr<lockedSpanRecorder> spans_ = std::make_shared<lockedSpanRecorder>();
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<QueryIndexManager> mgr_;
};

TEST_F(QueryIndexManagerFlTest, RequestsAsTheServerReceivedThem) {
  // The first call passes no options and the second sets every one used here, so the pair shows
  // which fields are sent regardless and which only on request.
  ASSERT_FALSE(mgr_->CreatePrimaryIndex("b"));
  CreatePrimaryQueryIndexOptions named;
  named.CustomName = "p";
  named.NumReplicas = 2;
  named.Deferred = true;
  named.IgnoreIfExists = true;
  named.ScopeName = "s";
  named.CollectionName = "c";
  ASSERT_FALSE(mgr_->CreatePrimaryIndex("b", &named));
  std::vector<qpb::CreatePrimaryIndexRequest> primaries = received<qpb::CreatePrimaryIndexRequest>(kQaCreatePrimary);
  ASSERT_EQ(primaries.size(), 2u);
  const qpb::CreatePrimaryIndexRequest& least = primaries[0];
  EXPECT_EQ(least.bucket_name(), "b");
  // The has_ checks tell an absent field from one sent empty; comparing values alone would not, as
  // an unset string field also reads as empty.
  EXPECT_FALSE(least.has_scope_name() || least.has_collection_name() || least.has_name() ||
               least.has_ignore_if_exists());
  // The replica count and the deferred flag are present even when the caller set nothing, with the
  // values 0 and false.
  EXPECT_TRUE(least.has_num_replicas() && least.num_replicas() == 0);
  EXPECT_TRUE(least.has_deferred() && !least.deferred());
  const qpb::CreatePrimaryIndexRequest& all = primaries[1];
  EXPECT_EQ(all.scope_name(), "s");
  EXPECT_EQ(all.collection_name(), "c");
  EXPECT_TRUE(all.has_name() && all.name() == "p");
  EXPECT_EQ(all.num_replicas(), 2);
  EXPECT_TRUE(all.deferred());
  // IgnoreIfExists was true in the options, yet the field is absent from the request. The flag is
  // applied by the client to the error that comes back, as InternalFailuresReadAsIndexErrors
  // shows.
  EXPECT_FALSE(all.has_ignore_if_exists());

  // The collection handle's names, "_default" for the default collection.
  const CollectionQueryIndexManager inDefault = cluster_->Bucket("b")->DefaultCollection().QueryIndexes();
  ASSERT_FALSE(inDefault.CreateIndex("i", {"a", "b"}));
  std::vector<qpb::CreateIndexRequest> creates = received<qpb::CreateIndexRequest>(kQaCreate);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].bucket_name(), "b");
  EXPECT_TRUE(creates[0].has_scope_name() && creates[0].scope_name() == "_default");
  EXPECT_TRUE(creates[0].has_collection_name() && creates[0].collection_name() == "_default");
  EXPECT_EQ(creates[0].name(), "i");
  // The repeated field is copied into a vector so that one comparison checks the number of keys,
  // their text and their order.
  EXPECT_EQ(std::vector<std::string>(creates[0].fields().begin(), creates[0].fields().end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(creates[0].has_num_replicas() && creates[0].has_deferred());
  EXPECT_FALSE(creates[0].has_ignore_if_exists());

  DropPrimaryQueryIndexOptions dropNamed;
  dropNamed.CustomName = "p";
  dropNamed.IgnoreIfNotExists = true;
  ASSERT_FALSE(mgr_->DropPrimaryIndex("b", &dropNamed));
  ASSERT_FALSE(mgr_->DropIndex("b", "i"));
  std::vector<qpb::DropPrimaryIndexRequest> dropPrimaries = received<qpb::DropPrimaryIndexRequest>(kQaDropPrimary);
  ASSERT_EQ(dropPrimaries.size(), 1u);
  EXPECT_TRUE(dropPrimaries[0].has_name() && dropPrimaries[0].name() == "p");
  // As with creation, the ignore flag stays on the client side and leaves no trace in the request.
  EXPECT_FALSE(dropPrimaries[0].has_ignore_if_missing());
  std::vector<qpb::DropIndexRequest> drops = received<qpb::DropIndexRequest>(kQaDrop);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_FALSE(drops[0].has_scope_name() || drops[0].has_ignore_if_missing());

  // The listing's bucket is present even when empty; a lone scope is sent as it is.
  GetAllQueryIndexesOptions scopeOnly;
  scopeOnly.ScopeName = "s";
  // An empty bucket name and a scope without a collection are both accepted for a listing, whereas
  // WatchIndexes refuses that lone scope.
  ASSERT_TRUE(mgr_->GetAllIndexes("", &scopeOnly));
  std::vector<qpb::GetAllIndexesRequest> lists = received<qpb::GetAllIndexesRequest>(kQaList);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].has_bucket_name() && lists[0].bucket_name().empty());
  EXPECT_TRUE(lists[0].has_scope_name() && lists[0].scope_name() == "s");
  EXPECT_FALSE(lists[0].has_collection_name());

  // Pairs each span name with the RPC name it must carry as db.operation. CreatePrimaryIndex ran
  // twice, and Last picks the span of the second call.
  for (const auto& [span, rpc] : std::vector<std::pair<std::string, std::string>>{
           {"manager_query_create_primary_index", "CreatePrimaryIndex"},
           {"manager_query_create_index", "CreateIndex"},
           {"manager_query_drop_primary_index", "DropPrimaryIndex"},
           {"manager_query_drop_index", "DropIndex"},
           {"manager_query_get_all_indexes", "GetAllIndexes"}}) {
    SCOPED_TRACE(span);
    auto s = spans_->Last(span);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attr("db.operation"), rpc);
    EXPECT_TRUE(s->ended);
    EXPECT_EQ(queryIndexRetries(*s), 0u);
  }
}

TEST_F(QueryIndexManagerFlTest, InternalFailuresReadAsIndexErrors) {
  auto internal = [](const char* message) {
    return json{{"status", {{"code", "INTERNAL"}, {"message", message}}}};
  };
  // Replies are used up one per call in the order given, so the three creates and three drops
  // below must stay in step with these lists. In each list the second text, or the third for
  // creates, decides whether the code is recognised: "error 4300 index" has blanks on both sides
  // of the number, while "error:4300" lacks the one before it.
  ASSERT_TRUE(sim_.script(kQaCreate, {internal("query error 4300 index i exists"),
                                      internal("query error 4300 index i exists"),
                                      internal("query error:4300 index i exists")}));
  ASSERT_TRUE(sim_.script(kQaDrop, {internal("query error 12016 no such index"), internal("code 12016: no index"),
                                    {{"status", {{"code", "NOT_FOUND"},
                                                 {"message", "index missing"},
                                                 {"details", {{{"@type", "google.rpc.ResourceInfo"},
                                                               {"resource_type", "queryindex"},
                                                               {"resource_name", "i"}}}}}}}}));
  CreateQueryIndexOptions ignoreExists;
  ignoreExists.IgnoreIfExists = true;
  DropQueryIndexOptions ignoreMissing;
  ignoreMissing.IgnoreIfNotExists = true;

  base::Error plain = mgr_->CreateIndex("b", "i", {"a"});
  EXPECT_TRUE(base::Is(plain, ErrIndexExists)) << plain.Message();
  const GenericError* g = base::As<GenericError>(plain);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(g->Context.count("server"));
  // The context holds the server's message as JSON, so the quotes around the text are part of the
  // expected bytes.
  EXPECT_EQ(g->Context.at("server").bytes, "\"query error 4300 index i exists\"");
  // The reply is the same as for the call before; only the flag turns the error into success.
  EXPECT_FALSE(mgr_->CreateIndex("b", "i", {"a"}, &ignoreExists));
  // Without a blank before 4300 the failure stays a plain internal one, so IgnoreIfExists has
  // nothing to match and the error still reaches the caller.
  base::Error unblanked = mgr_->CreateIndex("b", "i", {"a"}, &ignoreExists);
  EXPECT_TRUE(base::Is(unblanked, ErrInternalServerFailure)) << unblanked.Message();
  EXPECT_FALSE(base::Is(unblanked, ErrIndexExists));

  EXPECT_FALSE(mgr_->DropIndex("b", "i", &ignoreMissing));
  // Here the number is followed by a colon, "12016:", which is not recognised either, so the code
  // needs a blank on each side.
  base::Error noBlanks = mgr_->DropIndex("b", "i", &ignoreMissing);
  EXPECT_TRUE(base::Is(noBlanks, ErrInternalServerFailure)) << noBlanks.Message();
  EXPECT_FALSE(base::Is(noBlanks, ErrIndexNotFound));
  // This reply takes the other route: a NOT_FOUND status whose details name a resource of type
  // queryindex. No options are passed, so the mapped error itself is visible.
  base::Error mapped = mgr_->DropIndex("b", "i");
  EXPECT_TRUE(base::Is(mapped, ErrIndexNotFound)) << mapped.Message();
}

TEST_F(QueryIndexManagerFlTest, ListingsReadBack) {
  qpb::GetAllIndexesResponse list;
  qpb::GetAllIndexesResponse::Index* gsi = list.add_indexes();
  gsi->set_bucket_name("b");
  gsi->set_scope_name("s");
  gsi->set_collection_name("c");
  gsi->set_name("i");
  gsi->set_type(qpb::INDEX_TYPE_GSI);
  gsi->set_state(qpb::INDEX_STATE_SCHEDULED);
  gsi->add_fields("a");
  gsi->set_condition("a > 1");
  qpb::GetAllIndexesResponse::Index* odd = list.add_indexes();
  odd->set_name("#primary");
  odd->set_is_primary(true);
  // Enum numbers for which the client has no text. The expected row below leaves Type and State at
  // their defaults, so such an index is still listed rather than dropped or turned into an error.
  odd->set_type(static_cast<qpb::IndexType>(5));
  odd->set_state(static_cast<qpb::IndexState>(7));
  ASSERT_TRUE(sim_.script(kQaList, json::array({queryIndexMessage(list)})));
  base::Result<std::vector<QueryIndex>> got = mgr_->GetAllIndexes("b");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  QueryIndex first;
  first.Name = "i";
  first.Type = "gsi";
  first.State = "scheduled for creation";
  first.IndexKey = {"a"};
  first.Condition = "a > 1";
  first.CollectionName = "c";
  first.ScopeName = "s";
  first.BucketName = "b";
  EXPECT_EQ((*got)[0], first);
  QueryIndex second;
  second.Name = "#primary";
  second.IsPrimary = true;
  EXPECT_EQ((*got)[1], second);

  qpb::BuildDeferredIndexesResponse built;
  // A null scope or collection leaves the field unset instead of setting it to an empty string,
  // which would count as present. The message is serialised when it is scripted, so all the add
  // calls must come before that.
  auto add = [&](const char* bucket, const char* scope, const char* collection, const char* name) {
    qpb::BuildDeferredIndexesResponse::Index* i = built.add_indexes();
    i->set_bucket_name(bucket);
    if (scope) i->set_scope_name(scope);
    if (collection) i->set_collection_name(collection);
    i->set_name(name);
  };
  // The three shapes of qualified name: with neither scope nor collection the result is "b.plain",
  // with both it is "b.s.c.full", and with the collection alone the scope is filled in as
  // "_default".
  add("b", nullptr, nullptr, "plain");
  add("b", "s", "c", "full");
  add("b", nullptr, "c", "collectionOnly");
  ASSERT_TRUE(sim_.script(kQaBuild, json::array({queryIndexMessage(built)})));
  base::Result<std::vector<std::string>> names = mgr_->BuildDeferredIndexes("b");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"b.plain", "b.s.c.full", "b._default.c.collectionOnly"}));
}

TEST_F(QueryIndexManagerFlTest, AWatchEndsAtTheFirstFailureAndCancelsTheOtherWaits) {
  // The first two waits to arrive hang; the third is told its index does not exist.
  const json notFound = {{"status",
                          {{"code", "NOT_FOUND"},
                           {"message", "no such index"},
                           {"details", {{{"@type", "google.rpc.ResourceInfo"},
                                         {"resource_type", "queryindex"},
                                         {"resource_name", "x"}}}}}}};
  // The waits run at once, so which index meets which reply differs from run to run. That is why
  // the statuses and the names below are sorted before they are compared, and never matched to
  // each other.
  ASSERT_TRUE(sim_.script(kQaWait, {{{"hang", true}}, {{"hang", true}}, notFound}));
  WatchQueryIndexOptions o;
  // The primary index joins the two names as a third wait, under the name "#primary", which makes
  // up the three calls that were scripted.
  o.WatchPrimary = true;
  o.ScopeName = "s";
  o.CollectionName = "c";
  // The limit of an hour means the watch can only return soon if the failed wait cancels the two
  // that hang.
  base::Error err = mgr_->WatchIndexes("b", {"i", "j"}, 1h, &o);
  EXPECT_TRUE(base::Is(err, ErrIndexNotFound)) << err.Message();

  // Every wait has ended before the watch returned; the server sees the hanging two cancelled.
  ASSERT_TRUE(sim_.await(kQaWait, {{"ended", 3}, {"timeout", 60}}));
  std::vector<std::string> statuses;
  for (const json& call : sim_.calls(kQaWait)) statuses.push_back(call["status"].get<std::string>());
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"CANCELLED", "CANCELLED", "NOT_FOUND"}));
  std::vector<std::string> names;
  for (const auto& req : received<qpb::WaitForIndexOnlineRequest>(kQaWait)) {
    EXPECT_EQ(req.bucket_name(), "b");
    EXPECT_EQ(req.scope_name(), "s");
    EXPECT_EQ(req.collection_name(), "c");
    names.push_back(req.name());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"#primary", "i", "j"}));

  auto watch = spans_->Last("manager_query_watch_indexes");
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->ended);
  EXPECT_TRUE(queryIndexRetries(*watch).has_value());
  int waits = 0;
  // Taken directly because the loop walks the vector itself. Last locks the same mutex, so it had
  // to return before this point.
  std::lock_guard lock(spans_->mu);
  for (const auto& s : spans_->spans) {
    if (s->name != "manager_query_wait_for_index_online") continue;
    ++waits;
    // Compares addresses: each wait must hang under this very watch span, not merely under one of
    // the same name.
    EXPECT_EQ(s->parent, watch.get());
    EXPECT_EQ(s->attr("db.operation"), "WaitForIndexOnline");
    EXPECT_TRUE(s->ended);
  }
  EXPECT_EQ(waits, 3);
}

TEST_F(QueryIndexManagerFlTest, AnEmptyWatchMakesNoCall) {
  // With no names and no WatchPrimary there is nothing to wait for, so the watch succeeds at once.
  // Its span is still opened, ended and given a retry count of 0.
  ASSERT_FALSE(mgr_->WatchIndexes("b", {}, 10s));
  EXPECT_TRUE(sim_.calls(kQaWait).empty());
  auto watch = spans_->Last("manager_query_watch_indexes");
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->ended);
  EXPECT_EQ(queryIndexRetries(*watch), 0u);

  // A refused pairing sends nothing either.
  WatchQueryIndexOptions scopeOnly;
  // A scope without a collection is an invalid argument for a watch. The list of calls covers the
  // whole test, so its being empty also shows that the check comes before any wait starts.
  scopeOnly.ScopeName = "s";
  EXPECT_TRUE(base::Is(mgr_->WatchIndexes("b", {"i"}, 10s, &scopeOnly), ErrInvalidArgument));
  EXPECT_TRUE(sim_.calls(kQaWait).empty());
}

}  // namespace
}  // namespace plover
