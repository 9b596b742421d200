"""Write-once locks in a 3-node cluster: a lock set on the leader holds on every replica.

The lock travels through the log, so every node refuses the same deletes and lifts the lock at
the same entry; afterwards every node holds the same documents byte for byte. A follower does not
take a lock of its own: it answers as it does for every replicated write."""

import json
import time
import unittest

from cluster_harness import Cluster, wait_until
from test_cluster_ttl import documents, wait_identical


def locked_until(node, collection, doc_id):
    r = node.call({"cmd": "worm_status", "collection": collection, "doc_id": doc_id})
    return r["data"]["locked_until_micros"] if r.get("ok") else None


class ClusterWormTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3).start().form()

    def tearDown(self):
        self.cluster.stop()

    def test_a_lock_refuses_the_same_deletes_on_every_replica(self):
        leader = self.cluster.leader()
        followers = [n for n in self.cluster.nodes if n is not leader]
        r = leader.call({"cmd": "insert_many", "collection": "w", "docs": [{"n": n} for n in range(4)]})
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["data"], [1, 2, 3, 4])

        # Document 1 for an hour, document 2 for a few seconds.
        now = int(time.time() * 1_000_000)
        hour, soon = now + 3600 * 1_000_000, now + 3 * 1_000_000
        for doc_id, until in ((1, hour), (2, soon)):
            r = leader.call({"cmd": "worm_lock", "collection": "w", "doc_id": doc_id, "locked_until_micros": until})
            self.assertTrue(r["ok"], r)
            self.assertEqual(r["data"], {"locked": True, "doc_id": doc_id, "locked_until_micros": until})
        for node in self.cluster.nodes:
            wait_until("node %d to hold both locks" % node.node_id,
                       lambda: locked_until(node, "w", 1) == hour and locked_until(node, "w", 2) == soon)

        # A follower proposes nothing itself and takes no lock of its own.
        r = followers[0].call({"cmd": "worm_lock", "collection": "w", "doc_id": 3, "locked_until_micros": hour})
        self.assertFalse(r["ok"], r)
        self.assertTrue(r["error"].startswith("raft error: "), r)
        r = leader.call({"cmd": "worm_lock", "collection": "w", "doc_id": 1, "locked_until_micros": hour - 1})
        self.assertFalse(r["ok"], r)
        self.assertEqual(r["error"], "invalid query: worm_lock: refuse to lower existing lock on doc 1 "
                                     "(existing locked_until=%d requested=%d)" % (hour, hour - 1))

        # Refused on the leader, so refused on every replica: the entry applies alike everywhere.
        for req in ({"cmd": "delete_one", "collection": "w", "query": {"_id": 1}},
                    {"cmd": "delete", "collection": "w", "query": {"n": {"$lt": 2}}},
                    {"cmd": "worm_release", "collection": "w", "doc_id": 1}):
            r = leader.call(req)
            self.assertFalse(r["ok"], (req, r))
            self.assertIn("WORM-locked", r["error"], (req, r))
        r = leader.call({"cmd": "delete_one", "collection": "w", "query": {"_id": 4}})
        self.assertTrue(r["ok"] and r["data"] == {"deleted": 1}, r)

        # Once document 2's lock has ended, its release and delete go through on every node.
        def released():
            r = leader.call({"cmd": "worm_release", "collection": "w", "doc_id": 2})
            if not r["ok"]:
                self.assertIn("WORM-locked", r["error"], r)
            return r["ok"] and r
        self.assertEqual(wait_until("document 2's lock to end", released, 60)["data"], {"released": True, "doc_id": 2})
        r = leader.call({"cmd": "delete_one", "collection": "w", "query": {"_id": 2}})
        self.assertTrue(r["ok"] and r["data"] == {"deleted": 1}, r)
        for node in self.cluster.nodes:
            wait_until("node %d to release document 2" % node.node_id, lambda: locked_until(node, "w", 2) == 0)

        wait_identical(self, self.cluster, ("w", "_raft_applied"))
        self.assertEqual([json.loads(d)["n"] for d in documents(leader, "w")], [0, 2])
        for node in self.cluster.nodes:
            self.assertEqual(locked_until(node, "w", 1), hour, node.node_id)


if __name__ == "__main__":
    unittest.main()
