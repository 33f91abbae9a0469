"""What a node tells about the cluster: the error map, bucket selection and the cluster
configuration, built from the state that the REST side serves, so both sides tell one story.

A bucket configuration has the bucket's name, uuid, "nodeLocator" "vbucket", its vBucket map over
a server list of every node's key-value address, the legacy "nodes" list and "nodesExt" as
"/pools/default/nodeServices" gives it. A memcached bucket ("bucketType" "memcached") has
"nodeLocator" "ketama" and no vBucket map, and GET_CLUSTER_CONFIG on a connection that selected it
answers "key not found", as such a bucket does. A bucket "missing" on a node (buckets.py) is
"key not found" to SELECT_BUCKET there, and to GET_CLUSTER_CONFIG on a connection that selected
it before. The serving node's host is "$HOST" (the client puts the
address it connected to in its place); the other nodes' is "127.0.0.1". Without a selected bucket
the cluster-level configuration has no "name", "uuid", "nodeLocator" or vBucket map.

Only the cluster's members (clustermap.py) are named, in "nodesExt", "nodes" and "serverList"
alike, and the vBucket map is given in their server indexes; "revEpoch" is there once the epoch is
not 0. A GET_CLUSTER_CONFIG with 16 extras (the epoch and revision the client knows, big-endian
signed) is answered with an empty value when the configuration is not newer than that; other
extras lengths get 0x04.

Settings: "no_config" (GET_CLUSTER_CONFIG answers "key not found"), "errmap" (the whole error-map
document), "errmap_revision" (its "revision"), "bucket_capabilities", "cluster_capabilities",
"serverGroup" (this node's server group, given as its "nodesExt" entry's "serverGroup" by every
node; none while empty).
"""
import json
import struct

from cluster_sim import buckets, nodes, state

from . import clustermap, dispatch, framing, sasl, settings

# Names and descriptions follow the status texts; only the retry attributes mean anything to a
# client.
DEFAULT_ERRMAP = {
    "version": 2,
    "revision": 1,
    "errors": {
        "0": {"name": "SUCCESS", "desc": "success", "attrs": []},
        "1": {"name": "KEY_NOT_FOUND", "desc": "key not found", "attrs": []},
        "7": {"name": "NOT_MY_VBUCKET", "desc": "operation sent to incorrect server", "attrs": []},
        "9": {"name": "LOCKED", "desc": "document was locked", "attrs": ["retry-later"]},
        "1f": {"name": "AUTH_STALE", "desc": "authentication context is stale, try re-authenticating", "attrs": []},
        "20": {"name": "AUTH_ERROR", "desc": "authentication error", "attrs": []},
        "24": {"name": "ACCESS_ERROR", "desc": "no access", "attrs": []},
        "85": {"name": "BUSY", "desc": "server is busy, try again later", "attrs": ["retry-later"]},
        "86": {"name": "TMPFAIL", "desc": "temporary failure occurred, try again later", "attrs": ["retry-now"],
               "retry": {"strategy": "exponential", "interval": 1, "after": 1, "max-duration": 500, "ceil": 100}},
    },
}

DEFAULT_BUCKET_CAPABILITIES = [
    "collections", "durableWrite", "tombstonedUserXAttrs", "subdoc.ReplaceBodyWithXattr", "rangeScan",
    "subdoc.ReplicaRead", "nonDedupedHistory", "subdoc.ReviveDocument", "subdoc.BinaryXattr",
    "subdoc.AccessDeleted",
]

SETTINGS = settings.PerNode({
    "no_config": False,
    "errmap": DEFAULT_ERRMAP,
    "errmap_revision": None,
    "bucket_capabilities": DEFAULT_BUCKET_CAPABILITIES,
    "cluster_capabilities": {"qerva": ["enhancedPreparedStatements"]},
    "serverGroup": "",
}, lambda doc: None if isinstance(doc.get("serverGroup", ""), str) else "\"serverGroup\" is a text")

HOST = "$HOST"
OTHER_HOST = "127.0.0.1"


def json_datatype(conn):
    return framing.DATATYPE_JSON if framing.FEATURE["JSON"] in conn.features else 0


def encode(doc):
    return json.dumps(doc).encode()


def _versioned(doc):
    """doc with "rev" and, once the epoch is not 0, "revEpoch" as they are now. Caller holds
    state.LOCK."""
    epoch, doc["rev"] = clustermap.version()
    if epoch:
        doc["revEpoch"] = epoch
    return doc


def cluster_config(node):
    """The cluster-level configuration as node `node` gives it."""
    with state.LOCK:
        mgmt_port = state.CLUSTER.ports[node]
    services = nodes.node_services(mgmt_port)
    for i, entry in enumerate(services["nodesExt"]):
        entry["hostname"] = HOST if i == node else OTHER_HOST
    with state.LOCK:
        c = state.CLUSTER
        for i, entry in enumerate(services["nodesExt"]):
            if i < len(SETTINGS.nodes) and SETTINGS.get(i, "serverGroup"):
                entry["serverGroup"] = SETTINGS.get(i, "serverGroup")
        return _versioned({
            "nodesExt": [services["nodesExt"][i] for i in clustermap.members()],
            "clusterCapabilitiesVer": [1, 0],
            "clusterCapabilities": SETTINGS.get(node, "cluster_capabilities"),
            "clusterUUID": c.uuid,
            "clusterName": c.name,
        })


def bucket_config(node, name):
    """The configuration of bucket `name` as node `node` gives it, or None for an unknown bucket."""
    cluster = cluster_config(node)
    with state.LOCK:
        view = buckets.bucket_view(name)
        if view is None:
            return None
        c = state.CLUSTER
        hosts = [HOST if i == node else OTHER_HOST for i in range(len(c.ports))]
        versions = nodes.node_versions(len(c.ports))
        member = clustermap.members()
        caps = SETTINGS.get(node, "bucket_capabilities")
        statuses = [n["status"] for n in view["nodes"]]
        query = "?bucket_uuid=" + view["uuid"]
        # The views base names the views listener, as "nodesExt" does ("capi").
        capi = {i: entry["services"].get("capi", c.ports[i]) for i, entry in zip(member, cluster["nodesExt"])}
        legacy = [{
            "ravelApiBase": "http://%s:%d/%s%%2B%s" % (h, capi[i], name, view["uuid"]),
            "hostname": "%s:%d" % (h, mgmt),
            "ports": {"direct": kv},
            "clusterMembership": "active",
            "status": status,
            "thisNode": i == node,
            "version": version,
        } for i, (h, mgmt, kv, status, version) in enumerate(zip(hosts, c.ports, c.kv_ports, statuses, versions))
            if i in member]
        memcached = buckets.is_memcached(name)
        doc = {
            "rev": cluster["rev"],
            "name": name,
            "uuid": view["uuid"],
            "nodeLocator": "ketama" if memcached else "vbucket",
            "uri": "/pools/default/buckets/%s%s" % (name, query),
            "streamingUri": "/pools/default/bucketsStreaming/%s%s" % (name, query),
            "bucketCapabilitiesVer": "",
            "bucketCapabilities": caps,
            "ddocs": {"uri": "/pools/default/buckets/%s/ddocs" % name},
            "nodes": legacy,
            "nodesExt": cluster["nodesExt"],
            "vBucketServerMap": {
                "hashAlgorithm": "CRC",
                "numReplicas": view["vBucketServerMap"]["numReplicas"],
                "serverList": ["%s:%d" % (hosts[i], c.kv_ports[i]) for i in member],
                "vBucketMap": clustermap.server_map(view["vBucketServerMap"]["vBucketMap"]),
            },
        }
        if memcached:
            del doc["vBucketServerMap"]
    doc.update({key: cluster[key] for key in ("revEpoch", "clusterCapabilitiesVer", "clusterCapabilities",
                                              "clusterUUID", "clusterName") if key in cluster})
    return doc


def config_for(conn):
    """The configuration this connection would be given: its bucket's, else the cluster's."""
    if conn.bucket is None:
        return cluster_config(conn.node)
    return bucket_config(conn.node, conn.bucket)


@dispatch.handles(framing.OP["GET_CLUSTER_CONFIG"])
def get_cluster_config(conn, packet):
    with settings.LOCK:
        refuse = SETTINGS.get(conn.node, "no_config")
    try:
        known = clustermap.known_version(packet.extras)
    except ValueError:
        return dispatch.Reply(framing.INVALID_ARGS)
    if conn.bucket is not None:
        with state.LOCK:
            # A memcached bucket has no configuration over this protocol; a bucket not (yet) on
            # this node has none either.
            refuse = refuse or buckets.is_memcached(conn.bucket) or buckets.missing_on(conn.bucket, conn.node)
    doc = None if refuse else config_for(conn)
    if doc is None:
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    if known is not None and (doc.get("revEpoch", 0), doc["rev"]) <= known:
        return dispatch.Reply()  # nothing newer than what the client has
    return dispatch.Reply(value=encode(doc), datatype=json_datatype(conn))


@dispatch.handles(framing.OP["SELECT_BUCKET"])
def select_bucket(conn, packet):
    if sasl.auth_required(conn.node) and conn.user is None:
        return dispatch.Reply(framing.ACCESS_ERROR)
    name = packet.key.decode("utf-8", "replace")
    with state.LOCK:
        known = buckets.bucket_view(name) is not None and not buckets.missing_on(name, conn.node)
    if not known:
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    conn.bucket = name
    return dispatch.Reply()


@dispatch.handles(framing.OP["GET_ERROR_MAP"])
def get_error_map(conn, packet):
    if len(packet.value) != 2 or struct.unpack(">H", packet.value)[0] < 1:
        return dispatch.Reply(framing.INVALID_ARGS)
    with settings.LOCK:
        doc = dict(SETTINGS.get(conn.node, "errmap"))
        revision = SETTINGS.get(conn.node, "errmap_revision")
    if revision is not None:
        doc["revision"] = revision
    return dispatch.Reply(value=json.dumps(doc).encode(), datatype=json_datatype(conn))
