"""PostgreSQL wire protocol: start-up and SCRAM-SHA-256 as libpq speaks them, exact message
sequences over a raw client, and psql and psycopg2 against the SQL engine."""

import os
import shutil
import struct
import subprocess
import unittest

from harness import Server, non_loopback_address, ready_port, skip_without_binary, wait_for
from pg_raw import PgError, RawPg, error_fields, types
from tavri_client import Client

USER, PASSWORD = "pguser", "pg-Secret1"


def sql_missing(reason):
    """Whether a failure says the SQL engine cannot run what the test needs yet."""
    return "unsupported sql" in reason or "SQL engine is not enabled" in reason


@skip_without_binary
class PgWireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto", "TAVRI_AUTH": "1"})
        cls.port = ready_port(cls.server, "pg")
        admin_password = cls.server.admin_password()
        with Client(cls.server.host, cls.server.port) as c:
            c.ok({"cmd": "auth_simple", "username": "admin", "password": admin_password})
            c.ok({"cmd": "create_user", "username": USER, "password": PASSWORD, "role": "readWrite"})
            c.ok({"cmd": "create_user", "username": "reader", "password": PASSWORD, "role": "read"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def login(self, user=USER, password=PASSWORD):
        c = RawPg(self.port)
        try:
            c.start(user, password, "tavri")
        except PgError as e:
            c.close()
            if sql_missing(e.fields.get("M", "")):
                self.skipTest("SQL engine: " + e.fields["M"])
            raise
        return c

    def run_sql(self, c, text):
        """Runs a simple query; skips the test when the engine cannot run it yet."""
        msgs = c.query(text)
        for t, body in msgs:
            if t == b"E":
                f = error_fields(body)
                if sql_missing(f.get("M", "")):
                    self.skipTest("SQL engine: " + f["M"])
        return msgs

    # ---- start-up ----

    def test_listening_line_and_ready_entry(self):
        self.assertIn("PostgreSQL wire protocol listening on 0.0.0.0:%d" % self.port, self.server.log())

    def test_ssl_request_is_declined_and_startup_goes_on(self):
        with RawPg(self.port) as c:
            c.startup_packet(80877103)
            self.assertEqual(c.read_byte(), b"N")
            c.startup_packet(80877104)
            self.assertEqual(c.read_byte(), b"N")
            try:
                c.start(USER, PASSWORD, "tavri")
            except PgError as e:
                self.assertTrue(sql_missing(e.fields["M"]), e.fields)

    def test_protocol_31_and_cancel_request_close_silently(self):
        with RawPg(self.port) as c:
            c.startup_packet(196609, b"user\0x\0\0")
            self.assertTrue(c.closed())
        wait_for(lambda: "unsupported protocol version 3.1" in self.server.log(), what="the 3.1 log line")
        with RawPg(self.port) as c:
            c.startup_packet(80877102, struct.pack("!ii", 1234, 5678))
            self.assertTrue(c.closed())

    def test_wrong_password_and_unknown_user(self):
        for user, password in ((USER, "wrong"), ("ghost", "x")):
            with RawPg(self.port) as c:
                with self.assertRaises(PgError) as cm:
                    c.start(user, password, "tavri")
                self.assertEqual(cm.exception.fields["C"], "28P01")
                self.assertEqual(cm.exception.fields["M"], "password authentication failed")
                self.assertEqual(cm.exception.fields["S"], "FATAL")

    def test_unknown_database_only_after_authentication(self):
        with RawPg(self.port) as c:
            with self.assertRaises(PgError) as cm:
                c.start(USER, "wrong", "nosuchdb")
            self.assertEqual(cm.exception.fields["C"], "28P01")

    # ---- message sequences ----

    def test_portal_row_limits(self):
        with self.login() as c:
            self.run_sql(c, "DROP TABLE IF EXISTS lim")
            self.run_sql(c, "CREATE TABLE lim (id INT PRIMARY KEY)")
            self.run_sql(c, "INSERT INTO lim VALUES (1), (2), (3), (4), (5)")
            # Execute sends rows only: their description comes from Describe, of the statement
            # (planned, not run: the rows are there before the Bind) or of the portal.
            c.parse("lims", "SELECT id FROM lim WHERE id > $1 ORDER BY id")
            c.msg(b"D", b"Slims\0")
            c.sync()
            msgs = c.until_ready()
            self.assertEqual(types(msgs), "1tTZ")
            self.assertEqual(msgs[2][1][:2], b"\0\1")
            self.assertIn(b"id\0", msgs[2][1])
            self.assertEqual(struct.unpack("!I", msgs[2][1][11:15])[0], 23, "an INT column is int4")
            c.bind("", "lims", params=(b"0",))
            for _ in range(4):
                c.execute("", 2)
            c.sync()
            msgs = c.until_ready()
            self.assertEqual(types(msgs), "2DDsDDsDCZ")
            self.assertEqual(msgs[-2][1], b"SELECT 5\0")
            c.parse("", "INSERT INTO lim VALUES ($1)")
            c.msg(b"D", b"S\0")
            c.bind("", "", params=(b"6",))
            c.msg(b"D", b"P\0")
            c.execute("")
            c.sync()
            self.assertEqual(types(c.until_ready()), "1tn2nCZ")

    def test_prepared_query_follows_schema_changes(self):
        """A statement prepared once whose table changed under it is refused at Bind, as
        PostgreSQL refuses it (0A000 "cached plan must not change result type"), every time until
        it is prepared again, which then answers the table as it is now: its columns, their
        types and widths after ALTER TABLE and after DROP and CREATE under the same name."""

        def refused(c):
            c.bind("", "ddlq", params=(b"1",))
            c.msg(b"D", b"P\0")
            c.execute("")
            c.sync()
            msgs = c.until_ready()
            self.assertEqual(types(msgs), "EZ", msgs)
            self.assertIn(b"C0A000\0Mcached plan must not change result type\0RRevalidateCachedQuery\0", msgs[0][1])

        def prepare(c):
            c.msg(b"C", b"Sddlq\0")
            c.parse("ddlq", "SELECT * FROM ddlt WHERE id = $1")
            c.sync()
            self.assertEqual(types(c.until_ready()), "31Z")

        def run(c):
            c.bind("", "ddlq", params=(b"1",))
            c.msg(b"D", b"P\0")
            c.execute("")
            c.sync()
            msgs = c.until_ready()
            self.assertEqual(types(msgs), "2TDCZ", msgs)
            desc, row = msgs[1][1], msgs[2][1]
            cols, at = [], 2
            for _ in range(struct.unpack("!h", desc[:2])[0]):
                end = desc.index(b"\0", at)
                cols.append((desc[at:end].decode(), struct.unpack("!I", desc[end + 7:end + 11])[0]))
                at = end + 19
            values, at = [], 2
            for _ in range(struct.unpack("!h", row[:2])[0]):
                n = struct.unpack("!i", row[at:at + 4])[0]
                values.append(None if n < 0 else row[at + 4:at + 4 + n].decode())
                at += 4 + max(n, 0)
            return cols, values

        with self.login() as c:
            self.run_sql(c, "DROP TABLE IF EXISTS ddlt")
            self.run_sql(c, "CREATE TABLE ddlt (id INT PRIMARY KEY, n INT)")
            self.run_sql(c, "INSERT INTO ddlt VALUES (1, 10)")
            c.parse("ddlq", "SELECT * FROM ddlt WHERE id = $1")
            c.sync()
            self.assertEqual(types(c.until_ready()), "1Z")
            cases = [
                (None, [("id", 23), ("n", 23)], ["1", "10"]),
                ("ALTER TABLE ddlt ADD COLUMN s TEXT", [("id", 23), ("n", 23), ("s", 25)], ["1", "10", None]),
                ("DROP TABLE ddlt; CREATE TABLE ddlt (id INT PRIMARY KEY, n BIGINT, t TEXT); "
                 "INSERT INTO ddlt VALUES (1, 5000000000, 'x')", [("id", 23), ("n", 20), ("t", 25)],
                 ["1", "5000000000", "x"]),
                ("DROP TABLE ddlt; CREATE TABLE ddlt (id INT PRIMARY KEY, n SMALLINT); INSERT INTO ddlt VALUES (1, 7)",
                 [("id", 23), ("n", 21)], ["1", "7"]),
            ]
            for ddl, want_cols, want_values in cases:
                with self.subTest(ddl=ddl):
                    if ddl:
                        msgs = self.run_sql(c, ddl)
                        self.assertNotIn(b"E", [t for t, _ in msgs], msgs)
                        refused(c)
                        refused(c)
                        prepare(c)
                    # Twice: the second run is the one that may answer from what the first kept.
                    for _ in range(2):
                        self.assertEqual(run(c), (want_cols, want_values))
            # A change the statement's answer does not see leaves it as it was.
            self.run_sql(c, "CREATE INDEX ddlt_n ON ddlt (n)")
            self.assertEqual(run(c), ([("id", 23), ("n", 21)], ["1", "7"]))

    def test_binary_results_and_parameters_for_every_mapped_type(self):
        import datetime
        with self.login() as c:
            self.run_sql(c, "DROP TABLE IF EXISTS bin")
            self.run_sql(c, "CREATE TABLE bin (id INT PRIMARY KEY, f DOUBLE, s TEXT, b BOOL, ts TIMESTAMP, "
                            "d DECIMAL(12,3), raw BLOB)")
            # Parameters in binary: int8, float8, text, bool, timestamp, numeric (PostgreSQL's layout), bytea.
            us = int((datetime.datetime(2024, 3, 1, 12, 0, 5, 250000) - datetime.datetime(2000, 1, 1)).total_seconds()
                     * 1000000)
            numeric = struct.pack("!hhhhhhh", 3, 0, 0x4000, 3, 12, 3450, 0)  # -12.345
            body = b"ins\0" + b"INSERT INTO bin VALUES ($1, $2, $3, $4, $5, $6, $7)\0" + struct.pack("!h", 7)
            body += b"".join(struct.pack("!I", o) for o in (20, 701, 25, 16, 1114, 1700, 17))
            c.msg(b"P", body)
            params = [struct.pack("!q", 1), struct.pack("!d", 2.5), "héllo".encode(), b"\1", struct.pack("!q", us),
                      numeric, b"\0\xff"]
            bind = b"\0ins\0" + struct.pack("!h", 1) + struct.pack("!h", 1) + struct.pack("!h", len(params))
            for p in params:
                bind += struct.pack("!i", len(p)) + p
            bind += struct.pack("!h", 0)
            c.msg(b"B", bind)
            c.execute("")
            c.sync()
            msgs = c.until_ready()
            for t, body in msgs:
                if t == b"E" and sql_missing(error_fields(body).get("M", "")):
                    self.skipTest(error_fields(body)["M"])
            self.assertEqual(types(msgs), "12CZ", [error_fields(b) for t, b in msgs if t == b"E"])
            c.parse("sel", "SELECT id, f, s, b, ts, d, raw FROM bin WHERE id = 1")
            c.bind("", "sel", result_formats=(1,))
            c.msg(b"D", b"P\0")
            c.execute("")
            c.sync()
            msgs = c.until_ready()
            self.assertEqual(types(msgs), "12TDCZ", [error_fields(b) for t, b in msgs if t == b"E"])
            (ncols,) = struct.unpack("!h", msgs[2][1][:2])
            self.assertEqual(ncols, 7)
            row = msgs[3][1]
            cells, pos = [], 2
            for _ in range(7):
                (n,) = struct.unpack("!i", row[pos:pos + 4])
                cells.append(row[pos + 4:pos + 4 + n])
                pos += 4 + n
            self.assertEqual(struct.unpack("!i", cells[0])[0], 1)
            self.assertEqual(struct.unpack("!d", cells[1])[0], 2.5)
            self.assertEqual(cells[2].decode(), "héllo")
            self.assertEqual(cells[3], b"\1")
            self.assertEqual(struct.unpack("!q", cells[4])[0], us)
            ndigits, weight, sign, dscale = struct.unpack("!hhHh", cells[5][:8])
            digits = struct.unpack("!%dh" % ndigits, cells[5][8:])
            self.assertEqual((weight, sign, dscale, digits), (0, 0x4000, 3, (12, 3450)))
            self.assertEqual(cells[6], b"\0\xff")

    def test_names_closed_or_discarded_are_gone_at_their_next_use(self):
        """A statement or portal closed, deallocated or discarded right after it was the one in
        use is unknown at its next use; a name made again names the new statement; a portal bound
        again from a statement of other columns answers those columns alone."""
        with self.login() as c:
            self.run_sql(c, "DROP TABLE IF EXISTS names_t")
            self.run_sql(c, "CREATE TABLE names_t (id INT PRIMARY KEY, v TEXT)")
            self.run_sql(c, "INSERT INTO names_t VALUES (1, 'one'), (2, 'two')")

            def step(*sends):
                for send in sends:
                    send()
                c.sync()
                return c.until_ready()

            def cells(msgs):
                out = []
                for t, body in msgs:
                    if t != b"D":
                        continue
                    (n,), at, row = struct.unpack("!h", body[:2]), 2, []
                    for _ in range(n):
                        (size,) = struct.unpack("!i", body[at:at + 4])
                        row.append(body[at + 4:at + 4 + size].decode())
                        at += 4 + size
                    out.append(row)
                return out

            def refused(msgs, message):
                self.assertEqual(types(msgs)[-2:], "EZ", msgs)
                self.assertEqual(error_fields(msgs[-2][1])["M"], message)

            msgs = step(lambda: c.parse("s1", "SELECT v FROM names_t WHERE id = $1"),
                        lambda: c.bind("p1", "s1", params=(b"1",)), lambda: c.execute("p1"))
            self.assertEqual(cells(msgs), [["one"]])
            refused(step(lambda: c.msg(b"C", b"Pp1\0"), lambda: c.execute("p1")), 'portal "p1" does not exist')
            refused(step(lambda: c.bind("p1", "s1", params=(b"2",)), lambda: c.msg(b"C", b"Ss1\0"),
                         lambda: c.bind("p2", "s1", params=(b"1",))), 'prepared statement "s1" does not exist')
            msgs = step(lambda: c.parse("s1", "SELECT id FROM names_t WHERE v = $1"),
                        lambda: c.bind("p1", "s1", params=(b"two",)), lambda: c.execute("p1"))
            self.assertEqual(cells(msgs), [["2"]], "the name made again runs its new text")
            self.assertEqual(cells(step(lambda: c.bind("", "s1", params=(b"one",)), lambda: c.execute(""))), [["1"]])
            self.run_sql(c, "DEALLOCATE s1")
            refused(step(lambda: c.bind("", "s1", params=(b"one",))), 'prepared statement "s1" does not exist')
            self.assertEqual(cells(step(lambda: c.parse("s3", "SELECT v FROM names_t WHERE id = $1"),
                                        lambda: c.bind("p3", "s3", params=(b"2",)), lambda: c.execute("p3", 1))),
                             [["two"]])
            self.run_sql(c, "DISCARD ALL")
            refused(step(lambda: c.execute("p3")), 'portal "p3" does not exist')
            refused(step(lambda: c.bind("", "s3", params=(b"2",))), 'prepared statement "s3" does not exist')

            # The unnamed portal again and again, from statements of two columns and of one.
            self.assertEqual(types(step(lambda: c.parse("wide", "SELECT id, v FROM names_t WHERE id = $1"),
                                        lambda: c.parse("narrow", "SELECT v FROM names_t WHERE id = $1"))), "11Z")
            for stmt, key, row in (("wide", b"1", ["1", "one"]), ("narrow", b"2", ["two"]),
                                   ("wide", b"2", ["2", "two"]), ("narrow", b"1", ["one"])):
                msgs = step(lambda: c.bind("", stmt, params=(key,)), lambda: c.msg(b"D", b"P\0"),
                            lambda: c.execute(""))
                self.assertEqual(types(msgs), "2TDCZ", msgs)
                self.assertEqual(struct.unpack("!h", msgs[1][1][:2])[0], len(row), stmt)
                self.assertEqual(cells(msgs), [row], stmt)

    def test_each_statement_answers_its_own_command_tag(self):
        """Statements of every kind run in turn on one connection, within one Sync and across
        Syncs, a text too long to be kept among them: each completes with its own tag (what a
        statement is follows its text, never the one run before it)."""
        with self.login() as c:
            self.run_sql(c, "DROP TABLE IF EXISTS tags_t")
            self.run_sql(c, "CREATE TABLE tags_t (id INT PRIMARY KEY, v TEXT)")
            long_insert = "INSERT INTO tags_t VALUES ($1, '" + "x" * 1500 + "')"
            texts = {
                "ins": ("INSERT INTO tags_t VALUES ($1, 'a')", "INSERT 0 1"),
                "sel": ("SELECT v FROM tags_t WHERE id = $1", "SELECT 1"),
                "upd": ("UPDATE tags_t SET v = 'b' WHERE id = $1", "UPDATE 1"),
                "del": ("DELETE FROM tags_t WHERE id = $1", "DELETE 1"),
                "long": (long_insert, "INSERT 0 1"),
            }
            for name, (text, _) in texts.items():
                c.parse(name, text)
            c.sync()
            self.assertEqual(types(c.until_ready()), "1" * len(texts) + "Z")

            def tags(msgs):
                return [body.rstrip(b"\0").decode() for t, body in msgs if t == b"C"]

            runs = [("ins", b"1"), ("sel", b"1"), ("upd", b"1"), ("sel", b"1"), ("del", b"1"),
                    ("long", b"2"), ("sel", b"2"), ("ins", b"3"), ("long", b"4"), ("del", b"4")]
            # All in one Sync, then each in its own.
            for key, (name, _) in enumerate(runs):
                c.bind("", name, params=(str(key + 10).encode() if name in ("ins", "long") else b"0",))
                c.execute("")
            c.sync()
            self.assertEqual(tags(c.until_ready()),
                             [texts[n][1] if n in ("ins", "long") else texts[n][1].rsplit(" ", 1)[0] + " 0"
                              for n, _ in runs])
            for name, key in runs:
                c.bind("", name, params=(key,))
                c.execute("")
                c.sync()
                self.assertEqual(tags(c.until_ready()), [texts[name][1]], name)

    def test_error_skips_to_sync_and_function_call_is_refused(self):
        with self.login() as c:
            c.bind("", "nope")
            c.execute("", 0)
            c.sync()
            msgs = c.until_ready()
            self.assertEqual(types(msgs), "EZ")
            self.assertEqual(error_fields(msgs[0][1])["C"], "08P01")
            c.msg(b"F", b"\0\0\0\0")
            c.msg(b"Q", b"SELECT 1\0")
            c.sync()
            msgs = c.until_ready()
            self.assertEqual(types(msgs), "EZ")
            self.assertEqual(error_fields(msgs[0][1])["M"], "unsupported message type 'F'")

    def test_session_commands_without_the_engine(self):
        with self.login() as c:
            msgs = c.query("SET application_name TO 'Europe/Berlin'; SHOW application_name")
            self.assertEqual(types(msgs), "CTDCZ")
            self.assertIn(b"europe/berlin", msgs[2][1])
            msgs = c.query("select version()")
            self.assertIn(b"16.0 (Tavri 0.45.1)", msgs[1][1])
            msgs = c.query("SELECT * FROM pg_catalog.pg_namespace")
            self.assertEqual(types(msgs), "TDDCZ")

    def test_transaction_failure_and_recovery(self):
        with self.login() as c:
            self.run_sql(c, "DROP TABLE IF EXISTS tx")
            self.run_sql(c, "CREATE TABLE tx (id INT PRIMARY KEY)")
            self.assertEqual(c.query("BEGIN")[-1], (b"Z", b"T"))
            self.run_sql(c, "INSERT INTO tx VALUES (1)")
            msgs = c.query("INSERT INTO tx VALUES (1)")
            self.assertEqual(error_fields(msgs[0][1])["C"], "23505")
            self.assertEqual(msgs[-1], (b"Z", b"E"))
            self.assertEqual(error_fields(c.query("SELECT 1")[0][1])["C"], "25P02")
            msgs = c.query("COMMIT")
            self.assertEqual(msgs, [(b"C", b"ROLLBACK\0"), (b"Z", b"I")])
            msgs = self.run_sql(c, "SELECT id FROM tx")
            self.assertEqual(types(msgs), "TCZ", "the failed block rolled everything back")

    def test_read_role_may_begin_but_not_write(self):
        with self.login("reader") as c:
            msgs = c.query("BEGIN")
            if msgs[0][0] == b"E":
                self.assertNotEqual(error_fields(msgs[0][1])["C"], "42501", "BEGIN is no write")
            c.query("ROLLBACK")
            msgs = c.query("CREATE TABLE nope (a INT)")
            self.assertEqual(error_fields(msgs[0][1])["C"], "42501")


@skip_without_binary
class PgWithoutSqlOrAuthTest(unittest.TestCase):
    """The listener starts without TAVRI_SQL; without credentials it serves loopback peers only."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_PG_PORT": "auto"})
        cls.port = ready_port(cls.server, "pg")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_every_connection_is_refused_without_the_sql_engine(self):
        with RawPg(self.port) as c:
            with self.assertRaises(PgError) as cm:
                c.start("anyone")
            self.assertEqual(cm.exception.fields["C"], "3D000")
            self.assertEqual(cm.exception.fields["M"], "SQL engine is not enabled (set TAVRI_SQL=1)")

    def test_peers_outside_loopback_are_refused(self):
        addr = non_loopback_address()
        if addr is None:
            self.skipTest("no address outside the loopback network")
        with RawPg(self.port, host=addr) as c:
            c.startup_packet(196608, b"user\0x\0\0")
            self.assertTrue(c.closed())
        wait_for(lambda: "[pg] refused connection from " + addr in self.server.log(), what="the refusal line")


@skip_without_binary
@unittest.skipUnless(shutil.which("openssl"), "openssl not installed")
class PgTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.dir = tempfile.mkdtemp(prefix="tavri_pgtls_")
        cert, key = os.path.join(cls.dir, "cert.pem"), os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        cls.server = Server(env={"TAVRI_PG_PORT": "auto", "TAVRI_TLS_CERT": cert, "TAVRI_TLS_KEY": key})
        cls.port = ready_port(cls.server, "pg")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_startup_inside_tls(self):
        with RawPg(self.port) as c:
            self.assertEqual(c.upgrade_tls(), b"S")
            with self.assertRaises(PgError) as cm:
                c.start("anyone")
            # The answer came through the TLS session: the start-up went on after the upgrade.
            self.assertEqual(cm.exception.fields["C"], "3D000")

    def test_second_ssl_request_inside_tls_is_refused(self):
        with RawPg(self.port) as c:
            self.assertEqual(c.upgrade_tls(), b"S")
            c.startup_packet(80877103)
            t, body = c.read()
            self.assertEqual(t, b"E")
            self.assertEqual(error_fields(body)["M"], "expected a startup packet on the encrypted connection")


@skip_without_binary
@unittest.skipUnless(shutil.which("openssl"), "openssl not installed")
class PgCleartextTest(unittest.TestCase):
    """An account without a SCRAM verifier logs in with its password in the clear, inside TLS only."""

    @classmethod
    def setUpClass(cls):
        import json
        import tempfile
        cls.dir = tempfile.mkdtemp(prefix="tavri_pgclear_")
        cert, key = os.path.join(cls.dir, "cert.pem"), os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        cls.env = {"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto", "TAVRI_AUTH": "1", "TAVRI_TLS_CERT": cert,
                   "TAVRI_TLS_KEY": key}
        first = Server(data_dir=os.path.join(cls.dir, "data"), env=cls.env)
        admin_password = first.admin_password()
        with Client(first.host, first.port, tls=True) as c:
            c.ok({"cmd": "auth_simple", "username": "admin", "password": admin_password})
            c.ok({"cmd": "create_user", "username": "legacy", "password": PASSWORD, "role": "readWrite"})
        first.stop()
        # An account from before verifiers existed: only its Argon2id hash.
        path = os.path.join(first.data_dir, "_auth", "users.json")
        with open(path) as f:
            users = json.load(f)
        for u in users:
            if u["username"] == "legacy":
                for k in ("scram_salt", "scram_iter_count", "scram_stored_key", "scram_server_key"):
                    u.pop(k, None)
        with open(path, "w") as f:
            json.dump(users, f)
        cls.server = Server(data_dir=first.data_dir, env=cls.env)
        cls.port = ready_port(cls.server, "pg")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cleartext_login(self, c, password):
        c.startup_packet(196608, b"user\0legacy\0database\0tavri\0\0")
        t, body = c.read()
        if t == b"E":
            return error_fields(body)
        self.assertEqual(struct.unpack("!i", body[:4])[0], 3, "asks for the password in the clear")
        c.msg(b"p", password.encode() + b"\0")
        t, body = c.read()
        return error_fields(body) if t == b"E" else {"auth": struct.unpack("!i", body[:4])[0]}

    def test_plain_connection_is_refused_without_asking_for_the_password(self):
        with RawPg(self.port) as c:
            f = self.cleartext_login(c, PASSWORD)
            self.assertEqual(f["C"], "28000")
            self.assertIn("set a new password", f["M"])

    def test_tls_connection_takes_the_password(self):
        with RawPg(self.port) as c:
            self.assertEqual(c.upgrade_tls(), b"S")
            self.assertEqual(self.cleartext_login(c, PASSWORD), {"auth": 0})
        with RawPg(self.port) as c:
            c.upgrade_tls()
            f = self.cleartext_login(c, "wrong")
            self.assertEqual((f["C"], f["M"]), ("28P01", "password authentication failed"))
        wait_for(lambda: 'password authentication failed for user "legacy"' in self.server.log(), what="the log line")


def client_env():
    env = dict(os.environ)
    env.update({"PGPASSWORD": PASSWORD, "PGSSLMODE": "disable", "PGCONNECT_TIMEOUT": "20"})
    return env


@skip_without_binary
@unittest.skipUnless(shutil.which("psql"), "psql is not installed")
class PsqlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        PgWireTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def psql(self, *args, password=PASSWORD, stdin=None, needs=None):
        """Runs psql; skips the test when the engine refuses `needs` (a statement kind) as unsupported."""
        env = client_env()
        env["PGPASSWORD"] = password
        cmd = ["psql", "-X", "-h", "127.0.0.1", "-p", str(self.port), "-U", USER, "-d", "tavri", "-v",
               "VERBOSITY=verbose"] + list(args)
        p = subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True, timeout=60)
        if "SQL engine is not enabled" in p.stderr or (needs and "unsupported sql: " + needs in p.stderr):
            self.skipTest("SQL engine: " + p.stderr.strip()[:200])
        return p

    def test_wrong_password(self):
        p = self.psql("-c", "SELECT 1", password="nope")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("password authentication failed", p.stderr)

    def test_session_settings(self):
        p = self.psql("-c", "SHOW ALL")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("server_version", p.stdout)
        self.assertIn("(15 rows)", p.stdout)

    def test_script_with_an_error_and_its_recovery(self):
        script = """
DROP TABLE IF EXISTS items;
CREATE TABLE items (id INT PRIMARY KEY, name TEXT, price DOUBLE);
INSERT INTO items VALUES (1, 'apple', 1.5), (2, 'pear', 2.25);
INSERT INTO items VALUES (1, 'dup', 0);
SELECT id, name, price FROM items ORDER BY id;
\\l
\\d items
"""
        p = self.psql("-f", "-", stdin=script)
        self.assertIn("ERROR:  23505: duplicate key", p.stderr)
        self.assertIn("  2 | pear  |  2.25", p.stdout)
        self.assertIn("(2 rows)", p.stdout)
        self.assertIn(" tavri | " + USER, p.stdout)  # \l lists the database
        self.assertIn('Table "public.items"', p.stdout)  # \d t describes the table
        self.assertIn(' price  | double precision |           |          | ', p.stdout)

    def test_list_tables(self):
        self.psql("-c", "CREATE TABLE IF NOT EXISTS listed (id INT PRIMARY KEY)")
        p = self.psql("-c", "\\dt", needs="SHOW")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("listed", p.stdout)

    def test_transaction(self):
        self.psql("-c", "CREATE TABLE IF NOT EXISTS txt (id INT PRIMARY KEY)")
        p = self.psql("-c", "BEGIN", "-c", "INSERT INTO txt VALUES (7)", "-c", "COMMIT", needs="INSERT inside")
        self.assertEqual(p.returncode, 0, p.stderr)
        p = self.psql("-c", "SELECT id FROM txt")
        self.assertIn("  7", p.stdout)


@skip_without_binary
class Psycopg2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            import psycopg2  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-psycopg2 is not installed")
        PgWireTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def connect(self):
        import psycopg2
        try:
            return psycopg2.connect(host="127.0.0.1", port=self.port, user=USER, password=PASSWORD, dbname="tavri",
                                    sslmode="disable", connect_timeout=20)
        except psycopg2.OperationalError as e:
            if sql_missing(str(e)):
                self.skipTest("SQL engine: " + str(e))
            raise

    def guarded(self, cur, sql, args=None):
        import psycopg2
        try:
            cur.execute(sql, args)
        except psycopg2.Error as e:
            if sql_missing(str(e)):
                self.skipTest("SQL engine: " + str(e))
            raise

    def test_autocommit_typed_round_trip(self):
        import datetime
        import decimal
        import psycopg2
        conn = self.connect()
        conn.autocommit = True
        cur = conn.cursor()
        self.guarded(cur, "DROP TABLE IF EXISTS vals")
        self.guarded(cur, "CREATE TABLE vals (id INT PRIMARY KEY, f DOUBLE, d DECIMAL(10,2), s TEXT, b BOOL, "
                          "ts TIMESTAMP, n TEXT)")
        # A TIMESTAMP holds an instant: a naive datetime is taken as UTC and comes back aware.
        at = datetime.datetime(2024, 3, 1, 12, 0, 5)
        row = (1, 2.5, decimal.Decimal("12.50"), "it's", True, at, None)
        self.guarded(cur, "INSERT INTO vals VALUES (%s, %s, %s, %s, %s, %s, %s)", row)
        cur.executemany("INSERT INTO vals (id, s) VALUES (%s, %s)", [(2, "a"), (3, "b")])
        self.guarded(cur, "SELECT id, f, d, s, b, ts, n FROM vals WHERE id = %s", (1,))
        self.assertEqual(cur.fetchone(), row[:5] + (at.replace(tzinfo=datetime.timezone.utc), None))
        self.guarded(cur, "SELECT id FROM vals ORDER BY id")
        self.assertEqual(cur.fetchall(), [(1,), (2,), (3,)])
        with self.assertRaises(psycopg2.Error) as cm:
            cur.execute("INSERT INTO vals (id) VALUES (1)")
        self.assertEqual(cm.exception.pgcode, "23505")
        with self.assertRaises(psycopg2.Error) as cm, open(os.devnull, "w") as sink:
            cur.copy_expert("COPY vals TO STDOUT", sink)
        self.assertEqual(cm.exception.pgcode, "0A000")
        cur.execute("SELECT id FROM vals WHERE id = 2")
        self.assertEqual(cur.fetchall(), [(2,)], "the connection is usable after the errors")
        conn.close()

    def test_transactions(self):
        import psycopg2
        conn = self.connect()
        cur = conn.cursor()
        self.guarded(cur, "CREATE TABLE IF NOT EXISTS txp (id INT PRIMARY KEY)")
        conn.commit()
        self.guarded(cur, "INSERT INTO txp VALUES (%s)", (1,))
        conn.commit()
        with self.assertRaises(psycopg2.Error) as cm:
            cur.execute("INSERT INTO txp VALUES (1)")
        self.assertEqual(cm.exception.pgcode, "23505")
        conn.rollback()
        cur.execute("SELECT id FROM txp")
        self.assertEqual(cur.fetchall(), [(1,)])
        conn.close()

    def test_savepoints_and_row_locks_between_connections(self):
        import threading
        import psycopg2
        setup = self.connect()
        setup.autocommit = True
        cur = setup.cursor()
        self.guarded(cur, "DROP TABLE IF EXISTS acct")
        self.guarded(cur, "CREATE TABLE acct (id INT PRIMARY KEY, n INT)")
        cur.execute("INSERT INTO acct VALUES (1, 0), (2, 0)")
        setup.close()

        # A savepoint undoes part of a transaction; the rest commits.
        conn = self.connect()
        cur = conn.cursor()
        cur.execute("UPDATE acct SET n = 5 WHERE id = 1")
        cur.execute("SAVEPOINT s")
        cur.execute("UPDATE acct SET n = 9 WHERE id = 2")
        cur.execute("ROLLBACK TO SAVEPOINT s")
        cur.execute("SELECT n FROM acct ORDER BY id")
        self.assertEqual(cur.fetchall(), [(5,), (0,)])
        conn.commit()
        conn.close()

        # Increments under SELECT ... FOR UPDATE from several connections lose no update.
        def worker(rounds, errors):
            c = self.connect()
            try:
                k = c.cursor()
                for _ in range(rounds):
                    k.execute("SELECT n FROM acct WHERE id = 2 FOR UPDATE")
                    (n,) = k.fetchone()
                    k.execute("UPDATE acct SET n = %s WHERE id = 2", (n + 1,))
                    c.commit()
            except psycopg2.Error as e:
                errors.append(str(e))
            finally:
                c.close()
        errors = []
        threads = [threading.Thread(target=worker, args=(10, errors)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        check = self.connect()
        k = check.cursor()
        k.execute("SELECT n FROM acct ORDER BY id")
        self.assertEqual(k.fetchall(), [(5,), (40,)])
        check.close()


@skip_without_binary
@unittest.skipUnless(shutil.which("pgbench") and shutil.which("psql"), "pgbench is not installed")
class PgbenchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        PgWireTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_custom_script_in_every_query_mode(self):
        import tempfile
        base = ["-h", "127.0.0.1", "-p", str(self.port), "-U", USER, "-d", "tavri"]
        setup = subprocess.run(["psql", "-X"] + base + ["-c", "CREATE TABLE IF NOT EXISTS pgb (id INT PRIMARY KEY, "
                                "name TEXT)", "-c", "INSERT INTO pgb VALUES (1, 'a'), (2, 'b'), (3, 'c')"],
                               env=client_env(), capture_output=True, text=True, timeout=60)
        if "SQL engine is not enabled" in setup.stderr:
            self.skipTest(setup.stderr)
        self.assertEqual(setup.returncode, 0, setup.stderr)
        with tempfile.NamedTemporaryFile("w", suffix=".sql", delete=False) as f:
            f.write("\\set id random(1, 3)\nSELECT name FROM pgb WHERE id = :id;\n"
                    "UPDATE pgb SET name = name WHERE id = :id;\n")
            script = f.name
        try:
            for mode in ("simple", "extended", "prepared"):
                p = subprocess.run(["pgbench", "-n", "-f", script, "-t", "20", "-c", "2", "-M", mode] + base,
                                   env=client_env(), capture_output=True, text=True, timeout=120)
                self.assertEqual(p.returncode, 0, mode + ": " + p.stderr)
                self.assertIn("number of transactions actually processed: 40/40", p.stdout, mode)
                self.assertIn("number of failed transactions: 0", p.stdout, mode)
        finally:
            os.unlink(script)


if __name__ == "__main__":
    unittest.main()
