// SASL authentication of one key-value connection during its bootstrap: the credential lookup
// for a server address, the dispatch from a mechanism name to its handler, and the handlers for
// PLAIN, SCRAM-SHA1/256/512 (the messages are quillon/scram's) and OAUTHBEARER with a token.
//
// The handlers only build payloads and send SASL_AUTH and SASL_STEP through AuthClient, which the
// connection's bootstrap implements; the key of every SASL request is the mechanism name. They
// report through two callbacks: "continue" (the bootstrap may send its next requests behind the
// authentication; SCRAM only, at most once, right after SASL_STEP was handed over) and
// "completed" (the result, nil for success; exactly once whenever the handler returned no error).
// For SCRAM, completed never runs before continue has returned, even when the step's answer
// races it. A handler that returns an error (a dispatch error of SASL_AUTH, an unknown mechanism)
// calls neither callback.
//
// SCRAM expects the server-first message as the answer to SASL_AUTH together with a
// KeyValueError whose status is "more authentication steps needed" (StatusAuthContinue): the
// AuthClient's answer path wraps status errors into that record.
//
// Thread safety: each call serves one attempt on one connection and keeps its state in that
// attempt's callbacks alone. The callbacks run on whichever task delivers the answers (the
// connection's read task, a deadline timer); the SCRAM answer sends SASL_STEP from there without
// waiting. The AuthClient must outlive the attempt: until completed has run, or the handler
// returned an error. Credentials are secrets and are never logged.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillon/core/auth_provider.h"
#include "quillon/memd/features.h"
#include "quillon/scram/scram.h"

namespace quillon {

// The zero time point means no deadline.
using AuthDeadline = std::chrono::steady_clock::time_point;

// The answer's value (empty when there was no answer, valid for the call) and its error.
using SaslAnswerCallback = std::function<void(std::string_view value, base::Error err)>;
using SaslListMechsCallback = std::function<void(std::vector<AuthMechanism> mechanisms, base::Error err)>;
using AuthContinueCallback = std::function<void()>;
using AuthCompletedCallback = std::function<void(base::Error err)>;

// One connection as the handlers see it. Each Sasl call sends one request and later calls its
// callback exactly once; a returned (dispatch) error means nothing was sent and the callback is
// never called.
class AuthClient {
 public:
  virtual ~AuthClient() = default;

  // The server's host-and-port address.
  virtual std::string Address() = 0;
  virtual base::Error SaslAuth(std::string key, std::string value, AuthDeadline deadline, SaslAnswerCallback cb) = 0;
  virtual base::Error SaslListMechs(AuthDeadline deadline, SaslListMechsCallback cb) = 0;
  virtual base::Error SaslStep(std::string key, std::string value, AuthDeadline deadline, SaslAnswerCallback cb) = 0;
  // Whether the server granted the HELLO feature.
  virtual bool SupportsFeature(memd::HelloFeature feature) = 0;
};

// The credentials of one connection: exactly one of the two is filled.
struct authCreds {
  UserPassPair user_pass{};
  std::string jwt{};
};

// A token when the provider offers one (AuthProviderJWT::ContainsJWT), else exactly one user
// name and password; asked for MemdService at the endpoint. Provider errors come back unchanged;
// an empty token, no pair or several pairs give ErrInvalidCredentials.
base::Result<authCreds> getKvAuthCreds(AuthProvider& auth, std::string_view endpoint);

// Runs the handler of `mechanism` (exact, case-sensitive names: PLAIN, SCRAM-SHA1, SCRAM-SHA256,
// SCRAM-SHA512, OAUTHBEARER). Any other name gives ErrNoSupportedMechanisms before anything is
// sent.
base::Error saslMethod(std::string_view mechanism, const authCreds& creds, AuthClient& client, AuthDeadline deadline,
                       AuthContinueCallback continue_cb, AuthCompletedCallback completed_cb);

// PLAIN: a zero byte, the user name, a zero byte, the password (no authorisation identity).
base::Error SaslAuthPlain(std::string_view username, std::string_view password, AuthClient& client,
                          AuthDeadline deadline, AuthCompletedCallback completed_cb);

// OAUTHBEARER with buildOAuthBearerToken's initial response.
base::Error SaslAuthBearer(std::string_view token, AuthClient& client, AuthDeadline deadline,
                           AuthCompletedCallback completed_cb);

// SCRAM over SASL_AUTH (client-first) then SASL_STEP (client-final); the server-final message
// in the step's answer must carry the server's signature.
base::Error saslAuthScram(std::string_view mechanism, scram::HashFunc new_hash, std::string_view username,
                          std::string_view password, AuthContinueCallback continue_cb, AuthClient& client,
                          AuthDeadline deadline, AuthCompletedCallback completed_cb);

// The OAUTHBEARER initial response (RFC 7628): "n,,", 0x01, "auth=Bearer ", the token, 0x01,
// 0x01; the token's length plus 18 bytes. Also what re-authenticates a live connection with a
// fresh token.
std::string buildOAuthBearerToken(std::string_view token);

}  // namespace quillon
