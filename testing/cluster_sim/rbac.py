"""Users, groups and roles of the cluster manager's REST API, on the management port (services.py
keeps "/settings/rbac/backup").

GET "/settings/rbac/users/<domain>" lists a domain's users; GET, PUT and DELETE
".../users/<domain>/<name>" read, store and drop one. GET "/settings/rbac/roles" is a small fixed
catalogue ("role", "name", "desc"; bucket roles with "bucket_name" "*"). GET
"/settings/rbac/groups" lists the groups; GET, PUT and DELETE ".../groups/<name>" read, store and
drop one. POST "/controller/changePassword" keeps the new password for the caller only: the
cluster's credentials do not change, so the connection goes on.

A PUT takes the form the client sends ("name", "password", "groups", "roles" for a user;
"description", "ldap_group_ref", "roles" for a group; role texts "name" or
"name[bucket(:scope(:collection))]" joined with ",") and answers 200 with an empty body. Users
come back with their effective roles, each with its origins (type "user" for the user's own,
"group" and its name for a group's), and "password_change_date" once a password was set.
Refusals: an unreadable role text or one outside the catalogue 400 {"errors": {"roles": ...}}; an
unknown group 400 {"errors": {"groups": ...}}; a missing user 404 "User was not found."; a
missing group 404 "Group was not found.". Rate limits are scripted replies (state.py). Guarded by
state.LOCK.
"""
import base64
import datetime
import json
import re
import urllib.parse

from . import nodes, state

# role -> (display name, description, how many of bucket, scope and collection it takes)
CATALOGUE = {
    "admin": ("Full Admin", "Can manage all cluster features.", 0),
    "ro_admin": ("Read-Only Admin", "Can view cluster information.", 0),
    "bucket_admin": ("Bucket Admin", "Can manage one bucket.", 1),
    "data_reader": ("Data Reader", "Can read documents.", 3),
    "data_writer": ("Data Writer", "Can write documents.", 3),
}

_ROLE = re.compile(r"^([a-z_]+)(?:\[([^\[\]:]+)(?::([^\[\]:]+))?(?::([^\[\]:]+))?\])?$")

_users = {}  # (domain, name) -> {"name", "roles", "groups", "password", "changed"}
_groups = {}  # name -> {"description", "ldap_group_ref", "roles"}
_passwords = {}  # caller -> the password it last set through changePassword


def _json(status, doc):
    return status, json.dumps(doc, separators=(",", ":")).encode()


def _form(req):
    text = req.body.decode() if isinstance(req.body, (bytes, bytearray)) else (req.body or "")
    return {k: v[0] for k, v in urllib.parse.parse_qs(text, keep_blank_values=True).items()}


def _parse_roles(text):
    """The roles of a form's "roles" value as (role, bucket, scope, collection), or None."""
    out = []
    for item in [t for t in text.split(",") if t] if text else []:
        m = _ROLE.match(item)
        if m is None or m.group(1) not in CATALOGUE:
            return None
        params = [p for p in m.groups()[1:] if p is not None]
        allowed = CATALOGUE[m.group(1)][2]
        if (allowed == 0) != (not params) or len(params) > allowed:
            return None
        out.append((m.group(1),) + tuple(params + [None] * (3 - len(params))))
    return out


def _role_doc(role):
    doc = {"role": role[0]}
    allowed = CATALOGUE[role[0]][2]
    for key, value in zip(("bucket_name", "scope_name", "collection_name")[:allowed], role[1:]):
        doc[key] = value if value is not None else "*"
    return doc


def _roles_refused(text):
    return _json(400, {"errors": {"roles": "Cannot assign roles to user because the following roles are unknown, "
                                           "malformed or role parameters are undefined: [%s]" % text}})


def _user_doc(domain, name, user):
    effective = []  # [(role, origins)] in order, one entry per role
    def add(role, origin):
        for r, origins in effective:
            if r == role:
                origins.append(origin)
                return
        effective.append((role, [origin]))
    for role in user["roles"]:
        add(role, {"type": "user"})
    for g in user["groups"]:
        for role in _groups.get(g, {}).get("roles", []):
            add(role, {"type": "group", "name": g})
    doc = {"id": name, "domain": domain, "name": user["name"],
           "roles": [dict(_role_doc(r), origins=o) for r, o in effective],
           "groups": list(user["groups"]), "external_groups": []}
    if user["changed"]:
        doc["password_change_date"] = user["changed"]
    return doc


def _group_doc(name, group):
    return {"id": name, "description": group["description"], "ldap_group_ref": group["ldap_group_ref"],
            "roles": [_role_doc(r) for r in group["roles"]]}


def _put_user(req, domain, name):
    form = _form(req)
    roles = _parse_roles(form.get("roles", ""))
    if roles is None:
        return _roles_refused(form.get("roles", ""))
    groups = [g for g in form.get("groups", "").split(",") if g]
    missing = [g for g in groups if g not in _groups]
    if missing:
        return _json(400, {"errors": {"groups": "Groups do not exist: %s" % ",".join(missing)}})
    old = _users.get((domain, name), {})
    user = {"name": form.get("name", ""), "roles": roles, "groups": groups,
            "password": old.get("password"), "changed": old.get("changed")}
    if form.get("password"):
        user["password"] = form["password"]
        user["changed"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    _users[(domain, name)] = user
    return 200, b""


def _put_group(req, name):
    form = _form(req)
    roles = _parse_roles(form.get("roles", ""))
    if roles is None:
        return _roles_refused(form.get("roles", ""))
    _groups[name] = {"description": form.get("description", ""), "ldap_group_ref": form.get("ldap_group_ref", ""),
                     "roles": roles}
    return 200, b""


def _caller(req):
    auth = (req.headers or {}).get("Authorization", "")
    if not auth.startswith("Basic "):
        return ""
    try:
        return base64.b64decode(auth[6:]).decode().split(":", 1)[0]
    except (ValueError, UnicodeDecodeError):
        return ""


def password_of(caller):
    """The password caller last set through changePassword, or None."""
    with state.LOCK:
        return _passwords.get(caller)


def handle(req):
    if nodes.service_of(req.port) is not None or req.port not in state.CLUSTER.ports:
        return None
    parts = [urllib.parse.unquote(p) for p in req.path.split("/")[1:]]
    with state.LOCK:
        if parts == ["controller", "changePassword"] and req.method == "POST":
            password = _form(req).get("password", "")
            if not password:
                return _json(400, {"errors": {"password": "The value must not be empty"}})
            _passwords[_caller(req)] = password
            return 200, b""
        if parts[:2] != ["settings", "rbac"]:
            return None
        rest = parts[2:]
        if rest == ["roles"] and req.method == "GET":
            out = []
            for role, (display, desc, allowed) in CATALOGUE.items():
                doc = _role_doc((role, None, None, None))
                doc.update({"name": display, "desc": desc})
                out.append(doc)
            return _json(200, out)
        if len(rest) == 2 and rest[0] == "users" and req.method == "GET":
            return _json(200, [_user_doc(d, n, u) for (d, n), u in _users.items() if d == rest[1]])
        if len(rest) == 3 and rest[0] == "users" and rest[2]:
            key = (rest[1], rest[2])
            if req.method == "PUT":
                return _put_user(req, *key)
            if key not in _users:
                return _json(404, "User was not found.") if req.method in ("GET", "DELETE") else None
            if req.method == "GET":
                return _json(200, _user_doc(key[0], key[1], _users[key]))
            if req.method == "DELETE":
                del _users[key]
                return 200, b""
            return None
        if rest == ["groups"] and req.method == "GET":
            return _json(200, [_group_doc(n, g) for n, g in _groups.items()])
        if len(rest) == 2 and rest[0] == "groups" and rest[1]:
            if req.method == "PUT":
                return _put_group(req, rest[1])
            if rest[1] not in _groups:
                return _json(404, "Group was not found.") if req.method in ("GET", "DELETE") else None
            if req.method == "GET":
                return _json(200, _group_doc(rest[1], _groups[rest[1]]))
            if req.method == "DELETE":
                del _groups[rest[1]]
                return 200, b""
    return None


def reset():
    _users.clear()
    _groups.clear()
    _passwords.clear()
