"""Every road into the data obeys the same name and access rules, through the real binary: the
folders the server keeps beside the databases are never a database (REST SQL, ?db=, the tenant
path, the WebSocket "db" member, MessagePack datagrams); system collections are administered by
admins alone; a pipeline's other collections and an all-collection subscription obey the
system-collection rule and the read rules."""

import json
import os
import shutil
import socket
import tempfile
import time
import unittest

import msgpack
import requests
import websocket

from harness import ready_port, skip_without_binary, wait_for
from http_support import bearer, http_server, token
from tavri_client import Client

# The folders a data root holds beside its databases.
RESERVED = ("sql", "tsdb", "rec", "_backups", "_auth")
COLLECTION_FILE_ENDINGS = (".dat", ".wal", ".idx", ".btree", ".bopts", ".fidx", ".cidx")


def seed_reserved_folders(data_dir):
    """Each reserved folder with a file in it, as a server that has run for a while has them."""
    for name in RESERVED:
        os.makedirs(os.path.join(data_dir, name), exist_ok=True)
        with open(os.path.join(data_dir, name, "keep"), "w") as f:
            f.write("keep")


def collection_files(folder):
    out = []
    for dirpath, _, files in os.walk(folder):
        out += [os.path.join(dirpath, f) for f in files if f.endswith(COLLECTION_FILE_ENDINGS) or f == "_gsn"]
    return out


def ws_connect(server):
    return websocket.create_connection("ws://127.0.0.1:%d/" % server.ws_port, subprotocols=["tavri.v1"], timeout=20)


def ws_call(ws, req):
    ws.send(json.dumps(req))
    while True:
        msg = json.loads(ws.recv())
        if "event" not in msg:
            return msg


@skip_without_binary
class ReservedFoldersAreNoDatabase(unittest.TestCase):
    """Open mode (no secret, loopback): every road refuses the reserved folders by name."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavri_e2e_names_")
        data = os.path.join(cls.root, "data")
        seed_reserved_folders(data)
        cls.server = http_server(secret=None, ws=True, data_dir=data, env={"TAVRI_MSGPACK_PORT": "auto"})
        cls.mpack = ready_port(cls.server, "msgpack")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.root, ignore_errors=True)

    def assert_folders_untouched(self):
        for name in RESERVED:
            folder = os.path.join(self.server.data_dir, name)
            self.assertTrue(os.path.exists(os.path.join(folder, "keep")), name + " was removed")
            self.assertEqual(collection_files(folder), [], name + " was opened as a database")

    def test_rest_sql_cannot_drop_a_reserved_folder(self):
        for name in RESERVED:
            for sql in ("DROP DATABASE %s" % name, "DROP DATABASE IF EXISTS %s" % name):
                r = requests.post(self.server.rest + "/api/sql", json={"sql": sql}, timeout=20)
                self.assertEqual(r.status_code, 400, (sql, r.text))
                self.assertTrue(r.json()["error"].startswith("invalid database name: "), (sql, r.text))
        # An ordinary database is still created and dropped over the same road.
        for sql in ("CREATE DATABASE scratch", "DROP DATABASE scratch"):
            r = requests.post(self.server.rest + "/api/sql", json={"sql": sql}, timeout=20)
            self.assertEqual((r.status_code, r.json()), (200, {"results": [{"ddl": True}]}), sql)
        self.assert_folders_untouched()

    def test_rest_and_websocket_cannot_address_a_reserved_folder(self):
        ws = ws_connect(self.server)
        try:
            for name in RESERVED:
                for method, path, body in (("POST", "/api/x/documents?db=%s" % name, {"doc": {"a": 1}}),
                                           ("GET", "/api/x/documents?db=%s" % name, None),
                                           ("POST", "/api/auth/signup?db=%s" % name, {"username": "u", "password": "p"}),
                                           ("POST", "/api/x/indexes?db=%s" % name, {"field": "a"}),
                                           ("POST", "/%s/api/x/documents" % name, {"doc": {"a": 1}})):
                    r = requests.request(method, self.server.rest + path, json=body, timeout=20)
                    self.assertEqual(r.status_code, 404, (method, path, r.text))
                    self.assertEqual(r.json()["error"], "database not found: " + name, (method, path))
                reply = ws_call(ws, {"cmd": "insert", "collection": "x", "db": name, "doc": {"a": 1}})
                self.assertEqual(reply, {"ok": False, "error": "database not found: " + name})
                reply = ws_call(ws, {"cmd": "find", "collection": "x", "db": name})
                self.assertEqual(reply, {"ok": False, "error": "database not found: " + name})
        finally:
            ws.close()
        # The default database still answers on every road.
        r = requests.post(self.server.rest + "/api/x/documents", json={"doc": {"a": 1}}, timeout=20)
        self.assertEqual(r.status_code, 200, r.text)
        self.assert_folders_untouched()

    def test_log_datagrams_naming_a_reserved_folder_go_to_the_default_database(self):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            for name in RESERVED:
                out.sendto(msgpack.packb({"msg": "into " + name, "db": name, "_ts": 1}), ("127.0.0.1", self.mpack))
        finally:
            out.close()
        with Client(self.server.host, self.server.port) as c:
            req = {"cmd": "find", "collection": "_msgpack_logs"}
            wait_for(lambda: len(c.ok(req)) >= len(RESERVED), what="the datagrams in the default database")
            got = sorted(d["msg"] for d in c.ok(req))
        self.assertEqual(got, sorted("into " + n for n in RESERVED))
        self.assert_folders_untouched()


@skip_without_binary
class SystemCollectionsAndReadRules(unittest.TestCase):
    """With a secret: a signed-up account administers no system collection, and reads nothing
    of one (nor rows its read rules hide) through a pipeline stage or an all-collection
    subscription."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(ws=True)
        cls.admin = token()
        r = requests.post(cls.server.rest + "/api/auth/signup", json={"username": "mallory", "password": "pw-1"},
                          timeout=20)
        assert r.status_code == 201, r.text
        cls.user = r.json()["token"]
        cls.call("POST", "/api/rules/notes", cls.admin, json={"read": "doc.owner == auth.username"})
        cls.call("POST", "/api/notes/documents", cls.admin, json={"docs": [{"owner": "mallory", "k": 1, "text": "mine"},
                                                                          {"owner": "bob", "k": 1, "text": "hidden"}]})
        cls.call("POST", "/api/items/documents", cls.admin, json={"docs": [{"k": 1, "username": "mallory"}]})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    @classmethod
    def call(cls, method, path, tok=None, **kw):
        headers = bearer(tok) if tok else {}
        return requests.request(method, cls.server.rest + path, headers=headers, timeout=20, **kw)

    def accounts(self):
        return self.call("GET", "/api/_auth_users/documents", self.admin).json()

    def test_index_and_administration_routes_refuse_system_collections(self):
        before = self.accounts()
        refused = [
            ("POST", "/api/_auth_users/indexes", {"type": "ttl", "field": "created_at", "expireAfterSeconds": 0}),
            ("POST", "/api/_auth_users/indexes", {"field": "role"}),
            ("POST", "/api/_auth_users/indexes", {"type": "unique", "field": "salt"}),
            ("POST", "/api/_auth_users/indexes", {"type": "composite", "fields": ["role", "salt"]}),
            ("POST", "/api/_auth_users/indexes", {"type": "geo", "field": "loc"}),
            ("DELETE", "/api/_auth_users/indexes/username", None),
            ("GET", "/api/_auth_users/indexes", None),
            ("POST", "/api/_auth_users/text_index", {"fields": ["username"]}),
            ("POST", "/api/_security_rules/indexes", {"type": "ttl", "field": "collection", "expireAfterSeconds": 0}),
            ("POST", "/api/collections", {"name": "_alerts"}),
        ]
        for method, path, body in refused:
            r = self.call(method, path, self.user, json=body)
            self.assertEqual((r.status_code, r.json()), (403, {"error": "access denied: '%s' is a system collection"
                                                                          % (body["name"] if path == "/api/collections"
                                                                             else path.split("/")[2])}),
                             (method, path))
        indexes = self.call("GET", "/api/_auth_users/indexes", self.admin).json()
        self.assertEqual(sorted(i["name"] for i in indexes if i.get("expire_after_seconds") is not None), [])
        self.assertEqual(self.accounts(), before)
        # Ordinary collections stay the account's to index; an admin administers system ones.
        r = self.call("POST", "/api/items/indexes", self.user, json={"field": "k"})
        self.assertEqual((r.status_code, r.json()), (200, {"created": "k", "type": "field"}))
        r = self.call("POST", "/api/_auth_users/indexes", self.admin, json={"field": "role"})
        self.assertEqual((r.status_code, r.json()), (200, {"created": "role", "type": "field"}))

    def test_pipeline_stages_read_only_what_the_caller_may_read(self):
        lookup_users = {"$lookup": {"from": "_auth_users", "localField": "username", "foreignField": "username",
                                    "as": "u"}}
        lookup_notes = {"$lookup": {"from": "notes", "localField": "k", "foreignField": "k", "as": "n"}}
        graph_users = {"$graphLookup": {"from": "_auth_users", "startWith": "$username", "connectFromField": "username",
                                        "connectToField": "username", "as": "g"}}
        cases = [
            ([lookup_users], "access denied: read on '_auth_users' is not allowed"),
            ([graph_users], "access denied: read on '_auth_users' is not allowed"),
            ([{"$facet": {"a": [{"$match": {}}], "b": [lookup_users]}}], "access denied: read on '_auth_users' is not allowed"),
            ([lookup_notes], "access denied: 'notes' has a row-level read rule, so a pipeline stage cannot read it"),
            ([{"$out": "_auth_users"}], "access denied: '_auth_users' is a system collection"),
        ]
        for pipeline, message in cases:
            r = self.call("POST", "/api/items/aggregate", self.user, json={"pipeline": pipeline})
            self.assertEqual((r.status_code, r.json()), (403, {"error": message}), pipeline)
            self.assertNotIn("password_hash", r.text)
        # A read-only account may not write through $out at all.
        reader = token(role="read", sub="reader")
        r = self.call("POST", "/api/items/aggregate", reader, json={"pipeline": [{"$out": "copy"}]})
        self.assertEqual(r.status_code, 403, r.text)
        self.assertEqual(self.call("GET", "/api/copy/count", self.admin).json(), {"count": 0})
        # What the caller may read still joins, and an admin reads everything.
        lookup_items = {"$lookup": {"from": "items", "localField": "k", "foreignField": "k", "as": "i"}}
        r = self.call("POST", "/api/items/aggregate", self.user, json={"pipeline": [lookup_items]})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(len(r.json()[0]["i"]), 1)
        r = self.call("POST", "/api/items/aggregate", self.admin, json={"pipeline": [lookup_users]})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.json()[0]["u"][0]["username"], "mallory")

    def test_every_read_road_refuses_the_accounts_collection(self):
        roads = [("GET", "/api/_auth_users/documents", None), ("GET", "/api/_auth_users/count", None),
                 ("POST", "/api/_auth_users/aggregate", {"pipeline": []}),
                 ("POST", "/api/_auth_users/text_search", {"query": "mallory"}),
                 ("GET", "/rest/v1/_auth_users", None), ("GET", "/rest/v1/items?select=*,_auth_users(*)", None)]
        for method, path, body in roads:
            r = self.call(method, path, self.user, json=body)
            self.assertEqual(r.status_code, 403, (method, path, r.text))
            self.assertNotIn("password_hash", r.text)
        ws = ws_connect(self.server)
        try:
            self.assertTrue(ws_call(ws, {"cmd": "auth", "token": self.user})["ok"])
            for cmd in ("find", "find_one", "count", "subscribe"):
                reply = ws_call(ws, {"cmd": cmd, "collection": "_auth_users"})
                self.assertEqual(reply, {"ok": False, "error": "access denied: '_auth_users' is a system collection"}, cmd)
        finally:
            ws.close()

    def test_subscription_to_every_collection_sees_only_readable_changes(self):
        ws = ws_connect(self.server)
        try:
            self.assertEqual(ws_call(ws, {"cmd": "auth", "token": self.user}), {"ok": True, "data": "authenticated"})
            self.assertTrue(ws_call(ws, {"cmd": "subscribe", "id": "all"})["ok"])
            r = requests.post(self.server.rest + "/api/auth/signup", json={"username": "victim", "password": "pw-2"},
                              timeout=20)
            self.assertEqual(r.status_code, 201, r.text)
            self.call("POST", "/api/notes/documents", self.admin, json={"docs": [{"owner": "bob", "text": "hidden"},
                                                                                 {"owner": "mallory", "text": "mine"}]})
            self.call("POST", "/api/items/documents", self.admin, json={"doc": {"marker": True}})
            seen = []
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                msg = json.loads(ws.recv())
                if msg.get("event") != "change":
                    continue
                seen.append(msg)
                if msg["collection"] == "items" and (msg.get("doc") or {}).get("marker"):
                    break
            else:
                self.fail("the marker change never arrived: %r" % seen)
        finally:
            ws.close()
        self.assertEqual([(m["collection"], (m.get("doc") or {}).get("text")) for m in seen],
                         [("notes", "mine"), ("items", None)])
        self.assertNotIn("password_hash", json.dumps(seen))


if __name__ == "__main__":
    unittest.main()
