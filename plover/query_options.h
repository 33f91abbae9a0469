// The options of one query statement, and toMap: their request object for the query service.
//
// toMap is pure: it reads the options and may be called again (each call without a client
// context id draws a new one). Later steps replace keys of earlier ones: Raw replaces every key
// but "max_parallelism", "metrics", "client_context_id", "use_fts", "preserve_expiry" and
// "use_replica". Values are held as their JSON text, so numbers and texts reach the service as
// written; a parameter or Raw value that is no JSON is only found when the map is encoded.
//
// Thread safety: plain values; toMap keeps no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/error_records.h"
#include "plover/mutation_state.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

// A request object: key -> the value's JSON text.
using requestMap = std::map<std::string, AnyValue>;

enum QueryScanConsistency : uint32_t {
  QueryScanConsistencyNotBounded = 1,
  QueryScanConsistencyRequestPlus = 2,
};

using QueryProfileMode = std::string;
inline const QueryProfileMode QueryProfileModeNone = "off";
inline const QueryProfileMode QueryProfileModePhases = "phases";
inline const QueryProfileMode QueryProfileModeTimings = "timings";

enum QueryUseReplicaLevel : uint32_t {
  QueryUseReplicaLevelNotSet = 0,
  QueryUseReplicaLevelOff = 1,
  QueryUseReplicaLevelOn = 2,
};

// How a statement runs as a single-query transaction; filled by the transactions API.
class TransactionHooks;

struct SingleQueryTransactionOptions {
  int32_t DurabilityLevel = 0;  // zero: the transactions configuration's
  struct {
    std::shared_ptr<TransactionHooks> Hooks;  // none: the configured ones
  } Internal;
};

struct QueryOptionsInternal {
  std::string User;      // on whose behalf the statement runs
  std::string Endpoint;  // one query node; core client only
};

// Every field is optional; zero values mean "not set".
struct QueryOptions {
  QueryScanConsistency ScanConsistency{};
  std::shared_ptr<const MutationState> ConsistentWith;  // excludes ScanConsistency
  QueryProfileMode Profile;
  uint32_t ScanCap = 0;
  uint32_t PipelineBatch = 0;
  uint32_t PipelineCap = 0;
  base::Duration ScanWait{};  // sent only when positive
  bool Readonly = false;
  uint32_t MaxParallelism = 0;
  std::string ClientContextID;  // empty: a new random UUID
  std::optional<std::vector<AnyValue>> PositionalParameters;
  std::optional<std::map<std::string, AnyValue>> NamedParameters;
  bool Metrics = false;  // false asks the service to leave the metrics out
  std::map<std::string, AnyValue> Raw;
  bool Adhoc = false;                  // false: run as a prepared statement
  base::Duration Timeout{};            // zero: the connection's query timeout
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;  // null: the connection's
  bool FlexIndex = false;
  bool PreserveExpiry = false;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;  // ends the wait for the first response
  std::shared_ptr<const SingleQueryTransactionOptions> AsTransaction;
  QueryUseReplicaLevel UseReplica{};
  QueryOptionsInternal Internal;
};

// The request object, or an invalid-arguments error (matching ErrInvalidArgument); the random
// source's failure when an id must be drawn.
base::Result<requestMap> toMap(const QueryOptions& opts);

// "args": the values as one JSON array (an empty list gives []).
AnyValue positionalArgs(const std::vector<AnyValue>& values);
// One key per entry, "$" put in front of a name that lacks it (an empty name becomes "$").
void addNamedParameters(requestMap& m, const std::map<std::string, AnyValue>& params);

// The "client_context_id" value: given, or a new random (version 4) UUID when empty.
base::Result<AnyValue> clientContextIDValue(const std::string& given);

}  // namespace plover
