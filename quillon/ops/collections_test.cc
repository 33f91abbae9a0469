/*
 * Drives collectionsComponent against a fake multiplexer and a fake config manager, so that each
 * step of an id lookup can be seen and answered by hand. A test dispatches a request, picks up
 * what reached fakeDispatcher by its position in the log, and plays the server with replyID or
 * tryCallback. Positions run on for the life of the fixture's mux, even when make() builds a
 * second component, and a refused request takes none. Retries and deadlines run on other threads,
 * so tests wait for them through the two Await methods, which give up after five seconds. The last
 * test covers the manifest's JSON alone.
 */
#include "quillon/ops/collections.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/timer.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/memd/cmd.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Records what the component hands the multiplexer; replies are delivered by the tests.
class fakeDispatcher final : public dispatcher {
 public:
  struct sent {
    std::shared_ptr<memdQRequest> req;
    std::string how;  // "direct", "address:<a>", "requeue", "retry"
    // Copied at the moment of sending. The request itself is shared and gets a new id when it is
    // resolved again, so req->collection_id read later may differ from this.
    uint32_t collectionID;
    base::Timer::Clock::time_point at;
  };

  bool CollectionsEnabled() const override { return enabled; }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(const std::shared_ptr<memdQRequest>& req) override {
    // Only id lookups can be made to fail here. The refusal comes before record, so it leaves no
    // entry in the log and the next accepted request takes the next position.
    if (req->command == memd::CmdCollectionsGetID && idDispatchErr) return std::unexpected(idDispatchErr);
    record(req, "direct");
    return std::shared_ptr<PendingOp>(req);
  }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                   const std::string& address) override {
    // Refused before record, like a failed lookup in DispatchDirect: the log holds only the
    // servers that were reached.
    if (address == unreachable) return std::unexpected(base::Error::New("dial tcp: connection refused"));
    record(req, "address:" + address);
    return std::shared_ptr<PendingOp>(req);
  }
  base::Result<pipelineSnapshot> PipelineSnapshot() const override { return pipelineSnapshot(snapState); }
  void RequeueDirect(const std::shared_ptr<memdQRequest>& req, bool isRetry) override {
    // The two reasons for a requeue are kept apart in the log: "requeue" for a request released
    // from a waiting queue, "retry" when the component passes isRetry.
    record(req, isRetry ? "retry" : "requeue");
  }
  void SetPostCompleteErrorHandler(postCompleteErrorHandler h) override { handler = std::move(h); }
  bool SupportsCollections() const override { return enabled && supported; }

  // The n-th request handed over (0-based), waiting for it.
  sent Await(std::size_t n) {
    // Returns a copy taken under the lock, so a later push_back that moves the log's storage
    // cannot disturb it. On a timeout the expectation fails without ending the test and the record
    // returned has a null req.
    std::unique_lock g(mu);
    EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return log.size() > n; })) << "request " << n << " never sent";
    return n < log.size() ? log[n] : sent{};
  }
  std::size_t Count() {
    std::lock_guard g(mu);
    return log.size();
  }

  // The knobs below have no lock. A test sets them before the step that is to see them, as with
  // idDispatchErr, which is set before the reply that sets off the next lookup.
  bool enabled = true;
  bool supported = true;
  base::Error idDispatchErr;
  std::string unreachable;
  std::shared_ptr<const pipelineSnapshotState> snapState = std::make_shared<pipelineSnapshotState>();
  postCompleteErrorHandler handler;

 private:
  void record(const std::shared_ptr<memdQRequest>& req, std::string how) {
    std::lock_guard g(mu);
    // The time is taken under the lock, so the times in the log never run backwards with the
    // positions.
    log.push_back({req, std::move(how), req->collection_id, base::Timer::Clock::now()});
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sent> log;
};

// Counts registrations and delivers nothing: the tests call OnNewRouteConfig themselves, which
// lets them choose what is dispatched before the first configuration.
class fakeConfigManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher*) override { ++added; }
  void RemoveConfigWatcher(routeConfigWatcher*) override { ++removed; }
  int added = 0;
  int removed = 0;
};

// What a request's callback saw.
struct outcome {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  base::Error err;
  void Set(const base::Error& e) {
    std::lock_guard g(mu);
    // Counting the calls, rather than keeping a flag, lets a test tell one completion from two.
    ++calls;
    err = e;
    cv.notify_all();
  }
  base::Error Await() {
    std::unique_lock g(mu);
    EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return calls > 0; }));
    return err;
  }
};

// Builds a get for the named collection. A cid other than 0 stands for a caller that already knows
// the numeric id. out may be null when the test does not care how the request ends; otherwise it
// must outlive the request, since the callback holds the bare pointer.
std::shared_ptr<memdQRequest> namedReq(std::string scope, std::string collection, outcome* out = nullptr,
                                       uint32_t cid = 0) {
  auto r = std::make_shared<memdQRequest>();
  r->command = memd::CmdGet;
  r->key = memd::Bytes::Copy(std::string_view("doc"));
  r->ScopeName = std::move(scope);
  r->CollectionName = std::move(collection);
  r->collection_id = cid;
  r->Callback = [out](const memdQResponse*, memdQRequest&, const base::Error& err) {
    if (out) out->Set(err);
  };
  return r;
}

std::shared_ptr<const routeConfig> config(int64_t rev, bool withCollections) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = rev;
  // Without collections the capability list is left as routeConfig creates it, not filled with
  // other names.
  if (withCollections) cfg->bucketCapabilities = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"couchapi", "collections"});
  return cfg;
}

// A GET_COLLECTION_ID success with the given extras.
void replyID(const std::shared_ptr<memdQRequest>& req, std::string extras) {
  memdQResponse resp;
  resp.packet = std::make_unique<memd::Packet>();
  resp.packet->magic = memd::CmdMagicRes;
  resp.packet->command = memd::CmdCollectionsGetID;
  resp.packet->extras = memd::Bytes::Copy(extras);
  // Runs the request's callback on the calling thread, while resp is still alive on this stack.
  // What the component sends in answer may therefore already be in the log when replyID returns.
  req->tryCallback(&resp, {});
}

// Lays out the 12 bytes of extras most significant byte first: 8 for the manifest uid, then 4 for
// the collection id. idExtras(0x12, 9) gives seven zero bytes, 0x12, three zero bytes and 0x09.
std::string idExtras(uint64_t uid, uint32_t cid) {
  std::string e;
  for (int i = 7; i >= 0; --i) e.push_back(static_cast<char>(uid >> (8 * i)));
  for (int i = 3; i >= 0; --i) e.push_back(static_cast<char>(cid >> (8 * i)));
  return e;
}

std::string valueOf(const memdQRequest& r) { return std::string(r.value.view()); }

class CollectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void make() {
    // The old component is destroyed before the new one is built, so two of them never share mux
    // and cfgMgr. The props give no queue bound and no default retry strategy, and the null tracer
    // turns telemetry off.
    comp.reset();
    comp = std::make_unique<collectionsComponent>(collectionIDProps{0, nullptr}, &mux, nullptr, &cfgMgr);
  }
  void firstConfig(bool withCollections) { comp->OnNewRouteConfig(config(7, withCollections)); }

  fakeDispatcher mux;
  fakeConfigManager cfgMgr;
  // Declared last so that it is destroyed first: the component keeps bare pointers to mux and
  // cfgMgr, and its destructor may still use them.
  std::unique_ptr<collectionsComponent> comp;
};

TEST_F(CollectionsTest, NumericIDsAndDefaultNamesGoStraightToTheMultiplexer) {
  struct tc {
    const char* scope;
    const char* collection;
    uint32_t cid;
    bool direct;
  };
  // A numeric id wins over any names, so app.users with id 8 goes straight on. For the names alone
  // to do so both must be the default's: app._default is the default collection's name in another
  // scope and still needs a lookup.
  const tc cases[] = {
      {"", "", 8, true},          {"", "", 0, true},
      {"_default", "", 0, true},  {"", "_default", 0, true},
      {"app", "users", 8, true},  {"app", "_default", 0, false},
  };
  for (bool configured : {false, true}) {
    for (bool support : {false, true}) {
      mux.supported = support;
      // A new component for each combination, because the first configuration is taken only once
      // per component. The log is not emptied, which is why the checks below compare with the
      // count before the call.
      make();
      if (configured) firstConfig(support);
      for (const auto& c : cases) {
        const std::size_t before = mux.Count();
        auto got = comp->Dispatch(namedReq(c.scope, c.collection, nullptr, c.cid));
        SCOPED_TRACE(fmt::format("{}.{} id {} configured {} support {}", c.scope, c.collection, c.cid, configured,
                                 support));
        if (c.direct) {
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(mux.Count(), before + 1);
        } else if (!configured) {
          EXPECT_TRUE(got.has_value());  // waits for the first configuration
          EXPECT_EQ(mux.Count(), before);
        } else if (!support) {
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(base::Is(got.error(), ErrCollectionsUnsupported));
        }
      }
    }
  }
}

TEST_F(CollectionsTest, CollectionsDisabledRefusesNamesAndIDs) {
  mux.enabled = false;
  make();
  // Numeric id 8 counts as using collections even though both names are empty, so it is refused as
  // well.
  for (auto req : {namedReq("app", "users"), namedReq("", "", nullptr, 8)}) {
    auto got = comp->Dispatch(req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "collections are not enabled");
  }
  // The default collection needs no collection support, so its requests still pass. The count of 1
  // also shows that the two refused ones were never sent.
  EXPECT_TRUE(comp->Dispatch(namedReq("_default", "_default")).has_value());
  EXPECT_EQ(mux.Count(), 1u);
}

TEST_F(CollectionsTest, WaitingRequestsResolveOnceAtTheFirstConfiguration) {
  outcome a, b;
  ASSERT_TRUE(comp->Dispatch(namedReq("app", "users", &a)).has_value());
  ASSERT_TRUE(comp->Dispatch(namedReq("app", "users", &b)).has_value());
  EXPECT_EQ(mux.Count(), 0u);

  firstConfig(true);
  // The component unregisters itself once it has the first configuration, since it has no use for
  // later ones.
  EXPECT_EQ(cfgMgr.removed, 1);
  auto idReq = mux.Await(0);
  ASSERT_EQ(idReq.req->command, memd::CmdCollectionsGetID);
  EXPECT_EQ(valueOf(*idReq.req), "app.users");
  EXPECT_EQ(idReq.req->vbucket, 0);
  EXPECT_EQ(idReq.req->ReplicaIdx, -1);
  EXPECT_EQ(mux.Count(), 1u);  // one id request for both

  replyID(idReq.req, idExtras(0x12, 9));
  // Both queued requests are released by the one reply, each stamped with id 9 before it is handed
  // on.
  for (std::size_t i : {1u, 2u}) {
    auto s = mux.Await(i);
    EXPECT_EQ(s.how, "requeue");
    EXPECT_EQ(s.collectionID, 9u);
  }
  // The id is cached: a third request goes straight on with it.
  ASSERT_TRUE(comp->Dispatch(namedReq("app", "users")).has_value());
  auto third = mux.Await(3);
  EXPECT_EQ(third.how, "direct");
  EXPECT_EQ(third.collectionID, 9u);
  // Being resolved and sent is not completion: no server reply was given to these requests, so
  // their callbacks must not have run.
  EXPECT_EQ(a.calls + b.calls, 0);
}

TEST_F(CollectionsTest, AConfigurationWithoutCollectionsFailsTheWaitingRequests) {
  // A revision -1 placeholder counts as the first configuration too; later ones are not looked at.
  for (int64_t rev : {int64_t{7}, int64_t{-1}}) {
    make();
    outcome out;
    ASSERT_TRUE(comp->Dispatch(namedReq("app", "users", &out)).has_value());
    comp->OnNewRouteConfig(config(rev, false));
    EXPECT_EQ(out.Await().Message(), "collections are not enabled");
    // The second configuration does offer collections (revision 17 or 9), but it must neither
    // revive the failed request nor complete it a second time, so the call count stays 1.
    comp->OnNewRouteConfig(config(rev + 10, true));
    EXPECT_EQ(out.calls, 1);
  }
  // Neither round sent anything, not even an id lookup.
  EXPECT_EQ(mux.Count(), 0u);
}

TEST_F(CollectionsTest, EmptyNamesAreSpelledDefaultOnTheWire) {
  base::Error got;
  GetCollectionIDResult res;
  // No configuration has arrived here: an explicit GetCollectionID is sent without waiting for
  // one, unlike a request that needs its names resolved.
  ASSERT_TRUE(comp->GetCollectionID("", "", {}, [&](const GetCollectionIDResult* r, const base::Error& err) {
                    got = err;
                    // The result pointer is null when the call fails, so it is tested before the
                    // copy.
                    if (r) res = *r;
                  }).has_value());
  auto s = mux.Await(0);
  EXPECT_EQ(valueOf(*s.req), "_default._default");
  // The bytes within each number all differ, so a swapped order or a wrong offset would show. The
  // id also has its top bit set, which would reveal a sign extension.
  replyID(s.req, idExtras(0x1234567890abcdefULL, 0xfeedbeef));
  EXPECT_FALSE(got);
  EXPECT_EQ(res.ManifestID, 0x1234567890abcdefULL);
  EXPECT_EQ(res.CollectionID, 0xfeedbeefU);
}

TEST_F(CollectionsTest, ShortIDExtrasAreAProtocolError) {
  firstConfig(true);
  outcome out;
  ASSERT_TRUE(comp->Dispatch(namedReq("app", "users", &out)).has_value());
  // Eleven bytes is one short of the uid and id together, the longest reply that must still be
  // refused.
  replyID(mux.Await(0).req, std::string(11, '\0'));
  // The waiting request fails with the id request's error and the entry is forgotten.
  EXPECT_TRUE(base::Is(out.Await(), ErrProtocol));
  // A new lookup goes out at position 1, so the failed one did not leave the entry pending, where
  // later requests would queue with nothing to release them.
  ASSERT_TRUE(comp->Dispatch(namedReq("app", "users")).has_value());
  EXPECT_EQ(mux.Await(1).req->command, memd::CmdCollectionsGetID);
}

TEST_F(CollectionsTest, CollectionNotFoundRefetchesTheIDAfterAWait) {
  firstConfig(true);
  // Fills the cache: the explicit lookup stores its id for app.users, so the request below goes
  // out with id 9 at once, without a lookup of its own.
  ASSERT_TRUE(comp->GetCollectionID("app", "users", {}, [](auto*, auto&) {}).has_value());
  replyID(mux.Await(0).req, idExtras(1, 9));

  auto req = namedReq("app", "users");
  ASSERT_TRUE(comp->Dispatch(req).has_value());
  auto first = mux.Await(1);
  ASSERT_EQ(first.collectionID, 9u);
  // Taken before the handler runs, so the measured gap cannot come out shorter than the real wait.
  const auto failedAt = base::Timer::Clock::now();
  // Plays the server's collection-unknown answer. A true result means the component has taken the
  // request over and its callback must not run for this failure.
  auto [retried, err] = mux.handler(nullptr, *req, errCollectionNotFound);
  EXPECT_TRUE(retried);

  auto idReq = mux.Await(2);
  ASSERT_EQ(idReq.req->command, memd::CmdCollectionsGetID);
  EXPECT_GE(idReq.at - failedAt, 1ms);
  replyID(idReq.req, idExtras(2, 12));
  auto resent = mux.Await(3);
  // The same request object is sent again, now with id 12 in place of the outdated 9.
  EXPECT_EQ(resent.req, req);
  EXPECT_EQ(resent.collectionID, 12u);
  ASSERT_EQ(req->RetryReasons().size(), 1u);
  EXPECT_EQ(req->RetryReasons()[0]->Description(), "KV_COLLECTION_OUTDATED");

  // Other failures, and commands that are never retried here, are handed back unchanged.
  EXPECT_FALSE(mux.handler(nullptr, *req, errProtocol).first);
  auto scan = namedReq("app", "users");
  scan->command = memd::CmdRangeScanContinue;
  EXPECT_FALSE(mux.handler(nullptr, *scan, errCollectionNotFound).first);
}

TEST_F(CollectionsTest, ARetryWaitingWhenTheComponentGoesEndsWithShutdown) {
  firstConfig(true);
  ASSERT_TRUE(comp->GetCollectionID("app", "users", {}, [](auto*, auto&) {}).has_value());
  replyID(mux.Await(0).req, idExtras(1, 9));
  outcome out;
  auto req = namedReq("app", "users", &out);
  ASSERT_TRUE(comp->Dispatch(req).has_value());
  (void)mux.Await(1);
  // Five attempts already made put this retry's wait at a second, so the component is surely gone
  // before it ends (on a loaded machine the first rungs of 1 and 10 ms are not).
  for (int i = 0; i < 5; ++i) req->recordRetryAttempt(KVCollectionOutdatedRetryReason);
  // True again: the handler has accepted the retry, so from here the component owes this request
  // exactly one completion.
  ASSERT_TRUE(mux.handler(nullptr, *req, errCollectionNotFound).first);
  // Gone before the retry's wait ends: the retry must not reach it or the dispatcher.
  comp.reset();
  EXPECT_TRUE(base::Is(out.Await(), ErrShutdown));
  // The two are the lookup and the first send; a retry that got through would be a third.
  EXPECT_EQ(mux.Count(), 2u);
}

TEST_F(CollectionsTest, RangeScanCreateCarriesTheIDInItsJSON) {
  firstConfig(true);
  auto req = namedReq("app", "users");
  req->command = memd::CmdRangeScanCreate;
  req->value = memd::Bytes::Copy(std::string_view(R"({"range":{"start":"YQ==","end":"eg=="}})"));
  ASSERT_TRUE(comp->Dispatch(req).has_value());
  replyID(mux.Await(0).req, idExtras(1, 0xAB));
  auto s = mux.Await(1);
  // This command names its collection in the JSON body, in lower-case hexadecimal (0xAB becomes
  // "ab"), so the header field stays 0. The caller's own members keep their text and the new one
  // is added at the end.
  EXPECT_EQ(s.collectionID, 0u);
  EXPECT_EQ(valueOf(*s.req), R"({"range":{"start":"YQ==","end":"eg=="},"collection":"ab"})");
}

TEST_F(CollectionsTest, ARefreshThatCannotStartLeavesNothingQueued) {
  firstConfig(true);
  // Two requests wait; the id lookup answers "collection not found", so the first is retried and
  // the second stays queued for the next lookup, which cannot be sent.
  outcome a, b;
  auto reqA = namedReq("app", "users", &a);
  ASSERT_TRUE(comp->Dispatch(reqA).has_value());
  ASSERT_TRUE(comp->Dispatch(namedReq("app", "users", &b)).has_value());
  auto idReq = mux.Await(0);
  // Set after the first lookup is in the log but before it is answered, so the refusal hits the
  // lookup that the retry starts.
  mux.idDispatchErr = base::Error::New("pipeline has been closed");
  idReq.req->tryCallback(nullptr, errCollectionNotFound);

  // The retry comes after a wait and on another thread, so both outcomes have to be awaited. The
  // first request fails because its own lookup was refused, the second because it was queued on
  // the same entry.
  EXPECT_EQ(a.Await().Message(), "pipeline has been closed");
  EXPECT_EQ(b.Await().Message(), "pipeline has been closed");

  // A caller told that its request did not start never sees it sent later.
  outcome c;
  auto reqC = namedReq("app", "users", &c);
  auto got = comp->Dispatch(reqC);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "pipeline has been closed");
  mux.idDispatchErr = {};
  ASSERT_TRUE(comp->Dispatch(namedReq("app", "users")).has_value());
  // Position 1, although several lookups were tried: the refused ones were not recorded. Position
  // 2 is then the request that started this lookup.
  replyID(mux.Await(1).req, idExtras(1, 5));
  mux.Await(2);
  EXPECT_EQ(mux.Count(), 3u);  // the id request and the last request, never reqC
  // Dispatch returned the error to this caller, so the callback must stay silent: a failure is
  // reported one way or the other, not both.
  EXPECT_EQ(c.calls, 0);
}

// The retried request is cancelled while it waits for its retry: the one that waited with it
// is still resolved and sent, not failed with the other's cancellation.
TEST_F(CollectionsTest, ACancelledRetryStillResolvesTheOthersWaiting) {
  firstConfig(true);
  outcome a, b;
  auto reqA = namedReq("app", "users", &a);
  auto reqB = namedReq("app", "users", &b);
  ASSERT_TRUE(comp->Dispatch(reqA).has_value());
  ASSERT_TRUE(comp->Dispatch(reqB).has_value());
  mux.Await(0).req->tryCallback(nullptr, errCollectionNotFound);
  // Cancelled before the retry's wait has ended or just after; either way its callback gets the
  // cancellation.
  reqA->cancelWithCallback(errRequestCanceled);
  EXPECT_EQ(a.Await(), errRequestCanceled);

  // The second lookup still goes out although the request whose retry was to start it is gone,
  // because another request is waiting on the entry.
  auto idReq = mux.Await(1);
  ASSERT_EQ(idReq.req->command, memd::CmdCollectionsGetID);
  replyID(idReq.req, idExtras(2, 12));
  auto sent = mux.Await(2);
  EXPECT_EQ(sent.req, reqB);
  EXPECT_EQ(sent.collectionID, 12u);
  EXPECT_EQ(b.calls, 0) << b.err.Message();
  // Checked after the second lookup is done, so a late completion of the cancelled request by that
  // path would be counted.
  EXPECT_EQ(a.calls, 1);
}

TEST_F(CollectionsTest, IDRequestDeadlineIsAnUnambiguousTimeout) {
  outcome out;
  GetCollectionIDOptions opts;
  // No reply is ever given, so only the deadline's timer can complete the request. A lookup
  // changes nothing on the server, hence the unambiguous kind of timeout.
  opts.Deadline = base::Timer::Clock::now() + 1ms;
  ASSERT_TRUE(comp->GetCollectionID("app", "users", opts, [&](auto*, const base::Error& err) { out.Set(err); })
                  .has_value());
  base::Error err = out.Await();
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout));
  const auto* rec = base::As<TimeoutError>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->OperationID, "GetCollectionID");
}

TEST_F(CollectionsTest, AllManifestsReportEveryServer) {
  {
    // No pipelines: no reply would ever come, so the callback runs at once.
    int calls = 0;
    ASSERT_TRUE(comp->GetAllCollectionManifests({}, [&](const GetAllCollectionManifestsResult* r, const base::Error& e) {
                      ++calls;
                      EXPECT_FALSE(e);
                      EXPECT_TRUE(r->Manifests.empty());
                    }).has_value());
    EXPECT_EQ(calls, 1);
  }
  auto state = std::make_shared<pipelineSnapshotState>();
  for (const char* addr : {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"}) {
    newMemdPipelineOptions o;
    o.endpoint.Address = addr;
    state->pipelines.push_back(newPipeline(std::move(o)));
  }
  mux.snapState = state;
  // The second server refuses the dispatch itself, so its failure is known before any reply
  // arrives.
  mux.unreachable = "127.0.0.1:2";
  GetAllCollectionManifestsResult got;
  int calls = 0;
  ASSERT_TRUE(comp->GetAllCollectionManifests({}, [&](const GetAllCollectionManifestsResult* r, const base::Error&) {
                    ++calls;
                    // Copied inside the callback, so that the checks below do not depend on how
                    // long the result lives.
                    got = *r;
                  }).has_value());
  // Three servers but two positions: the refused request was not recorded.
  for (std::size_t i : {0u, 1u}) {
    auto s = mux.Await(i);
    EXPECT_EQ(s.req->command, memd::CmdCollectionsGetManifest);
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->value = memd::Bytes::Copy(std::string_view(R"({"uid":"1"})"));
    s.req->tryCallback(&resp, {});
  }
  // The callback runs once, after the last reply, and the refused server counts as answered;
  // otherwise the call would never finish.
  ASSERT_EQ(calls, 1);
  // The size is asserted before the lookups below, because operator[] on a map adds a missing key
  // and would hide an absent server.
  ASSERT_EQ(got.Manifests.size(), 3u);
  EXPECT_FALSE(got.Manifests["127.0.0.1:1"].Error);
  // The body is passed on as raw bytes: {"uid":"1"} is 11 characters long.
  EXPECT_EQ(got.Manifests["127.0.0.1:3"].Manifest.size(), 11u);
  EXPECT_TRUE(got.Manifests["127.0.0.1:2"].Error);
  EXPECT_TRUE(got.Manifests["127.0.0.1:2"].Manifest.empty());
}

TEST(ManifestTest, DecodesHexadecimalUIDs) {
  Manifest m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"uid":"1f","scopes":[{"uid":"8","name":"app","collections":[)"
                              R"({"uid":"ffffffff","name":"users","maxTTL":-1,"history":true},)"
                              R"({"uid":"a","name":"logs","maxTTL":3600}]}]})")
                  .has_value());
  // Read in base 16: "1f" is 1 * 16 + 15 = 31.
  EXPECT_EQ(m.UID, 31u);
  ASSERT_EQ(m.Scopes.size(), 1u);
  EXPECT_EQ(m.Scopes[0].UID, 8u);
  ASSERT_EQ(m.Scopes[0].Collections.size(), 2u);
  EXPECT_EQ(m.Scopes[0].Collections[0].UID, 0xffffffffu);
  EXPECT_EQ(m.Scopes[0].Collections[0].MaxTTL, -1);
  EXPECT_EQ(m.Scopes[0].Collections[0].History, std::optional<bool>(true));
  // A missing "history" is kept apart from false, which lets MarshalJSON leave the member out
  // again and give back the input text exactly.
  EXPECT_EQ(m.Scopes[0].Collections[1].History, std::nullopt);
  EXPECT_EQ(m.MarshalJSON(),
            R"({"uid":"1f","scopes":[{"uid":"8","name":"app","collections":[)"
            R"({"uid":"ffffffff","name":"users","maxTTL":-1,"history":true},)"
            R"({"uid":"a","name":"logs","maxTTL":3600}]}]})");

  // In order: not hexadecimal; a scope uid of 2^32, one more than 32 bits hold; a manifest uid of
  // 2^64, one more than 64 bits hold; a number where text is expected; JSON cut off before its
  // closing brace.
  for (const char* bad : {R"({"uid":"zz"})", R"({"uid":"1","scopes":[{"uid":"100000000","name":"a"}]})",
                          R"({"uid":"10000000000000000"})", R"({"uid":1})", R"({"uid":"1")"}) {
    Manifest keep;
    // A value that none of the inputs contains. The second input has a valid manifest uid before
    // its bad scope, so finding 5 afterwards shows that nothing is written until the whole text
    // has been accepted.
    keep.UID = 5;
    EXPECT_FALSE(keep.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_EQ(keep.UID, 5u) << bad;
  }
}

}  // namespace
}  // namespace quillon
