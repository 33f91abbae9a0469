// Test helper: testing/cluster_sim (the simulated cluster manager) in a child process, with one
// listener per node on 127.0.0.1, and the calls of its "/_sim/" control interface.
//
// The simulator is found in the nearest folder above the working directory (a test's package
// folder) that holds testing/cluster_sim, so tests of any package can start it.
// Its first stdout line holds the nodes' ports; arguments given in the options may make it print
// more lines, read with ReadLine. The child is killed when the object goes. Only the owning test
// thread uses an object.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/process.h"

namespace toolshed::testutil {

struct ClusterSimOptions {
  int nodes = 1;
  // Further command-line arguments of the simulator.
  std::vector<std::string> args{};
};

class ClusterSim {
 public:
  explicit ClusterSim(int nodes = 1);
  explicit ClusterSim(const ClusterSimOptions& options);

  // False when the simulator did not start.
  bool ok() const { return !ports_.empty(); }
  int port(std::size_t node = 0) const { return ports_.at(node); }
  // "http://127.0.0.1:<port>" of a node.
  std::string Base(std::size_t node = 0) const;
  // "127.0.0.1:<port>" of a node, as a connection string.
  std::string ConnStr(std::size_t node = 0) const;

  // The simulator's next stdout line after the ports line; nullopt once its stdout has ended.
  std::optional<std::string> ReadLine() { return child_.ReadLine(); }

  struct Reply {
    int status = 0;        // 0: no reply
    nlohmann::json body;  // null when it is not JSON
  };
  // A request to the control interface (or any path) of node 0.
  Reply Send(const std::string& method, const std::string& path,
             const nlohmann::json& body = nlohmann::json::object()) const;
  // Send's JSON alone.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const;
  // The next requests for method (any method when empty) and path get these replies (see
  // testing/README.md).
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
