// The transaction log: what is kept and what also reaches the SDK log, the shown form of an item,
// and the document key's form.
#include "plover/transaction_logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plover/logging_test_util.h"

namespace plover {
namespace {

// A local time of day with milliseconds, today.
std::chrono::system_clock::time_point transactionLogLocalTime(int h, int m, int s, int ms) {
  // Starting from the current date gives mktime a valid day; only the time of day is replaced.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // Lets mktime work out whether daylight saving applies at the new hour instead of reusing the
  // flag for the current moment.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(TransactionLoggerTest, ErrorAndWarnLinesAlsoGoToTheSDKLog) {
  testutil::RecordingLogger sdk;
  auto logger = std::make_shared<transactionLogger>();
  logger->setTxnID("abcdef-0123");
  logger->logExf("01234567-aaaa", LogInfo, "kept only {}", 1);
  logger->logExf("01234567-aaaa", LogWarn, "kept and passed {}", 2);
  // A direct call keeps the ids as passed: "fffff" is stored although the logger's own id is
  // "abcde".
  ASSERT_FALSE(logger->Log(quillon::LogError, 0, "fffff", "eeeee", "engine {}", fmt::make_format_args("line")));

  std::vector<TransactionLogItem> items = logger->Logs();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].txnID, "abcde");
  EXPECT_EQ(items[0].attemptID, "01234");
  EXPECT_EQ(items[0].Level, LogInfo);
  EXPECT_EQ(items[0].fmt, "kept only {}") << "kept unformatted";
  EXPECT_EQ(items[2].txnID, "fffff");

  std::vector<testutil::LogLine> lines;
  for (const auto& l : sdk.Lines()) lines.push_back({l.level, l.text});
  // The info line is missing here but counted among the three items above.
  EXPECT_EQ(lines, (std::vector<testutil::LogLine>{{LogWarn, "abcde/01234 kept and passed 2"},
                                                   {LogError, "fffff/eeeee engine line"}}));
}

TEST(TransactionLoggerTest, AnItemShowsItsTimeOfDayAndItsCopiedArguments) {
  auto logger = std::make_shared<transactionLogger>();
  {
    // The string and the key are destroyed at the end of this block, before String formats the
    // item, so the expected text depends on the arguments having been copied.
    std::string transient = "doc-1";
    const loggableDocKey key{"b", "", "", transient};
    // The key is not a built-in kind, so it is stored as text, while 2.5 stays a double and takes
    // its {:.1f} later. No transaction id was set, hence nothing before the slash in the expected
    // line.
    logger->logExf("attempt", LogInfo, "{} {} {:.1f} {} {}", transient, 42, 2.5, true, key);
  }
  std::vector<TransactionLogItem> items = logger->Logs();
  ASSERT_EQ(items.size(), 1u);
  // Replaces the real logging time so the text is predictable in whichever time zone the test
  // runs.
  items[0].timestamp = transactionLogLocalTime(9, 5, 3, 7);
  EXPECT_EQ(items[0].String(), "09:05:03.007 /attem doc-1 42 2.5 true <ud>b._default._default.doc-1</ud>");
}

TEST(TransactionLoggerTest, LogsIsACopy) {
  transactionLogger logger;
  logger.logExf("", LogInfo, "one");
  std::vector<TransactionLogItem> before = logger.Logs();
  logger.logExf("", LogInfo, "two");
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].attemptID, "") << "an empty attempt id stays empty";
  EXPECT_EQ(logger.Logs().size(), 2u);
}

TEST(TransactionLoggerTest, ConcurrentWritersLoseNoLine) {
  transactionLogger logger;
  std::vector<std::thread> writers;
  // Four writers with 200 lines each give 800, well past the default capacity of 256, so the
  // vector also reallocates while threads compete.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) {
        logger.logExf("w", LogDebug, "{} {}", t, i);
        // Runs at i = 0, 50, 100 and 150, so whole-vector copies overlap with appends.
        if (i % 50 == 0) (void)logger.Logs();
      }
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(logger.Logs().size(), 800u);
}

TEST(LoggableDocKeyTest, EmptyScopeAndCollectionAreDefault) {
  struct {
    loggableDocKey key;
    std::string want;
  } cases[] = {
      {{"b", "", "", "id"}, "<ud>b._default._default.id</ud>"},
      {{"b", "s", "c", "id"}, "<ud>b.s.c.id</ud>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.String(), c.want);
}

}  // namespace
}  // namespace plover
