"""The query service and the analytics service: POST "/query/service" on each node's query listener
(the port the configurations give as "qerva": the management port while query has no listener of
its own, see nodes.py) and on its analytics listener ("wrenq").

Every request is recorded (body as received, headers, what it asked for, what it got) and answered
from the test's script, else normally: 200 with no rows. The query service also keeps prepared
statements: "PREPARE <statement>" with "auto_execute" true prepares and executes in one request
("prepared" comes before the rows), without it answers one row {"encoded_plan", "name"}; a request
with "prepared" executes the statement of that name (4040 for a name it does not know, 4050 once
for a name a test made stale). Answers are written as scripted replies are (server.py): chunked
or with a length, optionally cut in the middle of a row.

Control under "/_sim/query/" (see testing/README.md): POST script, GET requests, POST await,
GET prepared, POST stale, POST set (the "qerva" cluster capabilities of the configurations).
Guarded by state.LOCK.
"""
import base64
import json
import threading
import time

from . import nodes, state

PATH = "/query/service"
SERVICES = ("query", "analytics")
PHASES = ("execute", "prepare")
REPLY_KEYS = {"status", "headers", "delay", "disconnect", "results", "results_raw", "errors", "prepared", "before",
              "after", "omit", "body", "chunked", "chunk_delay", "cut_row", "cut_byte", "pretty"}
PREPARED_FAILURE = 4050

_scripts = []  # {"service", "statement", "node", "phase", "keep", "replies"}
_requests = []  # the record, in arrival order
_prepared = {}  # name -> {"name", "statement", "query_context", "encoded_plan", "auto_execute", "stale", "runs"}
_counter = [0]  # request ids
_names = [0]  # prepared names
_changed = threading.Condition(state.LOCK)  # notified whenever the record grows or an entry is answered


def _json(status, doc):
    return status, json.dumps(doc, separators=(",", ":")).encode()


def json_object(body):
    """The request body as a JSON object, else None."""
    try:
        doc = json.loads(body or b"null")
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


def _target(req):
    """(service, node) of a request to "/query/service", else None. Caller holds state.LOCK."""
    if req.path != PATH:
        return None
    ports = state.CLUSTER.ports
    if req.port in ports:
        return ("query", ports.index(req.port)) if nodes.query_on_management_port() else None
    owner = nodes.service_of(req.port)
    return owner if owner is not None and owner[0] in SERVICES else None


def _prepared_text(statement):
    """The statement after "PREPARE " (any letter case), else None."""
    head, _, rest = statement.lstrip().partition(" ")
    return rest.strip() if head.upper() == "PREPARE" and rest.strip() else None


def _take_script(service, node, statement, phase):
    return take_reply(_scripts, lambda e: e["service"] == service and e["phase"] == phase and
                      e["statement"] in (None, statement) and e["node"] in (None, node))


def take_reply(scripts, matches):
    """The next reply of the first script that matches (keep: its last reply stays), else None."""
    for entry in scripts:
        if not matches(entry):
            continue
        if len(entry["replies"]) == 1 and entry["keep"]:
            return entry["replies"][0]
        reply = entry["replies"].pop(0)
        if not entry["replies"]:
            scripts.remove(entry)
        return reply
    return None


def _plan(name, statement, query_context):
    text = json.dumps({"name": name, "statement": statement, "query_context": query_context})
    return base64.b64encode(text.encode()).decode()


def _prepare(statement, query_context, auto_execute):
    _names[0] += 1
    name = "p-%d" % _names[0]
    _prepared[name] = {"name": name, "statement": statement, "query_context": query_context,
                       "encoded_plan": _plan(name, statement, query_context), "auto_execute": auto_execute,
                       "stale": False, "runs": 0}
    return _prepared[name]


def _failure(code, msg, status):
    return {"status": status, "errors": [{"code": code, "msg": msg, "reason": {}, "retry": False}], "omit": ["results"]}


def _query_answer(doc, node, entry):
    """The reply to a query request, with entry (the record) filled in. Caller holds state.LOCK."""
    name = doc.get("prepared")
    statement = doc.get("statement") if isinstance(doc.get("statement"), str) else None
    if isinstance(name, str):
        entry.update(kind="execute_prepared", prepared=name)
        known = _prepared.get(name)
        if known is None:
            return _failure(4040, "No such prepared statement: %s" % name, 404)
        entry["statement"] = known["statement"]
        if known["stale"]:
            del _prepared[name]  # gone bad once: the client prepares it again under a new name
            return _failure(PREPARED_FAILURE, "Prepared statement %s is no longer valid" % name, 500)
        known["runs"] += 1
        return _take_script("query", node, known["statement"], "execute") or {}
    inner = _prepared_text(statement) if statement is not None else None
    if inner is None:
        entry.update(kind="statement", statement=statement)
        return _take_script("query", node, statement, "execute") or {}
    auto = doc.get("auto_execute") is True
    entry.update(kind="prepare_execute" if auto else "prepare", statement=inner)
    scripted = _take_script("query", node, inner, "prepare")
    if scripted is not None:
        return scripted  # answers the preparation as it stands; nothing is prepared
    context = doc.get("query_context") if isinstance(doc.get("query_context"), str) else ""
    made = _prepare(inner, context, auto)
    entry["prepared"] = made["name"]
    if not auto:
        return {"results": [{"encoded_plan": made["encoded_plan"], "name": made["name"]}]}
    made["runs"] += 1
    reply = dict(_take_script("query", node, inner, "execute") or {})
    reply.setdefault("prepared", made["name"])
    return reply


def _value(value, pretty, depth):
    if not pretty:
        return json.dumps(value, separators=(",", ":"))
    return json.dumps(value, indent=4).replace("\n", "\n" + "    " * depth)


def _pieces(reply, service, doc):
    """The body of a reply as pieces: the members up to the rows, each row, the rest. A reply's
    "body" is the whole body, one piece."""
    if "body" in reply:
        return [reply["body"].encode()]
    pretty = bool(reply.get("pretty"))
    errors = reply.get("errors")
    status = reply.get("status", 200)
    if "results_raw" in reply:
        rows = list(reply["results_raw"])
    elif reply.get("results", []) is None:
        rows = None
    else:
        rows = [_value(r, pretty, 2) for r in reply.get("results", [])]
    client_id = doc.get("client_context_id")
    before = {"requestID": "%08x-sim" % _counter[0]}
    if isinstance(client_id, str):
        before["clientContextID"] = client_id
    if reply.get("prepared") is not None:
        before["prepared"] = reply["prepared"]
    before["signature"] = {"*": "*"}
    before.update(reply.get("before") or {})
    after = {}
    if errors is not None:
        after["errors"] = errors
    if service == "analytics":
        after["plans"] = {}
    after["status"] = "success" if not errors else ("errors" if status == 200 else "fatal")
    after["metrics"] = {"elapsedTime": "1.5ms", "executionTime": "1.2ms", "resultCount": len(rows or []),
                        "resultSize": sum(len(r) for r in rows or [])}
    if errors:
        after["metrics"]["errorCount"] = len(errors)
    after.update(reply.get("after") or {})
    omit = set(reply.get("omit") or [])
    indent = "\n    " if pretty else ""

    def members(d):
        return [indent + '"%s":%s%s' % (k, " " if pretty else "", _value(v, pretty, 1)) for k, v in d.items()
                if k not in omit]

    head = members(before)
    tail = members(after)
    if rows is None or "results" in omit:
        nothing = [] if "results" in omit else [indent + '"results":%snull' % (" " if pretty else "")]
        return [("{" + ",".join(head + nothing + tail) + ("\n}\n" if pretty else "}")).encode()]
    row_indent = "\n        " if pretty else ""
    opening = "{" + ",".join(head + [indent + '"results":%s[' % (" " if pretty else "")])
    pieces = [opening.encode()]
    for i, row in enumerate(rows):
        pieces.append((("," if i else "") + row_indent + row).encode())
    close = ("\n    ]" if pretty and rows else "]") + "".join("," + m for m in tail) + ("\n}\n" if pretty else "}")
    pieces.append(close.encode())
    return pieces


def _written(reply, pieces):
    """The scripted reply (server.py) that writes these pieces as the reply asks."""
    out = {k: reply[k] for k in ("delay", "disconnect", "chunk_delay") if k in reply}
    cut = None
    if "cut_row" in reply:
        # Row k is piece k + 1; the cut falls in its middle.
        k = reply["cut_row"] + 1
        cut = sum(len(p) for p in pieces[:k]) + len(pieces[k]) // 2
    elif "cut_byte" in reply:
        cut = reply["cut_byte"]
    if reply.get("chunked"):
        if cut is not None:
            kept, left = [], cut
            for p in pieces:
                if left <= 0:
                    break
                kept.append(p[:left])
                left -= len(p)
            pieces = kept
            out["cut"] = True
        out["chunks"] = pieces
    else:
        out["body"] = b"".join(pieces)
        if cut is not None:
            out.update(disconnect="mid_body", sent=cut)
    return out


def handle(req):
    if req.method != "POST":
        return None
    with state.LOCK:
        target = _target(req)
        if target is None:
            return None
        service, node = target
        _counter[0] += 1
        entry = {"service": service, "node": node, "port": req.port, "headers": dict(req.headers),
                 "body": req.body.decode("utf-8", "replace"), "priority": req.headers.get("Analytics-Priority"),
                 "kind": "statement", "statement": None, "prepared": None, "timeout": None, "status": None,
                 "time": time.time()}
        _requests.append(entry)
        doc = json_object(req.body)
        if doc is None:
            reply = _failure(1000, "the request body is not a JSON object", 400)
            doc = {}
        else:
            entry["timeout"] = doc.get("timeout")
            if service == "query":
                reply = _query_answer(doc, node, entry)
            else:
                statement = doc.get("statement") if isinstance(doc.get("statement"), str) else None
                entry["statement"] = statement
                reply = _take_script("analytics", node, statement, "execute") or {}
        status = reply.get("status", 200)
        entry["status"] = None if reply.get("disconnect") == "before_reply" else status
        _changed.notify_all()
        pieces = _pieces(reply, service, doc)
    return status, _written(reply, pieces), dict(reply.get("headers") or {})


def _check_script(doc):
    """The error text for a script the area cannot use, else None."""
    if doc.get("service", "query") not in SERVICES:
        return "\"service\" is one of %s" % ", ".join(SERVICES)
    if doc.get("phase", "execute") not in PHASES:
        return "\"phase\" is one of %s" % ", ".join(PHASES)
    if doc.get("phase") == "prepare" and doc.get("service", "query") != "query":
        return "only the query service prepares"
    return check_replies(doc.get("replies"), REPLY_KEYS, _rows_of)


def _rows_of(reply):
    return [] if "results" in (reply.get("omit") or []) else reply.get("results_raw", reply.get("results")) or []


def check_replies(replies, keys, rows_of):
    """The error text for scripted replies an area cannot use (keys: the members a reply may have;
    rows_of: a reply's rows), else None."""
    if not isinstance(replies, list) or not replies:
        return "\"replies\" is a non-empty list"
    for r in replies:
        if not isinstance(r, dict):
            return "each reply is an object"
        unknown = set(r) - keys
        if unknown:
            return "unknown reply members: %s" % ", ".join(sorted(unknown))
        if "cut_row" in r and not (isinstance(r["cut_row"], int) and 0 <= r["cut_row"] < len(rows_of(r))):
            return "\"cut_row\" is the index of a row of the reply"
        if "body" in r and ("cut_row" in r or not isinstance(r["body"], str)):
            return "\"body\" is a text, cut only by \"cut_byte\""
    return None


def _capabilities(doc):
    caps = doc.get("capabilities")
    if not isinstance(caps, list) or not all(isinstance(c, str) for c in caps):
        return _json(400, {"error": "\"capabilities\" is a list of texts"})
    return set_capabilities("qerva", caps, doc.get("notify", True))


def set_capabilities(member, caps, notify):
    """Sets the member entry of the cluster capabilities of every node's configurations and bumps
    the revision so that clients take them (notify: and tells the clients that asked)."""
    from kv_sim import config as kv_config, server as kv_server

    if not kv_server.started():
        return _json(404, {"error": "the configurations that carry capabilities come with --kv"})
    with state.LOCK:
        for node in range(len(kv_config.SETTINGS.nodes)):
            current = dict(kv_config.SETTINGS.get(node, "cluster_capabilities") or {})
            current[member] = list(caps)
            kv_config.SETTINGS.apply(node, {"cluster_capabilities": current})
        state.CLUSTER.rev += 1
        rev = state.CLUSTER.rev
    notified = kv_server.notify_brief() if notify else []
    return _json(200, {"rev": rev, "notified": notified})


def _await(doc):
    return await_records(_requests, _changed, doc, lambda r: doc.get("service") in (None, r["service"]))


def await_records(records, changed, doc, matches):
    """Waits until records has doc["requests"] entries that match (doc["timeout"] seconds at most):
    200 once they are there, else 408; {"requests": how many}."""
    want = doc.get("requests", 1)
    deadline = time.monotonic() + float(doc.get("timeout", 10))
    with state.LOCK:
        def count():
            return sum(1 for r in records if matches(r))
        while count() < want and changed.wait(max(0.0, deadline - time.monotonic())):
            pass
        n = count()
    return _json(200 if n >= want else 408, {"requests": n})


def control(method, path, doc):
    op = (method, path[len("/_sim/query/"):])
    if op == ("POST", "set"):
        return _capabilities(doc)
    if op == ("POST", "await"):
        return _await(doc)
    with state.LOCK:
        if op == ("POST", "script"):
            problem = _check_script(doc)
            if problem:
                return _json(400, {"error": problem})
            _scripts.append({"service": doc.get("service", "query"), "statement": doc.get("statement"),
                             "node": doc.get("node"), "phase": doc.get("phase", "execute"),
                             "keep": bool(doc.get("keep")), "replies": list(doc["replies"])})
            return _json(200, {})
        if op == ("GET", "requests"):
            return _json(200, _requests)
        if op == ("GET", "prepared"):
            return _json(200, list(_prepared.values()))
        if op == ("POST", "stale"):
            names = [n for n, p in _prepared.items()
                     if doc.get("name", n) == n and doc.get("statement", p["statement"]) == p["statement"]]
            for n in names:
                _prepared[n]["stale"] = True
            return _json(200, {"names": names})
    return _json(404, {"error": "no such control path"})


def reset():
    """Runs with state.LOCK held."""
    _scripts.clear()
    _requests.clear()
    _prepared.clear()
    _counter[0] = 0
    _names[0] = 0
