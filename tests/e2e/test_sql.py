"""The SQL engine through the native sql, prepare, exec and close_stmt commands of the real
server with TAVRI_SQL=1: tables, rows and reads that survive a SIGKILL, the connection's
transaction slot, prepared statements owned by their connection, and the read-only gate."""

import os
import signal
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


def sql(c, text, params=None):
    req = {"cmd": "sql", "sql": text}
    if params is not None:
        req["params"] = params
    return c.call(req)


def data(reply):
    assert reply.get("ok"), reply
    return reply["data"]


@skip_without_binary
class SqlCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port)

    def restart_after_kill(self):
        data_dir = self.server.data_dir
        self.server.stop(signal.SIGKILL)
        self.server = Server(data_dir=data_dir, env={"TAVRI_SQL": "1"})
        type(self).server = self.server

    def test_main_road_survives_sigkill(self):
        with self.client() as c:
            self.assertEqual(data(sql(c, "CREATE TABLE people (id INT PRIMARY KEY, name TEXT, age INT)")),
                             [{"ddl": True}])
            r = sql(c, "INSERT INTO people VALUES (1, 'ann', 31), (2, 'bob', NULL)")
            if "INSERT" in r.get("error", "") and "unsupported sql: statement" in r.get("error", ""):
                self.skipTest("INSERT translation is not part of this build")
            self.assertEqual(data(r), [{"affected": 2}])
            self.assertEqual(data(sql(c, "INSERT INTO people (id, name) VALUES ($1, $2)", [3, "cy"])),
                             [{"affected": 1}])
            r = sql(c, "INSERT INTO people VALUES (1, 'again', 0)")
            self.assertEqual(r["error"], "sql error: duplicate key: PRIMARY KEY value Int(1) already exists in people")
        self.restart_after_kill()
        with self.client() as c:
            got = data(sql(c, "SELECT name, age FROM people WHERE id >= $1 ORDER BY id DESC", [2]))
            self.assertEqual(got, [{"columns": ["name", "age"], "types": ["TEXT", "INT"],
                                    "rows": [["cy", None], ["bob", None]]}])
            self.assertEqual(sql(c, "SELECT * FROM nowhere")["error"], "sql error: no such table: nowhere")

    def test_transaction_slot_of_the_connection(self):
        with self.client() as c:
            self.assertEqual(data(sql(c, "BEGIN")), [{"transaction": True}])
            self.assertEqual(sql(c, "BEGIN")["error"], "sql error: unsupported sql: nested transaction")
            # The failure ended the transaction: the next statement runs outside any.
            self.assertEqual(sql(c, "COMMIT")["error"], "sql error: unsupported sql: COMMIT without BEGIN")
            self.assertEqual(data(sql(c, "BEGIN; COMMIT")), [{"transaction": True}, {"transaction": True}])
            self.assertEqual(data(sql(c, "BEGIN")), [{"transaction": True}])
        # Closing the connection rolled its transaction back; a new connection starts clean.
        with self.client() as c:
            self.assertEqual(sql(c, "ROLLBACK")["error"], "sql error: unsupported sql: ROLLBACK without BEGIN")

    def test_prepared_statements_belong_to_their_connection(self):
        with self.client() as a, self.client() as b:
            stmt = data(a.call({"cmd": "prepare", "engine": "sql", "sql": "CREATE TABLE IF NOT EXISTS p (x INT)"}))
            self.assertEqual(list(stmt), ["stmt"])
            sid = stmt["stmt"]
            self.assertEqual(data(a.call({"cmd": "exec", "engine": "sql", "stmt": sid})), [{"ddl": True}])
            self.assertEqual(b.call({"cmd": "exec", "engine": "sql", "stmt": sid})["error"],
                             "sql error: unsupported sql: no prepared statement %d" % sid)
            self.assertEqual(data(b.call({"cmd": "close_stmt", "engine": "sql", "stmt": sid})), {"closed": False})
            self.assertEqual(data(a.call({"cmd": "close_stmt", "engine": "sql", "stmt": sid})), {"closed": True})
            self.assertEqual(data(a.call({"cmd": "close_stmt", "engine": "sql", "stmt": sid})), {"closed": False})
            for bad in (3.0, -1, "3", 18446744073709551616):
                self.assertEqual(a.call({"cmd": "exec", "engine": "sql", "stmt": bad})["error"],
                                 "missing 'stmt' field", bad)
            self.assertEqual(data(a.call({"cmd": "close_stmt", "engine": "sql", "stmt": 18446744073709551615})),
                             {"closed": False})

    def test_request_shapes(self):
        with self.client() as c:
            self.assertEqual(c.call({"cmd": "sql"})["error"], "missing 'sql' field")
            self.assertEqual(c.call({"cmd": "find", "engine": "sql"})["error"],
                             "SQL engine requests must use cmd \"sql\"")
            self.assertEqual(c.call({"cmd": "exec", "stmt": 1})["error"], "unknown command: exec")
            self.assertEqual(sql(c, "BEGIN", {"a": 1})["error"], "'params' must be an array")
            for engine in (None, "sql", "doc"):
                req = {"cmd": "sql", "sql": "CREATE TABLE IF NOT EXISTS shapes (x INT)"}
                if engine:
                    req["engine"] = engine
                self.assertEqual(data(c.call(req)), [{"ddl": True}], engine)
            self.assertTrue(sql(c, "SELEC 1")["error"].startswith("sql error: sql parse error: "))


@skip_without_binary
class SqlDisabledTest(unittest.TestCase):
    def test_engine_off_by_default(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                self.assertEqual(sql(c, "SELECT 1")["error"], "SQL engine is not enabled (set TAVRI_SQL=1)")
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
