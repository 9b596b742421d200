"""Compiled procedures through the real server: CREATE PROCEDURE ... LANGUAGE ZEFRA over the
native sql command (load refusals, a body broken over lines, the refusal inside BEGIN), CALL
answering rows with the printed lines as notices, the db object's statements, the stored module
surviving a SIGKILL, psql showing the printed lines as NOTICE, and the extension methods
(db.rec_*, db.vector_search) reaching the database's recommendation and document engines."""

import os
import shutil
import signal
import subprocess
import unittest

from harness import Server, ready_port, skip_without_binary
from tavri_client import Client
from zefra_asm import Function, Module, program

ENV = {"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto", "TAVRI_AUTH": "1"}


def add_proc():
    """run(db, v): print("adding"); return db.execute("INSERT INTO t VALUES ($1)", [v])"""
    m = Module()
    run = Function("run", 2)
    run.code.line(1).op("OpGetBuiltin", 0).op("OpConstant", m.str_const("adding")).op("OpCall", 1).op("OpPop")
    run.code.line(2).op("OpGetLocal", 0).op("OpConstant", m.str_const("INSERT INTO t VALUES ($1)"))
    run.code.op("OpGetLocal", 1).op("OpList", 1).op("OpMethodCall", m.str_const("execute"), 2).op("OpReturnValue")
    return program(run, m)


def listing_proc():
    """run(db): return db.query("SELECT x FROM t ORDER BY x")"""
    m = Module()
    run = Function("run", 1)
    run.code.line(1).op("OpGetLocal", 0).op("OpConstant", m.str_const("SELECT x FROM t ORDER BY x"))
    run.code.op("OpMethodCall", m.str_const("query"), 1).op("OpReturnValue")
    return program(run, m)


def savepoint_proc():
    """run(db): db.savepoint("s")"""
    m = Module()
    run = Function("run", 1)
    run.code.line(7).op("OpGetLocal", 0).op("OpConstant", m.str_const("s"))
    run.code.op("OpMethodCall", m.str_const("savepoint"), 1).op("OpReturnValue")
    return program(run, m)


def recursive_proc():
    """run(db): db.execute("INSERT INTO hits VALUES (1)"); return db.call("self")"""
    m = Module()
    run = Function("run", 1)
    run.code.line(1).op("OpGetLocal", 0).op("OpConstant", m.str_const("INSERT INTO hits VALUES (1)"))
    run.code.op("OpMethodCall", m.str_const("execute"), 1).op("OpPop")
    run.code.line(2).op("OpGetLocal", 0).op("OpConstant", m.str_const("self"))
    run.code.op("OpMethodCall", m.str_const("call"), 1).op("OpReturnValue")
    return program(run, m)


@skip_without_binary
class ZefraSqlTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(env=ENV)
        self.admin_password = self.server.admin_password()

    def tearDown(self):
        self.server.cleanup()

    def client(self):
        c = Client(self.server.host, self.server.port)
        c.ok({"cmd": "auth_simple", "username": "admin", "password": self.admin_password})
        return c

    def sql(self, c, text):
        return c.call({"cmd": "sql", "sql": text})

    def data(self, reply):
        self.assertTrue(reply.get("ok"), reply)
        return reply["data"]

    def create(self, c, head, module):
        return self.sql(c, "CREATE PROCEDURE %s LANGUAGE ZEFRA AS '%s'" % (head, module.base64()))

    def test_call_answers_rows_and_notices_and_survives_sigkill(self):
        with self.client() as c:
            self.data(self.sql(c, "CREATE TABLE t (x INT)"))
            # The Base64 text broken over lines loads like the unbroken one.
            text = add_proc().base64()
            broken = "\n  ".join(text[i:i + 16] for i in range(0, len(text), 16))
            self.assertEqual(self.data(self.sql(c, "CREATE PROCEDURE add(v INT) LANGUAGE ZEFRA AS '%s'" % broken)),
                             [{"ddl": True}])
            self.data(self.create(c, "listing()", listing_proc()))
            got = self.data(self.sql(c, "CALL add(5); CALL add(3)"))
            self.assertEqual([g["rows"] for g in got], [[[1]], [[1]]])
            self.assertEqual(got[0]["columns"], ["value"])
            self.assertEqual(got[0]["notices"], ["adding"])
            got = self.data(self.sql(c, "CALL listing()"))
            self.assertEqual(got[0]["columns"], ["x"])
            self.assertEqual(got[0]["rows"], [[3], [5]])
            self.assertNotIn("notices", got[0])
            # Inside BEGIN the procedure reads the transaction's own rows; ROLLBACK takes its writes.
            self.data(self.sql(c, "BEGIN"))
            self.data(self.sql(c, "INSERT INTO t VALUES (4); CALL add(6)"))
            self.assertEqual(self.data(self.sql(c, "CALL listing()"))[0]["rows"], [[3], [4], [5], [6]])
            self.data(self.sql(c, "ROLLBACK"))
        data_dir = self.server.data_dir
        self.server.stop(signal.SIGKILL)
        self.server = Server(data_dir=data_dir, env=ENV)
        with self.client() as c:
            self.assertEqual(self.data(self.sql(c, "CALL add(9)"))[0]["notices"], ["adding"])
            self.assertEqual(self.data(self.sql(c, "CALL listing()"))[0]["rows"], [[3], [5], [9]])

    def test_load_refusals_and_db_errors(self):
        no_run = program(Function("other", 1))
        cases = [
            ("p()", "QUJD=RA==", "sql error: sql parse error: invalid base64 in ZEFRA procedure body"),
            ("p()", no_run.base64(), "sql error: unsupported sql: ZEFRA procedure must define a function 'run'"),
            ("p(a INT)", listing_proc().base64(),
             "sql error: unsupported sql: 'run' must take 2 parameter(s) (db + 1 declared), got 1"),
        ]
        with self.client() as c:
            for head, body, want in cases:
                r = self.sql(c, "CREATE PROCEDURE %s LANGUAGE ZEFRA AS '%s'" % (head, body))
                self.assertEqual(r.get("error"), want, head)
            # Inside a transaction the module is checked, then the statement refused.
            # (The error leaves the transaction failed until it is rolled back.)
            self.data(self.sql(c, "BEGIN"))
            self.assertEqual(self.create(c, "p()", no_run).get("error"), cases[1][2])
            self.data(self.sql(c, "ROLLBACK; BEGIN"))
            self.assertEqual(self.create(c, "p()", savepoint_proc()).get("error"),
                             "sql error: unsupported sql: CREATE PROCEDURE inside a transaction")
            self.data(self.sql(c, "ROLLBACK"))
            # A top-level CALL runs in a transaction of its own, so its savepoints work.
            self.data(self.create(c, "sp()", savepoint_proc()))
            self.assertEqual(self.data(self.sql(c, "CALL sp()")), [{"columns": [], "types": [], "rows": []}])
            self.assertEqual(self.sql(c, "CALL nothing()").get("error"), "sql error: no such procedure: nothing")
            # Endless recursion through db.call stops at 64 calls in progress, on a server thread.
            self.data(self.sql(c, "CREATE TABLE hits (n INT)"))
            self.data(self.create(c, "self()", recursive_proc()))
            r = self.sql(c, "CALL self()")
            self.assertIn("maximum procedure call depth (64) exceeded (infinite recursion?)", r.get("error", ""))
            # ... and its transaction is discarded with every insert of the 64 calls.
            self.assertEqual(self.data(self.sql(c, "SELECT n FROM hits"))[0]["rows"], [])

    @unittest.skipUnless(shutil.which("psql"), "psql is not installed")
    def test_psql_shows_printed_lines_as_notices(self):
        with self.client() as c:
            self.data(self.sql(c, "CREATE TABLE t (x INT)"))
            self.data(self.create(c, "add(v INT)", add_proc()))
        port = ready_port(self.server, "pg")
        # A procedure runs with the engine's rights, so calling one is the administrator's.
        env = dict(os.environ, PGPASSWORD=self.admin_password, PGSSLMODE="disable", PGCONNECT_TIMEOUT="20")
        p = subprocess.run(["psql", "-X", "-h", "127.0.0.1", "-p", str(port), "-U", "admin", "-d", "tavri", "-At",
                            "-c", "CALL add(4)"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("NOTICE:  adding", p.stderr)
        self.assertEqual(p.stdout.strip(), "1")


def push_value(m, code, v):
    """Code that pushes the procedure value of a JSON-like Python value (str, int, bool, list, dict)."""
    if isinstance(v, bool):
        code.op("OpTrue" if v else "OpFalse")
    elif isinstance(v, str):
        code.op("OpConstant", m.str_const(v))
    elif isinstance(v, int):
        code.op("OpConstant", m.int_const(v))
    elif isinstance(v, list):
        for e in v:
            push_value(m, code, e)
        code.op("OpList", len(v))
    else:
        for k, e in v.items():
            push_value(m, code, k)
            push_value(m, code, e)
        code.op("OpDict", 2 * len(v))
    return code


def extension_proc(method, args, path=()):
    """run(db): return db.<method>(*args)[path...]"""
    m = Module()
    run = Function("run", 1)
    run.code.line(1).op("OpGetLocal", 0)
    for a in args:
        push_value(m, run.code, a)
    run.code.op("OpMethodCall", m.str_const(method), len(args))
    for step in path:
        push_value(m, run.code, step).op("OpIndex")
    run.code.op("OpReturnValue")
    return program(run, m)


@skip_without_binary
class ZefraExtensionMethodsTest(unittest.TestCase):
    """db.rec_* and db.vector_search reach the recommendation engine and the document engine of the
    database the procedure runs in."""

    def setUp(self):
        self.server = Server(env={"TAVRI_SQL": "1", "TAVRI_REC": "1"})

    def tearDown(self):
        self.server.cleanup()

    def call(self, c, name, module):
        r = c.call({"cmd": "sql", "sql": "CREATE PROCEDURE %s() LANGUAGE ZEFRA AS '%s'" % (name, module.base64())})
        self.assertTrue(r.get("ok"), r)
        return c.call({"cmd": "sql", "sql": "CALL %s()" % name})

    def rows(self, reply):
        self.assertTrue(reply.get("ok"), reply)
        return reply["data"][0]["rows"]

    def test_rec_and_vector_search_from_a_procedure(self):
        with Client(self.server.host, self.server.port) as c:
            track = {"model": "m", "basket_id": 1, "items": ["a", "b"], "ts": 1000}
            self.assertEqual(self.rows(self.call(c, "track", extension_proc("rec_track", [track], ["counted"]))),
                             [[True]])
            # The procedure's write is the engine's: a client sees it.
            got = c.ok({"cmd": "rec", "op": "related", "model": "m", "item": "a", "ts": 1000, "scoring": "count"})
            self.assertEqual([r["item"] for r in got["recommendations"]], ["b"])
            related = {"model": "m", "item": "b", "ts": 1000, "scoring": "count"}
            self.assertEqual(self.rows(self.call(c, "related", extension_proc(
                "rec_related", [related], ["recommendations", 0, "item"]))), [["a"]])
            self.assertEqual(self.rows(self.call(c, "stats", extension_proc("rec_stats", [{}], ["models", "m", "baskets"]))),
                             [[1]])

            c.ok({"cmd": "insert_many", "collection": "vec", "docs": [
                {"name": "x", "v": [1.0, 0.0]}, {"name": "y", "v": [0.0, 1.0]}]})
            c.ok({"cmd": "create_vector_index", "collection": "vec", "field": "v", "dimension": 2,
                  "metric": "euclidean"})
            search = {"collection": "vec", "field": "v", "vector": [0, 1], "limit": 1}
            self.assertEqual(self.rows(self.call(c, "near", extension_proc("vector_search", [search], [0, "name"]))),
                             [["y"]])

            cases = [
                ("nodict", extension_proc("rec_stats", []),
                 "db.rec_stats takes exactly one dict argument mirroring the wire request"),
                ("badop", extension_proc("rec_delete", [{}]), "delete"),
                ("nocoll", extension_proc("vector_search", [{"field": "v", "vector": [1, 0]}]),
                 "missing 'collection'"),
                ("strvec", extension_proc("vector_search", [{"collection": "vec", "field": "v", "vector": [1, "0"]}]),
                 "vector must be numbers"),
            ]
            for name, module, want in cases:
                r = self.call(c, name, module)
                self.assertFalse(r.get("ok"), (name, r))
                self.assertIn(want, r.get("error", ""), name)
                self.assertNotIn("no extension methods installed", r.get("error", ""), name)


if __name__ == "__main__":
    unittest.main()
