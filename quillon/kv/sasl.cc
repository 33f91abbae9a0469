/*
 * Picks a connection's credentials, turns them into the payload of the chosen mechanism and sends
 * it through AuthClient. PLAIN and OAUTHBEARER need one request, whose error goes straight to the
 * completed callback. SCRAM needs two, so its state lives in a shared ScramAttempt owned by the
 * pending answer callbacks: the first answer feeds the exchange and sends the step, the second
 * gives the verdict. A countdown of two arrivals keeps completed behind continue.
 */
#include "quillon/kv/sasl.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <utility>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/memd/status.h"

namespace quillon {
namespace {

// The server-first message comes as the answer of a status error "more authentication steps
// needed", wrapped into a KeyValueError by the answer path.
bool IsAuthContinue(const base::Error& err) {
  const KeyValueError* kv = base::As<KeyValueError>(err);
  // Any other status, or an error without a KeyValueError, ends the attempt in OnAuthAnswer.
  return kv != nullptr && kv->StatusCode == memd::StatusAuthContinue;
}

// One SCRAM attempt, shared by its two answer callbacks.
struct ScramAttempt {
  ScramAttempt(std::string_view mech, scram::HashFunc new_hash, std::string_view username, std::string_view password,
               AuthClient& c, AuthDeadline d, AuthContinueCallback cont, AuthCompletedCallback done)
      : mechanism(mech),
        exchange(new_hash, std::string(username), std::string(password)),
        client(c),
        deadline(d),
        continue_cb(std::move(cont)),
        completed_cb(std::move(done)) {}

  // Completed runs after continue has returned even when the step's answer comes first: the
  // later of the two arrivals reports the result.
  void Arrive() {
    // If the step's answer comes first, it takes the count from 2 to 1 and reports nothing; the
    // sending side then takes it to 0 and reports. The acquire-release order makes the result
    // written by one thread visible to the other.
    if (arrivals.fetch_sub(1, std::memory_order_acq_rel) == 1) completed_cb(std::move(result));
  }

  void OnAuthAnswer(const std::shared_ptr<ScramAttempt>& self, std::string_view value, const base::Error& err) {
    if (err && !IsAuthContinue(err)) return completed_cb(err);
    // False means the exchange cannot go on, so there is no client-final message to send.
    if (!exchange.Step(value)) {
      if (!exchange.Err()) LogExf(LogError, 0, "Local auth client finished before server accepted auth");
      return completed_cb(exchange.Err());
    }
    // The callback holds self, which keeps the attempt alive until the step is answered. That
    // answer may run on another thread as soon as the step is handed over, so the code below
    // leaves exchange and result alone until it arrives.
    if (base::Error dispatch =
            client.SaslStep(mechanism, std::string(exchange.Out()), deadline,
                            [self](std::string_view v, base::Error e) { self->OnStepAnswer(v, e); })) {
      // After a dispatch error the step's callback never runs and the count could not reach zero,
      // so this path reports directly.
      return completed_cb(dispatch);
    }
    if (continue_cb) continue_cb();
    Arrive();
  }

  void OnStepAnswer(std::string_view value, const base::Error& err) {
    if (err) {
      result = err;
    } else {
      // The step's return value is not needed here: the verdict on the server-final message is
      // read from Err.
      exchange.Step(value);
      result = exchange.Err();
    }
    Arrive();
  }

  // An owned copy, because the caller's view may be gone when the answer needs the name again as
  // the key of the step.
  const std::string mechanism;
  scram::Client exchange;
  AuthClient& client;
  const AuthDeadline deadline;
  AuthContinueCallback continue_cb;
  AuthCompletedCallback completed_cb;
  std::atomic<int> arrivals{2};  // the step handed over (continue done), and its answer
  base::Error result{};          // written by the step's answer before its arrival
};

}  // namespace

base::Result<authCreds> getKvAuthCreds(AuthProvider& auth, std::string_view endpoint) {
  const AuthCredsRequest req{.service = MemdService, .endpoint = std::string(endpoint)};
  // A provider that can hold tokens but has none now falls through to the user name and password.
  if (auto* jwt = dynamic_cast<AuthProviderJWT*>(&auth); jwt != nullptr && jwt->ContainsJWT()) {
    base::Result<std::string> token = jwt->JWT(req);
    if (!token) return std::unexpected(token.error());
    if (token->empty()) return std::unexpected(errInvalidCredentials);
    return authCreds{.jwt = std::move(*token)};
  }
  base::Result<std::vector<UserPassPair>> pairs = auth.Credentials(req);
  if (!pairs) return std::unexpected(pairs.error());
  if (pairs->size() != 1) return std::unexpected(errInvalidCredentials);
  return authCreds{.user_pass = std::move(pairs->front())};
}

base::Error saslMethod(std::string_view mechanism, const authCreds& creds, AuthClient& client, AuthDeadline deadline,
                       AuthContinueCallback continue_cb, AuthCompletedCallback completed_cb) {
  // The handlers copy what they need into a payload or an attempt before returning, so creds only
  // has to last for this call.
  const UserPassPair& up = creds.user_pass;
  // The single-request mechanisms have no point at which to continue early, so continue_cb is
  // dropped for them.
  if (mechanism == PlainAuthMechanism)
    return SaslAuthPlain(up.username, up.password, client, deadline, std::move(completed_cb));
  if (mechanism == OAuthBearerAuthMechanism)
    return SaslAuthBearer(creds.jwt, client, deadline, std::move(completed_cb));
  // Stays null unless one of the three names matches, which is how an unknown mechanism is caught
  // before any request.
  scram::HashFunc hash = nullptr;
  if (mechanism == ScramSha1AuthMechanism) hash = EVP_sha1;
  if (mechanism == ScramSha256AuthMechanism) hash = EVP_sha256;
  if (mechanism == ScramSha512AuthMechanism) hash = EVP_sha512;
  if (hash == nullptr) return errNoSupportedMechanisms;
  return saslAuthScram(mechanism, hash, up.username, up.password, std::move(continue_cb), client, deadline,
                       std::move(completed_cb));
}

base::Error SaslAuthPlain(std::string_view username, std::string_view password, AuthClient& client,
                          AuthDeadline deadline, AuthCompletedCallback completed_cb) {
  std::string payload;
  payload.reserve(username.size() + password.size() + 2);
  // Appended as a char, since a "\0" literal would be read as an empty C string and add nothing.
  // User "bob" with password "pw" gives 3 + 2 + 2 = 7 bytes.
  payload += '\0';
  payload += username;
  payload += '\0';
  payload += password;
  return client.SaslAuth(std::string(PlainAuthMechanism), std::move(payload), deadline,
                         [cb = std::move(completed_cb)](std::string_view, base::Error err) { cb(std::move(err)); });
}

std::string buildOAuthBearerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size() + 18);
  // The literal ends after \x01 because a hex escape takes every hex digit that follows, including
  // the "a" of "auth". The fixed parts are 4 + 12 + 2 = 18 bytes, as reserved above.
  out += "n,,\x01";
  out += "auth=Bearer ";
  out += token;
  out += "\x01\x01";
  return out;
}

base::Error SaslAuthBearer(std::string_view token, AuthClient& client, AuthDeadline deadline,
                           AuthCompletedCallback completed_cb) {
  return client.SaslAuth(std::string(OAuthBearerAuthMechanism), buildOAuthBearerToken(token), deadline,
                         [cb = std::move(completed_cb)](std::string_view, base::Error err) { cb(std::move(err)); });
}

base::Error saslAuthScram(std::string_view mechanism, scram::HashFunc new_hash, std::string_view username,
                          std::string_view password, AuthContinueCallback continue_cb, AuthClient& client,
                          AuthDeadline deadline, AuthCompletedCallback completed_cb) {
  // Shared because the attempt outlives this call and passes from the first answer's callback to
  // the second's.
  auto attempt = std::make_shared<ScramAttempt>(mechanism, new_hash, username, password, client, deadline,
                                                std::move(continue_cb), std::move(completed_cb));
  // Only a failing random source ends the first step; nothing has been sent yet.
  if (!attempt->exchange.Step("")) return attempt->exchange.Err();
  // If this dispatch fails, its error is returned and the attempt is dropped with neither callback
  // run.
  return client.SaslAuth(
      std::string(mechanism), std::string(attempt->exchange.Out()), deadline,
      [attempt](std::string_view value, base::Error err) { attempt->OnAuthAnswer(attempt, value, err); });
}

}  // namespace quillon
