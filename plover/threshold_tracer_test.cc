// The threshold logging tracer with a manual clock and a capturing SDK logger: what is kept and
// how it is reported, the reporting schedule across a stop and a restart, management spans through
// the gRPC op manager, and one tracer shared by two clusters.
#include "plover/threshold_tracer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plover/auth.h"
#include "plover/cluster.h"
#include "plover/fl_op_manager.h"
#include "plover/fl_providers.h"
#include "plover/fl_sim_test_util.h"
#include "plover/logging_test_util.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Time moves only when the test says; the reporting task's sleeps are counted, so a test can
// await the task having reported and gone back to sleep.
class ManualClock {
 public:
  thresholdLoggingClock clock() {
    return {[this] { return Now(); },
            [this](const base::Context& ctx, thresholdLoggingClock::time_point at) { sleepUntil(ctx, at); }};
  }

  thresholdLoggingClock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Until the task has gone to sleep n times since the clock was made.
  bool AwaitSleeps(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return sleeps_ >= n; });
  }

  int Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  void sleepUntil(const base::Context& ctx, thresholdLoggingClock::time_point at) {
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      ++sleeps_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return now_ >= at || ctx.IsDone(); });
    }
    stop();
  }

  std::mutex mu_;  // guards now_ and sleeps_
  std::condition_variable cv_;
  thresholdLoggingClock::time_point now_ = thresholdLoggingClock::time_point{} + 1h;
  int sleeps_ = 0;
};

// The JSON of every "Threshold Log: " line logged since the last call.
std::vector<json> reports(testutil::RecordingLogger& logs) {
  std::vector<json> out;
  for (const auto& line : logs.Take()) {
    constexpr std::string_view prefix = "Threshold Log: ";
    if (line.level == LogInfo && line.text.starts_with(prefix))
      out.push_back(json::parse(line.text.substr(prefix.size())));
  }
  return out;
}

class ThresholdTracerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThresholdLoggingTracer> make(ThresholdLoggingOptions opts = {}) {
    if (opts.Interval == base::Duration::zero()) opts.Interval = 1h;
    return NewThresholdLoggingTracer(&opts, clock_.clock());
  }

  // A finished span of the service that lasted d.
  void op(ThresholdLoggingTracer& tracer, std::string name, std::string service, base::Duration d) {
    auto span = tracer.RequestSpan({}, name);
    span->SetAttribute("db.orvelle.service", service);
    clock_.Advance(d);
    span->End();
  }

  // The final report of a tracer that was never started otherwise.
  std::vector<json> finalReport(ThresholdLoggingTracer& tracer) {
    tracer.AddRef();
    tracer.DecRef();
    return reports(logs_);
  }

  ManualClock clock_;
  testutil::RecordingLogger logs_;
};

TEST_F(ThresholdTracerTest, AllZeroOptionsTakeTheDefaults) {
  ThresholdLoggingOptions opts;
  ThresholdLoggingTracer tracer(&opts);
  EXPECT_EQ(tracer.Interval, 10s);
  EXPECT_EQ(tracer.SampleSize, 10u);
  EXPECT_EQ(tracer.KVThreshold, 500ms);
  for (base::Duration d : {tracer.KVScanThreshold, tracer.ViewsThreshold, tracer.QueryThreshold,
                           tracer.SearchThreshold, tracer.AnalyticsThreshold, tracer.ManagementThreshold})
    EXPECT_EQ(d, 1s);
  // The given record is filled in.
  EXPECT_EQ(opts.Interval, 10s);
  EXPECT_EQ(opts.ManagementThreshold, 1s);
}

TEST_F(ThresholdTracerTest, ANegativeIntervalIsTheDefault) {
  // Else every report would fall due at once and the task would never wait.
  for (base::Duration interval : std::vector<base::Duration>{-std::chrono::nanoseconds(1), -std::chrono::hours(1)}) {
    ThresholdLoggingOptions opts;
    opts.Interval = interval;
    ThresholdLoggingTracer tracer(&opts);
    EXPECT_EQ(tracer.Interval, 10s);
    EXPECT_EQ(opts.Interval, 10s);
  }
}

TEST_F(ThresholdTracerTest, KeepsTheSlowestAtOrAboveTheFloorSortedAndBounded) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, base::Duration>> ops;  // kv operations, in this order
    std::vector<std::string> want;                            // reported, slowest first
  } cases[] = {
      {"the floor itself is kept", {{"at", 500ms}, {"below", 500ms - 1ns}}, {"at"}},
      {"three of four", {{"a", 5s}, {"b", 9s}, {"c", 7s}, {"d", 8s}}, {"b", "d", "c"}},
      {"as long as the shortest replaces it", {{"old", 5s}, {"b", 7s}, {"c", 9s}, {"new", 5s}}, {"c", "b", "new"}},
      {"shorter than the shortest of a full group", {{"a", 5s}, {"b", 7s}, {"c", 9s}, {"d", 4s}}, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThresholdLoggingOptions opts;
    opts.SampleSize = 3;
    auto tracer = make(opts);
    for (const auto& [name, d] : c.ops) op(*tracer, name, "kv", d);
    auto got = finalReport(*tracer);
    ASSERT_EQ(got.size(), 1u);
    const json& kv = got[0].at("kv");
    EXPECT_EQ(kv.at("total_count"), c.want.size());
    std::vector<std::string> names;
    for (const auto& item : kv.at("top_requests")) names.push_back(item.at("operation_name"));
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(ThresholdTracerTest, ChildrenRollUpIntoTheReportedParent) {
  auto tracer = make();
  auto parent = tracer->RequestSpan({}, "<get>");
  parent->SetAttribute("db.orvelle.service", std::string("kv"));

  auto encoding = tracer->RequestSpan(parent->Context(), "request_encoding");
  clock_.Advance(3ms);
  encoding->End();

  auto dispatch = tracer->RequestSpan(parent->Context(), "dispatch_to_server");
  dispatch->SetAttribute("net.peer.name", std::string("10.0.0.1"));
  dispatch->SetAttribute("net.peer.port", std::string("11210"));
  dispatch->SetAttribute("net.host.name", std::string("127.0.0.1"));
  dispatch->SetAttribute("db.orvelle.server_duration", base::Duration(250us));
  dispatch->SetAttribute("db.orvelle.operation_id", std::string("0x1a"));
  dispatch->SetAttribute("db.orvelle.local_id", std::string("c1/p2"));
  clock_.Advance(600ms);
  dispatch->End();

  // A parent context of another kind is ignored: this span reaches no parent.
  auto stranger = tracer->RequestSpan(RequestSpanContext(42), "dispatch_to_server");
  stranger->SetAttribute("net.peer.name", std::string("elsewhere"));
  stranger->End();

  clock_.Advance(7ms);
  parent->End();

  auto got = finalReport(*tracer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), json::parse(R"({"kv":{"total_count":1,"top_requests":[{
      "operation_name":"<get>","total_duration_us":610000,"encode_duration_us":3000,
      "total_dispatch_duration_us":600000,"total_server_duration_us":250,
      "last_remote_socket":"10.0.0.1:11210","last_local_socket":"127.0.0.1",
      "last_dispatch_duration_us":600000,"last_server_duration_us":250,
      "operation_id":"0x1a","last_local_id":"c1/p2"}]}})")
                               .dump());

  // The text itself keeps the key order and escapes HTML-sensitive characters.
  op(*tracer, "<set>", "kv", 1s);
  tracer->AddRef();
  tracer->DecRef();
  auto lines = logs_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, R"(Threshold Log: {"kv":{"total_count":1,"top_requests":[{"operation_name":)"
                           R"("\u003cset\u003e","total_duration_us":1000000}]}})");
}

TEST_F(ThresholdTracerTest, AttributesOfTheWrongTypeAreLoggedAndLeftEmpty) {
  auto tracer = make();
  auto span = tracer->RequestSpan({}, "get");
  span->SetAttribute("db.orvelle.service", std::string("kv"));
  span->SetAttribute("db.orvelle.operation_id", std::string("first"));
  span->SetAttribute("db.orvelle.operation_id", int64_t{7});
  span->SetAttribute("net.host.name", uint32_t{1});
  span->SetAttribute("db.orvelle.server_duration", std::string("1s"));
  span->SetAttribute("some.other.key", int64_t{1});
  clock_.Advance(1s);
  span->End();
  std::vector<std::string> debug;
  for (const auto& line : logs_.Take())
    if (line.level == LogDebug) debug.push_back(line.text);
  EXPECT_EQ(debug, (std::vector<std::string>{"Failed to cast span db.orvelle.operation_id tag",
                                             "Failed to cast span net.host.local tag",
                                             "Failed to cast span db.orvelle.server_duration tag"}));
  auto got = finalReport(*tracer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]["kv"]["top_requests"][0].contains("operation_id"));
  // A service of no group is not recorded.
  op(*tracer, "elsewhere", "eventing", 1h);
  EXPECT_TRUE(finalReport(*tracer).empty());
}

TEST_F(ThresholdTracerTest, ReportsOnAFixedScheduleAcrossAStopAndARestart) {
  ThresholdLoggingOptions opts;
  opts.Interval = 10s;
  auto tracer = make(opts);
  EXPECT_EQ(tracer->AddRef(), 1u);
  ASSERT_TRUE(clock_.AwaitSleeps(1));

  op(*tracer, "get", "kv", 1s);
  clock_.Advance(9s);  // the first tick
  ASSERT_TRUE(clock_.AwaitSleeps(2));
  auto got = reports(logs_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kv"]["total_count"], 1);

  // An interval without spans writes nothing.
  clock_.Advance(10s);
  ASSERT_TRUE(clock_.AwaitSleeps(3));
  EXPECT_TRUE(reports(logs_).empty());

  // Stopped: nothing recorded since the last tick, so no final report.
  EXPECT_EQ(tracer->DecRef(), 0u);
  EXPECT_TRUE(reports(logs_).empty());

  // Recorded while stopped; three ticks pass meanwhile, run at once after the restart, and only
  // the first finds the span.
  op(*tracer, "replace", "kv", 2s);
  clock_.Advance(33s);
  const int before = clock_.Sleeps();
  EXPECT_EQ(tracer->AddRef(), 1u);
  ASSERT_TRUE(clock_.AwaitSleeps(before + 4));
  got = reports(logs_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kv"]["top_requests"][0]["operation_name"], "replace");

  // The last DecRef returns with its final report written; an AddRef right after starts the one
  // task there is.
  op(*tracer, "upsert", "kv", 1s);
  EXPECT_EQ(tracer->DecRef(), 0u);
  got = reports(logs_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kv"]["top_requests"][0]["operation_name"], "upsert");
  EXPECT_EQ(tracer->AddRef(), 1u);
  EXPECT_EQ(tracer->AddRef(), 2u);
  EXPECT_EQ(tracer->DecRef(), 1u);
  EXPECT_EQ(tracer->DecRef(), 0u);
}

TEST_F(ThresholdTracerTest, ManagementOperationsAreSampledAgainstTheirOwnThreshold) {
  ThresholdLoggingOptions opts;
  opts.ManagementThreshold = 2s;
  auto tracer = make(opts);
  flOpManagerProvider provider(NewBestEffortRetryStrategy(), std::make_shared<tracerWrapper>(tracer), 10s,
                               std::make_shared<meterWrapper>(std::make_shared<NoopMeter>()), "management");
  for (auto [name, d] : {std::pair{"manager_bucket_drop_bucket", 2s}, std::pair{"manager_bucket_get_all_buckets", 1s}}) {
    auto m = provider.NewManager(nullptr, name, {});
    clock_.Advance(d);
    m->Finish();
  }
  auto got = finalReport(*tracer);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].contains("management")) << got[0].dump();
  EXPECT_EQ(got[0]["management"]["total_count"], 1);
  EXPECT_EQ(got[0]["management"]["top_requests"][0]["operation_name"], "manager_bucket_drop_bucket");
}

// Two clusters over the gRPC connection, one tracer: it reports until the second closes.
TEST(ThresholdTracerClusters, OneTracerSharedByTwoClustersStopsWithTheLastClose) {
  toolshed::testutil::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  testing::FarlightSimProcess sim(certs);
  ASSERT_TRUE(sim.ok());
  ManualClock clock;
  ThresholdLoggingOptions topts;
  topts.Interval = 1h;
  auto tracer = NewThresholdLoggingTracer(&topts, clock.clock());
  testutil::RecordingLogger logs;

  auto connect = [&](std::shared_ptr<RequestTracer> t) {
    ClusterOptions opts;
    opts.Authenticator = std::make_shared<PasswordAuthenticator>("u", "p");
    opts.SecurityConfig.TLSRootCAs = testing::testAuthority(certs);
    opts.Tracer = std::move(t);
    auto c = Connect(sim.connStr(), opts);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  };
  auto first = connect(tracer);
  auto second = connect(tracer);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(clock.AwaitSleeps(1));  // one task for both

  auto span = tracer->RequestSpan({}, "get");
  span->SetAttribute("db.orvelle.service", std::string("kv"));
  clock.Advance(1s);
  span->End();
  EXPECT_FALSE(first->Close());
  EXPECT_TRUE(reports(logs).empty());
  EXPECT_EQ(clock.Sleeps(), 1);
  EXPECT_FALSE(second->Close());
  auto got = reports(logs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kv"]["top_requests"][0]["operation_name"], "get");

  // Without a tracer of its own a cluster gets a threshold logging tracer.
  auto third = connect(nullptr);
  ASSERT_TRUE(third);
  auto kv = third->connectionMgr->getKvProvider("b");
  ASSERT_TRUE(kv);
  auto fl = std::dynamic_pointer_cast<kvProviderFl>(*kv);
  ASSERT_TRUE(fl);
  EXPECT_NE(std::dynamic_pointer_cast<ThresholdLoggingTracer>(fl->tracer->tracer()), nullptr);
  EXPECT_FALSE(third->Close());
}

}  // namespace
}  // namespace plover
