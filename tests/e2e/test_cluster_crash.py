"""Nodes of a 3-node cluster killed with SIGKILL under load.

Whole-cluster rounds: every node killed at once, round after round; each acknowledged write is on
every node afterwards, and no write is there twice (TAVRI_CLUSTER_CRASH_ROUNDS sets the rounds).

Single kills: leaders and followers killed one at a time, each after a random number of answers,
under concurrent inserts, updates and deletes by `_id` and a register written and compare-and-set
by other clients; afterwards every node holds the same documents byte for byte, every
acknowledged insert's `_id` names the same document on every node, and the register's history is
linearizable (TAVRI_CLUSTER_KILLS sets the leader kills; about one follower is killed for every
two leaders besides)."""

import json
import os
import random
import signal
import sys
import threading
import time
import unittest

from cluster_harness import Cluster, wait_until
from linearizability import check
from test_cluster_linearizable import History, RegisterClient, register_value

ROUNDS = int(os.environ.get("TAVRI_CLUSTER_CRASH_ROUNDS", "3"))
KILLS = int(os.environ.get("TAVRI_CLUSTER_KILLS", "3"))
NOT_LEADER = "raft error: server is not the leader"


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


class DocumentClient(threading.Thread):
    """Inserts, updates and deletes documents of collection "docs" by `_id`, through whichever
    node leads. Records which document each acknowledged insert's `_id` names, and counts every
    answer in `progress` (a History) so the kills follow the work done."""

    def __init__(self, cluster, progress, wid, seed):
        super().__init__(daemon=True)
        self.cluster, self.progress, self.wid = cluster, progress, wid
        self.rng = random.Random(seed)
        self.stop = threading.Event()
        self.target = wid % len(cluster.nodes)
        self.inserted = {}  # acknowledged _id -> the document's "n"
        self.live = []      # ids this client may still update or delete
        self.n = 0

    def request(self):
        roll = self.rng.random()
        if not self.live or roll < 0.5:
            self.n += 1
            return "insert", {"cmd": "insert", "collection": "docs", "doc": {"w": self.wid, "n": self.n}}
        doc_id = self.rng.choice(self.live)
        if roll < 0.8:
            return "update", {"cmd": "update_one", "collection": "docs", "query": {"_id": doc_id},
                              "update": {"$set": {"u": self.rng.randrange(1000)}, "$inc": {"times": 1}}}
        self.live.remove(doc_id)
        return "delete", {"cmd": "delete", "collection": "docs", "query": {"_id": doc_id}}

    def run(self):
        while not self.stop.is_set():
            node = self.cluster.nodes[self.target]
            if not node.alive():
                self.target = (self.target + 1) % len(self.cluster.nodes)
                time.sleep(0.01)
                continue
            kind, req = self.request()
            try:
                with node.client() as c:
                    r = c.call(req)
            except (OSError, ConnectionError, ValueError):
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            if r.get("error") == NOT_LEADER:
                self.target = (self.target + 1) % len(self.cluster.nodes)
                if kind == "delete":
                    self.live.append(req["query"]["_id"])
                continue
            if kind == "insert" and r.get("ok"):
                self.inserted[r["data"]["id"]] = req["doc"]["n"]
                self.live.append(r["data"]["id"])
            with self.progress.cond:
                self.progress.answered += 1
                self.progress.cond.notify_all()


def documents(node, collection="docs"):
    """The text of every document of `collection` as the node serves it, in its order."""
    r = node.call({"cmd": "find", "collection": collection, "query": {}})
    if not r.get("ok"):
        return None
    return [json.dumps(d, separators=(",", ":")) for d in r["data"]]


class ReplicasStayIdenticalTest(unittest.TestCase):
    def test_single_kills_of_leaders_and_followers_leave_identical_replicas(self):
        cluster = Cluster(3).start().form()
        try:
            leader = cluster.leader()
            self.assertTrue(leader.call({"cmd": "insert", "collection": "reg", "doc": {"k": 1, "v": 0}})["ok"])
            seed = int(os.environ.get("TAVRI_CLUSTER_KILL_SEED", random.randrange(1 << 30)))
            rng = random.Random(seed)
            history = History()
            registers = [RegisterClient(cluster, history, i + 1, rng.random()) for i in range(2)]
            writers = [DocumentClient(cluster, history, i + 1, rng.random()) for i in range(3)]
            for c in registers + writers:
                c.start()
            history.wait_answers(10)
            kills = {"leader": 0, "follower": 0}
            while kills["leader"] < KILLS:
                lead = cluster.leader()
                role = "leader" if rng.random() < 0.7 else "follower"
                victim = lead if role == "leader" else rng.choice([n for n in cluster.nodes if n is not lead])
                # At a random point of the work, not of the clock.
                history.wait_answers(rng.randint(1, 40))
                victim.kill(signal.SIGKILL)
                kills[role] += 1
                # The other two go on answering meanwhile.
                history.wait_answers(rng.randint(1, 15))
                victim.start()
                cluster.leader()
            history.wait_answers(10)
            for c in registers + writers:
                c.stop.set()
            for c in registers + writers:
                c.join(120)

            # Quiet now: the replicas converge on one state, and it is the same byte for byte, the
            # markers of the applied entries included.
            def identical(collection):
                texts = [documents(n, collection) for n in cluster.nodes]
                return texts[0] is not None and all(t == texts[0] for t in texts) and texts
            for collection in ("docs", "_raft_applied"):
                try:
                    got = wait_until("every node to hold the same %s" % collection,
                                     lambda: identical(collection), 60)
                except AssertionError:
                    got = [documents(n, collection) or [] for n in cluster.nodes]
                    first = next((i for i, row in enumerate(zip(*got)) if len(set(row)) > 1), None)
                    raise AssertionError("seed %d, kills %r: the replicas' %s differ (counts %s), first at %s: %s" % (
                        seed, kills, collection, [len(t) for t in got], first,
                        [t[first] for t in got] if first is not None else ""))
                if collection == "docs":
                    texts = got
            held = {}
            for text in texts[0]:
                d = json.loads(text)
                held[d["_id"]] = d
            for w in writers:
                for doc_id, n in w.inserted.items():
                    d = held.get(doc_id)
                    if d is not None:
                        self.assertEqual((d["w"], d["n"]), (w.wid, n),
                                         "seed %d: _id %d names another document than its insert's" % (seed, doc_id))
            self.assertGreater(sum(len(w.inserted) for w in writers), 10)

            values = wait_until("every node to hold the same register value", lambda: (
                len({register_value(n) for n in cluster.nodes}) == 1 and register_value(cluster.nodes[0])), 60)
            ops = list(history.ops)
            last = max(o["end"] for o in ops)
            ops.append({"kind": "read", "a": None, "b": values, "ok": True, "start": last + 1, "end": last + 2})
            verdict = check(ops, 0)
            self.assertIsNone(verdict, "seed %d: %s" % (seed, verdict))
            print("seed %d, kills %r, %d answers" % (seed, kills, len(ops)), file=sys.stderr)
        finally:
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
