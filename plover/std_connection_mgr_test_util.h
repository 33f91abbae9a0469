// Test fakes of the core client's agent group for the connection managers' tests: buckets open
// on request, every call a provider would make fails at once, and Close is counted (it can be
// held, so a test can act while a close is under way).
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plover/providers_core.h"

namespace plover::testutil {

// One text for all refusals, so a test that meets it knows that the call got as far as the fake.
inline base::Error fakeRefusal() { return base::Error::New("refused by the fake agent group"); }

// The calls both fakes refuse alike.
template <class Base>
class refusingCore : public Base {
 public:
  // Refuses by returning an error at once. The callback is dropped without being called, and there
  // is no pending operation to cancel.
  base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline,
                                                                   quillon::WaitUntilReadyOptions,
                                                                   quillon::WaitUntilReadyCallback) override {
    return std::unexpected(fakeRefusal());
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest,
                                                                  quillon::DoHTTPRequestCallback) override {
    return std::unexpected(fakeRefusal());
  }
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions&) override {
    return std::unexpected(fakeRefusal());
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions, quillon::PingCallback) override {
    return std::unexpected(fakeRefusal());
  }
};

// Stands for an opened bucket. It holds no reference to its group, so a provider that has only
// this agent does not keep the group alive.
class fakeBucketAgent final : public refusingCore<coreBucketAgent> {
 public:
  quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability) override {
    // Reports every bucket capability as supported, whichever is asked for.
    return quillon::CapabilityStatusSupported;
  }
  quillon::Agent* agent() override { return nullptr; }
  base::Result<std::shared_ptr<quillon::PendingOp>> ViewQuery(quillon::ViewQueryOptions,
                                                              quillon::ViewQueryCallback) override {
    return std::unexpected(fakeRefusal());
  }
};

// The cluster-level agent and its buckets. A bucket exists from OpenBucket on, and nothing removes
// it again, not even Close.
class fakeAgentGroup final : public refusingCore<coreAgentGroup> {
 public:
  base::Error OpenBucket(const std::string& bucketName) override {
    if (bucketName.empty()) return base::Error::New("bucket name cannot be empty");
    std::lock_guard guard(mu);
    // Keeps the first agent when the bucket is already open, so opening twice is harmless and
    // pointers taken earlier still match; the agent made for the second call is thrown away.
    buckets.try_emplace(bucketName, std::make_shared<fakeBucketAgent>());
    return {};
  }
  std::shared_ptr<coreBucketAgent> GetAgent(const std::string& bucketName) override {
    std::lock_guard guard(mu);
    auto it = buckets.find(bucketName);
    // Null for a bucket that was not opened, without making one. The manager's "bucket not yet
    // connected" rests on this.
    return it == buckets.end() ? nullptr : it->second;
  }
  // Counts first and signals second, so a test woken by closeReached already sees the new count.
  // With closeReached set, Close may run only once, because a second set_value on the same promise
  // throws.
  base::Error Close() override {
    closes.fetch_add(1);
    if (closeReached) closeReached->set_value();
    return closeErr;
  }
  quillon::ClusterLabels ClusterLabels() override { return {}; }
  quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability) override {
    return quillon::CapabilityStatusUnknown;
  }
  quillon::OpResult SearchQuery(quillon::SearchQueryOptions, quillon::SearchQueryCallback) override {
    return std::unexpected(fakeRefusal());
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> AnalyticsQuery(quillon::AnalyticsQueryOptions,
                                                                   quillon::AnalyticsQueryCallback) override {
    return std::unexpected(fakeRefusal());
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> QERVAQuery(quillon::QERVAQueryOptions,
                                                               quillon::QERVAQueryCallback) override {
    return std::unexpected(fakeRefusal());
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> PreparedQERVAQuery(quillon::QERVAQueryOptions,
                                                                       quillon::QERVAQueryCallback) override {
    return std::unexpected(fakeRefusal());
  }

  // Atomic, as Close may run on another thread than the test. closeErr and closeReached are plain
  // fields and must be set before that thread starts.
  std::atomic<int> closes{0};
  // Empty by default, which means success.
  base::Error closeErr;                        // what Close returns
  std::promise<void>* closeReached = nullptr;  // set once when Close runs, if given
  std::mutex mu;                               // guards buckets
  std::map<std::string, std::shared_ptr<fakeBucketAgent>> buckets;
};

// A factory that hands out `group` (or fails with `err`) and keeps the configuration it was given.
struct fakeGroupFactory {
  // Made together with the factory, not on connect, so a test can set closeErr or closeReached
  // before the manager ever sees the group.
  std::shared_ptr<fakeAgentGroup> group = std::make_shared<fakeAgentGroup>();
  base::Error err;
  std::shared_ptr<quillon::AgentGroupConfig> config;

  // The returned function holds this, so the struct must outlive it and must not be moved.
  coreAgentGroupFactory factory() {
    return [this](std::shared_ptr<quillon::AgentGroupConfig> cfg) -> base::Result<std::shared_ptr<coreAgentGroup>> {
      // Stored before the error check, so the configuration can be inspected after a refused
      // connect too.
      config = std::move(cfg);
      if (err) return std::unexpected(err);
      // Copies the pointer: each call gives the same group, and the test keeps its own reference.
      return std::shared_ptr<coreAgentGroup>(group);
    };
  }
};

// A tracer that counts AddRef and DecRef.
class countingTracer final : public RequestTracer, public refCountedRequestTracer {
 public:
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext&, std::string_view) override {
    return nullptr;
  }
  // fetch_add returns the value before the addition, so the + 1 gives the new count: the first
  // AddRef returns 1.
  uint32_t AddRef() override { return static_cast<uint32_t>(adds.fetch_add(1) + 1); }
  // What is left after this call: with one AddRef and no earlier DecRef, 1 - 0 - 1 = 0.
  uint32_t DecRef() override { return static_cast<uint32_t>(adds.load() - decs.fetch_add(1) - 1); }

  // Additions and releases are counted apart, so a test can see that exactly one release took
  // place, which a single net count would not show.
  std::atomic<int> adds{0};
  std::atomic<int> decs{0};
};

}  // namespace plover::testutil
