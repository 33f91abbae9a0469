#include "quillon/topology/ketama.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "quillon/core/errors.h"
#include "quillon/topology/route_config.h"

namespace quillon {

namespace {

using Digest = std::array<uint8_t, 16>;

// Fetched once for the process: an implicit fetch per digest would search the provider's tables
// on every lookup.
const EVP_MD* md5() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One context per thread, made on the thread's first digest and reused after, so that a lookup
// does not make one of its own.
EVP_MD_CTX* threadCtx() {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// False when OpenSSL fails (no MD5 in the loaded providers, out of memory).
bool md5Digest(std::span<const uint8_t> data, Digest& out) {
  EVP_MD_CTX* ctx = threadCtx();
  unsigned int len = 0;
  return md5() != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md5(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 &&
         len == out.size();
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ketamaContinuum newKetamaContinuum(const std::vector<routeEndpoint>& serverList) {
  // Addresses with their own positions: sorting fixes the order of generation, while every point
  // keeps naming its endpoint's place in the given list.
  std::vector<std::pair<std::string_view, uint32_t>> servers;
  servers.reserve(serverList.size());
  for (std::size_t i = 0; i < serverList.size(); ++i) {
    servers.emplace_back(serverList[i].Address, static_cast<uint32_t>(i));
  }
  std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  ketamaContinuum c;
  c.entries_.reserve(servers.size() * 160);
  std::string text;
  Digest digest{};
  for (const auto& [address, index] : servers) {
    for (int h = 0; h < 40; ++h) {
      text.assign(address);
      text += '-';
      text += std::to_string(h);
      if (!md5Digest(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), digest)) {
        return {};  // without a hash there is no ring: the continuum is invalid, never partial
      }
      for (std::size_t n = 0; n < 4; ++n) c.entries_.push_back({index, le32(digest.data() + 4 * n)});
    }
  }
  std::stable_sort(c.entries_.begin(), c.entries_.end(), [](const auto& a, const auto& b) { return a.point < b.point; });
  return c;
}

base::Result<int> ketamaContinuum::NodeByKey(std::span<const uint8_t> key) const {
  if (entries_.empty()) return std::unexpected(errCliInternalError);
  Digest digest{};
  if (!md5Digest(key, digest)) return std::unexpected(errCliInternalError);
  const uint32_t hash = le32(digest.data());
  auto it = std::lower_bound(entries_.begin(), entries_.end(), hash,
                             [](const routeKetamaContinuum& e, uint32_t h) { return e.point < h; });
  if (it == entries_.end()) it = entries_.begin();  // past the highest point the ring wraps
  return static_cast<int>(it->index);
}

}  // namespace quillon
