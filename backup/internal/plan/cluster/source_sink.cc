/*
 * Gives the cluster-level calls their do-nothing answers. Both reads succeed with an empty
 * optional, the configuration write succeeds, and the users write succeeds without statistics, so
 * a derived end can override one call and leave the others as they are.
 */
#include "backup/internal/plan/cluster/source_sink.h"

namespace backup::plan::cluster {

base::Result<std::optional<ClusterConfig>> UnimplementedClusterSource::GetClusterConfig() {
  return std::optional<ClusterConfig>{};
}

base::Result<std::optional<value::Users>> UnimplementedClusterSource::GetUsers() {
  return std::optional<value::Users>{};
}

base::Error UnimplementedClusterSink::SetClusterConfig(const std::optional<ClusterConfig>&) { return {}; }

base::Result<std::optional<value::UsersStats>> UnimplementedClusterSink::SetUsers(const std::optional<value::Users>&,
                                                                                  bool) {
  return std::optional<value::UsersStats>{};
}

}  // namespace backup::plan::cluster
