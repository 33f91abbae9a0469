"""The analytics service's management REST endpoints on each node's analytics listener ("wrenq"):
the links at "/analytics/link" and the count of pending mutations at GET
"/analytics/node/agg/stats/remaining". (Statements go to "/query/service", see query.py, which
records each one.)

Links. A link is kept under (dataverse, name). Create (POST), replace (PUT) and drop (DELETE) take
an "application/x-www-form-urlencoded" body; the dataverse and name come from the form at
"/analytics/link", or from the path "/analytics/link/<dataverse>/<name>" (each one path segment,
percent-decoded, so a compound dataverse "a/b" is sent as "a%2Fb"). The form is stored as given.
Create of a kept link is 409 with code 24055; replace or drop of one not kept is 404 with code
24006; a form without "type" (create, replace) or without names is 400 with code 24045. GET
"/analytics/link" (query "dataverse", "name", "type") or "/analytics/link/<dataverse>[/<name>]"
(query "type") lists the kept links that match, as the service does: never a secret (password,
client key, secret access key, session token, account key, signature, connection string); a
remote link's host as "activeHostname"; a link of a compound dataverse under "scope" instead of
"dataverse". Objects a test adds (put "listed") follow the kept links in every listing.

Every request is recorded: method, path (as received), the decoded path names, query, content
type, body (as received), form (decoded pairs in order), status. Scripted replies go first.

Control under "/_sim/analytics/" (see testing/README.md): POST script, GET requests, POST await,
GET links, POST put. Guarded by state.LOCK.
"""
import json
import threading
import time
import urllib.parse

from . import nodes, query, search, state

LINK_PATH = "/analytics/link"
PENDING_PATH = "/analytics/node/agg/stats/remaining"
REPLY_KEYS = {"status", "headers", "delay", "disconnect", "body"}
SECRETS = {"password", "clientKey", "secretAccessKey", "sessionToken", "accountKey", "sharedAccessSignature",
           "connectionString"}

_scripts = []  # {"method", "path", "keep", "replies"}
_requests = []  # the record, in arrival order
_links = {}  # (dataverse, name) -> {"dataverse", "name", "form": {key: value}, "in_path": bool}
_listed = []  # raw objects added to every listing
_pending = {}  # what the pending-mutation count answers
_changed = threading.Condition(state.LOCK)  # notified whenever the record grows


def _error(status, code, msg):
    return status, {"errors": [{"code": code, "msg": msg}], "status": "fatal"}


def _path_names(path):
    """The names of "/analytics/link/<dataverse>[/<name>]", decoded, else None ([] for the bare
    path)."""
    if path == LINK_PATH:
        return []
    if not path.startswith(LINK_PATH + "/"):
        return None
    parts = path[len(LINK_PATH) + 1:].split("/")
    if len(parts) > 2 or "" in parts:
        return None
    return [urllib.parse.unquote(p) for p in parts]


def _listed_form(link):
    """A kept link as the listing gives it."""
    form = link["form"]
    out = {"scope" if link["in_path"] else "dataverse": link["dataverse"], "name": link["name"]}
    for k, v in form.items():
        if k in SECRETS or k in ("dataverse", "name"):
            continue
        out["activeHostname" if k == "hostname" else k] = v
    return out


def _listing(names, params):
    dataverse = names[0] if names else params.get("dataverse")
    name = names[1] if len(names) > 1 else params.get("name")
    kind = params.get("type")
    out = [_listed_form(link) for (dv, n), link in sorted(_links.items())
           if dataverse in (None, dv) and name in (None, n) and kind in (None, link["form"].get("type"))]
    return 200, out + list(_listed)


def _write(method, names, form):
    if len(names) == 1:
        return _error(400, 24045, "a link path names the dataverse and the link")
    in_path = bool(names)
    dataverse, name = names if in_path else (form.get("dataverse"), form.get("name"))
    if not dataverse or not name:
        return _error(400, 24045, "dataverse and name must be given")
    key = (dataverse, name)
    if method == "DELETE":
        if key not in _links:
            return _error(404, 24006, "Link %s.%s does not exist" % key)
        del _links[key]
        return 200, {}
    if "type" not in form:
        return _error(400, 24045, "the link type must be given")
    if method == "POST" and key in _links:
        return _error(409, 24055, "Link %s.%s already exists" % key)
    if method == "PUT" and key not in _links:
        return _error(404, 24006, "Link %s.%s does not exist" % key)
    _links[key] = {"dataverse": dataverse, "name": name, "form": form, "in_path": in_path}
    return 200, {}


def handle(req):
    owner = nodes.service_of(req.port)
    if owner is None or owner[0] != "analytics":
        return None
    pending = req.path == PENDING_PATH and req.method == "GET"
    names = _path_names(req.path)
    if not pending and (names is None or req.method not in ("GET", "POST", "PUT", "DELETE")):
        return None
    body = req.body.decode("utf-8", "replace")
    pairs = urllib.parse.parse_qsl(body, keep_blank_values=True)
    params = dict(urllib.parse.parse_qsl(req.query, keep_blank_values=True))
    with state.LOCK:
        entry = {"node": owner[1], "method": req.method, "path": req.path, "names": names, "query": req.query,
                 "params": params, "content_type": req.headers.get("Content-Type"), "body": body,
                 "form": [list(p) for p in pairs], "status": None, "time": time.time()}
        _requests.append(entry)
        reply = query.take_reply(_scripts, lambda s: s["method"] in (None, req.method) and
                                 s["path"] in (None, req.path))
        if reply is None:
            if pending:
                status, doc = 200, _pending
            elif req.method == "GET":
                status, doc = _listing(names, params)
            else:
                status, doc = _write(req.method, names, dict(pairs))
            reply = {"status": status, "body": json.dumps(doc, separators=(",", ":"))}
        status = reply.get("status", 200)
        entry["status"] = None if reply.get("disconnect") == "before_reply" else status
        _changed.notify_all()
    out = {k: reply[k] for k in ("delay", "disconnect") if k in reply}
    out["body"] = reply.get("body", "").encode()
    return status, out, dict(reply.get("headers") or {})


def control(method, path, doc):
    op = (method, path[len("/_sim/analytics/"):])
    if op == ("POST", "await"):
        return query.await_records(_requests, _changed, doc, lambda r: doc.get("method") in (None, r["method"]))
    with state.LOCK:
        if op == ("GET", "links"):
            return query._json(200, [{"dataverse": link["dataverse"], "name": link["name"], "form": link["form"]}
                                     for _, link in sorted(_links.items())])
        if op == ("POST", "put"):
            if "listed" in doc:
                _listed[:] = list(doc["listed"] or [])
            if "pending" in doc:
                _pending.clear()
                _pending.update(doc["pending"] or {})
            return query._json(200, {})
    return search.scripted_control(op, doc, ("method", "path"), REPLY_KEYS, "body", (_scripts, _requests))


def reset():
    """Runs with state.LOCK held."""
    _scripts.clear()
    _requests.clear()
    _links.clear()
    _listed.clear()
    _pending.clear()
