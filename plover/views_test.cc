// View queries without a cluster: the design document's name per namespace, the URL parameters of
// the options as a table, the key values' JSON form, the result over a scripted reader, and the
// provider's request to a fake agent.
#include "plover/views.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "plover/errors.h"
#include "plover/provider_test_util.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

TEST(ViewsTest, DesignDocumentNamePerNamespace) {
  // Development adds dev_ unless it is already there. Production takes off one prefix only, so
  // dev_dev_d becomes dev_d, and devd stays as it is because the underscore is part of the prefix.
  const std::vector<std::tuple<std::string, DesignDocumentNamespace, std::string>> cases = {
      {"d", DesignDocumentNamespaceDevelopment, "dev_d"},
      {"dev_d", DesignDocumentNamespaceDevelopment, "dev_d"},
      {"d", static_cast<DesignDocumentNamespace>(7), "dev_d"},  // anything but production
      {"d", DesignDocumentNamespaceProduction, "d"},
      {"dev_d", DesignDocumentNamespaceProduction, "d"},
      {"dev_dev_d", DesignDocumentNamespaceProduction, "dev_d"},
      {"devd", DesignDocumentNamespaceProduction, "devd"},
  };
  for (const auto& [name, ns, want] : cases) EXPECT_EQ(ddocName(name, ns), want) << name << " " << ns;
}

// Each row is encoded to one string and compared whole, so a parameter that should not be sent
// fails the test just as a missing one does.
TEST(ViewsTest, OptionsAsURLParameters) {
  struct tc {
    std::string name;
    ViewOptions opts;
    std::string query;  // encoded, keys sorted
  };
  // Applies a setter to fresh options and returns them, so a table row can build its options in
  // one expression and no setting leaks into the next row.
  auto with = [](auto set) {
    ViewOptions o;
    set(o);
    return o;
  };
  // The backslash row holds two sequences that look alike. In the first the backslash is itself
  // escaped, so the text u003c behind it must stay; the second is a real escape and becomes a
  // plain >, sent as %3E. A blind text replacement would damage the first.
  const std::vector<tc> cases = {
      {"empty", {}, "reduce=false"},
      {"stale and paging", with([](ViewOptions& o) {
         o.ScanConsistency = ViewScanConsistencyUpdateAfter;
         o.Skip = 5;
         o.Limit = 10;
         o.Order = ViewOrderingDescending;
       }),
       "descending=true&limit=10&reduce=false&skip=5&stale=update_after"},
      {"not bounded, ascending", with([](ViewOptions& o) {
         // Both values are sent even though they may look like defaults. Leaving them unset sends
         // neither stale nor descending, as the row named empty shows.
         o.ScanConsistency = ViewScanConsistencyNotBounded;
         o.Order = ViewOrderingAscending;
       }),
       "descending=false&reduce=false&stale=ok"},
      {"request plus", with([](ViewOptions& o) { o.ScanConsistency = ViewScanConsistencyRequestPlus; }),
       "reduce=false&stale=false"},
      {"group without reduce", with([](ViewOptions& o) {
         // group and group_level are dropped unless Reduce is on; the row after this one sets the
         // same two values with Reduce and gets them sent.
         o.Group = true;
         o.GroupLevel = 2;
       }),
       "reduce=false"},
      {"group with reduce", with([](ViewOptions& o) {
         o.Reduce = true;
         o.Group = true;
         o.GroupLevel = 2;
       }),
       "group=true&group_level=2&reduce=true"},
      {"key with its line feed, HTML kept", with([](ViewOptions& o) { o.Key = MakeAnyValue("a<b>&c"); }),
       "key=%22a%3Cb%3E%26c%22%0A&reduce=false"},
      {"an escaped backslash is no escape", with([](ViewOptions& o) { o.Key = AnyValue{R"("\\u003c\u003e")"}; }),
       "key=%22%5C%5Cu003c%3E%22%0A&reduce=false"},
      {"keys compacted", with([](ViewOptions& o) {
         // The second key has a space after its comma and the expected text has none: the keys are
         // joined into one array, ["abc",[1,2]], compacted and ended by a single line feed.
         o.Keys = {MakeAnyValue("abc"), AnyValue{"[1, 2]"}};
       }),
       "keys=%5B%22abc%22%2C%5B1%2C2%5D%5D%0A&reduce=false"},
      {"start key alone", with([](ViewOptions& o) { o.StartKey = MakeAnyValue(1); }),
       "inclusive_end=false&reduce=false&startkey=1%0A"},
      {"end key inclusive", with([](ViewOptions& o) {
         // inclusive_end goes along with either end of the range, even when false: the row above
         // sets only a start key and still sends inclusive_end=false, while rows without a range
         // leave it out.
         o.EndKey = AnyValue{"null"};
         o.InclusiveEnd = true;
       }),
       "endkey=null%0A&inclusive_end=true&reduce=false"},
      {"doc ids, on error, debug", with([](ViewOptions& o) {
         // Document IDs are plain strings, not JSON, so z is sent without quotes and without the
         // line feed that keys have.
         o.StartKeyDocID = "a";
         o.EndKeyDocID = "z";
         o.OnError = ViewErrorModeStop;
         o.Debug = true;
       }),
       "debug=true&endkey_docid=z&on_error=stop&reduce=false&startkey_docid=a"},
      {"raw last", with([](ViewOptions& o) {
         // Raw is applied over the finished parameters: its limit of 3 replaces the 10 set above
         // instead of being added beside it, and extra is new. The space in its value is encoded
         // as a plus.
         o.Limit = 10;
         o.OnError = ViewErrorModeContinue;
         o.Raw = {{"limit", "3"}, {"extra", "x y"}};
       }),
       "extra=x+y&limit=3&on_error=continue&reduce=false"},
  };
  for (const tc& c : cases) {
    base::Result<base::Values> v = c.opts.toURLValues();
    ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->Encode(), c.query) << c.name;
  }
  // This closing line feed is the %0A at the end of each key value in the table.
  EXPECT_EQ(*ViewOptions::marshalJSON(MakeAnyValue("abc")), "\"abc\"\n");

  // Numbers outside the enums, reached by a cast. Each is reported with its own text, and nothing
  // is sent in its place.
  const std::vector<std::pair<ViewOptions, std::string>> bad = {
      {with([](ViewOptions& o) { o.ScanConsistency = static_cast<ViewScanConsistency>(4); }),
       "invalid arguments: unexpected stale option"},
      {with([](ViewOptions& o) { o.Order = static_cast<ViewOrdering>(3); }), "invalid arguments: unexpected order option"},
      {with([](ViewOptions& o) { o.OnError = static_cast<ViewErrorMode>(3); }),
       "invalid arguments: unexpected onerror option"},
  };
  for (const auto& [opts, text] : bad) {
    base::Result<base::Values> v = opts.toURLValues();
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message(), text);
    // The text is for people; callers match on the error kind, so both are checked.
    EXPECT_TRUE(base::Is(v.error(), ErrInvalidArgument));
  }
  // AnyValue holds JSON text as given, so text that does not parse is only noticed here, when the
  // parameters are built.
  EXPECT_FALSE(with([](ViewOptions& o) { o.Key = AnyValue{"{not json"}; }).toURLValues());
}

// Rows, then the metadata once the end is reached; an error at the end when set.
class scriptedReader final : public viewRowReader {
 public:
  // The counters belong to the test and are reached through pointers, because the reader is moved
  // into the result and can no longer be asked. They must outlive the reader.
  scriptedReader(std::deque<std::string> rows, int* reads, int* closes)
      : rows_(std::move(rows)), reads_(reads), closes_(closes) {}
  base::Error Close() override {
    ++*closes_;
    return {};
  }
  // Silent while rows are left, so an error seen before the end in a test must come from the
  // result itself, not from this reader.
  base::Error Err() override { return rows_.empty() ? err : base::Error{}; }
  // Fails when asked too early, which makes a result that fetches the metadata before the last row
  // visible to the tests.
  base::Result<std::string> MetaData() override {
    if (!rows_.empty()) return std::unexpected(base::Error::New("not at the end"));
    return std::string(R"({"total_rows":7,"debug_info":{"x":1}})");
  }
  // Counts the call that finds the end as well, so three rows read to the end make four reads.
  std::optional<std::string> NextRow() override {
    ++*reads_;
    if (rows_.empty()) return std::nullopt;
    std::string r = std::move(rows_.front());
    rows_.pop_front();
    return r;
  }
  // Public so that a test can set it before it gives the reader away.
  base::Error err;

 private:
  std::deque<std::string> rows_;
  int* reads_;
  int* closes_;
};

TEST(ViewResultTest, RowsWithoutReadAheadAndARowThatDoesNotDecode) {
  int reads = 0;
  int closes = 0;
  // The middle row's id is a number where a string is expected: valid JSON that fails only when
  // decoded into a row.
  ViewResult r(std::make_unique<scriptedReader>(
      std::deque<std::string>{R"({"id":"a","key":["k",1],"value":{"v":2}})", R"({"id":5})",
                              R"({"id":"c","key":"k3","value":null})"},
      &reads, &closes));
  EXPECT_EQ(reads, 0);  // nothing read before Next
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(r.Row().ID, "a");
  // The key mixes a string and a number, so it is split into raw pieces rather than read into one
  // element type.
  std::vector<base::RawMessage> key;
  ASSERT_FALSE(r.Row().Key(key));
  ASSERT_EQ(key.size(), 2u);
  EXPECT_EQ(key[1].bytes, "1");
  std::map<std::string, int> value;
  ASSERT_FALSE(r.Row().Value(value));
  EXPECT_EQ(value.at("v"), 2);

  ASSERT_TRUE(r.Next());  // the row that does not decode: empty, iteration goes on
  EXPECT_EQ(r.Row().ID, "");
  // Already visible in the middle of the iteration. The reader still has a row and reports
  // nothing, so this is the decoding error.
  EXPECT_TRUE(r.Err());
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Row().ID, "c");
  EXPECT_FALSE(r.Next());
  // The good third row did not clear the error of the second. A caller that checks Err only after
  // the loop still learns that a row was lost.
  base::Error kept = r.Err();
  ASSERT_TRUE(kept);
  EXPECT_NE(kept.Message().find("cannot unmarshal number"), std::string::npos) << kept.Message();

  // The kept row error does not block the metadata, which comes from the reader once the rows are
  // used up.
  base::Result<ViewMetaData> md = r.MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->TotalRows, 7u);
  EXPECT_EQ(md->Debug.bytes, R"({"x":1})");
  EXPECT_FALSE(r.Close());
  EXPECT_EQ(closes, 1);
}

TEST(ViewResultTest, TheReadersErrorComesFirstAndRawTakesTheReaderOnce) {
  int reads = 0;
  int closes = 0;
  // Two errors are set up: a row that does not decode and the reader's own at the end. The check
  // after the loop shows which of them is reported.
  auto reader = std::make_unique<scriptedReader>(std::deque<std::string>{"not json"}, &reads, &closes);
  reader->err = base::Error::New("stream cut");
  ViewResult r(std::move(reader));
  ASSERT_TRUE(r.Next());
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.Err().Message(), "stream cut");

  // Raw moves the reader out of the result. From here on r answers every call with a failure,
  // while raw goes on where r stopped, here at the end of the rows.
  ViewResultRaw raw = r.Raw();
  EXPECT_EQ(r.Err().Message(), "result object is no longer valid");
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.MetaData());
  EXPECT_EQ(raw.Err().Message(), "stream cut");
  EXPECT_TRUE(raw.MetaData());

  ViewResultRaw again = r.Raw();  // nothing left to take: fails cleanly
  EXPECT_FALSE(again.NextBytes());
  EXPECT_EQ(again.Err().Message(), "result object is no longer valid");
  EXPECT_EQ(again.Close().Message(), "result object is no longer valid");
  EXPECT_FALSE(again.MetaData());
  // Closing the empty raw result above failed without reaching the reader, which raw still owns.
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(raw.Close());
  EXPECT_EQ(closes, 1);

  {
    ViewResult dropped(std::make_unique<scriptedReader>(std::deque<std::string>{"{}"}, &reads, &closes));
  }
  EXPECT_EQ(closes, 2);  // a result dropped unclosed closes its reader
}

// A bucket agent whose view query answers with a reader over `body`, and records what it was asked.
class viewAgent final : public coreBucketAgent {
 public:
  // Runs the callback before returning, so the provider must cope with an answer that arrives
  // before it holds the pending operation.
  base::Result<std::shared_ptr<quillon::PendingOp>> ViewQuery(quillon::ViewQueryOptions opts,
                                                              quillon::ViewQueryCallback cb) override {
    asked = std::move(opts);
    // Streams the elements under rows one by one; what surrounds them, here total_rows, becomes
    // the metadata.
    auto streamer = quillon::newQueryStreamer(std::make_unique<testutil::memoryBody>(body), "rows");
    cb(std::make_unique<quillon::ViewQueryRowReader>(std::move(*streamer), [] {}), {});
    return std::make_shared<quillon::noopPendingOp>();
  }
  // Empty until a query arrives, so a test can tell that nothing was sent from a request with
  // empty fields.
  std::optional<quillon::ViewQueryOptions> asked;
  std::string body = R"({"total_rows":1,"rows":[{"id":"d","key":1,"value":2}]})";

  // From here on the overrides only make the class complete; those that return a result fail, so a
  // provider that strayed into one would not appear to work.
  quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability) override {
    return quillon::CapabilityStatusUnknown;
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline,
                                                                   quillon::WaitUntilReadyOptions,
                                                                   quillon::WaitUntilReadyCallback) override {
    return std::unexpected(base::Error::New("unused"));
  }
  quillon::Agent* agent() override { return nullptr; }
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest,
                                                                  quillon::DoHTTPRequestCallback) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions, quillon::PingCallback) override {
    return std::unexpected(base::Error::New("unused"));
  }
};

TEST(ViewProviderCoreTest, TheRequestAndABadOptionThatSendsNothing) {
  auto agent = std::make_shared<viewAgent>();
  auto spans = std::make_shared<testutil::spanRecorder>();
  viewProviderCore p;
  p.agent = agent;
  p.bucketName = "b";
  p.tracer = std::make_shared<tracerWrapper>(spans);
  // The query options below carry no timeout, so this default has to supply the deadline.
  p.timeouts.ViewTimeout = 40s;

  ViewOptions opts;
  opts.Namespace = DesignDocumentNamespaceDevelopment;
  opts.Limit = 1;
  opts.Internal.User = "u";
  // Read before the call, so the deadline, worked out later as now plus 40 seconds, cannot lie
  // below before + 40s however slow the test runs.
  const auto before = std::chrono::steady_clock::now();
  base::Result<ViewResult> r = p.ViewQuery("d", "by_name", opts);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Row().ID, "d");
  EXPECT_FALSE(r->Next());
  EXPECT_EQ(r->MetaData()->TotalRows, 1u);

  // Refers into the agent's optional, so it must not be used after the reset further down.
  const quillon::ViewQueryOptions& a = *agent->asked;
  EXPECT_EQ(a.DesignDocumentName, "dev_d");
  EXPECT_EQ(a.ViewType, "_view");
  EXPECT_EQ(a.ViewName, "by_name");
  // The namespace and the user are missing here on purpose: one is already part of the document's
  // name, the other travels in a field of its own.
  EXPECT_EQ(a.Options.Encode(), "limit=1&reduce=false");
  EXPECT_EQ(a.User, "u");
  EXPECT_GE(a.Deadline, before + 40s);
  ASSERT_EQ(spans->spans.size(), 1u);
  EXPECT_EQ(spans->spans[0]->name, "views");
  EXPECT_EQ(spans->spans[0]->attr("db.orvelle.service"), "views");
  EXPECT_EQ(spans->spans[0]->attr("db.name"), "b");
  // The operation is traced under the name that is sent, prefix included, not the one the caller
  // passed.
  EXPECT_EQ(spans->spans[0]->attr("db.operation"), "dev_d/by_name");
  EXPECT_TRUE(spans->spans[0]->ended);

  // Cleared so that a value at the end could only come from the second query.
  agent->asked.reset();
  opts.OnError = static_cast<ViewErrorMode>(9);
  r = p.ViewQuery("d", "by_name", opts);
  ASSERT_FALSE(r);
  // The provider puts its own words in front, and the cause stays matchable through the wrapping,
  // as the next check shows.
  EXPECT_EQ(r.error().Message(), "could not parse query options: invalid arguments: unexpected onerror option");
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArgument));
  EXPECT_FALSE(agent->asked.has_value());
}

}  // namespace
}  // namespace plover
