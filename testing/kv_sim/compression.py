"""Snappy values both ways: what a request's value was (for the record and the documents) and
whether answers go out compressed.

Setting "compress": "as_stored" (a document's value goes back compressed when it was stored
compressed and the connection negotiated Snappy), "always" (every non-empty answer value goes out
compressed on a connection with Snappy: documents, configurations, error maps, scripted answers)
or "never" (documents go back uncompressed; a scripted "compress": true still compresses).

python3-snappy is imported on first use, so the simulator starts without it.
"""
from . import framing, settings

MODES = ("as_stored", "always", "never")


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
    """The decoded bytes of a Snappy block, or None when data is not one."""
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
