"""Tests of the bucket configuration stream and the redirect chains over raw sockets, against the
key-value side's GET_CLUSTER_CONFIG (packets from the key-value tests' own client).

Run: /usr/bin/python3 -m unittest cluster_sim.test_configstream (from testing/).
"""
import base64
import json
import socket

from kv_sim.test_kv_sim import GET_CONFIG, SELECT, SimTestCase

KEY_NOT_FOUND = 0x01


class Stream:
    """A raw HTTP/1.1 GET whose chunked body is read one chunk at a time."""

    def __init__(self, port, path, auth=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (path, port)
        if auth:
            head += "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % auth).encode()).decode()
        self.sock.sendall((head + "\r\n").encode())
        self.buf = b""
        lines = self._until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def _until(self, mark):
        while mark not in self.buf:
            self._fill()
        out, _, self.buf = self.buf.partition(mark)
        return out

    def body(self):
        """The whole body of a reply with a Content-Length."""
        n = int(self.headers.get("content-length", 0))
        while len(self.buf) < n:
            self._fill()
        return self.buf[:n]

    def chunk(self):
        """The next chunk's bytes; b"" for the last chunk."""
        size = int(self._until(b"\r\n"), 16)
        while len(self.buf) < size + 2:
            self._fill()
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        return data

    def close(self):
        self.sock.close()


class ConfigStreamTest(SimTestCase):
    NODES = 2

    def setUp(self):
        super().setUp()
        self.streams = []

    def tearDown(self):
        for s in self.streams:
            s.close()
        super().tearDown()

    def open(self, path, node=0, auth=None):
        s = Stream(self.mgmt[node], path, auth)
        self.streams.append(s)
        return s

    def cccp(self, bucket, node=0):
        """The raw value of GET_CLUSTER_CONFIG on a connection that selected bucket."""
        c = self.client(node)
        self.assertEqual(c.call(SELECT, bucket.encode())["status"], 0)
        r = c.call(GET_CONFIG)
        self.assertEqual(r["status"], 0, r)
        return r["value"]

    def test_one_cluster_in_both_views(self):
        services = self.get("/pools/default/nodeServices")["nodesExt"]
        config = json.loads(self.cccp("b", node=1))
        self.assertEqual(len(config["nodesExt"]), 2)
        seen = set()
        for i, (mine, theirs) in enumerate(zip(config["nodesExt"], services)):
            self.assertEqual(mine["services"], theirs["services"])
            ports = mine["services"]
            self.assertEqual(ports["mgmt"], self.mgmt[i])
            self.assertEqual(ports["kv"], self.kv[i])
            for member in ("capi", "fts", "indexHttp", "eventingAdminPort", "wrenq"):
                self.assertNotIn(ports[member], seen | {self.mgmt[i], self.kv[i]}, member)
                seen.add(ports[member])
        self.assertEqual([n["ravelApiBase"].split("%2B")[0] for n in config["nodes"]],
                         ["http://127.0.0.1:%d/b" % services[0]["services"]["capi"],
                          "http://$HOST:%d/b" % services[1]["services"]["capi"]])
        self.assertEqual(config["nodesExt"][1]["hostname"], "$HOST")
        self.assertTrue(config["nodesExt"][1]["thisNode"])

        # The views listener serves what the management port serves for views.
        capi = config["nodesExt"][0]["services"]["capi"]
        s = Stream(capi, "/pools/default/buckets/b/ddocs")
        self.streams.append(s)
        self.assertEqual((s.status, json.loads(s.body())), (200, {"rows": []}))

    def test_stream_serves_the_key_value_documents_and_revisions(self):
        s = self.open("/pools/default/bs/b", node=1)
        self.assertEqual(s.status, 200)
        self.assertEqual(s.headers["transfer-encoding"], "chunked")
        first = s.chunk()
        self.assertEqual(first.strip(), self.cccp("b", node=1))
        self.assertTrue(first.endswith(b"\n"))
        rev = json.loads(first)["rev"]

        self.post("/_sim/cluster", {"rev": "bump"})
        second = s.chunk()
        self.assertEqual(json.loads(second)["rev"], rev + 1)
        self.assertEqual(second.strip(), self.cccp("b", node=1))
        self.post("/_sim/kv/map", {"epoch": "bump"})
        self.assertEqual(json.loads(s.chunk())["revEpoch"], 1)
        self.assertEqual([(x["name"], x["node"], x["path"]) for x in self.get("/_sim/configstream/streams")],
                         [("b", 1, "bs")])

        # A raw line for a parser's failure path, then the end of the streams.
        self.post("/_sim/configstream/push", {"name": "b", "line": "{oops"})
        self.assertEqual(s.chunk().strip(), b"{oops")
        self.assertEqual(self.post("/_sim/configstream/end", {"name": "b"}), {"ended": 1})
        self.assertEqual(s.chunk(), b"")

    def test_bs_switched_off_leaves_buckets_streaming(self):
        self.post("/_sim/bucketstream/set", {"name": "settings-only", "enabled": True, "interval": 60,
                                             "location": "/x"})
        self.post("/_sim/configstream/set", {"bs": False})
        self.assertEqual(self.open("/pools/default/bs/b").status, 404)
        s = self.open("/pools/default/bucketsStreaming/b")
        self.assertEqual(s.status, 200)
        self.assertEqual(s.chunk().strip(), self.cccp("b"))
        # bucketstream's own buckets keep their settings stream.
        own = self.open("/pools/default/bucketsStreaming/settings-only")
        self.assertEqual(own.status, 200)
        self.assertTrue(json.loads(own.chunk())["continuousBackupEnabled"])
        for path in ("/pools/default/bs/nope", "/pools/default/bucketsStreaming/nope"):
            self.assertEqual(self.open(path).status, 404, path)

    def test_refusals_and_escaped_names(self):
        self.post("/_sim/buckets/add", {"name": "a b/c", "numVBuckets": 4})
        s = self.open("/pools/default/bs/a%20b%2Fc")
        self.assertEqual(s.status, 200)
        self.assertEqual(json.loads(s.chunk())["name"], "a b/c")

        self.post("/_sim/configstream/set", {"unauthorized": True})
        for path in ("/pools/default/bs/b", "/pools/default/bucketsStreaming/b"):
            self.assertEqual(self.open(path).status, 401, path)
        self.post("/_sim/configstream/set", {"unauthorized": False})
        try:
            self.post("/_sim/cluster", {"auth": ["admin", "pw"]})
            self.assertEqual(self.open("/pools/default/bs/b", auth=("admin", "wrong")).status, 401)
            self.assertEqual(self.open("/pools/default/bs/b", auth=("admin", "pw")).status, 200)
        finally:
            self.post("/_sim/cluster", {"auth": None})
        self.assertEqual(self.http("POST", "/_sim/configstream/set", {"nope": 1})[0], 400)

    def test_redirect_chains(self):
        other = self.mgmt[1]
        self.post("/_sim/redirects/set", {"path": "/r", "hops": 3, "ports": [self.mgmt[0], other]})
        locations = []
        port, path = self.mgmt[0], "/r"
        for _ in range(3):
            s = Stream(port, path, auth=("u", "p"))
            self.streams.append(s)
            self.assertEqual(s.status, 302)
            locations.append(s.headers["location"])
            host_port, _, rest = s.headers["location"][len("http://"):].partition("/")
            port, path = int(host_port.split(":")[1]), "/" + rest
        self.assertEqual(locations, ["http://127.0.0.1:%d/r/hop/1" % self.mgmt[0],
                                     "http://127.0.0.1:%d/r/hop/2" % other,
                                     "http://127.0.0.1:%d/r/done" % self.mgmt[0]])
        s = Stream(port, path)
        self.streams.append(s)
        self.assertEqual((s.status, json.loads(s.body())), (200, {"hops": 3}))

        # A chain that ends at a real path.
        self.post("/_sim/redirects/set", {"path": "/to-stream", "status": 307, "target": "/pools/default/bs/b"})
        s = self.open("/to-stream")
        self.assertEqual((s.status, s.headers["location"]),
                         (307, "http://127.0.0.1:%d/pools/default/bs/b" % self.mgmt[0]))
        self.assertEqual(self.http("POST", "/_sim/redirects/set", {"path": "/r", "hops": 0})[0], 400)

    def test_memcached_and_missing_buckets(self):
        self.post("/_sim/buckets/add", {"name": "m", "bucketType": "memcached"})
        c = self.client(0)
        self.assertEqual(c.call(SELECT, b"m")["status"], 0)
        self.assertEqual(c.call(GET_CONFIG)["status"], KEY_NOT_FOUND)
        doc = json.loads(self.open("/pools/default/bs/m").chunk())
        self.assertEqual(doc["nodeLocator"], "ketama")
        self.assertNotIn("vBucketServerMap", doc)
        self.assertEqual([n["ports"]["direct"] for n in doc["nodes"]], self.kv)

        self.post("/_sim/buckets/add", {"name": "later", "missing": True})
        self.post("/_sim/buckets/add", {"name": "half", "missing": [0]})
        c = self.client(0)
        self.assertEqual(c.call(SELECT, b"later")["status"], KEY_NOT_FOUND)
        self.assertEqual(c.call(SELECT, b"half")["status"], KEY_NOT_FOUND)
        self.assertEqual(self.client(1).call(SELECT, b"half")["status"], 0)
        self.assertEqual(self.open("/pools/default/bs/later").status, 404)
        self.assertEqual(self.open("/pools/default/bs/half").status, 200)

        self.post("/_sim/buckets/set", {"name": "later", "missing": False})
        self.assertEqual(json.loads(self.cccp("later"))["name"], "later")
        self.assertEqual(json.loads(self.open("/pools/default/bs/later").chunk())["name"], "later")
