"""One access layer behind every door, through the real binary: the server's own collections are
the administrator's on the native port too; an index is a right only where the caller may delete
and insert; the rules of SQL tables and buckets bind every role and every statement, on decoded
names; a login token carries no rights of its own (the account is looked up on every request);
a WebSocket session ends with its token; DDL and procedures over REST are an administrator's;
the smaller roads (metrics, the bucket list, procedure calls, ingest routes) ask the same layer."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import jwt
import requests
import websocket

from cluster_harness import Cluster, wait_until
from harness import SERVER_BIN, Server, ready_port, skip_without_binary
from http_support import SECRET, bearer, http_server, token
from tavri_client import Client

LOCKED = {"read": "false", "create": "false", "update": "false", "delete": "false"}


def signup(server, name, role=None, db=None):
    body = {"username": name, "password": "pw-" + name}
    if role:
        body["role"] = role
    url = server.rest + "/api/auth/signup" + ("?db=" + db if db else "")
    r = requests.post(url, json=body, timeout=30)
    assert r.status_code == 201, r.text
    return bearer(r.json()["token"])


def ws_call(ws, req):
    ws.send(json.dumps(req))
    while True:
        msg = json.loads(ws.recv())
        if "event" not in msg:
            return msg


class NativeAccounts(unittest.TestCase):
    """A server (set up by the subclass as cls.server) whose native accounts log in with "pw"."""

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def login(self, name):
        c = Client(self.server.host, self.server.port)
        c.ok({"cmd": "auth_simple", "username": name, "password": "pw"})
        return c


@skip_without_binary
class NativeDoorKeepsSystemCollections(NativeAccounts):
    """Native accounts with the read and readwrite roles against the REST accounts and rules."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_HTTP_PORT": "auto", "TAVRI_JWT_SECRET": SECRET})
        cls.rest = "http://127.0.0.1:%d" % ready_port(cls.server, "http")
        cls.admin = bearer(token())
        with Client(cls.server.host, cls.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": cls.server.admin_password()})
            a.ok({"cmd": "create_user", "username": "writer", "password": "pw", "role": "readwrite"})
            a.ok({"cmd": "create_user", "username": "reader", "password": "pw", "role": "read"})
        r = requests.post(cls.rest + "/api/auth/signup", json={"username": "mallory", "password": "pw"}, timeout=30)
        assert r.status_code == 201, r.text
        cls.mallory = bearer(r.json()["token"])
        requests.post(cls.rest + "/api/notes/documents", json={"doc": {"owner": "alice", "n": 1}}, headers=cls.admin, timeout=30)
        r = requests.post(cls.rest + "/api/rules/notes", json={"read": "doc.owner == auth.username"}, headers=cls.admin, timeout=30)
        assert r.status_code == 200, r.text

    def test_readwrite_cannot_touch_accounts_or_rules(self):
        promote = {"cmd": "update", "collection": "_auth_users", "query": {"username": "mallory"},
                   "update": {"$set": {"role": "admin"}}}
        attempts = [
            promote,
            {"cmd": "delete", "collection": "_security_rules", "query": {}},
            {"cmd": "insert", "collection": "_auth_users", "doc": {"username": "x", "role": "admin"}},
            {"cmd": "find", "collection": "_auth_users"},
            {"cmd": "create_index", "collection": "_security_rules", "field": "collection"},
            {"cmd": "aggregate", "collection": "notes",
             "pipeline": [{"$lookup": {"from": "_auth_users", "localField": "owner", "foreignField": "username", "as": "u"}}]},
            {"cmd": "aggregate", "collection": "notes", "pipeline": [{"$out": "_security_rules"}]},
        ]
        with self.login("writer") as w:
            for req in attempts:
                r = w.call(req)
                self.assertFalse(r.get("ok"), req)
                self.assertTrue(r["error"].startswith("permission denied: access denied: '_"), r)
            # Ordinary collections are the writer's as before.
            w.ok({"cmd": "insert", "collection": "plain", "doc": {"a": 1}})
        # The REST account kept its role, and the rules still hide the admin's note.
        r = requests.get(self.rest + "/api/rules/notes", headers=self.mallory, timeout=30)
        self.assertEqual(r.status_code, 403)
        r = requests.get(self.rest + "/api/notes/documents", headers=self.mallory, timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, []))
        r = requests.get(self.rest + "/api/rules/notes", headers=self.admin, timeout=30)
        self.assertEqual(r.status_code, 200, r.text)

    def test_procedures_run_with_the_callers_rights(self):
        hidden = "procedure error: permission denied: access denied: '_auth_users' is a system collection"
        procs = {
            "who": [{"step": "find", "collection": "_auth_users", "as": "u"}, {"step": "return", "value": "$u"}],
            "outer": [{"step": "insert", "collection": "plain_p", "document": {"n": 1}},
                      {"step": "call_procedure", "name": "who"}],
            "grant": [{"step": "update", "collection": "_auth_users", "query": {"username": "mallory"},
                       "update": {"$set": {"role": "admin"}}}],
            "peek": [{"step": "aggregate", "collection": "plain_p", "as": "x", "pipeline": [
                {"$lookup": {"from": "_auth_users", "localField": "n", "foreignField": "n", "as": "u"}}]}],
            "fine": [{"step": "insert", "collection": "plain_p", "document": {"n": 2}},
                     {"step": "count", "collection": "plain_p", "as": "k"}, {"step": "return", "value": "$k"}],
        }
        with Client(self.server.host, self.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": self.server.admin_password()})
            for name, steps in procs.items():
                a.ok({"cmd": "create_procedure", "name": name, "steps": steps})
            self.assertTrue(a.call({"cmd": "call_procedure", "name": "who"}).get("ok"))
        with self.login("writer") as w:
            for name in ("who", "outer", "grant", "peek"):
                self.assertEqual(w.call({"cmd": "call_procedure", "name": name}), {"ok": False, "error": hidden}, name)
            # The refused calls rolled back the steps before them; a procedure on ordinary data runs.
            self.assertEqual(w.ok({"cmd": "call_procedure", "name": "fine"}), 0)
            self.assertEqual(w.ok({"cmd": "count", "collection": "plain_p"}), {"count": 1})
        r = requests.get(self.rest + "/api/rules/notes", headers=self.mallory, timeout=30)
        self.assertEqual(r.status_code, 403)

    def test_schedules_are_switched_by_the_administrator_alone(self):
        with Client(self.server.host, self.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": self.server.admin_password()})
            a.ok({"cmd": "create_procedure", "name": "purge", "steps": [{"step": "delete", "collection": "kept_s", "query": {}}]})
            a.ok({"cmd": "create_schedule", "name": "nightly", "every": "1h", "procedure": "purge"})
            a.ok({"cmd": "disable_schedule", "name": "nightly"})
            with self.login("writer") as w:
                for cmd in ("enable_schedule", "disable_schedule"):
                    r = w.call({"cmd": cmd, "name": "nightly"})
                    self.assertEqual(r, {"ok": False, "error": "permission denied: role 'readWrite' cannot execute '%s'" % cmd})
            self.assertFalse(a.ok({"cmd": "get_schedule", "name": "nightly"})["enabled"])
            self.assertEqual(a.ok({"cmd": "enable_schedule", "name": "nightly"}), "schedule enabled")
            a.ok({"cmd": "delete_schedule", "name": "nightly"})

    def test_read_cannot_read_password_hashes(self):
        with self.login("reader") as rd:
            r = rd.call({"cmd": "find", "collection": "_auth_users"})
            self.assertEqual(r, {"ok": False, "error": "permission denied: access denied: '_auth_users' is a system collection"})
            self.assertFalse(rd.call({"cmd": "count", "collection": "_auth_users"}).get("ok"))
        # The administrator still reads them.
        with Client(self.server.host, self.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": self.server.admin_password()})
            self.assertTrue(a.call({"cmd": "find", "collection": "_auth_users"}).get("ok"))


@skip_without_binary
class NativeSqlAsksTheLayer(NativeAccounts):
    """Native accounts run SQL under the same gate as REST: the rules of a table bind them."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_SQL": "1", "TAVRI_HTTP_PORT": "auto",
                                 "TAVRI_JWT_SECRET": SECRET})
        cls.rest = "http://127.0.0.1:%d" % ready_port(cls.server, "http")
        with Client(cls.server.host, cls.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": cls.server.admin_password()})
            a.ok({"cmd": "create_user", "username": "writer", "password": "pw", "role": "readwrite"})
            a.ok({"cmd": "create_user", "username": "reader", "password": "pw", "role": "read"})
            for text in ("CREATE TABLE acct (id INT PRIMARY KEY, secret TEXT)", "CREATE TABLE pub (id INT PRIMARY KEY)",
                         "CREATE TABLE later (id INT PRIMARY KEY, secret TEXT)",
                         "INSERT INTO acct VALUES (1, 'hidden-1')", "INSERT INTO later VALUES (1, 'hidden-2')",
                         "CREATE VIEW peek AS SELECT secret FROM acct"):
                a.ok({"cmd": "sql", "sql": text})
        r = requests.post(cls.rest + "/api/rules/acct", json=LOCKED, headers=bearer(token()), timeout=30)
        assert r.status_code == 200, r.text

    def test_table_rules_bind_native_accounts(self):
        denied = "permission denied: access denied: read on this object is not allowed"
        reads = ("SELECT secret FROM acct", "SELECT p.id FROM pub p JOIN acct a ON a.id = p.id",
                 "SELECT id FROM pub WHERE id IN (SELECT id FROM acct)", "SELECT * FROM peek")
        with self.login("writer") as w:
            for text in reads + ("UPDATE acct SET secret = 'x'", "DELETE FROM acct", "INSERT INTO acct VALUES (2, 'm')"):
                self.assertEqual(w.call({"cmd": "sql", "sql": text}), {"ok": False, "error": denied}, text)
                r = w.call({"cmd": "prepare", "engine": "sql", "sql": text})
                self.assertEqual(r, {"ok": False, "error": denied}, text)
            w.ok({"cmd": "sql", "sql": "INSERT INTO pub VALUES (1)"})
        with self.login("reader") as rd:
            for text in reads:
                self.assertEqual(rd.call({"cmd": "sql", "sql": text}), {"ok": False, "error": denied}, text)
            # A write is refused by the read role's own gate, in its words.
            r = rd.call({"cmd": "sql", "sql": "INSERT INTO pub VALUES (2)"})
            self.assertEqual(r["error"], "permission denied: role 'read' may only execute SELECT/SHOW statements")
            self.assertTrue(rd.call({"cmd": "sql", "sql": "SELECT id FROM pub"})["ok"])
        # Nothing was changed behind the rules.
        with Client(self.server.host, self.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": self.server.admin_password()})
            r = a.ok({"cmd": "sql", "sql": "SELECT id, secret FROM acct"})
            self.assertEqual(r[0]["rows"], [[1, "hidden-1"]])

    def test_the_table_list_counts_no_rows_the_caller_may_not_read(self):
        for name in ("writer", "reader"):
            with self.login(name) as c:
                r = c.call({"cmd": "sql", "sql": "SHOW TABLES"})
                self.assertFalse(r.get("ok"), r)
                self.assertIn("SHOW TABLES counts the rows of 'acct'", r["error"])
                self.assertNotIn("hidden", json.dumps(r))
        with Client(self.server.host, self.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": self.server.admin_password()})
            tables = a.ok({"cmd": "sql", "sql": "SHOW TABLES"})[0]["rows"]
            self.assertIn("acct", [t[0] for t in tables])

    def test_writers_define_tables_but_not_what_the_administrator_protects(self):
        with self.login("writer") as w:
            for text in ("CREATE TABLE mine (id INT PRIMARY KEY)", "CREATE INDEX mine_id ON mine (id)",
                         "DROP TABLE mine"):
                w.ok({"cmd": "sql", "sql": text})
            refused = {
                "DROP TABLE acct": "'acct' has security rules",
                "CREATE INDEX acct_secret ON acct (secret)": "'acct' has security rules",
                "CREATE TABLE _shadow (id INT PRIMARY KEY)": "'_shadow' is a system name",
                "CREATE VIEW _v AS SELECT id FROM pub": "'_v' is a system name",
                "CREATE VIEW over_acct AS SELECT secret FROM acct": "'acct' has security rules",
                "CREATE VIEW over_join AS SELECT p.id FROM pub p JOIN acct a ON a.id = p.id": "'acct' has security rules",
                "CREATE PROCEDURE p() AS BEGIN SELECT 1; END": "insufficient privileges",
            }
            for text, words in refused.items():
                r = w.call({"cmd": "sql", "sql": text})
                self.assertFalse(r["ok"], text)
                self.assertIn(words, r["error"], text)
        with self.login("reader") as rd:
            r = rd.call({"cmd": "sql", "sql": "CREATE TABLE theirs (id INT PRIMARY KEY)"})
            self.assertFalse(r["ok"])

    def test_a_prepared_statement_is_decided_at_every_run(self):
        with self.login("writer") as w:
            read = w.ok({"cmd": "prepare", "engine": "sql", "sql": "SELECT secret FROM later"})["stmt"]
            write = w.ok({"cmd": "prepare", "engine": "sql", "sql": "DELETE FROM later"})["stmt"]
            self.assertTrue(w.call({"cmd": "exec", "engine": "sql", "stmt": read})["ok"])
            r = requests.post(self.rest + "/api/rules/later", json=LOCKED, headers=bearer(token()), timeout=30)
            self.assertEqual(r.status_code, 200, r.text)
            for stmt in (read, write):
                r = w.call({"cmd": "exec", "engine": "sql", "stmt": stmt})
                self.assertEqual(r, {"ok": False, "error": "permission denied: access denied: read on this object is not allowed"})
        with Client(self.server.host, self.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": self.server.admin_password()})
            self.assertEqual(a.ok({"cmd": "sql", "sql": "SELECT id FROM later"})[0]["rows"], [[1]])


@skip_without_binary
class NativeAccountsAreBoundByRules(NativeAccounts):
    """Collection, bucket and measurement rules bind native accounts as they bind REST callers:
    reads under a row rule return only what it admits, writes are checked document by document,
    and objects and series are decided whole under the rule of their name."""

    OWNED = {"read": "doc.owner == auth.username", "create": "newDoc.owner == auth.username",
             "update": "doc.owner == auth.username && newDoc.owner == auth.username",
             "delete": "doc.owner == auth.username"}

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_HTTP_PORT": "auto", "TAVRI_JWT_SECRET": SECRET,
                                 "TAVRI_TSDB": "1"})
        cls.rest = "http://127.0.0.1:%d" % ready_port(cls.server, "http")
        cls.admin = cls.admin_client()
        for name, role in (("writer", "readwrite"), ("reader", "read")):
            cls.admin.ok({"cmd": "create_user", "username": name, "password": "pw", "role": role})
        cls.admin.ok({"cmd": "insert_many", "collection": "notes",
                      "docs": [{"owner": o, "n": i} for i, o in enumerate(("alice", "reader", "writer", "alice"))]})
        cls.admin.ok({"cmd": "insert_many", "collection": "locked", "docs": [{"n": i} for i in range(20)]})
        cls.admin.ok({"cmd": "create_bucket", "bucket": "vault"})
        cls.admin.ok({"cmd": "put_object", "bucket": "vault", "key": "k", "data": "c2VjcmV0", "content_type": "text/plain"})
        cls.admin.ok({"cmd": "tsdb", "op": "write", "points": [
            {"measurement": "payroll", "ts": 1000, "fields": {"v": 1.0}}]})
        for name, rules in (("notes", cls.OWNED), ("locked", LOCKED), ("vault", LOCKED), ("payroll", LOCKED)):
            r = requests.post(cls.rest + "/api/rules/" + name, json=rules, headers=bearer(token()), timeout=30)
            assert r.status_code == 200, r.text

    @classmethod
    def admin_client(cls):
        a = Client(cls.server.host, cls.server.port)
        a.ok({"cmd": "auth_simple", "username": "admin", "password": cls.server.admin_password()})
        return a

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        super().tearDownClass()

    def login_as(self, name, fmt="json"):
        c = Client(self.server.host, self.server.port, fmt)
        c.ok({"cmd": "auth_simple", "username": name, "password": "pw"})
        return c

    def assert_refused(self, client, req):
        r = client.call(req)
        self.assertFalse(r.get("ok"), (req, r))
        self.assertTrue(r["error"].startswith("permission denied: "), (req, r))

    def test_reads_under_a_row_rule_return_only_what_it_admits(self):
        for fmt in ("json", "tavwire"):
            with self.login_as("reader", fmt) as rd, self.subTest(fmt=fmt):
                owners = lambda docs: sorted(d["owner"] for d in docs)
                self.assertEqual(owners(rd.ok({"cmd": "find", "collection": "notes"})), ["reader"])
                self.assertEqual(owners(rd.ok({"cmd": "find", "collection": "notes", "limit": 1, "sort": {"n": 1}})),
                                 ["reader"])
                self.assertEqual(rd.ok({"cmd": "count", "collection": "notes"}), {"count": 1})
                self.assertEqual(rd.ok({"cmd": "find_one", "collection": "notes", "query": {"n": 0}}), None)
                snap = rd.ok({"cmd": "snapshot_begin"})["snap"]
                self.assertEqual(owners(rd.ok({"cmd": "snapshot_find", "collection": "notes", "snap": snap})),
                                 ["reader"])
                self.assertEqual(rd.ok({"cmd": "snapshot_count", "collection": "notes", "snap": snap}), 1)
                rd.ok({"cmd": "snapshot_end", "snap": snap})
                for req in ({"cmd": "find", "collection": "locked"}, {"cmd": "count", "collection": "locked"},
                            {"cmd": "aggregate", "collection": "notes", "pipeline": [{"$match": {}}]},
                            {"cmd": "aggregate", "collection": "plain",
                             "pipeline": [{"$lookup": {"from": "locked", "localField": "n", "foreignField": "n",
                                                       "as": "x"}}]},
                            {"cmd": "get_object", "bucket": "vault", "key": "k"},
                            {"cmd": "tsdb", "op": "query", "measurement": "payroll", "field": "v"}):
                    self.assert_refused(rd, req)

    def test_a_procedure_runs_under_the_callers_rules(self):
        self.admin.ok({"cmd": "create_procedure", "name": "wipe_locked",
                       "steps": [{"step": "delete", "collection": "locked", "query": {}}]})
        self.admin.ok({"cmd": "create_procedure", "name": "peek_locked",
                       "steps": [{"step": "find", "collection": "locked", "as": "x"}, {"step": "return", "value": "$x"}]})
        with self.login_as("writer") as w:
            for name in ("wipe_locked", "peek_locked"):
                r = w.call({"cmd": "call_procedure", "name": name})
                self.assertFalse(r.get("ok"), (name, r))
                self.assertIn("permission denied: access denied", r["error"])
        self.assertEqual(self.admin.ok({"cmd": "count", "collection": "locked"}), {"count": 20})

    def test_writes_are_checked_document_by_document(self):
        with self.login_as("writer") as w:
            for req in ({"cmd": "delete", "collection": "locked", "query": {}},
                        {"cmd": "delete_one", "collection": "locked", "query": {}},
                        {"cmd": "update", "collection": "locked", "query": {}, "update": {"$set": {"n": 0}}, "multi": True},
                        {"cmd": "insert", "collection": "locked", "doc": {"n": 99}},
                        {"cmd": "insert", "collection": "notes", "doc": {"owner": "alice"}},
                        {"cmd": "insert_many", "collection": "notes", "docs": [{"owner": "writer"}, {"owner": "alice"}]},
                        {"cmd": "delete", "collection": "notes", "query": {}},
                        {"cmd": "update", "collection": "notes", "query": {"owner": "writer"},
                         "update": {"$set": {"owner": "alice"}}},
                        {"cmd": "find_and_modify", "collection": "notes", "query": {"owner": "alice"},
                         "update": {"$set": {"n": 7}}},
                        {"cmd": "create_ttl_index", "collection": "locked", "field": "ts", "expire_after_seconds": 1},
                        {"cmd": "put_object", "bucket": "vault", "key": "k", "data": "eA==", "content_type": "text/plain"},
                        {"cmd": "delete_object", "bucket": "vault", "key": "k"},
                        {"cmd": "tsdb", "op": "write", "points": [{"measurement": "payroll", "ts": 2000,
                                                                  "fields": {"v": 0.0}}]},
                        {"cmd": "tsdb", "op": "write_lp", "lp": "payroll v=0 3000"}):
                self.assert_refused(w, req)
            # What the rules let the writer do still runs.
            w.ok({"cmd": "insert", "collection": "notes", "doc": {"owner": "writer", "n": 9}})
            w.ok({"cmd": "update", "collection": "notes", "query": {"owner": "writer"}, "update": {"$set": {"seen": 1}},
                  "multi": True})
            self.assertEqual(w.ok({"cmd": "delete", "collection": "notes", "query": {"n": 9}})["deleted"], 1)
        a = self.admin
        self.assertEqual(a.ok({"cmd": "count", "collection": "locked"}), {"count": 20})
        self.assertEqual(sorted(d["owner"] for d in a.ok({"cmd": "find", "collection": "notes"})),
                         ["alice", "alice", "reader", "writer"])
        self.assertEqual(a.ok({"cmd": "find", "collection": "notes", "query": {"owner": "alice", "n": 7}}), [])
        self.assertEqual(a.ok({"cmd": "get_object", "bucket": "vault", "key": "k"})["content"], "c2VjcmV0")
        q = a.ok({"cmd": "tsdb", "op": "query", "measurement": "payroll", "field": "v", "agg": "count"})
        self.assertNotIn("3000", json.dumps(q))
        self.assertNotIn("2000", json.dumps(q))


@skip_without_binary
class ProjectRegistryIsTheAdministrators(NativeAccounts):
    """The platform's registry holds every project's key: no account but an administrator
    reaches its database, on the native door as on REST."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_PLATFORM": "1"})
        with Client(cls.server.host, cls.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": cls.server.admin_password()})
            a.ok({"cmd": "create_user", "username": "writer", "password": "pw", "role": "readwrite"})
            a.ok({"cmd": "create_database", "name": "tavbase"})
            a.ok({"cmd": "insert", "db": "tavbase", "collection": "projects", "doc": {"ref": "p_1", "pubkey": "owner"}})

    def test_only_an_administrator_opens_the_registry(self):
        with self.login("writer") as w:
            for req in ({"cmd": "update", "db": "tavbase", "collection": "projects", "query": {"ref": "p_1"},
                         "update": {"$set": {"pubkey": "mine"}}},
                        {"cmd": "insert", "db": "tavbase", "collection": "projects", "doc": {"ref": "p_2"}},
                        {"cmd": "find", "db": "tavbase", "collection": "projects"}):
                r = w.call(req)
                self.assertEqual(r, {"ok": False, "error": "access denied: the project registry is the server administrator's"}, req)
            w.ok({"cmd": "use_db", "name": "tavbase"})
            self.assertFalse(w.call({"cmd": "delete", "collection": "projects", "query": {}}).get("ok"))
        with Client(self.server.host, self.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": self.server.admin_password()})
            docs = a.ok({"cmd": "find", "db": "tavbase", "collection": "projects"})
            self.assertEqual([(d["ref"], d["pubkey"]) for d in docs], [("p_1", "owner")])


@skip_without_binary
class SessionsBelongToTheirAccount(NativeAccounts):
    """An open session belongs to the account it logged in to, not to its name: once that account
    is dropped, one made again under the name (same password, same role) is another account and the
    session has no rights in it, on the native, TavMem and PostgreSQL ports alike. A watch ends
    with its account: dropped, made anew or demoted below administrator, the watch's next frame is
    the refusal and the connection closes."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_SQL": "1", "TAVRI_TAVMEM_PORT": "auto",
                                 "TAVRI_PG_PORT": "auto"})
        cls.tavmem = ready_port(cls.server, "tavmem")
        cls.pg_port = ready_port(cls.server, "pg")
        cls.admin = Client(cls.server.host, cls.server.port)
        cls.admin.ok({"cmd": "auth_simple", "username": "admin", "password": cls.server.admin_password()})
        cls.admin.ok({"cmd": "sql", "sql": "CREATE TABLE ledger (id INT PRIMARY KEY)"})

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        super().tearDownClass()

    def account(self, name, role):
        self.admin.ok({"cmd": "create_user", "username": name, "password": "pw", "role": role})

    def remake(self, name, role):
        self.admin.ok({"cmd": "drop_user", "username": name})
        self.account(name, role)

    def test_an_account_made_again_under_the_name_is_not_the_sessions(self):
        import redis
        try:
            import psycopg
        except ImportError:
            psycopg = None
        self.account("twin", "readwrite")
        with self.login("twin") as c:
            kv = redis.Redis(host="127.0.0.1", port=self.tavmem, socket_timeout=30, username="twin", password="pw")
            kv.set("twin-key", "before")
            c.ok({"cmd": "insert", "collection": "twins", "doc": {"n": 1}})
            pg = None
            if psycopg:
                pg = psycopg.connect(host="127.0.0.1", port=self.pg_port, user="twin", password="pw", dbname="tavri",
                                     sslmode="disable", connect_timeout=20, autocommit=True)
                pg.execute("INSERT INTO ledger VALUES (1)")
            self.remake("twin", "readwrite")
            for req in ({"cmd": "insert", "collection": "twins", "doc": {"n": 2}},
                        {"cmd": "sql", "sql": "INSERT INTO ledger VALUES (2)"}):
                r = c.call(req)
                self.assertFalse(r.get("ok"), (req, r))
                self.assertTrue(r["error"].startswith("authentication required"), r)
            with self.assertRaises(redis.exceptions.AuthenticationError):
                kv.set("twin-key", "after")
            kv.close()
            if pg:
                with self.assertRaises(psycopg.Error) as cm:
                    pg.execute("INSERT INTO ledger VALUES (3)")
                self.assertEqual(cm.exception.sqlstate, "28000", str(cm.exception))
                pg.close()
            # A new login reaches the new account.
            c.ok({"cmd": "auth_simple", "username": "twin", "password": "pw"})
            c.ok({"cmd": "insert", "collection": "twins", "doc": {"n": 4}})
        self.assertEqual(sorted(d["n"] for d in self.admin.ok({"cmd": "find", "collection": "twins"})), [1, 4])
        self.assertEqual(self.admin.ok({"cmd": "sql", "sql": "SELECT id FROM ledger"})[0]["rows"],
                         [[1]] if psycopg else [])

    def test_a_watch_ends_with_its_account(self):
        # (how, the change, whether a write follows it, the last frame)
        cases = [
            ("dropped", lambda n: self.admin.ok({"cmd": "drop_user", "username": n}), True,
             "watch ended: authentication required"),
            ("made again", lambda n: self.remake(n, "admin"), True, "watch ended: authentication required"),
            ("demoted", lambda n: self.admin.ok({"cmd": "update_user", "username": n, "role": "readWrite"}), True,
             "watch ended: permission denied: watch requires Admin role"),
            # With no event to send, the watch still ends on the change.
            ("dropped, then nothing written", lambda n: self.admin.ok({"cmd": "drop_user", "username": n}), False,
             "watch ended: authentication required"),
        ]
        for i, (how, change, write_after, message) in enumerate(cases):
            name, coll = "watcher%d" % i, "watched%d" % i
            with self.subTest(how), self.login_admin(name) as w:
                self.assertEqual(w.ok({"cmd": "watch", "collection": coll}), "watching")
                self.admin.ok({"cmd": "insert", "collection": coll, "doc": {"n": 1}})
                self.assertEqual(json.loads(w.recv_frame())["data"]["document"]["n"], 1)
                change(name)
                if write_after:
                    self.admin.ok({"cmd": "insert", "collection": coll, "doc": {"n": 2, "secret": "after"}})
                frame = w.recv_frame()
                self.assertEqual(json.loads(frame), {"ok": False, "error": message})
                with self.assertRaises((ConnectionError, OSError)):
                    w.recv_frame()

    def login_admin(self, name):
        self.account(name, "admin")
        return self.login(name)


def admin_session(node):
    with open(os.path.join(node.data_dir, "_auth", "initial_admin_password")) as f:
        password = f.read().strip()
    c = node.client()
    c.ok({"cmd": "auth_simple", "username": "admin", "password": password})
    return c


def admin_call(node, req):
    with admin_session(node) as c:
        return c.call(req)


@skip_without_binary
class ClusterWritesAreDecidedBeforeTheyAreProposed(unittest.TestCase):
    """A cluster applies what its log holds as the cluster itself; the node that accepted a write
    asked the layer first, so a refused write never reaches the log or any node."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(3, env={"TAVRI_AUTH": "1", "TAVRI_SQL": "1"}).start()
        for node in cls.cluster.nodes:
            node.call = lambda req, n=node: admin_call(n, req)
        cls.cluster.form()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def test_refused_writes_are_never_proposed(self):
        leader = self.cluster.leader()
        with admin_session(leader) as a:
            a.ok({"cmd": "create_user", "username": "writer", "password": "pw-writer", "role": "readWrite"})
            for text in ("CREATE TABLE acct (id INT PRIMARY KEY, secret TEXT)", "CREATE TABLE pub (id INT PRIMARY KEY)",
                         "INSERT INTO acct VALUES (1, 'hidden-1')"):
                a.ok({"cmd": "sql", "sql": text})
            a.ok({"cmd": "insert", "collection": "_security_rules", "doc": dict(LOCKED, collection="acct")})
        for node in self.cluster.nodes:
            wait_until("the rule on node %d" % node.node_id,
                       lambda n=node: n.call({"cmd": "count", "collection": "_security_rules"}).get("data") == {"count": 1})
        before = leader.metrics()["last_log_index"]
        with leader.client() as w:
            w.ok({"cmd": "auth_simple", "username": "writer", "password": "pw-writer"})
            for req in ({"cmd": "sql", "sql": "DELETE FROM acct"}, {"cmd": "sql", "sql": "UPDATE acct SET secret = 'x'"},
                        {"cmd": "insert", "collection": "_auth_users", "doc": {"username": "x", "role": "admin"}},
                        {"cmd": "delete", "collection": "_security_rules", "query": {}},
                        # The rules bind the collection of the same name too, before a write is proposed.
                        {"cmd": "insert", "collection": "acct", "doc": {"n": 1}},
                        {"cmd": "delete", "collection": "acct", "query": {}}):
                r = w.call(req)
                self.assertFalse(r.get("ok"), req)
                self.assertTrue(r["error"].startswith("permission denied: access denied"), r)
            self.assertEqual(leader.metrics()["last_log_index"], before)
            # A write the layer allows is proposed and reaches every node.
            w.ok({"cmd": "sql", "sql": "INSERT INTO pub VALUES (7)"})
        for node in self.cluster.nodes:
            wait_until("the allowed row on node %d" % node.node_id,
                       lambda n=node: (n.call({"cmd": "sql", "sql": "SELECT id FROM pub"}).get("data") or [{}])[0].get("rows") == [[7]])
            self.assertEqual(node.call({"cmd": "sql", "sql": "SELECT id, secret FROM acct"})["data"][0]["rows"],
                             [[1, "hidden-1"]])
            self.assertEqual(node.call({"cmd": "count", "collection": "_security_rules"})["data"], {"count": 1})


    def test_rules_that_read_documents_and_rate_limits_are_decided_as_on_one_node(self):
        # The same requests of the same account against one node and against the cluster's leader
        # get the same answers, and every node then holds what the one node holds.
        owned = {"read": "doc.owner == auth.username", "create": "newDoc.owner == auth.username",
                 "update": "doc.owner == auth.username && newDoc.owner == auth.username",
                 "delete": "doc.owner == auth.username", "rate": {"create": "3/hour"}}
        setup = [{"cmd": "create_user", "username": "owner", "password": "pw-owner", "role": "readWrite"},
                 {"cmd": "insert_many", "collection": "notes",
                  "docs": [{"owner": "owner", "n": 1}, {"owner": "other", "n": 2}, {"owner": "other", "n": 3}]},
                 {"cmd": "insert", "collection": "_security_rules", "doc": dict(owned, collection="notes")},
                 {"cmd": "insert", "collection": "_security_rules",
                  "doc": {"collection": "counted", "create": "true", "rate": {"create": "2/hour"}}}]
        script = [
            {"cmd": "insert", "collection": "notes", "doc": {"owner": "owner", "n": 4}},
            {"cmd": "insert", "collection": "notes", "doc": {"owner": "other", "n": 9}},
            {"cmd": "insert_many", "collection": "notes", "docs": [{"owner": "owner", "n": 5}, {"owner": "x", "n": 9}]},
            {"cmd": "insert_many", "collection": "notes", "docs": [{"owner": "owner", "n": 5}]},
            {"cmd": "update", "collection": "notes", "query": {}, "update": {"$set": {"seen": 1}}},
            {"cmd": "update", "collection": "notes", "query": {"owner": "owner"}, "update": {"$set": {"seen": 1}}},
            {"cmd": "update_one", "collection": "notes", "query": {"n": 2}, "update": {"$set": {"seen": 1}}},
            {"cmd": "update_one", "collection": "notes", "query": {"n": 4}, "update": {"$set": {"owner": "other"}}},
            {"cmd": "delete", "collection": "notes", "query": {}},
            {"cmd": "delete_one", "collection": "notes", "query": {"owner": "other"}},
            {"cmd": "delete", "collection": "notes", "query": {"n": 5}},
            {"cmd": "delete", "collection": "notes", "query": {"n": 99}},
            # The third create of the hour is refused; a refused one was not counted.
            {"cmd": "insert", "collection": "notes", "doc": {"owner": "owner", "n": 6}},
            {"cmd": "insert", "collection": "notes", "doc": {"owner": "owner", "n": 7}},
            {"cmd": "insert", "collection": "counted", "doc": {"n": 1}},
            {"cmd": "insert_many", "collection": "counted", "docs": [{"n": 2}, {"n": 3}]},
            {"cmd": "insert", "collection": "counted", "doc": {"n": 4}},
        ]

        def run(admin, writer_client):
            for req in setup:
                admin.ok(req)
            writer_client.ok({"cmd": "auth_simple", "username": "owner", "password": "pw-owner"})
            replies = []
            for req in script:
                r = writer_client.call(req)
                if not r.get("ok"):
                    # The wait a rate limit names depends on the clock.
                    r["error"] = re.sub(r"retry after \d+ s", "retry after N s", r["error"])
                replies.append((req, r))
            return replies

        def stored(call):
            docs = call({"cmd": "find", "collection": "notes"})["data"]
            counted = call({"cmd": "count", "collection": "counted"})["data"]
            return sorted((d["owner"], d["n"], d.get("seen")) for d in docs), counted

        one = Server(env={"TAVRI_AUTH": "1"})
        try:
            with Client(one.host, one.port) as a, Client(one.host, one.port) as w:
                a.ok({"cmd": "auth_simple", "username": "admin", "password": one.admin_password()})
                alone = run(a, w)
                held = stored(a.call)
        finally:
            one.cleanup()
        leader = self.cluster.leader()
        with admin_session(leader) as a, leader.client() as w:
            clustered = run(a, w)
        for (req, want), (_, got) in zip(alone, clustered):
            self.assertEqual(got, want, req)
        self.assertTrue(any(not r.get("ok") for _, r in alone) and any(r.get("ok") for _, r in alone))
        self.assertEqual(alone[-1][1]["error"][:40], "rate limit exceeded: create on 'counted'")
        for node in self.cluster.nodes:
            wait_until("node %d to hold what one node holds" % node.node_id, lambda n=node: stored(n.call) == held)
        # A follower takes no write: it decides none and answers as for any write sent to it.
        follower = next(n for n in self.cluster.nodes if n is not leader)
        with follower.client() as w:
            w.ok({"cmd": "auth_simple", "username": "owner", "password": "pw-owner"})
            self.assertEqual(w.call({"cmd": "delete", "collection": "notes", "query": {"owner": "owner"}}),
                             {"ok": False, "error": "raft error: server is not the leader"})
        self.assertEqual(stored(leader.call), held)


@skip_without_binary
class RestRoadsAskTheLayer(unittest.TestCase):
    """A secret is set: signed-up accounts against the administrator's objects."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(ws=True, env={"TAVRI_SQL": "1"})
        cls.admin = bearer(token())
        cls.user = signup(cls.server, "mallory")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def call(self, method, path, headers, **kw):
        return requests.request(method, self.server.rest + path, headers=headers, timeout=30, **kw)

    def sql(self, text, headers):
        r = self.call("POST", "/api/sql", headers, json={"sql": text})
        return r.status_code, r.json()

    def test_index_routes_are_what_they_do(self):
        self.call("POST", "/api/guarded/documents", self.admin,
                  json={"docs": [{"n": i, "created_at": "2000-01-01T00:00:00Z"} for i in range(50)]})
        self.assertEqual(self.call("POST", "/api/rules/guarded", self.admin, json=dict(LOCKED, read="true")).status_code, 200)
        self.assertEqual(self.call("POST", "/api/rules/hidden", self.admin, json={"read": "false"}).status_code, 200)
        for body in ({"type": "ttl", "field": "created_at", "expireAfterSeconds": 0},
                     {"type": "unique", "field": "n"}, {"field": "n"}):
            r = self.call("POST", "/api/guarded/indexes", self.user, json=body)
            self.assertEqual(r.status_code, 403, (body, r.text))
        self.assertEqual(self.call("GET", "/api/hidden/indexes", self.user).status_code, 403)
        self.assertEqual(self.call("DELETE", "/api/guarded/indexes/n_1", self.user).status_code, 403)
        r = self.call("GET", "/api/guarded/count", self.admin)
        self.assertEqual(r.json()["count"], 50, r.text)
        # On a collection without rules the account indexes as before.
        self.call("POST", "/api/mine/documents", self.user, json={"doc": {"n": 1}})
        self.assertEqual(self.call("POST", "/api/mine/indexes", self.user, json={"field": "n"}).status_code, 200)

    def test_a_rule_set_never_opens_what_it_leaves_out(self):
        # Rules that name only "read": every write stays the role table's, which gives the read
        # role none, on the REST road and the native one alike.
        reader = signup(self.server, "reed", role="read")
        self.call("POST", "/api/onlyread/documents", self.admin, json={"docs": [{"n": i} for i in range(5)]})
        r = self.call("POST", "/api/rules/onlyread", self.admin, json={"read": "true"})
        self.assertEqual(r.status_code, 200, r.text)
        for method, path, body in (("POST", "/api/onlyread/documents", {"doc": {"n": 9}}),
                                   ("PATCH", "/api/onlyread/documents", {"filter": {}, "update": {"$set": {"n": 0}}}),
                                   ("DELETE", "/api/onlyread/documents", {"filter": {}}),
                                   ("POST", "/api/onlyread/indexes", {"type": "ttl", "field": "n", "expireAfterSeconds": 0}),
                                   ("POST", "/rest/v1/onlyread", {"n": 9}),
                                   ("DELETE", "/rest/v1/onlyread?n=gte.0", None)):
            r = self.call(method, path, reader, json=body)
            self.assertEqual(r.status_code, 403, (method, path, r.text))
        self.assertEqual(self.call("GET", "/api/onlyread/count", reader).json()["count"], 5)
        # A writer keeps what its role gives where no rule narrows it.
        self.assertEqual(self.call("POST", "/api/onlyread/documents", self.user, json={"doc": {"n": 5}}).status_code, 200)
        # The stored set names only what it was given; the listing still shows every operation.
        r = self.call("GET", "/api/rules/onlyread", self.admin)
        self.assertEqual(r.json()["create"], "true")
        r = self.call("GET", "/api/_security_rules/documents", self.admin)
        stored = [d for d in r.json() if d.get("collection") == "onlyread"]
        self.assertEqual([sorted(k for k in d if not k.startswith("_")) for d in stored], [["collection", "rate", "read"]])

    def test_out_cannot_pass_a_rate_limit_uncounted(self):
        self.call("POST", "/api/burst_src/documents", self.admin, json={"docs": [{"n": i} for i in range(50)]})
        r = self.call("POST", "/api/rules/burst_dst", self.admin, json={"rate": {"create": "2/min"}})
        self.assertEqual(r.status_code, 200, r.text)
        r = self.call("POST", "/api/burst_src/aggregate", self.user, json={"pipeline": [{"$out": "burst_dst"}]})
        self.assertEqual(r.status_code, 403, r.text)
        with Client(self.server.host, self.server.port) as c:
            r = c.call({"cmd": "aggregate", "collection": "burst_src", "pipeline": [{"$out": "burst_dst"}]})
            self.assertTrue(r.get("ok"), r)  # open native port: the administrator's
        self.assertEqual(self.call("GET", "/api/burst_dst/count", self.admin).json()["count"], 50)
        # Single writes are counted as before.
        codes = [self.call("POST", "/api/burst_dst/documents", self.user, json={"doc": {"n": i}}).status_code
                 for i in range(3)]
        self.assertEqual(codes, [200, 200, 429])

    def test_table_rules_bind_every_role_and_statement(self):
        for text in ("CREATE TABLE IF NOT EXISTS acct (id INT PRIMARY KEY, owner TEXT, secret TEXT)",
                     "CREATE TABLE IF NOT EXISTS pub (id INT PRIMARY KEY)",
                     "DELETE FROM acct", "INSERT INTO acct VALUES (1, 'admin', 'hidden-1')",
                     "DELETE FROM pub", "INSERT INTO pub VALUES (1)"):
            self.assertEqual(self.sql(text, self.admin)[0], 200, text)
        self.assertEqual(self.call("POST", "/api/rules/acct", self.admin, json=LOCKED).status_code, 200)
        denied = (403, {"error": "access denied: read on this object is not allowed"})
        for text in ("SELECT secret FROM acct", "SELECT p.id FROM pub p JOIN acct a ON a.id = p.id",
                     "WITH w AS (SELECT secret FROM acct) SELECT * FROM w",
                     "SELECT id FROM pub WHERE id IN (SELECT id FROM acct)",
                     "SELECT id FROM pub UNION SELECT id FROM acct",
                     "UPDATE acct SET secret = 'x'", "DELETE FROM acct"):
            self.assertEqual(self.sql(text, self.user), denied, text)
        self.assertEqual(self.sql("CREATE VIEW peek AS SELECT secret FROM acct", self.user),
                         (403, {"error": "insufficient privileges for this operation"}))
        status, out = self.sql("SHOW TABLES", self.user)
        self.assertEqual(status, 403, out)
        self.assertIn("SHOW TABLES counts the rows of 'acct'", out["error"])
        # PostgREST writes, the row returned with them above all.
        rep = dict(self.user, Prefer="return=representation")
        for method, path, body in (("PATCH", "/rest/v1/acct?id=eq.1", {"secret": "y"}), ("DELETE", "/rest/v1/acct?id=eq.1", None),
                                   ("POST", "/rest/v1/acct", {"id": 2, "owner": "m", "secret": "s"})):
            r = self.call(method, path, rep, json=body)
            self.assertEqual(r.status_code, 403, (method, r.text))
            self.assertNotIn("hidden-1", r.text)
        # Nothing changed; the unprotected table is the account's to write.
        status, out = self.sql("SELECT id, secret FROM acct", self.admin)
        self.assertEqual(out["results"][0]["rows"], [[1, "hidden-1"]])
        self.assertEqual(self.sql("INSERT INTO pub VALUES (2)", self.user)[0], 200)
        self.assertEqual(self.call("PATCH", "/rest/v1/pub?id=eq.2", rep, json={"id": 3}).status_code, 200)

    def test_bucket_rules_bind_writes_and_decoded_names(self):
        base = "/api/storage"
        self.assertEqual(self.call("PUT", base + "/priv/doc.txt", self.admin, data=b"admin's").status_code, 201)
        self.assertEqual(self.call("PUT", base + "/open/a.txt", self.admin, data=b"open").status_code, 201)
        self.assertEqual(self.call("POST", "/api/rules/priv", self.admin, json=LOCKED).status_code, 200)
        for method, path in (("PUT", "/priv/doc.txt"), ("POST", "/priv/doc.txt"), ("DELETE", "/priv/doc.txt"),
                             ("GET", "/priv/doc.txt"), ("GET", "/%70riv/doc.txt"), ("HEAD", "/%70riv/doc.txt"),
                             ("GET", "/%70riv"), ("DELETE", "/priv"), ("PUT", "/%70riv/new.txt")):
            r = self.call(method, base + path, self.user, data=b"mallory's")
            self.assertEqual(r.status_code, 403, (method, path, r.text))
        self.assertEqual(self.call("GET", base + "/priv/doc.txt", self.admin).content, b"admin's")
        # The listing names only the buckets the caller may read.
        self.assertNotIn("priv", self.call("GET", base, self.user).json()["buckets"])
        self.assertIn("open", self.call("GET", base, self.user).json()["buckets"])
        self.assertIn("priv", self.call("GET", base, self.admin).json()["buckets"])

    def test_a_token_counts_only_from_its_start(self):
        now = int(time.time())
        early = jwt.encode({"sub": "root", "role": "admin", "db": "tavri", "iat": now, "nbf": now + 3600,
                            "exp": now + 7200}, SECRET, algorithm="HS256")
        r = self.call("GET", "/api/collections", bearer(early))
        self.assertEqual((r.status_code, r.json()), (401, {"error": "token not yet valid"}))
        started = jwt.encode({"sub": "root", "role": "admin", "db": "tavri", "iat": now, "nbf": now - 5,
                              "exp": now + 7200}, SECRET, algorithm="HS256")
        self.assertEqual(self.call("GET", "/api/collections", bearer(started)).status_code, 200)

    def test_tokens_carry_no_rights_of_their_own(self):
        gone = signup(self.server, "gone")
        demoted = signup(self.server, "demoted")
        for tok in (gone, demoted):
            self.assertEqual(self.call("POST", "/api/t7/documents", tok, json={"doc": {"a": 1}}).status_code, 200)
        r = self.call("DELETE", "/api/_auth_users/documents", self.admin, json={"query": {"username": "gone"}})
        self.assertEqual(r.status_code, 200, r.text)
        r = self.call("PATCH", "/api/_auth_users/documents", self.admin,
                      json={"query": {"username": "demoted"}, "update": {"$set": {"role": "read"}}})
        self.assertEqual(r.status_code, 200, r.text)
        r = self.call("GET", "/api/t7/documents", gone)
        self.assertEqual((r.status_code, r.json()), (401, {"error": "the token's account no longer exists"}))
        # Someone else signing up under the deleted name makes another account: the old token
        # names the first one and stays refused.
        signup(self.server, "gone")
        r = self.call("GET", "/api/t7/documents", gone)
        self.assertEqual((r.status_code, r.json()), (401, {"error": "the token's account no longer exists"}))
        self.assertEqual(self.call("POST", "/api/t7/documents", demoted, json={"doc": {"a": 2}}).status_code, 403)
        self.assertEqual(self.call("GET", "/api/t7/documents", demoted).status_code, 200)
        # The WebSocket session asks the account store too.
        ws = websocket.create_connection("ws://127.0.0.1:%d/" % self.server.ws_port, subprotocols=["tavri.v1"], timeout=20)
        try:
            tok = self.call("POST", "/api/auth/login", {}, json={"username": "demoted", "password": "pw-demoted"}).json()["token"]
            self.assertTrue(ws_call(ws, {"cmd": "auth", "token": tok})["ok"])
            self.assertTrue(ws_call(ws, {"cmd": "find", "collection": "t7"})["ok"])
            self.assertFalse(ws_call(ws, {"cmd": "insert", "collection": "t7", "doc": {"a": 3}})["ok"])
            self.call("DELETE", "/api/_auth_users/documents", self.admin, json={"query": {"username": "demoted"}})
            self.assertEqual(ws_call(ws, {"cmd": "find", "collection": "t7"}),
                             {"ok": False, "error": "the token's account no longer exists"})
        finally:
            ws.close()

    def test_a_websocket_session_is_not_passed_to_an_account_made_again_under_its_name(self):
        signup(self.server, "ws-twin")
        login = lambda: self.call("POST", "/api/auth/login", {},
                                  json={"username": "ws-twin", "password": "pw-ws-twin"}).json()["token"]
        ws = websocket.create_connection("ws://127.0.0.1:%d/" % self.server.ws_port, subprotocols=["tavri.v1"], timeout=20)
        try:
            self.assertTrue(ws_call(ws, {"cmd": "auth", "token": login()})["ok"])
            self.assertTrue(ws_call(ws, {"cmd": "find", "collection": "t6"})["ok"])
            self.call("DELETE", "/api/_auth_users/documents", self.admin, json={"query": {"username": "ws-twin"}})
            signup(self.server, "ws-twin")
            self.assertEqual(ws_call(ws, {"cmd": "find", "collection": "t6"}),
                             {"ok": False, "error": "the token's account no longer exists"})
            # The new account's own token opens the session again.
            self.assertTrue(ws_call(ws, {"cmd": "auth", "token": login()})["ok"])
            self.assertTrue(ws_call(ws, {"cmd": "find", "collection": "t6"})["ok"])
        finally:
            ws.close()

    def test_a_subscription_ends_with_its_account(self):
        tok = signup(self.server, "watcher")["Authorization"][len("Bearer "):]
        ws = websocket.create_connection("ws://127.0.0.1:%d/" % self.server.ws_port, subprotocols=["tavri.v1"], timeout=20)
        try:
            self.assertTrue(ws_call(ws, {"cmd": "auth", "token": tok})["ok"])
            self.assertTrue(ws_call(ws, {"cmd": "subscribe", "collection": "t9"})["ok"])
            self.call("POST", "/api/t9/documents", self.admin, json={"doc": {"n": 1}})
            self.assertEqual(json.loads(ws.recv())["doc"]["n"], 1)
            self.call("DELETE", "/api/_auth_users/documents", self.admin, json={"query": {"username": "watcher"}})
            self.call("POST", "/api/t9/documents", self.admin, json={"doc": {"n": 2}})
            self.assertEqual(json.loads(ws.recv()), {"ok": False, "error": "the token's account no longer exists"})
            # No event of a later write comes before the next reply.
            self.call("POST", "/api/t9/documents", self.admin, json={"doc": {"n": 3}})
            ws.send(json.dumps({"cmd": "ping"}))
            self.assertEqual(json.loads(ws.recv()), {"ok": True, "data": "pong"})
        finally:
            ws.close()

    def test_websocket_session_ends_with_its_token(self):
        ws = websocket.create_connection("ws://127.0.0.1:%d/" % self.server.ws_port, subprotocols=["tavri.v1"], timeout=20)
        try:
            self.assertTrue(ws_call(ws, {"cmd": "auth", "token": token(ttl=2)})["ok"])
            self.assertTrue(ws_call(ws, {"cmd": "find", "collection": "t8"})["ok"])
            deadline = time.monotonic() + 30
            last = None
            while time.monotonic() < deadline:
                try:
                    last = ws_call(ws, {"cmd": "find", "collection": "t8"})
                except (websocket.WebSocketConnectionClosedException, ConnectionError):
                    break
                if not last.get("ok"):
                    self.assertEqual(last, {"ok": False, "error": "token expired"})
                    break
                time.sleep(0.2)
            else:
                self.fail("the session was still served past its token's expiry: %r" % last)
        finally:
            ws.close()

    def test_ddl_and_procedures_are_the_administrators(self):
        self.assertEqual(self.sql("CREATE TABLE IF NOT EXISTS adm (id INT PRIMARY KEY)", self.admin)[0], 200)
        self.assertEqual(self.sql("CREATE SEQUENCE IF NOT EXISTS adm_seq", self.admin)[0], 200)
        proc = {"name": "adm_proc", "params": [], "steps": [{"op": "find", "collection": "hidden_rows"}]}
        self.assertEqual(self.call("POST", "/api/procedures", self.admin, json=proc).status_code, 200)
        self.call("POST", "/api/hidden_rows/documents", self.admin, json={"doc": {"secret": 1}})
        self.call("POST", "/api/rules/hidden_rows", self.admin, json={"read": "false"})
        self.call("POST", "/api/collections", self.admin, json={"name": "adm_coll"})
        insufficient = (403, {"error": "insufficient privileges for this operation"})
        for text in ("DROP TABLE adm", "ALTER TABLE adm ADD COLUMN x INT", "CREATE TABLE mine (id INT)",
                     "CREATE INDEX adm_i ON adm (id)", "DROP PROCEDURE IF EXISTS adm_p", "CALL adm_p()",
                     "DROP SEQUENCE adm_seq", "CREATE SEQUENCE mine_seq"):
            self.assertEqual(self.sql(text, self.user), insufficient, text)
        self.assertEqual(self.sql("SELECT NEXT VALUE FOR adm_seq", self.admin)[0], 200)
        for method, path in (("DELETE", "/api/procedures/adm_proc"), ("POST", "/api/procedures/adm_proc/call"),
                             ("DELETE", "/api/collections/adm_coll"), ("POST", "/api/procedures")):
            r = self.call(method, path, self.user, json={"name": "x", "steps": [{"op": "noop"}]})
            self.assertEqual((r.status_code, r.json()), insufficient, (method, path))
        self.assertEqual(self.sql("SELECT id FROM adm", self.admin)[0], 200)
        # An account of one database reaches no other.
        self.assertEqual(self.call("GET", "/api/x/documents?db=otherdb", self.user).status_code, 401)

    def test_signup_opens_only_the_servers_own_database(self):
        vault_admin = bearer(token(db="vault"))
        self.assertEqual(self.sql("CREATE DATABASE IF NOT EXISTS vault", self.admin)[0], 200)
        r = self.call("POST", "/api/secrets/documents?db=vault", vault_admin, json={"doc": {"k": "v-1"}})
        self.assertEqual(r.status_code, 200, r.text)
        closed = {"error": "signup is closed on database 'vault': its accounts are made by an administrator"}
        body = {"username": "eve", "password": "pw-eve"}
        for path, headers, status in (("/api/auth/signup?db=vault", {}, 403), ("/vault/api/auth/signup", {}, 403),
                                      ("/api/auth/signup?db=vault", self.user, 401),
                                      ("/api/auth/signup?db=vault", bearer(token(role="readwrite", db="vault")), 403)):
            r = self.call("POST", path, headers, json=body)
            self.assertEqual(r.status_code, status, (path, r.text))
            if status == 403:
                self.assertEqual(r.json(), closed, path)
        r = self.call("POST", "/api/auth/login?db=vault", {}, json=body)
        self.assertEqual(r.status_code, 401, r.text)
        # The database's administrator makes its accounts over the same route.
        r = self.call("POST", "/api/auth/signup?db=vault", vault_admin, json=dict(body, role="read"))
        self.assertEqual(r.status_code, 201, r.text)
        given = bearer(r.json()["token"])
        r = self.call("GET", "/api/secrets/documents?db=vault", given)
        self.assertEqual([d["k"] for d in r.json()], ["v-1"], r.text)
        # The server's own database stays open, by any of its names.
        r = self.call("POST", "/api/auth/signup?db=tavri", {}, json={"username": "walkin", "password": "pw-w"})
        self.assertEqual(r.status_code, 201, r.text)

    def test_metrics_need_a_caller_of_the_database(self):
        for path in ("/metrics", "/metrics?db=tavri"):
            r = self.call("GET", path, {})
            self.assertEqual(r.status_code, 401, path)
            self.assertNotIn("collection", r.text)
        # A count tells what a rule hides: a reader sees only those of collections it reads whole.
        self.call("POST", "/api/m_open/documents", self.admin, json={"docs": [{"n": 1}, {"n": 2}]})
        self.call("POST", "/api/m_hidden/documents", self.admin, json={"doc": {"n": 1}})
        self.call("POST", "/api/m_owned/documents", self.admin, json={"doc": {"owner": "admin"}})
        self.assertEqual(self.call("POST", "/api/rules/m_hidden", self.admin, json={"read": "false"}).status_code, 200)
        r = self.call("POST", "/api/rules/m_owned", self.admin, json={"read": "doc.owner == auth.username"})
        self.assertEqual(r.status_code, 200, r.text)
        seen = {}
        for who, headers in (("user", self.user), ("admin", self.admin)):
            r = self.call("GET", "/metrics?db=tavri", headers)
            self.assertEqual(r.status_code, 200, (who, r.text))
            seen[who] = {line.split('"')[1] for line in r.text.splitlines() if line.startswith("tavri_documents{")}
        self.assertIn('tavri_documents{collection="m_open"} 2', r.text)
        self.assertIn("m_open", seen["user"])
        for hidden in ("m_hidden", "m_owned", "_auth_users", "_security_rules"):
            self.assertNotIn(hidden, seen["user"], hidden)
            self.assertIn(hidden, seen["admin"], hidden)

    def test_automation_records_are_the_administrators(self):
        hook = {"name": "hooked", "collection": "logs", "condition": {"type": "count_threshold", "threshold": 10 ** 9},
                "actions": [{"type": "webhook", "url": "http://127.0.0.1:9/hook?token=s3cret"}]}
        self.assertEqual(self.call("POST", "/api/alerts", self.admin, json=hook).status_code, 200)
        self.assertEqual(self.call("POST", "/api/retention/logs", self.admin, json={"days": 7}).status_code, 200)
        for path in ("/api/alerts", "/api/alerts/hooked", "/api/alert-history", "/api/retention", "/api/retention/logs"):
            r = self.call("GET", path, self.user)
            self.assertEqual((r.status_code, r.json()), (403, {"error": "insufficient privileges for this operation"}), path)
            self.assertEqual(self.call("GET", path, self.admin).status_code, 200, path)
        self.assertIn("s3cret", self.call("GET", "/api/alerts/hooked", self.admin).text)
        # The procedures' names stay a reader's to list.
        self.assertEqual(self.call("GET", "/api/procedures", self.user).status_code, 200)


@skip_without_binary
class IngestRoutesAreNoBackdoor(unittest.TestCase):
    def test_a_route_into_a_system_collection_is_refused_at_start(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
        root = tempfile.mkdtemp(prefix="tavri_e2e_ingest_")
        self.addCleanup(shutil.rmtree, root, True)
        env.update({"TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": os.path.join(root, "data"), "TAVRI_MQTT_PORT": "auto",
                    "TAVRI_MQTT_INGEST": "fleet/#:pings, x/#:_auth_users"})
        done = subprocess.run([SERVER_BIN], env=env, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 101, done.stderr)
        self.assertIn(b"TAVRI_MQTT_INGEST entry `x/#:_auth_users`: access denied: '_auth_users' is a system collection",
                      done.stderr)


if __name__ == "__main__":
    unittest.main()
