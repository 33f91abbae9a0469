"""Opening a change-stream (DCP) connection: DCP_OPEN and DCP_CONTROL. Nothing streams; the
connection only remembers what it was opened as and the controls it was sent, for the record
("dcp": {"name", "flags", "controls"}). A scripted status for either comes from a fault (one
control: a fault on 0x5e with that "key").

DCP_OPEN (0x50): key the connection name, extras 8 bytes (a u32 the server ignores, then the
u32 flags); needs a selected bucket (else 0x08), and a name and those extras (else 0x04).
DCP_CONTROL (0x5e): key the setting, value its value, no extras; only after DCP_OPEN (else 0x04).
"""
import struct

from . import dispatch, framing

DCP_OPEN, DCP_CONTROL = 0x50, 0x5e


@dispatch.handles(DCP_OPEN)
def dcp_open(conn, packet):
    if conn.bucket is None:
        return dispatch.Reply(framing.NO_BUCKET)
    if not packet.key or len(packet.extras) != 8 or packet.value:
        return dispatch.Reply(framing.INVALID_ARGS)
    conn.dcp = {"name": packet.key.decode("utf-8", "replace"), "flags": struct.unpack_from(">I", packet.extras, 4)[0],
                "controls": {}}
    return dispatch.Reply()


@dispatch.handles(DCP_CONTROL)
def dcp_control(conn, packet):
    if conn.dcp is None or not packet.key or packet.extras:
        return dispatch.Reply(framing.INVALID_ARGS)
    conn.dcp["controls"][packet.key.decode("utf-8", "replace")] = packet.value.decode("utf-8", "replace")
    return dispatch.Reply()
