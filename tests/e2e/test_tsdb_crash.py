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

from harness import Server, skip_without_binary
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


if __name__ == "__main__":
    unittest.main()
