#include "quillon/topology/config.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/strconv.h"

namespace quillon {

namespace {

using json = nlohmann::json;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number " + v.dump();
  }
}

// Decodes values into fields, keeping the first mismatch; once one is found the rest is skipped.
class decoder {
 public:
  const base::Error& err() const { return err_; }

  bool fail(const std::string& path, std::string_view want, const json& got) {
    if (!err_) err_ = base::Error::New(fmt::format("cluster config: {}: want {}, got {}", path, want, describe(got)));
    return false;
  }

  // A member of obj found without regard to case; absent and null leave out untouched.
  template <class T>
  void field(const json& obj, std::string_view key, T& out, const std::string& path) {
    if (err_) return;
    const json* v = base::FindKey(obj, key);
    if (v == nullptr || v->is_null()) return;
    decode(*v, out, join(path, key));
  }

  template <class T>
  void field(const json& obj, std::string_view key, std::optional<T>& out, const std::string& path) {
    if (err_) return;
    const json* v = base::FindKey(obj, key);
    if (v == nullptr || v->is_null()) return;
    decode(*v, out.emplace(), join(path, key));
  }

  // An integer carried as decimal text inside a JSON string.
  void quotedInt(const json& obj, std::string_view key, int64_t& out, const std::string& path) {
    if (err_) return;
    const json* v = base::FindKey(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) {
      if (base::Result<int64_t> n = base::ParseInt(v->get_ref<const std::string&>(), 10, 64)) {
        out = *n;
        return;
      }
    }
    fail(join(path, key), "an integer in a string", *v);
  }

  void decode(const json& v, std::string& out, const std::string& path) {
    if (!v.is_string()) return void(fail(path, "a string", v));
    out = v.get_ref<const std::string&>();
  }

  void decode(const json& v, bool& out, const std::string& path) {
    if (!v.is_boolean()) return void(fail(path, "a bool", v));
    out = v.get<bool>();
  }

  void decode(const json& v, double& out, const std::string& path) {
    if (!v.is_number()) return void(fail(path, "a number", v));
    out = v.get<double>();
  }

  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void decode(const json& v, T& out, const std::string& path) {
    const std::string want = fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max());
    if (v.is_number_unsigned()) {
      const uint64_t n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return void(fail(path, want, v));
      out = static_cast<T>(n);
      return;
    }
    if (v.is_number_integer()) {
      const int64_t n = v.get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return void(fail(path, want, v));
      out = static_cast<T>(n);
      return;
    }
    fail(path, want, v);
  }

  // A null element is the element's zero value, except among integers, where it would silently
  // name server 0 in a vBucket map.
  template <class T>
  void decode(const json& v, std::vector<T>& out, const std::string& path) {
    if (!v.is_array()) return void(fail(path, "an array", v));
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size() && !err_; ++i) {
      const json& e = v[i];
      T& slot = out.emplace_back();
      if (e.is_null() && !std::is_arithmetic_v<T>) continue;
      decode(e, slot, fmt::format("{}[{}]", path, i));
    }
  }

  template <class T>
  void decode(const json& v, std::map<std::string, T>& out, const std::string& path) {
    if (!v.is_object()) return void(fail(path, "an object", v));
    out.clear();
    for (auto it = v.begin(); it != v.end() && !err_; ++it) {
      T& slot = out[it.key()];
      if (it.value().is_null()) continue;
      decode(it.value(), slot, join(path, it.key()));
    }
  }

  void decode(const json& v, cfgNodeServices& out, const std::string& path) {
    if (!v.is_object()) return void(fail(path, "an object", v));
    field(v, "kv", out.Kv, path);
    field(v, "capi", out.Capi, path);
    field(v, "mgmt", out.Mgmt, path);
    field(v, "qerva", out.Qerva, path);
    field(v, "fts", out.Fts, path);
    field(v, "wrenq", out.Wrenq, path);
    field(v, "eventingAdminPort", out.Eventing, path);
    field(v, "indexHttp", out.GSI, path);
    field(v, "backupAPI", out.Backup, path);
    field(v, "kvSSL", out.KvSsl, path);
    field(v, "capiSSL", out.CapiSsl, path);
    field(v, "mgmtSSL", out.MgmtSsl, path);
    field(v, "qervaSSL", out.QervaSsl, path);
    field(v, "ftsSSL", out.FtsSsl, path);
    field(v, "wrenqSSL", out.WrenqSsl, path);
    field(v, "eventingSSL", out.EventingSsl, path);
    field(v, "indexHttps", out.GSISsl, path);
    field(v, "backupAPIHTTPS", out.BackupSsl, path);
  }

  void decode(const json& v, cfgNodeAltAddress& out, const std::string& path) {
    if (!v.is_object()) return void(fail(path, "an object", v));
    field(v, "ports", out.Ports, path);
    field(v, "hostname", out.Hostname, path);
  }

  void decode(const json& v, cfgNodeExt& out, const std::string& path) {
    if (!v.is_object()) return void(fail(path, "an object", v));
    field(v, "services", out.Services, path);
    field(v, "hostname", out.Hostname, path);
    field(v, "thisNode", out.ThisNode, path);
    field(v, "alternateAddresses", out.AltAddresses, path);
    field(v, "serverGroup", out.ServerGroup, path);
    field(v, "nodeUUID", out.NodeUUID, path);
    field(v, "appTelemetryPath", out.AppTelemetryPath, path);
  }

  void decode(const json& v, cfgNode& out, const std::string& path) {
    if (!v.is_object()) return void(fail(path, "an object", v));
    field(v, "clusterCompatibility", out.ClusterCompatibility, path);
    field(v, "clusterMembership", out.ClusterMembership, path);
    field(v, "ravelApiBase", out.RavelAPIBase, path);
    field(v, "hostname", out.Hostname, path);
    field(v, "interestingStats", out.InterestingStats, path);
    field(v, "mcdMemoryAllocated", out.MCDMemoryAllocated, path);
    field(v, "mcdMemoryReserved", out.MCDMemoryReserved, path);
    field(v, "memoryFree", out.MemoryFree, path);
    field(v, "memoryTotal", out.MemoryTotal, path);
    field(v, "os", out.OS, path);
    field(v, "ports", out.Ports, path);
    field(v, "status", out.Status, path);
    quotedInt(v, "uptime", out.Uptime, path);
    field(v, "version", out.Version, path);
    field(v, "thisNode", out.ThisNode, path);
  }

  void decode(const json& v, cfgVBucketServerMap& out, const std::string& path) {
    if (!v.is_object()) return void(fail(path, "an object", v));
    field(v, "hashAlgorithm", out.HashAlgorithm, path);
    field(v, "numReplicas", out.NumReplicas, path);
    field(v, "serverList", out.ServerList, path);
    field(v, "vBucketMap", out.VBucketMap, path);
  }

  void decode(const json& v, cfgDDocs& out, const std::string& path) {
    if (!v.is_object()) return void(fail(path, "an object", v));
    field(v, "uri", out.URI, path);
  }

  void decode(const json& v, cfgBucket& out) {
    const std::string path;
    field(v, "rev", out.Rev, path);
    field(v, "revEpoch", out.RevEpoch, path);
    field(v, "bucketCapabilities", out.Capabilities, path);
    field(v, "bucketCapabilitiesVer", out.CapabilitiesVersion, path);
    field(v, "name", out.Name, path);
    field(v, "nodeLocator", out.NodeLocator, path);
    field(v, "uri", out.URI, path);
    field(v, "streamingUri", out.StreamingURI, path);
    field(v, "uuid", out.UUID, path);
    field(v, "ddocs", out.DDocs, path);
    field(v, "vBucketServerMap", out.VBucketServerMap, path);
    field(v, "nodes", out.Nodes, path);
    field(v, "nodesExt", out.NodesExt, path);
    field(v, "clusterCapabilitiesVer", out.ClusterCapabilitiesVer, path);
    field(v, "clusterCapabilities", out.ClusterCapabilities, path);
    field(v, "clusterUUID", out.ClusterUUID, path);
    field(v, "clusterName", out.ClusterName, path);
    field(v, "prod", out.Prod, path);
  }

 private:
  static std::string join(const std::string& path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return fmt::format("{}.{}", path, key);
  }

  base::Error err_;
};

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
}

// The counts and indexes of the vBucket map size and index the client's own tables: a replica
// read fans out to numReplicas + 1 copies, and a map entry picks a server of the list. A value
// they cannot stand for fails the document, so the configuration in use stays.
base::Error checkVBucketServerMap(const cfgVBucketServerMap& m) {
  auto fail = [](const std::string& path, const std::string& want, int64_t got) {
    return base::Error::New(fmt::format("cluster config: vBucketServerMap.{}: want {}, got number {}", path, want, got));
  };
  const std::size_t servers = m.ServerList.size();
  std::size_t longest = 0;
  for (std::size_t vb = 0; vb < m.VBucketMap.size(); ++vb) {
    const std::vector<int>& row = m.VBucketMap[vb];
    longest = std::max(longest, row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Other negative entries mean "no server" to every reader, as -1 does.
      if (row[i] >= 0 && static_cast<std::size_t>(row[i]) >= servers)
        return fail(fmt::format("vBucketMap[{}][{}]", vb, i),
                    fmt::format("-1 or a server index below the {} of serverList", servers), row[i]);
    }
  }
  // A list may stop short of the last replica (a cluster of one node reports one replica with
  // lists of one server), so the count may reach the longest list's length, no further. Without
  // vBuckets the map routes nothing and the count sizes nothing.
  if (m.NumReplicas < 0 || (longest > 0 && static_cast<std::size_t>(m.NumReplicas) > longest))
    return fail("numReplicas",
                longest > 0 ? fmt::format("a count from 0 to {}, the longest vBucket list's length", longest)
                            : std::string("a count from 0"),
                m.NumReplicas);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<const cfgBucket>> parseConfig(std::string_view config, std::string_view source_host) {
  base::Result<json> doc = base::ParseJson(replaceAll(config, "$HOST", source_host));
  if (!doc) return std::unexpected(base::Wrap("cluster config", doc.error()));

  auto out = std::make_shared<cfgBucket>();
  if (!doc->is_null()) {
    if (!doc->is_object())
      return std::unexpected(base::Error::New(fmt::format("cluster config: want an object, got {}", describe(*doc))));
    decoder d;
    d.decode(*doc, *out);
    if (d.err()) return std::unexpected(d.err());
    if (base::Error err = checkVBucketServerMap(out->VBucketServerMap)) return std::unexpected(std::move(err));
  }
  out->SourceHostname = std::string(source_host);
  return out;
}

}  // namespace quillon
