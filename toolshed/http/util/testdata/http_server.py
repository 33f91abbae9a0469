#!/usr/bin/python3
"""HTTP/1.1 server for the transport tests, on 127.0.0.1 and an ephemeral port.

Prints the port on a line of its own, then serves until it is killed. With --cert and --key it
speaks TLS; with --client-ca it also requires a client certificate signed by that authority.

  /echo            200, a JSON object: method, path, query, body and the header lines as received
  /conn            200, the client's port (the same port means the same connection)
  /peer            200, the common name of the client certificate
  /status?N        status N, empty body
  /slow-headers?S  waits S seconds, then 200 "late"
  /slow-body?S     200 with Content-Length 2: one byte, S seconds, the other byte
  /truncated       Content-Length 100, 10 bytes, then the connection is closed
  /chunked-cut     a chunked body whose last chunk never comes
  /close           closes the connection without a response
  /reset           closes the connection with a TCP reset instead of a response
  /redirect?N      302 to /redirect?N-1 (a relative Location); /redirect?0 answers as /echo
  /redirect-to?U[&code=C]  status C (302 by default) with Location U, percent-decoded
"""
import argparse
import http.server
import json
import socket
import ssl
import struct
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path == "/redirect" and query not in ("", "0"):
            self.reply(302, headers=[("Location", "/redirect?%d" % (int(query) - 1))])
            return
        if path == "/redirect-to":
            target, _, code = query.partition("&code=")
            self.reply(int(code or 302), headers=[("Location", urllib.parse.unquote(target))])
            return
        if path in ("/echo", "/redirect"):
            out = {
                "method": self.command,
                "path": path,
                "query": query,
                "body": body.decode("latin-1"),
                "headers": [[k, v] for k, v in self.headers.items()],
            }
            self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif path == "/conn":
            self.reply(200, str(self.client_address[1]).encode())
        elif path == "/peer":
            cert = self.connection.getpeercert() or {}
            cn = [v for rdn in cert.get("subject", ()) for k, v in rdn if k == "commonName"]
            self.reply(200, (cn[0] if cn else "").encode())
        elif path == "/status":
            self.reply(int(query), headers=[("Retry-After", "5")])
        elif path == "/slow-headers":
            time.sleep(float(query))
            self.reply(200, b"late")
        elif path == "/slow-body":
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"a")
            self.wfile.flush()
            time.sleep(float(query))
            self.wfile.write(b"b")
        elif path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/chunked-cut":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/close":
            self.close_connection = True
        elif path == "/reset":
            # A zero linger time makes the close a reset; the file objects hold the socket open.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()
            self.wfile.close()
            self.connection.close()
            self.close_connection = True
        else:
            self.reply(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes and resets are what some tests are about


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--client-ca")
    args = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)
        # The handshake runs in the request's thread, so a stalled client holds up no other.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
