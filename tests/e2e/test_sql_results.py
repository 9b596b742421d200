"""SQL answers through the real server that were once silently wrong, and the bound on one
statement's working memory: DOUBLE columns against decimal literals, IN / NOT IN over an empty
subquery with NULLs, ORDER BY and GROUP BY by output position, and a join too large for
TAVRI_SQL_STATEMENT_MEMORY_MB refused while COUNT(*) over it is counted without building it."""

import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


@skip_without_binary
class SqlResultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_SQL_STATEMENT_MEMORY_MB": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def rows(self, c, text):
        r = c.call({"cmd": "sql", "sql": text})
        self.assertTrue(r.get("ok"), (text, r))
        return r["data"][-1].get("rows")

    def error(self, c, text):
        r = c.call({"cmd": "sql", "sql": text})
        self.assertFalse(r.get("ok"), (text, r))
        return r["error"]

    def test_doubles_against_decimal_literals(self):
        with Client(self.server.host, self.server.port) as c:
            self.rows(c, "CREATE TABLE m (id INT PRIMARY KEY, f DOUBLE)")
            self.rows(c, "CREATE INDEX m_f ON m (f)")
            self.rows(c, "INSERT INTO m VALUES (1, 89.2), (2, 0.1), (3, 0.3)")
            self.assertEqual(self.rows(c, "SELECT CAST(0.1 AS DOUBLE) = 0.1, CAST(0.1 AS DOUBLE) > 0.1"),
                             [[True, False]])
            self.assertEqual(self.rows(c, "SELECT id FROM m WHERE f = 89.2"), [[1]])
            self.assertEqual(self.rows(c, "SELECT id FROM m WHERE f IN (0.1, 0.3) ORDER BY id"), [[2], [3]])
            self.assertEqual(self.rows(c, "SELECT id FROM m WHERE f > 0.1 AND f <= 0.3"), [[3]])

    def test_in_over_an_empty_subquery_and_positions(self):
        with Client(self.server.host, self.server.port) as c:
            self.rows(c, "CREATE TABLE n (id INT PRIMARY KEY, v INT, w TEXT)")
            self.rows(c, "INSERT INTO n VALUES (1, NULL, 'b'), (2, 5, 'a'), (3, 7, 'b')")
            self.assertEqual(self.rows(c, "SELECT id FROM n WHERE v NOT IN (SELECT v FROM n WHERE id < 0) ORDER BY id"),
                             [[1], [2], [3]])
            self.assertEqual(self.rows(c, "SELECT NULL IN (SELECT v FROM n WHERE id < 0), "
                                          "NULL NOT IN (SELECT v FROM n WHERE id < 0)"), [[False, True]])
            self.assertEqual(self.rows(c, "SELECT id, w FROM n ORDER BY 2, 1 DESC"), [[2, "a"], [3, "b"], [1, "b"]])
            self.assertEqual(self.rows(c, "SELECT * FROM n ORDER BY 3 DESC, 2"), [[1, None, "b"], [3, 7, "b"], [2, 5, "a"]])
            self.assertEqual(self.rows(c, "SELECT w, count(*) FROM n GROUP BY 1 ORDER BY 1"), [["a", 1], ["b", 2]])
            self.assertEqual(self.error(c, "SELECT id FROM n ORDER BY 2"),
                             "sql error: evaluation error: ORDER BY position 2 is not in select list")
            self.assertEqual(self.error(c, "SELECT w FROM n GROUP BY 0"),
                             "sql error: evaluation error: GROUP BY position 0 is not in select list")

    def test_a_join_past_the_memory_bound_is_refused_and_count_streams(self):
        with Client(self.server.host, self.server.port) as c:
            for t in ("a", "b"):
                self.rows(c, "CREATE TABLE %s (id INT PRIMARY KEY, k INT)" % t)
                values = ", ".join("(%d, 1)" % i for i in range(600))
                self.rows(c, "INSERT INTO %s VALUES %s" % (t, values))
            want = "sql error: evaluation error: statement needs more than 1 MiB of working memory " \
                   "(TAVRI_SQL_STATEMENT_MEMORY_MB)"
            self.assertEqual(self.error(c, "SELECT a.id, b.id FROM a CROSS JOIN b"), want)
            self.assertEqual(self.error(c, "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k"), want)
            self.assertEqual(self.rows(c, "SELECT count(*) FROM a CROSS JOIN b"), [[360000]])
            self.assertEqual(self.rows(c, "SELECT count(*) FROM a CROSS JOIN b AS c CROSS JOIN (SELECT 1) AS d"), [[360000]])
            # The server goes on answering.
            self.assertEqual(self.rows(c, "SELECT count(*) FROM a JOIN b ON a.id = b.id"), [[600]])


if __name__ == "__main__":
    unittest.main()
