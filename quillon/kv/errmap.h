// The key-value server's error map, which decides whether a failed request may be retried and
// enriches the error of a failed operation, and the fixed translation of status errors into the
// public values callers test for.
//
// Each connection fetches the map during bootstrap and offers it to the agent's one
// errMapComponent (StoreErrorMap). The component keeps the newest: a map replaces the stored one
// when its revision is equal or higher, never when lower. A malformed map is logged and ignored,
// the one stored before stays in force, and no request ever fails because of a map.
//
// What a caller of a key-value operation finally receives is EnhanceKvError(translateMemdError(
// status error, request), response, request): a KeyValueError whose inner error is the translated
// public value's twin.
//
// Thread safety: any number of connections may store maps at once: a compare-and-swap loop lets
// the highest revision win; no lock is held but for copying or swapping the pointer. Readers take the current map once
// per call; stored maps are never changed. translateMemdError is a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/error.h"
#include "base/fields.h"
#include "quillon/kv/kverrormap_retry.h"
#include "quillon/memd/cmd.h"
#include "quillon/memd/packet.h"
#include "quillon/memd/status.h"

namespace quillon {

class memdQRequest;

// An attribute word of an entry; the retry test uses "auto-retry", "retry-now" and "retry-later".
using kvErrorMapAttribute = std::string;

struct kvErrorMapError {
  std::string Name;
  std::string Description;
  std::vector<kvErrorMapAttribute> Attributes;
  kvErrorMapRetry Retry;

  static constexpr auto kFields =
      std::make_tuple(base::F("Name", &kvErrorMapError::Name), base::F("Description", &kvErrorMapError::Description),
                      base::F("Attributes", &kvErrorMapError::Attributes), base::F("Retry", &kvErrorMapError::Retry));
};

struct kvErrorMap {
  int Version = 0;
  int Revision = 0;
  std::map<uint16_t, kvErrorMapError> Errors;  // by status

  static constexpr auto kFields =
      std::make_tuple(base::F("Version", &kvErrorMap::Version), base::F("Revision", &kvErrorMap::Revision),
                      base::F("Errors", &kvErrorMap::Errors));
};

// Decodes an error map document (keys matched without regard to case). Each member name of
// "errors" is read as a signed 64-bit hexadecimal number whose low 16 bits are the status; one name
// that is no such number rejects the whole map with the parse error.
base::Result<kvErrorMap> parseKvErrorMap(std::string_view data);

// The current map of a component: read and compare-and-swapped as one step each, absent until the
// first is stored (base::AtomicSharedPtr says why not std::atomic<std::shared_ptr>).
class kvErrorMapPtr {
 public:
  std::shared_ptr<const kvErrorMap> Get() const;
  // Replaces old (the same map, or both absent) by next. An absent next is refused and logged.
  bool Update(const std::shared_ptr<const kvErrorMap>& old, std::shared_ptr<const kvErrorMap> next);

 private:
  base::AtomicSharedPtr<const kvErrorMap> ptr_;
};

// What a JSON response body {"error": {"context", "ref"}} says; both empty when the response's
// datatype is not JSON or its body does not decode.
struct kvErrorBody {
  std::string Context;
  std::string Ref;
};
kvErrorBody decodeKvErrorBody(const memd::Packet& resp);

class errMapComponent {
 public:
  explicit errMapComponent(std::string bucket) : bucketName(std::move(bucket)) {}

  // Parses a fetched map and stores it unless the stored one has a higher revision. Reports nothing:
  // a malformed map is logged at debug level and dropped.
  void StoreErrorMap(std::string_view mapBytes);
  // Whether the stored map's entry for the status carries "auto-retry", "retry-now" or
  // "retry-later" (exactly); false without a map or an entry.
  bool ShouldRetry(memd::StatusCode status) const;
  // A KeyValueError (see error_records.h) around err, filled from the request and the response
  // packet (either may be null) and the stored map's entry for the response's status. An
  // unregistered status (an unknownKvStatusCodeError in the chain) that the map describes gets
  // the entry's description and the status as its inner error's text. A JSON response body
  // {"error": {"context", "ref"}} gives Context and Ref; one that does not decode is skipped.
  base::Error EnhanceKvError(const base::Error& err, const memd::Packet* resp, const memdQRequest* req) const;
  // The same with resp's body decoded by the caller (decodeKvErrorBody): a reply that gives an
  // error per sub-document path decodes its body once, not once per path.
  base::Error EnhanceKvError(const base::Error& err, const memd::Packet* resp, const memdQRequest* req,
                             const kvErrorBody& body) const;

  // The stored map; null before the first.
  std::shared_ptr<const kvErrorMap> Current() const { return currentMap.Get(); }

 private:
  kvErrorMapPtr currentMap;
  std::string bucketName;
};

// The twin of the public value that a status error stands for, chosen by the request's opcode and
// CAS where they matter; any other error (other statuses, unregistered ones, connection errors) is
// returned as it is. err is compared by identity, not through its chain.
base::Error translateMemdError(const base::Error& err, memd::CmdCode command, uint64_t cas);

}  // namespace quillon
