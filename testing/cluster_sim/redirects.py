"""Scripted redirect chains, for the clients' redirect rules.

A chain registered under a path answers a request for that path with a redirect (status 302 or
the chain's "status") whose "Location" is an absolute URL on one of the simulator's ports; the
redirected request gets the next redirect, and so on for "hops" redirects in all. Hop k (0 for
the request of the path itself) points to port ports[k % len(ports)] (default: the port it came
to), at "<path>/hop/<k+1>", and the last one to "target" (default "<path>/done", which answers
200 {"hops": n}; any other target is answered as the simulator answers that path). Requests pass
the credential check first, like any other, so a hop that loses its "Authorization" header to a
cluster with "auth" set gets 401; the record ("/_sim/requests") shows each hop's headers.

Control: POST /_sim/redirects/set {"path": "/r", "hops": 9, "ports": [p, ...], "status": 302,
"target": "/whoami"}; POST /_sim/redirects/clear. Guarded by state.LOCK.
"""
import json

from . import state

_chains = {}  # start path -> {"hops", "ports", "status", "target"}


def _hop(path):
    """(start path, chain, hop number) of a request path that belongs to a chain, else None."""
    for start, chain in _chains.items():
        if path == start:
            return start, chain, 0
        prefix = start + "/hop/"
        if path.startswith(prefix) and path[len(prefix):].isdigit():
            k = int(path[len(prefix):])
            if 0 < k < chain["hops"]:
                return start, chain, k
        if path == start + "/done":
            return start, chain, chain["hops"]
    return None


def handle(req):
    with state.LOCK:
        found = _hop(req.path)
        if found is None:
            return None
        start, chain, k = found
        if k >= chain["hops"]:
            return 200, json.dumps({"hops": chain["hops"]}).encode()
        ports = chain["ports"] or [req.port]
        if k + 1 == chain["hops"]:
            where = chain["target"] or start + "/done"
        else:
            where = "%s/hop/%d" % (start, k + 1)
        location = "http://127.0.0.1:%d%s" % (ports[k % len(ports)], where)
        return chain["status"], b"", {"Location": location, "Content-Type": "text/plain"}


def control(method, path, doc):
    if method != "POST":
        return None
    op = path[len("/_sim/redirects/"):]
    with state.LOCK:
        if op == "set":
            hops = doc.get("hops", 1)
            status = doc.get("status", 302)
            ports = doc.get("ports") or []
            if not isinstance(doc.get("path"), str) or not doc["path"].startswith("/"):
                return 400, b'{"error":"\\"path\\" is a path starting with /"}'
            if not isinstance(hops, int) or hops < 1 or status not in (301, 302, 303, 307, 308):
                return 400, b'{"error":"\\"hops\\" is 1 or more, \\"status\\" one of 301, 302, 303, 307, 308"}'
            if not all(isinstance(p, int) for p in ports):
                return 400, b'{"error":"\\"ports\\" is a list of port numbers"}'
            _chains[doc["path"]] = {"hops": hops, "ports": list(ports), "status": status,
                                    "target": doc.get("target")}
        elif op == "clear":
            _chains.clear()
        else:
            return None
    return 200, b"{}"


def reset():
    """Runs with state.LOCK held."""
    _chains.clear()
