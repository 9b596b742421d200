"""Joins that used to be refused by the statement's working-memory bound, over the PostgreSQL
port with psycopg2, checked against sqlite3 (or a reference computed here) row for row:
chains of up to 20 small tables written as CROSS JOINs whose links are unqualified column
equalities in WHERE, in an order that does not follow the links; LIMIT, ORDER BY ... LIMIT
and OFFSET over a join of 640 k rows (INNER and LEFT, ties, WHERE over the joined rows), which
keep only the rows the limit uses; chains of three and four tables whose first join holds
640 k rows, which stream through the later joins (with and without a limit, LEFT and nested-loop
later joins); and LIMIT without ORDER BY over a driving or a joined table too large to read
whole, which stops reading once the limit is met. The server runs with a 4 MiB bound: the whole join
would need more."""

import random
import sqlite3
import unittest

from harness import Server, ready_port, skip_without_binary

try:
    import psycopg2
except ImportError:  # pragma: no cover - the test script installs it
    psycopg2 = None

BOUND_MB = "4"
TABLES = 64
CHAINS = 60
# Two tables whose join on k holds SIDE * SIDE / KEYS rows (640 k: 5 MB of row positions).
SIDE = 8000
KEYS = 100


def connect(port):
    conn = psycopg2.connect(host="127.0.0.1", port=port, user="admin", dbname="tavri", sslmode="disable",
                            connect_timeout=20)
    conn.autocommit = True
    return conn


@skip_without_binary
@unittest.skipIf(psycopg2 is None, "python3-psycopg2 is not installed")
class JoinLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto", "TAVRI_SQL_STATEMENT_MEMORY_MB": BOUND_MB})
        cls.port = ready_port(cls.server, "pg")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def assert_answers_as_sqlite(self, cur, lite, queries):
        for q in queries:
            try:
                cur.execute(q)
            except psycopg2.Error as e:
                self.fail("%s: %s" % (q, e))
            self.assertEqual(cur.fetchall(), lite.execute(q).fetchall(), q)

    def test_chains_of_cross_joins_linked_in_where(self):
        rng = random.Random(5)
        ddl = []
        for t in range(1, TABLES + 1):
            ddl.append("CREATE TABLE t%d (a%d INTEGER PRIMARY KEY, b%d INTEGER, x%d VARCHAR(40))" % (t, t, t, t))
            perm = list(range(1, 11))
            rng.shuffle(perm)
            ddl.append("INSERT INTO t%d VALUES " % t +
                       ", ".join("(%d, %d, 'table t%d row %d')" % (i, perm[i - 1], t, i) for i in range(1, 11)))
        # Each chain links every table to one before it in a random tree, lists the tables in
        # another order (so a table may come before the one it links to) and sometimes keys one.
        queries = []
        for _ in range(CHAINS):
            n = rng.randint(2, 20)
            ts = rng.sample(range(1, TABLES + 1), n)
            conds = []
            for i in range(1, n):
                p, c = ts[rng.randrange(i)], ts[i]
                l, r = ("a%d" % c, "b%d" % p) if rng.random() < 0.5 else ("b%d" % c, "a%d" % p)
                conds.append("%s=%s" % ((l, r) if rng.random() < 0.5 else (r, l)))
            if rng.random() < 0.5:
                conds.append("a%d=%d" % (rng.choice(ts), rng.randint(1, 10)))
            rng.shuffle(conds)
            order = ts[:]
            rng.shuffle(order)
            cols = ",".join("x%d" % t for t in rng.sample(ts, min(3, n)))
            queries.append("SELECT %s FROM %s WHERE %s" %
                           (cols, " CROSS JOIN ".join("t%d" % t for t in order), " AND ".join(conds)))
        # A qualified link, a link that is no plain equality, and a text column against an INT
        # one (left to WHERE: a join key would not compare them as WHERE does).
        queries += [
            "SELECT x1, x3 FROM t1 CROSS JOIN t2 CROSS JOIN t3 WHERE t3.a3 = t2.b2 AND a2 = b1 AND a1 < 4",
            "SELECT x4, x5 FROM t4 CROSS JOIN t5 CROSS JOIN t6 WHERE a4 = b5 AND a5 + 0 = b6 AND a6 > 7",
        ]
        lite = sqlite3.connect(":memory:")
        conn = connect(self.port)
        cur = conn.cursor()
        for d in ddl:
            lite.execute(d)
            cur.execute(d)
        for q in queries:
            cur.execute(q)
            self.assertEqual(sorted(cur.fetchall()), sorted(lite.execute(q).fetchall()), q)
        cur.execute("CREATE TABLE tx (a INTEGER PRIMARY KEY, s TEXT)")
        cur.execute("INSERT INTO tx VALUES (1, '1'), (2, 'x')")
        with self.assertRaises(psycopg2.Error, msg="INT = TEXT stays a comparison"):
            cur.execute("SELECT x1 FROM t1 CROSS JOIN tx WHERE a1 = s")
        conn.close()

    def test_limits_over_a_join_past_the_bound(self):
        rng = random.Random(11)
        conn = connect(self.port)
        cur = conn.cursor()
        lite = sqlite3.connect(":memory:")
        rows = {}
        for name in ("ja", "jb"):
            ddl = "CREATE TABLE %s (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)" % name
            cur.execute(ddl)
            lite.execute(ddl)
            rows[name] = [(i, rng.randrange(KEYS), rng.randrange(1000)) for i in range(SIDE)]
            for start in range(0, SIDE, 5000):
                part = rows[name][start:start + 5000]
                cur.execute("INSERT INTO %s VALUES %s" % (name, ",".join("(%d, %d, %d)" % r for r in part)))
                lite.executemany("INSERT INTO %s VALUES (?, ?, ?)" % name, part)
        # jc holds only some of ja's keys, so a LEFT JOIN NULL-extends the others.
        cur.execute("CREATE TABLE jc (id INTEGER PRIMARY KEY, k INTEGER, w INTEGER)")
        lite.execute("CREATE TABLE jc (id INTEGER PRIMARY KEY, k INTEGER, w INTEGER)")
        jc = [(i, i % (KEYS // 2), i * 7 % 13) for i in range(SIDE)]
        cur.execute("INSERT INTO jc VALUES %s" % ",".join("(%d, %d, %d)" % r for r in jc))
        lite.executemany("INSERT INTO jc VALUES (?, ?, ?)", jc)

        # Orders that leave no ties, so sqlite's answer is the answer.
        exact = [
            "SELECT ja.id, jb.id, ja.v + jb.v FROM ja JOIN jb ON ja.k = jb.k ORDER BY ja.v + jb.v DESC, ja.id, jb.id LIMIT 3",
            "SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k ORDER BY jb.v, ja.v DESC, jb.id, ja.id LIMIT 5 OFFSET 4",
            # Leading keys of the first side: its rows that sort too late are never probed.
            "SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k ORDER BY ja.v DESC, jb.v, ja.id, jb.id LIMIT 5 OFFSET 1",
            "SELECT ja.id, jc.id FROM ja LEFT JOIN jc ON ja.k = jc.k + 50 ORDER BY ja.v, jc.id DESC, ja.id LIMIT 4",
            "SELECT ja.id, jb.v FROM ja JOIN jb ON ja.k = jb.k WHERE ja.v * 2 > jb.v + 1500 "
            "ORDER BY jb.v, ja.id, jb.id LIMIT 7",
            "SELECT ja.id, jc.id, jc.w FROM ja LEFT JOIN jc ON ja.k = jc.k + 50 ORDER BY jc.w DESC, ja.id DESC, jc.id LIMIT 4",
            "SELECT ja.id, jc.id FROM ja LEFT JOIN jc ON ja.k = jc.k WHERE jc.id IS NULL ORDER BY ja.id LIMIT 3",
            # The last join streams; the one before it is small.
            "SELECT ja.id, jb.id, jc.w FROM jc JOIN ja ON ja.id = jc.id JOIN jb ON ja.k = jb.k "
            "ORDER BY jc.w DESC, jb.v, ja.id, jb.id LIMIT 3",
        ]
        self.assert_answers_as_sqlite(cur, lite, exact)

        # Ties and no order at all follow the join's own order: ja's rows as read, each with its
        # partners in jb's order.
        by_key = {}
        for r in rows["jb"]:
            by_key.setdefault(r[1], []).append(r)
        joined = ((a, b) for a in rows["ja"] for b in by_key.get(a[1], []))
        first = []
        for a, b in joined:
            first.append((a[0], b[0]))
            if len(first) == 12:
                break
        cur.execute("SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k LIMIT 5 OFFSET 7")
        self.assertEqual(cur.fetchall(), first[7:12])
        low = min(r[1] for r in rows["ja"])
        ties = [(a[0], b[0]) for a in rows["ja"] if a[1] == low for b in by_key.get(a[1], [])][:6]
        cur.execute("SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k ORDER BY ja.k LIMIT 6")
        self.assertEqual(cur.fetchall(), ties)

        # An item that fails on some joined row fails the statement, as over the whole join.
        with self.assertRaises(psycopg2.Error) as e:
            cur.execute("SELECT ja.id, 10 / (jb.v - jb.v) FROM ja JOIN jb ON ja.k = jb.k ORDER BY ja.id LIMIT 2")
        self.assertIn("division by zero", str(e.exception))
        # Without a LIMIT, or with one that keeps most rows, the join is still bounded.
        for q in ("SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k ORDER BY ja.v",
                  "SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k LIMIT 100000000"):
            with self.assertRaises(psycopg2.Error, msg=q) as e:
                cur.execute(q)
            self.assertIn("statement needs more than %s MiB" % BOUND_MB, str(e.exception), q)
        conn.close()

    def test_chains_stream_through_every_join(self):
        rng = random.Random(13)
        conn = connect(self.port)
        cur = conn.cursor()
        lite = sqlite3.connect(":memory:")
        rows = {}

        def table(name, cols, data):
            ddl = "CREATE TABLE %s (%s)" % (name, cols)
            cur.execute(ddl)
            lite.execute(ddl)
            width = len(data[0])
            for start in range(0, len(data), 5000):
                part = data[start:start + 5000]
                cur.execute("INSERT INTO %s VALUES %s" % (name, ",".join(
                    "(%s)" % ", ".join(str(v) for v in r) for r in part)))
                lite.executemany("INSERT INTO %s VALUES (%s)" % (name, ", ".join("?" * width)), part)
            rows[name] = data

        # ca JOIN cb on k holds 640 k rows (5 MB of row positions): only streamed does it fit.
        table("ca", "id INTEGER PRIMARY KEY, k INTEGER, v INTEGER",
              [(i, rng.randrange(KEYS), rng.randrange(1000)) for i in range(SIDE)])
        table("cb", "id INTEGER PRIMARY KEY, k INTEGER, v INTEGER",
              [(i, rng.randrange(KEYS), rng.randrange(1000)) for i in range(SIDE)])
        table("cc", "id INTEGER PRIMARY KEY, w INTEGER", [(i, i * 7 % 1009) for i in range(SIDE)])
        table("cd", "id INTEGER PRIMARY KEY, w INTEGER", [(i * 4, i % 17) for i in range(SIDE // 4)])
        table("ce", "id INTEGER PRIMARY KEY, w INTEGER", [(i * 400, i) for i in range(20)])

        exact = [
            "SELECT ca.id, cb.id, cc.w FROM ca JOIN cb ON ca.k = cb.k JOIN cc ON cc.id = cb.id "
            "ORDER BY cc.w DESC, ca.v, ca.id, cb.id LIMIT 3",
            # cd joins before cb (it is smaller), cb's rows then stream through cc.
            "SELECT ca.id, cb.id, cd.w, cc.w FROM ca JOIN cb ON ca.k = cb.k JOIN cc ON cc.id = cb.id "
            "JOIN cd ON cd.id = ca.id ORDER BY cd.w, cc.w DESC, ca.id, cb.id LIMIT 5 OFFSET 2",
            # A later LEFT join NULL-extends most rows; WHERE reads the joined rows.
            "SELECT ca.id, cb.id, cd.w FROM ca JOIN cb ON ca.k = cb.k LEFT JOIN cd ON cd.id = cb.id "
            "WHERE ca.v < cb.v ORDER BY cb.v DESC, ca.id DESC, cb.id LIMIT 4",
        ]
        self.assert_answers_as_sqlite(cur, lite, exact)

        # Without a limit: the last join keeps 1,600 of the 640 k rows, so the answer fits.
        q = "SELECT ca.id, cb.id, ce.w FROM ca JOIN cb ON ca.k = cb.k JOIN ce ON ce.id = cb.id"
        try:
            cur.execute(q)
        except psycopg2.Error as e:
            self.fail("%s: %s" % (q, e))
        self.assertEqual(sorted(cur.fetchall()), sorted(lite.execute(q).fetchall()), q)
        cur.execute("SELECT count(*) FROM ca JOIN cb ON ca.k = cb.k JOIN ce ON ce.id = cb.id")
        self.assertEqual(cur.fetchone()[0], lite.execute("SELECT count(*) FROM (%s)" % q).fetchone()[0])

        # No order: the rows of the joins one after another, ca as read, each with its cb
        # partners in cb's order, each with its ce rows in ce's order (a nested loop: no key).
        by_key = {}
        for r in rows["cb"]:
            by_key.setdefault(r[1], []).append(r)
        first = []
        for a in rows["ca"]:
            for b in by_key.get(a[1], []):
                first.extend((a[0], b[0], e[0]) for e in rows["ce"] if b[0] - 1 <= e[0] <= b[0])
            if len(first) >= 7:
                break
        cur.execute("SELECT ca.id, cb.id, ce.id FROM ca JOIN cb ON ca.k = cb.k "
                    "JOIN ce ON ce.id BETWEEN cb.id - 1 AND cb.id LIMIT 4 OFFSET 3")
        self.assertEqual(cur.fetchall(), first[3:7])
        # What the whole chain answers is still bounded.
        with self.assertRaises(psycopg2.Error) as e:
            cur.execute("SELECT ca.id, cb.id FROM ca JOIN cb ON ca.k = cb.k JOIN cc ON cc.id = cb.id")
        self.assertIn("statement needs more than %s MiB" % BOUND_MB, str(e.exception))
        conn.close()

    def test_limit_without_order_stops_the_driving_read(self):
        rng = random.Random(17)
        conn = connect(self.port)
        cur = conn.cursor()
        # dw's pads alone pass the bound: a read of every row is refused.
        dw = [(i, rng.randrange(1000), "p%05d" % i + "x" * 150) for i in range(30000)]
        cur.execute("CREATE TABLE dw (id INTEGER PRIMARY KEY, k INTEGER, pad TEXT)")
        for start in range(0, len(dw), 2000):
            cur.execute("INSERT INTO dw VALUES %s" % ",".join("(%d, %d, '%s')" % r for r in dw[start:start + 2000]))
        cur.execute("CREATE TABLE dk (id INTEGER PRIMARY KEY, name TEXT)")
        cur.execute("INSERT INTO dk VALUES %s" % ",".join("(%d, 'key %d')" % (i, i) for i in range(0, 1000, 2)))
        # Every dw row finds its partner in dm: dw is the joined table that may not be read whole.
        cur.execute("CREATE TABLE dm (id INTEGER PRIMARY KEY)")
        cur.execute("INSERT INTO dm VALUES %s" % ",".join("(%d)" % i for i in range(1000)))
        # Only the last rows of dw find a partner in dl.
        cur.execute("CREATE TABLE dl (id INTEGER PRIMARY KEY, w INTEGER)")
        cur.execute("INSERT INTO dl VALUES %s" % ",".join("(%d, %d)" % (i, i % 5) for i in range(29990, 30000)))

        with self.assertRaises(psycopg2.Error, msg="the whole read is bounded") as e:
            cur.execute("SELECT pad FROM dw ORDER BY k DESC, id LIMIT 100000")
        self.assertIn("statement needs more than %s MiB" % BOUND_MB, str(e.exception))
        names = dict((i, "key %d" % i) for i in range(0, 1000, 2))
        cases = [
            ("SELECT dw.pad, dk.name FROM dw JOIN dk ON dk.id = dw.k LIMIT 3 OFFSET 2",
             [(p, names[k]) for _, k, p in dw if k in names][2:5]),
            ("SELECT dw.id, dw.pad, dk.name FROM dw LEFT JOIN dk ON dk.id = dw.k WHERE dw.id % 3 = 1 LIMIT 4",
             [(i, p, names.get(k)) for i, k, p in dw if i % 3 == 1][:4]),
            # dm's first row finds its three rows in a first part of dw.
            ("SELECT dm.id, dw.pad FROM dm JOIN dw ON dw.k = dm.id LIMIT 3",
             [(0, p) for _, k, p in dw if k == 0][:3]),
            # The same through a later join.
            ("SELECT dm.id, dw.pad, dk.name FROM dm JOIN dw ON dw.k = dm.id JOIN dk ON dk.id = dw.k LIMIT 2",
             [(0, p, "key 0") for _, k, p in dw if k == 0][:2]),
            # The first rows read fill nothing: the joins run again over every row.
            ("SELECT dw.id, dl.w FROM dw JOIN dl ON dl.id = dw.id LIMIT 3",
             [(i, i % 5) for i in range(29990, 29993)]),
        ]
        for q, expected in cases:
            try:
                cur.execute(q)
            except psycopg2.Error as e:
                self.fail("%s: %s" % (q, e))
            self.assertEqual(cur.fetchall(), expected, q)
        conn.close()


if __name__ == "__main__":
    unittest.main()
