"""The REST API through the real server: every route family with exact statuses and bodies,
tokens and roles, security rules, the access decisions on system collections, metrics, backup."""

import gzip
import io
import json
import socket
import subprocess
import tarfile
import unittest

import requests
import websocket
from prometheus_client.parser import text_string_to_metric_families

from harness import non_loopback_address, skip_without_binary, wait_for
from http_support import bearer, http_server, token


@skip_without_binary
class OpenModeTest(unittest.TestCase):
    """No secret: open mode, loopback peers only."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None)
        cls.url = cls.server.rest

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def call(self, method, path, **kw):
        return requests.request(method, self.url + path, timeout=30, **kw)

    def test_fixed_routes_and_preflight(self):
        r = self.call("GET", "/api/ping")
        self.assertEqual((r.status_code, r.json()), (200, {"status": "ok", "data": "pong"}))
        self.assertEqual(r.headers["Access-Control-Allow-Methods"], "GET, POST, PATCH, DELETE, OPTIONS")
        self.assertEqual(r.headers["Server"], "Tavri-S3")
        for path in ("/v1/api/ping", "/api//ping/"):
            self.assertEqual(self.call("GET", path).json()["data"], "pong")
        hello = self.call("GET", "/hello").json()
        self.assertEqual(hello["server"]["supported_wire_versions"], [1])
        self.assertEqual(list(hello["server"]), ["name", "version", "stable_surface_version", "rest_api_version",
                                                 "supported_wire_versions"])
        pre = self.call("OPTIONS", "/anything/at/all")
        self.assertEqual((pre.status_code, pre.content), (204, b""))
        self.assertEqual(pre.headers["Access-Control-Max-Age"], "3600")
        for method, path in (("PUT", "/api/collections"), ("GET", "/api/v1/ping")):
            r = self.call(method, path)
            self.assertEqual((r.status_code, r.json()), (404, {"error": "not found"}), path)

    def test_documents_crud(self):
        base = "/api/crud/documents"
        self.assertEqual(self.call("POST", base, json={"doc": {"name": "a", "age": 30}}).json(), {"id": 1})
        self.assertEqual(self.call("POST", base, json={"docs": [{"name": "b", "age": 20}, {"name": "c", "age": 40}]}).json(),
                         {"ids": [2, 3]})
        self.assertEqual(self.call("POST", base, json={"docs": []}).json(), {"ids": []})
        both = self.call("POST", base, json={"doc": {"name": "d", "age": 1}, "docs": [{"name": "x"}]}).json()
        self.assertEqual(both, {"id": 4})
        r = self.call("POST", base, json={"doc": 5})
        self.assertEqual((r.status_code, r.json()), (500, {"error": "database error"}))
        for body, msg in ((b"", "empty request body"), (b'{"a":', "invalid JSON"), (b"[1]", "missing 'doc' or 'docs'")):
            r = self.call("POST", base, data=body)
            self.assertEqual((r.status_code, r.json()), (400, {"error": msg}))
        ages = [d["age"] for d in self.call("GET", base, params={"sort": '{"age":-1}'}).json()]
        self.assertEqual(ages, [40, 30, 20, 1])
        asc = [d["age"] for d in self.call("GET", base, params={"sort": '{"age":-1.0}'}).json()]
        self.assertEqual(asc, [1, 20, 30, 40])
        page = self.call("GET", base, params={"sort": '{"age":1}', "skip": "1", "limit": "2"}).json()
        self.assertEqual([d["age"] for d in page], [20, 30])
        self.assertEqual(len(self.call("GET", base + "?q=not-json&limit=-1").json()), 4)
        self.assertEqual(self.call("GET", "/api/crud/count", params={"q": '{"age":{"$gt":15}}'}).json(), {"count": 3})
        by_id = self.call("GET", base, params={"q": '{"_id":2}'}).json()
        self.assertEqual([(d["_id"], d["name"]) for d in by_id], [(2, "b")])
        self.assertEqual(self.call("GET", base, params={"q": '{"_id":999}'}).json(), [])
        up = self.call("PATCH", base, json={"query": {"name": "zz"}, "update": {"$set": {"age": 7}}, "upsert": True}).json()
        self.assertEqual(up["modified"], 0)
        self.assertIn("upserted", up)
        self.assertEqual(self.call("PATCH", base, json={"query": {"age": {"$gt": 15}}, "update": {"$inc": {"age": 1}},
                                                       "one": True}).json(), {"modified": 1})
        for body, msg in (({"update": {}}, "missing 'query'"), ({"query": {}}, "missing 'update'")):
            r = self.call("PATCH", base, json=body)
            self.assertEqual((r.status_code, r.json()), (400, {"error": msg}))
        # A filter that does not read is refused instead of deleting everything.
        r = self.call("DELETE", base + "?q={bad")
        self.assertEqual(r.status_code, 400)
        self.assertEqual(self.call("GET", "/api/crud/count").json(), {"count": 5})
        r = self.call("DELETE", base, data=b"[1]")
        self.assertEqual((r.status_code, r.json()), (400, {"error": "missing 'query'"}))
        self.assertEqual(self.call("DELETE", base, json={"query": {"name": "a"}}).json(), {"deleted": 1})
        self.assertEqual(self.call("DELETE", base).json(), {"deleted": 4})

    def test_collections_indexes_and_search(self):
        self.assertEqual(self.call("POST", "/api/collections", json={"name": "col", "options": None}).json(),
                         {"created": "col"})
        r = self.call("POST", "/api/collections", json={"name": "col"})
        self.assertEqual((r.status_code, r.json()), (409, {"error": "collection already exists"}))
        r = self.call("POST", "/api/collections", json={"name": "c2", "options": "x"})
        self.assertEqual((r.status_code, r.json()), (400, {"error": "invalid 'options'"}))
        self.assertIn("col", self.call("GET", "/api/collections").json()["collections"])
        idx = "/api/col/indexes"
        self.assertEqual(self.call("POST", idx, json={"field": "age"}).json(), {"created": "age", "type": "field"})
        self.assertEqual(self.call("POST", idx, json={"type": "unique", "field": "email"}).json(),
                         {"created": "email", "type": "unique"})
        self.assertEqual(self.call("POST", idx, json={"type": "ttl", "field": "ts", "expireAfterSeconds": 60}).json(),
                         {"created": "ts_ttl", "type": "ttl"})
        for body, msg in (({"type": "ttl", "field": "ts", "expireAfterSeconds": 1.5}, "missing 'expireAfterSeconds'"),
                          ({"type": "text"}, "unknown index type"), ({"type": "composite"}, "missing 'fields' array"),
                          ([], "missing 'field'")):
            r = self.call("POST", idx, json=body)
            self.assertEqual((r.status_code, r.json()), (400, {"error": msg}), body)
        comp = self.call("POST", idx, json={"type": "composite", "fields": ["a", 1, "b"]}).json()
        self.assertEqual(comp["type"], "composite")
        names = [i["name"] for i in self.call("GET", idx).json()]
        self.assertIn(comp["created"], names)
        self.call("POST", "/api/col/documents", json={"doc": {"email": "x@y"}})
        r = self.call("POST", "/api/col/documents", json={"doc": {"email": "x@y"}})
        self.assertEqual((r.status_code, r.json()), (409, {"error": "duplicate value for a unique field"}))
        r = self.call("POST", "/api/col/text_search", json={"query": "hello"})
        self.assertEqual(r.status_code, 400)
        self.assertEqual(r.json()["error"],
                         "no text index on this collection \u2014 build one with POST /api/{collection}/text_index")
        r = self.call("POST", "/api/col/text_index", json={"fields": [1, 2]})
        self.assertEqual(r.json(), {"error": "'fields' must list at least one field"})
        self.assertEqual(self.call("POST", "/api/col/text_index", json={"fields": ["body"]}).json(),
                         {"created": ["body"], "type": "text"})
        self.call("POST", "/api/col/documents", json={"docs": [{"body": "hello world"}, {"body": "other words"}]})
        hits = self.call("POST", "/api/col/text_search", json={"query": "hello", "limit": "5"}).json()
        self.assertEqual(len(hits), 1)
        agg = self.call("POST", "/api/col/aggregate", json={"pipeline": [{"$count": "n"}]})
        self.assertEqual(agg.status_code, 200)
        r = self.call("POST", "/api/col/aggregate", json={})
        self.assertEqual(r.json(), {"error": "missing 'pipeline'"})
        self.assertEqual(self.call("DELETE", "/api/col/indexes/age").json(), {"dropped": "age"})
        self.assertEqual(self.call("DELETE", "/api/collections/col").json(), {"dropped": "col"})
        self.assertNotIn("col", self.call("GET", "/api/collections").json()["collections"])

    def test_rules_and_automation_records(self):
        self.assertEqual(self.call("POST", "/api/rules/orders", json={}).json(), {"collection": "orders", "rules": "set"})
        got = self.call("GET", "/api/rules/orders").json()
        self.assertEqual(got, {"collection": "orders", "read": "true", "create": "true", "update": "true",
                               "delete": "true", "rate": {}})
        r = self.call("POST", "/api/rules/orders", json={"create": "auth.email == 'x'"})
        self.assertEqual((r.status_code, r.json()), (400, {"error": "invalid rule expression"}))
        r = self.call("POST", "/api/rules/orders", json={"rate": {"list": "1/sec"}})
        self.assertEqual((r.status_code, r.json()), (500, {"error": "failed to set rules"}))
        self.assertEqual(self.call("POST", "/api/rules/orders", json={"read": 5, "rate": {"create": "10 / MIN"}}).json(),
                         {"collection": "orders", "rules": "set"})
        got = self.call("GET", "/api/rules/orders").json()
        self.assertEqual((got["read"], got["rate"]), ("true", {"create": "10/min"}))
        stored = self.call("GET", "/api/_security_rules/documents").json()
        self.assertEqual(len([d for d in stored if d["collection"] == "orders"]), 1)
        self.assertEqual(self.call("DELETE", "/api/rules/never").json(), {"collection": "never", "rules": "deleted"})
        r = self.call("GET", "/api/rules/never")
        self.assertEqual((r.status_code, r.json()), (404, {"error": "no rules defined for this collection"}))
        # Retention.
        for body in ({"days": "30"}, {"days": -1}):
            r = self.call("POST", "/api/retention/logs", json=body)
            self.assertEqual((r.status_code, r.json()), (400, {"error": "missing 'days'"}))
        self.assertEqual(self.call("POST", "/api/retention/logs", json={"days": 7}).json(),
                         {"collection": "logs", "retain_days": 7})
        self.assertEqual(self.call("GET", "/api/retention/logs").json()["expire_after_seconds"], 604800)
        self.assertEqual(self.call("POST", "/api/retention/logs", json={"days": 3}).json()["retain_days"], 3)
        self.assertEqual([p["retain_days"] for p in self.call("GET", "/api/retention").json()], [3])
        self.assertEqual(self.call("DELETE", "/api/retention/logs").json(), {"collection": "logs", "retention": "deleted"})
        r = self.call("DELETE", "/api/retention/logs")
        self.assertEqual((r.status_code, r.json()), (404, {"error": "no retention policy for this collection"}))
        # Alerts.
        alert = {"name": "many", "collection": "logs", "condition": {"type": "count_threshold", "threshold": 0},
                 "actions": []}
        self.assertEqual(self.call("POST", "/api/alerts", json=alert).json(), {"alert": "many", "status": "created"})
        r = self.call("POST", "/api/alerts", json={"name": "bad", "collection": "x", "condition": {"type": "t"}})
        self.assertEqual((r.status_code, r.json()), (400, {"error": "failed to create alert"}))
        test = self.call("POST", "/api/alerts/many/test").json()
        self.assertEqual((test["type"], test["would_fire"], test["operator"]), ("count_threshold", True, "gte"))
        self.assertEqual(self.call("GET", "/api/alerts/many").json()["cooldown_seconds"], 300)
        self.assertEqual(self.call("DELETE", "/api/alerts/many").json(), {"alert": "many", "status": "deleted"})
        self.assertEqual(self.call("GET", "/api/alerts/many").status_code, 404)
        # Procedures: a replacement keeps one record under the name.
        proc = {"name": "p1", "params": ["x"], "steps": [{"op": "noop"}]}
        self.assertEqual(self.call("POST", "/api/procedures", json=proc).json(), {"created": "p1"})
        proc["steps"] = [{"op": "other"}]
        self.assertEqual(self.call("POST", "/api/procedures", json=proc).json(), {"created": "p1"})
        self.assertEqual(self.call("GET", "/api/procedures").json(), ["p1"])
        r = self.call("POST", "/api/procedures", json={"name": "p2", "steps": []})
        self.assertEqual(r.status_code, 500)
        self.assertEqual(self.call("GET", "/api/procedures").json(), ["p1"])
        r = self.call("POST", "/api/procedures", json={"script": "proc x() {\n for r in y {} }"})
        self.assertEqual((r.status_code, r.json()), (400, {"error": "line 2: for loops are not supported"}))
        self.assertEqual(self.call("DELETE", "/api/procedures/p1").json(), {"deleted": "p1"})

    def test_sql_storage_and_backup(self):
        r = self.call("POST", "/api/sql", json={"sql": "SELECT 1"})
        self.assertEqual((r.status_code, r.json()), (400, {"error": "SQL engine is not enabled (set TAVRI_SQL=1)"}))
        r = self.call("POST", "/api/sql", json={"query": "SELECT 1"})
        self.assertEqual(r.json(), {"error": "missing 'sql'"})
        r = self.call("GET", "/api/storage/bucket/key")
        self.assertEqual((r.status_code, r.json()), (404, {"error": "bucket not found: bucket"}))
        self.call("POST", "/api/bk/documents", json={"docs": [{"n": 1}, {"n": 2}]})
        r = self.call("POST", "/api/backup")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Disposition"], 'attachment; filename="default-backup.tar.gz"')
        self.assertGreaterEqual(int(r.headers["X-Backup-Collections"]), 1)
        with tarfile.open(fileobj=io.BytesIO(r.content), mode="r:gz") as tar:
            self.assertTrue(any("bk" in n for n in tar.getnames()))
        import os
        backups = os.path.join(self.server.data_dir, "_backups")
        self.assertEqual([f for f in os.listdir(backups) if f.startswith("tavri-backup-")], [])

    def test_metrics_parse(self):
        self.call("POST", "/api/m/documents", json={"doc": {"a": 1}})
        r = self.call("GET", "/metrics")
        self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertNotIn("Access-Control-Allow-Origin", r.headers)
        families = {f.name: f for f in text_string_to_metric_families(r.text)}
        self.assertEqual(families["tavri_up"].samples[0].value, 1)
        self.assertEqual(len(families["tavri_commands"].samples), 10)
        docs = {s.labels["collection"]: s.value for s in families["tavri_documents"].samples}
        self.assertEqual(docs["m"], 1)
        buckets = [s.value for s in families["tavmem_command_duration_seconds"].samples if s.name.endswith("_bucket")]
        self.assertEqual(buckets, sorted(buckets))

    def test_curl_keep_alive_chunked_and_continue(self):
        url = self.url + "/api/curl/documents"
        out = subprocess.run(["curl", "-s", "-v", self.url + "/api/ping", self.url + "/api/ping"],
                             capture_output=True, text=True, timeout=30)
        self.assertIn("Re-using existing connection", out.stderr)
        body = json.dumps({"docs": [{"n": i} for i in range(200)]})
        out = subprocess.run(["curl", "-s", "-T", "-", "-X", "POST", "-H", "Transfer-Encoding: chunked", url],
                             input=body, capture_output=True, text=True, timeout=30)
        self.assertEqual(len(json.loads(out.stdout)["ids"]), 200)
        out = subprocess.run(["curl", "-s", "-v", "-H", "Expect: 100-continue", "--data-binary", body, url],
                             capture_output=True, text=True, timeout=30)
        self.assertIn("HTTP/1.1 100 Continue", out.stderr)
        self.assertEqual(len(json.loads(out.stdout)["ids"]), 200)

    def test_document_over_the_stored_bound_is_413_and_not_stored(self):
        r = self.call("POST", "/api/huge/documents", data=json.dumps({"doc": {"pad": "x" * 20_000_000}}))
        self.assertEqual(r.status_code, 413, r.text)
        self.assertIn("document too large", r.json()["error"])
        self.assertEqual(self.call("GET", "/api/huge/count").json()["count"], 0)

    def test_head_answer_has_no_body(self):
        s = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=30)
        s.sendall(b"HEAD /api/storage/b/k HTTP/1.1\r\n\r\nGET /api/ping HTTP/1.1\r\n\r\n")
        got = b""
        while got.count(b"HTTP/1.1") < 2 or not got.endswith(b"pong\"}"):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
        head, rest = got.split(b"\r\n\r\n", 1)
        self.assertIn(b"HTTP/1.1 404 Not Found", head)
        self.assertIn(b"Content-Length: %d" % len(b"{\"error\":\"bucket not found: b\"}"), head)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK"), rest[:60])

    def test_unreadable_requests_close_unanswered(self):
        import socket
        for raw in (b"GET /api/ping\r\n\r\n",
                    b"POST /api/x/documents HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"):
            s = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=30)
            s.sendall(raw)
            self.assertEqual(s.recv(100), b"", raw)
            s.close()
        # A body over the cap is answered 413 before the connection closes.
        s = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=30)
        s.sendall(b"POST /api/x/documents HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n")
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 413 "))
        s.close()


@skip_without_binary
class MetricsTest(unittest.TestCase):
    def test_tavmem_series_count_what_they_name_and_gauges_are_not_totals(self):
        import redis
        from harness import ready_port
        server = http_server(secret=None, env={"TAVRI_TAVMEM_PORT": "auto"})
        try:
            r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
            for i in range(5):
                r.set("k%d" % i, i)
            r.hset("h", "f", "v")
            r.get("k0")

            def families():
                text = requests.get(server.rest + "/metrics", timeout=30).text
                return {f.name: f for f in text_string_to_metric_families(text)}

            def keys():
                return {s.labels["type"]: s.value for s in families()["tavmem_keys"].samples}
            # The live key counts are taken by the expiry pass, once a second.
            wait_for(lambda: keys() == {"string": 5, "hash": 1, "list": 0, "set": 0, "zset": 0},
                     what="tavmem_keys to count the keys")
            f = families()
            by_class = {s.labels["class"]: s.value for s in f["tavmem_commands"].samples}
            self.assertGreaterEqual(by_class["write"], 6)
            self.assertGreaterEqual(by_class["read"], 1)
            count = [s.value for s in f["tavmem_command_duration_seconds"].samples if s.name.endswith("_count")]
            self.assertGreaterEqual(count[0], 7)
            # promtool's lint: a series that is not a counter does not end in _total.
            for fam in f.values():
                if fam.type != "counter":
                    for sample in fam.samples:
                        self.assertFalse(sample.name.endswith("_total"), sample.name)
        finally:
            server.cleanup()


@skip_without_binary
class TokenModeTest(unittest.TestCase):
    """A secret: tokens, roles, system collections and the database a token belongs to."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server()
        cls.url = cls.server.rest

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def call(self, method, path, tok=None, **kw):
        headers = kw.pop("headers", {})
        if tok:
            headers.update(bearer(tok))
        return requests.request(method, self.url + path, headers=headers, timeout=30, **kw)

    def test_signup_login_verify(self):
        r = self.call("POST", "/api/auth/signup", json={"username": "ann", "password": "pw1"})
        self.assertEqual(r.status_code, 201)
        self.assertEqual(r.json()["user"], {"username": "ann", "role": "readwrite"})
        tok = r.json()["token"]
        v = self.call("GET", "/api/auth/verify", headers=bearer(tok)).json()
        self.assertEqual((v["valid"], v["username"], v["role"]), (True, "ann", "readwrite"))
        cases = [({"username": "ann", "password": "x"}, 409, "username already exists"),
                 ({"username": "z", "password": "x", "role": "Admin"}, 403, "cannot self-assign 'admin' role via public signup"),
                 ({"username": "z", "password": "x", "role": "READ"}, 409, "invalid role: must be admin, readwrite, or read"),
                 ([1], 400, "missing 'username'")]
        for body, status, msg in cases:
            r = self.call("POST", "/api/auth/signup", json=body)
            self.assertEqual((r.status_code, r.json()), (status, {"error": msg}), body)
        self.assertEqual(self.call("POST", "/api/auth/login", json={"username": "ann", "password": "pw1"}).status_code, 200)
        for body in ({"username": "ann", "password": "bad"}, {"username": "nobody", "password": "pw1"}):
            r = self.call("POST", "/api/auth/login", json=body)
            self.assertEqual((r.status_code, r.json()), (401, {"error": "invalid credentials"}))

    def test_authentication_and_role_gate(self):
        for path in ("/hello", "/api/ping"):
            self.assertEqual(self.call("GET", path).status_code, 200)
        # The metrics name the database's collections: a caller of the database reads them.
        self.assertEqual(self.call("GET", "/metrics").status_code, 401)
        self.assertEqual(self.call("GET", "/metrics", token(role="read", sub="r")).status_code, 200)
        for headers in ({}, {"Authorization": "BEARER " + token()}):
            r = self.call("GET", "/api/collections", headers=headers)
            self.assertEqual((r.status_code, r.json()), (401, {"error": "missing Authorization: Bearer <token>"}))
        r = self.call("GET", "/api/collections", token(secret="other"))
        self.assertEqual((r.status_code, r.json()), (401, {"error": "invalid signature"}))
        r = self.call("GET", "/api/collections", token(ttl=-100))
        self.assertEqual(r.json(), {"error": "token expired"})
        rw = token(role="readwrite", sub="rw")
        self.assertEqual(self.call("POST", "/api/collections", rw, json={"name": "rwc"}).status_code, 200)
        self.assertEqual(self.call("POST", "/api/rwc/documents", rw, json={"doc": {"a": 1}}).status_code, 200)
        for method, path in (("DELETE", "/api/collections/rwc"), ("POST", "/api/backup"), ("GET", "/api/rules/rwc")):
            r = self.call(method, path, rw)
            self.assertEqual((r.status_code, r.json()), (403, {"error": "insufficient privileges for this operation"}))
        odd = token(role="superuser", sub="odd")
        self.assertEqual(self.call("GET", "/api/rwc/documents", odd).status_code, 200)
        self.assertEqual(self.call("POST", "/api/collections", odd, json={"name": "n"}).status_code, 403)

    def test_system_collections_are_admin_only(self):
        self.call("POST", "/api/auth/signup", json={"username": "mallory", "password": "pw"})
        rw = token(role="readwrite", sub="mallory")
        r = self.call("GET", "/api/_auth_users/documents", rw)
        self.assertEqual((r.status_code, r.json()), (403, {"error": "access denied: '_auth_users' is a system collection"}))
        r = self.call("PATCH", "/api/_auth_users/documents", rw,
                      json={"query": {"username": "mallory"}, "update": {"$set": {"role": "admin"}}})
        self.assertEqual(r.status_code, 403)
        r = self.call("DELETE", "/api/_security_rules/documents", rw)
        self.assertEqual(r.status_code, 403)
        admin = token()
        users = self.call("GET", "/api/_auth_users/documents", admin).json()
        self.assertEqual([u["role"] for u in users if u["username"] == "mallory"], ["readwrite"])

    def test_rules_decide_for_non_admins(self):
        admin = token()
        self.call("POST", "/api/rules/orders", admin,
                  json={"create": "newDoc.owner == auth.username", "read": "doc.owner == auth.username",
                        "rate": {"create": "2/min"}})
        alice = token(role="readwrite", sub="alice")
        ok = self.call("POST", "/api/orders/documents", alice, json={"doc": {"owner": "alice"}})
        self.assertEqual(ok.status_code, 200)
        r = self.call("POST", "/api/orders/documents", alice, json={"doc": {"owner": "bob"}})
        self.assertEqual((r.status_code, r.json()), (403, {"error": "access denied"}))
        r = self.call("POST", "/api/orders/documents", alice,
                      json={"docs": [{"owner": "alice"}, {"owner": "bob"}]})
        self.assertEqual(r.status_code, 403)  # the first element passed its rule and was counted
        r = self.call("POST", "/api/orders/documents", alice, json={"doc": {"owner": "alice"}})
        self.assertEqual((r.status_code, r.json()), (429, {"error": "rate limit exceeded"}))
        self.call("POST", "/api/orders/documents", admin, json={"doc": {"owner": "bob"}})
        mine = self.call("GET", "/api/orders/documents", alice).json()
        self.assertEqual({d["owner"] for d in mine}, {"alice"})
        self.assertEqual(self.call("GET", "/api/orders/count", alice).json(), {"count": 1})
        r = self.call("POST", "/api/orders/aggregate", alice, json={"pipeline": []})
        self.assertEqual(r.status_code, 403)

    def test_token_belongs_to_its_database(self):
        self.server_db_dir = None
        other = token(db="elsewhere")
        r = self.call("GET", "/api/collections", other)
        self.assertEqual((r.status_code, r.json()), (401, {"error": "token is not valid for this database"}))
        r = self.call("GET", "/api/collections?db=..%2Fetc", token())
        self.assertEqual(r.status_code, 404)


@skip_without_binary
class StartupTest(unittest.TestCase):
    def test_login_gate_without_secret_stops_start_up(self):
        from harness import Server
        with self.assertRaises(RuntimeError) as ctx:
            Server(env={"TAVRI_AUTH": "1", "TAVRI_HTTP_PORT": "18099"})
        self.assertIn("TAVRI_AUTH=1 requires TAVRI_JWT_SECRET", str(ctx.exception))
        for value in ("70000", "x"):
            with self.assertRaises(RuntimeError) as ctx:
                Server(env={"TAVRI_HTTP_PORT": value})
            self.assertIn("TAVRI_HTTP_PORT must be a valid u16 or 'auto'", str(ctx.exception))

    def test_auto_ports_are_listed_in_the_ready_file(self):
        from harness import Server, ready_port
        server = Server(env={"TAVRI_HTTP_PORT": "auto", "TAVRI_WS_PORT": "auto"})
        try:
            port = ready_port(server, "http")
            self.assertNotEqual(port, 0)
            self.assertEqual(requests.get("http://127.0.0.1:%d/api/ping" % port, timeout=10).status_code, 200)
            ws = websocket.create_connection("ws://127.0.0.1:%d/" % ready_port(server, "ws"), timeout=10)
            ws.send(json.dumps({"cmd": "ping"}))
            self.assertEqual(json.loads(ws.recv())["data"], "pong")
            ws.close()
        finally:
            server.cleanup()

    def test_open_server_serves_loopback_peers_only(self):
        addr = non_loopback_address()
        if addr is None:
            self.skipTest("no non-loopback address on this machine")
        open_server = http_server(secret=None)
        locked = http_server()
        try:
            s = socket.create_connection((addr, open_server.http_port), timeout=30)
            try:
                s.sendall(b"GET /api/ping HTTP/1.1\r\n\r\n")
                answer = s.recv(100)
            except ConnectionResetError:
                answer = b""
            self.assertEqual(answer, b"")
            s.close()
            self.assertIn("only loopback peers are served", open_server.log())
            r = requests.get("http://%s:%d/api/ping" % (addr, locked.http_port), timeout=30)
            self.assertEqual(r.status_code, 200)
        finally:
            open_server.cleanup()
            locked.cleanup()


if __name__ == "__main__":
    unittest.main()
