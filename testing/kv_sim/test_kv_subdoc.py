"""Tests of the simulator's sub-document operations (subdoc.py), with paths packed here from the
wire layout.

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_subdoc (from testing/).
"""
import json
import struct
import time

from kv_sim import subdoc
from kv_sim import test_kv_sim as kv

SET, LOOKUP, MUTATION = 0x01, 0xd0, 0xd1
GET_DOC, GET, EXISTS, DICT_SET, DICT_ADD, DELETE, PUSH_LAST, COUNTER, GET_COUNT = \
    0x00, 0xc5, 0xc6, 0xc8, 0xc7, 0xc9, 0xcb, 0xcf, 0xd2
PUSH_FIRST, INSERT = 0xcc, 0xcd
XATTR_F = 0x06
XATTR = 0x04
NOT_FOUND, NOT_STORED, INVALID = 0x01, 0x05, 0x04


def lookup_entries(*paths):
    return b"".join(struct.pack(">BBH", op, flags, len(p)) + p for op, flags, p in paths)


def mutation_entries(*paths):
    return b"".join(struct.pack(">BBHI", op, flags, len(p), len(v)) + p + v for op, flags, p, v in paths)


def entries(value, n):
    out, pos = [], 0
    for _ in range(n):
        status, length = struct.unpack_from(">HI", value, pos)
        out.append((status, value[pos + 6:pos + 6 + length]))
        pos += 6 + length
    return out


class KvSubdocTest(kv.SimTestCase):
    NODES = 1

    def setUp(self):
        super().setUp()
        self.c = self.bucket_client(kv.JSON_F, XATTR_F)
        doc = b'{"a":{"b":[1,2,3]},"n":5}'
        self.assertEqual(self.c.call(SET, b"d", doc, extras=struct.pack(">II", 0, 0), datatype=1)["status"], 0)

    def test_lookup_paths_and_statuses(self):
        r = self.c.call(LOOKUP, b"d", lookup_entries((GET, 0, b"a.b[1]"), (EXISTS, 0, b"x"), (GET_COUNT, 0, b"a.b"),
                                                   (GET, 0, b"n.z"), (GET, 0, b"a.b[-1]"), (GET_DOC, 0, b"")))
        self.assertEqual(r["status"], 0xcc)
        self.assertEqual(entries(r["value"], 6), [(0, b"2"), (0xc0, b""), (0, b"3"), (0xc1, b""), (0, b"3"),
                                                  (0, b'{"a":{"b":[1,2,3]},"n":5}')])
        ok = self.c.call(LOOKUP, b"d", lookup_entries((GET, 0, b"a")))
        self.assertEqual((ok["status"], entries(ok["value"], 1)), (0, [(0, b'{"b":[1,2,3]}')]))
        self.assertEqual(self.c.call(LOOKUP, b"missing", lookup_entries((GET, 0, b"a")))["status"], NOT_FOUND)
        self.assertEqual(self.c.call(LOOKUP, b"d", b"\xc5\x00\x00")["status"], INVALID)  # a cut path entry

    def test_mutation_all_or_nothing_with_xattrs_apart(self):
        r = self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, XATTR, b"txn.id", b'"t1"'),
                                                       (COUNTER, 0, b"n", b"2"), (PUSH_LAST, 0, b"a.b", b"4")))
        self.assertEqual(r["status"], 0)
        self.assertEqual(r["value"], struct.pack(">BHI", 1, 0, 1) + b"7")
        body = self.c.call(kv.GET, b"d")["value"]
        self.assertEqual(json.loads(body), {"a": {"b": [1, 2, 3, 4]}, "n": 7})
        x = self.c.call(LOOKUP, b"d", lookup_entries((GET, XATTR, b"txn")))
        self.assertEqual(entries(x["value"], 1), [(0, b'{"id":"t1"}')])

        # The second path fails: nothing changes.
        bad = self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, 0, b"n", b"1"), (DICT_ADD, 0, b"a", b"1")))
        self.assertEqual((bad["status"], bad["value"]), (0xcc, struct.pack(">BH", 1, 0xc9)))
        self.assertEqual(json.loads(self.c.call(kv.GET, b"d")["value"])["n"], 7)

        # Document flags: add of an existing one, creation, a CAS that does not match.
        add = mutation_entries((DICT_SET, 0, b"v", b"1"))
        self.assertEqual(self.c.call(MUTATION, b"d", add, extras=b"\x02")["status"], NOT_STORED)
        self.assertEqual(self.c.call(MUTATION, b"new", add)["status"], NOT_FOUND)
        made = self.c.call(MUTATION, b"new", add, extras=struct.pack(">IIB", 0, 9, 0x01))
        self.assertEqual(made["status"], 0)
        self.assertEqual(self.c.call(kv.GET, b"new")["extras"], struct.pack(">I", 9))
        self.assertEqual(self.c.call(MUTATION, b"new", add, cas=made["cas"] + 1)["status"], 0x02)

    def test_a_new_document_of_a_root_array_operation_is_an_array(self):
        mkdoc = struct.pack(">IIB", 0, 0, 0x01)
        for key, op in ((b"l1", PUSH_LAST), (b"l2", PUSH_FIRST), (b"l3", 0xce)):
            r = self.c.call(MUTATION, key, mutation_entries((op, 0, b"", b"1")), extras=mkdoc)
            self.assertEqual(r["status"], 0, key)
            self.assertEqual(json.loads(self.c.call(kv.GET, key)["value"]), [1], key)
        # Any other first path, or an array operation below the root, still starts an object.
        r = self.c.call(MUTATION, b"o1", mutation_entries((DICT_SET, 0, b"k", b"1")), extras=mkdoc)
        self.assertEqual(json.loads(self.c.call(kv.GET, b"o1")["value"]), {"k": 1})
        r = self.c.call(MUTATION, b"o2", mutation_entries((PUSH_LAST, 0x01, b"a", b"1")), extras=mkdoc)
        self.assertEqual(r["status"], 0)
        self.assertEqual(json.loads(self.c.call(kv.GET, b"o2")["value"]), {"a": [1]})

    def test_deleted_documents(self):
        made = self.c.call(MUTATION, b"t", mutation_entries((DICT_SET, XATTR, b"s", b"1")), extras=b"\x08")
        self.assertEqual(made["status"], 0xcd)
        self.assertEqual(self.c.call(LOOKUP, b"t", lookup_entries((GET, XATTR, b"s")))["status"], NOT_FOUND)
        seen = self.c.call(LOOKUP, b"t", lookup_entries((GET, XATTR, b"s"), (GET, XATTR, b"q")), extras=b"\x04")
        self.assertEqual((seen["status"], entries(seen["value"], 2)), (0xd3, [(0, b"1"), (0xc0, b"")]))
        alive = self.c.call(LOOKUP, b"t", lookup_entries((GET, XATTR, b"s")), extras=b"\x04")
        self.assertEqual(alive["status"], 0xcd)

    def test_document_virtual_attribute(self):
        doc = b'{"a":1}'
        extras = struct.pack(">II", 7, 2000000000)
        self.assertEqual(self.c.call(SET, b"e", doc, extras=extras, datatype=1)["status"], 0)
        r = self.c.call(LOOKUP, b"e", lookup_entries((GET, XATTR, b"$document"), (GET, XATTR, b"$document.exptime"),
                                                   (GET, XATTR, b"$document.flags"), (GET, XATTR, b"$nothing")))
        self.assertEqual(r["status"], 0xcc)
        meta = {"CAS": "0x" + struct.pack("<Q", self.docs()["e"]["cas"]).hex(), "exptime": 2000000000, "flags": 7,
                "revid": str(self.docs()["e"]["revno"]), "value_crc32c": "0x%08x" % subdoc.crc32c(doc)}
        got = entries(r["value"], 4)
        self.assertEqual(json.loads(got[0][1]), meta)
        self.assertEqual(got[1:], [(0, b"2000000000"), (0, b"7"), (0xd1, b"")])
        plain = self.c.call(LOOKUP, b"d", lookup_entries((GET, XATTR, b"$document.exptime")))
        self.assertEqual((plain["status"], entries(plain["value"], 1)), (0, [(0, b"0")]))
        refused = self.c.call(MUTATION, b"e", mutation_entries((DICT_SET, XATTR, b"$document.flags", b"1")))
        self.assertEqual((refused["status"], refused["value"]), (0xcc, struct.pack(">BH", 0, 0xd2)))

    def test_multi_value_array_operations(self):
        r = self.c.call(MUTATION, b"d", mutation_entries((PUSH_LAST, 0, b"a.b", b'4,"five"'),
                                                       (PUSH_FIRST, 0, b"a.b", b"-1,0"),
                                                       (INSERT, 0, b"a.b[2]", b"{},[]"),
                                                       (PUSH_LAST, 0, b"a.b", b"[9]")))
        self.assertEqual(r["status"], 0)
        body = json.loads(self.c.call(kv.GET, b"d")["value"])
        self.assertEqual(body["a"]["b"], [-1, 0, {}, [], 1, 2, 3, 4, "five", [9]])
        bad = self.c.call(MUTATION, b"d", mutation_entries((PUSH_LAST, 0, b"a.b", b"1,")))
        self.assertEqual((bad["status"], bad["value"]), (0xcc, struct.pack(">BH", 0, 0xc5)))


    def docs(self):
        return {d["key"]: d for d in self.get("/_sim/kv/documents")}

    def test_an_atr_style_write_macros_raw_body_and_the_wire_record(self):
        ops = mutation_entries((DICT_ADD, 0x15, b"attempts.a1.tst", b'"${Mutation.CAS}"'),
                               (DICT_ADD, 0x05, b"attempts.a1.st", b'"PENDING"'),
                               (DICT_SET, 0x04, b"attempts.a1.keep", b'"${Mutation.CAS}"'),
                               (0x01, 0, b"", b"\x00"))
        r = self.c.call(MUTATION, b"atr", ops, extras=struct.pack(">IIB", 0, 0x03000000, 0x01))
        self.assertEqual(r["status"], 0)
        doc = self.docs()["atr"]
        # The CAS the answer gives, little-endian bytes first; without the flag the text stays.
        self.assertEqual(doc["xattrs"], {"attempts": {"a1": {"tst": "0x" + struct.pack("<Q", r["cas"]).hex(),
                                                             "st": "PENDING", "keep": "${Mutation.CAS}"}}})
        self.assertEqual((doc["value_hex"], doc["datatype"], doc["flags"]), ("00", 0, 0x03000000))
        # A raw body: its own paths are not JSON, attribute writes keep it.
        bad = self.c.call(MUTATION, b"atr", mutation_entries((DICT_SET, 0, b"x", b"1")))
        self.assertEqual((bad["status"], bad["value"]), (0xcc, struct.pack(">BH", 0, 0xc6)))
        self.assertEqual(self.c.call(MUTATION, b"atr", mutation_entries((DELETE, XATTR, b"attempts.a1", b"")))["status"],
                         0)
        self.assertEqual((self.docs()["atr"]["value_hex"], self.docs()["atr"]["xattrs"]), ("00", {"attempts": {}}))

        (sent,) = [p for p in self.conn_record(self.c)["packets"] if p["opcode"] == MUTATION][:1]
        self.assertEqual(sent["subdoc"]["docflags"], 0x01)
        self.assertEqual([(e["opcode"], e["flags"], e["path"], e["value"]) for e in sent["subdoc"]["paths"]],
                         [(DICT_ADD, 0x15, "attempts.a1.tst", '"${Mutation.CAS}"'),
                          (DICT_ADD, 0x05, "attempts.a1.st", '"PENDING"'),
                          (DICT_SET, 0x04, "attempts.a1.keep", '"${Mutation.CAS}"'), (0x01, 0, "", "\x00")])

    def test_create_parents_below_the_attribute(self):
        # The attribute itself is made; "a1" below it only with the flag.
        nested = mutation_entries((DICT_SET, XATTR, b"attempts.a1.st", b'"COMMITTED"'))
        r = self.c.call(MUTATION, b"d", nested)
        self.assertEqual((r["status"], r["value"]), (0xcc, struct.pack(">BH", 0, 0xc0)))
        self.assertNotIn("attempts", self.docs()["d"]["xattrs"])
        top = self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, XATTR, b"txn", b"{}")))
        self.assertEqual(top["status"], 0)
        made = self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, XATTR | 0x01, b"attempts.a1.st", b'"P"')))
        self.assertEqual(made["status"], 0)
        self.assertEqual(self.docs()["d"]["xattrs"], {"txn": {}, "attempts": {"a1": {"st": "P"}}})

    def test_vbucket_hlc(self):
        path = lookup_entries((GET, XATTR, b"$vbucket.HLC"))
        hlc = json.loads(entries(self.c.call(LOOKUP, b"d", path)["value"], 1)[0][1])
        self.assertEqual(hlc["mode"], "real")
        self.assertLess(abs(int(hlc["now"]) - time.time()), 600)
        self.post("/_sim/kv/set", {"hlc_now": 1700000000})
        self.assertEqual(entries(self.c.call(LOOKUP, b"d", path)["value"], 1), [(0, b'{"now":"1700000000","mode":"real"}')])
        status, _ = self.http("POST", "/_sim/kv/set", {"hlc_now": -1})
        self.assertEqual(status, 400)

    def test_clock_control_moves_fresh_cas_and_hlc_but_not_stored_cas(self):
        self.assertEqual(self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, XATTR, b"n", b"1")))["status"], 0)
        stored = self.docs()["d"]["cas"]
        path = lookup_entries((GET, XATTR, b"$vbucket.HLC"))
        self.assertEqual(self.post("/_sim/kv/clock", {"advance_ms": 3600000}), {"shift_ms": 3600000})
        self.assertEqual(self.docs()["d"]["cas"], stored)
        hlc = json.loads(entries(self.c.call(LOOKUP, b"d", path)["value"], 1)[0][1])
        self.assertLess(abs(int(hlc["now"]) - time.time() - 3600), 600)
        self.assertEqual(self.c.call(MUTATION, b"e", mutation_entries((DICT_SET, XATTR | 0x01, b"n", b"1")),
                                     extras=b"\x01")["status"], 0)
        self.assertGreater(self.docs()["e"]["cas"], stored + 3000 * 10**9)
        status, _ = self.http("POST", "/_sim/kv/clock", {"advance_ms": -1})
        self.assertEqual(status, 400)
        # After a reset, fresh CAS values are of the real clock again, as the HLC is.
        self.post("/_sim/kv/reset", {})
        self.assertEqual(self.c.call(MUTATION, b"f", mutation_entries((DICT_SET, XATTR | 0x01, b"n", b"1")),
                                     extras=b"\x01")["status"], 0)
        self.assertLess(abs(self.docs()["f"]["cas"] - time.time_ns()), 600 * 10**9)

    def test_durability_and_a_write_that_lands_before_its_scripted_status(self):
        self.c = self.bucket_client(kv.JSON_F, XATTR_F, kv.ALT, 0x11)
        ops = mutation_entries((DICT_SET, XATTR, b"n", b"1"))
        frame = bytes([0x13, 1]) + struct.pack(">H", 2500)
        self.assertEqual(self.c.call(MUTATION, b"d", ops, frames=frame)["status"], 0)
        self.assertEqual(self.docs()["d"]["durability"], {"level": 1, "timeout_ms": 2500})
        self.assertEqual(self.c.call(MUTATION, b"d", ops, frames=bytes([0x11, 9]))["status"], 0xa0)
        self.post("/_sim/kv/set", {"durability_status": 0xa3})
        ambiguous = mutation_entries((DICT_SET, XATTR, b"n", b"2"))
        self.assertEqual(self.c.call(MUTATION, b"d", ambiguous, frames=frame)["status"], 0xa3)
        self.assertEqual(self.docs()["d"]["xattrs"]["n"], 2)
        self.post("/_sim/kv/set", {"durability_status": 0})

        self.post("/_sim/kv/fault", {"opcode": MUTATION, "key": "d", "status": 0x85, "apply": True})
        landed = self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, XATTR, b"n", b"3")))
        self.assertEqual(landed["status"], 0x85)
        self.assertEqual(self.docs()["d"]["xattrs"]["n"], 3)
        self.post("/_sim/kv/fault", {"opcode": MUTATION, "key": "d", "status": 0x85})
        self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, XATTR, b"n", b"4")))
        self.assertEqual(self.docs()["d"]["xattrs"]["n"], 3, "without apply nothing lands")
        status, _ = self.http("POST", "/_sim/kv/fault", {"opcode": MUTATION, "status": 0x85, "apply": 1})
        self.assertEqual(status, 400)

    def test_documents_load_and_dump_their_attributes(self):
        entry = {"bucket": "b", "key": "atr", "value_hex": "00",
                 "xattrs": {"attempts": {"a1": {"st": "PENDING", "exp": 5}}}}
        self.assertEqual(self.post("/_sim/kv/documents", [entry])["loaded"], 1)
        self.assertEqual(self.docs()["atr"]["xattrs"], entry["xattrs"])
        got = self.c.call(LOOKUP, b"atr", lookup_entries((GET, XATTR, b"attempts.a1.st")))
        self.assertEqual(entries(got["value"], 1), [(0, b'"PENDING"')])
        # A whole-document write drops them.
        self.assertEqual(self.c.call(SET, b"atr", b"{}", extras=struct.pack(">II", 0, 0), datatype=1)["status"], 0)
        self.assertEqual(self.docs()["atr"]["xattrs"], {})
        status, _ = self.http("POST", "/_sim/kv/documents", [dict(entry, xattrs=[1])])
        self.assertEqual(status, 400)

    def test_crc32c_is_castagnolis(self):
        # The published check values of CRC-32C.
        for data, want in ((b"", 0), (b"123456789", 0xe3069283), (bytes(32), 0x8a9136aa), (b"\xff" * 32, 0x62a8ab43)):
            self.assertEqual(subdoc.crc32c(data), want, data)

    def test_staging_macros_fill_from_the_document_before_and_the_value_after(self):
        before = self.docs()["d"]
        ops = mutation_entries((DICT_SET, 0x05, b"txn", b'{"op":{"type":"replace"},"restore":{"exptime":0}}'),
                               (DICT_SET, 0x14, b"txn.op.crc32", b'"${Mutation.value_crc32c}"'),
                               (DICT_SET, 0x14, b"txn.restore.CAS", b'"${$document.CAS}"'),
                               (DICT_SET, 0x14, b"txn.restore.exptime", b'"${$document.exptime}"'),
                               (DICT_SET, 0x14, b"txn.restore.revid", b'"${$document.revid}"'),
                               (DICT_SET, 0x14, b"txn.m", b'"${$document.flags}"'),
                               (DICT_SET, 0x04, b"txn.keep", b'"${$document.CAS}"'))
        r = self.c.call(MUTATION, b"d", ops, extras=b"\x04", cas=before["cas"])
        self.assertEqual(r["status"], 0)
        after = self.docs()["d"]
        body = b'{"a":{"b":[1,2,3]},"n":5}'
        self.assertEqual(r["cas"], after["cas"])
        self.assertEqual(after["value"].encode(), body)
        self.assertEqual(after["xattrs"]["txn"], {
            "op": {"type": "replace", "crc32": "0x%08x" % subdoc.crc32c(body)},
            "restore": {"exptime": 0, "CAS": "0x" + struct.pack("<Q", before["cas"]).hex(),
                        "revid": str(before["revno"])},
            "m": 0, "keep": "${$document.CAS}"})
        # The CRC-32C is of the value after the mutation: a staged insert's tombstone has none.
        ins = self.c.call(MUTATION, b"ins", mutation_entries((DICT_ADD, 0x05, b"txn", b"{}"),
                                                             (DICT_SET, 0x14, b"txn.crc", b'"${Mutation.value_crc32c}"'),
                                                             (DICT_SET, 0x14, b"txn.cas", b'"${$document.CAS}"'),
                                                             (DICT_SET, 0x14, b"txn.exp", b'"${$document.exptime}"')),
                          extras=b"\x0e")
        self.assertEqual(ins["status"], 0xcd)
        self.assertEqual(self.docs()["ins"]["xattrs"]["txn"],
                         {"crc": "0x00000000", "cas": "0x0000000000000000", "exp": 0})

    def test_attributes_alone_keep_the_body_bytes(self):
        spaced = b'{ "z": 1,  "a": [1, 2] }'
        self.assertEqual(self.c.call(SET, b"s", spaced, extras=struct.pack(">II", 0, 0), datatype=1)["status"], 0)
        self.assertEqual(self.c.call(MUTATION, b"s", mutation_entries((DICT_SET, 0x05, b"txn.x", b"1")))["status"], 0)
        self.assertEqual(self.c.call(kv.GET, b"s")["value"], spaced)
        # A body path rewrites it.
        self.assertEqual(self.c.call(MUTATION, b"s", mutation_entries((DICT_SET, 0, b"n", b"1")))["status"], 0)
        self.assertEqual(json.loads(self.c.call(kv.GET, b"s")["value"]), {"z": 1, "a": [1, 2], "n": 1})

    def test_binary_attribute_values(self):
        ops = mutation_entries((DICT_SET, 0x05, b"txn.op.type", b'"replace"'),
                               (DICT_SET, 0x24, b"txn.op.bin", b"\x00\xff{"))
        self.assertEqual(self.c.call(MUTATION, b"d", ops)["status"], 0)
        r = self.c.call(LOOKUP, b"d", lookup_entries((GET, XATTR, b"txn.op.bin"), (GET, XATTR, b"txn")))
        self.assertEqual(entries(r["value"], 2), [(0, b"\x00\xff{"), (0, b'{"op":{"type":"replace"}}')])
        dumped = self.docs()["d"]
        self.assertEqual((dumped["xattrs"], dumped["xattrs_binary"]),
                         ({"txn": {"op": {"type": "replace"}}}, {"txn.op.bin": "00ff7b"}))
        # Loaded back from the dump, the bytes read back the same.
        entry = {k: dumped[k] for k in ("bucket", "value", "xattrs", "xattrs_binary")}
        self.assertEqual(self.post("/_sim/kv/documents", [dict(entry, key="copy")])["loaded"], 1)
        r = self.c.call(LOOKUP, b"copy", lookup_entries((GET, XATTR, b"txn.op.bin")))
        self.assertEqual(entries(r["value"], 1), [(0, b"\x00\xff{")])
        for bad in ({"txn.op.bin": "zz"}, {"txn..bin": "00"}, [1]):
            status, _ = self.http("POST", "/_sim/kv/documents", [dict(entry, key="bad", xattrs_binary=bad)])
            self.assertEqual(status, 400, bad)
        # The flag on a body path is refused.
        body = self.c.call(MUTATION, b"d", mutation_entries((DICT_SET, 0x20, b"x", b"\x00")))
        self.assertEqual((body["status"], body["value"]), (0xcc, struct.pack(">BH", 0, 0xc2)))

    def test_add_over_a_tombstone(self):
        made = self.c.call(MUTATION, b"t", mutation_entries((DICT_SET, XATTR, b"s", b"1")), extras=b"\x08")
        self.assertEqual(made["status"], 0xcd)
        add = mutation_entries((DICT_ADD, 0x05, b"txn", b"{}"))
        # Reached with access-deleted, the tombstone is there: not stored, unchanged.
        self.assertEqual(self.c.call(MUTATION, b"t", add, extras=b"\x0e")["status"], NOT_STORED)
        self.assertEqual(self.docs()["t"]["xattrs"], {"s": 1})
        # Without it the tombstone is not seen and the document is made anew.
        self.assertEqual(self.c.call(MUTATION, b"t", add, extras=b"\x0a")["status"], 0xcd)
        self.assertEqual(self.docs()["t"]["xattrs"], {"txn": {}})

    def test_replace_body_with_xattr(self):
        replace_body = 0xd3
        staged = b'{"v": [1, 2]}'
        # A staged insert: a tombstone whose "txn" holds the value; revived with it as its body.
        made = self.c.call(MUTATION, b"ins", mutation_entries((DICT_ADD, 0x05, b"txn.op.stgd", staged),
                                                              (DICT_SET, 0x24, b"txn.op.bin", b"\x00\xff")),
                           extras=b"\x0e")
        self.assertEqual(made["status"], 0xcd)
        revive = mutation_entries((replace_body, XATTR, b"txn.op.stgd", b""), (DELETE, XATTR, b"txn", b""))
        r = self.c.call(MUTATION, b"ins", revive, extras=struct.pack(">IIB", 0, 0x02000000, 0x14), cas=made["cas"])
        self.assertEqual(r["status"], 0)
        doc = self.docs()["ins"]
        self.assertEqual((doc["deleted"], json.loads(doc["value"]), doc["datatype"] & 1, doc["flags"], doc["xattrs"]),
                         (False, {"v": [1, 2]}, 1, 0x02000000, {}))
        # A binary attribute gives a raw body.
        ops = mutation_entries((DICT_SET, 0x25, b"txn.op.bin", b"\x00\xff{"),
                               (replace_body, 0x24, b"txn.op.bin", b""), (DELETE, XATTR, b"txn", b""))
        self.assertEqual(self.c.call(MUTATION, b"d", ops)["status"], 0)
        doc = self.docs()["d"]
        self.assertEqual((doc["value_hex"], doc["datatype"], doc["xattrs"], doc["xattrs_binary"]), ("00ff7b", 0, {}, {}))
        # Refused, nothing changed: a missing attribute path, a body path, a virtual attribute.
        for flags, path, status in ((XATTR, b"txn.op.stgd", 0xc0), (0, b"x", 0xc2), (XATTR, b"$document", 0xc2)):
            bad = self.c.call(MUTATION, b"d", mutation_entries((replace_body, flags, path, b"")))
            self.assertEqual((bad["status"], bad["value"]), (0xcc, struct.pack(">BH", 0, status)), path)
        self.assertEqual(self.docs()["d"]["value_hex"], "00ff7b")


if __name__ == "__main__":
    import unittest
    unittest.main()
