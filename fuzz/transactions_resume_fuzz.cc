// A serialized transaction attempt as query mode hands it back: resuming from any bytes gives a
// transaction or an error that names what is wrong, never a crash; a resumed attempt serializes
// again with the ids it was given.
#include <cstdint>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "quillon/transactions/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  // Buckets resolve to no agent, except one that fails as an unknown bucket would.
  auto parent = std::make_shared<quillon::transactionsManagerSettings>();
  parent->bucketAgentProvider = [](const std::string& bucket) -> base::Result<quillon::TransactionsBucketAgent> {
    if (bucket == "missing") return std::unexpected(base::Error::New("bucket missing not found"));
    return quillon::TransactionsBucketAgent{};
  };
  base::Result<std::shared_ptr<quillon::Transaction>> txn = quillon::resumeTransactionAttempt(text, nullptr, parent);
  if (!txn) {
    TW_FUZZ_CHECK(!txn.error().Message().empty());
    return 0;
  }
  quillon::jsonSerializedAttempt in;
  TW_FUZZ_CHECK(base::Unmarshal(text, in).has_value());
  std::optional<base::Result<std::string>> out;
  TW_FUZZ_CHECK(!(*txn)->SerializeAttempt([&](base::Result<std::string> r) { out = std::move(r); }));
  TW_FUZZ_CHECK(out.has_value() && out->has_value());
  quillon::jsonSerializedAttempt back;
  TW_FUZZ_CHECK(base::Unmarshal(**out, back).has_value());
  TW_FUZZ_CHECK(back.ID.Transaction == in.ID.Transaction && back.ID.Attempt == in.ID.Attempt);
  TW_FUZZ_CHECK(back.Mutations.size() == in.Mutations.size());
  TW_FUZZ_CHECK(back.State.TimeLeftMs >= 0);
  return 0;
}
