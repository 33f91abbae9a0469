/*
 * Turns query options into the map of keys and JSON texts that becomes the request body. Options
 * left unset add no key, with two exceptions: a missing context id is drawn, and metrics that are
 * off are written as false. The steps run in a fixed order, since a later write to a key replaces
 * an earlier one. The first failure ends the build, and the caller gets the error instead of a
 * partial map.
 */
#include "plover/query_options.h"

#include <string_view>

#include "base/uuid.h"

namespace plover {
namespace {

AnyValue jsonTrue() { return AnyValue{"true"}; }

// Tuning values travel as decimal text inside a JSON string.
AnyValue decimalText(uint32_t v) { return MakeAnyValue(std::to_string(v)); }

}  // namespace

AnyValue positionalArgs(const std::vector<AnyValue>& values) {
  std::string args = "[";
  for (const AnyValue& v : values) {
    // Each value adds at least one character, so a length above 1 means an element is already
    // there: {1, empty} gives [1,null].
    if (args.size() > 1) args += ',';
    args += v.bytes.empty() ? "null" : v.bytes;
  }
  return AnyValue{args + "]"};
}

void addNamedParameters(requestMap& m, const std::map<std::string, AnyValue>& params) {
  // The map is walked in sorted order and "$" sorts before letters, so when both "$id" and "id"
  // are given, the bare name is written last and its value stays.
  for (const auto& [name, value] : params) m[name.starts_with('$') ? name : "$" + name] = value;
}

base::Result<AnyValue> clientContextIDValue(const std::string& given) {
  if (!given.empty()) return MakeAnyValue(given);
  base::Result<std::string> id = base::NewUUID();
  if (!id) return std::unexpected(id.error());
  return MakeAnyValue(*id);
}

base::Result<requestMap> toMap(const QueryOptions& opts) {
  requestMap m;
  if (opts.ScanConsistency != 0) {
    // Tested before the value itself, so an unknown consistency next to ConsistentWith is reported
    // as the conflict.
    if (opts.ConsistentWith) {
      return std::unexpected(makeInvalidArgumentsError("ScanConsistency and ConsistentWith must be used exclusively"));
    }
    switch (opts.ScanConsistency) {
      case QueryScanConsistencyNotBounded:
        m["scan_consistency"] = MakeAnyValue("not_bounded");
        break;
      case QueryScanConsistencyRequestPlus:
        m["scan_consistency"] = MakeAnyValue("request_plus");
        break;
      default:
        return std::unexpected(makeInvalidArgumentsError("Unexpected consistency option"));
    }
  }
  if (opts.ConsistentWith) {
    base::Result<std::string> vectors = base::Marshal(*opts.ConsistentWith);
    if (!vectors) return std::unexpected(vectors.error());
    m["scan_consistency"] = MakeAnyValue("at_plus");
    m["scan_vectors"] = AnyValue{std::move(*vectors)};
  }
  if (!opts.Profile.empty()) m["profile"] = MakeAnyValue(opts.Profile);
  if (opts.Readonly) m["readonly"] = jsonTrue();
  if (opts.PositionalParameters) m["args"] = positionalArgs(*opts.PositionalParameters);
  if (opts.NamedParameters) addNamedParameters(m, *opts.NamedParameters);
  if (opts.ScanCap != 0) m["scan_cap"] = decimalText(opts.ScanCap);
  if (opts.PipelineBatch != 0) m["pipeline_batch"] = decimalText(opts.PipelineBatch);
  if (opts.PipelineCap != 0) m["pipeline_cap"] = decimalText(opts.PipelineCap);
  if (opts.ScanWait > base::Duration::zero()) m["scan_wait"] = MakeAnyValue(base::FormatDuration(opts.ScanWait));
  for (const auto& [key, value] : opts.Raw) m[key] = value;
  // From here on a step beats Raw only if it writes: a Raw "max_parallelism" stays when
  // MaxParallelism is 0 and is replaced when it is 4.
  if (opts.MaxParallelism != 0) m["max_parallelism"] = decimalText(opts.MaxParallelism);
  if (!opts.Metrics) m["metrics"] = AnyValue{"false"};
  base::Result<AnyValue> id = clientContextIDValue(opts.ClientContextID);
  if (!id) return std::unexpected(id.error());
  m["client_context_id"] = std::move(*id);
  if (opts.FlexIndex) m["use_fts"] = jsonTrue();
  if (opts.PreserveExpiry) m["preserve_expiry"] = jsonTrue();
  switch (opts.UseReplica) {
    case QueryUseReplicaLevelNotSet:
      break;
    case QueryUseReplicaLevelOff:
      m["use_replica"] = MakeAnyValue("off");
      break;
    case QueryUseReplicaLevelOn:
      m["use_replica"] = MakeAnyValue("on");
      break;
    default:
      return std::unexpected(makeInvalidArgumentsError("Unexpected replica level option"));
  }
  return m;
}

}  // namespace plover
