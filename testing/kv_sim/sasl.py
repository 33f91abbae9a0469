"""SASL: the mechanism list and PLAIN. A mechanism is served only when the node lists it and a
handler exists in MECHANISMS (SCRAM and OAUTHBEARER add theirs); anything else is "authentication
error".

Settings: "mechs" (the SASL_LIST_MECHS answer, sent exactly as given, blanks included) and
"users" ({"name": "password"}; when empty, nobody can authenticate and nothing needs it).
"""
import hmac

from . import dispatch, framing, settings

SETTINGS = settings.PerNode({"mechs": "PLAIN", "users": {}})


def users(node):
    with settings.LOCK:
        return dict(SETTINGS.get(node, "users"))


def _plain(conn, packet, table):
    parts = packet.value.split(b"\x00")
    if len(parts) != 3:
        return dispatch.Reply(framing.AUTH_ERROR)
    user, password = parts[1].decode("utf-8", "replace"), parts[2]
    want = table.get(user)
    if want is None or not hmac.compare_digest(want.encode(), password):
        return dispatch.Reply(framing.AUTH_ERROR)
    conn.user = user
    return dispatch.Reply(value=b"Authenticated")


# Mechanism name -> fn(conn, packet, users) answering SASL_AUTH.
MECHANISMS = {"PLAIN": _plain}
# Mechanism name -> fn(conn, packet, users) answering SASL_STEP.
STEPS = {}


@dispatch.handles(framing.OP["SASL_LIST_MECHS"])
def list_mechs(conn, packet):
    with settings.LOCK:
        return dispatch.Reply(value=SETTINGS.get(conn.node, "mechs").encode())


@dispatch.handles(framing.OP["SASL_AUTH"], framing.OP["SASL_STEP"])
def auth(conn, packet):
    mech = packet.key.decode("utf-8", "replace")
    with settings.LOCK:
        listed = SETTINGS.get(conn.node, "mechs").split(" ")
        table = dict(SETTINGS.get(conn.node, "users"))
    handlers = MECHANISMS if packet.opcode == framing.OP["SASL_AUTH"] else STEPS
    fn = handlers.get(mech)
    if mech not in listed or fn is None:
        return dispatch.Reply(framing.AUTH_ERROR)
    return fn(conn, packet, table)
