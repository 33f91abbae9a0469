// How components learn of each cluster map that the configuration manager accepts.
//
// A watcher registered with AddConfigWatcher is called with every route configuration accepted
// from then on, in registration order, on the thread that accepted it and with no lock of the
// manager held; two configurations accepted on two threads may reach it in either order, so a
// watcher that cares compares revisions itself. A watcher may add or remove watchers from inside OnNewRouteConfig;
// the change applies from the next configuration on.
//
// Ownership: the manager keeps plain pointers. A watcher stays alive while it is registered and
// removes itself before it goes. Thread safety: both calls may come from any thread.
#pragma once

#include <memory>

#include "quillon/topology/route_config.h"

namespace quillon {

struct cfgBucket;

class routeConfigWatcher {
 public:
  virtual ~routeConfigWatcher() = default;
  virtual void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) = 0;
};

// The configuration manager as its watchers see it.
class configManager {
 public:
  virtual ~configManager() = default;
  // Appends, without a duplicate check.
  virtual void AddConfigWatcher(routeConfigWatcher* watcher) = 0;
  // Removes the first registration of this watcher; a watcher not registered changes nothing.
  virtual void RemoveConfigWatcher(routeConfigWatcher* watcher) = 0;
  // A configuration a key-value connection fetched (cfg is never null). The manager builds its
  // route configuration and makes it current when it is valid and may replace the current one,
  // then tells its watchers; true when it was applied. A manager that takes no configurations
  // from connections keeps the default, which applies nothing.
  virtual bool onNewConfig(std::shared_ptr<const cfgBucket> cfg) {
    (void)cfg;
    return false;
  }
};

}  // namespace quillon
