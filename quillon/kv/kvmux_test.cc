/*
 * Drives a key-value multiplexer through route configurations, request dispatch, response
 * judgment, reconnection and shutdown, with fake connections in place of a network. A test feeds a
 * configuration in through OnNewRouteConfig, sends requests through the routing or dispatch calls,
 * then reads the outcome from the state's pipelines, their queues and the request callbacks. Fakes
 * are handed to the multiplexer as raw pointers or captured references, so they are declared
 * before it and destroyed after it. Much of the work happens on other threads, so tests wait on
 * promises, condition variables or polling loops before they check a result. The last test runs
 * dispatch, cancellation, timers and reconfiguration at once and checks that each request
 * completes exactly once.
 */
#include "quillon/kv/kvmux.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry_reason.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/fake_pipeline_conn.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/sasl.h"
#include "quillon/topology/config.h"
#include "quillon/topology/ketama.h"
#include "quillon/topology/vbucketmap.h"
#include "toolshed/testutil/eventually.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

std::vector<routeEndpoint> endpoints(int n, const std::string& group = "") {
  std::vector<routeEndpoint> eps;
  for (int i = 0; i < n; ++i) {
    routeEndpoint ep;
    ep.Address = "127.0.0.1:" + std::to_string(11210 + i);
    ep.ServerGroup = group;
    eps.push_back(ep);
  }
  return eps;
}

// A 1024-vBucket map over the servers with one replica; vBucket 7 has no replica.
std::shared_ptr<const vbucketMap> serverMap(int servers) {
  auto entries = std::make_shared<vbucketEntries>();
  // Each entry is {active, replica} as server indexes, laid out round robin. With three servers
  // vBucket 115 becomes {1, 2} and vBucket 5 becomes {2, 0}; with two servers vBucket 2 is {0, 1}.
  // The expected pipelines in the tests are worked out from this rule.
  for (int vb = 0; vb < 1024; ++vb) entries->push_back({vb % servers, (vb + 1) % servers});
  (*entries)[7] = {1, -1};
  return std::make_shared<const vbucketMap>(newVbucketMap(entries, 1));
}

// Only the map that fits the bucket type is filled in: a vBucket map for bktTypeOrvelle, a ketama
// continuum for bktTypeMemcached, and neither for other types. A revision of -1 stands for a seed
// configuration, on which the multiplexer parks requests instead of sending them to a server.
std::shared_ptr<routeConfig> makeConfig(bucketType type, int64_t rev, int servers = 3, const std::string& group = "") {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = rev;
  cfg->name = "default";
  cfg->bktType = type;
  cfg->kvServerList.NonSSLEndpoints = endpoints(servers, group);
  if (type == bktTypeOrvelle) cfg->vbMap = serverMap(servers);
  if (type == bktTypeMemcached) {
    // The continuum is built from the endpoint list, so that list has to be filled before this
    // point.
    cfg->ketamaMap = std::make_shared<const ketamaContinuum>(newKetamaContinuum(cfg->kvServerList.NonSSLEndpoints));
  }
  return cfg;
}

// A multiplexer whose pipelines never connect (pool size 0, or a dial that waits to be cancelled).
struct muxFixture {
  // The error map and fetcher stay owned by the test and must outlive the fixture. With no dial
  // given, the pipelines have no clients, so a dispatched request stays in its queue, where a test
  // can count it.
  explicit muxFixture(int queueSize = 16, std::function<void()> onAllDown = {}, errMapComponent* errMap = nullptr,
                      kvMuxConfigFetcher* fetcher = nullptr, kvMuxDialFn dial = {}, bool collections = false) {
    kvMuxProps props;
    props.QueueSize = queueSize;
    // Has to be read before dial is moved from below; after the move its truth value is no longer
    // reliable.
    props.PoolSize = dial ? 1 : 0;
    props.CollectionsEnabled = collections;
    kvMux::Components c;
    c.errMapMgr = errMap;
    c.fetcher = fetcher;
    c.dial = dial ? std::move(dial) : [](const memdClientSignal& cancel, const routeEndpoint&, std::shared_ptr<const dynTLSConfig>,
                const std::vector<AuthMechanism>&, const getAuthFunc&, postCompleteErrorHandler,
                serverRequestHandler) -> base::Result<std::shared_ptr<memdPipelineConn>> {
      (void)cancel.Receive(base::Context::Background());
      return std::unexpected(errRequestCanceled);
    };
    mux = std::make_unique<kvMux>(props, std::move(c), kvMux::InitialState("default", nullptr, {}, nullptr, queueSize),
                                  std::move(onAllDown));
  }
  std::unique_ptr<kvMux> mux;
};

// Records how a request ended. The promise carries the first error to a waiting test, while the
// counter shows whether the callback ran more than once.
struct completion {
  std::promise<base::Error> done;
  std::atomic<int> calls{0};
};

// A view with a null data pointer means no key at all, while "" means a key buffer of length zero,
// and the routing tests depend on the difference: with a null key the request keeps the vBucket it
// was given, with an empty key it is hashed to vBucket 0.
std::shared_ptr<memdQRequest> request(std::string_view key, memd::CmdCode cmd = memd::CmdGet,
                                      std::shared_ptr<completion> c = nullptr) {
  auto req = std::make_shared<memdQRequest>();
  req->command = cmd;
  // The bytes are copied because callers pass temporary strings, such as "key-" plus a number,
  // that are gone before the request is sent.
  if (key.data() != nullptr) req->key = memd::Bytes::Copy(key);
  // Replaces the copy of an empty key with a view of a string literal, whose pointer is not null
  // and whose storage lasts for the whole program. That keeps "empty key" distinct from "no key".
  if (key.data() != nullptr && key.empty()) req->key = memd::Bytes::Borrow(std::string_view("", 0));
  if (c) {
    req->Callback = [c](const memdQResponse*, memdQRequest&, const base::Error& err) {
      // Only the first call sets the promise, since a second set_value would throw. Later calls
      // still raise the counter, so a double completion shows up as a failed check and not as an
      // exception on another thread.
      if (c->calls.fetch_add(1) == 0) c->done.set_value(err);
    };
  }
  return req;
}

// Which pipeline a route chose: its index, -1 for the dead pipe.
int indexOf(const kvMux& mux, const std::shared_ptr<memdPipeline>& p) {
  // One snapshot is used for the whole search, so a reconfiguration in between can't mix two
  // states. The result -2 means the pipeline belongs to neither the live pipelines nor the dead
  // pipe of that snapshot, for example one from an earlier state.
  auto st = mux.State();
  for (int i = 0; i < st->NumPipelines(); ++i) {
    if (st->GetPipeline(i) == p) return i;
  }
  return p == st->deadPipe ? -1 : -2;
}

TEST(KvMuxRouting, Table) {
  struct routeCase {
    std::string name;
    bucketType type;
    int replicaIdx;
    const char* key;  // null: no key buffer
    uint16_t vbucket;
    std::string group;
    int wantPipeline;     // -1 dead pipe
    base::Error wantErr;  // compared with base::Is
    // A value of -1 means the vBucket is not checked. Where it is set, it proves that routing
    // wrote the hashed vBucket back into the request.
    int wantVbucket = -1;
  };
  // A negative replica index names a server directly: -1 is pipeline 0 and -3 is pipeline 2,
  // whatever the key. Otherwise the key picks the vBucket and the map picks the server: "foo"
  // hashes to 115, and 115 % 3 = 1, while the replica of "doc-1" is (688 + 1) % 3 = 2. With a null
  // key the given vBucket 5 is used as it is, which is server 2.
  const std::vector<routeCase> cases = {
      {"server -1 on vbucket", bktTypeOrvelle, -1, "foo", 0, "", 0, {}},
      {"server -3 on vbucket", bktTypeOrvelle, -3, "foo", 0, "", 2, {}},
      {"pinned on vbucket", bktTypeOrvelle, kPinnedReplicaIdx, "foo", 0, "", -1, {}},
      {"server -1 on ketama", bktTypeMemcached, -1, "", 0, "", 0, {}},
      {"server -3 on ketama", bktTypeMemcached, -3, "", 0, "", 2, {}},
      {"server -1 on cluster level", bktTypeNone, -1, nullptr, 0, "", 0, {}},
      {"server -3 on cluster level", bktTypeNone, -3, nullptr, 0, "", 2, {}},
      {"pinned on cluster level", bktTypeNone, kPinnedReplicaIdx, nullptr, 0, "", -1, {}},
      {"key foo", bktTypeOrvelle, 0, "foo", 0, "", 115 % 3, {}, 115},
      {"key doc-1", bktTypeOrvelle, 0, "doc-1", 0, "", 688 % 3, {}, 688},
      {"empty key buffer", bktTypeOrvelle, 0, "", 99, "", 0, {}, 0},
      {"replica of doc-1", bktTypeOrvelle, 1, "doc-1", 0, "", (688 + 1) % 3, {}, 688},
      {"no key keeps vbucket", bktTypeOrvelle, 0, nullptr, 5, "", 2, {}, 5},
      {"vbucket 1024", bktTypeOrvelle, 0, nullptr, 1024, "", 0, ErrInvalidVBucket},
      {"replica 2 of 1", bktTypeOrvelle, 2, nullptr, 0, "", 0, ErrInvalidReplica},
      {"no server for copy", bktTypeOrvelle, 1, nullptr, 7, "", -1, {}},
      {"no server for copy in group", bktTypeOrvelle, 1, nullptr, 7, "g1", 0, ErrServerGroupMismatch},
      {"ketama empty key", bktTypeMemcached, 0, "", 0, "", 0, ErrInvalidArgument},
      {"ketama replica", bktTypeMemcached, 1, "foo", 0, "", 0, ErrInvalidReplica},
      {"cluster level key", bktTypeNone, 0, "foo", 0, "", 0, ErrGCCCPInUse},
      {"invalid type", bktTypeInvalid, 0, "foo", 0, "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    muxFixture f;
    // The endpoints get the group "g0" only in cases that ask for a group, so a request for "g1"
    // finds no server of its group. The other cases use ungrouped endpoints.
    f.mux->OnNewRouteConfig(makeConfig(c.type, 5, 3, c.group.empty() ? "" : "g0"));
    // A null key must become a default string_view here, because building one from a null char
    // pointer is undefined behaviour.
    auto req = request(c.key ? std::string_view(c.key) : std::string_view());
    req->ReplicaIdx = c.replicaIdx;
    req->vbucket = c.vbucket;
    req->ServerGroup = c.group;
    auto got = f.mux->RouteRequest(*req);
    if (c.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.wantErr)) << got.error().Message();
      // The internal twin, except for the server-group error, which is the public value.
      EXPECT_EQ(got.error() == c.wantErr, c.wantErr == ErrServerGroupMismatch);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(indexOf(*f.mux, *got), c.wantPipeline);
    if (c.wantVbucket >= 0) {
      EXPECT_EQ(req->vbucket, c.wantVbucket);
    }
  }
}

TEST(KvMuxRouting, SeedStateParksEverythingAndClosedFails) {
  // Under a seed configuration the replica index and server group are not judged at all. Even a
  // group that no endpoint has leads to the dead pipe, where the request can wait for a real
  // configuration.
  muxFixture f;
  f.mux->OnNewRouteConfig(makeConfig(bktTypeNone, -1));
  for (int replica : {0, 2, -2}) {
    auto req = request("foo");
    req->ReplicaIdx = replica;
    req->ServerGroup = "nowhere";
    auto got = f.mux->RouteRequest(*req);
    ASSERT_TRUE(got);
    EXPECT_EQ(indexOf(*f.mux, *got), -1);
  }
  // The first Close succeeds and a second one reports ErrShutdown. After that, routing and the
  // revision query fail with the same error, while the capability query, which has no error to
  // return, answers "unknown".
  EXPECT_FALSE(f.mux->Close());
  EXPECT_TRUE(base::Is(f.mux->Close(), ErrShutdown));
  auto req = request("foo");
  auto got = f.mux->RouteRequest(*req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrShutdown));
  EXPECT_TRUE(base::Is(f.mux->ConfigRev().error(), ErrShutdown));
  EXPECT_EQ(f.mux->BucketCapabilityStatus(BucketCapabilityRangeScan), CapabilityStatusUnknown);
}

TEST(KvMuxDispatch, OverloadThenRequeueSucceeds) {
  // A queue limit of 1 with no clients to drain it means the first request fills the pipeline and
  // the second is bound to be refused.
  muxFixture f(1);
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 5));
  auto first = request("foo");
  ASSERT_TRUE(f.mux->DispatchDirect(first));
  auto c = std::make_shared<completion>();
  auto second = request("foo", memd::CmdSet, c);
  auto got = f.mux->DispatchDirect(second);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrOverload)) << got.error().Message();
  // The refusal is more than the bare overload error: it comes wrapped in a KeyValueError, yet
  // base::Is still finds ErrOverload inside it.
  EXPECT_NE(base::As<KeyValueError>(got.error()), nullptr);
  // Requeueing is not held to the queue limit: the same request that was just refused goes in,
  // giving a length of 2 where the limit is 1. A request the multiplexer has already accepted
  // could otherwise be lost when it is put back.
  f.mux->RequeueDirect(second, false);
  EXPECT_EQ(f.mux->State()->GetPipeline(115 % 3)->Queue()->Len(), 2u);
  // Neither the refusal nor the requeue ran the callback. When dispatch returns an error, the
  // caller learns of it from the return value alone.
  EXPECT_EQ(c->calls.load(), 0);
}

TEST(KvMuxDispatch, ToAddress) {
  muxFixture f;
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 5));
  // Dispatch to an address rejects a request that already names a replica, even though the address
  // itself is known.
  auto replica = request("foo");
  replica->ReplicaIdx = 1;
  auto got = f.mux->DispatchDirectToAddress(replica, "127.0.0.1:11211");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidReplica));

  auto unknown = request("foo");
  // The address is matched as text against the endpoint list, so a host name is not found even
  // when the port is one in use.
  got = f.mux->DispatchDirectToAddress(unknown, "LOCALHOST:11211");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidServer));

  auto pinned = request("foo");
  ASSERT_TRUE(f.mux->DispatchDirectToAddress(pinned, "127.0.0.1:11211"));
  // Dispatch to an address marks the request as pinned by overwriting its replica index. The mark
  // stays on the request, and later routing uses it to tell that the request must not go to
  // another server.
  EXPECT_EQ(pinned->ReplicaIdx, kPinnedReplicaIdx);
  EXPECT_EQ(f.mux->State()->GetPipeline(1)->Queue()->Len(), 1u);
  // A new state re-routes it: pinned, it waits on the dead pipe instead of going elsewhere.
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 6));
  EXPECT_EQ(f.mux->State()->deadPipe->Queue()->Len(), 1u);
}

TEST(KvMuxReconfigure, QueuedRequestsMoveInDispatchOrder) {
  muxFixture f;
  // The seed revision puts the three requests on the dead pipe in the order 0, 1, 2, which is the
  // order the move has to change.
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, -1));
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  for (int i = 0; i < 3; ++i) {
    reqs.push_back(request("foo"));
    ASSERT_TRUE(f.mux->DispatchDirect(reqs.back()));
  }
  auto cccp = std::make_shared<completion>();
  // A configuration fetch queued beside them is not carried into the new state. It completes with
  // a cancellation, and the queue length of 3 checked below shows that it was not moved.
  auto cfgReq = request(std::string_view(), memd::CmdGetClusterConfig, cccp);
  ASSERT_TRUE(f.mux->DispatchDirect(cfgReq));
  // Later dispatch times first in the queue: the move must sort them.
  reqs[0]->dispatchTime += 1h;
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 1));
  EXPECT_TRUE(base::Is(cccp->done.get_future().get(), ErrRequestCanceled));
  auto q = f.mux->State()->GetPipeline(115 % 3)->Queue();
  ASSERT_EQ(q->Len(), 3u);
  std::vector<memdQRequest*> order;
  q->Close();
  q->Drain([&](const std::shared_ptr<memdQRequest>& r) { order.push_back(r.get()); });
  // Request 0 was given a dispatch time one hour later, so the order by time is 1, 2, 0, although
  // the queue held 0, 1, 2.
  EXPECT_EQ(order, (std::vector<memdQRequest*>{reqs[1].get(), reqs[2].get(), reqs[0].get()}));
}

// Requests still queued at Close must each be completed, or their callers would wait forever. The
// count of 1 checks that Close and the pipelines don't both complete the same request.
TEST(KvMuxClose, CompletesQueuedRequestsWithShutdown) {
  muxFixture f;
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 3));
  auto c = std::make_shared<completion>();
  ASSERT_TRUE(f.mux->DispatchDirect(request("foo", memd::CmdGet, c)));
  EXPECT_FALSE(f.mux->Close());
  EXPECT_TRUE(base::Is(c->done.get_future().get(), ErrShutdown));
  EXPECT_EQ(c->calls.load(), 1);
  // A requeue that finds no route completes the request through its callback, once.
  auto late = std::make_shared<completion>();
  // RequeueDirect returns nothing to its caller, so after Close the callback is the only way left
  // to report the shutdown error.
  f.mux->RequeueDirect(request("foo", memd::CmdGet, late), true);
  EXPECT_TRUE(base::Is(late->done.get_future().get(), ErrShutdown));
  EXPECT_EQ(late->calls.load(), 1);
}

// A wait for the first real configuration can end by deadline, by cancellation, with a
// configuration or by shutdown, one block for each. The callbacks capture local promises by
// reference, so each block waits for its callback before those promises go out of scope.
TEST(KvMuxFirstConfig, FourOutcomes) {
  {
    muxFixture f;
    f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, -1));
    std::promise<base::Error> p;
    auto op = f.mux->BlockUntilFirstConfig(base::Timer::Clock::now() + 10ms, "op-7",
                                           [&](std::shared_ptr<const kvMuxState>, base::Error err) { p.set_value(err); });
    ASSERT_TRUE(op);
    auto err = p.get_future().get();
    EXPECT_TRUE(base::Is(err, ErrTimeout));
    // The timeout arrives as a TimeoutError that carries the operation's own identifier, so the
    // text given to BlockUntilFirstConfig must reach the error unchanged.
    const auto* rec = base::As<TimeoutError>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->OperationID, "op-7");
  }
  {
    muxFixture f;
    f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, -1));
    std::promise<base::Error> p;
    // With a default deadline the wait does not time out by itself; here it ends only because of
    // the Cancel that follows.
    auto op = f.mux->BlockUntilFirstConfig({}, "x", [&](auto, base::Error err) { p.set_value(err); });
    ASSERT_TRUE(op);
    (*op)->Cancel();
    EXPECT_TRUE(base::Is(p.get_future().get(), ErrRequestCanceled));
  }
  {
    muxFixture f;
    f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, -1));
    std::promise<std::shared_ptr<const kvMuxState>> p;
    auto op = f.mux->BlockUntilFirstConfig({}, "x", [&](auto st, base::Error) { p.set_value(st); });
    ASSERT_TRUE(op);
    // The seed state with revision -1 did not count as a first configuration. Revision 2 does, and
    // the waiter receives that very state.
    f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 2));
    auto st = p.get_future().get();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->RevID(), 2);
    // Once configured, the callback runs before the call returns.
    bool called = false;
    ASSERT_TRUE(f.mux->BlockUntilFirstConfig({}, "x", [&](auto, base::Error) { called = true; }));
    EXPECT_TRUE(called);
  }
  {
    muxFixture f;
    f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, -1));
    std::promise<base::Error> p;
    ASSERT_TRUE(f.mux->BlockUntilFirstConfig({}, "x", [&](auto, base::Error err) { p.set_value(err); }));
    (void)f.mux->Close();
    EXPECT_TRUE(base::Is(p.get_future().get(), ErrShutdown));
  }
}

// Capability answers apply only when the configuration names the multiplexer's own bucket,
// "default", and has a real revision. A listed capability is then "supported" and one left out is
// "unsupported"; with another name or revision -1 both are "unknown".
TEST(KvMuxCapabilities, OnlyOwnBucketsRealConfig) {
  auto caps = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"collections", "rangeScan"});
  struct capCase {
    int64_t rev;
    std::string name;
    CapabilityStatus rangeScan;
    CapabilityStatus durable;
  };
  for (const auto& c : {capCase{4, "default", CapabilityStatusSupported, CapabilityStatusUnsupported},
                        capCase{4, "other", CapabilityStatusUnknown, CapabilityStatusUnknown},
                        capCase{-1, "default", CapabilityStatusUnknown, CapabilityStatusUnknown}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.rev));
    auto cfg = makeConfig(bktTypeOrvelle, c.rev);
    cfg->name = c.name;
    cfg->bucketCapabilities = caps;
    muxFixture f;
    f.mux->OnNewRouteConfig(cfg);
    auto st = f.mux->State();
    // The collections flag follows the capability list alone, so it is set even for the foreign
    // bucket and the seed revision.
    EXPECT_TRUE(st->collectionsSupported);
    EXPECT_EQ(st->BucketCapabilityStatus(BucketCapabilityRangeScan), c.rangeScan);
    EXPECT_EQ(st->BucketCapabilityStatus(BucketCapabilityDurableWrites), c.durable);
    // A capability value the multiplexer doesn't know is "unsupported" in all three cases,
    // including those where known capabilities are "unknown".
    EXPECT_EQ(st->BucketCapabilityStatus(static_cast<BucketCapability>(42)), CapabilityStatusUnsupported);
  }
}

// Retries every reason after 1 ms, a non-idempotent request only when the reason allows it.
class respectfulRetryStrategy final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason& reason) const override {
    // A null action means "do not retry". This line is why the same failure can end differently
    // for a get and a set.
    if (!req.Idempotent() && !reason.AllowsNonIdempotentRetry()) return nullptr;
    return std::make_shared<WithDurationRetryAction>(1ms);
  }
};

// Counts refresh requests and keeps the last notification. The promise can be set only once, so a
// test may deliver at most one notification to an instance.
class fakeMuxFetcher final : public kvMuxConfigFetcher {
 public:
  void RefreshConfig(const pipelineSnapshot&) override { refreshes.fetch_add(1); }
  void OnNewConfigChangeNotifBrief(const pipelineSnapshot&, std::span<const uint8_t> extras) override {
    std::lock_guard g(mu);
    // The span is copied while the lock is held, and the promise is set after that, so a test
    // woken by it finds the bytes in place.
    notified.assign(extras.begin(), extras.end());
    seen.set_value();
  }
  std::atomic<int> refreshes{0};
  std::mutex mu;
  std::vector<uint8_t> notified;
  std::promise<void> seen;
};

memdQResponse statusResponse(memd::StatusCode status, std::string source = "127.0.0.1:11210") {
  memdQResponse r;
  r.packet = std::make_unique<memd::Packet>();
  r.packet->magic = memd::CmdMagicRes;
  r.packet->status = status;
  r.sourceAddr = std::move(source);
  return r;
}

TEST(KvMuxJudgment, Table) {
  // The error map has one status that asks for a retry, 7f, and one that doesn't, 7e. The keys are
  // hexadecimal and match the 0x7f and 0x7e casts used for the cases below.
  errMapComponent errMap("default");
  errMap.StoreErrorMap(
      R"({"version":2,"revision":1,"errors":{"7f":{"name":"LATER","desc":"try later","attrs":["retry-later"]},)"
      R"("7e":{"name":"NEVER","desc":"give up","attrs":["item-only"]}}})");
  muxFixture f(16, {}, &errMap);
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 5));
  std::atomic<int> postCalls{0};
  // The handler only counts its calls and hands the error back as not handled, so it doesn't
  // change the outcome being tested.
  f.mux->SetPostCompleteErrorHandler([&](const memdQResponse*, memdQRequest&, const base::Error& err) {
    postCalls.fetch_add(1);
    return std::pair<bool, base::Error>{false, err};
  });
  const auto strategy = std::make_shared<respectfulRetryStrategy>();

  struct judgeCase {
    std::string name;
    memd::CmdCode cmd;
    bool written;
    base::Error err;
    std::optional<memd::StatusCode> status;  // a response with this status
    bool wantRetried;
    const RetryReason* wantReason;
    // Enriched means that the error went through the post-completion handler once and came back as
    // a KeyValueError. Cancellation, timeouts and the failed configuration fetch skip both and
    // return the very error that was passed in.
    bool wantEnriched;  // a KeyValueError through the post-completion handler
  };
  const base::Error unknown7f = getKvStatusCodeError(static_cast<memd::StatusCode>(0x7f));
  const base::Error unknown7e = getKvStatusCodeError(static_cast<memd::StatusCode>(0x7e));
  // Whether a request was written matters as much as its error: after end of stream a written set
  // is given up, because the server may have applied it, while an unwritten set or a get can be
  // sent again. A range-scan continuation and a bucket selection are not retried even for statuses
  // that do retry a set.
  const std::vector<judgeCase> cases = {
      {"cancelled", memd::CmdGet, true, errRequestCanceled, {}, false, nullptr, false},
      {"timed out", memd::CmdGet, true, ErrUnambiguousTimeout, {}, false, nullptr, false},
      {"eof on get", memd::CmdGet, true, base::ErrEOF, {}, true, &SocketNotAvailableRetryReason, false},
      {"eof on written set", memd::CmdSet, true, base::ErrEOF, {}, false, nullptr, true},
      {"eof on unwritten set", memd::CmdSet, false, base::ErrEOF, {}, true, &SocketNotAvailableRetryReason, false},
      {"eof on config fetch", memd::CmdGetClusterConfig, true, base::ErrEOF, {}, false, nullptr, false},
      {"closed client", memd::CmdSet, true, errMemdClientClosed, {}, true, &SocketNotAvailableRetryReason, false},
      {"short write", memd::CmdSet, true, memd::ErrShortWrite, {}, true, &MemdWriteFailure, false},
      {"error map retry", memd::CmdSet, true, unknown7f, static_cast<memd::StatusCode>(0x7f), true,
       &KVErrMapRetryReason, false},
      {"error map no retry", memd::CmdSet, true, unknown7e, static_cast<memd::StatusCode>(0x7e), false, nullptr,
       true},
      {"locked", memd::CmdSet, true, ErrMemdLocked, memd::StatusLocked, true, &KVLockedRetryReason, false},
      {"not my vbucket, no config", memd::CmdSet, true, ErrMemdNotMyVBucket, memd::StatusNotMyVBucket, true,
       &KVNotMyVBucketRetryReason, false},
      {"not my vbucket, range scan", memd::CmdRangeScanContinue, true, ErrMemdNotMyVBucket,
       memd::StatusNotMyVBucket, false, nullptr, true},
      {"bootstrap never retried", memd::CmdSelectBucket, true, ErrMemdLocked, memd::StatusLocked, false, nullptr,
       true},
      {"overload", memd::CmdSet, false, errOverload, {}, false, nullptr, true},
  };
  std::vector<std::future<base::Error>> retriedDone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = std::make_shared<completion>();
    auto req = request("foo", c.cmd, done);
    req->RetryStrategy = strategy;
    // Connection details are recorded on the request only when it is written, so setting them here
    // is what marks the request as written.
    if (c.written) req->SetConnectionInfo({"127.0.0.1:11210", "127.0.0.1:50000", "c1", {}});
    std::optional<memdQResponse> resp;
    if (c.status) resp = statusResponse(*c.status);
    // The counter runs across all cases, so each case compares the difference and not the total.
    const int postBefore = postCalls.load();
    auto [retried, err] = f.mux->handleOpRoutingResp(resp ? &*resp : nullptr, *req, c.err);
    EXPECT_EQ(retried, c.wantRetried);
    EXPECT_EQ(postCalls.load() - postBefore, c.wantEnriched ? 1 : 0);
    if (c.wantRetried) {
      // A retried request reports no error, since the multiplexer has taken it over and will
      // complete it later. Exactly one recorded reason shows that the failure was judged once.
      EXPECT_FALSE(err);
      ASSERT_EQ(req->RetryReasons().size(), 1u);
      EXPECT_EQ(req->RetryReasons()[0]->Description(), c.wantReason->Description());
      retriedDone.push_back(done->done.get_future());
      continue;
    }
    EXPECT_EQ(req->RetryAttempts(), 0u);
    const auto* kv = base::As<KeyValueError>(err);
    EXPECT_EQ(kv != nullptr, c.wantEnriched) << err.Message();
    if (!c.wantEnriched) {
      // Compares the errors themselves, not by base::Is, so a wrapped version of the same error
      // would fail.
      EXPECT_EQ(err, c.err);
    }
    if (c.name == "error map no retry") {
      ASSERT_NE(kv, nullptr);
      EXPECT_EQ(kv->ErrorName, "NEVER");
      EXPECT_EQ(kv->ErrorDescription, "give up");
    }
  }
  // The retries wait on the shared timer thread; closing completes each of them, so none is
  // left to fire while the process exits.
  EXPECT_FALSE(f.mux->Close());
  for (auto& d : retriedDone) EXPECT_EQ(d.wait_for(10s), std::future_status::ready);
}

// A configuration-only reply means the node can't serve data yet. The request has no retry
// strategy and its attempt count stays 0, so the requeue goes around the ordinary retry decision
// and isn't recorded as a retry.
TEST(KvMuxJudgment, ConfigOnlyRefreshesThenRequeues) {
  fakeMuxFetcher fetcher;
  muxFixture f(16, {}, nullptr, &fetcher);
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 5));
  auto req = request("foo", memd::CmdSet);
  auto resp = statusResponse(memd::StatusConfigOnly);
  auto [retried, err] = f.mux->handleOpRoutingResp(&resp, *req, ErrMemdConfigOnly);
  EXPECT_TRUE(retried);
  // The requeue happens after handleOpRoutingResp has returned, so the queue is polled. By the
  // time the request is in it, the refresh has been asked for exactly once.
  const auto q = f.mux->State()->GetPipeline(115 % 3)->Queue();
  while (q->Len() == 0) std::this_thread::yield();
  EXPECT_EQ(fetcher.refreshes.load(), 1);
  EXPECT_EQ(req->RetryAttempts(), 0u);
}

TEST(KvMuxServerRequest, BriefNotificationReachesTheManager) {
  fakeMuxFetcher fetcher;
  muxFixture f(16, {}, nullptr, &fetcher);
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 5));
  // A server request with a different command goes first and must be ignored. If it were passed
  // on, the second notification would try to set the fetcher's promise again.
  memd::Packet other;
  other.magic = memd::CmdMagicServerReq;
  other.command = static_cast<memd::CmdCode>(0x02);
  f.mux->handleServerRequest(other);
  memd::Packet pak;
  pak.magic = memd::CmdMagicServerReq;
  pak.command = static_cast<memd::CmdCode>(0x01);
  const std::vector<uint8_t> extras = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  pak.extras = memd::Bytes::Copy(std::span<const uint8_t>(extras));
  f.mux->handleServerRequest(pak);
  // The notification may arrive on another thread, so the test waits for the promise before it
  // takes the lock and compares the 16 bytes, which must come through unchanged.
  fetcher.seen.get_future().wait();
  std::lock_guard g(fetcher.mu);
  EXPECT_EQ(fetcher.notified, extras);
}

// A connection that takes no requests and records how it was closed.
class idleConn final : public testutil::fakePipelineConn {
 public:
  explicit idleConn(std::string addr) : address(std::move(addr)) {}
  // Answers at once with answerErr.
  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) override {
    {
      std::lock_guard g(mu);
      sent.push_back(req);
    }
    // Called after the lock is released, because the callback may lead back into this connection,
    // and the mutex is not recursive.
    req->tryCallback(nullptr, answerErr);
    return {};
  }
  base::Error Close() override {
    {
      std::lock_guard g(mu);
      closed = true;
    }
    // The flag is set before the signal, so whoever wakes up on the signal and takes the lock
    // already sees how the connection was closed.
    signalClosed();
    return {};
  }
  void GracefulClose(const base::Error& err) override {
    {
      std::lock_guard g(mu);
      graceful = true;
      gracefulErr = err;
    }
    signalClosed();
  }
  bool SupportsFeature(memd::HelloFeature f) const override { return collections && f == memd::FeatureCollections; }

  const std::string address;
  base::Error answerErr;  // set before the connection is handed out
  bool collections = false;  // as negotiated when the dial began; set before it is handed out
  std::mutex mu;
  bool graceful = false;
  bool closed = false;
  base::Error gracefulErr;
  std::vector<std::shared_ptr<memdQRequest>> sent;
};

// Hands out idle connections and keeps them, in the order their dials end.
struct connFactory {
  // The returned dial captures this object by address, so the factory must outlive the multiplexer
  // that uses it.
  kvMuxDialFn Fn() {
    return [this](const memdClientSignal& cancel, const routeEndpoint& ep, std::shared_ptr<const dynTLSConfig>,
                  const std::vector<AuthMechanism>&, const getAuthFunc&, postCompleteErrorHandler,
                  serverRequestHandler) -> base::Result<std::shared_ptr<memdPipelineConn>> {
      auto c = std::make_shared<idleConn>(ep.Address);
      if (answers.contains(ep.Address)) c->answerErr = answers.at(ep.Address);
      bool hold;
      {
        std::lock_guard g(mu);
        // The feature is fixed when the dial begins, as a handshake would fix it. A held dial
        // therefore returns a connection with the old features even if the factory's setting
        // changes while it waits.
        c->collections = collections;
        // Erasing the address makes the hold work once: the next dial to the same address goes
        // straight through.
        hold = held.erase(ep.Address) > 0;
        ++started;
        cv.notify_all();
      }
      // A held dial ends with a connection once released, or once its slot is closed: a dial that
      // had negotiated before the slot closed.
      if (hold) (void)base::Select(base::Context::Background(), base::RecvCase(release), base::RecvCase(cancel));
      std::lock_guard g(mu);
      conns.push_back(c);
      cv.notify_all();
      return std::shared_ptr<memdPipelineConn>(c);
    };
  }
  // Counts dials that have begun, including held ones, which WaitFor can't see because they have
  // not added a connection yet.
  void WaitForStarted(std::size_t n) {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return started >= n; });
  }
  void WaitFor(std::size_t n) {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return conns.size() >= n; });
  }
  std::vector<std::shared_ptr<idleConn>> Conns() {
    std::lock_guard g(mu);
    return conns;
  }
  // Counts finished dials; one that is still held is not included.
  std::size_t Dials() {
    std::lock_guard g(mu);
    return conns.size();
  }
  std::map<std::string, base::Error> answers;  // by address; success for the others
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::vector<std::shared_ptr<idleConn>> conns;
  std::set<std::string> held;  // addresses whose next dial waits for release
  bool collections = false;    // what the server negotiates for a dial that begins now
  std::size_t started = 0;
  memdClientSignal release = memdClientSignal::New(0);
};

bool gracefullyClosed(idleConn& c) {
  std::lock_guard g(c.mu);
  return c.graceful;
}

// A reconfiguration should disturb only what changed. Connections are kept by endpoint: revision 2
// has the same three and keeps them all, while revision 3 has two and gives up just the one on
// port 11212.
TEST(KvMuxReconfigure, ConnectionsMoveOverOrClose) {
  connFactory dials;
  muxFixture f(16, {}, nullptr, nullptr, dials.Fn());
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 1));
  // The factory records a connection before the dial returns it, so the loop that follows also
  // waits until the multiplexer counts all three as connected. Reconfiguring earlier could catch a
  // dial in progress.
  dials.WaitFor(3);
  while (f.mux->PipelinesConnected() < 3) std::this_thread::yield();

  // The same endpoints: every connection moves over, nothing is dialled or closed.
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 2));
  EXPECT_EQ(dials.Dials(), 3u);
  for (auto& c : dials.Conns()) EXPECT_FALSE(gracefullyClosed(*c)) << c->address;

  // The third node leaves: only its connection closes, gracefully and without an error.
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 3, 2));
  EXPECT_EQ(dials.Dials(), 3u);
  for (auto& c : dials.Conns()) {
    const bool left = c->address == "127.0.0.1:11212";
    EXPECT_EQ(gracefullyClosed(*c), left) << c->address;
    if (left) {
      EXPECT_FALSE(c->gracefulErr);
    }
  }
  EXPECT_FALSE(f.mux->Close());
}

// Two nodes, the first a seed, with or without the collections capability.
std::shared_ptr<routeConfig> withCollections(int64_t rev, bool on) {
  auto cfg = makeConfig(bktTypeOrvelle, rev, 2);
  if (on) cfg->bucketCapabilities = std::make_shared<const std::vector<std::string>>(1, "collections");
  cfg->kvServerList.NonSSLEndpoints[0].IsSeedNode = true;
  return cfg;
}

// Collections are negotiated when a connection is made, so a change in support can't be applied to
// a live one. Going from revision 1 with collections to revision 2 without them forces both nodes
// to reconnect, which brings the dials from 2 to 4.
TEST(KvMuxReconfigure, CollectionsChangeReconnectsEverything) {
  connFactory dials;
  muxFixture f(16, {}, nullptr, nullptr, dials.Fn(), true);
  // The first real configuration never reconnects, whatever it says.
  f.mux->OnNewRouteConfig(withCollections(-1, false));
  dials.WaitFor(2);
  while (f.mux->PipelinesConnected() < 2) std::this_thread::yield();
  f.mux->OnNewRouteConfig(withCollections(1, true));
  EXPECT_EQ(dials.Dials(), 2u);
  f.mux->OnNewRouteConfig(withCollections(2, false));
  // Connections are stored in the order their dials end, so entries 0 and 1 are the old pair and
  // entries 2 and 3 the new one.
  dials.WaitFor(4);
  // The new pipelines start dialling before the old connections are closed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!gracefullyClosed(*dials.Conns()[0]) || !gracefullyClosed(*dials.Conns()[1])) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(gracefullyClosed(*dials.Conns()[i]));
    // The error is written under the same lock as the graceful flag, so having seen the flag
    // through gracefullyClosed means that the error is there to read.
    EXPECT_TRUE(base::Is(dials.Conns()[i]->gracefulErr, ErrForcedReconnect));
  }
  EXPECT_FALSE(f.mux->Close());
}

// The bucket's collections change while one pipeline is still dialling: the connection that dial
// brings was negotiated before the change, so it is not used; every connection that comes up
// after the change has the new features.
TEST(KvMuxReconfigure, CollectionsChangeWhileDiallingGivesConnectionsWithTheNewFeatures) {
  connFactory dials;
  dials.held = {"127.0.0.1:11211"};
  muxFixture f(16, {}, nullptr, nullptr, dials.Fn(), true);
  f.mux->OnNewRouteConfig(withCollections(1, false));
  // Both dials must have begun before the factory's setting changes below. Otherwise the held dial
  // could pick up the new feature, and there would be no outdated connection to test.
  dials.WaitForStarted(2);
  dials.WaitFor(1);  // the other node's connection is up; the held one is still dialling
  {
    std::lock_guard g(dials.mu);
    dials.collections = true;
  }
  f.mux->OnNewRouteConfig(withCollections(2, true));
  EXPECT_TRUE(f.mux->SupportsCollections());
  // Released only after the second configuration is in, so the late connection arrives when its
  // pipeline has already been replaced.
  dials.release.Close();

  // Both new pipelines come up with new connections; the late one from before is closed.
  auto liveConns = [&] {
    std::vector<std::shared_ptr<memdPipelineConn>> live;
    const auto st = f.mux->State();
    for (int i = 0; i < st->NumPipelines(); ++i)
      for (const auto& client : st->GetPipeline(i)->Clients())
        if (auto c = client->Conn()) live.push_back(c);
    return live;
  };
  ASSERT_TRUE(toolshed::testutil::Eventually([&] { return liveConns().size() == 2; }, 30 * base::kSecond));
  for (const auto& c : liveConns()) EXPECT_TRUE(c->SupportsFeature(memd::FeatureCollections));
  for (const auto& c : dials.Conns()) {
    // Connections with the new feature are the live ones. Those without it must end up closed, and
    // either way of closing counts, because one was in use and the other arrived too late.
    if (c->collections) continue;
    EXPECT_TRUE(toolshed::testutil::Eventually([&] {
      std::lock_guard g(c->mu);
      return c->closed || c->graceful;
    }, 30 * base::kSecond)) << c->address;
  }
  EXPECT_FALSE(f.mux->Close());
}

TEST(KvMuxReconfigure, DroppedNodesQueuedRequestsAreRerouted) {
  muxFixture f;
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 1));
  auto req = request(std::string_view());
  // The request has no key, so routing keeps this vBucket. 2 % 3 = 2 puts it on the third server
  // at first, and once that server is gone 2 % 2 = 0 moves it to the first.
  req->vbucket = 2;  // server 2 of three, server 0 of two
  ASSERT_TRUE(f.mux->DispatchDirect(req));
  ASSERT_EQ(f.mux->State()->GetPipeline(2)->Queue()->Len(), 1u);
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 2, 2));
  EXPECT_EQ(f.mux->State()->GetPipeline(0)->Queue()->Len(), 1u);
}

// With one server and one connection per pipeline, each loss takes the connected count to zero.
// The callback must run on every such drop, not just the first.
TEST(KvMuxPipelines, AllDisconnectedCallbackEachTimeTheLastGoes) {
  std::atomic<int> downs{0};
  connFactory dials;
  muxFixture f(16, [&] { downs.fetch_add(1); }, nullptr, nullptr, dials.Fn());
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 1, 1));
  dials.WaitFor(1);
  while (f.mux->PipelinesConnected() < 1) std::this_thread::yield();
  (void)dials.Conns()[0]->Close();
  // The second close must wait for the new connection to be counted as connected, or there would
  // be no second drop from one to zero.
  dials.WaitFor(2);  // the slot dials again
  while (downs.load() < 1 || f.mux->PipelinesConnected() < 1) std::this_thread::yield();
  (void)dials.Conns()[1]->Close();
  while (downs.load() < 2) std::this_thread::yield();
  EXPECT_EQ(downs.load(), 2);
  EXPECT_FALSE(f.mux->Close());
}

class fakeBearer final : public AuthProviderJWT {
 public:
  bool ContainsJWT() override { return true; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {"OAUTHBEARER"}; }
  base::Result<std::string> JWT(const AuthCredsRequest& req) override {
    // Counted before the token is refused, so a count of 3 means that all three connections were
    // asked, including the one on port 11212 that gets an error.
    asked.fetch_add(1);
    if (req.endpoint == "127.0.0.1:11212") return std::unexpected(base::Error::New("no token"));
    return std::string("tok");
  }
  std::atomic<int> asked{0};
};

TEST(KvMuxReauthenticate, ErrorAnswerClosesThatConnection) {
  connFactory dials;
  // Sets the answer before any dial starts, since the factory reads this map without its lock.
  dials.answers["127.0.0.1:11211"] = base::Error::New("auth failed");
  muxFixture f(16, {}, nullptr, nullptr, dials.Fn());
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 1));
  dials.WaitFor(3);
  while (f.mux->PipelinesConnected() < 3) std::this_thread::yield();
  fakeBearer bearer;
  // The call itself reports success: a missing token or a rejected one affects only the connection
  // concerned.
  EXPECT_FALSE(f.mux->ReauthenticateAuthBearer(&bearer, {}));
  while (bearer.asked.load() < 3) std::this_thread::yield();
  auto byAddr = [&](const std::string& a) {
    for (auto& c : dials.Conns()) {
      if (c->address == a) return c;
    }
    return std::shared_ptr<idleConn>();
  };
  auto failed = byAddr("127.0.0.1:11211");
  // The answer of 11211 closes it; the others stay open (11212 got no token and no request).
  (void)failed->notify.Receive(base::Context::Background());
  for (const auto& a : {"127.0.0.1:11210", "127.0.0.1:11212"}) {
    auto c = byAddr(a);
    std::lock_guard g(c->mu);
    EXPECT_FALSE(c->closed) << a;
  }
  auto ok = byAddr("127.0.0.1:11210");
  // Asking for a token comes before sending the request, so the count of 3 doesn't prove that
  // anything was sent. The lock is taken anew in each round to let SendRequest in.
  while (true) {
    std::lock_guard g(ok->mu);
    if (!ok->sent.empty()) break;
  }
  std::lock_guard g(ok->mu);
  EXPECT_EQ(ok->sent[0]->command, memd::CmdSASLAuth);
  EXPECT_EQ(ok->sent[0]->key.view(), "OAUTHBEARER");
  // The request has the mechanism name as its key and the encoded token as its value.
  EXPECT_EQ(ok->sent[0]->value.view(), buildOAuthBearerToken("tok"));
  EXPECT_TRUE(byAddr("127.0.0.1:11212")->sent.empty());
}

// Applies every configuration a reply carries straight to the multiplexer.
class applyingManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher*) override {}
  void RemoveConfigWatcher(routeConfigWatcher*) override {}
  bool onNewConfig(std::shared_ptr<const cfgBucket> cfg) override {
    auto route = BuildRouteConfig(cfg, false, "default", false, std::nullopt);
    // An unusable document leaves the current routes alone, and the false result tells the caller
    // that nothing was applied.
    if (!route->IsValid()) return false;
    mux->OnNewRouteConfig(route);
    return true;
  }
  kvMux* mux = nullptr;
};

// A legacy three-node document whose vBucket 115 is active on server `owner115`; the others as
// the fixture's map has them.
std::string threeNodeDoc(int rev, int owner115) {
  std::string map;
  for (int vb = 0; vb < 1024; ++vb) {
    const int active = vb == 115 ? owner115 : vb % 3;
    map += (vb ? "," : "") + fmt::format("[{},{}]", active, (active + 1) % 3);
  }
  // Doubled braces come out as single ones in the format string; the two remaining {} take the
  // revision and the map.
  return fmt::format(R"({{"rev":{},"name":"default","nodeLocator":"vbucket","vBucketServerMap":{{)"
                     R"("hashAlgorithm":"CRC","numReplicas":1,)"
                     R"("serverList":["$HOST:11210","$HOST:11211","$HOST:11212"],"vBucketMap":[{}]}},)"
                     R"("nodes":[{{"hostname":"$HOST:8091","ports":{{"direct":11210}}}},)"
                     R"({{"hostname":"$HOST:8092","ports":{{"direct":11211}}}},)"
                     R"({{"hostname":"$HOST:8093","ports":{{"direct":11212}}}}]}})",
                     rev, map);
}

TEST(KvMuxNotMyVbucket, NewOwnerAtOnceSameOwnerOnTheLadder) {
  applyingManager mgr;
  kvMuxProps props;
  props.QueueSize = 16;
  kvMux::Components comps;
  comps.cfgMgr = &mgr;
  kvMux mux(props, std::move(comps), kvMux::InitialState("default", nullptr, {}, nullptr, 16), {});
  // The multiplexer needs the manager when it is built and the manager needs the multiplexer to
  // apply configurations, so this link is made afterwards and before any reply is handled.
  mgr.mux = &mux;
  mux.OnNewRouteConfig(makeConfig(bktTypeOrvelle, 5));

  auto nmvb = [](const std::string& doc) {
    memdQResponse r = statusResponse(memd::StatusNotMyVBucket, "127.0.0.1:11211");
    r.packet->value = memd::Bytes::Copy(doc);
    return r;
  };
  // vBucket 115 moved from server 1 to server 2: re-routed at once, no retry recorded.
  auto moved = request("foo", memd::CmdSet);
  ASSERT_TRUE(mux.RouteRequest(*moved));  // as its dispatch did: vBucket 115
  auto resp = nmvb(threeNodeDoc(6, 2));
  auto [retried, err] = mux.handleOpRoutingResp(&resp, *moved, ErrMemdNotMyVBucket);
  EXPECT_TRUE(retried);
  EXPECT_EQ(mux.ConfigRev().value(), 6);
  EXPECT_EQ(moved->RetryAttempts(), 0u);
  EXPECT_EQ(mux.State()->GetPipeline(2)->Queue()->Len(), 1u);

  // Still on server 1: retried on the ladder, 1 ms first.
  auto stays = request("foo", memd::CmdSet);
  ASSERT_TRUE(mux.RouteRequest(*stays));
  // Revision 7 gives vBucket 115 to server 1, the node that has just refused the request. Sending
  // it straight back would probably meet the same refusal, so this time a retry reason is recorded
  // and a delay applies.
  resp = nmvb(threeNodeDoc(7, 1));
  std::tie(retried, err) = mux.handleOpRoutingResp(&resp, *stays, ErrMemdNotMyVBucket);
  EXPECT_TRUE(retried);
  EXPECT_EQ(mux.ConfigRev().value(), 7);
  ASSERT_EQ(stays->RetryReasons().size(), 1u);
  EXPECT_EQ(stays->RetryReasons()[0], &KVNotMyVBucketRetryReason);
  const auto q = mux.State()->GetPipeline(1)->Queue();
  while (q->Len() == 0) std::this_thread::yield();

  // A range-scan continuation is never retried, but its configuration still applies.
  auto scan = request("foo", memd::CmdRangeScanContinue);
  resp = nmvb(threeNodeDoc(8, 0));
  std::tie(retried, err) = mux.handleOpRoutingResp(&resp, *scan, ErrMemdNotMyVBucket);
  EXPECT_FALSE(retried);
  // The revision moves to 8 although the request failed, so the new routes help later requests.
  EXPECT_EQ(mux.ConfigRev().value(), 8);
}

// Answers every request as it is written: every fifth with end of stream (judged by the
// multiplexer, as a real connection does), the others with success.
class answeringConn final : public testutil::fakePipelineConn,
                            public memdRequestHolder,
                            public std::enable_shared_from_this<answeringConn> {
 public:
  explicit answeringConn(postCompleteErrorHandler h) : judge(std::move(h)) {}
  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) override {
    {
      std::lock_guard g(mu);
      if (closed) return errMemdClientClosed;
    }
    // Claims the request for this connection. The swap fails if another connection already holds
    // it, so a request can't be in flight in two places.
    if (!req->waitingIn.CompareAndSwap(nullptr, shared_from_this())) return ErrRequestAlreadyDispatched;
    // Checked after the claim, because the request may have been cancelled between leaving the
    // queue and being claimed. The claim is given back before returning.
    if (req->Completed()) {
      req->waitingIn.CompareAndSwap(shared_from_this(), nullptr);
      return errRequestCanceled;
    }
    req->SetConnectionInfo({"127.0.0.1:11210", "127.0.0.1:50000", "c", {}});
    // fetch_add returns the old value, so writes 0 to 3 succeed and write 4 fails, then write 9,
    // and so on. Each connection has its own count.
    const bool fail = writes.fetch_add(1) % 5 == 4;
    // Whoever swaps the claim back to null gets to finish the request. CancelRequest makes the
    // same swap, so either the answer or the cancellation wins, never both. The claim must also be
    // gone before the failure is judged, because a retried request has to be claimable by its next
    // connection.
    if (!req->waitingIn.CompareAndSwap(shared_from_this(), nullptr)) return {};  // cancelled meanwhile
    if (fail) {
      auto [handled, err] = judge(nullptr, *req, base::ErrEOF);
      // When the judge says the request is handled, it has been taken over for a retry, and
      // calling back here would complete it too early.
      if (!handled) req->tryCallback(nullptr, err);
    } else {
      memdQResponse resp;
      resp.packet = std::make_unique<memd::Packet>();
      resp.packet->magic = memd::CmdMagicRes;
      req->tryCallback(&resp, {});
    }
    return {};
  }
  bool CancelRequest(memdQRequest& req, const base::Error&) override {
    return req.waitingIn.CompareAndSwap(shared_from_this(), nullptr);
  }
  std::string LocalAddress() const override { return "127.0.0.1:50000"; }
  std::string Address() const override { return "127.0.0.1:11210"; }
  std::string CanonicalAddress() const override { return Address(); }
  base::Error Close() override {
    {
      std::lock_guard g(mu);
      closed = true;
    }
    signalClosed();
    return {};
  }
  std::pair<bool, base::Error> HandleFailedRequest(const memdQResponse* resp, memdQRequest& req,
                                                   const base::Error& err) override {
    return judge(resp, req, err);
  }
  bool SupportsFeature(memd::HelloFeature) const override { return false; }
  bool IsClosed() {
    std::lock_guard g(mu);
    return closed;
  }

 private:
  const postCompleteErrorHandler judge;
  std::mutex mu;
  bool closed = false;  // guarded by mu
  std::atomic<uint32_t> writes{0};
};

TEST(KvMuxStorm, ReconfigurationWhileRequestsFly) {
  std::mutex connsMu;
  std::vector<std::shared_ptr<answeringConn>> conns;
  kvMuxDialFn dial = [&](const memdClientSignal&, const routeEndpoint&, std::shared_ptr<const dynTLSConfig>,
                         const std::vector<AuthMechanism>&, const getAuthFunc&, postCompleteErrorHandler judge,
                         serverRequestHandler) -> base::Result<std::shared_ptr<memdPipelineConn>> {
    auto c = std::make_shared<answeringConn>(std::move(judge));
    std::lock_guard g(connsMu);
    conns.push_back(c);
    return std::shared_ptr<memdPipelineConn>(c);
  };
  muxFixture f(64, {}, nullptr, nullptr, dial);
  f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, 1));
  const auto strategy = std::make_shared<respectfulRetryStrategy>();

  constexpr int kPerThread = 300;
  constexpr int kThreads = 3;
  std::vector<std::shared_ptr<std::atomic<int>>> calls;
  // Counters are shared pointers and each callback holds its own, so a late callback can still
  // count safely.
  for (int i = 0; i < kPerThread * kThreads; ++i) calls.push_back(std::make_shared<std::atomic<int>>(0));
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each request a number of its own: thread 2 at i = 5 uses 2 * 300 + 5 = 605. Two
        // threads never share a counter.
        const int n = t * kPerThread + i;
        auto req = request("key-" + std::to_string(n), i % 2 ? memd::CmdGet : memd::CmdSet);
        req->RetryStrategy = strategy;
        req->Callback = [c = calls[static_cast<std::size_t>(n)]](const memdQResponse*, memdQRequest&,
                                                                 const base::Error&) { c->fetch_add(1); };
        auto op = f.mux->DispatchDirect(req);
        if (!op) {
          // Calling it by hand keeps the final count at one for refused requests as well.
          req->Callback(nullptr, *req, op.error());  // an immediate error: the callback never runs
          continue;
        }
        // As operations do: the deadline is armed once the request is on its way.
        if (i % 7 == 0) {
          // Delays run from 0 to 299 microseconds, short enough to race with the answer, a retry
          // or a move between pipelines. The timer holds the request alive until it fires.
          req->SetTimer(base::Timer::AfterFunc(std::chrono::microseconds(i % 500),
                                               [req] { req->cancelWithCallback(ErrUnambiguousTimeout); }));
        }
        // Some requests, such as i = 0 and i = 77, get both a timer and a cancellation, so three
        // ways of completing them compete.
        if (i % 11 == 0) (*op)->Cancel();
      }
    });
  }
  threads.emplace_back([&] {
    // Revisions keep rising so that each configuration is newer than the last. Even ones have two
    // servers and odd ones three, so one server keeps leaving and coming back with its queued
    // requests.
    for (int64_t rev = 2; !stop.load(); ++rev) f.mux->OnNewRouteConfig(makeConfig(bktTypeOrvelle, rev, rev % 2 ? 3 : 2));
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) f.mux->ReconfigureSecurity(nullptr, {}, nullptr, i % 2 == 0, i % 3 == 0);
  });
  for (int t = 0; t < kThreads; ++t) threads[static_cast<std::size_t>(t)].join();
  // Set only once the request threads are done, so reconfiguration goes on for as long as requests
  // are being dispatched.
  stop.store(true);
  threads[kThreads].join();
  threads[kThreads + 1].join();

  EXPECT_FALSE(f.mux->Close());
  // Retries still waiting end with the shutdown error; wait for every callback.
  for (auto& c : calls) {
    while (c->load() == 0) std::this_thread::yield();
  }
  // The loop above waits only for a first callback; this check finds a second one.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]->load(), 1) << "request " << i;
  std::lock_guard g(connsMu);
  // Covers connections from every configuration along the way, not just the last, so one that a
  // reconfiguration dropped without closing would be noticed.
  for (auto& c : conns) EXPECT_TRUE(c->IsClosed());
}

}  // namespace
}  // namespace quillon
