"""Node versions and service ports, added to the pool replies of pools.py.

Each node reports a version in "/pools/default" (settable per node, for the version gates of the
clients), and offers the search, index, eventing, analytics and views ("capi") services, each on a
listener of its own, so that a test can tell from the port which service a request reached. The
query service stays on the management port, as pools.py publishes it, unless "own_query_port"
gives it a listener too. Listed in server.AREAS before pools, whose replies it extends. The
key-value side's configurations take their "nodesExt" from `node_services`, so both sides name
the same listeners.
"""
import json
import threading

from . import pools, state

DEFAULT_VERSION = "7.6.0-1000-enterprise"

# nodeServices member -> the service name that services.py serves on that port.
SERVICE_PORTS = {
    "qerva": "query",
    "fts": "search",
    "indexHttp": "index",
    "eventingAdminPort": "eventing",
    "wrenq": "analytics",
    "capi": "views",
}

_versions = []  # per node; empty: DEFAULT_VERSION on every node
_without = set()  # nodeServices members left out (a cluster without that service)
_own_query_port = [False]

_listeners_lock = threading.Lock()
_listeners = {}  # (node index, member) -> port
_port_service = {}  # port -> (service name, node index)


def parse_version(text):
    """(major, minor, patch) of "7.6.2-3721-enterprise"; missing parts are 0."""
    parts = text.split("-", 1)[0].split(".")
    nums = []
    for p in parts[:3]:
        try:
            nums.append(int(p))
        except ValueError:
            nums.append(0)
    return tuple(nums + [0] * (3 - len(nums)))


def node_versions(count):
    """The version text of each of count nodes. Caller holds state.LOCK."""
    if not _versions:
        return [DEFAULT_VERSION] * count
    if len(_versions) == 1:
        return _versions * count
    return [_versions[i] if i < len(_versions) else _versions[-1] for i in range(count)]


def min_version():
    """The lowest node version as a tuple. Caller holds state.LOCK."""
    return min(parse_version(v) for v in node_versions(len(state.CLUSTER.ports)))


def query_on_management_port():
    return not _own_query_port[0]


def service_of(port):
    """(service name, node index) of a service listener's port, else None."""
    with _listeners_lock:
        return _port_service.get(port)


def _service_port(node, member):
    from . import server  # server imports this module; by the first request it is loaded

    with _listeners_lock:
        port = _listeners.get((node, member))
        if port is None:
            srv = server.Server(("127.0.0.1", 0), server.Handler)
            port = srv.server_address[1]
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            _listeners[(node, member)] = port
            _port_service[port] = (SERVICE_PORTS[member], node)
        return port


def handle(req):
    if req.method != "GET" or req.path not in ("/pools/default", "/pools/default/nodeServices"):
        return None
    with state.LOCK:
        cluster = state.CLUSTER
        if req.path == "/pools/default":
            doc = pools.pools_default(cluster, req.port)
            for node, version in zip(doc["nodes"], node_versions(len(cluster.ports))):
                node["version"] = version
            return 200, json.dumps(doc, separators=(",", ":")).encode()
    return 200, json.dumps(node_services(req.port), separators=(",", ":")).encode()


def node_services(serving_port):
    """The "/pools/default/nodeServices" document as the node of serving_port gives it, starting
    service listeners on first use. Takes state.LOCK itself; the caller must not hold it."""
    with state.LOCK:
        doc = pools.node_services(state.CLUSTER, serving_port)
        without = set(_without)
        own_query = _own_query_port[0]
    for i, node in enumerate(doc["nodesExt"]):
        for member in SERVICE_PORTS:
            if member in without:
                node["services"].pop(member, None)
            elif member != "qerva" or own_query:
                node["services"][member] = _service_port(i, member)
    return doc


def control(method, path, doc):
    """POST /_sim/nodes/set {"versions": [...], "without": ["indexHttp", ...], "own_query_port":
    true}: one version per node (a single one for all); the services that no node offers; the
    query service on a listener of its own."""
    if method != "POST" or path != "/_sim/nodes/set":
        return 404, b""
    with state.LOCK:
        if "versions" in doc:
            _versions[:] = list(doc["versions"] or [])
        if "without" in doc:
            _without.clear()
            _without.update(doc["without"] or [])
        if "own_query_port" in doc:
            _own_query_port[0] = bool(doc["own_query_port"])
    return 200, b"{}"


def reset():
    _versions.clear()
    _without.clear()
    _own_query_port[0] = False
