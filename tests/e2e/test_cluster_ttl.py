"""Document expiry in a 3-node cluster: the leader decides it and every replica applies it alike.

Documents with a "_ttl" of a second or two expire while other clients keep writing the same
documents by query; afterwards every node holds the same documents byte for byte. A leader killed
before its documents expire leaves the expiry to the next leader, and a TTL index made on one
leader expires documents under the next."""

import json
import signal
import threading
import unittest

from cluster_harness import Cluster, wait_until


def documents(node, collection):
    """The text of every document of `collection` as the node serves it, in its order."""
    r = node.call({"cmd": "find", "collection": collection, "query": {}})
    if not r.get("ok"):
        return None
    return [json.dumps(d, separators=(",", ":")) for d in r["data"]]


def expiring(node, collection):
    r = node.call({"cmd": "count", "collection": collection, "query": {"_ttl": {"$exists": True}}})
    return r["data"]["count"] if r.get("ok") else None


def wait_identical(test, cluster, collections, timeout=60):
    """Waits until every node holds the same documents of each collection; fails showing the first
    difference."""
    for collection in collections:
        def same():
            texts = [documents(n, collection) for n in cluster.nodes]
            return texts[0] is not None and all(t == texts[0] for t in texts) and texts
        try:
            wait_until("every node to hold the same %s" % collection, same, timeout)
        except AssertionError:
            got = [documents(n, collection) or [] for n in cluster.nodes]
            only = [sorted(set(t) - set(got[0])) for t in got]
            test.fail("the replicas' %s differ (counts %s); beyond node 1's: %s" % (
                collection, [len(t) for t in got], only))


class ClusterExpiryTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3).start().form()

    def tearDown(self):
        self.cluster.stop()

    def test_updates_racing_the_expiry_leave_identical_replicas(self):
        leader = self.cluster.leader()
        # Per group an expiring document first (it matches a group's query first) and a lasting
        # one: a write to "the first of the group" lands on the lasting one only once the expiring
        # one is gone, so a replica that expired it at another moment would count otherwise.
        docs = []
        for g in range(8):
            docs.append({"g": g, "_ttl": 1 + g % 2, "kind": "session"})
            docs.append({"g": g, "kind": "account"})
        r = leader.call({"cmd": "insert_many", "collection": "s", "docs": docs})
        self.assertTrue(r["ok"], r)

        stop = threading.Event()
        answered = []
        failures = []

        def racer():
            try:
                with leader.client() as c:
                    while not stop.is_set():
                        for g in range(8):
                            a = c.call({"cmd": "update_one", "collection": "s", "query": {"g": g},
                                        "update": {"$inc": {"hits": 1}}})
                            if not a.get("ok"):
                                failures.append(a)
                                return
                            answered.append(a)
            except (OSError, ConnectionError, ValueError) as e:
                failures.append(repr(e))

        t = threading.Thread(target=racer, daemon=True)
        t.start()
        try:
            wait_until("the leader to expire every session",
                       lambda: expiring(leader, "s") == 0 and len(answered) > 16, 60)
            # A few more rounds land on the accounts alone.
            seen = len(answered)
            wait_until("writes after the expiry", lambda: failures or len(answered) > seen + 16, 30)
        finally:
            stop.set()
            t.join(60)
        self.assertEqual(failures, [])
        wait_identical(self, self.cluster, ("s", "_raft_applied"))
        left = [json.loads(d) for d in documents(leader, "s")]
        self.assertEqual(sorted(d["g"] for d in left), list(range(8)))
        self.assertTrue(all(d["kind"] == "account" for d in left), left)

    def test_a_new_leader_takes_the_expiry_over(self):
        leader = self.cluster.leader()
        docs = [{"n": n, "_ttl": 3} for n in range(10)] + [{"n": 10}]
        self.assertTrue(leader.call({"cmd": "insert_many", "collection": "k", "docs": docs})["ok"])
        followers = [n for n in self.cluster.nodes if n is not leader]
        for node in followers:
            wait_until("node %d to hold the documents" % node.node_id, lambda: len(documents(node, "k") or []) == 11)
        leader.kill(signal.SIGKILL)
        # Still there when the leader went (unless this machine is slower than the time to live):
        # then only the next leader can expire them.
        present = expiring(followers[0], "k")
        new_leader = self.cluster.leader(among=followers, timeout=30)
        for node in followers:
            wait_until("node %d to drop the expired documents (%s present at the kill)" % (node.node_id, present),
                       lambda: expiring(node, "k") == 0, 60)
        leader.start()
        wait_identical(self, self.cluster, ("k", "_raft_applied"))
        self.assertEqual([json.loads(d)["n"] for d in documents(new_leader, "k")], [10])

    def test_a_ttl_index_made_on_the_leader_expires_under_the_next_leader(self):
        leader = self.cluster.leader()
        followers = [n for n in self.cluster.nodes if n is not leader]
        self.assertTrue(leader.call({"cmd": "insert", "collection": "e", "doc": {"n": 0}})["ok"])
        r = leader.call({"cmd": "create_ttl_index", "collection": "e", "field": "ts", "expireAfterSeconds": 60})
        self.assertEqual(r.get("data"), "ttl index created", r)
        # A follower makes no index of its own: it answers as for every replicated write.
        r = followers[0].call({"cmd": "create_ttl_index", "collection": "e", "field": "at",
                               "expireAfterSeconds": 1})
        self.assertFalse(r["ok"], r)
        self.assertTrue(r["error"].startswith("raft error: "), r)

        def ttl_indexes(node):
            r = node.call({"cmd": "list_indexes", "collection": "e"})
            return r.get("ok") and sorted((i["fields"], i.get("expire_after_seconds"))
                                          for i in r["data"] if i.get("index_type") == "ttl")
        for node in followers:
            wait_until("node %d to hold the TTL index" % node.node_id,
                       lambda: ttl_indexes(node) == [(["ts"], 60)])
        leader.kill(signal.SIGKILL)
        new_leader = self.cluster.leader(among=followers, timeout=30)
        # Dated long ago: only the index on the new leader can expire them.
        old = [{"n": n, "ts": "2000-01-01T00:00:00Z"} for n in range(1, 6)]
        r = new_leader.call({"cmd": "insert_many", "collection": "e", "docs": old})
        self.assertTrue(r["ok"], r)
        for node in followers:
            wait_until("node %d to drop the documents the index expires" % node.node_id,
                       lambda: len(documents(node, "e") or [None] * 6) == 1, 60)
        leader.start()
        wait_until("the restarted node to hold the TTL index", lambda: ttl_indexes(leader) == [(["ts"], 60)])
        wait_identical(self, self.cluster, ("e", "_raft_applied"))
        self.assertEqual([json.loads(d)["n"] for d in documents(new_leader, "e")], [0])


if __name__ == "__main__":
    unittest.main()
