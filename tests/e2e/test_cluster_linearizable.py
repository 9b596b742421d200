"""One register (a document {"k": 1, "v": ...}) written and compare-and-set by several clients of a
3-node cluster while nodes are killed and links cut at random; the history of answers must be
linearizable. Writes and compare-and-sets go through the log; reads are served by the node that
receives them, so the only read is the final one, taken once the cluster is quiet.
TAVRI_LINEAR_ROUNDS sets the rounds of faults."""

import os
import random
import signal
import threading
import time
import unittest

from cluster_harness import Cluster, set_up_register, wait_until
from linearizability import check

ROUNDS = int(os.environ.get("TAVRI_LINEAR_ROUNDS", "4"))
CLIENTS = 4
NOT_LEADER = "raft error: server is not the leader"


class History:
    def __init__(self):
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.ops = []
        self.answered = 0
        self.recent = [0]

    def record(self, op):
        with self.cond:
            self.ops.append(op)
            if op["ok"] is not None:
                self.answered += 1
            if op["kind"] == "write" or op["ok"]:
                self.recent = (self.recent + [op["b"]])[-4:]
            self.cond.notify_all()

    def wait_answers(self, more, timeout=120):
        with self.cond:
            want = self.answered + more
            if not self.cond.wait_for(lambda: self.answered >= want, timeout):
                raise AssertionError("only %d of %d answers" % (self.answered, want))


class RegisterClient(threading.Thread):
    def __init__(self, cluster, history, cid, seed):
        super().__init__(daemon=True)
        self.cluster, self.history, self.cid = cluster, history, cid
        self.rng = random.Random(seed)
        self.stop = threading.Event()
        self.counter = 0
        self.target = cid % len(cluster.nodes)
        self.call_timeout = 60  # seconds; a call not answered by then counts as unanswered

    def next_value(self):
        self.counter += 1
        return self.cid * 1000000 + self.counter

    def run(self):
        while not self.stop.is_set():
            b = self.next_value()
            if self.rng.random() < 0.4:
                op = {"kind": "write", "a": None, "b": b}
                query = {"k": 1}
            else:
                with self.history.lock:
                    a = self.rng.choice(self.history.recent)
                op = {"kind": "cas", "a": a, "b": b}
                query = {"k": 1, "v": a}
            node = self.cluster.nodes[self.target]
            if not node.alive():
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            req = {"cmd": "update_one", "collection": "reg", "query": query, "update": {"$set": {"v": b}}}
            op["start"] = time.monotonic()
            try:
                with node.client(self.call_timeout) as c:
                    r = c.call(req)
                op["end"] = time.monotonic()
            except (OSError, ConnectionError, ValueError):
                op["end"], op["ok"] = time.monotonic(), None
                self.history.record(op)
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            if r.get("ok"):
                op["ok"] = True if op["kind"] == "write" else r["data"]["modified"] == 1
            elif r.get("error") == NOT_LEADER:
                # Refused before it was proposed: it never reached the register.
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            else:
                op["ok"] = None
                self.target = (self.target + 1) % len(self.cluster.nodes)
            self.history.record(op)


def register_value(node):
    r = node.call({"cmd": "find", "collection": "reg", "query": {"k": 1}})
    if not r.get("ok") or len(r["data"]) != 1:
        return None
    return r["data"][0]["v"]


class LinearizableRegisterTest(unittest.TestCase):
    def test_register_history_under_kills_and_partitions_is_linearizable(self):
        cluster = Cluster(3, proxied=True).start().form()
        try:
            set_up_register(cluster)
            history = History()
            seed = int(os.environ.get("TAVRI_LINEAR_SEED", random.randrange(1 << 30)))
            rng = random.Random(seed)
            clients = [RegisterClient(cluster, history, i + 1, rng.random()) for i in range(CLIENTS)]
            for c in clients:
                c.start()
            history.wait_answers(20)
            for _ in range(ROUNDS):
                victim = rng.choice(cluster.nodes)
                fault = rng.choice(["kill", "partition", "partition-leader"])
                if fault == "kill":
                    victim.kill(signal.SIGKILL)
                elif fault == "partition":
                    cluster.partition([victim], [n for n in cluster.nodes if n is not victim],
                                      mode=rng.choice(["drop", "blackhole"]))
                else:
                    lead = cluster.leader()
                    cluster.partition([lead], [n for n in cluster.nodes if n is not lead],
                                      mode=rng.choice(["drop", "blackhole"]))
                # The majority goes on answering meanwhile.
                history.wait_answers(rng.randint(5, 30))
                cluster.heal()
                if not victim.alive():
                    victim.start()
                cluster.leader()
                history.wait_answers(rng.randint(5, 20))
            for c in clients:
                c.stop.set()
            for c in clients:
                c.join(120)
            # Quiet now: every node settles on one value, which is the register's last state.
            values = wait_until("every node to hold the same register value", lambda: (
                len({register_value(n) for n in cluster.nodes}) == 1 and register_value(cluster.nodes[0])), 60)
            ops = list(history.ops)
            last = max(o["end"] for o in ops)
            ops.append({"kind": "read", "a": None, "b": values, "ok": True, "start": last + 1, "end": last + 2})
            answered = sum(1 for o in ops if o["ok"] is not None)
            self.assertGreater(answered, 20)
            verdict = check(ops, 0)
            self.assertIsNone(verdict, "seed %d: %s" % (seed, verdict))
        finally:
            cluster.stop()


def op(kind, a, b, ok, start, end):
    return {"kind": kind, "a": a, "b": b, "ok": ok, "start": start, "end": end}


class CheckerTest(unittest.TestCase):
    """The checker itself, on small histories whose verdict is known."""

    CASES = [
        ("sequential write then cas", True,
         [op("write", None, 1, True, 0, 1), op("cas", 1, 2, True, 2, 3), op("read", None, 2, True, 4, 5)]),
        ("cas succeeds on a value overwritten before it began", False,
         [op("write", None, 1, True, 0, 1), op("write", None, 3, True, 2, 3), op("cas", 1, 2, True, 4, 5)]),
        ("overlapping write may fall after the cas", True,
         [op("write", None, 1, True, 0, 1), op("write", None, 3, True, 2, 6), op("cas", 1, 2, True, 3, 5),
          op("read", None, 3, True, 7, 8)]),
        ("cas fails although the value is what it expects", False,
         [op("write", None, 1, True, 0, 1), op("cas", 1, 2, False, 2, 3)]),
        ("unanswered write explains a later cas", True,
         [op("write", None, 5, None, 0, 1), op("cas", 5, 6, True, 2, 3)]),
        ("unanswered write may never have happened", True,
         [op("write", None, 5, None, 0, 1), op("cas", 0, 6, True, 2, 3)]),
        ("unanswered write cannot take effect before it starts", False,
         [op("cas", 5, 6, True, 0, 1), op("write", None, 5, None, 2, 3)]),
        ("final read of a value never the last", False,
         [op("write", None, 1, True, 0, 1), op("write", None, 2, True, 2, 3), op("read", None, 1, True, 4, 5)]),
    ]

    def test_known_histories(self):
        for name, linear, history in self.CASES:
            with self.subTest(name):
                verdict = check(history, 0)
                self.assertEqual(verdict is None, linear, verdict)

    def test_a_long_concurrent_history_is_checked_quickly(self):
        # Four clients overlapping at every step, one answer in a hundred missing, as long as the
        # history of 200 leader kills: the search stays about as long as the history.
        rng = random.Random(7)
        state, t, ops = 0, 0.0, []
        for i in range(40000):
            b = i + 1
            if rng.random() < 0.5:
                ops.append(op("write", None, b, True, t, t + 3.5))
                state = b
            else:
                ok = rng.random() < 0.5
                a = state if ok else -1
                ops.append(op("cas", a, b, ok, t, t + 3.5))
                if ok:
                    state = b
            if rng.random() < 0.01:
                ops[-1]["ok"] = None
            t += 1.0
        began = time.monotonic()
        self.assertIsNone(check(ops, 0))
        self.assertLess(time.monotonic() - began, 60)
        # A cas that succeeds on a value overwritten long before is found out.
        k = next(i for i in range(1000, len(ops)) if ops[i]["kind"] == "cas" and ops[i]["ok"])
        ops[k] = dict(ops[k], a=ops[k - 40]["b"])
        self.assertIsNotNone(check(ops[:k + 200], 0))


if __name__ == "__main__":
    unittest.main()
