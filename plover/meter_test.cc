/*
 * The tests check the meter from the inside out: histogram bins and percentile labels, latency
 * rounding and outcome labels, then the JSON report, and last the attributes meterWrapper sends to
 * a meter. Report tests go through the ReportingMeter fixture, which holds a tick channel in place
 * of the timer, so a report runs only when a test ticks or calls generateReport itself. Both ways
 * drain the same bins, so a value consumed by one is gone for the other. The wrapper tests use
 * RecordingMeter instead, which keeps the tags it is asked for.
 */
#include "plover/meter.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "plover/errors.h"
#include "plover/logging_test_util.h"
#include "plover/meter_test_util.h"

namespace plover {
namespace {

const base::Context kCtx = base::Context::Background();

// These two tags are the only ones LoggingMeter reads; the outcome and keyspace tags matter only
// in the meterWrapper tests.
MeterTags OpTags(std::string service, std::string operation) {
  return {{"db.orvelle.service", std::move(service)}, {"db.operation", std::move(operation)}};
}

// Drains a histogram holding the given values.
cumulativeLatencyHistogram Filled(std::initializer_list<uint64_t> values) {
  // With these parameters bin i ends at 1000 x 1.5^i: bin 1 at 1500, bin 2 at 2250, bin 19 at
  // 2216837.82, the first bound not below 2,000,000. Bin 20 is the open one, which makes 21.
  latencyHistogram h(2'000'000, 1000, 1.5);
  for (uint64_t v : values) h.RecordValue(v);
  return h.AggregateAndReset();
}

// Upper bounds are inclusive: 1000 stays in bin 0 and 1001 opens bin 1; 1500 ends bin 1 and 1501
// opens bin 2. The label of bin 6 comes from 11390.625, printed with two decimals.
TEST(LatencyHistogram, BinsAndLabels) {
  struct Case {
    uint64_t value;
    std::size_t bin;
    std::string label;
  };
  const Case cases[] = {
      {0, 0, "<= 1000.00"},          {1000, 0, "<= 1000.00"},      {1001, 1, "<= 1500.00"},
      {1500, 1, "<= 1500.00"},       {1501, 2, "<= 2250.00"},      {11390, 6, "<= 11390.62"},
      {1'900'000, 19, "<= 2216837.82"}, {2'000'000, 19, "<= 2216837.82"}, {2'100'000, 20, "> 2216837.82"},
      {3'000'000, 20, "> 2216837.82"},
  };
  for (const Case& c : cases) {
    cumulativeLatencyHistogram h = Filled({c.value});
    ASSERT_EQ(h.bins.size(), 21u);
    // The bins are running totals, so the first one that is not zero is where the single value
    // landed. The loop ends because one value was recorded.
    std::size_t bin = 0;
    while (h.bins[bin] == 0) ++bin;
    EXPECT_EQ(bin, c.bin) << c.value;
    // With a total of 1 the 100th percentile needs a running total of 1, which the value's own bin
    // is the first to reach.
    EXPECT_EQ(h.BinAtPercentile(100), c.label) << c.value;
  }
}

TEST(LatencyHistogram, Percentiles) {
  // Ten values up to and including 1000 share bin 0, so its running total is already 10 and each
  // percentile stops there.
  cumulativeLatencyHistogram ten = Filled({1, 2, 3, 4, 5, 6, 7, 8, 9, 1000});
  EXPECT_EQ(ten.TotalCount(), 10u);
  for (double p : {50.0, 90.0, 99.0, 99.9, 100.0}) EXPECT_EQ(ten.BinAtPercentile(p), "<= 1000.00") << p;

  cumulativeLatencyHistogram two = Filled({500, 3000});  // bins 0 and 3
  // The total is 2, so the 50th percentile needs ceil(1.0) = 1 and bin 0 meets it. The 90th needs
  // ceil(1.8) = 2, first reached at bin 3, which covers values above 2250 up to 3375.
  EXPECT_EQ(two.BinAtPercentile(50), "<= 1000.00");
  for (double p : {90.0, 99.0, 99.9, 100.0}) EXPECT_EQ(two.BinAtPercentile(p), "<= 3375.00") << p;

  // Draining empties the bins.
  latencyHistogram h(2'000'000, 1000, 1.5);
  h.RecordValue(5);
  EXPECT_EQ(h.AggregateAndReset().TotalCount(), 1u);
  EXPECT_EQ(h.AggregateAndReset().TotalCount(), 0u);
}

TEST(OperationLatency, ZeroIsRecordedAsOneThousand) {
  EXPECT_EQ(operationLatencyValue(base::Duration(0)), 1000u);
  EXPECT_EQ(operationLatencyValue(base::Duration(999)), 1000u);
  // Durations here count nanoseconds, and the fraction is cut off, not rounded: 1999 ns is 1
  // microsecond. The 1000 above applies only below one whole microsecond.
  EXPECT_EQ(operationLatencyValue(base::Duration(1999)), 1u);
  EXPECT_EQ(operationLatencyValue(std::chrono::milliseconds(2)), 2000u);
}

TEST(StandardizedOutcome, Labels) {
  struct Case {
    base::Error err;
    std::string label;
  };
  // The wrapped error shows that matching looks through the chain, and the timeout rows that the
  // ambiguous and unambiguous kinds keep their own labels. Errors without a label of their own
  // share "OrvelleError".
  const Case cases[] = {
      {{}, "Success"},
      {ErrAmbiguousTimeout, "AmbiguousTimeout"},
      {ErrUnambiguousTimeout, "UnambiguousTimeout"},
      {ErrTimeout, "Timeout"},
      {base::Wrap("get failed", ErrDocumentNotFound), "DocumentNotFound"},
      {ErrRateLimitedFailure, "RateLimited"},
      {ErrQuotaLimitedFailure, "QuotaLimited"},
      {ErrDocumentNotJSON, "DocumentNotJson"},
      {ErrBucketNotFlushable, "BucketNotFlushable"},
      {ErrXattrInvalidFlagCombo, "OrvelleError"},
      {ErrShutdown, "OrvelleError"},
      {base::Error::New("something else"), "OrvelleError"},
  };
  for (const Case& c : cases) EXPECT_EQ(getStandardizedOutcome(c.err), c.label) << c.err.Message();
}

// A LoggingMeter whose reports come on demand and are captured.
class ReportingMeter : public ::testing::Test {
 protected:
  ReportingMeter() { Make(std::chrono::milliseconds(1500)); }

  void Make(base::Duration interval) {
    // The old meter goes first, which joins its task. Otherwise two tasks would receive from
    // ticks_ and either could take a tick meant for the new meter.
    meter_.reset();
    LoggingMeterOptions opts{interval};
    meter_ = std::make_unique<LoggingMeter>(&opts, ticks_);
  }

  void Record(const std::string& service, const std::string& op, uint64_t value) {
    auto r = meter_->ValueRecorder("db.orvelle.operations", OpTags(service, op));
    // A failed ASSERT leaves only this helper, not the calling test, but it does keep the null
    // result from being used below.
    ASSERT_TRUE(r);
    (*r)->RecordValue(value);
  }

  // Ticks once; the next tick is taken only after the report, so its line (if any) is logged.
  void Tick() {
    ASSERT_FALSE(ticks_.Send(kCtx, {}));
    // This tick starts a report of its own, which finds the bins just drained and logs nothing. It
    // may still be running when Tick returns, so a value recorded straight afterwards could be
    // taken by it.
    ASSERT_FALSE(ticks_.Send(kCtx, {}));
  }

  // Declaration order matters: meter_ is last, so it is destroyed first and its task has ended
  // before the logger and the channel go away.
  base::Channel<std::monostate> ticks_ = base::Channel<std::monostate>::New();
  testutil::RecordingLogger log_;
  std::unique_ptr<LoggingMeter> meter_;
};

TEST_F(ReportingMeter, ReportGolden) {
  // These four values are drained below. The logged line must therefore count two values for get,
  // not four, and leave out upsert, which has a recorder but no new value.
  Record("kv", "get", 0);
  Record("kv", "get", 3000);
  Record("query", "query", 2'100'000);
  Record("kv", "upsert", 10);
  meter_->generateReport();  // drained: recorded earlier, reported in the interval before
  Record("kv", "get", 0);
  Record("kv", "get", 3000);
  Record("query", "query", 2'100'000);
  Record("kv", "<op&>", 1500);
  Tick();
  std::vector<testutil::LogLine> lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogInfo);
  EXPECT_EQ(lines[0].text,
            R"(Aggregate metrics: {"kv":{"<op&>":{"percentiles_us":{"100.0":"<= 1500.00","50.0":"<= 1500.00","90.0":"<= 1500.00",)"
            R"("99.0":"<= 1500.00","99.9":"<= 1500.00"},"total_count":1},"get":{"percentiles_us":{"100.0":)"
            R"("<= 3375.00","50.0":"<= 1000.00","90.0":"<= 3375.00","99.0":"<= 3375.00","99.9":"<= 3375.00"},)"
            R"("total_count":2}},"meta":{"emit_interval_s":1},"query":{"query":{"percentiles_us":{"100.0":)"
            R"("> 2216837.82","50.0":"> 2216837.82","90.0":"> 2216837.82","99.0":"> 2216837.82","99.9":)"
            R"("> 2216837.82"},"total_count":1}}})"
            "\n");

  // Nothing recorded since: no line.
  Tick();
  EXPECT_TRUE(log_.Take().empty());
}

// The interval the timer waits is the one the report names: a zero or negative one would report
// without pause, so both take the default.
TEST_F(ReportingMeter, AZeroOrNegativeEmitIntervalIsTheDefault) {
  // The value of -1 ns is the edge: cut to whole seconds it would be 0, though the duration itself
  // is negative.
  for (base::Duration interval : std::vector<base::Duration>{base::Duration::zero(), -std::chrono::nanoseconds(1), -std::chrono::hours(1)}) {
    Make(interval);
    // Without a value there would be no report to read the interval from.
    Record("kv", "get", 10);
    std::optional<std::string> report = meter_->generateReport();
    ASSERT_TRUE(report);
    EXPECT_NE(report->find(R"("meta":{"emit_interval_s":600})"), std::string::npos) << *report;
  }
}

TEST_F(ReportingMeter, OnlyOperationMetricsOfTheSixServicesAreKept) {
  // One row per reason for refusal: two service names outside the six, where "kv_scan" shows that
  // the match is exact and not by prefix, then another metric name, then a missing operation tag.
  for (const auto& [name, tags] : std::vector<std::pair<std::string, MeterTags>>{
           {"db.orvelle.operations", OpTags("kv_scan", "range_scan")},
           {"db.orvelle.operations", OpTags("eventing", "deploy")},
           {"db.orvelle.other", OpTags("kv", "get")},
           {"db.orvelle.operations", {{"db.orvelle.service", "kv"}}},
       }) {
    auto r = meter_->ValueRecorder(name, tags);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get(), defaultNoopValueRecorder().get());
    (*r)->RecordValue(5);
  }
  EXPECT_EQ(meter_->generateReport(), std::nullopt);

  auto a = meter_->ValueRecorder("db.orvelle.operations", OpTags("management", "op"));
  auto b = meter_->ValueRecorder("db.orvelle.operations", OpTags("management", "op"));
  ASSERT_TRUE(a && b);
  // The same service and operation must give the same recorder, or their values would be spread
  // over separate histograms.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), defaultNoopValueRecorder().get());
}

TEST(LoggingMeter, RecordingWhileReportsDrainLosesNothing) {
  // Nothing is ever sent on this channel, so the meter's own task makes no report and drain() sees
  // each count. A timer report would take values that seen never hears of.
  LoggingMeter meter(nullptr, base::Channel<std::monostate>::New());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<int> running{kThreads};
  // A plain integer is enough, because drain() runs only on the test's own thread.
  uint64_t seen = 0;
  auto drain = [&] {
    std::optional<std::string> report = meter.generateReport();
    if (!report) return;
    nlohmann::json j = nlohmann::json::parse(*report);
    for (const auto& [service, ops] : j.items())
      if (service != "meta")
        for (const auto& [op, stats] : ops.items()) seen += stats["total_count"].get<uint64_t>();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Threads of equal parity share a service and cycle through the same three operations, so
        // four threads compete for each recorder, including its creation on first use. The values
        // reach 1999 x 97 = 193903 and so spread over bins 0 to 13.
        auto r = meter.ValueRecorder("db.orvelle.operations",
                                     OpTags(t % 2 ? "kv" : "query", "op" + std::to_string(i % 3)));
        (*r)->RecordValue(static_cast<uint64_t>(i) * 97);
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) drain();
  for (auto& th : threads) th.join();
  // Values recorded after the loop's last report are still in the bins; once the threads are
  // joined, this final drain collects them and the sum must be 8 x 2000 = 16000.
  drain();
  EXPECT_EQ(seen, uint64_t{kThreads} * kPerThread);
}

TEST(LoggingMeter, CloseIsIdempotentAndConcurrent) {
  // One meter shared by two clusters: both closes return, and so does the destructor after them.
  auto meter = NewLoggingMeter();
  // This meter runs on the default 600 s timer, so a close that waited for the next interval would
  // stall the test for minutes.
  std::thread other([&] { meter->close(); });
  meter->close();
  // The thread uses meter by reference and must be finished before the reset below.
  other.join();
  meter->close();
  meter.reset();

  // The destructor alone stops and joins the task.
  { LoggingMeter unclosed; }
}

TEST(MeterWrapper, AttributesAndOutcomes) {
  auto meter = std::make_shared<RecordingMeter>();
  meterWrapper w(meter);
  // The empty collection name must produce no tag at all, not a tag with an empty value.
  keyspace ks{"travel", "inventory", ""};

  w.ValueRecord("kv", "get", std::chrono::steady_clock::now(), &ks, {});
  // The provider arrives after the first operation, so only later calls carry a cluster UUID. The
  // empty cluster name is left out.
  w.setClusterLabelsProvider([] { return quillon::ClusterLabels{"uuid-1", ""}; });
  w.ValueRecord("kv", "get", std::chrono::steady_clock::now(), &ks, ErrDocumentNotFound);
  w.ValueRecord("query", "query", std::chrono::steady_clock::now(), nullptr, {});

  std::vector<RecordingMeter::Call> calls = meter->Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.name, "db.orvelle.operations");
  EXPECT_EQ(calls[0].tags, (MeterTags{{"db.orvelle.service", "kv"},
                                      {"db.operation", "get"},
                                      {"outcome", "Success"},
                                      {"db.name", "travel"},
                                      {"db.orvelle.scope", "inventory"}}));
  EXPECT_EQ(calls[1].tags, (MeterTags{{"db.orvelle.service", "kv"},
                                      {"db.operation", "get"},
                                      {"outcome", "DocumentNotFound"},
                                      {"db.orvelle.cluster_uuid", "uuid-1"},
                                      {"db.name", "travel"},
                                      {"db.orvelle.scope", "inventory"}}));
  EXPECT_EQ(calls[2].tags, (MeterTags{{"db.orvelle.service", "query"},
                                      {"db.operation", "query"},
                                      {"outcome", "Success"},
                                      {"db.orvelle.cluster_uuid", "uuid-1"}}));
  // Only the number of values is checked, since the measured times differ from run to run.
  EXPECT_EQ(meter->Values().size(), 3u);

  // The meter's error comes back unchanged, and ValueRecord only logs it.
  base::Error fail = base::Error::New("no recorder");
  meter->Fail(fail);
  auto r = w.ValueRecorder("kv", "get", &ks, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fail);
  w.ValueRecord("kv", "get", std::chrono::steady_clock::now(), &ks, {});
  // Still three: the refused request added no value.
  EXPECT_EQ(meter->Values().size(), 3u);
}

TEST(MeterWrapper, NoopMeterIsNeverAsked) {
  meterWrapper w(std::make_shared<NoopMeter>());
  int asked = 0;
  // The counter shows whether the wrapper gathers cluster labels for a meter that would discard
  // them.
  w.setClusterLabelsProvider([&] {
    ++asked;
    return quillon::ClusterLabels{};
  });
  auto r = w.ValueRecorder("kv", "get", nullptr, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), defaultNoopValueRecorder().get());
  w.ValueRecord("kv", "get", std::chrono::steady_clock::now(), nullptr, {});
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace plover
