"""Documents, per bucket and collection: GET, SET, ADD, REPLACE, DELETE, GET_META, the
with-metadata writes SET_WITH_META and DEL_WITH_META, GET_REPLICA, TOUCH, GAT, GETL, UNLOCK,
APPEND, PREPEND, INCREMENT, DECREMENT and GET_RANDOM, with CAS, flags, expiry, datatype, locks and
the durability frame (testing/README.md tells the statuses).

Every node serves every vBucket from one store (no vBucket ownership). A request needs a selected
bucket (else 0x08, no bucket). With Collections negotiated the key's collection id must be one
of the bucket's manifest as cluster_sim has it now, without Collections the request is for the
default collection 0; an unknown id answers 0x88 (unknown collection).

Values are kept decoded. A value flagged Snappy (0x02) must be a valid Snappy block on a
connection that negotiated Snappy; a JSON (0x01) or extended-attributes (0x04) flag needs JSON or
Xattr negotiated; otherwise 0x04 (invalid arguments). What goes back is decided by the
"compress" setting of compression.py.

CAS values are fresh for every change (nanoseconds since the epoch, strictly rising); the
with-metadata writes store the CAS, revision, flags and expiry they carry, after conflict
resolution against the stored copy (a deletion included) by the bucket's rule (set_conflict):
"seqno" compares (revision, CAS, expiry, flags), "lww" compares (CAS, revision, expiry, flags); a
write that is not strictly greater loses with 0x02 (key exists). The options word: 0x08 skips the
resolution (the write always wins), 0x04 stores a fresh CAS in place of the one carried; 0x02
(the sender's last-write-wins) and 0x10 (an expiration) are kept with the document. An expiry up to 30 days is relative, a larger one a Unix time; an expired
document turns into a deletion the first time it is looked at. With SeqNo (0x04) negotiated a
mutation's answer carries the mutation token as extras: the vBucket's uuid and the new sequence
number, 8 bytes each.
"""
import hashlib
import json
import random
import struct
import time

from cluster_sim import buckets, state

from . import compression, dispatch, framing, settings

F = framing.FEATURE
GET, SET, ADD, REPLACE, DELETE, INCREMENT, DECREMENT = 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06
APPEND, PREPEND, TOUCH, GAT, GET_REPLICA, GETL, UNLOCK = 0x0e, 0x0f, 0x1c, 0x1d, 0x83, 0x94, 0x95
GET_META, SET_WITH_META, DEL_WITH_META, GET_RANDOM = 0xa0, 0xa2, 0xa8, framing.OP["GET_RANDOM"]
KEY_EXISTS, NOT_STORED, BAD_DELTA, LOCKED, NOT_LOCKED = 0x02, 0x05, 0x06, 0x09, 0x0e
UNKNOWN_COLLECTION, DURABILITY_INVALID_LEVEL, SYNC_WRITE_AMBIGUOUS = 0x88, 0xa0, 0xa3
FRAME_DURABILITY, FRAME_PRESERVE_TTL = 1, 5
# The writes that a lock holds off and that a durability frame may go with.
LOCKABLE = frozenset([SET, ADD, REPLACE, DELETE, INCREMENT, DECREMENT, APPEND, PREPEND, TOUCH, GAT, GETL])
SUBDOC_MULTI_MUTATION = 0xd1  # served by subdoc.py, through _durable
DURABLE = frozenset([SET, ADD, REPLACE, DELETE, INCREMENT, DECREMENT, APPEND, PREPEND, SUBDOC_MULTI_MUTATION])
LOCKED_CAS = 0xFFFFFFFFFFFFFFFF  # what a read of a locked document shows
DEFAULT_LOCK, MAX_LOCK = 15, 30
NO_CREATE = 0xFFFFFFFF  # a counter expiry that means "do not create the document"
RELATIVE_EXPIRY_LIMIT = 30 * 24 * 3600
# Datatype bits and the feature each needs.
DATATYPE_FEATURES = ((framing.DATATYPE_JSON, F["JSON"]), (framing.DATATYPE_SNAPPY, F["Snappy"]),
                     (0x04, F["Xattr"]))

SETTINGS = settings.PerNode({"durability_status": 0}, lambda doc: (
    "\"durability_status\" is a number from 0 to 65535"
    if "durability_status" in doc and (not isinstance(doc["durability_status"], int) or
                                       isinstance(doc["durability_status"], bool) or
                                       not 0 <= doc["durability_status"] <= 0xFFFF) else None))

_docs = {}  # (bucket, collection id, key) -> document; all of it guarded by settings.LOCK
_seqnos = {}  # (bucket, vBucket) -> the last sequence number
_last_cas = [0]
_clock_shift_ns = [0]  # added to the clock by POST /_sim/kv/clock, so expiries age without sleeping
_conflict = {}  # bucket -> "seqno" or "lww"; "seqno" when not set
_writes = []  # every write the store accepted, in order, as writes() lists them
CONFLICT_TYPES = ("seqno", "lww")
REGENERATE_CAS, SKIP_CONFLICT_RESOLUTION = 0x04, 0x08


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


def now_ns():
    """The store's clock: the real one moved forward by the clock control."""
    return time.time_ns() + _clock_shift_ns[0]


def advance_clock(ms):
    """Moves the clock forward by ms milliseconds; the total shift in milliseconds."""
    if not isinstance(ms, int) or isinstance(ms, bool) or ms < 0:
        raise ValueError("\"advance_ms\" is a number of milliseconds, 0 or more")
    _clock_shift_ns[0] += ms * 1000000
    return _clock_shift_ns[0] // 1000000


def _new_cas():
    _last_cas[0] = max(_last_cas[0] + 1, now_ns())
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
    doc.update(fields, vbucket=packet.vbucket, seqno=_seqnos[vb], durability=_durability(packet),
               lock_until=0, lock_cas=0)
    _docs[where + (packet.key,)] = doc
    _writes.append({"bucket": bucket, "collection": where[1], "key": packet.key.decode("utf-8", "replace"),
                    "opcode": packet.opcode, "options": doc["options"], "cas": doc["cas"], "revno": doc["revno"],
                    "flags": doc["flags"], "expiry": doc["expiry"], "deleted": doc["deleted"],
                    "vbucket": packet.vbucket, "seqno": doc["seqno"]})
    extras = b""
    if F["SeqNo"] in conn.features:
        extras = struct.pack(">QQ", _vbucket_uuid(*vb), _seqnos[vb])
    return dispatch.Reply(extras=extras, cas=doc["cas"])


def _restore(conn, packet, where, doc, **changes):
    """Writes doc again with changes, as a new mutation of it."""
    fields = {k: doc[k] for k in ("value", "datatype", "compressed", "flags", "expiry", "deleted", "options",
                                  "meta")}
    fields.update(changes)
    fields.setdefault("cas", _new_cas())
    return _store(conn, packet, where, revno=doc["revno"] + 1, **fields)


def _durability(packet):
    """{"level", "timeout_ms" (None when the frame has no timeout)} of the request's durability
    frame, or None without one."""
    for ftype, data in packet.frames:
        if ftype == FRAME_DURABILITY:
            timeout = struct.unpack(">H", data[1:3])[0] if len(data) == 3 else None
            return {"level": data[0] if data else None, "timeout_ms": timeout}
    return None


def _locked(doc):
    return _alive(doc) and doc["lock_until"] > time.time()


def _preserves_expiry(packet):
    return any(t == FRAME_PRESERVE_TTL for t, _ in packet.frames)


def _cas_refusal(doc, cas):
    """The Reply that refuses a write against doc under a non-zero CAS, else None."""
    if cas and not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    if cas and doc["cas"] != cas:
        return dispatch.Reply(KEY_EXISTS)
    return None


def _read(conn, doc, as_stored, key=b""):
    """The answer of a read of a live document: flags as extras, a lock hiding the CAS."""
    value, datatype = _outgoing(conn, doc, as_stored)
    cas = LOCKED_CAS if _locked(doc) else doc["cas"]
    return dispatch.Reply(value=value, extras=struct.pack(">I", doc["flags"]), datatype=datatype, cas=cas, key=key)


def _get(conn, packet, where, doc, as_stored):
    """GET and GET_REPLICA (which the cluster map's guard sends only to a replica's node)."""
    if packet.extras or packet.value:
        return _invalid()
    if not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    return _read(conn, doc, as_stored)


def _touch(conn, packet, where, doc, as_stored):
    """TOUCH and GAT: extras the new expiry u32; GAT answers as GET does."""
    if len(packet.extras) != 4 or packet.value:
        return _invalid()
    if not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    reply = _restore(conn, packet, where, doc, expiry=_absolute(struct.unpack(">I", packet.extras)[0]))
    if packet.opcode == TOUCH:
        return reply
    return _read(conn, _docs[where + (packet.key,)], as_stored)


def _get_locked(conn, packet, where, doc, as_stored):
    """GETL: extras the lock time in seconds u32 (0: 15, at most 30); the answer's CAS unlocks."""
    if len(packet.extras) != 4 or packet.value:
        return _invalid()
    if not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    seconds = struct.unpack(">I", packet.extras)[0] or DEFAULT_LOCK
    doc.update(cas=_new_cas(), lock_until=time.time() + min(seconds, MAX_LOCK))
    doc["lock_cas"] = doc["cas"]
    reply = _read(conn, doc, as_stored)
    reply.cas = doc["cas"]
    return reply


def _unlock(conn, packet, where, doc, as_stored):
    """UNLOCK with the CAS GETL gave: 0x0e when not locked, 0x09 for another CAS."""
    if packet.extras or packet.value:
        return _invalid()
    if not _alive(doc):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    if not _locked(doc):
        return dispatch.Reply(NOT_LOCKED)
    if packet.cas != doc["lock_cas"]:
        return dispatch.Reply(LOCKED)
    doc.update(lock_until=0, lock_cas=0)
    return dispatch.Reply(cas=doc["cas"])


def _adjoin(conn, packet, where, doc, as_stored):
    """APPEND and PREPEND: no extras, the document must be there (0x05, not stored)."""
    if packet.extras:
        return _invalid()
    incoming = _incoming(conn, packet)
    if incoming is None:
        return _invalid()
    if not _alive(doc):
        return dispatch.Reply(NOT_STORED)
    refusal = _cas_refusal(doc, packet.cas)
    if refusal:
        return refusal
    value = doc["value"] + incoming[0] if packet.opcode == APPEND else incoming[0] + doc["value"]
    return _restore(conn, packet, where, doc, value=value)


def _counter(conn, packet, where, doc, as_stored):
    """INCREMENT and DECREMENT: extras delta u64, initial u64, expiry u32 (0xffffffff: do not
    create); the value is the counter in decimal text, the answer's value the new one as u64."""
    if len(packet.extras) != 20 or packet.value:
        return _invalid()
    delta, initial, expiry = struct.unpack(">QQI", packet.extras)
    if not _alive(doc):
        if expiry == NO_CREATE:
            return dispatch.Reply(framing.KEY_NOT_FOUND)
        if packet.cas:
            return dispatch.Reply(framing.KEY_NOT_FOUND)
        reply = _store(conn, packet, where, value=b"%d" % initial, expiry=_absolute(expiry), cas=_new_cas(),
                       revno=doc["revno"] + 1 if doc else 1)
        reply.value = struct.pack(">Q", initial)
        return reply
    refusal = _cas_refusal(doc, packet.cas)
    if refusal:
        return refusal
    text = doc["value"]
    if not text.isdigit() or len(text) > 20 or int(text) >= 1 << 64:
        return dispatch.Reply(BAD_DELTA)
    number = (int(text) + delta) % (1 << 64) if packet.opcode == INCREMENT else max(0, int(text) - delta)
    reply = _restore(conn, packet, where, doc, value=b"%d" % number, datatype=0, compressed=False)
    reply.value = struct.pack(">Q", number)
    return reply


def _get_random(conn, packet, where, doc, as_stored):
    """A live document of the collection, its key in the answer; 0x01 when there is none."""
    live = sorted(k for k, d in _docs.items() if k[:2] == where and _alive(_lookup(where, k[2])))
    if not live:
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    key = live[random.randrange(len(live))]
    return _read(conn, _docs[key], as_stored, key=key[2])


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
    if _alive(doc) and _preserves_expiry(packet):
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
    if doc is not None and not options & SKIP_CONFLICT_RESOLUTION and \
            not _wins(where[0], (revno, cas, expiry, flags), doc):
        return dispatch.Reply(KEY_EXISTS)
    if options & REGENERATE_CAS:
        cas = _new_cas()
    value, datatype, compressed = incoming
    return _store(conn, packet, where, value=value, datatype=datatype, compressed=compressed, flags=flags,
                  expiry=expiry, cas=cas, revno=revno, options=options, meta=extras[30:],
                  deleted=packet.opcode == DEL_WITH_META)


def _wins(bucket, incoming, doc):
    """Whether a with-metadata write of (revision, CAS, expiry, flags) beats the stored doc."""
    stored = (doc["revno"], doc["cas"], doc["expiry"], doc["flags"])
    if _conflict.get(bucket, "seqno") == "lww":
        return (incoming[1], incoming[0]) + incoming[2:] > (stored[1], stored[0]) + stored[2:]
    return incoming > stored


OPERATIONS = {GET: _get, SET: _write, ADD: _write, REPLACE: _write, DELETE: _delete, GET_META: _get_meta,
              SET_WITH_META: _with_meta, DEL_WITH_META: _with_meta, GET_REPLICA: _get, TOUCH: _touch,
              GAT: _touch, GETL: _get_locked, UNLOCK: _unlock, APPEND: _adjoin, PREPEND: _adjoin,
              INCREMENT: _counter, DECREMENT: _counter}


def _durable(conn, packet, run):
    """Runs a write as its durability frame and the node's "durability_status" say: a level
    outside 1 to 3 is 0xa0; a scripted status answers instead of the write, but for 0xa3
    (ambiguous), which is answered after a write that succeeded."""
    durability = _durability(packet)
    if durability is None or packet.opcode not in DURABLE:
        return run()
    if durability["level"] not in (1, 2, 3):
        return dispatch.Reply(DURABILITY_INVALID_LEVEL)
    status = SETTINGS.get(conn.node, "durability_status")
    if not status:
        return run()
    if status == SYNC_WRITE_AMBIGUOUS:
        done = run()
        if done.status:
            return done  # a write refused on its own merits was never in doubt
    return dispatch.Reply(status)


@dispatch.handles(*OPERATIONS)
def document(conn, packet):
    where = _collection(conn, packet)
    if isinstance(where, dispatch.Reply):
        return where
    if not packet.key:
        return _invalid()
    as_stored = compression.negotiated(conn) and compression.mode(conn.node) == "as_stored"
    with settings.LOCK:
        doc = _lookup(where, packet.key)
        if packet.opcode in LOCKABLE and _locked(doc) and packet.cas != doc["lock_cas"]:
            return dispatch.Reply(LOCKED)
        return _durable(conn, packet, lambda: OPERATIONS[packet.opcode](conn, packet, where, doc, as_stored))


@dispatch.handles(GET_RANDOM)
def get_random(conn, packet):
    """No key; with Collections the collection id is the 4 extras bytes (big-endian)."""
    if conn.bucket is None:
        return dispatch.Reply(framing.NO_BUCKET)
    if F["Collections"] in conn.features:
        if len(packet.extras) != 4:
            return _invalid()
        packet.collection = struct.unpack(">I", packet.extras)[0]
    elif packet.extras:
        return _invalid()
    where = _collection(conn, packet)
    if isinstance(where, dispatch.Reply):
        return where
    as_stored = compression.negotiated(conn) and compression.mode(conn.node) == "as_stored"
    with settings.LOCK:
        return _get_random(conn, packet, where, None, as_stored)


def xattrs_json(node):
    """The attributes as JSON: binary values (bytes, path flag 0x20) left out."""
    if isinstance(node, dict):
        return {k: xattrs_json(v) for k, v in node.items() if not isinstance(v, bytes)}
    if isinstance(node, list):
        return [xattrs_json(v) for v in node if not isinstance(v, bytes)]
    return node


def xattrs_binary(node, prefix=""):
    """{dotted path: hexadecimal} of the binary values among the attributes."""
    out = {}
    if isinstance(node, dict):
        for k, v in node.items():
            path = prefix + "." + k if prefix else k
            if isinstance(v, bytes):
                out[path] = v.hex()
            else:
                out.update(xattrs_binary(v, path))
    return out


def _load_binary(xattrs, binary):
    """Puts the binary values of a loaded "xattrs_binary" into xattrs, making the objects above."""
    if not isinstance(binary, dict):
        raise ValueError("\"xattrs_binary\" is an object of dotted paths to hexadecimal text")
    for path, text in binary.items():
        names = path.split(".")
        try:
            value = bytes.fromhex(text)
        except (TypeError, ValueError):
            raise ValueError("\"xattrs_binary\" is an object of dotted paths to hexadecimal text") from None
        node = xattrs
        for name in names[:-1]:
            node = node.setdefault(name, {})
            if not isinstance(node, dict) or not name:
                raise ValueError("\"xattrs_binary\" path %s does not name an object member" % json.dumps(path))
        if not names[-1]:
            raise ValueError("\"xattrs_binary\" path %s does not name an object member" % json.dumps(path))
        node[names[-1]] = value


def snapshot():
    """Every document, deletions included, as "/_sim/kv/documents" lists them."""
    with settings.LOCK:
        return [{"bucket": bucket, "collection": cid, "key": key.decode("utf-8", "replace"), "key_hex": key.hex(),
                 "value": doc["value"].decode("utf-8", "replace"), "value_hex": doc["value"].hex(),
                 "datatype": doc["datatype"], "compressed": doc["compressed"], "flags": doc["flags"],
                 "expiry": doc["expiry"], "cas": doc["cas"], "revno": doc["revno"], "vbucket": doc["vbucket"],
                 "seqno": doc["seqno"], "deleted": doc["deleted"], "options": doc["options"],
                 "meta_hex": doc["meta"].hex(), "locked": _locked(doc), "durability": doc["durability"],
                 "xattrs": xattrs_json(doc.get("xattrs", {})),
                 "xattrs_binary": xattrs_binary(doc.get("xattrs", {}))}
                for (bucket, cid, key), doc in sorted(_docs.items())]


LOAD_NUMBERS = (("collection", 32), ("datatype", 8), ("flags", 32), ("expiry", 32), ("cas", 64), ("revno", 64),
                ("vbucket", 16), ("seqno", 64), ("options", 32))


def _loaded(entry):
    """((bucket, collection, key), document) of one "/_sim/kv/documents" entry; ValueError with
    the text for one the store cannot take."""
    if not isinstance(entry, dict) or not isinstance(entry.get("bucket"), str):
        raise ValueError("a document is an object with a \"bucket\"")
    for name, bits in LOAD_NUMBERS:
        v = entry.get(name, 0)
        if not isinstance(v, int) or isinstance(v, bool) or not 0 <= v < 1 << bits:
            raise ValueError("\"%s\" is a number from 0 to %d" % (name, (1 << bits) - 1))
    if entry.get("datatype", 0) & ~0x05:
        raise ValueError("\"datatype\" holds only the bits 0x01 and 0x04 (values are loaded decoded)")
    try:
        key = bytes.fromhex(entry["key_hex"]) if "key_hex" in entry else entry["key"].encode()
        value = bytes.fromhex(entry["value_hex"]) if "value_hex" in entry else entry.get("value", "").encode()
        meta = bytes.fromhex(entry.get("meta_hex", ""))
    except (KeyError, AttributeError, TypeError, ValueError):
        raise ValueError("a document has a \"key\" (or \"key_hex\"), and \"value\" and \"meta_hex\" "
                         "are text and hexadecimal text") from None
    if not key:
        raise ValueError("a document's key is not empty")
    xattrs = entry.get("xattrs", {})
    if not isinstance(xattrs, dict):
        raise ValueError("\"xattrs\" is an object of attribute names to JSON values")
    xattrs = json.loads(json.dumps(xattrs))
    _load_binary(xattrs, entry.get("xattrs_binary", {}))
    doc = {name: entry.get(name, 0) for name, _ in LOAD_NUMBERS if name != "collection"}
    doc.update(value=value, meta=meta, compressed=False, deleted=bool(entry.get("deleted", False)), lock_until=0,
               lock_cas=0, durability=None, xattrs=xattrs)
    doc["cas"] = doc["cas"] or _new_cas()
    doc["revno"] = doc["revno"] or 1
    return (entry["bucket"], entry.get("collection", 0), key), doc


def load(entries):
    """Stores the documents of "POST /_sim/kv/documents" as they are (none when one is refused:
    ValueError); the number stored."""
    if not isinstance(entries, list):
        raise ValueError("the body is a list of documents")
    loaded = [_loaded(e) for e in entries]
    with settings.LOCK:
        for where, doc in loaded:
            _docs[where] = doc
            vb = (where[0], doc["vbucket"])
            doc["seqno"] = doc["seqno"] or _seqnos.get(vb, 0) + 1
            _seqnos[vb] = max(_seqnos.get(vb, 0), doc["seqno"])
            _last_cas[0] = max(_last_cas[0], doc["cas"])
    return len(loaded)


def set_conflict(doc):
    """"POST /_sim/kv/conflict" {"bucket", "type": "seqno" or "lww"}: the bucket's rule from now on."""
    if not isinstance(doc, dict) or not isinstance(doc.get("bucket"), str) or doc.get("type") not in CONFLICT_TYPES:
        raise ValueError("the body is {\"bucket\": name, \"type\": \"seqno\" or \"lww\"}")
    with settings.LOCK:
        _conflict[doc["bucket"]] = doc["type"]


def writes():
    """"GET /_sim/kv/writes": the writes the store accepted since the reset, oldest first."""
    with settings.LOCK:
        return list(_writes)


def reset():
    """Caller holds settings.LOCK."""
    _clock_shift_ns[0] = 0
    # Fresh CAS values follow the clock again, not the shifted clock of before the reset.
    _last_cas[0] = 0
    _conflict.clear()
    _writes.clear()
    _docs.clear()
    _seqnos.clear()
