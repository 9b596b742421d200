"""A host that holds up every node at once (a loaded machine, a paused virtual machine): when the
nodes run again, the time they did not run is no one's silence, and the cluster keeps its leader
and its term, also when the leader runs again a little after its followers."""

import signal
import time
import unittest

from cluster_harness import Cluster, wait_until


class HostStallTest(unittest.TestCase):
    def test_a_stall_of_every_node_keeps_the_leader(self):
        cluster = Cluster(3).start().form()
        try:
            leader = cluster.leader()
            self.assertTrue(leader.call({"cmd": "insert", "collection": "c", "doc": {"n": 0}}).get("ok"))
            term = leader.metrics()["current_term"]
            # Shorter and longer than the time after which followers give up a silent leader.
            followers = [node for node in cluster.nodes if node is not leader]
            for n, stall in enumerate((0.6, 1.6, 1.6), start=1):
                with self.subTest(stall=stall):
                    # The fault itself, timed: the host holds every node up for `stall`, and the
                    # leader 0.3 s longer than its followers (it heard from them just before).
                    for node in [leader] + followers:
                        node.proc.send_signal(signal.SIGSTOP)
                    time.sleep(stall)
                    for node in followers:
                        node.proc.send_signal(signal.SIGCONT)
                    time.sleep(0.3)
                    leader.proc.send_signal(signal.SIGCONT)
                    # Over the next two seconds no node moves to a new term or names another leader.
                    until = time.monotonic() + 2.0
                    while time.monotonic() < until:
                        for node in cluster.nodes:
                            m = node.metrics()
                            self.assertEqual(m["current_term"], term, "node %d: %r" % (node.node_id, m))
                            self.assertIn(m["current_leader"], (leader.node_id, None), m)
                        time.sleep(0.05)
                    self.assertTrue(leader.call({"cmd": "insert", "collection": "c", "doc": {"n": n}}).get("ok"))
                    for node in cluster.nodes:
                        wait_until("node %d to hold write %d" % (node.node_id, n), lambda node=node: any(
                            d.get("n") == n
                            for d in node.call({"cmd": "find", "collection": "c", "query": {}}).get("data") or []))
        finally:
            for node in cluster.nodes:
                if node.alive():
                    node.proc.send_signal(signal.SIGCONT)
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
