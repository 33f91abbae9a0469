"""HELLO: the node grants the requested features it supports, in the order asked, and the
connection speaks them from the next packet on (that connection only).

Settings: "features" (the numbers the node supports) and "hello": "normal", "empty" (an answer
with no feature, nothing enabled) or "odd" (the normal answer and one stray byte; the complete
pairs are enabled).
"""
import struct

from . import dispatch, framing, settings

F = framing.FEATURE
# What the simulator honours or can safely claim; TLS and TCPDelay are left out (plain listener).
DEFAULT_FEATURES = sorted(v for k, v in F.items() if k not in ("TLS", "TCPDelay"))

SETTINGS = settings.PerNode({"features": DEFAULT_FEATURES, "hello": "normal"})


@dispatch.handles(framing.OP["HELLO"])
def hello(conn, packet):
    if len(packet.value) % 2:
        return dispatch.Reply(framing.INVALID_ARGS)
    requested = struct.unpack(">%dH" % (len(packet.value) // 2), packet.value)
    with settings.LOCK:
        supported = set(SETTINGS.get(conn.node, "features"))
        mode = SETTINGS.get(conn.node, "hello")
    granted = []
    for f in requested:
        if f in supported and f not in granted:
            granted.append(f)
    if mode == "empty":
        granted = []
    conn.features = frozenset(granted)
    value = struct.pack(">%dH" % len(granted), *granted)
    if mode == "odd":
        value += b"\x00"
    return dispatch.Reply(value=value)
