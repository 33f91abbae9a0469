// Values shared by every object-store client: which cloud provider a client talks to, and the
// attributes of a listed object. Plain values; safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace toolshed::cloud::objstore::objval {

enum class Provider : int {
  kNone = 0,
  kAWS = 1,
  kGCP = 2,
  kAzure = 3,
};

inline constexpr Provider ProviderNone = Provider::kNone;
inline constexpr Provider ProviderAWS = Provider::kAWS;
inline constexpr Provider ProviderGCP = Provider::kGCP;
inline constexpr Provider ProviderAzure = Provider::kAzure;

// The provider's display name ("AWS", "GCP", "Azure"; empty for none). Only the four providers
// above are valid: any other value is a programming error and stops the process.
std::string_view String(Provider p);

// The URL scheme of paths on the provider ("s3://", "gs://", "az://"; "file://" for none). Same
// contract as String for invalid values.
std::string_view ToScheme(Provider p);

// One object handed out by a listing.
struct ObjectAttrs {
  std::string key;
  uint64_t size = 0;
};

}  // namespace toolshed::cloud::objstore::objval
