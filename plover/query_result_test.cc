/*
 * Checks the query and analytics results over a fake reader that counts reads and closes. The
 * counts show when rows are fetched: a query result stays one row ahead, an analytics result reads
 * only when asked. They also show that a reader is closed once, whether by Close, by dropping the
 * result or by dropping the raw result. Other tests cover the decoding of metadata and what a
 * result reports after Raw has detached its reader.
 */
#include "plover/query_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "plover/analytics.h"
#include "plover/errors.h"
#include "plover/logging_test_util.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// The fake's own refusal. Its text differs from that of a detached result, so a test can tell
// which of the two answered.
const char* const kNotClosed = "the result must be closed before accessing the meta-data";

// Rows in memory, the core reader's rules for the metadata, and a count of what was asked.
struct readerLog {
  // The log lives outside the reader, which the result owns and may destroy before the counts are
  // checked. The reader keeps a reference, so a log is declared before the result that uses it.
  // The call that finds the end counts as a read too: three rows make four reads.
  int reads = 0;
  int closes = 0;
  const char* lastRowData = nullptr;  // the buffer of the last row handed out
};

class fakeRows final : public queryRowReader {
 public:
  fakeRows(std::vector<std::string> rows, std::string meta, readerLog& log)
      : rows_(std::move(rows)), meta_(std::move(meta)), log_(log) {}
  base::Error Close() override {
    ++log_.closes;
    return {};
  }
  std::string Endpoint() override { return "10.0.0.7:8093"; }
  base::Error Err() override { return ended_ ? base::Error{} : base::Error::New(kNotClosed); }
  base::Result<std::string> MetaData() override {
    if (!ended_) return std::unexpected(base::Error::New(kNotClosed));
    return meta_;
  }
  std::optional<std::string> NextRow() override {
    ++log_.reads;
    if (next_ == rows_.size()) {
      // Only the read that finds no further row marks the end. After the last row has been handed
      // out, Err and MetaData still refuse.
      ended_ = true;
      return std::nullopt;
    }
    std::string row = rows_[next_++];
    // Noted before the string is moved into the returned optional, so that a test can recognise
    // the same buffer later.
    log_.lastRowData = row.data();
    return row;
  }
  base::Result<std::string> PreparedName() override { return std::string(); }

 private:
  std::vector<std::string> rows_;
  std::size_t next_ = 0;
  std::string meta_;
  bool ended_ = false;
  readerLog& log_;
};

// Long enough that a string keeps its buffer when moved.
std::vector<std::string> threeRows() {
  return {R"({"id":1,"name":"first row of the result"})", R"({"id":2,"name":"second row of the result"})",
          R"({"id":3,"name":"third row of the result"})"};
}

struct row {
  int id = 0;
  std::string name;
  static constexpr auto kFields = std::make_tuple(base::F("ID", &row::id, "id"), base::F("Name", &row::name, "name"));
};

QueryResult queryOver(std::vector<std::string> rows, readerLog& log, std::string meta = "{}") {
  return newQueryResult(std::make_unique<fakeRows>(std::move(rows), std::move(meta), log));
}

TEST(QueryResult, ReadsExactlyOneRowAheadAndHandsRawRowsOver) {
  readerLog log;
  QueryResult res = queryOver(threeRows(), log);
  EXPECT_EQ(log.reads, 1);  // the first row before the caller asks
  EXPECT_EQ(res.Internal().Endpoint(), "10.0.0.7:8093");

  ASSERT_TRUE(res.Next());
  // Next made the first row current and fetched the second.
  EXPECT_EQ(log.reads, 2);
  row r;
  ASSERT_FALSE(res.Row(r));
  EXPECT_EQ(r.id, 1);

  // While the first row is current, the last buffer handed out is that of the second. It is saved
  // now because the next call to Next fetches the third row and overwrites it.
  const char* second = log.lastRowData;
  ASSERT_TRUE(res.Next());
  base::RawMessage raw;
  ASSERT_FALSE(res.Row(raw));
  EXPECT_EQ(raw.bytes, threeRows()[1]);
  EXPECT_EQ(raw.bytes.data(), second);  // the reader's own buffer, not a copy
  EXPECT_EQ(res.Row(raw), ErrNoResult);  // the row now belongs to the holder

  ASSERT_TRUE(res.Next());
  // The fourth read happened inside this Next, while the third row became current, and it found
  // the end. The following Next can therefore return false without asking the reader.
  EXPECT_EQ(log.reads, 4);  // the end is known without a further read
  EXPECT_FALSE(res.Next());
  EXPECT_EQ(log.reads, 4);
  EXPECT_FALSE(res.Err());
  EXPECT_FALSE(res.Close());
}

TEST(QueryResult, NoRows) {
  readerLog log;
  QueryResult res = queryOver({}, log, R"({"status":"success"})");
  EXPECT_FALSE(res.Next());
  row r;
  EXPECT_EQ(res.Row(r), ErrNoResult);
  EXPECT_EQ(res.One(r), ErrNoResult);
  EXPECT_FALSE(res.Err());
  base::Result<QueryMetaData> md = res.MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->Status, "success");
}

TEST(QueryResult, OneDecodesTheFirstRowNotTakenAndReadsToTheEnd) {
  readerLog log;
  QueryResult res = queryOver(threeRows(), log);
  // One row has been read ahead and two remain, so the reader has not reached its end and refuses
  // the metadata.
  EXPECT_EQ(res.MetaData().error().Message(), kNotClosed);
  ASSERT_TRUE(res.Next());
  row r;
  // Next took the first row, so One decodes the second, not the current one, and then reads past
  // the third to the end.
  ASSERT_FALSE(res.One(r));
  EXPECT_EQ(r.id, 2);
  EXPECT_FALSE(res.Next());
  EXPECT_TRUE(res.MetaData());  // the reader reached its end
}

TEST(QueryResult, MetaDataWithABadDurationGivesZeroAndTheDebugLine) {
  readerLog log;
  // With no rows, the read ahead at construction already finds the end, so the metadata can be
  // asked for without calling Next.
  QueryResult res = queryOver({}, log,
                              R"({"requestID":"r1","clientContextID":"c1","status":"success","signature":{"*":"*"},)"
                              R"("warnings":[{"code":1100,"msg":"careful"}],"prepared":"p1",)"
                              R"("metrics":{"elapsedTime":"1.5ms","executionTime":"soon","resultCount":2,)"
                              R"("resultSize":40,"mutationCount":1,"sortCount":3,"errorCount":0,"warningCount":1}})");
  // In place before MetaData is called, because the durations are parsed, and a bad one logged,
  // during that call.
  testutil::RecordingLogger logger;
  base::Result<QueryMetaData> md = res.MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->RequestID, "r1");
  EXPECT_EQ(md->ClientContextID, "c1");
  EXPECT_EQ(md->Signature.bytes, R"({"*":"*"})");
  EXPECT_EQ(md->Metrics.ElapsedTime, 1500us);
  // "soon" is not a duration. The field becomes zero and the other metrics are still filled in,
  // instead of the whole call failing.
  EXPECT_EQ(md->Metrics.ExecutionTime, base::Duration::zero());
  EXPECT_EQ(md->Metrics.ResultCount, 2u);
  EXPECT_EQ(md->Metrics.ResultSize, 40u);
  EXPECT_EQ(md->Metrics.MutationCount, 1u);
  EXPECT_EQ(md->Metrics.SortCount, 3u);
  EXPECT_EQ(md->Metrics.WarningCount, 1u);
  ASSERT_EQ(md->Warnings.size(), 1u);
  EXPECT_EQ(md->Warnings[0].Code, 1100u);
  EXPECT_EQ(md->Warnings[0].Message, "careful");
  std::vector<testutil::LogLine> lines = logger.Take();
  // Exactly one line: "1.5ms" parses to 1500 microseconds and logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogDebug);
  EXPECT_TRUE(lines[0].text.starts_with("Failed to parse query metrics execution time: ")) << lines[0].text;
}

TEST(QueryResult, RawDetachesOnceAndStreamsFromTheRowReadAhead) {
  readerLog log;
  QueryResult res = queryOver(threeRows(), log);
  ASSERT_TRUE(res.Next());
  // The first row was taken and the second is held as the row read ahead. The raw result gets both
  // the reader and that row, so it goes on with the second.
  QueryResultRaw raw = res.Raw();
  const std::string gone = "result object is no longer valid";
  EXPECT_EQ(res.Err().Message(), gone);
  EXPECT_EQ(res.Close().Message(), gone);
  EXPECT_EQ(res.MetaData().error().Message(), gone);
  EXPECT_FALSE(res.Next());
  row r;
  EXPECT_EQ(res.Row(r).Message(), gone);

  // The reader is already gone, so this raw result has no rows and reports the same error as the
  // detached result.
  QueryResultRaw again = res.Raw();
  EXPECT_FALSE(again.NextBytes());
  EXPECT_EQ(again.Err().Message(), gone);
  EXPECT_EQ(again.Close().Message(), gone);
  EXPECT_EQ(again.MetaData().error().Message(), gone);

  EXPECT_EQ(raw.NextBytes(), threeRows()[1]);
  EXPECT_EQ(raw.NextBytes(), threeRows()[2]);
  EXPECT_FALSE(raw.NextBytes());
  EXPECT_EQ(raw.MetaData(), "{}");
  // Neither reading to the end nor calling Close on the two detached results has closed the
  // reader. The live raw result still owns it.
  EXPECT_EQ(log.closes, 0);
}

TEST(QueryResult, DroppedUnclosedClosesItsReaderOnce) {
  readerLog dropped, closed, rawDropped;
  { QueryResult res = queryOver(threeRows(), dropped); }
  EXPECT_EQ(dropped.closes, 1);
  {
    QueryResult res = queryOver(threeRows(), closed);
    // The explicit Close counts once, and the destructor at the end of the block must not add a
    // second.
    EXPECT_FALSE(res.Close());
  }
  EXPECT_EQ(closed.closes, 1);
  {
    QueryResult res = queryOver(threeRows(), rawDropped);
    // The raw result is destroyed first and closes the reader. The result it came from no longer
    // owns one and adds nothing to the count.
    QueryResultRaw raw = res.Raw();
  }
  EXPECT_EQ(rawDropped.closes, 1);
}

AnalyticsResult analyticsOver(std::vector<std::string> rows, readerLog& log, std::string meta = "{}") {
  return AnalyticsResult(std::make_unique<fakeRows>(std::move(rows), std::move(meta), log));
}

TEST(AnalyticsResult, ReadsOnDemandAndKeepsTheLastRow) {
  readerLog log;
  AnalyticsResult res = analyticsOver(threeRows(), log);
  // Unlike a query result, building this one reads nothing, so Err right afterwards gives the
  // fake's refusal.
  EXPECT_EQ(log.reads, 0);
  EXPECT_EQ(res.Err().Message(), kNotClosed);
  int n = 0;
  while (res.Next()) ++n;
  EXPECT_EQ(n, 3);
  row r;
  // Next returning false leaves the last row in place, where a query result without a current row
  // would give ErrNoResult.
  ASSERT_FALSE(res.Row(r));  // still the last row
  EXPECT_EQ(r.id, 3);
  EXPECT_FALSE(res.Err());

  readerLog oneLog;
  AnalyticsResult one = analyticsOver(threeRows(), oneLog);
  ASSERT_FALSE(one.One(r));
  EXPECT_EQ(r.id, 1);
  // Three rows and the read that finds the end: One decodes the first row and still drains the
  // stream.
  EXPECT_EQ(oneLog.reads, 4);
  readerLog emptyLog;
  // The result is a temporary, destroyed at the end of this statement, so its close is already
  // counted on the next line.
  EXPECT_EQ(analyticsOver({}, emptyLog).One(r), ErrNoResult);
  EXPECT_EQ(emptyLog.closes, 1);  // dropped unclosed
}

TEST(AnalyticsResult, MetaDataAndRaw) {
  readerLog log;
  AnalyticsResult res = analyticsOver(
      {R"({"a":1})"}, log,
      R"({"requestID":"r","clientContextID":"c","status":"success","signature":["x"],)"
      R"("metrics":{"elapsedTime":"2s","executionTime":"1x","processedObjects":12,"resultCount":1}})");
  EXPECT_EQ(res.MetaData().error().Message(), kNotClosed);
  ASSERT_TRUE(res.Next());
  // The first Next delivered the only row. This one finds the end, and without it the metadata
  // would still be refused.
  EXPECT_FALSE(res.Next());
  base::Result<AnalyticsMetaData> md = res.MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->RequestID, "r");
  EXPECT_EQ(md->Signature.bytes, R"(["x"])");
  EXPECT_EQ(md->Metrics.ElapsedTime, 2s);
  // "1x" has no valid unit, so it becomes zero, as in the query metadata.
  EXPECT_EQ(md->Metrics.ExecutionTime, base::Duration::zero());
  EXPECT_EQ(md->Metrics.ProcessedObjects, 12u);
  EXPECT_TRUE(md->Warnings.empty());

  AnalyticsResultRaw raw = res.Raw();
  EXPECT_EQ(res.Err().Message(), "result object is no longer valid");
  // The stream was already read to its end, so the raw result has no row left, and its Err is
  // clear because the reader has finished.
  EXPECT_FALSE(raw.NextBytes());
  EXPECT_FALSE(raw.Err());
  EXPECT_EQ(res.Raw().Close().Message(), "result object is no longer valid");
}

}  // namespace
}  // namespace plover
