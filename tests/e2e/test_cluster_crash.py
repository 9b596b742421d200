"""Every node of a 3-node cluster killed with SIGKILL under load, round after round: each
acknowledged write is on every node afterwards, and no write is there twice. TAVRI_CLUSTER_CRASH_ROUNDS sets the rounds."""

import os
import random
import signal
import threading
import unittest

from cluster_harness import Cluster, wait_until

ROUNDS = int(os.environ.get("TAVRI_CLUSTER_CRASH_ROUNDS", "3"))


class Writer(threading.Thread):
    """Inserts n = 0, 1, 2, ... through whichever node leads; records the acknowledged ones."""

    def __init__(self, cluster, start_n):
        super().__init__(daemon=True)
        self.cluster = cluster
        self.n = start_n
        self.acked = []
        self.stop = threading.Event()
        self.cond = threading.Condition()

    def run(self):
        while not self.stop.is_set():
            for node in self.cluster.nodes:
                if self.stop.is_set():
                    return
                try:
                    with node.client() as c:
                        while not self.stop.is_set():
                            r = c.call({"cmd": "insert", "collection": "c", "doc": {"n": self.n}})
                            if not r.get("ok"):
                                break
                            with self.cond:
                                self.acked.append(self.n)
                                self.cond.notify_all()
                            self.n += 1
                except (OSError, ConnectionError, ValueError):
                    pass
                # An unanswered write may still commit: its number is not used again.
                self.n += 1

    def wait_acks(self, count, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.acked) >= count, timeout):
                raise AssertionError("only %d writes acknowledged" % len(self.acked))


class ClusterCrashTest(unittest.TestCase):
    def test_rounds_of_killing_every_node_keep_every_acknowledged_write(self):
        cluster = Cluster(3).start().form()
        try:
            acked = []
            next_n = 0
            rng = random.Random()
            for _ in range(ROUNDS):
                cluster.leader()
                writer = Writer(cluster, next_n)
                writer.start()
                writer.wait_acks(rng.randint(1, 30))
                for node in cluster.nodes:
                    node.kill(signal.SIGKILL)
                writer.stop.set()
                writer.join(60)
                acked += writer.acked
                next_n = writer.n + 1
                for node in cluster.nodes:
                    node.start()
            cluster.leader()
            want = set(acked)
            for node in cluster.nodes:
                def holds():
                    r = node.call({"cmd": "find", "collection": "c", "query": {}})
                    if not r.get("ok"):
                        return None
                    ns = [d["n"] for d in r["data"]]
                    return want <= set(ns) and ns
                try:
                    ns = wait_until("node %d to hold every acknowledged write" % node.node_id, holds, 60)
                except AssertionError:
                    r = node.call({"cmd": "find", "collection": "c", "query": {}})
                    have = set(d["n"] for d in r.get("data") or [])
                    raise AssertionError("node %d lacks %s; metrics %s" % (
                        node.node_id, sorted(want - have)[:20], [n.metrics() for n in cluster.nodes]))
                twice = sorted(n for n in set(ns) if ns.count(n) > 1)
                self.assertEqual(twice, [], "node %d applied writes twice" % node.node_id)
        finally:
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
