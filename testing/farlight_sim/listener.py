"""The gRPC port: TLS (or plain HTTP/2 with no credentials, a server without TLS), one port number kept for the process's whole life while listening is
switched on and off.

The number is held by a bound, non-listening socket with SO_REUSEPORT (gRPC sets it on its own
sockets too), so that while the server does not listen a client's connection is refused, no other
program takes the number, and the server listens on it again when switched on.
"""
import socket
import threading
from concurrent import futures

import grpc

# Every call in progress holds a worker (streams and unanswered calls for their whole life).
WORKERS = 512
# A scripted reply may be far larger than a client accepts (a receive-limit test).
OPTIONS = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]


def _reserve(hosts):
    for _ in range(20):
        held = []
        port = 0
        try:
            for host in hosts:
                family = socket.AF_INET6 if ":" in host else socket.AF_INET
                s = socket.socket(family, socket.SOCK_STREAM)
                held.append(s)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                s.bind((host, port))
                port = s.getsockname()[1]
            return port, held
        except OSError:
            for s in held:
                s.close()
    raise RuntimeError("no port free on " + " and ".join(hosts))


class Listener:
    def __init__(self, generic_handlers, credentials, hosts):
        self._handlers = generic_handlers
        self._credentials = credentials
        self._hosts = hosts
        self.port, self._held = _reserve(hosts)
        self._lock = threading.Lock()  # guards _server
        self._server = None

    @property
    def listening(self):
        with self._lock:
            return self._server is not None

    def start(self):
        with self._lock:
            if self._server is not None:
                return
            server = grpc.server(futures.ThreadPoolExecutor(max_workers=WORKERS), handlers=self._handlers,
                                 options=OPTIONS)
            for host in self._hosts:
                address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
                if self._credentials is None:
                    bound = server.add_insecure_port(address)
                else:
                    bound = server.add_secure_port(address, self._credentials)
                if bound != self.port:
                    raise RuntimeError(f"could not listen on {address}")
            server.start()
            self._server = server

    def stop(self):
        """Stops listening; calls in flight are cancelled and connections closed."""
        with self._lock:
            server, self._server = self._server, None
        if server is not None:
            server.stop(None).wait()
