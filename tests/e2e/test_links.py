"""Collection links through the real binary: CSV files under the data directory, REST resources
served by a loopback HTTP server in this test, and collections of a second tavri-server with
authentication on (SCRAM login by the link)."""

import http.server
import json
import os
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client

DASH = "\u2014"
ARROW = "\u2192"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RestHandler(http.server.BaseHTTPRequestHandler):
    """A tiny JSON resource /items with a few fixed misbehaving paths; every request head is
    recorded byte for byte."""
    protocol_version = "HTTP/1.1"
    items = []
    heads = []
    bodies = []

    def log_message(self, *args):
        pass

    def record(self):
        head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items()) + "\r\n"
        RestHandler.heads.append(head)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        RestHandler.bodies.append(body)
        return body

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def reply(self, code, obj=None, reason=None):
        body = b"" if obj is None else json.dumps(obj).encode()
        self.send_response(code, reason)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        self.record()
        if self.path == "/items":
            return self.reply(200, {"items": RestHandler.items})
        if self.path == "/wrapped":
            return self.reply(200, {"data": {"a": 1}})
        if self.path == "/empty":
            return self.reply(200)
        if self.path == "/chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     b"5\r\n[{\"a\"\r\n4\r\n:1}]\r\n0\r\n\r\n")
            return
        if self.path == "/barelf":
            self.raw(b"HTTP/1.1 200 OK\nContent-Length: 2\n\n[]")
            return
        if self.path.startswith("/big"):
            size = int(self.path[4:])
            head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
            self.raw(head + b" " * (size - len(head)))
            return
        if self.path.startswith("/items/"):
            key = self.path[len("/items/"):]
            for it in RestHandler.items:
                if str(it.get("id")) == key:
                    return self.reply(200, it)
            return self.reply(404, {"error": "no such item"}, "Not Found")
        return self.reply(404, {"error": "no route"}, "Not Found")

    def do_POST(self):
        body = json.loads(self.record())
        RestHandler.items.append(body)
        return self.reply(201, body)

    def do_PATCH(self):
        body = json.loads(self.record())
        key = self.path[len("/items/"):]
        for it in RestHandler.items:
            if str(it.get("id")) == key:
                it.update(body)
                return self.reply(200, it)
        return self.reply(404, {"error": "no such item"}, "Not Found")

    def do_DELETE(self):
        self.record()
        key = self.path[len("/items/"):]
        RestHandler.items[:] = [it for it in RestHandler.items if str(it.get("id")) != key]
        self.send_response(204)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True


@skip_without_binary
class LinksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.remote_port = free_port()
        cls.remote = Server(env={"TAVRI_AUTH": "1", "TAVRI_ADDR": "127.0.0.1:%d" % cls.remote_port})
        cls.admin_password = cls.remote.admin_password()
        with cls.remote_admin() as a:
            a.ok({"cmd": "create_user", "username": "linker", "password": "s3cret", "role": "readWrite"})
        cls.server = Server()
        cls.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RestHandler)
        cls.http_port = cls.http.server_address[1]
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()
        cls.server.cleanup()
        cls.remote.cleanup()

    @classmethod
    def remote_admin(cls):
        c = Client(cls.remote.host, cls.remote.port)
        c.ok({"cmd": "auth_simple", "username": "admin", "password": cls.admin_password})
        return c

    def client(self, fmt="json"):
        return Client(self.server.host, self.server.port, fmt)

    def default_links_file(self):
        for root, _, files in os.walk(self.server.data_dir):
            if "_links.json" in files and os.path.basename(root) != "lt":
                return os.path.join(root, "_links.json")
        raise AssertionError("no _links.json of the default database")

    def link(self, c, name, url, db=None):
        req = {"cmd": "link_collection", "collection": name, "url": url}
        if db:
            req["db"] = db
        return c.ok(req)

    # ---- the link table ----

    def test_link_table_commands_and_file(self):
        with self.client() as c:
            c.ok({"cmd": "create_database", "name": "lt"})
            self.assertEqual(c.ok({"cmd": "list_links", "db": "lt"}), [])
            made = self.link(c, "b", "tavri://u:pw@h:1/c", db="lt")
            self.assertEqual(list(made), ["name", "url", "created_at"])
            self.assertEqual(made["url"], "tavri://u:***@h:1/c")
            self.link(c, "B", "ftp://anything", db="lt")
            listed = c.ok({"cmd": "list_links", "db": "lt"})
            self.assertEqual([l["name"] for l in listed], ["B", "b"])
            self.assertEqual(listed[1]["url"], "tavri://u:***@h:1/c")
            path = os.path.join(self.server.data_dir, "lt", "_links.json")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, "rb") as f:
                raw = f.read()
            self.assertEqual(raw, json.dumps(
                [{"name": l["name"], "url": "tavri://u:pw@h:1/c" if l["name"] == "b" else l["url"],
                  "created_at": l["created_at"]} for l in listed], indent=2, ensure_ascii=False).encode())
            self.assertNotIn(b"pw", json.dumps(listed).encode())
            # An unusable scheme is stored and refused at use, for every CRUD command.
            r = c.call({"cmd": "find", "collection": "B", "db": "lt"})
            self.assertEqual(r["error"], "linked B: no FDW adapter for URL scheme: ftp://anything " + DASH +
                             " supported: tavri://, http://, https:// (REST), file://*.csv, csv://")
            # Schema and admin commands on a link are refused; the link commands act on the link.
            for cmd in ("create_index", "drop_collection", "list_indexes", "explain", "ping"):
                r = c.call({"cmd": cmd, "collection": "B", "db": "lt", "field": "x"})
                self.assertEqual(r["error"], 'command "%s" is not allowed on linked collection "B" %s only CRUD '
                                 "commands are proxied through a link; schema, index, transaction, and admin "
                                 "commands must be issued directly against the remote" % (cmd, DASH))
            self.assertEqual(c.ok({"cmd": "unlink_collection", "collection": "B", "db": "lt"}), {"unlinked": "B"})
            self.assertEqual(c.call({"cmd": "unlink_collection", "collection": "B", "db": "lt"})["error"],
                             'no such linked collection "B"')
            # Links survive a restart of the server only through the file: it is what was written.
            self.assertEqual([l["name"] for l in c.ok({"cmd": "list_links", "db": "lt"})], ["b"])
            r = c.call({"cmd": "link_collection", "collection": "x", "url": "tavri://h/c", "db": "lt"})
            self.assertEqual(r["error"], 'invalid query: link URL must include :port %s got "h"' % DASH)
            # A NUL would cut the CSV file name ("ok.csv\0.txt" reading ok.csv).
            r = c.call({"cmd": "link_collection", "collection": "x", "url": "csv://ok.csv\u0000.txt", "db": "lt"})
            self.assertEqual(r["error"], "invalid query: link URL contains a NUL character")

    # ---- CSV ----

    def test_csv_link_inside_the_data_folder(self):
        with self.client() as c:
            self.link(c, "people", "csv://people.csv")
            self.assertEqual(c.ok({"cmd": "find", "collection": "people"}), [])
            self.assertEqual(c.ok({"cmd": "insert", "collection": "people", "doc": {"a": 1, "b": "x"}}), {"id": 1})
            self.assertEqual(c.ok({"cmd": "insert_many", "collection": "people",
                                   "docs": [{"b": "y", "c": 2}, {"a": 3}]}), {"ids": [2, 3]})
            path = os.path.join(self.server.data_dir, "_csv", "people.csv")
            with open(path) as f:
                self.assertEqual(f.read(), "a,b\n1,x\n,y\n3,\n")
            self.assertEqual(c.ok({"cmd": "find", "collection": "people", "query": {"a": 1}}), [{"a": "1", "b": "x"}])
            self.assertEqual(c.ok({"cmd": "count", "collection": "people"}), {"count": 3})
            self.assertEqual(c.ok({"cmd": "update_one", "collection": "people", "query": {"b": "y"},
                                   "update": {"$set": {"a": "9"}}}), {"modified": 1})
            self.assertEqual(c.ok({"cmd": "delete_one", "collection": "people", "query": {"a": "3"}}), {"deleted": 1})
            with open(path) as f:
                self.assertEqual(f.read(), "a,b\n1,x\n9,y\n")
            r = c.call({"cmd": "insert", "collection": "people", "doc": {"a": "x,y"}})
            self.assertIn("holds a comma, CR or LF", r["error"])
            r = c.call({"cmd": "update", "collection": "people", "query": {}, "update": {}})
            self.assertEqual(r["error"], 'linked people %s csv://people.csv: CSV FDW adapter does not implement '
                             'command "update"' % ARROW)

    def test_csv_link_outside_the_data_folder_is_refused(self):
        with self.client() as c:
            for name, url in (("abs", "file:///etc/passwd.csv"), ("up", "csv://../outside.csv"),
                              ("up2", "csv://sub/../../outside.csv")):
                self.link(c, name, url)
                r = c.call({"cmd": "insert", "collection": name, "doc": {"a": 1}})
                self.assertTrue(r["error"].startswith("linked %s: CSV files of links must lie under " % name), r)
            self.assertFalse(os.path.exists(os.path.join(self.server.data_dir, "outside.csv")))
            # A symbolic link inside the folder that points out of it is not followed.
            os.makedirs(os.path.join(self.server.data_dir, "_csv"), exist_ok=True)
            outside = os.path.join(self.server.root, "target.csv")
            with open(outside, "w") as f:
                f.write("a\n1\n")
            os.symlink(outside, os.path.join(self.server.data_dir, "_csv", "sneaky.csv"))
            self.link(c, "sneaky", "csv://sneaky.csv")
            r = c.call({"cmd": "find", "collection": "sneaky"})
            self.assertTrue(r["error"].startswith("linked sneaky: CSV files of links must lie under "), r)
            self.link(c, "empty", "csv://")
            self.assertEqual(c.call({"cmd": "find", "collection": "empty"})["error"],
                             "linked empty: csv link URL has empty path")

    # ---- REST ----

    def test_rest_link_reads_writes_and_heads(self):
        base = "http://127.0.0.1:%d" % self.http_port
        RestHandler.items[:] = [{"id": 1, "status": "open"}, {"id": 2, "status": "done"}]
        RestHandler.heads.clear()
        with self.client() as c:
            self.link(c, "items", base + "/items")
            self.assertEqual(c.ok({"cmd": "find", "collection": "items", "query": {"status": "open"}}),
                             [{"id": 1, "status": "open"}])
            self.assertEqual(RestHandler.heads[-1],
                             "GET /items HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: tavri-fdw/3b\r\n"
                             "Accept: application/json\r\nConnection: close\r\n\r\n" % self.http_port)
            self.assertEqual(c.ok({"cmd": "count", "collection": "items"}), {"count": 2})
            self.assertEqual(c.ok({"cmd": "find_one", "collection": "items", "query": {"id": 2}}),
                             {"id": 2, "status": "done"})
            self.assertTrue(RestHandler.heads[-1].startswith("GET /items/2 HTTP/1.1\r\n"))
            made = c.ok({"cmd": "insert", "collection": "items", "doc": {"id": 3, "status": "new"}})
            self.assertEqual(made, {"id": 3, "status": "new"})
            self.assertEqual(RestHandler.heads[-1],
                             "POST /items HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: tavri-fdw/3b\r\n"
                             "Accept: application/json\r\nConnection: close\r\nContent-Type: application/json\r\n"
                             "Content-Length: 23\r\n\r\n" % self.http_port)
            up = c.ok({"cmd": "update_one", "collection": "items", "query": {"id": 3},
                       "update": {"$set": {"status": "open"}, "$inc": {"n": 1}}})
            self.assertEqual(up, {"modified": 1, "doc": {"id": 3, "status": "open"}})
            self.assertEqual(RestHandler.bodies[-1], b'{"status":"open"}')
            self.assertEqual(c.ok({"cmd": "delete_one", "collection": "items", "query": {"id": 3}}), {"deleted": 1})
            r = c.call({"cmd": "find_one", "collection": "items", "query": {"id": 3}})
            self.assertEqual(r["error"], "linked items %s %s/items: REST remote returned non-2xx status: "
                             "HTTP/1.1 404 Not Found (404); body snippet: {\"error\": \"no such item\"}" % (ARROW, base))
            r = c.call({"cmd": "find_one", "collection": "items", "query": {"name": "x"}})
            self.assertIn('query field "name" must be the configured id field "id"', r["error"])
            r = c.call({"cmd": "aggregate", "collection": "items", "pipeline": []})
            self.assertEqual(r["error"], 'linked items %s %s/items: REST FDW adapter does not implement command '
                             '"aggregate" (link %s/items)' % (ARROW, base, base))

    def test_rest_bodies_that_are_odd_or_hostile(self):
        base = "http://127.0.0.1:%d" % self.http_port
        with self.client() as c:
            for name, path in (("wrapped", "/wrapped"), ("empty", "/empty"), ("chunked", "/chunked"),
                               ("barelf", "/barelf"), ("exact", "/big16777216"), ("over", "/big16777217")):
                self.link(c, "r_" + name, base + path)
            self.assertEqual(c.ok({"cmd": "find", "collection": "r_wrapped"}), [{"data": {"a": 1}}])
            self.assertEqual(c.ok({"cmd": "count", "collection": "r_empty"}), {"count": 0})
            self.assertEqual(c.ok({"cmd": "find", "collection": "r_chunked"}), [{"a": 1}])
            r = c.call({"cmd": "find", "collection": "r_barelf"})
            self.assertTrue(r["error"].endswith(r"response missing header/body separator (no \r\n\r\n)"), r)
            # 16 MiB of blanks in all is accepted (and is not JSON); one byte more is refused.
            r = c.call({"cmd": "find", "collection": "r_exact"})
            self.assertIn("REST response not JSON: ", r["error"])
            r = c.call({"cmd": "find", "collection": "r_over"})
            self.assertTrue(r["error"].endswith("REST response exceeds 16777216 bytes %s aborting to avoid OOM" % DASH))
            # Addresses outside the outbound rule are refused before anything is sent.
            for url in ("http://169.254.169.254/latest", "http://0.0.0.0:%d/items" % self.http_port,
                        "http://224.0.0.1/x"):
                self.link(c, "bad", url)
                r = c.call({"cmd": "find", "collection": "bad"})
                self.assertTrue(r["error"].endswith(": link target not allowed: " + url.split("/")[2].split(":")[0]),
                                r)
            self.link(c, "cred", "http://u:secret@127.0.0.1:%d/items" % self.http_port)
            r = c.call({"cmd": "find", "collection": "cred"})
            self.assertNotIn("secret", r["error"])
            self.assertIn("must not carry user information", r["error"])

    # ---- tavri:// ----

    def remote_url(self, user="linker:s3cret", coll="things"):
        return "tavri://%s@127.0.0.1:%d/%s" % (user, self.remote_port, coll)

    def test_tavri_link_reads_writes_and_aggregates(self):
        with self.client() as c:
            self.link(c, "things", self.remote_url())
            c.ok({"cmd": "insert_many", "collection": "things",
                  "docs": [{"k": 1, "v": "a"}, {"k": 2, "v": "b"}, {"k": 3, "v": "b"}]})
            docs = c.ok({"cmd": "find", "collection": "things", "query": {"v": "b"}})
            self.assertEqual(sorted(d["k"] for d in docs), [2, 3])
            self.assertEqual(c.ok({"cmd": "count", "collection": "things"}), {"count": 3})
            agg = c.ok({"cmd": "aggregate", "collection": "things",
                        "pipeline": [{"$group": {"_id": "$v", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}]})
            self.assertEqual(agg, [{"_id": "a", "n": 1}, {"_id": "b", "n": 2}])
            # (readWrite may update and delete, not update_one and delete_one.)
            c.ok({"cmd": "update", "collection": "things", "query": {"k": 1}, "update": {"$set": {"v": "z"}}})
            c.ok({"cmd": "delete", "collection": "things", "query": {"k": 3}})
            r = c.call({"cmd": "delete_one", "collection": "things", "query": {"k": 2}})
            self.assertEqual(r["error"], "permission denied: role 'readWrite' cannot execute 'delete_one'")
            # The documents live on the remote, not here.
            with self.remote_admin() as a:
                remote = a.ok({"cmd": "find", "collection": "things"})
            self.assertEqual(sorted((d["k"], d["v"]) for d in remote), [(1, "z"), (2, "b")])
            self.assertEqual(c.ok({"cmd": "list_collections"}).count("things"), 0)
            for stage in ("$lookup", "$unionWith", "$out", "$merge", "$graphLookup"):
                r = c.call({"cmd": "aggregate", "collection": "things",
                            "pipeline": [{"$facet": {"x": [{stage: {"from": "users"}}]}}]})
                self.assertEqual(r["error"], "linked things: stage %s is not allowed on a linked collection" % stage)
            # Replies are re-encoded for MessagePack and TavWire connections.
            for fmt in ("msgpack", "tavwire"):
                with self.client(fmt) as m:
                    docs = m.ok({"cmd": "find", "collection": "things", "query": {"k": 2}})
                    self.assertEqual([(d["k"], d["v"]) for d in docs], [(2, "b")], fmt)
                    r = m.call({"cmd": "insert", "collection": "things"})
                    self.assertEqual(r, {"ok": False, "error": "missing 'doc'"}, fmt)

    def test_tavri_link_login_failures_and_masking(self):
        with self.client() as c:
            self.link(c, "wrong", self.remote_url("linker:nope"))
            r = c.call({"cmd": "find", "collection": "wrong"})
            self.assertEqual(r["error"], "linked wrong %s tavri://linker:***@127.0.0.1:%d/things: "
                             "authenticate_continue rejected by remote: authentication failed"
                             % (ARROW, self.remote_port))
            self.link(c, "nopass", self.remote_url("linker"))
            r = c.call({"cmd": "find", "collection": "nopass"})
            self.assertTrue(r["error"].endswith("link URL has user but no password %s SCRAM needs both" % DASH))
            self.link(c, "anon", "tavri://127.0.0.1:%d/things" % self.remote_port)
            r = c.call({"cmd": "find", "collection": "anon"})
            self.assertEqual(r["ok"], False)
            self.assertTrue(r["error"].endswith("authentication required"), r)
            self.assertNotIn("nope", self.server.log())
            with open(self.default_links_file()) as f:
                self.assertIn("linker:nope@", f.read())

    def test_tavri_link_inside_a_transaction_refuses_writes(self):
        with self.client() as c:
            self.link(c, "txl", self.remote_url(coll="txl"))
            c.ok({"cmd": "begin_tx"})
            r = c.call({"cmd": "insert", "collection": "txl", "doc": {"a": 1}})
            self.assertEqual(r["error"], "linked txl: a write through a link cannot be part of a transaction %s "
                             "commit or roll back the open transaction first" % DASH)
            self.assertEqual(c.ok({"cmd": "find", "collection": "txl"}), [])
            c.ok({"cmd": "rollback_tx"})

    def test_tavri_link_survives_a_remote_restart(self):
        with self.client() as c:
            self.link(c, "rs", self.remote_url(coll="rs"))
            c.ok({"cmd": "insert", "collection": "rs", "doc": {"a": 1}})
            type(self).remote.stop()
            r = c.call({"cmd": "find", "collection": "rs"})
            self.assertIn("connect 127.0.0.1:%d: " % self.remote_port, r["error"])
            type(self).remote = Server(data_dir=self.remote.data_dir,
                                       env={"TAVRI_AUTH": "1", "TAVRI_ADDR": "127.0.0.1:%d" % self.remote_port})
            self.assertEqual([d["a"] for d in c.ok({"cmd": "find", "collection": "rs"})], [1])
            # A write on a pooled connection the remote closed goes out once, on a new connection.
            type(self).remote.stop()
            type(self).remote = Server(data_dir=self.remote.data_dir,
                                       env={"TAVRI_AUTH": "1", "TAVRI_ADDR": "127.0.0.1:%d" % self.remote_port})
            c.ok({"cmd": "insert", "collection": "rs", "doc": {"a": 2}})
            self.assertEqual(sorted(d["a"] for d in c.ok({"cmd": "find", "collection": "rs"})), [1, 2])


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 (an IP subject alternative name) signed by it."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=folder, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=links test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
        "-days", "2", "-extfile", "ext.cnf")
    return os.path.join(folder, "ca.pem"), os.path.join(folder, "srv.pem"), os.path.join(folder, "srv.key")


@skip_without_binary
class HttpsLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="links_tls_")
        ca, cert, key = make_certificates(cls.certs)
        cls.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RestHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        cls.http.socket = ctx.wrap_socket(cls.http.socket, server_side=True)
        cls.port = cls.http.server_address[1]
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()
        cls.trusting = Server(env={"SSL_CERT_FILE": ca})
        cls.default = Server()

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()
        cls.trusting.cleanup()
        cls.default.cleanup()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def test_https_links_are_verified(self):
        RestHandler.items[:] = [{"id": 1}]
        url = "https://127.0.0.1:%d/items" % self.port
        with Client(self.trusting.host, self.trusting.port) as c:
            c.ok({"cmd": "link_collection", "collection": "s", "url": url})
            self.assertEqual(c.ok({"cmd": "find", "collection": "s"}), [{"id": 1}])
            # The certificate names 127.0.0.1, not localhost.
            c.ok({"cmd": "link_collection", "collection": "n", "url": "https://localhost:%d/items" % self.port})
            r = c.call({"cmd": "find", "collection": "n"})
            self.assertIn("TLS (OpenSSL): ", r.get("error", ""))
        with Client(self.default.host, self.default.port) as c:
            c.ok({"cmd": "link_collection", "collection": "s", "url": url})
            r = c.call({"cmd": "find", "collection": "s"})
            self.assertTrue(r["error"].startswith("linked s %s %s: TLS (OpenSSL): " % (ARROW, url)), r)


if __name__ == "__main__":
    unittest.main()
