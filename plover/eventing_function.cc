/*
 * Converts eventing functions and status documents between the public records and the service's
 * JSON. Each direction passes through plain mirror structs whose kFields tables give member, key
 * and options to base::Marshal and base::Unmarshal. A write goes from EventingFunction through
 * toJSONEventingFunction to text, and encodeFunction may add a scope in between. A read parses
 * into a mirror first, filters entries by scope where the caller is a manager read, and then
 * converts. Results are built in local values and handed over last, so a failed step leaves the
 * caller's record as it was.
 */
#include "plover/eventing_function.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "plover/error_records.h"

namespace plover {

namespace {

// Held as an optional by its users, so a missing object stays distinct from one with empty names.
// Neither key has omitempty: once the object is present, both are written.
struct jsonFunctionScope {
  std::string Bucket;
  std::string Scope;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionScope";
  static constexpr auto kFields = std::make_tuple(base::F("Bucket", &jsonFunctionScope::Bucket, "bucket"),
                                                  base::F("Scope", &jsonFunctionScope::Scope, "scope"));
};

// Mirror of EventingFunctionSettings in which durations are already plain counts in the service's
// units. A member added here also needs an entry in kFields and a copy line in both conversion
// functions, or it is silently lost in one direction.
struct jsonSettings {
  int64_t CPPWorkerThreadCount = 0;
  std::string DCPStreamBoundary;
  std::string Description;
  bool DeploymentStatus = false;
  bool ProcessingStatus = false;
  std::string LanguageCompatibility;
  std::string LogLevel;
  int64_t ExecutionTimeout = 0;  // seconds
  int64_t VESKInstCapacity = 0;
  int64_t VESKRetryCount = 0;
  int64_t VESKTimeout = 0;  // seconds
  // Zero means not set and is dropped by omitempty; the request-plus constant goes out as 2.
  uint32_t QueryConsistency = 0;
  int64_t NumTimerPartitions = 0;
  int64_t SockBatchSize = 0;
  int64_t TickDuration = 0;  // milliseconds
  int64_t TimerContextSize = 0;
  std::string UserPrefix;
  int64_t BucketCacheSize = 0;
  int64_t BucketCacheAge = 0;
  int64_t CurlMaxAllowedRespSize = 0;
  bool QueryPrepareAll = false;
  int64_t WorkerCount = 0;
  std::vector<std::string> HandlerHeaders;
  std::vector<std::string> HandlerFooters;
  bool EnableAppLogRotation = false;
  std::string AppLogDir;
  int64_t AppLogMaxSize = 0;
  int64_t AppLogMaxFiles = 0;
  int64_t CheckpointInterval = 0;  // seconds

  using S = jsonSettings;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionSettings";
  // The order of these entries is the order of the keys in the text, which the tests compare byte
  // for byte. The two status flags have no omitempty because false is a real state to send, not an
  // absent value.
  static constexpr auto kFields = std::make_tuple(
      base::F("CPPWorkerThreadCount", &S::CPPWorkerThreadCount, "cpp_worker_thread_count,omitempty"),
      base::F("DCPStreamBoundary", &S::DCPStreamBoundary, "dcp_stream_boundary,omitempty"),
      base::F("Description", &S::Description, "description,omitempty"),
      base::F("DeploymentStatus", &S::DeploymentStatus, "deployment_status"),
      base::F("ProcessingStatus", &S::ProcessingStatus, "processing_status"),
      base::F("LanguageCompatibility", &S::LanguageCompatibility, "language_compatibility,omitempty"),
      base::F("LogLevel", &S::LogLevel, "log_level,omitempty"),
      base::F("ExecutionTimeout", &S::ExecutionTimeout, "execution_timeout,omitempty"),
      base::F("VESKInstCapacity", &S::VESKInstCapacity, "vesk_inst_capacity,omitempty"),
      base::F("VESKRetryCount", &S::VESKRetryCount, "vesk_retry_count,omitempty"),
      base::F("VESKTimeout", &S::VESKTimeout, "vesk_timeout,omitempty"),
      base::F("QueryConsistency", &S::QueryConsistency, "qerva_consistency,omitempty"),
      base::F("NumTimerPartitions", &S::NumTimerPartitions, "num_timer_partitions,omitempty"),
      base::F("SockBatchSize", &S::SockBatchSize, "sock_batch_size,omitempty"),
      base::F("TickDuration", &S::TickDuration, "tick_duration,omitempty"),
      base::F("TimerContextSize", &S::TimerContextSize, "timer_context_size,omitempty"),
      base::F("UserPrefix", &S::UserPrefix, "user_prefix,omitempty"),
      base::F("BucketCacheSize", &S::BucketCacheSize, "bucket_cache_size,omitempty"),
      base::F("BucketCacheAge", &S::BucketCacheAge, "bucket_cache_age,omitempty"),
      base::F("CurlMaxAllowedRespSize", &S::CurlMaxAllowedRespSize, "curl_max_allowed_resp_size,omitempty"),
      base::F("QueryPrepareAll", &S::QueryPrepareAll, "qerva_prepare_all,omitempty"),
      base::F("WorkerCount", &S::WorkerCount, "worker_count,omitempty"),
      base::F("HandlerHeaders", &S::HandlerHeaders, "handler_headers,omitempty"),
      base::F("HandlerFooters", &S::HandlerFooters, "handler_footers,omitempty"),
      base::F("EnableAppLogRotation", &S::EnableAppLogRotation, "enable_applog_rotation,omitempty"),
      base::F("AppLogDir", &S::AppLogDir, "app_log_dir,omitempty"),
      base::F("AppLogMaxSize", &S::AppLogMaxSize, "app_log_max_size,omitempty"),
      base::F("AppLogMaxFiles", &S::AppLogMaxFiles, "app_log_max_files,omitempty"),
      base::F("CheckpointInterval", &S::CheckpointInterval, "checkpoint_interval,omitempty"));
};

// toJSONEventingFunction fills this by position, and every member is a string, so swapping two
// declarations would still compile and put names under the wrong keys. Keep the order alias,
// bucket, scope, collection, access.
struct jsonBucketBinding {
  std::string Alias;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string Access;
  using B = jsonBucketBinding;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionBucketBinding";
  static constexpr auto kFields = std::make_tuple(base::F("Alias", &B::Alias, "alias"),
                                                  base::F("BucketName", &B::BucketName, "bucket_name"),
                                                  base::F("ScopeName", &B::ScopeName, "scope_name,omitempty"),
                                                  base::F("CollectionName", &B::CollectionName,
                                                          "collection_name,omitempty"),
                                                  base::F("Access", &B::Access, "access"));
};

// Filled by position too, with the two flags side by side, so their order matters. The alias
// travels under the key "value", not "alias" as in a bucket binding.
struct jsonUrlBinding {
  std::string Hostname;
  std::string Alias;
  std::string AuthType;
  bool AllowCookies = false;
  bool ValidateSSLCertificate = false;
  std::string Username;
  std::string Password;
  std::string BearerKey;
  using U = jsonUrlBinding;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionUrlBinding";
  static constexpr auto kFields = std::make_tuple(
      base::F("Hostname", &U::Hostname, "hostname"), base::F("Alias", &U::Alias, "value"),
      base::F("AuthType", &U::AuthType, "auth_type"), base::F("AllowCookies", &U::AllowCookies, "allow_cookies"),
      base::F("ValidateSSLCertificate", &U::ValidateSSLCertificate, "validate_ssl_certificate"),
      base::F("Username", &U::Username, "username,omitempty"),
      base::F("Password", &U::Password, "password,omitempty"),
      base::F("BearerKey", &U::BearerKey, "bearer_key,omitempty"));
};

// As in a URL binding, the alias is keyed "value"; the constant's own text is keyed "literal".
struct jsonConstantBinding {
  std::string Alias;
  std::string Literal;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionConstantBinding";
  static constexpr auto kFields = std::make_tuple(base::F("Alias", &jsonConstantBinding::Alias, "value"),
                                                  base::F("Literal", &jsonConstantBinding::Literal, "literal"));
};

// The record's two keyspaces are flattened here into six separate strings. Bucket names are
// written even when empty, while empty scopes, collections and binding lists leave no key behind.
struct jsonDeploymentConfig {
  std::string MetadataBucket;
  std::string MetadataScope;
  std::string MetadataCollection;
  std::string SourceBucket;
  std::string SourceScope;
  std::string SourceCollection;
  std::vector<jsonBucketBinding> BucketBindings;
  std::vector<jsonUrlBinding> UrlBindings;
  std::vector<jsonConstantBinding> ConstantBindings;
  using D = jsonDeploymentConfig;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionDeploymentConfig";
  static constexpr auto kFields = std::make_tuple(
      base::F("MetadataBucket", &D::MetadataBucket, "metadata_bucket"),
      base::F("MetadataScope", &D::MetadataScope, "metadata_scope,omitempty"),
      base::F("MetadataCollection", &D::MetadataCollection, "metadata_collection,omitempty"),
      base::F("SourceBucket", &D::SourceBucket, "source_bucket"),
      base::F("SourceScope", &D::SourceScope, "source_scope,omitempty"),
      base::F("SourceCollection", &D::SourceCollection, "source_collection,omitempty"),
      base::F("BucketBindings", &D::BucketBindings, "buckets,omitempty"),
      base::F("UrlBindings", &D::UrlBindings, "curl,omitempty"),
      base::F("ConstantBindings", &D::ConstantBindings, "constants,omitempty"));
};

// Top-level object for one function. Settings and DeploymentConfig carry no omitempty, so both
// objects appear even for an otherwise blank function.
struct jsonFunction {
  std::string Name;
  std::string Code;
  std::string Version;
  bool EnforceSchema = false;
  int64_t HandlerUUID = 0;
  std::string FunctionInstanceID;
  jsonSettings Settings;
  jsonDeploymentConfig DeploymentConfig;
  // Not part of EventingFunction, so the conversions neither fill nor read it. encodeFunction sets
  // it on the way out and matchesScope looks at it on the way in; after that it is dropped.
  std::optional<jsonFunctionScope> FunctionScope;
  using J = jsonFunction;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunction";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &J::Name, "appname"), base::F("Code", &J::Code, "appcode"),
      base::F("Version", &J::Version, "version"), base::F("EnforceSchema", &J::EnforceSchema, "enforce_schema,omitempty"),
      base::F("HandlerUUID", &J::HandlerUUID, "handleruuid,omitempty"),
      base::F("FunctionInstanceID", &J::FunctionInstanceID, "function_instance_id,omitempty"),
      base::F("Settings", &J::Settings, "settings"), base::F("DeploymentConfig", &J::DeploymentConfig, "depcfg"),
      base::F("FunctionScope", &J::FunctionScope, "function_scope,omitempty"));
};

// Used for reading alone in this code. Its scope serves the filter and does not reach
// EventingFunctionState.
struct jsonStatusApp {
  std::string CompositeStatus;
  std::string Name;
  int64_t NumBootstrappingNodes = 0;
  int64_t NumDeployedNodes = 0;
  bool DeploymentStatus = false;
  bool ProcessingStatus = false;
  std::optional<jsonFunctionScope> FunctionScope;
  using A = jsonStatusApp;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionsStatusApp";
  static constexpr auto kFields = std::make_tuple(
      base::F("CompositeStatus", &A::CompositeStatus, "composite_status"), base::F("Name", &A::Name, "name"),
      base::F("NumBootstrappingNodes", &A::NumBootstrappingNodes, "num_bootstrapping_nodes"),
      base::F("NumDeployedNodes", &A::NumDeployedNodes, "num_deployed_nodes"),
      base::F("DeploymentStatus", &A::DeploymentStatus, "deployment_status"),
      base::F("ProcessingStatus", &A::ProcessingStatus, "processing_status"),
      base::F("FunctionScope", &A::FunctionScope, "function_scope,omitempty"));
};

// The node count belongs to the whole document, not to any app, so filtering the apps does not
// change it.
struct jsonStatus {
  std::vector<jsonStatusApp> Apps;
  int64_t NumEventingNodes = 0;
  static constexpr std::string_view kGoName = "plover.jsonEventingFunctionsStatus";
  static constexpr auto kFields = std::make_tuple(base::F("Apps", &jsonStatus::Apps, "apps"),
                                                  base::F("NumEventingNodes", &jsonStatus::NumEventingNodes,
                                                          "num_eventing_nodes"));
};

// Fills the state by position, and the order differs from the mirror: name comes first, then the
// composite status. The scope is lost here, so any filtering has to happen before this call.
EventingFunctionState appState(const jsonStatusApp& a) {
  return {a.Name, a.CompositeStatus, a.NumBootstrappingNodes, a.NumDeployedNodes, a.DeploymentStatus,
          a.ProcessingStatus};
}

// Whole units, truncated toward zero.
int64_t wholeUnits(base::Duration d, base::Duration unit) { return d.count() / unit.count(); }

// The inverse, refused when the nanoseconds do not fit rather than wrapping.
base::Result<base::Duration> fromUnits(int64_t n, base::Duration unit, std::string_view key) {
  // The limits are divided by the unit instead of multiplying n first, since signed overflow is
  // undefined behaviour in C++ and could not be tested for afterwards.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // For seconds the bound is 9223372036854775807 / 1000000000 = 9223372036, so 9223372036 passes
  // and 9223372037 is refused. Division truncates toward zero, which makes the lower bound
  // -9223372036. For milliseconds the bounds are 9223372036854 and its negative.
  if (n > kMax / unit.count() || n < kMin / unit.count())
    return std::unexpected(base::Error::New(fmt::format("{} {} does not fit a duration", key, n)));
  // The check above keeps this product within 64 bits for both signs.
  return base::Duration(n * unit.count());
}

// Decides whether a listed entry belongs to the level being read; a null scope stands for cluster
// level. With a null scope, an entry of "b"/"s" is skipped, and so is "*"/"s", because both names
// must be the star.
bool matchesScope(const std::optional<jsonFunctionScope>& entry, const eventing_detail::functionScope* scope) {
  if (!scope) return !entry || (entry->Bucket == "*" && entry->Scope == "*");
  // The star is no wildcard here: an entry of "*"/"*" does not match a scope of "b"/"s". An entry
  // without a scope matches no given scope either.
  return entry && entry->Bucket == scope->bucket && entry->Scope == scope->scope;
}

// Builds the mirror for writing. The one failure is a URL binding without authentication; the
// half-filled mirror is then discarded. FunctionScope stays unset, for encodeFunction to decide.
base::Result<jsonFunction> toJSONEventingFunction(const EventingFunction& f) {
  jsonFunction j;
  j.Name = f.Name;
  j.Code = f.Code;
  j.Version = f.Version;
  j.EnforceSchema = f.EnforceSchema;
  j.HandlerUUID = f.HandlerUUID;
  j.FunctionInstanceID = f.FunctionInstanceID;
  const EventingFunctionSettings& s = f.Settings;
  jsonSettings& js = j.Settings;
  js.CPPWorkerThreadCount = s.CPPWorkerThreadCount;
  js.DCPStreamBoundary = s.DCPStreamBoundary;
  js.Description = s.Description;
  js.DeploymentStatus = s.DeploymentStatus;
  js.ProcessingStatus = s.ProcessingStatus;
  js.LanguageCompatibility = s.LanguageCompatibility;
  js.LogLevel = s.LogLevel;
  // 61500 ms becomes 61. Anything under a second becomes 0, and omitempty then removes the key
  // altogether, so such a timeout reads the same as one that was not set.
  js.ExecutionTimeout = wholeUnits(s.ExecutionTimeout, base::kSecond);
  js.VESKInstCapacity = s.VESKInstCapacity;
  js.VESKRetryCount = s.VESKRetryCount;
  js.VESKTimeout = wholeUnits(s.VESKTimeout, base::kSecond);
  js.QueryConsistency = static_cast<uint32_t>(s.QueryConsistency);
  js.NumTimerPartitions = s.NumTimerPartitions;
  js.SockBatchSize = s.SockBatchSize;
  // The tick counts in milliseconds, unlike the other three durations: 1500 us becomes 1. Using
  // kSecond here would turn ordinary ticks into 0 and drop them.
  js.TickDuration = wholeUnits(s.TickDuration, base::kMillisecond);
  js.TimerContextSize = s.TimerContextSize;
  js.UserPrefix = s.UserPrefix;
  js.BucketCacheSize = s.BucketCacheSize;
  js.BucketCacheAge = s.BucketCacheAge;
  js.CurlMaxAllowedRespSize = s.CurlMaxAllowedRespSize;
  js.QueryPrepareAll = s.QueryPrepareAll;
  js.WorkerCount = s.WorkerCount;
  js.HandlerHeaders = s.HandlerHeaders;
  js.HandlerFooters = s.HandlerFooters;
  js.EnableAppLogRotation = s.EnableAppLogRotation;
  js.AppLogDir = s.AppLogDir;
  js.AppLogMaxSize = s.AppLogMaxSize;
  js.AppLogMaxFiles = s.AppLogMaxFiles;
  js.CheckpointInterval = wholeUnits(s.CheckpointInterval, base::kSecond);

  jsonDeploymentConfig& d = j.DeploymentConfig;
  d.MetadataBucket = f.MetadataKeyspace.Bucket;
  d.MetadataScope = f.MetadataKeyspace.Scope;
  d.MetadataCollection = f.MetadataKeyspace.Collection;
  d.SourceBucket = f.SourceKeyspace.Bucket;
  d.SourceScope = f.SourceKeyspace.Scope;
  d.SourceCollection = f.SourceKeyspace.Collection;
  for (const EventingFunctionBucketBinding& b : f.BucketBindings)
    d.BucketBindings.push_back({b.Alias, b.Name.Bucket, b.Name.Scope, b.Name.Collection, b.Access});
  // The first binding without authentication ends the whole conversion, so no function is sent
  // with some of its bindings left out.
  for (const EventingFunctionUrlBinding& u : f.UrlBindings) {
    // Choosing an authentication for the application could send its secrets where it did not mean.
    if (!u.Auth)
      return std::unexpected(
          makeInvalidArgumentsError(fmt::format("url binding {} has no authentication", u.Alias)));
    // The accessors are virtual, and each kind returns an empty string for what it does not have.
    // Together with omitempty this writes just the fitting keys: a bearer binding gets
    // "bearer_key" but no "username", and a no-auth binding gets none of the three.
    d.UrlBindings.push_back({u.Hostname, u.Alias, u.Auth->Method(), u.AllowCookies, u.ValidateSSLCertificate,
                             u.Auth->Username(), u.Auth->Password(), u.Auth->Key()});
  }
  for (const EventingFunctionConstantBinding& c : f.ConstantBindings) d.ConstantBindings.push_back({c.Alias, c.Literal});
  return j;
}

// Builds a fresh record from the mirror. It fails when one of the four durations does not fit, and
// then returns the error in place of the record, so no caller sees a partly filled one.
base::Result<EventingFunction> fromJSONEventingFunction(const jsonFunction& j) {
  EventingFunction f;
  f.Name = j.Name;
  f.Code = j.Code;
  f.Version = j.Version;
  f.EnforceSchema = j.EnforceSchema;
  f.HandlerUUID = j.HandlerUUID;
  f.FunctionInstanceID = j.FunctionInstanceID;
  const jsonSettings& js = j.Settings;
  EventingFunctionSettings& s = f.Settings;
  s.CPPWorkerThreadCount = js.CPPWorkerThreadCount;
  s.DCPStreamBoundary = js.DCPStreamBoundary;
  s.Description = js.Description;
  s.DeploymentStatus = js.DeploymentStatus;
  s.ProcessingStatus = js.ProcessingStatus;
  s.LanguageCompatibility = js.LanguageCompatibility;
  s.LogLevel = js.LogLevel;
  s.VESKInstCapacity = js.VESKInstCapacity;
  s.VESKRetryCount = js.VESKRetryCount;
  // A missing key leaves 0 in the mirror, which the record takes as not set.
  s.QueryConsistency = static_cast<QueryScanConsistency>(js.QueryConsistency);
  s.NumTimerPartitions = js.NumTimerPartitions;
  s.SockBatchSize = js.SockBatchSize;
  s.TimerContextSize = js.TimerContextSize;
  s.UserPrefix = js.UserPrefix;
  s.BucketCacheSize = js.BucketCacheSize;
  s.BucketCacheAge = js.BucketCacheAge;
  s.CurlMaxAllowedRespSize = js.CurlMaxAllowedRespSize;
  s.QueryPrepareAll = js.QueryPrepareAll;
  s.WorkerCount = js.WorkerCount;
  s.HandlerHeaders = js.HandlerHeaders;
  s.HandlerFooters = js.HandlerFooters;
  s.EnableAppLogRotation = js.EnableAppLogRotation;
  s.AppLogDir = js.AppLogDir;
  s.AppLogMaxSize = js.AppLogMaxSize;
  s.AppLogMaxFiles = js.AppLogMaxFiles;
  // One row per duration: the count read, its unit, the key to name in an error, and where to
  // store the result. Every other setting is copied directly above; a new duration belongs in this
  // table so that it gets the overflow check.
  const std::tuple<int64_t, base::Duration, std::string_view, base::Duration*> durations[] = {
      {js.ExecutionTimeout, base::kSecond, "execution_timeout", &s.ExecutionTimeout},
      {js.VESKTimeout, base::kSecond, "vesk_timeout", &s.VESKTimeout},
      {js.TickDuration, base::kMillisecond, "tick_duration", &s.TickDuration},
      {js.CheckpointInterval, base::kSecond, "checkpoint_interval", &s.CheckpointInterval},
  };
  // Rows are converted in order, so when several values are too large the error names the first.
  // Destinations already written belong to the local record and vanish with it.
  for (const auto& [n, unit, key, out] : durations) {
    base::Result<base::Duration> d = fromUnits(n, unit, key);
    if (!d) return std::unexpected(d.error());
    *out = *d;
  }

  const jsonDeploymentConfig& d = j.DeploymentConfig;
  // The six flat strings become two keyspaces again; the braces fill bucket, scope and collection
  // by position.
  f.MetadataKeyspace = {d.MetadataBucket, d.MetadataScope, d.MetadataCollection};
  f.SourceKeyspace = {d.SourceBucket, d.SourceScope, d.SourceCollection};
  for (const jsonBucketBinding& b : d.BucketBindings)
    f.BucketBindings.push_back({b.Alias, {b.BucketName, b.ScopeName, b.CollectionName}, b.Access});
  for (const jsonUrlBinding& u : d.UrlBindings) {
    // Secrets are never read back: the service should not send them, and we keep none it does.
    std::shared_ptr<const EventingFunctionUrlAuth> auth;
    // The kind is compared byte for byte with what Method() returns for each class. Any other
    // text, such as "Basic", leaves auth null. The binding is still kept, so the reader sees it,
    // but the function cannot be written again until an authentication is assigned or the binding
    // is removed.
    if (u.AuthType == "basic") {
      // Just the user name is passed on; the password takes its empty default, even if the reply
      // contained one.
      auth = std::make_shared<EventingFunctionUrlAuthBasic>(u.Username);
    } else if (u.AuthType == "digest") {
      auth = std::make_shared<EventingFunctionUrlAuthDigest>(u.Username);
    } else if (u.AuthType == "bearer") {
      // Built without a key, so the application has to supply one again before storing the
      // function if the service needs it.
      auth = std::make_shared<EventingFunctionUrlAuthBearer>();
    } else if (u.AuthType == "no-auth") {
      auth = std::make_shared<EventingFunctionUrlNoAuth>();
    }
    f.UrlBindings.push_back({u.Hostname, u.Alias, std::move(auth), u.AllowCookies, u.ValidateSSLCertificate});
  }
  for (const jsonConstantBinding& c : d.ConstantBindings) f.ConstantBindings.push_back({c.Alias, c.Literal});
  return f;
}

}  // namespace

// The null scope means that the text has no "function_scope". Code that needs one calls
// encodeFunction directly.
base::Result<std::string> EventingFunction::MarshalJSON() const { return eventing_detail::encodeFunction(*this, nullptr); }

// Replaces the record as a whole and does not merge: a record with code that then reads
// {"appname":"g"} ends up with empty code. Parsing and conversion both finish before the
// assignment to *this, and that order is what keeps the record unchanged on error.
base::Result<void> EventingFunction::UnmarshalJSON(std::string_view data) {
  jsonFunction j;
  if (base::Result<void> r = base::Unmarshal(data, j); !r) return r;
  base::Result<EventingFunction> f = fromJSONEventingFunction(j);
  if (!f) return std::unexpected(f.error());
  *this = std::move(*f);
  return {};
}

// Takes the apps of all scopes; decodeStatus is the filtered counterpart.
base::Result<void> EventingStatus::UnmarshalJSON(std::string_view data) {
  jsonStatus j;
  if (base::Result<void> r = base::Unmarshal(data, j); !r) return r;
  // Collecting into a fresh value means that a second read replaces the earlier functions and does
  // not append to them.
  EventingStatus out;
  out.NumEventingNodes = j.NumEventingNodes;
  for (const jsonStatusApp& a : j.Apps) out.Functions.push_back(appState(a));
  *this = std::move(out);
  return {};
}

namespace eventing_detail {

// Shared by MarshalJSON and by scoped writes. A null scope leaves the optional unset, and
// omitempty then drops the key.
base::Result<std::string> encodeFunction(const EventingFunction& f, const functionScope* scope) {
  base::Result<jsonFunction> j = toJSONEventingFunction(f);
  if (!j) return std::unexpected(j.error());
  // Done after the conversion, which has no knowledge of scopes. Empty names would still be
  // written, because the object itself is present.
  if (scope) j->FunctionScope = jsonFunctionScope{scope->bucket, scope->scope};
  return base::Marshal(*j);
}

// Reads the list of functions in three steps per entry: filter, convert, append. The order of the
// reply is kept, and an empty list gives an empty vector, not an error.
base::Result<std::vector<EventingFunction>> decodeFunctions(std::string_view body, const functionScope* scope) {
  std::vector<jsonFunction> listed;
  if (base::Result<void> r = base::Unmarshal(body, listed); !r) return std::unexpected(r.error());
  std::vector<EventingFunction> out;
  for (const jsonFunction& j : listed) {
    // Filtering before converting matters: an entry of another scope with a duration that does not
    // fit is passed over and cannot fail this read.
    if (!matchesScope(j.FunctionScope, scope)) continue;
    base::Result<EventingFunction> f = fromJSONEventingFunction(j);
    // One bad entry among those that match fails the whole read; the functions converted so far
    // are not returned.
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

// Works like EventingStatus::UnmarshalJSON with the scope filter added.
base::Result<EventingStatus> decodeStatus(std::string_view body, const functionScope* scope) {
  jsonStatus j;
  if (base::Result<void> r = base::Unmarshal(body, j); !r) return std::unexpected(r.error());
  EventingStatus out;
  // Taken from the document as it is, so the count can be 3 while no function matches the scope.
  out.NumEventingNodes = j.NumEventingNodes;
  for (const jsonStatusApp& a : j.Apps) {
    // Has to run on the mirror, since EventingFunctionState no longer knows the scope.
    if (!matchesScope(a.FunctionScope, scope)) continue;
    out.Functions.push_back(appState(a));
  }
  return out;
}

}  // namespace eventing_detail

}  // namespace plover
