#include "toolshed/testutil/cluster_sim.h"

#include <filesystem>
#include <sstream>

namespace toolshed::testutil {

namespace {

// testing/cluster_sim/main.py of the tree this file belongs to.
std::string SimulatorPath() {
  return (std::filesystem::path(__FILE__).parent_path() / "../../testing/cluster_sim/main.py").lexically_normal();
}

}  // namespace

ClusterSim::ClusterSim(int nodes)
    : child_({"/usr/bin/python3", SimulatorPath(), "--nodes", std::to_string(nodes)}),
      transport_(http::util::NewHTTPTransport(std::nullopt, {})) {
  std::istringstream in(child_.first_line());
  for (int p; in >> p;) ports_.push_back(p);
}

std::string ClusterSim::Base(std::size_t node) const { return "http://127.0.0.1:" + std::to_string(port(node)); }

std::string ClusterSim::ConnStr(std::size_t node) const { return "127.0.0.1:" + std::to_string(port(node)); }

nlohmann::json ClusterSim::Control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) const {
  auto r = transport_->RoundTrip(base::Context::Background(), {.method = method, .url = Base() + path, .body = body.dump()});
  if (!r) return nlohmann::json();
  auto text = r->ReadAll();
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

void ClusterSim::Script(const std::string& path, nlohmann::json replies, const std::string& method) const {
  Control("POST", "/_sim/script", {{"method", method}, {"path", path}, {"replies", std::move(replies)}});
}

void ClusterSim::Cluster(const nlohmann::json& change) const { Control("POST", "/_sim/cluster", change); }

void ClusterSim::Reset() const { Control("POST", "/_sim/reset"); }

std::vector<nlohmann::json> ClusterSim::Requests(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& r : Control("GET", "/_sim/requests"))
    if (path.empty() || r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace toolshed::testutil
