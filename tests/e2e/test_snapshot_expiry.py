"""Reads of a pinned snapshot while writers change the collections, with a one-second snapshot
lifetime: find, count and an aggregate with a window stage and a graph stage each give the state
as of the pin or the expiry error, never a mix, and an expired snapshot stays expired."""

import random
import threading
import time
import unittest

from harness import Server, skip_without_binary, wait_for
from tavri_client import Client

DOCS = 200
LINKS = 20
PIPELINE = [
    {"$match": {"k": 2}},
    {"$setWindowFields": {"sortBy": {"n": 1},
                          "output": {"s": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}}}}},
    {"$graphLookup": {"from": "links", "startWith": "$k", "connectFromField": "t", "connectToField": "f",
                      "as": "reach"}},
]


class Writers:
    """Two connections changing both collections until stopped; counts the acknowledged writes."""

    def __init__(self, server):
        self.server = server
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.writes = 0
        self.errors = []
        self.threads = [threading.Thread(target=self.run, args=(seed,)) for seed in (1, 2)]
        for t in self.threads:
            t.start()

    def run(self, seed):
        rng = random.Random(seed)
        try:
            with Client(self.server.host, self.server.port, "json") as c:
                while not self.stop.is_set():
                    n = rng.randrange(DOCS)
                    op = rng.randrange(5)
                    if op == 0:
                        c.ok({"cmd": "update", "collection": "acct", "query": {"n": n},
                              "update": {"$set": {"v": rng.randrange(1, 1000), "k": rng.randrange(4)}}})
                    elif op == 1:
                        c.ok({"cmd": "insert", "collection": "acct", "doc": {"n": DOCS + n, "k": rng.randrange(4), "v": 7}})
                    elif op == 2:
                        c.ok({"cmd": "delete", "collection": "acct", "query": {"n": n}})
                    elif op == 3:
                        c.ok({"cmd": "delete", "collection": "links", "query": {"f": rng.randrange(LINKS)}})
                    else:
                        f = rng.randrange(LINKS)
                        c.ok({"cmd": "insert", "collection": "links", "doc": {"f": f, "t": f + 1}})
                    with self.lock:
                        self.writes += 1
        except Exception as e:  # reported by the test, not lost in the thread
            self.errors.append(repr(e))

    def count(self):
        with self.lock:
            return self.writes

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(60)


@skip_without_binary
class SnapshotExpiryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SNAPSHOT_MAX_SECS": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port, "json")

    def load(self, c):
        """The starting state, the same for every round: every v is 0, links 0 -> 1 -> ... -> 20."""
        for coll in ("acct", "links"):
            c.ok({"cmd": "delete", "collection": coll, "query": {}})
        c.ok({"cmd": "insert_many", "collection": "acct",
              "docs": [{"n": i, "k": i % 4, "v": 0} for i in range(DOCS)]})
        c.ok({"cmd": "insert_many", "collection": "links", "docs": [{"f": i, "t": i + 1} for i in range(LINKS)]})

    def check_read(self, c, snap):
        """One round of the three reads; True while the snapshot answers, False once expired."""
        expired = "snapshot %d has expired or ended" % snap
        replies = [
            c.call({"cmd": "snapshot_find", "collection": "acct", "snap": snap, "query": {"k": 1}}),
            c.call({"cmd": "snapshot_count", "collection": "acct", "snap": snap, "query": {}}),
            c.call({"cmd": "snapshot_aggregate", "collection": "acct", "snap": snap, "pipeline": PIPELINE}),
        ]
        states = []
        for r in replies:
            if r.get("ok"):
                states.append(True)
            else:
                self.assertEqual(r.get("error"), expired)
                states.append(False)
        found, counted, aggregated = (r.get("data") for r in replies)
        if states[0]:
            self.assertEqual(sorted((d["n"], d["k"], d["v"]) for d in found),
                             [(n, 1, 0) for n in range(DOCS) if n % 4 == 1])
        if states[1]:
            self.assertEqual(counted, DOCS)
        if states[2]:
            # Edges 2 -> 3 ... 19 -> 20 as of the pin; every running sum of v is 0 then.
            self.assertEqual([(d["n"], d["s"], len(d["reach"])) for d in aggregated],
                             [(n, 0, LINKS - 2) for n in range(DOCS) if n % 4 == 2])
            self.assertEqual(sorted(e["f"] for e in aggregated[0]["reach"]), list(range(2, LINKS)))
        # Within one round a later read cannot succeed after an earlier one saw the expiry.
        self.assertEqual(states, sorted(states, reverse=True), replies)
        return states[-1]

    def test_reads_under_writers_give_the_pinned_state_until_expiry(self):
        reads_after_writes = 0
        with self.client() as c:
            c.ok({"cmd": "create_index", "collection": "acct", "field": "k"})
            c.ok({"cmd": "create_index", "collection": "links", "field": "f"})
            # A round needs one answered read after the writers changed things; a very busy
            # machine may let a pin expire before that, so a few rounds are allowed.
            for _ in range(5):
                self.load(c)
                snap = c.ok({"cmd": "snapshot_begin"})["snap"]
                writers = Writers(self.server)
                try:
                    start = writers.count()
                    wait_for(lambda: writers.count() >= start + 20 or writers.errors, timeout=60, what="writes")
                    deadline = time.monotonic() + 120
                    while True:
                        self.assertLess(time.monotonic(), deadline, "snapshot %d never expired" % snap)
                        if not self.check_read(c, snap):
                            break
                        reads_after_writes += 1
                    # Expired for good: it does not come back while writers go on.
                    for _ in range(3):
                        self.assertFalse(self.check_read(c, snap))
                finally:
                    writers.finish()
                self.assertEqual(writers.errors, [])
                if reads_after_writes:
                    break
            self.assertGreater(reads_after_writes, 0)
            # The server serves on: live reads and a fresh snapshot answer.
            self.assertEqual(c.ok({"cmd": "count", "collection": "acct", "query": {"n": {"$lt": 0}}}), {"count": 0})
            snap = c.ok({"cmd": "snapshot_begin"})["snap"]
            self.assertIsInstance(c.ok({"cmd": "snapshot_count", "collection": "acct", "snap": snap}), int)
            self.assertEqual(c.ok({"cmd": "snapshot_end", "snap": snap}), "snapshot closed")


if __name__ == "__main__":
    unittest.main()
