/*
 * Pins the 16-byte big-endian records that failover logs and snapshot markers pack to, and the
 * lookups made on lists of them. The byte tests compare against hand-written arrays before
 * decoding the same arrays, so an encoder and a decoder that were wrong in the same way would
 * still fail. The remaining tests build short histories in memory and probe their borders, the
 * empty list among them.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "backup/internal/value/failover.h"
#include "backup/internal/value/snapshot.h"

namespace backup::value {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kA = 0xaaaa, kB = 0xbbbb, kC = 0xcccc;

TEST(FailoverLog, PackedFormIsByteExactAndRoundTrips) {
  const FailoverLog log = {{0x0102030405060708, 0x1112131415161718}, {0x2122232425262728, 0x3132333435363738}};
  const Bytes want = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                      0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
  EXPECT_EQ(log.Pack(), want);
  auto got = UnpackFailoverLog(want);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, log);
  EXPECT_TRUE(FailoverLog{}.Pack().empty());
}

TEST(FailoverLog, UnpackReadsWholeRecordsAndChecksOrder) {
  // Packs one entry {s, s + 1} per seqno and then appends 0xff filler, so pack({1, 2}, 8) gives 2
  // * 16 + 8 = 40 bytes.
  auto pack = [](std::vector<uint64_t> seqnos, std::size_t trailing) {
    FailoverLog log;
    for (uint64_t s : seqnos) log.push_back({s, s + 1});
    Bytes b = log.Pack();
    b.resize(b.size() + trailing, 0xff);
    return b;
  };
  // Trailing bytes short of a record are ignored, however the last one would read.
  auto two = UnpackFailoverLog(pack({1, 2}, 8));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (FailoverLog{{1, 2}, {2, 3}}));
  EXPECT_TRUE(UnpackFailoverLog(Bytes(15, 0xff))->empty());
  EXPECT_TRUE(UnpackFailoverLog(Bytes{})->empty());

  // Equal neighbours pass; a drop such as 10 to 9 is what raises the order error.
  EXPECT_TRUE(UnpackFailoverLog(pack({10, 10}, 0)).has_value());
  auto down = UnpackFailoverLog(pack({10, 9}, 0));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(base::Is(down.error(), ErrFailoverLogOrder));
  EXPECT_EQ(down.error().Message(), "sequence number must be higher than sequence number in last log entry");
}

TEST(FailoverLog, LookupsAlongTheHistory) {
  const FailoverLog log = {{0, kA}, {100, kB}};
  EXPECT_EQ(log.GetLatestEntry(), (FailoverEntry{100, kB}));
  EXPECT_EQ(FailoverLog{}.GetLatestEntry(), FailoverEntry{});

  // kA owns 0 to 99 and kB takes over at exactly 100 with no upper limit, so 500 still gives kB.
  const std::vector<std::pair<uint64_t, uint64_t>> uuids = {{0, kA}, {50, kA}, {99, kA}, {100, kB}, {500, kB}};
  for (const auto& [seqno, want] : uuids) EXPECT_EQ(log.GetUUID(seqno), want) << seqno;
  EXPECT_EQ(FailoverLog{}.GetUUID(50), 0u);
  // A seqno before the first entry gives 0, the same answer as an empty log.
  EXPECT_EQ((FailoverLog{{10, kA}}).GetUUID(5), 0u);

  struct Case {
    uint64_t seqno, uuid;
    bool want;
  };
  // Seqno 100 is valid under both ids, since kA's stretch ends where kB's begins. 101 under kA
  // lies past the switch, 50 under kB lies before it, and kC is in no entry.
  const std::vector<Case> revisions = {
      {0, 0, true},     {50, kA, true},  {100, kA, true},  {101, kA, false},
      {150, kB, true},  {50, kB, false}, {50, kC, false},  {100, kB, true},
  };
  for (const Case& c : revisions) EXPECT_EQ(log.ValidRevision(c.seqno, c.uuid), c.want) << c.seqno << "/" << c.uuid;
  EXPECT_TRUE(FailoverLog{}.ValidRevision(0, 0));
  EXPECT_FALSE(FailoverLog{}.ValidRevision(1, kA));
}

TEST(Snapshot, PackedFormIsByteExactAndRoundTrips) {
  const Snapshot s{0x0102030405060708, 0x1112131415161718, 99};
  const Bytes want = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  const auto packed = s.Pack();
  EXPECT_EQ(Bytes(packed.begin(), packed.end()), want);  // purge is not packed

  auto got = UnpackSnapshot(want);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Snapshot{s.start, s.end, std::nullopt}));
  // Unlike the failover log, a marker must have the exact length: one surplus byte is refused, not
  // ignored.
  for (std::size_t n : {0u, 15u, 17u}) EXPECT_FALSE(UnpackSnapshot(Bytes(n)).has_value()) << n;
}

TEST(Snapshots, LatestMarker) {
  EXPECT_EQ(Snapshots{}.Start(), 0u);
  EXPECT_EQ(Snapshots{}.End(), 0u);
  EXPECT_EQ(Snapshots{}.LastPurgeSeqNo(), 0u);

  Snapshots s = {{1, 10, 7}, {11, 20, std::nullopt}};
  EXPECT_EQ(s.Start(), 11u);
  EXPECT_EQ(s.End(), 20u);
  EXPECT_EQ(s.LastPurgeSeqNo(), 0u);  // an earlier marker's purge does not count
  s.push_back({21, 30, 25});
  EXPECT_EQ(s.LastPurgeSeqNo(), 25u);
}

}  // namespace
}  // namespace backup::value
