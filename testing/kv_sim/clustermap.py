"""The cluster map as the key-value side tells it: which nodes are members of the cluster, the
configuration's epoch, who owns a vBucket, and the changes a test makes through "/_sim/kv/map".

Nodes keep their index for as long as the simulator runs; a node's server index (its position in
"serverList", and the number the vBucket map uses) is its position among the members, which are
kept in node order. A node taken out of the cluster keeps listening and answering, but no
configuration names it any more. vBucket maps are kept in node indexes by cluster_sim (so its REST
view is unchanged); a configuration translates them into server indexes, -1 for a node that is no
member.

Ownership is checked only when a node's "not_my_vbucket" setting asks for it, so that every node
serves every vBucket by default (as it did before there was a map): "config" answers a keyed
request for a vBucket whose active copy is on another node with 0x07 and the configuration as
that connection would get it, "empty" with 0x07 and no value, "off" (default) serves it.
GET_REPLICA (0x83) belongs to the nodes of the replica copies instead.

All state here is guarded by state.LOCK (settings.LOCK).
"""
import struct

from cluster_sim import buckets, state

from . import dispatch, framing, settings

NMVB_MODES = ("off", "config", "empty")
GET_REPLICA, SUBDOC_LOOKUP = 0x83, 0xd0
# Requests that name a document's vBucket: those whose key may carry a collection id, without
# the change-stream events (which the server sends, not the client).
KEYED_OPS = framing.COLLECTION_OPS - {0x57, 0x58, 0x59}
NOTIFY_BRIEF = 0x01


def _check(doc):
    mode = doc.get("not_my_vbucket", "off")
    if mode not in NMVB_MODES:
        return "\"not_my_vbucket\" is one of %s" % ", ".join('"%s"' % m for m in NMVB_MODES)
    return None


SETTINGS = settings.PerNode({"not_my_vbucket": "off"}, _check)

_members = [None]  # list of node indexes in node order; None: every node
_epoch = [0]


def members():
    """The member nodes' indexes, in node order. Caller holds state.LOCK."""
    if _members[0] is None:
        return list(range(len(state.CLUSTER.ports)))
    return list(_members[0])


def epoch():
    """Caller holds state.LOCK."""
    return _epoch[0]


def version():
    """(epoch, revision) of the configurations now. Caller holds state.LOCK."""
    return _epoch[0], state.CLUSTER.rev


def server_map(vbmap):
    """A vBucket map in node indexes as the configuration gives it, in server indexes. Caller holds
    state.LOCK."""
    index = {n: i for i, n in enumerate(members())}
    return [[index.get(n, -1) for n in chain] for chain in vbmap]


def _owners(packet, vbmap):
    if packet.vbucket >= len(vbmap):
        return ()
    chain = vbmap[packet.vbucket]
    # A multi-path lookup with the replica-read document flag (0x20) reads a replica's copy.
    replica_read = packet.opcode == SUBDOC_LOOKUP and packet.extras[:1] and packet.extras[0] & 0x20
    return chain[1:] if packet.opcode == GET_REPLICA or replica_read else chain[:1]


def not_my_vbucket(conn, packet):
    """The 0x07 Reply for a keyed request this node does not own, else None."""
    if packet.opcode not in KEYED_OPS or conn.bucket is None:
        return None
    with state.LOCK:
        mode = SETTINGS.get(conn.node, "not_my_vbucket")
        if mode == "off":
            return None
        view = buckets.bucket_view(conn.bucket)
        if view is None:
            return None  # the handler answers for a bucket that went away
        owned = conn.node in members() and conn.node in _owners(packet, view["vBucketServerMap"]["vBucketMap"])
    if owned:
        return None
    if mode == "empty":
        return dispatch.Reply(framing.NOT_MY_VBUCKET)
    from . import config  # config builds on this module
    doc = config.config_for(conn)
    value = b"" if doc is None else config.encode(doc)
    return dispatch.Reply(framing.NOT_MY_VBUCKET, value, datatype=config.json_datatype(conn) if value else 0)


dispatch.GUARDS.append(not_my_vbucket)


def _number_or_bump(doc, key, current):
    v = doc[key]
    if v == "bump":
        return current + 1
    if isinstance(v, bool) or not isinstance(v, int):
        raise ValueError("\"%s\" is a number or \"bump\"" % key)
    return v


def _node_index(doc, key, count):
    v = doc[key]
    if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v < count:
        raise ValueError("\"%s\" is a node index below %d" % (key, count))
    return v


def _moves(doc, vbmaps, now):
    """[(bucket, vBucket, chain)] of doc["move"], checked against the members `now`."""
    out = []
    for move in doc.get("move", []):
        if not isinstance(move, dict) or set(move) - {"bucket", "vbuckets", "to"}:
            raise ValueError("a move is {\"bucket\", \"vbuckets\", \"to\"}")
        name = move.get("bucket")
        if name is None:
            if len(vbmaps) != 1:
                raise ValueError("a move names its \"bucket\" unless there is exactly one")
            (name,) = vbmaps
        if name not in vbmaps:
            raise ValueError("no bucket %r" % name)
        to = move.get("to")
        if not isinstance(to, list) or not to or any(n != -1 and n not in now for n in to):
            raise ValueError("\"to\" is a non-empty list of member node indexes or -1, the active copy first")
        vbs = move.get("vbuckets")
        if not isinstance(vbs, list) or any(not isinstance(v, int) or not 0 <= v < len(vbmaps[name]) for v in vbs):
            raise ValueError("\"vbuckets\" is a list of vBucket ids of bucket %r" % name)
        out += [(name, v, list(to)) for v in vbs]
    return out


def change(doc):
    """Applies a "/_sim/kv/map" control: "remove" (a node leaves: each vBucket loses its copy there,
    the next copy becoming the active one, -1 filling up), "add" (a node joins, owning nothing),
    "move" [{"bucket", "vbuckets", "to"}], then "rev" and "epoch" (a number or "bump"; the
    revision goes up by one unless "rev" is given). Checks everything before changing anything;
    ValueError for a control it cannot carry out. Returns the new state as `describe` gives it."""
    unknown = set(doc) - {"remove", "add", "move", "rev", "epoch", "notify"}
    if unknown:
        raise ValueError("unknown map members: %s" % ", ".join(sorted(unknown)))
    with state.LOCK:
        count = len(state.CLUSTER.ports)
        now = members()
        vbmaps = {name: [list(c) for c in view["vBucketServerMap"]["vBucketMap"]]
                  for name, view in buckets.bucket_views().items()}
        if "remove" in doc:
            gone = _node_index(doc, "remove", count)
            if gone not in now or now == [gone]:
                raise ValueError("node %d is not a member, or the last one" % gone)
            now.remove(gone)
            for chains in vbmaps.values():
                for i, chain in enumerate(chains):
                    kept = [n for n in chain if n != gone]
                    chains[i] = kept + [-1] * (len(chain) - len(kept))
        if "add" in doc:
            new = _node_index(doc, "add", count)
            if new in now:
                raise ValueError("node %d is a member already" % new)
            now = sorted(now + [new])
        for name, vb, chain in _moves(doc, vbmaps, now):
            vbmaps[name][vb] = chain
        rev = _number_or_bump(doc, "rev", state.CLUSTER.rev) if "rev" in doc else state.CLUSTER.rev + 1
        new_epoch = _number_or_bump(doc, "epoch", _epoch[0]) if "epoch" in doc else _epoch[0]
        if "notify" in doc and not isinstance(doc["notify"], bool):
            raise ValueError("\"notify\" is true or false")
        # Checked; from here on nothing fails.
        _members[0] = None if now == list(range(count)) else now
        for name, chains in vbmaps.items():
            buckets.set_vbmap(name, chains)
        state.CLUSTER.rev = rev
        _epoch[0] = new_epoch
        return describe()


def describe():
    """{"rev", "epoch", "members", "vbmaps": {bucket: map in node indexes}}. Caller holds
    state.LOCK."""
    return {"rev": state.CLUSTER.rev, "epoch": _epoch[0], "members": members(),
            "vbmaps": {name: view["vBucketServerMap"]["vBucketMap"]
                       for name, view in buckets.bucket_views().items()}}


def brief_notification():
    """The brief change notification of the configuration now: magic 0x82, opcode 0x01, the
    epoch then the revision as 16 extras bytes, big-endian signed. Caller holds state.LOCK."""
    return framing.encode_response(NOTIFY_BRIEF, 0, extras=struct.pack(">qq", *version()),
                                   magic=framing.MAGIC_SERVER_REQ)


def known_version(extras):
    """The (epoch, revision) that a GET_CLUSTER_CONFIG's extras say the client has: None without
    extras; ValueError for extras that are not 16 bytes."""
    if not extras:
        return None
    if len(extras) != 16:
        raise ValueError("known-version extras are 16 bytes")
    return struct.unpack(">qq", extras)


def reset():
    """Every node a member again, epoch 0. Caller holds state.LOCK."""
    _members[0] = None
    _epoch[0] = 0
