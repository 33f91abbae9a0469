/*
 * Starts the simulator with Python, reads the nodes' ports from its first output line and drives
 * it over HTTP. Control requests all pass through Send to node 0. Control keeps just the JSON, so
 * a caller that must tell a failed request from an empty answer needs Send's status.
 */
#include "toolshed/testutil/cluster_sim.h"

#include <sstream>

#include "toolshed/testutil/test_certs.h"

namespace toolshed::testutil {

namespace {

std::vector<std::string> Argv(const ClusterSimOptions& options) {
  std::vector<std::string> argv{"/usr/bin/python3", FindInTree("testing/cluster_sim/main.py"), "--nodes", std::to_string(options.nodes)};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

}  // namespace

ClusterSim::ClusterSim(int nodes) : ClusterSim(ClusterSimOptions{.nodes = nodes}) {}

ClusterSim::ClusterSim(const ClusterSimOptions& options)
    : child_(Argv(options)),
      transport_(http::util::NewHTTPTransport(std::nullopt, {})) {
  // Reading stops at the first word that is not a number, so "8001 8002" gives nodes 0 and 1. An
  // empty line leaves ports_ empty, which ok() reports as a failed start.
  std::istringstream in(child_.first_line());
  for (int p; in >> p;) ports_.push_back(p);
}

// port() uses at(), so a node out of range throws std::out_of_range.
std::string ClusterSim::Base(std::size_t node) const { return "http://127.0.0.1:" + std::to_string(port(node)); }

std::string ClusterSim::ConnStr(std::size_t node) const { return "127.0.0.1:" + std::to_string(port(node)); }

ClusterSim::Reply ClusterSim::Send(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) const {
  auto r = transport_->RoundTrip(base::Context::Background(), {.method = method, .url = Base() + path, .body = body.dump()});
  if (!r) return {};
  auto text = r->ReadAll();
  // Exceptions are off in parse, so text that is not JSON does not throw; a body that cannot be
  // read becomes null.
  return {r->status_code, text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json()};
}

nlohmann::json ClusterSim::Control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) const {
  return Send(method, path, body).body;
}

void ClusterSim::Script(const std::string& path, nlohmann::json replies, const std::string& method) const {
  nlohmann::json doc = {{"path", path}, {"replies", std::move(replies)}};
  if (!method.empty()) doc["method"] = method;
  Control("POST", "/_sim/script", doc);
}

void ClusterSim::Cluster(const nlohmann::json& change) const { Control("POST", "/_sim/cluster", change); }

void ClusterSim::Reset() const { Control("POST", "/_sim/reset"); }

std::vector<nlohmann::json> ClusterSim::Requests(const std::string& path) const {
  std::vector<nlohmann::json> out;
  // After a failed request Control returns null, which iterates as empty.
  for (const nlohmann::json& r : Control("GET", "/_sim/requests"))
    if (path.empty() || r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace toolshed::testutil
