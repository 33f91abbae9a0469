// The active transaction records: their ids and the attempt's choice of one.
#include <fmt/format.h>
#include <zlib.h>

#include "quillon/transactions/transactionattempt.h"

namespace quillon {

uint32_t transactionAtrIndex(std::string_view key) {
  const uint32_t crc =
      static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
  return (crc >> 16) & 0x3FF;
}

const std::array<std::string, transactionAtrIDCount>& transactionAtrIDList() {
  // Built by its rule once: the smallest suffix whose id hashes to its own
  // index.
  static const std::array<std::string, transactionAtrIDCount> ids = [] {
    std::array<std::string, transactionAtrIDCount> out;
    for (uint32_t i = 0; i < transactionAtrIDCount; ++i) {
      for (uint32_t n = 0;; ++n) {
        std::string id = fmt::format("_txn:atr-{}-#{:x}", i, n);
        if (transactionAtrIndex(id) == i) {
          out[i] = std::move(id);
          break;
        }
      }
    }
    return out;
  }();
  return ids;
}

void transactionAttempt::selectAtrLocked(Agent* firstAgent, std::string firstOboUser, std::string firstScopeName,
                                         std::string firstCollectionName, std::string firstKey,
                                         Continuation<base::Error> cb) {
  (void)firstScopeName;  // the ATR goes to the default collection, whatever the
                         // document's own
  (void)firstCollectionName;
  // Every id takes part: the configured number of ATRs does not narrow the
  // choice.
  std::string candidate = transactionAtrIDList()[transactionAtrIndex(firstKey)];
  hooks->RandomATRIDForVbucket([self = shared_from_this(), firstAgent, firstOboUser = std::move(firstOboUser),
                                candidate = std::move(candidate),
                                cb = std::move(cb)](std::string hookID, base::Error err) mutable {
    if (err) {
      cb(self->operationFailed({classifyError(err), true, true, false, TransactionErrorReasonTransactionFailed}));
      return;
    }
    if (!hookID.empty()) candidate = std::move(hookID);
    if (self->atrLocation.Agent != nullptr) {
      self->atrAgent = self->atrLocation.Agent;
      self->atrOboUser = self->atrLocation.OboUser;
      self->atrScopeName = self->atrLocation.ScopeName;
      self->atrCollectionName = self->atrLocation.CollectionName;
    } else if (self->enableExplicitATRs) {
      cb(self->operationFailed({classifyError(base::Error::New("atrs must be explicitly defined")), true, true, false,
                                TransactionErrorReasonTransactionFailed}));
      return;
    } else {
      self->atrAgent = firstAgent;
      self->atrOboUser = std::move(firstOboUser);
      self->atrScopeName = "_default";
      self->atrCollectionName = "_default";
    }
    self->atrKey = std::move(candidate);
    cb({});
  });
}

}  // namespace quillon
