"""Sub-document operations over the documents of documents.py: the multi-path lookup
SUBDOC_MULTI_LOOKUP (0xd0) and the multi-path mutation SUBDOC_MULTI_MUTATION (0xd1).

A request's value is a run of path entries: for a lookup opcode u8, flags u8, path length u16, path;
for a mutation opcode u8, flags u8, path length u16, value length u32, path, value. Its extras are
the document flags (one byte) for a lookup; for a mutation 0, 1, 4, 5, 8 or 9 bytes: expiry u32
when 4 or more, then user flags u32 when 8 or more, then the document flags byte when the length
is odd.

Paths: dotted names and array indexes ("a.b[0].c", "[-1]" the last element); "" is the whole
document (or, for an extended-attribute path, nothing). A path flagged 0x04 names an extended
attribute: its first name is the attribute, kept apart from the body in the document's "xattrs".
The virtual attributes are read-only: "$document" is made from the document's metadata: "CAS" (as
"${Mutation.CAS}" gives it), "exptime" (the expiry in Unix seconds, 0 without one), "flags" (the
user flags), "revid" (the revision number as decimal text) and "value_crc32c" (the CRC-32C of the
value, "0x" and 8 lowercase hexadecimal digits; a deleted document's value is empty); "$vbucket" holds "HLC":
{"now": the node's clock in whole Unix seconds as decimal text (the "hlc_now" setting when not 0),
"mode": "real"}. Any other "$"-name answers 0xd1 (unknown virtual attribute) and a mutation of
one 0xd2 (cannot modify).

A mutation path's create-parents flag (0x01) makes the missing objects along it; an
extended-attribute path always has its attribute (the first name) made, but below it only with
the flag, so "a.b.c" on an attribute "a" without "b" answers 0xc0 (path not found). The
expand-macros flag (0x10, attribute paths only) replaces a value that is the JSON string
"${Mutation.CAS}" by the CAS the mutation gives the document, as "0x" and 16 hexadecimal digits of
its 8 bytes least significant first; "${Mutation.value_crc32c}" by the CRC-32C of the document's
value after the whole mutation; "${$document.CAS}", "${$document.revid}",
"${$document.value_crc32c}" (texts) and "${$document.exptime}", "${$document.flags}" (numbers) by
the "$document" member as it was before the mutation (a document that did not exist: CAS 0,
revision "0", expiry and flags 0, the CRC-32C of nothing); other values are written as they are.

The binary-value flag (0x20, attribute paths; a body path answers 0xc2) stores the value as its
bytes, not JSON: a lookup of that path answers them raw, a lookup of an object above it leaves
them out. The documents' dump and load carry them in "xattrs_binary" (dotted path to
hexadecimal), apart from "xattrs".

A whole-body SetDoc (0x01, path "") whose value is not JSON stores that value raw (datatype 0);
the body's paths then answer 0xc6 (not JSON) until a SetDoc gives JSON again.
ReplaceBodyWithXattr (0xd3, attribute paths only; a body path answers 0xc2) replaces the body by
the attribute value at its path, as the attributes stand at that point of the request: a JSON
value becomes the body as JSON, a binary one (stored under 0x20) the raw body (datatype 0); a
missing path answers 0xc0. A later path of the same request may then delete the attribute. Mutations of
attributes alone leave a live document's body bytes as they were (raw or JSON, spacing kept).

The durability frame works as on the whole-document writes (documents.py: recorded with the
document, level checked, the node's "durability_status" answered, 0xa3 after the write).

Push first, push last and insert take several values at once: their value is one or more JSON
values separated by commas, all written in that order.

Lookup answer: one entry per path, status u16, value length u32, value; the overall status is
success, 0xcc when some path failed, and on a deleted document (document flag 0x04, access
deleted) 0xcd or 0xd3. A missing document, or a deleted one without access, answers 0x01.
Mutation answer: all or nothing. The first failing path answers 0xcc with its index u8 and status
u16 and nothing is changed; otherwise success (0xcd on a document that stays deleted) with an
entry index u8, status u16, value length u32, value for each counter path. Document flags: 0x01
creates a missing document, 0x02 creates it and answers 0x05 (not stored) when it is there (a
tombstone too when the request reaches tombstones with 0x04; without 0x04 it is created anew), 0x08
creates it deleted, 0x04 reaches a deleted one, 0x10 revives a deleted one; a non-zero CAS must
match (0x02). The lookup's document flag 0x20 reads a replica copy; with the cluster map's
ownership on only a replica's node answers it (clustermap.py).
"""
import copy
import json
import struct

from . import dispatch, documents, framing, settings

LOOKUP, MUTATION = 0xd0, 0xd1
GET_DOC, SET_DOC, ADD_DOC, DELETE_DOC = 0x00, 0x01, 0x02, 0x04
GET, EXISTS, DICT_ADD, DICT_SET, DELETE, REPLACE = 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca
PUSH_LAST, PUSH_FIRST, INSERT, ADD_UNIQUE, COUNTER, GET_COUNT = 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd2
REPLACE_BODY_WITH_XATTR = 0xd3
LOOKUP_OPS = frozenset([GET_DOC, GET, EXISTS, GET_COUNT])
MUTATION_OPS = frozenset([SET_DOC, ADD_DOC, DELETE_DOC, DICT_ADD, DICT_SET, DELETE, REPLACE, PUSH_LAST,
                          PUSH_FIRST, INSERT, ADD_UNIQUE, COUNTER, REPLACE_BODY_WITH_XATTR])
PATH_NOT_FOUND, PATH_MISMATCH, PATH_INVALID, CANT_INSERT, NOT_JSON = 0xc0, 0xc1, 0xc2, 0xc5, 0xc6
BAD_RANGE, BAD_DELTA, PATH_EXISTS = 0xc7, 0xc8, 0xc9
UNKNOWN_VATTR, CANNOT_MODIFY_VATTR = 0xd1, 0xd2
MULTI_FAILURE, SUCCESS_DELETED, MULTI_FAILURE_DELETED = 0xcc, 0xcd, 0xd3
FLAG_MKDIR_P, FLAG_XATTR, FLAG_EXPAND_MACROS, FLAG_BINARY = 0x01, 0x04, 0x10, 0x20
CAS_MACRO = "${Mutation.CAS}"
CRC_MACRO = "${Mutation.value_crc32c}"
# Filled in once the mutation's value is known; no client can send a string holding NUL.
_CRC_PENDING = "\x00value_crc32c"
DOC_MKDOC, DOC_ADD, DOC_ACCESS_DELETED, DOC_CREATE_DELETED, DOC_REVIVE = 0x01, 0x02, 0x04, 0x08, 0x10
REPLICA_READ = 0x20


SETTINGS = settings.PerNode({"hlc_now": 0}, lambda doc: (
    "\"hlc_now\" is a whole number of seconds from 0 to 2^63 - 1"
    if "hlc_now" in doc and (not isinstance(doc["hlc_now"], int) or isinstance(doc["hlc_now"], bool) or
                             not 0 <= doc["hlc_now"] < 1 << 63) else None))


class PathError(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def parse_path(text):
    """[name or index] of a path; PathError(0xc2) for one that is not a path."""
    out, pos = [], 0
    while pos < len(text):
        if text[pos] == "[":
            end = text.find("]", pos)
            if end < 0:
                raise PathError(PATH_INVALID)
            try:
                out.append(int(text[pos + 1:end]))
            except ValueError:
                raise PathError(PATH_INVALID) from None
            pos = end + 1
            if pos < len(text) and text[pos] == ".":
                pos += 1
            continue
        end = len(text)
        for stop in (".", "["):
            i = text.find(stop, pos)
            if 0 <= i < end:
                end = i
        if end == pos:
            raise PathError(PATH_INVALID)
        out.append(text[pos:end])
        pos = end + 1 if end < len(text) and text[end] == "." else end
    return out


def _step(node, part):
    if isinstance(part, int):
        if not isinstance(node, list):
            raise PathError(PATH_MISMATCH)
        if not -len(node) <= part < len(node):
            raise PathError(PATH_NOT_FOUND)
        return node[part]
    if not isinstance(node, dict):
        raise PathError(PATH_MISMATCH)
    if part not in node:
        raise PathError(PATH_NOT_FOUND)
    return node[part]


def get(root, parts):
    node = root
    for part in parts:
        node = _step(node, part)
    return node


def _parent(root, parts, create):
    """The container that holds parts[-1], intermediate objects made when create."""
    node = root
    for part in parts[:-1]:
        if create and isinstance(node, dict) and isinstance(part, str) and part not in node:
            node[part] = {}
        node = _step(node, part)
    return node


def _json(value):
    try:
        return json.loads(value)
    except (ValueError, UnicodeDecodeError):
        raise PathError(CANT_INSERT) from None


def _values(value):
    """The comma-separated JSON values of a multi-value array operation."""
    return _json(b"[" + value + b"]")


def _new_value(value, flags):
    return bytes(value) if flags & FLAG_BINARY else _json(value)


def mutate(root, op, parts, flags, value):
    """Applies one mutation path to root (changed in place); the answer's value for a counter,
    else None."""
    if op in (PUSH_LAST, PUSH_FIRST, INSERT, ADD_UNIQUE) and not parts and op != INSERT:
        target = root
    else:
        if not parts:
            raise PathError(PATH_INVALID)
        parent = _parent(root, parts, flags & FLAG_MKDIR_P)
        last = parts[-1]
        if op in (PUSH_LAST, PUSH_FIRST, ADD_UNIQUE):
            if isinstance(parent, dict) and last not in parent and flags & FLAG_MKDIR_P:
                parent[last] = []
            target = _step(parent, last)
        else:
            target = None
    if op in (DICT_ADD, DICT_SET):
        if not isinstance(parent, dict) or not isinstance(last, str):
            raise PathError(PATH_MISMATCH)
        if op == DICT_ADD and last in parent:
            raise PathError(PATH_EXISTS)
        parent[last] = _new_value(value, flags)
    elif op == REPLACE:
        _step(parent, last)
        parent[last] = _new_value(value, flags)
    elif op == DELETE:
        _step(parent, last)
        del parent[last]
    elif op in (PUSH_LAST, PUSH_FIRST, ADD_UNIQUE):
        if not isinstance(target, list):
            raise PathError(PATH_MISMATCH)
        if op == ADD_UNIQUE:
            item = _json(value)
            if item in target:
                raise PathError(PATH_EXISTS)
            target.append(item)
        elif op == PUSH_LAST:
            target.extend(_values(value))
        else:
            target[:0] = _values(value)
    elif op == INSERT:
        if not isinstance(parent, list) or not isinstance(last, int) or not 0 <= last <= len(parent):
            raise PathError(PATH_INVALID if not isinstance(last, int) else PATH_NOT_FOUND)
        parent[last:last] = _values(value)
    elif op == COUNTER:
        try:
            delta = int(value)
        except ValueError:
            raise PathError(BAD_DELTA) from None
        if not isinstance(parent, dict) and not isinstance(last, int):
            raise PathError(PATH_MISMATCH)
        current = parent.get(last, 0) if isinstance(parent, dict) else _step(parent, last)
        if isinstance(current, bool) or not isinstance(current, int):
            raise PathError(PATH_MISMATCH)
        if not -(1 << 63) <= current + delta < 1 << 63:
            raise PathError(BAD_RANGE)
        parent[last] = current + delta
        return str(current + delta).encode()
    return None


def entries(value, mutation):
    """[(opcode, flags, path, value)], or None for a value that is not a run of path entries."""
    out, pos = [], 0
    head = 8 if mutation else 4
    while pos < len(value):
        if len(value) - pos < head:
            return None
        if mutation:
            op, flags, plen, vlen = struct.unpack_from(">BBHI", value, pos)
        else:
            (op, flags, plen), vlen = struct.unpack_from(">BBH", value, pos), 0
        pos += head
        if len(value) - pos < plen + vlen:
            return None
        path = value[pos:pos + plen]
        pos += plen
        out.append((op, flags, path, value[pos:pos + vlen]))
        pos += vlen
    return out


def _body(doc):
    """The document body as JSON, or PathError(0xc6) when it is not JSON."""
    try:
        return json.loads(doc["value"]) if doc["value"] else None
    except (ValueError, UnicodeDecodeError):
        raise PathError(NOT_JSON) from None


def _encode(v):
    """A value read back: a binary one raw, JSON without the binary values inside it."""
    if isinstance(v, bytes):
        return v
    return json.dumps(documents.xattrs_json(v), separators=(",", ":")).encode()


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C = _crc32c_table()


def crc32c(data):
    """CRC-32C (Castagnoli, reflected), as the server computes it over a document's value."""
    c = 0xFFFFFFFF
    for b in data:
        c = _CRC32C[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def crc_text(value):
    """The text "${Mutation.value_crc32c}" and "$document.value_crc32c" give: "0x" and 8 digits."""
    return "0x%08x" % crc32c(value)


def document_meta(doc):
    """The "$document" members of doc (None: a document that does not exist yet)."""
    if doc is None:
        return {"CAS": cas_text(0), "exptime": 0, "flags": 0, "revid": "0", "value_crc32c": crc_text(b"")}
    return {"CAS": cas_text(doc["cas"]), "exptime": doc["expiry"], "flags": doc["flags"],
            # The farlight test server's documents, which share this engine, keep no revision.
            "revid": str(doc.get("revno", 0)), "value_crc32c": crc_text(doc["value"])}


def _virtual(node, doc, name):
    """The read-only attribute of that "$"-name, or PathError(0xd1)."""
    if name == "$document":
        return {name: document_meta(doc)}
    if name == "$vbucket":
        # node is None for the farlight test server's store, which has no node settings.
        now = (SETTINGS.get(node, "hlc_now") if node is not None else 0) or documents.now_ns() // 1000000000
        return {name: {"HLC": {"now": str(now), "mode": "real"}}}
    raise PathError(UNKNOWN_VATTR)


def cas_text(cas):
    """The text "${Mutation.CAS}" expands to: the CAS's 8 bytes least significant first."""
    return "0x" + struct.pack("<Q", cas).hex()


def _expand(value, cas, before):
    """The value with its macro replaced; before is the document as it was (None: new). The
    value's CRC-32C is left pending until the mutation's value is known."""
    try:
        text = json.loads(value)
    except (ValueError, UnicodeDecodeError):
        return value
    if not isinstance(text, str):
        return value
    meta = document_meta(before)
    expanded = {CAS_MACRO: cas_text(cas), CRC_MACRO: _CRC_PENDING, "${$document.CAS}": meta["CAS"],
                "${$document.exptime}": meta["exptime"], "${$document.revid}": meta["revid"],
                "${$document.value_crc32c}": meta["value_crc32c"], "${$document.flags}": meta["flags"]}
    if text in expanded:
        return json.dumps(expanded[text]).encode()
    return value


def _fill_crc(node, text):
    """Replaces the pending CRC-32C values in node (in place)."""
    items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
    for k, v in list(items):
        if v == _CRC_PENDING:
            node[k] = text
        else:
            _fill_crc(v, text)


def _lookup_one(node, doc, op, flags, path):
    if flags & FLAG_XATTR:
        parts = parse_path(path)
        if not parts:
            raise PathError(PATH_INVALID)
        xattrs = _virtual(node, doc, parts[0]) if isinstance(parts[0], str) and parts[0].startswith("$") \
            else doc.get("xattrs", {})
        if op == EXISTS:
            get(xattrs, parts)
            return b""
        return _encode(get(xattrs, parts))
    if op == GET_DOC:
        return doc["value"]
    node = get(_body(doc), parse_path(path))
    if op == EXISTS:
        return b""
    if op == GET_COUNT:
        if not isinstance(node, (list, dict)):
            raise PathError(PATH_MISMATCH)
        return str(len(node)).encode()
    return _encode(node)


def _request(conn, packet, mutation):
    """(where, paths) of a request, or the Reply that refuses it."""
    where = documents._collection(conn, packet)
    if isinstance(where, dispatch.Reply):
        return where
    paths = entries(packet.value, mutation)
    allowed = MUTATION_OPS if mutation else LOOKUP_OPS
    if not packet.key or not paths or len(paths) > 16 or any(s[0] not in allowed for s in paths):
        return documents._invalid()
    return where, paths


@dispatch.handles(LOOKUP)
def multi_lookup(conn, packet):
    got = _request(conn, packet, False)
    if isinstance(got, dispatch.Reply):
        return got
    where, paths = got
    if len(packet.extras) > 1:
        return documents._invalid()
    docflags = packet.extras[0] if packet.extras else 0
    with settings.LOCK:
        doc = documents._lookup(where, packet.key)
        if doc is None or (doc["deleted"] and not docflags & DOC_ACCESS_DELETED):
            return dispatch.Reply(framing.KEY_NOT_FOUND)
        out, failed = b"", False
        for op, flags, path, _ in paths:
            try:
                value, status = _lookup_one(conn.node, doc, op, flags, path.decode("utf-8", "replace")), 0
            except PathError as e:
                value, status, failed = b"", e.status, True
            out += struct.pack(">HI", status, len(value)) + value
        if doc["deleted"]:
            status = MULTI_FAILURE_DELETED if failed else SUCCESS_DELETED
        else:
            status = MULTI_FAILURE if failed else framing.SUCCESS
        return dispatch.Reply(status, out, cas=doc["cas"])


def _mutation_extras(extras):
    """(expiry, user flags or None, document flags), or None for another length."""
    n = len(extras)
    if n not in (0, 1, 4, 5, 8, 9):
        return None
    expiry = struct.unpack_from(">I", extras)[0] if n >= 4 else 0
    user = struct.unpack_from(">I", extras, 4)[0] if n >= 8 else None
    return expiry, user, extras[-1] if n % 2 else 0


def _fresh_body(paths):
    """The body of a document a mutation creates: an empty array when its first body path is an
    array operation on the root (push first, push last, add unique), else an empty object."""
    for op, flags, path, _ in paths:
        if flags & FLAG_XATTR:
            continue
        if not path and op in (PUSH_LAST, PUSH_FIRST, ADD_UNIQUE):
            return []
        break
    return {}


@dispatch.handles(MUTATION)
def multi_mutation(conn, packet):
    got = _request(conn, packet, True)
    if isinstance(got, dispatch.Reply):
        return got
    where, paths = got
    extras = _mutation_extras(packet.extras)
    if extras is None:
        return documents._invalid()
    with settings.LOCK:
        return documents._durable(conn, packet, lambda: _mutate_document(conn, packet, where, paths, extras))


def _mutate_document(conn, packet, where, paths, extras):
    """Caller holds settings.LOCK."""
    expiry, user_flags, docflags = extras
    doc = documents._lookup(where, packet.key)
    alive = documents._alive(doc)
    if docflags & DOC_ADD and (alive or (doc is not None and doc["deleted"] and docflags & DOC_ACCESS_DELETED)):
        return dispatch.Reply(documents.NOT_STORED)
    if doc is not None and doc["deleted"] and not docflags & (DOC_ACCESS_DELETED | DOC_REVIVE):
        if not docflags & (DOC_MKDOC | DOC_ADD | DOC_CREATE_DELETED):
            return dispatch.Reply(framing.KEY_NOT_FOUND)
        doc = None  # created anew over the deletion
    if doc is None and not docflags & (DOC_MKDOC | DOC_ADD | DOC_CREATE_DELETED):
        return dispatch.Reply(framing.KEY_NOT_FOUND)
    if packet.cas and (doc is None or doc["cas"] != packet.cas):
        return dispatch.Reply(framing.KEY_NOT_FOUND if doc is None else documents.KEY_EXISTS)
    fresh = doc is None
    body = _fresh_body(paths) if fresh else None
    raw = None  # a body that is not JSON, kept as its bytes
    xattrs = copy.deepcopy(doc.get("xattrs", {})) if doc else {}
    if fresh:
        deleted = bool(docflags & DOC_CREATE_DELETED)
    else:
        deleted = doc["deleted"] and not docflags & DOC_REVIVE
    results = b""
    try:
        if body is None:
            body = _body(doc) if doc["value"] else {}
    except PathError:
        body, raw = None, doc["value"]  # a body that is not JSON fails only the paths that reach into it
    cas = documents._new_cas()
    touched = False  # whether a path reached the body
    for index, (op, flags, path, value) in enumerate(paths):
        try:
            text = path.decode("utf-8", "replace")
            if not flags & FLAG_XATTR:
                touched = True
            if op == SET_DOC:
                try:
                    body, raw = json.loads(value), None
                except (ValueError, UnicodeDecodeError):
                    body, raw = None, bytes(value)
                continue
            if op == DELETE_DOC:
                deleted, body, raw = True, {}, None
                continue
            if op == REPLACE_BODY_WITH_XATTR:
                if not flags & FLAG_XATTR:
                    raise PathError(PATH_INVALID)
                parts = parse_path(text)
                if not parts or (isinstance(parts[0], str) and parts[0].startswith("$")):
                    raise PathError(PATH_INVALID)
                source = get(xattrs, parts)
                if isinstance(source, bytes):
                    body, raw = None, source
                else:
                    body, raw = copy.deepcopy(documents.xattrs_json(source)), None
                touched = True
                continue
            if flags & FLAG_XATTR:
                if text.startswith("$"):
                    raise PathError(CANNOT_MODIFY_VATTR)
                parts = parse_path(text)
                if len(parts) > 1 and isinstance(parts[0], str) and parts[0] not in xattrs:
                    xattrs[parts[0]] = {}  # the attribute itself, whatever the flags
                if flags & FLAG_EXPAND_MACROS:
                    value = _expand(value, cas, doc)
                got = mutate(xattrs, op, parts, flags, value)
            else:
                if flags & FLAG_BINARY:
                    raise PathError(PATH_INVALID)
                if body is None:
                    raise PathError(NOT_JSON)
                got = mutate(body, op, parse_path(text), flags, value)
        except PathError as e:
            return dispatch.Reply(MULTI_FAILURE, struct.pack(">BH", index, e.status))
        if got is not None:
            results += struct.pack(">BHI", index, 0, len(got)) + got
    if deleted:
        value, datatype = b"", 0
    elif not touched and not fresh and not doc["deleted"]:
        value, datatype = doc["value"], doc["datatype"]  # attributes alone leave the body's bytes as they were
    elif raw is not None:
        value, datatype = raw, 0
    else:
        value, datatype = _encode(body), framing.DATATYPE_JSON
    _fill_crc(xattrs, crc_text(value))
    fields = {"value": value, "datatype": datatype,
              "compressed": False, "deleted": deleted, "cas": cas, "xattrs": xattrs}
    if expiry or not doc:
        fields["expiry"] = documents._absolute(expiry)
    if user_flags is not None:
        fields["flags"] = user_flags
    if fresh:
        reply = documents._store(conn, packet, where, revno=1, **fields)
    else:
        reply = documents._restore(conn, packet, where, doc, **fields)
    reply.value = results
    if deleted:
        reply.status = SUCCESS_DELETED
    return reply
