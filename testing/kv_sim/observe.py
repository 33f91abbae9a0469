"""OBSERVE (0x92) and OBSERVE_SEQNO (0x91) over the documents of documents.py (default
collection: the observe operation carries no collection id).

OBSERVE: the value is a run of (vBucket u16, key length u16, key); the answer repeats each with
its key state u8 (0x00 not persisted, 0x01 persisted, 0x80 not found, 0x81 deleted) and CAS u64.
A live document is persisted unless the node's "observe_persisted" setting is false.

OBSERVE_SEQNO: the header's vBucket, the value a vBucket UUID u64. The answer is format 0 (u8 0,
vBucket u16, the vBucket's UUID u64, persisted seqno u64, current seqno u64) when the UUID is the
vBucket's, else format 1 with the UUID asked about and the current seqno appended (a failover since
that UUID). The current seqno reported lags the vBucket's by the node's "current_lag" (default 0:
a replica the latest writes have not reached yet) and the persisted one lags that by the node's
"persist_lag" (default 0), neither below 0. A value of another length answers 0x04.
"""
import struct

from . import dispatch, documents, framing, settings

OBSERVE_SEQNO, OBSERVE = 0x91, 0x92
NOT_PERSISTED, PERSISTED, NOT_FOUND, DELETED = 0x00, 0x01, 0x80, 0x81


def _check(doc):
    if "observe_persisted" in doc and not isinstance(doc["observe_persisted"], bool):
        return "\"observe_persisted\" is true or false"
    for name in ("persist_lag", "current_lag"):
        lag = doc.get(name, 0)
        if isinstance(lag, bool) or not isinstance(lag, int) or lag < 0:
            return "\"%s\" is a number from 0" % name
    return None


SETTINGS = settings.PerNode({"observe_persisted": True, "persist_lag": 0, "current_lag": 0}, _check)


@dispatch.handles(OBSERVE)
def observe(conn, packet):
    if conn.bucket is None:
        return dispatch.Reply(framing.NO_BUCKET)
    out, pos, value = b"", 0, packet.value
    with settings.LOCK:
        persisted = SETTINGS.get(conn.node, "observe_persisted")
        while pos < len(value):
            if len(value) - pos < 4:
                return documents._invalid()
            vb, klen = struct.unpack_from(">HH", value, pos)
            key = value[pos + 4:pos + 4 + klen]
            if len(key) != klen or not key:
                return documents._invalid()
            pos += 4 + klen
            doc = documents._lookup((conn.bucket, 0), key)
            if doc is None:
                state, cas = NOT_FOUND, 0
            elif doc["deleted"]:
                state, cas = DELETED, doc["cas"]
            else:
                state, cas = PERSISTED if persisted else NOT_PERSISTED, doc["cas"]
            out += struct.pack(">HH", vb, klen) + key + struct.pack(">BQ", state, cas)
    if not out:
        return documents._invalid()
    return dispatch.Reply(value=out)


@dispatch.handles(OBSERVE_SEQNO)
def observe_seqno(conn, packet):
    if conn.bucket is None:
        return dispatch.Reply(framing.NO_BUCKET)
    if len(packet.value) != 8:
        return documents._invalid()
    (asked,) = struct.unpack(">Q", packet.value)
    vb = packet.vbucket
    with settings.LOCK:
        current = max(0, documents._seqnos.get((conn.bucket, vb), 0) - SETTINGS.get(conn.node, "current_lag"))
        persisted = max(0, current - SETTINGS.get(conn.node, "persist_lag"))
    uuid = documents._vbucket_uuid(conn.bucket, vb)
    if asked == uuid:
        return dispatch.Reply(value=struct.pack(">BHQQQ", 0, vb, uuid, persisted, current))
    return dispatch.Reply(value=struct.pack(">BHQQQQQ", 1, vb, uuid, persisted, current, asked, current))
