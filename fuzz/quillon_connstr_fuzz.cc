// The core client's connection strings and their options: a string that parses resolves (against
// a fixed SRV answer, never the network) to seeds whose ports fit a socket, and reading the
// options into an agent configuration fails cleanly or succeeds, never worse.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "quillon/agent/agent_config.h"
#include "quillon/connstr/connstr.h"

namespace {

namespace tc = toolshed::orvelle::connstr;

class FixedResolver : public tc::SrvResolver {
 public:
  base::Result<std::vector<tc::SrvRecord>> LookupSRV(std::string_view, std::string_view,
                                                     std::string_view) const override {
    return std::vector<tc::SrvRecord>{{.target = "node1.example.", .port = 11207}};
  }
};

bool Fits(const quillon::connstr::Address& a) { return a.Port > 0 && a.Port <= 65535; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  const FixedResolver resolver;
  base::Result<quillon::connstr::ConnSpec> parsed = quillon::connstr::Parse(text);
  if (parsed) {
    base::Result<quillon::connstr::ResolvedConnSpec> resolved = quillon::connstr::Resolve(*parsed, resolver);
    if (resolved) {
      for (const auto& a : resolved->MemdHosts) TW_FUZZ_CHECK(Fits(a));
      for (const auto& a : resolved->HttpHosts) TW_FUZZ_CHECK(Fits(a));
      if (resolved->PalisadeHost) TW_FUZZ_CHECK(Fits(*resolved->PalisadeHost));
    }
  }
  // Certificate paths would read files the input names: left to the unit tests.
  if (text.find("ca_cert_path") == std::string_view::npos) {
    quillon::AgentConfig cfg;
    (void)cfg.FromConnStr(text, resolver);
  }
  return 0;
}
