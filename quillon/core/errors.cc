/*
 * Builds the tables that map key-value statuses and stream-end reasons to their error values, and
 * makes the small wrapper kinds. Every lookup goes through tables(), whose first call fills both
 * maps; this can happen during static initialisation, because the header's inline constants call
 * the lookups. getKvStatusCodeError tries the table first and otherwise makes a fresh error.
 * Lookups return copies that keep the identity of the stored error, which is what base::Is
 * compares.
 */
#include "quillon/core/errors.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace quillon {

namespace {

struct Tables {
  std::map<memd::StreamEndStatus, base::Error> streamEnd;
  std::map<memd::StatusCode, base::Error> status;
  std::vector<memd::StatusCode> statusOrder;
};

// A second registration is a programming error in this file; it must not start half set up.
[[noreturn]] void SetupFailure() {
  // The buffer starts empty so that a failed time conversion still prints the message; the 19
  // characters the format gives for a four-digit year fit with their terminator.
  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s error handling setup failure\n", when);
  std::exit(1);
}

void makeStreamEndStatusError(Tables& t, memd::StreamEndStatus reason) {
  if (!t.streamEnd.emplace(reason, base::Error::New(memd::KVText(reason))).second) SetupFailure();
}

void makeKvStatusError(Tables& t, memd::StatusCode status) {
  // The status joins the order list only after the map has accepted it, so both hold the same
  // statuses, each once.
  if (!t.status.emplace(status, base::Error::New(memd::String(status))).second) SetupFailure();
  t.statusOrder.push_back(status);
}

// Both ends are included: 0x01 to 0x09 registers nine statuses.
void makeKvStatusErrors(Tables& t, unsigned first, unsigned last) {
  for (unsigned s = first; s <= last; ++s) makeKvStatusError(t, static_cast<memd::StatusCode>(s));
}

// The one initialiser of both tables, run on first use from whichever file gets there first.
const Tables& tables() {
  static const Tables* t = [] {
    // Never deleted, so lookups made while other static objects are being destroyed still find the
    // tables.
    auto* built = new Tables();
    for (memd::StreamEndStatus r : {memd::StreamEndClosed, memd::StreamEndStateChanged, memd::StreamEndDisconnected,
                                    memd::StreamEndTooSlow, memd::StreamEndBackfillFailed, memd::StreamEndFilterEmpty})
      makeStreamEndStatusError(*built, r);
    makeKvStatusErrors(*built, 0x01, 0x09);
    makeKvStatusErrors(*built, 0x0d, 0x0e);
    makeKvStatusErrors(*built, 0x1f, 0x25);
    makeKvStatusErrors(*built, 0x81, 0x86);
    makeKvStatusError(*built, memd::StatusCollectionUnknown);
    makeKvStatusErrors(*built, 0x8c, 0x8d);
    makeKvStatusErrors(*built, 0xa0, 0xa4);
    makeKvStatusErrors(*built, 0xc0, 0xd3);
    makeKvStatusError(*built, memd::StatusSubDocCanOnlyReviveDeletedDocuments);
    // 0x30 to 0x34 follow 0xd3 here, so the recorded registration order is not numerical.
    makeKvStatusErrors(*built, 0x30, 0x34);
    makeKvStatusErrors(*built, 0xa5, 0xa8);
    return built;
  }();
  return *t;
}

}  // namespace

std::string wrappedError::Error() const { return fmt::format("{}: {}", Message, InnerError.Message()); }

std::string SubDocumentError::Error() const {
  return fmt::format("sub-document error at index {}: {}", Index, InnerError.Message());
}

base::Error newNcError(const base::Error& inner) { return MakeError(ncError{inner}); }

base::Error wrapError(base::Error err, std::string message) {
  return MakeError(wrappedError{std::move(message), std::move(err)});
}

base::Error newDwError(base::Error inner, std::string message) {
  return MakeError(dwError{std::move(inner), std::move(message)});
}

base::Error registeredKvStatusError(memd::StatusCode status) {
  const auto& m = tables().status;
  auto it = m.find(status);
  return it == m.end() ? base::Error() : it->second;
}

std::vector<memd::StatusCode> registeredKvStatuses() { return tables().statusOrder; }

base::Error registeredStreamEndError(memd::StreamEndStatus reason) {
  const auto& m = tables().streamEnd;
  auto it = m.find(reason);
  return it == m.end() ? base::Error() : it->second;
}

base::Error getKvStatusCodeError(memd::StatusCode status) {
  if (base::Error err = registeredKvStatusError(status)) return err;
  return MakeError(unknownKvStatusCodeError{status});
}

}  // namespace quillon
