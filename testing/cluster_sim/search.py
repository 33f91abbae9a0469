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

Control under "/_sim/search/" (see testing/README.md): POST script, GET requests, POST await,
POST set (the "search" cluster capabilities of the configurations). Guarded by state.LOCK.
"""
import json
import threading
import time
import urllib.parse

from . import nodes, query, state

REPLY_KEYS = {"status", "headers", "delay", "disconnect", "hits", "error", "after", "body", "chunked", "chunk_delay",
              "cut_row", "cut_byte"}

_scripts = []  # {"index", "node", "keep", "replies"}
_requests = []  # the record, in arrival order
_changed = threading.Condition(state.LOCK)  # notified whenever the record grows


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


def handle(req):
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
