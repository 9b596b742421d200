"""TAVRI_AUTH=1: first start, auth_simple, SCRAM-SHA-256, roles and the audit log."""

import json
import os
import stat
import threading
import time
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


@skip_without_binary
class AccountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_AUDIT": "1"})
        secret = os.path.join(cls.server.data_dir, "_auth", "initial_admin_password")
        with open(secret) as f:
            cls.admin_password = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self, fmt="json"):
        return Client(self.server.host, self.server.port, fmt)

    def admin(self):
        c = self.client()
        self.assertEqual(c.ok({"cmd": "auth_simple", "username": "admin", "password": self.admin_password}),
                         {"role": "admin", "done": True})
        return c

    def audit_lines(self):
        with open(os.path.join(self.server.data_dir, "_audit", "audit.log")) as f:
            return [json.loads(l) for l in f if l.strip()]

    def test_first_start_keeps_the_password_out_of_the_log(self):
        log = self.server.log()
        self.assertIn("=== FIRST STARTUP: default admin user created ===", log)
        self.assertNotIn(self.admin_password, log)
        path = os.path.join(self.server.data_dir, "_auth", "users.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            users = json.load(f)
        self.assertEqual(users[0]["username"], "admin")
        self.assertEqual(len(users[0]["password_hash"]), 97)
        self.assertNotIn(self.admin_password, json.dumps(users))

    def test_gate_before_login(self):
        with self.client() as c:
            self.assertEqual(c.ok({"cmd": "ping"}), "pong")
            self.assertEqual(c.call({"cmd": "find", "collection": "x"})["error"], "authentication required")
            self.assertEqual(c.call({"cmd": "auth_simple", "username": "admin", "password": "wrong"})["error"],
                             "authentication failed")
            self.assertEqual(c.call({"cmd": "authenticate_continue", "payload": "x"})["error"],
                             "no SCRAM state; send 'authenticate' first")
            self.assertEqual(c.call({"cmd": "watch"})["error"], "authentication required")

    def test_scram_login_and_failures(self):
        with self.admin() as a:
            a.ok({"cmd": "create_user", "username": "sc", "password": "s3cret", "role": "readWrite"})
        for fmt in ("json", "msgpack", "tavwire"):
            with self.client(fmt) as c:
                r = c.scram_login("sc", "s3cret")
                self.assertTrue(r["ok"], r)
                self.assertTrue(r["data"]["done"])
                c.ok({"cmd": "insert", "collection": "scram", "doc": {"f": fmt}})
        with self.client() as c:
            self.assertEqual(c.scram_login("sc", "wrong")["error"], "authentication failed")
            self.assertEqual(c.scram_login("sc", "s3cret", tamper=True)["error"], "authentication failed")
            # Unknown users get a normal-looking first answer and fail only at the end.
            self.assertEqual(c.scram_login("ghost", "x")["error"], "authentication failed")
            self.assertEqual(c.call({"cmd": "find", "collection": "x"})["error"], "authentication required")

    def test_roles_and_audit(self):
        with self.admin() as a:
            a.ok({"cmd": "create_user", "username": "reader", "password": "pw"})
            a.ok({"cmd": "create_user", "username": "writer", "password": "pw", "role": "readwrite"})
            self.assertEqual(a.ok({"cmd": "grant_db_role", "username": "writer", "database": "tavri", "role": "read"}),
                             "granted role 'read' on database 'tavri' to user 'writer'")
            users = {u["username"]: u for u in a.ok({"cmd": "list_users"})}
            self.assertEqual(users["reader"], {"username": "reader", "role": "read"})
            a.ok({"cmd": "insert", "collection": "docs", "doc": {"n": 1}})
        with self.client() as r:
            self.assertEqual(r.ok({"cmd": "auth_simple", "username": "reader", "password": "pw"}),
                             {"role": "read", "done": True})
            self.assertEqual(len(r.ok({"cmd": "find", "collection": "docs"})), 1)
            self.assertEqual(r.call({"cmd": "insert", "collection": "docs", "doc": {}})["error"],
                             "permission denied: role 'read' cannot execute 'insert'")
            self.assertEqual(r.call({"cmd": "create_user", "username": "x", "password": "y"})["error"],
                             "permission denied: role 'read' cannot execute 'create_user'")
            self.assertEqual(r.call({"cmd": "watch"})["error"], "permission denied: watch requires Admin role")
        with self.client() as w:
            w.ok({"cmd": "auth_simple", "username": "writer", "password": "pw"})
            # The per-database override decides, the message names the login role.
            self.assertEqual(w.call({"cmd": "insert", "collection": "docs", "doc": {}})["error"],
                             "permission denied: role 'readWrite' cannot execute 'insert'")
        lines = self.audit_lines()
        denied = [l for l in lines if l["result"] == "denied" and l["user"] == "reader" and l["cmd"] == "insert"]
        self.assertEqual(len(denied), 1)
        self.assertEqual(denied[0]["collection"], "docs")
        self.assertEqual(list(denied[0].keys()), ["ts", "user", "cmd", "collection", "result", "detail"])
        created = [l for l in lines if l["cmd"] == "create_user" and l["user"] == "admin"]
        self.assertTrue(created and created[0]["collection"] is None and created[0]["result"] == "ok")
        self.assertFalse(any(l["cmd"] in ("auth_simple", "hello", "ping") and l["result"] == "ok" and
                             l["user"] == "anonymous" for l in lines))

    def test_role_override_holds_under_every_name_of_the_default_database(self):
        with self.admin() as a:
            a.ok({"cmd": "create_user", "username": "aliased", "password": "pw", "role": "readWrite"})
            a.ok({"cmd": "grant_db_role", "username": "aliased", "database": "tavri", "role": "read"})
        denied = "permission denied: role 'readWrite' cannot execute 'insert'"
        with self.client() as w:
            w.ok({"cmd": "auth_simple", "username": "aliased", "password": "pw"})
            for db in ("tavri", "postgres", ""):
                r = w.call({"cmd": "insert", "collection": "alias_docs", "db": db, "doc": {}})
                self.assertEqual(r.get("error"), denied, db)
            for db in ("postgres", ""):
                w.ok({"cmd": "use_db", "name": db})
                self.assertEqual(w.call({"cmd": "insert", "collection": "alias_docs", "doc": {}}).get("error"),
                                 denied, db)
            self.assertEqual(w.ok({"cmd": "count", "collection": "alias_docs"}), {"count": 0})
        # A grant made through an alias is the default database's grant, and is revoked as one.
        with self.admin() as a:
            a.ok({"cmd": "create_user", "username": "aliased2", "password": "pw", "role": "readWrite"})
            a.ok({"cmd": "grant_db_role", "username": "aliased2", "database": "postgres", "role": "read"})
            users = {u["username"]: u for u in a.ok({"cmd": "list_users"})}
            self.assertEqual(users["aliased2"]["db_roles"], {"tavri": "read"})
        with self.client() as w:
            w.ok({"cmd": "auth_simple", "username": "aliased2", "password": "pw"})
            self.assertEqual(w.call({"cmd": "insert", "collection": "alias_docs", "doc": {}}).get("error"), denied)
        with self.admin() as a:
            a.ok({"cmd": "revoke_db_role", "username": "aliased2", "database": ""})
        with self.client() as w:
            w.ok({"cmd": "auth_simple", "username": "aliased2", "password": "pw"})
            w.ok({"cmd": "insert", "collection": "alias_docs", "doc": {}})

    def test_repeated_login_failures_slow_only_their_connection(self):
        def timed_failure(c):
            t = time.monotonic()
            r = c.call({"cmd": "auth_simple", "username": "admin", "password": "wrong"})
            self.assertEqual(r.get("error"), "authentication failed")
            return time.monotonic() - t
        with self.client() as c:
            first = timed_failure(c)
            later = [timed_failure(c) for _ in range(3)]
        # From the second failure on each answer waits 200 ms, 400 ms, ...
        self.assertGreaterEqual(later[1], 0.2)
        self.assertGreaterEqual(later[2], 0.4)
        # A fresh connection starts without the delay and logs in at once.
        with self.admin():
            pass

    def test_password_checks_do_not_hold_other_commands_up(self):
        with self.admin() as a:
            a.ok({"cmd": "insert", "collection": "busy", "doc": {"n": 1}})
            checks = []
            for _ in range(3):
                t = time.monotonic()
                with self.client() as c:
                    c.call({"cmd": "auth_simple", "username": "admin", "password": "wrong"})
                checks.append(time.monotonic() - t)
            one_check = sorted(checks)[1]
            stop = threading.Event()

            def guess():
                # A new connection per guess: the per-connection delay never applies.
                while not stop.is_set():
                    with self.client() as c:
                        c.call({"cmd": "auth_simple", "username": "admin", "password": "wrong"})
            threads = [threading.Thread(target=guess) for _ in range(6)]
            for th in threads:
                th.start()
            try:
                latencies = []
                for _ in range(15):
                    t = time.monotonic()
                    a.ok({"cmd": "find", "collection": "busy"})
                    latencies.append(time.monotonic() - t)
            finally:
                stop.set()
                for th in threads:
                    th.join()
        latencies.sort()
        # Six guessers keep a check running at all times; a find that queued behind the checks
        # would wait for one or more of them nearly every time.
        self.assertLess(latencies[len(latencies) // 2], one_check, (latencies, one_check))

    def test_failed_command_is_not_audited_as_ok(self):
        with self.admin() as a:
            a.call({"cmd": "no_such_command"})
        entry = [l for l in self.audit_lines() if l["cmd"] == "no_such_command"]
        self.assertEqual(len(entry), 1)
        self.assertNotEqual(entry[0]["result"], "ok")


if __name__ == "__main__":
    unittest.main()
