/*
 * Checks where creation places a machine and how it then moves, against an in-memory backup
 * location and a captured log. Each test fills the location with records or failures, creates a
 * machine through the fixture or directly, and compares whole instructions, so range, stored table
 * and destination are checked together. The default logger is replaced for the length of a test,
 * which lets the log text be checked as well.
 */
#include "backup/internal/continuous/state_machine.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/slog_capture.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous {
namespace {

using destinations::ErrNoSuchVBucket;
using destinations::Metadata;
using destinations::NodeMetadatas;
using destinations::SeqnoRange;
using ::testing::HasSubstr;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Logs print UUIDs in decimal, so A, B, C and X appear there as 10, 11, 12 and 31.
constexpr uint64_t A = 0xA, B = 0xB, C = 0xC, X = 0x1F;
constexpr uint16_t kVB = 3;

// The records of one vBucket, looked up by vBucket UUID; only what the machine reads.
class Location final : public destinations::Dest {
 public:
  // When false, every lookup without a planned failure reports the vBucket as missing, whatever
  // records holds.
  bool vbucket_present = true;
  std::map<uint64_t, NodeMetadatas> records;
  std::map<uint64_t, base::Error> failures;

  // A node record whose generations end at `end` (none when 0), with the given gaps.
  void Add(uint64_t uuid, uint64_t end, std::vector<SeqnoRange> gaps = {}, std::string node = "node-a") {
    Metadata m;
    // Only the end matters to the machine, so id 1 and start 1 serve for every record. An end of 0
    // leaves the generations empty, which allows a node with gaps alone.
    if (end != 0) m.generations.push_back({.id = 1, .range = {1, end}});
    for (const SeqnoRange& g : gaps) m.gaps.push_back(g);
    // A second call for the same UUID and node replaces the record; another node name adds one, as
    // the two-node case below needs.
    records[uuid][node] = std::move(m);
  }

  // Writing fails on purpose: creation is expected only to read the location.
  base::Error ActionBackup(const base::Context&, uint16_t, uint64_t, const destinations::Backup&) const override {
    return base::Error::New("read only");
  }
  base::Result<destinations::CoveringSSTable> DownloadSSTableCoveringSeqno(const base::Context&, uint16_t, uint64_t,
                                                                           const std::string&, uint64_t,
                                                                           const std::string&) const override {
    return std::unexpected(base::Error::New("read only"));
  }
  base::Result<NodeMetadatas> GetVBucketUUIDMetadata(const base::Context&, uint16_t vbid,
                                                     uint64_t uuid) const override {
    EXPECT_EQ(vbid, kVB);
    // Planned failures come first, so a UUID can fail whether or not it has records.
    if (auto f = failures.find(uuid); f != failures.end()) return std::unexpected(f->second);
    if (!vbucket_present) return std::unexpected(base::Error::From(ErrNoSuchVBucket{vbid}));
    auto r = records.find(uuid);
    // This error is what makes creation go on to older UUIDs; any other kind would end it or leave
    // the machine waiting.
    if (r == records.end()) return std::unexpected(toolshed::fs::util::ErrNotExist);
    return r->second;
  }
  base::Result<std::vector<uint64_t>> GetVBucketUUIDs(const base::Context&, uint16_t) const override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Result<uint16_t> NumVBuckets(const base::Context&) const override {
    return std::unexpected(base::Error::New("not used"));
  }
};

class StateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default logger is shared by the whole process, so it is saved here and put back in
    // TearDown; otherwise later tests would log into a capture that is gone.
    previous_ = base::slog::Default();
    base::slog::SetDefault(capture_.logger());
  }
  void TearDown() override { base::slog::SetDefault(previous_); }

  // A failed creation is reported here and yields null. EXPECT_TRUE does not stop the test, so
  // callers check the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<VBucketUUIDStateMachine> New(FailoverTable table) {
    auto m = NewVBucketUUIDStateMachine(base::Context::Background(), kVB, std::move(table), location_);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(m) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  Location location_;
  base::slog::Capture capture_;
  base::slog::Logger previous_ = base::slog::Default();
};

// The destination is taken from the table's first entry, so each expected table must begin with
// the UUID being filled.
BackupInstruction Copy(uint64_t start, uint64_t end, FailoverTable table) {
  return {.range = {start, end}, .failover_table = table, .destination_uuid = table.front().uuid};
}

TEST_F(StateMachineTest, FillsOlderUUIDsAfterAFailoverOneAfterAnother) {
  const FailoverTable table{{500, C}, {200, B}, {0, A}};
  // A should reach 199, one below B's start, so 151-199 is still missing; B and C have no records
  // at all.
  location_.Add(A, 150);
  auto m = New(table);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->State(), VBucketUUIDStateGapFill);
  EXPECT_EQ(m->CurrentUUID(), A);
  EXPECT_EQ(m->HighSeqno(), 150u);
  // Here uuid=12 is C, the machine's own UUID, while currentUUID=10 is A, the one being filled.
  EXPECT_THAT(capture_.Text(),
              HasSubstr("msg=\"state machine created\" table=\"[{Seqno:500 UUID:12} {Seqno:200 UUID:11} {Seqno:0 "
                        "UUID:10}]\" vbid=3 uuid=12 machine.state=gap-fill machine.currentUUID=10 "
                        "machine.highSeqno=150"));

  EXPECT_EQ(m->GetNextInstruction(), Copy(151, 199, {{0, A}}));
  // 199 + 1 equals B's start, so the call returns true and the same generation has more to copy.
  EXPECT_TRUE(m->SetHighSeqno(199));
  EXPECT_EQ(m->GetNextInstruction(), Copy(200, 499, {{200, B}, {0, A}}));
  // Completing B at 499 leads to entry 0, so the machine is steady and the next range has no upper
  // end.
  EXPECT_TRUE(m->SetHighSeqno(499));
  EXPECT_EQ(m->State(), VBucketUUIDStateSteady);
  EXPECT_EQ(m->GetNextInstruction(), Copy(500, kMax, table));
  EXPECT_FALSE(m->SetHighSeqno(620));
  // The lower value still replaces 620, which is why the next range starts at 611.
  EXPECT_FALSE(m->SetHighSeqno(610)) << "steady never moves on, whatever it is told";
  EXPECT_EQ(m->GetNextInstruction(), Copy(611, kMax, table));
}

TEST_F(StateMachineTest, GapFillBelowTheBoundKeepsTheUUID) {
  location_.Add(A, 150);
  auto m = New({{500, C}, {200, B}, {0, A}});
  ASSERT_TRUE(m);
  // 181 is not yet B's start at 200, so the call returns false and only the lower end of the range
  // moves.
  EXPECT_FALSE(m->SetHighSeqno(180));
  EXPECT_EQ(m->CurrentUUID(), A);
  EXPECT_EQ(m->GetNextInstruction(), Copy(181, 199, {{0, A}}));
  EXPECT_THAT(capture_.Text(), HasSubstr("msg=\"state machine state changed\" vbid=3 uuid=12 machine.state=gap-fill "
                                         "machine.currentUUID=10 machine.highSeqno=180"));
}

// Where creation leaves the machine, and what it says first (after Initial when it waits).
TEST_F(StateMachineTest, StartsWhereTheBackupLocationStands) {
  struct Case {
    const char* name;
    FailoverTable table;
    std::function<void(Location&)> location;
    VBucketUUIDState state;
    uint64_t current;
    uint64_t high;
    BackupInstruction first;
  };
  const FailoverTable cba{{500, C}, {200, B}, {0, A}};
  // The starts at 200 and 500 make 199 and 499 the values that complete A and B. The cases lie
  // below, on and beyond those ends, and cover tables whose entries have empty ranges.
  const std::vector<Case> cases = {
      {"records of the current UUID", {{0, X}}, [](Location& l) { l.Add(X, 300, {}, "n1"), l.Add(X, 320, {}, "n2"); },
       VBucketUUIDStateSteady, X, 320, Copy(321, kMax, {{0, X}})},
      {"vBucket absent", cba, [](Location& l) { l.vbucket_present = false; }, VBucketUUIDStateWaiting, C, 0,
       Copy(1, kMax, cba)},
      {"flush: one entry from 0", {{0, X}}, [](Location& l) { l.Add(A, 10); }, VBucketUUIDStateSteady, X, 0,
       Copy(1, kMax, {{0, X}})},
      {"one entry from 700, nothing of it", {{700, X}}, [](Location& l) { l.Add(A, 10); }, VBucketUUIDStateWaiting, X,
       699, Copy(700, kMax, {{700, X}})},
      {"no UUID of the table", cba, [](Location& l) { l.Add(X, 10); }, VBucketUUIDStateWaiting, C, 499,
       Copy(500, kMax, cba)},
      {"older UUID complete", cba, [](Location& l) { l.Add(A, 199); }, VBucketUUIDStateGapFill, B, 199,
       Copy(200, 499, {{200, B}, {0, A}})},
      {"older UUID beyond its end", cba, [](Location& l) { l.Add(A, 260); }, VBucketUUIDStateGapFill, B, 199,
       Copy(200, 499, {{200, B}, {0, A}})},
      {"older UUID ends in a recorded gap", cba, [](Location& l) { l.Add(A, 150, {{151, 199}}); },
       VBucketUUIDStateGapFill, B, 199, Copy(200, 499, {{200, B}, {0, A}})},
      {"newest older UUID found decides", cba, [](Location& l) { l.Add(B, 300), l.Add(A, 199); },
       VBucketUUIDStateGapFill, B, 300, Copy(301, 499, {{200, B}, {0, A}})},
      {"previous UUID complete", cba, [](Location& l) { l.Add(B, 499); }, VBucketUUIDStateSteady, C, 499,
       Copy(500, kMax, cba)},
      // Two failovers without a mutation between them leave B nothing to fill.
      {"empty range stepped over", {{500, C}, {500, B}, {0, A}}, [](Location& l) { l.Add(A, 499); },
       VBucketUUIDStateSteady, C, 499, Copy(500, kMax, {{500, C}, {500, B}, {0, A}})},
      {"newer entry starting lower", {{100, C}, {200, B}, {0, A}}, [](Location& l) { l.Add(A, 199); },
       VBucketUUIDStateSteady, C, 99, Copy(100, kMax, {{100, C}, {200, B}, {0, A}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's location outlives each case, so it is reset; records left from one case would
    // change where the next one starts.
    location_ = Location();
    c.location(location_);
    auto m = New(c.table);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->State(), c.state);
    EXPECT_EQ(m->CurrentUUID(), c.current);
    EXPECT_EQ(m->HighSeqno(), c.high);
    if (c.state == VBucketUUIDStateWaiting) {
      // While waiting, the range, table and destination must all be zero, which the whole-struct
      // comparison checks.
      EXPECT_EQ(m->GetNextInstruction(), BackupInstruction{.delete_staged = true});
      // Without this call the machine would keep asking for the staged data to be dropped, and the
      // instruction below would not match.
      m->Initial();
      EXPECT_EQ(m->State(), VBucketUUIDStateSteady);
    }
    EXPECT_EQ(m->GetNextInstruction(), c.first);
  }
}

TEST_F(StateMachineTest, StepsOverAnEmptyRangeWhileFilling) {
  location_.Add(A, 150);
  // B and X both start at 200, so X's range would run from 200 to 199.
  auto m = New({{500, C}, {200, B}, {200, X}, {0, A}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetNextInstruction(), Copy(151, 199, {{0, A}}));
  // One call passes X as well: after A is complete the machine lands on X at 199, and 199 + 1
  // already reaches B's start.
  EXPECT_TRUE(m->SetHighSeqno(199));
  EXPECT_EQ(m->CurrentUUID(), B) << "X holds nothing: in force from 200 up to 199";
  // X is skipped as a destination but stays in the stored table, because the table is cut only
  // above the current entry.
  EXPECT_EQ(m->GetNextInstruction(), Copy(200, 499, {{200, B}, {200, X}, {0, A}}));
}

TEST_F(StateMachineTest, CreationFailures) {
  auto empty = NewVBucketUUIDStateMachine(base::Context::Background(), kVB, {}, location_);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyFailoverTable));

  const base::Error io = base::Error::New("input/output error");
  // C is the newest entry, so the very first lookup fails and no older UUID is tried.
  location_.failures[C] = io;
  auto current = NewVBucketUUIDStateMachine(base::Context::Background(), kVB, {{500, C}, {0, A}}, location_);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().Message(), "got error getting manifest: input/output error");
  // The cause must remain recognisable through the added message text.
  EXPECT_TRUE(base::Is(current.error(), io));

  // With the failure gone C is merely not found, and so is B, which takes the search as far as A,
  // where the lookup fails with the other message.
  location_.failures.clear();
  location_.failures[A] = io;
  auto older = NewVBucketUUIDStateMachine(base::Context::Background(), kVB, {{500, C}, {200, B}, {0, A}}, location_);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Message(), "could not get metadata: input/output error");
  // The capture spans all three attempts, and none may have logged a created machine.
  EXPECT_THAT(capture_.Text(), ::testing::Not(HasSubstr("state machine created")));
}

}  // namespace
}  // namespace backup::continuous
