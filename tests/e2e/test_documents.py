"""Document commands in all three encodings, restart durability and the shutdown lines."""

import signal
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client

FORMATS = ("json", "msgpack", "tavwire")


@skip_without_binary
class DocumentsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.server.cleanup()

    def client(self, fmt="json"):
        return Client(self.server.host, self.server.port, fmt)

    def test_crud_in_each_encoding(self):
        for fmt in FORMATS:
            coll = "people_" + fmt
            with self.client(fmt) as c, self.subTest(fmt=fmt):
                self.assertEqual(c.ok({"cmd": "ping"}), "pong")
                ins = c.ok({"cmd": "insert", "collection": coll, "doc": {"name": "ann", "age": 31}})
                self.assertEqual(list(ins.keys()), ["id"])
                ids = c.ok({"cmd": "insert_many", "collection": coll,
                            "docs": [{"name": "bob", "age": 40}, {"name": "cy", "age": 22}]})
                self.assertEqual(len(ids), 2)
                found = c.ok({"cmd": "find", "collection": coll, "query": {"age": {"$gt": 25}},
                              "sort": {"age": 1}})
                self.assertEqual([d["name"] for d in found], ["ann", "bob"])
                self.assertEqual(c.ok({"cmd": "count", "collection": coll}), {"count": 3})
                one = c.ok({"cmd": "find_one", "collection": coll, "query": {"name": "cy"}})
                self.assertEqual(one["age"], 22)
                self.assertEqual(c.ok({"cmd": "update", "collection": coll, "query": {"name": "cy"},
                                       "update": {"$set": {"age": 23}}}), {"modified": 1})
                up = c.ok({"cmd": "update_one", "collection": coll, "query": {"name": "dee"},
                           "update": {"$set": {"age": 50}}, "upsert": True})
                self.assertEqual(list(up.keys()), ["modified", "upserted_id"])
                self.assertEqual(c.ok({"cmd": "delete", "collection": coll, "query": {"name": "bob"}}),
                                 {"deleted": 1})
                names = sorted(d["name"] for d in c.ok({"cmd": "find", "collection": coll}))
                self.assertEqual(names, ["ann", "cy", "dee"])
                self.assertIsNone(c.ok({"cmd": "find_one", "collection": coll, "query": {"name": "zed"}}))

    def test_same_documents_in_every_encoding(self):
        with self.client() as c:
            c.ok({"cmd": "insert_many", "collection": "same",
                  "docs": [{"i": i, "s": "x" * i, "f": i / 4} for i in range(20)]})
        results = []
        for fmt in FORMATS:
            with self.client(fmt) as c:
                results.append(c.ok({"cmd": "find", "collection": "same", "sort": {"i": 1}, "limit": 10}))
        self.assertEqual(len(results[0]), 10)
        for r in results[1:]:
            self.assertEqual([d["i"] for d in r], [d["i"] for d in results[0]])
            self.assertEqual([d["f"] for d in r], [d["f"] for d in results[0]])

    def test_transaction_and_errors(self):
        with self.client() as c:
            tx = c.ok({"cmd": "begin_tx"})
            self.assertIn("tx_id", tx)
            self.assertEqual(c.call({"cmd": "begin_tx"})["error"], "transaction already active")
            c.ok({"cmd": "insert", "collection": "t", "doc": {"a": 1}})
            self.assertEqual(c.ok({"cmd": "delete_one", "collection": "t", "query": {"a": 1}}), "buffered")
            self.assertEqual(c.call({"cmd": "delete", "collection": "t", "query": {}, "limit": 2})["error"],
                             "'limit' is not supported for a delete inside a transaction")
            self.assertEqual(c.ok({"cmd": "rollback_tx"}), "rolled back")
            self.assertEqual(c.call({"cmd": "commit_tx"})["error"], "no active transaction")
            c.ok({"cmd": "begin_tx"})
            c.ok({"cmd": "insert", "collection": "t", "doc": {"a": 2}})
            self.assertEqual(c.ok({"cmd": "commit_tx"}), "committed")
            self.assertEqual(c.ok({"cmd": "count", "collection": "t"}), {"count": 1})
            for req, msg in [
                ({"cmd": "insert", "collection": "t", "doc": None}, "missing 'doc'"),
                ({"cmd": "insert", "doc": {}}, "missing 'collection'"),
                ({"cmd": "insert_many", "collection": "t", "docs": {}}, "missing or invalid 'docs' array"),
                ({"cmd": "update", "collection": "t", "query": {}}, "missing 'update'"),
                ({"cmd": "delete", "collection": "t", "query": {}, "limit": -1},
                 "'limit' must be a non-negative integer"),
                ({"cmd": "find", "collection": "t", "sort": {"a": 2}},
                 "invalid query: sort direction must be 1 (asc) or -1 (desc)"),
                ({"cmd": "find_for_update", "collection": "t"}, "find_for_update requires an active transaction"),
                ({"cmd": "Find"}, "unknown command: Find"),
                ({"cmd": 5}, "missing or invalid 'cmd' field"),
                ([1, 2], "missing or invalid 'cmd' field"),
                ({"cmd": "find", "collection": "t", "db": "../etc"}, "database not found: ../etc"),
                ({"cmd": "explain", "inner": "x"}, "explain 'inner' requires a 'cmd'"),
            ]:
                r = c.call(req)
                self.assertFalse(r["ok"], req)
                self.assertEqual(r["error"], msg)

    def test_databases(self):
        with self.client() as c:
            self.assertEqual(c.ok({"cmd": "create_database", "name": "shop"}), "database 'shop' created")
            self.assertEqual(c.call({"cmd": "create_database", "name": "shop"})["error"],
                             "database already exists: shop")
            self.assertIn("shop", c.ok({"cmd": "list_databases"}))
            self.assertEqual(c.ok({"cmd": "use_db", "name": "shop"}), "switched to database 'shop'")
            c.ok({"cmd": "insert", "collection": "items", "doc": {"sku": 1}})
            self.assertEqual(c.ok({"cmd": "count", "collection": "items", "db": "tavri"}), {"count": 0})
            c.ok({"cmd": "begin_tx"})
            c.ok({"cmd": "insert", "collection": "items", "doc": {"sku": 2}})
            self.assertEqual(c.call({"cmd": "count", "collection": "items", "db": "tavri"})["error"],
                             "active transaction is bound to database 'shop'; commit or roll it back before using 'tavri'")
            c.ok({"cmd": "commit_tx"})
            self.assertEqual(c.call({"cmd": "drop_database", "name": "tavri"})["error"], "cannot drop default database")
            self.assertEqual(c.call({"cmd": "use_db", "name": "nope"})["error"], "database not found: nope")

    def test_restart_keeps_data_and_sigterm_lines(self):
        with self.client() as c:
            c.ok({"cmd": "insert", "collection": "keep", "doc": {"k": "v"}})
            c.ok({"cmd": "create_index", "collection": "keep", "field": "k"})
        code = self.server.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        log = self.server.log()
        self.assertIn("tavri-server: shutdown signal received, flushing...\n", log)
        self.assertRegex(log, r"tavri-server: flush complete in [0-9.]+(s|ms|µs|ns), exiting cleanly\n")
        # The listener is shut down before the flush; the accept loop must go quiet, not spin on errors.
        self.assertNotIn("accept error", log)
        again = Server(data_dir=self.server.data_dir)
        try:
            with Client(again.host, again.port) as c:
                docs = c.ok({"cmd": "find", "collection": "keep", "query": {"k": "v"}})
                self.assertEqual(len(docs), 1)
        finally:
            self.assertEqual(again.stop(signal.SIGINT), 0)


if __name__ == "__main__":
    unittest.main()
