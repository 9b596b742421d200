"""The rec command against a real server: exact scores against a reference computed here from the
raw baskets, the log's bytes, refusals, and SIGKILL rounds with small checkpoints after which every
acknowledged basket is back (re-sent, it is not counted again) and the scores still equal the
reference. Rounds: TAVRI_CRASH_ROUNDS (20 by default)."""

import json
import math
import os
import random
import shutil
import signal
import tempfile
import threading
import unittest

from harness import Server, crash_rounds, skip_without_binary
from tavri_client import Client

ENV = {"TAVRI_REC": "1", "TAVRI_REC_CHECKPOINT_BYTES": "4096"}
TS = 1000  # every basket in one bucket, so that the reference needs no decay
ITEMS = ["i%d" % n for n in range(12)]


def xlogx(x):
    return x * math.log(x) if x > 0 else 0.0


def llr(k11, na, nb, n):
    k12, k21, k22 = max(na - k11, 0), max(nb - k11, 0), max(n - na - nb + k11, 0)
    total = k11 + k12 + k21 + k22
    row = xlogx(total) - xlogx(k11 + k12) - xlogx(k21 + k22)
    col = xlogx(total) - xlogx(k11 + k21) - xlogx(k12 + k22)
    cell = xlogx(total) - xlogx(k11) - xlogx(k12) - xlogx(k21) - xlogx(k22)
    return max(2 * (row + col - cell), 0.0)


def reference(baskets, anchor, scoring):
    """{item: score} for `anchor` over a list of item sets, half-life 0, support 1."""
    n = len(baskets)
    na = sum(1 for b in baskets if anchor in b)
    out = {}
    for item in ITEMS:
        if item == anchor:
            continue
        k11 = sum(1 for b in baskets if anchor in b and item in b)
        nb = sum(1 for b in baskets if item in b)
        if k11 < 1:
            continue
        s = {"count": k11, "llr": llr(k11, na, nb, n), "cosine": k11 / math.sqrt(na * nb),
             "jaccard": k11 / (na + nb - k11), "lift": k11 * n / (na * nb)}[scoring]
        if s > 0:
            out[item] = s
    return out


def random_basket(rng):
    return sorted({ITEMS[min(rng.randrange(12), rng.randrange(12))] for _ in range(rng.randint(1, 5))})


class Checks:
    def assert_scores(self, c, baskets):
        for anchor in ("i0", "i3"):
            for scoring in ("llr", "cosine", "jaccard", "lift", "count"):
                got = c.ok({"cmd": "rec", "op": "related", "model": "m", "item": anchor, "ts": TS,
                            "scoring": scoring, "half_life": 0, "limit": 100})["recommendations"]
                want = reference(baskets, anchor, scoring)
                self.assertEqual(sorted(r["item"] for r in got), sorted(want), (anchor, scoring))
                for r in got:
                    self.assertAlmostEqual(r["score"], want[r["item"]], delta=1e-9 * max(1, want[r["item"]]))
                scores = [r["score"] for r in got]
                self.assertEqual(scores, sorted(scores, reverse=True))


@skip_without_binary
class RecTest(unittest.TestCase, Checks):
    def setUp(self):
        self.server = Server(env=ENV)

    def tearDown(self):
        self.server.cleanup()

    def test_scores_files_and_refusals(self):
        rng = random.Random(3)
        baskets = []
        with Client(self.server.host, self.server.port) as c:
            first = {"cmd": "rec", "op": "track", "model": "m", "basket_id": 0, "items": ["i1", "i0", "i1"], "ts": TS}
            self.assertEqual(c.ok(first), {"counted": True})
            baskets.append({"i0", "i1"})
            wal = os.path.join(self.server.data_dir, "rec", "wal.0.log")
            with open(wal, "rb") as f:
                self.assertEqual(f.read(), b'{"model":"m","basket_id":0,"items":["i1","i0","i1"],"ts_secs":1000}\n')
            for bid in range(1, 300):
                items = random_basket(rng)
                self.assertEqual(c.ok({"cmd": "rec", "op": "track", "model": "m", "basket_id": bid,
                                       "items": items, "ts": TS}), {"counted": True})
                baskets.append(set(items))
            self.assert_scores(c, baskets)
            stats = c.ok({"cmd": "rec", "op": "stats"})
            self.assertEqual(stats["models"]["m"]["baskets"], 300)
            self.assertGreater(stats["generation"], 0)  # 4 KiB checkpoints ran
            self.assertEqual(c.call({"cmd": "rec"})["error"],
                             "missing 'op' (track, related, for_basket, stats, checkpoint)")
            self.assertEqual(c.call({"cmd": "find", "engine": "rec", "op": "stats"})["error"],
                             "unknown rec command: find")
            self.assertEqual(c.call({"cmd": "rec", "op": "related", "model": "m", "item": "i0", "limit": 0})["error"],
                             "limit must be at least 1")
        self.server.stop()
        self.server = Server(data_dir=self.server.data_dir, env=ENV)
        with Client(self.server.host, self.server.port) as c:
            self.assert_scores(c, baskets)

    def test_disabled_without_the_switch(self):
        other = Server(env={})
        try:
            with Client(other.host, other.port) as c:
                self.assertEqual(c.call({"cmd": "rec", "op": "stats"})["error"],
                                 "recommendation engine is not enabled (set TAVRI_REC=1)")
        finally:
            other.cleanup()


@skip_without_binary
class RecCrashTest(unittest.TestCase, Checks):
    def test_acknowledged_baskets_survive_sigkill(self):
        rng = random.Random(int(os.environ.get("TAVRI_REC_KILL_SEED", "1")))
        root = tempfile.mkdtemp(prefix="tavri_rec_crash_")
        data = os.path.join(root, "data")
        acked = {}  # basket id -> items
        in_flight = None
        next_id = 0
        try:
            for rnd in range(crash_rounds(20)):
                server = Server(data_dir=data, env=ENV)
                try:
                    with Client(server.host, server.port, timeout=120) as c:
                        if in_flight is not None:
                            # Counted before the kill or not: after this it is counted once.
                            bid, items = in_flight
                            c.ok({"cmd": "rec", "op": "track", "model": "m", "basket_id": bid, "items": items,
                                  "ts": TS})
                            acked[bid] = items
                            in_flight = None
                        for bid, items in acked.items():
                            self.assertEqual(c.ok({"cmd": "rec", "op": "track", "model": "m", "basket_id": bid,
                                                   "items": items, "ts": TS}), {"counted": False}, (rnd, bid))
                        self.assert_scores(c, [set(v) for v in acked.values()])
                        for _ in range(rng.randint(1, 40)):
                            items = random_basket(rng)
                            self.assertEqual(c.ok({"cmd": "rec", "op": "track", "model": "m", "basket_id": next_id,
                                                   "items": items, "ts": TS}), {"counted": True})
                            acked[next_id] = items
                            next_id += 1
                        if rng.random() < 0.7:
                            in_flight = (next_id, random_basket(rng))
                            next_id += 1
                            c.send_frame(json.dumps({"cmd": "rec", "op": "track", "model": "m",
                                                     "basket_id": in_flight[0], "items": in_flight[1],
                                                     "ts": TS}).encode())
                finally:
                    server.stop(signal.SIGKILL)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_eight_tracking_connections_survive_sigkill(self):
        """Eight connections track at once; the kill lands after a random number of acknowledgements
        counted over all of them. Every acknowledged basket is back, and so is every one in flight
        once it is sent again."""
        rng = random.Random(int(os.environ.get("TAVRI_REC_KILL_SEED", "2")))
        root = tempfile.mkdtemp(prefix="tavri_rec_crash8_")
        data = os.path.join(root, "data")
        acked = {}
        in_flight = {}  # connection -> (basket id, items) sent but not acknowledged
        next_ids = [w * 10_000_000 for w in range(8)]
        lock = threading.Condition()
        try:
            for rnd in range(crash_rounds(20)):
                server = Server(data_dir=data, env=ENV)
                try:
                    with Client(server.host, server.port, timeout=120) as c:
                        for bid, items in list(in_flight.values()):
                            c.ok({"cmd": "rec", "op": "track", "model": "m", "basket_id": bid, "items": items,
                                  "ts": TS})
                            acked[bid] = items
                        in_flight.clear()
                        for bid, items in acked.items():
                            self.assertEqual(c.ok({"cmd": "rec", "op": "track", "model": "m", "basket_id": bid,
                                                   "items": items, "ts": TS}), {"counted": False}, (rnd, bid))
                        self.assert_scores(c, [set(v) for v in acked.values()])
                    target = rng.randint(8, 120)
                    state = {"acks": 0, "errors": []}
                    seeds = [rng.random() for _ in range(8)]

                    def track(w):
                        wrng = random.Random(seeds[w])
                        try:
                            with Client(server.host, server.port, timeout=120) as tc:
                                while True:
                                    bid, items = next_ids[w], random_basket(wrng)
                                    next_ids[w] += 1
                                    with lock:
                                        in_flight[w] = (bid, items)
                                    r = tc.call({"cmd": "rec", "op": "track", "model": "m", "basket_id": bid,
                                                 "items": items, "ts": TS})
                                    with lock:
                                        if r != {"ok": True, "data": {"counted": True}}:
                                            state["errors"].append(r)
                                            lock.notify_all()
                                            return
                                        del in_flight[w]
                                        acked[bid] = items
                                        state["acks"] += 1
                                        lock.notify_all()
                        except (OSError, ConnectionError, AssertionError, ValueError):
                            return  # the server went away

                    threads = [threading.Thread(target=track, args=(w,), daemon=True) for w in range(8)]
                    for t in threads:
                        t.start()
                    with lock:
                        while state["acks"] < target and not state["errors"]:
                            if not server.alive():
                                break
                            lock.wait(0.05)
                    self.assertEqual(state["errors"], [], rnd)
                    server.proc.send_signal(signal.SIGKILL)
                    server.proc.wait(60)
                    for t in threads:
                        t.join(120)
                finally:
                    server.stop(signal.SIGKILL)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
