// Requests from credential verification (creds.h) to the cluster manager: the in-flight limit,
// the query and headers every request carries, the credential check and the lookup frame with its
// cache. Internal to wardencore; callers use creds.h.
//
// Every request holds one of the Svc's kMaxRequestsInFlight places from before it is built until
// its answer has been handled, and its body is read to the end and closed whatever the answer, so
// that the connection can be reused. No lock of Svc is held while a request runs.
//
// Thread safety: the functions may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "toolshed/http/util/transport.h"
#include "warden/wardencore/caches.h"
#include "warden/wardencore/db.h"
#include "warden/wardencore/svc.h"

namespace warden::wardencore {

class CredsImpl;

// One of the Svc's places for a request in flight, taken (waiting while all are taken) for the
// life of the object.
class InFlight {
 public:
  explicit InFlight(Svc& s) : s_(s) { s_.semaphore().acquire(); }
  ~InFlight() { s_.semaphore().release(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Svc& s_;
};

// "User-Agent": the program's name, "-" and "warden".
std::string UserAgent();

// Adds "Authorization: Basic" with the special user and the first special password; nothing when
// the database has no special password.
void AddSpecialAuth(toolshed::http::util::Request& req, const CredsDB& db);

// Replaces the URL's query by `query` (and drops any fragment), adds the user agent and sends the
// request through the Svc's client.
base::Result<toolshed::http::util::Response> Send(Svc& s, toolshed::http::util::Request req, const base::Values& query);

// Sends a credential check ("uuid" in the query when the cluster uuid is known): 200 gives the
// identity of the JSON reply {"user", "domain", "extras"}, 401 ErrNoAuth, other statuses
// "Expecting 200 or 401 from palisade auth endpoint. Got: <status text>". The caller holds an
// InFlight place.
base::Result<CredsImpl> ExecuteReqAndGetCreds(const std::shared_ptr<Svc>& s, toolshed::http::util::Request req);

// One lookup: a GET of `url` with the special credentials and the query "audit", "domain",
// "extras" (base64, when not empty), "permission" (when not empty), "user" and "uuid" (when the
// cluster uuid is known).
struct ReqParams {
  std::string url{};
  std::string user{};
  std::string domain{};
  std::string extras{};
  std::string permission{};
  bool audit = false;
};

// Reads what is left of a response's body, so that the connection goes back to the pool, and
// closes it.
void Drain(toolshed::http::util::Response& resp);

// Sends a lookup. The caller holds an InFlight place until the response has been handled.
base::Result<toolshed::http::util::Response> SendLookup(Svc& s, const CredsDB& db, const ReqParams& p);

// The lookup frame: a cached answer when `cache` (may be nullptr; created with `size` entries on
// first use) holds one for key; else the lookup is sent and its response handed to process,
// whose answer is added to the cache when it is not an error.
template <class K, class V, class Process>
base::Result<V> GetFromServer(Svc& s, const CredsDB& db, const ReqParams& p, ReqCache<K, V>* cache, int size,
                              const K& key, const Process& process) {
  typename ReqCache<K, V>::Type* c = cache ? &cache->Get(size) : nullptr;
  if (c) {
    if (std::shared_ptr<const V> hit = c->Get(key)) return *hit;
  }
  InFlight place(s);
  base::Result<toolshed::http::util::Response> resp = SendLookup(s, db, p);
  if (!resp) return std::unexpected(resp.error());
  base::Result<V> answer = process(*resp);
  Drain(*resp);
  if (answer && c) c->Add(key, *answer);
  return answer;
}

}  // namespace warden::wardencore
