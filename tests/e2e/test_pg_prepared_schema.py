"""Statements held prepared while their tables change: a statement whose result would now have
other columns or other types is refused with 0A000 "cached plan must not change result type"
(a driver then prepares it again) instead of handing out rows under the old description; one
the change does not reach runs on. Through asyncpg, which prepares every statement and reads
rows in binary by the described types, and through the native protocol's prepare and exec."""

import asyncio
import unittest

from harness import Server, ready_port, skip_without_binary
from tavri_client import Client

CHANGED = "cached plan must not change result type"


@skip_without_binary
class PreparedSchemaChangeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
        cls.port = ready_port(cls.server, "pg")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def admin_connection(self, asyncpg):
        return asyncpg.connect(host="127.0.0.1", port=self.port, user="admin", database="tavri", ssl=False,
                               timeout=20)

    def run_async(self, fn):
        try:
            import asyncpg
        except ImportError:
            raise unittest.SkipTest("python3-asyncpg is not installed")

        async def body():
            conn = await self.admin_connection(asyncpg)
            try:
                await fn(conn, asyncpg)
            finally:
                await conn.close()
        asyncio.run(asyncio.wait_for(body(), 60))

    def test_asyncpg_statements_are_refused_once_their_result_changes(self):
        async def fn(conn, asyncpg):
            await conn.execute("CREATE TABLE ps (id INT PRIMARY KEY, a INT, b INT, c TEXT)")
            await conn.execute("INSERT INTO ps VALUES (1, 5, 10, 'abcd')")
            star = await conn.prepare("SELECT * FROM ps")
            narrow = await conn.prepare("SELECT id, c FROM ps WHERE id = $1")
            wide = await conn.prepare("SELECT b FROM ps")
            self.assertEqual([tuple(r) for r in await star.fetch()], [(1, 5, 10, "abcd")])
            self.assertEqual(await conn.fetch("SELECT * FROM ps"), [(1, 5, 10, "abcd")])
            await conn.execute("ALTER TABLE ps DROP COLUMN a")
            await conn.execute("ALTER TABLE ps ADD COLUMN z TEXT")
            # The held statement is refused, at every use, as PostgreSQL refuses it.
            for _ in range(2):
                with self.assertRaises(asyncpg.exceptions.InvalidCachedStatementError):
                    await star.fetch()
            # The connection's own statement cache prepares the text again and reads it right.
            self.assertEqual([tuple(r) for r in await conn.fetch("SELECT * FROM ps")], [(1, 10, "abcd", None)])
            # A statement the change does not reach runs on.
            self.assertEqual(tuple(await narrow.fetchrow(1)), (1, "abcd"))
            # A type widened under a held statement: the old int4 description would read a wrong number.
            await conn.execute("ALTER TABLE ps ALTER COLUMN b TYPE BIGINT")
            await conn.execute("UPDATE ps SET b = 5000000000")
            with self.assertRaises(asyncpg.exceptions.InvalidCachedStatementError):
                await wide.fetch()
            self.assertEqual(await conn.fetchval("SELECT b FROM ps"), 5000000000)
            # A dropped table: the statement answers its own error, not old rows.
            await conn.execute("DROP TABLE ps")
            with self.assertRaises(asyncpg.exceptions.UndefinedTableError):
                await narrow.fetch(1)
        self.run_async(fn)

    def test_changes_from_another_connection_reach_held_statements(self):
        # Unrelated definitions changing first must not let a later change that does reach the
        # statement go unseen, whether it changes a table or the view the statement reads.
        async def fn(conn, asyncpg):
            other = await self.admin_connection(asyncpg)
            try:
                await other.execute("CREATE TABLE pv_base (id INT PRIMARY KEY, a INT, b TEXT)")
                await other.execute("INSERT INTO pv_base VALUES (1, 2, 'x')")
                await other.execute("CREATE VIEW pv AS SELECT id, a FROM pv_base")
                through_view = await conn.prepare("SELECT * FROM pv")
                direct = await conn.prepare("SELECT * FROM pv_base WHERE id = $1")
                self.assertEqual([tuple(r) for r in await through_view.fetch()], [(1, 2)])
                for _ in range(3):
                    self.assertEqual(tuple(await direct.fetchrow(1)), (1, 2, "x"))
                await other.execute("CREATE TABLE pv_unrelated (x INT)")
                await other.execute("DROP TABLE pv_unrelated")
                self.assertEqual([tuple(r) for r in await through_view.fetch()], [(1, 2)])
                self.assertEqual(tuple(await direct.fetchrow(1)), (1, 2, "x"))
                await other.execute("DROP VIEW pv")
                await other.execute("CREATE VIEW pv AS SELECT id, a, b FROM pv_base")
                with self.assertRaises(asyncpg.exceptions.InvalidCachedStatementError):
                    await through_view.fetch()
                self.assertEqual(tuple(await direct.fetchrow(1)), (1, 2, "x"))
                await other.execute("ALTER TABLE pv_base ADD COLUMN c INT")
                with self.assertRaises(asyncpg.exceptions.InvalidCachedStatementError):
                    await direct.fetchrow(1)
            finally:
                await other.close()
        self.run_async(fn)

    def test_a_held_key_read_follows_its_table_made_again(self):
        # A read of one row by its key, executed over and over, then its table dropped and made
        # again (on another connection) with the same result column at another place, then altered:
        # every execute reads the table as it is, never through what an earlier run resolved.
        async def fn(conn, asyncpg):
            other = await self.admin_connection(asyncpg)
            try:
                await other.execute("CREATE TABLE pk_moved (id INT PRIMARY KEY, a INT, b TEXT)")
                await other.execute("INSERT INTO pk_moved VALUES (1, 5, 'first')")
                held = await conn.prepare("SELECT b FROM pk_moved WHERE id = $1")
                for _ in range(3):
                    self.assertEqual(await held.fetchval(1), "first")
                steps = [
                    (["DROP TABLE pk_moved", "CREATE TABLE pk_moved (b TEXT, a INT, id INT PRIMARY KEY)",
                      "INSERT INTO pk_moved VALUES ('moved', 6, 1)"], "moved"),
                    (["ALTER TABLE pk_moved DROP COLUMN a", "UPDATE pk_moved SET b = 'narrowed' WHERE id = 1"],
                     "narrowed"),
                    (["DROP TABLE pk_moved", "CREATE TABLE pk_moved (id INT PRIMARY KEY, c INT, d INT, b TEXT)",
                      "INSERT INTO pk_moved VALUES (1, 7, 8, 'widened')"], "widened"),
                ]
                for ddl, expected in steps:
                    for text in ddl:
                        await other.execute(text)
                    for _ in range(2):
                        self.assertEqual(await held.fetchval(1), expected, ddl)
            finally:
                await other.close()
        self.run_async(fn)

    def test_native_prepared_statements_are_refused_once_their_result_changes(self):
        def call(c, req):
            req = dict(req, engine="sql")
            return c.call(req)

        def data(reply):
            self.assertTrue(reply.get("ok"), reply)
            return reply["data"]

        with Client(self.server.host, self.server.port) as c:
            data(call(c, {"cmd": "sql", "sql": "CREATE TABLE nps (id INT PRIMARY KEY, a INT, b TEXT)"}))
            data(call(c, {"cmd": "sql", "sql": "INSERT INTO nps VALUES (1, 5, 'x')"}))
            star = data(call(c, {"cmd": "prepare", "sql": "SELECT * FROM nps"}))["stmt"]
            ids = data(call(c, {"cmd": "prepare", "sql": "SELECT id FROM nps"}))["stmt"]
            ret = data(call(c, {"cmd": "prepare", "sql": "INSERT INTO nps (id, b) VALUES ($1, 'y') RETURNING *"}))["stmt"]
            fresh = data(call(c, {"cmd": "prepare", "sql": "SELECT b FROM nps WHERE id = 1"}))["stmt"]
            self.assertEqual(data(call(c, {"cmd": "exec", "stmt": star}))[0]["rows"], [[1, 5, "x"]])
            self.assertEqual(data(call(c, {"cmd": "exec", "stmt": ids}))[0]["rows"], [[1]])
            self.assertEqual(data(call(c, {"cmd": "exec", "stmt": ret, "params": [2]}))[0]["rows"], [[2, None, "y"]])
            data(call(c, {"cmd": "sql", "sql": "ALTER TABLE nps DROP COLUMN a"}))
            for _ in range(2):
                self.assertIn(CHANGED, call(c, {"cmd": "exec", "stmt": star})["error"])
            self.assertEqual(data(call(c, {"cmd": "exec", "stmt": ids}))[0]["rows"], [[1], [2]])
            # A write whose answer would change is refused before it writes.
            self.assertIn(CHANGED, call(c, {"cmd": "exec", "stmt": ret, "params": [3]})["error"])
            self.assertEqual(data(call(c, {"cmd": "sql", "sql": "SELECT COUNT(*) FROM nps"}))[0]["rows"], [[2]])
            # A statement first run after the change answers the new definitions.
            self.assertEqual(data(call(c, {"cmd": "exec", "stmt": fresh}))[0]["rows"], [["x"]])
            # Prepared again, the text answers the new columns.
            again = data(call(c, {"cmd": "prepare", "sql": "SELECT * FROM nps"}))["stmt"]
            self.assertEqual(data(call(c, {"cmd": "exec", "stmt": again}))[0]["rows"], [[1, "x"], [2, "y"]])


if __name__ == "__main__":
    unittest.main()
