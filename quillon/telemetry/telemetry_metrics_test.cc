/*
 * Checks the text that telemetryMetrics::serialize returns after known records, mostly by exact
 * comparison. Kv builds a key-value record with fixed labels and KvRetrievalLines builds the
 * histogram text expected for it, so a test states just its durations, cumulative bin counts and
 * sum. Serializing resets the store, so the single-threaded tests each build a fresh store and
 * take the report in one call after recording. The last test records from several threads while
 * reporting and can therefore check bounds on the totals, not exact text.
 */
#include "quillon/telemetry/telemetry_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/strconv.h"

namespace quillon {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// With both flags left false the record lands in the kv_retrieval histogram. The empty altNode
// keeps alt_node out of the labels, which is why kKvLabels has none.
telemetryOperationAttributes Kv(base::Duration d, bool mutation = false, bool durable = false) {
  return {.duration = d,
          .nodeUUID = "u1",
          .node = "n1",
          .altNode = "",
          .agent = "A",
          .service = MemdService,
          .bucket = "b",
          .durable = durable,
          .mutation = mutation};
}

// Takes running totals, not per-bin counts: each entry includes the bins before it, so the last
// one, for +Inf, is also the count line's value. The sum line has no newline because it ends the
// report. Pass at most seven entries, the size of le.
std::string KvRetrievalLines(std::string_view lbl, std::vector<int> cumulative, int sum) {
  const char* le[] = {"1", "10", "100", "500", "1000", "2500", "+Inf"};
  std::string out;
  for (size_t i = 0; i < cumulative.size(); ++i) {
    out += fmt::format("sdk_kv_retrieval_duration_milliseconds_bucket{{le=\"{}\",{}}} {}\n", le[i], lbl, cumulative[i]);
  }
  out += fmt::format("sdk_kv_retrieval_duration_milliseconds_count{{{}}} {}\n", lbl, cumulative.back());
  out += fmt::format("sdk_kv_retrieval_duration_milliseconds_sum{{{}}} {}", lbl, sum);
  return out;
}

// These are the labels of a Kv record in printed order; they must change together with the values
// in Kv.
constexpr std::string_view kKvLabels = R"(agent="A",node="n1",node_uuid="u1",bucket="b")";

TEST(TelemetryMetrics, SuccessfulGetTextByteForByte) {
  telemetryMetrics m;
  // 3.9 ms: the sum is truncated to whole milliseconds.
  m.recordOperationCompletion(telemetryOutcomeSuccess, Kv(microseconds(3900)));
  // 3.9 ms is not below the 1 ms bound but is below 10 ms, so the running totals go 0, 1 and stay
  // at 1. The counter line comes before the histogram lines.
  EXPECT_EQ(m.serialize(), fmt::format("sdk_kv_r_total{{{}}} 1\n", kKvLabels) +
                               KvRetrievalLines(kKvLabels, {0, 1, 1, 1, 1, 1, 1}, 3));
  // Everything was reset by the report.
  EXPECT_EQ(m.serialize(), "");
}

TEST(TelemetryMetrics, BinBoundsAreInclusiveBelowExclusiveAbove) {
  telemetryMetrics m;
  // 999 and 0 microseconds fall below 1 ms, giving 2. Exactly 1 ms belongs to the next bin, giving
  // 3, and exactly 2500 ms passes the last bound, so it shows up at +Inf alone, giving 4. The sum
  // is 2501.999 ms, printed as 2501.
  for (auto d : {microseconds(999), microseconds(1000), microseconds(2500000), microseconds(0)}) {
    m.recordOrphanedResponse(Kv(d));
  }
  // Orphans: histogram lines only, no counter.
  EXPECT_EQ(m.serialize(), KvRetrievalLines(kKvLabels, {2, 3, 3, 3, 3, 3, 4}, 2501));
}

TEST(TelemetryMetrics, TimeoutAndCancelCountButRecordNoDuration) {
  telemetryMetrics m;
  m.recordOperationCompletion(telemetryOutcomeTimedout, Kv(milliseconds(3)));
  m.recordOperationCompletion(telemetryOutcomeCanceled, Kv(milliseconds(3)));
  m.recordOperationCompletion(telemetryOutcomeError, Kv(milliseconds(3)));
  // The total covers all three outcomes, while the error has no line of its own. No histogram line
  // may appear, since none of the three succeeded. The {0} index reuses the one label argument
  // three times.
  EXPECT_EQ(m.serialize(), fmt::format("sdk_kv_r_total{{{0}}} 3\nsdk_kv_r_timedout{{{0}}} 1\nsdk_kv_r_canceled{{{0}}} 1",
                                       kKvLabels));
}

TEST(TelemetryMetrics, LabelRulesPerServiceAndLineKind) {
  struct Case {
    ServiceType service;
    std::string bucket;
    std::string altNode;
    std::string counterLine;  // empty: the record is dropped
    std::string histogramName;
    std::string histogramLabels;
  };
  // The rows that end in empty strings are services whose records must leave no trace, including a
  // value outside the enumerators used here.
  const std::vector<Case> cases = {
      // Key-value counters always carry the bucket, an empty one too; histograms only a non-empty one.
      {MemdService, "", "", R"(sdk_kv_r_total{agent="A",node="n",node_uuid="u",bucket=""} 1)", "kv_retrieval",
       R"(agent="A",node="n",node_uuid="u")"},
      {MemdService, "b", "alt", R"(sdk_kv_r_total{agent="A",node="n",node_uuid="u",bucket="b",alt_node="alt"} 1)",
       "kv_retrieval", R"(agent="A",node="n",node_uuid="u",bucket="b",alt_node="alt")"},
      {QervaService, "b", "", R"(sdk_query_r_total{agent="A",node="n",node_uuid="u"} 1)", "query",
       R"(agent="A",node="n",node_uuid="u",bucket="b")"},
      {MgmtService, "", "alt", R"(sdk_management_r_total{agent="A",node="n",node_uuid="u",alt_node="alt"} 1)",
       "management", R"(agent="A",node="n",node_uuid="u",alt_node="alt")"},
      {FtsService, "", "", R"(sdk_search_r_total{agent="A",node="n",node_uuid="u"} 1)", "search",
       R"(agent="A",node="n",node_uuid="u")"},
      {WrenqService, "", "", R"(sdk_analytics_r_total{agent="A",node="n",node_uuid="u"} 1)", "analytics",
       R"(agent="A",node="n",node_uuid="u")"},
      {EventingService, "", "", R"(sdk_eventing_r_total{agent="A",node="n",node_uuid="u"} 1)", "eventing",
       R"(agent="A",node="n",node_uuid="u")"},
      {CapiService, "b", "", "", "", ""},
      {GSIService, "b", "", "", "", ""},
      {BackupService, "b", "", "", "", ""},
      {static_cast<ServiceType>(42), "b", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Names the failing row's service number in the output, since the rows share the same
    // expectations.
    SCOPED_TRACE(static_cast<int>(c.service));
    telemetryMetrics m;
    telemetryOperationAttributes a{.duration = milliseconds(150), .nodeUUID = "u", .node = "n", .altNode = c.altNode,
                                   .agent = "A", .service = c.service, .bucket = c.bucket};
    // One completion and one orphan of 150 ms each: the counter must read 1, while the histogram
    // reads count 2 and sum 300.
    m.recordOperationCompletion(telemetryOutcomeSuccess, a);
    m.recordOrphanedResponse(a);
    const std::string text = m.serialize();
    if (c.counterLine.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    const std::string prefix = "sdk_" + c.histogramName + "_duration_milliseconds_";
    // With a single key in the store, the first line is the counter line and the text must end
    // with the sum line, which also shows there is no trailing newline.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.counterLine);
    EXPECT_NE(text.find(prefix + "bucket{le=\"+Inf\"," + c.histogramLabels + "} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(prefix + "count{" + c.histogramLabels + "} 2\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(prefix + "sum{" + c.histogramLabels + "} 300")) << text;
  }
}

TEST(TelemetryMetrics, MutationsByDurabilityAndHistogramOrder) {
  telemetryMetrics m;
  // Recorded in reverse of the report's order.
  for (ServiceType s : {EventingService, MgmtService, WrenqService, FtsService, QervaService}) {
    // Orphans add no counter lines, so the report can still be expected to start with the
    // key-value total below.
    m.recordOrphanedResponse({.duration = milliseconds(1), .agent = "A", .service = s});
  }
  m.recordOperationCompletion(telemetryOutcomeSuccess, Kv(milliseconds(20), true, false));
  m.recordOperationCompletion(telemetryOutcomeSuccess, Kv(milliseconds(20), true, true));
  m.recordOperationCompletion(telemetryOutcomeSuccess, Kv(milliseconds(20)));
  const std::string text = m.serialize();

  // Both mutations count under "kv" with the retrieval: one key, three operations.
  EXPECT_TRUE(text.starts_with(fmt::format("sdk_kv_r_total{{{}}} 3\n", kKvLabels))) << text;
  std::vector<std::string> order;
  size_t bucketLines = 0;
  // Splits the report into lines. After the last line pos becomes text.size() + 1, which ends the
  // loop.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("_duration_milliseconds_bucket") != std::string::npos) ++bucketLines;
    const size_t at = line.find("_duration_milliseconds_count");
    // Cuts the leading "sdk_" and the suffix, so "sdk_query_duration_milliseconds_count" yields
    // "query". Each histogram here has one key and so one count line, which makes the list the
    // order of the histograms.
    if (at != std::string::npos) order.push_back(line.substr(4, at - 4));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"kv_retrieval", "kv_mutation_durable", "kv_mutation_nondurable", "query",
                                             "search", "analytics", "management", "eventing"}));
  // Seven bucket lines for each key-value histogram, six for each service histogram.
  EXPECT_EQ(bucketLines, 3 * 7 + 5 * 6);
  // Bounds found in just one of the threshold tables show which table each histogram was built
  // with: 10000 ends the durable one and 75000 the service one.
  EXPECT_NE(text.find(R"(sdk_kv_mutation_durable_duration_milliseconds_bucket{le="10",)"), std::string::npos);
  EXPECT_NE(text.find(R"(sdk_kv_mutation_durable_duration_milliseconds_bucket{le="10000",)"), std::string::npos);
  EXPECT_NE(text.find(R"(sdk_query_duration_milliseconds_bucket{le="75000",)"), std::string::npos);
}

// Several recorders against a reporter: under ThreadSanitizer this shows the swap and the atomic
// counts race-free; the totals show that a report loses at most what was in flight at its swap.
TEST(TelemetryMetrics, RecordingFromThreadsWhileSerializing) {
  telemetryMetrics m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it after the thread starts.
    threads.emplace_back([&, t] {
      auto a = Kv(milliseconds(2));
      // A node per thread gives each recorder its own counter key, so a report can hold up to four
      // total lines and take must add them all.
      a.node = "n" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        m.recordOperationCompletion(telemetryOutcomeSuccess, a);
        m.recordOrphanedResponse(a);
      }
      running.fetch_sub(1);
    });
  }
  uint64_t totals = 0;
  uint64_t reports = 0;
  auto take = [&] {
    ++reports;
    const std::string text = m.serialize();
    // The opening brace in the pattern limits the match to total lines. The number starts after "}
    // " and runs to the line's end.
    for (size_t pos = text.find("sdk_kv_r_total{"); pos != std::string::npos; pos = text.find("sdk_kv_r_total{", pos + 1)) {
      const size_t sp = text.find("} ", pos) + 2;
      totals += *base::ParseUint(text.substr(sp, text.find_first_of("\n", sp) - sp), 10, 64);
    }
  };
  while (running.load() > 0) take();
  for (auto& t : threads) t.join();
  // Collects what was recorded after the loop's last report; with the threads joined, nothing is
  // in flight any more.
  take();
  // The upper bound shows that no completion is reported twice: 4 * 5000 gives at most 20000.
  EXPECT_LE(totals, uint64_t{kThreads} * kPerThread);
  // At each swap a recorder can have one completion in flight, so a report may lose up to four.
  // With 10 reports, for example, the total may fall short by 40.
  EXPECT_GE(totals + reports * kThreads, uint64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace quillon
