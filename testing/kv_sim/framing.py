"""The key-value binary protocol on the wire: the 24-byte header, framing extras, the collection-id
prefix, and the vocabulary (magics, opcodes, statuses, features) the other modules use.

Everything here is pure: no sockets, no state. A packet that breaks the format raises
`Malformed`, which the server answers by closing the connection.
"""
import struct

HEADER = struct.Struct(">BBHBBHIIQ")
HEADER_LEN = HEADER.size  # 24

# A body longer than this closes the connection before anything is allocated for it.
MAX_BODY = 30 * 1024 * 1024

MAGIC_REQ, MAGIC_RES, MAGIC_SERVER_REQ = 0x80, 0x81, 0x82
MAGIC_REQ_EXT, MAGIC_RES_EXT = 0x08, 0x18

OP = {
    "GET": 0x00, "SET": 0x01, "NOOP": 0x0a, "HELLO": 0x1f, "SASL_LIST_MECHS": 0x20,
    "SASL_AUTH": 0x21, "SASL_STEP": 0x22, "SELECT_BUCKET": 0x89, "GET_CLUSTER_CONFIG": 0xb5,
    "GET_RANDOM": 0xb6, "GET_ERROR_MAP": 0xfe,
}

SUCCESS, KEY_NOT_FOUND, INVALID_ARGS, NOT_MY_VBUCKET, NO_BUCKET = 0x00, 0x01, 0x04, 0x07, 0x08
AUTH_ERROR, AUTH_CONTINUE, ACCESS_ERROR, UNKNOWN_COMMAND = 0x20, 0x21, 0x24, 0x81

FEATURE = {
    "Datatype": 0x01, "TLS": 0x02, "TCPNoDelay": 0x03, "SeqNo": 0x04, "TCPDelay": 0x05,
    "Xattr": 0x06, "Xerror": 0x07, "SelectBucket": 0x08, "Snappy": 0x0a, "JSON": 0x0b,
    "Duplex": 0x0c, "ClusterMapNotif": 0x0d, "UnorderedExec": 0x0e, "Durations": 0x0f,
    "AltRequests": 0x10, "SyncReplication": 0x11, "Collections": 0x12, "SnappyEverywhere": 0x13,
    "PreserveExpiry": 0x14, "PITR": 0x16, "CreateAsDeleted": 0x17, "ReplaceBodyWithXattr": 0x19,
    "ResourceUnits": 0x1a, "SubdocReplicaRead": 0x1c, "ClusterMapKnownVersion": 0x1d,
    "DedupeNotMyVbucketClustermap": 0x1e, "ClustermapChangeNotificationBrief": 0x1f,
}

DATATYPE_JSON, DATATYPE_SNAPPY = 0x01, 0x02

# Response frame types.
FRAME_SRV_DURATION, FRAME_READ_UNITS, FRAME_WRITE_UNITS = 0, 1, 2

# Opcodes whose key starts with the collection id once collections are negotiated: the
# single-document operations, the DCP document events, the meta operations and sub-document ones.
COLLECTION_OPS = frozenset(
    [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0e, 0x0f, 0x1c, 0x1d, 0x57, 0x58, 0x59, 0x83,
     0x94, 0x95, 0xa0, 0xa2, 0xa8] + list(range(0xc5, 0xd3)))


class Malformed(Exception):
    """A packet that does not follow the format; the text says what was wrong."""


class Packet:
    """One decoded packet. `magic` is the wire magic (0x08 and 0x18 kept as they came), `framed`
    tells whether framing extras were present, `frames` is [(type, bytes)] in arrival order and
    `collection` the decoded collection id (None when the key carried no prefix)."""

    __slots__ = ("magic", "opcode", "datatype", "vbucket", "status", "opaque", "cas", "frames",
                 "extras", "key", "value", "collection")

    def __init__(self, magic, opcode, datatype=0, vbucket=0, status=0, opaque=0, cas=0,
                 frames=(), extras=b"", key=b"", value=b"", collection=None):
        self.magic, self.opcode, self.datatype = magic, opcode, datatype
        self.vbucket, self.status, self.opaque, self.cas = vbucket, status, opaque, cas
        self.frames, self.extras, self.key, self.value = list(frames), extras, key, value
        self.collection = collection

    @property
    def is_request(self):
        return self.magic in (MAGIC_REQ, MAGIC_REQ_EXT)

    @property
    def framed(self):
        return self.magic in (MAGIC_REQ_EXT, MAGIC_RES_EXT)


def parse_header(raw):
    """(magic, body length) of a 24-byte header; raises Malformed for an unknown magic or a body
    longer than MAX_BODY."""
    magic = raw[0]
    if magic not in (MAGIC_REQ, MAGIC_REQ_EXT, MAGIC_RES, MAGIC_RES_EXT):
        raise Malformed("unknown magic 0x%02x" % magic)
    body_len = HEADER.unpack(raw)[6]
    if body_len > MAX_BODY:
        raise Malformed("body length %d over the limit of %d" % (body_len, MAX_BODY))
    return magic, body_len


def parse_frames(data):
    frames, pos = [], 0
    while pos < len(data):
        byte = data[pos]
        pos += 1
        ftype, flen = byte >> 4, byte & 0x0F
        if ftype == 15:
            if pos >= len(data):
                raise Malformed("frame type escape past the framing extras")
            ftype += data[pos]
            pos += 1
        if flen == 15:
            if pos >= len(data):
                raise Malformed("frame length escape past the framing extras")
            flen += data[pos]
            pos += 1
        if pos + flen > len(data):
            raise Malformed("frame of %d bytes runs past the framing extras" % flen)
        frames.append((ftype, bytes(data[pos:pos + flen])))
        pos += flen
    return frames


def decode_packet(raw, body, collections):
    """The Packet of a header and its body. With `collections` the key of a collection opcode
    loses its LEB128 prefix into `collection`."""
    magic, opcode, keylen, extlen, datatype, vb_or_status, body_len, opaque, cas = HEADER.unpack(raw)
    framelen = 0
    if magic in (MAGIC_REQ_EXT, MAGIC_RES_EXT):
        framelen, keylen = keylen >> 8, keylen & 0xFF
    if framelen + extlen + keylen > body_len:
        raise Malformed("framing %d + extras %d + key %d bytes exceed the body of %d"
                        % (framelen, extlen, keylen, body_len))
    frames = parse_frames(body[:framelen])
    pos = framelen
    extras = bytes(body[pos:pos + extlen])
    pos += extlen
    key = bytes(body[pos:pos + keylen])
    value = bytes(body[pos + keylen:])
    request = magic in (MAGIC_REQ, MAGIC_REQ_EXT)
    p = Packet(magic, opcode, datatype, vb_or_status if request else 0, 0 if request else vb_or_status,
               opaque, cas, frames, extras, key, value)
    if collections and request and opcode in COLLECTION_OPS and key:
        p.collection, used = decode_leb128(key)
        p.key = key[used:]
    return p


def decode_leb128(data):
    value = 0
    for i, byte in enumerate(data):
        if i >= 5:
            break
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            if value > 0xFFFFFFFF:
                break
            return value, i + 1
    else:
        raise Malformed("collection id prefix runs past the key")
    raise Malformed("collection id prefix longer than 32 bits")


def encode_leb128(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def encode_frame(ftype, data):
    """One frame; types from 15 and lengths from 15 take their escape byte."""
    head = bytearray([0])
    if ftype >= 15:
        head[0] = 0xF0
        head.append(ftype - 15)
    else:
        head[0] = ftype << 4
    if len(data) >= 15:
        head[0] |= 0x0F
        head.append(len(data) - 15)
    else:
        head[0] |= len(data)
    return bytes(head) + data


def encode_srv_duration(seconds):
    """The server-duration frame's u16: (2 * microseconds) ** (1 / 1.74), at most 65535."""
    micros = int(seconds * 1e6)
    if micros <= 0:
        return 0
    return min(65535, int((2 * micros) ** (1 / 1.74)))


def encode_response(opcode, opaque, status=0, key=b"", extras=b"", value=b"", datatype=0, cas=0,
                    frames=(), magic=None):
    """The bytes of one response (magic 0x18 when it carries frames) or, with magic 0x82, of a
    server-initiated request."""
    framing = b"".join(encode_frame(t, d) for t, d in frames)
    if magic is None:
        magic = MAGIC_RES_EXT if framing else MAGIC_RES
    if framing:
        keyfield = (len(framing) << 8) | len(key)
    else:
        keyfield = len(key)
    body_len = len(framing) + len(extras) + len(key) + len(value)
    head = HEADER.pack(magic, opcode, keyfield, len(extras), datatype, status, body_len, opaque, cas)
    return head + framing + extras + key + value
