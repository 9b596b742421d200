"""Platform mode through the real server: tenant prefixes, project tokens verified with the
project's P-256 key (REST and WebSocket), per-project request limits and quotas, and the
registry database kept out of reach."""

import base64
import json
import time
import unittest

import jwt
import requests
import websocket
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from harness import skip_without_binary
from http_support import bearer, http_server, token
from tavri_client import Client


@skip_without_binary
class ProjectsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = ec.generate_private_key(ec.SECP256R1())
        point = cls.key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        server = http_server()
        try:
            with Client(server.host, server.port) as c:
                for db in ("tavbase", "p_1", "p_2"):
                    c.ok({"cmd": "create_database", "name": db})
            admin = bearer(token(db="tavbase"))
            projects = [{"ref": "p_1", "slug": "shop", "pubkey": base64.b64encode(point).decode(), "max_collections": 2},
                        {"ref": "p_2", "slug": "busy", "max_requests_per_min": 3}]
            r = requests.post(server.rest + "/api/projects/documents?db=tavbase", headers=admin,
                              json={"docs": projects}, timeout=30)
            assert r.status_code == 200, r.text
            data_dir = server.data_dir
            server.stop()
            cls.server = http_server(data_dir=data_dir, env={"TAVRI_PLATFORM": "yes"}, ws=True)
        except Exception:
            server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def project_token(self, role="readwrite"):
        return jwt.encode({"sub": "dev", "role": role, "exp": int(time.time()) + 600}, self.key, algorithm="ES256")

    def get(self, path, tok=None, **kw):
        return requests.get(self.server.rest + path, headers=bearer(tok) if tok else {}, timeout=30, **kw)

    def test_project_tokens_and_tenant_routing(self):
        tok = self.project_token()
        r = requests.post(self.server.rest + "/shop/api/items/documents", headers=bearer(tok),
                          json={"doc": {"a": 1}}, timeout=30)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.get("/api/items/count?db=p_1", tok).json(), {"count": 1})
        self.assertEqual(self.get("/shop/api/items/count", tok).json(), {"count": 1})
        # The shared-secret token is no project token.
        r = self.get("/shop/api/collections", token())
        self.assertEqual((r.status_code, r.json()), (401, {"error": "invalid signature"}))
        r = self.get("/nowhere/api/collections", tok)
        self.assertEqual((r.status_code, r.json()), (404, {"error": "unknown tenant"}))
        r = self.get("/api/collections?db=tavbase", token(db="tavbase"))
        self.assertEqual((r.status_code, r.json()), (404, {"error": "database not found: tavbase"}))

    def test_quotas_and_request_limit(self):
        tok = self.project_token()
        statuses = []
        for name in ("c1", "c2", "c3"):
            r = requests.post(self.server.rest + "/shop/api/collections", headers=bearer(tok), json={"name": name}, timeout=30)
            statuses.append((r.status_code, r.json()))
        self.assertIn((403, {"error": "collection limit reached for this project"}), statuses)
        busy = token(db="p_2")
        got = [self.get("/busy/api/collections", busy) for _ in range(4)]
        self.assertEqual([r.status_code for r in got[:3]], [200, 200, 200])
        self.assertEqual(got[3].status_code, 429)
        body = got[3].json()
        self.assertEqual(list(body), ["error", "limit", "retry_after"])
        self.assertEqual((body["error"], body["limit"]), ("rate limit exceeded for this project", 3))
        self.assertTrue(1 <= int(got[3].headers["Retry-After"]) <= 60)

    def test_one_databases_administrator_changes_no_other_database(self):
        with Client(self.server.host, self.server.port) as c:
            c.ok({"cmd": "create_database", "name": "other"})
        refused = (403, {"error": "creating or dropping databases requires the admin role of the server's own database"})
        # The holder of one project's key, and an administrator's token bound to another database.
        roads = (("/shop/api/sql", self.project_token(role="admin")), ("/api/sql?db=other", token(db="other")))
        for path, tok in roads:
            for text in ("DROP DATABASE p_2", "DROP DATABASE IF EXISTS other", "CREATE DATABASE made_by_tenant"):
                r = requests.post(self.server.rest + path, headers=bearer(tok), json={"sql": text}, timeout=30)
                self.assertEqual((r.status_code, r.json()), refused, (path, text))
        with Client(self.server.host, self.server.port) as c:
            names = c.ok({"cmd": "list_databases"})
        self.assertTrue({"p_2", "other"} <= set(names), names)
        self.assertNotIn("made_by_tenant", names)
        # The server's own administrator still changes the directory over the same road.
        r = requests.post(self.server.rest + "/api/sql", headers=bearer(token()), json={"sql": "DROP DATABASE other"},
                          timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, {"results": [{"ddl": True}]}))

    def test_websocket_project_authentication(self):
        ws = websocket.create_connection("ws://127.0.0.1:%d/" % self.server.ws_port, timeout=30)
        ws.send(json.dumps({"cmd": "auth", "token": self.project_token(), "db": "shop"}))
        self.assertEqual(json.loads(ws.recv()), {"ok": True, "data": "authenticated"})
        ws.send(json.dumps({"cmd": "ping", "db": "p_1"}))
        self.assertEqual(json.loads(ws.recv())["data"], "pong")
        ws.send(json.dumps({"cmd": "ping", "db": "p_2"}))
        self.assertEqual(json.loads(ws.recv())["error"], "connection is bound to database p_1")
        ws.close()


if __name__ == "__main__":
    unittest.main()
