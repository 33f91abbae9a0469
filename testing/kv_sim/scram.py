"""The server side of SCRAM (RFC 5802; SHA-256 as RFC 7677 has it, SHA-512 alike) without channel
binding: SASL_AUTH carries the client-first message and is answered "more authentication steps
needed" (0x21) with the server-first message; SASL_STEP carries the client-final message and is
answered with "v=" and the server signature once the proof holds, else "authentication error".

A user's salt and iteration count come from its "users" entry; a user given by a password alone
gets a salt fixed by its name and 4096 iterations. An iteration count of 0 salts like 1 (one
HMAC), so that a client's handling of it can be tried. Passwords are used as UTF-8 without
SASLprep. An unknown user gets a server-first message like anyone else and fails at the proof, so
that the exchange does not tell which users exist.

Settings: "scram_nonce" (the server's part of the nonce; null: 24 random characters per exchange)
and "scram_script" (answers for the client's error paths, see _check_script).
"""
import base64
import hashlib
import hmac
import os

from . import dispatch, framing, sasl, settings

HASHES = {"SCRAM-SHA1": "sha1", "SCRAM-SHA256": "sha256", "SCRAM-SHA512": "sha512"}
DEFAULT_ITERATIONS = 4096
SCRIPT_KEYS = {"auth_status", "first", "final"}


def _check(doc):
    nonce = doc.get("scram_nonce")
    if nonce is not None and (not isinstance(nonce, str) or not _printable(nonce)):
        return "\"scram_nonce\" is null or printable text without \",\""
    script = doc.get("scram_script", {})
    if not isinstance(script, dict) or set(script) - SCRIPT_KEYS:
        return "\"scram_script\" is an object of \"auth_status\", \"first\" and \"final\""
    status = script.get("auth_status", 0)
    if not isinstance(status, int) or not 0 <= status <= 0xFFFF:
        return "\"auth_status\" is a status from 0 to 65535"
    if not all(isinstance(script.get(k, ""), str) for k in ("first", "final")):
        return "\"first\" and \"final\" are texts"
    return None


SETTINGS = settings.PerNode({"scram_nonce": None, "scram_script": {}}, _check)


def _printable(text):
    """RFC 5802's printable: visible ASCII but ","."""
    return all(0x21 <= ord(c) <= 0x7E and c != "," for c in text)


def _b64(data):
    return base64.b64encode(data).decode()


def _unescape(name):
    """A saslname with "=2C" and "=3D" decoded, or None for any other "=" sequence."""
    out, i = [], 0
    while i < len(name):
        if name[i] != "=":
            out.append(name[i])
            i += 1
            continue
        code = name[i + 1:i + 3]
        if code not in ("2C", "3D"):
            return None
        out.append("," if code == "2C" else "=")
        i += 3
    return "".join(out)


def _client_first(value):
    """(gs2 header, user name, client nonce, client-first-message-bare), or None when malformed
    or asking for what is not served (channel binding, a mandatory extension)."""
    try:
        text = value.decode("utf-8")
    except UnicodeDecodeError:
        return None
    parts = text.split(",")
    if len(parts) < 4 or parts[0] not in ("n", "y") or (parts[1] and not parts[1].startswith("a=")):
        return None
    bare = parts[2:]
    if not bare[0].startswith("n=") or not bare[1].startswith("r="):
        return None
    if any(p.startswith("m=") for p in bare[2:]):
        return None
    user, nonce = _unescape(bare[0][2:]), bare[1][2:]
    if not user or not nonce or not _printable(nonce):
        return None
    return "%s,%s," % (parts[0], parts[1]), user, nonce, ",".join(bare)


def _salted(hash_name, user, entry):
    """The salted password, salt and iteration count of a user (a made-up one when unknown)."""
    if entry is None:
        pw, salt, iterations = os.urandom(32), None, DEFAULT_ITERATIONS
    elif isinstance(entry, str):
        pw, salt, iterations = entry.encode(), None, DEFAULT_ITERATIONS
    else:
        pw = entry["password"].encode()
        salt = base64.b64decode(entry["salt"]) if "salt" in entry else None
        iterations = entry.get("iterations", DEFAULT_ITERATIONS)
    if salt is None:
        salt = hashlib.sha256(b"kv_sim salt:" + user.encode()).digest()[:16]
    return hashlib.pbkdf2_hmac(hash_name, pw, salt, max(1, iterations)), salt, iterations


def _first(conn, packet):
    parsed = _client_first(packet.value)
    conn.sasl = {}
    if parsed is None:
        return dispatch.Reply(framing.AUTH_ERROR)
    gs2, user, client_nonce, bare = parsed
    mech = packet.key.decode()
    with settings.LOCK:
        entry = sasl.SETTINGS.get(conn.node, "users").get(user)
        server_nonce = SETTINGS.get(conn.node, "scram_nonce")
        script = dict(SETTINGS.get(conn.node, "scram_script"))
    if server_nonce is None:
        server_nonce = _b64(os.urandom(18))
    salted, salt, iterations = _salted(HASHES[mech], user, entry)
    nonce = client_nonce + server_nonce
    server_first = "r=%s,s=%s,i=%d" % (nonce, _b64(salt), iterations)
    if "first" in script:
        server_first = script["first"].replace("$CNONCE", client_nonce)
    conn.sasl = {"mech": mech, "user": user if entry is not None else None, "salted": salted,
                 "gs2": gs2, "nonce": nonce, "auth": bare + "," + server_first, "final": script.get("final")}
    return dispatch.Reply(script.get("auth_status", framing.AUTH_CONTINUE), value=server_first.encode())


def _final(conn, packet):
    state, conn.sasl = conn.sasl, {}
    mech = packet.key.decode()
    if state.get("mech") != mech:
        return dispatch.Reply(framing.AUTH_ERROR)
    hash_name = HASHES[mech]
    text = packet.value.decode("utf-8", "replace")
    without_proof, sep, proof_b64 = text.rpartition(",p=")
    attrs = without_proof.split(",")
    if not sep or len(attrs) < 2 or attrs[0] != "c=" + _b64(state["gs2"].encode()) or attrs[1] != "r=" + state["nonce"]:
        return dispatch.Reply(framing.AUTH_ERROR)
    try:
        proof = base64.b64decode(proof_b64, validate=True)
    except ValueError:
        return dispatch.Reply(framing.AUTH_ERROR)
    auth_message = (state["auth"] + "," + without_proof).encode()

    def mac(key, text):
        return hmac.new(key, text, hash_name).digest()

    stored_key = hashlib.new(hash_name, mac(state["salted"], b"Client Key")).digest()
    signature = mac(stored_key, auth_message)
    if len(proof) != len(signature) or state["user"] is None:
        return dispatch.Reply(framing.AUTH_ERROR)
    client_key = bytes(a ^ b for a, b in zip(proof, signature))
    if not hmac.compare_digest(hashlib.new(hash_name, client_key).digest(), stored_key):
        return dispatch.Reply(framing.AUTH_ERROR)
    conn.user = state["user"]
    final = state["final"]
    if final is None:
        final = "v=" + _b64(mac(mac(state["salted"], b"Server Key"), auth_message))
    return dispatch.Reply(value=final.encode())


for _mech in HASHES:
    sasl.MECHANISMS[_mech] = _first
    sasl.STEPS[_mech] = _final
