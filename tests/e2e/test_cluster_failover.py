"""Raft clusters of real tavri-server processes on loopback losing nodes: a follower or the leader
killed, a leader left without a majority, two of five nodes lost."""

import signal
import unittest

from cluster_harness import Cluster
from test_cluster import insert, wait_docs


class ThreeNodeFailoverTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3).start().form()

    def tearDown(self):
        self.cluster.stop()

    def test_killed_follower_catches_up_and_killed_leader_is_replaced(self):
        leader = self.cluster.leader()
        for n in range(10):
            self.assertTrue(insert(leader, n)["ok"])
        follower = next(n for n in self.cluster.nodes if n is not leader)
        follower.kill(signal.SIGKILL)
        # Two of three still form a majority.
        for n in range(10, 20):
            self.assertTrue(insert(leader, n)["ok"])
        follower.start()
        wait_docs(follower, range(20), once=False)

        leader.kill(signal.SIGKILL)
        survivors = [n for n in self.cluster.nodes if n.alive()]
        new_leader = self.cluster.leader(among=survivors, timeout=30)
        self.assertNotEqual(new_leader.node_id, leader.node_id)
        for n in range(20, 25):
            self.assertTrue(insert(new_leader, n)["ok"])
        leader.start()
        for node in self.cluster.nodes:
            wait_docs(node, range(25), once=False)

    def test_a_leader_without_a_majority_refuses_writes(self):
        leader = self.cluster.leader()
        for node in self.cluster.nodes:
            if node is not leader:
                node.kill(signal.SIGKILL)
        r = insert(leader, 1)
        self.assertFalse(r["ok"])
        self.assertTrue(r["error"].startswith("raft error: "), r)


class FiveNodeClusterTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(5).start().form()

    def tearDown(self):
        self.cluster.stop()

    def test_two_nodes_lost_and_the_rest_goes_on(self):
        leader = self.cluster.leader()
        for n in range(10):
            self.assertTrue(insert(leader, n)["ok"])
        follower = next(n for n in self.cluster.nodes if n is not leader)
        follower.kill(signal.SIGKILL)
        leader.kill(signal.SIGKILL)
        survivors = self.cluster.alive()
        new_leader = self.cluster.leader(among=survivors, timeout=30)
        for n in range(10, 15):
            self.assertTrue(insert(new_leader, n)["ok"])
        for node in survivors:
            wait_docs(node, range(15))
        follower.start()
        leader.start()
        for node in self.cluster.nodes:
            wait_docs(node, range(15), once=False)


if __name__ == "__main__":
    unittest.main()
