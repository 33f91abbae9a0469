// The eventing function managers: store, drop, deploy, undeploy, pause, resume and read the
// eventing functions of the cluster (Cluster::EventingFunctions: those of no scope) or of one
// scope of one bucket (Scope::EventingFunctions). The records are eventing_function.h.
//
// Every operation runs through the operation runner (runner.h) with the connection's eventing
// management provider, service "management" and its operation name
// ("manager_eventing_upsert_function" and so on). The facades check nothing themselves. On a
// core-client connection the provider speaks the eventing service's REST API
// ("/api/v1/functions", "/api/v1/status"; eventing_mgmt_provider_core.cc), the scope's bucket and
// scope as the query of every path but the list and the status, whose replies are filtered here
// instead. There is no eventing over "orvelle2": every operation fails with
// ErrFeatureNotAvailable, nothing sent.
//
// The service's refusals come back inside the SDK's management error record as the catalogue's
// values (ErrEventingFunctionNotFound, ErrEventingFunctionNotDeployed, ErrEventingFunctionDeployed,
// ErrEventingFunctionCompilationFailure, ErrEventingFunctionIdenticalKeyspace,
// ErrEventingFunctionNotBootstrapped, ErrCollectionNotFound, ErrBucketNotFound), found by their
// codes in the reply whatever its status, or as an error carrying the reply's text. Only 200 is
// success. A URL binding's password or bearer key travels in the request body only.
//
// Thread safety: the managers hold only their controller; any number of threads may use them at
// once. Each call blocks until its one REST call has ended.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/eventing_function.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

// Zero values: the connection's management timeout and retry strategy, no parent span, never
// cancelled.
struct eventingOpOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};
struct UpsertEventingFunctionOptions : eventingOpOptions {};
struct DropEventingFunctionOptions : eventingOpOptions {};
struct DeployEventingFunctionOptions : eventingOpOptions {};
struct UndeployEventingFunctionOptions : eventingOpOptions {};
struct GetAllEventingFunctionsOptions : eventingOpOptions {};
struct GetEventingFunctionOptions : eventingOpOptions {};
struct PauseEventingFunctionOptions : eventingOpOptions {};
struct ResumeEventingFunctionOptions : eventingOpOptions {};
struct EventingFunctionsStatusOptions : eventingOpOptions {};

namespace eventing_detail {

// The nine operations over a provider controller and a scope (none: cluster level).
template <class P>
class operations {
 public:
  // opts: none for the defaults.
  base::Error UpsertFunction(EventingFunction function, const UpsertEventingFunctionOptions* opts = nullptr) const;
  base::Error DropFunction(const std::string& name, const DropEventingFunctionOptions* opts = nullptr) const;
  base::Error DeployFunction(const std::string& name, const DeployEventingFunctionOptions* opts = nullptr) const;
  base::Error UndeployFunction(const std::string& name, const UndeployEventingFunctionOptions* opts = nullptr) const;
  // In reply order.
  base::Result<std::vector<EventingFunction>> GetAllFunctions(const GetAllEventingFunctionsOptions* opts = nullptr) const;
  base::Result<EventingFunction> GetFunction(const std::string& name, const GetEventingFunctionOptions* opts = nullptr) const;
  base::Error PauseFunction(const std::string& name, const PauseEventingFunctionOptions* opts = nullptr) const;
  base::Error ResumeFunction(const std::string& name, const ResumeEventingFunctionOptions* opts = nullptr) const;
  base::Result<EventingStatus> FunctionsStatus(const EventingFunctionsStatusOptions* opts = nullptr) const;

 private:
  const P& self() const { return static_cast<const P&>(*this); }
};

}  // namespace eventing_detail

class EventingFunctionManager final : public managementFacade<eventingManagementProvider>,
                                      public eventing_detail::operations<EventingFunctionManager> {
 public:
  using managementFacade::managementFacade;
  const keyspace* scopeKeyspace() const { return nullptr; }
};

class ScopeEventingFunctionManager final : public scopeManagementFacade<eventingManagementProvider>,
                                           public eventing_detail::operations<ScopeEventingFunctionManager> {
 public:
  using scopeManagementFacade::scopeManagementFacade;
  const keyspace* scopeKeyspace() const { return &scope().keyspace; }
};

}  // namespace plover
