// The views component over a scripted HTTP component: the request it sends (the path with its
// options, names escaped), the reading and classification of the service's error bodies,
// the rows of a 200 answer and cancellation.
#include "quillon/http/views.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/http/service_test_util.h"

namespace quillon {
namespace {


// Holds both callback arguments, the reader moved and the error copied, so that a test can examine
// them after the callback has returned.
struct viewsOutcome {
  std::unique_ptr<ViewQueryRowReader> reader;
  base::Error err;
};

class ViewsTest : public ::testing::Test {
 protected:
  // Turns the asynchronous call into a blocking one: the callback fulfils the promise from a
  // worker and get() waits for it. A callback that never comes would hang the test rather than
  // fail it.
  viewsOutcome Run(ViewQueryOptions opts) {
    std::promise<viewsOutcome> p;
    auto op = comp.ViewQuery(std::move(opts), [&](std::unique_ptr<ViewQueryRowReader> r, const base::Error& e) {
      p.set_value({std::move(r), e});
    });
    EXPECT_TRUE(op.has_value());
    return p.get_future().get();
  }

  static ViewQueryOptions Opts() {
    ViewQueryOptions o;
    o.DesignDocumentName = "dd";
    o.ViewType = "_view";
    o.ViewName = "v";
    return o;
  }

  // The order matters: members are destroyed in reverse, so comp goes first and waits for its
  // requests while the fake they use still exists.
  fakeHTTP http;
  viewQueryComponent comp{http, nullptr};
};

// A name holding "/", "?", "#" or "%" stays one segment: it cannot address another resource.
TEST_F(ViewsTest, PathCarriesSortedEscapedOptionsAndEscapedNames) {
  struct pathCase {
    std::string ddoc, view;
    std::vector<std::pair<std::string, std::string>> options;
    std::string want;
  };
  // The expected paths show two escapings of a space: "%20" in a path segment, "+" in an option. A
  // "%" already in a name is escaped again, so "a#b%2F" becomes "a%23b%252F". "../v" passes
  // because its slash is escaped, which leaves one segment that is not a dot name. The options of
  // the second case are added out of order to prove the sorting.
  const std::vector<pathCase> cases = {
      {"dd", "v", {}, "/_design/dd/_view/v?"},
      {"dd", "v", {{"stale", "false"}, {"key", "\"a b&c\""}, {"limit", "10"}},
       "/_design/dd/_view/v?key=%22a+b%26c%22&limit=10&stale=false"},
      {"d/d x", "v?w", {}, "/_design/d%2Fd%20x/_view/v%3Fw?"},
      {"a#b%2F", "../v", {}, "/_design/a%23b%252F/_view/..%2Fv?"},
      {"dev_dd", "v.1", {{"k", "x/y"}}, "/_design/dev_dd/_view/v.1?k=x%2Fy"},
  };
  for (const pathCase& c : cases) {
    ViewQueryOptions o = Opts();
    o.DesignDocumentName = c.ddoc;
    o.ViewName = c.view;
    for (const auto& [k, v] : c.options) o.Options.Add(k, v);
    // Scripted before the request runs, since a send without a script fails.
    http.Script({.status = 200, .body = R"({"rows":[]})"});
    viewsOutcome out = Run(std::move(o));
    ASSERT_FALSE(out.err) << out.err.Message();
    // The fake is shared by the whole loop and its list of requests grows, so the last entry is
    // the one of this case.
    const sentRequest sent = http.Sent().back();
    EXPECT_EQ(sent.path, c.want);
    EXPECT_EQ(sent.service, CapiService);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_TRUE(sent.idempotent);
    EXPECT_TRUE(sent.body.empty());
  }
}

// A dot segment would be resolved into another path on the way: refused through the callback,
// nothing sent.
TEST_F(ViewsTest, DotNamesAreRefused) {
  // The unary plus turns each captureless lambda into a plain function pointer; without it the
  // three would have different types and the list could not be deduced. Each function spoils one
  // name and leaves the other two valid.
  for (auto set : {+[](ViewQueryOptions& o) { o.DesignDocumentName = ".."; },
                   +[](ViewQueryOptions& o) { o.ViewType = "."; }, +[](ViewQueryOptions& o) { o.ViewName = ".."; }}) {
    ViewQueryOptions o = Opts();
    set(o);
    viewsOutcome out = Run(std::move(o));
    EXPECT_TRUE(base::Is(out.err, ErrInvalidArgument)) << out.err.Message();
    EXPECT_NE(base::As<ViewError>(out.err), nullptr);
  }
  EXPECT_TRUE(http.Sent().empty());
}

// Each case checks the record inside the error as well as its classification, because callers read
// the status, the names and the descriptions from it.
TEST_F(ViewsTest, ErrorBodiesAreReadAndClassified) {
  struct errCase {
    const char* name;
    int status;
    std::string body;
    base::Error want;  // nil: the plain "view error"
    std::vector<ViewQueryErrorDesc> errors;
  };
  // Position decides for a list: "not_found" within the first text of a 500 means a missing view,
  // while the same word in second place leaves the plain error. List entries have no source node;
  // object entries take it from their key.
  const std::vector<errCase> cases = {
      {"404", 404, R"(["missing"])", errViewNotFound, {{"", "missing"}}},
      {"500 list starting with not_found", 500, R"(["view not_found here","other"])", errViewNotFound,
       {{"", "view not_found here"}, {"", "other"}}},
      {"500 list with not_found later", 500, R"(["boom","not_found"])", {}, {{"", "boom"}, {"", "not_found"}}},
      {"500 not JSON", 500, "<html>oops</html>", {}, {}},
      {"401", 401, "", errAuthenticationFailure, {}},
      {"500 object", 500, R"({"node1":"crashed"})", {}, {{"node1", "crashed"}}},
  };
  for (const errCase& c : cases) {
    SCOPED_TRACE(c.name);
    http.Script({.status = c.status, .body = c.body});
    viewsOutcome out = Run(Opts());
    ASSERT_EQ(out.reader, nullptr);
    const ViewError* rec = base::As<ViewError>(out.err);
    ASSERT_NE(rec, nullptr) << out.err.Message();
    EXPECT_EQ(rec->HTTPResponseCode, c.status);
    EXPECT_EQ(rec->DesignDocumentName, "dd");
    EXPECT_EQ(rec->ViewName, "v");
    // Fatal on a mismatch, as the loop below indexes both lists by the same i.
    ASSERT_EQ(rec->Errors.size(), c.errors.size());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(rec->Errors[i].SourceNode, c.errors[i].SourceNode);
      EXPECT_EQ(rec->Errors[i].Message, c.errors[i].Message);
    }
    // A classified error leaves ErrorText empty, whereas an unclassified one keeps the raw body
    // there, so that "<html>oops</html>" is not lost though no description could be read from it.
    if (c.want) {
      EXPECT_TRUE(base::Is(out.err, c.want));
      EXPECT_EQ(rec->ErrorText, "");
    } else {
      EXPECT_EQ(rec->InnerError.Message(), "view error");
      EXPECT_EQ(rec->ErrorText, c.body);
    }
  }
}

// "total_rows" stands before the rows in the body, yet it is handed out only after them.
TEST_F(ViewsTest, RowsStreamAndMetaDataFollowTheEnd) {
  http.Script({.status = 200, .body = R"({"total_rows":2,"rows":[{"id":"a"},{"id":"b"}]})"});
  viewsOutcome out = Run(Opts());
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_NE(out.reader, nullptr);
  // Asking too early yields an error but does not disturb the reader: both rows still follow.
  base::Result<std::string> early = out.reader->MetaData();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "the result must be closed before accessing the meta-data");
  EXPECT_EQ(out.reader->NextRow(), R"({"id":"a"})");
  EXPECT_EQ(out.reader->NextRow(), R"({"id":"b"})");
  // This third call is needed even though both rows are out, because only reporting the end
  // unlocks the meta-data and releases the request.
  EXPECT_EQ(out.reader->NextRow(), std::nullopt);
  EXPECT_FALSE(out.reader->Err());
  EXPECT_EQ(out.reader->MetaData().value_or(""), R"({"total_rows":2})");
  EXPECT_TRUE(http.lastRequest->Context->IsDone());  // the rows' end released the request
}

TEST_F(ViewsTest, TransportFailuresAndCancellation) {
  // A failed send is wrapped with the names; the request's context is cancelled before the callback.
  viewsOutcome failed = Run(Opts());  // nothing scripted: the fake fails the send
  const ViewError* rec = base::As<ViewError>(failed.err);
  ASSERT_NE(rec, nullptr);
  // No response arrived, so there is no status to report.
  EXPECT_EQ(rec->HTTPResponseCode, 0);
  EXPECT_EQ(rec->DesignDocumentName, "dd");
  EXPECT_TRUE(http.lastRequest == nullptr || http.lastRequest->Context->IsDone());

  // A cancel through the handle is the cancellation error itself.
  http.Script({.status = 200, .body = "", .blockUntilCancelled = true});
  std::promise<base::Error> p;
  auto op = comp.ViewQuery(Opts(), [&](std::unique_ptr<ViewQueryRowReader>, const base::Error& e) { p.set_value(e); });
  ASSERT_TRUE(op.has_value());
  // Waits for the second send, the failed one above being the first, so that the cancel meets a
  // request already in flight and not one still queued.
  http.WaitSent(2);
  (*op)->Cancel();
  base::Error err = p.get_future().get();
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
  // A caller can thus tell its own cancel from a failure of the service without unwrapping a
  // record.
  EXPECT_EQ(base::As<ViewError>(err), nullptr);
}

}  // namespace
}  // namespace quillon
