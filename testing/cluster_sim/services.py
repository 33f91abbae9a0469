"""The backup and restore endpoints of the cluster's services: analytics, eventing, index and
search on their own ports (nodes.py), users on the management port, views on the management port
and on the views listener ("capi", nodes.py), and query on the management port or its own
(nodes.py).

Each service offers the endpoints of the cluster's lowest node version only, as the services do
while a cluster is not fully upgraded; any other path is 404. What a restore endpoint takes is kept
under a key ("analytics", "analytics/<bucket>", "eventing", "index/<bucket>", "query",
"query/<bucket>", "search", "users", "views/<bucket>") and given back by the backup endpoint.
Search definitions are given back whole, whatever bucket the endpoint names, so that the clients'
own filtering shows.
"""
import json
import urllib.parse

from . import nodes, state

V700 = (7, 0, 0)

_store = {}
_settings = {"storage_mode": "standard"}


def _json(status, doc):
    return status, json.dumps(doc, separators=(",", ":")).encode()


def _query(req):
    return {k: v[0] for k, v in urllib.parse.parse_qs(req.query, keep_blank_values=True).items()}


def _parts(path):
    return [urllib.parse.unquote(p) for p in path.split("/")[1:]]


def _backup_key(service, parts):
    """The store key of the collection-aware endpoints "/api/v1/backup" and
    "/api/v1/bucket/<b>/backup", else None."""
    if parts == ["api", "v1", "backup"]:
        return service
    if len(parts) == 5 and parts[:3] == ["api", "v1", "bucket"] and parts[4] == "backup":
        return "%s/%s" % (service, parts[3])
    return None


def _read_or_store(req, key, default):
    if req.method == "GET":
        return _json(200, _store.get(key, default))
    if req.method == "POST":
        try:
            _store[key] = json.loads(req.body or b"null")
        except ValueError:
            return _json(400, {"status": "fail", "errors": ["invalid JSON"]})
        return _json(200, {"status": "ok"})
    return None


def _analytics(req, version, parts):
    if version < (6, 5, 0):
        return None
    key = None
    if version < V700:
        bucket = _query(req).get("bucket")
        if parts == ["analytics", "backup"] and bucket:
            key = "analytics/" + bucket
    else:
        key = _backup_key("analytics", parts)
    return None if key is None else _read_or_store(req, key, {"version": 1, "results": []})


def _eventing(req, version, parts):
    if version < V700:
        if (req.method, parts) in (("GET", ["api", "v1", "export"]), ("POST", ["api", "v1", "import"])):
            return _read_or_store(req, "eventing", [])
        return None
    return None if parts != ["api", "v1", "backup"] else _read_or_store(req, "eventing", [])


def _index(req, version, parts):
    if version < V700:
        bucket = _query(req).get("bucket")
        ok = (req.method, parts) in (("GET", ["getIndexMetadata"]), ("POST", ["restoreIndexMetadata"]))
        key = "index/" + bucket if ok and bucket else None
    else:
        key = _backup_key("index", parts)
        key = key if key and key != "index" else None
    if key is None:
        return None
    if req.method == "POST" and not _settings["storage_mode"]:
        return _json(400, {"code": "error", "error": "Please Set Indexer Storage Mode Before Create Index"})
    if req.method == "GET":
        return _json(200, {"version": 1, "code": "success", "result": _store.get(key, {})})
    return _read_or_store(req, key, None)


def _query_service(req, version, parts):
    if version < (7, 0, 2):
        return None
    key = _backup_key("query", parts)
    return None if key is None else _read_or_store(req, key, {})


def _search(req, version, parts):
    defs = _store.setdefault("search", {})
    reply = {"status": "ok", "indexDefs": {"uuid": "5e1f", "indexDefs": defs, "implVersion": "5.5.0"}}
    if version < V700:
        if req.method == "GET" and parts == ["api", "index"]:
            return _json(200, reply)
        if req.method != "PUT" or len(parts) != 3 or parts[:2] != ["api", "index"]:
            return None
        if _query(req).get("prevIndexUUID") != "*":
            return _json(400, {"status": "fail", "error": "index exists, prevIndexUUID required"})
        defs[parts[2]] = json.loads(req.body or b"{}")
        return _json(200, {"status": "ok"})
    if _backup_key("search", parts) is None:
        return None
    if req.method == "GET":
        return _json(200, reply)
    if req.method != "POST":
        return None
    if _query(req).get("prevIndexUUID") != "*":
        return _json(400, {"status": "fail", "error": "index exists, prevIndexUUID required"})
    defs.update(json.loads(req.body or b"{}").get("indexDefs", {}))
    return _json(200, {"status": "ok"})


def _users(req, version):
    if version < (7, 6, 0):
        return None
    stored = _store.setdefault("users", {"version": "1", "users": [], "groups": []})
    if req.method == "GET":
        return _json(200, stored)
    if req.method != "PUT":
        return None
    form = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode(), keep_blank_values=True).items()}
    overwrite = form.get("canOverwrite") == "true"
    backup = json.loads(form.get("backup", "{}"))
    out = {"stats": {}, "usersSkipped": [], "usersOverwritten": [], "groupsSkipped": [], "groupsOverwritten": []}
    stats = out["stats"]

    def merge(kind, entries, ident, describe):
        have = {ident(e): i for i, e in enumerate(stored[kind])}
        for e in entries or []:
            at = have.get(ident(e))
            if at is None:
                stored[kind].append(e)
                outcome = "Created"
            elif overwrite:
                stored[kind][at] = e
                outcome = "Overwritten"
            else:
                outcome = "Skipped"
            stats[kind + outcome] = stats.get(kind + outcome, 0) + 1
            if outcome != "Created":
                out[kind + outcome].append(describe(e))

    merge("users", backup.get("users"), lambda u: (u.get("id"), u.get("domain")),
          lambda u: {"name": u.get("id"), "domain": u.get("domain")})
    merge("groups", backup.get("groups"), lambda g: g.get("id"), lambda g: g.get("id"))
    return _json(200, {k: v for k, v in out.items() if v})


def _views(req, parts):
    if req.method == "GET" and len(parts) == 5 and parts[:3] == ["pools", "default", "buckets"] and parts[4] == "ddocs":
        docs = _store.get("views/" + parts[3], {})
        rows = [{"doc": {"meta": {"id": i, "rev": d["rev"]}, "json": d["json"]}, "controllers": {}}
                for i, d in docs.items()]
        return _json(200, {"rows": rows})
    if req.method == "PUT" and len(parts) == 3 and parts[0] == "orvelLe":
        docs = _store.setdefault("views/" + parts[1], {})
        rev = "%d-%08x" % (int(docs.get(parts[2], {"rev": "0-"})["rev"].split("-")[0]) + 1, len(req.body))
        docs[parts[2]] = {"rev": rev, "json": json.loads(req.body or b"{}")}
        return _json(201, {"ok": True, "id": parts[2]})
    return None


SERVICES = {
    "analytics": _analytics,
    "eventing": _eventing,
    "index": _index,
    "query": _query_service,
    "search": _search,
    "views": lambda req, version, parts: _views(req, parts),
}


def handle(req):
    service = nodes.service_of(req.port)
    parts = _parts(req.path)
    with state.LOCK:
        version = nodes.min_version()
        if service is not None:
            return SERVICES[service[0]](req, version, parts)
        if req.port not in state.CLUSTER.ports:
            return None
        if parts == ["settings", "rbac", "backup"]:
            return _users(req, version)
        out = _views(req, parts)
        if out is None and nodes.query_on_management_port():
            out = _query_service(req, version, parts)
        return out


def control(method, path, doc):
    """POST /_sim/services/put {"key", "value"}: what a backup endpoint gives back; GET
    /_sim/services/get/<key>: what a restore endpoint took; POST /_sim/services/settings
    {"storage_mode": ""}: the indexer refuses restores while no storage mode is set."""
    with state.LOCK:
        if method == "POST" and path == "/_sim/services/put":
            _store[doc["key"]] = doc["value"]
        elif method == "POST" and path == "/_sim/services/settings":
            _settings.update(doc)
        elif method == "GET" and path.startswith("/_sim/services/get/"):
            key = path[len("/_sim/services/get/"):]
            return _json(200, _store.get(key))
        else:
            return 404, b""
    return 200, b"{}"


def reset():
    _store.clear()
    _settings["storage_mode"] = "standard"
