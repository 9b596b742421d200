"""Raft clusters of real tavri-server processes whose links run through proxies that can cut them:
a minority refuses writes, the majority goes on, and the healed minority catches up."""

import unittest

from cluster_harness import Cluster, wait_until
from test_cluster import docs_of, insert, wait_docs


def leader_among(cluster, nodes, timeout=30):
    return cluster.leader(among=nodes, timeout=timeout)


class PartitionTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3, proxied=True).start().form()

    def tearDown(self):
        self.cluster.stop()

    def test_cut_off_leader_refuses_writes_and_takes_the_majority_log_after_the_heal(self):
        for mode in ("drop", "blackhole"):
            with self.subTest(mode=mode):
                self.cluster.heal()
                old = self.cluster.leader()
                base = len(docs_of(old) or [])
                for n in range(base, base + 5):
                    self.assertTrue(insert(old, n)["ok"])
                rest = [n for n in self.cluster.nodes if n is not old]
                self.cluster.partition([old], rest, mode=mode)
                # The old leader cannot reach a majority: the write is refused, never acknowledged.
                r = insert(old, 1000 + base)
                self.assertFalse(r["ok"], r)
                self.assertTrue(r["error"].startswith("raft error: "), r)
                new = leader_among(self.cluster, rest)
                for n in range(base + 5, base + 10):
                    self.assertTrue(insert(new, n)["ok"])
                # Still cut off, it now knows it does not lead.
                wait_until("the cut-off node to step down", lambda: old.metrics()["state"] != "Leader")
                r = insert(old, 2000 + base)
                self.assertFalse(r["ok"], r)
                self.cluster.heal()
                for node in self.cluster.nodes:
                    wait_docs(node, range(base + 10))

    def test_cut_off_follower_leaves_the_leader_in_place_and_catches_up(self):
        leader = self.cluster.leader()
        for n in range(5):
            self.assertTrue(insert(leader, n)["ok"])
        follower = next(n for n in self.cluster.nodes if n is not leader)
        wait_docs(follower, range(5))
        term = leader.metrics()["current_term"]
        self.cluster.partition([follower], [n for n in self.cluster.nodes if n is not follower], mode="blackhole")
        for n in range(5, 15):
            self.assertTrue(insert(leader, n)["ok"])
        r = insert(follower, 1000)
        self.assertFalse(r["ok"], r)
        wait_docs(leader, range(15))
        self.assertEqual(docs_of(follower), list(range(5)))
        self.cluster.heal()
        wait_docs(follower, range(15))
        # Pre-votes kept the lone follower from raising the term and unseating the leader.
        self.assertEqual(self.cluster.leader().node_id, leader.node_id)
        self.assertEqual(leader.metrics()["current_term"], term)


class FiveNodePartitionTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(5, proxied=True).start().form()

    def tearDown(self):
        self.cluster.stop()

    def test_two_three_split_keeps_only_the_three_writing(self):
        leader = self.cluster.leader()
        for n in range(3):
            self.assertTrue(insert(leader, n)["ok"])
        for node in self.cluster.nodes:
            wait_docs(node, range(3))
        others = [n for n in self.cluster.nodes if n is not leader]
        minority, majority = [leader, others[0]], others[1:]
        self.cluster.partition(minority, majority)
        new = leader_among(self.cluster, majority)
        for n in range(3, 8):
            self.assertTrue(insert(new, n)["ok"])
        for node in minority:
            wait_until("node %d to step down" % node.node_id, lambda: node.metrics()["state"] != "Leader")
            r = insert(node, 1000 + node.node_id)
            self.assertFalse(r["ok"], r)
            self.assertEqual(docs_of(node), list(range(3)))
        self.cluster.heal()
        for node in self.cluster.nodes:
            wait_docs(node, range(8))


if __name__ == "__main__":
    unittest.main()
