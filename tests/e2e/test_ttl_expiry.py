"""Per-document "_ttl" expiry through the real server: the clock starts at the insert, for bulk
inserts as for single ones, and a restart does not start it again."""

import time
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


@skip_without_binary
class TtlExpiryTest(unittest.TestCase):
    def count(self, c, query):
        return c.ok({"cmd": "count", "collection": "ttl", "query": query})["count"]

    def test_bulk_inserts_expire_like_single_ones(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                # A pass has run once the first document is gone.
                c.ok({"cmd": "insert", "collection": "ttl", "doc": {"k": "probe", "_ttl": 0}})
                wait_for(lambda: self.count(c, {"k": "probe"}) == 0, 30, "the first expiry pass")
                c.ok({"cmd": "insert_many", "collection": "ttl",
                      "docs": [{"k": "bulk", "_ttl": 1} for _ in range(3)] + [{"k": "keep", "_ttl": "1"}]})
                c.ok({"cmd": "insert", "collection": "ttl", "doc": {"k": "single", "_ttl": 1}})
                wait_for(lambda: self.count(c, {"k": {"$in": ["bulk", "single"]}}) == 0, 30,
                         "the bulk and single documents to expire")
                # A "_ttl" that is not a number never schedules anything.
                self.assertEqual(self.count(c, {"k": "keep"}), 1)
        finally:
            server.cleanup()

    def test_restart_keeps_each_documents_expiry_time(self):
        ttl = 8
        server = Server()
        data_dir = server.data_dir
        try:
            with Client(server.host, server.port) as c:
                inserted = time.monotonic()
                c.ok({"cmd": "insert", "collection": "ttl", "doc": {"k": "single", "_ttl": ttl}})
                c.ok({"cmd": "insert_many", "collection": "ttl", "docs": [{"k": "bulk", "_ttl": ttl}] * 2})
                c.ok({"cmd": "insert", "collection": "ttl", "doc": {"k": "late", "_ttl": 3600}})
            # Stopped after the first pass has seen the documents, well before they are due.
            wait_for(lambda: time.monotonic() - inserted > 4, 10, "four seconds")
            self.assertEqual(server.stop(), 0)
            second = Server(data_dir=data_dir)
            try:
                with Client(second.host, second.port) as c:
                    self.assertEqual(self.count(c, {}), 4)
                    # Due at insert + 8 s; a clock restarted at the restart would wait until
                    # 12 s or later.
                    wait_for(lambda: self.count(c, {"k": {"$in": ["single", "bulk"]}}) == 0,
                             inserted + 11.5 - time.monotonic(), "expiry at the time given at the insert")
                    self.assertGreaterEqual(time.monotonic() - inserted, ttl - 0.5)
                    self.assertEqual(self.count(c, {"k": "late"}), 1)
            finally:
                second.stop()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
