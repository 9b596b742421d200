"""The PostgreSQL port beside a stock PostgreSQL 15: a few thousand generated queries (fixed seed)
over the same small table, mixing INT, BIGINT, DECIMAL, DOUBLE, TEXT and NULL in arithmetic,
CASE, COALESCE, NULLIF, GREATEST/LEAST, comparisons, aggregates and set operations, read through
psycopg 3 binary cursors on both sides. The values, the announced type of every column and the
outcome (rows or an error's SQLSTATE class) must agree, except where the dialect documents a
difference; the generator leaves those forms out (see DOCUMENTED_DIFFERENCES).

A second generator writes what applications write: scalar functions and casts over NULLs and
edge values, integer and numeric division, VALUES in FROM, correlated subqueries and bound
parameters of every type. Its queries run through asyncpg, which describes every statement
before it binds and reads rows by the described types, and through psycopg; a few seeds run by
default (TAVRI_DIFF_SEEDS="1,2,3", TAVRI_DIFF_FORM_QUERIES per seed). Prepared statements whose
table changes between two executions are compared too."""

import asyncio
import os
import random
import struct
import unittest
from decimal import Decimal

import pg_reference
from harness import Server, ready_port, skip_without_binary

SEED = 20261219
QUERIES = int(os.environ.get("TAVRI_DIFF_QUERIES", "3000"))

# Forms the generator does not produce because the dialect differs from PostgreSQL there by
# design (each is in the README's list): LIKE ignores ASCII case, NULLs sort first, `^` is XOR,
# casts to integers truncate, timestamps keep milliseconds. Integer results are compared as one
# family (int2, int4, int8): the engine computes integer expressions in 64 bits and announces
# int8 where PostgreSQL announces int4.
DOCUMENTED_DIFFERENCES = ("LIKE", "ORDER BY over NULLs", "^", "CAST to integer", "timestamps")

# Cases that still differ, by cause. A listed case must differ for its listed reason, and one
# that agrees is reported, so the list cannot go stale.
# - SUM over integers is announced bigint and refuses overflow with 22003, where PostgreSQL
#   widens SUM(bigint) to numeric (in the README's list).
# - An overflow (22003) the engine reports where PostgreSQL answers rows because it never
#   computes the overflowing value: #944 compares with a NULL constant, which PostgreSQL folds
#   away at plan time without computing the other side; #1196 (SELECT MIN(10.00) ... WHERE i * b
#   <> 0) is planned by PostgreSQL as the first row passing WHERE (its MIN/MAX rewrite into
#   ORDER BY ... LIMIT 1), so the rows whose i * b leaves bigint are never reached. Every row's
#   WHERE is computed here, and those products do overflow: the error is the sound answer.
_SUM_OF_INTEGERS = [385, 957, 1162, 1300, 1309, 1663, 1677, 1936, 2894]
_FOLDED_BY_POSTGRESQL = [944, 1196]
KNOWN_DIFFERENCES = {**{n: "supertype" for n in _SUM_OF_INTEGERS},
                     **{n: "folded" for n in _FOLDED_BY_POSTGRESQL}}

TABLE = ("CREATE TABLE dt (id INT PRIMARY KEY, i INT, b BIGINT, n DECIMAL(12,2), f DOUBLE PRECISION, "
         "t TEXT)")
ROWS = [
    (1, 1, 10, "1.50", 0.5, "a"),
    (2, -3, 4000000000000000000, "-2.25", 2.0, "b"),
    (3, None, None, None, None, None),
    (4, 7, -7, "100.00", -1.25, "ab"),
    (5, 0, 0, "0.00", 0.0, ""),
    (6, 12, 5000000000000000000, "0.01", 1e10, "Z"),
    (7, -1, 3, None, 3.5, None),
    (8, None, 2, "3.33", None, "a"),
]


class Generator:
    """Random expressions of one type family each: 'int', 'num' (DECIMAL), 'dbl', 'text'."""

    INT_LEAVES = ["i", "b", "id", "0", "1", "2", "-3", "17"]
    NUM_LEAVES = ["n", "1.5", "0.25", "-2.75", "10.00"]
    DBL_LEAVES = ["f"]
    TEXT_LEAVES = ["t", "'a'", "'b'", "'zz'", "''"]

    def __init__(self, rng):
        self.rng = rng

    NULL_TYPES = {"int": "INT", "num": "DECIMAL", "dbl": "DOUBLE PRECISION", "text": "TEXT"}

    def leaf(self, family):
        r = self.rng
        if r.random() < 0.1:
            # A NULL of the family's type: PostgreSQL refuses an operator between untyped NULLs.
            return "CAST(NULL AS %s)" % self.NULL_TYPES[family]
        return r.choice({"int": self.INT_LEAVES, "num": self.NUM_LEAVES, "dbl": self.DBL_LEAVES,
                         "text": self.TEXT_LEAVES}[family])

    def numeric_family(self):
        return self.rng.choice(["int", "int", "num", "dbl"])

    def expr(self, family, depth=0):
        r = self.rng
        if depth >= 2 or r.random() < 0.3:
            return self.leaf(family)
        if family == "text":
            kind = r.choice(["coalesce", "case", "nullif", "concat"])
        else:
            kind = r.choice(["arith", "arith", "coalesce", "case", "nullif", "greatest", "mixed"])
        if kind == "concat":
            return "(%s || %s)" % (self.expr("text", depth + 1), self.expr("text", depth + 1))
        if kind == "arith":
            op = r.choice(["+", "-", "*"])
            return "(%s %s %s)" % (self.expr(family, depth + 1), op, self.expr(family, depth + 1))
        if kind == "mixed":
            # Two numeric families in one expression: the result takes the wider one.
            other = self.numeric_family()
            return "(%s + %s)" % (self.expr(family, depth + 1), self.expr(other, depth + 1))
        if kind == "coalesce":
            return "COALESCE(%s, %s)" % (self.expr(family, depth + 1), self.branch(family, depth))
        if kind == "nullif":
            return "NULLIF(%s, %s)" % (self.expr(family, depth + 1), self.expr(family, depth + 1))
        if kind == "greatest":
            return "%s(%s, %s)" % (r.choice(["GREATEST", "LEAST"]), self.expr(family, depth + 1),
                                   self.branch(family, depth))
        return "CASE WHEN %s THEN %s ELSE %s END" % (self.cond(depth + 1), self.expr(family, depth + 1),
                                                     self.branch(family, depth))

    def branch(self, family, depth):
        # A second branch of a numeric expression may be of another numeric family, or a bare
        # NULL, which takes the type of the other branch.
        if self.rng.random() < 0.1:
            return "NULL"
        if family != "text" and self.rng.random() < 0.5:
            family = self.numeric_family()
        return self.expr(family, depth + 1)

    def cond(self, depth=0):
        r = self.rng
        k = r.random()
        if k < 0.15:
            return "%s IS %sNULL" % (self.expr(r.choice(["int", "num", "dbl", "text"]), depth + 1),
                                     r.choice(["", "NOT "]))
        if k < 0.3:
            return "%s %s %s" % (self.expr("text", depth + 1), r.choice(["=", "<>", "<", ">="]),
                                 self.expr("text", depth + 1))
        return "%s %s %s" % (self.expr(self.numeric_family(), depth + 1), r.choice(["=", "<>", "<", "<=", ">", ">="]),
                             self.expr(self.numeric_family(), depth + 1))

    def family(self):
        return self.rng.choice(["int", "int", "num", "dbl", "text"])

    def query(self):
        r = self.rng
        shape = r.random()
        if shape < 0.35:
            return "SELECT id, %s AS v FROM dt ORDER BY id" % self.expr(self.family())
        if shape < 0.5:
            return "SELECT id FROM dt WHERE %s ORDER BY id" % self.cond()
        if shape < 0.7:
            fam = r.choice(["int", "num", "dbl"])
            agg = r.choice(["SUM", "MIN", "MAX", "COUNT"])
            return "SELECT %s(%s) FROM dt WHERE %s" % (agg, self.expr(fam), self.cond())
        if shape < 0.8:
            fam = self.family()
            return "SELECT MIN(%s), MAX(%s), COUNT(%s) FROM dt" % (self.expr(fam), self.expr(fam), self.expr(fam))
        fam = self.family()
        other = fam if fam == "text" else self.numeric_family()
        op = r.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
        return "SELECT %s FROM dt WHERE id <= %d %s SELECT %s FROM dt WHERE id >= %d" % (
            self.expr(fam), r.randint(1, 8), op, self.expr(other), r.randint(1, 8))


def family_of(oid):
    return {20: "int", 21: "int", 23: "int", 1700: "num", 700: "dbl", 701: "dbl", 25: "text", 1043: "text",
            16: "bool"}.get(oid, "oid %d" % oid)


def same_value(a, b):
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
        return a == b or abs(a - b) <= 1e-9 * max(abs(a), abs(b))
    if isinstance(a, (int, Decimal)) and isinstance(b, (int, Decimal)):
        return Decimal(a) == Decimal(b)
    return a == b


def sort_key(row):
    return [(v is None, str(type(v)), v if v is not None else 0) for v in row]


def outcome_with(conn, sql, args):
    """("rows", [column families], rows), ("error", SQLSTATE class) or ("undecodable", why)."""
    import psycopg
    try:
        with conn.cursor(binary=True) as cur:
            cur.execute(sql, args or None)
            families = [family_of(d.type_code) for d in cur.description]
            rows = [tuple(r) for r in cur.fetchall()]
    except psycopg.Error as e:
        return ("error", (e.sqlstate or "?????")[:2])
    except (ValueError, ArithmeticError, struct.error) as e:
        # A cell whose bytes are not of the type its column announced.
        return ("undecodable", type(e).__name__)
    return ("rows", families, rows)


def outcome(conn, sql):
    """outcome_with, its rows in a fixed order when the query gives none."""
    got = outcome_with(conn, sql, None)
    if got[0] == "rows" and "ORDER BY" not in sql:
        got[2].sort(key=sort_key)
    return got


def reason(ours, theirs):
    """Why a case differs, in the words of the expected-to-fail list."""
    if theirs[0] == "error" and theirs[1] == "22" and ours[0] == "rows":
        return "overflow"
    if ours[0] == "error" and ours[1] == "22" and theirs[0] == "rows":
        return "folded"
    if ours[0] == "undecodable" or (ours[0] == theirs[0] == "rows" and ours[1] != theirs[1]):
        return "supertype"
    return "other"


def agree(ours, theirs):
    if ours[0] != theirs[0]:
        return False
    if ours[0] != "rows":
        return ours[1] == theirs[1]
    if ours[1] != theirs[1] or len(ours[2]) != len(theirs[2]):
        return False
    return all(len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b)) for a, b in zip(ours[2], theirs[2]))


@skip_without_binary
@unittest.skipUnless(pg_reference.available(), "postgresql-15 is not installed")
class DifferentialTest(pg_reference.BesidePostgres):
    def test_generated_queries_agree_with_postgresql(self):
        with self.connect(self.port, "admin", "tavri") as ours, \
                self.connect(self.reference.port, "postgres", "postgres") as theirs:
            for conn in (ours, theirs):
                conn.execute(TABLE)
                with conn.cursor() as cur:
                    cur.executemany("INSERT INTO dt VALUES (%s, %s, %s, %s, %s, %s)",
                                    [(r[0], r[1], r[2], None if r[3] is None else Decimal(r[3]), r[4], r[5])
                                     for r in ROWS])
            gen = Generator(random.Random(SEED))
            differ, stale = [], []
            for number in range(QUERIES):
                sql = gen.query()
                a, b = outcome(ours, sql), outcome(theirs, sql)
                same = agree(a, b)
                expected = KNOWN_DIFFERENCES.get(number)
                if expected and same:
                    stale.append(number)
                elif not same and reason(a, b) != expected:
                    differ.append("#%d %s\n    tavri:      %r\n    postgresql: %r" % (number, sql, a, b))
            report = []
            if differ:
                report.append("%d of %d queries differ:\n%s" % (len(differ), QUERIES, "\n".join(differ[:40])))
            if stale:
                report.append("listed as differing but agree now (drop them from the list): %r" % stale)
            self.assertFalse(report, "\n".join(report))


SEEDS = [int(x) for x in os.environ.get("TAVRI_DIFF_SEEDS", "1,2,3").split(",") if x.strip()]
FORM_QUERIES = int(os.environ.get("TAVRI_DIFF_FORM_QUERIES", "250"))


class UserForms:
    """Queries over dt in the forms applications write, each with its bound arguments ($1, $2, ...
    in order, each once)."""

    def __init__(self, rng):
        self.rng = rng
        self.args = []

    def param(self, value):
        self.args.append(value)
        return "$%d" % len(self.args)

    def operand(self, written, bound):
        """One of the written operands, or (as often as one of them) a parameter bound to one of
        the values."""
        r = self.rng
        k = r.randrange(len(written) + 1)
        return written[k] if k < len(written) else self.param(r.choice(bound))

    def int_operand(self):
        return self.operand(["i", "b", "id", "0", "1", "-3", "7", "NULL::int"], [2, -5, 0, None, 9])

    def num_operand(self):
        return self.operand(["n", "1.5", "-2.25", "0.01", "CAST(NULL AS numeric)"],
                            [Decimal("2.5"), Decimal("-0.125"), Decimal("3"), None])

    def dbl_operand(self):
        return self.operand(["f", "CAST(2.5 AS double precision)", "CAST(-0.5 AS double precision)"],
                            [0.5, -3.5, 1e10, None])

    def text_operand(self):
        return self.operand(["t", "'x'", "''", "NULL::text", "'Ab'"], ["ab", "", "Z", None])

    def scalar(self):
        r = self.rng
        k = r.randrange(12)
        if k == 0:
            return "concat(%s, %s, %s)" % (self.text_operand(), self.text_operand(), r.choice(["NULL", "1", "t"]))
        if k == 1:
            operand = r.choice([self.int_operand, self.num_operand, self.dbl_operand])
            return "%s(%s)" % (r.choice(["abs", "round", "ceil", "floor", "sign"]), operand())
        if k == 2:
            return "round(%s, %d)" % (self.num_operand(), r.randrange(3))
        if k == 3:
            # Integer division and modulo, negative operands and zero divisors included.
            return "(%s %s %s)" % (self.int_operand(), r.choice(["/", "%"]), self.int_operand())
        if k == 4:
            divisor = r.choice([self.num_operand, self.int_operand, lambda: "3", lambda: "7"])
            return "(%s / %s)" % (self.num_operand(), divisor())
        if k == 5:
            return "length(%s)" % self.text_operand()
        if k == 6:
            return "%s(%s)" % (r.choice(["upper", "lower", "trim"]), self.text_operand())
        if k == 7:
            return "substr(%s, %s, %s)" % (self.text_operand(), r.choice(["1", "2", "0"]), r.choice(["1", "2", "5"]))
        if k == 8:
            return "CAST(%s AS text)" % r.choice([self.int_operand, self.num_operand, lambda: "true"])()
        if k == 9:
            return r.choice([lambda: "CAST(%s AS numeric)" % r.choice([self.int_operand, lambda: "'1.50'"])(),
                             lambda: "CAST(%s AS numeric(%d,%d))" % (self.num_operand(), r.choice([3, 6]), r.randrange(3)),
                             lambda: "CAST(%s AS varchar(2))" % self.text_operand(),
                             lambda: "CAST(%s AS int)" % r.choice(["b", "i", "id"])])()
        if k == 10:
            return "COALESCE(%s, %s)" % (self.int_operand(), self.int_operand())
        return "(%s + 1)" % self.int_operand()

    def bare_params(self, text):
        """The operands of concat() and of an operator between two parameters are written out:
        PostgreSQL cannot type a parameter there ("could not determine data type"), which the
        engine types as the other operand or as text instead (in the README's list)."""
        import re
        return re.search(r"concat\([^)]*\$\d|\$\d+ [-+*/%] \$\d", text) is not None

    def query(self):
        for _ in range(100):
            sql = self.one_query()
            if not self.bare_params(sql):
                return sql
        return sql

    def one_query(self):
        self.args = []
        r = self.rng
        k = r.randrange(6)
        if k <= 1:
            return "SELECT id, %s AS v FROM dt ORDER BY id" % self.scalar()
        if k == 2:
            rows = []
            for _ in range(r.randint(1, 3)):
                rows.append("(%d, %s, %s)" % (len(rows) + 1, r.choice(["'abcdefgh'", "'x'", "NULL"]),
                                              r.choice(["1.5", "2", "-0.25"])))
            return "SELECT k, x, y FROM (VALUES %s) v(k, x, y) ORDER BY k" % ", ".join(rows)
        if k == 3:
            sub = r.choice([lambda: "EXISTS (SELECT 1 FROM dt i WHERE i.id = o.id + 1 AND i.b > o.b)",
                            lambda: "o.i IN (SELECT i.i FROM dt i WHERE i.id <> o.id)",
                            lambda: "(SELECT max(i.b) FROM dt i WHERE i.id < o.id) > %s" % self.int_operand()])()
            return "SELECT id FROM dt o WHERE %s ORDER BY id" % sub
        if k == 4:
            return "SELECT id, (SELECT i.t FROM dt i WHERE i.id = o.id + 1) AS nxt FROM dt o ORDER BY id"
        return "SELECT id FROM dt WHERE %s %s %s ORDER BY id" % (
            r.choice(["length(t)", "i", "b", "n", "f"]), r.choice(["=", "<", ">="]),
            self.param(r.choice([1, 2, 0, Decimal("1.5"), 2.0])))


def only_null_columns_differ(a, b):
    """Rows alike but for the announced type of columns that hold only NULL: a parameter the
    client declared (psycopg sends its type) is not looked at when the engine types the column,
    so a NULL-only result may be announced by the other operand's type (in the README's list)."""
    if a[0] != "rows" or b[0] != "rows" or len(a[1]) != len(b[1]) or len(a[2]) != len(b[2]):
        return False
    for col, (fa, fb) in enumerate(zip(a[1], b[1])):
        if fa != fb and not all(row[col] is None for row in a[2] + b[2]):
            return False
    return all(len(x) == len(y) and all(same_value(p, q) for p, q in zip(x, y)) for x, y in zip(a[2], b[2]))


def asyncpg_family(type_name):
    return {"int2": "int", "int4": "int", "int8": "int", "numeric": "num", "float4": "dbl", "float8": "dbl",
            "text": "text", "varchar": "text", "bpchar": "text", "bool": "bool"}.get(type_name, type_name)


async def asyncpg_outcome(conn, sql, args):
    """As outcome(), through a statement asyncpg prepares and describes before it binds."""
    import asyncpg
    try:
        stmt = await conn.prepare(sql)
        families = [asyncpg_family(a.type.name) for a in stmt.get_attributes()]
        rows = [tuple(r) for r in await stmt.fetch(*args)]
    except asyncpg.PostgresError as e:
        return ("error", (e.sqlstate or "?????")[:2])
    except (asyncpg.exceptions.DataError, asyncpg.InterfaceError, ValueError, TypeError, ArithmeticError) as e:
        # An argument the described parameter type refuses, or a cell not of its announced type.
        return ("undecodable", type(e).__name__)
    return ("rows", families, rows)


def psycopg_outcome(conn, sql, args):
    import re
    return outcome_with(conn, re.sub(r"\$\d+", "%s", sql), args)


@skip_without_binary
@unittest.skipUnless(pg_reference.available(), "postgresql-15 is not installed")
class DescribeFirstDifferentialTest(pg_reference.BesidePostgres):
    def asyncpg_connect(self, port, user, database):
        import asyncpg
        return asyncpg.connect(host="127.0.0.1", port=port, user=user, database=database, ssl=False, timeout=20)

    def setUp(self):
        try:
            import asyncpg  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-asyncpg is not installed")

    def test_generated_user_forms_agree_through_both_drivers(self):
        async def body():
            ours = await self.asyncpg_connect(self.port, "admin", "tavri")
            theirs = await self.asyncpg_connect(self.reference.port, "postgres", "postgres")
            try:
                for conn in (ours, theirs):
                    await conn.execute("DROP TABLE IF EXISTS dt")
                    await conn.execute(TABLE)
                    await conn.executemany("INSERT INTO dt VALUES ($1, $2, $3, $4, $5, $6)",
                                           [(r[0], r[1], r[2], None if r[3] is None else Decimal(r[3]), r[4], r[5])
                                            for r in ROWS])
                differ, queries = [], 0
                with self.connect(self.port, "admin", "tavri") as pours, \
                        self.connect(self.reference.port, "postgres", "postgres") as ptheirs:
                    for seed in SEEDS:
                        gen = UserForms(random.Random(seed))
                        for number in range(FORM_QUERIES):
                            sql = gen.query()
                            args = list(gen.args)
                            queries += 1
                            a, b = await asyncpg_outcome(ours, sql, args), await asyncpg_outcome(theirs, sql, args)
                            if not agree(a, b):
                                differ.append("asyncpg seed %d #%d %s %r\n    tavri:      %r\n    postgresql: %r" %
                                              (seed, number, sql, args, a, b))
                            a, b = psycopg_outcome(pours, sql, args), psycopg_outcome(ptheirs, sql, args)
                            if not agree(a, b) and not only_null_columns_differ(a, b):
                                differ.append("psycopg seed %d #%d %s %r\n    tavri:      %r\n    postgresql: %r" %
                                              (seed, number, sql, args, a, b))
                self.assertFalse(differ, "%d of %d queries differ:\n%s" % (len(differ), queries, "\n".join(differ[:30])))
            finally:
                await ours.close()
                await theirs.close()
        asyncio.run(asyncio.wait_for(body(), 600))

    def test_prepared_statements_across_schema_changes(self):
        # (change, then the prepared statement's next two runs): refused once the result type
        # changed, as PostgreSQL refuses it, and the text prepared again reads right.
        changes = ["ALTER TABLE sc DROP COLUMN a", "ALTER TABLE sc ADD COLUMN z TEXT",
                   "ALTER TABLE sc ALTER COLUMN b TYPE BIGINT", "CREATE INDEX sc_b ON sc (b)"]

        async def run(conn, stmt):
            try:
                return ("rows", [tuple(r) for r in await stmt.fetch()])
            except Exception as e:  # noqa: BLE001 - the class is what is compared
                return ("error", type(e).__name__)

        async def body():
            ours = await self.asyncpg_connect(self.port, "admin", "tavri")
            theirs = await self.asyncpg_connect(self.reference.port, "postgres", "postgres")
            try:
                stmts = {}
                for name, conn in (("ours", ours), ("theirs", theirs)):
                    await conn.execute("DROP TABLE IF EXISTS sc")
                    await conn.execute("CREATE TABLE sc (id INT PRIMARY KEY, a INT, b INT, c TEXT)")
                    await conn.execute("INSERT INTO sc VALUES (1, 5, 10, 'abcd')")
                for change in changes:
                    got = {}
                    for name, conn in (("ours", ours), ("theirs", theirs)):
                        stmts[name] = [await conn.prepare("SELECT * FROM sc"), await conn.prepare("SELECT id, c FROM sc")]
                        await conn.execute(change)
                        if "BIGINT" in change:
                            await conn.execute("UPDATE sc SET b = 5000000000")
                        got[name] = [await run(conn, st) for st in stmts[name]]
                        got[name].append(await run(conn, stmts[name][0]))
                        got[name].append(("rows", [tuple(r) for r in await conn.fetch("SELECT * FROM sc")]))
                    with self.subTest(change=change):
                        self.assertEqual(got["ours"], got["theirs"])
            finally:
                await ours.close()
                await theirs.close()
        asyncio.run(asyncio.wait_for(body(), 120))


if __name__ == "__main__":
    unittest.main()
