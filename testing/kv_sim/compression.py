"""Snappy values both ways: what a request's value was (for the record and the documents) and
whether answers go out compressed.

Setting "compress": "as_stored" (a document's value goes back compressed when it was stored
compressed and the connection negotiated Snappy), "always" (on a connection with Snappy every
non-empty value of a GET or GET_CLUSTER_CONFIG answer, and of an answer "not my vBucket", goes out
compressed, scripted ones included; other answers, HELLO's and SASL's say, never are) or "never"
(documents go back uncompressed; a scripted "compress": true still compresses).

python3-snappy is imported on first use, so the simulator starts without it.
"""
from . import framing, settings

MODES = ("as_stored", "always", "never")
# What "always" compresses: the answers a client expects compressed values in.
ALWAYS_OPCODES = frozenset([framing.OP["GET"], framing.OP["GET_CLUSTER_CONFIG"]])


def _check(doc):
    if "compress" in doc and doc["compress"] not in MODES:
        return "\"compress\" is one of %s" % ", ".join(MODES)
    return None


SETTINGS = settings.PerNode({"compress": "as_stored"}, _check)


def _snappy():
    import snappy

    return snappy


def compress(data):
    return _snappy().compress(data)


def inflate(data):
    """The decoded bytes of a Snappy block, or None when data is not one. A block that claims to
    decode to more than a body may carry is refused before anything is allocated for it."""
    try:
        declared, _ = framing.decode_leb128(data)  # the header: the decoded length, as a varint
    except framing.Malformed:
        return None
    if declared > framing.MAX_BODY:
        return None
    s = _snappy()
    from snappy import _snappy as codec

    try:
        return s.decompress(data)
    except (s.UncompressError, codec.UncompressError, codec.CompressedLengthError,
            codec.InvalidCompressedInputError):
        return None


def mode(node):
    with settings.LOCK:
        return SETTINGS.get(node, "compress")


def negotiated(conn):
    return framing.FEATURE["Snappy"] in conn.features


def always(conn, opcode, status):
    """Whether "always" compresses this answer's value on this connection."""
    return (negotiated(conn) and (opcode in ALWAYS_OPCODES or status == framing.NOT_MY_VBUCKET)
            and mode(conn.node) == "always")
