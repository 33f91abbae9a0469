/*
 * Counts what a transfer receives, skips and fails, and turns the counts into text reports and
 * JSON. Events enter at a BucketStats, which finds the vBucket's record and forwards to it; the
 * counts live in those records, and bucket and cluster totals are summed afresh when asked for.
 * The records also move the vBucket's snapshots, failover log and high seqno forward, and
 * UpdateLPS hands a copy of that range to a persist hook. ClusterStats keeps the buckets by source
 * name under a reader-writer lock. Building a text report is not a pure read: it sets the finish
 * time if there is none yet.
 */
#include "backup/internal/value/stats.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/value/tab_writer.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "plumelog/plumelog.h"
#include "toolshed/environment/variable/variable.h"
#include "toolshed/strings/format/format.h"

namespace backup::value {

namespace {

using toolshed::strings::format::Bytes;

// Called once per BucketStats constructed, so the bucket's vBucket records share one value and a
// later change of the variable does not reach them.
base::Duration ResumeGranularity(const std::string& bucket) {
  if (std::optional<base::Duration> d = toolshed::environment::variable::GetDuration("OV_RESUME_GRANULARITY")) {
    plumelog::Log("(Value) ({}) Resume granularity changed to: {}", bucket, base::FormatDuration(*d));
    return *d;
  }
  return DefaultResumeGranularity;
}

// Replaces an empty clock with SystemNow, so the clock_ members set through it can be called
// without a check.
Clock OrSystem(Clock clock) { return clock ? std::move(clock) : Clock(SystemNow); }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  // Blank text has to return here: first would be npos, and substr throws for a start past the
  // end.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// RFC 1123 with a numeric zone, in local time.
std::string ReportTime(int64_t unix_nanos) {
  // The layout is Go's reference time; its numbers stand for fields and are not a fixed date.
  return base::Time::UnixNano(unix_nanos).Format("Mon, 02 Jan 2006 15:04:05 -0700");
}

// Bytes per whole second when the transfer took more than a second, else the total.
uint64_t Rate(uint64_t total, base::Duration d) {
  // Truncates to whole seconds: 300 bytes in 2.9 s give 300 / 2 = 150 per second. The test for
  // more than one second keeps the divisor at 1 or above, and a zero or negative duration falls to
  // the plain total.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return d > base::kSecond ? total / static_cast<uint64_t>(seconds) : total;
}

// The sums over a bucket's vBucket records that its JSON form and reports show.
struct Totals {
  uint64_t vbuckets_complete = 0;
  uint64_t bytes_received = 0, bytes_errored = 0, bytes_skipped = 0;
  uint64_t snapshot_markers_received = 0, snapshot_markers_errored = 0;
  uint64_t failover_logs_received = 0, failover_logs_errored = 0;
  uint64_t mutations_received = 0, mutations_skipped = 0, mutations_errored = 0;
  uint64_t deletions_received = 0, deletions_skipped = 0, deletions_errored = 0;
  uint64_t expirations_received = 0, expirations_skipped = 0, expirations_errored = 0;
  bool errored = false;

  // Loads the cells one by one without a lock. Received() adds the bytes before the item count, so
  // a sum taken during a transfer can hold a document's bytes but not yet its count.
  void Add(const VBucketStats& vb) {
    // The record's complete is a flag, so this adds 1 for a finished vBucket and 0 otherwise.
    vbuckets_complete += vb.complete.Load();
    bytes_received += vb.bytes_received.Load();
    bytes_errored += vb.bytes_errored.Load();
    bytes_skipped += vb.bytes_skipped.Load();
    snapshot_markers_received += vb.snapshot_markers_received.Load();
    snapshot_markers_errored += vb.snapshot_markers_errored.Load();
    failover_logs_received += vb.failover_logs_received.Load();
    failover_logs_errored += vb.failover_logs_errored.Load();
    mutations_received += vb.mutations_received.Load();
    mutations_skipped += vb.mutations_skipped.Load();
    mutations_errored += vb.mutations_errored.Load();
    deletions_received += vb.deletions_received.Load();
    deletions_skipped += vb.deletions_skipped.Load();
    deletions_errored += vb.deletions_errored.Load();
    expirations_received += vb.expirations_received.Load();
    expirations_skipped += vb.expirations_skipped.Load();
    expirations_errored += vb.expirations_errored.Load();
    errored = errored || vb.errored.Load();
  }
  // Failed and skipped bytes count as transferred, so totals and rates built on this cover more
  // than what was stored.
  uint64_t Bytes() const { return bytes_received + bytes_errored + bytes_skipped; }
};

Totals Sum(const BucketStats& b) {
  Totals t;
  // vBuckets without a record are passed over. The counter has 16 bits, so MaxVBuckets must stay
  // at or below 65535 or the loop would not end.
  for (uint16_t vb = 0; vb < MaxVBuckets; ++vb)
    if (const VBucketStats* s = b.VBucket(vb)) t.Add(*s);
  return t;
}

}  // namespace

// Nanoseconds since the Unix epoch. An injected clock must use the same unit, since differences
// between readings become durations and reports format them as Unix nanoseconds.
int64_t SystemNow() { return base::Time::Now().UnixNano(); }

// --- VBucketStats ---------------------------------------------------------------------------

struct VBucketStats::KindCounters {
  // References into the record that Counters() was called on, so adding through them changes that
  // record; the struct must not outlive it.
  RelaxedCell<uint64_t>& received;
  RelaxedCell<uint64_t>& skipped;
  RelaxedCell<uint64_t>& errored;
  // Fixed bytes per document of this kind, added to the document's own size.
  uint64_t overhead;
};

VBucketStats::VBucketStats(std::string source_name, std::string sink_name, uint16_t vb, EventHooks event_hooks,
                           std::shared_ptr<DataRange> range, base::Duration granularity, Clock clock)
    : source(std::move(source_name)),
      sink(std::move(sink_name)),
      vbid(vb),
      hooks(std::move(event_hooks)),
      data_range(std::move(range)),
      granularity_(granularity),
      clock_(OrSystem(std::move(clock))) {}

base::Error VBucketStats::ValidSnapshotMarker(const Snapshot& s) const {
  const Snapshots& snapshots = Current().snapshots;
  // With no marker yet, last is 0 -> 0 and every marker passes, because s.start >= 0 holds.
  const Snapshot last = snapshots.empty() ? Snapshot{} : snapshots.back();
  // Three ways to follow on. After 10 -> 20: 15 -> 20 passes with a new start and the same end; 20
  // -> 30 and 25 -> 30 pass by starting at or after the old end; 10 -> 25 and 0 -> 25 pass by
  // extending the old window or restarting from 0. 12 -> 25 and 10 -> 18 are refused.
  const bool valid = (s.start != last.start && s.end == last.end) || s.start >= last.end ||
                     ((s.start == 0 || s.start == last.start) && s.end >= last.end);
  if (!valid)
    return base::Errorf("snapshot marker for vBucket {} isn't valid {} -> {}", vbid, base::PlusV(last), base::PlusV(s));
  // A changed start is worth a debug line only; the marker is still accepted.
  if (s.start != last.start)
    plumelog::Debugf("({}) (vb {}) Snapshot marker is not a continuation {} -> {}", source, vbid, base::PlusV(last),
                     base::PlusV(s));
  return {};
}

// Checks against the latest recorded marker, both ends included: after 10 -> 20, seqnos 10 and 20
// pass and 21 fails. The marker must therefore be recorded with SnapshotMarkerReceived() before
// its documents are checked; with none recorded, only 0 passes.
base::Error VBucketStats::ValidSeqNo(uint64_t seq_no) const {
  const Snapshots& snapshots = Current().snapshots;
  const Snapshot last = snapshots.empty() ? Snapshot{} : snapshots.back();
  if (last.start <= seq_no && seq_no <= last.end) return {};
  return base::Errorf("invalid sequence number {} for vBucket {} snapshot is {}", seq_no, vbid, base::PlusV(last));
}

// A failed marker is counted but not stored, so later checks still compare with the last good one.
void VBucketStats::SnapshotMarkerReceived(const Snapshot& s, bool success) {
  // The presence of purge decides the size, not its value: a purge of 0 still counts as the v2_2
  // form.
  const uint64_t bytes = s.purge ? SnapshotMarkerv2_2Bytes : SnapshotMarkerBytes;
  if (success) {
    bytes_received.Add(bytes);
    snapshot_markers_received.Add(1);
    Current().snapshots.push_back(s);
  } else {
    errored.Store(true);
    bytes_errored.Add(bytes);
    snapshot_markers_errored.Add(1);
  }
}

void VBucketStats::FailoverLogReceived(const FailoverLog& log, bool success) {
  // Grows with the log: three entries count as FailoverLogBytes + 3 * FailoverLogEntryBytes,
  // whether the log succeeded or failed.
  const uint64_t bytes = FailoverLogBytes + FailoverLogEntryBytes * log.size();
  if (success) {
    bytes_received.Add(bytes);
    failover_logs_received.Add(1);
    // The new log replaces the old one whole; entries are not merged.
    Current().failover_log = log;
  } else {
    errored.Store(true);
    bytes_errored.Add(bytes);
    failover_logs_errored.Add(1);
  }
}

VBucketStats::KindCounters VBucketStats::Counters(Kind kind) {
  switch (kind) {
    case kMutation:
      return {mutations_received, mutations_skipped, mutations_errored, MutationBytes};
    case kDeletion:
      return {deletions_received, deletions_skipped, deletions_errored, DeletionBytes};
    case kExpiration:
      // Leaves the switch for the return below it, so that the function ends in a return whatever
      // value kind holds.
      break;
  }
  return {expirations_received, expirations_skipped, expirations_errored, ExpirationBytes};
}

// Shared by the three kinds. A failed document adds to the errored counts and sets the errored
// flag, which nothing here clears, and it leaves the high seqno where it was.
void VBucketStats::Received(Kind kind, const Document& doc, bool success) {
  const KindCounters c = Counters(kind);
  const uint64_t bytes = doc.Size() + c.overhead;
  if (success) {
    bytes_received.Add(bytes);
    c.received.Add(1);
    Current().high_seq_no = doc.seq_no;
  } else {
    errored.Store(true);
    bytes_errored.Add(bytes);
    c.errored.Add(1);
  }
}

// Only counts. The high seqno is left to the callers, because ChecksumFailed() also comes through
// here and does not move it.
void VBucketStats::Skipped(Kind kind, const Document& doc) {
  const KindCounters c = Counters(kind);
  bytes_skipped.Add(doc.Size() + c.overhead);
  c.skipped.Add(1);
}

void VBucketStats::MutationReceived(const Document& doc, bool success) { Received(kMutation, doc, success); }
void VBucketStats::DeletionReceived(const Document& doc, bool success) { Received(kDeletion, doc, success); }
void VBucketStats::ExpirationReceived(const Document& doc, bool success) { Received(kExpiration, doc, success); }

// Skipping a document moves the high seqno just as receiving one does; the deletion and expiration
// forms below work the same way.
void VBucketStats::MutationSkipped(const Document& doc) {
  Skipped(kMutation, doc);
  Current().high_seq_no = doc.seq_no;
}
void VBucketStats::DeletionSkipped(const Document& doc) {
  Skipped(kDeletion, doc);
  Current().high_seq_no = doc.seq_no;
}
void VBucketStats::ExpirationSkipped(const Document& doc) {
  Skipped(kExpiration, doc);
  Current().high_seq_no = doc.seq_no;
}

// Counts the document as skipped, not errored, yet sets the errored flag. A report can thus say
// Failed while its Errored columns show 0.
void VBucketStats::ChecksumFailed(const Document& doc) {
  errored.Store(true);
  switch (doc.type) {
    case DocumentTypeMutation:
      return Skipped(kMutation, doc);
    case DocumentTypeDeletion:
      return Skipped(kDeletion, doc);
    case DocumentTypeExpiration:
      return Skipped(kExpiration, doc);
  }
}

// Saves the range when forced, when seq_no reaches the end of the latest snapshot, or when seq_no
// differs from the last saved one and more than the granularity has passed. With a latest marker
// of 10 -> 20, seqno 20 is saved at once, while 15 waits for the interval. A seq_no of 0 is saved
// only when forced.
base::Error VBucketStats::UpdateLPS(uint64_t seq_no, bool force) {
  bool due = force || (seq_no != 0 && seq_no == Current().snapshots.End());
  if (!due && seq_no != 0 && seq_no != persisted_.seq_no)
    due = base::Duration(clock_() - persisted_.time) > granularity_;
  // Having no hook counts as success, even for a forced call.
  if (!due || !hooks.persist_vb_data_range) return {};

  DataRange copy = data_range->Copy();
  // The seqno goes into the copy handed to the hook. A forced call with 0 saves the high seqno
  // that the range already holds.
  if (seq_no != 0) copy.sink->current->high_seq_no = seq_no;
  if (base::Error err = hooks.persist_vb_data_range(vbid, copy)) return err;
  // Reached only when the hook succeeded, so after a failure the interval keeps running from the
  // last good save. The clock is read again, so time spent in the hook does not count towards the
  // next interval.
  persisted_ = {seq_no, clock_()};
  return {};
}

base::Error VBucketStats::MarkComplete() {
  // Exchange tests and sets in one step, so of two callers at the same moment one gets the error.
  if (complete.Exchange(true))
    return base::Errorf("vBucket {} for bucket '{}' is already marked as completed", vbid, source);
  return {};
}

// --- BucketStats ----------------------------------------------------------------------------

BucketStats::BucketStats(std::string source_name, std::string sink_name, BucketStatsOptions options)
    : source(std::move(source_name)),
      sink(std::move(sink_name)),
      total_vbuckets(options.data_ranges.NumTransferring()),
      clock_(OrSystem(std::move(options.clock))) {
  const base::Duration granularity = ResumeGranularity(this->source);
  // total_vbuckets keeps the 0 that was read before the swap, so the dummy ranges do not show as a
  // vBucket total and the JSON leaves the key out.
  if (total_vbuckets == 0) options.data_ranges = NewDummyDataRanges();
  started_at.Store(Now());
  (void)options.data_ranges.ForEach([&](uint16_t vb, const DataRanges::Entry& range) {
    // A range read back from a file may lack sink states that the per-document path moves.
    if (!range->sink) range->sink = std::make_shared<SinkDataRange>(NewSinkDataRange());
    CompleteSinkDataRange(*range->sink);
    vbuckets_[vb] =
        std::make_unique<VBucketStats>(this->source, this->sink, vb, options.hooks, range, granularity, clock_);
    return base::Error();
  });
}

std::shared_ptr<BucketStats> NewBucketStats(std::string source, std::string sink, BucketStatsOptions options) {
  return std::make_shared<BucketStats>(std::move(source), std::move(sink), std::move(options));
}

namespace {

// The error for a vBucket that has no record. Methods that return an error report it this way; the
// void event methods drop the event without counting it.
base::Error NoRecord(uint16_t vb, const std::string& bucket) {
  return base::Errorf("vBucket {} of bucket '{}': {}", vb, bucket, ErrNoVBucketStats);
}

}  // namespace

base::Error BucketStats::ValidSnapshotMarker(uint16_t vb, const Snapshot& s) const {
  const VBucketStats* v = VBucket(vb);
  return v ? v->ValidSnapshotMarker(s) : NoRecord(vb, source);
}

void BucketStats::SnapshotMarkerReceived(uint16_t vb, const Snapshot& s, bool success) {
  if (VBucketStats* v = VBucket(vb)) v->SnapshotMarkerReceived(s, success);
}

void BucketStats::FailoverLogReceived(uint16_t vb, const FailoverLog& log, bool success) {
  if (VBucketStats* v = VBucket(vb)) v->FailoverLogReceived(log, success);
}

base::Error BucketStats::ValidSeqNo(uint16_t vb, uint64_t seq_no) const {
  const VBucketStats* v = VBucket(vb);
  return v ? v->ValidSeqNo(seq_no) : NoRecord(vb, source);
}

base::Error BucketStats::UpdateLPS(uint16_t vb, uint64_t seq_no, bool force) {
  VBucketStats* v = VBucket(vb);
  return v ? v->UpdateLPS(seq_no, force) : NoRecord(vb, source);
}

void BucketStats::DocumentReceived(uint16_t vb, const Document& doc, bool success) {
  VBucketStats* v = VBucket(vb);
  if (!v) return;
  // The type picks the counters; a value outside these three would be counted nowhere.
  switch (doc.type) {
    case DocumentTypeMutation:
      return v->MutationReceived(doc, success);
    case DocumentTypeDeletion:
      return v->DeletionReceived(doc, success);
    case DocumentTypeExpiration:
      return v->ExpirationReceived(doc, success);
  }
}

void BucketStats::DocumentSkipped(uint16_t vb, const Document& doc) {
  VBucketStats* v = VBucket(vb);
  if (!v) return;
  switch (doc.type) {
    case DocumentTypeMutation:
      return v->MutationSkipped(doc);
    case DocumentTypeDeletion:
      return v->DeletionSkipped(doc);
    case DocumentTypeExpiration:
      return v->ExpirationSkipped(doc);
  }
}

void BucketStats::ChecksumFailed(uint16_t vb, const Document& doc) {
  if (VBucketStats* v = VBucket(vb)) v->ChecksumFailed(doc);
}

// Stops at the first failure and does not undo earlier marks. The list {3, 4, 3} marks 3 and 4 and
// then fails on the repeated 3, so repeating a partly applied call fails too.
base::Error BucketStats::CompleteVBuckets(const std::vector<uint16_t>& vbs) {
  for (uint16_t vb : vbs) {
    VBucketStats* v = VBucket(vb);
    if (!v) return NoRecord(vb, source);
    if (base::Error err = v->MarkComplete()) return err;
  }
  return {};
}

uint64_t BucketStats::GetTotalBytesTransferred() const { return Sum(*this).Bytes(); }

// Counts documents only. Snapshot markers and failover logs are not items, though their bytes are
// part of GetTotalBytesTransferred().
uint64_t BucketStats::GetTotalItemsTransferred() const {
  const Totals t = Sum(*this);
  return t.mutations_received + t.mutations_skipped + t.mutations_errored + t.deletions_received +
         t.deletions_skipped + t.deletions_errored + t.expirations_received + t.expirations_skipped +
         t.expirations_errored;
}

// Returns at the first errored record instead of summing them all.
bool BucketStats::GetErrored() const {
  for (const auto& v : vbuckets_)
    if (v && v->errored.Load()) return true;
  return false;
}

uint64_t BucketStats::GetVBucketsComplete() const { return Sum(*this).vbuckets_complete; }

uint64_t BucketStats::AggregateUint64(const std::function<uint64_t(const VBucketStats&)>& fn) const {
  uint64_t sum = 0;
  for (const auto& v : vbuckets_)
    if (v) sum += fn(*v);
  return sum;
}

base::Error BucketStats::MarkComplete() {
  if (complete.Exchange(true)) return base::Errorf("bucket '{}' is already marked as completed", source);
  // Overwrites a time that an earlier String() may have filled in. A second MarkComplete() returns
  // above and keeps the first one's time.
  finished_at.Store(Now());
  return {};
}

std::string BucketStats::WarningsString() {
  std::string out;
  for (const std::string& w : warnings.Drain()) out += fmt::format("Warning in bucket {}: {}\n", base::Quote(source), w);
  return out;
}

namespace {

// Two lines of a table of one document type's counts.
std::pair<std::string, std::string> CountsTable(uint64_t received, uint64_t errored, uint64_t skipped) {
  const std::string table =
      detail::FormatTabs(fmt::format("Received\t Errored\t Skipped\n{}\t {}\t {}", received, errored, skipped));
  // Heading and numbers are split because String() places them in different rows of its own table.
  // Without the npos check, nl + 1 would wrap to 0 and return the whole text again as the second
  // line.
  const std::size_t nl = table.find('\n');
  return {table.substr(0, nl), nl == std::string::npos ? std::string() : table.substr(nl + 1)};
}

}  // namespace

std::string BucketStats::String() {
  const Totals t = Sum(*this);
  int64_t finished = finished_at.Load();
  // Decided before the finish time is filled in below, so a report on a bucket still running says
  // Failed.
  const bool failed = finished == 0 || t.errored || !complete.Load();
  // Sets the finish time if there is none. If another thread set it first, the swap fails and the
  // stored time is used, so reports agree on it and a repeated report does not show a growing
  // duration.
  if (finished == 0 && !finished_at.CompareAndSwap(0, finished = Now())) finished = finished_at.Load();
  const int64_t started = started_at.Load();
  const base::Duration d(finished - started);
  const uint64_t total = t.Bytes();

  std::string out = "| Bucket\n| ------\n";
  const bool same = source == sink;
  const std::string header_names = same ? "Name\t" : "Source\t Sink\t";
  // Needs as many tabs as header_names, one for a single name and two for a pair, or the values
  // would shift against their headings.
  const std::string row_names = same ? source + "\t" : source + "\t " + sink + "\t";
  out += detail::FormatTabs(
      fmt::format("| {} Status\t Transferred\t Avg Transfer Rate\t Started At\t Finished At\t Duration\t\n", header_names) +
      fmt::format("| {} {}\t {}\t {}/s\t {}\t {}\t {}\t\n", row_names, failed ? "Failed" : "Succeeded", Bytes(total),
                  Bytes(Rate(total, d)), ReportTime(started), ReportTime(finished),
                  toolshed::strings::format::Duration(d)));
  out += "|\n";

  // CountsTable takes errored before skipped, the reverse of the field order in Totals; since all
  // are uint64_t, a swap would compile unnoticed.
  const auto [m1, m2] = CountsTable(t.mutations_received, t.mutations_errored, t.mutations_skipped);
  const auto [d1, d2] = CountsTable(t.deletions_received, t.deletions_errored, t.deletions_skipped);
  const auto [e1, e2] = CountsTable(t.expirations_received, t.expirations_errored, t.expirations_skipped);
  // Each type fills one column: its Received/Errored/Skipped line in the first row under the rule,
  // its numbers in the next.
  const std::string counts = detail::FormatTabs(
      "| Mutations\t Deletions\t Expirations\t\n| ---------\t ---------\t -----------\t\n" +
      fmt::format("| {}\t {}\t {}\t\n| {}\t {}\t {}\t\n", m1, d1, e1, m2, d2, e2));
  // Drops the closing newline, so the caller sets the spacing after a report.
  out += TrimSpace(counts);
  return out;
}

// Unlike String(), this sets no finish time: an unfinished bucket simply has no finished_at key.
void BucketStats::MarshalJSON(base::JsonWriter& w) const {
  const Totals t = Sum(*this);
  w.BeginObject();
  auto number = [&](std::string_view key, uint64_t v) {
    // Zero counts are left out, so a reader has to take a missing key as 0. The flags below are
    // likewise written only when true.
    if (v != 0) w.Key(key).Uint(v);
  };
  number("estimated_total_items", estimated_total_items.Load());
  number("total_items", total_items.Load());
  number("total_vbuckets", total_vbuckets);
  number("vbuckets_complete", t.vbuckets_complete);
  number("bytes_received", t.bytes_received);
  number("bytes_errored", t.bytes_errored);
  number("bytes_skipped", t.bytes_skipped);
  number("snapshot_markers_received", t.snapshot_markers_received);
  number("snapshot_markers_errored", t.snapshot_markers_errored);
  number("failover_logs_received", t.failover_logs_received);
  number("failover_logs_errored", t.failover_logs_errored);
  number("mutations_received", t.mutations_received);
  number("mutations_skipped", t.mutations_skipped);
  number("mutations_errored", t.mutations_errored);
  number("deletions_received", t.deletions_received);
  number("deletions_skipped", t.deletions_skipped);
  number("deletions_errored", t.deletions_errored);
  number("expirations_received", t.expirations_received);
  number("expirations_skipped", t.expirations_skipped);
  number("expirations_errored", t.expirations_errored);
  if (std::vector<std::string> copy = warnings.Copy(); !copy.empty()) base::MarshalTo(w.Key("warnings"), copy);
  if (int64_t v = started_at.Load(); v != 0) w.Key("started_at").Int(v);
  if (int64_t v = finished_at.Load(); v != 0) w.Key("finished_at").Int(v);
  if (complete.Load()) w.Key("complete").Bool(true);
  if (t.errored) w.Key("errored").Bool(true);
  w.EndObject();
}

// --- ClusterStats ---------------------------------------------------------------------------

ClusterStats::ClusterStats(Clock clock)
    : clock_(OrSystem(std::move(clock))), started_at_(clock_()), users_(UsersStats{}) {}

std::shared_ptr<ClusterStats> NewClusterStats(Clock clock) { return std::make_shared<ClusterStats>(std::move(clock)); }

int64_t ClusterStats::FinishedAt() const {
  std::shared_lock lock(lock_);
  return finished_at_;
}

std::optional<UsersStats> ClusterStats::Users() const {
  std::shared_lock lock(lock_);
  return users_;
}

// Returns a copy of the map, which the caller can walk while buckets are being added. The pointers
// are shared, so the counters seen through them are still live.
std::map<std::string, std::shared_ptr<BucketStats>> ClusterStats::Buckets() const {
  std::shared_lock lock(lock_);
  return buckets_;
}

// Keyed by source alone: a second call for the same source returns the existing bucket and ignores
// its sink and options.
std::shared_ptr<BucketStats> ClusterStats::AddBucket(const std::string& source, const std::string& sink,
                                                     BucketStatsOptions options) {
  std::unique_lock lock(lock_);
  std::shared_ptr<BucketStats>& slot = buckets_[source];
  if (!slot) {
    // Buckets take over the cluster's clock unless they bring their own, which keeps their start
    // times comparable when String() sorts by them.
    if (!options.clock) options.clock = clock_;
    slot = NewBucketStats(source, sink, std::move(options));
  }
  return slot;
}

base::Error ClusterStats::MarkComplete() {
  std::unique_lock lock(lock_);
  if (complete_) return base::Error::New("cluster is already marked as complete");
  complete_ = true;
  // Replaces a finish time that String() may already have filled in.
  finished_at_ = clock_();
  return {};
}

bool ClusterStats::GetComplete() const {
  std::shared_lock lock(lock_);
  // Needs both the cluster's own mark and that of each bucket; with no buckets the cluster's mark
  // decides alone.
  for (const auto& [name, b] : buckets_)
    if (!b->complete.Load()) return false;
  return complete_;
}

bool ClusterStats::GetErrored() const {
  std::shared_lock lock(lock_);
  return std::any_of(buckets_.begin(), buckets_.end(), [](const auto& kv) { return kv.second->GetErrored(); });
}

uint64_t ClusterStats::GetTotalBytesTransferred() const {
  std::shared_lock lock(lock_);
  uint64_t sum = 0;
  for (const auto& [name, b] : buckets_) sum += b->GetTotalBytesTransferred();
  return sum;
}

uint64_t ClusterStats::GetTotalItemsTransferred() const {
  std::shared_lock lock(lock_);
  uint64_t sum = 0;
  for (const auto& [name, b] : buckets_) sum += b->GetTotalItemsTransferred();
  return sum;
}

void ClusterStats::AddUsersStats(const std::optional<UsersStats>& users) {
  // No stats leaves the stored ones as they are; otherwise the new ones replace them and are not
  // added up.
  if (!users) return;
  std::unique_lock lock(lock_);
  users_ = users;
  // Skipped wins over overwritten: one skipped user and three overwritten groups give "skipped".
  const char* action = users->users_skipped > 0 || users->groups_skipped > 0           ? "skipped"
                       : users->users_overwritten > 0 || users->groups_overwritten > 0 ? "overwritten"
                                                                                       : nullptr;
  // The warning is given once per cluster. Later calls still replace the stats but add no second
  // warning, even if the action differs.
  if (action == nullptr || users_warning_printed_) return;
  users_warning_printed_ = true;
  warnings.Append(fmt::format(
      "Restore has {} some users and/or groups. Please check the logs for more information.", action));
}

std::string ClusterStats::WarningsString() {
  std::string out;
  for (const std::string& w : warnings.Drain()) out += fmt::format("Warning: {}\n", w);
  return out;
}

std::string ClusterStats::String() {
  // Exclusive although this is a report, because finished_at_ may be set below.
  std::unique_lock lock(lock_);
  // Like the bucket report, judged before the finish time is filled in, so an unfinished transfer
  // says Failed. One errored or incomplete bucket is enough to fail the whole.
  bool failed = finished_at_ == 0 || !complete_;
  uint64_t total = 0;
  std::vector<BucketStats*> buckets;
  for (const auto& [name, b] : buckets_) {
    const Totals t = Sum(*b);
    failed = failed || t.errored || !b->complete.Load();
    total += t.Bytes();
    // Raw pointers are enough here, since the map holds the buckets and stays locked. They are
    // added in name order, which the stable sort below relies on for ties.
    buckets.push_back(b.get());
  }
  if (finished_at_ == 0) finished_at_ = clock_();
  // Wall time from the cluster's start, so the average rate also covers any time in which no
  // bucket was moving data.
  const base::Duration d(finished_at_ - started_at_);

  std::string out = "| Transfer\n| --------\n";
  out += detail::FormatTabs("| Status\t Avg Transfer Rate\t Started At\t Finished At\t Duration\t\n" +
                            fmt::format("| {}\t {}/s\t {}\t {}\t {}\t\n", failed ? "Failed" : "Succeeded",
                                        Bytes(Rate(total, d)), ReportTime(started_at_), ReportTime(finished_at_),
                                        toolshed::strings::format::Duration(d)));
  if (!buckets.empty()) {
    // By name among buckets that started at the same instant.
    std::stable_sort(buckets.begin(), buckets.end(), [](const BucketStats* a, const BucketStats* b) {
      return a->started_at.Load() < b->started_at.Load();
    });
    std::string reports;
    // Each call also fills in that bucket's finish time if it has none.
    for (BucketStats* b : buckets) reports += b->String() + "\n\n";
    out += "\n";
    // Trims the blank lines left after the last report.
    out += TrimSpace(reports);
  }
  return std::string(TrimSpace(out));
}

// A shared lock is enough, since nothing is changed: a missing finish time is left out, not filled
// in.
void ClusterStats::MarshalJSON(base::JsonWriter& w) const {
  std::shared_lock lock(lock_);
  w.BeginObject();
  if (started_at_ != 0) w.Key("started_at").Int(started_at_);
  if (finished_at_ != 0) w.Key("finished_at").Int(finished_at_);
  if (!buckets_.empty()) {
    w.Key("buckets").BeginObject();
    // The bucket writes its own object as the value of the key just opened.
    for (const auto& [name, b] : buckets_) b->MarshalJSON(w.Key(name));
    w.EndObject();
  }
  if (users_) base::MarshalTo(w.Key("users"), *users_);
  if (std::vector<std::string> copy = warnings.Copy(); !copy.empty()) base::MarshalTo(w.Key("cluster_warnings"), copy);
  if (complete_) w.Key("complete").Bool(true);
  w.EndObject();
}

// --- Plan ------------------------------------------------------------------------------------

PlanStats AggregateOperationStats(const PlanOperation& op, PlanStats running) {
  // Adds one operation to the sums so far. running is passed by value, so the caller has to keep
  // the returned copy and pass it to the next call.
  const PlanStats s = op.Stats();
  running.total_operations += s.total_operations;
  running.completed_operations += s.completed_operations;
  running.kv_operations += s.kv_operations;
  running.completed_kv_operations += s.completed_kv_operations;
  // Takes the description of the first unfinished operation in call order: with operations at 3/3,
  // 1/4 and 0/2 done, the second one's is kept. If that description is empty, the next unfinished
  // operation supplies it.
  if (running.current_operation_description.empty() && s.completed_operations != s.total_operations)
    running.current_operation_description = s.current_operation_description;
  return running;
}

}  // namespace backup::value
