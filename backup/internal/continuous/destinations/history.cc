/*
 * Works out, from the backup records of a vBucket, which chain of node records a restore should
 * follow and how far into one record it must read. FindBranchPoints reads the records through a
 * Dest and turns the merged ranges from Metadata::Ranges into typed points. ChooseHistory hands
 * such a list to TraceHistory, which sorts it, links the points into trees by vBucket UUID and
 * keeps one path per root, and then picks one path by time. EstimateSeqnoRangeAndManifest stands
 * apart from that flow: it works on the generations of a single record and uses
 * OpenScopesCollections::Equal to tell whether the collection state held still.
 */
#include "backup/internal/continuous/destinations/history.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace backup::continuous::destinations {

namespace {

uint64_t Carried(const VBucketBranchPoint& p) { return p.failover_table.empty() ? p.uuid : p.failover_table[0].uuid; }

// The range is passed apart from the time estimate because a point may start inside a merged
// range: with the newest failover entry at 501 and a range of 450-900 the point gets 501-900, yet
// keeps the estimate of the whole range.
VBucketBranchPoint Point(const std::string& node, uint64_t uuid, BranchType type, SeqnoRange range,
                         const SeqnoTimeRange& from, const Metadata& m) {
  return {.node = node, .uuid = uuid, .type = type, .range = range, .time_estimate = from.time_estimate,
          .failover_table = m.failover_table};
}

}  // namespace

// Folds the generations, in list order, into runs without holes. A run's time estimate goes from
// the max CAS of its first generation to that of its last, so a run of one generation has equal
// start and end times.
SeqnoTimeRanges Metadata::Ranges() const {
  SeqnoTimeRanges out;
  std::optional<SeqnoTimeRange> current;
  for (const Generation& g : generations) {
    const base::Time t = CASTime(g.max_cas);
    // The + 1 joins neighbours: 1-100 and 101-200 become 1-200, while 205-300 after them opens a
    // new run. The end is overwritten, not maximised, so 1-100 followed by 50-80 gives 1-80.
    if (current && g.range.start <= current->seqnos.end + 1) {
      current->seqnos.end = g.range.end;
      current->time_estimate.end = t;
      continue;
    }
    if (current) out.push_back(*current);
    current = SeqnoTimeRange{.seqnos = g.range, .time_estimate = {t, t}};
  }
  if (current) out.push_back(*current);
  return out;
}

// Sorts both sides by id in place, which is why neither is const; a caller that needs the record
// order must pass copies. Differing sizes return before the sorts, and the size check is also what
// lets the loops index both lists with one counter.
bool OpenScopesCollections::Equal(OpenScopesCollections& other) {
  if (scopes.size() != other.scopes.size() || collections.size() != other.collections.size()) return false;
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(scopes.begin(), scopes.end(), by_id);
  std::sort(other.scopes.begin(), other.scopes.end(), by_id);
  for (std::size_t i = 0; i < scopes.size(); ++i)
    if (scopes[i].id != other.scopes[i].id || scopes[i].name != other.scopes[i].name) return false;
  std::sort(collections.begin(), collections.end(), by_id);
  std::sort(other.collections.begin(), other.collections.end(), by_id);
  for (std::size_t i = 0; i < collections.size(); ++i)
    if (!collections[i].Equal(other.collections[i])) return false;
  return true;
}

base::Result<SeqnoRangeEstimate> Metadata::EstimateSeqnoRangeAndManifest(uint64_t start, uint64_t cas) const {
  if (generations.empty()) return std::unexpected(base::Error::New("no generations"));
  // Finds the first generation that ends at or after start. It may begin beyond start, so Contains
  // is checked as well: with 1-100 and 205-300, start 150 finds the second one and is refused.
  const auto first = std::find_if(generations.begin(), generations.end(),
                                  [&](const Generation& g) { return g.range.end >= start; });
  if (first == generations.end() || !first->range.Contains(start))
    return std::unexpected(base::Errorf("start seqno {} is not in generations", start));
  // The generations' MaxCAS values rise, so the first that reaches cas is found by halving.
  auto end = std::partition_point(first, generations.end(), [&](const Generation& g) { return g.max_cas < cas; });
  // When no generation reaches cas, the last one stands in, so that the gap check below still
  // covers the rest of the record; the CAS error follows only after it. Stepping back is valid
  // because first itself lies before the end of the list.
  if (end == generations.end()) --end;

  const SeqnoRange range{start, end->range.end};
  for (const SeqnoRange& gap : gaps) {
    // Gaps that end before start do not matter. The first one that does not is the last one looked
    // at, so the list has to be in ascending order for a later gap to be found.
    if (gap.end < start) continue;
    if (gap.start <= range.end) return std::unexpected(base::Error::From(ErrGapInRange{gap, range}));
    break;
  }
  if (end->max_cas < cas) return std::unexpected(ErrNoGenerationHasGreaterCAS);
  // Without an earlier generation there is no recorded state to start from, so the range is
  // returned without a manifest.
  if (end == generations.begin()) return SeqnoRangeEstimate{.range = range, .manifest = std::nullopt};

  // May lie wholly before start. With generations 1-100 (CAS 10) and 101-200 (CAS 20), start 150
  // and cas 15 end in the second, and the state comes from the first.
  const Generation& penultimate = *(end - 1);
  // Checks the index stored in the record before using it. The pointer refers into
  // generation_manifests, which this const method leaves unchanged.
  auto state = [&](const Generation& g) -> base::Result<const GenerationManifestMetadata*> {
    if (g.manifest_meta_id >= generation_manifests.size())
      return std::unexpected(base::Errorf("generation {} names collection state {} of {}", g.id, g.manifest_meta_id,
                                          generation_manifests.size()));
    return &generation_manifests[g.manifest_meta_id];
  };
  base::Result<const GenerationManifestMetadata*> known = state(penultimate);
  if (!known) return std::unexpected(known.error());
  base::Result<const GenerationManifestMetadata*> last = state(*end);
  if (!last) return std::unexpected(last.error());

  EstimatedManifest m;
  m.scopes = (*known)->scopes.Items();
  m.collections = (*known)->open_collections.Items();
  m.uid = (*known)->manifest_uid;
  // The state is the one known at the end of the generation before the target, so it is dated with
  // that generation's last seqno.
  m.seqno = penultimate.range.end;
  // Equal sorts, so compare copies and hand out the lists in record order.
  OpenScopesCollections mine{m.scopes, m.collections};
  OpenScopesCollections at_end{(*last)->scopes.Items(), (*last)->open_collections.Items()};
  // Exact means that the generation holding the target ends with the state it began with. The uid
  // is compared first, so differing uids skip the sorting.
  m.exact = (*last)->manifest_uid == m.uid && mine.Equal(at_end);
  return SeqnoRangeEstimate{.range = range, .manifest = std::move(m)};
}

// Zero does not mean the same point: node, UUID and times are not compared. TraceHistory therefore
// uses a stable sort, which keeps such points in the order given.
int VBucketBranchPoint::Cmp(const VBucketBranchPoint& other) const {
  if (range.start != other.range.start) return range.start < other.range.start ? -1 : 1;
  if (range.end != other.range.end) return range.end < other.range.end ? -1 : 1;
  if (type == BranchTypeFailover && other.type != BranchTypeFailover) return -1;
  if (other.type == BranchTypeFailover && type != BranchTypeFailover) return 1;
  return 0;
}

// Judges the first range of each node record by the failover table, then adds one takeover point
// per later range. Points gathered before an error are dropped with it.
base::Result<std::vector<VBucketBranchPoint>> FindBranchPoints(const base::Context& ctx, const Dest& dest,
                                                               uint16_t vbid) {
  base::Result<std::vector<uint64_t>> uuids = dest.GetVBucketUUIDs(ctx, vbid);
  if (!uuids) return std::unexpected(base::Errorf("could not get vBucket UUIDs: {}", uuids.error()));

  std::vector<VBucketBranchPoint> points;
  for (uint64_t u : *uuids) {
    base::Result<NodeMetadatas> nodes = dest.GetVBucketUUIDMetadata(ctx, vbid, u);
    if (!nodes) return std::unexpected(base::Errorf("could not get node metadatas: {}", nodes.error()));

    for (const auto& [n, m] : *nodes) {
      // Records come from staged input; a damaged one is reported, not asserted on.
      if (m.failover_table.empty())
        return std::unexpected(base::Errorf("no failover table in {}/{}/{}", vbid, u, n));
      const uint64_t fs = m.failover_table[0].seqno;
      const SeqnoTimeRanges ranges = m.Ranges();
      if (ranges.empty()) return std::unexpected(base::Errorf("no ranges in {}/{}/{}", vbid, u, n));
      const SeqnoTimeRange& r = ranges[0];

      if (m.failover_table.size() > 1) {
        // Has to come before fs - 1 is formed below, which would wrap round to the largest
        // uint64_t at 0.
        if (fs == 0)
          return std::unexpected(
              base::Errorf("failover table in {}/{}/{} starts at seqno 0 but has older entries", vbid, u, n));
        base::Result<NodeMetadatas> previous = dest.GetVBucketUUIDMetadata(ctx, vbid, m.failover_table[1].uuid);
        if (!previous) return std::unexpected(base::Errorf("could not get metadata for previous uuid: {}", previous.error()));
        // The same node held the previous UUID up to fs - 1: it restarted while active.
        if (auto same = previous->find(n);
            same != previous->end() && same->second.Ranges().RangeContainingSeqno(fs - 1)) {
          // With the table {501, B}, {0, A}, this node's own A record must hold seqno 500. If it
          // stops at 400, the record is judged by the checks below instead.
          points.push_back(Point(n, u, BranchTypeActiveRestart, {fs, r.seqnos.end}, r, m));
          // Skips the loop over the later ranges too, so a restart record gives exactly one point.
          continue;
        }
      }
      // The point starts at fs, not at the range's start, so seqnos before the newest entry are
      // left out. If the first range misses fs, as 1200-1700 does for 501, the data began
      // elsewhere and the whole range is a takeover.
      if (r.seqnos.Contains(fs))
        points.push_back(Point(n, u, fs != 0 ? BranchTypeFailover : BranchTypeStart, {fs, r.seqnos.end}, r, m));
      else
        points.push_back(Point(n, u, BranchTypeTakeover, r.seqnos, r, m));

      for (std::size_t i = 1; i < ranges.size(); ++i) {
        // Never empty, since Ranges would have merged ranges that touch: 501-900 and 1000-1500
        // leave 901-999. A recorded gap in it fails the call; otherwise the next range counts as
        // taken over.
        const SeqnoRange hole{ranges[i - 1].seqnos.end + 1, ranges[i].seqnos.start - 1};
        if (std::optional<SeqnoRange> gap = m.gaps.RangeIntersecting(hole))
          return std::unexpected(base::Error::From(ErrGapInRange{*gap, hole}));
        points.push_back(Point(n, u, BranchTypeTakeover, ranges[i].seqnos, ranges[i], m));
      }
    }
  }
  return points;
}

// Relies on the sort for a single pass: a parent comes before its children, so the latest map
// already knows it when they are reached.
std::vector<History> TraceHistory(std::vector<VBucketBranchPoint>& points) {
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.Cmp(b) < 0; });

  const std::size_t n = points.size();
  std::map<uint64_t, std::size_t> latest;  // vBucket UUID -> latest point carrying it
  std::vector<std::optional<std::size_t>> parent(n);
  // Set for points that cannot end a path, because another point continues them or they lie inside
  // one. What stays unmarked is a leaf.
  std::vector<bool> marked(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const VBucketBranchPoint& point = points[i];
    const uint64_t u = Carried(point);
    std::size_t p;
    // A point of the same UUID is preferred as parent over one of the previous UUID. Only the
    // second table entry is tried after that; if it is unknown as well, the point becomes a root.
    if (auto own = latest.find(u); own != latest.end()) {
      p = own->second;
    } else if (point.failover_table.size() <= 1 || !latest.contains(point.failover_table[1].uuid)) {
      latest[u] = i;  // a root
      continue;
    } else {
      p = latest[point.failover_table[1].uuid];
    }
    // The sort already gives p a start no later than this one, so comparing the ends is enough.
    // latest stays at p, and later points attach there instead of to the enclosed one.
    if (Carried(points[p]) == u && point.range.end < points[p].range.end) {
      marked[i] = true;  // lies inside p
      continue;
    }
    parent[i] = p;
    // One point may get several children, for instance when two UUIDs both branch off the same
    // previous one. The path selection below settles which branch is kept.
    marked[p] = true;
    latest[u] = i;
  }

  struct Path {
    std::vector<std::size_t> points;  // leaf first
    std::size_t failovers = 0;
  };
  std::map<std::size_t, Path> kept;  // by root
  for (std::size_t leaf = 0; leaf < n; ++leaf) {
    if (marked[leaf]) continue;
    Path path;
    // Ends because a parent's index is always smaller than its child's.
    for (std::optional<std::size_t> at = leaf; at; at = parent[*at]) {
      path.points.push_back(*at);
      if (points[*at].type == BranchTypeFailover) ++path.failovers;
    }
    // The path is passed as an lvalue and so stays intact for the comparison below when the root
    // is already present.
    auto [it, fresh] = kept.try_emplace(path.points.back(), path);
    if (fresh) continue;
    const Path& old = it->second;
    // More failovers win, then the later end: one failover ending at 150 beats none ending at 200.
    // On a full tie the leaf met first stays.
    if (path.failovers > old.failovers ||
        (path.failovers == old.failovers && points[leaf].range.end > points[old.points.front()].range.end))
      it->second = std::move(path);
  }

  std::vector<History> out;
  // The map runs by root index, so histories come out in the sorted order of their roots.
  for (const auto& [root, path] : kept) {
    History h;
    for (auto it = path.points.rbegin(); it != path.points.rend(); ++it) {
      const VBucketBranchPoint& p = points[*it];
      h.points.push_back({.uuid = p.uuid, .node = p.node, .range = p.range});
    }
    // Links may overlap, and each seqno should be served once: 0-100 followed by 90-200 becomes
    // 0-89 and 90-200. Where there is a hole instead, min leaves the end alone.
    for (std::size_t i = 0; i + 1 < h.points.size(); ++i)
      h.points[i].range.end = std::min(h.points[i].range.end, h.points[i + 1].range.start - 1);
    h.time_range = {points[root].time_estimate.start, points[path.points.front()].time_estimate.end};
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<History> ChooseHistory(const base::slog::Logger& logger, const base::Time& target,
                                    std::vector<VBucketBranchPoint>& points) {
  // A non-empty list yields at least one history, which the uses of histories[0] below depend on.
  if (points.empty()) return std::unexpected(base::Error::New("no branch points to choose a history from"));
  std::vector<History> histories = TraceHistory(points);
  if (histories.size() == 1) return std::move(histories[0]);
  logger.Info("more than one history to pick from", "histories", histories);

  const History* candidate = nullptr;
  // Does not stop at the first match, so that a second history covering the target is noticed and
  // refused instead of being passed over.
  for (const History& h : histories) {
    if (!h.time_range.Contains(target)) continue;
    if (candidate) {
      logger.Error("found two histories that cover the restore target", "first", *candidate, "second", h);
      return std::unexpected(base::Error::New("overlapping histories for target time"));
    }
    candidate = &h;
  }
  if (candidate) return *candidate;

  const History* latest = &histories[0];
  for (const History& h : histories)
    if (h.time_range.end > latest->time_range.end) latest = &h;
  if (latest->time_range.end < target) {
    logger.Warn(
        "no history contained the target time but the target time is greater than any history, so picking the most "
        "recent one");
    return *latest;
  }
  // The latest ends at or after the target without containing it, so it starts after it: there
  // is always one that starts after the target.
  const History fallback = *latest;
  // Moves the histories about, after which latest may point at a different one; that is why its
  // value was copied beforehand.
  std::stable_sort(histories.begin(), histories.end(),
                   [](const History& a, const History& b) { return a.time_range.start < b.time_range.start; });
  for (History& h : histories) {
    // In start order the first hit is the closest one after the target: with starts at 10 and 30,
    // target 25 gets the one at 30.
    if (h.time_range.start > target) {
      logger.Warn("no history contained the target time so picking the one after the target time");
      return std::move(h);
    }
  }
  return fallback;
}

}  // namespace backup::continuous::destinations
