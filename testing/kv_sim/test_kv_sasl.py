"""Tests of the simulator's SCRAM and OAUTHBEARER, against a SCRAM client written here from RFC
5802 (not from the simulator's scram module, so that a misreading is not shared).

Run: /usr/bin/python3 -m unittest kv_sim.test_kv_sasl (from testing/).
"""
import base64
import hashlib
import hmac
import unittest

from kv_sim import test_kv_sim as kv

SASL_AUTH, SASL_STEP, SELECT = 0x21, 0x22, 0x89
AUTH_ERROR, AUTH_CONTINUE, ACCESS_ERROR = 0x20, 0x21, 0x24
HASHES = {"SCRAM-SHA1": "sha1", "SCRAM-SHA256": "sha256", "SCRAM-SHA512": "sha512"}
ALL_MECHS = "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 OAUTHBEARER PLAIN"


def b64(data):
    return base64.b64encode(data).decode()


class ScramClient:
    """RFC 5802's client: Hi, the keys, the proof and the server signature it must be sent."""

    def __init__(self, mech, user, password, nonce):
        self.hash, self.password, self.nonce = HASHES[mech], password.encode(), nonce
        self.bare = "n=%s,r=%s" % (user.replace("=", "=3D").replace(",", "=2C"), nonce)
        self.server_signature = None

    def first(self):
        return ("n,," + self.bare).encode()

    def _hmac(self, key, text):
        return hmac.new(key, text, self.hash).digest()

    def _hi(self, salt, iterations):
        u = self._hmac(self.password, salt + b"\0\0\0\1")
        out = bytearray(u)
        for _ in range(iterations - 1):
            u = self._hmac(self.password, u)
            out = bytearray(a ^ b for a, b in zip(out, u))
        return bytes(out)

    def final(self, server_first):
        """The client-final message for the server-first message (bytes)."""
        text = server_first.decode()
        attrs = dict(field.split("=", 1) for field in text.split(","))
        assert attrs["r"].startswith(self.nonce), text
        salted = self._hi(base64.b64decode(attrs["s"]), int(attrs["i"]))
        without_proof = "c=biws,r=" + attrs["r"]
        auth = ("%s,%s,%s" % (self.bare, text, without_proof)).encode()
        client_key = self._hmac(salted, b"Client Key")
        signature = self._hmac(hashlib.new(self.hash, client_key).digest(), auth)
        self.server_signature = "v=" + b64(self._hmac(self._hmac(salted, b"Server Key"), auth))
        return ("%s,p=%s" % (without_proof, b64(bytes(a ^ b for a, b in zip(client_key, signature))))).encode()


class KvSaslTest(kv.SimTestCase):
    NODES = 1

    def scram(self, c, mech, user, password, nonce="cl1ent+n0nce"):
        """Runs one exchange: (SASL_AUTH answer, SASL_STEP answer or None, the client)."""
        client = ScramClient(mech, user, password, nonce)
        first = c.call(SASL_AUTH, mech.encode(), client.first())
        if first["status"] != AUTH_CONTINUE:
            return first, None, client
        return first, c.call(SASL_STEP, mech.encode(), client.final(first["value"])), client

    def test_scram_worked_examples_of_the_rfcs(self):
        # RFC 5802 section 5 (SHA-1) and RFC 7677 section 3 (SHA-256), with the server's nonce set.
        cases = (
            ("SCRAM-SHA1", "fyko+d2lbbFgONRv9qkxdawL", "3rfcNHYJY1ZVvWVs7j", "QSXCR+Q6sek8bf92",
             "v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=", "rmF9pqV8S7suAoZWja4dJRkFsKQ="),
            ("SCRAM-SHA256", "rOprNGfwEbeRWgbNEkqO", "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0", "W22ZaJ0SNY7soEsUEjb6gQ==",
             "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=", "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="),
        )
        for mech, cnonce, snonce, salt, proof, verifier in cases:
            self.post("/_sim/kv/set", {"mechs": mech, "scram_nonce": snonce,
                                       "users": {"user": {"password": "pencil", "salt": salt, "iterations": 4096}}})
            c = self.client()
            client = ScramClient(mech, "user", "pencil", cnonce)
            first = c.call(SASL_AUTH, mech.encode(), client.first())
            self.assertEqual((first["status"], first["value"]),
                             (AUTH_CONTINUE, ("r=%s%s,s=%s,i=4096" % (cnonce, snonce, salt)).encode()), mech)
            final = client.final(first["value"])
            self.assertTrue(final.endswith(b",p=" + proof.encode()), final)
            step = c.call(SASL_STEP, mech.encode(), final)
            self.assertEqual((step["status"], step["value"]), (0, b"v=" + verifier.encode()), mech)
            self.assertEqual(c.call(SELECT, b"b")["status"], 0)
            self.assertEqual(self.conn_record(c)["user"], "user")

    def test_scram_each_hash_checks_name_nonce_and_proof(self):
        users = {"x,y=z": "pw", "ivy": {"password": "pw2", "salt": b64(b"salt"), "iterations": 0}}
        self.post("/_sim/kv/set", {"mechs": ALL_MECHS, "users": users})
        for mech in HASHES:
            c = self.client()
            first, step, client = self.scram(c, mech, "x,y=z", "pw")
            self.assertIn(b",n=x=2Cy=3Dz,", b"," + client.first())
            self.assertTrue(first["value"].startswith(b"r=cl1ent+n0nce"), first)
            self.assertGreater(len(first["value"].split(b",")[0]), len(b"r=cl1ent+n0nce"))
            self.assertEqual((step["status"], step["value"]), (0, client.server_signature.encode()), mech)
            self.assertEqual(c.call(SELECT, b"b")["status"], 0)
            # An iteration count of 0 salts with one HMAC.
            first, step, client = self.scram(self.client(), mech, "ivy", "pw2")
            self.assertTrue(first["value"].endswith(b",s=c2FsdA==,i=0"), first)
            self.assertEqual((step["status"], step["value"]), (0, client.server_signature.encode()), mech)
            # A wrong password, and an unknown user (told apart from nobody until the proof).
            for user, password in (("x,y=z", "wrong"), ("nobody", "pw")):
                c = self.client()
                first, step, _ = self.scram(c, mech, user, password)
                self.assertEqual((first["status"], step["status"], step["value"]), (AUTH_CONTINUE, AUTH_ERROR, b""))
                self.assertEqual(c.call(SELECT, b"b")["status"], ACCESS_ERROR)
        self.assertEqual(self.client().call(SASL_AUTH, b"PLAIN", b"\0ivy\0pw2")["status"], 0)

        # Malformed client messages, and a step without its first message.
        c = self.client()
        for first in (b"n,,n=x=41,r=abc", b"p=tls-unique,,n=ivy,r=abc", b"n,,n=ivy,r=", b"n,,n=ivy,r=abc,m=ext"):
            self.assertEqual(c.call(SASL_AUTH, b"SCRAM-SHA256", first)["status"], AUTH_ERROR, first)
        self.assertEqual(c.call(SASL_STEP, b"SCRAM-SHA256", b"c=biws,r=abc,p=AAAA")["status"], AUTH_ERROR)
        client = ScramClient("SCRAM-SHA256", "ivy", "pw2", "abc")
        first = c.call(SASL_AUTH, b"SCRAM-SHA256", client.first())["value"]
        good = client.final(first)
        for bad in (good.replace(b"c=biws", b"c=eSws"), good.replace(b"r=abc", b"r=abd"),
                    good.split(b",p=")[0]):
            c.call(SASL_AUTH, b"SCRAM-SHA256", client.first())
            self.assertEqual(c.call(SASL_STEP, b"SCRAM-SHA256", bad)["status"], AUTH_ERROR, bad)
        c.call(SASL_AUTH, b"SCRAM-SHA256", client.first())
        self.assertEqual(c.call(SASL_STEP, b"SCRAM-SHA512", good)["status"], AUTH_ERROR)  # another mechanism

    def test_oauthbearer(self):
        self.post("/_sim/kv/set", {"mechs": ALL_MECHS, "tokens": {"t0ken": "tina"}})
        c = self.client()
        self.assertEqual(c.call(SELECT, b"b")["status"], ACCESS_ERROR)  # a token table alone asks for login
        for payload in (b"n,,\x01auth=Bearer wrong\x01\x01", b"n,,\x01auth=Bearer t0ken\x01",
                        b"n,a=tom,\x01auth=Bearer t0ken\x01\x01", b"n,,\x01auth=Basic t0ken\x01\x01"):
            self.assertEqual(c.call(SASL_AUTH, b"OAUTHBEARER", payload)["status"], AUTH_ERROR, payload)
        ok = c.call(SASL_AUTH, b"OAUTHBEARER", b"n,,\x01auth=Bearer t0ken\x01\x01")
        self.assertEqual((ok["status"], ok["value"]), (0, b"Authenticated"))
        self.assertEqual(c.call(SELECT, b"b")["status"], 0)
        self.assertEqual(self.conn_record(c)["user"], "tina")
        self.post("/_sim/kv/set", {"mechs": "PLAIN"})
        self.assertEqual(self.client().call(SASL_AUTH, b"OAUTHBEARER", b"n,,\x01auth=Bearer t0ken\x01\x01")["status"],
                         AUTH_ERROR)  # not listed

    def test_scripted_answers_for_client_error_paths(self):
        self.post("/_sim/kv/set", {"mechs": ALL_MECHS, "users": {"ann": "pw"}})
        cases = (
            ({"first": "r=$CNONCEabc,s=!!,i=4096"}, AUTH_CONTINUE, b"r=cl1ent+n0nceabc,s=!!,i=4096", None),
            ({"auth_status": 0x20}, AUTH_ERROR, None, None),
            ({"auth_status": 0}, 0, None, None),
            ({"final": "e=invalid-proof"}, AUTH_CONTINUE, None, b"e=invalid-proof"),
            ({"final": "v=AAAA"}, AUTH_CONTINUE, None, b"v=AAAA"),
        )
        for script, status, first_value, final_value in cases:
            self.post("/_sim/kv/set", {"scram_script": script})
            c = self.client()
            client = ScramClient("SCRAM-SHA1", "ann", "pw", "cl1ent+n0nce")
            first = c.call(SASL_AUTH, b"SCRAM-SHA1", client.first())
            self.assertEqual(first["status"], status, script)
            if first_value is not None:
                self.assertEqual(first["value"], first_value)
                continue
            self.assertTrue(first["value"].startswith(b"r=cl1ent+n0nce"), script)  # the real message
            if final_value is not None:
                step = c.call(SASL_STEP, b"SCRAM-SHA1", client.final(first["value"]))
                self.assertEqual((step["status"], step["value"]), (0, final_value))
                # The proof is still checked.
                wrong = ScramClient("SCRAM-SHA1", "ann", "nope", "n2")
                first = c.call(SASL_AUTH, b"SCRAM-SHA1", wrong.first())
                self.assertEqual(c.call(SASL_STEP, b"SCRAM-SHA1", wrong.final(first["value"]))["status"], AUTH_ERROR)

    def test_settings_are_checked(self):
        for bad in ({"users": {"u": {"password": "p", "salt": "!!"}}}, {"users": {"u": {"salt": "AAAA"}}},
                    {"users": {"u": {"password": "p", "iterations": -1}}}, {"tokens": {"t": 1}},
                    {"scram_nonce": "a,b"}, {"scram_script": {"fist": "x"}}, {"scram_script": {"auth_status": "x"}}):
            status, out = self.http("POST", "/_sim/kv/set", bad)
            self.assertEqual(status, 400, bad)
            self.assertIn("error", out)
        self.assertEqual(self.client().call(SASL_AUTH, b"PLAIN", b"\0u\0p")["status"], AUTH_ERROR)  # nothing changed


if __name__ == "__main__":
    unittest.main()
