// The five lookup caches that Svc keeps for credential verification, their keys and values.
//
// Keys carry the database's version stamps, so that a new version makes older answers
// unreachable; the old entries are then pushed out in turn. The password cache never holds a
// password: its key carries a keyed hash of it, under a secret drawn once per process. Each cache is created on its first
// use (ReqCache), with the size the database configures or its default, and resized when a new
// database configures another size.
//
// Thread safety: ReqCache creates its cache once, whichever task gets there first; the caches
// themselves are safe for concurrent use (warden/utils/cache.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "warden/utils/cache.h"

namespace warden::wardencore {

struct UserUUID {
  std::string version, user, domain;
  friend bool operator==(const UserUUID&, const UserUUID&) = default;
};
struct UserBuckets {
  std::string version, user, domain;
  friend bool operator==(const UserBuckets&, const UserBuckets&) = default;
};
struct UserPermission {
  std::string version, user, domain, permission;
  friend bool operator==(const UserPermission&, const UserPermission&) = default;
};
struct UserPassword {
  std::string version, user;
  std::array<uint8_t, 32> password_mac{};  // HMAC-SHA-256 of the password under the process's secret
  friend bool operator==(const UserPassword&, const UserPassword&) = default;
};
struct ClientCertHash {
  std::array<uint8_t, 16> hash{};  // MD5 of the certificate's DER bytes
  std::string version;
  friend bool operator==(const ClientCertHash&, const ClientCertHash&) = default;
};
// A cached answer: who the credentials belong to.
struct UserIdentity {
  std::string user, domain;
  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

struct KeyHash {
  static std::size_t Combine(std::initializer_list<std::string_view> parts) {
    std::size_t h = 0;
    for (std::string_view p : parts) h = h * 1000003 ^ std::hash<std::string_view>{}(p);
    return h;
  }
  std::size_t operator()(const UserUUID& k) const { return Combine({k.version, k.user, k.domain}); }
  std::size_t operator()(const UserBuckets& k) const { return Combine({k.version, k.user, k.domain}); }
  std::size_t operator()(const UserPermission& k) const {
    return Combine({k.version, k.user, k.domain, k.permission});
  }
  std::size_t operator()(const UserPassword& k) const { return Combine({k.version, k.user, Bytes(k.password_mac)}); }
  std::size_t operator()(const ClientCertHash& k) const { return Combine({Bytes(k.hash), k.version}); }

 private:
  template <std::size_t N>
  static std::string_view Bytes(const std::array<uint8_t, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
  }
};

// A lookup cache that is made on first use.
template <class K, class V>
class ReqCache {
 public:
  using Type = utils::Cache<K, V, KeyHash>;

  ReqCache(std::string_view name, int default_size) : name_(name), default_size_(default_size) {}
  ReqCache(const ReqCache&) = delete;
  ReqCache& operator=(const ReqCache&) = delete;

  // The cache; the first call creates it with `size` entries, or the default when size <= 0.
  Type& Get(int size) {
    if (Type* c = cache_.load(std::memory_order_acquire)) return *c;
    std::call_once(once_, [&] {
      owned_ = std::make_unique<Type>(size > 0 ? size : default_size_);
      cache_.store(owned_.get(), std::memory_order_release);
    });
    return *cache_.load(std::memory_order_acquire);
  }
  // The cache when it has been created, else nullptr.
  Type* Created() const { return cache_.load(std::memory_order_acquire); }

  std::string_view name() const { return name_; }
  int default_size() const { return default_size_; }

 private:
  const std::string_view name_;  // in statistics
  const int default_size_;
  std::once_flag once_;
  std::unique_ptr<Type> owned_;
  std::atomic<Type*> cache_{nullptr};
};

using UuidCache = ReqCache<UserUUID, std::string>;
using UserBktsCache = ReqCache<UserBuckets, std::vector<std::string>>;
using UpCache = ReqCache<UserPermission, bool>;
using AuthCache = ReqCache<UserPassword, UserIdentity>;
using ClientCertCache = ReqCache<ClientCertHash, UserIdentity>;

}  // namespace warden::wardencore
