/*
 * Forwards the eventing function operations of both managers to the connection's eventing
 * provider. Each method hands the operation runner its controller, an operation name and a lambda,
 * and the runner supplies the provider the lambda calls. The manager's own type comes in through
 * self(), so one body serves both levels: scopeKeyspace() gives null for the cluster and the
 * scope's keyspace for a scope, and the provider tells the levels apart by that pointer. Methods
 * with nothing to return go through autoOpControlErrorOnly, the reading ones through autoOpControl
 * with their result type.
 */
#include "plover/eventing_manager.h"

#include <utility>

#include "plover/mgmt_rest.h"
#include "plover/runner.h"

namespace plover {

namespace eventing_detail {

using evProv = std::shared_ptr<eventingManagementProvider>;

template <class P>
base::Error operations<P>::UpsertFunction(EventingFunction function, const UpsertEventingFunctionOptions* opts) const {
  return autoOpControlErrorOnly(self().controller(), "manager_eventing_upsert_function", [&](evProv& p) {
    // The lambda captures by reference, which holds because the runner's result is returned
    // directly: function and opts outlive the blocking call. A runner that kept the lambda for
    // later would leave these references dangling.
    return p->UpsertFunction(self().scopeKeyspace(), function, optionsOrDefaults(opts));
  });
}

template <class P>
base::Error operations<P>::DropFunction(const std::string& name, const DropEventingFunctionOptions* opts) const {
  return autoOpControlErrorOnly(self().controller(), "manager_eventing_drop_function", [&](evProv& p) {
    return p->DropFunction(self().scopeKeyspace(), name, optionsOrDefaults(opts));
  });
}

template <class P>
base::Error operations<P>::DeployFunction(const std::string& name, const DeployEventingFunctionOptions* opts) const {
  return autoOpControlErrorOnly(self().controller(), "manager_eventing_deploy_function", [&](evProv& p) {
    return p->DeployFunction(self().scopeKeyspace(), name, optionsOrDefaults(opts));
  });
}

template <class P>
base::Error operations<P>::UndeployFunction(const std::string& name,
                                            const UndeployEventingFunctionOptions* opts) const {
  return autoOpControlErrorOnly(self().controller(), "manager_eventing_undeploy_function", [&](evProv& p) {
    return p->UndeployFunction(self().scopeKeyspace(), name, optionsOrDefaults(opts));
  });
}

template <class P>
base::Result<std::vector<EventingFunction>> operations<P>::GetAllFunctions(
    const GetAllEventingFunctionsOptions* opts) const {
  // The result type is spelled out as a template argument here and in the other reading
  // operations; it must match what the provider's method yields.
  return autoOpControl<std::vector<EventingFunction>>(
      self().controller(), "manager_eventing_get_all_functions",
      [&](evProv& p) { return p->GetAllFunctions(self().scopeKeyspace(), optionsOrDefaults(opts)); });
}

template <class P>
base::Result<EventingFunction> operations<P>::GetFunction(const std::string& name,
                                                          const GetEventingFunctionOptions* opts) const {
  return autoOpControl<EventingFunction>(self().controller(), "manager_eventing_get_function", [&](evProv& p) {
    return p->GetFunction(self().scopeKeyspace(), name, optionsOrDefaults(opts));
  });
}

template <class P>
base::Error operations<P>::PauseFunction(const std::string& name, const PauseEventingFunctionOptions* opts) const {
  return autoOpControlErrorOnly(self().controller(), "manager_eventing_pause_function", [&](evProv& p) {
    return p->PauseFunction(self().scopeKeyspace(), name, optionsOrDefaults(opts));
  });
}

template <class P>
base::Error operations<P>::ResumeFunction(const std::string& name, const ResumeEventingFunctionOptions* opts) const {
  return autoOpControlErrorOnly(self().controller(), "manager_eventing_resume_function", [&](evProv& p) {
    return p->ResumeFunction(self().scopeKeyspace(), name, optionsOrDefaults(opts));
  });
}

template <class P>
base::Result<EventingStatus> operations<P>::FunctionsStatus(const EventingFunctionsStatusOptions* opts) const {
  return autoOpControl<EventingStatus>(self().controller(), "manager_eventing_functions_status", [&](evProv& p) {
    return p->FunctionsStatus(self().scopeKeyspace(), optionsOrDefaults(opts));
  });
}

// The template bodies are visible in this file alone, so these two instantiations are what other
// files link against. A further manager type built on operations needs its own line here, or its
// calls fail at link time.
template class operations<EventingFunctionManager>;
template class operations<ScopeEventingFunctionManager>;

}  // namespace eventing_detail

}  // namespace plover
