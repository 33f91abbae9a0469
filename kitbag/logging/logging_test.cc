/*
 * Drives the logger through its public interface and checks the lines that come out. Most tests
 * hand NewLogger a writer from a Lines collector, log a few entries and compare the collected text
 * with the time stamps masked. The installed logger is state shared by the whole process, so the
 * fixture saves it before a test and installs it again afterwards. The tests of SetLogger and its
 * switches depend on that, as does the one that expects the start-up logger to be in place.
 */
#include "kitbag/logging/logging.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kitbag::logging {
namespace {

using ::testing::ElementsAre;

// Collects the lines a logger writes; safe for concurrent writers.
class Lines {
 public:
  // The callable holds a plain pointer to this collector, so the collector must live until the
  // last line has been written through it.
  plumelog::Writer Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The view is copied into a string of its own, so nothing here points into the logger's
      // buffer after the call.
      lines_.emplace_back(line);
    };
  }
  // The lines with their time stamps replaced by "TIME".
  std::vector<std::string> Stamped() {
    // Demands three millisecond digits and a numeric offset with a colon. A stamp in another shape
    // stays in the line and makes the comparison fail.
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) out.push_back(std::regex_replace(l, kTime, "TIME"));
    return out;
  }
  // Returns a copy made under the lock, so the caller can read it while writers go on.
  std::vector<std::string> Raw() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts TZ offsets westward, so "-2" means two hours east of UTC and local stamps end
    // in "+02:00". The tzset call makes the C library read the new value.
    setenv("TZ", "<+02>-2", 1);
    tzset();
    saved_ = CurrentLogger();
  }
  // SetLogger also recomputes the current level and the switches, so these return to the saved
  // logger's values too.
  void TearDown() override { SetLogger(saved_); }

  std::shared_ptr<Logger> saved_;
};

TEST_F(LoggingTest, LevelNames) {
  std::vector<std::string> names, uniform;
  // The counter is an integer because an unscoped enum has no increment; each value is cast back
  // to Level.
  for (int32_t l = NONE; l <= DEBUG; ++l) {
    names.push_back(String(Level(l)));
    uniform.push_back(UniformString(Level(l)));
  }
  EXPECT_THAT(names, ElementsAre("NONE", "FATAL", "SEVERE", "ERROR", "WARN", "INFO", "REQUEST", "TRACE", "DEBUG"));
  EXPECT_THAT(uniform, ElementsAre("NONE", "FATA", "SEVE", "ERRO", "WARN", "INFO", "REQU", "TRAC", "DEBU"));
  // 9 is one past DEBUG and -1 one below NONE, so both ends of the name table are probed.
  EXPECT_EQ(String(Level(9)), "Level(9)");
  EXPECT_EQ(UniformString(Level(-1)), "Level(-1)");
}

TEST_F(LoggingTest, TimeIsLocalWithMillisecondsAndColonOffset) {
  Lines lines;
  NewLogger(lines.Writer(), INFO, TEXTFORMATTER)->Infof("x");
  ASSERT_EQ(lines.Raw().size(), 1u);
  // Uses the raw line, since masking would hide the stamp under test. regex_match must cover the
  // whole line, including the blank before the newline.
  EXPECT_TRUE(
      std::regex_match(lines.Raw()[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+02:00 \[INFO\] x \n)")))
      << lines.Raw()[0];
}

TEST_F(LoggingTest, LineFormats) {
  enum Kind { kInfo, kSevere, kRequestWarn, kRequestNone };
  struct Case {
    LogEntryFormatter format;
    Kind kind;
    std::string msg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {TEXTFORMATTER, kInfo, "hello", "TIME [INFO] hello \n"},
      {TEXTFORMATTER, kRequestWarn, "hello", "TIME [REQUEST,WARN] hello \n"},
      {TEXTFORMATTER, kRequestNone, "hello", "TIME [REQUEST] hello \n"},
      {LogEntryFormatter(7), kSevere, "hello", "TIME [SEVERE] hello \n"},
      {KVFORMATTER, kInfo, "a b", "_time=TIME _level=INFO _msg=a b \n"},
      {KVFORMATTER, kRequestWarn, "hello", "_time=TIME _level=REQUEST _rlevel=WARN _msg=hello \n"},
      {JSONFORMATTER, kInfo, "a<b & \"c\">",
       R"({"_level":"INFO","_msg":"a\u003cb \u0026 \"c\"\u003e","_time":"TIME"})"
       "\n"},
      {JSONFORMATTER, kRequestWarn, "hello",
       R"({"_level":"REQUEST","_msg":"hello","_rlevel":"WARN","_time":"TIME"})"
       "\n"},
      {UNIFORMFORMATTER, kInfo, "hello", "TIME INFO comp hello \n"},
      {UNIFORMFORMATTER, kSevere, "hello", "TIME SEVE comp hello \n"},
      {UNIFORMFORMATTER, kRequestWarn, "hello", "TIME REQU,WARN comp hello \n"},
  };
  for (const Case& c : cases) {
    Lines lines;
    // DEBUG lets the request entries through. Every format gets the component callback, but only
    // the uniform lines may show "comp".
    auto logger = NewLogger(lines.Writer(), DEBUG, c.format, [] { return std::string("comp"); });
    switch (c.kind) {
      case kInfo:
        // The message goes in as an argument because format strings are checked at compile time
        // and this one is known only at run time.
        logger->Infof("{}", c.msg);
        break;
      case kSevere:
        logger->Severef("{}", c.msg);
        break;
      case kRequestWarn:
        logger->Requestf(WARN, "{}", c.msg);
        break;
      case kRequestNone:
        logger->Requestf(NONE, "{}", c.msg);
        break;
    }
    EXPECT_THAT(lines.Stamped(), ElementsAre(c.want)) << "format " << c.format << ", kind " << c.kind;
  }
}

TEST_F(LoggingTest, WritesEntriesAtMostItsLevel) {
  Lines lines;
  // WARN is 4, so DEBUG (8), TRACE (7), REQUEST (6) and INFO (5) are dropped, while WARN, ERROR
  // (3), SEVERE (2) and FATAL (1) are written.
  auto logger = NewLogger(lines.Writer(), WARN, KVFORMATTER);
  int made = 0;
  auto message = [&made] {
    ++made;
    return std::string("made");
  };
  logger->Debugf("debug");
  logger->Tracea(message);
  // ERROR is only the request level here. The entry itself counts as REQUEST (6), which is above
  // 4, so it is dropped.
  logger->Requestf(ERROR, "request");
  logger->Infoa(message);
  logger->Warnf("warn {}", 1);
  logger->Errora(message);
  logger->Severef("severe");
  logger->Fatalf("fatal");  // logs and returns
  logger->Logf(ERROR, "log {}", 2);
  logger->Loga(INFO, message);
  EXPECT_EQ(made, 1);  // only the error entry's message was made
  EXPECT_THAT(lines.Stamped(),
              ElementsAre("_time=TIME _level=WARN _msg=warn 1 \n", "_time=TIME _level=ERROR _msg=made \n",
                          "_time=TIME _level=SEVERE _msg=severe \n", "_time=TIME _level=FATAL _msg=fatal \n",
                          "_time=TIME _level=ERROR _msg=log 2 \n"));

  // Request entries need more than INFO.
  Lines more;
  auto info = NewLogger(more.Writer(), INFO, TEXTFORMATTER);
  // REQUEST (6) is above INFO (5), so the entry is dropped without calling message, and made stays
  // at 1.
  info->Requesta(WARN, message);
  info->SetLevel(REQUEST);
  EXPECT_EQ(info->Level(), REQUEST);
  info->Requestf(WARN, "r");
  info->Tracef("dropped");
  EXPECT_EQ(made, 1);
  EXPECT_THAT(more.Stamped(), ElementsAre("TIME [REQUEST,WARN] r \n"));
}

TEST_F(LoggingTest, UniformAsksForTheComponentOnEveryEntry) {
  Lines lines;
  int calls = 0;
  auto logger = NewLogger(lines.Writer(), INFO, UNIFORMFORMATTER, [&calls] { return "c" + std::to_string(++calls); });
  logger->Infof("one");
  // A dropped entry must not ask for the component: the next line shows c2, not c3.
  logger->Debugf("dropped");
  logger->Warnf("two");
  EXPECT_THAT(lines.Stamped(), ElementsAre("TIME INFO c1 one \n", "TIME WARN c2 two \n"));

  Lines none;
  // Without a callback the component is empty but the blanks around it stay, hence two blanks
  // before "x".
  NewLogger(none.Writer(), INFO, UNIFORMFORMATTER)->Infof("x");
  EXPECT_THAT(none.Stamped(), ElementsAre("TIME INFO  x \n"));
}

TEST_F(LoggingTest, BadRuntimeFormatIsWrittenNotThrown) {
  Lines lines;
  auto logger = NewLogger(lines.Writer(), INFO, TEXTFORMATTER);
  const int one = 1;
  // fmt::format_args is only a view of this store, so the store needs a name that lives through
  // the call.
  const auto store = fmt::make_format_args(one);
  // The explicit types select the unchecked virtual overload. Two placeholders with one argument
  // then fail at run time.
  logger->Infof(fmt::string_view("{} and {}"), fmt::format_args(store));
  ASSERT_EQ(lines.Raw().size(), 1u);
  EXPECT_THAT(lines.Stamped()[0], ::testing::StartsWith("TIME [INFO] {} and {} (format error: "));
}

TEST_F(LoggingTest, DefaultLoggerWritesInfoToStandardError) {
  std::shared_ptr<Logger> def = CurrentLogger();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Level(), INFO);
  EXPECT_EQ(CurrentLevel(), INFO);
  ::testing::internal::CaptureStderr();
  def->Infof("shown {}", 1);
  def->Debugf("hidden");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // \S+ covers the stamp, which holds no blanks. Matching the whole text also proves that the
  // debug entry left nothing.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\S+ \[INFO\] shown 1 \n)"))) << err;
}

TEST_F(LoggingTest, SetLoggerRecomputesTheSwitches) {
  // Probes 0 to 9, one past DEBUG, which gives the ten values compared below.
  auto switches = [] {
    std::vector<bool> on;
    for (int32_t l = NONE; l <= DEBUG + 1; ++l) on.push_back(IsEnabled(Level(l)));
    return on;
  };
  Lines lines;
  std::shared_ptr<Logger> warn = NewLogger(lines.Writer(), WARN, TEXTFORMATTER);
  SetLogger(warn);
  EXPECT_EQ(CurrentLogger(), warn);
  EXPECT_EQ(CurrentLevel(), WARN);
  //                             NONE   FATAL SEVERE ERROR WARN  INFO   REQ    TRACE  DEBUG  (9)
  EXPECT_EQ(switches(), (std::vector<bool>{false, true, true, true, true, false, false, false, false, false}));

  warn->SetLevel(DEBUG);  // the switches keep what SetLogger saw
  EXPECT_FALSE(IsEnabled(DEBUG));
  // Installing the same logger again is what makes its new level count.
  SetLogger(warn);
  EXPECT_TRUE(IsEnabled(DEBUG));

  SetLogger(nullptr);
  EXPECT_EQ(CurrentLogger(), nullptr);
  EXPECT_EQ(CurrentLevel(), NONE);
  EXPECT_EQ(switches(), std::vector<bool>(10, false));
}

TEST_F(LoggingTest, ConcurrentLoggingWhileLoggersAreSwapped) {
  Lines lines;
  std::shared_ptr<Logger> a = NewLogger(lines.Writer(), INFO, JSONFORMATTER);
  std::shared_ptr<Logger> b = NewLogger(lines.Writer(), INFO, KVFORMATTER);
  SetLogger(a);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The shared pointer keeps the logger alive for the call even if the main thread replaces it
      // meanwhile.
      for (int i = 0; i < 200; ++i)
        if (std::shared_ptr<Logger> l = CurrentLogger()) l->Infof("t{} i{}", t, i);
    });
  for (int i = 0; i < 200; ++i) {
    SetLogger(i % 2 ? a : b);
    // Both INFO and DEBUG admit info entries, so no line may be lost: 4 threads times 200 entries
    // give the 800 expected below.
    a->SetLevel(i % 3 ? INFO : DEBUG);
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> got = lines.Stamped();
  EXPECT_EQ(got.size(), 800u);
  // Either format is accepted, since timing decides which logger a thread picks up. Two lines
  // mixed together would match neither.
  static const std::regex kWhole(
      R"(\{"_level":"INFO","_msg":"t\d i\d+","_time":"TIME"\}\n|_time=TIME _level=INFO _msg=t\d i\d+ \n)");
  for (const std::string& l : got) EXPECT_TRUE(std::regex_match(l, kWhole)) << l;
}

}  // namespace
}  // namespace kitbag::logging
