// The view index provider over a scripted management executor: each operation's request and span,
// the success statuses exactly, the listing's rules, publish as get then upsert, and the errors
// that tryParseErrorMessage makes of the bodies.
#include "plover/view_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging_test_util.h"
#include "plover/provider_test_util.h"
#include "plover/wait_until_ready.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// The fixture keeps its own shared pointers to the executor and the span recorder, so a test can
// script the replies first and read back requests, spans and the close count after the provider
// has used them. The provider is called directly, with no runner in between.
struct viewIndexFixture {
  viewIndexFixture() {
    provider.mgmt = mgmt;
    provider.bucketName = "travel-sample";
    provider.tracer = std::make_shared<tracerWrapper>(spans);
  }
  std::shared_ptr<testutil::scriptedMgmt> mgmt = std::make_shared<testutil::scriptedMgmt>();
  std::shared_ptr<testutil::spanRecorder> spans = std::make_shared<testutil::spanRecorder>();
  viewIndexProviderCore provider;
};

using reply = testutil::scriptedMgmt::reply;

TEST(ViewIndexProviderTest, PathsMethodsAndSpansOfEachOperation) {
  viewIndexFixture f;
  // Replies are taken in order, one per request, so the four calls below must stay in this order.
  // The upsert's is the 201.
  f.mgmt->replies = {{.status = 200, .body = R"({"views":{"v":{"map":"m","reduce":"_count"}}})"},
                     {.status = 200, .body = R"({"rows":[]})"},
                     {.status = 201, .body = "{}"},
                     {.status = 200, .body = "{}"}};
  GetDesignDocumentOptions getOpts;
  getOpts.Timeout = 3s;
  // A name that needs both the prefix and escaping: the path gets "dev_a%2Fb", while the returned
  // document keeps the caller's "a/b".
  base::Result<DesignDocument> doc = f.provider.GetDesignDocument("a/b", DesignDocumentNamespaceDevelopment, getOpts);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Name, "a/b");
  EXPECT_EQ(doc->Views.at("v").Map, "m");
  EXPECT_EQ(doc->Views.at("v").Reduce, "_count");
  ASSERT_TRUE(f.provider.GetAllDesignDocuments(DesignDocumentNamespaceProduction, {}));
  // The empty Reduce is there for the body check further down, which expects no "reduce" member at
  // all.
  DesignDocument up{.Name = "d", .Views = {{"v", {.Map = "m", .Reduce = ""}}}};
  EXPECT_FALSE(f.provider.UpsertDesignDocument(up, DesignDocumentNamespaceProduction, {}));
  EXPECT_FALSE(f.provider.DropDesignDocument("d", DesignDocumentNamespaceDevelopment, {}));

  struct want {
    ServiceType service;
    std::string method, path;
    bool idempotent;
    std::string span, operation;
  };
  // One row per call, in call order, so row i is compared with request i. The path column is
  // escaped and the operation column is not.
  const std::vector<want> table = {
      {ServiceTypeViews, "GET", "/_design/dev_a%2Fb", true, "manager_views_get_design_document",
       "GET /_design/dev_a/b"},
      {ServiceTypeManagement, "GET", "/pools/default/buckets/travel-sample/ddocs", true,
       "manager_views_get_all_design_documents", "GET /pools/default/buckets/travel-sample/ddocs"},
      {ServiceTypeViews, "PUT", "/_design/d", false, "manager_views_upsert_design_document", "PUT /_design/d"},
      // The drop's span names the document as the caller gave it.
      {ServiceTypeViews, "DELETE", "/_design/dev_d", false, "manager_views_drop_design_document", "DELETE /_design/d"},
  };
  ASSERT_EQ(f.mgmt->requests.size(), table.size());
  std::vector<std::string> opSpans;
  // The upsert also opens a "request_encoding" span. Counting it would give five spans for four
  // requests and put every later index off by one.
  for (const auto& s : f.spans->spans)
    if (s->name != "request_encoding") opSpans.push_back(s->name);
  ASSERT_EQ(opSpans.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const mgmtRequest& r = f.mgmt->requests[i];
    EXPECT_EQ(r.Service, table[i].service) << i;
    EXPECT_EQ(r.Method, table[i].method) << i;
    EXPECT_EQ(r.Path, table[i].path) << i;
    EXPECT_EQ(r.IsIdempotent, table[i].idempotent) << i;
    EXPECT_EQ(r.UniqueID.size(), 36u) << i;
  }
  // Moves on only at an operation's span, so it stays in step with both the table and the requests
  // while encoding spans are passed over.
  std::size_t op = 0;
  for (const auto& s : f.spans->spans) {
    EXPECT_TRUE(s->ended);
    if (s->name == "request_encoding") {
      EXPECT_EQ(s->parent->name, "manager_views_upsert_design_document");
      continue;
    }
    EXPECT_EQ(s->name, table[op].span);
    EXPECT_EQ(s->attr("db.operation"), table[op].operation);
    EXPECT_EQ(s->attr("db.name"), "travel-sample");
    EXPECT_EQ(s->attr("db.orvelle.service"), "management");
    // Compares the span object itself and not its name: the request has to carry the context of
    // exactly the span opened for it.
    EXPECT_EQ(std::any_cast<testutil::recordedSpan*>(f.mgmt->requests[op].parentSpanCtx), s.get());
    ++op;
  }
  // Only the get was given a timeout; this shows that it reaches the request.
  EXPECT_EQ(f.mgmt->requests[0].Timeout, 3s);
  // The document's name travels in the path alone, so the body holds nothing but the views.
  EXPECT_EQ(f.mgmt->requests[2].Body, R"({"views":{"v":{"map":"m"}}})");
  // One close for each of the four responses; a missing one would leave a response body open on
  // the success path.
  EXPECT_EQ(f.mgmt->closes, 4);
}

TEST(ViewIndexProviderTest, TheListingsRules) {
  viewIndexFixture f;
  // Four rows, one per rule: "_design/" has 8 characters and so no name, "META" shows that member
  // names match in either case, "dev_a" belongs to development and "p" to production.
  const std::string listing =
      R"({"rows":[{"doc":{"meta":{"id":"_design/"},"json":{}}},)"
      R"({"doc":{"META":{"id":"_design/x"},"json":{"views":{"v":{"map":"m"}}}}},)"
      R"({"doc":{"meta":{"id":"_design/dev_a"},"json":{}}},)"
      R"({"doc":{"meta":{"id":"_design/p"},"json":{}}}]})";
  // The first three calls read the same listing under different namespaces; the fourth gets one
  // without rows. The status is left at the reply's default, which the listing accepts.
  f.mgmt->replies = {{.body = listing}, {.body = listing}, {.body = listing}, {.body = R"({"rows":[]})"}};
  testutil::RecordingLogger logs;

  base::Result<std::vector<DesignDocument>> prod = f.provider.GetAllDesignDocuments(DesignDocumentNamespaceProduction, {});
  ASSERT_TRUE(prod) << prod.error().Message();
  ASSERT_EQ(prod->size(), 2u);
  EXPECT_EQ((*prod)[0].Name, "x");  // 9 characters: a one-letter name
  EXPECT_EQ((*prod)[0].Views.at("v").Map, "m");
  EXPECT_EQ((*prod)[1].Name, "p");
  // A single line for four rows: the id without a name is logged and skipped without failing the
  // listing, and the row of the other namespace is dropped silently.
  const std::vector<testutil::LogLine> lines = logs.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogError);
  EXPECT_EQ(lines[0].text, "Design document name was less than 9 characters long: _design/");

  base::Result<std::vector<DesignDocument>> dev = f.provider.GetAllDesignDocuments(DesignDocumentNamespaceDevelopment, {});
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->size(), 1u);
  // The prefix is taken off, so "dev_a" comes back as "a" and can be passed to the other
  // operations with the same namespace.
  EXPECT_EQ((*dev)[0].Name, "a");

  // The enumeration has a fixed underlying type, so 5 is a valid value to hold although no
  // enumerator has it. The namespace is judged row by row, which is why the result depends on the
  // listing.
  const auto unknown = static_cast<DesignDocumentNamespace>(5);
  base::Result<std::vector<DesignDocument>> bad = f.provider.GetAllDesignDocuments(unknown, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid arguments: design document namespace unknown");
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidArgument));
  EXPECT_TRUE(f.provider.GetAllDesignDocuments(unknown, {}));  // an empty listing has no row to fail at
}

TEST(ViewIndexProviderTest, SuccessStatusesExactlyAndPublish) {
  viewIndexFixture f;
  DesignDocument d{.Name = "d", .Views = {}};
  f.mgmt->replies = {{.status = 200, .body = R"({"ok":true})"}};
  base::Error err = f.provider.UpsertDesignDocument(d, DesignDocumentNamespaceProduction, {});
  ASSERT_TRUE(err);  // an upsert answered 200 did not create anything
  // Looks through the error's chain for the HTTP record, which keeps the status even though 200
  // would be a success for other operations.
  const HTTPError* rec = base::As<HTTPError>(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->StatusCode, 200u);
  EXPECT_EQ(f.mgmt->requests.back().Body, "{}");  // no views: "views" left out

  // Publish of a name with no development copy: the get's error, nothing written.
  f.mgmt->requests.clear();
  f.mgmt->replies = {{.status = 404, .body = R"({"error":"not_found","reason":"missing"})"}};
  err = f.provider.PublishDesignDocument("d", {});
  EXPECT_TRUE(base::Is(err, ErrDesignDocumentNotFound)) << err.Message();
  // Just the get was sent. A second request here would mean that production was written without a
  // source document.
  ASSERT_EQ(f.mgmt->requests.size(), 1u);
  EXPECT_EQ(f.mgmt->requests[0].Path, "/_design/dev_d");

  // The fixture collects across calls, so requests and spans are emptied to let the indices below
  // start at zero.
  f.mgmt->requests.clear();
  f.spans->spans.clear();
  f.mgmt->replies = {{.status = 200, .body = R"({"views":{"v":{"map":"m"}}})"}, {.status = 201}};
  PublishDesignDocumentOptions opts;
  opts.Timeout = 4s;
  // The name already carries the prefix: the get must not double it to "dev_dev_d", and the upsert
  // must take it off to reach "d".
  EXPECT_FALSE(f.provider.PublishDesignDocument("dev_d", opts));
  ASSERT_EQ(f.mgmt->requests.size(), 2u);
  EXPECT_EQ(f.mgmt->requests[0].Method, "GET");
  EXPECT_EQ(f.mgmt->requests[0].Path, "/_design/dev_d");
  EXPECT_EQ(f.mgmt->requests[1].Method, "PUT");
  EXPECT_EQ(f.mgmt->requests[1].Path, "/_design/d");
  EXPECT_EQ(f.mgmt->requests[1].Body, R"({"views":{"v":{"map":"m"}}})");
  EXPECT_EQ(f.mgmt->requests[1].Timeout, 4s);  // each call its whole timeout
  EXPECT_EQ(f.spans->spans[0]->name, "manager_views_publish_design_document");
  // Publish sends nothing under its own span, so it names no operation; the get and the upsert set
  // theirs on their own spans.
  EXPECT_EQ(f.spans->spans[0]->attr("db.operation"), "<unset>");
  // The get's span hangs under the publish span, so a trace shows the steps as parts of one
  // publish.
  EXPECT_EQ(f.spans->spans[1]->parent, f.spans->spans[0].get());
}

TEST(ViewIndexProviderTest, ErrorBodies) {
  // A case with a sentinel checks the error chain; one with a null sentinel checks the inner
  // error's text instead.
  struct tc {
    uint32_t status;
    std::string body;
    const base::Error* sentinel;  // matched through the chain, or none
    std::string inner;            // the inner error's text when no sentinel
  };
  // With several entries under "errors" the smallest key decides, not the first in the text: "a"
  // wins over "b", giving "second one" in lower case. "NOT_FOUND" is matched without regard to
  // case, an empty "errors" gives an empty inner text, and a body that is not JSON becomes the
  // text itself.
  const std::vector<tc> cases = {
      {404, R"({"error":"NOT_FOUND","reason":"missing"})", &ErrDesignDocumentNotFound, ""},
      {404, "no such thing", nullptr, "no such thing"},
      {429, "Limit(s) exceeded [num_concurrent_requests]", &ErrRateLimitedFailure, ""},
      {400, R"({"errors":{"x":"Bucket with given name already exists"}})", &ErrBucketExists, ""},
      {400, R"({"errors":{"b":"Bucket with given name already exists","a":"Second One"}})", nullptr, "second one"},
      {400, R"({"errors":{}})", nullptr, ""},
      {500, "<html>", nullptr, "<html>"},
  };
  for (const tc& c : cases) {
    // A new fixture per case, so that request 0 and the close count belong to this case alone.
    viewIndexFixture f;
    f.mgmt->replies = {{.status = c.status, .body = c.body}};
    // Drop accepts only 200, so each status in the table takes the error path.
    base::Error err = f.provider.DropDesignDocument("d", DesignDocumentNamespaceProduction, {});
    ASSERT_TRUE(err) << c.body;
    const HTTPError* rec = base::As<HTTPError>(err);
    ASSERT_NE(rec, nullptr) << c.body;
    EXPECT_EQ(rec->StatusCode, c.status);
    // The record keeps the body exactly as received, even where the inner error's text was
    // lowered.
    EXPECT_EQ(rec->ErrorText, c.body);
    EXPECT_EQ(rec->UniqueID, f.mgmt->requests[0].UniqueID);
    EXPECT_EQ(rec->Endpoint, "http://127.0.0.1:8092");
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(err, *c.sentinel)) << c.body << ": " << err.Message();
    } else {
      EXPECT_EQ(rec->InnerError.Message(), c.inner) << c.body;
    }
    // The body is read for the error and still closed exactly once.
    EXPECT_EQ(f.mgmt->closes, 1);
  }
}

}  // namespace
}  // namespace plover
