"""Native commands of the automation records through the real server: procedures, schedules,
retention policies and alerts, their replies and refusals."""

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
                                 "procedure error: procedure runner is not available in this build")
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


if __name__ == "__main__":
    unittest.main()
