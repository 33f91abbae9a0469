#include "plumelog/plumelog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

// A caller with a namespaced, qualified name, as the system's code calls the logger.
namespace backup::continuous {

enum Op { kTracef, kDebugf, kLog, kPrint, kWarnf, kWarn, kWarnNoArgs, kErrorf };

struct Worker {
  // Logs once through `op`; returns the line of the call, which is the line of its return.
  int Run(Op op) const {
    const std::string path = "/data/bucket-1";
    const base::Error err = base::Error::New("permission denied");
    switch (op) {
      case kTracef:
        return plumelog::Tracef("scan {} from {}", path, 17), __LINE__;
      case kDebugf:
        return plumelog::Debugf("opened {}", path), __LINE__;
      case kLog:
        return plumelog::Log("(Cmd) {}", "backup --u <ud>bob</ud>"), __LINE__;
      case kPrint:
        return plumelog::Print("value", 1, 2, "b", err, 3.5, true), __LINE__;
      case kWarnf:
        return plumelog::Warnf("could not read {}: {}", path, err), __LINE__;
      case kWarn:
        return plumelog::Warn(err, 42, "items", path), __LINE__;
      case kWarnNoArgs:
        return plumelog::Warn(), __LINE__;
      case kErrorf:
        return plumelog::Errorf("failed: {:>5}|{:#x}", 42, 255), __LINE__;
    }
    return 0;
  }
};

}  // namespace backup::continuous

namespace plumelog {
namespace {

using backup::continuous::Op;
using backup::continuous::Worker;

// 2024-03-01 07:15:02.123456 UTC; the tests run two hours east of UTC.
std::chrono::system_clock::time_point FixedNow() {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 1} + hours(7) + minutes(15) + seconds(2) + microseconds(123456);
}

class PlumelogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "<+02>-2", 1);
    tzset();
    ResetForTesting();
    writes_.clear();
    SetOutput([this](std::string_view s) { writes_.emplace_back(s); });
    SetClock(FixedNow);
  }
  void TearDown() override { ResetForTesting(); }

  std::vector<std::string> writes_;
};

constexpr std::string_view kRed = "\x1b[31m", kReset = "\x1b[0m", kDim = "\x1b[2m";

TEST_F(PlumelogTest, LinesOfEveryOperation) {
  SetLevel(LevelTrace);
  const std::string head = "2024/03/01 09:15:02 ";
  auto prefixed = [&](std::string_view word, std::string_view msg, int line) {
    return fmt::format("{}{}{}: {}{}{} -- backup::continuous::Worker::Run() at plumelog_test.cc:{}{}\n", head, kRed,
                       word, msg, kReset, kDim, line, kReset);
  };
  struct Case {
    Op op;
    std::string want;  // "{line}" marks the caller's line
  } cases[] = {
      {backup::continuous::kTracef, "TRAC|scan /data/bucket-1 from 17"},
      {backup::continuous::kDebugf, "DEBU|opened /data/bucket-1"},
      {backup::continuous::kWarnf, "WARN|could not read /data/bucket-1: permission denied"},
      // Sprint: a blank only between two neighbours that are both not text.
      {backup::continuous::kWarn, "WARN|permission denied 42items/data/bucket-1"},
      {backup::continuous::kWarnNoArgs, "WARN|"},
      {backup::continuous::kErrorf, "ERRO|failed:    42|0xff"},
      {backup::continuous::kLog, "|(Cmd) backup --u <ud>bob</ud>"},
      {backup::continuous::kPrint, "|value1 2bpermission denied 3.5 true"},
  };
  for (const Case& c : cases) {
    writes_.clear();
    const int line = Worker().Run(c.op);
    const size_t bar = c.want.find('|');
    const std::string word = c.want.substr(0, bar), msg = c.want.substr(bar + 1);
    const std::string want = word.empty() ? head + msg + "\n" : prefixed(word, msg, line);
    EXPECT_EQ(writes_, std::vector<std::string>{want}) << c.want;
  }
}

TEST_F(PlumelogTest, ColourCallerAndTimeSettings) {
  struct Case {
    bool disable_color, include_caller, disable_time;
    std::string want;  // "{}" is the caller note
  } cases[] = {
      {false, true, false, "2024/03/01 09:15:02 \x1b[31mWARN: disk full\x1b[0m\x1b[2m -- {}\x1b[0m\n"},
      {false, false, false, "2024/03/01 09:15:02 \x1b[31mWARN: disk full\x1b[0m\n"},
      {true, true, false, "2024/03/01 09:15:02 WARN: disk full -- {}\n"},
      {true, false, true, "WARN: disk full\n"},
      // The log-file set-up of a command: what its interceptor receives.
      {true, true, true, "WARN: disk full -- {}\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.disable_color) DisableColor();
    SetIncludeCaller(c.include_caller);
    if (c.disable_time) DisableTime();
    EXPECT_EQ(IsIncludeCaller(), c.include_caller);
    const int line = __LINE__ + 1;
    Warnf("disk {}", "full");
    const std::string caller = fmt::format(
        "plumelog::{{anonymous}}::PlumelogTest_ColourCallerAndTimeSettings_Test::TestBody() at "
        "plumelog_test.cc:{}",
        line);
    EXPECT_EQ(writes_, std::vector<std::string>{fmt::format(fmt::runtime(c.want), caller)});
  }
}

// Counts how often it is formatted.
struct Counted {
  int* formats;
};

}  // namespace
}  // namespace plumelog

template <>
struct fmt::formatter<plumelog::Counted> : fmt::formatter<std::string_view> {
  auto format(const plumelog::Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("c", ctx);
  }
};

namespace plumelog {
namespace {

TEST_F(PlumelogTest, LevelGatesBeforeFormatting) {
  DisableColor();
  DisableTime();
  SetIncludeCaller(false);
  struct Case {
    LogLevel level;
    std::vector<std::string> want;
  } cases[] = {
      {LevelTrace, {"TRAC: c\n", "DEBU: c\n", "c\n", "c\n", "WARN: c\n", "WARN: c\n", "ERRO: c\n"}},
      {LevelDebug, {"DEBU: c\n", "c\n", "c\n", "WARN: c\n", "WARN: c\n", "ERRO: c\n"}},
      {LevelNormal, {"c\n", "c\n", "WARN: c\n", "WARN: c\n", "ERRO: c\n"}},
      {LevelWarning, {"WARN: c\n", "WARN: c\n", "ERRO: c\n"}},
      {LevelError, {"ERRO: c\n"}},
      {LevelPanic, {}},
  };
  EXPECT_EQ(GetLevel(), LevelNormal);
  for (const Case& c : cases) {
    writes_.clear();
    SetLevel(c.level);
    EXPECT_EQ(GetLevel(), c.level);
    int formats = 0;
    const Counted arg{&formats};
    Tracef("{}", arg);
    Debugf("{}", arg);
    Log("{}", arg);
    Print(arg);
    Warnf("{}", arg);
    Warn(arg);
    Errorf("{}", arg);
    EXPECT_EQ(writes_, c.want) << "level " << c.level;
    EXPECT_EQ(formats, static_cast<int>(c.want.size())) << "level " << c.level;
  }
}

TEST_F(PlumelogTest, HookReplacesTheText) {
  DisableTime();
  SetLogCallBack([](std::string_view level, std::string_view format, fmt::format_args args) -> std::string {
    if (level == "ERRO") return "";
    return fmt::format("{} [{}] {}", level, format, fmt::vformat(format.empty() ? "{} {}" : format, args));
  });
  // Colours stay off the hook's text; the caller note still follows on prefixed lines.
  const std::string caller =
      " -- plumelog::{anonymous}::PlumelogTest_HookReplacesTheText_Test::TestBody() at plumelog_test.cc:";
  const int line = __LINE__ + 1;
  Warnf("disk {}", "full");
  Log("plan {}", 3);
  Warn("a", 1);
  Errorf("suppressed {}", 1);
  EXPECT_EQ(writes_, (std::vector<std::string>{
                         fmt::format("WARN [disk {{}}] disk full{}{}\n", caller, line),
                         "INFO [plan {}] plan 3\n",
                         fmt::format("WARN [] a 1{}{}\n", caller, line + 2),
                     }));
}

constexpr std::source_location kNamespaceScope = std::source_location::current();

TEST(CallInfo, Rendering) {
  struct Case {
    callInfo info;
    std::string want;
  } cases[] = {
      {{"", "", 0},
       "???"
       "() at :0"},
      {{"", "/src/tidewatch/worker.cc", 12},
       "???"
       "() at worker.cc:12"},
      {{"a/b/c.Run", "/src/x/worker.go", 7}, "c.Run() at worker.go:7"},
      {{"backup::continuous::Worker::Run", "C:\\src\\backup\\worker.cc", 3},
       "backup::continuous::Worker::Run() at worker.cc:3"},
      {{"Run", "a\\b/c.cc", 5}, "Run() at c.cc:5"},  // a "/" wins over backslashes
      {{"Run", "worker.cc", 9}, "Run() at worker.cc:9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.info.String(), c.want);

  // Code outside any function (namespace-scope initialisers) has no function name.
  EXPECT_EQ(NewCallInfo(kNamespaceScope).String(), fmt::format("???"
                                                               "() at plumelog_test.cc:{}",
                                                               kNamespaceScope.line()));
}

TEST(CallInfo, FunctionNameOfCompilerSpellings) {
  struct Case {
    std::string_view pretty, want;
  } cases[] = {
      {"void backup::continuous::Worker::Run(int, std::function<void(int)>) const &",
       "backup::continuous::Worker::Run"},
      {"backup::continuous::Worker::Worker()", "backup::continuous::Worker::Worker"},
      {"backup::continuous::Worker::~Worker()", "backup::continuous::Worker::~Worker"},
      {"static const std::map<int, std::__cxx11::basic_string<char> >& backup::continuous::Worker::M()",
       "backup::continuous::Worker::M"},
      {"long long unsigned int backup::continuous::{anonymous}::Anon()", "backup::continuous::{anonymous}::Anon"},
      {"T backup::continuous::Worker::Get(T) [with T = std::__cxx11::basic_string<char>]",
       "backup::continuous::Worker::Get"},
      {"void quillon::Box<T>::Put(T) [with T = int]", "quillon::Box<T>::Put"},
      {"bool backup::continuous::Worker::operator<(const backup::continuous::Worker&) const",
       "backup::continuous::Worker::operator<"},
      {"void backup::continuous::Worker::operator()()", "backup::continuous::Worker::operator()"},
      {"backup::continuous::Worker::operator int() const", "backup::continuous::Worker::operator int"},
      {"void (* backup::continuous::FP())(int)", "backup::continuous::FP"},
      {"backup::continuous::Worker::Run(int, std::function<void(int)>) const &::<lambda(int)>",
       "backup::continuous::Worker::Run::<lambda>"},
      {"main()::<lambda(auto:11)>::<lambda()> [with auto:11 = int]", "main::<lambda>::<lambda>"},
      {"int main()", "main"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FunctionName(c.pretty), c.want) << c.pretty;
}

TEST(TagTest, Categories) {
  const std::vector<uint8_t> key = {'k', 'e', 'y', ':', '1'};
  EXPECT_EQ(Tag(UserData, "orders"), "<ud>orders</ud>");
  EXPECT_EQ(Tag(UserData, key), "<ud>key:1</ud>");
  EXPECT_EQ(Tag(UserData, ""), "<ud></ud>");
  EXPECT_EQ(Tag(MetaData, std::string("m")), "<md>m</md>");
  EXPECT_EQ(Tag(SystemData, "s"), "<sd>s</sd>");
}

TEST(LineWriterTest, PrefixHeaderAndLineFeed) {
  setenv("TZ", "<+02>-2", 1);
  tzset();
  struct Case {
    int flags;
    std::string_view line, want;
  } cases[] = {
      {0, "x", "P x\n"},
      {Ldate, "x", "P 2024/03/01 x\n"},
      {Ltime, "x", "P 09:15:02 x\n"},
      {Ldate | Ltime, "x", "P 2024/03/01 09:15:02 x\n"},
      {Lmicroseconds, "x", "P 09:15:02.123456 x\n"},
      {Ldate | Ltime | Lmicroseconds, "x", "P 2024/03/01 09:15:02.123456 x\n"},
      {0, "ends\n", "P ends\n"},
      {0, "", "P \n"},
      {0, "two\nlines", "P two\nlines\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> writes;
    LineWriter w([&](std::string_view s) { writes.emplace_back(s); }, "P ", c.flags);
    w.SetClock(FixedNow);
    w.Output(c.line);
    EXPECT_EQ(writes, std::vector<std::string>{std::string(c.want)}) << c.flags;
  }
}

// At start the lines go to standard error, coloured, with the local date and time.
TEST_F(PlumelogTest, DefaultsWriteToStandardError) {
  ResetForTesting();
  SetClock(FixedNow);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  Log("plan {}", 1);
  Errorf("disk {}", "full");
  const int line = __LINE__ - 1;
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got,
            fmt::format("2024/03/01 09:15:02 plan 1\n"
                        "2024/03/01 09:15:02 \x1b[31mERRO: disk full\x1b[0m\x1b[2m -- plumelog::{{anonymous}}::"
                        "PlumelogTest_DefaultsWriteToStandardError_Test::TestBody() at plumelog_test.cc:{}\x1b[0m\n",
                        line));
}

// The output below has no lock of its own: only the line writer's lock keeps the lines whole.
TEST_F(PlumelogTest, ConcurrentLinesNeverInterleave) {
  std::string out;
  int calls = 0;
  SetOutput([&](std::string_view s) {
    ++calls;
    for (char c : s) out.push_back(c);
  });
  DisableColor();
  SetIncludeCaller(false);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          Warnf("worker {} line {} of a longer text that takes a while to copy", t, i);
        } else {
          Print("worker ", t, " line ", i, " printed");
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> got, want;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    got.push_back(out.substr(start, end - start));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      want.push_back(i % 2 == 0
                         ? fmt::format("2024/03/01 09:15:02 WARN: worker {} line {} of a longer text that takes a "
                                       "while to copy",
                                       t, i)
                         : fmt::format("2024/03/01 09:15:02 worker {} line {} printed", t, i));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, kThreads * kLines);
  EXPECT_EQ(got, want);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace plumelog
