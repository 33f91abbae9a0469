// The log redactor. With an even first byte the rest is a log stream, redacted whole and in
// chunks of the size the first byte sets: both must give the same text. With an odd first byte
// the rest is a zip of collected logs to redact.
#include <cstdint>
#include <string>

#include "backup/internal/keelmaster/redactor/redactor.h"
#include "backup/internal/keelmaster/redactor/stream.h"
#include "fuzz/fuzz.h"
#include "fuzz/tempfile.h"

namespace {

namespace redactor = backup::keelmaster::redactor;

std::string RedactStream(std::string_view text, std::size_t piece) {
  redactor::StreamRedactor r("salt", [] {});
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += piece) r.Write(text.substr(at, piece), out);
  r.Finish(out);
  return out;
}

void Zip(const uint8_t* data, std::size_t size) {
  const std::filesystem::path zip = tw_fuzz::ScratchDir("redactor") / "logs.zip";
  tw_fuzz::WriteFile(zip, data, size);
  base::Result<redactor::Redactor> r = redactor::Redactor::New(zip.string(), "salt");
  TW_FUZZ_CHECK(r.has_value());
  (void)r->Redact();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 1) {
    Zip(data + 1, size - 1);
    return 0;
  }
  const std::string_view text = tw_fuzz::Text(data + 1, size - 1);
  const std::string whole = RedactStream(text, text.size() + 1);
  TW_FUZZ_CHECK(RedactStream(text, data[0] / 2 % 16 + 1) == whole);
  return 0;
}
