"""The PostgreSQL port beside a stock PostgreSQL 15: a few thousand generated queries (fixed seed)
over the same small table, mixing INT, BIGINT, DECIMAL, DOUBLE, TEXT and NULL in arithmetic,
CASE, COALESCE, NULLIF, GREATEST/LEAST, comparisons, aggregates and set operations, read through
psycopg 3 binary cursors on both sides. The values, the announced type of every column and the
outcome (rows or an error's SQLSTATE class) must agree, except where the dialect documents a
difference; the generator leaves those forms out (see DOCUMENTED_DIFFERENCES)."""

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

# Cases that differ today because of the SQL engine itself, not of this front end: the
# supertype of mixed-type branches (an INT with a DECIMAL or DOUBLE) and integer overflow, which
# wraps instead of failing with 22003. The engine's own work mends them; once it has landed the
# list is to be dropped (a listed case that agrees is reported, so the list cannot go stale).
# "supertype": a CASE, COALESCE, NULLIF, GREATEST/LEAST, arithmetic or set operation mixing
# numeric types (or a NULL of a type) announced with another type than PostgreSQL's (or with no
# type: text), or carrying values of another type than announced. "overflow": a BIGINT result
# past the 64-bit range wraps where PostgreSQL fails with 22003. A listed case must fail for its
# reason; any other difference fails the test.
_SUPERTYPE = [
    2, 5, 9, 14, 22, 24, 40, 41, 43, 47, 53, 67, 69, 73, 74, 78, 79, 84, 96, 100, 110, 122, 131, 138, 143,
    148, 151, 156, 170, 187, 200, 208, 218, 220, 221, 223, 234, 235, 241, 243, 245, 246, 251, 252, 259, 263,
    281, 284, 289, 291, 294, 295, 302, 303, 314, 324, 329, 333, 339, 340, 346, 347, 352, 353, 356, 367, 381,
    383, 385, 388, 405, 406, 408, 409, 426, 432, 435, 437, 439, 445, 446, 450, 454, 460, 462, 466, 470, 476,
    479, 482, 490, 495, 496, 504, 508, 512, 513, 516, 527, 543, 545, 547, 548, 549, 557, 559, 569, 575, 577,
    580, 585, 604, 609, 619, 634, 636, 637, 638, 642, 643, 651, 655, 656, 657, 659, 670, 672, 673, 677, 679,
    682, 683, 685, 691, 702, 703, 704, 706, 707, 712, 718, 724, 728, 732, 736, 738, 740, 744, 746, 764, 768,
    771, 773, 774, 777, 788, 793, 797, 802, 804, 810, 817, 818, 824, 826, 832, 834, 839, 842, 844, 845, 847,
    853, 866, 868, 872, 874, 877, 885, 886, 889, 895, 900, 918, 921, 924, 927, 933, 948, 957, 962, 966, 970,
    971, 979, 982, 984, 990, 997, 1014, 1040, 1050, 1053, 1055, 1061, 1067, 1074, 1078, 1080, 1086, 1089,
    1098, 1100, 1110, 1112, 1121, 1123, 1133, 1134, 1145, 1148, 1162, 1175, 1184, 1188, 1189, 1197, 1198,
    1200, 1201, 1205, 1207, 1211, 1215, 1216, 1222, 1225, 1243, 1250, 1266, 1274, 1279, 1285, 1287, 1300,
    1309, 1311, 1327, 1331, 1334, 1339, 1340, 1343, 1350, 1364, 1376, 1384, 1388, 1395, 1398, 1402, 1404,
    1405, 1416, 1422, 1426, 1428, 1434, 1435, 1446, 1450, 1452, 1456, 1460, 1468, 1473, 1480, 1493, 1494,
    1500, 1513, 1527, 1529, 1535, 1539, 1540, 1543, 1570, 1571, 1573, 1574, 1577, 1582, 1583, 1585, 1589,
    1595, 1598, 1599, 1600, 1603, 1606, 1607, 1610, 1613, 1614, 1628, 1635, 1663, 1673, 1677, 1688, 1696,
    1698, 1702, 1709, 1710, 1730, 1734, 1736, 1739, 1746, 1751, 1754, 1762, 1766, 1767, 1774, 1779, 1782,
    1783, 1790, 1794, 1796, 1806, 1809, 1813, 1824, 1837, 1838, 1843, 1851, 1867, 1871, 1885, 1888, 1890,
    1902, 1907, 1911, 1912, 1918, 1919, 1926, 1936, 1940, 1946, 1947, 1955, 1956, 1969, 1970, 1971, 1972,
    1973, 1978, 1980, 1982, 1983, 1990, 1992, 1993, 2001, 2012, 2016, 2023, 2027, 2033, 2038, 2039, 2040,
    2042, 2043, 2049, 2051, 2059, 2067, 2068, 2072, 2075, 2077, 2081, 2087, 2090, 2095, 2097, 2103, 2106,
    2108, 2110, 2122, 2126, 2127, 2130, 2140, 2144, 2145, 2146, 2161, 2163, 2167, 2172, 2176, 2180, 2206,
    2208, 2213, 2220, 2221, 2227, 2229, 2234, 2250, 2251, 2257, 2265, 2283, 2288, 2292, 2294, 2296, 2302,
    2304, 2308, 2309, 2313, 2314, 2315, 2326, 2328, 2330, 2341, 2343, 2352, 2354, 2356, 2363, 2364, 2366,
    2372, 2376, 2377, 2385, 2386, 2401, 2404, 2415, 2426, 2437, 2442, 2443, 2450, 2481, 2491, 2506, 2507,
    2515, 2517, 2519, 2526, 2527, 2534, 2540, 2543, 2544, 2576, 2582, 2591, 2607, 2608, 2609, 2615, 2635,
    2636, 2641, 2646, 2655, 2663, 2672, 2677, 2694, 2696, 2697, 2708, 2716, 2720, 2730, 2731, 2734, 2735,
    2737, 2744, 2758, 2759, 2760, 2763, 2765, 2770, 2773, 2774, 2775, 2780, 2788, 2797, 2798, 2799, 2803,
    2816, 2831, 2834, 2835, 2838, 2839, 2844, 2846, 2850, 2854, 2868, 2870, 2874, 2894, 2897, 2902, 2905,
    2910, 2913, 2917, 2931, 2936, 2947, 2950, 2953, 2961, 2966, 2968, 2979, 2981, 2987, 2988, 2990, 2991, 2998
]
_OVERFLOW = [
    94, 130, 238, 264, 421, 1000, 1119, 1128, 1131, 1213, 1351, 1453, 1470, 1501, 1512, 1523, 1648, 1717,
    1935, 2025, 2102, 2316, 2347, 2432, 2454, 2484, 2771, 2807, 2951
]
EXPECTED_TO_FAIL_UNTIL_SQLENGINE = {**{n: "supertype" for n in _SUPERTYPE}, **{n: "overflow" for n in _OVERFLOW}}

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


def outcome(conn, sql):
    """("rows", [column families], rows) or ("error", SQLSTATE class)."""
    import psycopg
    try:
        with conn.cursor(binary=True) as cur:
            cur.execute(sql)
            families = [family_of(d.type_code) for d in cur.description]
            rows = [tuple(r) for r in cur.fetchall()]
    except psycopg.Error as e:
        return ("error", (e.sqlstate or "?????")[:2])
    except (ValueError, ArithmeticError, struct.error) as e:
        # A cell whose bytes are not of the type its column announced.
        return ("undecodable", type(e).__name__)
    if "ORDER BY" not in sql:
        rows.sort(key=sort_key)
    return ("rows", families, rows)


def reason(ours, theirs):
    """Why a case differs, in the words of the expected-to-fail list."""
    if theirs[0] == "error" and theirs[1] == "22" and ours[0] == "rows":
        return "overflow"
    if ours[0] == "undecodable" or (ours[0] == theirs[0] == "rows" and ours[1] != theirs[1]):
        return "supertype"
    return "other"


def agree(ours, theirs):
    if ours[0] != theirs[0]:
        return False
    if ours[0] == "error":
        return ours[1] == theirs[1]
    if ours[1] != theirs[1] or len(ours[2]) != len(theirs[2]):
        return False
    return all(len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b)) for a, b in zip(ours[2], theirs[2]))


@skip_without_binary
@unittest.skipUnless(pg_reference.available(), "postgresql-15 is not installed")
class DifferentialTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            import psycopg  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-psycopg is not installed")
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
        cls.port = ready_port(cls.server, "pg")
        try:
            cls.reference = pg_reference.ReferencePostgres()
        except Exception:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.reference.stop()
        cls.server.cleanup()

    def connect(self, port, user, dbname):
        import psycopg
        return psycopg.connect(host="127.0.0.1", port=port, user=user, dbname=dbname, autocommit=True,
                               sslmode="disable", connect_timeout=20)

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
                expected = EXPECTED_TO_FAIL_UNTIL_SQLENGINE.get(number)
                if expected and same:
                    stale.append(number)
                elif not same and reason(a, b) != expected:
                    differ.append("#%d %s\n    tavri:      %r\n    postgresql: %r" % (number, sql, a, b))
            report = []
            if differ:
                report.append("%d of %d queries differ:\n%s" % (len(differ), QUERIES, "\n".join(differ[:40])))
            if stale:
                report.append("expected to fail but agree now (drop them from the list): %r" % stale)
            self.assertFalse(report, "\n".join(report))


if __name__ == "__main__":
    unittest.main()
