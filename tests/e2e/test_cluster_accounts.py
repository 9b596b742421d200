"""Account changes in a 3-node cluster with authentication on: made on the leader, they reach
every node's user store as hashes (the password itself is never logged or replicated)."""

import os
import unittest

from cluster_harness import Cluster, wait_until
from tavri_client import Client


def admin_password(node):
    with open(os.path.join(node.data_dir, "_auth", "initial_admin_password")) as f:
        return f.read().strip()


def session(node, user, password):
    """A client logged in on `node`, or the refusal."""
    c = Client("127.0.0.1", node.port, timeout=60)
    r = c.call({"cmd": "auth_simple", "username": user, "password": password})
    if not r.get("ok"):
        c.close()
        return None, r
    return c, r


def logs_in(node, user, password):
    c, r = session(node, user, password)
    if c:
        c.close()
    return c is not None


def authed_call(node, req):
    c, r = session(node, "admin", admin_password(node))
    if not c:
        raise AssertionError("admin login on node %d: %r" % (node.node_id, r))
    with c:
        return c.call(req)


class ClusterAccountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(3, env={"TAVRI_AUTH": "1"}).start()
        # Each node made its own first admin; management commands log in as that one.
        for node in cls.cluster.nodes:
            node.call = lambda req, n=node: authed_call(n, req)
        cls.cluster.form()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def every_node(self, what, check):
        for node in self.cluster.nodes:
            wait_until("%s on node %d" % (what, node.node_id), lambda: check(node), 30)

    def test_account_changes_reach_every_node_as_hashes(self):
        leader = self.cluster.leader()
        r = leader.call({"cmd": "create_user", "username": "carol", "password": "first-secret-1",
                         "role": "readWrite"})
        self.assertEqual(r, {"ok": True, "data": "user created"})
        self.every_node("carol's login", lambda n: logs_in(n, "carol", "first-secret-1"))

        r = leader.call({"cmd": "update_user", "username": "carol", "password": "second-secret-2"})
        self.assertTrue(r.get("ok"), r)
        self.every_node("the new password", lambda n: logs_in(n, "carol", "second-secret-2"))
        for node in self.cluster.nodes:
            self.assertFalse(logs_in(node, "carol", "first-secret-1"), node.node_id)

        r = leader.call({"cmd": "grant_db_role", "username": "carol", "database": "shop", "role": "read"})
        self.assertTrue(r.get("ok"), r)

        def granted(n):
            users = n.call({"cmd": "list_users"})["data"]
            carol = [u for u in users if u["username"] == "carol"]
            return carol and carol[0].get("db_roles") == {"shop": "read"}
        self.every_node("carol's database role", granted)

        # The same refusals as on a single node; nothing is proposed for them.
        r = leader.call({"cmd": "create_user", "username": "carol", "password": "x"})
        self.assertEqual(r, {"ok": False, "error": "user 'carol' already exists"})

        for node in self.cluster.nodes:
            for name in ("raft_log.jsonl", os.path.join("_auth", "users.json")):
                with open(os.path.join(node.data_dir, name), "rb") as f:
                    text = f.read()
                self.assertNotIn(b"second-secret-2", text, (node.node_id, name))
                self.assertNotIn(b"first-secret-1", text, (node.node_id, name))

        r = leader.call({"cmd": "drop_user", "username": "carol"})
        self.assertEqual(r, {"ok": True, "data": "user dropped"})
        self.every_node("carol's removal", lambda n: not logs_in(n, "carol", "second-secret-2"))

    def test_a_follower_refuses_account_changes(self):
        leader = self.cluster.leader()
        follower = next(n for n in self.cluster.nodes if n is not leader)
        r = follower.call({"cmd": "create_user", "username": "erin", "password": "pw-erin"})
        self.assertEqual(r, {"ok": False, "error": "raft error: server is not the leader"})
        for node in self.cluster.nodes:
            self.assertFalse(logs_in(node, "erin", "pw-erin"))


if __name__ == "__main__":
    unittest.main()
