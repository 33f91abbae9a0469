// The search index manager over gRPC against testing/farlight_sim: the requests as the server
// received them (update against create, source fields, scope names), the byte maps both ways, a
// received entry that is no JSON value, and the operations that run without the readiness check.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/fl_sim_test_util.h"
#include "plover/search_index_manager.h"
#include "quillonrpc/services.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
namespace spb = ::orvelle::admin::search::v1;

// Ends in a slash so that a bare method name completes it: "GetIndex" gives
// "/orvelle.admin.search.v1.SearchAdminService/GetIndex".
constexpr std::string_view kSearchAdmin = "/orvelle.admin.search.v1.SearchAdminService/";

std::string searchAdminPath(std::string_view rpc) { return std::string(kSearchAdmin) + std::string(rpc); }

class SearchIndexManagerFlTest : public testing::mgmtFlSimTest {
 protected:
  // Sets the reply to one coming call of the method. Base64 carries the serialized message through
  // the script as text, whatever bytes it holds.
  template <class Resp>
  void ScriptReply(std::string_view rpc, const Resp& resp) {
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(sim_.script(searchAdminPath(rpc),
                            {{{"messages", {{{"_b64", base::Base64Encode(resp.SerializeAsString())}}}}}}));
  }
};

// Three upserts separate create from update and cluster from scope: two definitions without a UUID
// become CreateIndex requests, and the one with "u1" becomes an UpdateIndex.
TEST_F(SearchIndexManagerFlTest, UpsertChoosesByUUIDAndSendsScopeNamesOnlyForAScope) {
  SearchIndexManager cluster = cluster_->SearchIndexes();
  ScopeSearchIndexManager scope = cluster_->Bucket("b")->Scope("_default").SearchIndexes();
  // The number is above the signed 64-bit maximum, 9223372036854775807, yet fits an unsigned one,
  // so a detour through int64 or double would change it.
  const JsonObjectMap mapping{{"mapping", nlohmann::json::parse(R"({"types":{"t":{"enabled":true}},"n":12345678901234567890})")}};
  SearchIndex def{.Name = "i", .SourceName = "src", .Type = "fulltext-index", .Params = mapping,
                  .SourceUUID = "su", .PlanParams = JsonObjectMap{{"x", nullptr}}};
  // A base::Error tests true when it holds an error, so ASSERT_FALSE demands success.
  ASSERT_FALSE(cluster.UpsertIndex(def));
  ASSERT_FALSE(scope.UpsertIndex({.Name = "j", .Type = "t"}));
  def.UUID = "u1";
  ASSERT_FALSE(scope.UpsertIndex(def));

  // In order of arrival: created[0] comes from the cluster facade, created[1] from the scope.
  std::vector<spb::CreateIndexRequest> created = received<spb::CreateIndexRequest>(searchAdminPath("CreateIndex"));
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].name(), "i");
  EXPECT_EQ(created[0].type(), "fulltext-index");
  EXPECT_TRUE(created[0].has_source_name() && created[0].source_name() == "src");
  EXPECT_TRUE(created[0].has_source_uuid() && created[0].source_uuid() == "su");
  // def leaves SourceType empty, and an empty source field is left unset instead of being sent as
  // an empty string. The second definition sets none of the three.
  EXPECT_FALSE(created[0].has_source_type());
  EXPECT_FALSE(created[0].has_prev_index_uuid());
  EXPECT_FALSE(created[0].has_bucket_name() || created[0].has_scope_name());
  ASSERT_EQ(created[0].params().size(), 1u);
  // Keys come out in byte order, "n" before "types", although the text parsed above had them the
  // other way round.
  EXPECT_EQ(created[0].params().at("mapping"), R"({"n":12345678901234567890,"types":{"t":{"enabled":true}}})");
  // A JSON null is a value of its own and travels as the text null; the entry is not dropped.
  EXPECT_EQ(created[0].plan_params().at("x"), "null");
  // SourceParams was absent. A protobuf map has no presence, so an absent map and an empty one
  // look the same in the request.
  EXPECT_TRUE(created[0].source_params().empty());
  EXPECT_FALSE(created[1].has_source_name() || created[1].has_source_uuid() || created[1].has_source_type());
  EXPECT_TRUE(created[1].has_bucket_name() && created[1].bucket_name() == "b");
  // The default scope is sent by name, not treated as no scope.
  EXPECT_TRUE(created[1].has_scope_name() && created[1].scope_name() == "_default");

  std::vector<spb::UpdateIndexRequest> updated = received<spb::UpdateIndexRequest>(searchAdminPath("UpdateIndex"));
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].index().uuid(), "u1");
  EXPECT_EQ(updated[0].index().name(), "i");
  EXPECT_EQ(updated[0].index().source_name(), "src");
  EXPECT_EQ(updated[0].index().params().at("mapping"), created[0].params().at("mapping"));
  EXPECT_EQ(updated[0].bucket_name() + "." + updated[0].scope_name(), "b._default");
  // All three upserts ran under this name; the attribute expected is that of the last one, the
  // update.
  auto span = Span("manager_search_upsert_index");
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->attr("db.operation"), "UpdateIndex");

  // The other operations name the scope the same way.
  ASSERT_FALSE(scope.DropIndex("i"));
  // The scope went first this time, so dropped[0] is the request that must carry both names.
  ASSERT_FALSE(cluster.DropIndex("i"));
  std::vector<spb::DeleteIndexRequest> dropped = received<spb::DeleteIndexRequest>(searchAdminPath("DeleteIndex"));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_TRUE(dropped[0].has_bucket_name() && dropped[0].has_scope_name());
  EXPECT_FALSE(dropped[1].has_bucket_name() || dropped[1].has_scope_name());
}

// Scripts the server's replies and checks how each is read, from exact integers to replies that
// must fail.
TEST_F(SearchIndexManagerFlTest, ReceivedIndexesAndAnalysis) {
  SearchIndexManager m = cluster_->SearchIndexes();
  spb::GetIndexResponse one;
  spb::Index& idx = *one.mutable_index();
  idx.set_name("i");
  idx.set_uuid("u");
  idx.set_type("fulltext-index");
  idx.set_source_name("src");
  (*idx.mutable_params())["p"] = R"({"a":[1,2]})";
  (*idx.mutable_source_params())["s"] = "true";
  (*idx.mutable_plan_params())["n"] = "18446744073709551615";
  ScriptReply("GetIndex", one);
  base::Result<SearchIndex> got = m.GetIndex("i");
  ASSERT_TRUE(got) << got.error().Message();
  // The reply sets no source UUID, so the joined text ends after "src".
  EXPECT_EQ(got->Name + got->UUID + got->Type + got->SourceName + got->SourceUUID, "iufulltext-indexsrc");
  EXPECT_EQ(*base::Marshal(*got->Params), R"({"p":{"a":[1,2]}})");
  EXPECT_EQ(*base::Marshal(*got->SourceParams), R"({"s":true})");
  // The largest unsigned 64-bit integer; a double would round it up to 18446744073709551616.
  EXPECT_EQ(*base::Marshal(*got->PlanParams), R"({"n":18446744073709551615})");

  // An entry that is not exactly one JSON value fails the read: no list at all.
  for (const char* bad : {"", "1 2"}) {
    spb::ListIndexesResponse list;
    // The good index comes first, so a reader that stopped at the bad entry and kept what it had
    // would return one index and fail the test.
    list.add_indexes()->set_name("fine");
    (*list.add_indexes()->mutable_plan_params())["x"] = bad;
    ScriptReply("ListIndexes", list);
    base::Result<std::vector<SearchIndex>> all = m.GetAllIndexes();
    ASSERT_FALSE(all);
    const GenericError* g = base::As<GenericError>(all.error());
    ASSERT_NE(g, nullptr) << all.error().Message();
    EXPECT_TRUE(g->Context.empty());
  }

  // No index in the reply is not an empty index.
  ScriptReply("GetIndex", spb::GetIndexResponse());
  // Reading an unset message field gives protobuf's default instance, so without a presence check
  // this call would succeed with blank fields.
  EXPECT_FALSE(m.GetIndex("i"));

  spb::AnalyzeDocumentResponse analysis;
  analysis.set_analyzed(R"([{"term":"a"},2])");
  ScriptReply("AnalyzeDocument", analysis);
  // The braces make a JSON object with one key, as the doc text checked below shows.
  base::Result<std::vector<nlohmann::json>> words = m.AnalyzeDocument("i", {{"text", "a"}});
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(words->size(), 2u);
  EXPECT_EQ(received<spb::AnalyzeDocumentRequest>(searchAdminPath("AnalyzeDocument")).at(0).doc(), R"({"text":"a"})");
  // The text null reads as an empty list. This script answers only the first of the two calls that
  // follow; the second gets the service's default reply.
  analysis.set_analyzed("null");
  ScriptReply("AnalyzeDocument", analysis);
  EXPECT_TRUE(m.AnalyzeDocument("i", nullptr)->empty());
  // The service's default: empty bytes, which is no JSON array.
  EXPECT_FALSE(m.AnalyzeDocument("i", nullptr));

  spb::GetIndexedDocumentsCountResponse count;
  count.set_count(42);
  ScriptReply("GetIndexedDocumentsCount", count);
  EXPECT_EQ(*m.GetIndexedDocumentsCount("i"), 42u);
}

// Calls the provider directly, below the manager and the runner, with no timeout in the options
// and a zero default. The five operations that check readiness are refused for want of a timeout;
// the other seven skip the check and end in ErrTimeout.
TEST_F(SearchIndexManagerFlTest, WithoutAnyTimeoutOnlyTheCountAndControlsAreCalled) {
  auto client = quillonrpc::Dial(sim_.target(), {.ClientCertificate = testing::testAuthority(certs_)});
  ASSERT_TRUE(client) << client.error().Message();
  std::shared_ptr<quillonrpc::RoutingClient> routing(std::move(*client));
  searchIndexProviderFl p;
  p.provider = routing->SearchAdminV1();
  // The zero Duration is the default timeout, so nothing can stand in for the timeout missing from
  // the options.
  p.managerProvider = std::make_shared<flOpManagerProvider>(NewBestEffortRetryStrategy(),
                                                            std::make_shared<tracerWrapper>(spans_), base::Duration{},
                                                            nullptr, "management");
  const std::vector<std::function<base::Error()>> checked = {
      [&] { return p.GetAllIndexes(nullptr, {}).error(); },
      [&] { return p.GetIndex(nullptr, "i", {}).error(); },
      [&] { return p.UpsertIndex(nullptr, {.Name = "i", .Type = "t"}, {}); },
      [&] { return p.DropIndex(nullptr, "i", {}); },
      [&] { return p.AnalyzeDocument(nullptr, "i", nullptr, {}).error(); },
  };
  for (const auto& op : checked) {
    base::Error err = op();
    EXPECT_EQ(err.Message(), "op manager had no timeout specified");
  }
  const std::vector<std::function<base::Error()>> unchecked = {
      [&] { return p.GetIndexedDocumentsCount(nullptr, "i", {}).error(); },
      [&] { return p.PauseIngest(nullptr, "i", {}); },
      [&] { return p.ResumeIngest(nullptr, "i", {}); },
      [&] { return p.AllowQuerying(nullptr, "i", {}); },
      [&] { return p.DisallowQuerying(nullptr, "i", {}); },
      [&] { return p.FreezePlan(nullptr, "i", {}); },
      [&] { return p.UnfreezePlan(nullptr, "i", {}); },
  };
  for (const auto& op : unchecked) {
    base::Error err = op();
    // Both checks matter: the first rules out the refusal seen in the loop above, the second shows
    // that the call itself ran out of time.
    EXPECT_FALSE(base::Is(err, ErrOpManagerNoTimeout)) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
  }
  // Closed last, because p.provider was obtained from this client and every operation above uses
  // it.
  EXPECT_FALSE(routing->Close());
}

}  // namespace
}  // namespace plover
