"""SIGKILL during time-series writes with sync "always" and 64 KiB checkpoints, so kills land
inside checkpoints: after every restart each acknowledged point is present exactly once and no
point is present twice. Rounds: TAVRI_TSDB_KILL_ROUNDS (20 by default)."""

import json
import os
import random
import shutil
import signal
import tempfile
import unittest

from harness import Server, at_once, crash_rounds, skip_without_binary, stop_clients_by_progress
from tavri_client import Client

ENV = {"TAVRI_TSDB": "1", "TAVRI_TSDB_SYNC": "always", "TAVRI_TSDB_CHECKPOINT_BYTES": "65536",
       "TAVRI_TSDB_BLOCK_POINTS": "256"}
BATCH = 100


def batch_lp(first_ts):
    return "\n".join("crash,s=%d v=%di %d" % (ts % 3, ts, ts) for ts in range(first_ts, first_ts + BATCH))


@skip_without_binary
class TsdbCrashTest(unittest.TestCase):
    def test_acknowledged_points_survive_sigkill_exactly_once(self):
        rounds = int(os.environ.get("TAVRI_TSDB_KILL_ROUNDS", "20"))
        rng = random.Random(int(os.environ.get("TAVRI_TSDB_KILL_SEED", "1")))
        root = tempfile.mkdtemp(prefix="tavri_tsdb_crash_")
        data = os.path.join(root, "data")
        acked = []
        next_ts = 0
        try:
            for rnd in range(rounds):
                server = Server(data_dir=data, env=ENV)
                try:
                    with Client(server.host, server.port, timeout=120) as c:
                        self.check(c, acked, rnd)
                        target = rng.randint(1, 25)
                        for _ in range(target):
                            self.assertEqual(c.ok({"cmd": "tsdb", "op": "write_lp", "lp": batch_lp(next_ts)}),
                                             {"written": BATCH})
                            acked.append(next_ts)
                            next_ts += BATCH
                        if rng.random() < 0.7:
                            # One more batch in flight when the kill lands (its points are not
                            # acknowledged: present once or not at all).
                            c.send_frame(json.dumps({"cmd": "tsdb", "op": "write_lp",
                                                     "lp": batch_lp(next_ts)}).encode())
                            next_ts += BATCH
                finally:
                    server.stop(signal.SIGKILL)
            server = Server(data_dir=data, env=ENV)
            try:
                with Client(server.host, server.port, timeout=120) as c:
                    self.check(c, acked, rounds)
            finally:
                server.stop()
            # The writes went through checkpoints (the kills could land inside them).
            with open(os.path.join(data, "tsdb", "MANIFEST")) as f:
                self.assertNotIn('"wal_seq":0}', f.read())
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def check(self, c, acked, rnd):
        got = c.ok({"cmd": "tsdb", "op": "query", "measurement": "crash", "field": "v", "agg": "count",
                    "interval": 1})
        counts = {p["ts"]: p["value"] for p in got[0]["points"]} if got else {}
        twice = [ts for ts, n in counts.items() if n != 1.0]
        self.assertEqual(twice, [], "round %d: points present more than once" % rnd)
        for first in acked:
            for ts in range(first, first + BATCH):
                if ts not in counts:
                    self.fail("round %d: acknowledged point %d lost" % (rnd, ts))
        # Values are the timestamps: nothing was mixed up between series or records.
        total = c.ok({"cmd": "tsdb", "op": "query", "measurement": "crash", "field": "v", "agg": "sum"})
        if total:
            self.assertEqual(total[0]["points"][0]["value"], float(sum(counts)))


@skip_without_binary
class TsdbClientsAtOnceAfterRestartTest(unittest.TestCase):
    """Eight clients at once after every start, each with a series of its own: each counts its
    points back (first, or every other start right after a first write) and writes batches and
    queries its series in parallel with the others until the next SIGKILL (one round in four
    SIGTERM), with checkpoints small enough that the kills land inside them. Every acknowledged
    point is there exactly once, with its value, and no point that no client wrote; each point of
    a batch in flight at the kill is there at most once (the log holds a record per point, so a
    batch cut short by the kill may be there in part)."""

    CLIENTS = 8
    BATCH = 50

    def test_parallel_writes_and_queries_across_restarts(self):
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "7"))
        rng = random.Random(seed)
        root = tempfile.mkdtemp(prefix="tavri_tsdb_crash_")
        data = os.path.join(root, "data")
        acked = [set() for _ in range(self.CLIENTS)]  # per client: the timestamps of its points
        pending = [set() for _ in range(self.CLIENTS)]  # per client: the points of its write in flight
        next_batch = [0] * self.CLIENTS

        def first_ts(k, b):
            return k * 10 ** 9 + b * self.BATCH

        def lp(k, first):
            return "\n".join("par,w=%d v=%di %d" % (k, ts, ts) for ts in range(first, first + self.BATCH))

        def count(c, k):
            got = c.ok({"cmd": "tsdb", "op": "query", "measurement": "par", "field": "v", "agg": "count",
                        "tags": {"w": str(k)}})
            return int(got[0]["points"][0]["value"]) if got and got[0]["points"] else 0

        def check(c, k, what):
            got = c.ok({"cmd": "tsdb", "op": "query", "measurement": "par", "field": "v", "agg": "count",
                        "interval": 1, "tags": {"w": str(k)}})
            counts = {p["ts"]: p["value"] for p in got[0]["points"]} if got else {}
            self.assertEqual([ts for ts, n in counts.items() if n != 1.0], [],
                             "%s: client %d's points present more than once" % (what, k))
            want = acked[k]
            self.assertEqual(want - set(counts), set(), "%s: client %d's acknowledged points lost" % (what, k))
            maybe = set(pending[k])
            self.assertEqual(set(counts) - want - maybe, set(), "%s: client %d holds points it never wrote"
                             % (what, k))
            total = c.ok({"cmd": "tsdb", "op": "query", "measurement": "par", "field": "v", "agg": "sum",
                          "tags": {"w": str(k)}})
            if counts:
                self.assertEqual(total[0]["points"][0]["value"], float(sum(counts)), "%s: client %d" % (what, k))
            acked[k] |= maybe & set(counts)  # written after all: from now on they must stay
            pending[k] -= maybe

        server = None
        try:
            for rnd in range(crash_rounds(6)):
                sig = signal.SIGTERM if rnd % 4 == 2 else signal.SIGKILL
                server = Server(data_dir=data, env=ENV)

                def work(k, ack, rnd=rnd):
                    with Client(server.host, server.port, timeout=120) as c:
                        # Every other start the clients' first requests are writes, which reach
                        # the store while it may still be opening.
                        write_first = rnd % 2 == 1
                        if not write_first:
                            check(c, k, "round %d" % rnd)
                        while True:
                            first = first_ts(k, next_batch[k])
                            next_batch[k] += 1
                            points = set(range(first, first + self.BATCH))
                            pending[k] |= points
                            self.assertEqual(c.ok({"cmd": "tsdb", "op": "write_lp", "lp": lp(k, first)}),
                                             {"written": self.BATCH})
                            acked[k] |= points
                            pending[k] -= points
                            ack()
                            if write_first:
                                check(c, k, "round %d, after the first write" % rnd)
                                write_first = False
                            self.assertEqual(count(c, k), len(acked[k]), "client %d's count" % k)

                stop_clients_by_progress(server, self.CLIENTS, work, rng, sig=sig, min_acks=40, max_acks=400)
                server.stop()
            server = Server(data_dir=data, env=ENV)

            def final(k):
                with Client(server.host, server.port, timeout=120) as c:
                    check(c, k, "after the last restart")

            at_once(self.CLIENTS, final)
            with open(os.path.join(data, "tsdb", "MANIFEST")) as f:
                self.assertNotIn('"wal_seq":0}', f.read())
        finally:
            if server:
                server.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
