"""Tests of the archive writer: the files it leaves and its command line.

Run: /usr/bin/python3 -m unittest archive_fixture.test_archive_fixture (from testing/).
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from archive_fixture import writer

UUID_A = "0123456789abcdef0123456789abcdef"
MAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "main.py")


def read(path):
    with open(path) as f:
        return json.load(f)


class WriterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "arch")

    def tearDown(self):
        self.tmp.cleanup()

    def test_layout_files(self):
        a = writer.Archive(uuid="u-1")
        r = a.repo("r", {"include": ["a\\.b.s"], "filter_vbuckets": [9, 2], "auto_resolve_conflicts": True})
        r.backup("2024-03-05T12:00:00Z", complete=False, cluster_uuid="c1").bucket(
            "travel", UUID_A, high_seqnos={"3": 20, "7": None, "9": 0},
            manifest={"uid": 26, "scopes": [{"id": 8, "name": "eu", "collections": [{"id": 9, "name": "x", "max_ttl": 5}]}]})
        r.backup("2024-03-05T13:07:09.5+01:00", version=3).bucket("b", UUID_A, manifest=None)
        names = a.write(self.dir)
        self.assertEqual(names, {"r": ["2024-03-05T12_00_00Z", "2024-03-05T13_07_09.5+01_00"]})

        self.assertEqual(read(os.path.join(self.dir, ".backup")),
                         {"uuid": "u-1", "rotation_size": 209715200, "max_log_count": 5, "version": 1, "read_only": False})
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "logs")))
        cfg = read(os.path.join(self.dir, "r", "backup-meta.json"))
        self.assertEqual(cfg["include_data"], [{"bucket": "a.b", "scope": "s"}])
        self.assertEqual(cfg["filter_vbuckets"], {"enabled": True, "list": [2, 9]})
        self.assertTrue(cfg["auto_resolve_conflicts"])
        self.assertNotIn("corvane", cfg)
        keys = list(cfg)
        self.assertLess(keys.index("overwrite_users"), keys.index("filter_vbuckets"))
        self.assertLess(keys.index("filter_vbuckets"), keys.index("create_missing_buckets"))

        b1 = os.path.join(self.dir, "r", "2024-03-05T12_00_00Z")
        self.assertEqual(read(os.path.join(b1, ".version")), {"version": 7})
        self.assertEqual(read(os.path.join(b1, "plan.json")), {"transfer_complete": {"complete": False}})
        self.assertEqual(read(os.path.join(b1, "cluster-config.json")), {"uuid": "c1"})
        bucket = os.path.join(b1, "travel-" + UUID_A)
        self.assertEqual(read(os.path.join(bucket, "data", ".storage_meta")),
                         {"version": 7, "num_vbuckets": 1024, "storage_type": "sqlite"})
        m = read(os.path.join(bucket, "data", ".collection_manifest"))
        self.assertEqual(m["uid"], "1a")
        self.assertEqual(m["scopes"][0]["collections"][0], {"uid": "9", "name": "x", "maxTTL": 5, "history": False})
        self.assertEqual(sorted(os.listdir(os.path.join(bucket, "ranges"))), ["range_3.json", "range_9.json"])
        r3 = read(os.path.join(bucket, "ranges", "range_3.json"))
        self.assertEqual(r3["sink"]["current"]["snapshots"][-1]["end"], 20)

        b2 = os.path.join(self.dir, "r", "2024-03-05T13_07_09.5+01_00")
        self.assertEqual(read(os.path.join(b2, "plan.json")), {"plan": {"complete": True}})
        self.assertFalse(os.path.exists(os.path.join(b2, "cluster-config.json")))
        self.assertFalse(os.path.exists(os.path.join(b2, "b-" + UUID_A, "data", ".collection_manifest")))

    def test_refuses_what_the_reader_would_not_take(self):
        for options, text in [
            ({"uuid": UUID_A.upper()}, "32 lower-case"),
            ({"uuid": UUID_A[:-1]}, "32 lower-case"),
            ({"uuid": UUID_A, "high_seqnos": {"1024": 1}}, "not below 1024"),
        ]:
            with self.subTest(options=options):
                layout = {"repos": [{"name": "r", "backups": [{"time": "2024-01-01T00:00:00Z",
                                                                "buckets": [dict(options, name="b")]}]}]}
                with self.assertRaisesRegex(ValueError, text):
                    writer.write_archive(self.dir, layout)
        with self.assertRaisesRegex(ValueError, "version-7"):
            writer.write_archive(self.dir, {"repos": [{"name": "r", "backups": [{
                "time": "2024-01-01T00:00:00Z", "version": 6,
                "buckets": [{"name": "b", "uuid": UUID_A, "high_seqnos": {"0": 1}}]}]}]})

    def test_command_line(self):
        layout = {"repos": [{"name": "r", "backups": [{"time": "2024-01-01T00:00:00Z"}]}]}
        out = subprocess.run([sys.executable, MAIN, "-", self.dir], input=json.dumps(layout),
                             capture_output=True, text=True, check=True)
        self.assertEqual(out.stdout, 'written {"r":["2024-01-01T00_00_00Z"]}\n')
        bad = subprocess.run([sys.executable, MAIN, "-", self.dir], input="{\"repos\": [{}]}",
                             capture_output=True, text=True)
        self.assertEqual((bad.returncode, bad.stdout), (2, ""))
        self.assertIn("archive_fixture:", bad.stderr)


if __name__ == "__main__":
    unittest.main()
