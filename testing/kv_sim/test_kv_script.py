"""Tests of scripted answer sequences, held and delayed answers, dropped connections and compressed
values both ways, with the raw client of test_kv_sim.

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_script (from testing/).
"""
import json
import struct
import time

import snappy

from kv_sim import test_kv_sim as kv

SNAPPY_F, SET, RANGE_SCAN_CONTINUE = 0x0a, 0x01, 0xdb
MORE, COMPLETE, AUTH_STALE = 0xa6, 0xa7, 0x1f


class KvScriptTest(kv.SimTestCase):
    NODES = 1

    def fault(self, doc):
        return self.post("/_sim/kv/fault", doc)

    def test_several_answers_under_one_opaque(self):
        c = self.client()
        self.fault({"opcode": RANGE_SCAN_CONTINUE, "answers": [
            {"status": MORE, "value": "k1k2", "server_duration_us": 1000},
            {"status": MORE, "key": "k", "extras_hex": "0102", "datatype": 1, "cas": 7,
             "frames": [{"type": 3, "hex": "ab"}]},
            {"status": COMPLETE},
            {"status": 0xee, "opaque": 77},  # a status without a text of its own
            {"status": AUTH_STALE}]})
        c.send(c.packet(RANGE_SCAN_CONTINUE, b"scan-uuid"), c.packet(kv.NOOP))
        got = [c.read() for _ in range(6)]
        scan = c.opaque - 1
        self.assertEqual([(r["opcode"], r["opaque"], r["status"]) for r in got],
                         [(RANGE_SCAN_CONTINUE, scan, MORE), (RANGE_SCAN_CONTINUE, scan, MORE),
                          (RANGE_SCAN_CONTINUE, scan, COMPLETE), (RANGE_SCAN_CONTINUE, 77, 0xee),
                          (RANGE_SCAN_CONTINUE, scan, AUTH_STALE), (kv.NOOP, c.opaque, 0)])
        first, second = got[0], got[1]
        self.assertEqual((first["magic"], first["value"]), (0x18, b"k1k2"))
        self.assertEqual(first["frames"], [(0, struct.pack(">H", int((2 * 1000) ** (1 / 1.74))))])
        self.assertEqual((second["key"], second["extras"], second["datatype"], second["cas"], second["frames"]),
                         (b"k", b"\x01\x02", 1, 7, [(3, b"\xab")]))
        self.assertEqual((got[2]["magic"], got[2]["value"]), (0x81, b""))

    def test_held_and_delayed_answers_let_later_requests_pass(self):
        c = self.client()
        self.fault({"opcode": kv.GET, "key": "held", "answers": [{"status": 0, "hold": True, "value": "h"}]})
        self.fault({"opcode": kv.GET, "key": "late", "answers": [
            {"status": MORE}, {"status": 0, "delay": 0.2, "value": "l"}]})
        started = time.monotonic()
        c.send(c.packet(kv.GET, b"held"), c.packet(kv.GET, b"late"), c.packet(kv.NOOP))
        held, late, noop = c.opaque - 2, c.opaque - 1, c.opaque
        self.assertEqual([(r["opaque"], r["status"]) for r in (c.read(), c.read())], [(late, MORE), (noop, 0)])
        r = c.read()
        self.assertEqual((r["opaque"], r["value"]), (late, b"l"))
        self.assertGreaterEqual(time.monotonic() - started, 0.15)
        self.post("/_sim/kv/await", {"held": 1, "timeout": 10})
        (entry,) = self.get("/_sim/kv/held")
        self.assertEqual((entry["opcode"], entry["opaque"], entry["key"]), (kv.GET, held, "held"))
        self.assertEqual(self.post("/_sim/kv/release", {"opaque": held + 100})["released"], 0)
        self.assertEqual(self.post("/_sim/kv/release", {"opaque": held})["released"], 1)
        r = c.read()
        self.assertEqual((r["opaque"], r["value"]), (held, b"h"))
        self.assertEqual(self.get("/_sim/kv/held"), [])
        # The record tells when each answer went out: the NOOP came in before the held answer left.
        packets = {p["opaque"]: p for p in self.conn_record(c)["packets"]}
        self.assertEqual([len(packets[o]["answered"]) for o in (held, late, noop)], [1, 2, 1])
        self.assertLess(packets[noop]["time"], packets[held]["answered"][0])

    def test_connection_dropped_with_requests_in_flight(self):
        c = self.client()
        self.fault({"opcode": kv.GET, "key": "held", "answers": [{"status": 0, "hold": True}]})
        self.fault({"opcode": RANGE_SCAN_CONTINUE, "answers": [
            {"status": MORE, "value": "a"}, {"status": MORE, "value": "b" * 64, "drop": "mid_packet"}]})
        c.send(c.packet(kv.GET, b"held"), c.packet(RANGE_SCAN_CONTINUE))
        # (No wait for the held answer: the close below may take it away before a waiter sees it.)
        self.assertEqual(c.read()["value"], b"a")
        with self.assertRaises(EOFError):  # half a packet, then the end
            c.read()
        self.post("/_sim/kv/await", {"closed": 1, "timeout": 10})
        self.assertEqual(self.get("/_sim/kv/held"), [])  # the held answer never goes out

        # Cut from outside, a request unanswered; "close" ends a sequence without its answer.
        cut, other = self.client(), self.client()
        self.fault({"opcode": kv.GET, "no_reply": True})
        cut.send(cut.packet(kv.GET, b"k"))
        self.post("/_sim/kv/await", {"opcode": kv.GET, "packets": 2, "timeout": 10})
        dropped = self.post("/_sim/kv/drop", {"conn": self.conn_record(cut)["id"]})["dropped"]
        self.assertEqual(dropped, [self.conn_record(cut)["id"]])
        self.assertTrue(cut.closed())
        self.fault({"opcode": kv.NOOP, "answers": [{"status": 0}, {"drop": "close"}]})
        self.assertEqual(other.call(kv.NOOP)["status"], 0)
        self.assertTrue(other.closed())

        # "skip": the matching requests before it pass; the next one is the fault's.
        c = self.client()
        self.fault({"opcode": kv.NOOP, "skip": 2, "status": 0x86})
        self.assertEqual([c.call(kv.NOOP)["status"] for _ in range(4)], [0, 0, 0x86, 0])

    def test_compressed_values_both_ways(self):
        c = self.client()
        self.assertEqual(c.hello(SNAPPY_F, kv.JSON_F), [SNAPPY_F, kv.JSON_F])
        plain = b'{"v": "' + b"x" * 200 + b'"}'
        huge = b"\x80\x80\x80\x80\x04" + b"\xfe\x00\x00" * 10  # claims 1 GiB
        c.send(c.packet(kv.NOOP, value=snappy.compress(plain), datatype=3),
               c.packet(kv.NOOP, value=b"not a snappy block", datatype=2),
               c.packet(kv.NOOP, value=huge, datatype=2),
               c.packet(kv.NOOP, value=plain, datatype=1))
        [c.read() for _ in range(4)]
        packets = self.conn_record(c)["packets"][1:]
        self.assertEqual([(p["datatype"], p["snappy"], p["inflated_len"]) for p in packets],
                         [(3, True, len(plain)), (2, False, None), (2, False, None), (1, None, None)])
        self.assertLess(packets[0]["value_len"], len(plain))

        # "always": answers go out compressed on connections with Snappy, unless an answer says no.
        self.post("/_sim/kv/set", {"compress": "always"})
        r = c.call(kv.GET_CONFIG)
        self.assertEqual(r["datatype"], 3)
        self.assertEqual(json.loads(snappy.decompress(r["value"]))["rev"], json.loads(
            self.client().call(kv.GET_CONFIG)["value"])["rev"])  # without Snappy: plain
        self.fault({"opcode": kv.GET_CONFIG, "compress": False})
        self.assertEqual(c.call(kv.GET_CONFIG)["datatype"], 1)
        self.fault({"opcode": kv.NOOP, "status": 0, "value": "y" * 100})  # not an answer that carries documents
        self.assertEqual(c.call(kv.NOOP)["datatype"], 0)
        self.fault({"opcode": kv.NOOP, "status": 7, "config": True})  # not my vBucket, with the configuration
        self.assertEqual(c.call(kv.NOOP)["datatype"], 3)
        self.assertEqual(self.client().call(kv.GET_CONFIG)["datatype"], 0)

    def test_answers_the_wire_cannot_carry_are_refused(self):
        for doc in ({"opcode": 0, "answers": []},
                    {"opcode": 0, "answers": [{"status": 0x10000}]},
                    {"opcode": 0, "answers": [{"status": 0, "colour": 1}]},
                    {"opcode": 0, "answers": [{"drop": "sideways"}]},
                    {"opcode": 0, "answers": [{"hold": 1}]},
                    {"opcode": 0, "answers": [{"key_hex": "00" * 256}]},
                    {"opcode": 0, "answers": [{"frames": [{"type": 999}]}]},
                    {"opcode": 0, "status": 1, "answers": [{"status": 0}]},
                    {"opcode": 0, "cas": -1},
                    {"opcode": 0, "skip": -1}):
            status, _ = self.http("POST", "/_sim/kv/fault", doc)
            self.assertEqual(status, 400, doc)
        status, _ = self.http("POST", "/_sim/kv/set", {"compress": "sometimes"})
        self.assertEqual(status, 400)
        status, _ = self.http("POST", "/_sim/kv/push", {"magic": 0x81})
        self.assertEqual(status, 400)
        self.assertEqual(self.get("/_sim/kv/faults"), [])


if __name__ == "__main__":
    import unittest

    unittest.main()
