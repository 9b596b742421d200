"""Scripted psycopg 3 sessions on the PostgreSQL port beside the same scripts on a stock
PostgreSQL 15: each statement's outcome (rows as text and as binary values, the row count, or
the SQLSTATE of its error) must be PostgreSQL's. The scripts cover the session's time zone
(timestamp texts without an offset are read in it and shown in it) and INSERT ... ON CONFLICT.
A last test runs concurrent upserts of the same keys on the port alone."""

import datetime
import threading
import unittest

import pg_reference
from harness import Server, ready_port, skip_without_binary

TIME_ZONE_SCRIPT = [
    "CREATE TABLE tz (id INT PRIMARY KEY, ts TIMESTAMPTZ)",
    "SHOW TimeZone",
    "SET TIME ZONE 'Asia/Tokyo'",
    "SHOW TimeZone",
    # Without an offset the text is Tokyo's wall clock; with one it is that instant.
    "INSERT INTO tz VALUES (1, '2024-01-02 10:00:00'), (2, '2024-01-02 10:00:00+00'), (3, '2024-07-01')",
    "SELECT id, ts FROM tz ORDER BY id",
    "SELECT id FROM tz WHERE ts = CAST('2024-01-02 01:00:00+00' AS TIMESTAMPTZ)",
    "SELECT CAST('2024-03-01 00:30' AS TIMESTAMPTZ), CAST('2024-03-01' AS TIMESTAMPTZ)",
    "SELECT id, EXTRACT(HOUR FROM ts), EXTRACT(DAY FROM ts), date_trunc('day', ts) FROM tz ORDER BY id",
    "SET timezone = 'america/new_york'",
    "SHOW timezone",
    "SELECT id, ts FROM tz ORDER BY id",
    # A time the spring change skips takes the offset before it; one the autumn change repeats,
    # the offset after it.
    "SELECT CAST('2018-03-11 02:30' AS TIMESTAMPTZ), CAST('2018-11-04 01:30' AS TIMESTAMPTZ)",
    "SET TIME ZONE 'Asia/Kolkata'",
    "SELECT ts FROM tz WHERE id = 1",
    "SET TIME ZONE 'Mars/Olympus_Mons'",
    "SHOW TIME ZONE",
    "SET TIME ZONE 9",
    "SHOW TimeZone",
    "SELECT ts FROM tz WHERE id = 2",
    "RESET TIME ZONE",
    "SHOW TimeZone",
    "SELECT id, ts FROM tz ORDER BY id",
    "SET TIME ZONE 'Europe/Berlin'",
    "RESET ALL",
    "SHOW TimeZone",
    "SET TIME ZONE LOCAL",
    "SHOW TimeZone",
]

UPSERT_SCRIPT = [
    "CREATE TABLE up (id INT PRIMARY KEY, v INT, u TEXT UNIQUE)",
    "INSERT INTO up VALUES (1, 10, 'a'), (2, 20, 'b')",
    # DO NOTHING: any key, or only the named one.
    "INSERT INTO up VALUES (1, 11, 'x') ON CONFLICT DO NOTHING",
    "INSERT INTO up VALUES (3, 30, 'a') ON CONFLICT DO NOTHING RETURNING id",
    "INSERT INTO up VALUES (3, 30, 'c'), (3, 31, 'd'), (4, 40, 'e') ON CONFLICT (id) DO NOTHING RETURNING id, v",
    "INSERT INTO up VALUES (5, 50, 'a') ON CONFLICT (id) DO NOTHING",
    # DO UPDATE with EXCLUDED, its WHERE, RETURNING the changed row.
    "INSERT INTO up VALUES (1, 5, 'z') ON CONFLICT (id) DO UPDATE SET v = up.v + EXCLUDED.v RETURNING *",
    "INSERT INTO up VALUES (2, 5, 'z'), (6, 60, 'f') ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v WHERE up.v > 100 "
    "RETURNING id, v",
    "INSERT INTO up VALUES (11, 0, 'b') ON CONFLICT (u) DO UPDATE SET v = up.v * 2, u = EXCLUDED.u || '2'",
    "INSERT INTO up VALUES (7, 1, 'q'), (7, 2, 'r') ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v",
    "INSERT INTO up VALUES (1, 1, 'b2') ON CONFLICT (id) DO UPDATE SET u = EXCLUDED.u",
    "INSERT INTO up VALUES (8, 1, 'q') ON CONFLICT (v) DO NOTHING",
    "INSERT INTO up VALUES (8, 1, 'q') ON CONFLICT (nope) DO NOTHING",
    "INSERT INTO up VALUES (8, 1, 'q') ON CONFLICT DO UPDATE SET v = 1",
    "INSERT INTO up VALUES (1, 1, 'q') ON CONFLICT (id) DO UPDATE SET v = v + 1",
    "INSERT INTO up (id, v) VALUES (9, 90) ON CONFLICT (id) DO UPDATE SET v = 0",
    "SELECT * FROM up ORDER BY id",
    # Inside a transaction: the statement sees the block's own rows.
    "BEGIN",
    "INSERT INTO up VALUES (10, 1, 'k')",
    "INSERT INTO up VALUES (10, 2, 'k2') ON CONFLICT (id) DO UPDATE SET v = up.v + EXCLUDED.v RETURNING v",
    "DELETE FROM up WHERE id = 1",
    "INSERT INTO up VALUES (1, 100, 'a') ON CONFLICT (id) DO UPDATE SET v = -1 RETURNING v",
    "COMMIT",
    "SELECT * FROM up ORDER BY id",
    "CREATE TABLE pair (a INT, b INT, n INT, PRIMARY KEY (a, b))",
    "INSERT INTO pair VALUES (1, 1, 1) ON CONFLICT (b, a) DO UPDATE SET n = pair.n + 1",
    "INSERT INTO pair VALUES (1, 1, 1) ON CONFLICT (b, a) DO UPDATE SET n = pair.n + 1",
    "INSERT INTO pair VALUES (1, 1, 1) ON CONFLICT (a) DO NOTHING",
    "SELECT * FROM pair",
]


def run_script(conn, script):
    """The outcome of each statement: ("rows", text rows, binary rows, count), ("count", n) or
    ("error", SQLSTATE)."""
    import psycopg
    out = []
    for sql in script:
        try:
            with conn.cursor() as cur:
                cur.execute(sql)
                if cur.description is None:
                    out.append(("count", cur.rowcount))
                    continue
                text_rows = [tuple(r) for r in cur.fetchall()]
                count = cur.rowcount
            binary_rows = None
            if sql.startswith("SELECT"):
                # The same rows through a binary cursor: a timestamptz arrives as an instant.
                with conn.cursor(binary=True) as cur:
                    cur.execute(sql)
                    binary_rows = [tuple(r) for r in cur.fetchall()]
            out.append(("rows", text_rows, binary_rows, count))
        except psycopg.Error as e:
            out.append(("error", e.sqlstate))
            if conn.info.transaction_status == psycopg.pq.TransactionStatus.INERROR:
                conn.execute("ROLLBACK")
    return out


@skip_without_binary
@unittest.skipUnless(pg_reference.available(), "postgresql-15 is not installed")
class SessionsAgreeTest(pg_reference.BesidePostgres):
    def both(self):
        # Row values are compared as PostgreSQL's text; psycopg's text loaders leave it alone.
        import psycopg
        ours = self.connect(self.port, "admin", "tavri")
        theirs = self.connect(self.reference.port, "postgres", "postgres")
        for conn in (ours, theirs):
            for oid in ("int2", "int4", "int8", "numeric", "timestamptz", "timestamp"):
                conn.adapters.register_loader(oid, psycopg.types.string.TextLoader)
        return ours, theirs

    def assert_same(self, script, ours, theirs):
        a, b = run_script(ours, script), run_script(theirs, script)
        differ = ["%s\n    tavri:      %r\n    postgresql: %r" % (sql, x, y) for sql, x, y in zip(script, a, b) if x != y]
        self.assertFalse(differ, "%d statements differ:\n%s" % (len(differ), "\n".join(differ)))

    def test_session_time_zone(self):
        ours, theirs = self.both()
        with ours, theirs:
            self.assert_same(TIME_ZONE_SCRIPT, ours, theirs)
            # A naive datetime parameter is the session's wall clock; a zoned one an instant.
            for conn in (ours, theirs):
                conn.execute("SET TIME ZONE 'Asia/Tokyo'")
                conn.execute("INSERT INTO tz VALUES (%s, %s), (%s, %s)",
                             (10, datetime.datetime(2024, 5, 6, 7, 8, 9),
                              11, datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)))
            self.assert_same(["SELECT id, ts FROM tz WHERE id >= 10 ORDER BY id"], ours, theirs)

    def test_insert_on_conflict(self):
        ours, theirs = self.both()
        with ours, theirs:
            self.assert_same(UPSERT_SCRIPT, ours, theirs)


@skip_without_binary
class ConcurrentUpsertTest(unittest.TestCase):
    def test_concurrent_upserts_of_one_key_count_every_statement(self):
        try:
            import psycopg
        except ImportError:
            raise unittest.SkipTest("python3-psycopg is not installed")
        server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
        try:
            port = ready_port(server, "pg")

            def connect():
                return psycopg.connect(host="127.0.0.1", port=port, user="admin", dbname="tavri", autocommit=True,
                                       sslmode="disable", connect_timeout=20)

            with connect() as c:
                c.execute("CREATE TABLE hits (k INT PRIMARY KEY, n INT)")
                c.execute("CREATE TABLE seen (k INT PRIMARY KEY, who INT)")
            clients, rounds, keys = 6, 40, 3
            errors = []
            first = [0] * clients

            def work(me):
                try:
                    with connect() as c:
                        for r in range(rounds):
                            k = r % keys
                            c.execute("INSERT INTO hits VALUES (%s, 1) ON CONFLICT (k) DO UPDATE SET n = hits.n + 1",
                                      (k,))
                            cur = c.execute("INSERT INTO seen VALUES (%s, %s) ON CONFLICT DO NOTHING", (r, me))
                            first[me] += cur.rowcount
                except Exception as e:  # noqa: BLE001 - every failure is reported
                    errors.append(repr(e))

            threads = [threading.Thread(target=work, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            self.assertEqual(errors, [])
            with connect() as c:
                counts = dict(c.execute("SELECT k, n FROM hits").fetchall())
                seen = c.execute("SELECT COUNT(*) FROM seen").fetchone()[0]
            self.assertEqual(counts, {k: clients * len(range(k, rounds, keys)) for k in range(keys)})
            # Each key of `seen` was inserted by exactly one client; the others did nothing.
            self.assertEqual(seen, rounds)
            self.assertEqual(sum(first), rounds)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
