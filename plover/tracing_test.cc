/*
 * Checks span creation and the core adapters against a tracer that records what it is told. The
 * recorder's contexts are plain pointers to its own spans, so a test can follow a parent link from
 * a child back to the recorded parent. The SDK wrapper and the core adapter are given the same
 * recorder, which puts both kinds of span in one list, in creation order.
 */
#include "plover/tracing.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plover {
namespace {

using Attrs = std::vector<std::pair<std::string, SpanAttributeValue>>;

// Keeps every span it makes with its parent, attributes in the order set, and whether it ended.
class TracingRecordingTracer final : public RequestTracer {
 public:
  struct Span final : plover::RequestSpan {
    std::string name;
    Span* parent = nullptr;
    Attrs attrs;
    bool ended = false;

    // An event that reached an SDK span as an event would fail the test here; the adapter has to
    // deliver it as an attribute.
    void AddEvent(std::string_view, base::Time) override { ADD_FAILURE() << "events are not the SDK's"; }
    // The context holds exactly a Span*, and the any_casts below name that type; storing another
    // pointer type, such as the base class's, would make them throw.
    RequestSpanContext Context() override { return this; }
    void End() override { ended = true; }
    void SetAttribute(std::string_view key, SpanAttributeValue value) override {
      attrs.emplace_back(std::string(key), std::move(value));
    }
  };

  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) override {
    auto span = std::make_shared<Span>();
    span->name = std::string(name);
    // An empty context leaves parent null, which is how the tests recognise a root span.
    if (parent.has_value()) span->parent = std::any_cast<Span*>(parent);
    spans.push_back(span);
    return span;
  }

  // Owning the spans here keeps the raw parent pointers valid for as long as the recorder lives.
  std::vector<std::shared_ptr<Span>> spans;
};

std::string text(const char* s) { return s; }

TEST(CreateSpanTest, SetsTheStandardAttributesInOrderAndNothingElse) {
  struct Case {
    const char* name;
    const char* service;
    bool labels;
    quillon::ClusterLabels given;
    Attrs want;
  };
  const std::vector<Case> cases = {
      {"no labels", "query", false, {}, {{"db.system", text("orvelle")}, {"db.orvelle.service", text("query")}}},
      {"inner span", "", false, {}, {{"db.system", text("orvelle")}}},
      {"labels not seen yet", "kv", true, {}, {{"db.system", text("orvelle")}, {"db.orvelle.service", text("kv")}}},
      {"uuid only",
       "search",
       true,
       {.ClusterUUID = "c0ffee", .ClusterName = ""},
       {{"db.system", text("orvelle")},
        {"db.orvelle.service", text("search")},
        {"db.orvelle.cluster_uuid", text("c0ffee")}}},
      {"both labels",
       "analytics",
       true,
       {.ClusterUUID = "c0ffee", .ClusterName = "east"},
       {{"db.system", text("orvelle")},
        {"db.orvelle.service", text("analytics")},
        {"db.orvelle.cluster_name", text("east")},
        {"db.orvelle.cluster_uuid", text("c0ffee")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracer = std::make_shared<TracingRecordingTracer>();
    tracerWrapper wrapper(tracer);
    // Without a provider the wrapper skips labels altogether; "labels not seen yet" installs one
    // that returns two empty labels, which must give the same attributes as having none.
    if (c.labels) wrapper.setClusterLabelsProvider([given = c.given] { return given; });
    auto span = wrapper.createSpan(nullptr, "op", c.service);
    ASSERT_EQ(tracer->spans.size(), 1u);
    EXPECT_EQ(span, tracer->spans[0]);
    EXPECT_EQ(tracer->spans[0]->name, "op");
    EXPECT_EQ(tracer->spans[0]->parent, nullptr);
    // Compares vectors, so a changed order or an extra attribute fails as well as a wrong value.
    EXPECT_EQ(tracer->spans[0]->attrs, c.want);
  }
}

TEST(CreateSpanTest, OpensUnderTheParentsContext) {
  auto tracer = std::make_shared<TracingRecordingTracer>();
  tracerWrapper wrapper(tracer);
  auto parent = wrapper.createSpan(nullptr, "query", "query");
  // The empty service stands for an inner span. The returned span is dropped, but the recorder
  // still holds it.
  wrapper.createSpan(parent, "request_encoding", "");
  ASSERT_EQ(tracer->spans.size(), 2u);
  EXPECT_EQ(tracer->spans[1]->parent, tracer->spans[0].get());
}

TEST(CoreRequestTracerWrapperTest, CoreSpansBecomeChildrenOfTheSdksSpans) {
  auto tracer = std::make_shared<TracingRecordingTracer>();
  tracerWrapper wrapper(tracer);
  auto op = wrapper.createSpan(nullptr, "get", "kv");

  // Shares the recorder with the wrapper above, so the core span lands at index 1, after "get" at
  // index 0.
  coreRequestTracerWrapper core(tracer);
  // The core client is handed the SDK span's context with the operation and opens under it.
  auto dispatch = core.RequestSpan(op->Context(), "dispatch_to_server");
  ASSERT_EQ(tracer->spans.size(), 2u);
  const auto& recorded = *tracer->spans[1];
  EXPECT_EQ(recorded.name, "dispatch_to_server");
  EXPECT_EQ(recorded.parent, tracer->spans[0].get());
  // Its own context is the SDK span's, so the core client's grandchildren nest too.
  EXPECT_EQ(std::any_cast<TracingRecordingTracer::Span*>(dispatch->Context()), &recorded);

  const base::Time sent = base::Time::Unix(1700000000, 5);
  dispatch->SetAttribute("net.peer.name", std::string("127.0.0.1"));
  dispatch->SetAttribute("db.orvelle.server_duration", base::Duration(1500));
  dispatch->AddEvent("dispatched", sent);
  dispatch->End();
  // The event is expected third, as an ordinary attribute holding its time, because the adapter
  // sets it in call order.
  const Attrs want = {{"net.peer.name", text("127.0.0.1")},
                      {"db.orvelle.server_duration", base::Duration(1500)},
                      {"dispatched", sent}};
  EXPECT_EQ(recorded.attrs, want);
  EXPECT_TRUE(recorded.ended);

  // Without a parent the core client's span is a root.
  core.RequestSpan({}, "cmd");
  // The third span overall: "get" and "dispatch_to_server" hold indexes 0 and 1.
  EXPECT_EQ(tracer->spans[2]->parent, nullptr);
}

}  // namespace
}  // namespace plover
