"""Shared state of the simulated cluster. Every access holds LOCK."""
import threading

LOCK = threading.Lock()

# HTTP connections open now, per listener port; guarded by its own condition, so that a test can
# wait for a client to let its connections go.
CONNECTIONS = threading.Condition()
OPEN_CONNECTIONS = {}


def connection_changed(port, delta):
    with CONNECTIONS:
        OPEN_CONNECTIONS[port] = OPEN_CONNECTIONS.get(port, 0) + delta
        CONNECTIONS.notify_all()


class Cluster:
    def __init__(self, ports):
        self.ports = list(ports)
        self.uuid = "5f3c1e2a9b8d4c7e"
        self.name = "sim-cluster"
        self.kv_ports = []  # one key-value listener per node with --kv (testing/kv_sim), else none
        self.kv_tls_ports = []  # one TLS key-value listener per node with --kv-tls, else none
        self.rev = 1
        self.auth = None  # (user, password) or None: every request passes
        self.alternate = {}  # port (text) -> {"hostname": ..., "ports": {...}}
        self.node_uuid = {}  # port (text) -> uuid reported by that node's /pools
        self.uninitialized = False
        self.scripts = []  # [method or None, path, [reply, ...]]
        self.requests = []

    def take_script(self, method, path):
        for entry in self.scripts:
            m, p, replies = entry
            if p == path and (m is None or m == method) and replies:
                reply = replies.pop(0)
                if not replies:
                    self.scripts.remove(entry)
                return reply
        return None


CLUSTER = None
