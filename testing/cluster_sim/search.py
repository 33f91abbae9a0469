"""The search service: POST "/api/index/<index>/query" and
"/api/bucket/<b>/scope/<s>/index/<index>/query" on each node's search listener ("fts" in the
configurations). Each name is one path segment, percent-decoded; a name the client did not escape
(a "/" in it) makes another path, which is 404.

A body's "query" must have the form of one of the query kinds below (the SDK's table of JSON
forms; compound kinds are checked all the way down) and each "knn" entry a "field" and a "vector" or
"vector_base64"; anything else is 400 "rest_index: Query, err: <what is wrong>", as the service
refuses a query it cannot parse.

Every request is recorded (body as received, headers, the names, "ctl"."timeout", what it got) and
answered from the test's script for its index, else normally: 200 with no hits. The hits stream as
a query reply's rows do (query.py: chunked or with a length, optionally cut in a hit); a reply of
another status has the body {"status": "fail", "error": <its "error">}, or its "body" as given.

Index definitions, kept per scope (the cluster's under "/api/index", a scope's under
"/api/bucket/<b>/scope/<s>/index"), each name one percent-decoded segment:
  GET <prefix>                      200 {"status": "ok", "indexDefs": {"implVersion", "indexDefs": {name: def}}}
  GET <prefix>/<name>               200 {"status": "ok", "indexDef": def}
  PUT <prefix>/<name>               200 {"status": "ok", "uuid"}: kept with a new "uuid"; a definition
                                    without "uuid" over a kept name is 400 "cannot create index: an
                                    index with the same name already exists: <name>"
  DELETE <prefix>/<name>            200 {"status": "ok"}
  POST <prefix>/<name>/analyzeDoc   200 {"status": "ok", "analyzed": [one entry per word of the
                                    document's texts]}
  GET <prefix>/<name>/count         200 {"count": n}
  POST <prefix>/<name>/ingestControl/pause|resume, queryControl/allow|disallow,
       planFreezeControl/freeze|unfreeze   200 {"status": "ok"}, the state kept
An unknown index on any of these is 400 "index not found: <name>". These requests are recorded
too (with "method" and "op"), and a script for their index answers them instead (a 404 or a rate
limit, say). Below 7.0.0 the backup endpoints of services.py keep GET "/api/index" and
PUT "/api/index/<name>".

Control under "/_sim/search/" (see testing/README.md): POST script, GET requests, POST await,
POST set (the "search" cluster capabilities of the configurations), GET indexes (the kept
definitions with their control states), POST count {"bucket", "scope", "index", "count"}.
Guarded by state.LOCK.
"""
import json
import threading
import time
import urllib.parse
import uuid

from . import nodes, query, state

REPLY_KEYS = {"status", "headers", "delay", "disconnect", "hits", "error", "after", "body", "chunked", "chunk_delay",
              "cut_row", "cut_byte"}

_scripts = []  # {"index", "node", "keep", "replies"}
_requests = []  # the record, in arrival order
_changed = threading.Condition(state.LOCK)  # notified whenever the record grows
_indexes = {}  # (bucket, scope) -> {name: {"def", "count", "ingest", "query", "plan"}}

_CONTROLS = {
    ("ingestControl", "pause"): ("ingest", "paused"), ("ingestControl", "resume"): ("ingest", "running"),
    ("queryControl", "allow"): ("query", "allowed"), ("queryControl", "disallow"): ("query", "disallowed"),
    ("planFreezeControl", "freeze"): ("plan", "frozen"), ("planFreezeControl", "unfreeze"): ("plan", "unfrozen"),
}


def streamed(attribute, rows, head, tail):
    """The pieces of a body whose rows (raw JSON texts) come under attribute between the members
    head and tail (dicts): the opening, each row, the close."""
    def members(d):
        return ['"%s":%s' % (k, json.dumps(v, separators=(",", ":"))) for k, v in d.items()]

    pieces = [("{" + ",".join(members(head) + ['"%s":[' % attribute])).encode()]
    pieces += [(("," if i else "") + row).encode() for i, row in enumerate(rows)]
    pieces.append(("]" + "".join("," + m for m in members(tail)) + "}").encode())
    return pieces


def _names(path):
    """(bucket, scope, index) of a search query path (bucket and scope None on the unscoped one),
    else None."""
    parts = path.split("/")[1:]
    if len(parts) == 4 and parts[:2] == ["api", "index"] and parts[3] == "query":
        return None, None, urllib.parse.unquote(parts[2])
    if (len(parts) == 8 and (parts[0], parts[1], parts[3], parts[5], parts[7]) ==
            ("api", "bucket", "scope", "index", "query")):
        return tuple(urllib.parse.unquote(parts[i]) for i in (2, 4, 6))
    return None


def _pieces(reply):
    if "body" in reply:
        return [reply["body"].encode()]
    status = reply.get("status", 200)
    if status != 200:
        return [json.dumps({"status": "fail", "error": reply.get("error", "")}).encode()]
    hits = [json.dumps(h, separators=(",", ":")) for h in reply.get("hits") or []]
    head = {"status": {"total": 1, "failed": 0, "successful": 1}, "request": {}}
    tail = {"total_hits": len(hits), "max_score": 1.0 if hits else 0, "took": 1200, "facets": None}
    tail.update(reply.get("after") or {})
    return streamed("hits", hits, head, tail)


_BOOST_FIELD = {"field", "boost"}
# (keys a kind must have, keys it may have); the first kind that fits wins.
_QUERY_KINDS = [
    ({"match"}, {"match", "analyzer", "prefix_length", "fuzziness", "operator"} | _BOOST_FIELD),
    ({"match_phrase"}, {"match_phrase", "analyzer"} | _BOOST_FIELD),
    ({"regexp"}, {"regexp"} | _BOOST_FIELD),
    ({"query"}, {"query", "boost"}),
    ({"conjuncts"}, {"conjuncts", "boost"}),
    ({"disjuncts"}, {"disjuncts", "boost", "min"}),
    ({"wildcard"}, {"wildcard"} | _BOOST_FIELD),
    ({"ids"}, {"ids"} | _BOOST_FIELD),
    ({"val"}, {"val"} | _BOOST_FIELD),
    ({"term"}, {"term", "prefix_length", "fuzziness"} | _BOOST_FIELD),
    ({"term"}, {"term", "min", "inclusive_min", "max", "inclusive_max"} | _BOOST_FIELD),
    ({"terms"}, {"terms"} | _BOOST_FIELD),
    ({"prefix"}, {"prefix"} | _BOOST_FIELD),
    ({"match_all"}, {"match_all"}),
    ({"match_none"}, {"match_none"}),
    ({"location", "distance"}, {"location", "distance"} | _BOOST_FIELD),
    ({"top_left", "bottom_right"}, {"top_left", "bottom_right"} | _BOOST_FIELD),
    ({"poly_points"}, {"poly_points"} | _BOOST_FIELD),
    (set(), {"must", "should", "must_not", "boost"}),
    (set(), {"min", "inclusive_min", "max", "inclusive_max"} | _BOOST_FIELD),
    (set(), {"start", "inclusive_start", "end", "inclusive_end", "date_time_parser"} | _BOOST_FIELD),
]


def query_problem(q):
    """What is wrong with a query value, or None."""
    if not isinstance(q, dict):
        return "a query is a JSON object"
    keys = set(q)
    if not any(need <= keys <= may for need, may in _QUERY_KINDS):
        return "unknown query type with the keys %s" % sorted(keys)
    children = []
    for key in ("conjuncts", "disjuncts"):
        if key in q:
            if not isinstance(q[key], list):
                return '"%s" is a list of queries' % key
            children += q[key]
    children += [q[key] for key in ("must", "should", "must_not") if key in q]
    for child in children:
        problem = query_problem(child)
        if problem:
            return problem
    return None


def _request_problem(doc):
    if "query" in doc:
        problem = query_problem(doc["query"])
        if problem:
            return problem
    for entry in doc.get("knn") or []:
        if not isinstance(entry, dict) or "field" not in entry or not ({"vector", "vector_base64"} & set(entry)):
            return 'a "knn" entry has a "field" and a "vector" or "vector_base64"'
    return None


def _index_names(path):
    """(bucket, scope, name, rest) of an index definition path (name None on the listing; bucket
    and scope None at cluster level), else None."""
    parts = path.split("/")[1:]
    if parts[:2] == ["api", "index"]:
        bucket, scope, rest = None, None, parts[2:]
    elif len(parts) >= 6 and (parts[0], parts[1], parts[3], parts[5]) == ("api", "bucket", "scope", "index"):
        bucket, scope, rest = urllib.parse.unquote(parts[2]), urllib.parse.unquote(parts[4]), parts[6:]
    else:
        return None
    if not rest:
        return bucket, scope, None, ()
    if rest[0] == "" or len(rest) > 3:
        return None
    return bucket, scope, urllib.parse.unquote(rest[0]), tuple(rest[1:])


def _words(value):
    if isinstance(value, str):
        return value.split()
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, list):
        return [w for v in value for w in _words(v)]
    return []


def _index_op(method, name, rest):
    if name is None:
        return "list" if method == "GET" else None
    ops = {("GET", ()): "get", ("PUT", ()): "upsert", ("DELETE", ()): "drop", ("POST", ("analyzeDoc",)): "analyze",
           ("GET", ("count",)): "count"}
    if (method, rest) in ops:
        return ops[(method, rest)]
    return "control" if method == "POST" and rest in _CONTROLS else None


def _index_reply(op, kept, name, rest, body):
    """The service's answer to one definition request on the scope's kept definitions."""
    if op == "list":
        defs = {n: k["def"] for n, k in kept.items()}
        return query._json(200, {"status": "ok", "indexDefs": {"implVersion": "5.7.0", "indexDefs": defs}})
    if op == "upsert":
        doc = query.json_object(body)
        if doc is None:
            return query._json(400, {"status": "fail", "error": "rest_create_index: the body is not a JSON object"})
        if name in kept and not doc.get("uuid"):
            return query._json(400, {"status": "fail", "error": "cannot create index: an index with the same name "
                                                                "already exists: " + name})
        doc["uuid"] = uuid.uuid4().hex[:16]
        entry = kept.setdefault(name, {"count": 0, "ingest": "running", "query": "allowed", "plan": "unfrozen"})
        entry["def"] = doc
        return query._json(200, {"status": "ok", "uuid": doc["uuid"]})
    if name not in kept:
        return query._json(400, {"status": "fail", "error": "index not found: " + name})
    if op == "get":
        return query._json(200, {"status": "ok", "indexDef": kept[name]["def"]})
    if op == "drop":
        del kept[name]
        return query._json(200, {"status": "ok"})
    if op == "count":
        return query._json(200, {"count": kept[name]["count"]})
    if op == "analyze":
        try:
            doc = json.loads(body or b"null")
        except ValueError:
            return query._json(400, {"status": "fail", "error": "rest_analyze: the body is not JSON"})
        analyzed = [{"term": w.lower(), "position": i + 1} for i, w in enumerate(_words(doc))]
        return query._json(200, {"status": "ok", "analyzed": analyzed})
    key, value = _CONTROLS[rest]
    kept[name][key] = value
    return query._json(200, {"status": "ok"})


def _handle_index(req, node, names):
    bucket, scope, name, rest = names
    op = _index_op(req.method, name, rest)
    if op is None:
        return None
    # Below 7.0.0 the backup endpoints (services.py) keep these two.
    if nodes.min_version() < (7, 0, 0) and bucket is None and op in ("list", "upsert"):
        return None
    entry = {"node": node, "port": req.port, "method": req.method, "path": req.path, "op": op, "bucket": bucket,
             "scope": scope, "index": name, "headers": dict(req.headers), "body": req.body.decode("utf-8", "replace"),
             "status": None, "time": time.time()}
    _requests.append(entry)
    _changed.notify_all()
    reply = query.take_reply(_scripts, lambda s: s["index"] in (None, name) and s["node"] in (None, node))
    if reply is not None:
        entry["status"] = reply.get("status", 200)
        return entry["status"], query._written(reply, _pieces(reply)), dict(reply.get("headers") or {})
    status, body = _index_reply(op, _indexes.setdefault((bucket, scope), {}), name, rest, req.body)
    entry["status"] = status
    return status, body


def handle(req):
    with state.LOCK:
        owner = nodes.service_of(req.port)
        if owner is not None and owner[0] == "search":
            names = _index_names(req.path)
            if names is not None and (names[3] != ("query",)):
                return _handle_index(req, owner[1], names)
    if req.method != "POST":
        return None
    with state.LOCK:
        owner = nodes.service_of(req.port)
        names = _names(req.path)
        if owner is None or owner[0] != "search" or names is None:
            return None
        node = owner[1]
        bucket, scope, index = names
        entry = {"node": node, "port": req.port, "path": req.path, "bucket": bucket, "scope": scope,
                 "index": index, "headers": dict(req.headers), "body": req.body.decode("utf-8", "replace"),
                 "timeout": None, "status": None, "time": time.time()}
        _requests.append(entry)
        doc = query.json_object(req.body)
        if doc is None:
            reply = {"status": 400, "error": "rest_index: Query, err: the request body is not a JSON object"}
        else:
            ctl = doc.get("ctl")
            entry["timeout"] = ctl.get("timeout") if isinstance(ctl, dict) else None
            problem = _request_problem(doc)
            if problem:
                reply = {"status": 400, "error": "rest_index: Query, err: " + problem}
            else:
                reply = query.take_reply(_scripts, lambda s: s["index"] in (None, index) and
                                         s["node"] in (None, node)) or {}
        status = reply.get("status", 200)
        entry["status"] = None if reply.get("disconnect") == "before_reply" else status
        _changed.notify_all()
        pieces = _pieces(reply)
    return status, query._written(reply, pieces), dict(reply.get("headers") or {})


def _capabilities(doc):
    caps = doc.get("capabilities")
    if not isinstance(caps, list) or not all(c in ("vectorSearch", "scopedSearchIndex") for c in caps):
        return query._json(400, {"error": "\"capabilities\" is a list of \"vectorSearch\", \"scopedSearchIndex\""})
    return query.set_capabilities("search", caps, doc.get("notify", True))


def control(method, path, doc):
    op = (method, path[len("/_sim/search/"):])
    if op == ("POST", "set"):
        return _capabilities(doc)
    if op == ("GET", "indexes"):
        with state.LOCK:
            out = [{"bucket": b, "scope": s, "index": n} | k for (b, s), kept in _indexes.items() for n, k in kept.items()]
        return query._json(200, out)
    if op == ("POST", "count"):
        with state.LOCK:
            kept = _indexes.get((doc.get("bucket"), doc.get("scope")), {})
            if doc.get("index") not in kept or not isinstance(doc.get("count"), int):
                return query._json(400, {"error": "no such index, or \"count\" not a number"})
            kept[doc["index"]]["count"] = doc["count"]
        return query._json(200, {})
    if op == ("POST", "await"):
        return query.await_records(_requests, _changed, doc, lambda r: doc.get("index") in (None, r["index"]))
    return scripted_control(op, doc, ("index", "node"), REPLY_KEYS, "hits", (_scripts, _requests))


def scripted_control(op, doc, matched, keys, rows, area):
    """POST script and GET requests of a scripted area: matched, the script members that pick the
    requests; keys, the members a reply may have; rows, the member with a reply's rows; area, its
    (scripts, requests)."""
    scripts, requests = area
    with state.LOCK:
        if op == ("POST", "script"):
            problem = query.check_replies(doc.get("replies"), keys, lambda r: r.get(rows) or [])
            if problem:
                return query._json(400, {"error": problem})
            scripts.append({k: doc.get(k) for k in matched} | {"keep": bool(doc.get("keep")),
                                                                 "replies": list(doc["replies"])})
            return query._json(200, {})
        if op == ("GET", "requests"):
            return query._json(200, requests)
    return query._json(404, {"error": "no such control path"})


def reset():
    """Runs with state.LOCK held."""
    _scripts.clear()
    _requests.clear()
    _indexes.clear()
