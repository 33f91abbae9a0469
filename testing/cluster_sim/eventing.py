"""The eventing service's function API on each node's eventing listener (nodes.py); services.py
keeps the backup, export and import paths of the same listener.

Functions are kept under the request's "bucket" and "scope" query ("*" and "*" without one) and
their name. POST "/api/v1/functions/<name>" keeps the body as sent, undeployed; GET
"/api/v1/functions" lists every kept function with its "function_scope"; GET and DELETE
"/api/v1/functions/<name>"; POST ".../deploy", ".../undeploy", ".../pause" and ".../resume" set its
state; GET "/api/v1/status" reports every function's state and the number of nodes. Successes are
200 {}; refusals {"name": <code>, "description": <text>}: an unknown function 404
"ERR_APP_NOT_FOUND_TS"; undeploy or pause of one not deployed, resume of one not paused, 400
"ERR_APP_NOT_DEPLOYED"; drop or upsert of a deployed one 400 "ERR_APP_NOT_UNDEPLOYED". Any other
answer is a scripted reply (state.py). Guarded by state.LOCK.
"""
import json
import urllib.parse

from . import nodes, state

_functions = {}  # (bucket, scope, name) -> {"body": the stored form, "state": ...}, in upsert order

UNDEPLOYED, DEPLOYED, PAUSED = "undeployed", "deployed", "paused"


def _json(status, doc):
    return status, json.dumps(doc, separators=(",", ":")).encode()


def _refuse(status, code, text):
    return _json(status, {"name": code, "description": text})


def _where(req):
    q = {k: v[0] for k, v in urllib.parse.parse_qs(req.query, keep_blank_values=True).items()}
    return q.get("bucket", "*"), q.get("scope", "*")


def _listed(key, fn):
    out = dict(fn["body"])
    out["appname"] = key[2]
    out["function_scope"] = {"bucket": key[0], "scope": key[1]}
    return out


def _status_app(key, fn):
    st = fn["state"]
    return {"composite_status": st, "name": key[2], "num_bootstrapping_nodes": 0,
            "num_deployed_nodes": len(state.CLUSTER.ports) if st != UNDEPLOYED else 0,
            "deployment_status": st != UNDEPLOYED, "processing_status": st == DEPLOYED,
            "function_scope": {"bucket": key[0], "scope": key[1]}}


def _one(req, key, action):
    fn = _functions.get(key)
    if req.method == "POST" and action is None:
        if fn is not None and fn["state"] != UNDEPLOYED:
            return _refuse(400, "ERR_APP_NOT_UNDEPLOYED", "function is deployed")
        try:
            body = json.loads(req.body or b"null")
        except ValueError:
            return _refuse(400, "ERR_UNMARSHAL_PLD", "invalid JSON")
        if not isinstance(body, dict):
            return _refuse(400, "ERR_UNMARSHAL_PLD", "not an object")
        body.pop("function_scope", None)
        _functions[key] = {"body": body, "state": UNDEPLOYED}
        return _json(200, {})
    if fn is None:
        return _refuse(404, "ERR_APP_NOT_FOUND_TS", "function %s not found" % key[2])
    if req.method == "GET" and action is None:
        return _json(200, _listed(key, fn))
    if req.method == "DELETE" and action is None:
        if fn["state"] != UNDEPLOYED:
            return _refuse(400, "ERR_APP_NOT_UNDEPLOYED", "function is deployed")
        del _functions[key]
        return _json(200, {})
    if req.method != "POST":
        return None
    if action == "deploy":
        fn["state"] = DEPLOYED
    elif action in ("undeploy", "pause"):
        if fn["state"] != DEPLOYED and not (action == "undeploy" and fn["state"] == PAUSED):
            return _refuse(400, "ERR_APP_NOT_DEPLOYED", "function is not deployed")
        fn["state"] = UNDEPLOYED if action == "undeploy" else PAUSED
    elif action == "resume":
        if fn["state"] != PAUSED:
            return _refuse(400, "ERR_APP_NOT_DEPLOYED", "function is not paused")
        fn["state"] = DEPLOYED
    else:
        return None
    return _json(200, {})


def handle(req):
    service = nodes.service_of(req.port)
    if service is None or service[0] != "eventing":
        return None
    parts = [urllib.parse.unquote(p) for p in req.path.split("/")[1:]]
    if parts[:2] != ["api", "v1"]:
        return None
    with state.LOCK:
        if parts[2:] == ["functions"] and req.method == "GET":
            return _json(200, [_listed(k, f) for k, f in _functions.items()])
        if parts[2:] == ["status"] and req.method == "GET":
            return _json(200, {"apps": [_status_app(k, f) for k, f in _functions.items()],
                               "num_eventing_nodes": len(state.CLUSTER.ports)})
        if len(parts) in (4, 5) and parts[2] == "functions" and parts[3]:
            bucket, scope = _where(req)
            return _one(req, (bucket, scope, parts[3]), parts[4] if len(parts) == 5 else None)
    return None


def reset():
    _functions.clear()
