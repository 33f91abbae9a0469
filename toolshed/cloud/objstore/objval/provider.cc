#include "toolshed/cloud/objstore/objval/provider.h"

#include <cstdio>
#include <cstdlib>

namespace toolshed::cloud::objstore::objval {

namespace {

struct ProviderNames {
  std::string_view name;
  std::string_view scheme;
};

// No caller passes another value; one that does is a fault in the caller, not a runtime condition.
[[noreturn]] void UnknownProvider(Provider p) {
  std::fprintf(stderr, "unknown provider %d\n", static_cast<int>(p));
  std::abort();
}

ProviderNames Names(Provider p) {
  switch (p) {
    case Provider::kNone:
      return {"", "file://"};
    case Provider::kAWS:
      return {"AWS", "s3://"};
    case Provider::kGCP:
      return {"GCP", "gs://"};
    case Provider::kAzure:
      return {"Azure", "az://"};
  }
  UnknownProvider(p);
}

}  // namespace

std::string_view String(Provider p) { return Names(p).name; }

std::string_view ToScheme(Provider p) { return Names(p).scheme; }

}  // namespace toolshed::cloud::objstore::objval
