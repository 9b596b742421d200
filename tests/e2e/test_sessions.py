"""hello, pipeline and watch on one connection, what the dispatcher answers with the document
engine off, and open sessions that follow their account's changes."""

import json
import threading
import time
import unittest

import redis

from harness import Server, ready_port, skip_without_binary
from tavri_client import Client, decode_reply


@skip_without_binary
class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self, fmt="json"):
        return Client(self.server.host, self.server.port, fmt)

    def test_hello_is_json_on_every_connection(self):
        with self.client("tavwire") as c:
            raw = c.call_raw(b"\xdb" + bytes([8, 1, 0, 0, 0, 3, 0, 0, 0]) + b"cmd" + bytes([6, 5, 0, 0, 0]) + b"hello")
            self.assertTrue(raw.startswith(b"{"))
            hello = json.loads(raw)
            self.assertEqual(hello["server"]["wire_version"], 1)
            self.assertEqual(hello["server"]["auth_methods"], ["anonymous"])
            self.assertEqual(list(hello.keys()), ["ok", "server"])

    def test_pipeline_in_each_encoding(self):
        cmds = [{"cmd": "ping"}, {"cmd": "hello"}, {"cmd": "insert", "collection": "p", "doc": {"a": 1}},
                {"cmd": "nope"}]
        for fmt in ("json", "msgpack", "tavwire"):
            with self.client(fmt) as c, self.subTest(fmt=fmt):
                data = c.ok({"cmd": "pipeline", "commands": cmds})
                self.assertEqual(len(data), 4)
                self.assertEqual(data[0], {"ok": True, "data": "pong"})
                self.assertEqual(data[1]["server"]["name"], "tavri-server")
                self.assertTrue(data[2]["ok"])
                self.assertEqual(data[3], {"ok": False, "error": "unknown command: nope"})

    def test_pipeline_use_db_applies_to_later_elements(self):
        with self.client() as c:
            c.ok({"cmd": "create_database", "name": "pipe"})
            data = c.ok({"cmd": "pipeline", "commands": [
                {"cmd": "use_db", "name": "pipe"},
                {"cmd": "insert", "collection": "x", "doc": {"v": 1}},
            ]})
            self.assertTrue(data[1]["ok"])
            self.assertEqual(c.ok({"cmd": "count", "collection": "x", "db": "pipe"}), {"count": 1})

    def test_watch_receives_changes_and_unwatch_closes(self):
        with self.client() as w:
            self.assertEqual(w.ok({"cmd": "watch", "collection": "events"}), "watching")
            with self.client() as c:
                c.ok({"cmd": "insert", "collection": "other", "doc": {"x": 0}})
                c.ok({"cmd": "insert", "collection": "events", "doc": {"x": 1}})
            ev = json.loads(w.recv_frame())
            self.assertEqual(ev["event"], "change")
            self.assertEqual(ev["data"]["operation"], "insert")
            self.assertEqual(ev["data"]["collection"], "events")
            self.assertEqual(ev["data"]["document"]["x"], 1)
            self.assertEqual(list(ev["data"].keys())[:4], ["token", "operation", "collection", "doc_id"])
            w.send_frame(b'{"cmd":"unwatch"}')
            self.assertEqual(decode_reply(w.recv_frame()), {"ok": True, "data": "unwatched"})
            w.sock.settimeout(5)
            self.assertEqual(w.sock.recv(1), b"")

    def test_watch_that_falls_behind_gets_every_event_in_order_without_another_write(self):
        # A burst larger than the subscriber's channel: what overflows must still arrive, in token
        # order, with no later write to push it out.
        count = 3000
        with self.client() as w:
            self.assertEqual(w.ok({"cmd": "watch", "collection": "burst"}), "watching")
            with self.client() as c:
                c.ok({"cmd": "insert_many", "collection": "burst", "docs": [{"i": i} for i in range(count)]})
            w.sock.settimeout(30)
            tokens, seen = [], set()
            while len(seen) < count:
                ev = json.loads(w.recv_frame())
                if ev.get("event") != "change":
                    continue
                tokens.append(ev["data"]["token"])
                seen.add(ev["data"]["document"]["i"])
            self.assertEqual(tokens, sorted(tokens))
            self.assertEqual(len(tokens), count)

    def test_watch_resume_token_too_old(self):
        with self.client() as c:
            r = c.call({"cmd": "watch", "resume_after": 0})
            self.assertTrue(r["ok"] or r["error"] == "resume token too old")

    def test_session_commands_elsewhere_are_unknown(self):
        # unwatch outside a watch, pipeline inside a pipeline and the SQL statement commands
        # without the SQL engine reach the dispatcher, which has no handler for them.
        with self.client() as c:
            for req in ({"cmd": "unwatch"}, {"cmd": "exec", "stmt": 1}, {"cmd": "prepare", "sql": "SELECT 1"}):
                self.assertEqual(c.call(req)["error"], "unknown command: " + req["cmd"])
            data = c.ok({"cmd": "pipeline", "commands": [{"cmd": "pipeline", "commands": []}]})
            self.assertEqual(data, [{"ok": False, "error": "unknown command: pipeline"}])


@skip_without_binary
class DocumentEngineOffTest(unittest.TestCase):
    """With TAVRI_DOC=0 only ping and the engines' own commands are answered."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_DOC": "0", "TAVRI_SQL": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_ping_and_sql_answer_documents_do_not(self):
        with Client(self.server.host, self.server.port) as c:
            self.assertEqual(c.ok({"cmd": "ping"}), "pong")
            self.assertTrue(c.call({"cmd": "sql", "sql": "SELECT 1"})["ok"])
            for req in ({"cmd": "find", "collection": "x"}, {"cmd": "list_collections"}, {"cmd": "nope"}):
                self.assertTrue(c.call(req)["error"].startswith("the document engine is disabled (TAVRI_DOC=0)"), req)


@skip_without_binary
class SessionsFollowTheirAccount(unittest.TestCase):
    """An open native or TavMem session answers to its account as it is now: a demotion binds the
    next command, a dropped account logs the session out."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_SQL": "1", "TAVRI_TAVMEM_PORT": "auto"})
        cls.tavmem = ready_port(cls.server, "tavmem")
        cls.admin = Client(cls.server.host, cls.server.port)
        cls.admin.ok({"cmd": "auth_simple", "username": "admin", "password": cls.server.admin_password()})
        cls.admin.ok({"cmd": "sql", "sql": "CREATE TABLE ledger (id INT PRIMARY KEY)"})

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.server.cleanup()

    def native(self, name):
        c = Client(self.server.host, self.server.port)
        c.ok({"cmd": "auth_simple", "username": name, "password": "pw-" + name})
        return c

    def resp(self, name):
        r = redis.Redis(host="127.0.0.1", port=self.tavmem, socket_timeout=30, username=name, password="pw-" + name)
        r.ping()
        return r

    def account(self, name, role="readwrite"):
        self.admin.ok({"cmd": "create_user", "username": name, "password": "pw-" + name, "role": role})

    def test_a_dropped_account_ends_its_native_and_tavmem_sessions(self):
        self.account("gone")
        with self.native("gone") as c:
            kv = self.resp("gone")
            c.ok({"cmd": "insert", "collection": "kept", "doc": {"n": 1}})
            kv.set("k", "before")
            self.admin.ok({"cmd": "drop_user", "username": "gone"})
            for req in ({"cmd": "insert", "collection": "kept", "doc": {"n": 2}},
                        {"cmd": "sql", "sql": "INSERT INTO ledger VALUES (1)"},
                        {"cmd": "find", "collection": "kept"}):
                r = c.call(req)
                self.assertFalse(r.get("ok"), (req, r))
                self.assertTrue(r["error"].startswith("authentication required"), r)
            # The client names a NOAUTH answer an authentication error.
            with self.assertRaises(redis.exceptions.AuthenticationError):
                kv.set("k", "after")
            kv.close()
        self.assertEqual(self.admin.ok({"cmd": "count", "collection": "kept"}), {"count": 1})
        self.assertEqual(self.admin.ok({"cmd": "sql", "sql": "SELECT id FROM ledger"})[0]["rows"], [])
        kv = redis.Redis(host="127.0.0.1", port=self.tavmem, socket_timeout=30, username="admin",
                         password=self.server.admin_password())
        self.assertEqual(kv.get("k"), b"before")
        kv.close()

    def test_a_demotion_binds_the_next_command(self):
        self.account("demoted")
        with self.native("demoted") as c:
            kv = self.resp("demoted")
            c.ok({"cmd": "insert", "collection": "d", "doc": {"n": 1}})
            kv.set("d", "1")
            self.admin.ok({"cmd": "update_user", "username": "demoted", "role": "read"})
            r = c.call({"cmd": "insert", "collection": "d", "doc": {"n": 2}})
            self.assertEqual(r["error"], "permission denied: role 'read' cannot execute 'insert'")
            with self.assertRaises(redis.exceptions.ResponseError):
                kv.set("d", "2")
            self.assertEqual(kv.get("d"), b"1")
            self.assertEqual(c.ok({"cmd": "count", "collection": "d"}), {"count": 1})
            # Promoted again, the same sessions write again.
            self.admin.ok({"cmd": "update_user", "username": "demoted", "role": "readwrite"})
            c.ok({"cmd": "insert", "collection": "d", "doc": {"n": 3}})
            kv.set("d", "3")
            kv.close()


if __name__ == "__main__":
    unittest.main()
