/*
 * Feeds hand-built records with a fixed time to the text and JSON handlers and compares the whole
 * output, then goes through Logger to check argument pairing, level filtering and the default
 * logger. Output is collected in a local string by a write callback. Each test builds its own
 * collector, but the default logger is process-wide, so the test that replaces it must put the old
 * one back.
 */
#include "base/slog.h"

#include <gtest/gtest.h>

#include <map>

namespace base::slog {
namespace {

// The callback holds `this`, so a Capture must stay in place and outlive every handler that writes
// to it.
struct Capture {
  std::string out;
  WriteFunc Writer() {
    return [this](std::string_view s) -> base::Error {
      out.append(s);
      return {};
    };
  }
};

// 2025-03-07T14:05:09.042123+01:00
Time FixedTime() { return Time::Unix(1741352709, 42123000).In(3600); }

Record Rec(Level level, std::string msg, std::vector<Attr> attrs) {
  return Record{FixedTime(), std::move(msg), level, std::move(attrs)};
}

TEST(SlogLevel, Strings) {
  // Offsets count up from the nearest named level at or below the number, so -1 is DEBUG+3; only
  // numbers under -4 get a negative offset, as in DEBUG-4 for -8.
  const std::map<int, std::string> cases = {{-8, "DEBUG-4"}, {-4, "DEBUG"}, {-1, "DEBUG+3"}, {0, "INFO"},
                                            {2, "INFO+2"},   {4, "WARN"},   {8, "ERROR"},    {12, "ERROR+4"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(LevelString(LevelOf(n)), want) << n;
}

TEST(SlogText, LineShapeAndQuoting) {
  Capture c;
  auto h = NewTextHandler(c.Writer());
  ASSERT_FALSE(h->Handle(Context(), Rec(Level::Info, "copied file",
                                        {String("bucket", "b1"), Int("vbid", 3), String("empty", ""),
                                         String("sp", "a b"), String("eq", "k=v"), String("q", "say \"hi\""),
                                         Bool("ok", true), DurationAttr("took", 1500 * kMillisecond),
                                         Float64("f", 1e21), Uint64("u", 18446744073709551615ull),
                                         Err("err", Error::New("no such file")), Err("nil", Error())})));
  // The text form cuts the time to milliseconds (.042123 becomes .042), while the JSON form keeps
  // the microseconds.
  EXPECT_EQ(c.out,
            "time=2025-03-07T14:05:09.042+01:00 level=INFO msg=\"copied file\" bucket=b1 vbid=3 empty=\"\" "
            "sp=\"a b\" eq=\"k=v\" q=\"say \\\"hi\\\"\" ok=true took=1.5s f=1e+21 u=18446744073709551615 "
            "err=\"no such file\" nil=<nil>\n");
}

TEST(SlogText, GroupsPrefixKeys) {
  Capture c;
  // Order matters: `a` is added before the group opens and stays bare, `b` comes after it and
  // becomes `g.b`.
  auto h = NewTextHandler(c.Writer())->WithAttrs({Int("a", 1)})->WithGroup("g")->WithAttrs({Int("b", 2)});
  ASSERT_FALSE(h->Handle(Context(), Rec(Level::Warn, "m", {Group("h", {Int("c", 3)}), Int("d", 4)})));
  EXPECT_EQ(c.out, "time=2025-03-07T14:05:09.042+01:00 level=WARN msg=m a=1 g.b=2 g.h.c=3 g.d=4\n");
}

TEST(SlogJSON, ObjectShapeAndNesting) {
  Capture c;
  auto h = NewJSONHandler(c.Writer())->WithAttrs({Int("a", 1)})->WithGroup("g");
  ASSERT_FALSE(h->Handle(Context(), Rec(Level::Error, "bad <thing>",
                                        {String("s", "x\ny\u2028"), DurationAttr("d", 2 * kSecond),
                                         Float64("f", 0.5), Group("empty", {}), Group("h", {Bool("t", true)})})));
  // A duration is written as a count of nanoseconds, the group without attributes vanishes, and
  // U+2028 is escaped although `<` and `>` are not.
  EXPECT_EQ(c.out,
            "{\"time\":\"2025-03-07T14:05:09.042123+01:00\",\"level\":\"ERROR\",\"msg\":\"bad <thing>\",\"a\":1,"
            "\"g\":{\"s\":\"x\\ny\\u2028\",\"d\":2000000000,\"f\":0.5,\"h\":{\"t\":true}}}\n");
}

TEST(SlogJSON, EmptyGroupsAreLeftOut) {
  Capture c;
  auto h = NewJSONHandler(c.Writer())->WithGroup("g")->WithGroup("h");
  ASSERT_FALSE(h->Handle(Context(), Record{Time(), "m", Level::Info, {}}));
  EXPECT_EQ(c.out, "{\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

// The console-logger bridge needs a handler that writes only a record's own attributes.
TEST(SlogJSON, ReplaceAttrDropsBuiltinsAtAnyDepth) {
  Capture c;
  HandlerOptions opts;
  // The group names are ignored, so the record's own `msg` and the nested `time` are dropped as
  // well as the built-in ones. With nothing left, the second record is still written, as `{}`.
  opts.replace_attr = [](const std::vector<std::string>&, Attr a) {
    if (a.key == "time" || a.key == "level" || a.key == "msg") return Attr{};
    return a;
  };
  auto h = NewJSONHandler(c.Writer(), opts);
  ASSERT_FALSE(h->Handle(Context(), Rec(Level::Info, "m", {Int("msg", 1), Group("g", {Int("time", 2), Int("k", 3)})})));
  ASSERT_FALSE(h->Handle(Context(), Rec(Level::Info, "m", {})));
  EXPECT_EQ(c.out, "{\"g\":{\"k\":3}}\n{}\n");
}

TEST(SlogLogger, ArgumentsAndLevels) {
  Capture c;
  HandlerOptions opts;
  opts.replace_attr = [](const std::vector<std::string>&, Attr a) {
    if (a.key == "time") return Attr{};
    return a;
  };
  Logger l(NewTextHandler(c.Writer(), opts));
  l.Debug("dropped");
  // `42` is neither an Attr nor a text key, and `dangling` has no argument after it, so both end
  // up under `!BADKEY`.
  l.With("process", "worker").Info("hi", "bucket", std::string("b"), Int("vbid", 7), 42, "dangling");
  EXPECT_EQ(c.out, "level=INFO msg=hi process=worker bucket=b vbid=7 !BADKEY=42 !BADKEY=dangling\n");
  EXPECT_TRUE(l.Enabled(Level::Warn));
  EXPECT_FALSE(l.Enabled(Level::Debug));
}

TEST(SlogLogger, SetDefault) {
  Capture c;
  Logger previous = Default();
  SetDefault(Logger(NewTextHandler(c.Writer())));
  Default().Info("to the capture");
  // Restored before `c` goes out of scope, since the installed handler writes through its address.
  SetDefault(previous);
  EXPECT_NE(c.out.find("msg=\"to the capture\""), std::string::npos) << c.out;
}

}  // namespace
}  // namespace base::slog
