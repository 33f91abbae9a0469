/*
 * Turns failures reported by the key-value server into the library's errors. An error map sent by
 * a server is parsed by parseKvErrorMap and published by StoreErrorMap through an atomic pointer.
 * ShouldRetry and EnhanceKvError each load that pointer once and work on the map they got, so a
 * map stored meanwhile does not disturb them; with no map stored they simply do without.
 * translateMemdError uses no shared state and maps a status error to its public twin by command
 * and CAS.
 */
#include "quillon/kv/errmap.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strconv.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/memd/enums.h"

namespace quillon {

namespace {

// The error map document as the server writes it.
struct jsonErrorMapEntry {
  std::string name;
  std::string desc;
  std::vector<std::string> attrs;
  kvErrorMapRetry retry;

  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &jsonErrorMapEntry::name, "name"), base::F("Desc", &jsonErrorMapEntry::desc, "desc"),
      base::F("Attrs", &jsonErrorMapEntry::attrs, "attrs"), base::F("Retry", &jsonErrorMapEntry::retry, "retry"));
};

struct jsonErrorMap {
  int version = 0;
  int revision = 0;
  // Keyed by the status code as hexadecimal text, since JSON object keys are strings;
  // parseKvErrorMap turns the keys into numbers.
  std::map<std::string, jsonErrorMapEntry> errors;

  static constexpr auto kFields = std::make_tuple(base::F("Version", &jsonErrorMap::version, "version"),
                                                  base::F("Revision", &jsonErrorMap::revision, "revision"),
                                                  base::F("Errors", &jsonErrorMap::errors, "errors"));
};

// The body of a failed response whose datatype says JSON.
struct jsonErrorBody {
  struct Inner {
    std::string context;
    std::string ref;
    static constexpr auto kFields =
        std::make_tuple(base::F("Context", &Inner::context, "context"), base::F("Ref", &Inner::ref, "ref"));
  };
  // The expected shape is {"error":{"context":"...","ref":"..."}}; both texts stay empty unless
  // the body fills them.
  Inner error;
  static constexpr auto kFields = std::make_tuple(base::F("Error", &jsonErrorBody::error, "error"));
};

// The parsed map in Go's "%+v" of a pointer, formatted only when a logger takes the message.
struct mapText {
  // Borrowed, not copied: the map has to outlive the formatting. StoreErrorMap keeps it alive in
  // next across the log call.
  const kvErrorMap& m;
};

}  // namespace

}  // namespace quillon

// A specialization of an fmt template cannot be declared inside quillon, which is why that
// namespace is closed and reopened around it. It has to come before StoreErrorMap, the first code
// that formats a mapText.
template <>
struct fmt::formatter<quillon::mapText> : fmt::formatter<std::string_view> {
  auto format(const quillon::mapText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("&" + base::PlusV(t.m), ctx);
  }
};

namespace quillon {

// Fails as a whole on the first key that is not a hexadecimal number, so a caller never gets part
// of a map.
base::Result<kvErrorMap> parseKvErrorMap(std::string_view data) {
  jsonErrorMap doc;
  if (base::Result<void> r = base::Unmarshal(data, doc); !r) return std::unexpected(r.error());
  kvErrorMap m;
  m.Version = doc.version;
  m.Revision = doc.revision;
  for (auto& [name, entry] : doc.errors) {
    base::Result<int64_t> code = base::ParseInt(name, 16, 64);
    if (!code) return std::unexpected(code.error());
    // Key "24" is stored under 0x24, which is 36. Keys that give the same number, such as "01" and
    // "1", fall together, and the later one in string order, here "1", wins.
    m.Errors[static_cast<uint16_t>(static_cast<uint64_t>(*code))] =
        kvErrorMapError{std::move(entry.name), std::move(entry.desc), std::move(entry.attrs), std::move(entry.retry)};
  }
  return m;
}

// The returned pointer keeps its map alive even if Update replaces it meanwhile. It is null until
// a map has been stored.
std::shared_ptr<const kvErrorMap> kvErrorMapPtr::Get() const {
  return ptr_.load();
}

// Replaces the map only if old is still the one stored; old may be null for the first store. False
// means either that another thread stored a map in between or that next was null, which is refused
// so that a stored map can never be taken away.
bool kvErrorMapPtr::Update(const std::shared_ptr<const kvErrorMap>& old, std::shared_ptr<const kvErrorMap> next) {
  if (!next) {
    LogExf(LogError, 0, "Attempted to update to nil kvErrorMap");
    return false;
  }
  // The exchange may write to its expected value when it fails, so it gets a copy and the caller's
  // old stays as it was.
  std::shared_ptr<const kvErrorMap> expected = old;
  return ptr_.compare_exchange(expected, std::move(next));
}

// A map that does not parse is logged and dropped, and the stored one stays in use.
void errMapComponent::StoreErrorMap(std::string_view mapBytes) {
  base::Result<kvErrorMap> parsed = parseKvErrorMap(mapBytes);
  if (!parsed) {
    LogDebugf("Failed to parse kv error map ({})", parsed.error());
    return;
  }
  auto next = std::make_shared<const kvErrorMap>(std::move(*parsed));
  LogDebugf("Fetched error map: {}", mapText{*next});
  // An equal revision replaces the stored map: a connection may bring the same map corrected.
  for (;;) {
    // Read anew on every round, because a failed Update means another thread has stored a map. Say
    // 3 is stored and this map has 4: if a 5 gets in before the Update, the next round sees 5
    // above 4 and gives up. next is passed by copy, as a later round may need it again.
    std::shared_ptr<const kvErrorMap> current = currentMap.Get();
    if (current && current->Revision > next->Revision) return;
    if (currentMap.Update(current, next)) return;
  }
}

// Any one of the three attributes is enough. Without a map, or for a status the map does not list,
// the answer is false. The retry parameters of the entry play no part here.
bool errMapComponent::ShouldRetry(memd::StatusCode status) const {
  std::shared_ptr<const kvErrorMap> m = currentMap.Get();
  if (!m) return false;
  auto it = m->Errors.find(status);
  if (it == m->Errors.end()) return false;
  return std::ranges::any_of(it->second.Attributes, [](const kvErrorMapAttribute& a) {
    return a == "auto-retry" || a == "retry-now" || a == "retry-later";
  });
}

// Never fails: a response not flagged as JSON, or a body that does not parse, gives two empty
// texts. The datatype is a set of flags, so the JSON bit is tested on its own and other bits may
// be set as well.
kvErrorBody decodeKvErrorBody(const memd::Packet& resp) {
  kvErrorBody out;
  if ((resp.datatype & memd::DatatypeFlagJSON) == 0) return out;
  jsonErrorBody body;
  if (base::Unmarshal(resp.value.view(), body)) {
    out.Context = std::move(body.error.context);
    out.Ref = std::move(body.error.ref);
  }
  return out;
}

// Decodes the body and hands over to the overload below, which a caller that has already decoded
// it can use directly to avoid parsing twice.
base::Error errMapComponent::EnhanceKvError(const base::Error& err, const memd::Packet* resp,
                                            const memdQRequest* req) const {
  return EnhanceKvError(err, resp, req, resp != nullptr ? decodeKvErrorBody(*resp) : kvErrorBody{});
}

// err is always kept or replaced inside a KeyValueError; req and resp may each be null, and then
// their fields keep their defaults. body is read only together with resp.
base::Error errMapComponent::EnhanceKvError(const base::Error& err, const memd::Packet* resp, const memdQRequest* req,
                                            const kvErrorBody& body) const {
  KeyValueError e;
  e.InnerError = err;
  if (req != nullptr) {
    e.DocumentKey = req->key.str();
    e.BucketName = bucketName;
    e.ScopeName = req->ScopeName;
    e.CollectionName = req->CollectionName;
    e.CollectionID = req->collection_id;
    std::tie(e.RetryAttempts, e.RetryReasons) = req->Retries();
    // A local value, so its strings can be moved out without touching the request.
    memdQRequestConnInfo info = req->ConnectionInfo();
    e.LastDispatchedTo = std::move(info.lastDispatchedTo);
    e.LastDispatchedFrom = std::move(info.lastDispatchedFrom);
    e.LastConnectionID = std::move(info.lastConnectionID);
    e.Internal.ResourceUnits = req->ResourceUnits();
  }
  if (resp != nullptr) {
    e.StatusCode = resp->status;
    e.Opaque = resp->opaque;
    // For an unknown status 0x5 described as "Busy" the text becomes "Busy (0x05)". Any other
    // error stays as the inner error, so callers can still match on it, and gains only the name
    // and description.
    if (std::shared_ptr<const kvErrorMap> m = currentMap.Get()) {
      if (auto it = m->Errors.find(resp->status); it != m->Errors.end()) {
        // Only a status without an error of its own takes the map's words as its text.
        if (base::As<unknownKvStatusCodeError>(err) != nullptr)
          e.InnerError = base::Error::New(
              fmt::format("{} (0x{:02x})", it->second.Description, static_cast<unsigned>(resp->status)));
        e.ErrorName = it->second.Name;
        e.ErrorDescription = it->second.Description;
      }
    }
    e.Context = body.Context;
    e.Ref = body.Ref;
  }
  return MakeError(std::move(e));
}

// The four statuses whose meaning depends on the command are settled first and do not appear in
// the table; the rest have one fixed twin each. An error that matches nothing comes back
// unchanged.
base::Error translateMemdError(const base::Error& err, memd::CmdCode command, uint64_t cas) {
  if (err == ErrMemdBusy) return command == memd::CmdRangeScanCreate ? errBusy : errTemporaryFailure;
  if (err == ErrMemdKeyExists) {
    // Replace, append and prepend give a CAS mismatch whatever the CAS. Delete and the
    // multi-mutation do so only if one was given: a delete with CAS 7 yields errCasMismatch, with
    // CAS 0 errDocumentExists, as does every command not listed.
    const bool casUpdate = command == memd::CmdReplace || command == memd::CmdAppend || command == memd::CmdPrepend ||
                           ((command == memd::CmdDelete || command == memd::CmdSubDocMultiMutation) && cas != 0);
    return casUpdate ? errCasMismatch : errDocumentExists;
  }
  if (err == ErrMemdNotStored) return command == memd::CmdAdd ? errDocumentExists : errNotStored;
  // For an unlock, a locked document is the expected state, so this status is reported as the
  // wrong CAS and not as a lock in the way.
  if (err == ErrMemdLocked) return command == memd::CmdUnlockKey ? errCasMismatch : errDocumentLocked;

  // Built once on the first call that gets this far, which the language makes thread-safe, and
  // never destroyed, so calls during program exit still find it. Several statuses may share a
  // twin, as the access and auth errors do.
  static const auto* fixed = new std::vector<std::pair<base::Error, base::Error>>{
      {ErrMemdInvalidArgs, errInvalidArgument},
      {ErrMemdInternalError, errInternalServerFailure},
      {ErrMemdAccessError, errAuthenticationFailure},
      {ErrMemdAuthError, errAuthenticationFailure},
      {ErrMemdTmpFail, errTemporaryFailure},
      {ErrMemdCollectionNotFound, errCollectionNotFound},
      {ErrMemdScopeNotFound, errScopeNotFound},
      {ErrMemdUnknownCommand, errUnsupportedOperation},
      {ErrMemdNotSupported, errUnsupportedOperation},
      {ErrMemdDCPStreamIDInvalid, errDCPStreamIDInvalid},
      {ErrMemdKeyNotFound, errDocumentNotFound},
      {ErrMemdNotLocked, errDocumentNotLocked},
      {ErrMemdTooBig, errValueTooLarge},
      {ErrMemdSubDocNotJSON, errValueNotJSON},
      {ErrMemdDurabilityInvalidLevel, errDurabilityLevelNotAvailable},
      {ErrMemdDurabilityImpossible, errDurabilityImpossible},
      {ErrMemdSyncWriteAmbiguous, errDurabilityAmbiguous},
      {ErrMemdSyncWriteInProgess, errDurableWriteInProgress},
      {ErrMemdSyncWriteReCommitInProgress, errDurableWriteReCommitInProgress},
      {ErrMemdSubDocPathNotFound, errPathNotFound},
      {ErrMemdSubDocPathInvalid, errPathInvalid},
      {ErrMemdSubDocPathTooBig, errPathTooBig},
      {ErrMemdSubDocDocTooDeep, errPathTooDeep},
      {ErrMemdSubDocValueTooDeep, errValueTooDeep},
      {ErrMemdSubDocCantInsert, errValueInvalid},
      {ErrMemdSubDocBadRange, errNumberTooBig},
      {ErrMemdSubDocPathMismatch, errPathMismatch},
      {ErrMemdBadDelta, errDeltaInvalid},
      {ErrMemdSubDocBadDelta, errDeltaInvalid},
      {ErrMemdSubDocPathExists, errPathExists},
      {ErrMemdSubDocXattrUnknownVAttr, errXattrUnknownVirtualAttribute},
      {ErrMemdSubDocXattrCannotModifyVAttr, errXattrCannotModifyVirtualAttribute},
      {ErrMemdNotMyVBucket, errNotMyVBucket},
      {ErrMemdRateLimitedNetworkIngress, errRateLimitedFailure},
      {ErrMemdRateLimitedNetworkEgress, errRateLimitedFailure},
      {ErrMemdRateLimitedMaxConnections, errRateLimitedFailure},
      {ErrMemdRateLimitedMaxCommands, errRateLimitedFailure},
      {ErrMemdRateLimitedScopeSizeLimitExceeded, errQuotaLimitedFailure},
      {ErrMemdRangeScanCancelled, errRangeScanCancelled},
      {ErrMemdRangeScanMore, errRangeScanMore},
      {ErrMemdRangeScanComplete, errRangeScanComplete},
      {ErrMemdRangeScanVbUUIDNotEqual, errRangeScanVbUUIDNotEqual},
      {ErrMemdSubDocCanOnlyReviveDeletedDocuments, errDocumentAlreadyAlive},
      {ErrMemdAuthStale, errAuthStale},
  };
  // A linear scan in which the first match wins, so a second row for the same status would have no
  // effect.
  for (const auto& [status, twin] : *fixed)
    if (err == status) return twin;
  return err;
}

}  // namespace quillon
