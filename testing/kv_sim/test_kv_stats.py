"""Tests of the simulator's STAT streams (stats.py).

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_stats (from testing/).
"""
from kv_sim import test_kv_sim as kv

STAT = 0x10


class KvStatsTest(kv.SimTestCase):
    NODES = 1

    def stream(self, c, group=b""):
        c.send(c.packet(STAT, group))
        out = []
        while True:
            r = c.read()
            out.append((r["status"], r["key"], r["value"]))
            if r["status"] or (not r["key"] and not r["value"]):
                return out

    def test_groups_stream_to_an_empty_packet(self):
        c = self.bucket_client()
        self.assertEqual(self.stream(c), [(0, b"pid", b"1"), (0, b"curr_connections", b"1"), (0, b"", b"")])
        self.post("/_sim/kv/set", {"stats": {"x": [["a", "1"], ["a", "2"], ["", "e"]]}})
        self.assertEqual(self.stream(c, b"x"), [(0, b"a", b"1"), (0, b"a", b"2"), (0, b"", b"e"), (0, b"", b"")])
        self.assertEqual(self.stream(c, b"nope"), [(0x01, b"", b"")])

    def test_scripted_error_and_stall(self):
        c = self.bucket_client()
        self.post("/_sim/kv/set", {"stats_script": {"error_after": 1, "error_status": 0x86}})
        self.assertEqual(self.stream(c), [(0, b"pid", b"1"), (0x86, b"", b"")])
        self.post("/_sim/kv/set", {"stats_script": {"stall": True}})
        c.send(c.packet(STAT))
        self.assertEqual(c.read()["key"], b"pid")
        self.assertEqual(c.call(0x0a)["opcode"], 0x0a)  # NOOP: nothing else came before its answer
        status, _ = self.http("POST", "/_sim/kv/set", {"stats_script": {"bogus": 1}})
        self.assertEqual(status, 400)
