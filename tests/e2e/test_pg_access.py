"""The PostgreSQL port asks the same access layer as REST: an SQL table's security rules bind a
readwrite PostgreSQL account on every statement, from the first one after they change (simple and extended protocol, views of its own,
a view redefined to read another table, inside a transaction), DDL on a protected table and procedures are the administrator's, a demoted or dropped
account loses its rights with its next statement, and the administrator is unaffected."""

import unittest

import requests

from harness import Server, ready_port, skip_without_binary
from http_support import SECRET, bearer, token
from tavri_client import Client

PASSWORD = "pg-Secret1"
LOCKED = {"read": "false", "create": "false", "update": "false", "delete": "false"}


def need_psycopg():
    try:
        import psycopg
    except ImportError:
        raise unittest.SkipTest("python3-psycopg is not installed")
    return psycopg


@skip_without_binary
class PgAccountsAnswerToTableRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = need_psycopg()
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto", "TAVRI_AUTH": "1",
                                 "TAVRI_HTTP_PORT": "auto", "TAVRI_JWT_SECRET": SECRET})
        cls.port = ready_port(cls.server, "pg")
        cls.rest = "http://127.0.0.1:%d" % ready_port(cls.server, "http")
        cls.admin_pw = cls.server.admin_password()
        with Client(cls.server.host, cls.server.port) as c:
            c.ok({"cmd": "auth_simple", "username": "admin", "password": cls.admin_pw})
            for name, role in (("writer", "readWrite"), ("reader", "read"), ("demoted", "readWrite"),
                               ("gone", "readWrite")):
                c.ok({"cmd": "create_user", "username": name, "password": PASSWORD, "role": role})
        with cls.connect("admin", cls.admin_pw) as a:
            for text in ("CREATE TABLE acct (id INT PRIMARY KEY, owner TEXT, secret TEXT)",
                         "CREATE TABLE pub (id INT PRIMARY KEY)",
                         "INSERT INTO acct VALUES (1, 'admin', 'hidden-1')", "INSERT INTO pub VALUES (1)"):
                a.execute(text)
        r = requests.post(cls.rest + "/api/rules/acct", json=LOCKED, headers=bearer(token()), timeout=30)
        assert r.status_code == 200, r.text

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    @classmethod
    def connect(cls, user, password=PASSWORD, **kw):
        return cls.pg.connect(host="127.0.0.1", port=cls.port, user=user, password=password, dbname="tavri",
                              sslmode="disable", connect_timeout=20, autocommit=True, **kw)

    def refused(self, conn, text, code="42501"):
        with self.assertRaises(self.pg.Error, msg=text) as cm:
            conn.execute(text)
        self.assertEqual(cm.exception.sqlstate, code, (text, str(cm.exception)))
        if code == "42501":
            self.assertTrue(str(cm.exception).startswith(("access denied", "insufficient privileges")), str(cm.exception))
        self.assertNotIn("hidden-1", str(cm.exception))
        return str(cm.exception)

    def admin_rows(self):
        with self.connect("admin", self.admin_pw) as a:
            return a.execute("SELECT id, secret FROM acct ORDER BY id").fetchall()

    def test_rules_bind_every_statement_on_both_protocols(self):
        reads = ["SELECT secret FROM acct", "SELECT p.id FROM pub p JOIN acct a ON a.id = p.id",
                 "WITH w AS (SELECT secret FROM acct) SELECT * FROM w",
                 "SELECT id FROM pub WHERE id IN (SELECT id FROM acct)", "SELECT id FROM pub UNION SELECT id FROM acct"]
        writes = ["UPDATE acct SET secret = 'x'", "DELETE FROM acct", "INSERT INTO acct VALUES (2, 'm', 's')"]
        # The default cursor speaks the extended protocol, ClientCursor the simple one.
        for cursor in (None, self.pg.ClientCursor):
            with self.connect("writer", cursor_factory=cursor) if cursor else self.connect("writer") as w:
                for text in reads + writes:
                    self.refused(w, text)
                # A statement among others in one simple query is asked about on its own.
                if cursor:
                    self.refused(w, "SELECT 1; SELECT secret FROM acct")
                # A view over the protected table is the administrator's to define, and one the
                # administrator made reaches the table it reads.
                self.refused(w, "CREATE VIEW IF NOT EXISTS mine AS SELECT secret FROM acct")
                with self.connect("admin", self.admin_pw) as a:
                    a.execute("CREATE VIEW IF NOT EXISTS peek AS SELECT secret FROM acct")
                self.refused(w, "SELECT * FROM peek")
                # The unprotected table is the account's to read and write as before.
                self.assertEqual(w.execute("SELECT id FROM pub WHERE id = 1").fetchall(), [(1,)])
        with self.connect("reader") as r:
            self.refused(r, "SELECT secret FROM acct")
            self.assertEqual(r.execute("SELECT id FROM pub WHERE id = 1").fetchall(), [(1,)])
        self.assertEqual(self.admin_rows(), [(1, "hidden-1")])

    def test_the_table_list_counts_no_rows_the_writer_may_not_read(self):
        with self.connect("writer") as w:
            self.assertIn("SHOW TABLES counts the rows of 'acct'", self.refused(w, "SHOW TABLES"))
        with self.connect("admin", self.admin_pw) as a:
            self.assertIn("acct", [row[0] for row in a.execute("SHOW TABLES").fetchall()])

    def test_refusal_fails_the_open_block(self):
        with self.connect("writer") as w:
            w.autocommit = False
            w.execute("INSERT INTO pub VALUES (10)")
            self.refused(w, "UPDATE acct SET secret = 'y'")
            self.refused(w, "SELECT 1", code="25P02")
            w.rollback()
            self.assertEqual(w.execute("SELECT count(*) FROM pub WHERE id = 10").fetchone(), (0,))
            w.rollback()

    def test_a_savepoint_takes_back_a_refusal(self):
        with self.connect("writer") as w:
            w.autocommit = False
            w.execute("INSERT INTO pub VALUES (11)")
            w.execute("SAVEPOINT s")
            self.refused(w, "UPDATE acct SET secret = 'y'")
            w.execute("ROLLBACK TO SAVEPOINT s")
            w.execute("INSERT INTO pub VALUES (12)")
            w.commit()
            self.assertEqual(w.execute("SELECT id FROM pub WHERE id IN (11, 12) ORDER BY id").fetchall(), [(11,), (12,)])
            w.execute("DELETE FROM pub WHERE id IN (11, 12)")
            w.commit()

    def test_refusal_among_writes_leaves_none_of_them(self):
        # The writes before a Sync (a pipeline) and the statements of one simple query share one
        # implicit transaction: a refused statement among them takes the others' writes with it.
        with self.connect("writer") as w:
            with self.assertRaises(self.pg.Error) as cm:
                with w.pipeline():
                    w.execute("INSERT INTO pub VALUES (30)")
                    w.execute("INSERT INTO pub VALUES (31)")
                    w.execute("UPDATE acct SET secret = 'p'")
                    w.execute("INSERT INTO pub VALUES (32)")
            self.assertEqual(cm.exception.sqlstate, "42501", str(cm.exception))
        with self.connect("writer", cursor_factory=self.pg.ClientCursor) as w:
            self.refused(w, "INSERT INTO pub VALUES (33); DELETE FROM acct; INSERT INTO pub VALUES (34)")
            self.assertEqual(w.execute("SELECT count(*) FROM pub WHERE id >= 30 AND id < 40").fetchone(), (0,))
        self.assertEqual(self.admin_rows(), [(1, "hidden-1")])

    def test_ddl_is_the_writers_except_on_protected_tables(self):
        with self.connect("writer") as w:
            # A procedure runs with the engine's rights: calling, defining and dropping one are
            # the administrator's.
            for text in ("DROP TABLE acct", "ALTER TABLE acct ADD COLUMN extra TEXT",
                         "CREATE UNIQUE INDEX acct_owner ON acct (owner)", "CREATE TABLE _shadow (id INT PRIMARY KEY)",
                         "CALL anything()", "DROP PROCEDURE IF EXISTS anything"):
                self.refused(w, text)
            w.execute("CREATE TABLE own (id INT PRIMARY KEY)")
            w.execute("INSERT INTO own VALUES (1)")
            w.execute("CREATE INDEX own_id ON own (id)")
            self.assertEqual(w.execute("SELECT id FROM own").fetchall(), [(1,)])
            w.execute("DROP TABLE own")
        self.assertEqual(self.admin_rows(), [(1, "hidden-1")])
        # The administrator keeps every right.
        with self.connect("admin", self.admin_pw) as a:
            a.execute("CREATE INDEX acct_owner ON acct (owner)")
            a.execute("DROP INDEX acct_owner")

    def test_role_changes_count_from_the_next_statement(self):
        with self.connect("demoted") as d, self.connect("gone") as g:
            d.execute("INSERT INTO pub VALUES (20)")
            g.execute("SELECT id FROM pub WHERE id = 1")
            with Client(self.server.host, self.server.port) as c:
                c.ok({"cmd": "auth_simple", "username": "admin", "password": self.admin_pw})
                c.ok({"cmd": "update_user", "username": "demoted", "role": "read"})
                c.ok({"cmd": "drop_user", "username": "gone"})
            self.refused(d, "INSERT INTO pub VALUES (21)")
            self.assertEqual(d.execute("SELECT count(*) FROM pub WHERE id = 20").fetchone(), (1,))
            self.refused(g, "SELECT id FROM pub WHERE id = 1", code="28000")

    def test_rules_set_during_a_session_bind_its_repeated_statements(self):
        with self.connect("admin", self.admin_pw) as a:
            a.execute("CREATE TABLE IF NOT EXISTS later (id INT PRIMARY KEY)")
        with self.connect("writer") as w:
            text = "SELECT id FROM later"
            w.execute(text)
            w.execute(text)
            r = requests.post(self.rest + "/api/rules/later", json=LOCKED, headers=bearer(token()), timeout=30)
            self.assertEqual(r.status_code, 200, r.text)
            # The very next run is decided under the new rule, however recently it was allowed.
            self.refused(w, text)
            # A rule written straight into the rule store by the administrator binds as fast.
            r = requests.delete(self.rest + "/api/rules/later", headers=bearer(token()), timeout=30)
            self.assertEqual(r.status_code, 200, r.text)
            w.execute(text)
            with Client(self.server.host, self.server.port) as c:
                c.ok({"cmd": "auth_simple", "username": "admin", "password": self.admin_pw})
                c.ok({"cmd": "insert", "collection": "_security_rules", "doc": dict(LOCKED, collection="later")})
            self.refused(w, text)

    def admin_do(self, *requests_, db=None):
        with Client(self.server.host, self.server.port) as c:
            c.ok({"cmd": "auth_simple", "username": "admin", "password": self.admin_pw})
            if db:
                c.ok({"cmd": "use_db", "name": db})
            for r in requests_:
                c.ok(r)

    def test_a_change_binds_the_next_execute_of_a_prepared_statement(self):
        # Each case: the account's statement, prepared once and executed before and after one
        # change made on another connection, and what the execute after the change must meet.
        def demote(name):
            self.admin_do({"cmd": "update_user", "username": name, "role": "read"})

        def override(name):
            self.admin_do({"cmd": "grant_db_role", "username": name, "database": "tavri", "role": "read"})

        def drop(name):
            self.admin_do({"cmd": "drop_user", "username": name})

        def drop_and_make_again(name):
            self.admin_do({"cmd": "drop_user", "username": name},
                          {"cmd": "create_user", "username": name, "password": PASSWORD, "role": "readWrite"})

        def rule_by_rest(_):
            r = requests.post(self.rest + "/api/rules/later2", json=LOCKED, headers=bearer(token()), timeout=30)
            self.assertEqual(r.status_code, 200, r.text)

        def rule_by_insert(_):
            self.admin_do({"cmd": "insert", "collection": "_security_rules", "doc": dict(LOCKED, collection="later3")})

        with self.connect("admin", self.admin_pw) as a:
            for table in ("later2", "later3"):
                a.execute("CREATE TABLE IF NOT EXISTS %s (id INT PRIMARY KEY)" % table)
                a.execute("INSERT INTO %s VALUES (1)" % table)
        cases = [
            ("p_demoted", demote, "INSERT INTO pub VALUES (%s)", "42501"),
            ("p_override", override, "INSERT INTO pub VALUES (%s)", "42501"),
            ("p_dropped", drop, "SELECT id FROM pub WHERE id = %s", "28000"),
            ("p_remade", drop_and_make_again, "SELECT id FROM pub WHERE id = %s", "28000"),
            ("p_ruled1", rule_by_rest, "SELECT id FROM later2 WHERE id = %s", "42501"),
            ("p_ruled2", rule_by_insert, "SELECT id FROM later3 WHERE id = %s", "42501"),
        ]
        for n, (name, change, text, code) in enumerate(cases):
            with self.subTest(name):
                self.admin_do({"cmd": "create_user", "username": name, "password": PASSWORD, "role": "readWrite"})
                with self.connect(name) as conn:
                    # Written values differ per run; a select reads row 1.
                    arg = lambda k: 100 + 10 * n + k if text.startswith("INSERT") else 1
                    for k in range(3):
                        conn.execute(text, (arg(k),), prepare=True)
                    change(name)
                    with self.assertRaises(self.pg.Error) as cm:
                        conn.execute(text, (arg(3),), prepare=True)
                    self.assertEqual(cm.exception.sqlstate, code, str(cm.exception))

    def test_a_database_dropped_and_made_again_binds_the_next_execute(self):
        # A session of a database other than the default keeps its prepared statement while the
        # database is dropped and made again with a rule on the table: the next execute meets the
        # new database's rule, not the dropped one's lack of it.
        self.admin_do({"cmd": "create_database", "name": "side"})
        with self.pg.connect(host="127.0.0.1", port=self.port, user="admin", password=self.admin_pw, dbname="side",
                             sslmode="disable", connect_timeout=20, autocommit=True) as a:
            a.execute("CREATE TABLE t (id INT PRIMARY KEY)")
            a.execute("INSERT INTO t VALUES (1)")
        with self.pg.connect(host="127.0.0.1", port=self.port, user="writer", password=PASSWORD, dbname="side",
                             sslmode="disable", connect_timeout=20, autocommit=True) as w:
            text = "SELECT id FROM t WHERE id = %s"
            for _ in range(3):
                self.assertEqual(w.execute(text, (1,), prepare=True).fetchall(), [(1,)])
            self.admin_do({"cmd": "drop_database", "name": "side"}, {"cmd": "create_database", "name": "side"})
            self.admin_do({"cmd": "insert", "collection": "_security_rules", "doc": dict(LOCKED, collection="t")},
                          db="side")
            with self.assertRaises(self.pg.Error) as cm:
                w.execute(text, (1,), prepare=True)
            self.assertEqual(cm.exception.sqlstate, "42501", str(cm.exception))

    def test_a_view_redefined_during_a_session_binds_its_repeated_statements(self):
        with self.connect("admin", self.admin_pw) as a:
            a.execute("CREATE TABLE IF NOT EXISTS shown (id INT PRIMARY KEY)")
            a.execute("DROP VIEW IF EXISTS glance")
            a.execute("CREATE VIEW glance AS SELECT id FROM shown")
            # The default cursor speaks the extended protocol, ClientCursor the simple one.
            for cursor in (None, self.pg.ClientCursor):
                with self.connect("writer", cursor_factory=cursor) if cursor else self.connect("writer") as w:
                    text = "SELECT id FROM glance"
                    for _ in range(3):
                        w.execute(text)
                    # The view now reads the locked table: the very next run is refused, however
                    # recently the same text was allowed.
                    a.execute("DROP VIEW glance")
                    a.execute("CREATE VIEW glance AS SELECT secret AS id FROM acct")
                    self.refused(w, text)
                    a.execute("DROP VIEW glance")
                    a.execute("CREATE VIEW glance AS SELECT id FROM shown")
                    self.assertEqual(w.execute(text).fetchall(), [])


@skip_without_binary
class PgRulesStoreMadeAgain(unittest.TestCase):
    """A server whose default database has no rule set yet: the rule store itself dropped and made
    again with a rule binds the next execute of a statement allowed before, on a session that ran
    it against the empty store."""

    @classmethod
    def setUpClass(cls):
        cls.pg = need_psycopg()
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto", "TAVRI_AUTH": "1"})
        cls.port = ready_port(cls.server, "pg")
        cls.admin_pw = cls.server.admin_password()
        cls.admin_do({"cmd": "create_user", "username": "writer", "password": PASSWORD, "role": "readWrite"})
        with cls.pg.connect(host="127.0.0.1", port=cls.port, user="admin", password=cls.admin_pw, dbname="tavri",
                            sslmode="disable", connect_timeout=20, autocommit=True) as a:
            a.execute("CREATE TABLE kept (id INT PRIMARY KEY, v TEXT)")
            a.execute("INSERT INTO kept VALUES (1, 'seen')")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    @classmethod
    def admin_do(cls, *requests_):
        with Client(cls.server.host, cls.server.port) as c:
            c.ok({"cmd": "auth_simple", "username": "admin", "password": cls.admin_pw})
            for r in requests_:
                c.ok(r)

    def test_a_rule_store_dropped_and_made_again_binds_the_next_execute(self):
        with self.pg.connect(host="127.0.0.1", port=self.port, user="writer", password=PASSWORD, dbname="tavri",
                             sslmode="disable", connect_timeout=20, autocommit=True) as w:
            text = "SELECT v FROM kept WHERE id = %s"
            for _ in range(3):
                self.assertEqual(w.execute(text, (1,), prepare=True).fetchall(), [("seen",)])
            self.admin_do({"cmd": "drop_collection", "collection": "_security_rules"},
                          {"cmd": "insert", "collection": "_security_rules", "doc": dict(LOCKED, collection="kept")})
            for _ in range(2):
                with self.assertRaises(self.pg.Error) as cm:
                    w.execute(text, (1,), prepare=True)
                self.assertEqual(cm.exception.sqlstate, "42501", str(cm.exception))
            # The store dropped again (no rule at all) gives the table back.
            self.admin_do({"cmd": "drop_collection", "collection": "_security_rules"})
            self.assertEqual(w.execute(text, (1,), prepare=True).fetchall(), [("seen",)])


if __name__ == "__main__":
    unittest.main()
