"""SIGKILL during called and scheduled procedures: after each restart every call's writes are
there in full or not at all, and every acknowledged call is there."""

import os
import random
import shutil
import signal
import tempfile
import unittest

from harness import Server, crash_rounds, skip_without_binary, stop_by_progress
from tavri_client import Client

WRITES = 4


@skip_without_binary
class ProcedureCrashTest(unittest.TestCase):
    def test_kills_leave_each_call_whole_or_absent(self):
        root = tempfile.mkdtemp(prefix="tavri_proc_crash_")
        data = os.path.join(root, "data")
        rng = random.Random(os.environ.get("TAVRI_CRASH_SEED"))
        servers = []
        try:
            s = Server(data_dir=data)
            servers.append(s)
            with Client(s.host, s.port, "json") as c:
                steps = [{"step": "insert", "collection": "w", "document": {"call": "$param.call", "i": i}}
                         for i in range(WRITES)]
                c.ok({"cmd": "create_procedure", "name": "batch", "params": ["call"], "steps": steps})
                c.ok({"cmd": "create_procedure", "name": "tick", "steps": [
                    {"step": "insert", "collection": "t", "document": {"a": 1}},
                    {"step": "insert", "collection": "t", "document": {"a": 2}}]})
                c.ok({"cmd": "create_schedule", "name": "every", "every": "1s", "procedure": "tick"})
            s.stop()
            servers.remove(s)
            acked = set()
            next_call = [0]
            for _ in range(crash_rounds()):
                s = Server(data_dir=data)
                servers.append(s)
                c = Client(s.host, s.port, "json")

                def step():
                    n = next_call[0]
                    next_call[0] += 1
                    c.ok({"cmd": "call_procedure", "name": "batch", "params": [n]})
                    acked.add(n)

                try:
                    stop_by_progress(s, step, rng, min_acks=1, max_acks=40, max_extra_delay=0.02)
                finally:
                    c.close()
                servers.remove(s)
            s = Server(data_dir=data)
            servers.append(s)
            with Client(s.host, s.port, "json") as c:
                docs = c.ok({"cmd": "find", "collection": "w", "filter": {}})
                per_call = {}
                for d in docs:
                    per_call[d["call"]] = per_call.get(d["call"], 0) + 1
                for call, n in per_call.items():
                    self.assertEqual(n, WRITES, "call %d left %d of %d writes" % (call, n, WRITES))
                for call in acked:
                    self.assertIn(call, per_call)
                ticks = c.ok({"cmd": "find", "collection": "t", "filter": {}})
                self.assertEqual(sum(1 for d in ticks if d["a"] == 1), sum(1 for d in ticks if d["a"] == 2))
        finally:
            for s in servers:
                s.stop(signal.SIGKILL)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
