"""The services' health paths, for readiness checks: "/whoami" on each management port,
"/admin/ping" on the query (the management port while query has no listener of its own) and
analytics listeners, "/api/ping" on the search listener, and GET "/<bucket>/" (the bucket
path-escaped as one segment) on the views listener.

Each answers 200 with a small JSON body unless a test scripted that node's service otherwise (a
status, a body, a delay); the views path answers 404 for a bucket the cluster does not have.
Requests pass the credential check first, like any other (401 without the cluster's "auth").

Control: POST /_sim/health/set {"node": 0, "service": "query", "status": 503, "body": "text",
"delay": 0.2} (node and service optional: every node, every service; "status" null: back to the
normal answer); GET /_sim/health/hits: {"<service>": [count per node]}. Guarded by state.LOCK.
"""
import json
import time
import urllib.parse

from . import buckets, nodes, state

SERVICES = ("mgmt", "query", "analytics", "search", "views")

_scripts = {}  # (node, service) -> {"status", "body", "delay"}
_hits = {}  # (node, service) -> requests answered


def _target(req):
    """(node, service, bucket or None) of a health request, else None. Caller holds state.LOCK."""
    if req.method not in ("GET", "HEAD"):
        return None
    ports = state.CLUSTER.ports
    if req.port in ports:
        node = ports.index(req.port)
        if req.path == "/whoami":
            return node, "mgmt", None
        if req.path == "/admin/ping" and nodes.query_on_management_port():
            return node, "query", None
        return None
    owner = nodes.service_of(req.port)
    if owner is None:
        return None
    service, node = owner
    if (service, req.path) in (("query", "/admin/ping"), ("analytics", "/admin/ping"), ("search", "/api/ping")):
        return node, service, None
    raw = req.path[1:-1]
    if service == "views" and len(req.path) > 2 and req.path.endswith("/") and "/" not in raw:
        return node, service, urllib.parse.unquote(raw)
    return None


def _normal(service, bucket):
    """The normal answer. Caller holds state.LOCK."""
    if service == "mgmt":
        user = state.CLUSTER.auth[0] if state.CLUSTER.auth else "admin"
        return 200, {"id": user, "name": "", "domain": "admin", "roles": [{"role": "admin"}]}
    if service == "views":
        if buckets.bucket_view(bucket) is None:
            return 404, {"error": "not_found", "reason": "missing"}
        return 200, {"db_name": bucket}
    return 200, {}


def handle(req):
    with state.LOCK:
        target = _target(req)
        if target is None:
            return None
        node, service, bucket = target
        _hits[(node, service)] = _hits.get((node, service), 0) + 1
        script = _scripts.get((node, service))
        status, doc = _normal(service, bucket)
    body = json.dumps(doc).encode()
    if script is not None:
        if script.get("delay"):
            time.sleep(float(script["delay"]))  # the scripted delay itself
        status = script.get("status", status)
        if "body" in script:
            body = script["body"].encode()
    return status, body


def control(method, path, doc):
    op = path[len("/_sim/health/"):]
    with state.LOCK:
        if method == "GET" and op == "hits":
            out = {s: [_hits.get((n, s), 0) for n in range(len(state.CLUSTER.ports))] for s in SERVICES}
            return 200, json.dumps(out).encode()
        if method != "POST" or op != "set":
            return None
        count = len(state.CLUSTER.ports)
        node, service = doc.get("node"), doc.get("service")
        if node is not None and (not isinstance(node, int) or not 0 <= node < count):
            return 400, json.dumps({"error": "\"node\" is a node index below %d" % count}).encode()
        if service is not None and service not in SERVICES:
            return 400, json.dumps({"error": "\"service\" is one of %s" % ", ".join(SERVICES)}).encode()
        script = {k: doc[k] for k in ("status", "body", "delay") if k in doc}
        for n in ([node] if node is not None else range(count)):
            for s in ([service] if service is not None else SERVICES):
                if script.get("status", 0) is None:
                    _scripts.pop((n, s), None)
                else:
                    _scripts[(n, s)] = script
    return 200, b"{}"


def reset():
    """Runs with state.LOCK held."""
    _scripts.clear()
    _hits.clear()
