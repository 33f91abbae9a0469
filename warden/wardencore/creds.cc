#include "warden/wardencore/creds.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/strconv.h"
#include "warden/wardencore/request.h"

namespace warden::wardencore {
namespace {

namespace http = toolshed::http::util;

using Mac = std::array<uint8_t, 32>;

// The key of the password cache: a keyed hash of the password under a secret of this process, so
// that the cache never holds a password and its keys are of no use outside the process. nullopt
// when no secret could be drawn (passwords are then not cached).
std::optional<Mac> PasswordMac(std::string_view password) {
  static const std::optional<Mac> secret = []() -> std::optional<Mac> {
    Mac k;
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::nullopt;
    return k;
  }();
  if (!secret) return std::nullopt;
  Mac out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret->data(), static_cast<int>(secret->size()),
            reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data(), &len) ||
      len != out.size())
    return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> Md5(std::string_view data) {
  std::array<uint8_t, 16> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

// One of the special passwords, compared in constant time. An empty password never matches: an
// empty entry (a database built before the special credentials were known) must not let anyone in.
bool IsSpecialPassword(const CredsDB& db, std::string_view password) {
  if (password.empty()) return false;
  bool found = false;
  for (const std::string& p : db.special_passwords)
    found |= p.size() == password.size() && CRYPTO_memcmp(p.data(), password.data(), p.size()) == 0;
  return found;
}

// The domains whose password checks are cached.
bool CachesPasswordsOf(std::string_view domain) {
  return domain == "admin" || domain == "local" || domain == "stats_reader";
}

base::Result<bool> CheckPermission(Svc& s, std::string_view user, std::string_view domain, std::string_view extras,
                                   std::string_view permission, bool audit) {
  base::Result<std::shared_ptr<const CredsDB>> db = s.FetchDB();
  if (!db) return std::unexpected(db.error());
  const ReqParams p{.url = (*db)->permission_check_url,
                    .user = std::string(user),
                    .domain = std::string(domain),
                    .extras = std::string(extras),
                    .permission = std::string(permission),
                    .audit = audit};
  // External users' permissions may change without the database knowing: never cached.
  UpCache* cache = domain == "external" ? nullptr : &s.up_cache();
  const UserPermission key{(*db)->permissions_version, p.user, p.domain, p.permission};
  return GetFromServer(
      s, **db, p, cache, (*db)->cache_config.up_cache_size, key, [](http::Response& resp) -> base::Result<bool> {
        if (resp.status_code == 200) return true;
        if (resp.status_code == 401) return false;
        return std::unexpected(base::Error::New(fmt::format("Unexpected return code {}", resp.status_code)));
      });
}

// The JSON body of a 200 lookup reply, or the lookups' texts for a wrong status, a failed read or
// undecodable JSON.
template <class T>
base::Result<T> DecodeLookup(http::Response& resp) {
  if (resp.status_code != 200)
    return std::unexpected(base::Error::New(fmt::format("Unexpected return code {}", resp.status_code)));
  base::Result<std::string> body = resp.ReadAll();
  if (!body) return std::unexpected(base::Error::New("Unexpected readErr " + body.error().Message()));
  T out{};
  if (base::Result<void> r = base::Unmarshal(*body, out); !r)
    return std::unexpected(base::Error::New("Unexpected json unmarshal error " + r.error().Message()));
  return out;
}

struct UuidReply {
  std::string user;
  std::string domain;
  std::string uuid;

  static constexpr auto kFields = std::make_tuple(
      base::F("User", &UuidReply::user), base::F("Domain", &UuidReply::domain), base::F("Uuid", &UuidReply::uuid));
};

// A signed 64-bit decimal: an optional sign and digits only, as the cluster manager writes it.
std::optional<int64_t> ParseInt64(std::string_view s) {
  base::Result<int64_t> v = base::ParseInt(s, 10, 64);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace

std::string CredsImpl::Domain() const {
  if (domain_ == "admin" || domain_ == "ro_admin") return "builtin";
  return domain_;
}

base::Error CredsImpl::CheckExpiry() const {
  if (expiry_ > 0 && expiry_ < s_->clock().now().Unix()) return ErrCredentialsExpired;
  return {};
}

base::Result<bool> CredsImpl::Check(std::string_view permission, bool audit) const {
  if (base::Error err = CheckExpiry()) return std::unexpected(err);
  return CheckPermission(*s_, name_, domain_, extras_, permission, audit);
}

base::Result<bool> CredsImpl::IsAllowed(std::string_view permission) const { return Check(permission, true); }

base::Result<bool> CredsImpl::IsAllowedInternal(std::string_view permission) const { return Check(permission, false); }

base::Result<std::vector<std::string>> CredsImpl::GetBuckets() const {
  if (base::Error err = CheckExpiry()) return std::unexpected(err);
  return GetUserBuckets(*s_, name_, domain_, extras_);
}

base::Result<CredsImpl> VerifyOnServer(const std::shared_ptr<Svc>& s, const HeaderGetter& headers) {
  base::Result<std::shared_ptr<const CredsDB>> db = s->FetchDB();
  if (!db) return std::unexpected(db.error());
  if ((*db)->auth_check_url.empty()) return std::unexpected(ErrNoAuth);

  InFlight place(*s);
  http::Request req{.method = "POST", .url = (*db)->auth_check_url};
  for (const char* name : {"rampart-ui", "rampart-auth-token", "Cookie", "Authorization"}) {
    if (std::string value = headers(name); !value.empty()) req.header.emplace_back(name, std::move(value));
  }
  return ExecuteReqAndGetCreds(s, std::move(req));
}

base::Result<CredsImpl> VerifyPassword(const std::shared_ptr<Svc>& s, std::string_view user,
                                       std::string_view password) {
  base::Result<std::shared_ptr<const CredsDB>> db = s->FetchDB();
  if (!db) return std::unexpected(db.error());
  if (user.starts_with('@') && IsSpecialPassword(**db, password))
    return CredsImpl(std::string(user), "admin", "", 0, s);

  AuthCache::Type& cache = s->auth_cache().Get((*db)->cache_config.auth_cache_size);
  std::optional<UserPassword> key;
  if (std::optional<Mac> mac = PasswordMac(password)) {
    key = UserPassword{(*db)->auth_version, std::string(user), *mac};
    if (std::shared_ptr<const UserIdentity> hit = cache.Get(*key)) return CredsImpl(hit->user, hit->domain, "", 0, s);
  }

  const std::string authorization = "Basic " + base::Base64Encode(std::string(user) + ":" + std::string(password));
  base::Result<CredsImpl> creds =
      VerifyOnServer(s, [&](std::string_view name) { return name == "Authorization" ? authorization : std::string(); });
  if (!creds) return creds;
  if (key && CachesPasswordsOf(creds->User().second))
    cache.Add(*key, UserIdentity{creds->Name(), creds->User().second});
  return creds;
}

base::Result<CredsImpl> VerifyOnBehalf(const std::shared_ptr<Svc>& s, const Creds& acting, std::string_view user,
                                       std::string_view domain, std::string_view extras) {
  base::Result<bool> allowed = acting.IsAllowed(kImpersonatePermission);
  if (!allowed) return std::unexpected(allowed.error());
  if (!*allowed) return std::unexpected(ErrNoAuth);
  std::string decoded;
  if (!extras.empty()) {
    base::Result<std::string> d = base::Base64DecodeString(extras);
    if (!d) return std::unexpected(base::Error::New("Failed to decode extras: " + d.error().Message()));
    decoded = std::move(*d);
  }
  const int64_t expiry = ComputeExpiryFromExtras(decoded);
  return CredsImpl(std::string(user), std::string(domain), std::move(decoded), expiry, s);
}

base::Result<std::optional<CredsImpl>> MaybeGetCredsFromCert(const std::shared_ptr<Svc>& s,
                                                             const TLSConnectionState* state) {
  base::Result<std::shared_ptr<const CredsDB>> db = s->FetchDB();
  if (!db) return std::unexpected(db.error());
  if (!state) return std::nullopt;
  ClientCertCache::Type& cache = s->client_cert_cache().Get((*db)->cache_config.client_cert_cache_size);

  const int mode = (*db)->tls_config.client_auth_type;
  if (mode == NoClientCert) return std::nullopt;
  if (state->peer_certificates.empty()) {
    if (mode == VerifyClientCertIfGiven) return std::nullopt;
    return std::unexpected(ErrUserNotFound);  // the cluster requires a certificate
  }
  const std::string& cert = state->peer_certificates.front();
  std::optional<std::array<uint8_t, 16>> hash = Md5(cert);
  if (!hash) return std::unexpected(ErrUserNotFound);
  const ClientCertHash key{*hash, (*db)->client_cert_auth_version};
  if (std::shared_ptr<const UserIdentity> hit = cache.Get(key)) return CredsImpl(hit->user, hit->domain, "", 0, s);

  if ((*db)->auth_check_url.empty()) return std::unexpected(ErrUserNotFound);
  base::Result<CredsImpl> creds = [&] {
    InFlight place(*s);
    http::Request req{.method = "POST",
                      .url = (*db)->extract_user_from_cert_url,
                      .header = {{"Content-Type", "application/octet-stream"}},
                      .body = cert};
    AddSpecialAuth(req, **db);
    return ExecuteReqAndGetCreds(s, std::move(req));
  }();
  if (!creds) return std::unexpected(ErrUserNotFound);
  cache.Add(key, UserIdentity{creds->Name(), creds->User().second});
  return std::move(*creds);
}

base::Result<std::string> GetUserUuid(Svc& s, std::string_view user, std::string_view domain) {
  if (domain != "local") return std::unexpected(ErrNoUuid);
  base::Result<std::shared_ptr<const CredsDB>> db = s.FetchDB();
  if (!db) return std::unexpected(db.error());
  const ReqParams p{
      .url = (*db)->uuid_check_url, .user = std::string(user), .domain = std::string(domain), .audit = true};
  const UserUUID key{(*db)->user_version, p.user, p.domain};
  return GetFromServer(s, **db, p, &s.uuid_cache(), (*db)->cache_config.uuid_cache_size, key,
                       [](http::Response& resp) -> base::Result<std::string> {
                         base::Result<UuidReply> r = DecodeLookup<UuidReply>(resp);
                         if (!r) return std::unexpected(r.error());
                         if (r->uuid.empty()) return std::unexpected(ErrNoUuid);
                         return std::move(r->uuid);
                       });
}

base::Result<std::vector<std::string>> GetUserBuckets(Svc& s, std::string_view user, std::string_view domain,
                                                      std::string_view extras) {
  base::Result<std::shared_ptr<const CredsDB>> db = s.FetchDB();
  if (!db) return std::unexpected(db.error());
  const ReqParams p{.url = (*db)->user_buckets_url,
                    .user = std::string(user),
                    .domain = std::string(domain),
                    .extras = std::string(extras),
                    .audit = true};
  const UserBuckets key{(*db)->permissions_version, p.user, p.domain};
  return GetFromServer(s, **db, p, &s.user_bkts_cache(), (*db)->cache_config.user_bkts_cache_size, key,
                       DecodeLookup<std::vector<std::string>>);
}

bool IsJwtPresent(const HeaderGetter& headers) {
  const std::string value = headers("Authorization");
  return value.starts_with("Bearer ") && value.size() > 7;
}

int64_t ComputeExpiryFromExtras(std::string_view extras) {
  static constexpr std::string_view kPrefix = "expiry=";
  while (!extras.empty()) {
    const std::size_t semi = extras.find(';');
    const std::string_view part = extras.substr(0, semi);
    extras = semi == std::string_view::npos ? std::string_view() : extras.substr(semi + 1);
    if (!part.starts_with(kPrefix)) continue;
    if (std::optional<int64_t> n = ParseInt64(part.substr(kPrefix.size()))) {
      // Wraps around for numbers near the low end of the range instead of overflowing.
      return static_cast<int64_t>(static_cast<uint64_t>(*n) - static_cast<uint64_t>(kGregorianToUnixEpochSeconds));
    }
  }
  return 0;
}

}  // namespace warden::wardencore
