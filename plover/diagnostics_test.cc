// Ping, diagnostics and nodes metadata over fake core results: the deadlines each service gets,
// the JSON reports against goldens (empty lists, unnamed services, the nanosecond "_us" values,
// entries without activity), the node list of "/pools/default" and its failures, and the
// capabilities the bucket answers without asking anything.
#include "plover/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/std_connection_mgr.h"
#include "plover/std_connection_mgr_test_util.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers a ping at once with `ping` and the diagnostics with `info`.
class fakeDiagnostics final : public quillonDiagnosticsProvider {
 public:
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions&) override { return info; }
  // Calls back before returning, so the result is there by the time the caller gets the operation,
  // and there is nothing left to cancel. The tests need no waiting or threads for this reason.
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions opts, quillon::PingCallback cb) override {
    asked = std::move(opts);
    cb(ping, {});
    return std::make_shared<quillon::noopPendingOp>();
  }

  quillon::PingResult ping;
  quillon::DiagnosticInfo info;
  // Holds the latest ping's options only; each ping overwrites them. Empty until the first ping.
  std::optional<quillon::PingOptions> asked;
};

// Wires a real provider to the fake core and a span recorder. The six timeouts all differ, so a
// deadline built from the wrong service's timeout falls outside the window the test expects.
struct diagnosticsFixture {
  diagnosticsFixture() {
    provider.core = core;
    provider.tracer = std::make_shared<tracerWrapper>(spans);
    provider.timeouts = {.KVTimeout = 1s,
                         .ViewTimeout = 2s,
                         .QueryTimeout = 3s,
                         .AnalyticsTimeout = 4s,
                         .SearchTimeout = 5s,
                         .ManagementTimeout = 6s};
  }
  std::shared_ptr<fakeDiagnostics> core = std::make_shared<fakeDiagnostics>();
  std::shared_ptr<testutil::spanRecorder> spans = std::make_shared<testutil::spanRecorder>();
  diagnosticsProviderCore provider;
};

// Dereferences without a check, so it suits only reports that are expected to marshal.
std::string pingJson(const PingResult& r) { return *base::Marshal(r); }

// The provider reads the clock itself, so exact deadlines are unknown. Readings taken before and
// after the call bracket that moment, and each deadline must lie between the two readings plus the
// timeout.
TEST(PingTest, OneDeadlineForEveryServiceWithTimeoutElseEachItsOwn) {
  diagnosticsFixture f;
  const PingOptions shared{.ServiceTypes = {ServiceTypeQuery}, .Timeout = 2s};
  Clock::time_point before = Clock::now();
  ASSERT_TRUE(f.provider.Ping(shared));
  Clock::time_point after = Clock::now();
  // Refers into the fake's stored options, which the second ping overwrites, so the checks through
  // this name must come before that ping.
  const quillon::PingOptions& a = *f.core->asked;
  for (auto d : {a.KVDeadline, a.CapiDeadline, a.QERVADeadline, a.WrenqDeadline, a.FtsDeadline, a.MgmtDeadline}) {
    // Exact equality holds because the provider derives all deadlines from one clock reading; a
    // reading per service could differ by a few ticks.
    EXPECT_EQ(d, a.KVDeadline);
    EXPECT_TRUE(d >= before + 2s && d <= after + 2s);
  }
  EXPECT_EQ(a.ServiceTypes, std::vector<ServiceType>{ServiceTypeQuery});

  before = Clock::now();
  ASSERT_TRUE(f.provider.Ping({}));
  after = Clock::now();
  const quillon::PingOptions& b = *f.core->asked;
  // Pairs each deadline with the fixture's timeout for that service, for example QERVADeadline
  // with the QueryTimeout of 3s.
  const std::vector<std::pair<Clock::time_point, base::Duration>> own = {
      {b.KVDeadline, 1s}, {b.CapiDeadline, 2s}, {b.QERVADeadline, 3s},
      {b.WrenqDeadline, 4s}, {b.FtsDeadline, 5s}, {b.MgmtDeadline, 6s}};
  for (const auto& [deadline, timeout] : own) EXPECT_TRUE(deadline >= before + timeout && deadline <= after + timeout);
  // Two pings, two spans: one per call, not one per service.
  ASSERT_EQ(f.spans->spans.size(), 2u);
  EXPECT_EQ(f.spans->spans[0]->name, "ping");
  EXPECT_EQ(f.spans->spans[0]->attr("db.orvelle.service"), "kv");
  EXPECT_TRUE(f.spans->spans[0]->ended);
  EXPECT_TRUE(b.TraceContext.has_value());
}

// Covers the branches of the ping JSON in one report. The entries are given in a different order
// from the golden, which is sorted by name; service 99 has no name and lands under the empty key,
// ahead of "kv".
TEST(PingTest, TheReportAgainstItsGolden) {
  diagnosticsFixture f;
  f.core->ping.Services = {
      {quillon::MemdService,
       {{.Endpoint = "127.0.0.1:11210", .Latency = 1500us, .ID = "0x1", .Scope = "b", .State = quillon::PingStateOK}}},
      {quillon::QervaService, {}},  // no endpoints: still listed, as []
      {quillon::MgmtService,
       {{.Endpoint = "127.0.0.1:8091", .Error = base::Error::New("boom"), .Latency = 2ns,
         .State = quillon::PingStateError},
        {.Endpoint = "127.0.0.1:8092", .State = static_cast<quillon::PingState>(0)}}},
      {static_cast<quillon::ServiceType>(99), {{.ID = "odd", .State = quillon::PingStateTimeout}}},
  };
  base::Result<PingResult> r = f.provider.Ping({.ReportID = "my-report"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SDK(), "plover/v2.10.0 quillon/v10.9.0");
  // 1500us appears as 1500000 and 2ns as 2, since the count is in nanoseconds. The second "mgmt"
  // entry has state 0 and no error, so both keys are missing, yet its zero latency is written.
  // "local" never appears because the provider leaves it empty.
  EXPECT_EQ(pingJson(*r),
            R"({"version":2,"sdk":"plover/v2.10.0 quillon/v10.9.0","id":"my-report","services":{)"
            R"("":[{"id":"odd","state":"timeout","latency_us":0}],)"
            R"("kv":[{"id":"0x1","remote":"127.0.0.1:11210","state":"ok","namespace":"b","latency_us":1500000}],)"
            R"("mgmt":[{"remote":"127.0.0.1:8091","state":"error","error":"boom","latency_us":2},)"
            R"({"remote":"127.0.0.1:8092","latency_us":0}],)"
            R"("query":[]}})");

  // A drawn id, and no services at all: "services" left out.
  f.core->ping.Services.clear();
  r = f.provider.Ping({});
  ASSERT_TRUE(r);
  // The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters. The value is random, so
  // the golden below splices in the ID from the result.
  EXPECT_EQ(r->ID.size(), 36u);
  EXPECT_EQ(pingJson(*r), R"({"version":2,"sdk":"plover/v2.10.0 quillon/v10.9.0","id":")" + r->ID + R"("})");
}

TEST(DiagnosticsTest, TheReportAgainstItsGolden) {
  diagnosticsFixture f;
  // One fixed instant is used both to build LastActivity and to marshal, so the age is exactly
  // 1500us, written as 1500000. With MarshalJSON the age would depend on how long the test took.
  const auto now = std::chrono::system_clock::now();
  f.core->info.State = quillon::ClusterStateDegraded;
  f.core->info.MemdConns = {
      {.LocalAddr = "127.0.0.1:5000", .RemoteAddr = "127.0.0.1:11210", .LastActivity = now - 1500us, .Scope = "b",
       .ID = "c1", .State = quillon::EndpointStateConnected},
      {.RemoteAddr = "127.0.0.1:11211", .ID = "c2", .State = quillon::EndpointStateConnecting},  // no activity yet
  };
  base::Result<DiagnosticsResult> r = f.provider.Diagnostics({.ReportID = "diag-1"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Services.count("kv"), 1u);
  base::JsonWriter w;
  r->marshalAt(w, now);
  // "c2" has the default LastActivity and no local address or scope, so those three keys are
  // absent. The cluster's "state" comes after "services", outside any entry.
  EXPECT_EQ(*w.Finish(),
            R"({"version":2,"sdk":"plover/v2.10.0 quillon/v10.9.0","id":"diag-1","services":{"kv":[)"
            R"({"id":"c1","last_activity_us":1500000,"remote":"127.0.0.1:11210","local":"127.0.0.1:5000",)"
            R"("state":"connected","namespace":"b"},)"
            R"({"id":"c2","remote":"127.0.0.1:11211","state":"connecting"}]},"state":"degraded"})");

  // One open bucket without connections: the "kv" list exists but the report has no lists.
  f.core->info = {};
  r = f.provider.Diagnostics({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID.size(), 36u);
  EXPECT_TRUE(r->Services.at("kv").empty());
  // MarshalJSON with its own clock reading is fine here, as there is no entry whose age could
  // vary.
  EXPECT_EQ(*base::Marshal(*r), R"({"version":2,"sdk":"plover/v2.10.0 quillon/v10.9.0","id":")" + r->ID +
                                    R"(","services":{},"state":"online"})");
}

// The three scripted replies are used up in order by three calls: a good list, an HTTP failure,
// and a list that does not decode. The provider's meter stays null, since GetNodesMetadata does
// not use it.
TEST(NodesMetadataTest, TheNodeListAndItsFailures) {
  auto mgmt = std::make_shared<testutil::scriptedMgmt>();
  auto spans = std::make_shared<testutil::spanRecorder>();
  internalProviderCore p;
  p.mgmt = mgmt;
  p.tracer = std::make_shared<tracerWrapper>(spans);
  // The first list also carries an unknown key, "other", which decoding must ignore, and an empty
  // second node, which must still be counted and hold defaults.
  mgmt->replies = {
      {.status = 200,
       .body = R"({"nodes":[{"clusterCompatibility":458752,"clusterMembership":"active","ravelApiBase":"r",)"
               R"("hostname":"h:8091","interestingStats":{"mem_used":1.5},"mcdMemoryAllocated":1,)"
               R"("mcdMemoryReserved":2,"memoryFree":3,"memoryTotal":4,"os":"linux","ports":{"direct":11210},)"
               R"("status":"healthy","uptime":"3600","version":"7.6.0","thisNode":true,"other":[1]},{}]})"},
      {.status = 500, .body = "overloaded"},
      {.status = 200, .body = R"({"nodes":[{"uptime":3600}]})"},
  };
  GetNodesMetadataOptions opts{.Timeout = 7s};
  base::Result<std::vector<NodeMetadata>> nodes = p.GetNodesMetadata(opts);
  ASSERT_TRUE(nodes) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  const NodeMetadata& n = (*nodes)[0];
  // Sent as the text "3600" and expected as a number, the form that the ",string" option asks for.
  EXPECT_EQ(n.Uptime, 3600);
  EXPECT_EQ(n.ClusterCompatibility, 458752);
  EXPECT_EQ(n.RavelAPIBase, "r");
  EXPECT_EQ(n.InterestingStats.at("mem_used"), 1.5);
  EXPECT_EQ(n.Ports.at("direct"), 11210);
  EXPECT_EQ(n.MemoryTotal, 4);
  EXPECT_TRUE(n.ThisNode);
  EXPECT_FALSE((*nodes)[1].ThisNode);

  const mgmtRequest& req = mgmt->requests[0];
  EXPECT_EQ(req.Service, ServiceTypeManagement);
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Path, "/pools/default");
  EXPECT_TRUE(req.IsIdempotent);
  EXPECT_EQ(req.UniqueID.size(), 36u);
  // Passed on unchanged; turning a timeout into a deadline is not done by this provider.
  EXPECT_EQ(req.Timeout, 7s);
  EXPECT_EQ(spans->spans[0]->name, "internal_get_nodes_metadata");
  EXPECT_EQ(spans->spans[0]->attr("db.operation"), "GET /pools/default");
  EXPECT_EQ(spans->spans[0]->attr("db.orvelle.service"), "management");

  nodes = p.GetNodesMetadata({});
  ASSERT_FALSE(nodes);
  // The status error must be reachable as an HTTPError inside the returned error, carrying the
  // reply's status and body text along with the ID of the request that failed. requests[1] is the
  // second call, so an ID reused from the first would be noticed.
  const HTTPError* rec = base::As<HTTPError>(nodes.error());
  ASSERT_NE(rec, nullptr) << nodes.error().Message();
  EXPECT_EQ(rec->InnerError.Message(), "failed to get nodes metadata");
  EXPECT_EQ(rec->StatusCode, 500u);
  EXPECT_EQ(rec->ErrorText, "overloaded");
  EXPECT_EQ(rec->UniqueID, mgmt->requests[1].UniqueID);

  nodes = p.GetNodesMetadata({});  // an unquoted uptime does not decode
  ASSERT_FALSE(nodes);
  // Looks for the option name in the message, which shows that the failure came from the
  // quoted-number rule and not from some other decoding step.
  EXPECT_NE(nodes.error().Message().find(",string"), std::string::npos) << nodes.error().Message();
  // One close for each of the three replies, so the 500 reply and the undecodable one must release
  // their bodies as well.
  EXPECT_EQ(mgmt->closes, 3);
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended);
}

// Uses closing the cluster as a probe: whatever has to ask the bucket then fails with ErrShutdown,
// so an answer that still succeeds was given without asking.
TEST(InternalBucketTest, UnknownCapabilitiesAreUnsupportedWithoutAsking) {
  testutil::fakeGroupFactory groups;
  // The factory of fake groups stands in for the core connection, so connecting and opening the
  // bucket need no server.
  auto cluster = connectWith("orvelle://127.0.0.1", {},
                             {.core = stdConnectionMgrFactory(groups.factory()), .fl = nullptr});
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  std::shared_ptr<Bucket> bucket = (*cluster)->Bucket("b");
  // Made before the close and used on both sides of it, so the later failures come from the closed
  // cluster and not from a new view.
  InternalBucket internal = bucket->Internal();
  base::Result<CapabilityStatus> durable = internal.CapabilityStatus(CapabilityDurableWrites);
  ASSERT_TRUE(durable);
  EXPECT_EQ(*durable, CapabilityStatusSupported);  // the fake agent's answer
  EXPECT_TRUE(internal.IORouter());
  // Replica reads are asked of the verifier only through the internal call.
  base::Result<CapabilityStatus> replica = internal.bucketCapabilityStatus(quillon::BucketCapabilityReplicaRead);
  ASSERT_TRUE(replica) << replica.error().Message();
  EXPECT_EQ(*replica, CapabilityStatusSupported);

  // Once closed, asking fails; the unknown capabilities still answer, so they never asked.
  ASSERT_FALSE((*cluster)->Close());
  // A known capability, so the call goes on to the verifier, and the error from getting or asking
  // it must reach the caller instead of becoming an "unsupported" answer.
  base::Result<CapabilityStatus> asked = internal.CapabilityStatus(CapabilityCreateAsDeleted);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(base::Is(asked.error(), ErrShutdown)) << asked.error().Message();
  EXPECT_TRUE(base::Is(internal.bucketCapabilityStatus(quillon::BucketCapabilityReplicaRead).error(), ErrShutdown));
  // The numbers just outside the known range 1 to 3. Both must take the default branch and still
  // succeed on the closed cluster.
  for (uint32_t cap : {0u, 4u}) {
    base::Result<CapabilityStatus> s = internal.CapabilityStatus(static_cast<Capability>(cap));
    ASSERT_TRUE(s) << cap;
    EXPECT_EQ(*s, CapabilityStatusUnsupported);
  }
}

}  // namespace
}  // namespace plover
