// Tool connection strings as users and settings give them, with the URL and query helpers under
// them: a string that parses resolves (against a fixed SRV answer, never the network) to
// addresses that all carry a port, and escaping round-trips.
#include <cstdint>
#include <string>
#include <vector>

#include "base/url.h"
#include "fuzz/fuzz.h"
#include "toolshed/orvelle/connstr/connstr.h"

namespace {

namespace connstr = toolshed::orvelle::connstr;

class FixedResolver : public connstr::SrvResolver {
 public:
  base::Result<std::vector<connstr::SrvRecord>> LookupSRV(std::string_view, std::string_view,
                                                          std::string_view) const override {
    return std::vector<connstr::SrvRecord>{{.target = "node1.example.", .port = 11210}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  base::Result<connstr::ConnectionString> cs = connstr::Parse(text);
  if (cs) {
    TW_FUZZ_CHECK(!cs->addresses.empty());
    base::Result<connstr::ResolvedConnectionString> resolved = cs->Resolve(FixedResolver());
    if (resolved) {
      TW_FUZZ_CHECK(!resolved->addresses.empty());
      for (const connstr::Address& a : resolved->addresses) TW_FUZZ_CHECK(a.port != 0);
    }
  }
  (void)base::ParseURL(text);
  (void)base::ParseQuery(text);
  base::Result<std::string> query = base::QueryUnescape(base::QueryEscape(text));
  TW_FUZZ_CHECK(query && *query == text);
  base::Result<std::string> path = base::PathUnescape(base::PathEscape(text));
  TW_FUZZ_CHECK(path && *path == text);
  return 0;
}
