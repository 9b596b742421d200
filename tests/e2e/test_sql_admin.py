"""Database and user statements written as SQL text in the "sql" command."""

import json
import os
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client

PASSWORD = "Pw-for-sql-user-91"
NEW_PASSWORD = "Pw-changed-by-alter-37"


def sql(c, text):
    return c.call({"cmd": "sql", "sql": text})


@skip_without_binary
class SqlAdminWithAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_AUDIT": "1"})
        cls.admin_password = cls.server.admin_password()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def login(self, user, password):
        c = Client(self.server.host, self.server.port)
        r = c.call({"cmd": "auth_simple", "username": user, "password": password})
        self.assertTrue(r.get("ok"), r)
        return c

    def test_database_statements(self):
        with self.login("admin", self.admin_password) as a:
            for _ in range(2):
                self.assertEqual(sql(a, "CREATE DATABASE IF NOT EXISTS shop")["data"], [{"ddl": True}])
            self.assertEqual(sql(a, "create database shop")["error"], "database already exists: shop")
            rows = sql(a, "SHOW DATABASES")["data"][0]
            self.assertEqual(rows["columns"], ["database"])
            self.assertIn(["shop"], rows["rows"])
            self.assertEqual(sql(a, "USE shop")["data"], [{"use": "shop"}])
            a.ok({"cmd": "insert", "collection": "c", "doc": {"x": 1}})
            self.assertEqual(sql(a, "DROP DATABASE IF EXISTS nowhere")["data"], [{"ddl": True}])
            self.assertEqual(sql(a, "DROP DATABASE nowhere")["error"], "database not found: nowhere")
            self.assertEqual(sql(a, "USE nowhere")["error"], "database not found: nowhere")
            self.assertEqual(sql(a, "DROP DATABASE tavri")["error"], "cannot drop default database")

    def test_user_statements_never_echo_the_password(self):
        replies = []
        with self.login("admin", self.admin_password) as a:
            replies.append(sql(a, "CREATE USER sqluser WITH PASSWORD '%s' ROLE readwrite" % PASSWORD))
            self.assertEqual(replies[-1]["data"], [{"ddl": True}])
            replies.append(sql(a, "CREATE USER sqluser WITH PASSWORD '%s'" % PASSWORD))
            self.assertIn("already exists", replies[-1]["error"])
            replies.append(sql(a, "CREATE USER other WITH PASSWORD '%s' ROLE boss" % PASSWORD))
            self.assertEqual(replies[-1]["error"], "invalid role: boss (admin/readwrite/read)")
            replies.append(sql(a, "GRANT read ON DATABASE shop TO sqluser"))
            self.assertEqual(replies[-1]["data"], [{"ddl": True}])
            table = sql(a, "SHOW USERS")["data"][0]
            self.assertEqual(table["columns"], ["user", "role", "db_roles"])
            row = [r for r in table["rows"] if r[0] == "sqluser"][0]
            self.assertEqual(row[1], "readWrite")
            self.assertEqual(json.loads(row[2]), {"shop": "read"})
            replies.append(sql(a, "REVOKE ON DATABASE shop FROM sqluser"))
            self.assertEqual(replies[-1]["data"], [{"ddl": True}])
            replies.append(sql(a, "ALTER USER sqluser PASSWORD '%s'" % NEW_PASSWORD))
            self.assertEqual(replies[-1]["data"], [{"ddl": True}])
            replies.append(sql(a, "DROP USER IF EXISTS ghost"))
            self.assertEqual(replies[-1]["data"], [{"ddl": True}])
            replies.append(sql(a, "DROP USER ghost"))
            self.assertIn("not found", replies[-1]["error"])
        with self.login("sqluser", NEW_PASSWORD) as u:
            r = sql(u, "CREATE USER x WITH PASSWORD '%s'" % PASSWORD)
            replies.append(r)
            self.assertEqual(r["error"], "permission denied: 'create_user' requires the admin role")
            self.assertEqual(sql(u, "DROP DATABASE shop")["error"],
                             "permission denied: 'drop_database' requires the admin role")
        for r in replies:
            self.assertNotIn(PASSWORD, json.dumps(r))
            self.assertNotIn(NEW_PASSWORD, json.dumps(r))
        with open(os.path.join(self.server.data_dir, "_audit", "audit.log")) as f:
            audit = f.read()
        self.assertIn("create_user", audit)
        self.assertNotIn(PASSWORD, audit)
        self.assertNotIn(NEW_PASSWORD, audit)
        self.assertNotIn(PASSWORD, self.server.log())


@skip_without_binary
class SqlAdminWithoutAuthTest(unittest.TestCase):
    def test_user_statements_need_authentication(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                self.assertEqual(sql(c, "CREATE USER u WITH PASSWORD 'pw'")["error"],
                                 "user management requires authentication (set TAVRI_AUTH=1)")
                self.assertEqual(sql(c, "CREATE DATABASE plain")["data"], [{"ddl": True}])
                self.assertEqual(c.ok({"cmd": "list_databases"}).count("plain"), 1)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
