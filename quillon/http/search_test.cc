// The search component over a scripted HTTP component: capability gates before and after
// configurations, the two paths with escaped names, "ctl"."timeout" with the caller's members
// and numbers kept, the 429 retry rule, passed deadlines and the classification of errors.
#include "quillon/http/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "quillon/core/errors.h"
#include "quillon/http/service_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only keeps the raw pointers of the registered watchers and never delivers a configuration; tests
// call OnNewRouteConfig on the component themselves.
class recordingManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher* w) override { watchers.push_back(w); }
  void RemoveConfigWatcher(routeConfigWatcher* w) override { std::erase(watchers, w); }
  std::vector<routeConfigWatcher*> watchers;
};

// Builds a configuration that lists searchCaps under "search". The default version 1 is the one
// whose capabilities count; the capability test passes 2 to show that the same names are then
// ignored.
std::shared_ptr<const routeConfig> searchConfigWith(std::vector<std::string> searchCaps, int64_t version = 1) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->clusterCapabilitiesVer = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{version});
  cfg->clusterCapabilities = std::make_shared<const std::map<std::string, std::vector<std::string>>>(
      std::map<std::string, std::vector<std::string>>{{"search", std::move(searchCaps)}});
  return cfg;
}

// What one SearchQuery call came to. immediate marks an error returned by the call itself, in
// which case the callback was not used and reader is null.
struct searchOutcome {
  std::unique_ptr<SearchRowReader> reader;
  base::Error err;
  bool immediate = false;
};

class SearchTest : public ::testing::Test {
 protected:
  // Turns the asynchronous call into a blocking one. The callback refers to the local promise, so
  // Run has to wait for it before returning; a second callback would make set_value throw.
  searchOutcome Run(SearchQueryOptions opts) {
    std::promise<searchOutcome> p;
    auto op = comp.SearchQuery(std::move(opts), [&](std::unique_ptr<SearchRowReader> r, const base::Error& e) {
      p.set_value({std::move(r), e});
    });
    // An immediate error comes without a callback, so waiting on the future here would block
    // forever.
    if (!op) return {nullptr, op.error(), true};
    return p.get_future().get();
  }

  // Fails the test when the error holds no SearchError, but still returns an empty record so that
  // the checks after it can run without a null pointer. The reference may point into o's error, so
  // o has to stay alive while it is used.
  const SearchError& record(const searchOutcome& o) {
    const SearchError* rec = base::As<SearchError>(o.err);
    EXPECT_NE(rec, nullptr) << o.err.Message();
    static const SearchError none;
    return rec != nullptr ? *rec : none;
  }

  fakeHTTP http;
  recordingManager mgr;
  // Declared last, so it is destroyed first: its destructor unregisters from mgr and waits for
  // requests that use http, and both must still exist then.
  searchQueryComponent comp{http, mgr, nullptr};
};

TEST_F(SearchTest, RegistersAndUnregistersAsWatcher) {
  ASSERT_EQ(mgr.watchers.size(), 1u);
  EXPECT_EQ(mgr.watchers[0], &comp);
  {
    // The inner block ends this component's life before the last check: the count goes from 1 to 2
    // and back to 1, which shows that the destructor unregisters.
    searchQueryComponent other{http, mgr, nullptr};
    EXPECT_EQ(mgr.watchers.size(), 2u);
  }
  EXPECT_EQ(mgr.watchers.size(), 1u);
}

// The steps run in order on one component, so each configuration must replace what the former one
// recorded: scoped indexes go from supported to unsupported when the third step no longer lists
// them.
TEST_F(SearchTest, CapabilitiesBeforeAndAfterConfigurations) {
  const SearchQueryOptions scoped{.BucketName = "b", .ScopeName = "s", .IndexName = "i", .Payload = "{}"};
  const SearchQueryOptions knn{.IndexName = "i", .Payload = R"({"knn":[]})"};
  struct step {
    std::shared_ptr<const routeConfig> cfg;  // null: none seen yet
    CapabilityStatus scopedStatus, vectorStatus;
  };
  for (const step& s : std::vector<step>{
           {nullptr, CapabilityStatusUnknown, CapabilityStatusUnknown},
           {searchConfigWith({"vectorSearch", "scopedSearchIndex"}), CapabilityStatusSupported, CapabilityStatusSupported},
           {searchConfigWith({"vectorSearch"}), CapabilityStatusUnsupported, CapabilityStatusSupported},
           {searchConfigWith({"scopedSearchIndex"}), CapabilityStatusSupported, CapabilityStatusUnsupported},
           // Other versions' capabilities do not count.
           {searchConfigWith({"vectorSearch", "scopedSearchIndex"}, 2), CapabilityStatusUnsupported,
            CapabilityStatusUnsupported},
       }) {
    // The first step has no configuration and tests the component as constructed, where both
    // capabilities are unknown and requests must pass.
    if (s.cfg) comp.OnNewRouteConfig(s.cfg);
    EXPECT_EQ(comp.capabilityStatus(SearchCapabilityScopedIndexes), s.scopedStatus);
    EXPECT_EQ(comp.capabilityStatus(SearchCapabilityVectorSearch), s.vectorStatus);
    // Each request touches one gate only: the first names bucket and scope without "knn", the
    // second has "knn" but no scope.
    for (const auto& [opts, status, text] :
         {std::tuple{scoped, s.scopedStatus, "scoped search indexes are not supported by this cluster version"},
          std::tuple{knn, s.vectorStatus, "vector search is not supported by this cluster version"}}) {
      // The 500 lets an admitted request end at once; what matters is whether anything was sent,
      // not how it was answered.
      http.Script({500, "{}"});
      const std::size_t before = http.Sent().size();
      searchOutcome o = Run(opts);
      if (status == CapabilityStatusUnsupported) {
        EXPECT_TRUE(o.immediate);
        EXPECT_TRUE(base::Is(o.err, ErrFeatureNotAvailable)) << o.err.Message();
        EXPECT_NE(o.err.Message().find(text), std::string::npos) << o.err.Message();
        EXPECT_EQ(http.Sent().size(), before);
        std::lock_guard l(http.mu);
        // A refused request leaves its scripted reply in the queue. It is removed under the fake's
        // mutex so that a later request doesn't take a stale answer.
        http.replies.clear();
      } else {
        EXPECT_FALSE(o.immediate) << o.err.Message();
        EXPECT_EQ(http.Sent().size(), before + 1);
      }
    }
  }
}

TEST_F(SearchTest, PathsEscapeEveryNameAsOneSegment) {
  struct tc {
    std::string bucket, scope, index, path;
  };
  for (const tc& c : std::vector<tc>{
           {"", "", "my index/x", "/api/index/my%20index%2Fx/query"},
           {"b", "", "i", "/api/index/i/query"},  // a bucket without a scope is not scoped
           {"", "s", "i", "/api/index/i/query"},
           {"b/1", "s?x", "i#%", "/api/bucket/b%2F1/scope/s%3Fx/index/i%23%25/query"},
       }) {
    http.Script({500, "{}"});
    Run({.BucketName = c.bucket, .ScopeName = c.scope, .IndexName = c.index, .Payload = "{}"});
    // Sent() returns a copy of the list, so the element is copied out too; a reference to it would
    // dangle after this statement.
    const sentRequest last = http.Sent().back();
    EXPECT_EQ(last.path, c.path);
    EXPECT_EQ(last.service, FtsService);
    EXPECT_EQ(last.method, "POST");
    EXPECT_TRUE(last.idempotent);
  }
}

// The two large integers are the maxima of signed and unsigned 64 bits, beyond what a double holds
// exactly, and 1.10 has a trailing zero. Any detour through a parsed number could change them.
TEST_F(SearchTest, CtlTimeoutInWholeMillisecondsKeepsMembersAndNumbers) {
  http.Script({500, "{}"});
  Run({.IndexName = "i",
       .Payload = R"({"query":{"match":"x"},"n":9223372036854775807,"f":1.10,)"
                  R"("ctl":{"consistency":{"level":"at_plus"},"timeout":5,"big":18446744073709551615}})",
       .Deadline = Clock::now() + 90s});
  const std::string body = http.Sent().back().body;
  // Members come out in key order at both levels, so "ctl" leads the body and "timeout" ends
  // "ctl". The caller's timeout of 5 must be gone, and only the digits between prefix and suffix
  // vary from run to run.
  const std::string prefix =
      R"({"ctl":{"big":18446744073709551615,"consistency":{"level":"at_plus"},"timeout":)";
  const std::string suffix = R"(},"f":1.10,"n":9223372036854775807,"query":{"match":"x"}})";
  ASSERT_EQ(body.substr(0, prefix.size()), prefix) << body;
  // Strictly greater, so that at least one character is left between the two parts for std::stoll
  // to read.
  ASSERT_GT(body.size(), prefix.size() + suffix.size());
  ASSERT_EQ(body.substr(body.size() - suffix.size()), suffix) << body;
  const std::string ms = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
  ASSERT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
  EXPECT_GT(std::stoll(ms), 85000);
  // The time left only shrinks after the deadline is set and is cut to whole milliseconds, so
  // 90000 is the upper bound. The lower bound of 85000 allows five seconds for a slow machine.
  EXPECT_LE(std::stoll(ms), 90000);
}

TEST_F(SearchTest, NullPayload) {
  // Without a deadline the body goes as it came: an empty object.
  http.Script({500, "{}"});
  Run({.IndexName = "i", .Payload = "null"});
  EXPECT_EQ(http.Sent().back().body, "{}");
  // With one, "ctl" starts from an empty object too.
  http.Script({500, "{}"});
  Run({.IndexName = "i", .Payload = "null", .Deadline = Clock::now() + 60s});
  // rfind with position 0 can match only at the start, so this is a prefix test; the timeout value
  // after it depends on the clock.
  EXPECT_EQ(http.Sent().back().body.rfind(R"({"ctl":{"timeout":)", 0), 0u) << http.Sent().back().body;
}

TEST_F(SearchTest, PayloadRefusals) {
  struct tc {
    std::string payload, text;
    // Null when only the message text is checked.
    const base::Error* is;
  };
  for (const tc& c : std::vector<tc>{{"[1]", "expected a JSON payload", nullptr},
                                     {"{", "expected a JSON payload", nullptr},
                                     {R"({"ctl":[1]})", "expected ctl to be a map", &ErrInvalidArgument},
                                     {R"({"ctl":"x"})", "expected ctl to be a map", &ErrInvalidArgument}}) {
    // No reply is scripted, since none of these payloads may get as far as a send. "[1]" is valid
    // JSON but no object, while "{" doesn't parse at all; both give the same text.
    searchOutcome o = Run({.IndexName = "i", .Payload = c.payload});
    EXPECT_TRUE(o.immediate) << c.payload;
    EXPECT_NE(o.err.Message().find(c.text), std::string::npos) << o.err.Message();
    if (c.is != nullptr) {
      EXPECT_TRUE(base::Is(o.err, *c.is)) << o.err.Message();
    }
    // Immediate errors carry the SearchError record as well, not just those that reach the
    // callback.
    EXPECT_TRUE(base::As<SearchError>(o.err) != nullptr);
  }
  EXPECT_TRUE(http.Sent().empty());
}

// The same "index not found" text classifies with status 400 but not with 404. A 401 and a 403 are
// classified by status alone, even when the body is no JSON, and the key "Error" is read like
// "error".
TEST_F(SearchTest, ClassificationByStatusAndText) {
  struct tc {
    int status;
    std::string body;
    const base::Error* want;  // nullptr: the plain "search error"
    std::string text;
  };
  for (const tc& c : std::vector<tc>{
           {500, R"({"error":"boom"})", &ErrInternalServerFailure, "boom"},
           {401, R"({"Error":"no"})", &ErrAuthenticationFailure, "no"},
           {403, "not json", &ErrAuthenticationFailure, ""},
           {400, R"({"error":"rest_index: index not found, x"})", &ErrIndexNotFound,
            "rest_index: index not found, x"},
           {400, R"({"error":"bad query"})", nullptr, "bad query"},
           {404, R"({"error":"index not found"})", nullptr, "index not found"},
       }) {
    http.Script({c.status, c.body});
    searchOutcome o = Run({.IndexName = "idx", .Payload = R"({"query":{"q":1}})"});
    ASSERT_FALSE(o.immediate);
    const SearchError& rec = record(o);
    EXPECT_EQ(rec.HTTPResponseCode, c.status);
    EXPECT_EQ(rec.ErrorText, c.text);
    EXPECT_EQ(rec.IndexName, "idx");
    // The record holds the raw text of the payload's "query" member, not the whole payload.
    EXPECT_EQ(rec.Query.bytes, R"({"q":1})");
    if (c.want != nullptr) {
      EXPECT_TRUE(base::Is(o.err, *c.want)) << c.status << " " << o.err.Message();
    } else {
      EXPECT_EQ(rec.InnerError.Message(), "search error");
    }
  }
}

TEST_F(SearchTest, TooManyRequests) {
  // The strategy grants every retry it is asked about, so a single send in the loop below proves
  // that the component never asked.
  auto strategy = std::make_shared<grantingStrategy>(1ms);
  // Each limit name fails at once with the rate-limited error and is not retried.
  for (const char* limit :
       {"num_concurrent_requests", "num_queries_per_min", "ingress_mib_per_min", "egress_mib_per_min"}) {
    const std::size_t before = http.Sent().size();
    http.Script({429, fmt::format(R"({{"error":"limit {} reached"}})", limit)});
    searchOutcome o = Run({.IndexName = "i", .Payload = "{}", .RetryStrategy = strategy, .Deadline = Clock::now() + 60s});
    EXPECT_TRUE(base::Is(o.err, ErrRateLimitedFailure)) << o.err.Message();
    EXPECT_EQ(http.Sent().size(), before + 1);
  }

  // Any other 429 is retried while granted; the second answer is the one the caller sees.
  std::size_t before = http.Sent().size();
  // The fake answers in script order: the first send gets the 429 and the retry gets the 200.
  http.Script({429, R"({"error":"busy"})"});
  http.Script({200, R"({"status":{"total":1},"hits":[{"id":"a"}],"total_hits":1})"});
  searchOutcome ok = Run({.IndexName = "i", .Payload = "{}", .RetryStrategy = strategy, .Deadline = Clock::now() + 60s});
  ASSERT_TRUE(ok.reader) << ok.err.Message();
  EXPECT_EQ(http.Sent().size(), before + 2);
  EXPECT_EQ(ok.reader->NextRow(), R"({"id":"a"})");
  // The end has to be reached before MetaData may be read, so this call is needed and not just a
  // check.
  EXPECT_FALSE(ok.reader->NextRow());
  EXPECT_FALSE(ok.reader->Err());
  EXPECT_EQ(ok.reader->MetaData().value_or(""), R"({"status":{"total":1},"total_hits":1})");

  // Without a strategy no retry is granted: the parsed error.
  http.Script({429, R"({"error":"busy"})"});
  searchOutcome plain = Run({.IndexName = "i", .Payload = "{}", .Deadline = Clock::now() + 60s});
  EXPECT_EQ(record(plain).HTTPResponseCode, 429);
  EXPECT_EQ(record(plain).InnerError.Message(), "search error");

  // Without a deadline a granted retry ends at once with the time-out, and nothing more is sent.
  before = http.Sent().size();
  http.Script({429, R"({"error":"busy"})"});
  // Must stay unused: a second send would take this reply and the caller would get a reader
  // instead of the time-out.
  http.Script({200, R"({"hits":[]})"});
  searchOutcome timedOut = Run({.IndexName = "i", .Payload = "{}", .RetryStrategy = strategy});
  EXPECT_EQ(http.Sent().size(), before + 1);
  EXPECT_TRUE(base::Is(timedOut.err, ErrUnambiguousTimeout)) << timedOut.err.Message();
  const TimeoutError* te = base::As<TimeoutError>(timedOut.err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->OperationID, "SearchQuery");
  // The granted retry counts as an attempt although it was never sent: one send, one grant,
  // RetryAttempts 1.
  EXPECT_EQ(te->RetryAttempts, 1u);
  EXPECT_EQ(record(timedOut).RetryAttempts, 1u);
}

TEST_F(SearchTest, PassedDeadlineSendsNothing) {
  // The deadline is already past at the call, yet the error comes through the callback because the
  // check is made on the worker, before a send.
  searchOutcome o = Run({.IndexName = "i", .Payload = R"({"query":{}})", .Deadline = Clock::now() - 1ms});
  EXPECT_FALSE(o.immediate);
  EXPECT_TRUE(base::Is(o.err, ErrUnambiguousTimeout)) << o.err.Message();
  const TimeoutError* te = base::As<TimeoutError>(o.err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->OperationID, "SearchQuery");
  EXPECT_EQ(record(o).IndexName, "i");
  EXPECT_EQ(record(o).Query.bytes, "{}");
  EXPECT_TRUE(http.Sent().empty());
}

TEST_F(SearchTest, CancelReachesTheCallbackUnchanged) {
  // The fake holds this send until the request's context ends, so the request is surely in flight
  // when it is cancelled.
  http.Script({.status = 200, .body = {}, .blockUntilCancelled = true});
  std::promise<base::Error> p;
  // Run can't be used here because it keeps the handle to itself, and Cancel needs it.
  auto op = comp.SearchQuery({.IndexName = "i", .Payload = "{}"},
                             [&](std::unique_ptr<SearchRowReader>, const base::Error& e) { p.set_value(e); });
  ASSERT_TRUE(op);
  // Without this wait, Cancel could come before the worker has sent anything and the test would
  // cover another path.
  http.WaitSent(1);
  (*op)->Cancel();
  base::Error err = p.get_future().get();
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
  // A cancellation must arrive bare, so a SearchError around it is a failure.
  EXPECT_EQ(base::As<SearchError>(err), nullptr);
}

}  // namespace
}  // namespace quillon
