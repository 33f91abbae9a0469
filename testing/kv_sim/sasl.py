"""SASL: the mechanism list, PLAIN and OAUTHBEARER (RFC 7628); SCRAM lives in scram.py. A
mechanism is served only when the node lists it and a handler exists in MECHANISMS; anything else
is "authentication error".

Settings: "mechs" (the SASL_LIST_MECHS answer, sent exactly as given, blanks included), "users"
({"name": "password"} or {"name": {"password", "salt", "iterations"}}, the last two for SCRAM) and
"tokens" ({"token": "user name"} for OAUTHBEARER). While both tables are empty nobody can
authenticate and nothing needs it.
"""
import base64
import binascii
import hmac

from . import dispatch, framing, settings


def _check(doc):
    users, tokens = doc.get("users", {}), doc.get("tokens", {})
    if not isinstance(users, dict) or not isinstance(tokens, dict):
        return "\"users\" and \"tokens\" are objects"
    for name, entry in users.items():
        if isinstance(entry, str):
            continue
        if not isinstance(entry, dict) or not isinstance(entry.get("password"), str):
            return "user %r needs a password: a text or {\"password\", \"salt\", \"iterations\"}" % name
        if set(entry) - {"password", "salt", "iterations"}:
            return "user %r: only \"password\", \"salt\" and \"iterations\" are known" % name
        try:
            base64.b64decode(entry.get("salt", ""), validate=True)
        except (TypeError, binascii.Error):
            return "user %r: \"salt\" is base64 text" % name
        iterations = entry.get("iterations", 1)
        if not isinstance(iterations, int) or isinstance(iterations, bool) or iterations < 0:
            return "user %r: \"iterations\" is a number from 0" % name
    if not all(isinstance(v, str) for v in tokens.values()):
        return "\"tokens\" maps a token to a user name"
    return None


SETTINGS = settings.PerNode({"mechs": "PLAIN", "users": {}, "tokens": {}}, _check)


def password(entry):
    """The password of a "users" entry, in either form."""
    return entry if isinstance(entry, str) else entry["password"]


def auth_required(node):
    """Whether a connection must authenticate before selecting a bucket."""
    with settings.LOCK:
        return bool(SETTINGS.get(node, "users") or SETTINGS.get(node, "tokens"))


def _plain(conn, packet):
    parts = packet.value.split(b"\x00")
    if len(parts) != 3:
        return dispatch.Reply(framing.AUTH_ERROR)
    user, given = parts[1].decode("utf-8", "replace"), parts[2]
    with settings.LOCK:
        entry = SETTINGS.get(conn.node, "users").get(user)
    if entry is None or not hmac.compare_digest(password(entry).encode(), given):
        return dispatch.Reply(framing.AUTH_ERROR)
    conn.user = user
    return dispatch.Reply(value=b"Authenticated")


def _bearer_token(value):
    """(token, authorisation identity or "") of an OAUTHBEARER initial response (RFC 7628: gs2
    header "n,," or "y,,", "a=" optional, then "auth=Bearer <token>" among pairs that each end in
    a 0x01 byte, one more 0x01 after them), or None when it is malformed."""
    head, sep, rest = value.partition(b"\x01")
    fields = head.split(b",")
    if not sep or len(fields) != 3 or fields[0] not in (b"n", b"y") or fields[2]:
        return None
    if fields[1] and not fields[1].startswith(b"a="):
        return None
    if not rest.endswith(b"\x01\x01"):
        return None
    auth = [kv[len(b"auth="):] for kv in rest[:-2].split(b"\x01") if kv.startswith(b"auth=")]
    if len(auth) != 1 or auth[0][:7].lower() != b"bearer ":
        return None
    return auth[0][7:].decode("utf-8", "replace"), fields[1][2:].decode("utf-8", "replace")


def _oauthbearer(conn, packet):
    parsed = _bearer_token(packet.value)
    if parsed is None:
        return dispatch.Reply(framing.AUTH_ERROR)
    token, authzid = parsed
    with settings.LOCK:
        tokens = SETTINGS.get(conn.node, "tokens")
    user = next((u for t, u in tokens.items() if hmac.compare_digest(t.encode(), token.encode())), None)
    if user is None or (authzid and authzid != user):
        return dispatch.Reply(framing.AUTH_ERROR)
    conn.user = user
    return dispatch.Reply(value=b"Authenticated")


# Mechanism name -> fn(conn, packet) answering SASL_AUTH.
MECHANISMS = {"PLAIN": _plain, "OAUTHBEARER": _oauthbearer}
# Mechanism name -> fn(conn, packet) answering SASL_STEP.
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
    handlers = MECHANISMS if packet.opcode == framing.OP["SASL_AUTH"] else STEPS
    fn = handlers.get(mech)
    if mech not in listed or fn is None:
        return dispatch.Reply(framing.AUTH_ERROR)
    return fn(conn, packet)
