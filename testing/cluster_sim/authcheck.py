"""The cluster manager's endpoints that verify credentials and look up users for warden.

Answers come from a table that tests set through "/_sim/authcheck/table":

    {"special": ["@warden", "sp-1"],
     "users": [{"user": "alice", "domain": "local", "password": "pw", "extras": "",
                "uuid": "u-1", "buckets": ["b1"], "permissions": ["cluster.x!read"]}],
     "tokens": {"tok-1": "alice"},
     "certs": {"<base64 of the DER bytes>": "alice"}}

Endpoints (paths fixed here; tests put them into the database they push):

- POST /_warden/auth: the caller's own credentials: "Authorization: Basic" (user and password),
  "Authorization: Bearer <token>", "rampart-auth-token: <token>" or a Cookie "ui-auth=<token>";
  200 {"user", "domain", "extras"} or 401.
- POST /_warden/cert: the certificate's DER bytes as the body; 200 as above or 401.
- GET /_warden/permission?user&domain&permission: 200 when the user holds it, else 401.
- GET /_warden/uuid?user&domain: 200 {"user", "domain", "uuid"}; 404 for an unknown user.
- GET /_warden/buckets?user&domain: 200 and the list of bucket names; 404 for an unknown user.

When "special" is set, the cert, permission, uuid and bucket endpoints want those Basic
credentials and answer 401 without them, as the cluster manager does.

Other control paths:
- GET /_sim/authcheck/counts: the number of requests received per endpoint path (scripted
  replies included, as they come from the shared request record).
- POST /_sim/authcheck/hold {"on": true}: requests to the endpoints wait until {"on": false}.
- POST /_sim/authcheck/await {"inflight": n, "timeout": s}: waits until at least n requests are
  in an endpoint at once; 200 {"inflight", "max"} or 408 after the timeout.
- GET /_sim/authcheck/inflight: {"inflight", "max"}: requests inside an endpoint now, and the
  most there have been at once since the last reset.
"""
import base64
import json
import threading
import urllib.parse

from . import state

AUTH, CERT, PERMISSION, UUID, BUCKETS = (
    "/_warden/auth", "/_warden/cert", "/_warden/permission", "/_warden/uuid", "/_warden/buckets")
PATHS = (AUTH, CERT, PERMISSION, UUID, BUCKETS)

# Guarded by state.LOCK; CHANGED is signalled whenever the hold or the in-flight count changes.
CHANGED = threading.Condition(state.LOCK)
TABLE = {}
HOLD = False
INFLIGHT = 0
MAX_INFLIGHT = 0


def reset():
    """Called with state.LOCK held."""
    global TABLE, HOLD, INFLIGHT, MAX_INFLIGHT
    TABLE = {}
    HOLD = False
    MAX_INFLIGHT = INFLIGHT
    CHANGED.notify_all()


def _json(status, doc):
    return status, json.dumps(doc, separators=(",", ":")).encode()


def _basic(headers):
    value = headers.get("Authorization", "")
    if not value.startswith("Basic "):
        return None
    try:
        user, _, password = base64.b64decode(value[6:], validate=True).decode().partition(":")
    except ValueError:
        return None
    return user, password


def _user(name, domain=None):
    for u in TABLE.get("users", []):
        if u["user"] == name and (domain is None or u.get("domain", "local") == domain):
            return u
    return None


def _identity(u):
    return _json(200, {"user": u["user"], "domain": u.get("domain", "local"), "extras": u.get("extras", "")})


def _token(headers):
    value = headers.get("Authorization", "")
    if value.startswith("Bearer "):
        return value[7:]
    if headers.get("rampart-auth-token"):
        return headers["rampart-auth-token"]
    for part in headers.get("Cookie", "").split(";"):
        name, _, v = part.strip().partition("=")
        if name == "ui-auth":
            return v
    return None


def _auth(req):
    token = _token(req.headers)
    if token is not None:
        u = _user(TABLE.get("tokens", {}).get(token))
        return _identity(u) if u else (401, b"")
    creds = _basic(req.headers)
    if creds is None:
        return 401, b""
    u = _user(creds[0])
    if u is None or u.get("password") != creds[1]:
        return 401, b""
    return _identity(u)


def _answer(req):
    if req.path == AUTH:
        return _auth(req)
    special = TABLE.get("special")
    if special and _basic(req.headers) != tuple(special):
        return 401, b""
    if req.path == CERT:
        u = _user(TABLE.get("certs", {}).get(base64.b64encode(req.body).decode()))
        return _identity(u) if u else (401, b"")
    q = urllib.parse.parse_qs(req.query)
    u = _user(q.get("user", [""])[0], q.get("domain", [""])[0])
    if req.path == PERMISSION:
        held = u is not None and q.get("permission", [""])[0] in u.get("permissions", [])
        return (200, b"") if held else (401, b"")
    if u is None:
        return 404, b"Unknown user"
    if req.path == UUID:
        return _json(200, {"user": u["user"], "domain": u.get("domain", "local"), "uuid": u.get("uuid", "")})
    return _json(200, u.get("buckets", []))


def handle(req):
    global INFLIGHT, MAX_INFLIGHT
    if req.path not in PATHS or req.method != ("POST" if req.path in (AUTH, CERT) else "GET"):
        return None
    with CHANGED:
        INFLIGHT += 1
        MAX_INFLIGHT = max(MAX_INFLIGHT, INFLIGHT)
        CHANGED.notify_all()
        try:
            CHANGED.wait_for(lambda: not HOLD)
            return _answer(req)
        finally:
            INFLIGHT -= 1
            CHANGED.notify_all()


def control(method, path, doc):
    global TABLE, HOLD
    with CHANGED:
        if path == "/_sim/authcheck/table" and method == "POST":
            TABLE = doc
        elif path == "/_sim/authcheck/hold" and method == "POST":
            HOLD = bool(doc.get("on"))
            CHANGED.notify_all()
        elif path == "/_sim/authcheck/await" and method == "POST":
            if not CHANGED.wait_for(lambda: INFLIGHT >= doc["inflight"], doc.get("timeout", 10)):
                return _json(408, {"inflight": INFLIGHT, "max": MAX_INFLIGHT})
            return _json(200, {"inflight": INFLIGHT, "max": MAX_INFLIGHT})
        elif path == "/_sim/authcheck/inflight" and method == "GET":
            return _json(200, {"inflight": INFLIGHT, "max": MAX_INFLIGHT})
        elif path == "/_sim/authcheck/counts" and method == "GET":
            counts = {p: 0 for p in PATHS}
            for r in state.CLUSTER.requests:
                if r["path"] in counts:
                    counts[r["path"]] += 1
            return _json(200, counts)
        else:
            return None
    return 200, b"{}"
