/*
 * Checks the history model on small hand-written records, from the range helpers up to the choice
 * of a history for a target time. Record builds a Metadata from short lists, and MapDest serves
 * such records to FindBranchPoints without any storage behind it. The tests of TraceHistory and
 * ChooseHistory skip the records and build their branch points directly with P, so a failure there
 * does not depend on how points are found. CAS values are tiny numbers that serve as times through
 * CASTime, which lets the expected ranges be worked out by hand.
 */
#include "backup/internal/continuous/destinations/history.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/slog_capture.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous::destinations {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const base::Context kHistoryCtx = base::Context::Background();

// One generation in short form: its first and last seqno, its max CAS and the index of its
// collection state. The index defaults to 0, so tests that do not care about states can leave it
// out.
struct Gen {
  uint64_t start, end, cas;
  uint64_t manifest = 0;
};

// Numbers the generations from 1 and keeps the order of the lists as given, which lets a test pass
// overlapping generations or unsorted gaps. The collection states stay empty, so a test whose
// estimate looks at them has to fill generation_manifests itself.
Metadata Record(std::vector<FailoverEntry> table, std::vector<Gen> gens, std::vector<SeqnoRange> gaps = {}) {
  Metadata m;
  m.failover_table = std::move(table);
  for (std::size_t i = 0; i < gens.size(); ++i)
    m.generations.push_back({.id = i + 1, .range = {gens[i].start, gens[i].end}, .max_cas = gens[i].cas,
                             .manifest_meta_id = gens[i].manifest});
  for (const SeqnoRange& g : gaps) m.gaps.push_back(g);
  return m;
}

// A location held in memory: vBucket -> vBucket UUID -> node records.
class MapDest final : public Dest {
 public:
  // Public, so that a test fills or replaces records directly between calls.
  std::map<uint16_t, std::map<uint64_t, NodeMetadatas>> vbuckets;

  // Writing and downloading play no part in these tests, so both overrides answer with an error.
  base::Error ActionBackup(const base::Context&, uint16_t, uint64_t, const Backup&) const override {
    return base::Error::New("read only");
  }
  base::Result<CoveringSSTable> DownloadSSTableCoveringSeqno(const base::Context&, uint16_t, uint64_t,
                                                             const std::string&, uint64_t,
                                                             const std::string&) const override {
    return std::unexpected(base::Error::New("read only"));
  }
  base::Result<NodeMetadatas> GetVBucketUUIDMetadata(const base::Context&, uint16_t vbid,
                                                     uint64_t uuid) const override {
    auto vb = vbuckets.find(vbid);
    if (vb == vbuckets.end()) return std::unexpected(base::Error::From(ErrNoSuchVBucket{vbid}));
    auto u = vb->second.find(uuid);
    // A UUID that is listed but has no node records is answered like an unknown one. That lets a
    // test reach the metadata error for a UUID that GetVBucketUUIDs has returned.
    if (u == vb->second.end() || u->second.empty()) return std::unexpected(toolshed::fs::util::ErrNotExist);
    return u->second;
  }
  base::Result<std::vector<uint64_t>> GetVBucketUUIDs(const base::Context&, uint16_t vbid) const override {
    auto vb = vbuckets.find(vbid);
    if (vb == vbuckets.end()) return std::unexpected(base::Error::From(ErrNoSuchVBucket{vbid}));
    std::vector<uint64_t> out;
    // The map is ordered by UUID, so the list comes out ascending and the expected points below
    // can be written in that order.
    for (const auto& [u, _] : vb->second) out.push_back(u);
    return out;
  }
  base::Result<uint16_t> NumVBuckets(const base::Context&) const override {
    return static_cast<uint16_t>(vbuckets.size());
  }
};

// Messages and JSON print these in decimal, so B shows up as 11 in "3/11/n1" and A as 10.
constexpr uint64_t A = 0xA, B = 0xB, C = 0xC;

TEST(Ranges, GenerationsMergeWhileTheyFollowOn) {
  EXPECT_TRUE(Record({}, {}).Ranges().empty());
  // 101 follows directly on 100, so the first two merge and their times span CAS 10 to 20. 205
  // leaves 201-204 uncovered and opens a second range.
  EXPECT_THAT(Record({}, {{1, 100, 10}, {101, 200, 20}, {205, 300, 30}}).Ranges(),
              ElementsAre(SeqnoTimeRange{{1, 200}, {CASTime(10), CASTime(20)}},
                          SeqnoTimeRange{{205, 300}, {CASTime(30), CASTime(30)}}));
  // An overlapping generation joins too, and the merged range ends where the later one ends, at 80
  // and not at 100.
  EXPECT_THAT(Record({}, {{1, 100, 10}, {50, 80, 20}}).Ranges(),
              ElementsAre(SeqnoTimeRange{{1, 80}, {CASTime(10), CASTime(20)}}));
  // 1,500,000,000,123 ns are 1500 seconds and 123 nanoseconds.
  EXPECT_EQ(CASTime(1'500'000'000'123), base::Time::Unix(1500, 123)) << "a CAS is Unix nanoseconds";

  const SeqnoTimeRanges r = Record({}, {{1, 100, 10}, {205, 300, 30}}).Ranges();
  EXPECT_EQ(r.RangeContainingSeqno(205), (SeqnoRange{205, 300}));
  EXPECT_EQ(r.RangeContainingSeqno(150), std::nullopt);
  // 90-210 touches both ranges, and the first in list order is returned. The next check asks for
  // 101-204, exactly the hole between them.
  EXPECT_EQ(r.RangeIntersectingSeqno({90, 210}), (SeqnoRange{1, 100}));
  EXPECT_EQ(r.RangeIntersectingSeqno({101, 204}), std::nullopt);
}

TEST(SeqnoRange, ContainsAndIntersectsIncludeBothEnds) {
  const SeqnoRange r{10, 20};
  EXPECT_TRUE(r.Contains(10) && r.Contains(20));
  EXPECT_FALSE(r.Contains(9) || r.Contains(21));
  // Covers touching at either end, a range lying inside r and one enclosing it.
  EXPECT_TRUE(r.Intersects({20, 30}) && r.Intersects({0, 10}) && r.Intersects({12, 13}) && r.Intersects({0, 99}));
  EXPECT_FALSE(r.Intersects({21, 30}) || r.Intersects({0, 9}));
  // The last two overlap on purpose: 16 lies in both, and the lookup has to return the earlier
  // one.
  const SeqnoRanges list = {{1, 5}, {10, 20}, {15, 30}};
  EXPECT_EQ(list.RangeContaining(16), (SeqnoRange{10, 20}));
  EXPECT_EQ(list.RangeContaining(7), std::nullopt);
  EXPECT_EQ(list.RangeIntersecting({6, 9}), std::nullopt);
  EXPECT_EQ(list.RangeIntersecting({25, 40}), (SeqnoRange{15, 30}));
  EXPECT_TRUE((TimeRange{CASTime(1), CASTime(2)}).Contains(CASTime(2)));
}

struct BranchCase {
  std::string name;
  std::map<uint64_t, NodeMetadatas> uuids;  // of vBucket 3
  // Node, UUID, type and range of each point, in the order the call returns them.
  std::vector<std::tuple<std::string, uint64_t, BranchType, SeqnoRange>> want;
  std::string error{};  // the whole call fails with this text
};

TEST(FindBranchPoints, TheRecordsSayWhereEachUUIDsDataStarts) {
  // Newest entry first: B took over at 501 from A, which began at 0. The restart check therefore
  // looks for seqno 500 in A's records.
  const std::vector<FailoverEntry> b_after_a = {{501, B}, {0, A}};
  // In the active restart case the record's second range, 1000-1100, gives no point, unlike in the
  // case of the later range that is a takeover. In the recorded gap case 10-20 lies outside the
  // hole 901-999 and is passed over; 950-960 is the one that fails the call.
  const std::vector<BranchCase> cases = {
      {"takeover when the first range misses the UUID's start",
       {{A, {{"n1", Record({{0, A}}, {{1, 500, 10}})}}}},
       {{"n1", A, BranchTypeTakeover, {1, 500}}}},
      {"start when it holds seqno 0",
       {{A, {{"n1", Record({{0, A}}, {{0, 500, 10}})}}}},
       {{"n1", A, BranchTypeStart, {0, 500}}}},
      {"failover when the previous UUID lives on another node",
       {{A, {{"n2", Record({{0, A}}, {{0, 500, 10}})}}}, {B, {{"n1", Record(b_after_a, {{501, 900, 20}})}}}},
       {{"n2", A, BranchTypeStart, {0, 500}}, {"n1", B, BranchTypeFailover, {501, 900}}}},
      {"active restart when the same node held the previous UUID up to the start",
       {{A, {{"n1", Record({{0, A}}, {{0, 500, 10}})}}},
        {B, {{"n1", Record(b_after_a, {{501, 900, 20}, {1000, 1100, 30}})}}}},
       {{"n1", A, BranchTypeStart, {0, 500}}, {"n1", B, BranchTypeActiveRestart, {501, 900}}}},
      {"no active restart when the same node's range stops short",
       {{A, {{"n1", Record({{0, A}}, {{0, 400, 10}})}}}, {B, {{"n1", Record(b_after_a, {{501, 900, 20}})}}}},
       {{"n1", A, BranchTypeStart, {0, 400}}, {"n1", B, BranchTypeFailover, {501, 900}}}},
      {"previous UUID without records",
       {{B, {{"n1", Record(b_after_a, {{501, 900, 20}})}}}},
       {},
       "could not get metadata for previous uuid: file does not exist"},
      {"a single-entry table is judged by its first range",
       {{B, {{"n1", Record({{501, B}}, {{1200, 1700, 20}})}}}},
       {{"n1", B, BranchTypeTakeover, {1200, 1700}}}},
      {"a later range is a takeover",
       {{B, {{"n1", Record({{501, B}}, {{501, 900, 20}, {1000, 1500, 30}})}}}},
       {{"n1", B, BranchTypeFailover, {501, 900}}, {"n1", B, BranchTypeTakeover, {1000, 1500}}}},
      {"unless a recorded gap lies between",
       {{B, {{"n1", Record({{501, B}}, {{501, 900, 20}, {1000, 1500, 30}}, {{10, 20}, {950, 960}})}}}},
       {},
       "found a gap, 950-960, in seqno range 901-999"},
      {"a record without generations",
       {{B, {{"n1", Record({{501, B}}, {})}}}},
       {},
       "no ranges in 3/11/n1"},
      {"a record without failover table",
       {{B, {{"n1", Record({}, {{1, 2, 3}})}}}},
       {},
       "no failover table in 3/11/n1"},
      {"a newest entry at 0 with older entries",
       {{A, {{"n1", Record({{0, A}}, {{0, 5, 1}})}}}, {B, {{"n1", Record({{0, B}, {0, A}}, {{6, 9, 2}})}}}},
       {},
       "failover table in 3/11/n1 starts at seqno 0 but has older entries"},
  };
  for (const BranchCase& c : cases) {
    SCOPED_TRACE(c.name);
    MapDest dest;
    // The vBucket number 3 is the first part of the record names in the expected messages.
    dest.vbuckets[3] = c.uuids;
    base::Result<std::vector<VBucketBranchPoint>> got = FindBranchPoints(kHistoryCtx, dest, 3);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // The full text is compared, so the prefix naming the failed step and the vBucket, UUID and
      // node in it are checked too.
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Asserted, not expected, because the loop indexes both lists by the same counter.
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& [node, uuid, type, range] = c.want[i];
      EXPECT_EQ((*got)[i].node, node);
      EXPECT_EQ((*got)[i].uuid, uuid);
      EXPECT_EQ((*got)[i].type, type);
      EXPECT_EQ((*got)[i].range, range);
      // The wanted table is taken from the input record, which shows that a point carries the
      // table of its own record and not that of the previous UUID.
      EXPECT_EQ((*got)[i].failover_table, c.uuids.at(uuid).at(node).failover_table);
    }
  }
}

TEST(FindBranchPoints, ReportsWhatTheDestCannotAnswer) {
  // Starts without a single vBucket, then adds just enough to get one step further each time:
  // first a UUID without nodes, then a record with a gap.
  MapDest dest;
  base::Result<std::vector<VBucketBranchPoint>> got = FindBranchPoints(kHistoryCtx, dest, 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "could not get vBucket UUIDs: no such vBucket 3");
  // The typed error must still be found beneath the added text, so callers can tell a missing
  // vBucket from other failures.
  EXPECT_NE(base::As<ErrNoSuchVBucket>(got.error()), nullptr);

  dest.vbuckets[3][A] = {};
  got = FindBranchPoints(kHistoryCtx, dest, 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "could not get node metadatas: file does not exist");

  // The ranges leave 901-999 open and the gap lies inside it.
  dest.vbuckets[3][A] = {{"n1", Record({{501, A}}, {{501, 900, 20}, {1000, 1500, 30}}, {{950, 960}})}};
  got = FindBranchPoints(kHistoryCtx, dest, 3);
  ASSERT_FALSE(got);
  // This error is returned as its own type, which gives access to the gap itself and not just to
  // its text.
  const ErrGapInRange* gap = base::As<ErrGapInRange>(got.error());
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->gap, (SeqnoRange{950, 960}));
}

// Shortens the points in the tables below. Without a time argument the estimate is
// default-constructed, which suits tests that look at links alone.
VBucketBranchPoint P(std::string node, uint64_t uuid, BranchType type, SeqnoRange range,
                     std::vector<FailoverEntry> table, TimeRange time = {}) {
  return {.node = std::move(node), .uuid = uuid, .type = type, .range = range, .time_estimate = time,
          .failover_table = std::move(table)};
}

TEST(VBucketBranchPoint, CmpOrdersByRangeThenFailoverFirst) {
  const VBucketBranchPoint failover = P("n", B, BranchTypeFailover, {5, 10}, {});
  const VBucketBranchPoint takeover = P("n", B, BranchTypeTakeover, {5, 10}, {});
  EXPECT_EQ(failover.Cmp(takeover), -1);
  EXPECT_EQ(takeover.Cmp(failover), 1);
  // Node and UUID differ here, yet the result is 0: they take no part in the order.
  EXPECT_EQ(takeover.Cmp(P("m", A, BranchTypeTakeover, {5, 10}, {})), 0);
  // The ends are compared before the type, so 10 sorts ahead of 11 although the other point is a
  // failover. In the next line the start decides alone, 5 against 4, whatever the ends are.
  EXPECT_EQ(takeover.Cmp(P("n", B, BranchTypeFailover, {5, 11}, {})), -1);
  EXPECT_EQ(takeover.Cmp(P("n", B, BranchTypeFailover, {4, 99}, {})), 1);
}

// Drops the time ranges, so the cases below need to spell out the points only.
std::vector<std::vector<VBucketHistoryPoint>> Links(const std::vector<History>& histories) {
  std::vector<std::vector<VBucketHistoryPoint>> out;
  for (const History& h : histories) out.push_back(h.points);
  return out;
}

TEST(TraceHistory, LinksPointsIntoHistories) {
  struct Case {
    std::string name;
    std::vector<VBucketBranchPoint> points;
    std::vector<std::vector<VBucketHistoryPoint>> want;
  };
  const std::vector<FailoverEntry> a = {{0, A}};
  // B and C both start at 101 with A before them, so their points become siblings beneath A's
  // point and compete for the one path kept for that root.
  const std::vector<FailoverEntry> b = {{101, B}, {0, A}};
  const std::vector<FailoverEntry> c = {{101, C}, {0, A}};
  // The first case lists its points newest first, so it passes only if they are sorted before
  // linking. In the overlap case the first link is cut from 100 to 89, one before the next start
  // at 90. Where B ends at 150 and C at 200, B still wins while it alone has a failover; once both
  // have one, C's later end decides.
  const std::vector<Case> cases = {
      {"one UUID moving between nodes",
       {P("n2", A, BranchTypeTakeover, {101, 200}, a), P("n1", A, BranchTypeStart, {1, 100}, a)},
       {{{A, "n1", {1, 100}}, {A, "n2", {101, 200}}}}},
      {"a point inside another of its UUID starts no history",
       {P("n1", A, BranchTypeStart, {1, 100}, a), P("n2", A, BranchTypeTakeover, {10, 50}, a)},
       {{{A, "n1", {1, 100}}}}},
      {"overlapping links are cut at the next start",
       {P("n1", A, BranchTypeStart, {0, 100}, a), P("n2", A, BranchTypeTakeover, {90, 200}, a)},
       {{{A, "n1", {0, 89}}, {A, "n2", {90, 200}}}}},
      {"of two leaves the one with more failovers wins",
       {P("n1", A, BranchTypeStart, {0, 100}, a), P("n2", B, BranchTypeFailover, {101, 150}, b),
        P("n3", C, BranchTypeTakeover, {101, 200}, c)},
       {{{A, "n1", {0, 100}}, {B, "n2", {101, 150}}}}},
      {"at equal failovers the one ending later",
       {P("n1", A, BranchTypeStart, {0, 100}, a), P("n2", B, BranchTypeFailover, {101, 150}, b),
        P("n3", C, BranchTypeFailover, {101, 200}, c)},
       {{{A, "n1", {0, 100}}, {C, "n3", {101, 200}}}}},
      {"separate roots give separate histories",
       {P("n1", A, BranchTypeStart, {0, 100}, a), P("n1", B, BranchTypeTakeover, {300, 400}, {{300, B}})},
       {{{A, "n1", {0, 100}}}, {{B, "n1", {300, 400}}}}},
  };
  // Taken by value because TraceHistory sorts the list it is given, which a const case would not
  // allow.
  for (Case tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Links(TraceHistory(tc.points)), tc.want);
  }

  // The time range runs from the root's start to the leaf's end; the points end up sorted.
  std::vector<VBucketBranchPoint> points = {
      P("n2", B, BranchTypeFailover, {101, 150}, b, {CASTime(30), CASTime(40)}),
      P("n1", A, BranchTypeStart, {0, 100}, a, {CASTime(10), CASTime(20)})};
  const std::vector<History> h = TraceHistory(points);
  ASSERT_EQ(h.size(), 1u);
  // The inner times, 20 at the end of A and 30 at the start of B, do not show: the span covers the
  // time between two links as well.
  EXPECT_EQ(h[0].time_range, (TimeRange{CASTime(10), CASTime(40)}));
  // The points were passed with n2 first, so this sees the sort in the caller's own vector.
  EXPECT_EQ(points[0].node, "n1");
}

TEST(History, JSONFormForLogCollection) {
  std::vector<VBucketBranchPoint> points = {P("n1", A, BranchTypeTakeover, {1, 9}, {{0, A}}, {CASTime(1500000000), {}})};
  // Formatted by the code and not written out, since times are in the local zone and the text
  // differs between machines.
  const std::string start = CASTime(1500000000).Format(base::kRFC3339Nano);
  // The type is written as its number, 2 for a takeover, and the default end time as year 1. The
  // doubled braces are how fmt writes a single one.
  EXPECT_EQ(*base::Marshal(points[0]),
            fmt::format(R"({{"Node":"n1","UUID":10,"Type":2,"Range":{{"start":1,"end":9}},)"
                        R"("TimeEstimate":{{"Start":"{}","End":"0001-01-01T00:00:00Z"}},)"
                        R"("FailoverTable":[{{"seqno":0,"uuid":10}}]}})",
                        start));
  // A link has neither type, time estimate nor failover table; of these the history keeps just one
  // overall time range.
  EXPECT_EQ(*base::Marshal(TraceHistory(points)[0]),
            fmt::format(R"({{"Points":[{{"UUID":10,"Node":"n1","Range":{{"start":1,"end":9}}}}],)"
                        R"("TimeRange":{{"Start":"{}","End":"0001-01-01T00:00:00Z"}}}})",
                        start));
}

class ChooseHistoryTest : public ::testing::Test {
 protected:
  // Two histories: A over [t(10), t(20)] and B over [t(30), t(40)].
  std::vector<VBucketBranchPoint> TwoHistories(uint64_t b_start_cas = 30) {
    // B's table has a single entry, so nothing ties it to A and it becomes a root of its own. A
    // b_start_cas below 20 makes the two time ranges overlap.
    return {P("n1", A, BranchTypeStart, {0, 100}, {{0, A}}, {CASTime(10), CASTime(20)}),
            P("n1", B, BranchTypeTakeover, {300, 400}, {{300, B}}, {CASTime(b_start_cas), CASTime(40)})};
  }
  // Takes the points by value, which gives ChooseHistory a list of its own to sort.
  base::Result<History> Choose(uint64_t target_cas, std::vector<VBucketBranchPoint> points) {
    return ChooseHistory(capture_.logger(), CASTime(target_cas), points);
  }
  base::slog::Capture capture_;
};

TEST_F(ChooseHistoryTest, TheOnlyHistoryWhateverTheTarget) {
  // The target lies far beyond CAS 20, yet the single history is returned, because its time range
  // is not looked at.
  base::Result<History> h = Choose(999999, {P("n1", A, BranchTypeStart, {0, 100}, {{0, A}}, {CASTime(10), CASTime(20)})});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->points[0].uuid, A);
  // The list of candidates is logged only when there is more than one, so here the log stays
  // empty.
  EXPECT_EQ(capture_.Text(), "");

  // A named vector is needed because the parameter is a non-const reference.
  std::vector<VBucketBranchPoint> none;
  EXPECT_FALSE(ChooseHistory(capture_.logger(), CASTime(1), none));
}

TEST_F(ChooseHistoryTest, PicksByTheTargetTime) {
  struct Case {
    uint64_t target;
    uint64_t want;
    std::string log;
  };
  // The histories span 10-20 and 30-40. 15 lies inside the first, and 40 is the very end of the
  // second and still counts. 25 falls between them and 5 before both, so each gets the next one to
  // start, B at 30 and A at 10. 41 is past them both and gets the one that ends last.
  const std::vector<Case> cases = {
      {15, A, ""},
      {40, B, ""},
      {25, B, "level=WARN msg=\"no history contained the target time so picking the one after the target time\""},
      {5, A, "level=WARN msg=\"no history contained the target time so picking the one after the target time\""},
      {41, B,
       "level=WARN msg=\"no history contained the target time but the target time is greater than any history, so "
       "picking the most recent one\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The capture belongs to the fixture and collects across the loop, so without this a case
    // could match the lines of an earlier one.
    capture_.Clear();
    base::Result<History> h = Choose(c.target, TwoHistories());
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->points[0].uuid, c.want);
    // Logged in each of these cases, since there are always two histories to pick from.
    EXPECT_THAT(capture_.Text(), HasSubstr("level=INFO msg=\"more than one history to pick from\" histories="));
    EXPECT_THAT(capture_.Text(), HasSubstr(c.log));
  }
}

TEST_F(ChooseHistoryTest, TwoHistoriesCoveringTheTargetFail) {
  // With B starting at 15 the spans are 10-20 and 15-40, and 18 lies in both.
  base::Result<History> h = Choose(18, TwoHistories(15));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "overlapping histories for target time");
  // The error text does not name the histories; the log line is where both are written out.
  EXPECT_THAT(capture_.Text(), HasSubstr("level=ERROR msg=\"found two histories that cover the restore target\" first="));
}

// Puts the uid first for the tables below; the designated initialisers have to follow the order in
// which the fields are declared.
GenerationManifestMetadata State(uint64_t uid, std::vector<Scope> scopes, std::vector<OpenCollection> collections) {
  return {.open_collections = std::move(collections), .scopes = std::move(scopes), .manifest_uid = uid};
}

// Sets the id, name and scope and leaves the other fields at their defaults, so collections built
// here differ in nothing else.
OpenCollection Coll(uint32_t id, std::string name, uint32_t scope = 0) {
  OpenCollection c;
  c.id = id;
  c.name = std::move(name);
  c.scope_id = scope;
  return c;
}

TEST(EstimateSeqnoRangeAndManifest, FollowsTheGenerationsToTheTargetCAS) {
  // The fourth number picks the collection state, so each generation has its own. The last two
  // states share uid 2 and hold the same scopes and collections in another order, with a different
  // scope id on "c".
  Metadata m = Record({{0, A}}, {{1, 100, 10, 0}, {101, 200, 20, 1}, {201, 300, 30, 2}});
  m.generation_manifests = {State(1, {{0, "_default"}}, {Coll(0, "_default")}),
                            State(2, {{0, "_default"}, {8, "s"}}, {Coll(9, "c", 8), Coll(0, "_default")}),
                            State(2, {{8, "s"}, {0, "_default"}}, {Coll(0, "_default"), Coll(9, "c", 7)})};

  // CAS 25 is first reached by the third generation, with 30, so the range runs to 300. The state
  // comes from the second one and is dated with its last seqno, 200.
  base::Result<SeqnoRangeEstimate> e = m.EstimateSeqnoRangeAndManifest(150, 25);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->range, (SeqnoRange{150, 300}));
  ASSERT_TRUE(e->manifest);
  EXPECT_EQ(e->manifest->uid, 2u);
  EXPECT_EQ(e->manifest->seqno, 200u);
  EXPECT_EQ(e->manifest->scopes.size(), 2u);
  EXPECT_EQ(e->manifest->collections[0].id, 9u) << "the record's order, not sorted";
  EXPECT_TRUE(e->manifest->exact) << "the same state in another order (scope ids of collections not compared)";
  // The comparison for exact sorts its operands, so this makes sure that it worked on copies.
  EXPECT_EQ(m.generation_manifests[1].open_collections[0].id, 9u) << "the record is not sorted";

  // The first generation already reaches CAS 5, and with none before it there is no state to
  // report.
  e = m.EstimateSeqnoRangeAndManifest(50, 5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->range, (SeqnoRange{50, 100}));
  EXPECT_FALSE(e->manifest);

  // The second generation reaches CAS 15. It ends with uid 2 while the one before it ended with
  // uid 1, so the estimate is not exact.
  e = m.EstimateSeqnoRangeAndManifest(50, 15);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->range, (SeqnoRange{50, 200}));
  ASSERT_TRUE(e->manifest);
  EXPECT_EQ(e->manifest->seqno, 100u);
  EXPECT_FALSE(e->manifest->exact) << "the state changed during the end generation";

  // One above the highest max CAS, 30: the range itself is fine, but no generation reaches the
  // target.
  e = m.EstimateSeqnoRangeAndManifest(150, 31);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), ErrNoGenerationHasGreaterCAS);

  // 301 lies after the last generation. 0 lies before the first, which is found by the search but
  // does not contain it.
  for (uint64_t start : {301u, 0u}) {
    e = m.EstimateSeqnoRangeAndManifest(start, 25);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), fmt::format("start seqno {} is not in generations", start));
  }
  e = Metadata().EstimateSeqnoRangeAndManifest(1, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "no generations");
}

TEST(EstimateSeqnoRangeAndManifest, GapsInsideTheRangeFail) {
  struct Case {
    std::vector<SeqnoRange> gaps;
    std::optional<SeqnoRange> gap;  // the ErrGapInRange expected
  };
  // Each row is checked against 150-300. In the last row 301-400 comes first; it ends after 150
  // and starts after 300, which ends the search before 250-260 is seen.
  const std::vector<Case> cases = {
      {{{10, 20}}, std::nullopt},             // before the start
      {{{301, 400}}, std::nullopt},           // after the range
      {{{10, 20}, {250, 260}}, SeqnoRange{250, 260}},
      {{{140, 160}}, SeqnoRange{140, 160}},  // across the start
      {{{301, 400}, {250, 260}}, std::nullopt},  // only the first gap after the start decides
  };
  for (const Case& c : cases) {
    Metadata m = Record({{0, A}}, {{1, 100, 10}, {101, 200, 20}, {201, 300, 30}}, c.gaps);
    // One empty state is enough, since the three generations leave their index at 0. Without it
    // the rows that expect success would fail on the index check.
    m.generation_manifests = {State(1, {}, {})};
    base::Result<SeqnoRangeEstimate> e = m.EstimateSeqnoRangeAndManifest(150, 25);
    ASSERT_EQ(e.has_value(), !c.gap.has_value());
    if (!c.gap) continue;
    const ErrGapInRange* gap = base::As<ErrGapInRange>(e.error());
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->gap, *c.gap);
    // The error names the whole range asked for, from the start to the end of the generation that
    // reaches the target, not just the part around the gap.
    EXPECT_EQ(gap->range, (SeqnoRange{150, 300}));
    EXPECT_EQ(e.error().Message(),
              fmt::format("found a gap, {}-{}, in seqno range 150-300", c.gap->start, c.gap->end));
  }
}

TEST(OpenScopesCollections, EqualIgnoresOrderAndScopeIDsOfCollections) {
  OpenScopesCollections a{{{0, "_default"}, {8, "s"}}, {Coll(9, "c", 8), Coll(0, "_default")}};
  OpenScopesCollections b{{{8, "s"}, {0, "_default"}}, {Coll(0, "_default"), Coll(9, "c", 1)}};
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.scopes[0].id, 0u);
  // b was written with scope 8 first, so finding 0 in front shows the sort. a was in order from
  // the beginning.
  EXPECT_EQ(b.scopes[0].id, 0u) << "both are sorted in place";

  // Copied after b was sorted, so index 1 is the collection with id 9, named "c". The same holds
  // for metered below.
  OpenScopesCollections renamed = b;
  renamed.collections[1].name = "d";
  EXPECT_FALSE(a.Equal(renamed));
  OpenScopesCollections metered = b;
  metered.collections[1].metered = true;
  EXPECT_FALSE(a.Equal(metered));
  // One scope less is enough for a mismatch, although the collections are the same.
  OpenScopesCollections fewer{{{0, "_default"}}, b.collections};
  EXPECT_FALSE(a.Equal(fewer));
}

}  // namespace
}  // namespace backup::continuous::destinations
