"""hello, pipeline and watch on one connection, and what the dispatcher answers with the document
engine off."""

import json
import threading
import time
import unittest

from harness import Server, skip_without_binary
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


if __name__ == "__main__":
    unittest.main()
