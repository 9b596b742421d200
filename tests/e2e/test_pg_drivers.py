"""Stock PostgreSQL drivers and tools against the PostgreSQL port: asyncpg, psycopg 3, psycopg2,
psql, SQLAlchemy, Go's lib/pq and pgx, node's pg and postgres, pgjdbc and sysbench, each through
its own usual paths (described statements, savepoints in failed blocks, failed commits, error
classes, connect-time catalog queries)."""

import asyncio
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from decimal import Decimal

from harness import Server, ready_port, skip_without_binary
from tavri_client import Client

USER, PASSWORD = "drv", "drv-Secret1"
HERE = os.path.dirname(os.path.abspath(__file__))
UTC = datetime.timezone.utc
server = None
port = None


def setUpModule():
    global server, port
    if not (os.environ.get("TAVRI_SERVER_BIN") and os.path.exists(os.environ["TAVRI_SERVER_BIN"])):
        return
    server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto", "TAVRI_AUTH": "1"})
    port = ready_port(server, "pg")
    with Client(server.host, server.port) as c:
        c.ok({"cmd": "auth_simple", "username": "admin", "password": server.admin_password()})
        c.ok({"cmd": "create_user", "username": USER, "password": PASSWORD, "role": "readWrite"})


def tearDownModule():
    if server:
        server.cleanup()


def dsn():
    return "host=127.0.0.1 port=%d user=%s password=%s dbname=tavri sslmode=disable connect_timeout=20" % (
        port, USER, PASSWORD)


def need(module, package):
    try:
        return __import__(module)
    except ImportError:
        raise unittest.SkipTest(package + " is not installed")


@skip_without_binary
class AsyncpgTest(unittest.TestCase):
    """asyncpg describes every statement before it runs it and reads rows in binary."""

    def setUp(self):
        self.asyncpg = need("asyncpg", "python3-asyncpg")

    def run_async(self, fn):
        async def body():
            conn = await self.asyncpg.connect(host="127.0.0.1", port=port, user=USER, password=PASSWORD,
                                              database="tavri", ssl=False, timeout=20)
            try:
                await fn(conn)
            finally:
                await conn.close()
        asyncio.run(asyncio.wait_for(body(), 60))

    def test_typed_rows_through_described_statements(self):
        at = datetime.datetime(2024, 3, 1, 12, 0, 5, 250000, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))

        async def fn(conn):
            await conn.execute("DROP TABLE IF EXISTS apg")
            await conn.execute("CREATE TABLE apg (id INT PRIMARY KEY, big BIGINT, name TEXT, ts TIMESTAMP, "
                               "f DOUBLE, ok BOOL, raw BLOB)")
            await conn.executemany("INSERT INTO apg VALUES ($1, $2, $3, $4, $5, $6, $7)",
                                   [(i, i * 10 ** 12, "n%d" % i, at, i / 2, i % 2 == 0, bytes([i, 0]))
                                    for i in range(1, 4)])
            rows = await conn.fetch("SELECT id, big, name, ts, f, ok, raw FROM apg WHERE id >= $1 ORDER BY id", 2)
            self.assertEqual([tuple(r) for r in rows],
                             [(i, i * 10 ** 12, "n%d" % i, at, i / 2, i % 2 == 0, bytes([i, 0])) for i in (2, 3)])
            stmt = await conn.prepare("SELECT id, big, name, ts FROM apg WHERE id = $1")
            self.assertEqual([a.type.name for a in stmt.get_attributes()], ["int4", "int8", "text", "timestamptz"])
            self.assertEqual(await stmt.fetchval(3, column=2), "n3")
            self.assertEqual(await conn.fetchval("SELECT COUNT(*) FROM apg"), 3)
            # Described without running: a LIMIT that is a parameter, a write's RETURNING list.
            self.assertEqual([r[0] for r in await conn.fetch("SELECT id FROM apg ORDER BY id LIMIT $1", 2)], [1, 2])
            self.assertEqual(await conn.fetchrow("INSERT INTO apg (id, name) VALUES ($1, $2) RETURNING id, name",
                                                 9, "r"), (9, "r"))
            self.assertEqual(await conn.fetchval("DELETE FROM apg WHERE id = $1 RETURNING id", 9), 9)
            # A statement without rows is described as such and runs.
            self.assertEqual(await conn.execute("UPDATE apg SET name = $1 WHERE id = $2", "x", 1), "UPDATE 1")
            self.assertEqual(await conn.fetch("UPDATE apg SET name = $1 WHERE id = $2", "y", 1), [])
            with self.assertRaises(self.asyncpg.exceptions.DivisionByZeroError):
                await conn.fetchval("SELECT 1 / 0")
            self.assertEqual(await conn.fetchval("SELECT name FROM apg WHERE id = $1", 1), "y")
            # Describing runs nothing: an aggregate, a join and a derived table whose rows would
            # fail (id 2 divides by zero) are typed without being read; running them fails.
            for sql, types in [("SELECT SUM(10 / (id - 2)) AS s, COUNT(*) FROM apg", ["int8", "int8"]),
                               ("SELECT a.name, 10 / (b.id - 2) FROM apg a JOIN apg b ON a.id = b.id",
                                ["text", "int8"]),
                               ("WITH w AS (SELECT id, 10 / (id - 2) AS q FROM apg) "
                                "SELECT MAX(q) FROM (SELECT q FROM w) d", ["int8"])]:
                stmt = await conn.prepare(sql)
                self.assertEqual(len(stmt.get_attributes()), len(types), sql)
                with self.assertRaises(self.asyncpg.exceptions.DivisionByZeroError, msg=sql):
                    await stmt.fetch()
        self.run_async(fn)

    def test_described_types_are_those_postgresql_infers(self):
        at = datetime.datetime(2024, 3, 1, 12, 0, tzinfo=UTC)

        async def fn(conn):
            await conn.execute("DROP TABLE IF EXISTS apg_d")
            await conn.execute("CREATE TABLE apg_d (id INT PRIMARY KEY, b INT, c TEXT, ts TIMESTAMP)")
            await conn.execute("INSERT INTO apg_d VALUES (1, 10, 'abcd', '2024-03-01 12:00:00'), "
                               "(2, 20, 'xy', '2024-03-02 12:00:00')")
            # (statement, arguments, parameter types, column types, rows)
            cases = [
                # VALUES in FROM, a CTE and a join: each column has its values' type.
                ("SELECT x FROM (VALUES ('abcdefgh')) v(x)", (), [], ["text"], [("abcdefgh",)]),
                ("WITH w(x, y) AS (VALUES ('a', 1.5)) SELECT x, y FROM w", (), [], ["text", "numeric"],
                 [("a", Decimal("1.5"))]),
                ("SELECT d.id, v.x FROM apg_d d JOIN (VALUES (1, 'one')) v(k, x) ON v.k = d.id", (), [],
                 ["int4", "text"], [(1, "one")]),
                # A parameter beside an integer expression is an integer, and so is the sum.
                ("SELECT $1 + 1", (25,), ["int8"], ["int8"], [(26,)]),
                ("SELECT id FROM apg_d WHERE length(c) = $1", (4,), ["int8"], ["int4"], [(1,)]),
                ("SELECT id FROM apg_d WHERE substr(c, $1, $2) = 'ab'", (1, 2), ["int8", "int8"], ["int4"], [(1,)]),
                ("SELECT id FROM apg_d GROUP BY id HAVING sum(b) > $1 ORDER BY id", (15,), ["int8"], ["int4"],
                 [(2,)]),
                ("SELECT id FROM apg_d WHERE date_trunc('day', ts) = $1", (at.replace(hour=0),), ["timestamptz"],
                 ["int4"], [(1,)]),
                ("SELECT id FROM apg_d WHERE $1 < now() AND id = 1", (at,), ["timestamptz"], ["int4"], [(1,)]),
                # Correlated subqueries described before they run: EXISTS, IN and a scalar one,
                # also over a derived table.
                ("SELECT id FROM apg_d o WHERE EXISTS (SELECT 1 FROM apg_d i WHERE i.id = o.id AND i.b > 10)",
                 (), [], ["int4"], [(2,)]),
                ("SELECT c FROM (SELECT * FROM apg_d) o WHERE o.b IN (SELECT i.b FROM apg_d i WHERE i.id = o.id) "
                 "ORDER BY c", (), [], ["text"], [("abcd",), ("xy",)]),
                ("SELECT id, (SELECT max(b) FROM apg_d i WHERE i.id = o.id) FROM apg_d o ORDER BY id", (), [],
                 ["int4", "int8"], [(1, 10), (2, 20)]),
                ("SELECT (SELECT c FROM apg_d i WHERE i.id = o.id + 5) FROM apg_d o WHERE id = 1", (), [],
                 ["text"], [(None,)]),
            ]
            for sql, args, params, columns, rows in cases:
                with self.subTest(sql=sql):
                    stmt = await conn.prepare(sql)
                    self.assertEqual([p.name for p in stmt.get_parameters()], params)
                    self.assertEqual([a.type.name for a in stmt.get_attributes()], columns)
                    self.assertEqual([tuple(r) for r in await stmt.fetch(*args)], rows)
            # The scalar subquery's column is named as PostgreSQL names it.
            stmt = await conn.prepare("SELECT (SELECT max(b) FROM apg_d)")
            self.assertEqual([a.name for a in stmt.get_attributes()], ["max"])
        self.run_async(fn)

    def test_pool_release_and_catalog_queries(self):
        async def body():
            # Each release runs asyncpg's reset query (advisory unlocks, CLOSE ALL, UNLISTEN *,
            # RESET ALL): every part has a true answer here.
            pool = await self.asyncpg.create_pool(host="127.0.0.1", port=port, user=USER, password=PASSWORD,
                                                  database="tavri", ssl=False, min_size=1, max_size=1, timeout=20)
            try:
                for n in range(3):
                    async with pool.acquire() as conn:
                        self.assertEqual(await conn.fetchval("SELECT $1::int + 1", n), n + 1)
                async with pool.acquire() as conn:
                    # Catalog queries are answered for what they ask, or refused.
                    self.assertEqual(await conn.fetch("SELECT datname FROM pg_database WHERE datname = "
                                                      "current_database()"), [("tavri",)])
                    self.assertEqual(await conn.fetch(
                        "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
                        "n.oid = c.relnamespace WHERE c.relname = 'no_such_table_xyz' AND c.relkind = 'r'"), [])
                    self.assertEqual(await conn.fetch("SELECT typname FROM pg_type WHERE oid = $1", 1700),
                                     [("numeric",)])
                    with self.assertRaises(self.asyncpg.exceptions.FeatureNotSupportedError):
                        await conn.fetch("SELECT n.nspname, c.relname FROM pg_class c LEFT JOIN pg_namespace n "
                                         "ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') AND "
                                         "pg_catalog.pg_table_is_visible(c.oid)")
            finally:
                await pool.close()
        asyncio.run(asyncio.wait_for(body(), 60))

    def test_nested_transaction_and_a_timed_out_query(self):
        runaway = ("WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 1000000) "
                   "SELECT count(*) FROM t")

        async def fn(conn):
            await conn.execute("DROP TABLE IF EXISTS apg_tx")
            await conn.execute("CREATE TABLE apg_tx (id INT PRIMARY KEY)")
            async with conn.transaction():
                await conn.execute("INSERT INTO apg_tx VALUES ($1)", 1)
                with self.assertRaises(self.asyncpg.exceptions.UniqueViolationError):
                    async with conn.transaction():  # a savepoint
                        await conn.execute("INSERT INTO apg_tx VALUES ($1)", 2)
                        await conn.execute("INSERT INTO apg_tx VALUES ($1)", 1)
                await conn.execute("INSERT INTO apg_tx VALUES ($1)", 3)
            self.assertEqual([r[0] for r in await conn.fetch("SELECT id FROM apg_tx ORDER BY id")], [1, 3])
            with self.assertRaises(self.asyncpg.exceptions.ReadOnlySQLTransactionError):
                async with conn.transaction(readonly=True):
                    self.assertEqual(await conn.fetchval("SELECT COUNT(*) FROM apg_tx"), 2)
                    await conn.execute("INSERT INTO apg_tx VALUES ($1)", 4)
            # A query past its timeout: asyncpg sends a CancelRequest (two seconds in, the statement
            # runs on every machine) and waits for its end; the connection goes on.
            with self.assertRaises(asyncio.TimeoutError):
                await conn.fetchval(runaway, timeout=2)
            self.assertEqual(await conn.fetchval("SELECT COUNT(*) FROM apg_tx"), 2)
        self.run_async(fn)

    def test_decimal_columns_read_in_binary(self):
        from decimal import Decimal

        async def fn(conn):
            await conn.execute("DROP TABLE IF EXISTS apg_dec")
            await conn.execute("CREATE TABLE apg_dec (id INT PRIMARY KEY, d DECIMAL(12,2), s SMALLINT, f DOUBLE)")
            await conn.executemany("INSERT INTO apg_dec VALUES ($1, $2, $3, $4)",
                                   [(1, Decimal("12.50"), 3, 0.5), (2, Decimal("-0.05"), -3, 2.0), (3, None, None, None)])
            rows = await conn.fetch("SELECT id, d, s, f FROM apg_dec ORDER BY id")
            self.assertEqual([tuple(r) for r in rows],
                             [(1, Decimal("12.50"), 3, 0.5), (2, Decimal("-0.05"), -3, 2.0), (3, None, None, None)])
            stmt = await conn.prepare("SELECT d, SUM(d) OVER () FROM apg_dec WHERE id = $1")
            self.assertEqual(stmt.get_attributes()[0].type.name, "numeric")
            self.assertEqual(tuple(await stmt.fetchrow(2)), (Decimal("-0.05"), Decimal("-0.05")))
            self.assertEqual(await conn.fetchval("SELECT SUM(d) FROM apg_dec"), Decimal("12.45"))
            self.assertEqual(await conn.fetchval("SELECT 1.5"), Decimal("1.5"))
            self.assertEqual(await conn.fetchval("SELECT d FROM apg_dec WHERE d > $1", Decimal("1")), Decimal("12.50"))
        self.run_async(fn)

    def test_executemany_with_a_duplicate_leaves_nothing(self):
        async def fn(conn):
            await conn.execute("DROP TABLE IF EXISTS apg_many")
            await conn.execute("CREATE TABLE apg_many (id INT PRIMARY KEY)")
            with self.assertRaises(self.asyncpg.exceptions.UniqueViolationError):
                await conn.executemany("INSERT INTO apg_many VALUES ($1)", [(1,), (2,), (2,), (3,)])
            self.assertEqual(await conn.fetchval("SELECT COUNT(*) FROM apg_many"), 0)
            await conn.executemany("INSERT INTO apg_many VALUES ($1)", [(4,), (5,)])
            self.assertEqual(await conn.fetchval("SELECT COUNT(*) FROM apg_many"), 2)
            # Inside a transaction the batch is part of it: the block fails, ROLLBACK drops all.
            tr = conn.transaction()
            await tr.start()
            await conn.execute("INSERT INTO apg_many VALUES (6)")
            with self.assertRaises(self.asyncpg.exceptions.UniqueViolationError):
                await conn.executemany("INSERT INTO apg_many VALUES ($1)", [(7,), (4,)])
            with self.assertRaises(self.asyncpg.exceptions.InFailedSQLTransactionError):
                await conn.execute("INSERT INTO apg_many VALUES (8)")
            await tr.rollback()
            self.assertEqual(await conn.fetchval("SELECT COUNT(*) FROM apg_many"), 2)
        self.run_async(fn)

    def test_refused_copy_leaves_the_connection_usable(self):
        # The engine has no COPY; asyncpg follows the refusal with CopyFail, which must not be
        # answered, as PostgreSQL ignores copy messages outside a COPY.
        async def fn(conn):
            await conn.execute("DROP TABLE IF EXISTS apg_copy")
            await conn.execute("CREATE TABLE apg_copy (id INT PRIMARY KEY)")
            with self.assertRaises(self.asyncpg.exceptions.FeatureNotSupportedError):
                await conn.copy_records_to_table("apg_copy", records=[(1,), (2,)])
            self.assertEqual(await conn.fetchval("SELECT COUNT(*) FROM apg_copy"), 0)
            await conn.execute("INSERT INTO apg_copy VALUES ($1)", 3)
            self.assertEqual(await conn.fetchval("SELECT id FROM apg_copy"), 3)
        self.run_async(fn)

    def test_sequences(self):
        async def fn(conn):
            await conn.execute("DROP SEQUENCE IF EXISTS apg_seq")
            await conn.execute("CREATE SEQUENCE apg_seq START WITH 5")
            self.assertEqual(await conn.fetchval("SELECT NEXT VALUE FOR apg_seq"), 5)
            self.assertEqual(await conn.fetchval("SELECT NEXT VALUE FOR apg_seq"), 6)
            await conn.execute("DROP SEQUENCE apg_seq")
        self.run_async(fn)


@skip_without_binary
class Psycopg3Test(unittest.TestCase):
    def setUp(self):
        self.psycopg = need("psycopg", "python3-psycopg")

    def connect(self, **kw):
        return self.psycopg.connect(dsn(), **kw)

    def test_nested_transaction_keeps_the_outer_work(self):
        with self.connect(autocommit=True) as conn:
            conn.execute("DROP TABLE IF EXISTS pg3")
            conn.execute("CREATE TABLE pg3 (id INT PRIMARY KEY, name TEXT)")
            with conn.transaction():
                conn.execute("INSERT INTO pg3 VALUES (%s, %s)", (1, "outer"))
                with self.assertRaises(self.psycopg.errors.UniqueViolation):
                    with conn.transaction():
                        conn.execute("INSERT INTO pg3 VALUES (%s, %s)", (2, "inner"))
                        conn.execute("INSERT INTO pg3 VALUES (%s, %s)", (1, "duplicate"))
                conn.execute("INSERT INTO pg3 VALUES (%s, %s)", (3, "after"))
            rows = conn.execute("SELECT id, name FROM pg3 ORDER BY id").fetchall()
            self.assertEqual(rows, [(1, "outer"), (3, "after")])

    def test_server_side_parameters_and_prepared_statements(self):
        with self.connect(autocommit=True, prepare_threshold=1) as conn:
            conn.execute("DROP TABLE IF EXISTS pg3p")
            conn.execute("CREATE TABLE pg3p (id INT PRIMARY KEY, ts TIMESTAMP, d DECIMAL(10,2))")
            at = datetime.datetime(2024, 3, 1, 12, 0, 5, tzinfo=UTC)
            for i in range(1, 5):
                conn.execute("INSERT INTO pg3p VALUES (%s, %s, %s)", (i, at, "1.25"))
            for i in range(1, 5):
                self.assertEqual(conn.execute("SELECT id, ts FROM pg3p WHERE id = %s", (i,)).fetchone(), (i, at))
            with conn.cursor(binary=True) as cur:
                cur.execute("SELECT id, ts FROM pg3p WHERE id = %s", (2,))
                self.assertEqual(cur.fetchone(), (2, at))


    def test_a_pipeline_with_a_duplicate_leaves_nothing(self):
        with self.connect(autocommit=True) as conn:
            conn.execute("DROP TABLE IF EXISTS pg3pipe")
            conn.execute("CREATE TABLE pg3pipe (id INT PRIMARY KEY)")
            with self.assertRaises(self.psycopg.errors.UniqueViolation):
                with conn.pipeline():
                    for i in (1, 2, 2, 3):
                        conn.execute("INSERT INTO pg3pipe VALUES (%s)", (i,))
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM pg3pipe").fetchone(), (0,))
            with self.assertRaises(self.psycopg.errors.UniqueViolation):
                conn.cursor().executemany("INSERT INTO pg3pipe VALUES (%s)", [(1,), (2,), (2,), (3,)])
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM pg3pipe").fetchone(), (0,))
            # Each Sync ends its own implicit transaction: the part before it stays.
            with self.assertRaises(self.psycopg.errors.UniqueViolation):
                with conn.pipeline() as p:
                    conn.execute("INSERT INTO pg3pipe VALUES (%s)", (10,))
                    conn.execute("INSERT INTO pg3pipe VALUES (%s)", (11,))
                    p.sync()
                    conn.execute("INSERT INTO pg3pipe VALUES (%s)", (12,))
                    conn.execute("INSERT INTO pg3pipe VALUES (%s)", (10,))
            self.assertEqual(conn.execute("SELECT id FROM pg3pipe ORDER BY id").fetchall(), [(10,), (11,)])

    def test_settings_the_engine_does_not_honour_are_refused(self):
        # A SET that would change what a statement means is refused rather than stored and
        # ignored; the ones the engine keeps (a time zone, READ COMMITTED, read-write) are taken.
        refused = ["SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY",
                   "SET default_transaction_read_only = on", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
                   "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                   "SET default_transaction_isolation = 'serializable'"]
        taken = ["SET TIME ZONE 'UTC'", "SET timezone TO utc", "SET TIME ZONE 'Asia/Tokyo'",
                 "SET timezone = 'America/New_York'", "SET default_transaction_read_only = off",
                 "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED",
                 "SET application_name = 'x'"]
        with self.connect(autocommit=True) as conn:
            for sql in refused:
                with self.subTest(sql=sql):
                    with self.assertRaises(self.psycopg.errors.FeatureNotSupported):
                        conn.execute(sql)
            for sql in taken:
                with self.subTest(sql=sql):
                    conn.execute(sql)
            with conn.transaction():
                with self.assertRaises(self.psycopg.errors.FeatureNotSupported):
                    conn.execute("SET TRANSACTION READ ONLY")

    def test_settings_are_honoured_or_refused(self):
        # (statement, SQLSTATE or None when taken); nothing is stored and ignored.
        cases = [("SET no_such_setting = 1", "42704"), ("SET datestyle = 'SQL, DMY'", "0A000"),
                 ("SET datestyle = 'ISO, MDY'", None), ("SET idle_in_transaction_session_timeout = 0", "0A000"),
                 ("SET search_path = elsewhere", "0A000"), ("SET client_encoding = 'LATIN1'", "0A000"),
                 ("SET extra_float_digits = 3", None), ("SET lock_timeout = 'soon'", "22023"),
                 # Sequelize's connect, and the zone it names read back.
                 ("SET TIME ZONE INTERVAL '+00:00' HOUR TO MINUTE", None), ("RESET no_such_setting", "42704")]
        with self.connect(autocommit=True) as conn:
            for sql, state in cases:
                with self.subTest(sql=sql):
                    if state is None:
                        conn.execute(sql)
                    else:
                        with self.assertRaises(self.psycopg.Error) as caught:
                            conn.execute(sql)
                        self.assertEqual(caught.exception.sqlstate, state)
            conn.execute("SET TIME ZONE INTERVAL '+05:30' HOUR TO MINUTE")
            self.assertEqual(conn.execute("SELECT CAST('2024-01-01 05:30:00' AS TIMESTAMP) = "
                                          "CAST('2024-01-01 00:00:00+00' AS TIMESTAMP)").fetchone()[0], True)
            conn.execute("SET TIME ZONE 'UTC'")

    def test_functions_and_casts_answer_as_postgresql(self):
        # (expression, value, announced type OID) or (expression, SQLSTATE), as PostgreSQL 15 answers.
        from decimal import Decimal as D
        answers = [
            ("concat('a', NULL, 'b')", "ab", 25),
            ("round(3) / 2", 1.5, 701), ("sign(3)", 1.0, 701), ("floor(7)", 7.0, 701), ("sign(-2.5)", D("-1"), 1700),
            ("round(CAST(2.5 AS double precision))", 2.0, 701), ("round(CAST(3.5 AS double precision))", 4.0, 701),
            ("round(2.5)", D("3"), 1700), ("round(7, 2)", D("7.00"), 1700),
            ("1 / CAST(3 AS numeric)", D("0.33333333333333333333"), 1700),
            ("CAST(10 AS numeric) / 4", D("2.5000000000000000"), 1700),
            ("CAST(TIMESTAMP '2024-01-01 10:20:30.25' AS text)", "2024-01-01 10:20:30.25+00", 25),
            ("'a_c' LIKE 'a\\_c'", True, 16), ("'abc' LIKE 'a\\_c'", False, 16),
            ("CAST(123.456 AS numeric(4,1))", D("123.5"), 1700), ("CAST('abcdef' AS varchar(3))", "abc", 25),
            ("CAST('ab' AS char(4))", "ab  ", 25),
        ]
        refusals = [("abs(-9223372036854775807 - 1)", "22003"), ("CAST(1e30 AS bigint)", "22003"),
                    ("left('abc', 2)", "0A000"), ("CAST(1234.5 AS numeric(4,1))", "22003"),
                    ("CAST(3000000000 AS int)", "22003")]
        with self.connect(autocommit=True) as conn:
            for expr, value, oid in answers:
                with self.subTest(expr=expr):
                    cur = conn.cursor(binary=True)
                    cur.execute("SELECT " + expr)
                    self.assertEqual((cur.fetchone()[0], cur.description[0].type_code), (value, oid))
            for expr, state in refusals:
                with self.subTest(expr=expr):
                    with self.assertRaises(self.psycopg.Error) as caught:
                        conn.execute("SELECT " + expr)
                    self.assertEqual(caught.exception.sqlstate, state)
            with self.assertRaises(self.psycopg.errors.SyntaxError):
                conn.execute("SELECT 1 ORDER BY 'x'")
            # concat() skips NULLs in filters too: the row set is PostgreSQL's.
            conn.execute("DROP TABLE IF EXISTS pg3_cc")
            conn.execute("CREATE TABLE pg3_cc (id INT PRIMARY KEY, a TEXT)")
            conn.execute("INSERT INTO pg3_cc VALUES (1, NULL), (2, 'x')")
            self.assertEqual(conn.execute("SELECT id FROM pg3_cc WHERE concat(a, 'y') LIKE '%y' ORDER BY id").fetchall(),
                             [(1,), (2,)])

    def test_lock_timeout_bounds_a_row_lock_wait(self):
        with self.connect(autocommit=True) as holder, self.connect(autocommit=True) as waiter:
            holder.execute("DROP TABLE IF EXISTS pg3_lock")
            holder.execute("CREATE TABLE pg3_lock (id INT PRIMARY KEY, v INT)")
            holder.execute("INSERT INTO pg3_lock VALUES (1, 0)")
            holder.execute("BEGIN")
            holder.execute("UPDATE pg3_lock SET v = 1 WHERE id = 1")
            try:
                waiter.execute("SET lock_timeout = '200ms'")
                self.assertEqual(waiter.execute("SHOW lock_timeout").fetchone()[0], "200ms")
                started = time.monotonic()
                with self.assertRaises(self.psycopg.errors.LockNotAvailable):
                    waiter.execute("UPDATE pg3_lock SET v = 2 WHERE id = 1")
                # The server's own wait is five seconds: the session's bound decided.
                self.assertLess(time.monotonic() - started, 4.0)
            finally:
                holder.execute("ROLLBACK")
            waiter.execute("UPDATE pg3_lock SET v = 2 WHERE id = 1")

    def test_mixed_numbers_come_back_as_their_announced_type(self):
        # A binary cursor decodes each value by the column's announced type: a DECIMAL value sent
        # under an int8 announcement reads back as a huge wrong integer.
        from decimal import Decimal
        with self.connect(autocommit=True) as conn:
            conn.execute("DROP TABLE IF EXISTS pg3m")
            conn.execute("CREATE TABLE pg3m (id INT PRIMARY KEY, i INT, d DECIMAL(6,2), f DOUBLE PRECISION)")
            conn.execute("INSERT INTO pg3m VALUES (1, 7, 1.005, 0.5), (2, NULL, NULL, NULL)")
            with conn.cursor(binary=True) as cur:
                cur.execute("SELECT COALESCE(i, 12345.67), CASE WHEN id = 1 THEN i ELSE 2.5 END, "
                            "GREATEST(i, f), d FROM pg3m ORDER BY id")
                self.assertEqual([c.type_code for c in cur.description], [1700, 1700, 701, 1700])
                self.assertEqual(cur.fetchall(), [(Decimal("7"), Decimal("7"), 7.0, Decimal("1.01")),
                                                  (Decimal("12345.67"), Decimal("2.5"), None, None)])
                cur.execute("SELECT i FROM pg3m WHERE id = 1 UNION ALL SELECT 2.5 ORDER BY 1")
                self.assertEqual(cur.fetchall(), [(Decimal("2.5"),), (Decimal("7"),)])
            for sql, code in [("SELECT 9223372036854775807 + 1", "22003"),
                              ("INSERT INTO pg3m VALUES (3, 0, 10000, 0)", "22003"),
                              ("SELECT COALESCE(i, 'x') FROM pg3m", "22P02"),
                              ("SELECT i FROM pg3m UNION SELECT CAST(d AS TEXT) FROM pg3m", "42804")]:
                with self.subTest(sql=sql):
                    with self.assertRaises(self.psycopg.Error) as cm:
                        conn.execute(sql)
                    self.assertEqual(cm.exception.sqlstate, code)

    def test_prepared_statements_survive_rollbacks_and_cache_evictions(self):
        # psycopg 3 drops its prepared statements with DEALLOCATE ALL after a rollback and
        # DEALLOCATE name when its cache is full.
        with self.connect(prepare_threshold=0) as conn:
            conn.prepared_max = 2
            conn.execute("DROP TABLE IF EXISTS pg3d")
            conn.execute("CREATE TABLE pg3d (id INT PRIMARY KEY)")
            conn.commit()
            for i in range(1, 5):
                conn.execute("INSERT INTO pg3d VALUES (%s)" + " " * i, (i,))
            conn.rollback()
            self.assertEqual(conn.info.transaction_status, self.psycopg.pq.TransactionStatus.IDLE)
            for i in range(1, 5):
                self.assertEqual(conn.execute("SELECT COUNT(*) FROM pg3d WHERE id <> %s" + " " * i, (i,)).fetchone(),
                                 (0,))
            conn.execute("INSERT INTO pg3d VALUES (%s)", (7,))
            conn.commit()
            self.assertEqual(conn.execute("SELECT id FROM pg3d").fetchall(), [(7,)])


@skip_without_binary
class Psycopg2Test(unittest.TestCase):
    def setUp(self):
        self.psycopg2 = need("psycopg2", "python3-psycopg2")

    def connect(self):
        return self.psycopg2.connect(dsn())

    def test_rollback_to_savepoint_in_a_failed_block(self):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS sp2")
        cur.execute("CREATE TABLE sp2 (id INT PRIMARY KEY)")
        conn.commit()
        cur.execute("INSERT INTO sp2 VALUES (1)")
        cur.execute("SAVEPOINT s")
        cur.execute("INSERT INTO sp2 VALUES (2)")
        with self.assertRaises(self.psycopg2.errors.UniqueViolation):
            cur.execute("INSERT INTO sp2 VALUES (1)")
        with self.assertRaises(self.psycopg2.errors.InFailedSqlTransaction):
            cur.execute("INSERT INTO sp2 VALUES (3)")
        with self.assertRaises(self.psycopg2.Error) as cm:
            cur.execute("ROLLBACK TO SAVEPOINT nosuch")
        self.assertEqual(cm.exception.pgcode, "3B001")
        cur.execute("ROLLBACK TO SAVEPOINT s")
        cur.execute("INSERT INTO sp2 VALUES (4)")
        conn.commit()
        cur.execute("SELECT id FROM sp2 ORDER BY id")
        self.assertEqual(cur.fetchall(), [(1,), (4,)])
        conn.close()

    def test_failed_commit_ends_the_transaction(self):
        a, b = self.connect(), self.connect()
        ca, cb = a.cursor(), b.cursor()
        ca.execute("DROP TABLE IF EXISTS fc2")
        ca.execute("CREATE TABLE fc2 (id INT PRIMARY KEY, n INT)")
        ca.execute("INSERT INTO fc2 VALUES (1, 0)")
        a.commit()
        # Both write the same new key; the second commit finds the first's row.
        ca.execute("INSERT INTO fc2 VALUES (2, 1)")
        try:
            cb.execute("INSERT INTO fc2 VALUES (2, 2)")
        except self.psycopg2.Error as e:
            b.rollback()
            a.commit()
            self.skipTest("the engine refuses the second write at once: " + str(e).strip())
        a.commit()
        with self.assertRaises(self.psycopg2.Error):
            b.commit()
        self.assertEqual(b.get_transaction_status(), 0, "idle after the failed COMMIT")
        cb.execute("SELECT n FROM fc2 WHERE id = 2")
        self.assertEqual(cb.fetchall(), [(1,)])
        b.rollback()
        a.close()
        b.close()

    def test_bytes_aware_datetimes_and_types_the_engine_lacks(self):
        conn = self.connect()
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS by2")
        cur.execute("CREATE TABLE by2 (id INT PRIMARY KEY, raw BLOB, at TIMESTAMP)")
        # psycopg2 writes these as '\\x...'::bytea and '...+01:00'::timestamptz literals.
        at = datetime.datetime(2024, 3, 1, 13, 0, 5, 250000, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
        cur.execute("INSERT INTO by2 VALUES (%s, %s, %s)", (1, b"\0\xffA", at))
        cur.execute("SELECT raw, at FROM by2 WHERE id = 1")
        raw, got = cur.fetchone()
        self.assertEqual((bytes(raw), got), (b"\0\xffA", at))
        for sql, words in [("CREATE TABLE dt (d DATE)", "data type DATE"),
                           ("SELECT CAST('a' AS UUID)", "data type UUID")]:
            with self.subTest(sql=sql):
                with self.assertRaises(self.psycopg2.Error) as cm:
                    cur.execute(sql)
                self.assertEqual(cm.exception.pgcode, "0A000")
                self.assertIn(words, str(cm.exception))
        conn.close()

    def test_read_only_blocks_refuse_writes(self):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS ro2")
        cur.execute("CREATE TABLE ro2 (id INT PRIMARY KEY)")
        cur.execute("INSERT INTO ro2 VALUES (1)")
        conn.commit()
        conn.set_session(readonly=True)  # each block begins READ ONLY
        cur.execute("SELECT COUNT(*) FROM ro2")
        self.assertEqual(cur.fetchone(), (1,))
        for sql in ["INSERT INTO ro2 VALUES (2)", "UPDATE ro2 SET id = 3", "DELETE FROM ro2",
                    "CREATE TABLE ro2_new (id INT)"]:
            with self.subTest(sql=sql):
                with self.assertRaises(self.psycopg2.errors.ReadOnlySqlTransaction) as cm:
                    cur.execute(sql)
                self.assertIn("in a read-only transaction", str(cm.exception))
                with self.assertRaises(self.psycopg2.errors.InFailedSqlTransaction):
                    cur.execute("SELECT 1")
                conn.rollback()
        conn.set_session(readonly=False)
        cur.execute("INSERT INTO ro2 VALUES (4)")
        conn.commit()
        # One text that begins the block and writes in it: the block is left open and failed.
        conn.autocommit = True
        with self.assertRaises(self.psycopg2.errors.ReadOnlySqlTransaction):
            cur.execute("BEGIN READ ONLY; INSERT INTO ro2 VALUES (5); COMMIT")
        self.assertEqual(conn.get_transaction_status(), self.psycopg2.extensions.TRANSACTION_STATUS_INERROR)
        cur.execute("ROLLBACK")
        cur.execute("SELECT id FROM ro2 ORDER BY id")
        self.assertEqual(cur.fetchall(), [(1,), (4,)])
        conn.close()

    def test_error_classes(self):
        conn = self.connect()
        conn.autocommit = True
        cur = conn.cursor()
        cases = [("SELECT 1 / 0", "22012"), ("SELECT * FROM no_such_table", "42P01"),
                 ("SELECT (SELECT 1 UNION ALL SELECT 2)", "21000"), ("SELEC 1", "42601")]
        for sql, code in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(self.psycopg2.Error) as cm:
                    cur.execute(sql)
                self.assertEqual(cm.exception.pgcode, code, str(cm.exception))
        cur.execute("SELECT version()")
        self.assertTrue(cur.fetchone()[0].startswith("PostgreSQL 16."))
        cur.execute("SHOW TRANSACTION ISOLATION LEVEL")
        self.assertEqual(cur.fetchone()[0], "read committed")
        conn.close()


@skip_without_binary
@unittest.skipUnless(shutil.which("psql"), "postgresql-client is not installed")
class PsqlTest(unittest.TestCase):
    def test_on_error_rollback_keeps_the_transaction(self):
        script = """
DROP TABLE IF EXISTS oer;
CREATE TABLE oer (id INT PRIMARY KEY);
\\set ON_ERROR_ROLLBACK on
BEGIN;
INSERT INTO oer VALUES (1);
INSERT INTO oer VALUES (1);
INSERT INTO oer VALUES (2);
COMMIT;
SELECT id FROM oer ORDER BY id;
"""
        env = dict(os.environ, PGPASSWORD=PASSWORD, PGSSLMODE="disable", PGCONNECT_TIMEOUT="20")
        p = subprocess.run(["psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", str(port), "-U", USER, "-d", "tavri",
                            "-f", "-"], input=script, env=env, capture_output=True, text=True, timeout=60)
        self.assertIn("duplicate key", p.stderr)
        self.assertNotIn("COMMIT without", p.stderr)
        self.assertEqual(p.stdout.split()[-2:], ["1", "2"], p.stdout + p.stderr)


GOPATH = "/usr/share/gocode"


def go_client(name):
    """The Go client pg_clients/<name>.go built against the Debian packages of GOPATH into a folder
    of the build tree (beside the server binary), rebuilt only when the source is newer."""
    source = os.path.join(HERE, "pg_clients", name + ".go")
    folder = os.path.join(os.path.dirname(os.path.abspath(os.environ["TAVRI_SERVER_BIN"])), "go-clients")
    exe = os.path.join(folder, name)
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(source):
        return exe
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, GO111MODULE="off", GOPATH=GOPATH, GOFLAGS="",
               GOCACHE=os.environ.get("GOCACHE") or os.path.join(tempfile.gettempdir(), "tavri-e2e-gocache"),
               HOME=folder)
    build = subprocess.run(["go", "build", "-p", "2", "-o", exe + ".tmp", source], env=env, capture_output=True,
                           text=True, timeout=600)
    if build.returncode != 0:
        raise AssertionError("go build %s: %s" % (name, build.stderr))
    os.replace(exe + ".tmp", exe)
    return exe


def go_url():
    return "postgres://%s:%s@127.0.0.1:%d/tavri?sslmode=disable&connect_timeout=20" % (USER, PASSWORD, port)


@skip_without_binary
@unittest.skipUnless(shutil.which("go") and os.path.isdir(GOPATH + "/src/github.com/lib/pq"),
                     "golang-go and golang-github-lib-pq-dev are not installed")
class GoLibPqTest(unittest.TestCase):
    def test_queries_with_parameters(self):
        run = subprocess.run([go_client("libpq_client"), go_url()], capture_output=True, text=True, timeout=120)
        self.assertEqual((run.returncode, run.stdout.strip()), (0, "ok"), run.stderr)


@skip_without_binary
@unittest.skipUnless(shutil.which("go") and os.path.isdir(GOPATH + "/src/github.com/jackc/pgx/v4"),
                     "golang-go and golang-github-jackc-pgx-v4-dev are not installed")
class GoPgxTest(unittest.TestCase):
    def test_binary_parameters_nested_transactions_errors_and_timeout(self):
        run = subprocess.run([go_client("pgx_client"), go_url()], capture_output=True, text=True, timeout=120)
        self.assertEqual((run.returncode, run.stdout.strip()), (0, "ok"), run.stderr)


def npm_modules(folder_name, packages):
    """node_modules holding `packages` (name -> npm install spec), installed with npm into a folder
    of the build tree (beside the server binary) on first use; skips the test when npm cannot
    install them."""
    if not (shutil.which("node") and shutil.which("npm")):
        raise unittest.SkipTest("node and npm are not installed")
    folder = os.path.join(os.path.dirname(os.path.abspath(os.environ["TAVRI_SERVER_BIN"])), folder_name)
    modules = os.path.join(folder, "node_modules")

    def present():
        return all(os.path.isfile(os.path.join(modules, name, "package.json")) for name in packages)

    if present():
        return modules
    os.makedirs(folder, exist_ok=True)
    specs = list(packages.values())
    try:
        p = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error", "--prefix", folder] + specs,
                           capture_output=True, text=True, timeout=180, cwd=folder)
    except subprocess.TimeoutExpired:
        raise unittest.SkipTest("npm install %s timed out (is the npm registry reachable?)" % " ".join(specs))
    if p.returncode != 0 or not present():
        raise unittest.SkipTest("npm could not install %s: %s" % (
            " ".join(specs), (p.stderr.strip().splitlines() or ["no output"])[-1]))
    return modules


def node_pg_modules():
    return npm_modules("node-pg", {"pg": "pg"})


@skip_without_binary
class NodePgTest(unittest.TestCase):
    def test_parameters_prepared_statements_transactions_and_pool(self):
        modules = node_pg_modules()
        config = {"host": "127.0.0.1", "port": port, "user": USER, "password": PASSWORD, "database": "tavri",
                  "ssl": False, "connectionTimeoutMillis": 20000}
        run = subprocess.run(["node", os.path.join(HERE, "pg_clients", "node_pg_client.js"), json.dumps(config)],
                             env=dict(os.environ, NODE_PATH=modules, TZ="Asia/Kolkata"), capture_output=True, text=True,
                             timeout=120)
        self.assertEqual((run.returncode, run.stdout.strip()), (0, "ok"), run.stderr)


@skip_without_binary
class NodePostgresTest(unittest.TestCase):
    """The `postgres` package, in its current major and in the 3.x line most code still runs."""

    def test_types_prepared_statements_transactions_errors_and_runaways(self):
        modules = npm_modules("node-postgres", {"postgres": "postgres@4", "postgres3": "postgres3@npm:postgres@3"})
        config = {"host": "127.0.0.1", "port": port, "user": USER, "password": PASSWORD, "database": "tavri",
                  "ssl": False, "connect_timeout": 20}
        # 3.x sends one cancel per query, which can reach the server before the statement runs
        # and then stops nothing; its runaway is stopped by statement_timeout alone.
        for package, cancel in [("postgres", "cancel"), ("postgres3", "")]:
            with self.subTest(package=package):
                run = subprocess.run(["node", os.path.join(HERE, "pg_clients", "node_postgres_client.mjs"), modules,
                                      package, json.dumps(config), cancel],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual((run.returncode, run.stdout.strip()), (0, "ok"), run.stderr)


JDBC_JAR = "/usr/share/java/postgresql.jar"


@skip_without_binary
@unittest.skipUnless(shutil.which("java") and os.path.exists(JDBC_JAR),
                     "default-jre-headless and libpostgresql-jdbc-java are not installed")
class PgjdbcTest(unittest.TestCase):
    def test_prepared_statements_savepoints_and_metadata(self):
        url = "jdbc:postgresql://127.0.0.1:%d/tavri" % port
        run = subprocess.run(["java", "-cp", JDBC_JAR, os.path.join(HERE, "pg_clients", "JdbcClient.java"), url, USER,
                              PASSWORD], capture_output=True, text=True, timeout=180)
        self.assertEqual((run.returncode, run.stdout.strip()), (0, "ok"), run.stderr[-3000:])


@skip_without_binary
class SqlalchemyTest(unittest.TestCase):
    def setUp(self):
        self.sa = need("sqlalchemy", "python3-sqlalchemy")
        need("psycopg2", "python3-psycopg2")

    def engine(self):
        return self.sa.create_engine("postgresql+psycopg2://%s:%s@127.0.0.1:%d/tavri?sslmode=disable" %
                                     (USER, PASSWORD, port))

    def test_over_asyncpg(self):
        # asyncpg's type introspection at connect, and the has_table check of create_all with
        # its table name bound as a parameter.
        need("asyncpg", "python3-asyncpg")
        from sqlalchemy.ext.asyncio import create_async_engine
        sa = self.sa
        meta = sa.MetaData()
        sa.Table("sa_async", meta, sa.Column("id", sa.Integer, primary_key=True), sa.Column("name", sa.String(20)))

        async def body():
            engine = create_async_engine("postgresql+asyncpg://%s:%s@127.0.0.1:%d/tavri" % (USER, PASSWORD, port))
            try:
                async with engine.begin() as conn:
                    await conn.run_sync(meta.drop_all)
                    await conn.run_sync(meta.create_all)
                    await conn.execute(sa.text("INSERT INTO sa_async VALUES (1, 'a')"))
                async with engine.connect() as conn:
                    rows = (await conn.execute(sa.text("SELECT id, name FROM sa_async WHERE id = :id"), {"id": 1})).all()
                    self.assertEqual([tuple(r) for r in rows], [(1, "a")])
            finally:
                await engine.dispose()
        asyncio.run(asyncio.wait_for(body(), 60))

    def test_connect_create_all_and_reflect(self):
        sa = self.sa
        engine = self.engine()
        try:
            meta = sa.MetaData()
            sa.Table("sa_parent", meta, sa.Column("id", sa.Integer, primary_key=True, autoincrement=False),
                     sa.Column("name", sa.Text, nullable=False), sa.Column("at", sa.DateTime(timezone=True)),
                     sa.Column("code", sa.String(20), unique=True), sa.Column("k", sa.Integer, index=True))
            child = sa.Table("sa_child", meta, sa.Column("id", sa.BigInteger, primary_key=True, autoincrement=False),
                             sa.Column("parent", sa.Integer, sa.ForeignKey("sa_parent.id", ondelete="CASCADE")),
                             sa.Column("f", sa.Float), sa.Column("ok", sa.Boolean), sa.Column("raw", sa.LargeBinary))
            sa.Index("sa_child_two", child.c.parent, child.c.id)
            with engine.begin() as conn:
                conn.execute(sa.text("DROP TABLE IF EXISTS sa_child"))
                conn.execute(sa.text("DROP TABLE IF EXISTS sa_parent"))
            meta.create_all(engine)
            meta.create_all(engine)  # a second time finds the tables and creates nothing
            insp = sa.inspect(engine)
            self.assertTrue(insp.has_table("sa_parent"))
            self.assertFalse(insp.has_table("sa_absent"))
            self.assertIn("sa_parent", insp.get_table_names())
            cols = insp.get_columns("sa_parent")
            self.assertEqual([(c["name"], c["nullable"]) for c in cols],
                             [("id", False), ("name", False), ("at", True), ("code", True), ("k", True)])
            self.assertIsInstance(cols[0]["type"], sa.Integer)
            self.assertEqual(insp.get_pk_constraint("sa_parent")["constrained_columns"], ["id"])
            self.assertEqual([(i["name"], i["column_names"]) for i in insp.get_indexes("sa_parent")],
                             [("ix_sa_parent_k", ["k"])])
            self.assertEqual(insp.get_schema_names(), ["public"])
            self.assertEqual(insp.get_sequence_names(), [], "no table is listed as a sequence")
            # Whole tables reflected: columns with their types, keys, the foreign key, UNIQUE and indexes.
            reflected = sa.MetaData()
            reflected.reflect(engine, only=["sa_parent", "sa_child"])
            parent, kid = reflected.tables["sa_parent"], reflected.tables["sa_child"]
            self.assertEqual([type(c.type).__name__ for c in kid.columns],
                             ["BIGINT", "INTEGER", "DOUBLE_PRECISION", "BOOLEAN", "BYTEA"])
            self.assertEqual([(fk.parent.name, fk.target_fullname, fk.ondelete) for fk in kid.foreign_keys],
                             [("parent", "sa_parent.id", "CASCADE")])
            self.assertEqual(sorted((i.name, [c.name for c in i.columns]) for i in kid.indexes),
                             [("sa_child_two", ["parent", "id"])])
            self.assertEqual([[c.name for c in u.columns] for u in parent.constraints
                              if isinstance(u, sa.UniqueConstraint)], [["code"]])
            self.assertEqual([c.name for c in parent.primary_key.columns], ["id"])
            at = datetime.datetime(2024, 3, 1, 12, 0, 5, tzinfo=UTC)
            with engine.begin() as conn:
                conn.execute(sa.text("INSERT INTO sa_parent (id, name, at) VALUES (:i, :n, :a)"),
                             {"i": 1, "n": "x", "a": at})
                self.assertEqual(conn.execute(sa.text("SELECT id, name, at FROM sa_parent")).fetchall(),
                                 [(1, "x", at)])
                conn.execute(kid.insert(), {"id": 7, "parent": 1, "f": 0.5, "ok": True, "raw": b"\0\xff"})
                self.assertEqual(conn.execute(sa.select(kid)).fetchall(), [(7, 1, 0.5, True, b"\0\xff")])
        finally:
            engine.dispose()

    def test_begin_nested_in_a_failed_block(self):
        sa = self.sa
        engine = self.engine()
        try:
            meta = sa.MetaData()
            t = sa.Table("sa_nested", meta, sa.Column("id", sa.Integer, primary_key=True, autoincrement=False))
            with engine.begin() as conn:
                conn.execute(sa.text("DROP TABLE IF EXISTS sa_nested"))
            meta.create_all(engine)
            with engine.connect() as conn:
                with conn.begin():
                    conn.execute(t.insert(), {"id": 1})
                    with self.assertRaises(sa.exc.IntegrityError):
                        with conn.begin_nested():
                            conn.execute(t.insert(), {"id": 2})
                            conn.execute(t.insert(), {"id": 1})
                    conn.execute(t.insert(), {"id": 3})
                self.assertEqual(conn.execute(sa.select(t.c.id).order_by(t.c.id)).scalars().all(), [1, 3])
        finally:
            engine.dispose()


@skip_without_binary
@unittest.skipUnless(shutil.which("sysbench"), "sysbench is not installed")
class SysbenchTest(unittest.TestCase):
    def sysbench(self, *args):
        return subprocess.run(["sysbench", "oltp_read_only", "--db-driver=pgsql", "--pgsql-host=127.0.0.1",
                               "--pgsql-port=%d" % port, "--pgsql-user=" + USER, "--pgsql-password=" + PASSWORD,
                               "--pgsql-db=tavri", "--tables=1", "--table-size=200"] + list(args),
                              capture_output=True, text=True, timeout=120)

    def test_prepare_takes_its_schema_and_runs(self):
        conn = need("psycopg2", "python3-psycopg2").connect(dsn())
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS sbtest1")
        # Its own schema (id SERIAL, k INTEGER DEFAULT '0') is taken as written.
        p = self.sysbench("prepare")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        cur.execute("SELECT count(*) FROM sbtest1")
        self.assertEqual(cur.fetchone()[0], 200)
        cur.execute("DROP TABLE IF EXISTS sbtest1")
        cur.execute("CREATE TABLE sbtest1 (id INT PRIMARY KEY, k INT NOT NULL, c CHAR(120) NOT NULL, "
                    "pad CHAR(60) NOT NULL)")
        cur.execute("INSERT INTO sbtest1 VALUES " + ",".join(
            "(%d, %d, '%s', '%s')" % (i, i % 37 + 1, "%011d" % i * 10, "%011d" % i * 5) for i in range(1, 201)))
        cur.execute("CREATE INDEX k_1 ON sbtest1 (k)")
        conn.close()
        # Point selects and the four range reads, in transactions, through prepared statements and
        # through plain queries.
        for mode in ("auto", "disable"):
            with self.subTest(ps_mode=mode):
                p = self.sysbench("--threads=2", "--events=40", "--time=0", "--db-ps-mode=" + mode, "run")
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertRegex(p.stdout, r"transactions:\s+40\s")
                self.assertRegex(p.stdout, r"ignored errors:\s+0\s")


if __name__ == "__main__":
    unittest.main()
