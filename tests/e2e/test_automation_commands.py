"""Native commands of the automation records through the real server: procedures, schedules,
retention policies and alerts, their replies and refusals."""

import time
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


@skip_without_binary
class AutomationCommandsTest(unittest.TestCase):
    def test_records_round_trip(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                self.assertEqual(c.ok({"cmd": "list_procedures"}), [])
                self.assertEqual(c.ok({"cmd": "create_procedure", "name": "p", "steps": [{"op": "x"}]}), "procedure created")
                self.assertEqual(c.ok({"cmd": "list_procedures"}), ["p"])
                self.assertEqual(c.ok({"cmd": "get_procedure", "name": "p"})["name"], "p")
                self.assertEqual(c.call({"cmd": "call_procedure", "name": "p"})["error"],
                                 "procedure error: step missing 'step' field")
                self.assertEqual(c.call({"cmd": "compile_tavscript", "script": "x"})["error"],
                                 "tavscript compile error: tavscript is not available in this build")
                self.assertEqual(c.call({"cmd": "get_procedure"})["error"], "missing 'name'")
                self.assertEqual(c.ok({"cmd": "create_schedule", "name": "s", "every": "5m", "procedure": "p"}),
                                 "schedule created")
                self.assertEqual(c.ok({"cmd": "disable_schedule", "name": "s"}), "schedule disabled")
                self.assertFalse(c.ok({"cmd": "get_schedule", "name": "s"})["enabled"])
                self.assertEqual(c.call({"cmd": "create_schedule", "name": "t", "procedure": "p"})["error"],
                                 "schedule error: schedule must have 'cron' or 'every' field")
                self.assertEqual(c.ok({"cmd": "set_retention", "collection": "orders", "days": 30}),
                                 "retention set: orders (30 days)")
                self.assertEqual(c.call({"cmd": "set_retention", "collection": "orders", "days": "7"})["error"],
                                 "missing 'days'")
                self.assertEqual(c.call({"cmd": "set_retention", "collection": "orders", "days": 0})["error"],
                                 "invalid query: retain_days must be > 0")
                self.assertEqual(c.ok({"cmd": "delete_retention", "collection": "orders"}), "retention deleted: orders")
                self.assertEqual(c.ok({"cmd": "create_alert", "name": "a", "collection": "orders",
                                       "condition": {"type": "aggregation_threshold", "threshold": 1}, "actions": []}),
                                 "alert created: a")
                self.assertEqual(c.ok({"cmd": "test_alert", "name": "a"}),
                                 {"alert": "a", "error": "unsupported condition type: aggregation_threshold"})
                self.assertEqual(c.call({"cmd": "delete_alert", "name": "zz"})["error"], "invalid query: alert not found: zz")
        finally:
            server.cleanup()


@skip_without_binary
class ProcedureCallsTest(unittest.TestCase):
    """Procedures run through call_procedure: binding, one transaction, nesting and conflicts."""

    def test_binding_rollback_and_nesting(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "create_procedure", "name": "add", "params": ["n", "fail"], "steps": [
                    {"step": "insert", "collection": "items", "document": {"n": "$param.n"}},
                    {"step": "if", "condition": "$param.fail", "then": [{"step": "abort", "message": "no"}]},
                    {"step": "count", "collection": "items", "as": "k"},
                    {"step": "return", "value": {"before": "$k", "twice": {"$multiply": ["$param.n", 2]}}}]})
                self.assertEqual(c.ok({"cmd": "call_procedure", "name": "add", "params": [3]}),
                                 {"before": 0, "twice": 6})
                self.assertEqual(c.ok({"cmd": "call_procedure", "name": "add", "params": {"n": 4, "fail": False}}),
                                 {"before": 1, "twice": 8})
                self.assertEqual(c.call({"cmd": "call_procedure", "name": "add", "params": [5, True]})["error"],
                                 "procedure error: no")
                self.assertEqual(c.ok({"cmd": "count", "collection": "items"}), {"count": 2})
                self.assertEqual(c.call({"cmd": "call_procedure", "name": "add", "params": "x"})["error"],
                                 "procedure error: params must be an object or array")
                self.assertEqual(c.call({"cmd": "call_procedure", "name": 7})["error"], "missing 'name'")
                # Nesting: a chain of 32 runs, the 33rd call is refused and everything rolls back.
                for i in range(1, 34):
                    steps = [{"step": "insert", "collection": "lv", "document": {"i": i}}]
                    if i < 33:
                        steps.append({"step": "call_procedure", "name": "p%d" % (i + 1)})
                    c.ok({"cmd": "create_procedure", "name": "p%d" % i, "steps": steps})
                self.assertEqual(c.call({"cmd": "call_procedure", "name": "p1"})["error"],
                                 "procedure error: procedure calls nested deeper than 32 (calling 'p33')")
                self.assertEqual(c.ok({"cmd": "count", "collection": "lv"}), {"count": 0})
                self.assertEqual(c.ok({"cmd": "call_procedure", "name": "p2"}), {"ok": True})
                self.assertEqual(c.ok({"cmd": "count", "collection": "lv"}), {"count": 32})
        finally:
            server.cleanup()

    def test_conflicting_writer_fails_the_commit(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "insert", "collection": "acct", "doc": {"k": "a", "v": 1}})
                c.ok({"cmd": "create_procedure", "name": "bump", "steps": [
                    {"step": "update", "collection": "acct", "query": {"k": "a"}, "update": {"$inc": {"v": 1}}}]})
                c.ok({"cmd": "create_procedure", "name": "outer", "steps": [
                    {"step": "find_one", "collection": "acct", "query": {"k": "a"}, "as": "d"},
                    {"step": "call_procedure", "name": "bump"},
                    {"step": "insert", "collection": "log", "document": {"v": "$d.v"}}]})
                err = c.call({"cmd": "call_procedure", "name": "outer"})["error"]
                self.assertIn("transaction conflict", err)
                self.assertEqual(c.ok({"cmd": "count", "collection": "log"}), {"count": 0})
        finally:
            server.cleanup()


@skip_without_binary
class ScheduleRunsTest(unittest.TestCase):
    def test_every_second_schedule_runs_and_records_its_outcome(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "create_procedure", "name": "tick", "steps": [
                    {"step": "insert", "collection": "ticks", "document": {"at": 1}}]})
                c.ok({"cmd": "create_procedure", "name": "bad", "steps": [{"step": "abort", "message": "down"}]})
                c.ok({"cmd": "create_schedule", "name": "s", "every": "1s", "procedure": "tick"})
                c.ok({"cmd": "create_schedule", "name": "f", "every": "1s", "procedure": "bad"})
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    s = c.ok({"cmd": "get_schedule", "name": "s"})
                    f = c.ok({"cmd": "get_schedule", "name": "f"})
                    if s["run_count"] >= 2 and f["run_count"] >= 1:
                        break
                    time.sleep(0.05)
                self.assertGreaterEqual(s["run_count"], 2)
                self.assertEqual(s["last_status"], "ok")
                self.assertRegex(s["last_run"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertGreaterEqual(c.ok({"cmd": "count", "collection": "ticks"})["count"], 2)
                self.assertEqual(f["last_status"], "error")
                self.assertEqual(f["last_error"], "procedure error: down")
                c.ok({"cmd": "disable_schedule", "name": "s"})
            self.assertIn("[scheduler] error running schedule 'f': procedure error: down", server.log())
            # Shutdown stops the scheduler and still exits cleanly.
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
