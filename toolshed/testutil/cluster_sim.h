// Test helper: testing/cluster_sim (the simulated cluster manager) in a child process, with one
// listener per node on 127.0.0.1, and the calls of its "/_sim/" control interface.
//
// The simulator is found beside this source file's tree, so tests of any package can start it.
// The child is killed when the object goes. Only the owning test thread uses an object.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/process.h"

namespace toolshed::testutil {

class ClusterSim {
 public:
  explicit ClusterSim(int nodes = 1);

  // False when the simulator did not start.
  bool ok() const { return !ports_.empty(); }
  int port(std::size_t node = 0) const { return ports_.at(node); }
  // "http://127.0.0.1:<port>" of a node.
  std::string Base(std::size_t node = 0) const;
  // "127.0.0.1:<port>" of a node, as a connection string.
  std::string ConnStr(std::size_t node = 0) const;

  // A request to the control interface (or any path) of node 0; the reply's JSON, null when it
  // has none.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const;
  // The next requests for method and path get these replies (see testing/README.md).
  void Script(const std::string& path, nlohmann::json replies, const std::string& method = "GET") const;
  void Cluster(const nlohmann::json& change) const;
  // Forgets scripts and requests and resets every area's state.
  void Reset() const;
  // The requests received for path (every request when path is empty), in order.
  std::vector<nlohmann::json> Requests(const std::string& path = "") const;

 private:
  ChildProcess child_;
  std::vector<int> ports_;
  std::shared_ptr<http::util::HTTPTransport> transport_;
};

}  // namespace toolshed::testutil
