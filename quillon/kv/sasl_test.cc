// The SASL handlers against a scripted AuthClient in-process: the bytes they send, the order of
// requests and callbacks, and every way an attempt ends.
#include "quillon/kv/sasl.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/sasl_test_util.h"

namespace quillon {
namespace {

using testing::ScramServer;
using testing::StatusErr;

// Records what the handlers send and what they report, in one event list, and keeps each answer
// callback until the test gives the answer.
class FakeAuthClient : public AuthClient {
 public:
  // One request as the handler passed it. op is the same text that goes into events, "SASL_AUTH"
  // or "SASL_STEP".
  struct Sent {
    std::string op;
    std::string key;
    std::string value;
  };

  std::string Address() override { return "127.0.0.1:11210"; }
  base::Error SaslAuth(std::string key, std::string value, AuthDeadline, SaslAnswerCallback cb) override {
    return Send("SASL_AUTH", std::move(key), std::move(value), std::move(cb), auth_dispatch_err);
  }
  base::Error SaslListMechs(AuthDeadline, SaslListMechsCallback) override { return base::Error::New("not used"); }
  base::Error SaslStep(std::string key, std::string value, AuthDeadline, SaslAnswerCallback cb) override {
    base::Error err = Send("SASL_STEP", std::move(key), std::move(value), std::move(cb), step_dispatch_err);
    // Runs the step's callback before SaslStep has returned, so the handler is entered again while
    // it is still inside its own call.
    if (!err && answer_step_at_once) Answer(*answer_step_at_once, {});
    if (!err && answer_step_on_thread) {
      // The thread uses this object, its sent list and the test's server, so all of them must
      // outlive it. The test has to join answerer, since destroying a joinable std::thread
      // terminates the program.
      answerer = std::thread([this] { Answer(answer_step_on_thread(sent.back().value), {}); });
    }
    return err;
  }
  bool SupportsFeature(memd::HelloFeature) override { return false; }

  // Gives the oldest request without an answer its answer.
  void Answer(std::string_view value, base::Error err) {
    // Returns before front() is called on an empty deque, which would be undefined.
    ASSERT_FALSE(pending.empty()) << "no request waits for an answer";
    SaslAnswerCallback cb = std::move(pending.front());
    // Removed before the call because the callback may queue the step's callback and, with
    // answer_step_at_once, come back into Answer. The nested call must find the step's callback at
    // the front and not the one just moved from.
    pending.pop_front();
    cb(value, std::move(err));
  }

  // Both callbacks write to the list that Send writes to, so a test can compare the order of
  // requests and callbacks in one go. They capture this, so the client must outlive the attempt.
  AuthContinueCallback Continue() {
    return [this] { events.push_back("continue"); };
  }
  AuthCompletedCallback Completed() {
    return [this](base::Error err) {
      events.push_back("completed");
      results.push_back(std::move(err));
    };
  }

  std::vector<Sent> sent;
  std::vector<std::string> events;
  // A list and not a single error, so that a second completion shows as a size of 2 instead of
  // overwriting the first.
  std::vector<base::Error> results;
  std::deque<SaslAnswerCallback> pending;
  // When set, the matching request fails in Send and its callback is dropped uncalled.
  base::Error auth_dispatch_err{};
  base::Error step_dispatch_err{};
  std::optional<std::string> answer_step_at_once;
  // Answers the step on a thread of its own, with the server-final message for the client-final.
  std::function<std::string(const std::string&)> answer_step_on_thread;
  std::thread answerer;

 private:
  base::Error Send(std::string op, std::string key, std::string value, SaslAnswerCallback cb, const base::Error& fail) {
    // A failed dispatch leaves no trace in events, sent or pending, so those lists show only
    // requests that went out.
    if (fail) return fail;
    // Copies op, which the next line moves away; the two lines cannot change places.
    events.push_back(op);
    sent.push_back({std::move(op), std::move(key), std::move(value)});
    pending.push_back(std::move(cb));
    return {};
  }
};

class SaslTestProvider : public AuthProvider, public AuthProviderJWT {
 public:
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    asked.push_back("creds " + req.endpoint + " " + std::to_string(req.service));
    return pairs;
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
  bool ContainsJWT() override { return contains_jwt; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {}; }
  base::Result<std::string> JWT(const AuthCredsRequest& req) override {
    asked.push_back("jwt " + req.endpoint + " " + std::to_string(req.service));
    return token;
  }

  base::Result<std::vector<UserPassPair>> pairs = std::vector<UserPassPair>{};
  bool contains_jwt = false;
  base::Result<std::string> token = std::string();
  std::vector<std::string> asked;
};

// A provider without tokens.
class PairsOnly : public AuthProvider {
 public:
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  // This class does not derive from AuthProviderJWT, so getKvAuthCreds has to manage with a
  // provider that has no token interface at all.
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"alice", "pw"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

TEST(GetKvAuthCredsTest, TokenFirstElseExactlyOnePair) {
  const base::Error provider_err = base::Error::New("vault sealed");
  struct Case {
    const char* name;
    bool contains_jwt;
    base::Result<std::string> token;
    base::Result<std::vector<UserPassPair>> pairs;
    std::vector<std::string> asked;
    // Empty when the lookup should succeed; then want_user and want_jwt apply.
    base::Error want_err;  // identity, or the invalid-credentials value
    std::string want_user;
    std::string want_jwt;
  };
  const std::string at = "10.0.0.1:11210";
  // Several rows hold both a token and a pair to show which one wins. With contains_jwt set, an
  // empty token is an error and does not fall back to the pair; without it, the token is left
  // unasked even though one is there.
  const std::vector<Case> cases = {
      {"token", true, std::string("tok"), std::vector<UserPassPair>{{"u", "p"}}, {"jwt " + at + " 1"}, {}, "", "tok"},
      {"empty token", true, std::string(), std::vector<UserPassPair>{{"u", "p"}}, {"jwt " + at + " 1"},
       ErrInvalidCredentials, "", ""},
      {"token error", true, std::unexpected(provider_err), std::vector<UserPassPair>{}, {"jwt " + at + " 1"},
       provider_err, "", ""},
      {"no token configured", false, std::string("tok"), std::vector<UserPassPair>{{"u", "p"}},
       {"creds " + at + " 1"}, {}, "u", ""},
      {"two pairs", false, std::string(), std::vector<UserPassPair>{{"u", "p"}, {"v", "q"}}, {"creds " + at + " 1"},
       ErrInvalidCredentials, "", ""},
      {"no pair", false, std::string(), std::vector<UserPassPair>{}, {"creds " + at + " 1"}, ErrInvalidCredentials,
       "", ""},
      {"pairs error", false, std::string(), std::unexpected(provider_err), {"creds " + at + " 1"}, provider_err, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaslTestProvider p;
    p.contains_jwt = c.contains_jwt;
    p.token = c.token;
    p.pairs = c.pairs;
    base::Result<authCreds> got = getKvAuthCreds(p, at);
    // Holds for failures as well: there is one question per lookup, and the other kind is not
    // tried after an error.
    EXPECT_EQ(p.asked, c.asked);
    if (c.want_err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.want_err)) << got.error().Message();
      // The lookup's own error is checked by kind and message, while an error of the provider must
      // come out equal to the one it gave.
      if (c.want_err == ErrInvalidCredentials)
        EXPECT_EQ(got.error().Message(), "an invalid set of credentials was provided");
      else
        EXPECT_EQ(got.error(), c.want_err) << "passed on unchanged";
      // got holds no value here, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Both fields are compared in each row: a token comes with an empty user name, and a pair with
    // an empty token.
    EXPECT_EQ(got->user_pass.username, c.want_user);
    EXPECT_EQ(got->jwt, c.want_jwt);
  }

  PairsOnly plain;
  base::Result<authCreds> got = getKvAuthCreds(plain, at);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_pass.password, "pw");
}

TEST(SaslMethodTest, UnknownNamesFailBeforeSending) {
  // Names match exactly, case included: "plain" and "scram-sha1" fail although their upper-case
  // forms are served. The credentials hold both a pair and a token, so the name alone can be the
  // cause.
  for (const char* name : {"plain", "SCRAM-SHA384", "scram-sha1", "", "OAuthBearer"}) {
    SCOPED_TRACE(name);
    FakeAuthClient c;
    base::Error err = saslMethod(name, authCreds{.user_pass = {"u", "p"}, .jwt = "t"}, c, {}, c.Continue(), c.Completed());
    EXPECT_TRUE(base::Is(err, ErrNoSupportedMechanisms));
    EXPECT_EQ(err.Message(), "no supported authentication mechanisms");
    EXPECT_TRUE(c.sent.empty());
    EXPECT_TRUE(c.events.empty());
  }
}

TEST(SaslMethodTest, PlainAndBearerPayloadsAndAnswers) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    authCreds creds;
    std::string key;
    std::string value;
  };
  const std::string token(40, 't');
  // The s suffix keeps the zero bytes: "\0alice\0pw"s has 1 + 5 + 1 + 2 = 9 bytes, while a plain C
  // string would end at the first. The bearer literal is split after \x01 because a hex escape
  // takes every hex digit that follows, and the "a" of "auth" is one.
  const std::vector<Case> cases = {
      {"PLAIN", {.user_pass = {"alice", "pw"}}, "PLAIN", "\0alice\0pw"s},
      {"PLAIN", {.user_pass = {"alice", ""}}, "PLAIN", "\0alice\0"s},
      {"OAUTHBEARER", {.jwt = token}, "OAUTHBEARER", "n,,\x01" "auth=Bearer " + token + "\x01\x01"},
  };
  const base::Error refused = StatusErr(memd::StatusAuthError);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each payload is answered once with success and once with a refusal. These mechanisms end
    // with their first answer, and its error goes to completed as it is.
    for (const base::Error& answer : {base::Error{}, refused}) {
      FakeAuthClient fake;
      ASSERT_FALSE(saslMethod(c.name, c.creds, fake, {}, fake.Continue(), fake.Completed()));
      ASSERT_EQ(fake.sent.size(), 1u);
      EXPECT_EQ(fake.sent[0].op, "SASL_AUTH");
      EXPECT_EQ(fake.sent[0].key, c.key);
      EXPECT_EQ(fake.sent[0].value, c.value);
      fake.Answer("", answer);
      EXPECT_EQ(fake.events, (std::vector<std::string>{"SASL_AUTH", "completed"}));
      ASSERT_EQ(fake.results.size(), 1u);
      EXPECT_EQ(fake.results[0], answer) << "the answer's error as it came";
    }
    FakeAuthClient broken;
    broken.auth_dispatch_err = base::Error::New("connection closed");
    // An error in sending is returned and not passed to completed, so the caller hears of it once.
    EXPECT_EQ(saslMethod(c.name, c.creds, broken, {}, broken.Continue(), broken.Completed()), broken.auth_dispatch_err);
    EXPECT_TRUE(broken.events.empty());
  }
  // The frame adds 18 bytes: 3 for "n,,", 1 for the first \x01, 12 for "auth=Bearer " with its
  // space and 2 for the closing pair. The 40-byte token gives 58.
  EXPECT_EQ(buildOAuthBearerToken(token).size(), token.size() + 18);
}

struct Mech {
  const char* name;
  // The OpenSSL getter itself, called when a test needs the digest.
  const EVP_MD* (*md)();
};
const std::vector<Mech> kScramMechs = {{"SCRAM-SHA1", EVP_sha1}, {"SCRAM-SHA256", EVP_sha256}, {"SCRAM-SHA512", EVP_sha512}};

TEST(SaslScramTest, EachHashAuthenticatesWithContinueBeforeTheStepAnswer) {
  for (const Mech& m : kScramMechs) {
    SCOPED_TRACE(m.name);
    FakeAuthClient c;
    // Must use the mechanism's hash and the client's password, or Final refuses the proof and
    // returns an empty string.
    ScramServer server(m.md(), "pencil");
    ASSERT_FALSE(saslMethod(m.name, authCreds{.user_pass = {"us,er", "pencil"}}, c, {}, c.Continue(), c.Completed()));
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0].key, m.name);
    EXPECT_TRUE(c.sent[0].value.starts_with("n,,n=us=2Cer,r=")) << c.sent[0].value;
    // The server-first message arrives with the auth-continue status as its error; the handler has
    // to take this one error as leave to go on.
    c.Answer(server.First(c.sent[0].value), StatusErr(memd::StatusAuthContinue));

    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[1].op, "SASL_STEP");
    EXPECT_EQ(c.sent[1].key, m.name);
    // Continue is reported once the step has been sent, and before its answer is given.
    EXPECT_EQ(c.events, (std::vector<std::string>{"SASL_AUTH", "SASL_STEP", "continue"}));
    const std::string final_msg = server.Final(c.sent[1].value);
    ASSERT_FALSE(final_msg.empty()) << "the server refused the proof in " << c.sent[1].value;
    // A success status does not settle it: the handler still checks the server's signature in this
    // message, as the "v=AAAA" case further down shows.
    c.Answer(final_msg, {});
    EXPECT_EQ(c.events, (std::vector<std::string>{"SASL_AUTH", "SASL_STEP", "continue", "completed"}));
    ASSERT_EQ(c.results.size(), 1u);
    EXPECT_FALSE(c.results[0]) << c.results[0].Message();
  }
}

// A step whose answer arrives while SaslStep is still handing it over still completes after
// continue.
TEST(SaslScramTest, StepAnsweredAtOnceCompletesAfterContinue) {
  FakeAuthClient c;
  // An error text that marks the result as coming from the step's answer; no proof or signature is
  // needed for it.
  c.answer_step_at_once = "e=other-error";
  ASSERT_FALSE(saslMethod("SCRAM-SHA256", authCreds{.user_pass = {"u", "p"}}, c, {}, c.Continue(), c.Completed()));
  ScramServer server(EVP_sha256(), "p");
  // This one call drives the rest of the attempt. The handler sends the step, SaslStep answers it
  // before returning, and the handler has to hold that result back until continue has run.
  c.Answer(server.First(c.sent[0].value), StatusErr(memd::StatusAuthContinue));
  EXPECT_EQ(c.events, (std::vector<std::string>{"SASL_AUTH", "SASL_STEP", "continue", "completed"}));
  ASSERT_EQ(c.results.size(), 1u);
  EXPECT_EQ(c.results[0].Message(), "SCRAM-SHA-1 authentication error: other-error");
}

// The same with the answer on another thread, delivered while continue still runs.
TEST(SaslScramTest, StepAnsweredOnAnotherThreadCompletesAfterContinue) {
  FakeAuthClient c;
  ScramServer server(EVP_sha1(), "p");
  // Runs on the answering thread. The server is free by then, because First has returned before
  // Answer starts the handler.
  c.answer_step_on_thread = [&](const std::string& client_final) { return server.Final(client_final); };
  std::vector<std::string> events;
  // Starts as an error, so that the check at the end fails if completed is not called.
  base::Error result = base::Error::New("not completed");
  ASSERT_FALSE(saslMethod(
      "SCRAM-SHA1", authCreds{.user_pass = {"u", "p"}}, c, {},
      [&] {
        // Joining here means the step's callback has already returned when "continue" is recorded.
        // A handler that completed straight from that callback would give the reverse order, and
        // one that made the answering thread wait for continue would deadlock here. The join also
        // keeps the two threads from touching events at once.
        c.answerer.join();  // the answer has been handed to the handler
        events.push_back("continue");
      },
      [&](base::Error err) {
        events.push_back("completed");
        result = std::move(err);
      }));
  c.Answer(server.First(c.sent[0].value), StatusErr(memd::StatusAuthContinue));
  EXPECT_EQ(events, (std::vector<std::string>{"continue", "completed"}));
  EXPECT_FALSE(result) << result.Message();
}

TEST(SaslScramTest, FailuresEndTheAttemptOnce) {
  const base::Error refused = StatusErr(memd::StatusAuthError);
  const base::Error plain_err = base::Error::New("connection reset");
  const base::Error step_broken = base::Error::New("write failed");
  struct Case {
    const char* name;
    // The first answer: server-first from the server, or this text, with this error.
    std::optional<std::string> first_value;
    base::Error first_err;
    base::Error step_dispatch_err;
    // The step's answer: the server's final message, or this text, with this error.
    std::optional<std::string> final_value;
    base::Error final_err;
    std::vector<std::string> events;
    // Decides the comparison: when set, the result must equal this error; when empty, its message
    // must equal want_text in full.
    base::Error want;  // by identity; else want_text
    std::string want_text;
  };
  // Also the outcome when the step cannot be sent: the fake records no SASL_STEP then, and the
  // handler does not call continue.
  const std::vector<std::string> no_step = {"SASL_AUTH", "completed"};
  const std::vector<std::string> whole = {"SASL_AUTH", "SASL_STEP", "continue", "completed"};
  // In the optional columns "" is an answer that is present but empty, while {} leaves it to the
  // server to compute one. An empty first answer with success is still parsed as a server-first
  // message: it splits into 1 field where 3 are expected, so the attempt fails.
  const std::vector<Case> cases = {
      {"refused at once", "", refused, {}, {}, {}, no_step, refused, ""},
      {"error without a status", "", plain_err, {}, {}, {}, no_step, plain_err, ""},
      {"malformed server-first", "r=x,s=y", StatusErr(memd::StatusAuthContinue), {}, {}, {}, no_step, {},
       "expected 3 fields in first SCRAM-SHA-1 server message, got 2: \"r=x,s=y\""},
      {"success instead of continue", "", {}, {}, {}, {}, no_step, {},
       "expected 3 fields in first SCRAM-SHA-1 server message, got 1: \"\""},
      {"step not sent", {}, StatusErr(memd::StatusAuthContinue), step_broken, {}, {}, no_step, step_broken, ""},
      {"step refused", {}, StatusErr(memd::StatusAuthContinue), {}, "", refused, whole, refused, ""},
      {"wrong server signature", {}, StatusErr(memd::StatusAuthContinue), {}, "v=AAAA", {}, whole, {},
       "cannot authenticate SCRAM-SHA-1 server signature: \"AAAA\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAuthClient c;
    c.step_dispatch_err = tc.step_dispatch_err;
    ScramServer server(EVP_sha512(), "pencil");
    ASSERT_FALSE(saslMethod("SCRAM-SHA512", authCreds{.user_pass = {"user", "pencil"}}, c, {}, c.Continue(),
                            c.Completed()));
    c.Answer(tc.first_value ? *tc.first_value : server.First(c.sent[0].value), tc.first_err);
    // After the first answer, one pending callback means that the handler sent its step; otherwise
    // the attempt is over. Only then does sent[1] exist for the server to read.
    if (c.pending.size() == 1) c.Answer(tc.final_value ? *tc.final_value : server.Final(c.sent[1].value), tc.final_err);
    EXPECT_EQ(c.events, tc.events);
    // Exactly one completion, whichever way the attempt failed.
    ASSERT_EQ(c.results.size(), 1u);
    if (tc.want)
      EXPECT_EQ(c.results[0], tc.want) << c.results[0].Message();
    else
      EXPECT_EQ(c.results[0].Message(), tc.want_text);
  }

  // If the first request cannot be sent, the error is the return value and neither callback runs.
  FakeAuthClient broken;
  broken.auth_dispatch_err = plain_err;
  EXPECT_EQ(saslMethod("SCRAM-SHA1", authCreds{.user_pass = {"u", "p"}}, broken, {}, broken.Continue(),
                       broken.Completed()),
            plain_err);
  EXPECT_TRUE(broken.events.empty());
}

}  // namespace
}  // namespace quillon
