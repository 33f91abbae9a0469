"""The record of every connection and the packets it received, for tests that check order and
pipelining. Values are not kept (SASL payloads carry passwords); their length is. A sub-document
request (0xd0, 0xd1) also keeps "subdoc": {"docflags", "paths": [{"opcode", "flags", "path",
"value", "value_hex"}]} as the request carried them, so tests read op lists from the wire; null
for a body that is no run of path entries.
"""
import time

from . import compression, framing, settings, subdoc

_conns = []  # guarded by settings.LOCK; each entry as "/_sim/kv/record" shows it
_next_id = [1]


def open_conn(node, port, peer):
    with settings.LOCK:
        entry = {"id": _next_id[0], "node": node, "port": port, "peer": peer, "open": True,
                 "features": [], "bucket": None, "user": None, "dcp": None, "packets": []}
        _next_id[0] += 1
        _conns.append(entry)
        settings.CHANGED.notify_all()
        return entry


SUBDOC_LOOKUP, SUBDOC_MUTATION = 0xd0, 0xd1


def _hex(b):
    return b.hex()


def _subdoc(packet):
    """The document flags and path entries of a sub-document request, or None."""
    mutation = packet.opcode == SUBDOC_MUTATION
    entries = subdoc.entries(packet.value, mutation)
    if entries is None:
        return None
    extras = packet.extras
    # A lookup's extras are the flags byte alone; a mutation's end with it when their length is odd.
    docflags = extras[-1] if extras and (not mutation or len(extras) % 2) else 0
    return {"docflags": docflags,
            "paths": [{"opcode": op, "flags": flags, "path": path.decode("utf-8", "replace"),
                       "value": v.decode("utf-8", "replace"), "value_hex": v.hex()}
                      for op, flags, path, v in entries]}


def _snappy(packet):
    """(whether the value is a Snappy block, its decoded length) for a value flagged compressed;
    (None, None) for one that is not flagged."""
    if not packet.datatype & framing.DATATYPE_SNAPPY:
        return None, None
    plain = compression.inflate(packet.value)
    return plain is not None, None if plain is None else len(plain)


def add_packet(entry, packet, features, unread=False):
    """Records one packet as it arrived; `features` are those in force on the connection then."""
    if unread:
        item = {"magic": packet[0], "opcode": packet[1], "opaque": packet[2], "unread": True}
    else:
        item = {
            "magic": packet.magic, "opcode": packet.opcode, "opaque": packet.opaque,
            "vbucket": packet.vbucket, "status": packet.status, "datatype": packet.datatype,
            "cas": packet.cas, "key": packet.key.decode("utf-8", "replace"), "key_hex": _hex(packet.key),
            "collection": packet.collection,
            "frames": [{"type": t, "hex": _hex(d)} for t, d in packet.frames],
            "extras_hex": _hex(packet.extras), "value_len": len(packet.value), "answered": [], "statuses": [],
        }
        item["snappy"], item["inflated_len"] = _snappy(packet)
        if packet.opcode in (SUBDOC_LOOKUP, SUBDOC_MUTATION):
            item["subdoc"] = _subdoc(packet)
    item["features"] = sorted(features)
    item["time"] = time.time()
    with settings.LOCK:
        entry["packets"].append(item)
        settings.CHANGED.notify_all()
    return item


def answered(item, status):
    """Notes that an answer with this status to the request of this record item goes out now."""
    with settings.LOCK:
        item["answered"].append(time.time())
        item["statuses"].append(status)


def update(entry, **fields):
    with settings.LOCK:
        entry.update(fields)
        settings.CHANGED.notify_all()


def open_entries():
    """The entries of the connections still open. Caller holds settings.LOCK."""
    return [c for c in _conns if c["open"]]


def snapshot():
    with settings.LOCK:
        return [dict(c, packets=[dict(p, answered=list(p["answered"]), statuses=list(p["statuses"]))
                                 if "answered" in p else dict(p)
                                 for p in c["packets"]])
                for c in _conns]


def requests():
    """The requests each node received, one list per node in arrival order: {"conn", "opcode",
    "vbucket", "opaque", "key", "status" (of its first answer; null while unanswered), "time"}."""
    with settings.LOCK:
        out = [[] for _ in settings.TABLES[0].nodes]
        for c in _conns:
            for p in c["packets"]:
                if p["magic"] in (framing.MAGIC_REQ, framing.MAGIC_REQ_EXT) and "unread" not in p:
                    out[c["node"]].append({"conn": c["id"], "opcode": p["opcode"], "vbucket": p["vbucket"],
                                           "opaque": p["opaque"], "key": p["key"],
                                           "status": p["statuses"][0] if p["statuses"] else None,
                                           "time": p["time"]})
    for node in out:
        node.sort(key=lambda r: r["time"])
    return out


def _counts(doc, held):
    """{"packets" (matching), "connections", "closed", "held"}. Caller holds settings.LOCK."""
    node, opcode = doc.get("node"), doc.get("opcode")
    conns = [c for c in _conns if node is None or c["node"] == node]
    packets = sum(1 for c in conns for p in c["packets"] if opcode is None or p["opcode"] == opcode)
    waiting = sum(1 for h in held() if (node is None or h["node"] == node) and (opcode is None or h["opcode"] == opcode))
    return {"packets": packets, "connections": len(conns), "closed": sum(1 for c in conns if not c["open"]),
            "held": waiting}


def wait(doc, held):
    """Waits until the record holds at least doc["packets"] packets (of doc["opcode"], on
    doc["node"]), doc["connections"] connections, doc["closed"] closed ones and doc["held"]
    answers held (held() lists them), or doc["timeout"] seconds (default 10) pass.
    (reached, counts)."""
    want = {k: doc.get(k, 0) for k in ("packets", "connections", "closed", "held")}

    def reached():
        have = _counts(doc, held)
        return all(have[k] >= w for k, w in want.items())

    with settings.CHANGED:
        ok = settings.CHANGED.wait_for(reached, doc.get("timeout", 10))
        counts = _counts(doc, held)
    return ok, counts


def reset():
    """Forgets closed connections and every packet. Caller holds settings.LOCK."""
    _conns[:] = [c for c in _conns if c["open"]]
    for c in _conns:
        c["packets"] = []
