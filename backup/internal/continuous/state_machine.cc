/*
 * Works out where a vBucket's history stands in the backup location and then steps a machine
 * through the failover table from there. Creation looks up the table's UUIDs from newest to
 * oldest, and the first one with records fixes the starting state, entry and sequence number. From
 * then on the worker alternates between GetNextInstruction, which only reads that position, and
 * SetHighSeqno, which advances it and may move to a newer entry. A machine that starts waiting
 * needs Initial before SetHighSeqno. The index of the current entry only falls, and reaching entry
 * 0 by such a move means steady.
 */
#include "backup/internal/continuous/state_machine.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/assert/assert.h"
#include "base/context.h"
#include "base/slog.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous {

namespace slog = base::slog;

namespace {

// The highest sequence number the records hold: per node the end of its last generation, or of a
// gap recorded after it (a generation that held nothing of a range records only the gap).
uint64_t MetadataHighSeqno(const destinations::NodeMetadatas& records) {
  // Stays 0 when no node holds anything, so the first range to copy then starts at 1. Nodes ending
  // at 300 and 320 give 320; a generation up to 150 with a gap 151-199 gives 199.
  uint64_t high = 0;
  for (const auto& [node, m] : records) {
    // Only the last generation is read, which relies on the list being in ascending order. The
    // gaps are all scanned and need no order.
    if (!m.generations.empty()) high = std::max(high, m.generations.back().range.end);
    for (const destinations::SeqnoRange& gap : m.gaps) high = std::max(high, gap.end);
  }
  return high;
}

// The two kinds of absence stay apart because they lead to different starts: without the vBucket
// the machine waits from 0, while a missing UUID sets off the search through older ones.
enum class Lookup { kFound, kNoVBucket, kNotFound, kFailed };

// Any error not recognised as an absence becomes kFailed, so a read failure stops creation instead
// of passing for an empty backup location.
Lookup Classify(const base::Result<destinations::NodeMetadatas>& r) {
  if (r) return Lookup::kFound;
  if (base::As<destinations::ErrNoSuchVBucket>(r.error())) return Lookup::kNoVBucket;
  if (base::Is(r.error(), toolshed::fs::util::ErrNotExist)) return Lookup::kNotFound;
  return Lookup::kFailed;
}

}  // namespace

// The assertions below compare these names rather than the enum values, so two states must not
// share one.
std::string_view ToString(VBucketUUIDState state) {
  switch (state) {
    case VBucketUUIDState::kWaiting:
      return "waiting";
    case VBucketUUIDState::kSteady:
      return "steady";
    case VBucketUUIDState::kGapFill:
      return "gap-fill";
  }
  return "unknown";
}

base::Result<std::unique_ptr<VBucketUUIDStateMachine>> NewVBucketUUIDStateMachine(const base::Context& ctx,
                                                                                  uint16_t vbid, FailoverTable table,
                                                                                  const destinations::Dest& dest) {
  // Has to come before construction: the constructor calls front() on the table, which is
  // undefined for an empty vector.
  if (table.empty()) return std::unexpected(ErrEmptyFailoverTable);
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<VBucketUUIDStateMachine> m(new VBucketUUIDStateMachine(vbid, std::move(table)));
  // The parameter has been moved from; from here on the table is read through the machine.
  const FailoverTable& t = m->table_;

  base::Result<destinations::NodeMetadatas> current = dest.GetVBucketUUIDMetadata(ctx, vbid, m->uuid_);
  switch (Classify(current)) {
    case Lookup::kFound:
      // current_ keeps its initial 0, so new data is filed under the machine's own UUID.
      m->state_ = VBucketUUIDStateSteady;
      m->high_seqno_ = MetadataHighSeqno(*current);
      break;
    case Lookup::kNoVBucket:
      break;  // nothing of the vBucket is backed up: waiting from 0
    case Lookup::kFailed:
      return std::unexpected(base::Errorf("got error getting manifest: {}", current.error()));
    case Lookup::kNotFound: {
      // The vBucket is backed up but not this UUID: find the newest older UUID that is.
      m->state_ = VBucketUUIDStateGapFill;
      bool found = false;
      // Entry 0 was looked up above. The table is newest first, so the first hit is the newest
      // older UUID, and every entry before it is known to have no records.
      for (std::size_t i = 1; i < t.size() && !found; ++i) {
        base::Result<destinations::NodeMetadatas> older = dest.GetVBucketUUIDMetadata(ctx, vbid, t[i].uuid);
        const Lookup kind = Classify(older);
        if (kind == Lookup::kNotFound) continue;
        if (kind != Lookup::kFound) return std::unexpected(base::Errorf("could not get metadata: {}", older.error()));
        found = true;
        const uint64_t high = MetadataHighSeqno(*older);
        // With entries starting at 500, 200 and 0, records of the oldest up to 150 give 151 < 200,
        // so filling resumes at 151. Records up to 199 or 260 leave nothing below 200, and the
        // next newer entry takes over from 200.
        if (high + 1 < t[i - 1].seqno) {
          // Still short of where the next newer UUID began.
          m->current_ = i;
          m->high_seqno_ = high;
        } else {
          m->MoveTo(i - 1);
        }
        // Matters after MoveTo, which can land on an entry with an empty range. In the other
        // branch the loop condition is already false.
        m->StepOverFilled();
      }
      if (!found) {
        // A lone entry from 0 names no older history that could be missing, so the staged data is
        // copied from 1 instead of being dropped.
        if (t.size() == 1 && t[0].seqno == 0) {
          slog::Default().Info("only one entry in failover table starting at zero, so this is a flush", "vbid", vbid,
                               "uuid", t[0].uuid);
          m->state_ = VBucketUUIDStateSteady;
          m->high_seqno_ = 0;
        } else {
          slog::Default().Warn("vBucket exists in the backup destination but all UUIDs in failover table are empty",
                               "vbid", vbid, "uuid", t[0].uuid);
          // Undoes the gap-fill state set before the search. With a newest entry at 500 the high
          // becomes 499, so copying starts at 500 once Initial has been called.
          m->state_ = VBucketUUIDStateWaiting;
          m->current_ = 0;
          m->high_seqno_ = t[0].seqno != 0 ? t[0].seqno - 1 : 0;
        }
      }
      break;
    }
  }

  m->LogState(slog::Default().With("table", m->table_), "created");
  return m;
}

// Starting just below the entry's seqno skips no backed-up data, since every entry newer than the
// one found had no records at creation. A seqno of 0 is kept at 0, as subtracting 1 would wrap to
// the largest value.
void VBucketUUIDStateMachine::MoveTo(std::size_t i) {
  current_ = i;
  high_seqno_ = table_[i].seqno != 0 ? table_[i].seqno - 1 : 0;
  state_ = i == 0 ? VBucketUUIDStateSteady : VBucketUUIDStateGapFill;
}

// Ends because each step lowers current_ and entry 0 turns the state to steady.
void VBucketUUIDStateMachine::StepOverFilled() {
  // An entry that starts where the next newer one starts (two failovers without a mutation between
  // them), or after it, gives its UUID nothing to fill.
  while (state_ == VBucketUUIDStateGapFill && current_ > 0 && high_seqno_ + 1 >= table_[current_ - 1].seqno)
    MoveTo(current_ - 1);
}

BackupInstruction VBucketUUIDStateMachine::GetNextInstruction() const {
  switch (state_) {
    case VBucketUUIDState::kWaiting:
      return {.delete_staged = true};
    case VBucketUUIDState::kSteady:
      // No newer UUID limits the current one, so the range is open upwards.
      return {.range = {high_seqno_ + 1, std::numeric_limits<uint64_t>::max()},
              .failover_table = table_,
              .destination_uuid = CurrentUUID()};
    case VBucketUUIDState::kGapFill:
      break;
  }

  // Stands after the switch so that a state value outside the enum also ends up at this assertion.
  assert::Equal(ToString(state_), ToString(VBucketUUIDStateGapFill));
  assert::GreaterThan(current_, std::size_t{0});
  assert::GreaterThan(table_.size(), current_);
  // Keeps the range from being empty or inverted. Creation and StepOverFilled establish it, and it
  // holds as long as the worker reports nothing beyond the range it was given.
  assert::LessThan(high_seqno_ + 1, table_[current_ - 1].seqno);
  // At 150 with the next newer entry at 200 this is 151-199. The newer entries are cut off so that
  // the stored table begins with the destination's own entry.
  return {.range = {high_seqno_ + 1, table_[current_ - 1].seqno - 1},
          .failover_table = FailoverTable(table_.begin() + static_cast<std::ptrdiff_t>(current_), table_.end()),
          .destination_uuid = CurrentUUID()};
}

bool VBucketUUIDStateMachine::SetHighSeqno(uint64_t high_seqno) {
  assert::NotEqual(ToString(state_), ToString(VBucketUUIDStateWaiting));
  // A plain assignment, not a maximum: a lower value moves the next start back.
  high_seqno_ = high_seqno;
  bool moved = false;
  if (state_ != VBucketUUIDStateSteady) {
    assert::Equal(ToString(state_), ToString(VBucketUUIDStateGapFill));
    assert::GreaterThan(current_, std::size_t{0});
    // Only an exact match with the range's end completes the UUID: 199 does when the next entry
    // starts at 200, while 180 leaves the machine where it is.
    if (high_seqno + 1 == table_[current_ - 1].seqno) {
      // Complete up to where the next newer UUID began.
      MoveTo(current_ - 1);
      StepOverFilled();
      moved = true;
    }
  }
  LogState(slog::Default(), "state changed");
  return moved;
}

// Keeps the position chosen at creation, so the first copy starts at 1 for an absent vBucket and
// at the newest entry's seqno otherwise.
void VBucketUUIDStateMachine::Initial() {
  assert::Equal(ToString(state_), ToString(VBucketUUIDStateWaiting));
  state_ = VBucketUUIDStateSteady;
  LogState(slog::Default(), "state changed");
}

// "uuid" is the table's newest entry and "currentUUID" the destination; they differ while older
// UUIDs are being filled.
void VBucketUUIDStateMachine::LogState(const slog::Logger& logger, std::string_view event) const {
  logger.Info(fmt::format("state machine {}", event), "vbid", vbid_, "uuid", uuid_,
              slog::Group("machine", {slog::String("state", std::string(ToString(state_))), slog::Uint64("currentUUID", CurrentUUID()),
                                      slog::Uint64("highSeqno", high_seqno_)}));
}

NewStateMachineFunc VBucketUUIDStateMachineFactory() {
  return [](const base::Context& ctx, uint16_t vbid, const FailoverTable& table,
            const destinations::Dest& dest) -> base::Result<std::unique_ptr<StateMachine>> {
    // The table is copied into the machine here, so the caller's table need not outlive the call.
    base::Result<std::unique_ptr<VBucketUUIDStateMachine>> m = NewVBucketUUIDStateMachine(ctx, vbid, table, dest);
    if (!m) return std::unexpected(m.error());
    return std::unique_ptr<StateMachine>(std::move(*m));
  };
}

}  // namespace backup::continuous
