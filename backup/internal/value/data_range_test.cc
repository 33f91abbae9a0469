// Data-range tables, their walk order and the range files.
#include "backup/internal/value/data_range.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::value {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fsutil = toolshed::fs::util;

// Fields are filled by position, so the order here must follow the declaration in
// SinkDataRangeCommon. high and purge have the same type, and swapping them would still compile.
std::shared_ptr<SinkDataRangeCommon> Common(Snapshots snapshots, uint64_t high, uint64_t purge = 0, FailoverLog log = {}) {
  return std::make_shared<SinkDataRangeCommon>(SinkDataRangeCommon{std::move(snapshots), high, purge, std::move(log)});
}

// The range of the documented file example.
DataRange ExampleRange() {
  // Each call builds new source and sink objects, so a test can change one result and compare it
  // with a second call's. The initial state is present but empty, which is why the file shows
  // "initial":{} instead of leaving the key out.
  return {1, std::make_shared<SourceDataRange>(SourceDataRange{5, 90, 0, {{0, 77}}}),
          std::make_shared<SinkDataRange>(SinkDataRange{Common({}, 0), Common({{5, 60, std::nullopt}}, 60)})};
}

// Gives each test a temporary directory of its own, since gtest constructs a new fixture object
// for every test.
class RangeFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
  // directory.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // An error tests true when set, so ASSERT_FALSE means the write worked. The assertion leaves
  // only this helper; the calling test is marked failed but carries on.
  void Write(const std::string& name, const std::string& text) const {
    ASSERT_FALSE(fsutil::WriteFile(Path(name), text, 0)) << name;
  }
  static std::string Read(const std::string& path) { return fsutil::ReadIfProvided(path).value(); }
  // Directory iteration has no specified order; sorting lets callers compare with ElementsAre.
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ is bound to the
  // path held by tmp_.
  toolshed::testutil::TempDir tmp_{"ranges"};
  const std::string& dir_ = tmp_.path();
};

TEST_F(RangeFiles, PersistWritesOneLinePerPresentVBucketAndReadsBack) {
  DataRanges ranges;
  ASSERT_FALSE(ranges.Set(3, std::make_shared<DataRange>(ExampleRange())));
  // The dummy table is a temporary, but Set takes its own shared_ptr to the entry, so the range
  // outlives it.
  ASSERT_FALSE(ranges.Set(700, NewDummyDataRanges().Get(0)));
  const std::string folder = Path("plan/ranges");  // made with its parents

  ASSERT_FALSE(PersistDataRanges(folder, ranges));
  EXPECT_THAT(Entries(folder), ElementsAre("range_3.json", "range_700.json"));
  // Comparing the whole text pins key order, the final newline and the omissions: the source's
  // zero purge number and the snapshot's unset third field leave no key.
  EXPECT_EQ(Read(folder + "/range_3.json"),
            R"({"version":1,"source":{"low_seqno":5,"high_seqno":90,"failover_log":[{"seqno":0,"uuid":77}]},)"
            R"("sink":{"initial":{},"current":{"snapshots":[{"start":5,"end":60}],"high_seqno":60}}})"
            "\n");
  // Source, sink and both sink states exist here without content, so each is written as {}; only a
  // null pointer drops its key.
  EXPECT_EQ(Read(folder + "/range_700.json"), R"({"version":1,"source":{},"sink":{"initial":{},"current":{}}})"
                                              "\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/range_3.json").c_str(), &st), 0);
  // The mask removes the file type bits. Under a umask of 022, a file merely opened with mode 0660
  // would end up as 0640 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  base::Result<DataRanges> back = RetrieveDataRanges(folder);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->NumTransferring(), 2u);
  // Both sides are dereferenced because the tables hold different objects; comparing the pointers
  // would compare identity.
  EXPECT_EQ(*back->Get(3), *ranges.Get(3));
  EXPECT_EQ(*back->Get(700), *ranges.Get(700));
}

TEST_F(RangeFiles, ReplacingKeepsNoTemporaryFile) {
  DataRange range = ExampleRange();
  ASSERT_FALSE(PersistVBDataRange(dir_, 9, range));
  // Changing 60 to 61 lets the last check tell the second write's content from the first's.
  range.sink->current->high_seq_no = 61;
  ASSERT_FALSE(PersistVBDataRange(dir_, 9, range));
  EXPECT_THAT(Entries(dir_), ElementsAre("range_9.json"));
  EXPECT_THAT(Read(Path("range_9.json")), HasSubstr(R"("high_seqno":61)"));
}

TEST_F(RangeFiles, RetrieveReadsOnlyRangeFilesInAnyKeyOrder) {
  // Besides the shuffled keys, "SOURCE" checks that key names match regardless of case.
  Write("range_5.json", R"({"sink":{"current":{"high_seqno":7}},"version":1,"SOURCE":{"low_seqno":2}})");
  Write("notes.txt", "not a range");
  Write("range_x.json", "{}");
  // This text is broken JSON, so reading the file would fail the whole call. The "{}" in
  // range_6.json.bak would decode, and would show only as an extra id in Transferring().
  Write("temporary_range_6.json_12345", "{\"ver");  // an interrupted write
  Write("range_6.json.bak", "{}");

  base::Result<DataRanges> got = RetrieveDataRanges(dir_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Transferring(), std::vector<uint16_t>{5});
  const DataRange& r = *got->Get(5);
  EXPECT_EQ(r.version, 1);
  // Fatal, because the lines below dereference these pointers and a null would crash the test
  // program.
  ASSERT_TRUE(r.source && r.sink && r.sink->current);
  EXPECT_EQ(r.source->low_seq_no, 2u);
  EXPECT_EQ(r.sink->current->high_seq_no, 7u);
  EXPECT_FALSE(r.sink->initial);  // missing keys stay absent
}

TEST_F(RangeFiles, RetrieveFailures) {
  base::Result<DataRanges> missing = RetrieveDataRanges(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed to read directory contents: open " + Path("nope") +
                                           ": no such file or directory");
  // The cause must stay recognisable through the added message text, so callers can tell a missing
  // folder from other failures.
  EXPECT_TRUE(base::Is(missing.error(), fsutil::ErrNotExist));

  // The first text is a syntax error, the second valid JSON of the wrong type. 1024 is the first
  // id past the table, and the twenty nines exceed even 64 bits, so number parsing has to notice
  // overflow and not wrap to a valid id.
  const struct {
    std::string name, text, want;
  } cases[] = {
      {"range_7.json", "{\"version\":x}",
       "failed to read data range for vBucket 7: invalid character 'x' looking for beginning of value"},
      {"range_8.json", R"({"source":{"low_seqno":"5"}})", "failed to read data range for vBucket 8: json: cannot "
                                                           "unmarshal string into Go struct field "
                                                           "SourceDataRange.source.low_seqno of type uint64"},
      // Numbers that are no vBucket id never reach a slot.
      {"range_1024.json", "{}", "failed to read data range file 'range_1024.json': vBucket id out of range"},
      {"range_99999999999999999999.json", "{}",
       "failed to read data range file 'range_99999999999999999999.json': vBucket id out of range"},
  };
  for (const auto& c : cases) {
    // Starting from an empty directory keeps the previous case's bad file from causing this case's
    // error.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // A good file beside the bad one shows that a single failure fails the whole retrieval; no
    // partial table comes back.
    Write("range_1.json", "{}");
    Write(c.name, c.text);
    base::Result<DataRanges> got = RetrieveDataRanges(dir_);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(RangeFiles, PersistFailures) {
  // A regular file where a directory is needed makes folder creation fail. For "file/sub" the
  // message names "file", the component that stopped it.
  Write("file", "");
  const base::Error one = PersistVBDataRange(Path("file/sub"), 1, ExampleRange());
  EXPECT_EQ(one.Message(), "failed to create ranges directory: mkdir " + Path("file") + ": not a directory");
  EXPECT_THAT(PersistDataRanges(Path("file"), NewDummyDataRanges()).Message(), StartsWith("failed to create directory: "));
  EXPECT_TRUE(base::Is(PersistVBDataRange(dir_, 1024, ExampleRange()), ErrVBucketOutOfRange));

  // A write that fails on the pool is returned; the other files are each wholly written.
  std::filesystem::create_directory(Path("range_5.json"));
  DataRanges ranges;
  // The directory occupying the name range_5.json makes that one replacement fail, while nothing
  // stands in the way of 4 and 6.
  for (uint16_t vb : {4, 5, 6}) ASSERT_FALSE(ranges.Set(vb, NewDummyDataRanges().Get(vb)));
  const base::Error err = PersistDataRanges(dir_, ranges);
  EXPECT_THAT(err.Message(), HasSubstr("range_5.json: is a directory"));
  for (const std::string& name : Entries(dir_)) {
    // Passes over the blocking directory, the plain file made above and temporary names. The loop
    // does not require range_4.json or range_6.json to exist, only that those found are complete.
    if (name == "range_5.json" || name == "file" || name.starts_with("temporary_")) continue;
    EXPECT_EQ(Read(Path(name)), R"({"version":1,"source":{},"sink":{"initial":{},"current":{}}})"
                                "\n")
        << name;
  }
}

TEST(DataRanges, TablesRefuseIdsPastTheirSlots) {
  DataRanges ranges;
  // 1024 is the first id refused and 65535 the largest a uint16_t can hold; 1023 below is the last
  // valid slot.
  for (uint16_t vb : {uint16_t{1024}, uint16_t{65535}}) {
    EXPECT_TRUE(base::Is(ranges.Set(vb, std::make_shared<DataRange>()), ErrVBucketOutOfRange)) << vb;
    EXPECT_EQ(ranges.Get(vb), nullptr);
  }
  EXPECT_FALSE(ranges.Set(1023, std::make_shared<DataRange>()));
  EXPECT_NE(ranges.Get(1023), nullptr);
  // Counting one entry shows that the two refused calls stored nothing.
  EXPECT_EQ(ranges.NumTransferring(), 1u);
}

// Records the ids in visiting order. The callback never returns an error, so the walk itself must
// succeed.
std::vector<uint16_t> Visit(const DataRanges& ranges, const VBucketPriorities* priorities) {
  std::vector<uint16_t> order;
  EXPECT_FALSE(ranges.ForEach(priorities, [&](uint16_t vb, const DataRanges::Entry&) {
    order.push_back(vb);
    return base::Error();
  }));
  return order;
}

TEST(DataRanges, ForEachFollowsTheHeapOrder) {
  DataRanges ranges;
  for (uint16_t vb : {0, 1, 2, 3}) ASSERT_FALSE(ranges.Set(vb, std::make_shared<DataRange>()));

  // With equal priorities, removing 0 moves the last entry, 3, to the root, leaving 3, 1, 2;
  // removing 3 moves 2 there, and 1 remains.
  EXPECT_THAT(Visit(ranges, nullptr), ElementsAre(0, 3, 2, 1));
  EXPECT_EQ(ranges.Transferring(), (std::vector<uint16_t>{0, 3, 2, 1}));
  // 0 is unlisted and counts as priority 0, so it precedes 1 with its -1. 2 and 3 tie at 5, and 2
  // stays at the root because an equal entry does not rise past it.
  const VBucketPriorities ties = {{2, 5}, {3, 5}, {1, -1}, {900, 9}};  // 900 has no range
  EXPECT_THAT(Visit(ranges, &ties), ElementsAre(2, 3, 0, 1));
  const VBucketPriorities rising = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  EXPECT_THAT(Visit(ranges, &rising), ElementsAre(3, 2, 1, 0));

  const base::Error stop = base::Error::New("stop");
  std::vector<uint16_t> seen;
  // The callback fails on its second call, so 2 and 1 must remain unvisited and the same error
  // must come back.
  EXPECT_EQ(ranges.ForEach([&](uint16_t vb, const DataRanges::Entry&) {
    seen.push_back(vb);
    return seen.size() == 2 ? stop : base::Error();
  }),
            stop);
  EXPECT_THAT(seen, ElementsAre(0, 3));

  EXPECT_EQ(NewDummyDataRanges().NumTransferring(), 1024u);
}

TEST(DataRanges, NewDataRangesCompletesTheSinks) {
  SourceDataRanges sources;
  SinkDataRanges sinks;
  auto source0 = std::make_shared<SourceDataRange>(SourceDataRange{0, 100, 4, {}});
  ASSERT_FALSE(sources.Set(0, source0));
  ASSERT_FALSE(sources.Set(1, std::make_shared<SourceDataRange>(SourceDataRange{0, 100, 2, {}})));
  // Has no current state, and its last snapshot ends at 10, above the high sequence number 5, so
  // both completion steps apply.
  auto sink1 = std::make_shared<SinkDataRange>(SinkDataRange{Common({{1, 10, std::nullopt}}, 5), nullptr});
  ASSERT_FALSE(sinks.Set(1, sink1));
  ASSERT_FALSE(sinks.Set(2, std::make_shared<SinkDataRange>(NewSinkDataRange())));  // no source: ignored

  const DataRanges ranges = NewDataRanges(sources, sinks);
  EXPECT_EQ(ranges.NumTransferring(), 2u);
  EXPECT_EQ(ranges.Get(2), nullptr);

  const DataRange& r0 = *ranges.Get(0);
  EXPECT_EQ(r0.version, DataRangeVersionCurrent);
  EXPECT_EQ(r0.source, source0);  // shared, not copied
  EXPECT_EQ(*r0.sink->initial, SinkDataRangeCommon{});
  // Without a sink entry the current state starts empty, and only the purge number 4 is taken from
  // the source.
  EXPECT_EQ(*r0.sink->current, (SinkDataRangeCommon{{}, 0, 4, {}}));

  const DataRange& r1 = *ranges.Get(1);
  EXPECT_EQ(r1.sink, sink1);
  EXPECT_EQ(r1.sink->initial->high_seq_no, 5u);
  // The snapshot is copied from the initial state, the high number rises from 5 to 10, and the
  // purge number 2 comes from the source. The initial state keeps its 5, which would fail if both
  // shared one object.
  EXPECT_EQ(*r1.sink->current, (SinkDataRangeCommon{{{1, 10, std::nullopt}}, 10, 2, {}}));
  EXPECT_NE(r1.sink->current, r1.sink->initial);
}

TEST(DataRanges, CopySharesNothing) {
  const DataRange original = ExampleRange();
  DataRange copy = original.Copy();
  EXPECT_EQ(copy, original);
  // The three changes reach the source, the current state and the initial state, so a pointer
  // shared at any of these places would alter original.
  copy.source->failover_log.push_back({9, 9});
  copy.sink->current->snapshots.push_back({60, 70, 1});
  copy.sink->initial->high_seq_no = 3;
  EXPECT_EQ(original, ExampleRange());
  EXPECT_NE(copy, original);

  // Absent parts stay absent instead of failing.
  const DataRange partial{1, nullptr, std::make_shared<SinkDataRange>()};
  // Covers a null source and a sink with both states null; Copy and operator== each have to handle
  // them.
  EXPECT_EQ(partial.Copy(), partial);
}

}  // namespace
}  // namespace backup::value
