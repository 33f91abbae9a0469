// Test-only: the fixture of this package's tests. One simulated cluster of two nodes serves a
// whole test suite and is reset before each test; the console log is captured and the messages
// output kept off standard output.
#pragma once

#include <cstdlib>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/utils/messages.h"
#include "toolshed/testutil/log_capture.h"
#include "toolshed/orvelle/rest/provider.h"
#include "toolshed/testutil/cluster_sim.h"

namespace backup::orvelle::rest {

using nlohmann::json;

class FixedProvider : public toolshed::orvelle::rest::Provider {
 public:
  base::Result<toolshed::orvelle::rest::Credentials> GetCredentials(std::string_view) override {
    return toolshed::orvelle::rest::Credentials{"admin", "s3cret"};
  }
  std::string GetUserAgent() override { return "tidewatch-test/1.0"; }
};

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  const char* name_;
};

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new toolshed::testutil::ClusterSim(2); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->ok());
    sim_->Reset();
    log_.emplace(toolshed::testutil::ConsoleLogCapture::Options{.caller = true, .debug = true});
    utils::SetMessagesOutput([out = out_](std::string_view text) {
      std::lock_guard lock(out->mu);
      out->messages.append(text);
    });
  }
  void TearDown() override {
    log_.reset();
    utils::SetMessagesOutput(utils::WriteStdout);
  }

  // The node versions: one per node, or one for both.
  void Versions(const json& versions) const { sim_->Control("POST", "/_sim/nodes/set", {{"versions", versions}}); }
  void AddBucket(const json& bucket) const { sim_->Control("POST", "/_sim/buckets/add", bucket); }
  void SetBucket(const json& change) const { sim_->Control("POST", "/_sim/buckets/set", change); }
  json Bucket(const std::string& name) const { return sim_->Control("GET", "/_sim/buckets/get/" + name); }

  base::Result<std::unique_ptr<Client>> TryConnect(std::string_view connection_string = "") const {
    return NewClient(connection_string.empty() ? sim_->ConnStr() : std::string(connection_string),
                     std::make_shared<FixedProvider>(), std::nullopt);
  }
  // A connected client; the test fails when it does not connect.
  std::unique_ptr<Client> Connect() const {
    base::Result<std::unique_ptr<Client>> client = TryConnect();
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // The requests received since the first `skip`.
  std::vector<json> RequestsSince(std::size_t skip) const {
    std::vector<json> all = sim_->Requests();
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
  }
  std::size_t RequestCount() const { return sim_->Requests().size(); }

  std::string Log() const { return log_->Text(); }
  void ClearLog() { (void)log_->Take(); }

  static toolshed::testutil::ClusterSim* sim_;

 private:
  struct Output {
    std::mutex mu;  // guards messages
    std::string messages;
  };
  std::shared_ptr<Output> out_ = std::make_shared<Output>();
  std::optional<toolshed::testutil::ConsoleLogCapture> log_;
};

inline toolshed::testutil::ClusterSim* SimTest::sim_ = nullptr;

}  // namespace backup::orvelle::rest
