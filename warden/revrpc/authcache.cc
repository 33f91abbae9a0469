#include "warden/revrpc/authcache.h"

#include <string>

namespace warden::revrpc {

using wardencore::Cache;
using wardencore::CacheExt;
using wardencore::CachesStats;
using wardencore::Void;

base::Error RegisterAuthCacheSvc(RPCServer& server, std::shared_ptr<wardencore::Svc> svc) {
  RPCMethods methods;
  methods.Add<Cache>("UpdateDB", [svc](const Cache& c) { return svc->UpdateDB(c); })
      .Add<CacheExt>("UpdateDBExt", [svc](const CacheExt& c) { return svc->UpdateDBExt(c); })
      .Add<Void>("Heartbeat", [svc](const Void& v) { return svc->Heartbeat(v); })
      .Add<CachesStats>("GetStats", [svc](const CachesStats& s) { return svc->GetStats(s); });
  return server.RegisterName(std::string(kAuthCacheSvcName), std::move(methods));
}

}  // namespace warden::revrpc
