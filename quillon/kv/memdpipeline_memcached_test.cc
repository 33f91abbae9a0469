// Pipelines over real key-value connections to Debian's memcached (plain sockets, no bootstrap:
// memcached does not answer HELLO).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillon/kv/memdclient_test_util.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/memd/memcached_test_util.h"

namespace quillon {
namespace {

using memd::testing::Memcached;

class MemdPipelineMemcachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Memcached>();
    if (server_->port() == 0) GTEST_SKIP() << "memcached is not available";
  }

  std::shared_ptr<memdPipeline> Open(int clients) {
    newMemdPipelineOptions o;
    o.endpoint.Address = "127.0.0.1:" + std::to_string(server_->port());
    o.maxClients = clients;
    o.maxItems = 2048;
    o.getClientFn = [this](const memdClientSignal&) -> base::Result<std::shared_ptr<memdPipelineConn>> {
      ++dials_;
      std::unique_ptr<memdConn> conn = testutil::Dial(server_->port());
      if (!conn) return std::unexpected(base::Error::New("dial failed"));
      postCompleteErrorHandler judgment = calls_.Handler();
      auto client = newMemdClient({.ClientID = "pipe"}, std::move(conn), CircuitBreakerConfig{}, judgment, nullptr,
                                  nullptr, nullptr, nullptr);
      return newPipelineConn(std::move(client), judgment);
    };
    pipe_ = newPipeline(std::move(o));
    pipe_->StartClients();
    return pipe_;
  }
  void TearDown() override {
    if (pipe_) {
      EXPECT_FALSE(pipe_->Close());
    }
  }

  // Sends one request per key through the pipeline, all in flight at once, and waits for them.
  std::vector<std::shared_ptr<memdQRequest>> Round(memd::CmdCode cmd, int n) {
    std::vector<std::shared_ptr<memdQRequest>> reqs;
    const std::size_t before = calls_.Total();
    for (int i = 0; i < n; ++i) {
      const std::string key = "key-" + std::to_string(i);
      reqs.push_back(testutil::NewReq(cmd, key, cmd == memd::CmdSet ? "value-" + key : "", calls_.Callback()));
      EXPECT_FALSE(pipe_->SendRequest(reqs.back()));
      keep_.push_back(reqs.back());  // the record knows requests by address: none may be reused
    }
    EXPECT_TRUE(calls_.WaitFor(before + reqs.size()));
    return reqs;
  }

  std::unique_ptr<Memcached> server_;
  testutil::CallRecord calls_;
  std::shared_ptr<memdPipeline> pipe_;
  std::vector<std::shared_ptr<memdQRequest>> keep_;
  std::atomic<int> dials_{0};
};

TEST_F(MemdPipelineMemcachedTest, PipelinedSetGetDeleteOverTwoConnections) {
  Open(2);
  constexpr int kKeys = 400;
  // Rounds, not one stream: two connections may answer in any order.
  for (memd::CmdCode cmd : {memd::CmdSet, memd::CmdGet, memd::CmdDelete, memd::CmdGet}) {
    const std::vector<std::shared_ptr<memdQRequest>> reqs = Round(cmd, kKeys);
    const bool gone = cmd == memd::CmdGet && calls_.Total() > 3 * kKeys;
    for (const auto& req : reqs) {
      const std::vector<testutil::Completion> got = calls_.Calls(*req);
      ASSERT_EQ(got.size(), 1u);
      if (gone) {
        EXPECT_EQ(got[0].status, memd::StatusKeyNotFound);
      } else {
        ASSERT_FALSE(got[0].err) << got[0].err.Message();
        if (cmd == memd::CmdGet) {
          EXPECT_EQ(got[0].value, "value-" + req->key.str());
        }
      }
    }
  }
  EXPECT_EQ(pipe_->ConnectedClients(), 2u);
}

TEST_F(MemdPipelineMemcachedTest, StatisticsStreamAsAPersistentRequest) {
  Open(1);
  std::atomic<int> stats{0}, ends{0}, after{0};
  auto req = std::make_shared<memdQRequest>();
  req->command = memd::CmdStat;
  req->Persistent = true;
  req->Callback = [&](const memdQResponse* resp, memdQRequest& r, const base::Error& err) {
    if (ends.load() > 0) ++after;
    ASSERT_FALSE(err);
    ASSERT_NE(resp, nullptr);
    if (!resp->packet->key.empty()) {
      ++stats;
      return;
    }
    // The empty key ends the stream: the operation completes the request itself.
    EXPECT_TRUE(r.internalCancel(errRequestCanceled));
    ++ends;
  };
  ASSERT_FALSE(pipe_->SendRequest(req));
  while (ends.load() == 0) std::this_thread::yield();
  EXPECT_GT(stats.load(), 10);
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(req->waitingIn.Load(), nullptr) << "no longer registered with the connection";
  req->Cancel();  // completed already: nothing runs
  EXPECT_EQ(after.load(), 0);
}

// Packets the codec refuses, each in a burst of good ones on one connection: each fails alone,
// through the judgment, and the same connection serves the rest and the next round.
TEST_F(MemdPipelineMemcachedTest, ARefusedPacketFailsAloneAmongGoodOnes) {
  Open(1);
  const std::vector<std::pair<std::string, std::function<void(memdQRequest&)>>> refusals = {
      {"cannot encode a key of 70000 bytes: its length field holds at most 65535",
       [](memdQRequest& r) { r.key = memd::Bytes::Copy(std::string(70000, 'k')); }},
      {"cannot encode 300 bytes of extras: their length field holds at most 255",
       [](memdQRequest& r) { r.extras = memd::Bytes::Copy(std::string(300, 'e')); }},
      {"cannot encode collection id without the feature enabled", [](memdQRequest& r) { r.collection_id = 8; }},
  };
  for (const auto& [want, spoil] : refusals) {
    SCOPED_TRACE(want);
    const std::size_t before = calls_.Total();
    std::vector<std::shared_ptr<memdQRequest>> reqs;
    for (int i = 0; i < 30; ++i) {
      reqs.push_back(testutil::NewReq(memd::CmdSet, "r-" + std::to_string(i), "v", calls_.Callback()));
      keep_.push_back(reqs.back());
    }
    spoil(*reqs[15]);
    for (const auto& req : reqs) ASSERT_FALSE(pipe_->SendRequest(req));
    ASSERT_TRUE(calls_.WaitFor(before + reqs.size()));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      const std::vector<testutil::Completion> got = calls_.Calls(*reqs[i]);
      ASSERT_EQ(got.size(), 1u) << i;
      if (i == 15) {
        EXPECT_EQ(got[0].err.Message(), want);
        EXPECT_TRUE(base::Is(got[0].err, memd::ErrUnencodable));
        EXPECT_EQ(calls_.Offered(*reqs[i]).size(), 1u) << "the judgment sees it once";
      } else {
        EXPECT_FALSE(got[0].err) << got[0].err.Message();
        EXPECT_EQ(got[0].status, memd::StatusSuccess);
      }
    }
  }
  Round(memd::CmdGet, 10);
  EXPECT_EQ(dials_.load(), 1) << "the connection was never replaced";
  EXPECT_EQ(pipe_->ConnectedClients(), 1u);
}

}  // namespace
}  // namespace quillon
