"""Tests of stopping and starting key-value nodes and of the open-connection counts, over raw
sockets.

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_nodes (from testing/).
"""
import socket

from kv_sim.test_kv_sim import NOOP, Client, SimTestCase


class NodesTest(SimTestCase):
    NODES = 2

    def setUp(self):
        super().setUp()
        self.post("/_sim/kv/connections", {"open": 0})  # the last test's clients are gone

    def counts(self):
        return [n["open"] for n in self.get("/_sim/kv/connections")["nodes"]]

    def test_stop_cuts_and_refuses_start_listens_again(self):
        a, b, c = self.client(0), self.client(0), self.client(1)
        for x in (a, b, c):
            self.assertEqual(x.call(NOOP)["status"], 0)
        self.assertEqual(self.counts(), [2, 1])

        out = self.post("/_sim/kv/stop", {"node": 0})
        self.assertEqual(len(out["dropped"]), 2)
        self.assertEqual(self.counts(), [0, 1])
        self.assertEqual(a.sock.recv(1), b"")  # cut
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.kv[0]), timeout=5).close()
        self.assertEqual(c.call(NOOP)["status"], 0)  # the other node goes on
        self.assertEqual(self.http("POST", "/_sim/kv/stop", {"node": 0})[0], 400)
        nodes = self.get("/_sim/kv/connections")["nodes"]
        self.assertEqual([(n["listening"], n["port"]) for n in nodes], [(False, self.kv[0]), (True, self.kv[1])])

        started = self.post("/_sim/kv/start", {"node": 0})
        self.assertEqual((started["port"], started["listening"]), (self.kv[0], True))
        self.assertEqual(self.client(0).call(NOOP)["status"], 0)
        self.assertEqual(self.http("POST", "/_sim/kv/start", {"node": 0})[0], 400)
        self.assertEqual(self.http("POST", "/_sim/kv/stop", {})[0], 400)

    def test_await_open_connections_and_reset_restarts(self):
        x = Client(self.kv[1])
        self.assertEqual(x.call(NOOP)["status"], 0)
        self.assertEqual(self.post("/_sim/kv/connections", {"node": 1, "open": 1})["nodes"][1]["open"], 1)
        x.close()
        self.post("/_sim/kv/connections", {"open": 0})
        status, out = self.http("POST", "/_sim/kv/connections", {"open": 3, "timeout": 0.1})
        self.assertEqual((status, [n["open"] for n in out["nodes"]]), (408, [0, 0]))

        self.post("/_sim/kv/stop", {"node": 1})
        self.post("/_sim/reset", {})
        self.assertEqual(self.client(1).call(NOOP)["status"], 0)
