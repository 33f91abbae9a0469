// One server endpoint of a cluster map, as the routing layer hands it to the connection code.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace quillon {

struct routeEndpoint {
  std::string address{};  // host and port, as dialled
  bool is_seed_node = false;
  std::string server_group{};
  std::string node_uuid{};
  std::string canonical_address{};
};

}  // namespace quillon
