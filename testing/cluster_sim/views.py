"""The views service: GET "/<bucket>/_design/<ddoc>/<type>/<view>?<options>" on each node's
views listener ("capi" in the configurations). The bucket is one path segment, percent-decoded; the
design document is what stands between "_design" and the last two segments, as sent.

Every request is recorded (the names, the request target and query string as received, the
options as pairs, headers, what it got) and answered from the test's script for its view, else
normally: 200 with no rows, or 404 for a bucket the cluster does not have. The rows stream as a
query reply's rows do (query.py); a reply of another status has its "errors" as the body (a list
or an object, as given), else {"error", "reason"}.

Control under "/_sim/views/" (see testing/README.md): POST script, GET requests, POST await.
Guarded by state.LOCK.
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


def handle(req):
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
    if op == ("POST", "await"):
        return query.await_records(_requests, _changed, doc, lambda r: doc.get("view") in (None, r["view"]))
    return search.scripted_control(op, doc, ("bucket", "ddoc", "view", "node"), REPLY_KEYS, "rows",
                                   (_scripts, _requests))


def reset():
    """Runs with state.LOCK held."""
    _scripts.clear()
    _requests.clear()
