/*
 * Checks four things: rebuilding a projected document, reading results, the JSON form of a
 * mutation state, and the life of a replica stream. The projection tests build lookup parts by
 * hand, pass them to fromSubDoc and fromFullProjection, and compare the exact JSON text, so member
 * order counts. The stream tests use plain ints as items and call addResult or addFailed in the
 * role of the reads, at times from other threads. Each copy a stream was created for must report
 * once before Close can return, unless all of them succeeded; a test that leaves one out hangs
 * instead of failing.
 */
#include "plover/results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/timer.h"
#include "plover/errors.h"
#include "quillon/ops/crud.h"

namespace plover {
namespace {

// An index leaves no trace beyond isArray, so "a[1]" and "a[2]" split alike. A second bracket
// right after the first is a part of its own with an empty name: "m[0][1]" gives m and then "",
// both arrays.
TEST(PathPartsTest, SplitsMembersAndArrays) {
  using P = subdocProjectionPathPart;
  struct pathCase {
    std::string path;
    std::vector<P> parts;
  } rows[] = {
      {"name", {{"name", false}}},
      {"a.b.c", {{"a", false}, {"b", false}, {"c", false}}},
      {"a[1]", {{"a", true}}},
      {"attributes.hobbies[1].type", {{"attributes", false}, {"hobbies", true}, {"type", false}}},
      {"m[0][1]", {{"m", true}, {"", true}}},
      {"", {}},
      // Without its "]" the part runs through the "." that ended the look-ahead.
      {"a[1.b", {{"a[1.", false}, {"b", false}}},
      {"a[", {{"a[", false}}},
  };
  for (const pathCase& r : rows) EXPECT_EQ(pathParts(r.path), r.parts) << r.path;
}

// The op keeps its default, a get, so exists() on such a part depends on err alone.
lookupInPartial resultsPart(std::string data, base::Error err = {}) { return {std::move(data), std::move(err)}; }

// Each row goes through both rebuilders, which must produce the same text. Members come out in
// byte order, not request order: "name" is asked for first, yet "address" is written first. The
// two address paths must meet in one object instead of the second replacing the first.
TEST(ProjectionTest, BothRebuildingPathsShareHeadsAndSortMembers) {
  // No row asks for "age", so a result that holds it has copied more than the requested fields.
  const std::string whole = R"({"name":"ann","age":4,"address":{"street":"s1","city":"c1"},"tags":["x","y"]})";
  struct pathCase {
    std::vector<std::string> paths;
    std::string want;
  } rows[] = {
      {{"name", "address.city"}, R"({"address":{"city":"c1"},"name":"ann"})"},
      {{"address.street", "address.city"}, R"({"address":{"city":"c1","street":"s1"}})"},
      {{"tags[1]"}, R"({"tags":["y"]})"},
  };
  nlohmann::json doc = nlohmann::json::parse(whole);
  for (const pathCase& r : rows) {
    SCOPED_TRACE(r.want);
    std::vector<LookupInSpec> pathOps;
    LookupInResult sub;
    for (const std::string& p : r.paths) {
      pathOps.push_back(GetSpec(p));
      // What the server answers for the path.
      nlohmann::json v = doc;
      // The json assignment takes its argument by value, so the child is copied out before the
      // parent it lives in is overwritten.
      for (const subdocProjectionPathPart& pp : pathParts(p)) v = v[pp.path];
      // pathParts drops the index, so the walk above stops at the whole array ["x","y"]; the
      // element the path names is put in by hand.
      if (p == "tags[1]") v = "y";
      // dump() keeps the quotes of a string, as a part's data is raw JSON: ann is passed as "ann"
      // with its quotes.
      sub.contents.push_back(resultsPart(v.dump()));
    }
    base::Result<std::string> got = fromSubDoc(pathOps, sub);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r.want);

    LookupInResult full;
    full.contents.push_back(resultsPart(whole));
    // The ops are empty here because the paths travel in the fields argument. The index has to be
    // applied to the document itself: "tags[1]" must pick "y" out of the array.
    got = fromFullProjection({}, full, r.paths);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(ProjectionTest, FailuresAndEdges) {
  LookupInResult sub;
  // The second part carries an error, so its path adds nothing to the result, not even an empty
  // "missing" object.
  sub.contents = {resultsPart("\"ann\""), resultsPart("", ErrPathNotFound)};
  std::vector<LookupInSpec> pathOps{GetSpec("name"), GetSpec("missing.path")};
  EXPECT_EQ(*fromSubDoc(pathOps, sub), R"({"name":"ann"})");

  LookupInResult full;
  full.contents = {resultsPart(R"({"a":1})")};
  const std::vector<std::string> fields{"a", "b.c"};
  // Unlike a failed lookup part, a field the whole document lacks is still written: "b.c" creates
  // b and puts null under c.
  EXPECT_EQ(*fromFullProjection({}, full, fields), R"({"a":1,"b":{"c":null}})");
  EXPECT_EQ(*fromFullProjection({}, full, {}), R"({"a":1})");

  LookupInResult two;
  two.contents = {resultsPart("1"), resultsPart("2")};
  base::Result<std::string> got = fromFullProjection({}, two, fields);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidArgument));
  EXPECT_EQ(got.error().Message(), "invalid arguments: fromFullProjection should only be called with 1 subdoc result");

  LookupInResult failed;
  failed.contents = {resultsPart("", ErrDocumentNotFound)};
  // The part's own error comes back, still recognisable with Is, before any field is looked at.
  EXPECT_TRUE(base::Is(fromFullProjection({}, failed, fields).error(), ErrDocumentNotFound));

  // A value that is not JSON cannot be written.
  LookupInResult bad;
  bad.contents = {resultsPart("{not json")};
  got = fromSubDoc(std::vector<LookupInSpec>{GetSpec("x")}, bad);
  ASSERT_FALSE(got);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the JSON error
  // text after the prefix is left open.
  EXPECT_EQ(got.error().Message().rfind("could not marshal result contents: ", 0), 0u) << got.error().Message();
}

// A single 7 is placed at each path. An array gets one element whatever the index says, so b[2]
// does not pad with nulls. In "a.b[2].c[0]" the part c is an array inside the array b and loses
// its name, giving [[7]]; in "x[0].y" the part y is no array, so it gets an object that keeps its
// name.
TEST(ProjectionTest, ArraysInArraysAndObjectsInArrays) {
  struct pathCase {
    std::string path;
    std::string want;
  } rows[] = {
      {"m[0][1]", R"({"m":[[7]]})"},
      {"x[0].y", R"({"x":[{"y":7}]})"},
      {"x[0].y.z", R"({"x":[{"y":{"z":7}}]})"},
      {"a.b[2].c[0]", R"({"a":{"b":[[7]]}})"},  // in an array a part has no name
  };
  for (const pathCase& r : rows) {
    LookupInResult sub;
    sub.contents = {resultsPart("7")};
    base::Result<std::string> got = fromSubDoc(std::vector<LookupInSpec>{GetSpec(r.path)}, sub);
    ASSERT_TRUE(got) << r.path << ": " << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.path;
  }
}

// A path's length costs no stack, and the rebuilt document stays one that JSON readers take: a
// path of too many parts is refused as an argument, a deep value under a long path as a result.
TEST(ProjectionTest, LongPathsAndDeepValues) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // nested(3) is "[[[]]]": valid JSON exactly depth levels deep.
  auto nested = [&](std::size_t depth) { return repeat("[", depth) + repeat("]", depth); };
  // dotted(3) is "a.a.a". It needs at least one part: with 0 the unsigned parts - 1 would wrap to
  // a huge count.
  auto dotted = [&](std::size_t parts) { return repeat("a.", parts - 1) + "a"; };
  // Runs one path through both rebuilders. The value reaches fromSubDoc alone; the whole document
  // {"b":1} does not hold the path, so that side tests the path's length and not the value's
  // depth.
  auto both = [](const std::string& path, const std::string& value) {
    LookupInResult sub;
    sub.contents = {resultsPart(value)};
    base::Result<std::string> fromParts = fromSubDoc(std::vector<LookupInSpec>{GetSpec(path)}, sub);
    LookupInResult full;
    full.contents = {resultsPart(R"({"b":1})")};
    base::Result<std::string> fromWhole = fromFullProjection({}, full, std::vector<std::string>{path});
    return std::pair(fromParts, fromWhole);
  };

  for (const std::string& path : {repeat("a[0]", 20000), dotted(kMaxProjectionPathParts + 1)}) {
    auto [fromParts, fromWhole] = both(path, "1");
    for (const base::Result<std::string>& got : {fromParts, fromWhole}) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidArgument));
      EXPECT_EQ(got.error().Message().find("invalid arguments: projection path of "), 0u) << got.error().Message();
      // The limit is spelled out in the text, so a change to kMaxProjectionPathParts must be made
      // here too.
      EXPECT_NE(got.error().Message().find(" parts, at most 1000 are accepted"), std::string::npos);
    }
  }

  // A path of exactly the limit is accepted. The depths add up: 1000 levels of members plus 8000
  // of arrays make 9000, which the JSON reader still takes.
  auto [fits, fitsWhole] = both(dotted(kMaxProjectionPathParts), nested(8000));
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_TRUE(base::JsonValid(*fits));
  ASSERT_TRUE(fitsWhole) << fitsWhole.error().Message();
  EXPECT_TRUE(base::JsonValid(*fitsWhole));

  // 1000 + 9500 = 10500 levels is too deep, although the path itself is within its limit, so the
  // error concerns the result and not the argument.
  base::Result<std::string> deep = both(dotted(kMaxProjectionPathParts), nested(9500)).first;
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(),
            "could not marshal result contents: the rebuilt document nests deeper than JSON readers accept");
}

// Not asked, asked but without expiry, and expired must stay distinct: none, zero and a negative
// duration. ExpiryTime() gives the zero time for both of the first two, so Expiry() is what tells
// them apart.
TEST(ResultsTest, ExpiryHasThreeStates) {
  GetResult notAsked;
  EXPECT_FALSE(notAsked.Expiry());
  EXPECT_TRUE(notAsked.ExpiryTime().IsZero());
  GetResult none;
  none.expiryTime = base::Time();
  EXPECT_EQ(none.Expiry(), base::Duration{});
  GetResult past;
  past.expiryTime = base::Time::Unix(1000, 0);
  ASSERT_TRUE(past.Expiry());
  EXPECT_LT(*past.Expiry(), base::Duration{});
}

TEST(ResultsTest, LookupAndMutateParts) {
  LookupInResult r;
  // Parts 0, 3 and 4 are exists lookups, where the data decides: "false" and the unreadable "nope"
  // both count as absent, though neither part has an error. Parts 1 and 2 are gets, where the
  // error decides.
  r.contents = {{"false", {}, quillon::memd::SubDocOpExists},
                {"", ErrPathNotFound, quillon::memd::SubDocOpGet},
                {R"({"k":[1]})", {}, quillon::memd::SubDocOpGet},
                {"true", {}, quillon::memd::SubDocOpExists},
                {"nope", {}, quillon::memd::SubDocOpExists}};
  EXPECT_FALSE(r.Exists(0));
  EXPECT_FALSE(r.Exists(1));
  EXPECT_TRUE(r.Exists(2));
  EXPECT_TRUE(r.Exists(3));
  EXPECT_FALSE(r.Exists(4));
  EXPECT_FALSE(r.Exists(5));

  // Five parts make index 5 the first one out of range. The index, and below it the part's own
  // error, are reported even when there is no target to fill.
  base::Error err = r.ContentAt(5, nullptr);
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_EQ(err.Message(), "invalid arguments: invalid index");
  EXPECT_TRUE(base::Is(r.ContentAt(1, nullptr), ErrPathNotFound));
  std::vector<uint8_t> bytes;
  // A base::Error is true when it holds an error, the reverse of base::Result, so ASSERT_FALSE
  // means success here.
  ASSERT_FALSE(r.ContentAt(2, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"k":[1]})");
  std::map<std::string, std::vector<int>> decoded;
  ASSERT_FALSE(r.ContentAt(2, decoded));
  EXPECT_EQ(decoded["k"], std::vector<int>{1});
  EXPECT_FALSE(r.ContentAt(2, nullptr));

  MutateInResult m;
  m.contents = {{"1"}, {"2"}};
  EXPECT_EQ(m.ContentAt(3, nullptr).Message(), "invalid arguments: invalid index");
  int n = 0;
  ASSERT_FALSE(m.ContentAt(1, n));
  EXPECT_EQ(n, 2);
}

TEST(MutationStateTest, WritesAndReadsBack) {
  MutationState s;
  // The fields are partition, vBucket UUID, sequence number and bucket name; the JSON swaps the
  // middle two, so this token becomes "9":[5,"123"].
  s.Add({9, 123, 5, "b"});
  s.Add({10, 7, 1, "b"});
  s.Add({3, UINT64_MAX, 2, "c"});
  s.Add({4, 1, 1, ""});  // skipped
  EXPECT_EQ(s.Tokens().size(), 3u);
  // Partition keys sort as text, which puts "10" before "9". The UUID is written as a string, so
  // UINT64_MAX also survives readers that hold numbers as doubles.
  const std::string want = R"({"b":{"10":[1,"7"],"9":[5,"123"]},"c":{"3":[2,"18446744073709551615"]}})";
  EXPECT_EQ(*base::Marshal(s), want);

  MutationState back;
  back.Add({1, 1, 1, "held"});
  // Reading adds to the tokens already held instead of replacing them: 1 + 3 = 4, with the held
  // one still first.
  ASSERT_TRUE(base::Unmarshal(want, back));
  ASSERT_EQ(back.Tokens().size(), 4u);
  EXPECT_EQ(back.Tokens()[0].BucketName, "held");
  // Tokens are searched for, not compared by position: they were added as 9, 10, 3, but the text
  // lists them as 10, 9, 3.
  for (const MutationToken& t : s.Tokens())
    EXPECT_NE(std::find(back.Tokens().begin(), back.Tokens().end(), t), back.Tokens().end()) << t.PartitionID;

  EXPECT_EQ(*base::Marshal(MutationState{}), "null");
  MutationState empty;
  ASSERT_TRUE(base::Unmarshal("null", empty));
  EXPECT_TRUE(empty.Tokens().empty());
  EXPECT_TRUE(toSearchMutationState(MutationState{}, "i").empty());

  // vBucket keys kept to 16 bits; bad texts give the parser's errors, and nothing is added.
  MutationState wide;
  // 65537 is 65536 + 1, so its low 16 bits leave partition 1.
  ASSERT_TRUE(base::Unmarshal(R"({"b":{"65537":[1,"2"]}})", wide));
  EXPECT_EQ(wide.Tokens().at(0).PartitionID, 1);
  struct bad {
    std::string json, err;
  } bads[] = {
      {R"({"b":{"1":[1,"x"]}})", R"(strconv.ParseUint: parsing "x": invalid syntax)"},
      {R"({"b":{"1":[1,"18446744073709551616"]}})", R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {R"({"b":{"one":[1,"2"]}})", R"(strconv.Atoi: parsing "one": invalid syntax)"},
      {R"({"b":{"1":["1","2"]}})", "json: cannot unmarshal string into Go value of type uint64"},
      {R"({"b":{"1":[1]}})", "json: a bucket token is [sequence number, vBucket UUID text]"},
      {R"([1])", "json: cannot unmarshal array into Go value of type map[string]map[string]plover.bucketToken"},
  };
  for (const bad& b : bads) {
    MutationState got;
    base::Result<void> r = base::Unmarshal(b.json, got);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().Message(), b.err) << b.json;
    EXPECT_TRUE(got.Tokens().empty());
  }
}

// Core tokens carry no bucket name; Internal().Add supplies it and writes through to s itself. The
// call with an empty name adds nothing, which leaves 2 tokens and not 4.
TEST(MutationStateTest, InternalAddsCoreTokens) {
  MutationState s;
  std::vector<quillon::MutationToken> core{{1, 2, 3}, {4, 5, 6}};
  s.Internal().Add("b", core);
  s.Internal().Add("", core);
  ASSERT_EQ(s.Internal().Tokens().size(), 2u);
  EXPECT_EQ(s.Tokens()[1], (MutationToken{4, 5, 6, "b"}));
}

// Counts how often a stream ends its span, which must be once. The count is atomic because End can
// run on the thread of the last successful copy.
struct endCounter final : RequestSpan {
  std::atomic<int> ends{0};
  void AddEvent(std::string_view, base::Time) override {}
  RequestSpanContext Context() override { return {}; }
  void End() override { ++ends; }
  void SetAttribute(std::string_view, SpanAttributeValue) override {}
};

TEST(ReplicaStreamTest, AllSucceedEndsByItself) {
  auto span = std::make_shared<endCounter>();
  auto s = std::make_shared<coreReplicasResult<int>>(3, span);
  std::vector<std::thread> copies;
  // The copies may answer in any order, so the test checks the sum 0 + 1 + 2 = 3 and not the
  // sequence.
  for (int i = 0; i < 3; ++i) copies.emplace_back([&, i] { s->addResult(i); });
  int sum = 0;
  for (int i = 0; i < 3; ++i) {
    std::optional<int> got = s->Next();
    ASSERT_TRUE(got);
    sum += *got;
  }
  EXPECT_FALSE(s->Next());
  // The join must come before the span is checked: addResult closes the queue first and ends the
  // span after, so Next can return none while End has yet to run.
  for (std::thread& t : copies) t.join();
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(span->ends, 1);
  // allSucceeded_ is set, so Close neither waits nor ends the span a second time.
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(span->ends, 1);
}

// With one failure successResults_ stops at 2 of 3, so the stream does not end itself: the queue
// stays open and the span runs until Close.
TEST(ReplicaStreamTest, AFailedCopyKeepsItOpenUntilClose) {
  auto span = std::make_shared<endCounter>();
  auto s = std::make_shared<coreReplicasResult<int>>(3, span);
  s->addResult(1);
  s->addFailed();
  EXPECT_EQ(s->Next(), 1);
  // The last copy answers while the caller waits in Next.
  std::thread last([&] { s->addResult(2); });
  EXPECT_EQ(s->Next(), 2);
  last.join();
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    EXPECT_FALSE(s->Next());
    returned = true;
  });
  // Close wakes the waiting reader; the copies have all reported, so Close does not wait.
  EXPECT_FALSE(s->Close());
  reader.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(span->ends, 1);
  // successResults_ now reaches 3, the count that would end the stream, but stopped_ skips that
  // block. totalResults_ goes to 4, past its match with 3, so the completion channel is not closed
  // twice.
  s->addResult(3);  // after Close: neither sent nor closed again
  EXPECT_FALSE(s->Next());
}

TEST(ReplicaStreamTest, CloseWaitsForRunningCopiesAndCancelsThem) {
  auto s = std::make_unique<coreReplicasResult<int>>(2, nullptr);
  s->addResult(1);
  // Taken before the thread starts, as the stream is being destroyed while the thread waits; this
  // handle still reaches the same channel.
  base::Channel<std::monostate> cancel = s->cancelCh();
  // p is captured by value because s.reset() changes s on the main thread. The destructor's Close
  // closes the cancel channel, which wakes this thread; its addFailed is report 2 of 2 and lets
  // Close return.
  std::thread running([&, p = s.get()] {
    (void)cancel.Receive(base::Context::Background());  // stops when told
    p->addFailed();
  });
  s.reset();  // destroyed without Close: closes itself and waits for the running copy
  running.join();
}


TEST(ReplicaStreamTest, TheCloserStopsTheStreamWithoutWaitingForTheCopies) {
  struct Case {
    const char* name;
    bool pastDeadline;  // else the context ends
  };
  for (const Case& tc : {Case{"deadline", true}, Case{"context", false}}) {
    SCOPED_TRACE(tc.name);
    auto s = std::make_unique<coreReplicasResult<int>>(2, nullptr);
    std::atomic<int> stopped{0};
    // The closer ends the queue under the stream's lock and runs the stopper after letting go of
    // it, so a reader can see the end before the stopper has run: wait for the stopper itself.
    auto stopperRan = base::Channel<std::monostate>::New(1);
    s->setStopper([&stopped, stopperRan] {
      ++stopped;
      (void)stopperRan.TrySend({});
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Must come before armCloser: a deadline of now can stop the stream at once, and an item added
    // after that is dropped.
    s->addResult(1);
    // time_point::max() keeps the timer out of the context case, so each case has a single
    // trigger.
    s->armCloser(tc.pastDeadline ? base::Timer::Clock::now() : base::Timer::Clock::time_point::max(), ctx);
    if (!tc.pastDeadline) cancel();
    // The second copy is still running: only the closer can end the queue.
    EXPECT_EQ(s->Next(), 1);
    EXPECT_FALSE(s->Next());
    auto ran = stopperRan.Receive(base::Context::Background());
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ(stopped, 1);
    // Without this report the count stays at 1 of 2 and Close waits forever.
    s->addFailed();  // the cancelled copy reports
    EXPECT_FALSE(s->Close());
    // stop() moved the stopper out when the closer ran it, so Close finds the stream stopped and
    // does not run it again.
    EXPECT_EQ(stopped, 1);
    cancel();
  }
}

TEST(ReplicaStreamTest, NoCopiesIsFinishedAtOnceAndAClosedStreamIsDisarmed) {
  auto span = std::make_shared<endCounter>();
  coreReplicasResult<int> empty(0, span);
  EXPECT_FALSE(empty.Next());
  EXPECT_EQ(span->ends, 1);
  EXPECT_FALSE(empty.Close());

  std::atomic<int> stopped{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    // The inner scope destroys the stream, and so disarms its closer, before the context is
    // cancelled.
    coreReplicasResult<int> s(1, nullptr);
    s.setStopper([&] { ++stopped; });
    s.armCloser(base::Timer::Clock::time_point::max(), ctx);
    // The stopper runs on the calling thread before addResult returns, so the count can be checked
    // without waiting.
    s.addResult(1);  // every copy answered: the stopper has run
    EXPECT_EQ(stopped, 1);
  }
  cancel();  // the destroyed stream's closer was unregistered: nothing runs on it
  EXPECT_EQ(stopped, 1);
}

}  // namespace
}  // namespace plover
