"""Tests of the simulator's TLS listeners (`--kv-tls`), with certificates made for the run by
toolshed/http/tls/testdata/make_certs.sh.

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_tls (from testing/).
"""
import json
import os
import socket
import ssl
import subprocess
import tempfile

from kv_sim import test_kv_sim as kv

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "toolshed", "http", "tls", "testdata", "make_certs.sh")


class KvTlsTest(kv.SimTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        subprocess.run(["bash", MAKE_CERTS, cls.certs.name], check=True)
        cls.ARGS = ["--kv-tls", cls.cert("server.pem"), cls.cert("server.key")]
        super().setUpClass()
        cls.kv_tls = [int(p) for p in cls.proc.stdout.readline().split()]
        assert len(cls.kv_tls) == cls.NODES, "no TLS ports"

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.certs.cleanup()

    @classmethod
    def cert(cls, name):
        return os.path.join(cls.certs.name, name)

    def tls_client(self, node=0, ca="ca.pem"):
        """A client over TLS that checks the server's certificate against ca."""
        context = ssl.create_default_context(cafile=self.cert(ca))
        raw = socket.create_connection(("127.0.0.1", self.kv_tls[node]), timeout=10)
        self.addCleanup(raw.close)
        c = kv.Client(sock=context.wrap_socket(raw, server_hostname="127.0.0.1"))
        self.clients.append(c)
        return c

    def test_tls_listener_serves_the_protocol_and_is_reported(self):
        self.post("/_sim/kv/set", {"users": {"alice": "pw"}})
        c = self.tls_client(1)
        self.assertEqual(c.hello(kv.JSON_F, kv.DUPLEX), [kv.JSON_F, kv.DUPLEX])
        self.assertEqual(c.call(kv.SASL_AUTH, b"PLAIN", b"\0alice\0pw")["status"], 0)
        c.send(c.packet(kv.SELECT, b"b"), c.packet(kv.GET_CONFIG))
        self.assertEqual([c.read()["status"] for _ in range(2)], [0, 0])
        # A server-initiated packet while the connection's thread waits for the next request.
        self.assertEqual(self.post("/_sim/kv/push", {"node": 1, "opcode": 1, "value": "{}"})["sent"], 1)
        self.assertEqual(c.read()["magic"], 0x82)
        self.assertEqual(c.call(kv.NOOP)["status"], 0)
        conn = self.conn_record(c)
        self.assertEqual((conn["port"], conn["node"], conn["user"], conn["bucket"]), (self.kv_tls[1], 1, "alice", "b"))

        services = self.get("/pools/default/nodeServices")["nodesExt"]
        self.assertEqual([(n["services"]["kv"], n["services"]["kvSSL"]) for n in services],
                         list(zip(self.kv, self.kv_tls)))
        cfg = json.loads(self.client(0).call(kv.GET_CONFIG)["value"])  # the plain listener goes on too
        self.assertEqual([n["services"]["kvSSL"] for n in cfg["nodesExt"]], self.kv_tls)

    def test_failed_or_stalled_handshake_holds_up_no_one(self):
        stalled = socket.create_connection(("127.0.0.1", self.kv_tls[0]), timeout=10)
        self.addCleanup(stalled.close)
        raw = socket.create_connection(("127.0.0.1", self.kv_tls[0]), timeout=10)
        self.addCleanup(raw.close)
        refused = "%s:%d" % raw.getsockname()
        with self.assertRaises(ssl.SSLCertVerificationError):
            ssl.create_default_context(cafile=self.cert("other-ca.pem")).wrap_socket(raw, server_hostname="127.0.0.1")
        self.assertEqual(self.tls_client(0).call(kv.NOOP)["status"], 0)
        self.post("/_sim/kv/await", {"node": 0, "connections": 3, "closed": 1, "timeout": 10})
        conns = {c["peer"]: c for c in self.record()}
        self.assertFalse(conns[refused]["open"])
        self.assertTrue(conns["%s:%d" % stalled.getsockname()]["open"])
        self.stderr.seek(0)
        self.assertIn(b"TLS handshake failed", self.stderr.read())

    def test_unreadable_certificate_is_refused_at_start(self):
        missing = self.cert("missing.pem")
        out = subprocess.run(["/usr/bin/python3", kv.MAIN, "--kv-tls", missing, missing],
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 2)
        self.assertIn(b"--kv-tls: cannot load the certificate and key", out.stderr)

    def test_stopped_node_closes_and_reopens_its_tls_listener(self):
        c = self.tls_client(0)
        self.assertEqual(c.call(kv.NOOP)["status"], 0)
        self.post("/_sim/kv/stop", {"node": 0})
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.kv_tls[0]), timeout=5).close()
        started = self.post("/_sim/kv/start", {"node": 0})
        self.assertEqual(started["tls_port"], self.kv_tls[0])
        self.assertEqual(self.tls_client(0).call(kv.NOOP)["status"], 0)
