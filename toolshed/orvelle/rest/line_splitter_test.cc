/*
 * Runs whole bodies through a LineSplitter in pieces of several sizes and compares the lines and
 * the error that come out, which must not depend on where the cuts fall. SplitAll drains the
 * complete lines after each Feed and copies them, because the next Feed invalidates the views.
 */
#include "toolshed/orvelle/rest/line_splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::orvelle::rest {
namespace {

struct Split {
  std::vector<std::string> lines;
  base::Error err;
};

// Feeds the body in pieces of the given size and collects what comes out.
Split SplitAll(std::string_view body, std::size_t piece, std::size_t max) {
  LineSplitter s(max);
  Split out;
  // Stops at the first error, as later calls would only repeat it. The last piece may be shorter,
  // since substr cuts it to the body.
  for (std::size_t at = 0; at < body.size() && !out.err; at += piece) {
    s.Feed(body.substr(at, piece));
    for (;;) {
      auto line = s.Next();
      if (!line) {
        out.err = line.error();
        break;
      }
      if (!*line) break;
      out.lines.emplace_back(**line);
    }
  }
  return out;
}

TEST(LineSplitter, LinesAreTrimmedWhateverTheReadSizes) {
  // The last 17 bytes are within the limit but have no line feed, so they are neither returned nor
  // an error.
  const std::string body = "a\n\n  b c \t\r\n\n \nlast-without-feed";
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
    Split got = SplitAll(body, piece, 32);
    EXPECT_FALSE(got.err) << piece;
    EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b c"})) << piece;
  }
}

TEST(LineSplitter, ALineOverTheLimitFails) {
  struct Case {
    const char* body;
    std::vector<std::string> lines;
    bool fails;
  } cases[] = {
      {"12345678\n", {"12345678"}, false},     // exactly the limit
      {"  123456  \n", {}, true},              // the limit counts the blanks too
      {"ok\n123456789\nnext\n", {"ok"}, true},  // ended, one byte over
      {"ok\n123456789", {"ok"}, true},          // never ended
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{4096}}) {
      Split got = SplitAll(c.body, piece, 8);
      EXPECT_EQ(got.lines, c.lines) << c.body << " " << piece;
      EXPECT_EQ(base::Is(got.err, ErrStreamLineTooLong), c.fails) << c.body << " " << piece;
      if (c.fails) {
        EXPECT_EQ(got.err.Message(), "stream line too long: more than 8 bytes without a line feed");
      }
    }
  }
}

}  // namespace
}  // namespace toolshed::orvelle::rest
