"""HTTP server of the simulator: one listener per node, routing, scripted replies."""
import base64
import http.server
import json
import select
import socket
import socketserver
import threading
import time
from collections import namedtuple

from . import (analytics, authcheck, buckets, bucketstream, configstream, control, eventing, health, kv, nodes, pools, query, rbac, redirects,
               revrpc, search, services, state, telemetry, views)

# Each area module has handle(req) -> None (not its path) or (status, body[, headers]); it may also
# have control(method, path, doc) for "/_sim/<area>/..." paths (see control.py). A body is bytes,
# an iterator of chunks for a streamed reply (see Handler.stream), or a dict written as a scripted
# reply is (see Handler.scripted; its status and headers are the answer's). The first that answers wins:
# redirects comes first, so that a chain can start at any path; nodes extends two replies of pools; bucketstream answers the bucket list only once a test has
# used its controls, so buckets serves it otherwise, and leaves the settings streams of buckets it
# does not keep to configstream.
AREAS = [redirects, bucketstream, configstream, health, query, analytics, search, views, nodes, pools, buckets, eventing, rbac, services,
         authcheck, revrpc, kv, telemetry]

# One incoming request as the areas see it (target: path and query as received, "?" included).
Request = namedtuple("Request", "method path query body port headers target", defaults=(None,))


def _bytes(text):
    return text if isinstance(text, (bytes, bytearray)) else text.encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        state.connection_changed(self.server.server_address[1], 1)

    def finish(self):
        try:
            super().finish()
        finally:
            state.connection_changed(self.server.server_address[1], -1)

    def do_GET(self):
        if telemetry.wants(self):  # the websocket upgrade at a node's telemetry path
            telemetry.upgrade(self)
            return
        self.route()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def do_RPCCONNECT(self):
        # The reverse-RPC link keeps the connection after its answer (revrpc.py).
        self.route(link=revrpc.serve)

    def send_response(self, code, message=None):
        self.sent_status = code  # what the request got, for records kept by areas
        super().send_response(code, message)

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def peer_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def stream(self, status, chunks, headers=None):
        """A chunked reply from an iterator of bytes: b"" only checks that the client is still
        there, None closes the connection without the last chunk. The iterator's close(), when it
        has one, runs once the reply is over."""
        try:
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for data in chunks:
                if data is None:
                    self.close_connection = True
                    return
                if not data:
                    if self.peer_gone():
                        self.close_connection = True
                        return
                    continue
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        except OSError:  # the client went away
            self.close_connection = True
        finally:
            if hasattr(chunks, "close"):
                chunks.close()

    def scripted(self, r):
        if r.get("delay"):
            time.sleep(float(r["delay"]))  # the scripted delay itself, before anything is sent
        mode = r.get("disconnect")
        if mode == "before_reply":
            self.close_connection = True
            return
        body = _bytes(r.get("body", ""))
        if "chunks" in r:
            def pieces():
                for piece in r["chunks"]:
                    yield _bytes(piece)
                    time.sleep(r.get("chunk_delay", 0))
                if r.get("cut"):
                    yield None
            self.stream(r.get("status", 200), pieces(), r.get("headers"))
            return
        if mode == "mid_body":
            self.send_response(r.get("status", 200))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: r.get("sent", len(body) // 2)])
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(r.get("status", 200), body, r.get("headers"))

    def authorised(self):
        auth = state.CLUSTER.auth
        if auth is None:
            return True
        want = "Basic " + base64.b64encode(("%s:%s" % auth).encode()).decode()
        return self.headers.get("Authorization") == want

    def route(self, link=None):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        port = self.server.server_address[1]
        if path.startswith("/_sim/"):
            out = control.handle(self.command, path, body, AREAS)
            configstream.changed()  # a new revision reaches the open configuration streams at once
            self.reply(*(out or (404, b"")))
            return
        with state.LOCK:
            state.CLUSTER.requests.append({
                "method": self.command, "path": path, "query": query, "port": port,
                "headers": {k: v for k, v in self.headers.items()}, "body": body.decode("latin-1"),
                "peer": "%s:%d" % self.client_address[:2],
            })
            script = state.CLUSTER.take_script(self.command, path)
            authorised = self.authorised()
        if script is not None:
            self.scripted(script)
            return
        if not authorised:
            self.reply(401)
            return
        req = Request(self.command, path, query, body, port, {k: v for k, v in self.headers.items()}, self.path)
        if link is not None:
            link(self, req)
            return
        for area in AREAS:
            out = area.handle(req)
            if out is not None:
                headers = {"Content-Type": "application/json"}
                if len(out) > 2:
                    headers.update(out[2])
                if isinstance(out[1], dict):  # written as a scripted reply (delay, cuts, chunks)
                    self.scripted(dict(out[1], status=out[0], headers=headers))
                elif isinstance(out[1], (bytes, bytearray)):
                    self.reply(out[0], out[1], headers)
                else:
                    self.stream(out[0], out[1], headers)
                return
        self.reply(404, b"Not found")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A client that opens many connections at once finds them all accepted, as a real node's
    # listener would (the default backlog of 5 resets the ones beyond it).
    request_queue_size = 128


def serve(count):
    servers = [Server(("127.0.0.1", 0), Handler) for _ in range(count)]
    ports = [s.server_address[1] for s in servers]
    state.CLUSTER = state.Cluster(ports)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return ports
