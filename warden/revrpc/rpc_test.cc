/*
 * Feeds literal JSON request streams to RequestReader and RPCServer and compares the outcome
 * exactly. PiecewiseReader plays the connection and cuts the text into small reads, so that tokens
 * straddle read boundaries. The reader tests collect requests through ReadAll until the first
 * error. Two server tests share the "Geo" service built by TestServer, and the last one registers
 * its own method to show that an unencodable reply ends the process.
 */
#include "warden/revrpc/rpc.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace warden::revrpc {
namespace {

// A stream that hands out its text `step` bytes per read, then the end.
class PiecewiseReader : public base::Reader {
 public:
  PiecewiseReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  base::ReadResult Read(std::span<char> buf) override {
    // The last bytes come without an error; the end is reported by the next read and by each one
    // after it.
    if (at_ == text_.size()) return {.err = base::ErrEOF};
    // With a step of 7 and ten bytes left, the reads give 7, then 3, then the end. The step must
    // be above 0, or at_ would never move.
    std::size_t n = std::min({step_, buf.size(), text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return {.n = n};
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

struct Read {
  std::vector<RPCRequest> requests;
  base::Error end;
};

// Requests decoded before the error are kept, so a test can check both how far the reader got and
// why it stopped.
Read ReadAll(const std::string& text, std::size_t step) {
  PiecewiseReader in(text, step);
  RequestReader reader(in);
  Read out;
  for (;;) {
    auto r = reader.Next();
    if (!r) {
      out.end = r.error();
      return out;
    }
    out.requests.push_back(*r);
  }
}

TEST(RequestReaderTest, SplitsTheStreamWhateverTheReadsAre) {
  // Back to back and spaced, braces and escaped quotes inside strings, keys in any case, ids of
  // any form kept as they were written.
  const std::string stream =
      R"({"method":"A.B","params":[{"x":"}{\"]"}],"id":12345678901234567890})"
      R"({"METHOD":"A.C","Params":null,"ID":"seven"})"
      "\n \t\r\n"
      R"({ "id" : { "k" : [1, 2] }, "params": [], "method": "A.D" })"
      R"({"method":"A.E"})"
      "\n";
  // One byte per read splits every token and escape, 7 cuts at shifting places, and the full size
  // allows several requests in one read.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    Read r = ReadAll(stream, step);
    EXPECT_EQ(r.end, base::ErrEOF) << r.end.Message();
    ASSERT_EQ(r.requests.size(), 4u);
    EXPECT_EQ(r.requests[0].method, "A.B");
    // Params are the raw text, escapes included. Counting the braces inside the string would cut
    // the value short.
    EXPECT_EQ(r.requests[0].params, std::optional<std::string>(R"([{"x":"}{\"]"}])"));
    // This number is beyond int64 and beyond what a double holds exactly, so it survives only if
    // the id stays text.
    EXPECT_EQ(r.requests[0].id, "12345678901234567890");
    EXPECT_EQ(r.requests[1].method, "A.C");
    // An explicit null counts as absent, just like the missing key in requests[3].
    EXPECT_EQ(r.requests[1].params, std::nullopt);
    EXPECT_EQ(r.requests[1].id, R"("seven")");
    EXPECT_EQ(r.requests[2].method, "A.D");
    EXPECT_EQ(r.requests[2].id, R"({ "k" : [1, 2] })");
    // A missing id becomes the JSON text null, which can be put into a response as it is.
    EXPECT_EQ(r.requests[3].id, "null");
    EXPECT_EQ(r.requests[3].params, std::nullopt);
  }
}

TEST(RequestReaderTest, EndsOnTruncatedOrMalformedInput) {
  // Text cut inside a request must give ErrUnexpectedEOF, while a stream of nothing but blanks is
  // a plain ErrEOF.
  struct Case {
    const char* stream;
    std::size_t good;  // requests read before the end
    base::Error end;   // nil: a decoding error
  } cases[] = {
      {R"({"method":"A.B","params":[1]} {"method":"A.)", 1, base::ErrUnexpectedEOF},
      {R"({"method":"A.B","params":[1]} {"method" "A.B"})", 1, {}},
      {R"({"method":"A.B","params":[1]} [1])", 1, {}},
      {R"(garbage)", 0, {}},
      {R"({"method":7})", 0, {}},
      {"  \n", 0, base::ErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    Read r = ReadAll(c.stream, 3);
    EXPECT_EQ(r.requests.size(), c.good);
    ASSERT_TRUE(r.end);
    if (c.end) {
      EXPECT_EQ(r.end, c.end) << r.end.Message();
    } else {
      EXPECT_NE(r.end, base::ErrEOF);
      EXPECT_NE(r.end, base::ErrUnexpectedEOF);
      EXPECT_TRUE(r.end.Message().starts_with("rpc: server cannot decode request: ")) << r.end.Message();
    }
  }
}

// The calls send "x" and "label" but the replies say "X" and "Label": kFields sets the spelling
// written, and decoding ignores case. The member defaults are what the call with empty params
// echoes.
struct Point {
  int x = 0;
  std::string label;
  static constexpr auto kFields = std::make_tuple(base::F("X", &Point::x), base::F("Label", &Point::label));
};

RPCServer TestServer() {
  RPCServer server;
  RPCMethods methods;
  methods.Add<Point>("Echo", [](const Point& p) { return p; })
      .Add<Point>("Fail", [](const Point&) -> base::Result<int> { return std::unexpected(base::Error::New("no way")); })
      .Add<double>("Half", [](const double& d) { return d / 2; });
  // RegisterName returns an error that tests false on success. EXPECT is needed here because
  // ASSERT can't be used in a function that returns a value.
  EXPECT_FALSE(server.RegisterName("Geo", std::move(methods)));
  return server;
}

TEST(RPCServerTest, AnswersEveryCallAndServesOnAfterBadOnes) {
  RPCServer server = TestServer();
  const std::string stream =
      R"({"method":"Geo.Echo","params":[{"x":3,"label":"<a&b>"}],"id":1})"
      R"({"method":"Geo.Echo","params":[],"id":2})"
      R"({"method":"Geo.Echo","params":[{"x":"three"}],"id":3})"
      R"({"method":"Geo.Echo","id":4})"
      R"({"method":"Geo.Echo","params":{"x":1},"id":5})"
      R"({"method":"Geo.Nope","params":[1],"id":6})"
      R"({"method":"Nope.Echo","params":[1],"id":7})"
      R"({"method":"NoDot","params":[1],"id":8})"
      R"({"method":"Geo.Fail","params":[{}],"id":9})"
      R"({"method":"Geo.Half","params":[3],"id":{"seq":10}})";
  PiecewiseReader in(stream, 5);
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback can run on several threads at once, hence the lock. The sort below reads lines
  // without it, which relies on Serve returning only after the last response.
  server.Serve(in, [&](std::string_view response) {
    std::lock_guard lock(mu);
    lines.emplace_back(response);
    return base::Error();
  });
  // Calls run in parallel, so responses come in any order; each is one line.
  std::sort(lines.begin(), lines.end());
  // Listed in byte order to match the sort. The tenth id is an object because "{" sorts after the
  // digits; a plain 10 would land between 1 and 2.
  const std::vector<std::string> want = {
      R"({"id":1,"result":{"X":3,"Label":"\u003ca\u0026b\u003e"},"error":null})" "\n",
      R"({"id":2,"result":{"X":0,"Label":""},"error":null})" "\n",
      R"({"id":3,"result":null,"error":"json: cannot unmarshal string into Go struct field Point.X of type int"})" "\n",
      R"({"id":4,"result":null,"error":"jsonrpc: request body missing params"})" "\n",
      R"({"id":5,"result":null,"error":"json: cannot unmarshal object into Go value of type [1]interface {}"})" "\n",
      R"({"id":6,"result":null,"error":"rpc: can't find method Geo.Nope"})" "\n",
      R"({"id":7,"result":null,"error":"rpc: can't find service Nope.Echo"})" "\n",
      R"({"id":8,"result":null,"error":"rpc: service/method request ill-formed: NoDot"})" "\n",
      R"({"id":9,"result":null,"error":"no way"})" "\n",
      R"({"id":{"seq":10},"result":1.5,"error":null})" "\n",
  };
  // Comparing the whole list also catches a lost, repeated or extra response.
  EXPECT_EQ(lines, want);
}

TEST(RPCServerTest, RegistrationRules) {
  RPCServer server = TestServer();
  EXPECT_EQ(server.RegisterName("Geo", RPCMethods().Add<int>("M", [](const int& i) { return i; })).Message(),
            "rpc: service already defined: Geo");
  // For an empty name and for a service without methods only the presence of an error is checked,
  // not its text.
  EXPECT_TRUE(server.RegisterName("", RPCMethods().Add<int>("M", [](const int& i) { return i; })));
  EXPECT_TRUE(server.RegisterName("Empty", RPCMethods()));
}

TEST(RPCServerDeathTest, AReplyThatCannotBeEncodedStopsTheProcess) {
  // This style runs the dying statement in a freshly started copy of the test binary, which
  // matters once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RPCServer server;
  RPCMethods methods;
  methods.Add<int>("NaN", [](const int&) { return std::nan(""); });
  ASSERT_FALSE(server.RegisterName("Bad", std::move(methods)));
  // The argument has to decode as an int so that the method runs and the failure comes from
  // encoding its NaN result.
  EXPECT_DEATH((void)server.Call({.method = "Bad.NaN", .params = "[0]"}),
               "Failed to encode revrpc response: json: unsupported value: NaN\nResponse:\nNaN");
}

}  // namespace
}  // namespace warden::revrpc
