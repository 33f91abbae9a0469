// On a gRPC connection (testing/farlight_sim) ping, diagnostics, nodes metadata, the bucket's
// internal view, view queries and every design-document operation are refused with
// ErrFeatureNotAvailable before anything reaches the server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plover/auth.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/diagnostics.h"
#include "plover/errors.h"
#include "plover/fl_sim_test_util.h"
#include "plover/view_index.h"
#include "plover/views.h"

namespace plover {
namespace {

// The proof has two halves: the error each call returns, and the simulator's call log being no
// longer at the end than right after connecting.
TEST(ViewsFlTest, EveryOperationIsRefusedBeforeAnythingIsSent) {
  toolshed::testutil::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  testing::FarlightSimProcess sim(certs, {"--user", "u", "--password", "p"});
  ASSERT_TRUE(sim.ok());
  ClusterOptions opts;
  opts.Authenticator = std::make_shared<PasswordAuthenticator>("u", "p");
  opts.SecurityConfig.TLSRootCAs = testing::testAuthority(certs);
  auto cluster = Connect(sim.connStr(), opts);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  std::shared_ptr<Bucket> bucket = (*cluster)->Bucket("b");
  // Taken after connecting and opening the bucket, so calls made by the connection setup itself do
  // not count against the operations below.
  const std::size_t before = sim.calls("").size();

  ViewIndexManager views = bucket->ViewIndexes();
  const DesignDocument doc{.Name = "d", .Views = {}};
  // Filling this table is what runs the operations, in the order of the rows. Queries and lookups
  // return a result whose error is taken out; upsert, drop and publish return the error directly.
  const std::vector<std::pair<std::string, base::Error>> refusals = {
      {"cluster ping", (*cluster)->Ping().error()},
      {"bucket ping", bucket->Ping().error()},
      {"diagnostics", (*cluster)->Diagnostics().error()},
      {"nodes metadata", (*cluster)->Internal().GetNodesMetadata().error()},
      {"io router", bucket->Internal().IORouter().error()},
      {"view query", bucket->ViewQuery("d", "v").error()},
      {"get", views.GetDesignDocument("d", DesignDocumentNamespaceProduction).error()},
      {"list", views.GetAllDesignDocuments(DesignDocumentNamespaceProduction).error()},
      {"upsert", views.UpsertDesignDocument(doc, DesignDocumentNamespaceProduction)},
      {"drop", views.DropDesignDocument("d", DesignDocumentNamespaceProduction)},
      {"publish", views.PublishDesignDocument("d")},
  };
  // EXPECT rather than ASSERT, so one operation that is let through does not hide the rows after
  // it.
  for (const auto& [what, err] : refusals) EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << what << ": " << err.Message();
  // Compared before Close, so whatever closing sends cannot disturb the count.
  EXPECT_EQ(sim.calls("").size(), before);
  EXPECT_FALSE((*cluster)->Close());
}

}  // namespace
}  // namespace plover
