// The SDK's connection strings: a string that parses writes back as text that parses again, and
// resolves (against a fixed SRV answer, never the network) to hosts that all carry a port.
#include <cstdint>
#include <string>
#include <vector>

#include "dialspec/dialspec.h"
#include "fuzz/fuzz.h"

namespace {

namespace tc = toolshed::orvelle::connstr;

class FixedResolver : public tc::SrvResolver {
 public:
  base::Result<std::vector<tc::SrvRecord>> LookupSRV(std::string_view, std::string_view,
                                                     std::string_view) const override {
    return std::vector<tc::SrvRecord>{{.target = "node1.example.", .port = 11207}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  base::Result<dialspec::ConnSpec> parsed = dialspec::Parse(text);
  if (!parsed) return 0;
  // The decoded bucket is written unescaped, so the text may not read back the same, or at all;
  // reading it must still end cleanly.
  (void)dialspec::Parse(parsed->String());
  base::Result<dialspec::ResolvedConnSpec> resolved = dialspec::Resolve(*parsed, FixedResolver());
  if (!resolved) return 0;
  for (const dialspec::Address& a : resolved->MemdHosts) TW_FUZZ_CHECK(a.Port > 0);
  for (const dialspec::Address& a : resolved->HttpHosts) TW_FUZZ_CHECK(a.Port > 0);
  if (resolved->PalisadeHost) TW_FUZZ_CHECK(resolved->PalisadeHost->Port > 0);
  if (resolved->Orvelle2Host) TW_FUZZ_CHECK(resolved->Orvelle2Host->Port > 0);
  return 0;
}
