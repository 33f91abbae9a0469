// The eventing function record, its status records, and their JSON form, which is exactly the
// eventing service's REST form: what the eventing function manager sends and reads back.
//
// Writing: keys in the service's order; the name, code, version, settings, deployment object,
// the settings' two status flags and each binding's fixed keys are always written, every other
// member only when it is not empty, zero or false. Durations go out as whole seconds (the tick as
// whole milliseconds), truncated toward zero. A URL binding's kind, user, password and key come
// from its authentication value; a binding without one cannot be written (an invalid-argument
// error naming its alias).
//
// Reading: keys in any letter case, unknown keys ignored, missing ones left zero. A password or a
// bearer key in a reply is never taken over, so a function read back and stored again does not
// carry them. A duration whose nanoseconds do not fit 64 bits fails the read with an error naming
// its key; on any error the record is left unchanged.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "plover/query_options.h"

namespace plover {

using EventingFunctionBucketAccess = std::string;           // "r", "rw"
using EventingFunctionDCPBoundary = std::string;            // "everything", "from_now"
using EventingFunctionLanguageCompatibility = std::string;  // "6.0.0", ...
using EventingFunctionLogLevel = std::string;               // "INFO", ...
using EventingFunctionStatus = std::string;                 // "deployed", "undeployed", ...
using EventingFunctionDeploymentStatus = bool;              // true: deployed
using EventingFunctionProcessingStatus = bool;              // true: running

struct EventingFunctionKeyspace {
  std::string Bucket;
  std::string Scope;
  std::string Collection;
  friend bool operator==(const EventingFunctionKeyspace&, const EventingFunctionKeyspace&) = default;
};

// A URL binding's authentication.
class EventingFunctionUrlAuth {
 public:
  virtual ~EventingFunctionUrlAuth() = default;
  virtual std::string Key() const = 0;
  virtual std::string Method() const = 0;
  virtual std::string Password() const = 0;
  virtual std::string Username() const = 0;
};

class EventingFunctionUrlNoAuth final : public EventingFunctionUrlAuth {
 public:
  std::string Key() const override { return {}; }
  std::string Method() const override { return "no-auth"; }
  std::string Password() const override { return {}; }
  std::string Username() const override { return {}; }
};

class EventingFunctionUrlAuthBasic final : public EventingFunctionUrlAuth {
 public:
  EventingFunctionUrlAuthBasic(std::string user = {}, std::string pass = {})
      : User(std::move(user)), Pass(std::move(pass)) {}
  std::string Key() const override { return {}; }
  std::string Method() const override { return "basic"; }
  std::string Password() const override { return Pass; }
  std::string Username() const override { return User; }
  std::string User;
  std::string Pass;
};

class EventingFunctionUrlAuthDigest final : public EventingFunctionUrlAuth {
 public:
  EventingFunctionUrlAuthDigest(std::string user = {}, std::string pass = {})
      : User(std::move(user)), Pass(std::move(pass)) {}
  std::string Key() const override { return {}; }
  std::string Method() const override { return "digest"; }
  std::string Password() const override { return Pass; }
  std::string Username() const override { return User; }
  std::string User;
  std::string Pass;
};

class EventingFunctionUrlAuthBearer final : public EventingFunctionUrlAuth {
 public:
  explicit EventingFunctionUrlAuthBearer(std::string key = {}) : BearerKey(std::move(key)) {}
  std::string Key() const override { return BearerKey; }
  std::string Method() const override { return "bearer"; }
  std::string Password() const override { return {}; }
  std::string Username() const override { return {}; }
  std::string BearerKey;
};

struct EventingFunctionBucketBinding {
  std::string Alias;
  EventingFunctionKeyspace Name;
  EventingFunctionBucketAccess Access;
};

struct EventingFunctionUrlBinding {
  std::string Hostname;
  std::string Alias;
  std::shared_ptr<const EventingFunctionUrlAuth> Auth;  // none: cannot be written
  bool AllowCookies = false;
  bool ValidateSSLCertificate = false;
};

struct EventingFunctionConstantBinding {
  std::string Alias;
  std::string Literal;
};

struct EventingFunctionSettings {
  int64_t CPPWorkerThreadCount = 0;
  EventingFunctionDCPBoundary DCPStreamBoundary;
  std::string Description;
  EventingFunctionDeploymentStatus DeploymentStatus = false;
  EventingFunctionProcessingStatus ProcessingStatus = false;
  EventingFunctionLanguageCompatibility LanguageCompatibility;
  EventingFunctionLogLevel LogLevel;
  base::Duration ExecutionTimeout{};
  int64_t VESKInstCapacity = 0;
  int64_t VESKRetryCount = 0;
  base::Duration VESKTimeout{};
  QueryScanConsistency QueryConsistency{};  // zero: not set
  int64_t NumTimerPartitions = 0;
  int64_t SockBatchSize = 0;
  base::Duration TickDuration{};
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
  base::Duration CheckpointInterval{};
};

struct EventingFunction {
  std::string Name;
  std::string Code;
  std::string Version;
  bool EnforceSchema = false;
  int64_t HandlerUUID = 0;
  std::string FunctionInstanceID;
  EventingFunctionKeyspace MetadataKeyspace;
  EventingFunctionKeyspace SourceKeyspace;
  std::vector<EventingFunctionBucketBinding> BucketBindings;
  std::vector<EventingFunctionUrlBinding> UrlBindings;
  std::vector<EventingFunctionConstantBinding> ConstantBindings;
  EventingFunctionSettings Settings;

  // The REST form without "function_scope".
  base::Result<std::string> MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view data);
};

struct EventingFunctionState {
  std::string Name;
  EventingFunctionStatus Status;
  int64_t NumBootstrappingNodes = 0;
  int64_t NumDeployedNodes = 0;
  EventingFunctionDeploymentStatus DeploymentStatus = false;
  EventingFunctionProcessingStatus ProcessingStatus = false;
  friend bool operator==(const EventingFunctionState&, const EventingFunctionState&) = default;
};

struct EventingStatus {
  int64_t NumEventingNodes = 0;
  std::vector<EventingFunctionState> Functions;

  // The whole status document, every app kept.
  base::Result<void> UnmarshalJSON(std::string_view data);
};

namespace eventing_detail {

// The function's REST form; with scope, "function_scope" names its bucket and scope.
struct functionScope {
  std::string bucket;
  std::string scope;
};
base::Result<std::string> encodeFunction(const EventingFunction& f, const functionScope* scope);

// The manager's reads. scope: none at cluster level. An entry stays when it has no
// "function_scope" or "*"/"*" at cluster level, and exactly the scope's bucket and scope otherwise.
base::Result<std::vector<EventingFunction>> decodeFunctions(std::string_view body, const functionScope* scope);
base::Result<EventingStatus> decodeStatus(std::string_view body, const functionScope* scope);

}  // namespace eventing_detail

}  // namespace plover
