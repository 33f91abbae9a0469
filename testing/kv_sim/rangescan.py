"""Range scans over one vBucket's stored keys: RANGE_SCAN_CREATE (0xda), RANGE_SCAN_CONTINUE
(0xdb) and RANGE_SCAN_CANCEL (0xdc). A scan lives on the connection that created it.

Create: the header's vBucket, datatype JSON, value {"collection": hex id (default 0), "key_only":
true, "range": {"start" or "excl_start", "end" or "excl_end"} (base64 bounds, keys compared as
bytes) or "sampling": {"seed", "samples"} (that many keys picked by a generator seeded with
"seed", default 0), "snapshot_requirements": {"vb_uuid": text, "seqno", "seqno_exists",
"timeout_ms"}}. The live documents of that collection whose vBucket is the header's, in key
order, are the scan. Answer: the 16-byte scan UUID. A body that is not such an object: 0x04; no
key in range: 0x01; a "vb_uuid" that is not the vBucket's: 0xa8.

Continue: extras 28 bytes, the UUID, then the item limit, time limit (ms) and byte limit, u32
each (0: none). Answered by responses of at most the node's "range_scan_batch" items (default 2),
each with 4 extras bytes (0 keys only, 1 documents): status 0x00 while more follow, and the last
0xa7 (the scan is over and forgotten) or 0xa6 (a limit was reached; continue again). Keys-only
values are LEB128 lengths and keys; documents are flags u32, expiry u32, seqno u64, CAS u64,
datatype u8, then the key and the value each after a LEB128 length. With the node's
"range_scan_compress" true and Snappy negotiated, values go Snappy-compressed (datatype bit
0x02). Unknown UUID: 0x01; a cancelled scan: 0xa5. Malformed item bytes, 0xa5 and 0xa8 can also be
scripted as faults ("status", "value_hex", "extras_hex").

Cancel: extras the 16-byte UUID; success, 0x01 for an unknown one.
"""
import base64
import json
import os
import random
import struct

from . import compression, dispatch, documents, framing, settings

CREATE, CONTINUE, CANCEL = 0xda, 0xdb, 0xdc
CANCELLED, MORE, COMPLETE, VB_UUID_NOT_EQUAL = 0xa5, 0xa6, 0xa7, 0xa8


def _check(doc):
    batch = doc.get("range_scan_batch", 1)
    if isinstance(batch, bool) or not isinstance(batch, int) or batch < 1:
        return "\"range_scan_batch\" is a number from 1"
    if not isinstance(doc.get("range_scan_compress", False), bool):
        return "\"range_scan_compress\" is true or false"
    return None


SETTINGS = settings.PerNode({"range_scan_batch": 2, "range_scan_compress": False}, _check)


def leb128(n):
    return framing.encode_leb128(n)


def _scans(conn):
    if not hasattr(conn, "range_scans"):
        conn.range_scans = {}  # UUID -> scan; the connection's own thread uses it
    return conn.range_scans


def _bound(rng, name):
    return base64.b64decode(rng[name], validate=True) if name in rng else None


def _selected(keys, body):
    if "range" in body:
        rng = body["range"]
        start, excl_start = _bound(rng, "start"), _bound(rng, "excl_start")
        end, excl_end = _bound(rng, "end"), _bound(rng, "excl_end")
        return [k for k in keys
                if (start is None or k >= start) and (excl_start is None or k > excl_start)
                and (end is None or k <= end) and (excl_end is None or k < excl_end)]
    sampling = body["sampling"]
    picker = random.Random(int(sampling.get("seed", 0)))
    return sorted(picker.sample(keys, min(int(sampling["samples"]), len(keys))))


@dispatch.handles(CREATE)
def create(conn, packet):
    if conn.bucket is None:
        return dispatch.Reply(framing.NO_BUCKET)
    try:
        body = json.loads(packet.value)
        if not isinstance(body, dict) or ("range" in body) == ("sampling" in body):
            raise ValueError
        cid = int(body.get("collection", "0"), 16)
        where = (conn.bucket, cid)
        snap = body.get("snapshot_requirements")
        with settings.LOCK:
            keys = sorted(k[2] for k, d in documents._docs.items()
                          if k[:2] == where and d["vbucket"] == packet.vbucket and documents._alive(d))
        selected = _selected(keys, body)
    except (ValueError, TypeError, KeyError, AttributeError):
        return documents._invalid()
    if snap is not None and str(snap.get("vb_uuid")) != str(documents._vbucket_uuid(conn.bucket, packet.vbucket)):
        return dispatch.Reply(VB_UUID_NOT_EQUAL)
    if not selected:
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    uuid = os.urandom(16)
    _scans(conn)[uuid] = {"where": where, "keys": selected, "key_only": bool(body.get("key_only")),
                          "cancelled": False}
    return dispatch.Reply(value=uuid)


def _item(conn, doc, key, compress):
    if doc is None:
        return leb128(len(key)) + key
    value, datatype = doc["value"], 0
    if doc["datatype"] & framing.DATATYPE_JSON:
        datatype |= framing.DATATYPE_JSON
    if compress and value:
        value, datatype = compression.compress(value), datatype | framing.DATATYPE_SNAPPY
    return (struct.pack(">IIQQB", doc["flags"], doc["expiry"], doc["seqno"], doc["cas"], datatype) +
            leb128(len(key)) + key + leb128(len(value)) + value)


@dispatch.handles(CONTINUE)
def continue_scan(conn, packet):
    if len(packet.extras) != 28:
        return documents._invalid()
    uuid = packet.extras[:16]
    item_limit, _, byte_limit = struct.unpack_from(">III", packet.extras, 16)
    scan = _scans(conn).get(uuid)
    if scan is None:
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    if scan["cancelled"]:
        del _scans(conn)[uuid]
        return dispatch.Reply(CANCELLED)
    with settings.LOCK:
        batch = SETTINGS.get(conn.node, "range_scan_batch")
        compress = SETTINGS.get(conn.node, "range_scan_compress") and compression.negotiated(conn)
        extras = struct.pack(">I", 0 if scan["key_only"] else 1)
        replies, chunk, count, sent_bytes = [], b"", 0, 0
        while scan["keys"]:
            if (item_limit and count >= item_limit) or (byte_limit and sent_bytes >= byte_limit):
                break
            key = scan["keys"].pop(0)
            doc = documents._lookup(scan["where"], key)
            if not documents._alive(doc):
                continue
            item = _item(conn, None if scan["key_only"] else doc, key, compress)
            chunk, count, sent_bytes = chunk + item, count + 1, sent_bytes + len(item)
            if count % batch == 0:
                replies.append(dispatch.Reply(value=chunk, extras=extras))
                chunk = b""
    done = not scan["keys"]
    if done:
        del _scans(conn)[uuid]
    if chunk or not replies:
        replies.append(dispatch.Reply(value=chunk, extras=extras))
    replies[-1].status = COMPLETE if done else MORE
    return replies


@dispatch.handles(CANCEL)
def cancel(conn, packet):
    scan = _scans(conn).get(packet.extras) if len(packet.extras) == 16 else None
    if scan is None:
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    scan["cancelled"] = True
    return dispatch.Reply()
