// The SCRAM client's reading of the server's two messages: the input is the server-first message,
// a newline and the server-final message. Every step ends in a message to send or an error, never
// both, and an ended exchange stays ended. Every count is salted or refused: the client's own limit
// keeps a run short.
#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "fuzz/fuzz.h"
#include "quillon/scram/scram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  const std::size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  const std::string_view final = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  quillon::scram::Client c(EVP_sha256, "user", "pencil");
  c.SetNonce("fyko+d2lbbFgONRv9qkxdawL");
  TW_FUZZ_CHECK(c.Step(""));
  const bool more = c.Step(first);
  TW_FUZZ_CHECK(more == !c.Err());
  TW_FUZZ_CHECK(more == !c.Out().empty());
  TW_FUZZ_CHECK(!c.Step(final));
  TW_FUZZ_CHECK(c.Out().empty());
  if (!more) TW_FUZZ_CHECK(!c.Err().Message().empty());
  TW_FUZZ_CHECK(!c.Step(final));
  return 0;
}
