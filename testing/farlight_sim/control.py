"""The HTTP control interface on 127.0.0.1 (see testing/README.md, farlight_sim)."""
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from farlight_sim import replies, services, state


class Control:
    def __init__(self, protocol, listener):
        self.protocol = protocol
        self.listener = listener

    def handle(self, method, path, query, doc):
        if not path.startswith("/_sim/"):
            return 404, {"error": "not found"}
        name = path[len("/_sim/"):]
        route = (method, name)
        if route == ("GET", "status"):
            with state.LOCK:
                active = sum(1 for c in state.CALLS if not c["ended"])
            return 200, {"grpc_port": self.listener.port, "listening": self.listener.listening, "active": active}
        if route == ("POST", "listen"):
            if not isinstance(doc.get("listening"), bool):
                return 400, {"error": "listening must be true or false"}
            if doc["listening"]:
                self.listener.start()
            else:
                self.listener.stop()
            return 200, {"listening": self.listener.listening}
        if route == ("POST", "script"):
            return self.script(doc)
        if route == ("GET", "calls"):
            paths = query.get("path")
            with state.LOCK:
                return 200, [dict(c) for c in state.CALLS if not paths or c["path"] in paths]
        if route == ("POST", "await"):
            return self.await_calls(doc)
        if route == ("POST", "clear"):
            with state.LOCK:
                state.SCRIPTS.clear()
                state.CALLS.clear()
                services.reset()
                state.LOCK.notify_all()
            return 200, {}
        if route == ("POST", "credentials"):
            return self.credentials(doc)
        area, _, rest = name.partition("/")
        answer = services.control(area, method, rest, doc)
        return answer if answer is not None else (404, {"error": "not found"})

    def script(self, doc):
        method = self.protocol.methods.get(doc.get("path"))
        if method is None:
            return 400, {"error": f"unknown call path {doc.get('path')!r}"}
        given = doc.get("replies")
        if not isinstance(given, list) or not given:
            return 400, {"error": "replies must be a non-empty list"}
        prepared = [replies.prepare(method, r) for r in given]
        with state.LOCK:
            script = state.SCRIPTS.setdefault(method.path, {"replies": [], "keep": False})
            script["replies"].extend(prepared)
            script["keep"] = bool(doc.get("keep", False))
            return 200, {"queued": len(script["replies"])}

    def await_calls(self, doc):
        path = doc.get("path")
        want = {k: doc[k] for k in ("calls", "ended", "active") if k in doc}
        if any(not isinstance(v, int) for v in want.values()):
            return 400, {"error": "calls, ended and active are counts"}
        timeout = doc.get("timeout", 10)

        def counts():
            calls = [c for c in state.CALLS if path is None or c["path"] == path]
            ended = sum(1 for c in calls if c["ended"])
            return {"calls": len(calls), "ended": ended, "active": len(calls) - ended}

        # "active" is awaited exactly (a test waits for a stream to be open, or for none to be).
        def met():
            c = counts()
            return all(c[k] == v if k == "active" else c[k] >= v for k, v in want.items())
        with state.LOCK:
            ok = state.LOCK.wait_for(met, timeout=timeout)
            return (200 if ok else 408), counts()

    def credentials(self, doc):
        user, password, refuse = doc.get("user"), doc.get("password"), doc.get("refuse")
        if any(v is not None and not isinstance(v, str) for v in (user, password)):
            return 400, {"error": "user and password are text"}
        refuse = replies.status(refuse) if refuse is not None else None
        with state.LOCK:
            state.CREDENTIALS.update(user=user, password=password, refuse=refuse)
        return 200, {}


def serve(control):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.dispatch("GET")

        def do_POST(self):
            self.dispatch("POST")

        def dispatch(self, method):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            try:
                doc = json.loads(body) if body else {}
                if not isinstance(doc, dict):
                    raise replies.BadScript("the body must be a JSON object")
                status, answer = control.handle(method, url.path, urllib.parse.parse_qs(url.query), doc)
            except (ValueError, replies.BadScript) as e:
                status, answer = 400, {"error": str(e)}
            except Exception as e:  # noqa: BLE001 (a fault of ours; the test reads it)
                status, answer = 500, {"error": repr(e)}
            out = json.dumps(answer).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]
