"""Control interface for tests under /_sim/."""
import json

from . import state


def handle(method, path, body, areas):
    c = state.CLUSTER
    # "/_sim/<area>/...": the area module of that name answers (its control(method, path, doc)).
    for area in areas:
        name = area.__name__.rsplit(".", 1)[-1]
        if path.startswith("/_sim/%s/" % name) and hasattr(area, "control"):
            return area.control(method, path, json.loads(body or b"{}"))
    if path == "/_sim/requests" and method == "GET":
        with state.LOCK:
            return 200, json.dumps(c.requests).encode()
    if path == "/_sim/connections":
        return _connections(method, json.loads(body or b"{}"))
    if method != "POST":
        return None
    doc = json.loads(body or b"{}")
    with state.LOCK:
        if path == "/_sim/script":
            c.scripts.append([doc.get("method"), doc["path"], list(doc["replies"])])
        elif path == "/_sim/cluster":
            if "rev" in doc:
                c.rev = c.rev + 1 if doc["rev"] == "bump" else int(doc["rev"])
            for key in ("uuid", "name", "alternate", "node_uuid", "uninitialized"):
                if key in doc:
                    setattr(c, key, doc[key])
            if "auth" in doc:
                c.auth = tuple(doc["auth"]) if doc["auth"] else None
        elif path == "/_sim/reset":
            c.scripts.clear()
            c.requests.clear()
            for area in areas:
                if hasattr(area, "reset"):
                    area.reset()
        else:
            return None
    return 200, b"{}"


def _connections(method, doc):
    """GET: {"<port>": open HTTP connections}. POST {"port": p, "open": n, "timeout": 10}: waits
    until that listener has exactly n open; 200, or 408 after the timeout, with the counts."""
    with state.CONNECTIONS:
        if method == "POST":
            port, want = int(doc["port"]), int(doc.get("open", 0))
            ok = state.CONNECTIONS.wait_for(lambda: state.OPEN_CONNECTIONS.get(port, 0) == want,
                                            float(doc.get("timeout", 10)))
        else:
            ok = True
        counts = {str(k): v for k, v in state.OPEN_CONNECTIONS.items()}
    return (200 if ok else 408), json.dumps(counts).encode()
