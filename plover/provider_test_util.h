// Test fakes for the providers that speak REST through the management executor: a body held in
// memory that counts its closes, a tracer that keeps every span it opened, and an executor that
// records each request and answers from a script; and a connection manager whose getters fail
// with their own names unless a key-value provider is set.
#pragma once

#include <algorithm>
#include <any>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plover/cluster.h"
#include "plover/collection.h"
#include "plover/connection_manager.h"
#include "plover/mgmt.h"
#include "plover/wait_until_ready.h"
#include "plover/tracing.h"

namespace plover::testutil {

class memoryBody final : public base::ReadCloser {
 public:
  explicit memoryBody(std::string bytes, int* closes = nullptr) : data_(std::move(bytes)), closes_(closes) {}
  base::ReadResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, base::ErrEOF};
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  base::Error Close() override {
    if (closes_) ++*closes_;
    return {};
  }

 private:
  std::string data_{};
  std::size_t pos_ = 0;
  int* closes_;
};

struct recordedSpan final : RequestSpan {
  std::string name{};
  recordedSpan* parent = nullptr;
  std::vector<std::pair<std::string, SpanAttributeValue>> attrs{};
  bool ended = false;
  void AddEvent(std::string_view, base::Time) override {}
  RequestSpanContext Context() override { return this; }
  void End() override { ended = true; }
  void SetAttribute(std::string_view key, SpanAttributeValue value) override {
    attrs.emplace_back(std::string(key), std::move(value));
  }
  // A text attribute; "<unset>" when absent.
  std::string attr(const std::string& key) const {
    for (const auto& [k, v] : attrs)
      if (k == key && std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
    return "<unset>";
  }
};

// Spans may be opened from several threads at once (a scan's runners); read `spans` once they
// have all ended.
struct spanRecorder final : RequestTracer {
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) override {
    auto s = std::make_shared<recordedSpan>();
    s->name = std::string(name);
    if (parent.has_value()) s->parent = std::any_cast<recordedSpan*>(parent);
    std::lock_guard lk(mu);
    spans.push_back(s);
    return s;
  }
  std::mutex mu;  // guards spans while spans are opened
  std::vector<std::shared_ptr<recordedSpan>> spans{};
};

// "<span> <key>" of the first text attribute holding part; empty when none does (a secret's
// absence from every span).
inline std::string spanAttributeWith(const spanRecorder& rec, std::string_view part) {
  for (const auto& span : rec.spans)
    for (const auto& [k, v] : span->attrs)
      if (std::holds_alternative<std::string>(v) && std::get<std::string>(v).find(part) != std::string::npos)
        return span->name + " " + k;
  return {};
}

// Answers each request with the next scripted reply (200 "{}" when none is left).
class scriptedMgmt final : public mgmtProvider {
 public:
  struct reply {
    uint32_t status = 200;
    std::string body = "{}";
    base::Error err{};  // set: the executor fails
  };

  base::Result<mgmtResponse> executeMgmtRequest(const base::Context&, const mgmtRequest& req) override {
    requests.push_back(req);
    reply r = replies.empty() ? reply{} : std::move(replies.front());
    if (!replies.empty()) replies.pop_front();
    if (r.err) return std::unexpected(r.err);
    return mgmtResponse{"http://127.0.0.1:8092", r.status,
                        std::make_unique<mgmtResponseBody>(std::make_unique<memoryBody>(std::move(r.body), &closes))};
  }

  std::deque<reply> replies{};
  std::vector<mgmtRequest> requests{};
  int closes = 0;
};

// A reply body whose reads fail, and an executor answering every request with one.
class brokenBody final : public base::ReadCloser {
 public:
  base::ReadResult Read(std::span<char>) override { return {0, base::Error::New("connection reset")}; }
  base::Error Close() override { return {}; }
};

class brokenBodyMgmt final : public mgmtProvider {
 public:
  uint32_t status = 500;
  base::Result<mgmtResponse> executeMgmtRequest(const base::Context&, const mgmtRequest&) override {
    return mgmtResponse{"n1", status, std::make_unique<mgmtResponseBody>(std::make_unique<brokenBody>())};
  }
};

// Every getter fails with a text naming the getter and the bucket name it was given, so a test
// sees what reached the manager.
class fakeManager final : public connectionManager {
 public:
  base::Error openError;
  base::Error waitGetterError;
  base::Error waitAnswer;  // what the wait provider returns
  int waits = 0;
  int active = 0;
  int opened = 0;

  void MarkOpBeginning() override { ++active; }
  void MarkOpCompleted() override { --active; }
  base::Error buildConfig(const clusterSettings&) override { return {}; }
  base::Error close() override { return {}; }
  base::Error connect() override { return {}; }
  base::Error initTransactions(const TransactionsConfig&, Cluster&) override { return {}; }
  base::Error openBucket(const std::string&) override {
    ++opened;
    return openError;
  }
  std::shared_ptr<meterWrapper> meter;  // none: not metered
  std::shared_ptr<meterWrapper> getMeter() override { return meter; }

#define FAKE_GETTER(P, name) \
  base::Result<std::shared_ptr<P>> name() override { return answer(#name, nullptr); }
#define FAKE_BUCKET_GETTER(P, name) \
  base::Result<std::shared_ptr<P>> name(const std::string& b) override { return answer(#name, &b); }
  FAKE_BUCKET_GETTER(coreBucketAgent, connection)
  FAKE_GETTER(analyticsIndexProvider, getAnalyticsIndexProvider)
  FAKE_GETTER(analyticsProvider, getAnalyticsProvider)
  FAKE_GETTER(bucketManagementProvider, getBucketManagementProvider)
  FAKE_BUCKET_GETTER(collectionsManagementProvider, getCollectionsManagementProvider)
  FAKE_BUCKET_GETTER(diagnosticsProvider, getDiagnosticsProvider)
  FAKE_GETTER(eventingManagementProvider, getEventingManagementProvider)
  FAKE_BUCKET_GETTER(httpProvider, getHTTPProvider)
  FAKE_GETTER(internalProvider, getInternalProvider)
  FAKE_BUCKET_GETTER(kvBulkProvider, getKvBulkProvider)
  FAKE_BUCKET_GETTER(kvCapabilityVerifier, getKvCapabilitiesProvider)
  FAKE_GETTER(queryIndexProvider, getQueryIndexProvider)
  FAKE_GETTER(queryProvider, getQueryProvider)
  FAKE_GETTER(searchCapabilityVerifier, getSearchCapabilitiesProvider)
  FAKE_GETTER(searchIndexProvider, getSearchIndexProvider)
  FAKE_GETTER(searchProvider, getSearchProvider)
  FAKE_GETTER(transactionsProvider, getTransactionsProvider)
  FAKE_GETTER(userManagerProvider, getUserManagerProvider)
  FAKE_BUCKET_GETTER(viewIndexProvider, getViewIndexProvider)
  FAKE_BUCKET_GETTER(viewProvider, getViewProvider)
#undef FAKE_GETTER
#undef FAKE_BUCKET_GETTER

  // kv: the key-value provider handed out, when set.
  std::shared_ptr<kvProvider> kv;
  std::vector<std::string> kvGets;  // the bucket names asked for
  base::Result<std::shared_ptr<kvProvider>> getKvProvider(const std::string& b) override {
    kvGets.push_back(b);
    if (kv) return kv;
    return answer("getKvProvider", &b);
  }

  base::Result<std::shared_ptr<waitUntilReadyProvider>> getWaitUntilReadyProvider(const std::string&) override {
    if (waitGetterError) return std::unexpected(waitGetterError);
    return std::make_shared<provider>(*this);
  }

 private:
  struct provider final : waitUntilReadyProvider {
    explicit provider(fakeManager& m) : mgr(m) {}
    base::Error WaitUntilReady(std::chrono::steady_clock::time_point, const WaitUntilReadyOptions&) override {
      ++mgr.waits;
      return mgr.waitAnswer;
    }
    fakeManager& mgr;
  };

  static std::unexpected<base::Error> answer(const char* getter, const std::string* bucket) {
    return std::unexpected(base::Error::New(std::string(getter) + "(" + (bucket ? "'" + *bucket + "'" : "") + ")"));
  }
};

}  // namespace plover::testutil
