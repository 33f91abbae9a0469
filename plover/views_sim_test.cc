// Views, design documents, ping, diagnostics and nodes metadata end to end over the core client,
// against the simulated cluster with its key-value service and the views service on the listener
// the cluster map names: what each request carries and what the SDK makes of the answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/diagnostics.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/sim_connect_test_util.h"
#include "plover/view_index.h"
#include "plover/views.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ViewsSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  // The order matters: bucket and user have to exist before the client connects, and the wait
  // comes last so that no test races the connection's start.
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // posts below would run against a simulator that may not have started.
    if (HasFatalFailure()) return;
    Post("/_sim/cluster", {{"auth", nullptr}});
    Post("/_sim/buckets/add", {{"name", "b"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    // The same name and password as the key-value user above, since the client logs in with one
    // pair for everything.
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
    cluster_ = testutil::connectWithPassword(KvPort(), "alice", "pw");
    ASSERT_NE(cluster_, nullptr);
    bucket_ = cluster_->Bucket("b");
    // Both services are named because the tests here need both. The 30 seconds are an upper bound;
    // the call returns as soon as they are ready.
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeKeyValue, ServiceTypeViews}};
    base::Error err = bucket_->WaitUntilReady(30s, &wait);
    ASSERT_FALSE(err) << err.Message();
  }
  // googletest runs TearDown even when SetUp failed, so the cluster may still be null here. The
  // bucket handle is released before the cluster it came from is closed.
  void TearDown() override {
    bucket_.reset();
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // Reads back what the simulator recorded, which lets a test check the request as it arrived and
  // not only the SDK's answer.
  static json Get(const std::string& path) { return sim_->Send("GET", path).body; }

  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<Bucket> bucket_;
};

TEST_F(ViewsSimTest, AViewQueryItsParametersRowsAndAMissingView) {
  // One row but a total of 7: the two numbers differ so that a TotalRows counted from the rows
  // would fail the check below.
  Post("/_sim/views/script", {{"view", "by_name"},
                              {"replies", {{{"rows", {{{"id", "d1"}, {"key", "k"}, {"value", 1}}}}, {"total_rows", 7}}}}});
  ViewOptions opts;
  opts.Namespace = DesignDocumentNamespaceDevelopment;
  opts.Key = MakeAnyValue("k");
  opts.Limit = 5;
  base::Result<ViewResult> r = bucket_->ViewQuery("d", "by_name", &opts);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Row().ID, "d1");
  std::string key;
  // Key decodes the row's JSON key into the caller's variable and returns an error, so false means
  // it decoded.
  ASSERT_FALSE(r->Row().Key(key));
  EXPECT_EQ(key, "k");
  EXPECT_FALSE(r->Next());
  EXPECT_FALSE(r->Err());
  EXPECT_EQ(r->MetaData()->TotalRows, 7u);
  EXPECT_FALSE(r->Close());

  json rec = Get("/_sim/views/requests");
  // Exactly one record: reading the row, the end and the metadata caused no further request.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["bucket"], "b");
  EXPECT_EQ(rec[0]["ddoc"], "dev_d");
  EXPECT_EQ(rec[0]["type"], "_view");
  // The key is sent as JSON, quotes (%22) and closing line feed (%0A) included. reduce=false is
  // sent although the options never set it, and the names come out sorted.
  EXPECT_EQ(rec[0]["query"], "key=%22k%22%0A&limit=5&reduce=false");

  Post("/_sim/views/script", {{"view", "gone"}, {"replies", {{{"status", 404}}}}});
  // Called without options this time. The bare 404 has to surface both as the general
  // ErrViewNotFound and as a ViewError record that callers can take out of the error.
  r = bucket_->ViewQuery("d", "gone");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrViewNotFound)) << r.error().Message();
  EXPECT_NE(base::As<ViewError>(r.error()), nullptr) << r.error().Message();
}

// The slash in the name is deliberate: unescaped, it would split the request path into one segment
// too many.
TEST_F(ViewsSimTest, DesignDocumentsWrittenListedPublishedAndDropped) {
  ViewIndexManager mgr = bucket_->ViewIndexes();
  DesignDocument doc{.Name = "a/b", .Views = {{"by_name", {.Map = "function (doc) { emit(doc.name); }", .Reduce = ""}}}};
  ASSERT_FALSE(mgr.UpsertDesignDocument(doc, DesignDocumentNamespaceDevelopment));
  base::Result<DesignDocument> got = mgr.GetDesignDocument("a/b", DesignDocumentNamespaceDevelopment);
  ASSERT_TRUE(got) << got.error().Message();
  // The server stores dev_a/b, but the manager hands the name back without the prefix, so a
  // document that was read can be written again under either namespace.
  EXPECT_EQ(got->Name, "a/b");
  EXPECT_EQ(got->Views.at("by_name").Map, doc.Views.at("by_name").Map);

  // Publishing copies and does not move: the listings below find the document in both namespaces.
  ASSERT_FALSE(mgr.PublishDesignDocument("a/b"));
  // Both copies exist by now, so a size of one in each listing shows that the manager filters by
  // namespace. Both come back as a/b because the development prefix is removed.
  base::Result<std::vector<DesignDocument>> prod = mgr.GetAllDesignDocuments(DesignDocumentNamespaceProduction);
  ASSERT_TRUE(prod) << prod.error().Message();
  ASSERT_EQ(prod->size(), 1u);
  EXPECT_EQ((*prod)[0].Name, "a/b");
  base::Result<std::vector<DesignDocument>> dev = mgr.GetAllDesignDocuments(DesignDocumentNamespaceDevelopment);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->size(), 1u);
  EXPECT_EQ((*dev)[0].Name, "a/b");

  ASSERT_FALSE(mgr.DropDesignDocument("a/b", DesignDocumentNamespaceProduction));
  got = mgr.GetDesignDocument("a/b", DesignDocumentNamespaceProduction);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrDesignDocumentNotFound)) << got.error().Message();
  EXPECT_NE(base::As<HTTPError>(got.error()), nullptr);
  // Dropping twice is not silently accepted; the second call reports the missing document.
  base::Error dropped = mgr.DropDesignDocument("a/b", DesignDocumentNamespaceProduction);
  EXPECT_TRUE(base::Is(dropped, ErrDesignDocumentNotFound)) << dropped.Message();

  // The name travels as one escaped path segment, below the bucket's.
  json rec = Get("/_sim/views/ddoc_requests");
  ASSERT_GE(rec.size(), 3u);
  // The records follow the calls above: 0 is the upsert, 1 the first get, 2 and 3 the read and the
  // write of the publish.
  EXPECT_EQ(rec[0]["method"], "PUT");
  EXPECT_EQ(rec[0]["path"], "/b/_design/dev_a%2Fb");
  EXPECT_EQ(rec[0]["name"], "dev_a/b");
  EXPECT_EQ(rec[2]["method"], "GET");  // publish: the development copy first
  EXPECT_EQ(rec[3]["method"], "PUT");
  EXPECT_EQ(rec[3]["path"], "/b/_design/a%2Fb");
}

TEST_F(ViewsSimTest, PingDiagnosticsAndNodesMetadata) {
  PingOptions cluster{.ServiceTypes = {ServiceTypeManagement}, .ReportID = "r1"};
  base::Result<PingResult> ping = cluster_->Ping(&cluster);
  ASSERT_TRUE(ping) << ping.error().Message();
  // The count is asserted before the lookups with at(), which would throw on a missing service and
  // hide the reason.
  ASSERT_EQ(ping->Services.count(ServiceTypeManagement), 1u);
  ASSERT_FALSE(ping->Services.at(ServiceTypeManagement).empty());
  EXPECT_EQ(ping->Services.at(ServiceTypeManagement)[0].State, PingStateOk)
      << ping->Services.at(ServiceTypeManagement)[0].Error;
  json report = json::parse(*base::Marshal(*ping));
  EXPECT_EQ(report["id"], "r1");
  EXPECT_EQ(report["version"], 2);

  // Key-value and views are refused at cluster level, served at bucket level.
  PingOptions kvViews{.ServiceTypes = {ServiceTypeKeyValue, ServiceTypeViews}};
  // Refused as an invalid argument, although the same options object is accepted by the bucket on
  // the next line.
  EXPECT_TRUE(base::Is(cluster_->Ping(&kvViews).error(), ErrInvalidArgument));
  ping = bucket_->Ping(&kvViews);
  ASSERT_TRUE(ping) << ping.error().Message();
  for (ServiceType s : {ServiceTypeKeyValue, ServiceTypeViews}) {
    // Indexing with [] adds an empty entry for an absent service, so this one check covers a
    // service left out and a service without endpoints, and guards the [0] below.
    ASSERT_FALSE(ping->Services[s].empty()) << s;
    EXPECT_EQ(ping->Services[s][0].State, PingStateOk) << s << " " << ping->Services[s][0].Error;
  }

  base::Result<DiagnosticsResult> diag = cluster_->Diagnostics();
  ASSERT_TRUE(diag) << diag.error().Message();
  // No report ID was passed, unlike in the ping above, so this one of 36 characters was generated.
  EXPECT_EQ(diag->ID.size(), 36u);
  EXPECT_EQ(diag->State, ClusterStateOnline);
  ASSERT_FALSE(diag->Services.at("kv").empty());
  json d = json::parse(*base::Marshal(*diag));
  // The JSON form carries words where the C++ result carries enum values: ClusterStateOnline is
  // written as online.
  EXPECT_EQ(d["services"]["kv"][0]["state"], "connected");
  EXPECT_EQ(d["state"], "online");

  base::Result<std::vector<NodeMetadata>> nodes = cluster_->Internal().GetNodesMetadata();
  ASSERT_TRUE(nodes) << nodes.error().Message();
  // Has to be fatal, because the checks below index the first node.
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Uptime, 3600);
  EXPECT_TRUE((*nodes)[0].ThisNode);
  EXPECT_EQ((*nodes)[0].ClusterMembership, "active");
  EXPECT_FALSE((*nodes)[0].Version.empty());
}

}  // namespace
}  // namespace plover
