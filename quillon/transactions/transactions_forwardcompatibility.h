// Forward compatibility: transaction metadata written by another client (ATR entries, the "txn"
// attribute of staged documents) carries, per stage at which a client may meet it, a list of
// requirements. Before acting on foreign metadata at a stage the engine checks them and proceeds,
// fails, or fails asking for a retry after an interval.
//
// This client speaks protocol 2.0 with the extensions of supportedforwardCompatExtensions. A
// requirement is met by a protocol version not above 2.0 or by a supported extension; an unmet
// one asks to retry only when its behaviour is exactly "r". The maps are outside input: a
// malformed protocol text is an error, never a crash.
//
// Thread safety: pure functions over plain values.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"

namespace quillon {

inline constexpr int protocolMajor = 2;
inline constexpr int protocolMinor = 0;

struct TransactionForwardCompatibilityEntry {
  std::string ProtocolVersion;    // "<major>.<minor>"
  std::string ProtocolExtension;  // an extension code
  std::string Behaviour;          // "r": retry; anything else: fail
  int RetryInterval = 0;          // milliseconds

  static constexpr auto kFields = std::make_tuple(
      base::F("ProtocolVersion", &TransactionForwardCompatibilityEntry::ProtocolVersion, "p,omitempty"),
      base::F("ProtocolExtension", &TransactionForwardCompatibilityEntry::ProtocolExtension, "e,omitempty"),
      base::F("Behaviour", &TransactionForwardCompatibilityEntry::Behaviour, "b,omitempty"),
      base::F("RetryInterval", &TransactionForwardCompatibilityEntry::RetryInterval, "ra,omitempty"));
  friend bool operator==(const TransactionForwardCompatibilityEntry&,
                         const TransactionForwardCompatibilityEntry&) = default;
};

// The stored form: the same fields and keys.
using jsonForwardCompatibilityEntry = TransactionForwardCompatibilityEntry;

// Stage name to its requirements, in order.
using TransactionForwardCompatibilityMap = std::map<std::string, std::vector<TransactionForwardCompatibilityEntry>>;
using jsonForwardCompatibilityMap = std::map<std::string, std::vector<jsonForwardCompatibilityEntry>>;

// The stages at which the engine checks.
namespace forwardCompatStage {
inline constexpr std::string_view Gets = "G";
inline constexpr std::string_view GetsReadingATR = "G_A";
inline constexpr std::string_view GetMultiGet = "GM_G";
inline constexpr std::string_view WWCInsert = "WW_I";
inline constexpr std::string_view WWCInsertGet = "WW_IG";
inline constexpr std::string_view WWCReplacing = "WW_RP";
inline constexpr std::string_view WWCRemoving = "WW_RM";
inline constexpr std::string_view CleanupEntry = "CL_E";
}  // namespace forwardCompatStage

inline constexpr std::array<std::string_view, 25> supportedforwardCompatExtensions = {
    "TI",     "MO",     "CM",     "BM", "QU", "SD", "RC", "CO", "UA", "BF3787", "BF3705", "BF3838", "BF3791",
    "BF3794", "SI",     "SQ",     "IX", "QC", "RP", "PU", "RX", "TS", "GM",     "BS",     "RPP1"};

std::optional<TransactionForwardCompatibilityMap> jsonForwardCompatToForwardCompat(
    const std::optional<jsonForwardCompatibilityMap>& stored);

// Whether this client's protocol satisfies the version text: an empty text is not satisfied; a
// text that is not two decimal numbers joined by "." fails with "invalid protocol string: <text>"
// (around the number's parse error where there is one).
base::Result<bool> checkForwardCompatProtocol(std::string_view version);

struct forwardCompatCheckResult {
  bool compatible = true;
  bool shouldRetry = false;
  base::Duration retryWait{};
};

// The requirements of one stage; an absent or empty map, or one without the stage, is compatible.
base::Result<forwardCompatCheckResult> checkForwardCompatability(std::string_view stage,
                                                                 const TransactionForwardCompatibilityMap* fc);

}  // namespace quillon
