// Test fakes for the providers that speak REST through the management executor: a body held in
// memory that counts its closes, a tracer that keeps every span it opened, and an executor that
// records each request and answers from a script.
#pragma once

#include <algorithm>
#include <any>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plover/mgmt.h"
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

struct spanRecorder final : RequestTracer {
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) override {
    auto s = std::make_shared<recordedSpan>();
    s->name = std::string(name);
    if (parent.has_value()) s->parent = std::any_cast<recordedSpan*>(parent);
    spans.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<recordedSpan>> spans{};
};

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

}  // namespace plover::testutil
