"""The SQL engine through the native sql, prepare, exec and close_stmt commands of the real
server with TAVRI_SQL=1: tables, rows and reads that survive a SIGKILL, the connection's
transaction slot, prepared statements owned by their connection, and the read-only gate."""

import signal
import unittest

from harness import Server, skip_without_binary
from http_support import http_server
from tavri_client import Client


def sql(c, text, params=None):
    req = {"cmd": "sql", "sql": text}
    if params is not None:
        req["params"] = params
    return c.call(req)


def data(reply):
    assert reply.get("ok"), reply
    return reply["data"]


ABORTED = "sql error: unsupported sql: current transaction is aborted, commands ignored until end of transaction block"
ABORTED_COMMIT = "current transaction is aborted: COMMIT rolled it back and applied none of its statements"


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
            # The failure left the transaction open and failed: its COMMIT rolls it back.
            self.assertEqual(sql(c, "COMMIT")["error"], "sql error: unsupported sql: " + ABORTED_COMMIT)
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

    def test_prepared_statements_are_capped_per_connection(self):
        with self.client() as a:
            sid = data(a.call({"cmd": "prepare", "engine": "sql", "sql": "SELECT 1"}))["stmt"]
            self.assertEqual(data(a.call({"cmd": "exec", "engine": "sql", "stmt": sid}))[0]["rows"], [[1]])
            held = 1
            while held < 1024:
                data(a.call({"cmd": "prepare", "engine": "sql", "sql": "SELECT %d" % held}))
                held += 1
            self.assertEqual(a.call({"cmd": "prepare", "engine": "sql", "sql": "SELECT 0"})["error"],
                             "sql error: unsupported sql: more than 1024 prepared statements on one connection "
                             "(close some with close_stmt)")
        with self.client() as b:
            # Ids are never reused while the engine stays open.
            self.assertGreater(data(b.call({"cmd": "prepare", "engine": "sql", "sql": "SELECT 1"}))["stmt"], sid + 1023)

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
class FailedTransactionTest(unittest.TestCase):
    """An error inside a transaction leaves it open and failed until the client rolls it back, on
    the native commands as on the PostgreSQL port; REST, which has no session, refuses a text
    that leaves a transaction open instead of committing the client's next statements one by one."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, env={"TAVRI_SQL": "1", "TAVRI_SQL_LOCK_TIMEOUT_MS": "300"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port)

    def fresh_accounts(self, c):
        data(sql(c, "DROP TABLE IF EXISTS acct"))
        data(sql(c, "CREATE TABLE acct (id INT PRIMARY KEY, bal INT)"))
        data(sql(c, "INSERT INTO acct VALUES (1, 100), (2, 100)"))

    def balances(self, c):
        return data(sql(c, "SELECT id, bal FROM acct ORDER BY id"))[0]["rows"]

    def test_a_transfer_whose_debit_times_out_on_a_lock_credits_nothing(self):
        with self.client() as holder, self.client() as c:
            self.fresh_accounts(c)
            data(sql(holder, "BEGIN"))
            data(sql(holder, "UPDATE acct SET bal = bal WHERE id = 1"))
            data(sql(c, "BEGIN"))
            data(sql(c, "UPDATE acct SET bal = bal + 10 WHERE id = 2"))
            self.assertIn("lock timeout", sql(c, "UPDATE acct SET bal = bal - 10 WHERE id = 1")["error"])
            # Every statement but the ending ones is refused and does nothing, reads included.
            for text in ("UPDATE acct SET bal = bal + 5 WHERE id = 2", "SELECT * FROM acct", "SAVEPOINT s",
                         "BEGIN", "SELECT 1 +"):
                self.assertEqual(sql(c, text)["error"], ABORTED, text)
            sid = data(c.call({"cmd": "prepare", "engine": "sql", "sql": "SELECT 1"}))["stmt"]
            self.assertEqual(c.call({"cmd": "exec", "engine": "sql", "stmt": sid})["error"], ABORTED)
            self.assertEqual(sql(c, "COMMIT")["error"], "sql error: unsupported sql: " + ABORTED_COMMIT)
            data(sql(holder, "ROLLBACK"))
            self.assertEqual(self.balances(c), [[1, 100], [2, 100]])
            self.assertEqual(sql(c, "COMMIT")["error"], "sql error: unsupported sql: COMMIT without BEGIN")

    def test_rollback_and_rollback_to_savepoint_end_the_failure(self):
        with self.client() as c:
            self.fresh_accounts(c)
            data(sql(c, "BEGIN"))
            data(sql(c, "UPDATE acct SET bal = 0 WHERE id = 1"))
            self.assertIn("duplicate key", sql(c, "INSERT INTO acct VALUES (2, 0)")["error"])
            # ROLLBACK ends it, and a statement after it in the same text runs on its own.
            self.assertEqual(data(sql(c, "ROLLBACK; UPDATE acct SET bal = 50 WHERE id = 2")),
                             [{"transaction": True}, {"affected": 1}])
            self.assertEqual(self.balances(c), [[1, 100], [2, 50]])
            # A block that the same text began fails as well; an unknown savepoint keeps it failed.
            self.assertIn("duplicate key", sql(c, "BEGIN; UPDATE acct SET bal = 1 WHERE id = 1; "
                                                  "SAVEPOINT s; INSERT INTO acct VALUES (1, 0); "
                                                  "UPDATE acct SET bal = 2 WHERE id = 2")["error"])
            self.assertEqual(sql(c, "SELECT 1")["error"], ABORTED)
            self.assertIn("no such savepoint", sql(c, "ROLLBACK TO SAVEPOINT nowhere")["error"])
            self.assertEqual(sql(c, "SELECT 1")["error"], ABORTED)
            self.assertEqual(data(sql(c, "ROLLBACK TO SAVEPOINT s")), [{"transaction": True}])
            self.assertEqual(data(sql(c, "COMMIT")), [{"transaction": True}])
            self.assertEqual(self.balances(c), [[1, 1], [2, 50]])

    def test_rest_refuses_a_text_that_leaves_a_transaction_open(self):
        import requests
        api = self.server.rest + "/api/sql"
        with self.client() as c:
            self.fresh_accounts(c)
        # The client that sends a statement per request: the BEGIN is refused, so it never takes
        # its next statements for parts of a transaction.
        r = requests.post(api, json={"sql": "BEGIN"}, timeout=20)
        self.assertEqual(r.status_code, 400, r.text)
        self.assertIn("transaction was left open", r.json()["error"])
        r = requests.post(api, json={"sql": "BEGIN; UPDATE acct SET bal = bal + 10 WHERE id = 2"}, timeout=20)
        self.assertEqual(r.status_code, 400, r.text)
        r = requests.post(api, json={"sql": "BEGIN; UPDATE acct SET bal = bal + 10 WHERE id = 2; "
                                            "INSERT INTO acct VALUES (1, 0); COMMIT"}, timeout=20)
        self.assertEqual(r.status_code, 400, r.text)
        self.assertIn("duplicate key", r.json()["error"])
        r = requests.post(api, json={"sql": "BEGIN; UPDATE acct SET bal = bal - 10 WHERE id = 1; "
                                            "UPDATE acct SET bal = bal + 10 WHERE id = 2; COMMIT"}, timeout=20)
        self.assertEqual(r.status_code, 200, r.text)
        with self.client() as c:
            self.assertEqual(self.balances(c), [[1, 90], [2, 110]])


@skip_without_binary
class SqlReadOnlyRolesTest(unittest.TestCase):
    """The read and authenticated roles may read SQL but not change anything."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_AUTH": "1"})
        cls.admin_password = cls.server.admin_password()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def login(self, user, password):
        c = Client(self.server.host, self.server.port)
        r = c.call({"cmd": "auth_simple", "username": user, "password": password})
        self.assertTrue(r.get("ok"), r)
        return c

    def test_read_only_roles(self):
        with self.login("admin", self.admin_password) as a:
            data(sql(a, "CREATE TABLE IF NOT EXISTS r (id INT PRIMARY KEY)"))
            data(sql(a, "INSERT INTO r VALUES (1)"))
            data(sql(a, "CREATE SEQUENCE rs"))
            for user, role in (("reader", "read"), ("member", "authenticated")):
                a.ok({"cmd": "create_user", "username": user, "password": "pw-" + user, "role": role})
        denied = "permission denied: role 'read' may only execute SELECT/SHOW statements"
        for user in ("reader", "member"):
            with self.login(user, "pw-" + user) as c:
                self.assertEqual(data(sql(c, "SELECT id FROM r"))[0]["rows"], [[1]], user)
                self.assertEqual(data(sql(c, "BEGIN; SELECT id FROM r; COMMIT"))[1]["rows"], [[1]], user)
                for text in ("INSERT INTO r VALUES (2)", "SELECT id FROM r FOR UPDATE", "SELECT NEXT VALUE FOR rs",
                             "DROP TABLE r"):
                    self.assertEqual(sql(c, text)["error"], denied, (user, text))
        with self.login("admin", self.admin_password) as a:
            self.assertEqual(data(sql(a, "SELECT count(*) FROM r"))[0]["rows"], [[1]])

    def test_every_role_prepares_what_it_may_run(self):
        with self.login("admin", self.admin_password) as a:
            data(sql(a, "CREATE TABLE IF NOT EXISTS pr (id INT PRIMARY KEY)"))
            for user, role in (("writer", "readWrite"), ("peeker", "read")):
                a.ok({"cmd": "create_user", "username": user, "password": "pw-" + user, "role": role})

        def prepare(c, text):
            return c.call({"cmd": "prepare", "engine": "sql", "sql": text})

        def run(c, sid, params=None):
            req = {"cmd": "exec", "engine": "sql", "stmt": sid}
            if params is not None:
                req["params"] = params
            return c.call(req)

        with self.login("writer", "pw-writer") as c:
            ins = data(prepare(c, "INSERT INTO pr VALUES ($1)"))["stmt"]
            self.assertEqual(data(run(c, ins, [5])), [{"affected": 1}])
            sel = data(prepare(c, "SELECT id FROM pr"))["stmt"]
            self.assertEqual(data(run(c, sel))[0]["rows"], [[5]])
            self.assertEqual(data(c.call({"cmd": "close_stmt", "engine": "sql", "stmt": sel})), {"closed": True})
        denied = "permission denied: role 'read' may only execute SELECT/SHOW statements"
        with self.login("peeker", "pw-peeker") as c:
            sel = data(prepare(c, "SELECT id FROM pr WHERE id = $1"))["stmt"]
            self.assertEqual(data(run(c, sel, [5]))[0]["rows"], [[5]])
            self.assertEqual(prepare(c, "DELETE FROM pr")["error"], denied)
            self.assertEqual(data(c.call({"cmd": "close_stmt", "engine": "sql", "stmt": sel})), {"closed": True})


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
