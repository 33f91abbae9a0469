"""Documents, per bucket and collection: GET, SET, ADD, REPLACE, DELETE, GET_META and the
with-metadata writes SET_WITH_META and DEL_WITH_META, with CAS, flags, expiry and datatype.

Every node serves every vBucket from one store (no vBucket ownership). A request needs a selected
bucket (else 0x08, no bucket). With Collections negotiated the key's collection id must be one
of the bucket's manifest as cluster_sim has it now, without Collections the request is for the
default collection 0; an unknown id answers 0x88 (unknown collection).

Values are kept decoded. A value flagged Snappy (0x02) must be a valid Snappy block on a
connection that negotiated Snappy; a JSON (0x01) or extended-attributes (0x04) flag needs JSON or
Xattr negotiated; otherwise 0x04 (invalid arguments). What goes back is decided by the
"compress" setting of compression.py.

CAS values are fresh for every change (nanoseconds since the epoch, strictly rising); the
with-metadata writes store the CAS, revision, flags and expiry they carry as they are, with no
conflict resolution. An expiry up to 30 days is relative, a larger one a Unix time; an expired
document turns into a deletion the first time it is looked at. With SeqNo (0x04) negotiated a
mutation's answer carries the mutation token as extras: the vBucket's uuid and the new sequence
number, 8 bytes each.
"""
import hashlib
import struct
import time

from cluster_sim import buckets, state

from . import compression, dispatch, framing, settings

F = framing.FEATURE
GET, SET, ADD, REPLACE, DELETE = 0x00, 0x01, 0x02, 0x03, 0x04
GET_META, SET_WITH_META, DEL_WITH_META = 0xa0, 0xa2, 0xa8
KEY_EXISTS, UNKNOWN_COLLECTION = 0x02, 0x88
FRAME_PRESERVE_TTL = 5
RELATIVE_EXPIRY_LIMIT = 30 * 24 * 3600
# Datatype bits and the feature each needs.
DATATYPE_FEATURES = ((framing.DATATYPE_JSON, F["JSON"]), (framing.DATATYPE_SNAPPY, F["Snappy"]),
                     (0x04, F["Xattr"]))

_docs = {}  # (bucket, collection id, key) -> document; all of it guarded by settings.LOCK
_seqnos = {}  # (bucket, vBucket) -> the last sequence number
_last_cas = [0]


def _invalid():
    return dispatch.Reply(framing.INVALID_ARGS)


def _collection(conn, packet):
    """The request's (bucket, collection id), or the Reply that refuses it."""
    if conn.bucket is None:
        return dispatch.Reply(framing.NO_BUCKET)
    if F["Collections"] in conn.features:
        if packet.collection is None:
            return _invalid()  # no key, so no collection id either
        cid = packet.collection
    else:
        cid = 0
    with state.LOCK:
        ids = buckets.collection_ids(conn.bucket)
    if ids is None:
        return dispatch.Reply(framing.NO_BUCKET)
    if cid not in ids:
        return dispatch.Reply(UNKNOWN_COLLECTION)
    return conn.bucket, cid


def _incoming(conn, packet):
    """(decoded value, datatype without the Snappy bit, whether it came compressed), or None for a
    datatype the connection may not send or a value that does not decode."""
    datatype = packet.datatype
    if datatype & ~0x07:
        return None
    for bit, feature in DATATYPE_FEATURES:
        if datatype & bit and feature not in conn.features:
            return None
    if not datatype & framing.DATATYPE_SNAPPY:
        return packet.value, datatype, False
    plain = compression.inflate(packet.value)
    if plain is None:
        return None
    return plain, datatype & ~framing.DATATYPE_SNAPPY, True


def _outgoing(conn, doc, as_stored):
    """(value, datatype) of a document as this connection gets it; as_stored: a value that came
    compressed goes back compressed."""
    datatype = 0
    for bit, feature in DATATYPE_FEATURES:
        if doc["datatype"] & bit and feature in conn.features:
            datatype |= bit
    value = doc["value"]
    if value and doc["compressed"] and as_stored:
        return compression.compress(value), datatype | framing.DATATYPE_SNAPPY
    return value, datatype


def _new_cas():
    _last_cas[0] = max(_last_cas[0] + 1, time.time_ns())
    return _last_cas[0]


def _absolute(expiry):
    if 0 < expiry <= RELATIVE_EXPIRY_LIMIT:
        return int(time.time()) + expiry
    return expiry


def _vbucket_uuid(bucket, vbucket):
    return int.from_bytes(hashlib.sha256(("%s/%d" % (bucket, vbucket)).encode()).digest()[:8], "big")


def _lookup(where, key):
    """The document, a deletion included, or None; an expired one becomes a deletion here."""
    doc = _docs.get(where + (key,))
    if doc and not doc["deleted"] and doc["expiry"] and time.time() >= doc["expiry"]:
        doc.update(deleted=True, value=b"", datatype=0, compressed=False, expiry=0, cas=_new_cas(),
                   revno=doc["revno"] + 1)
    return doc


def _alive(doc):
    return doc is not None and not doc["deleted"]


def _store(conn, packet, where, **fields):
    """Writes the document and answers with its CAS and, with SeqNo, the mutation token."""
    bucket = where[0]
    vb = (bucket, packet.vbucket)
    _seqnos[vb] = _seqnos.get(vb, 0) + 1
    doc = {"value": b"", "datatype": 0, "compressed": False, "flags": 0, "expiry": 0, "deleted": False,
           "options": 0, "meta": b""}
    doc.update(fields, vbucket=packet.vbucket, seqno=_seqnos[vb])
    _docs[where + (packet.key,)] = doc
    extras = b""
    if F["SeqNo"] in conn.features:
        extras = struct.pack(">QQ", _vbucket_uuid(*vb), _seqnos[vb])
    return dispatch.Reply(extras=extras, cas=doc["cas"])


def _cas_refusal(doc, cas):
    """The Reply that refuses a write against doc under a non-zero CAS, else None."""
    if cas and not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    if cas and doc["cas"] != cas:
        return dispatch.Reply(KEY_EXISTS)
    return None


def _get(conn, packet, where, doc, as_stored):
    if packet.extras or packet.value:
        return _invalid()
    if not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    value, datatype = _outgoing(conn, doc, as_stored)
    return dispatch.Reply(value=value, extras=struct.pack(">I", doc["flags"]), datatype=datatype, cas=doc["cas"])


def _write(conn, packet, where, doc, as_stored):
    """SET, ADD and REPLACE: extras flags and expiry; a non-zero CAS must match (not for ADD)."""
    if len(packet.extras) != 8:
        return _invalid()
    incoming = _incoming(conn, packet)
    if incoming is None:
        return _invalid()
    if packet.opcode == ADD:
        if packet.cas:
            return _invalid()
        if _alive(doc):
            return dispatch.Reply(KEY_EXISTS)
    elif packet.opcode == REPLACE and not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    refusal = _cas_refusal(doc, packet.cas)
    if refusal:
        return refusal
    flags, expiry = struct.unpack(">II", packet.extras)
    expiry = _absolute(expiry)
    if _alive(doc) and any(t == FRAME_PRESERVE_TTL for t, _ in packet.frames):
        expiry = doc["expiry"]
    value, datatype, compressed = incoming
    return _store(conn, packet, where, value=value, datatype=datatype, compressed=compressed, flags=flags,
                  expiry=expiry, cas=_new_cas(), revno=doc["revno"] + 1 if doc else 1)


def _delete(conn, packet, where, doc, as_stored):
    if packet.extras or packet.value:
        return _invalid()
    if not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    refusal = _cas_refusal(doc, packet.cas)
    if refusal:
        return refusal
    return _store(conn, packet, where, flags=doc["flags"], deleted=True, cas=_new_cas(), revno=doc["revno"] + 1)


def _get_meta(conn, packet, where, doc, as_stored):
    """Extras: deleted u32, flags u32, expiry u32, revision u64 and, when asked for with the
    request's one extras byte 2, the datatype byte."""
    if packet.value or packet.extras not in (b"", b"\x01", b"\x02"):
        return _invalid()
    if doc is None:
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    extras = struct.pack(">IIIQ", int(doc["deleted"]), doc["flags"], doc["expiry"], doc["revno"])
    if packet.extras == b"\x02":
        extras += bytes([_outgoing(conn, doc, False)[1]])
    return dispatch.Reply(extras=extras, cas=doc["cas"])


def _with_meta(conn, packet, where, doc, as_stored):
    """SET_WITH_META and DEL_WITH_META: extras flags u32, expiry u32, revision u64, CAS u64, then
    optionally options u32 and the length u16 of the metadata block that ends them."""
    extras = packet.extras
    if len(extras) not in (24, 28) and not (len(extras) >= 30 and
                                            struct.unpack_from(">H", extras, 28)[0] == len(extras) - 30):
        return _invalid()
    incoming = _incoming(conn, packet)
    if incoming is None:
        return _invalid()
    refusal = _cas_refusal(doc, packet.cas)
    if refusal:
        return refusal
    flags, expiry, revno, cas = struct.unpack_from(">IIQQ", extras)
    options = struct.unpack_from(">I", extras, 24)[0] if len(extras) >= 28 else 0
    value, datatype, compressed = incoming
    return _store(conn, packet, where, value=value, datatype=datatype, compressed=compressed, flags=flags,
                  expiry=expiry, cas=cas, revno=revno, options=options, meta=extras[30:],
                  deleted=packet.opcode == DEL_WITH_META)


OPERATIONS = {GET: _get, SET: _write, ADD: _write, REPLACE: _write, DELETE: _delete, GET_META: _get_meta,
              SET_WITH_META: _with_meta, DEL_WITH_META: _with_meta}


@dispatch.handles(*OPERATIONS)
def document(conn, packet):
    where = _collection(conn, packet)
    if isinstance(where, dispatch.Reply):
        return where
    if not packet.key:
        return _invalid()
    as_stored = compression.negotiated(conn) and compression.mode(conn.node) == "as_stored"
    with settings.LOCK:
        return OPERATIONS[packet.opcode](conn, packet, where, _lookup(where, packet.key), as_stored)


def snapshot():
    """Every document, deletions included, as "/_sim/kv/documents" lists them."""
    with settings.LOCK:
        return [{"bucket": bucket, "collection": cid, "key": key.decode("utf-8", "replace"), "key_hex": key.hex(),
                 "value": doc["value"].decode("utf-8", "replace"), "value_hex": doc["value"].hex(),
                 "datatype": doc["datatype"], "compressed": doc["compressed"], "flags": doc["flags"],
                 "expiry": doc["expiry"], "cas": doc["cas"], "revno": doc["revno"], "vbucket": doc["vbucket"],
                 "seqno": doc["seqno"], "deleted": doc["deleted"], "options": doc["options"],
                 "meta_hex": doc["meta"].hex()}
                for (bucket, cid, key), doc in sorted(_docs.items())]


def reset():
    """Caller holds settings.LOCK."""
    _docs.clear()
    _seqnos.clear()
