"""Tests of the users, groups and roles API: stored forms read back with their origins, the
refusals, the password change kept apart from the cluster's credentials, and the backup user
endpoint left as it was.

Run: /usr/bin/python3 -m unittest cluster_sim.test_rbac (from testing/).
"""
import json
import urllib.error
import urllib.request

from kv_sim.test_kv_sim import SimTestCase


class RbacTest(SimTestCase):
    NODES = 1

    def send(self, method, path, body=None):
        data = body.encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.mgmt[0], path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/x-www-form-urlencoded")
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def test_users_groups_and_origins(self):
        self.assertEqual(self.send("PUT", "/settings/rbac/groups/g1",
                                   "description=d&ldap_group_ref=&roles=data_reader%5Bb1%3As1%5D"), (200, b""))
        self.assertEqual(self.send("PUT", "/settings/rbac/users/local/jo",
                                   "groups=g1&name=Jo+Smith&password=pw&roles=admin%2Cdata_reader%5Bb1%3As1%5D"),
                         (200, b""))
        status, body = self.send("GET", "/settings/rbac/users/local/jo")
        self.assertEqual(status, 200)
        user = json.loads(body)
        self.assertEqual((user["id"], user["name"], user["domain"], user["groups"]), ("jo", "Jo Smith", "local", ["g1"]))
        self.assertIn("password_change_date", user)
        self.assertNotIn("password", json.dumps(user).replace("password_change_date", ""))
        self.assertEqual(user["roles"], [
            {"role": "admin", "origins": [{"type": "user"}]},
            {"role": "data_reader", "bucket_name": "b1", "scope_name": "s1", "collection_name": "*",
             "origins": [{"type": "user"}, {"type": "group", "name": "g1"}]}])
        self.assertEqual([u["id"] for u in json.loads(self.send("GET", "/settings/rbac/users/local")[1])], ["jo"])
        self.assertEqual(json.loads(self.send("GET", "/settings/rbac/users/external")[1]), [])
        group = json.loads(self.send("GET", "/settings/rbac/groups/g1")[1])
        self.assertEqual(group["roles"], [{"role": "data_reader", "bucket_name": "b1", "scope_name": "s1",
                                           "collection_name": "*"}])
        roles = json.loads(self.send("GET", "/settings/rbac/roles")[1])
        self.assertIn({"role": "bucket_admin", "bucket_name": "*", "name": "Bucket Admin",
                       "desc": "Can manage one bucket."}, roles)

        self.assertEqual(self.send("DELETE", "/settings/rbac/users/local/jo"), (200, b""))
        self.assertEqual(self.send("GET", "/settings/rbac/users/local/jo"), (404, b'"User was not found."'))
        self.assertEqual(self.send("DELETE", "/settings/rbac/groups/g1"), (200, b""))
        self.assertEqual(self.send("DELETE", "/settings/rbac/groups/g1"), (404, b'"Group was not found."'))

    def test_refusals(self):
        for roles in ("nosuch", "admin%5Bb1%5D", "bucket_admin", "data_reader%5Bb%3As%3Ac%3Ax%5D", "reader%5B"):
            status, body = self.send("PUT", "/settings/rbac/users/local/u", "name=&roles=" + roles)
            self.assertEqual(status, 400, roles)
            self.assertIn("roles", json.loads(body)["errors"])
        status, body = self.send("PUT", "/settings/rbac/users/local/u", "groups=nosuch&name=&roles=")
        self.assertEqual(status, 400)
        self.assertIn("groups", json.loads(body)["errors"])
        self.assertEqual(self.send("GET", "/settings/rbac/groups/none")[0], 404)

    def test_password_change_keeps_the_cluster_credentials(self):
        self.assertEqual(self.send("POST", "/controller/changePassword", "password=n3w")[0], 200)
        self.assertEqual(self.send("POST", "/controller/changePassword", "password=")[0], 400)
        self.assertEqual(self.send("GET", "/settings/rbac/roles")[0], 200)

    def test_backup_users_still_served(self):
        self.assertEqual(self.send("GET", "/settings/rbac/backup")[0], 200)
