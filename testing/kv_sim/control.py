"""The key-value side's control paths under "/_sim/kv/" (documented in testing/README.md),
reached through cluster_sim's area "kv"."""
import json

from . import answers, clustermap, documents, faults, record, server, settings


def _json(status, doc):
    return status, json.dumps(doc, separators=(",", ":")).encode()


def _node(doc):
    node = doc.get("node")
    count = len(settings.TABLES[0].nodes)
    if node is not None and not (isinstance(node, int) and 0 <= node < count):
        raise ValueError("\"node\" must be a node index below %d" % count)
    return node


def _set(doc):
    unknown = set(doc) - settings.known_keys() - {"node"}
    if unknown:
        return _json(400, {"error": "unknown settings: %s" % ", ".join(sorted(unknown))})
    node = _node(doc)
    text = settings.problem(doc)
    if text:
        return _json(400, {"error": text})
    with settings.LOCK:
        for table in settings.TABLES:
            table.apply(node, doc)
    return _json(200, {})


def handle(method, path, doc):
    if not server.started():
        return _json(404, {"error": "the key-value service runs only with --kv"})
    route = (method, path[len("/_sim/kv/"):])
    try:
        if route == ("POST", "set"):
            return _set(doc)
        if route == ("POST", "fault"):
            _node(doc)
            problem = faults.check(doc)
            if problem:
                return _json(400, {"error": problem})
            faults.add(doc)
            return _json(200, {})
        if route == ("GET", "faults"):
            return _json(200, faults.pending())
        if route == ("POST", "push"):
            _node(doc)
            if doc.get("magic", 0x82) not in (0x80, 0x82):
                return _json(400, {"error": "\"magic\" is 0x80 (128) or 0x82 (130)"})
            return _json(200, {"sent": server.push(doc)})
        if route == ("POST", "drop"):
            _node(doc)
            return _json(200, {"dropped": server.drop(doc)})
        if route == ("POST", "release"):
            _node(doc)
            return _json(200, {"released": answers.release(doc)})
        if route == ("GET", "held"):
            with settings.LOCK:
                return _json(200, answers.held())
        if route == ("GET", "documents"):
            return _json(200, documents.snapshot())
        if route == ("POST", "conflict"):
            documents.set_conflict(doc)
            return _json(200, {})
        if route == ("GET", "writes"):
            return _json(200, documents.writes())
        if route == ("POST", "documents"):
            return _json(200, {"loaded": documents.load(doc)})
        if route == ("POST", "map"):
            out = clustermap.change(doc)
            out["notified"] = server.notify_brief() if doc.get("notify", True) else []
            return _json(200, out)
        if route == ("GET", "map"):
            with settings.LOCK:
                return _json(200, clustermap.describe())
        if route == ("GET", "requests"):
            return _json(200, record.requests())
        if route == ("GET", "record"):
            return _json(200, record.snapshot())
        if route == ("POST", "await"):
            ok, counts = record.wait(doc, answers.held)
            return _json(200 if ok else 408, counts)
        if route in (("POST", "stop"), ("POST", "start")):
            node = _node(doc)
            if node is None:
                raise ValueError("\"node\" is needed")
            if route[1] == "stop":
                return _json(200, {"dropped": server.stop(node)})
            server.start(node)
            with settings.LOCK:
                return _json(200, server.connections()[node])
        if route == ("GET", "connections"):
            with settings.LOCK:
                return _json(200, {"nodes": server.connections()})
        if route == ("POST", "connections"):
            _node(doc)
            ok, nodes = server.await_open(doc)
            return _json(200 if ok else 408, {"nodes": nodes})
        if route == ("POST", "clock"):
            with settings.LOCK:
                return _json(200, {"shift_ms": documents.advance_clock(doc.get("advance_ms"))})
        if route == ("POST", "reset"):
            with settings.LOCK:
                reset()
            return _json(200, {})
    except (ValueError, TypeError, KeyError) as e:
        return _json(400, {"error": str(e)})
    return _json(404, {"error": "no such control path"})


def reset():
    """Settings, faults and record back to their start, stopped nodes listening again. Caller
    holds settings.LOCK."""
    for node in server.stopped_nodes():
        try:
            server.restart(node)
        except ValueError as e:
            server.log(str(e))
    for table in settings.TABLES:
        table.reset()
    faults.reset()
    answers.reset()
    documents.reset()
    record.reset()
    clustermap.reset()
