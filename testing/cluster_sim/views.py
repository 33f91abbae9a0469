"""The views service: GET "/<bucket>/_design/<ddoc>/<type>/<view>?<options>" on each node's
views listener ("capi" in the configurations). The bucket is one path segment, percent-decoded; the
design document is what stands between "_design" and the last two segments, as sent.

Every request is recorded (the names, the request target and query string as received, the
options as pairs, headers, what it got) and answered from the test's script for its view, else
normally: 200 with no rows, or 404 for a bucket the cluster does not have. The rows stream as a
query reply's rows do (query.py); a reply of another status has its "errors" as the body (a list
or an object, as given), else {"error", "reason"}.

Design documents: GET, PUT and DELETE of "/<bucket>/_design/<name>" on the same listener (bucket
and name each one percent-decoded segment), kept where the management port's
"/pools/default/buckets/<bucket>/ddocs" listing reads them (services.py), under the id
"_design/<name>". A PUT answers 201, a missing document 404 {"error": "not_found", ...}. Each
request is recorded apart from the view queries.

Control under "/_sim/views/" (see testing/README.md): POST script, GET requests, POST await, POST
ddoc (a listing row stored as given), GET ddoc_requests. Guarded by state.LOCK.
"""
import json
import threading
import time
import urllib.parse

from . import buckets, nodes, query, search, state

REPLY_KEYS = {"status", "headers", "delay", "disconnect", "rows", "total_rows", "errors", "error", "reason", "after",
              "body", "chunked", "chunk_delay", "cut_row", "cut_byte"}

_scripts = []  # {"bucket", "ddoc", "view", "node", "keep", "replies"}
_requests = []  # the record, in arrival order
_changed = threading.Condition(state.LOCK)  # notified whenever the record grows
_ddoc_requests = []  # {"method", "path", "bucket", "name", "body", "status"}, in arrival order


def _names(path):
    """(bucket, design document, view type, view) of a view path, else None."""
    parts = path.split("/")[1:]
    if len(parts) < 5 or parts[1] != "_design" or not all(parts[2:]):
        return None
    return urllib.parse.unquote(parts[0]), "/".join(parts[2:-2]), parts[-2], parts[-1]


def _pieces(reply):
    if "body" in reply:
        return [reply["body"].encode()]
    if reply.get("status", 200) != 200:
        errors = reply.get("errors", {"error": reply.get("error", "not_found"),
                                      "reason": reply.get("reason", "missing")})
        return [json.dumps(errors).encode()]
    rows = [json.dumps(r, separators=(",", ":")) for r in reply.get("rows") or []]
    tail = {"errors": reply["errors"]} if "errors" in reply else {}
    tail.update(reply.get("after") or {})
    return search.streamed("rows", rows, {"total_rows": reply.get("total_rows", len(rows))}, tail)


def _ddoc_names(path):
    """(bucket, design document name) of a design-document path, else None."""
    parts = path.split("/")[1:]
    if len(parts) != 3 or parts[1] != "_design" or not parts[0]:
        return None
    return urllib.parse.unquote(parts[0]), urllib.parse.unquote(parts[2])


def _design_docs(bucket):
    from . import services  # its store holds what the listing reads
    return services._store.setdefault("views/" + bucket, {})


def _ddoc_reply(req, bucket, name):
    docs = _design_docs(bucket)
    doc_id = "_design/" + name
    if req.method == "GET":
        if doc_id not in docs:
            return 404, {"error": "not_found", "reason": "missing"}
        return 200, docs[doc_id]["json"]
    if req.method == "PUT":
        try:
            body = json.loads(req.body or b"null")
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return 400, {"error": "bad_request", "reason": "invalid UTF-8 JSON"}
        rev = int(docs.get(doc_id, {"rev": "0-"})["rev"].split("-")[0]) + 1
        docs[doc_id] = {"rev": "%d-%08x" % (rev, len(req.body)), "json": body}
        return 201, {"ok": True, "id": doc_id}
    if req.method == "DELETE":
        if docs.pop(doc_id, None) is None:
            return 404, {"error": "not_found", "reason": "deleted"}
        return 200, {"ok": True, "id": doc_id}
    return 405, {"error": "method_not_allowed", "reason": "Only DELETE,GET,HEAD,PUT allowed"}


def _handle_ddoc(req, names):
    bucket, name = names
    if buckets.bucket_view(bucket) is None:
        status, doc = 404, {"error": "not_found", "reason": "no_db_file"}
    else:
        status, doc = _ddoc_reply(req, bucket, name)
    _ddoc_requests.append({"method": req.method, "path": req.path, "bucket": bucket, "name": name,
                           "body": req.body.decode("latin-1"), "status": status})
    return status, json.dumps(doc, separators=(",", ":")).encode()


def handle(req):
    with state.LOCK:
        owner = nodes.service_of(req.port)
        if owner is not None and owner[0] == "views" and _ddoc_names(req.path) is not None:
            return _handle_ddoc(req, _ddoc_names(req.path))
    if req.method != "GET":
        return None
    with state.LOCK:
        owner = nodes.service_of(req.port)
        names = _names(req.path)
        if owner is None or owner[0] != "views" or names is None:
            return None
        node = owner[1]
        bucket, ddoc, kind, view = names
        entry = {"node": node, "port": req.port, "path": req.path, "bucket": bucket, "ddoc": ddoc, "type": kind,
                 "view": view, "target": req.target, "query": req.query,
                 "options": urllib.parse.parse_qsl(req.query, keep_blank_values=True),
                 "headers": dict(req.headers), "status": None, "time": time.time()}
        _requests.append(entry)
        reply = query.take_reply(_scripts, lambda s: s["bucket"] in (None, bucket) and s["ddoc"] in (None, ddoc) and
                                 s["view"] in (None, view) and s["node"] in (None, node))
        if reply is None:
            reply = {} if buckets.bucket_view(bucket) is not None else {"status": 404}
        status = reply.get("status", 200)
        entry["status"] = None if reply.get("disconnect") == "before_reply" else status
        _changed.notify_all()
        pieces = _pieces(reply)
    return status, query._written(reply, pieces), dict(reply.get("headers") or {})


def control(method, path, doc):
    op = (method, path[len("/_sim/views/"):])
    if op == ("POST", "ddoc"):
        with state.LOCK:
            _design_docs(doc["bucket"])[doc["id"]] = {"rev": "1-00000000", "json": doc.get("json", {})}
        return 200, b"{}"
    if op == ("GET", "ddoc_requests"):
        with state.LOCK:
            return 200, json.dumps(_ddoc_requests).encode()
    if op == ("POST", "await"):
        return query.await_records(_requests, _changed, doc, lambda r: doc.get("view") in (None, r["view"]))
    return search.scripted_control(op, doc, ("bucket", "ddoc", "view", "node"), REPLY_KEYS, "rows",
                                   (_scripts, _requests))


def reset():
    """Runs with state.LOCK held."""
    _scripts.clear()
    _requests.clear()
    _ddoc_requests.clear()
