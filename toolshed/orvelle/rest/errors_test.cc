/*
 * Checks how failed REST exchanges become typed error records. HandleResponseError starts from a
 * status and an optional body, HandleRequestError from a transport error, and ReadBody from a body
 * that may be cut short; EnhanceError then joins body reading and status mapping for a whole
 * response. The tests recover records with base::As and look for causes with base::Is. Message
 * texts are pinned as well as types, so rewording a message breaks tests here. ChunkBody plays the
 * network body in the later tests and remembers whether it was closed.
 */
#include "toolshed/orvelle/rest/errors.h"

#include <gtest/gtest.h>

#include <utility>

namespace toolshed::orvelle::rest {
namespace {

TEST(HandleResponseErrorTest, TextPerStatus) {
  struct Case {
    int status;
    // An absent body (nullopt) and an empty one are different inputs: a 500 with "" ends in ": "
    // and nothing more, while a 500 with nullopt ends in the advice to check the logs.
    std::optional<std::string> body;
    std::string want;
  };
  // A 403 lists permissions only if the body is JSON with an array under "permissions"; HTML, a
  // plain string in that field and an absent body fall back to the general text. The names are
  // joined by one space and their own brackets are kept. The 404 text leaves its body out, and a
  // 418 treats an empty body like an absent one.
  const Case cases[] = {
      {401, "", "authentication error executing 'GET' request to '/pools' check credentials"},
      {403, R"({"message":"Forbidden","permissions":["cluster.admin!read","bucket[b].data!read"]})",
       "permission error executing 'GET' request to '/pools' required permissions are "
       "[cluster.admin!read bucket[b].data!read]"},
      {403, "<html><body>Forbidden</body></html>",
       "permission error executing 'GET' request to '/pools', user missing required permissions"},
      {403, R"({"permissions":"cluster.admin!read"})",
       "permission error executing 'GET' request to '/pools', user missing required permissions"},
      {403, std::nullopt,
       "permission error executing 'GET' request to '/pools', user missing required permissions"},
      {404, "not here",
       "received an unexpected 404 status executing 'GET' request to '/pools' check the logs for more details"},
      {500, "", "internal server error executing 'GET' request to '/pools': "},
      {500, "boom", "internal server error executing 'GET' request to '/pools': boom"},
      {500, std::nullopt,
       "internal server error executing 'GET' request to '/pools' check the logs for more details"},
      {418, "", "unexpected status code 418 for 'GET' request to '/pools', check the logs for more details"},
      {418, std::nullopt, "unexpected status code 418 for 'GET' request to '/pools', check the logs for more details"},
      {503, "busy", "unexpected status code 503 for 'GET' request to '/pools', busy"},
  };
  for (const Case& c : cases) {
    // An absent body is printed as <absent>, so a failing case can be told from the one with an
    // empty body.
    EXPECT_EQ(HandleResponseError("GET", "/pools", c.status, c.body).Message(), c.want)
        << c.status << " " << c.body.value_or("<absent>");
  }
}

TEST(HandleResponseErrorTest, RecordsCarryTheirFields) {
  // The record keeps the permissions as a list in body order, so code can examine them without
  // taking the joined message apart.
  const base::Error forbidden = HandleResponseError("POST", "/x", 403, R"({"permissions":["a","b"]})");
  const AuthorizationError* authz = base::As<AuthorizationError>(forbidden);
  ASSERT_NE(authz, nullptr);
  EXPECT_EQ(authz->method, "POST");
  EXPECT_EQ(authz->permissions, (std::vector<std::string>{"a", "b"}));

  const base::Error teapot = HandleResponseError("PUT", "/y", 418, "short");
  const UnexpectedStatusCodeError* status = base::As<UnexpectedStatusCodeError>(teapot);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 418);
  EXPECT_EQ(status->body, "short");

  // IsEndpointNotFound has to see through added context, so the 404 is wrapped before it is
  // tested. Another status and the empty error, which means no failure, both answer false.
  const base::Error missing = base::Wrap("failed to execute request", HandleResponseError("GET", "/z", 404, ""));
  EXPECT_TRUE(IsEndpointNotFound(missing));
  EXPECT_FALSE(IsEndpointNotFound(teapot));
  EXPECT_FALSE(IsEndpointNotFound({}));
}

TEST(ErrorRecordsTest, Texts) {
  struct Case {
    base::Error err;
    std::string want;
  };
  // Serves as either cause of a bootstrap failure. Its own message appears in neither text: which
  // fields are set picks the wording, and authentication wins when both are.
  const base::Error auth = base::Error::From(AuthenticationError{"GET", "/pools"});
  // Sizes are scaled by 1024 with two decimals, so 2048 reads 2.00KiB and 1536 reads 1.50KiB,
  // while 10 stays below the first unit and reads 10B. An expected size of -1 means the length was
  // not known and is put in words.
  const Case cases[] = {
      {base::Error::From(ServiceNotAvailableError{ServiceQuery}), "Query Service is not available"},
      {base::Error::From(SocketClosedInFlightError{"GET", "/pools"}),
       "error executing 'GET' request to '/pools' socket closed in flight, check the logs for more details"},
      {base::Error::From(UnexpectedEndOfBodyError{"GET", "/pools", 2048, 10}),
       "unexpected EOF whilst reading response body for 'GET' request to '/pools', expected 2.00KiB but got 10B"},
      {base::Error::From(UnexpectedEndOfBodyError{"GET", "/pools", -1, 1536}),
       "unexpected EOF whilst reading response body for 'GET' request to '/pools', expected an unknown size but got "
       "1.50KiB"},
      {NewRetriesExhaustedError(3, base::Error::New("boom")), "exhausted retry count after 3 retries, last error: boom"},
      {base::Error::From(BootstrapFailureError{}),
       "failed to connect to any host(s) from the connection string, check the logs for more details"},
      {base::Error::From(BootstrapFailureError{.err_authentication = auth, .err_authorization = auth}),
       "failed to connect to any host(s) from the connection string, check username and password"},
      {base::Error::From(BootstrapFailureError{.err_authorization = auth}),
       "failed to connect to any host(s) from the connection string, user does not have the required permissions"},
      {base::Error::From(OldClusterConfigError{9, 10}), "cluster config revision 9 is older than the current revision 10"},
      {NewClusterConfigPollingError(base::Error::New("gone")), "background config polling fatally failed: gone"},
      {NewUnknownAuthorityError(base::Error::New("x509: certificate signed by unknown authority")),
       "x509: certificate signed by unknown authority\n\n"
       "If you are using self-signed certificates you can re-run this command with\n"
       "the --no-ssl-verify flag. Note however that disabling ssl verification\n"
       "means that keelmaster will be vulnerable to man-in-the-middle attacks.\n\n"
       "For the most secure access to Orvelle make sure that you have X.509\n"
       "certificates set up in your cluster and use the --cacert flag to specify\n"
       "your client certificate."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

// Code further up can test for a cause with base::Is only if the record passes the question on.
// These three records do.
TEST(ErrorRecordsTest, WhichRecordsExposeTheirCause) {
  const base::Error inner = base::Error::New("inner");
  EXPECT_TRUE(base::Is(NewUnknownX509Error(inner), inner));
  EXPECT_TRUE(base::Is(NewRetriesExhaustedError(3, inner), inner));
  EXPECT_TRUE(base::Is(NewClusterConfigPollingError(inner), inner));

  // This record keeps its cause out of the chain, so base::Is does not find it and a caller has to
  // read the inner field instead.
  const base::Error authority = NewUnknownAuthorityError(inner);
  EXPECT_FALSE(base::Is(authority, inner));
  ASSERT_NE(base::As<UnknownAuthorityError>(authority), nullptr);
  EXPECT_EQ(base::As<UnknownAuthorityError>(authority)->inner, inner);
}

TEST(ErrorRecordsTest, IsServiceNotAvailable) {
  const base::Error unavailable = base::Error::From(ServiceNotAvailableError{ServiceAnalytics});
  EXPECT_TRUE(IsServiceNotAvailable(unavailable));
  // Formatting an error into a new one with base::Errorf keeps it in the chain, so the record is
  // still found under the added text.
  EXPECT_TRUE(IsServiceNotAvailable(base::Errorf("failed to get host for service '{}': {}", "Analytics", unavailable)));
  // The wording matches but there is no record behind it: the check goes by type, not by message.
  EXPECT_FALSE(IsServiceNotAvailable(base::Error::New("Analytics Service is not available")));
  EXPECT_FALSE(IsServiceNotAvailable({}));
}

TEST(HandleRequestErrorTest, MapsTheExchangeFailure) {
  // The escaped space and the query are there for the endpoint check below, which expects the path
  // decoded (b%20c becomes "b c").
  const std::string url = "http://h:8091/pools/default/buckets/b%20c?x=1&y=2";

  // An untrusted issuer anywhere in the chain.
  const base::Error untrusted = base::Wrap(
      "Get \"http://h:8091/pools\"",
      base::Wrap("tls: failed to verify certificate", base::Error::New(std::string(
                                                          "x509: certificate signed by unknown authority"))));
  base::Error got = HandleRequestError("GET", url, untrusted);
  ASSERT_NE(base::As<UnknownAuthorityError>(got), nullptr);
  // The text of the whole chain comes first, outer context included, and the advice follows it.
  // The advice itself is compared in full in the Texts test.
  EXPECT_TRUE(got.Message().starts_with(untrusted.Message() + "\n\nIf you are using self-signed certificates"));

  // Another X.509 failure, recognised by its innermost text.
  const base::Error expired =
      base::Wrap("Get \"http://h:8091/pools\"", base::Error::New("x509: certificate has expired or is not yet valid"));
  got = HandleRequestError("GET", url, expired);
  // Only the type is added here: the message stays the same, and the original error can still be
  // found in the chain.
  ASSERT_NE(base::As<UnknownX509Error>(got), nullptr);
  EXPECT_EQ(got.Message(), expired.Message());
  EXPECT_TRUE(base::Is(got, expired));

  // A connection closed before the response: the endpoint is the URL's path without its query.
  for (const base::Error& eof : {base::ErrEOF, base::ErrUnexpectedEOF}) {
    got = HandleRequestError("POST", url, base::Wrap("Post \"http://h:8091/pools\"", eof));
    const SocketClosedInFlightError* closed = base::As<SocketClosedInFlightError>(got);
    ASSERT_NE(closed, nullptr) << eof.Message();
    EXPECT_EQ(closed->method, "POST");
    EXPECT_EQ(closed->endpoint, "/pools/default/buckets/b c");
  }

  // Anything else comes back as it was.
  const base::Error refused = base::Error::New("dial tcp 127.0.0.1:1: connect: connection refused");
  // The caller gets an equal error back, not a new wrapper, and an empty error stays empty.
  EXPECT_EQ(HandleRequestError("GET", url, refused), refused);
  EXPECT_FALSE(HandleRequestError("GET", url, {}));
}

// A body that hands out its chunks one per Read (cut to the buffer), then `end`.
class ChunkBody : public base::ReadCloser {
 public:
  // An end of ErrEOF models a complete body; another error models a connection that fails once the
  // chunks are used up.
  ChunkBody(std::vector<std::string> chunks, base::Error end) : chunks_(std::move(chunks)), end_(std::move(end)) {}

  // Data and the end never share a result: the end comes from a read that finds no chunk left, and
  // later reads repeat it until Close.
  base::ReadResult Read(std::span<char> buf) override {
    // Tested first, so reading after Close shows up as an error of its own even when chunks
    // remain.
    if (closed_) return {0, base::Error::New("read on closed body")};
    if (next_ == chunks_.size()) return {0, end_};
    // Must be a reference, because the erase below shortens the stored chunk so that the next read
    // goes on where this one stopped.
    std::string& chunk = chunks_[next_];
    // A chunk larger than the buffer takes several reads: with a 4096-byte buffer, 10000 bytes
    // come as 4096, 4096 and 1808.
    const std::size_t n = std::min(buf.size(), chunk.size());
    chunk.copy(buf.data(), n);
    chunk.erase(0, n);
    // An empty chunk passes here too, after giving one read of zero bytes without an error.
    if (chunk.empty()) ++next_;
    return {n, {}};
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  // Lets a test that handed the body over see whether the code under test closed it.
  bool closed() const { return closed_; }

 private:
  std::vector<std::string> chunks_;
  base::Error end_;
  // Index of the chunk being handed out; equal to chunks_.size() once all are used up.
  std::size_t next_ = 0;
  bool closed_ = false;
};

TEST(ReadBodyTest, ReadsToTheEnd) {
  const std::string big(10000, 'x');
  // The empty chunk yields a read of zero bytes without an error, which must not be taken for the
  // end, or "cd" would be lost. The length of -1 says the size is unknown.
  ChunkBody body({"ab", big, "", "cd"}, base::ErrEOF);
  base::Result<std::string> got = ReadBody("GET", "/pools", body, -1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "ab" + big + "cd");
}

TEST(ReadBodyTest, CutShortOrFailing) {
  // The connection breaks after 10 of the 2048 announced bytes. The end-of-file error is wrapped,
  // so ReadBody has to search the chain for it.
  ChunkBody cut({std::string(10, 'x')}, base::Wrap("read tcp", base::ErrUnexpectedEOF));
  base::Result<std::string> got = ReadBody("GET", "/pools", cut, 2048);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "unexpected EOF whilst reading response body for 'GET' request to '/pools', expected 2.00KiB but got 10B");
  const UnexpectedEndOfBodyError* record = base::As<UnexpectedEndOfBodyError>(got.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->expected, 2048);
  EXPECT_EQ(record->got, 10);

  // An error that wraps the plain end is a cut too; only the plain end itself is success.
  ChunkBody wrapped_eof({"abc"}, base::Wrap("read", base::ErrEOF));
  got = ReadBody("GET", "/pools", wrapped_eof, 5);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(base::As<UnexpectedEndOfBodyError>(got.error()), nullptr);

  // No end-of-file error is in this chain, so the error comes back unchanged, although 3 bytes of
  // the expected 5 arrived.
  const base::Error reset = base::Error::New("read: connection reset by peer");
  ChunkBody failing({"abc"}, reset);
  got = ReadBody("GET", "/pools", failing, 5);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), reset);
}

TEST(EnhanceErrorTest, MapsTheResponseAndClosesItsBody) {
  const Request request{.method = "GET", .endpoint = "/pools/default"};
  const base::Error failed = base::Error::New("failed");
  // An exchange error takes precedence: it is returned as it is and the 500 does not replace it.
  HTTPResponse unused{.status_code = 500};
  EXPECT_EQ(EnhanceError(failed, request, &unused), failed);
  // With no error and no response there is nothing to map, so a null response is accepted.
  EXPECT_FALSE(EnhanceError({}, request, nullptr));

  auto body = std::make_unique<ChunkBody>(std::vector<std::string>{"boom"}, base::ErrEOF);
  // Taken before the move, since the response owns the body afterwards. The pointer is usable
  // after the call only as long as the response still holds the body.
  const ChunkBody* seen = body.get();
  HTTPResponse response{.status_code = 500, .content_length = 4, .body = std::move(body)};
  base::Error got = EnhanceError({}, request, &response);
  EXPECT_EQ(got.Message(), "internal server error executing 'GET' request to '/pools/default': boom");
  EXPECT_TRUE(seen->closed());

  // A body that cannot be read is left absent; the mapping still answers.
  HTTPResponse broken{.status_code = 500,
                      .content_length = 100,
                      .body = std::make_unique<ChunkBody>(std::vector<std::string>{"bo"}, base::ErrUnexpectedEOF)};
  got = EnhanceError({}, request, &broken);
  // The two bytes that did arrive are dropped: the text is that of an absent body, not one ending
  // in "bo".
  EXPECT_EQ(got.Message(),
            "internal server error executing 'GET' request to '/pools/default' check the logs for more details");

  // The body pointer is null here, so the status alone has to decide the record.
  HTTPResponse no_body{.status_code = 401};
  EXPECT_NE(base::As<AuthenticationError>(EnhanceError({}, request, &no_body)), nullptr);
}

}  // namespace
}  // namespace toolshed::orvelle::rest
