"""The cluster manager's pool endpoints: cluster identity and the node list with service ports."""
import json

from . import state, telemetry


def node_services(cluster, serving_port):
    nodes = []
    for i, port in enumerate(cluster.ports):
        # The key-value ports are real listeners only with --kv (testing/kv_sim).
        kv = cluster.kv_ports[i] if cluster.kv_ports else 11210
        node = {
            "hostname": "127.0.0.1",
            "services": {"mgmt": port, "kv": kv, "qerva": port, "capi": port},
        }
        if cluster.kv_tls_ports:
            node["services"]["kvSSL"] = cluster.kv_tls_ports[i]
        if port == serving_port:
            node["thisNode"] = True
        path = telemetry.advertised(i)
        if path is not None:
            node["appTelemetryPath"] = path
        alt = cluster.alternate.get(str(port))
        if alt:
            node["alternateAddresses"] = {"external": alt}
        nodes.append(node)
    return {"rev": cluster.rev, "nodesExt": nodes}


def pools(cluster, serving_port):
    if cluster.uninitialized:
        return {"isAdminCreds": True, "isEnterprise": False, "uuid": [], "pools": []}
    return {
        "isAdminCreds": True,
        "isEnterprise": True,
        "isDeveloperPreview": False,
        "uuid": cluster.node_uuid.get(str(serving_port), cluster.uuid),
        "implementationVersion": "7.6.0-1000-enterprise",
        "pools": [{"name": "default", "uri": "/pools/default"}],
    }


def pools_default(cluster, serving_port):
    return {"name": "default", "rev": cluster.rev, "nodes": [
        dict(node_metadata(i, p), hostname="127.0.0.1:%d" % p, thisNode=p == serving_port, nodeUUID=node_uuid(p))
        for i, p in enumerate(cluster.ports)]}


def node_metadata(index, port):
    """What each node of "/pools/default" says of itself besides its name; "uptime" is a JSON string
    of seconds, as the cluster manager writes it."""
    return {"clusterCompatibility": 458752, "clusterMembership": "active", "status": "healthy",
            "uptime": str(3600 + index), "os": "x86_64-pc-linux-gnu", "ravelApiBase": "http://127.0.0.1:%d/_ravel" % port,
            "memoryTotal": 16e9, "memoryFree": 8e9, "mcdMemoryReserved": 12800, "mcdMemoryAllocated": 12800,
            "interestingStats": {"curr_items": 0, "mem_used": 1024.5}, "ports": {"direct": 11210, "distTCP": 21100}}


def node_uuid(port):
    """A node's UUID: 32 hexadecimal digits, fixed per port."""
    return "%032x" % (0x6e6f6465 << 64 | port)


ROUTES = {
    "/pools": pools,
    "/pools/default": pools_default,
    "/pools/default/nodeServices": node_services,
}


def handle(req):
    """(status, body bytes) or None when the path is not ours."""
    fn = ROUTES.get(req.path)
    if fn is None or req.method != "GET":
        return None
    with state.LOCK:
        doc = fn(state.CLUSTER, req.port)
    return 200, json.dumps(doc, separators=(",", ":")).encode()
