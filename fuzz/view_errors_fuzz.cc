// The views service's error bodies as the views component reads and classifies them. The first
// byte picks the status; the rest is the body. A body never crashes the reading; an unclassified
// error keeps the whole body as its text, a classified one none.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "quillon/core/errors.h"
#include "quillon/http/views.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 400, 401, 404, 500, 503};
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body = tw_fuzz::Text(data + 1, size - 1);

  const quillon::httpRequest req;
  const quillon::ViewError rec = quillon::parseViewQueryError(req, "dd", "v", status, body);
  TW_FUZZ_CHECK(rec.HTTPResponseCode == status);
  TW_FUZZ_CHECK(static_cast<bool>(rec.InnerError));
  const bool notFound = base::Is(rec.InnerError, quillon::ErrViewNotFound);
  const bool authFailed = base::Is(rec.InnerError, quillon::ErrAuthenticationFailure);
  if (notFound || authFailed) {
    TW_FUZZ_CHECK(rec.ErrorText.empty());
  } else {
    TW_FUZZ_CHECK(rec.ErrorText == body);
  }
  if (status == 404) TW_FUZZ_CHECK(notFound);
  if (!rec.Errors.empty() && rec.Errors.front().Message.find("not_found") != std::string::npos)
    TW_FUZZ_CHECK(notFound);
  (void)rec.Error();
  return 0;
}
