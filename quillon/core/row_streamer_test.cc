/*
 * Runs the row streamer and the JSON tokenizer beneath it over in-memory bodies that control how
 * the bytes arrive, how the body ends and when a read returns. The streamer tests enter through
 * newQueryStreamer with "results" as the rows member and judge the outcome by rows, Err, MetaData
 * and the body's close count. The tokenizer tests call jsonTokenizer directly, so its error texts
 * and size bound show without the streamer in between. The streamer owns the body it is given, so
 * counters needed after its destruction are shared pointers copied out beforehand. Several tests
 * repeat over different read sizes, because a result must not depend on where a read splits the
 * text.
 */
#include "quillon/core/row_streamer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillon/core/json_tokenizer.h"

namespace quillon {
namespace {

// Notes when two calls are inside a body at once: the streamer must never let that happen.
class overlapCheck {
 public:
  // Counts a call as inside the body from construction to destruction, so whichever way the call
  // returns it is counted out again.
  class scope {
   public:
    explicit scope(overlapCheck& c) : check(c) {
      // fetch_add gives the count before the addition: the first caller gets 0, one that enters
      // while it is still inside gets 1. The flag is never reset, so a test may check it once at
      // its end.
      if (check.inside.fetch_add(1) != 0) check.overlapped = true;
    }
    ~scope() { check.inside.fetch_sub(1); }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

   private:
    overlapCheck& check;
  };
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<int> inside{0};
};

// What happens to a test body once its bytes are handed out.
struct bodyEnd {
  base::Error err = base::ErrEOF;  // ErrEOF: a clean end; anything else: the failed read
};

// A response body over fixed bytes, handed out at most perRead bytes a read, that ends as told
// and counts its closes. It checks that no two calls are ever inside it at once.
class fakeBody final : public base::ReadCloser {
 public:
  fakeBody(std::string bytes, std::size_t perRead, bodyEnd end = {}, base::Error closeErr = {})
      : data(std::move(bytes)), per(perRead), finish(std::move(end)), closeResult(std::move(closeErr)) {}

  // The bytes and the end never come in one read: the last bytes are returned without error, and
  // the next read answers no bytes and the end, as does any read after it.
  base::ReadResult Read(std::span<char> buf) override {
    overlapCheck::scope in(calls);
    base::ReadResult r;
    // Tested first, so that a read after Close fails even while bytes are left, and the mistake
    // shows up in Err instead of passing as data.
    if (closes->load() > 0) {
      r.err = base::Error::New("read after close");
    } else if (at == data.size()) {
      r.err = finish.err;
    } else {
      // With perRead 3 and seven bytes of data, a large enough buffer gets 3, 3 and then 1 byte. A
      // perRead of 0 would answer neither bytes nor an error, so callers pass at least 1.
      r.n = std::min({buf.size(), per, data.size() - at});
      std::copy_n(data.data() + at, r.n, buf.data());
      at += r.n;
    }
    return r;
  }
  base::Error Close() override {
    overlapCheck::scope in(calls);
    // Counts calls without refusing a repeated one, so a double close shows as 2.
    closes->fetch_add(1);
    return closeResult;
  }

  // Outlives the body, which the streamer owns.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  overlapCheck calls;

 private:
  std::string data;
  std::size_t per;
  std::size_t at = 0;
  bodyEnd finish;
  base::Error closeResult;
};

// A streamer over body, the fake kept reachable for its counters.
struct opened {
  // Valid only while the streamer lives: when newQueryStreamer fails, the body is destroyed with
  // the half-made streamer and this pointer dangles. Use closes in that case.
  fakeBody* body = nullptr;
  std::shared_ptr<std::atomic<int>> closes;
  base::Result<std::unique_ptr<queryStreamer>> qs;
};

opened open(std::string bytes, std::size_t perRead, bodyEnd end = {}, base::Error closeErr = {}) {
  auto body = std::make_unique<fakeBody>(std::move(bytes), perRead, std::move(end), std::move(closeErr));
  fakeBody* raw = body.get();
  // Copied before the move below hands the body over; afterwards the test no longer holds body.
  auto closes = body->closes;
  return {raw, closes, newQueryStreamer(std::move(body), "results")};
}

// Stops at the first empty answer, which stands for a normal end, an error or a Close alike, so
// the caller has to look at Err to tell them apart.
std::vector<std::string> drain(queryStreamer& qs) {
  std::vector<std::string> rows;
  while (std::optional<std::string> row = qs.NextRow()) rows.push_back(std::move(*row));
  return rows;
}

struct bodyCase {
  std::string name;
  std::string body;
  std::string createErr;  // non-empty: newQueryStreamer fails with this text
  // The rows handed out before the end or the error, so a case with err set may still list some.
  std::vector<std::string> rows;
  std::string err;       // Err after the rows; empty: none
  std::string metadata;  // when err is empty
};

TEST(RowStreamerTest, BodiesGiveTheirRowsErrorsAndMetadata) {
  const std::string lineSep = "\xe2\x80\xa8";  // U+2028 as it arrives
  // The rows member is looked for until an array is found, and no longer after it. So in
  // {"results":null,"results":[3]} the null is skipped and 3 is a row, while in
  // {"results":[1],"results":[2]} the second member is stored as metadata. A row of 23 cut off by
  // the end of the body is not handed out, since more digits could have followed.
  const std::vector<bodyCase> cases = {
      {"empty object", "{}", "", {}, "", "{}"},
      {"null rows count as absent", R"({"results":null,"status":"success"})", "", {}, "", R"({"status":"success"})"},
      {"rows of a number", R"({"results":5})", std::string(kErrOpeningBracket), {}, "", ""},
      {"rows of an object", R"({"results":{"a":1}})", std::string(kErrOpeningBracket), {}, "", ""},
      {"rows of a string", R"({"results":"x"})", std::string(kErrOpeningBracket), {}, "", ""},
      {"an array for the result", "[1,2]", std::string(kErrOpeningBrace), {}, "", ""},
      {"an empty body", "", "EOF", {}, "", ""},
      {"ends before the rows member", R"({"requestID":"r1","signature":{"*":"*"})", "", {}, "",
       R"({"requestID":"r1","signature":{"*":"*"}})"},
      {"ends cleanly inside the rows", R"({"a":1,"results":[1,2,)", "", {"1", "2"}, "unexpected EOF", ""},
      {"ends cleanly inside a number row", R"({"a":1,"results":[1,23)", "", {"1"}, "unexpected EOF", ""},
      {"syntax error inside the rows", R"({"results":[1,}]})", "", {"1"},
       "invalid character '}' looking for beginning of value", ""},
      {"members before and after, sorted, compact and escaped",
       "{\"z\" : 1, \"results\":[ {\"x\": 1} ],\"errors\":[{\"code\":5000, \"msg\":\"a<b&c>\"}],\"b\":\"" +
           lineSep + "\"}",
       "",
       {R"({"x": 1})"},
       "",
       R"({"b":"\u2028","errors":[{"code":5000,"msg":"a\u003cb\u0026c\u003e"}],"z":1})"},
      {"ends after the rows between members", R"({"results":[1],"status":"success")", "", {"1"}, "",
       R"({"status":"success"})"},
      {"ends after a comma between members", R"({"results":[1],"status":"success",)", "", {"1"}, "unexpected EOF",
       ""},
      {"rows of any type", R"({"results":[1, "a", {"x": 2}, [true,null], -0.5e+3]})", "",
       {"1", R"("a")", R"({"x": 2})", "[true,null]", "-0.5e+3"}, "", "{}"},
      {"a second rows member after the rows is metadata", R"({"results":[1],"results":[2]})", "", {"1"}, "",
       R"({"results":[2]})"},
      {"a later member replaces an earlier one", R"({"a":1,"a":{"b":2},"results":[]})", "", {}, "",
       R"({"a":{"b":2}})"},
      {"an escaped rows member name", R"({"res\u0075lts":[7]})", "", {"7"}, "", "{}"},
      {"rows after a null rows member", R"({"results":null,"results":[3]})", "", {"3"}, "", "{}"},
      {"what follows the object is not read", R"({"results":[]}garbage)", "", {}, "", "{}"},
      {"a bad member name", R"({"a":1,2:3})", "invalid character '2' looking for beginning of object key string", {},
       "", ""},
  };
  for (const bodyCase& c : cases) {
    // One byte a read splits each token longer than a byte, 3 puts the splits elsewhere, and 1 <<
    // 20 is longer than these bodies, so a single read can take them whole.
    for (std::size_t perRead : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + " read " + std::to_string(perRead) + " at a time");
      opened o = open(c.body, perRead);
      if (!c.createErr.empty()) {
        ASSERT_FALSE(o.qs);
        EXPECT_EQ(o.qs.error().Message(), c.createErr);
        // Exactly one close: newQueryStreamer closes the body and clears stream, so the destructor
        // that runs on its return does not close it a second time.
        EXPECT_EQ(o.closes->load(), 1);
        continue;
      }
      ASSERT_TRUE(o.qs) << o.qs.error().Message();
      queryStreamer& qs = **o.qs;
      EXPECT_EQ(drain(qs), c.rows);
      // drain ran into the end or the error, and both finishing paths close the body themselves,
      // without a call to Close.
      EXPECT_EQ(o.closes->load(), 1) << "closed once the rows ended";
      if (c.err.empty()) {
        EXPECT_FALSE(qs.Err()) << qs.Err().Message();
        base::Result<std::string> md = qs.MetaData();
        ASSERT_TRUE(md) << md.error().Message();
        EXPECT_EQ(*md, c.metadata);
        // The body is already closed, so Close finds stream false and answers nil without touching
        // the body again.
        EXPECT_FALSE(qs.Close());
      } else {
        EXPECT_EQ(qs.Err().Message(), c.err);
        EXPECT_EQ(qs.MetaData().error().Message(), kErrMetaDataUnavailable);
        EXPECT_EQ(qs.Close(), qs.Err()) << "Close gives the error met";
      }
      // The row streamer was dropped when the rows finished, so a further call answers none and
      // leaves Err and the metadata as they are.
      EXPECT_FALSE(qs.NextRow());
      EXPECT_FALSE(o.body->calls.overlapped.load());
    }
  }
}

TEST(RowStreamerTest, MetaDataOnlyOnceTheRowsWereReadToTheEnd) {
  opened o = open(R"({"prepared":"p1","results":[1,2],"status":"success"})", 4);
  ASSERT_TRUE(o.qs);
  queryStreamer& qs = **o.qs;
  // The row streamer still exists at this point, and MetaData takes that as the sign that the rows
  // have not been read to their end.
  EXPECT_EQ(qs.MetaData().error().Message(), kErrMetaDataNotClosed);
  // The quotes belong to the answer, since members are kept as raw JSON text and not as decoded
  // strings.
  EXPECT_EQ(qs.EarlyMetadata("prepared"), R"("p1")");
  EXPECT_EQ(qs.NextRow(), "1");
  EXPECT_FALSE(qs.Close());
  EXPECT_EQ(o.closes->load(), 1);
  EXPECT_FALSE(qs.NextRow()) << "no row after Close, even one already read ahead";
  EXPECT_FALSE(qs.Err());
  // Close leaves the row streamer in place and never runs Finalize, so "status", which follows the
  // rows, is not collected.
  EXPECT_EQ(qs.MetaData().error().Message(), kErrMetaDataNotClosed) << "Close does not make the metadata available";
  EXPECT_FALSE(qs.Close());
  // The second Close saw stream already false and returned before reaching the body.
  EXPECT_EQ(o.closes->load(), 1);
}

TEST(RowStreamerTest, EarlyMetadataHoldsOnlyTheMembersBeforeTheRowsAndOutlivesThem) {
  opened o = open(R"({"prepared":"p1","results":[1],"status":"success"})", 2);
  ASSERT_TRUE(o.qs);
  queryStreamer& qs = **o.qs;
  EXPECT_EQ(drain(qs), std::vector<std::string>{"1"});
  EXPECT_EQ(qs.EarlyMetadata("prepared"), R"("p1")");
  // The early members are copied when the streamer is made, before any row is read, so a member
  // that follows the rows goes into the metadata but not here.
  EXPECT_FALSE(qs.EarlyMetadata("status"));
  EXPECT_FALSE(qs.EarlyMetadata("results"));
}

TEST(RowStreamerTest, OneGivesTheFirstRowOrNoRows) {
  opened three = open(R"({"results":[{"a":1},2,3],"status":"success"})", 5);
  ASSERT_TRUE(three.qs);
  EXPECT_EQ((*three.qs)->One(), R"({"a":1})");
  // One calls NextRow until it answers none, and that last call is what builds the metadata and
  // closes the body.
  EXPECT_EQ((*three.qs)->MetaData(), R"({"status":"success"})") << "One read past the other rows";
  EXPECT_EQ(three.closes->load(), 1);

  opened none = open(R"({"results":[]})", 5);
  ASSERT_TRUE(none.qs);
  EXPECT_EQ((*none.qs)->One().error().Message(), kErrNoRows);

  opened broken = open(R"({"results":[1,2)", 5, {base::ErrUnexpectedEOF});
  // Creation succeeds because it stops at the opening bracket; the failed read is met later, while
  // the second row is being read.
  ASSERT_TRUE(broken.qs);
  EXPECT_EQ((*broken.qs)->One().error(), base::ErrUnexpectedEOF) << "the error wins over the first row";
}

TEST(RowStreamerTest, BodyClosedOnceWhateverEndsTheStreamerAndCloseFailuresIgnored) {
  const base::Error closeErr = base::Error::New("close failed");
  {
    opened o = open(R"({"results":[1,2]})", 3, {}, closeErr);
    ASSERT_TRUE(o.qs);
    EXPECT_EQ(drain(**o.qs), (std::vector<std::string>{"1", "2"}));
    // closeBody logs the failure and drops it: the rows and metadata are complete by then, so the
    // caller loses nothing.
    EXPECT_FALSE((*o.qs)->Err()) << "a failed close is not the streamer's error";
    EXPECT_TRUE((*o.qs)->MetaData());
  }
  {
    opened o = open(R"({"results":[1,2]})", 3, {}, closeErr);
    ASSERT_TRUE(o.qs);
    // No row was read, so the body is still open and Close passes on what the body answers.
    EXPECT_EQ((*o.qs)->Close(), closeErr) << "Close itself gives the close result";
  }
  {
    opened o = open(R"({"results":[1,2]})", 3);
    ASSERT_TRUE(o.qs);
    EXPECT_EQ((*o.qs)->NextRow(), "1");
    EXPECT_EQ(o.closes->load(), 0);
    // Destroys the streamer and its body with rows left unread. The count below is still readable
    // because closes shares its ownership.
    o.qs->reset();
    EXPECT_EQ(o.closes->load(), 1) << "destroying the streamer closes the body";
  }
}

TEST(RowStreamerTest, DeepNestingIsAnErrorNotACrash) {
  const std::size_t depth = jsonTokenizer::kMaxDepth + 10;
  // The brackets balance, so depth is the one thing wrong with this row. Creation still succeeds,
  // as the nesting starts inside the rows array.
  opened o = open(R"({"results":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}", 1 << 16);
  ASSERT_TRUE(o.qs);
  EXPECT_FALSE((*o.qs)->NextRow());
  EXPECT_EQ((*o.qs)->Err().Message(), "exceeded max depth");
}

TEST(RowStreamerTest, ARowLargerThanAChunkComesWhole) {
  // The row is longer than three chunks, so its text has to be carried over several refills. The 1
  // after it shows that reading goes on at the right byte.
  const std::string big = "\"" + std::string(3 * jsonTokenizer::kChunkSize + 17, 'x') + "\"";
  opened o = open(R"({"results":[)" + big + ",1]}", 5000);
  ASSERT_TRUE(o.qs);
  EXPECT_EQ(drain(**o.qs), (std::vector<std::string>{big, "1"}));
  EXPECT_FALSE((*o.qs)->Err());
}

// A body that never ends: head, then pieces from next for ever, counting the bytes handed out.
class endlessBody final : public base::ReadCloser {
 public:
  endlessBody(std::string head, std::function<std::string()> nextPiece)
      : pending(std::move(head)), next(std::move(nextPiece)) {}

  // Never answers an error, so a reader of it stops only by its own bound. next must give a
  // non-empty piece, or the read would return no bytes and no error. A read does not run on into
  // the following piece.
  base::ReadResult Read(std::span<char> buf) override {
    if (at == pending.size()) {
      pending = next();
      at = 0;
    }
    const std::size_t n = std::min(buf.size(), pending.size() - at);
    std::copy_n(pending.data() + at, n, buf.data());
    at += n;
    handedOut->fetch_add(n);
    return {n, {}};
  }
  base::Error Close() override { return {}; }

  std::shared_ptr<std::atomic<std::size_t>> handedOut = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  std::string pending;
  std::size_t at = 0;
  std::function<std::string()> next;
};

// A peer that never closes a row, or that sends members without end, costs an error naming the
// bound once that much is held, not the client's memory.
TEST(RowStreamerTest, ARowOrTheMetadataPastTheBoundFailsTheStreamer) {
  const std::string bound = std::to_string(jsonTokenizer::kMaxValueBytes);
  {
    // The head gives one whole row and opens a string that is never closed, as the pieces hold no
    // quote. The second row therefore grows until the bound stops it.
    auto body = std::make_unique<endlessBody>(R"({"results":[1,")", [] { return std::string(1 << 20, 'x'); });
    auto handedOut = body->handedOut;
    base::Result<std::unique_ptr<queryStreamer>> qs = newQueryStreamer(std::move(body), "results");
    ASSERT_TRUE(qs);
    EXPECT_EQ((*qs)->NextRow(), "1");
    EXPECT_FALSE((*qs)->NextRow());
    EXPECT_EQ((*qs)->Err().Message(), "a JSON value longer than " + bound + " bytes, the most one row or member may hold");
    // Allows 2 << 20 = 2097152 bytes beyond the bound for what is read ahead. The error path
    // closes the body without draining it, so nothing is read after the failure.
    EXPECT_LT(handedOut->load(), jsonTokenizer::kMaxValueBytes + (2u << 20));
  }
  {
    // Counts the pieces asked for, one member each. The lambda holds it by reference, so it is
    // declared before the body and outlives it.
    int n = 0;
    auto body = std::make_unique<endlessBody>("{", [&n] {
      return fmt::format(R"("m{}":"{}",)", n++, std::string(1 << 20, 'x'));
    });
    base::Result<std::unique_ptr<queryStreamer>> qs = newQueryStreamer(std::move(body), "results");
    ASSERT_FALSE(qs);
    EXPECT_EQ(qs.error().Message(), "metadata members longer than " + bound + " bytes in all, the most an answer may hold");
    // A member counts its name and its value with quotes: "m0" is 2 + 1048576 + 2 = 1048580 bytes.
    // Against a bound of 64 times 1048576 the first 63 members fit and the 64th goes past. No
    // single value is too long here; only the sum is.
    EXPECT_EQ(n, 64);
  }
}

// One member of the response cut in the tests below.
struct member {
  std::string name;
  std::string value;
};

// The same small response cut at every byte: a clean end at a member boundary is an answer with
// the members read so far (and all its rows when the cut comes after them), a clean end anywhere
// else is "unexpected EOF", and a failed read is always that failure: a cut response never reads
// as a complete one.
TEST(RowStreamerTest, ResponseCutAtEveryByte) {
  // The values are compact, the keys of nested objects are in order and the numbers outside the
  // rows are integers, so nlohmann's dump of them can be compared with the streamer's metadata
  // byte for byte.
  const std::vector<member> members = {
      {"requestID", R"("a1")"},
      {"signature", R"({"id":"json"})"},
      {"results", R"([{"id":1,"v":"x"},{"id":2,"v":[1,2.5e3,true,null]},17])"},
      {"errors", R"([{"code":4050,"msg":"bad"}])"},
      {"elapsed", "12"},
      {"status", R"("fatal")"},
      {"metrics", R"({"resultCount":3})"},
  };
  const std::vector<std::string> allRows = {R"({"id":1,"v":"x"})", R"({"id":2,"v":[1,2.5e3,true,null]})", "17"};
  std::string body = "{";
  // Starts with the cut right after the opening brace, which is an object without members. The
  // next is 17, the length of {"requestID":"a1"; a cut at 16 falls inside the string and is an
  // error.
  std::vector<std::size_t> cleanCuts = {1};  // cuts after which the object may simply end
  std::size_t rowsEnd = 0;
  for (const member& m : members) {
    if (body.size() > 1) body += ",";
    body += "\"" + m.name + "\":" + m.value;
    // The end of a number cannot be told from a number cut short.
    if (!std::isdigit(static_cast<unsigned char>(m.value.back()))) cleanCuts.push_back(body.size());
    // The position just past the closing bracket: from this cut on, the whole rows array is in the
    // prefix.
    if (m.name == "results") rowsEnd = body.size();
  }
  body += "}";
  const base::Error reset = base::Error::New("connection reset by peer");

  // Cut 0 is an empty body. The full length is left out, as the whole response is no longer a cut
  // one and is tested after the loop.
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    const std::string prefix = body.substr(0, cut);
    const bool clean = std::find(cleanCuts.begin(), cleanCuts.end(), cut) != cleanCuts.end();
    for (const base::Error& ending : {base::ErrEOF, base::ErrUnexpectedEOF, reset}) {
      for (std::size_t perRead : {std::size_t{1}, std::size_t{7}, body.size()}) {
        SCOPED_TRACE(fmt::format("cut at {} ({}), ending {}, read {} at a time", cut, prefix, ending.Message(),
                                 perRead));
        opened o = open(prefix, perRead, {ending});
        const bool cleanEnd = ending == base::ErrEOF;
        if (!o.qs) {
          // Creation fails on every cut before the rows, but for the clean ones.
          EXPECT_LT(cut, rowsEnd);
          EXPECT_FALSE(cleanEnd && clean) << o.qs.error().Message();
          // A failed read is reported as it is. A clean end gives ErrEOF when not one byte came,
          // and ErrUnexpectedEOF once the object has begun.
          const base::Error want = !cleanEnd ? ending : cut == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
          EXPECT_EQ(o.qs.error(), want);
          EXPECT_EQ(o.closes->load(), 1);
          continue;
        }
        queryStreamer& qs = **o.qs;
        std::vector<std::string> rows = drain(qs);
        // Has to stop the test here: std::equal below takes no end for allRows and would run past
        // it if there were too many rows.
        ASSERT_LE(rows.size(), allRows.size());
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), allRows.begin())) << "rows are whole and in order";
        EXPECT_EQ(o.closes->load(), 1);
        if (cleanEnd && clean) {
          ASSERT_FALSE(qs.Err()) << qs.Err().Message();
          // All or none, because no clean cut lies inside the rows array.
          EXPECT_EQ(rows.size(), cut >= rowsEnd ? allRows.size() : 0);
          // A clean cut lacks nothing but the closing brace, so adding it gives valid JSON: "{"
          // becomes "{}".
          nlohmann::json expected = nlohmann::json::parse(prefix + "}");
          // Does nothing when the cut came before the rows member.
          expected.erase("results");
          EXPECT_EQ(qs.MetaData(), expected.dump());
        } else {
          // The read failure wins even at a member boundary, where a clean end would have made a
          // complete answer.
          EXPECT_EQ(qs.Err(), cleanEnd ? base::ErrUnexpectedEOF : ending);
          EXPECT_EQ(qs.MetaData().error().Message(), kErrMetaDataUnavailable);
        }
      }
    }
  }
  // And whole, the failure after the last byte is never read: the closing brace ends the answer.
  opened whole = open(body, 5, {reset});
  ASSERT_TRUE(whole.qs);
  EXPECT_EQ(drain(**whole.qs), allRows);
  // drainBody ends at a failed read without recording it, since the object was complete before
  // that.
  EXPECT_FALSE((*whole.qs)->Err());
}

// A body whose reads wait for the test to let them through.
class gatedBody final : public base::ReadCloser {
 public:
  explicit gatedBody(std::string first) : data(std::move(first)) {}
  base::ReadResult Read(std::span<char> buf) override {
    // Stays counted during the wait below, although the wait lets go of mu. A Close that came in
    // meanwhile would thus be noticed as an overlap.
    overlapCheck::scope in(calls);
    std::unique_lock guard(mu);
    base::ReadResult r;
    if (!data.empty()) {
      r.n = std::min(buf.size(), data.size());
      std::copy_n(data.data(), r.n, buf.data());
      data.erase(0, r.n);
    } else {
      waiting = true;
      cv.notify_all();
      // Gives mu up while it waits, so awaitWaiting, release and Close can take it. released stays
      // true, so later reads do not block.
      cv.wait(guard, [&] { return released; });
      r.err = closed ? base::Error::New("read after close") : base::ErrEOF;
    }
    return r;
  }
  base::Error Close() override {
    overlapCheck::scope in(calls);
    std::lock_guard guard(mu);
    closed = true;
    return {};
  }
  void awaitWaiting() {
    std::unique_lock guard(mu);
    // The condition is checked before sleeping, so this returns at once if the read got there
    // first.
    cv.wait(guard, [&] { return waiting; });
  }
  void release() {
    std::lock_guard guard(mu);
    released = true;
    cv.notify_all();
  }
  overlapCheck calls;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  bool waiting = false;
  bool released = false;
  bool closed = false;
};

TEST(RowStreamerTest, CloseFromAnotherThreadWaitsForTheReadInProgress) {
  // The comma ends the number, so row 1 can be handed out without a further read. The second row
  // needs one, and that read blocks.
  auto owned = std::make_unique<gatedBody>(R"({"results":[1,)");
  gatedBody* body = owned.get();
  base::Result<std::unique_ptr<queryStreamer>> qs = newQueryStreamer(std::move(owned), "results");
  ASSERT_TRUE(qs);
  EXPECT_EQ((*qs)->NextRow(), "1");
  // Starts with a value, so that finding it empty at the end proves NextRow ran and answered none.
  std::optional<std::string> second = "unset";
  std::thread reader([&] { second = (*qs)->NextRow(); });
  // From here on the reader thread is inside Read and holds bodyLock, which is the situation Close
  // has to cope with.
  body->awaitWaiting();
  // Answers while the read is blocked because Err takes lock and not bodyLock. If it waited for
  // the body, the test would hang, as release comes later.
  EXPECT_FALSE((*qs)->Err());
  base::Error closed;
  std::thread closer([&] { closed = (*qs)->Close(); });
  // Must come before the joins: the reader waits for it, and the closer may be waiting for the
  // bodyLock that the reader holds.
  body->release();
  closer.join();
  reader.join();
  EXPECT_FALSE(second);
  EXPECT_FALSE(body->calls.overlapped.load()) << "the body was never read and closed at once";
  // Whichever came first, the rows ended without passing for complete.
  EXPECT_TRUE((*qs)->Err() || !(*qs)->MetaData());
}

struct tokenizerCase {
  std::string text;
  std::string err;
};

TEST(JsonTokenizerTest, MalformedValuesAreSyntaxErrorsInGoWords) {
  // In "[01]" the 0 is a whole number, so the 1 is refused as text after an array element. "[tru"
  // ends inside a value and gives "unexpected EOF", while the empty text has begun none and gives
  // "EOF".
  const std::vector<tokenizerCase> cases = {
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"[01]", "invalid character '1' after array element"},
      {"[tru", "unexpected EOF"},
      {R"({"a":"b)", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const tokenizerCase& c : cases) {
    SCOPED_TRACE(c.text);
    fakeBody body(c.text, 2);
    jsonTokenizer tok(body);
    base::Result<std::string> v = tok.RawValue();
    ASSERT_FALSE(v) << *v;
    EXPECT_EQ(v.error().Message(), c.err);
  }
  fakeBody body("[1,\n  x]", 100);
  jsonTokenizer tok(body);
  base::Result<std::string> v = tok.RawValue();
  ASSERT_FALSE(v);
  // Counting from 1, the line break is byte 4, the two spaces are 5 and 6, and x is 7.
  const auto* syntax = base::As<base::JsonSyntaxError>(v.error());
  ASSERT_NE(syntax, nullptr);
  EXPECT_EQ(syntax->offset, 7) << "bytes up to and including the offending one";
}

// A token or value may be as long as the bound and no longer, whatever the chunks; white space
// between tokens is not held, so it never counts.
TEST(JsonTokenizerTest, ValuesUpToTheirBound) {
  constexpr std::size_t kBound = 40;
  // The quotes count towards the bound: 38 letters and 2 quotes make 40 bytes, which just fits,
  // and over has 41.
  const std::string fits = "\"" + std::string(kBound - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(kBound - 1, 'a') + "\"";
  const std::string longErr = "a JSON value longer than 40 bytes, the most one row or member may hold";
  struct Case {
    std::string text;
    bool raw;         // read with RawValue, else with Token
    std::string err;  // empty: read whole
  };
  // White space inside a value counts, as RawValue keeps it: a bracket, 37 spaces and "1]" make
  // exactly 40 bytes. The 400 spaces before the last value are dropped and do not.
  for (const Case& c : std::vector<Case>{
           {fits, true, ""},
           {fits, false, ""},
           {over, true, longErr},
           {over, false, longErr},
           {"[" + std::string(kBound, '1') + "]", true, longErr},
           {"[" + std::string(kBound - 3, ' ') + "1]", true, ""},
           {std::string(10 * kBound, ' ') + fits, true, ""},
       }) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(c.text + " in chunks of " + std::to_string(chunk));
      fakeBody body(c.text, chunk);
      jsonTokenizer tok(body, chunk, kBound);
      auto read = [&]() -> base::Result<std::string> {
        if (c.raw) return tok.RawValue();
        base::Result<jsonToken> t = tok.Token();
        if (!t) return std::unexpected(t.error());
        return t->text;
      };
      base::Result<std::string> got = read();
      if (c.err.empty()) {
        EXPECT_TRUE(got) << got.error().Message();
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      // The failure does not use the value up, so reading again gives the same error and not a
      // token from the middle of it.
      EXPECT_EQ(read().error().Message(), c.err) << "the value is met again";
    }
  }
  // A member name counts alone, and the white space before each element is dropped.
  const std::string name = "\"" + std::string(kBound - 2, 'n') + "\"";
  // The name and the last element are 40 bytes each and the text as a whole is far longer, yet
  // every read succeeds because the bound applies to one token or value at a time.
  fakeBody body("{" + name + ":[" + std::string(3 * kBound, ' ') + "1," + std::string(3 * kBound, ' ') + fits + "]}", 5);
  jsonTokenizer tok(body, 5, kBound);
  // A failed read turns into an empty token, so the comparison fails with a message and no missing
  // value is accessed.
  EXPECT_EQ(tok.Token().value_or(jsonToken{}).text, "{");
  EXPECT_EQ(tok.Token().value_or(jsonToken{}).text, std::string(kBound - 2, 'n'));
  EXPECT_EQ(tok.Token().value_or(jsonToken{}).text, "[");
  EXPECT_EQ(tok.RawValue().value_or(""), "1");
  EXPECT_EQ(tok.RawValue().value_or(""), fits);
}

TEST(JsonTokenizerTest, TokensAndRawValuesInTurn) {
  fakeBody body(R"( { "a\"b" : [ 1 , "s" ] , "c" : { "d" : null } , "n": -1.5E-2 } 7)", 3);
  jsonTokenizer tok(body);
  auto next = [&] {
    base::Result<jsonToken> t = tok.Token();
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : jsonToken{};
  };
  EXPECT_EQ(next().text, "{");
  jsonToken name = next();
  EXPECT_EQ(name.kind, jsonToken::Kind::String);
  // Token decodes the escape and drops the quotes, unlike RawValue, which gives "s" below with its
  // quotes.
  EXPECT_EQ(name.text, "a\"b");
  // Colons and commas are checked and skipped inside the tokenizer, so the token after the name is
  // already the bracket.
  EXPECT_EQ(next().text, "[");
  EXPECT_EQ(tok.More(), true);
  jsonToken one = next();
  EXPECT_EQ(one.kind, jsonToken::Kind::Literal);
  EXPECT_EQ(one.text, "1");
  EXPECT_EQ(tok.RawValue(), R"("s")");
  // More only looks ahead: the closing bracket is still there for the next token.
  EXPECT_EQ(tok.More(), false);
  EXPECT_EQ(next().text, "]");
  EXPECT_EQ(next().text, "c");
  // Raw text keeps the white space inside the value; the compact form seen in the metadata is made
  // later by the JSON writer.
  EXPECT_EQ(tok.RawValue(), R"({ "d" : null })");
  EXPECT_EQ(next().text, "n");
  EXPECT_EQ(next().text, "-1.5E-2");
  EXPECT_EQ(next().text, "}");
  EXPECT_EQ(tok.RawValue(), "7") << "a number standing alone may end with the stream";
  EXPECT_EQ(tok.More(), false);
  EXPECT_EQ(tok.Token().error(), base::ErrEOF);
}

}  // namespace
}  // namespace quillon
