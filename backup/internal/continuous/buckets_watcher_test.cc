#include "backup/internal/continuous/buckets_watcher.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/slog_capture.h"
#include "toolshed/orvelle/rest/client.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/eventually.h"

namespace backup::continuous {

void PrintTo(const Event& e, std::ostream* os) { *os << base::PlusV(e); }

namespace {

namespace rest = toolshed::orvelle::rest;
using nlohmann::json;

constexpr std::string_view kListing = "/pools/default/buckets";
// Long enough that a test never lists again by itself.
constexpr base::Duration kNoRelisting = base::kHour;
constexpr base::Duration kQuickRelisting = 50 * base::kMillisecond;

// The simulated cluster manager with the calls of its "bucketstream" area, which serves the bucket
// list and the bucket streams.
class Sim : public toolshed::testutil::ClusterSim {
 public:
  void Set(const json& bucket) const { Control("POST", "/_sim/bucketstream/set", bucket); }
  void Bucket(const std::string& op, const json& body) const { Control("POST", "/_sim/bucketstream/" + op, body); }
  int OpenStreams(const std::string& name) const {
    return Control("GET", "/_sim/bucketstream/streams").value(name, 0);
  }
  std::size_t Listings() const { return Requests(std::string(kListing)).size(); }
};

class FixedProvider : public rest::Provider {
 public:
  base::Result<rest::Credentials> GetCredentials(std::string_view) override {
    return rest::Credentials{"admin", "password"};
  }
  std::string GetUserAgent() override { return "tidewatch-test"; }
};

using toolshed::testutil::Eventually;
constexpr base::Duration kWait = 30 * base::kSecond;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Event Start(const std::string& name, const std::string& uuid, const std::string& location, uint32_t minutes) {
  return {EventTypeStart, {name, uuid}, location, IntervalOf(minutes)};
}
Event Update(const std::string& name, const std::string& uuid, const std::string& location, uint32_t minutes) {
  return {EventTypeUpdate, {name, uuid}, location, IntervalOf(minutes)};
}
Event Stop(const std::string& name, const std::string& uuid) { return {EventTypeStop, {name, uuid}}; }

// The simulator's UUID of the n-th bucket it made.
std::string SimUUID(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", 0xCB00 + n);
  return text;
}

class BucketsWatcherTest : public testing::Test {
 protected:
  BucketsWatcherTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }

  void SetUp() override {
    ASSERT_TRUE(sim_->ok());
    auto client = rest::NewClient({.connection_string = sim_->ConnStr(),
                                   .provider = std::make_shared<FixedProvider>(),
                                   .connection_mode = rest::ConnectionModeLoopback,
                                   .logger = log_.logger()});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    watcher_ = std::make_unique<BucketsWatcher>(*client_, log_.logger());
  }

  void TearDown() override {
    if (run_.valid()) {
      cancel_();
      (void)Finished();  // cancelled here: what it returns is that
    }
  }

  void Run(base::Duration interval) {
    run_ = std::async(std::launch::async, [this, interval] { return watcher_->Run(ctx_, interval); });
  }
  // Run's result; a Run that does not return is reported instead of hanging the test binary.
  base::Error Finished() {
    if (run_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      sim_.reset();  // aborting runs no destructors
      std::abort();
    }
    return run_.get();
  }

  std::optional<Event> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::kSecond);
    auto got = watcher_->Events().Receive(ctx);
    cancel();
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  // Waits until the simulator has answered two more listings: the first of them began after
  // anything the test changed before, and the second only after the first was handled.
  void TwoMoreListings() {
    const std::size_t seen = sim_->Listings();
    ASSERT_TRUE(Eventually([&] { return sim_->Listings() >= seen + 2; }, kWait));
  }
  bool Logged(const std::string& what, std::size_t times = 1) {
    return Eventually([&] { return Count(log_.Text(), what) >= times; }, kWait);
  }
  // A record with this message and these attributes (others may come with it).
  bool LoggedRecord(std::string_view msg, const base::slog::Capture::Attrs& attrs) {
    return Eventually([&] { return log_.Has(msg, attrs); }, kWait);
  }

  std::optional<Sim> sim_{std::in_place};
  base::slog::Capture log_{base::slog::Level::Debug};
  std::unique_ptr<rest::Client> client_;
  std::unique_ptr<BucketsWatcher> watcher_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> run_;
};

TEST(IntervalOfTest, MinutesInSixtyFourBitsSaturating) {
  const int64_t per_minute = 60'000'000'000;
  const struct {
    uint32_t minutes;
    base::Duration want;
  } cases[] = {
      {0, base::Duration(0)},
      {1, base::kMinute},
      {10, 600 * base::kSecond},
      // The seconds no longer fit 32 bits.
      {71582789, base::Duration(int64_t{71582789} * per_minute)},
      {153722867, base::Duration(int64_t{153722867} * per_minute)},
      {153722868, base::Duration::max()},
      {std::numeric_limits<uint32_t>::max(), base::Duration::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(IntervalOf(c.minutes), c.want) << c.minutes;
}

TEST_F(BucketsWatcherTest, ListingStartsAndStopsBuckets) {
  // Listed in this order; only the last one is enabled, so once its stream is open every other
  // bucket of the first listing has been passed over.
  sim_->Set({{"name", "off"}, {"enabled", false}, {"interval", 5}, {"location", "/off"}});
  sim_->Set({{"name", "plain"}});
  sim_->Set({{"name", "mem"}, {"bucketType", "ephemeral"}, {"enabled", true}, {"interval", 5}, {"location", "/m"}});
  sim_->Set({{"name", "travel"}, {"enabled", true}, {"interval", 10}, {"location", "/backups/travel"}});
  const std::string uuid = SimUUID(4);
  Run(kQuickRelisting);

  EXPECT_EQ(Next(), Start("travel", uuid, "/backups/travel", 10));
  ASSERT_TRUE(Eventually([&] { return sim_->OpenStreams("travel") == 1; }, kWait));
  TwoMoreListings();
  EXPECT_EQ(watcher_->Events().Len(), 0u);

  // Turned off where only the listing sees it: the stop also closes the bucket's stream.
  sim_->Set({{"name", "travel"}, {"enabled", false}, {"quiet", true}});
  EXPECT_EQ(Next(), Stop("travel", uuid));
  EXPECT_TRUE(Logged(R"~(reason="continuous backup turned off (source: buckets list)")~"));
  EXPECT_TRUE(Eventually([&] { return sim_->OpenStreams("travel") == 0; }, kWait));

  sim_->Set({{"name", "travel"}, {"enabled", true}, {"location", "/again"}, {"quiet", true}});
  EXPECT_EQ(Next(), Start("travel", uuid, "/again", 10));
  ASSERT_TRUE(Eventually([&] { return sim_->OpenStreams("travel") == 1; }, kWait));

  sim_->Bucket("remove", {{"name", "travel"}});
  EXPECT_EQ(Next(), Stop("travel", uuid));
  EXPECT_TRUE(Logged(R"(reason="bucket not in list")"));

  cancel_();
  EXPECT_EQ(Finished(), base::Canceled);
  EXPECT_TRUE(LoggedRecord("bucket watcher asked to shut down", {{"err", "context canceled"}}));
}

TEST_F(BucketsWatcherTest, StreamReportsChangesListingDoesNot) {
  // A name with a "%": the stream's path must carry it as it is.
  const std::string name = "cb%2Fdata";
  const std::string uuid = SimUUID(1);
  sim_->Set({{"name", name}, {"enabled", true}, {"interval", 10}, {"location", "/a"}});
  Run(kQuickRelisting);
  EXPECT_EQ(Next(), Start(name, uuid, "/a", 10));
  ASSERT_TRUE(Eventually([&] { return sim_->OpenStreams(name) == 1; }, kWait));

  sim_->Set({{"name", name}, {"location", "/b"}, {"quiet", true}});
  TwoMoreListings();
  EXPECT_EQ(watcher_->Events().Len(), 0u);

  // The stream then brings the new location and a new interval.
  sim_->Set({{"name", name}, {"interval", 20}});
  EXPECT_EQ(Next(), Update(name, uuid, "/b", 20));
  // The same settings again change nothing; the next event is the next real change.
  sim_->Set({{"name", name}});
  sim_->Set({{"name", name}, {"interval", 30}});
  EXPECT_EQ(Next(), Update(name, uuid, "/b", 30));
  EXPECT_EQ(Count(log_.Text(), "bucket's continuous backup settings changed"), 2u);

  // The quick relisting races the stream here, so either may report the stop.
  sim_->Set({{"name", name}, {"enabled", false}});
  EXPECT_EQ(Next(), Stop(name, uuid));
  EXPECT_TRUE(Logged(R"~(reason="continuous backup turned off (source: )~"));
}

TEST_F(BucketsWatcherTest, StreamedRecordWithoutSettingsStops) {
  sim_->Set({{"name", "a"}, {"enabled", true}, {"interval", 1}, {"location", "/a"}});
  Run(kNoRelisting);
  EXPECT_EQ(Next(), Start("a", SimUUID(1), "/a", 1));
  sim_->Set({{"name", "a"}, {"enabled", nullptr}});
  EXPECT_EQ(Next(), Stop("a", SimUUID(1)));
  EXPECT_TRUE(Logged(R"~(reason="continuous backup turned off (source: streaming)")~"));
}

TEST_F(BucketsWatcherTest, RecreatedBucketIsANewBucket) {
  sim_->Set({{"name", "a"}, {"enabled", true}, {"interval", 1}, {"location", "/a"}});
  Run(kNoRelisting);
  EXPECT_EQ(Next(), Start("a", SimUUID(1), "/a", 1));
  // The old bucket's stream brings the new bucket: not one that is watched.
  sim_->Set({{"name", "a"}, {"uuid", "new"}, {"location", "/new"}});
  EXPECT_TRUE(LoggedRecord("got bucket update for bucket we are not watching", {{"bucket", "a"}}));
  EXPECT_EQ(watcher_->Events().Len(), 0u);
}

TEST_F(BucketsWatcherTest, RecreatedBucketStartsBeforeTheOldOneStops) {
  sim_->Set({{"name", "a"}, {"enabled", true}, {"interval", 1}, {"location", "/a"}});
  Run(kQuickRelisting);
  EXPECT_EQ(Next(), Start("a", SimUUID(1), "/a", 1));
  sim_->Set({{"name", "a"}, {"uuid", "new"}, {"location", "/new"}, {"quiet", true}});
  EXPECT_EQ(Next(), Start("a", "new", "/new", 1));
  EXPECT_EQ(Next(), Stop("a", SimUUID(1)));
}

// A stream that ends, fails or brings something undecodable ends its task, which is only logged:
// the bucket stays watched without a stream until a listing stops it.
TEST_F(BucketsWatcherTest, StreamFailuresEndOnlyTheStreamTask) {
  const struct {
    std::string name;
    std::function<void(const Sim&, const std::string&)> act;
    std::string err;
  } cases[] = {
      {"ended", [](const Sim& s, const std::string& n) { s.Bucket("end", {{"name", n}}); },
       "could not unmarshal response: unexpected end of JSON input"},
      {"cut", [](const Sim& s, const std::string& n) { s.Bucket("end", {{"name", n}, {"cut", true}}); },
       "could not unmarshal response: unexpected end of JSON input"},
      {"garbage", [](const Sim& s, const std::string& n) { s.Bucket("push", {{"name", n}, {"line", "garbage"}}); },
       "could not unmarshal response: invalid character 'g' looking for beginning of value"},
      {"incomplete",
       [](const Sim& s, const std::string& n) {
         s.Bucket("push", {{"name", n}, {"line", R"({"name":"incomplete","continuousBackupEnabled":true})"}});
       },
       "could not unmarshal bucket settings: continuous backup enabled set but interval or location not set"},
  };
  int made = 0;
  for (const auto& c : cases) {
    sim_->Set({{"name", c.name}, {"enabled", true}, {"interval", 1}, {"location", "/" + c.name}});
    ++made;
  }
  // This one's stream cannot even be opened.
  sim_->Set({{"name", "unopened"}, {"enabled", true}, {"interval", 1}, {"location", "/u"}});
  sim_->Script("/pools/default/bucketsStreaming/unopened", {{{"status", 404}, {"body", "Not found"}}});
  Run(kQuickRelisting);
  for (const auto& c : cases) EXPECT_EQ(Next()->bucket.name, c.name);
  EXPECT_EQ(Next()->bucket.name, "unopened");
  EXPECT_TRUE(Logged(R"(msg="watching bucket failed" bucket=unopened-)" + SimUUID(made + 1) +
                     R"( err="could not execute bucket \"unopened-)" + SimUUID(made + 1) +
                     R"(\" listing stream request: )"));

  for (int i = 0; i < made; ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(Eventually([&] { return sim_->OpenStreams(c.name) == 1; }, kWait)) << c.name;
    c.act(*sim_, c.name);
    EXPECT_TRUE(LoggedRecord("watching bucket failed", {{"bucket", c.name + "-" + SimUUID(i + 1)}, {"err", c.err}}))
        << c.name;
  }
  // Not restarted: a change of location goes unnoticed now.
  for (const auto& c : cases) sim_->Set({{"name", c.name}, {"location", "/elsewhere"}});
  TwoMoreListings();
  EXPECT_EQ(watcher_->Events().Len(), 0u);
  // Still watched: the listing stops it.
  sim_->Bucket("remove", {{"name", "garbage"}});
  EXPECT_EQ(Next(), Stop("garbage", SimUUID(3)));
}

TEST_F(BucketsWatcherTest, FailedListingEndsRun) {
  const struct {
    std::string what;
    std::function<void(const Sim&)> arrange;
    bool on_tick;
    std::string err;
  } cases[] = {
      {"undecodable body",
       [](const Sim& s) { s.Script(std::string(kListing), {{{"status", 200}, {"body", "{"}}}); }, false,
       "could not list buckets: could not list buckets: failed to unmarshal response: unexpected end of JSON input"},
      {"one undecodable bucket",
       [](const Sim& s) {
         s.Set({{"name", "b"}, {"enabled", true}, {"location", "/b"}, {"omit", {"continuousBackupInterval"}}});
       },
       false,
       "could not list buckets: could not list buckets: failed to unmarshal bucket settings: continuous backup "
       "enabled set but interval or location not set"},
      {"status on a tick",
       [](const Sim& s) { s.Script(std::string(kListing), {{{"status", 400}, {"body", "no"}}}); }, true,
       "could not list buckets: could not list buckets: failed to execute request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->Control("POST", "/_sim/reset");
    watcher_ = std::make_unique<BucketsWatcher>(*client_, log_.logger());
    sim_->Set({{"name", "a"}, {"enabled", true}, {"interval", 1}, {"location", "/a"}});
    if (!c.on_tick) c.arrange(*sim_);
    Run(kQuickRelisting);
    if (c.on_tick) {
      ASSERT_TRUE(Eventually([&] { return sim_->OpenStreams("a") == 1; }, kWait));
      c.arrange(*sim_);
    }
    base::Error err = Finished();
    EXPECT_EQ(err.Message().substr(0, c.err.size()), c.err) << err.Message();
    // Nothing of the watcher is left running: the stream it opened is closed.
    EXPECT_TRUE(Eventually([&] { return sim_->OpenStreams("a") == 0; }, kWait));
  }
}

// The manager takes no events: the watcher's task waits for room on Events while the stream tasks
// fill the queue of streamed settings and wait too. Cancelling must still end everything.
TEST_F(BucketsWatcherTest, CancelWhileNobodyReads) {
  for (int i = 1; i <= 6; ++i)
    sim_->Set({{"name", "b" + std::to_string(i)}, {"enabled", true}, {"interval", 1}, {"location", "/b"}});
  Run(kQuickRelisting);
  // Four starts fill Events; the fifth waits. The first buckets' streams run meanwhile.
  ASSERT_TRUE(Eventually([&] { return watcher_->Events().Len() == 4 && watcher_->Events().Waiting() == 1; }, kWait));
  ASSERT_TRUE(Eventually([&] { return sim_->OpenStreams("b1") == 1; }, kWait));
  // With the first records of four streams and four changes of b1, more records are read than the
  // queue holds: a stream task waits.
  for (int i = 0; i < 4; ++i) sim_->Set({{"name", "b1"}, {"interval", 2 + i}});
  ASSERT_TRUE(Logged(R"(msg="bucket update")", 5));
  cancel_();
  EXPECT_EQ(Finished(), base::Canceled);
  EXPECT_TRUE(Eventually([&] { return sim_->OpenStreams("b1") == 0; }, kWait));
}

// A stop waits for the bucket's stream task while that task waits for room on the queue that only
// the stopping task reads: the task's wait must give way.
TEST_F(BucketsWatcherTest, StopWhileTheStreamTaskWaitsForRoom) {
  sim_->Set({{"name", "a"}, {"enabled", true}, {"interval", 1}, {"location", "/0"}});
  const std::string uuid = SimUUID(1);
  Run(kQuickRelisting);
  EXPECT_EQ(Next(), Start("a", uuid, "/0", 1));
  ASSERT_TRUE(Eventually([&] { return sim_->OpenStreams("a") == 1; }, kWait));

  // One listing starts five new buckets and then turns "a" off. Nobody reads Events, so the
  // watcher waits with the fifth start while a's stream fills the queue and then waits too.
  json listing = json::array();
  for (int i = 1; i <= 5; ++i)
    listing.push_back({{"name", "b" + std::to_string(i)}, {"uuid", "u"}, {"autoCompactionSettings", false},
                       {"continuousBackupEnabled", true}, {"continuousBackupInterval", 1},
                       {"continuousBackupLocation", "/b"}});
  listing.push_back({{"name", "a"}, {"uuid", uuid}, {"autoCompactionSettings", false},
                     {"continuousBackupEnabled", false}, {"continuousBackupInterval", 1},
                     {"continuousBackupLocation", "/0"}});
  sim_->Script(std::string(kListing), {{{"status", 200}, {"body", listing.dump()}}});
  ASSERT_TRUE(Eventually([&] { return watcher_->Events().Len() == 4 && watcher_->Events().Waiting() == 1; }, kWait));
  // Five records read (the first one may still be queued too) fill the queue; the sixth waits.
  for (int i = 1; i <= 5; ++i) sim_->Set({{"name", "a"}, {"location", "/" + std::to_string(i)}});
  ASSERT_TRUE(Logged(R"(msg="bucket update" bucket=a-)", 5));
  // Later listings agree with that one, so that they make no more events.
  sim_->Set({{"name", "a"}, {"enabled", false}, {"quiet", true}});
  for (int i = 1; i <= 5; ++i)
    sim_->Set({{"name", "b" + std::to_string(i)}, {"uuid", "u"}, {"enabled", true}, {"interval", 1},
               {"location", "/b"}, {"quiet", true}});

  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Next(), Start("b" + std::to_string(i), "u", "/b", 1));
  EXPECT_EQ(Next(), Stop("a", uuid));
  EXPECT_TRUE(Logged(R"~(reason="continuous backup turned off (source: buckets list)")~"));
  // What the stopped stream had queued is for a bucket no longer watched.
  EXPECT_TRUE(LoggedRecord("got bucket update for bucket we are not watching", {{"bucket", "a"}}));
}

}  // namespace
}  // namespace backup::continuous
