"""The opcode table: each module registers the requests it answers, so that a new area (documents,
sub-document operations, ...) only adds a module. An opcode without a handler gets
"unknown command".
"""
from . import framing

HANDLERS = {}
# Checks that may answer a request before its handler, fn(conn, packet) -> Reply or None (the
# cluster map's not-my-vBucket, for one).
GUARDS = []


class Reply:
    """What a handler answers; the server adds the opaque, the frames and any scripted fault."""

    __slots__ = ("status", "key", "extras", "value", "datatype", "cas")

    def __init__(self, status=framing.SUCCESS, value=b"", extras=b"", key=b"", datatype=0, cas=0):
        self.status, self.value, self.extras = status, value, extras
        self.key, self.datatype, self.cas = key, datatype, cas


def handles(*opcodes):
    """Decorator: fn(conn, packet) -> Reply answers these opcodes."""
    def register(fn):
        for op in opcodes:
            HANDLERS[op] = fn
        return fn
    return register


def answer(conn, packet):
    for guard in GUARDS:
        reply = guard(conn, packet)
        if reply is not None:
            return reply
    fn = HANDLERS.get(packet.opcode)
    if fn is None:
        return Reply(framing.UNKNOWN_COMMAND)
    return fn(conn, packet)


@handles(framing.OP["NOOP"])
def _noop(conn, packet):
    return Reply()
