// The analytics index manager without a cluster: a connection without the provider refuses before
// any argument check, and the link records' validation in its order.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plover/analytics_index_manager.h"
#include "plover/analytics_links.h"
#include "plover/errors.h"
#include "plover/runner.h"

namespace plover {
namespace {

TEST(AnalyticsIndexManagerTest, AnUnavailableProviderComesBeforeTheArgumentChecks) {
  activeOpCounter ops;
  providerController<std::shared_ptr<analyticsIndexProvider>> controller;
  controller.get = []() -> base::Result<std::shared_ptr<analyticsIndexProvider>> {
    return std::unexpected(ErrFeatureNotAvailable);
  };
  controller.opController = &ops;
  const AnalyticsIndexManager m(nullptr, controller);
  GetAnalyticsLinksOptions nameOnly;
  nameOnly.Name = "l";
  const S3ExternalAnalyticsLink invalid;
  for (base::Error err : {m.CreateIndex("ds", "", {}), m.CreateDataverse(""), m.DropIndex("ds", "i;x"),
                          m.CreateLink(invalid), m.GetLinks(&nameOnly).error()}) {
    EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << err.Message();
  }
  EXPECT_EQ(ops.active(), 0);
}

TEST(AnalyticsLinksTest, ValidationGivesTheFirstBrokenRule) {
  OrvelleRemoteAnalyticsLink remote;
  S3ExternalAnalyticsLink s3;
  AzureBlobExternalAnalyticsLink azure;
  struct Step {
    const AnalyticsLink& link;
    std::function<void()> fill;  // mends the rule broken so far
    std::string message;         // empty: valid
  };
  const std::vector<Step> steps = {
      {remote, [] {}, "dataverse must be set for orvelle analytics links"},
      {remote, [&] { remote.Dataverse = "d"; }, "name must be set for orvelle analytics links"},
      {remote, [&] { remote.LinkName = "l"; }, "hostname must be set for orvelle analytics links"},
      {remote,
       [&] {
         remote.Hostname = "h";
         remote.Encryption.EncryptionLevel = AnalyticsEncryptionLevelFull;
       },
       "when encryption level is full a certificate must be set for orvelle analytics links"},
      {remote,
       [&] {
         remote.Encryption.Certificate = "C";
         remote.Encryption.ClientKey = "K";
       },
       "client certificate and client key must be set together for orvelle analytics links"},
      {remote, [&] { remote.Encryption.ClientCertificate = "CC"; }, ""},
      {s3, [] {}, "dataverse must be set for s3 analytics links"},
      {s3, [&] { s3.Dataverse = "d"; }, "name must be set for s3 analytics links"},
      {s3, [&] { s3.LinkName = "l"; }, "access key id must be set for s3 analytics links"},
      {s3, [&] { s3.AccessKeyID = "a"; }, "secret access key must be set for s3 analytics links"},
      {s3, [&] { s3.SecretAccessKey = "s"; }, "region must be set for s3 analytics links"},
      {s3, [&] { s3.Region = "r"; }, ""},
      {azure, [] {}, "dataverse must be set for azureblob analytics links"},
      {azure, [&] { azure.Dataverse = "d"; }, "name must be set for azureblob analytics links"},
      {azure, [&] { azure.LinkName = "l"; }, ""},
  };
  for (const Step& s : steps) {
    s.fill();
    SCOPED_TRACE(s.message);
    base::Error err = s.link.Validate();
    if (s.message.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
      EXPECT_EQ(err.Message(), "invalid arguments: " + s.message);
    }
  }
  // Every level is written, none included; a compound dataverse leaves the names to the path.
  remote.Dataverse = "a/b";
  remote.Encryption = {};
  EXPECT_EQ(remote.FormEncode().value(), "encryption=none&hostname=h&type=orvelle");
}

}  // namespace
}  // namespace plover
