/*
 * Checks the spans, attributes, metrics and log lines that tracerComponent produces, with fakes
 * that record what they are given. The recording tracer numbers spans from 100 in order of
 * creation and uses the number as the span's context, so a child's parent can be compared with an
 * id. TracerTest supplies a clock that moves only when a test stores to it and a configuration
 * manager that tests publish through; RequestTraceTest adds requests with a root context. Whole
 * lists of values and log lines are compared, so order and absence count too. The threaded tests
 * assert only what holds for any interleaving.
 */
#include "quillon/kv/tracer_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/log_test_util.h"
#include "quillon/core/retry_reason.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/memdqresponse.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Attrs = std::map<std::string, SpanAttributeValue>;
using Clock = tracerComponent::Clock;

// Spans keep what they were told; a span's context is its number.
struct RecordedSpan final : RequestSpan {
  // The parent is kept as it was passed, so tests can tell an absent context from a numbered one.
  RecordedSpan(int id_, std::string name_, RequestSpanContext parent_)
      : id(id_), name(std::move(name_)), parent(std::move(parent_)) {}
  void AddEvent(std::string_view, base::Time) override {}
  // The number is stored as a plain int, which is the type ParentID casts back to; the two must
  // change together.
  RequestSpanContext Context() override { return id; }
  // Counts instead of setting a flag, so that a span ended twice shows as 2.
  void End() override {
    std::lock_guard lock(mu);
    ++ended;
  }
  // A later value for a key replaces the earlier one, so tests see the final attributes, not how
  // often each was set.
  void SetAttribute(std::string_view key, SpanAttributeValue value) override {
    std::lock_guard lock(mu);
    attrs[std::string(key)] = std::move(value);
  }
  // Returns a copy taken under the lock, so the caller may compare it while other threads still
  // use the span.
  Attrs Attributes() {
    std::lock_guard lock(mu);
    return attrs;
  }
  int Ended() {
    std::lock_guard lock(mu);
    return ended;
  }

  // The three const members are read without the lock; attrs and ended need it while other threads
  // run.
  const int id;
  const std::string name;
  const RequestSpanContext parent;
  std::mutex mu;
  Attrs attrs;
  int ended = 0;
};

// The parent's number, -1 for none, -2 for a context that is not a number.
int ParentID(const RequestSpanContext& ctx) {
  if (!ctx.has_value()) return -1;
  // The pointer form of any_cast yields null for another type where the value form would throw.
  const int* id = std::any_cast<int>(&ctx);
  return id ? *id : -2;
}

// Keeps each span it hands out, so a test can inspect a span after the request or handler has let
// go of it.
struct RecordingTracer final : RequestTracer {
  // quillon::RequestSpan is spelled out because inside this class RequestSpan names the method.
  std::shared_ptr<quillon::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) override {
    std::lock_guard lock(mu);
    // The size is read before the push, so the first span is 100, the next 101, and an id less 100
    // is the span's index.
    spans.push_back(std::make_shared<RecordedSpan>(static_cast<int>(spans.size()) + 100, std::string(name), parent));
    return spans.back();
  }
  // Copies the list but shares the spans: one fetched early still shows attributes and ends that
  // come later.
  std::vector<std::shared_ptr<RecordedSpan>> Spans() {
    std::lock_guard lock(mu);
    return spans;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<RecordedSpan>> spans;
};

// One recorded value with the name and tags its recorder was made with. The defaulted comparison
// lets a test compare whole lists.
struct Recorded {
  std::string name;
  MeterTags tags;
  uint64_t value;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

// Gathers the values of all its recorders in one list, in the order they were recorded. Recorders
// point back to the meter without owning it, so the meter must outlive them.
struct RecordingMeter final : Meter {
  struct Recorder final : ValueRecorder {
    Recorder(RecordingMeter* m_, std::string n, MeterTags t) : m(m_), name(std::move(n)), tags(std::move(t)) {}
    void RecordValue(uint64_t v) override {
      std::lock_guard lock(m->mu);
      m->values.push_back({name, tags, v});
    }
    RecordingMeter* m;
    std::string name;
    MeterTags tags;
  };
  // The interface asks for it, but the component uses value recorders only, so an error here stays
  // unseen.
  base::Result<std::shared_ptr<quillon::Counter>> Counter(std::string_view, const MeterTags&) override {
    return std::unexpected(base::Error::New("no counters here"));
  }
  base::Result<std::shared_ptr<quillon::ValueRecorder>> ValueRecorder(std::string_view name,
                                                                      const MeterTags& tags) override {
    // Read without the lock, so a test sets fail before anything is recorded.
    if (fail) return std::unexpected(base::Error::New("meter is down"));
    return std::make_shared<Recorder>(this, std::string(name), tags);
  }
  std::vector<Recorded> Values() {
    std::lock_guard lock(mu);
    return values;
  }
  bool fail = false;
  std::mutex mu;
  std::vector<Recorded> values;
};

// Calls the watchers on the publishing thread, so new labels are in place when Publish returns.
// The list has no lock: components must not be made or destroyed while another thread publishes.
struct TracerFakeConfigManager final : configManager {
  void AddConfigWatcher(routeConfigWatcher* w) override { watchers.push_back(w); }
  void RemoveConfigWatcher(routeConfigWatcher* w) override {
    if (auto it = std::find(watchers.begin(), watchers.end(), w); it != watchers.end()) watchers.erase(it);
  }
  void Publish(std::string uuid, std::string name) {
    auto cfg = std::make_shared<routeConfig>();
    cfg->clusterUUID = std::move(uuid);
    cfg->clusterName = std::move(name);
    for (routeConfigWatcher* w : watchers) w->OnNewRouteConfig(cfg);
  }
  std::vector<routeConfigWatcher*> watchers;
};

// The fakes are members and the components are locals of each test, so a component is gone before
// the manager it unregisters from.
class TracerTest : public ::testing::Test {
 protected:
  // The clock passed in reads now_ at each call, so a test can move time for a component that
  // already exists.
  std::unique_ptr<tracerComponent> Make(std::vector<ObservabilitySemanticConvention> conventions,
                                        bool noRootSpans = false) {
    return newTracerComponent(tracer_, conventions, "default", noRootSpans, meter_, &cfg_,
                              [this] { return now_.load(); });
  }

  std::shared_ptr<RecordingTracer> tracer_ = std::make_shared<RecordingTracer>();
  std::shared_ptr<RecordingMeter> meter_ = std::make_shared<RecordingMeter>();
  TracerFakeConfigManager cfg_;
  // Atomic because the threaded tests read it from several threads at once. It moves only by a
  // store, which makes the durations exact.
  std::atomic<Clock::time_point> now_{Clock::time_point(1h)};
};

// Every setter, once, on a span of the HTTP dispatch path and on a wrapper of its own.
Attrs EverySetter(tracerComponent& tc, RecordingTracer& tracer, std::string_view port) {
  // The 7 stands for a caller's context and has to come back below as the parent.
  spanWrapper span = tc.StartHTTPDispatchSpan(7, "dispatch_to_server");
  span.SetHostAddress("10.0.0.2", "50123");
  span.SetLocalID("conn/1");
  span.SetServerAddress("node1.local", port);
  span.SetServerDuration(250us);
  // Adds what was not set above: system name, cluster labels, transport, operation id, peer
  // address and retry count. It then ends the span, hence the one End expected below.
  tc.StopHTTPDispatchSpan(span, fmt::format("10.0.0.1:{}", port), "req-9", 2);
  const std::shared_ptr<RecordedSpan> got = tracer.Spans().back();
  EXPECT_EQ(got->name, "dispatch_to_server");
  EXPECT_EQ(ParentID(got->parent), 7);
  EXPECT_EQ(got->Ended(), 1);
  return got->Attributes();
}

// Compares complete attribute maps, so a name that leaks from one convention into the other fails
// as surely as a missing one.
TEST_F(TracerTest, AttributeNamesAndTypesPerConvention) {
  using S = std::string;
  // Ports are text here. The server address has no legacy name, so it is absent although
  // EverySetter sets it.
  const Attrs legacy = {
      {"db.system", S("orvelle")},
      {"db.orvelle.cluster_name", S("prod-east")},
      {"db.orvelle.cluster_uuid", S("c0ffee")},
      {"net.transport", S("IP.TCP")},
      {"db.orvelle.operation_id", S("req-9")},
      {"db.orvelle.local_id", S("conn/1")},
      {"net.host.name", S("10.0.0.2")},
      {"net.host.port", S("50123")},
      {"net.peer.name", S("10.0.0.1")},
      {"net.peer.port", S("11210")},
      {"db.orvelle.server_duration", base::Duration(250us)},
      {"db.orvelle.retries", uint32_t{2}},
  };
  // Ports are 64-bit integers here, and it is the host address that has no name.
  const Attrs stable = {
      {"db.system.name", S("orvelle")},
      {"orvelle.cluster.name", S("prod-east")},
      {"orvelle.cluster.uuid", S("c0ffee")},
      {"network.transport", S("tcp")},
      {"orvelle.operation_id", S("req-9")},
      {"orvelle.local_id", S("conn/1")},
      {"network.peer.address", S("10.0.0.1")},
      {"network.peer.port", int64_t{11210}},
      {"server.address", S("node1.local")},
      {"server.port", int64_t{11210}},
      {"orvelle.server_duration", base::Duration(250us)},
      {"orvelle.retries", uint32_t{2}},
  };
  // The two maps share no key, so the insert drops nothing: 12 and 12 entries give 24.
  Attrs both = legacy;
  both.insert(stable.begin(), stable.end());

  struct Case {
    std::vector<ObservabilitySemanticConvention> optIn;
    Attrs want;
  };
  // Neither of the two known values, which makes a list that is not empty yet turns nothing on.
  const auto other = static_cast<ObservabilitySemanticConvention>(3);
  const Case cases[] = {
      {{}, legacy},
      {{ObservabilitySemanticConventionDatabase}, stable},
      {{ObservabilitySemanticConventionDatabaseDup}, both},
      {{ObservabilitySemanticConventionDatabase, ObservabilitySemanticConventionDatabaseDup}, both},
      {{other}, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<tracerComponent> tc = Make(c.optIn);
    // Published after Make, because the fake manager tells only the watchers registered at that
    // moment and does not repeat earlier configurations.
    cfg_.Publish("c0ffee", "prod-east");
    EXPECT_EQ(EverySetter(*tc, *tracer_, "11210"), c.want) << c.optIn.size();
  }
}

// The port "kv" splits off like any other. The legacy attribute is text and keeps it; the stable
// ones are numbers and are left out, while the address beside them is still set.
TEST_F(TracerTest, PortsThatAreNoNumberHaveNoStableAttribute) {
  std::unique_ptr<tracerComponent> tc = Make({ObservabilitySemanticConventionDatabaseDup});
  const Attrs got = EverySetter(*tc, *tracer_, "kv");
  EXPECT_EQ(got.at("net.peer.port"), SpanAttributeValue(std::string("kv")));
  EXPECT_FALSE(got.contains("network.peer.port"));
  EXPECT_FALSE(got.contains("server.port"));
  EXPECT_EQ(got.at("server.address"), SpanAttributeValue(std::string("node1.local")));
}

// Follows a host without a port through splitOrEmpty: the text attributes are set but empty, and
// the numeric port is missing because empty text is no number.
TEST_F(TracerTest, UnsplittableHostLeavesEmptyPeerAndLogs) {
  testutil::RecordingLogger log;
  std::unique_ptr<tracerComponent> tc = Make({ObservabilitySemanticConventionDatabaseDup});
  spanWrapper span = tc->StartHTTPDispatchSpan({}, "dispatch_to_server");
  tc->StopHTTPDispatchSpan(span, "node-without-port", "", 0);
  const Attrs got = tracer_->Spans().back()->Attributes();
  EXPECT_EQ(got.at("net.peer.name"), SpanAttributeValue(std::string()));
  EXPECT_EQ(got.at("net.peer.port"), SpanAttributeValue(std::string()));
  EXPECT_EQ(got.at("network.peer.address"), SpanAttributeValue(std::string()));
  EXPECT_FALSE(got.contains("network.peer.port"));
  EXPECT_FALSE(got.contains("db.orvelle.operation_id"));  // no id given
  // Exactly one line, since closing an HTTP dispatch span splits one address only.
  EXPECT_EQ(log.Take(),
            (std::vector<testutil::LogLine>{
                {LogDebug, "Failed to split host port: address node-without-port: missing port in address"}}));
}

TEST_F(TracerTest, OperationSpansAndRootContexts) {
  {
    std::unique_ptr<tracerComponent> tc = Make({});
    opTracer op = tc->CreateOpTrace("Get", 5);
    ASSERT_EQ(tracer_->Spans().size(), 1u);
    const std::shared_ptr<RecordedSpan> span = tracer_->Spans()[0];
    EXPECT_EQ(span->name, "Get");
    EXPECT_EQ(ParentID(span->parent), 5);
    // While the operation span exists its own context is the root, not the caller's 5.
    EXPECT_EQ(ParentID(op.RootContext()), span->id);
    EXPECT_EQ(span->Attributes(), (Attrs{{"db.system", std::string("orvelle")}}));  // no labels known yet
    op.Finish();
    EXPECT_EQ(span->Ended(), 1);
  }
  {
    // Root spans off: no operation span; the caller's context, or none, is the root.
    std::unique_ptr<tracerComponent> tc = Make({}, true);
    EXPECT_EQ(ParentID(tc->CreateOpTrace("Get", 5).RootContext()), 5);
    // An absent caller context stays absent, so requests made under this handler would get no
    // command span.
    EXPECT_FALSE(tc->StartTelemeteryHandler("kv", "Get", {}).RootContext().has_value());
    // Still the single span of the first block, so neither call above reached the tracer.
    EXPECT_EQ(tracer_->Spans().size(), 1u);
  }
  {
    // No tracer: the no-op tracer's context is a value all the same.
    std::unique_ptr<tracerComponent> tc = newTracerComponent(nullptr, {}, "", false, nullptr, nullptr);
    RequestSpanContext root = tc->CreateOpTrace("Get", {}).RootContext();
    EXPECT_TRUE(root.has_value());
    // The type is what matters: null here would mean that the context came from something other
    // than the no-op tracer.
    EXPECT_NE(std::any_cast<NoopSpanContext>(&root), nullptr);
  }
}

TEST_F(TracerTest, ClusterLabelsFollowEachConfiguration) {
  std::unique_ptr<tracerComponent> tc = Make({ObservabilitySemanticConventionDatabase});
  // The constructor registers the component itself, exactly once.
  EXPECT_EQ(cfg_.watchers, (std::vector<routeConfigWatcher*>{tc.get()}));
  EXPECT_EQ(tc->ClusterLabels().ClusterUUID, "");
  // A UUID without a name: the first span must lack the name attribute, not carry an empty one.
  cfg_.Publish("u1", "");
  tc->CreateOpTrace("Get", {});
  // The first span has already copied its labels, so it must keep "u1" after this.
  cfg_.Publish("u2", "n2");
  tc->CreateOpTrace("Get", {});
  const auto spans = tracer_->Spans();
  EXPECT_EQ(spans[0]->Attributes(),
            (Attrs{{"db.system.name", std::string("orvelle")}, {"orvelle.cluster.uuid", std::string("u1")}}));
  EXPECT_EQ(spans[1]->Attributes(), (Attrs{{"db.system.name", std::string("orvelle")},
                                           {"orvelle.cluster.uuid", std::string("u2")},
                                           {"orvelle.cluster.name", std::string("n2")}}));
  // The destructor has to take the pointer out of the manager, or the next Publish would call a
  // destroyed object.
  tc.reset();
  EXPECT_TRUE(cfg_.watchers.empty());

  // Neither tracer nor meter: nothing reads labels, so nothing registers.
  std::unique_ptr<tracerComponent> bare = newTracerComponent(nullptr, {}, "", false, nullptr, &cfg_);
  EXPECT_TRUE(cfg_.watchers.empty());
}

// Runs whole operations through the handler, so that the start time, the end of the span and the
// recorded value are checked together.
TEST_F(TracerTest, OperationDurations) {
  struct Case {
    base::Duration took;
    uint64_t recorded;
  };
  // The edges of the rounding: 0 and 400 ns truncate to zero and count as 1000, while 1,999 ns
  // truncates to 1 and is recorded as it is.
  const Case cases[] = {{0ns, 1000}, {400ns, 1000}, {1'999ns, 1}, {2'500us, 2'500}, {3s, 3'000'000}};
  std::unique_ptr<tracerComponent> tc = Make({});
  for (const Case& c : cases) {
    const Clock::time_point start = now_.load();
    opTelemetryHandler h = tc->StartTelemeteryHandler("kv", "Get", {});
    EXPECT_EQ(h.StartTime(), start);
    // Time moves only here, between the start and Finish, so the measured duration is exactly
    // c.took.
    now_.store(start + c.took);
    h.Finish();
    EXPECT_EQ(tracer_->Spans().back()->Ended(), 1);
    ASSERT_FALSE(meter_->Values().empty());
    EXPECT_EQ(meter_->Values().back().value, c.recorded) << c.took.count();
  }
}

TEST_F(TracerTest, MetricAttributesAreBuiltOncePerServiceAndOperation) {
  std::unique_ptr<tracerComponent> tc = Make({ObservabilitySemanticConventionDatabaseDup});
  // The clock stands still in this test, so each record below measures 5 microseconds.
  const Clock::time_point start = now_.load() - 5us;
  // Comes before any configuration, so the maps for this pair are cached without cluster labels
  // under both conventions.
  tc->ResponseValueRecord("kv", "Get", start);
  cfg_.Publish("u1", "n1");
  tc->ResponseValueRecord("kv", "Get", start);  // labels came too late for this pair
  // A pair not seen before is built now, with the labels. Its empty operation leaves the operation
  // attribute out.
  tc->ResponseValueRecord("qerva", "", start);

  const MeterTags legacyGet = {{"db.orvelle.service", "kv"}, {"db.operation", "Get"}};
  const MeterTags stableGet = {
      {"db.system.name", "orvelle"}, {"__unit", "s"}, {"orvelle.service", "kv"}, {"db.operation.name", "Get"}};
  const MeterTags legacyQuery = {
      {"db.orvelle.service", "qerva"}, {"db.orvelle.cluster_uuid", "u1"}, {"db.orvelle.cluster_name", "n1"}};
  const MeterTags stableQuery = {{"db.system.name", "orvelle"},
                                 {"__unit", "s"},
                                 {"orvelle.service", "qerva"},
                                 {"orvelle.cluster.uuid", "u1"},
                                 {"orvelle.cluster.name", "n1"}};
  // Three calls under two conventions give six values, the legacy one first each time. The third
  // and fourth repeat the first two although labels arrived in between.
  EXPECT_EQ(meter_->Values(), (std::vector<Recorded>{
                                  {"db.orvelle.operations", legacyGet, 5},
                                  {"db.client.operation.duration", stableGet, 5},
                                  {"db.orvelle.operations", legacyGet, 5},
                                  {"db.client.operation.duration", stableGet, 5},
                                  {"db.orvelle.operations", legacyQuery, 5},
                                  {"db.client.operation.duration", stableQuery, 5},
                              }));
}

TEST_F(TracerTest, RecorderErrorIsLoggedAndNothingRecorded) {
  testutil::RecordingLogger log;
  meter_->fail = true;
  // An empty opt-in list means the legacy metric alone, so one call asks for one recorder and logs
  // one line.
  std::unique_ptr<tracerComponent> tc = Make({});
  tc->ResponseValueRecord("kv", "Get", now_.load());
  EXPECT_TRUE(meter_->Values().empty());
  EXPECT_EQ(log.Take(), (std::vector<testutil::LogLine>{{LogDebug, "Failed to get value recorder: meter is down"}}));

  // Without a meter nothing is asked at all.
  std::unique_ptr<tracerComponent> none = newTracerComponent(tracer_, {}, "", false, nullptr, nullptr);
  // RecordOperation returns before it builds attributes or asks for a recorder, so there is
  // nothing to log.
  none->ResponseValueRecord("kv", "Get", now_.load());
  EXPECT_TRUE(log.Take().empty());
}

// Operations finishing on many threads while configurations arrive: the cache and the labels are
// shared without locks of their own.
TEST_F(TracerTest, ConcurrentOperationsAndConfigurations) {
  // Both conventions are on, so each operation uses two keys of the shared cache.
  std::unique_ptr<tracerComponent> tc = Make({ObservabilitySemanticConventionDatabaseDup});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string ops[] = {"Get", "Set", "Delete"};
      for (int i = 0; i < 200; ++i) {
        // The offset t makes threads begin with different operations, while 0 and 3 both begin
        // with "Get". Adding different keys at once and adding one key twice can thus both occur.
        opTelemetryHandler h = tc->StartTelemeteryHandler("kv", ops[(i + t) % 3], i);
        h.Finish();
      }
    });
  }
  threads.emplace_back([&] {
    // Only this thread publishes, as the fake's watcher list has no lock; what is shared with the
    // others is the component's label snapshot.
    for (int i = 0; i < 200; ++i) cfg_.Publish(fmt::format("u{}", i), "n");
  });
  for (auto& th : threads) th.join();
  // 4 threads of 200 operations, each recorded under two conventions, give 1600 values and 800
  // spans. A race in the cache may build a map twice but must not lose a value.
  EXPECT_EQ(meter_->Values().size(), 4u * 200u * 2u);
  EXPECT_EQ(tracer_->Spans().size(), 4u * 200u);
}

// The connection that holds a request, for its cancellation.
struct Holder final : memdRequestHolder {
  // Gives the request up only if it is still held here, so at most one of several cancellations
  // succeeds.
  bool CancelRequest(memdQRequest& req, const base::Error&) override {
    return req.waitingIn.CompareAndSwap(self.lock(), nullptr);
  }
  std::string LocalAddress() const override { return "127.0.0.1:40000"; }
  // Differs from the canonical address below, so a test can tell which of them an attribute was
  // taken from.
  std::string Address() const override { return "[::1]:11210"; }
  std::string CanonicalAddress() const override { return "node1.local:11210"; }
  // Weak, because a shared pointer to itself would keep the holder alive for good. Each test sets
  // it after creation, since CancelRequest needs it.
  std::weak_ptr<Holder> self;
};

class RequestTraceTest : public TracerTest {
 protected:
  // A get request under an operation span (the tracer's first span).
  std::shared_ptr<memdQRequest> Request(tracerComponent& tc) {
    auto req = std::make_shared<memdQRequest>();
    req->command = memd::CmdGet;
    // The opTracer is a temporary that is never finished. Only its context is used, and the
    // operation span stays open throughout the test.
    req->RootTraceContext = tc.CreateOpTrace("Get", {}).RootContext();
    return req;
  }
  // at throws when a span is missing, so the test fails there instead of reading past the end.
  std::shared_ptr<RecordedSpan> Span(std::size_t i) { return tracer_->Spans().at(i); }
};

TEST_F(RequestTraceTest, CommandAndNetworkSpansOfAResponse) {
  struct Case {
    std::string name;
    bool serverDuration;
  };
  for (const Case& c : {Case{"with server duration", true}, Case{"without", false}}) {
    // Restarts the numbering at 100 and makes Span(0) this case's operation span. No other thread
    // runs here, so the lock is not taken.
    tracer_->spans.clear();
    std::unique_ptr<tracerComponent> tc = Make({ObservabilitySemanticConventionDatabaseDup});
    cfg_.Publish("u1", "n1");
    std::shared_ptr<memdQRequest> req = Request(*tc);
    // One retry recorded beforehand gives the command span a retry count of 1 when it closes.
    req->recordRetryAttempt(KVNotMyVBucketRetryReason);
    tc->StartCmdTrace(*req);
    tc->StartNetTrace(*req);
    // The operation, command and network spans, in that order; the indexes below rely on it.
    ASSERT_EQ(tracer_->Spans().size(), 3u) << c.name;
    EXPECT_EQ(Span(1)->name, "CMD_GET");
    EXPECT_EQ(ParentID(Span(1)->parent), Span(0)->id);
    EXPECT_EQ(Span(2)->name, "dispatch_to_server");
    EXPECT_EQ(ParentID(Span(2)->parent), Span(1)->id);

    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->opaque = 42;
    if (c.serverDuration) resp.packet->server_duration_frame = memd::ServerDurationFrame{3us};
    resp.sourceConnID = "conn/7";
    {
      // The stop functions expect the caller to hold this lock. The network span goes first,
      // because its stop does nothing once the command span is closed.
      std::lock_guard lock(req->processingLock);
      stopNetTraceLocked(*req, &resp, "127.0.0.1:40000", "[::1]:11210", "node1.local:11210");
      stopCmdTraceLocked(*req);
      // Emptied wrappers mark both spans as closed, so the request could be traced again.
      EXPECT_FALSE(req->netTraceSpan);
      EXPECT_FALSE(req->cmdTraceSpan);
    }
    using S = std::string;
    // The peer comes from the remote address and the server from the canonical one, so "::1" and
    // "node1.local" must not be swapped. The brackets around the IPv6 address are gone after the
    // split.
    Attrs net = {
        {"db.system", S("orvelle")},          {"db.system.name", S("orvelle")},
        {"db.orvelle.cluster_name", S("n1")}, {"orvelle.cluster.name", S("n1")},
        {"db.orvelle.cluster_uuid", S("u1")}, {"orvelle.cluster.uuid", S("u1")},
        {"net.transport", S("IP.TCP")},       {"network.transport", S("tcp")},
        {"db.orvelle.operation_id", S("42")}, {"orvelle.operation_id", S("42")},
        {"db.orvelle.local_id", S("conn/7")}, {"orvelle.local_id", S("conn/7")},
        {"net.host.name", S("127.0.0.1")},    {"net.host.port", S("40000")},
        {"net.peer.name", S("::1")},          {"net.peer.port", S("11210")},
        {"network.peer.address", S("::1")},   {"network.peer.port", int64_t{11210}},
        {"server.address", S("node1.local")}, {"server.port", int64_t{11210}},
    };
    // A response without the frame leaves the attribute out; it is not reported as zero.
    if (c.serverDuration) {
      net["db.orvelle.server_duration"] = base::Duration(3us);
      net["orvelle.server_duration"] = base::Duration(3us);
    }
    EXPECT_EQ(Span(2)->Attributes(), net) << c.name;
    EXPECT_EQ(Span(2)->Ended(), 1);
    const Attrs cmd = Span(1)->Attributes();
    EXPECT_EQ(cmd.at("db.orvelle.retries"), SpanAttributeValue(uint32_t{1}));
    EXPECT_EQ(cmd.at("orvelle.retries"), SpanAttributeValue(uint32_t{1}));
    EXPECT_EQ(Span(1)->Ended(), 1);
    EXPECT_EQ(Span(0)->Ended(), 0);  // the operation's span is its handler's to end
  }
}

// The test makes no stop call of its own: internalCancel has to close both spans.
TEST_F(RequestTraceTest, CancellationClosesBothSpansWithTheHoldersAddresses) {
  std::unique_ptr<tracerComponent> tc = Make({});
  std::shared_ptr<memdQRequest> req = Request(*tc);
  tc->StartCmdTrace(*req);
  tc->StartNetTrace(*req);
  auto holder = std::make_shared<Holder>();
  holder->self = holder;
  // Puts the request into the holder's hands; its addresses are the ones the network span must
  // show.
  ASSERT_TRUE(req->waitingIn.CompareAndSwap(nullptr, holder));
  ASSERT_TRUE(req->internalCancel(base::Error::New("request canceled")));
  EXPECT_FALSE(req->cmdTraceSpan);
  EXPECT_FALSE(req->netTraceSpan);
  // A cancellation has no response, so operation id, connection id and server duration are absent.
  EXPECT_EQ(Span(2)->Attributes(), (Attrs{{"db.system", std::string("orvelle")},
                                          {"net.transport", std::string("IP.TCP")},
                                          {"net.host.name", std::string("127.0.0.1")},
                                          {"net.host.port", std::string("40000")},
                                          {"net.peer.name", std::string("::1")},
                                          {"net.peer.port", std::string("11210")}}));
  EXPECT_EQ(Span(2)->Ended(), 1);
  // A count of zero is written too, not left out.
  EXPECT_EQ(Span(1)->Attributes().at("db.orvelle.retries"), SpanAttributeValue(uint32_t{0}));
  EXPECT_EQ(Span(1)->Ended(), 1);
}

// An untraced request passes through the same four calls as a traced one, and each has to do
// nothing without a warning.
TEST_F(RequestTraceTest, NoRootContextNoRequestSpans) {
  testutil::RecordingLogger log;
  std::unique_ptr<tracerComponent> tc = Make({}, true);
  std::shared_ptr<memdQRequest> req = Request(*tc);  // root spans off, no caller context
  EXPECT_FALSE(req->RootTraceContext.has_value());
  tc->StartCmdTrace(*req);
  tc->StartNetTrace(*req);
  {
    std::lock_guard lock(req->processingLock);
    stopNetTraceLocked(*req, nullptr, "", "", "");
    // Silent because the missing root context is tested before the missing span.
    stopCmdTraceLocked(*req);
  }
  EXPECT_TRUE(tracer_->Spans().empty());
  EXPECT_TRUE(log.Take().empty());

  // Without a tracer the no-op spans are opened all the same: their context is a value.
  std::unique_ptr<tracerComponent> noop = newTracerComponent(nullptr, {}, "", false, nullptr, nullptr);
  std::shared_ptr<memdQRequest> traced = Request(*noop);
  noop->StartCmdTrace(*traced);
  noop->StartNetTrace(*traced);
  // A no-op span still makes the wrapper count as open, so the start and stop checks work as they
  // do with a real tracer.
  EXPECT_TRUE(traced->cmdTraceSpan);
  EXPECT_TRUE(traced->netTraceSpan);
}

TEST_F(RequestTraceTest, MisorderedStartsAndStopsWarn) {
  testutil::RecordingLogger log;
  std::unique_ptr<tracerComponent> tc = Make({});
  std::shared_ptr<memdQRequest> req = Request(*tc);
  // Gives the warning about the second start a number to print.
  req->SetOpaque(77);
  {
    std::lock_guard lock(req->processingLock);
    // This request has a root context, so a command span that was never started is worth a
    // warning, unlike in the test above.
    stopCmdTraceLocked(*req);  // never started
  }
  tc->StartCmdTrace(*req);
  tc->StartCmdTrace(*req);  // the first span stays
  EXPECT_EQ(req->cmdTraceSpan.span(), Span(1));
  {
    std::lock_guard lock(req->processingLock);
    // The command span is open here; without it this stop would return silently.
    stopNetTraceLocked(*req, nullptr, "", "", "");  // never started
  }
  tc->StartNetTrace(*req);
  tc->StartNetTrace(*req);
  EXPECT_EQ(req->netTraceSpan.span(), Span(2));
  // Refused starts open nothing: these are the operation, command and network spans.
  EXPECT_EQ(tracer_->Spans().size(), 3u);
  // One line for each misplaced call, in the order they were made; the get opcode prints as 0x0.
  EXPECT_EQ(log.Take(), (std::vector<testutil::LogLine>{
                            {LogWarn, "Attempted to stop tracing on untraced request"},
                            {LogWarn, "Attempted to start tracing on traced request OP=0x0, Opaque=77"},
                            {LogWarn, "Attempted to stop net tracing on an untraced request"},
                            {LogWarn, "Attempted to start net tracing on traced request"},
                        }));
}

// A write racing with the request's cancellation: the spans change only under the processing
// lock, and none is ended twice.
TEST_F(RequestTraceTest, SpansAndCancellationFromTwoThreads) {
  std::unique_ptr<tracerComponent> tc = Make({});
  auto holder = std::make_shared<Holder>();
  holder->self = holder;
  for (int i = 0; i < 100; ++i) {
    // A new request for each round, since a cancelled one is completed and cannot be raced again.
    std::shared_ptr<memdQRequest> req = Request(*tc);
    ASSERT_TRUE(req->waitingIn.CompareAndSwap(nullptr, holder));
    std::thread writer([&] {
      tc->StartCmdTrace(*req);
      tc->StartNetTrace(*req);
    });
    std::thread canceller([&] { req->internalCancel(base::Error::New("request canceled")); });
    // Both threads use req by reference, so they are joined before it leaves scope.
    writer.join();
    canceller.join();
  }
  // At most one end, not exactly one: the operation spans are never finished here, and the
  // cancellation may run before the writer has opened anything.
  for (const auto& span : tracer_->Spans()) EXPECT_LE(span->Ended(), 1);
}

// A retry's re-dispatch starts the command span unless the request has one or was completed: a
// cancellation on another thread either closes the span the retry started or comes first and
// leaves none started, so no span stays open; and neither case warns.
TEST_F(RequestTraceTest, RetrysCommandSpanUnlessTracedOrCompleted) {
  testutil::RecordingLogger log;
  std::unique_ptr<tracerComponent> tc = Make({});
  std::shared_ptr<memdQRequest> traced = Request(*tc);
  tc->StartCmdTrace(*traced);
  // The span is already open, so this keeps Span(1) and, unlike a second StartCmdTrace, logs
  // nothing.
  tc->StartCmdTraceUnlessTraced(*traced);
  EXPECT_EQ(traced->cmdTraceSpan.span(), Span(1));
  std::shared_ptr<memdQRequest> completed = Request(*tc);
  // Cancelled before any command span was opened and without a holder; what stops the next call is
  // the completed state alone.
  ASSERT_TRUE(completed->internalCancel(base::Error::New("request canceled")));
  tc->StartCmdTraceUnlessTraced(*completed);
  EXPECT_FALSE(completed->cmdTraceSpan);
  EXPECT_EQ(tracer_->Spans().size(), 3u);  // two operation spans and one command span

  auto holder = std::make_shared<Holder>();
  holder->self = holder;
  for (int i = 0; i < 100; ++i) {
    std::shared_ptr<memdQRequest> req = Request(*tc);
    ASSERT_TRUE(req->waitingIn.CompareAndSwap(nullptr, holder));
    std::thread retry([&] { tc->StartCmdTraceUnlessTraced(*req); });
    std::thread canceller([&] { req->internalCancel(base::Error::New("request canceled")); });
    retry.join();
    canceller.join();
    // Read without the lock, since both threads have been joined.
    EXPECT_FALSE(req->cmdTraceSpan);
  }
  for (const auto& span : tracer_->Spans()) {
    // Skips the operation spans, which are never finished here, and Span(1), which the first part
    // leaves open. Each remaining command span was opened by a retry and must have been ended once
    // by the cancellation.
    if (span->name != "CMD_GET" || span == Span(1)) continue;
    EXPECT_EQ(span->Ended(), 1);
  }
  EXPECT_TRUE(log.Take().empty());
}

}  // namespace
}  // namespace quillon
