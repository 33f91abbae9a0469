/*
 * These tests call a Statistician's recording methods and check what its registry then gathers,
 * looked up by family name and labels. The helpers gather anew for each look, so an expectation
 * sees the value at the moment it runs. Families are shared by the whole process, so a test
 * compares with an earlier reading or removes its bucket's series with BucketUnwatched once it is
 * done. The last test records, removes and gathers from several threads together.
 */
#include "backup/internal/continuous/stats/statistician.h"

#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

namespace backup::continuous::stats {
namespace {

using ::testing::IsEmpty;

// The families are process-wide, so every test uses bucket names of its own.

const prometheus::MetricFamily* FindFamily(const std::vector<prometheus::MetricFamily>& families,
                                           const std::string& name) {
  // The result points into the caller's vector, so that vector must outlive it.
  for (const auto& f : families)
    if (f.name == name) return &f;
  return nullptr;
}

// The series of the family whose "bucket" label (and "worker" label, when given) match.
std::optional<prometheus::ClientMetric> Series(const Statistician& s, const std::string& family,
                                               const std::string& bucket, std::optional<std::string> worker = {}) {
  // The gathered families stay in a local because f points into them; for the same reason the
  // matching series is handed back as a copy.
  const auto families = s.Registry()->Collect();
  const prometheus::MetricFamily* f = FindFamily(families, family);
  if (!f) return std::nullopt;
  for (const auto& m : f->metric) {
    // Without a worker the second condition holds from the start, so the bucket's first series
    // matches, whichever worker it belongs to.
    bool bucket_ok = false, worker_ok = !worker;
    for (const auto& l : m.label) {
      if (l.name == "bucket" && l.value == bucket) bucket_ok = true;
      if (worker && l.name == "worker" && l.value == *worker) worker_ok = true;
    }
    if (bucket_ok && worker_ok) return m;
  }
  return std::nullopt;
}

// Reads the single unlabelled series. The gauge counts for the whole process, so the result means
// something only next to an earlier reading.
double BucketsWatched(const Statistician& s) {
  const auto families = s.Registry()->Collect();
  const prometheus::MetricFamily* f = FindFamily(families, "tidemark_buckets_watched");
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(f->metric.size(), 1u);
  EXPECT_THAT(f->metric[0].label, IsEmpty());
  return f->metric[0].gauge.value;
}

// Cumulative counts of a histogram series, the overflow bucket last.
std::vector<uint64_t> Cumulative(const prometheus::ClientMetric& m) {
  // The counts are cumulative, so a single observation shows as zeros up to its bucket and ones
  // from there on.
  std::vector<uint64_t> out;
  for (const auto& b : m.histogram.bucket) out.push_back(b.cumulative_count);
  return out;
}

TEST(Statistician, FamiliesHaveTheirNamesKindsAndHelpTexts) {
  const Statistician s = NewStatistician();
  // These six calls give all eight families a series: BackedUpBytes alone feeds the bytes counter
  // and both histograms.
  s.BucketWatched();
  s.VBucketWatched("names");
  s.BackedUpPart("names");
  s.BackedUpBytes("names", 1, 1);
  s.TaskPushedToWorkerQueue("names", 0);
  s.GapCreated("names");

  struct Want {
    std::string name;
    prometheus::MetricType type;
    std::string help;
  };
  const std::vector<Want> want = {
      {"tidemark_backed_up_bytes", prometheus::MetricType::Counter, "Number of bytes of Vorrik files backed up"},
      {"tidemark_backed_up_part_size", prometheus::MetricType::Histogram, "Size of parts of Vorrik files backed up"},
      {"tidemark_backed_up_part_time", prometheus::MetricType::Histogram,
       "Time taken to back up parts of Vorrik files"},
      {"tidemark_backed_up_parts", prometheus::MetricType::Counter, "Number of parts of Vorrik files backed up"},
      {"tidemark_buckets_watched", prometheus::MetricType::Gauge, "Number of watched buckets"},
      {"tidemark_gaps", prometheus::MetricType::Counter, "Number of gaps created in the backup"},
      {"tidemark_vbuckets_watched", prometheus::MetricType::Gauge, "Number of watched vbuckets"},
      {"tidemark_worker_queue_length", prometheus::MetricType::Gauge, "Number of tasks in a given worker's queue"},
  };
  const auto families = s.Registry()->Collect();
  // This must stop the test on a mismatch, because the loop below indexes families by the
  // positions of want.
  ASSERT_EQ(families.size(), want.size()) << "nothing but the eight families, in name order";
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(families[i].name, want[i].name);
    EXPECT_EQ(families[i].type, want[i].type);
    EXPECT_EQ(families[i].help, want[i].help);
  }

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  // One push from nothing gives 1, and the worker number appears as decimal text in its label.
  EXPECT_THAT(text.str(), ::testing::HasSubstr("tidemark_worker_queue_length{bucket=\"names\",worker=\"0\"} 1\n"));
  // The part of one byte lies below the first size bound, 16384, so that bucket already counts it.
  EXPECT_THAT(text.str(), ::testing::HasSubstr("tidemark_backed_up_part_size_bucket{bucket=\"names\",le=\"16384\"} 1\n"));
  // Evens out the BucketWatched above and drops the series of "names".
  s.BucketUnwatched("names");
}

TEST(Statistician, BucketsWatchedHasNoLabelsAndReturnsToItsValue) {
  const Statistician s = NewStatistician();
  // Other tests call BucketUnwatched without a BucketWatched before it, so the gauge need not
  // start at zero and the test works with differences.
  const double before = BucketsWatched(s);
  s.BucketWatched();
  EXPECT_EQ(BucketsWatched(s), before + 1);
  // "bw" never had a series; unwatching it still lowers the gauge by one.
  s.BucketUnwatched("bw");
  EXPECT_EQ(BucketsWatched(s), before);
}

TEST(Statistician, EveryStatisticianReportsTheSameFamilies) {
  const Statistician a = NewStatistician();
  const Statistician b = NewStatistician();
  a.GapCreated("shared");
  b.GapCreated("shared");
  ASSERT_TRUE(Series(a, "tidemark_gaps", "shared"));
  // One gap through each statistician adds up to 2, since both write to the same counter.
  EXPECT_EQ(Series(a, "tidemark_gaps", "shared")->counter.value, 2);
  a.BucketUnwatched("shared");
  // The removal went through a, yet the series is gone for b as well.
  EXPECT_FALSE(Series(b, "tidemark_gaps", "shared"));
}

TEST(Statistician, UnwatchedBucketLosesEverySeriesAndStartsAgainFromZero) {
  const Statistician s = NewStatistician();
  for (const std::string bucket : {"gone", "kept"}) {
    s.VBucketWatched(bucket);
    s.BackedUpPart(bucket);
    s.BackedUpBytes(bucket, 100, 1000);
    s.GapCreated(bucket);
    // Worker 2 is left out, so a removal that counted up from 0 and stopped at the first missing
    // worker would leave the series of worker 3 behind.
    for (unsigned w : {0u, 1u, 3u}) s.TaskPushedToWorkerQueue(bucket, w);
  }
  s.TaskPoppedFromWorkerQueue("gone", 7);  // a worker seen only popping

  s.BucketUnwatched("gone");
  const std::vector<std::string> labelled = {"tidemark_vbuckets_watched",    "tidemark_backed_up_parts",
                                             "tidemark_backed_up_bytes",     "tidemark_backed_up_part_size",
                                             "tidemark_backed_up_part_time", "tidemark_worker_queue_length",
                                             "tidemark_gaps"};
  for (const auto& family : labelled) {
    SCOPED_TRACE(family);
    // With no worker given, a series of any worker would match, so this also proves that the queue
    // series of workers 0, 1, 3 and 7 are all gone.
    EXPECT_FALSE(Series(s, family, "gone"));
    EXPECT_TRUE(Series(s, family, "kept"));
  }
  // One push per worker, so each gauge of the kept bucket must still stand at 1.
  for (const std::string w : {"0", "1", "3"})
    EXPECT_EQ(Series(s, "tidemark_worker_queue_length", "kept", w)->gauge.value, 1) << "worker " << w;

  // Keyed by name only: a bucket of the same name (whatever its UUID) starts from zero.
  s.BackedUpPart("gone");
  // The part recorded before the removal is forgotten: the count is 1, not 2.
  EXPECT_EQ(Series(s, "tidemark_backed_up_parts", "gone")->counter.value, 1);
  // Recording a part brings back the parts counter alone; the other families stay without a series
  // for the bucket.
  EXPECT_FALSE(Series(s, "tidemark_backed_up_bytes", "gone"));
  s.BucketUnwatched("gone");
  s.BucketUnwatched("kept");
}

TEST(Statistician, WorkerQueueSeriesAreKeyedByBucketAndWorker) {
  const Statistician s = NewStatistician();
  s.TaskPushedToWorkerQueue("wq", 3);
  s.TaskPushedToWorkerQueue("wq", 3);
  s.TaskPushedToWorkerQueue("wq", 2);
  s.TaskPoppedFromWorkerQueue("wq", 3);
  // Two pushes less one pop leave 1 for worker 3, while worker 2 keeps its single push untouched.
  EXPECT_EQ(Series(s, "tidemark_worker_queue_length", "wq", "3")->gauge.value, 1);
  EXPECT_EQ(Series(s, "tidemark_worker_queue_length", "wq", "2")->gauge.value, 1);
  s.VBucketWatched("wq");
  s.VBucketWatched("wq");
  s.VBucketUnwatched("wq");
  // Two vbuckets watched and one unwatched leave 1.
  EXPECT_EQ(Series(s, "tidemark_vbuckets_watched", "wq")->gauge.value, 1);
  s.BucketUnwatched("wq");
}

TEST(Statistician, PartsLandInTheirHistogramBuckets) {
  const Statistician s = NewStatistician();
  struct Case {
    std::string bucket;
    uint64_t bytes;
    int64_t ns;
    std::vector<uint64_t> size;  // cumulative, bounds 16 KiB .. 64 MiB, then the overflow bucket
    std::vector<uint64_t> time;  // cumulative, bounds 0.001 .. 10 s, then the overflow bucket
  };
  // h1: 20000 bytes exceed 16384 and land under the second bound, and 12 s exceed 10 s, so just
  // the overflow bucket counts them. h2: exactly 16384 bytes still belong to the first bucket, as
  // bounds are inclusive, and 1.5 s first fit the sixth bound. h3: 67108865 is one byte over 64
  // MiB, and 1'000'000 ns are exactly 0.001 s, the first bound.
  const std::vector<Case> cases = {
      {"h1", 20000, 12'000'000'000, {0, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"h2", 16384, 1'500'000'000, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 1, 1, 1}},
      {"h3", 67108865, 1'000'000, {0, 0, 0, 0, 0, 0, 0, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    s.BackedUpBytes(c.bucket, c.bytes, c.ns);
    auto size = Series(s, "tidemark_backed_up_part_size", c.bucket);
    auto time = Series(s, "tidemark_backed_up_part_time", c.bucket);
    // Both series are dereferenced below, so a missing one must end the test here.
    ASSERT_TRUE(size && time);
    EXPECT_EQ(Cumulative(*size), c.size);
    EXPECT_EQ(Cumulative(*time), c.time);
    EXPECT_EQ(size->histogram.sample_sum, static_cast<double>(c.bytes));
    // Durations go in as nanoseconds and are summed in seconds: 1'500'000'000 becomes 1.5.
    EXPECT_DOUBLE_EQ(time->histogram.sample_sum, static_cast<double>(c.ns) / 1e9);
    EXPECT_EQ(Series(s, "tidemark_backed_up_bytes", c.bucket)->counter.value, static_cast<double>(c.bytes));
    s.BucketUnwatched(c.bucket);
  }
}

// Series moved, removed and gathered from many threads at once (run under ThreadSanitizer too).
TEST(Statistician, ConcurrentUse) {
  const Statistician s = NewStatistician();
  constexpr int kThreads = 8, kRounds = 2000;
  std::atomic<bool> done{false};
  // Keeps removing the "churn" series while the movers write to them, so recording has to cope
  // with a series that vanishes at any moment. It gathers in the same loop.
  std::thread churn([&] {
    while (!done) {
      s.BucketWatched();
      s.BucketUnwatched("churn");
      (void)s.Registry()->Collect();
    }
  });
  std::vector<std::thread> movers;
  for (int t = 0; t < kThreads; ++t) {
    movers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        s.BackedUpPart("steady");
        s.BackedUpBytes("churn", 10, 10);
        s.TaskPushedToWorkerQueue("churn", static_cast<unsigned>(t));
        // "steady" gets pops without pushes, and each thread uses its own number as the worker, so
        // its gauge has a single writer.
        s.TaskPoppedFromWorkerQueue("steady", static_cast<unsigned>(t));
      }
    });
  }
  // The movers are joined before done is set, so the removals go on for as long as anything is
  // being recorded.
  for (auto& m : movers) m.join();
  done = true;
  churn.join();
  // "steady" is not unwatched until the end, so no update may be lost: 8 threads times 2000 rounds
  // make 16000. The "churn" values depend on timing and are not checked.
  EXPECT_EQ(Series(s, "tidemark_backed_up_parts", "steady")->counter.value, kThreads * kRounds);
  // Thread 5 popped 2000 times and nothing was pushed, so the gauge stands at -2000; it is not
  // held at zero.
  EXPECT_EQ(Series(s, "tidemark_worker_queue_length", "steady", "5")->gauge.value, -kRounds);
  s.BucketUnwatched("steady");
  s.BucketUnwatched("churn");
}

}  // namespace
}  // namespace backup::continuous::stats
