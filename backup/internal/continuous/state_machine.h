// The vBucket-UUID state machine: for the staged generations of one vBucket UUID, which sequence
// numbers a worker copies next and under which vBucket UUID of the backup location it files them.
//
// A staged generation carries the vBucket's failover table (newest entry first; entry i's UUID was
// in force from its seqno up to entry i-1's seqno minus one). After a failover the newest UUID's
// tables still hold sequence numbers written under older UUIDs that never reached the backup
// location; the machine files those under the older UUIDs first ("gap-fill"), one UUID after
// another, and then everything under its own UUID with no upper bound ("steady"). When nothing of
// the vBucket, or nothing that links to this table, is in the backup location, it starts
// "waiting": the worker drops the staged generations at hand and calls Initial, and copying starts
// with the next generation.
//
// Input from the storage engine is checked where it could otherwise trip an assertion: an empty
// failover table fails creation with ErrEmptyFailoverTable, and a UUID whose range in the table is
// empty (an entry that starts where a newer one starts, or after it) is stepped over rather than
// filled. Assertions remain for misuse by the caller (SetHighSeqno while "waiting", Initial outside
// "waiting").
//
// Lifecycle and thread safety: a machine belongs to the worker that created it and is used by that
// worker's task only; it has no lock. It is never persisted: after a restart it is rebuilt from the
// backup location's records. Creation only reads the Dest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/destinations/ranges.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/slog.h"

namespace backup::continuous {

// Newest entry first; never empty once a machine holds it.
using FailoverTable = std::vector<vorrik::FailoverEntry>;

enum class VBucketUUIDState { kWaiting, kSteady, kGapFill };
inline constexpr VBucketUUIDState VBucketUUIDStateWaiting = VBucketUUIDState::kWaiting;
inline constexpr VBucketUUIDState VBucketUUIDStateSteady = VBucketUUIDState::kSteady;
inline constexpr VBucketUUIDState VBucketUUIDStateGapFill = VBucketUUIDState::kGapFill;
// "waiting", "steady" and "gap-fill", as logs show them.
std::string_view ToString(VBucketUUIDState state);

// A generation's failover table without entries (base::Is).
inline const base::Error ErrEmptyFailoverTable = base::Error::New("failover table is empty");

// What to do with the staged data next.
struct BackupInstruction {
  // Drop every staged generation of the UUID; the other fields are zero.
  bool delete_staged = false;
  // The sequence numbers to copy, both ends inclusive.
  destinations::SeqnoRange range{};
  // The table to store with the copied data: the machine's table from the destination's entry on.
  FailoverTable failover_table{};
  // The vBucket UUID of the backup location that the data is filed under.
  uint64_t destination_uuid = 0;

  friend bool operator==(const BackupInstruction&, const BackupInstruction&) = default;
  static constexpr std::string_view kGoName = "continuous.BackupInstruction";
  static constexpr auto kFields = std::make_tuple(
      base::F("Delete", &BackupInstruction::delete_staged), base::F("Range", &BackupInstruction::range),
      base::F("FailoverTable", &BackupInstruction::failover_table),
      base::F("DestinationUUID", &BackupInstruction::destination_uuid));
};

// How a worker drives a machine, per generation: GetNextInstruction; on delete_staged drop the
// staged data and call Initial; otherwise copy `range` under `destination_uuid`, call SetHighSeqno
// with the end of what was copied, and ask again while it returns true.
class StateMachine {
 public:
  virtual ~StateMachine() = default;

  // The instruction for the current state; changes nothing.
  virtual BackupInstruction GetNextInstruction() const = 0;
  // Leaves "waiting" for "steady" once the worker has dropped the staged data.
  virtual void Initial() = 0;
  // Records the highest sequence number now copied for the current destination; true when the
  // machine moved on to a newer UUID and the same generation has more to copy.
  virtual bool SetHighSeqno(uint64_t high_seqno) = 0;
};

// The factory a worker is given: a machine for the vBucket, from a generation's failover table and
// the bucket's backup location.
// Its reads of the backup location honour ctx.
using NewStateMachineFunc = std::function<base::Result<std::unique_ptr<StateMachine>>(
    const base::Context& ctx, uint16_t vbid, const FailoverTable& table, const destinations::Dest& dest)>;

class VBucketUUIDStateMachine final : public StateMachine {
 public:
  BackupInstruction GetNextInstruction() const override;
  void Initial() override;
  bool SetHighSeqno(uint64_t high_seqno) override;

  uint16_t VBID() const { return vbid_; }
  // The UUID whose generations drive the machine: entry 0 of the table.
  uint64_t UUID() const { return uuid_; }
  const FailoverTable& Table() const { return table_; }
  VBucketUUIDState State() const { return state_; }
  // The highest sequence number the backup location holds for CurrentUUID (0 when none).
  uint64_t HighSeqno() const { return high_seqno_; }
  // The UUID the next data is filed under.
  uint64_t CurrentUUID() const { return table_[current_].uuid; }

 private:
  friend base::Result<std::unique_ptr<VBucketUUIDStateMachine>> NewVBucketUUIDStateMachine(
      const base::Context& ctx, uint16_t vbid, FailoverTable table, const destinations::Dest& dest);
  VBucketUUIDStateMachine(uint16_t vbid, FailoverTable table)
      : vbid_(vbid), uuid_(table.front().uuid), table_(std::move(table)) {}

  // Files the next data under entry i's UUID, whose data starts at its seqno.
  void MoveTo(std::size_t i);
  // While gap-filling a UUID whose range holds nothing more, moves on to the next newer one.
  void StepOverFilled();
  void LogState(const base::slog::Logger& logger, std::string_view event) const;

  uint16_t vbid_;
  uint64_t uuid_;
  FailoverTable table_;
  VBucketUUIDState state_ = VBucketUUIDStateWaiting;
  uint64_t high_seqno_ = 0;
  std::size_t current_ = 0;  // index of the current UUID's entry
};

// Reads the backup location under ctx to find where the vBucket's history stands. Fails with ErrEmptyFailoverTable, "got error getting manifest: %w" when the
// current UUID's lookup fails, or "could not get metadata: %w" when an older UUID's does (other
// than with ErrNoSuchVBucket or not-found).
base::Result<std::unique_ptr<VBucketUUIDStateMachine>> NewVBucketUUIDStateMachine(const base::Context& ctx,
                                                                                  uint16_t vbid, FailoverTable table,
                                                                                  const destinations::Dest& dest);

// The NewStateMachineFunc that the manager hands to its workers: NewVBucketUUIDStateMachine.
NewStateMachineFunc VBucketUUIDStateMachineFactory();

}  // namespace backup::continuous
