"""Raft clusters of real tavri-server processes on loopback: formation, management, replication."""

import shutil
import tempfile
import unittest

from cluster_harness import Cluster, Node, wait_until, write_key_file


def docs_of(node, collection="c"):
    r = node.call({"cmd": "find", "collection": collection, "query": {}})
    if not r.get("ok"):
        return None
    return sorted(d["n"] for d in r["data"])


def wait_docs(node, expected, collection="c", timeout=30, once=True):
    """Waits until `node` holds the documents n in `expected` and no others, each once unless
    `once` is off: a node killed between an entry's engine write and the save of its applied
    index runs that entry again after its restart."""
    want = sorted(expected)

    def holds():
        have = docs_of(node, collection)
        if have is None:
            return False
        return have == want if once else sorted(set(have)) == want

    try:
        wait_until("node %d to hold %d documents" % (node.node_id, len(want)), holds, timeout)
    except AssertionError as e:
        raise AssertionError("%s; it holds %r" % (e, docs_of(node, collection)))


def insert(node, n, collection="c"):
    return node.call({"cmd": "insert", "collection": collection, "doc": {"n": n}})


class ManagementCommandsTest(unittest.TestCase):
    """One node that is never initialised answers the argument checks of the four commands."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavri_cluster_")
        cls.node = Node(7, cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_metrics_of_a_fresh_node(self):
        m = self.node.metrics()
        self.assertEqual(m["id"], 7)
        self.assertIsNone(m["last_log_index"])
        self.assertIsNone(m["last_applied"])
        self.assertIsNone(m["current_leader"])
        self.assertEqual(list(m), ["id", "state", "current_term", "last_log_index", "last_applied",
                                   "current_leader", "membership_config"])

    def test_argument_errors(self):
        cases = [
            ({"cmd": "raft_add_learner", "node_id": "2", "addr": "x:1"}, "missing 'node_id'"),
            ({"cmd": "raft_add_learner", "node_id": 2.5, "addr": "x:1"}, "missing 'node_id'"),
            ({"cmd": "raft_add_learner", "node_id": -1, "addr": "x:1"}, "missing 'node_id'"),
            ({"cmd": "raft_add_learner", "node_id": 18446744073709551616, "addr": "x:1"}, "missing 'node_id'"),
            ({"cmd": "raft_add_learner", "node_id": 2}, "missing 'addr' (raft address)"),
            ({"cmd": "raft_change_membership", "members": "1,2"}, "missing 'members' array"),
            ({"cmd": "raft_change_membership", "members": [1, "2"]}, "'members' must be array of node IDs"),
            ({"cmd": "raft_init", "addr": "   "}, "raft init: no Raft address known for this node"),
        ]
        for req, message in cases:
            with self.subTest(req=req):
                r = self.node.call(req)
                self.assertFalse(r["ok"])
                self.assertTrue(r["error"].startswith(message), r["error"])

    def test_a_node_with_no_worker_threads_does_not_start(self):
        node = Node(8, self.root, env={"TAVRI_POOL_SIZE": "0"})
        with self.assertRaises(AssertionError) as refused:
            node.start()
        self.assertEqual(node.proc.wait(30), 101)
        self.assertIn("Worker threads cannot be set to 0", str(refused.exception))
        self.assertNotIn("listening", node.log())

    def test_changes_on_a_node_that_does_not_lead_are_refused(self):
        r = self.node.call({"cmd": "raft_add_learner", "node_id": 9, "addr": "127.0.0.1:1"})
        self.assertTrue(r["error"].startswith("add learner failed: "), r)
        r = self.node.call({"cmd": "raft_change_membership", "members": []})
        self.assertTrue(r["error"].startswith("change membership failed: "), r)
        r = self.node.call({"cmd": "insert", "collection": "c", "doc": {"n": 1}})
        self.assertEqual(r["error"], "raft error: server is not the leader")


class ThreeNodeClusterTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3).start().form()

    def tearDown(self):
        self.cluster.stop()

    def test_writes_reach_every_node_and_followers_refuse_them(self):
        leader = self.cluster.leader()
        self.assertEqual(leader.node_id, 1)
        m = leader.metrics()
        self.assertIn("voters: {1, 2, 3}", m["membership_config"])
        for n in range(20):
            r = insert(leader, n)
            self.assertTrue(r["ok"], r)
        for node in self.cluster.nodes:
            wait_docs(node, range(20))
        follower = next(n for n in self.cluster.nodes if n is not leader)
        self.assertEqual(insert(follower, 99)["error"], "raft error: server is not the leader")
        # Reads run on the node asked, from its own copy.
        self.assertEqual(docs_of(follower), list(range(20)))
        # A second initialisation is refused by the library.
        self.assertTrue(leader.call({"cmd": "raft_init"})["error"].startswith("raft init failed: "))

    def test_database_changes_and_transactions_replicate(self):
        leader = self.cluster.leader()
        self.assertEqual(leader.call({"cmd": "create_database", "name": "other"})["data"], "database 'other' created")
        with leader.client() as c:
            c.ok({"cmd": "use_db", "name": "other"})
            c.ok({"cmd": "begin_tx"})
            c.ok({"cmd": "insert", "collection": "c", "doc": {"n": 1}})
            c.ok({"cmd": "insert", "collection": "c", "doc": {"n": 2}})
            c.ok({"cmd": "commit_tx"})
        for node in self.cluster.nodes:
            wait_until("the transaction on node %d" % node.node_id, lambda: sorted(
                d["n"] for d in node.call({"cmd": "find", "db": "other", "collection": "c", "query": {}}).get("data") or []
            ) == [1, 2])
        # A follower keeps an open transaction instead of losing it to a refused commit.
        follower = next(n for n in self.cluster.nodes if n is not leader)
        with follower.client() as c:
            c.ok({"cmd": "begin_tx"})
            c.ok({"cmd": "insert", "collection": "c", "doc": {"n": 5}})
            self.assertEqual(c.call({"cmd": "commit_tx"})["error"], "raft error: server is not the leader")
            c.ok({"cmd": "rollback_tx"})


    def test_current_date_is_the_leaders_time_on_every_node(self):
        leader = self.cluster.leader()
        self.assertTrue(insert(leader, 1)["ok"])
        with leader.client() as c:
            c.ok({"cmd": "begin_tx"})
            c.ok({"cmd": "update", "collection": "c", "query": {"n": 1}, "update": {"$currentDate": {"in_tx": True}}})
            c.ok({"cmd": "commit_tx"})
        r = leader.call({"cmd": "update_one", "collection": "c", "query": {"n": 1},
                         "update": {"$inc": {"times": 1}, "$currentDate": {"at": True}}})
        self.assertEqual(r["data"], {"modified": 1})

        def stored(node):
            d = (node.call({"cmd": "find", "collection": "c", "query": {"n": 1}}).get("data") or [None])[0]
            return d if d and "at" in d else None
        docs = [wait_until("node %d to apply the update" % n.node_id, lambda: stored(n)) for n in self.cluster.nodes]
        self.assertRegex(docs[0]["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")
        self.assertTrue(all(d == docs[0] for d in docs), docs)


class KeyedClusterTest(unittest.TestCase):
    """Nodes that share a cluster key sign every Raft frame and still form and replicate."""

    def test_nodes_with_the_key_replicate(self):
        keydir = tempfile.mkdtemp(prefix="tavri_key_")
        key = write_key_file(keydir, b"the nodes' shared secret")
        cluster = Cluster(3, env={"TAVRI_RAFT_KEY_FILE": key}).start().form()
        try:
            leader = cluster.leader()
            self.assertTrue(insert(leader, 1)["ok"])
            for node in cluster.nodes:
                wait_docs(node, [1])
            self.assertIn("raft RPC: peers authenticated by the cluster key", leader.log())
        finally:
            cluster.stop()
            shutil.rmtree(keydir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
