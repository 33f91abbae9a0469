/*
 * Checks the request bodies built from query and analytics options, and the JSON forms of a
 * mutation state. The table tests list options beside the exact body or error text they must give,
 * and one shared helper runs them all. Because a drawn context id changes from call to call, it is
 * cut out of the body and checked by its shape. Expected bodies have their keys in sorted order,
 * as the request map keeps them.
 */
#include "plover/query_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "plover/analytics.h"
#include "plover/errors.h"
#include "plover/mutation_state.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// Takes the text as finished JSON, neither quoted nor checked, so J("7") is a number and a string
// must bring its own quotes.
AnyValue J(const char* text) { return AnyValue{text}; }

// Looks at the length, the dashes, the version digit at 14 and the variant digit at 19; the other
// characters are not tested for being hex.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The encoded body with "client_context_id" taken out and returned through id.
template <class Options>
std::string bodyWithoutID(const Options& opts, std::string* id) {
  // A failure is turned into text as well, so one want column can hold either a body or an error.
  base::Result<requestMap> m = toMap(opts);
  if (!m) return "error: " + m.error().Message();
  auto it = m->find("client_context_id");
  if (it == m->end()) return "no client_context_id";
  *id = {};
  EXPECT_TRUE(base::Unmarshal(it->second.bytes, *id));
  m->erase(it);
  return *base::Marshal(*m);
}

// Each case's body, its drawn id a version-4 UUID, its failure an invalid argument.
template <class Case>
void checkBodies(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    EXPECT_EQ(bodyWithoutID(c.opts, &id), c.want);
    if (c.want.starts_with("error")) {
      // Runs toMap again, because bodyWithoutID hands back only the message and ErrInvalidArgument
      // must be matched on the error itself.
      EXPECT_TRUE(base::Is(toMap(c.opts).error(), ErrInvalidArgument));
    } else {
      // The successful table cases leave ClientContextID empty, so the id must be a drawn one. A
      // Raw id such as "mine" getting through would fail here on its length.
      EXPECT_TRUE(isUUIDv4(id)) << id;
    }
  }
}

MutationState twoBuckets() {
  // Partition 9 occurs in both buckets under different UUIDs, so a form that mixed up buckets or
  // dropped the UUID would lose a token.
  return MutationState({{.PartitionID = 9, .PartitionUUID = 111, .SequenceNumber = 5, .BucketName = "b"},
                        {.PartitionID = 10, .PartitionUUID = 222, .SequenceNumber = 7, .BucketName = "b"},
                        {.PartitionID = 9, .PartitionUUID = 333, .SequenceNumber = 8, .BucketName = "a"}});
}

TEST(QueryOptionsToMap, Table) {
  struct Case {
    const char* name;
    QueryOptions opts;
    std::string want;  // the body without client_context_id, or "error: ..."
  };
  std::vector<Case> cases;
  // Metrics is false by default and is then written out, so even empty options give one key. Cases
  // about other keys mostly switch it on to keep their bodies short.
  cases.push_back({"empty options", {}, R"({"metrics":false})"});
  {
    QueryOptions o;
    o.ScanCap = 100;
    o.PipelineBatch = 2;
    o.PipelineCap = 3;
    o.MaxParallelism = 4;
    o.Metrics = true;
    cases.push_back({"tuning values are JSON strings; metrics on leaves the key out", o,
                     R"({"max_parallelism":"4","pipeline_batch":"2","pipeline_cap":"3","scan_cap":"100"})"});
  }
  {
    QueryOptions o;
    // Covers a name without "$", one that has it already, and the empty name, which becomes "$"
    // alone.
    o.NamedParameters = std::map<std::string, AnyValue>{{"name", J(R"("x")")}, {"$id", J("7")}, {"", J("null")}};
    o.PositionalParameters = std::vector<AnyValue>{};
    o.Metrics = true;
    cases.push_back({"named parameters get a dollar; empty positional list still sent", o,
                     R"({"$":null,"$id":7,"$name":"x","args":[]})"});
  }
  {
    QueryOptions o;
    o.ScanConsistency = QueryScanConsistencyNotBounded;
    o.Raw = {{"scan_consistency", J(R"("request_plus")")}, {"client_context_id", J(R"("mine")")}};
    o.Metrics = true;
    cases.push_back({"Raw beats the options but not the client context id", o,
                     R"({"scan_consistency":"request_plus"})"});
  }
  {
    QueryOptions o;
    o.ScanWait = 90s;
    o.Readonly = true;
    o.Profile = QueryProfileModeTimings;
    o.FlexIndex = true;
    o.PreserveExpiry = true;
    o.UseReplica = QueryUseReplicaLevelOn;
    o.Metrics = true;
    cases.push_back({"duration text, flags and replica level", o,
                     R"({"preserve_expiry":true,"profile":"timings","readonly":true,"scan_wait":"1m30s",)"
                     R"("use_fts":true,"use_replica":"on"})"});
  }
  {
    QueryOptions o;
    // A plain nonzero test would let this value through; toMap asks for more than zero.
    o.ScanWait = -1s;
    o.ScanConsistency = QueryScanConsistencyRequestPlus;
    o.UseReplica = QueryUseReplicaLevelOff;
    cases.push_back({"negative scan wait is not sent", o,
                     R"({"metrics":false,"scan_consistency":"request_plus","use_replica":"off"})"});
  }
  {
    QueryOptions o;
    // Tokens are grouped by bucket, then by partition. Partition keys sort as text, so "10"
    // precedes "9", and the UUID is a string while the sequence number stays a number.
    o.ConsistentWith = std::make_shared<MutationState>(twoBuckets());
    o.Metrics = true;
    cases.push_back({"ConsistentWith alone", o,
                     R"({"scan_consistency":"at_plus","scan_vectors":{"a":{"9":[8,"333"]},)"
                     R"("b":{"10":[7,"222"],"9":[5,"111"]}}})"});
  }
  {
    QueryOptions o;
    // The state holds no tokens, yet the pointer is set, and that alone counts as using
    // ConsistentWith.
    o.ConsistentWith = std::make_shared<MutationState>();
    o.ScanConsistency = static_cast<QueryScanConsistency>(7);  // would fail on its own too
    cases.push_back({"both consistencies", o,
                     "error: invalid arguments: ScanConsistency and ConsistentWith must be used exclusively"});
  }
  {
    QueryOptions o;
    // The first number past the named values, which end at 2.
    o.ScanConsistency = static_cast<QueryScanConsistency>(3);
    cases.push_back({"bad consistency", o, "error: invalid arguments: Unexpected consistency option"});
  }
  {
    QueryOptions o;
    o.UseReplica = static_cast<QueryUseReplicaLevel>(3);
    cases.push_back({"bad replica level", o, "error: invalid arguments: Unexpected replica level option"});
  }
  checkBodies(cases);
}

TEST(QueryOptionsToMap, GivenIdIsKeptAndEachCallDrawsANewOne) {
  QueryOptions o;
  std::string first, second;
  bodyWithoutID(o, &first);
  bodyWithoutID(o, &second);
  EXPECT_NE(first, second);
  o.ClientContextID = "restore-1";
  bodyWithoutID(o, &first);
  EXPECT_EQ(first, "restore-1");
}

TEST(AnalyticsOptionsToMap, Table) {
  struct Case {
    const char* name;
    AnalyticsOptions opts;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty options", {}, "{}"});
  {
    AnalyticsOptions o;
    o.ScanConsistency = AnalyticsScanConsistencyRequestPlus;
    o.NamedParameters = std::map<std::string, AnyValue>{{"x", J("1")}, {"$y", J("2")}};
    o.Readonly = true;
    o.Priority = true;  // a header, never in the body
    cases.push_back({"names and flags", o, R"({"$x":1,"$y":2,"readonly":true,"scan_consistency":"request_plus"})"});
  }
  {
    AnalyticsOptions o;
    o.PositionalParameters = std::vector<AnyValue>{};
    o.ScanConsistency = AnalyticsScanConsistencyNotBounded;
    o.Raw = {{"scan_consistency", J(R"("x")")}, {"statement", J(R"("raw")")}};
    cases.push_back({"empty list alone; Raw last", o, R"({"args":[],"scan_consistency":"x","statement":"raw"})"});
  }
  {
    AnalyticsOptions o;
    // Both lists are empty, but both are set: presence decides the conflict, not content. The case
    // above sets only one and passes.
    o.PositionalParameters = std::vector<AnyValue>{};
    o.NamedParameters = std::map<std::string, AnyValue>{};
    cases.push_back({"both parameter kinds", o,
                     "error: invalid arguments: positional and named parameters must be used exclusively"});
  }
  {
    AnalyticsOptions o;
    o.ScanConsistency = static_cast<AnalyticsScanConsistency>(3);
    cases.push_back({"bad consistency", o, "error: invalid arguments: unexpected consistency option"});
  }
  checkBodies(cases);

  AnalyticsOptions o;
  o.Raw = {{"client_context_id", J(R"("raw-id")")}};
  std::string id;
  bodyWithoutID(o, &id);
  EXPECT_EQ(id, "raw-id");  // unlike the query options, Raw replaces the id
}

TEST(MutationState, SearchForm) {
  MutationState s = twoBuckets();
  s.Add({.PartitionID = 9, .PartitionUUID = 111, .SequenceNumber = 6, .BucketName = "c"});  // same key: replaces
  // The search form is flat, keyed by partition and UUID without the bucket. The token added for
  // bucket "c" therefore lands on "9/111" and raises its 5 to 6.
  EXPECT_EQ(*base::Marshal(toSearchMutationState(s, "idx")), R"({"idx":{"10/222":7,"9/111":6,"9/333":8}})");
  // With no tokens even the "idx" entry is left out.
  EXPECT_TRUE(toSearchMutationState(MutationState{}, "idx").empty());
  EXPECT_EQ(*base::Marshal(MutationState{}), "null");
}

}  // namespace
}  // namespace plover
