/*
 * Checks retry classification, host rewriting, timeout settings and the mapping of curl failures
 * to error records, all without a network. The inputs are built by hand: error chains, URL
 * strings, an environment variable and CurlFailure values. The last test joins two parts by
 * passing records made by ErrorFromCurl to IsTemporaryError, so the texts of the mapping and the
 * table of temporary messages have to agree.
 */
#include "toolshed/http/util/util.h"

#include <cerrno>
#include <cstdlib>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "base/json.h"
#include "toolshed/http/util/curl_error.h"
#include "toolshed/http/util/errors.h"
#include "toolshed/http/util/timeouts.h"

namespace toolshed::http::util {
namespace {

using std::chrono::seconds;

TEST(StatusAndMethod, TemporaryFailuresAndIdempotentMethods) {
  // The codes are written out instead of read from TemporaryFailureStatusCodes, so dropping an
  // entry from that table fails here.
  for (int code : {429, 500, 502, 503, 504, 509}) EXPECT_TRUE(IsTemporaryFailure(code)) << code;
  for (int code : {200, 400, 401, 403, 404, 501, 505}) EXPECT_FALSE(IsTemporaryFailure(code)) << code;
  for (const char* m : {"GET", "PUT", "HEAD", "TRACE", "DELETE", "OPTIONS"}) EXPECT_TRUE(IsMethodIdempotent(m)) << m;
  for (const char* m : {"POST", "PATCH", "CONNECT", "get", ""}) EXPECT_FALSE(IsMethodIdempotent(m)) << m;
}

TEST(IsTemporaryError, ChainRecordsAndTexts) {
  // The cause text "permission denied" matches nothing in TemporaryErrorMessages, so the op alone
  // decides: "dial" is temporary, while the read error below, with the same kind of cause, is not.
  base::Error dial = base::Error::From(OpError{.op = "dial", .net = "tcp", .addr = "127.0.0.1:1",
                                               .err = base::Error::New("connect: permission denied")});
  base::Error read = base::Error::From(
      OpError{.op = "read", .net = "tcp", .addr = "127.0.0.1:1", .err = base::Error::New("read: permission denied")});
  // "no such host" is not in the message table either, so this case passes through the DNSError
  // step, even with is_not_found set.
  base::Error dns = base::Error::From(DNSError{.err = "no such host", .name = "h", .is_not_found = true});
  base::Error timeout = base::Error::From(TimeoutError{"net/http: TLS handshake timeout"});
  base::Error url_timeout = base::Error::From(URLError{"Get", "http://h/", timeout}, timeout);
  // "deadline" matches no table text, so just the record itself could make this error temporary.
  // Wrapped under "x" below, the outer error no longer answers for it and the result is false.
  base::Error hidden_timeout = base::Error::From(TimeoutError{"deadline"});

  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"nil", {}, false},
      {"unexpected EOF deep in the chain", base::Wrap("a", base::Wrap("b", ErrUnexpectedEOF)), true},
      {"plain EOF", ErrEOF, false},
      {"lookup failure", base::Wrap("failed to perform request", dns), true},
      {"dial failure", base::Wrap("failed to perform request", dial), true},
      {"read failure without a temporary text", base::Wrap("x", read), false},
      {"own temporary record", url_timeout, true},
      {"temporary record hidden by a wrap", base::Wrap("x", hidden_timeout), false},
      {"text anywhere", base::Error::New("oops: read tcp: connection refused (again)"), true},
      {"another text", base::Wrap("x", base::Error::New("write: broken pipe")), true},
      {"permission denied", base::Error::New("open /x: permission denied"), false},
  };
  // The case name is printed on a mismatch, since the two booleans alone would not tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(IsTemporaryError(c.err), c.want) << c.name;
}

TEST(Hosts, SchemesAndConnectionStrings) {
  EXPECT_EQ(TrimSchema("http://https://h"), "h");
  EXPECT_EQ(TrimSchema("orvelles://h:18091"), "h:18091");
  EXPECT_EQ(TrimSchema("https://orvelle://h"), "h");
  EXPECT_EQ(TrimSchema("orvelle://http://h"), "http://h");  // each prefix once, in order
  EXPECT_EQ(TrimSchema("HTTP://h"), "HTTP://h");

  EXPECT_EQ(HostsToConnectionString({}), "");
  EXPECT_EQ(HostsToConnectionString({"http://a:8091"}), "http://a:8091");
  const std::string joined = HostsToConnectionString({"http://a:8091", "https://b:18091", "c"});
  EXPECT_EQ(joined, "http://a:8091,b:18091,c");
  EXPECT_EQ(ToOrvelleSchema(joined), "orvelle://a:8091,b:18091,c");
  EXPECT_EQ(ToOrvelleSchema("https://a,http://b,https://c"), "orvelles://a,orvelle://b,https://c");
}

TEST(Hosts, ReplaceLocalhostAndIPv6) {
  struct Case {
    const char* host;
    const char* replacement;
    const char* want;
  };
  // The first three rows are rewritten: brackets for an IPv6 replacement, none for IPv4, and "%2F"
  // kept escaped while user information and fragment disappear. The last three have another host
  // name, "LocalHost" included because the comparison is case-sensitive, and come back unchanged.
  const Case cases[] = {
      {"http://localhost:8091/pools?x=1", "::1", "http://[::1]:8091/pools?x=1"},
      {"http://localhost:8091/pools?x=1", "10.0.0.1", "http://10.0.0.1:8091/pools?x=1"},
      {"https://user:pw@localhost/a%2Fb#frag", "h", "https://h/a%2Fb"},
      {"http://[::1]:8091/x", "10.0.0.1", "http://[::1]:8091/x"},
      {"http://LocalHost:8091", "10.0.0.1", "http://LocalHost:8091"},
      {"http://example.com:8091", "10.0.0.1", "http://example.com:8091"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceLocalhost(c.host, c.replacement).value(), c.want) << c.host;
  // Parsing comes before the host name is compared, so a malformed URL is an error even though it
  // starts with localhost. Only the prefix is checked, which leaves the parser's own wording free
  // to change.
  base::Result<std::string> bad = ReplaceLocalhost("http://localhost:80%zz", "h");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("could not parse host: ")) << bad.error().Message();

  EXPECT_EQ(ReconstructIPV6("::1"), "[::1]");
  EXPECT_EQ(ReconstructIPV6("[::1]"), "[::1]");
  // Two characters are below the minimum length of three, so the colon alone does not bring
  // brackets.
  EXPECT_EQ(ReconstructIPV6("a:"), "a:");
  EXPECT_EQ(ReconstructIPV6("h:8091"), "[h:8091]");
  EXPECT_EQ(ReconstructIPV6("10.0.0.1"), "10.0.0.1");
}

// Runs GetHTTPTimeouts against one environment variable, which belongs to the whole process. Get
// sets or removes it before each call, so no text carries over between calls, and TearDown removes
// it after each test.
class EnvTimeouts : public ::testing::Test {
 protected:
  static constexpr const char* kVar = "TW_HTTP_TIMEOUTS_TEST";
  void TearDown() override { unsetenv(kVar); }
  // A null text means the variable is unset, which is not the same as "": unset yields the
  // defaults, while an empty value fails as incomplete JSON. The 1 passed to setenv overwrites the
  // value of an earlier call.
  static base::Result<HTTPTimeouts> Get(const char* text) {
    if (text)
      setenv(kVar, text, 1);
    else
      unsetenv(kVar);
    return GetHTTPTimeouts(kVar, kRestDefaults);
  }
  // The REST client's defaults: no limit on "100 Continue" and on response headers.
  static inline const HTTPTimeouts kRestDefaults{
      .dialer = seconds(30),
      .keep_alive = seconds(30),
      .transport_idle_conn = seconds(90),
      .transport_continue = seconds(0),
      .transport_response_header = seconds(0),
      .transport_tls_handshake = seconds(10),
  };
};

TEST_F(EnvTimeouts, UnsetNullAndOverrides) {
  EXPECT_EQ(Get(nullptr).value(), kRestDefaults);
  EXPECT_EQ(Get("null").value(), kRestDefaults);
  EXPECT_EQ(Get("{}").value(), kRestDefaults);

  // Starts from the defaults, so fields missing from the JSON must keep their values. The unknown
  // key "other" is ignored, and "1.5s" must arrive as 1500 ms, not be cut to whole seconds.
  HTTPTimeouts want = kRestDefaults;
  want.dialer = seconds(5);
  want.transport_response_header = seconds(0);
  want.keep_alive = std::chrono::milliseconds(1500);
  EXPECT_EQ(Get(R"({"dialer":"5s","transport_response_header":"0s","keep_alive":"1.5s","other":1})").value(), want);

  // An empty text leaves the default; a zero stays zero where the default is not.
  HTTPTimeouts zero_idle = kRestDefaults;
  // Here the default is 90 seconds, so a zero that was mistaken for "not set" would show up. The
  // text "0" also needs no unit.
  zero_idle.transport_idle_conn = seconds(0);
  EXPECT_EQ(Get(R"({"dialer":"","transport_idle_conn":"0"})").value(), zero_idle);
}

TEST_F(EnvTimeouts, BadTextsFailWrapped) {
  struct Case {
    const char* text;
    const char* cause;
  };
  // Covers two kinds of failure: JSON that parses but holds a bad duration, and JSON that is
  // malformed or has the wrong type. In "not json" the "n" is read as the start of null, so the
  // error falls on the "o".
  const Case cases[] = {
      {R"({"dialer":"five"})", R"(time: invalid duration "five")"},
      // Parsed in their fixed order: the TLS handshake before the response header.
      {R"({"transport_response_header":"x","transport_tls_handshake":"y"})", R"(time: invalid duration "y")"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type util.httpTimeouts"},
      {R"({"dialer":5})", "json: cannot unmarshal number into Go struct field httpTimeouts.dialer of type string"},
  };
  for (const Case& c : cases) {
    base::Result<HTTPTimeouts> r = Get(c.text);
    // ASSERT ends the test here if the call succeeded, because the lines below read r.error(),
    // which needs a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), std::string("failed to get timeouts from environment: ") + c.cause) << c.text;
    // The wrapper has exactly one direct cause, so the original error stays reachable through the
    // chain and not just in the text.
    EXPECT_EQ(r.error().Causes().size(), 1u) << c.text;
  }
}

TEST(DefaultHTTPTimeouts, FillAnEmptyRecord) {
  // The expected values are positional, so they depend on the declaration order of the fields;
  // reordering HTTPTimeouts would change what they mean.
  EXPECT_EQ(HTTPTimeouts{}.WithDefaults(DefaultHTTPTimeouts()),
            (HTTPTimeouts{seconds(30), seconds(30), seconds(90), seconds(5), seconds(10), seconds(10)}));
}

TEST(ErrorFromCurl, FailuresBecomeTheirRecords) {
  using detail::CurlFailure;
  using detail::ErrorFromCurl;

  base::Error dns = ErrorFromCurl(CurlFailure{.code = CURLE_COULDNT_RESOLVE_HOST, .host = "nosuch.invalid"});
  EXPECT_EQ(dns.Message(), "dial tcp: lookup nosuch.invalid: no such host");
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(base::As<DNSError>(dns), nullptr);
  EXPECT_TRUE(base::As<DNSError>(dns)->is_not_found);
  EXPECT_TRUE(IsTemporaryError(dns));

  base::Error timed_out = ErrorFromCurl(
      CurlFailure{.code = CURLE_COULDNT_CONNECT, .os_errno = ETIMEDOUT, .remote = "[::1]:9", .local = "[::1]:5"});
  // A failed connect names just the remote address, although local is given too. Its record is
  // temporary by itself, without help from the text.
  EXPECT_EQ(timed_out.Message(), "dial tcp [::1]:9: connect: connection timed out");
  EXPECT_TRUE(IsTemporaryRecord(timed_out));

  base::Error reset = ErrorFromCurl(CurlFailure{
      .code = CURLE_RECV_ERROR, .os_errno = ECONNRESET, .remote = "127.0.0.1:9", .local = "127.0.0.1:5"});
  EXPECT_EQ(reset.Message(), "read tcp 127.0.0.1:5->127.0.0.1:9: read: connection reset by peer");
  // The record does not call a reset temporary, yet IsTemporaryError does, because the text
  // contains "connection reset". Rewording the message would therefore change whether it is
  // retried.
  EXPECT_FALSE(IsTemporaryRecord(reset));
  EXPECT_TRUE(IsTemporaryError(reset));

  // With no local address the text has the remote one alone, without the "->" of the read error
  // above.
  EXPECT_EQ(ErrorFromCurl(CurlFailure{.code = CURLE_SEND_ERROR, .os_errno = EPIPE, .remote = "h:1"}).Message(),
            "write tcp h:1: write: broken pipe");
  // No errno is given, so curl's message is what identifies the failure. The result spells "MAC"
  // in capitals, as the case-sensitive entry in TemporaryErrorMessages does.
  EXPECT_EQ(ErrorFromCurl(CurlFailure{.code = CURLE_RECV_ERROR, .message = "SSL_read: decryption failed or bad record mac"})
                .Message(),
            "local error: tls: bad record MAC");
  EXPECT_EQ(ErrorFromCurl(CurlFailure{.code = CURLE_HTTP2_STREAM, .message = "stream 1 was reset"}).Message(),
            "stream error: stream 1 was reset");
  // An empty reply and a cut-off body map to different errors, and IsTemporaryError treats them
  // differently: ErrEOF is not temporary, ErrUnexpectedEOF is.
  EXPECT_EQ(ErrorFromCurl(CurlFailure{.code = CURLE_GOT_NOTHING}), ErrEOF);
  EXPECT_EQ(ErrorFromCurl(CurlFailure{.code = CURLE_PARTIAL_FILE}), ErrUnexpectedEOF);

  // One OpenSSL verification result with the reason and text expected for it. The result is a
  // long, the type in which curl reports it.
  struct Cert {
    long verify;
    CertificateError::Reason reason;
    const char* text;
  };
  for (const Cert& c : {Cert{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CertificateError::Reason::kUnknownAuthority,
                             "x509: certificate signed by unknown authority"},
                        Cert{X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CertificateError::Reason::kUnknownAuthority,
                             "x509: certificate signed by unknown authority"},
                        Cert{X509_V_ERR_IP_ADDRESS_MISMATCH, CertificateError::Reason::kHostname,
                             "x509: certificate is not valid for h"},
                        Cert{X509_V_ERR_CERT_HAS_EXPIRED, CertificateError::Reason::kInvalid,
                             "x509: certificate has expired"}}) {
    // Code, message and host are the same for each row, so verify_result alone selects the reason.
    // The host shows up only in the text of the address mismatch.
    base::Error err = ErrorFromCurl(
        CurlFailure{.code = CURLE_PEER_FAILED_VERIFICATION, .message = "SSL certificate problem", .host = "h", .verify_result = c.verify});
    ASSERT_NE(base::As<CertificateError>(err), nullptr);
    EXPECT_EQ(base::As<CertificateError>(err)->reason, c.reason);
    EXPECT_EQ(err.Message(), c.text);
    // A bad certificate must not be retried, so none of these texts may contain an entry of
    // TemporaryErrorMessages.
    EXPECT_FALSE(IsTemporaryError(err));
  }
}

}  // namespace
}  // namespace toolshed::http::util
