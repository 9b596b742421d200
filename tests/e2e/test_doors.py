"""The doors of the server through the real binary: what a web page on the host can make a browser
do to the open REST and WebSocket listeners and the CORS answer; one login throttle across the
login roads; REST file storage refusing uploads from their head and streaming bodies; bad
settings, error and start-up texts; the descriptor limit."""

import hashlib
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import pika
import redis
import resource

import requests

from harness import SERVER_BIN, Server, ready_port, skip_without_binary
from mqtt_raw import connect_packet
from http_support import bearer, http_server, token
from tavri_client import Client


def raw_exchange(port, head, body=b"", read_until_close=True, timeout=20):
    """Sends `head` (and `body`) on a fresh connection and returns what comes back until the
    server closes (or the time-out, which fails the caller's assertions)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(head + body)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
            if not read_until_close and b"\r\n\r\n" in out:
                break
        return out
    finally:
        s.close()


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else None


def headers_of(reply):
    head = reply.split(b"\r\n\r\n", 1)[0].decode()
    return {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in head.split("\r\n")[1:] if ":" in l)}


def ws_upgrade(host, origin=None):
    head = "GET / HTTP/1.1\r\n"
    if host is not None:
        head += "Host: %s\r\n" % host
    if origin is not None:
        head += "Origin: %s\r\n" % origin
    head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    head += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
    return head.encode()


@skip_without_binary
class OpenLoopbackBrowserTest(unittest.TestCase):
    """No TAVRI_JWT_SECRET: curl and drivers are served; a browser page of another site is not."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, ws=True)
        cls.port = cls.server.http_port

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def count(self, collection):
        r = requests.get("http://127.0.0.1:%d/api/%s/documents" % (self.port, collection), timeout=30)
        self.assertIn(r.status_code, (200, 404), r.text)
        return len(r.json()) if r.status_code == 200 else 0

    def test_a_clients_mistakes_are_answered_400(self):
        base = "http://127.0.0.1:%d" % self.port
        requests.post(base + "/api/mist/documents", json={"doc": {"a": 1}}, timeout=30)
        for method, path, body, words in (
                ("GET", "/api/a%00b/documents", None, "invalid collection name"),
                ("POST", "/api/a%2Fb/documents", {"doc": {"a": 1}}, "invalid collection name"),
                ("POST", "/api/" + "n" * 300 + "/documents", {"doc": {"a": 1}}, "invalid name"),
                ("POST", "/api/mist/aggregate", {"pipeline": [{"$unionWith": "other"}]}, "unknown stage"),
                ("POST", "/api/mist/aggregate", {"pipeline": [{"$match": {}}, {"$nope": 1}]}, "unknown stage")):
            r = requests.request(method, base + path, json=body, timeout=30)
            self.assertEqual(r.status_code, 400, (method, path[:40], r.text))
            self.assertIn(words, r.json()["error"], (method, path[:40]))

    def test_non_browser_clients_are_served_by_every_loopback_name(self):
        for host in ("127.0.0.1:%d" % self.port, "localhost:%d" % self.port, "[::1]:%d" % self.port, "LOCALHOST"):
            reply = raw_exchange(self.port, b"GET /api/ping HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                 % host.encode())
            self.assertEqual(status_of(reply), 200, (host, reply))
            self.assertNotIn("access-control-allow-origin", headers_of(reply))
        reply = raw_exchange(self.port, b"GET /api/ping HTTP/1.0\r\nConnection: close\r\n\r\n")  # no Host at all
        self.assertEqual(status_of(reply), 200, reply)
        # The server's own page (same origin) is served, and still gets no CORS answer.
        own = "http://127.0.0.1:%d" % self.port
        r = requests.post("http://127.0.0.1:%d/api/own/documents" % self.port, json={"doc": {"a": 1}},
                          headers={"Origin": own}, timeout=30)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertNotIn("Access-Control-Allow-Origin", r.headers)

    def test_cross_origin_and_rebound_requests_are_refused_before_they_run(self):
        body = json.dumps({"doc": {"x": 1}}).encode()
        cases = (
            # a page of another site posting text/plain (no preflight) through the visitor's browser
            ("Host: 127.0.0.1:%d\r\nOrigin: http://evil.example\r\n" % self.port, "origin not allowed"),
            ("Host: 127.0.0.1:%d\r\nOrigin: null\r\n" % self.port, "origin not allowed"),
            ("Host: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:1\r\n" % self.port, "origin not allowed"),
            # DNS rebinding: the page's own name now points at 127.0.0.1, so Origin matches Host
            ("Host: rebound.evil.example:%d\r\nOrigin: http://rebound.evil.example:%d\r\n" % (self.port, self.port),
             "host not allowed"),
            ("Host: rebound.evil.example:%d\r\n" % self.port, "host not allowed"),
        )
        for path in ("/api/victim/documents", "/rest/v1/victim"):  # the REST and PostgREST-style routes
            for headers, text in cases:
                head = ("POST %s HTTP/1.1\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                        % (path, headers, len(body))).encode()
                reply = raw_exchange(self.port, head, body)
                self.assertEqual(status_of(reply), 403, (path, headers, reply))
                self.assertIn(text.encode(), reply)
                self.assertNotIn("access-control-allow-origin", headers_of(reply))
        self.assertEqual(self.count("victim"), 0)
        # A preflight of another origin gets no CORS answer either.
        reply = raw_exchange(self.port, b"OPTIONS /api/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                             b"Access-Control-Request-Method: POST\r\n\r\n")
        self.assertEqual(status_of(reply), 403, reply)

    def test_a_refused_head_is_answered_before_its_body(self):
        # 1 GiB announced and never sent: the refusal comes from the head alone, then the close.
        head = (b"PUT /api/storage/b/k HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                b"Content-Length: 1073741824\r\n\r\n")
        reply = raw_exchange(self.port, head)
        self.assertEqual(status_of(reply), 403, reply)
        self.assertEqual(headers_of(reply).get("connection"), "close")

    def test_websocket_upgrade_checks_host_and_origin(self):
        ws = self.server.ws_port
        for host, origin, want in (("127.0.0.1:%d" % ws, None, 101),
                                   ("localhost:%d" % ws, "http://localhost:%d" % ws, 101),
                                   ("127.0.0.1:%d" % ws, "http://evil.example", 403),
                                   ("rebound.evil.example:%d" % ws, "http://rebound.evil.example:%d" % ws, 403),
                                   ("rebound.evil.example", None, 403)):
            reply = raw_exchange(ws, ws_upgrade(host, origin), read_until_close=False)
            self.assertEqual(status_of(reply), want, (host, origin, reply))


@skip_without_binary
class ConfiguredCorsTest(unittest.TestCase):
    """With a secret and TAVRI_HTTP_CORS_ORIGIN, the configured page gets its own origin back."""

    APP = "http://app.example:3000"

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(ws=True, env={"TAVRI_HTTP_CORS_ORIGIN": "https://other.example, %s/" % cls.APP})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_cors_answers_only_configured_origins(self):
        url = self.server.rest + "/api/collections"
        r = requests.get(url, headers=dict(bearer(token()), Origin=self.APP), timeout=30)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.headers["Access-Control-Allow-Origin"], self.APP)
        self.assertEqual(r.headers["Vary"], "Origin")
        pre = requests.options(url, headers={"Origin": self.APP, "Access-Control-Request-Method": "GET"}, timeout=30)
        self.assertEqual((pre.status_code, pre.headers["Access-Control-Allow-Origin"]), (204, self.APP))
        self.assertEqual(pre.headers["Access-Control-Allow-Headers"], "Content-Type, Authorization, Prefer")
        self.assertEqual(pre.headers["Access-Control-Expose-Headers"], "Content-Range, Location")
        # With a secret any Host is served (tokens guard it), but not a page of an unlisted origin.
        r = requests.get(url, headers=dict(bearer(token()), Host="api.example"), timeout=30)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertNotIn("Access-Control-Allow-Origin", r.headers)
        r = requests.get(url, headers=dict(bearer(token()), Origin="http://evil.example"), timeout=30)
        self.assertEqual(r.status_code, 403)
        reply = raw_exchange(self.server.ws_port, ws_upgrade("api.example", self.APP), read_until_close=False)
        self.assertEqual(status_of(reply), 101, reply)


@skip_without_binary
class LoginThrottleTest(unittest.TestCase):
    """Failed logins are counted per host and account, whichever road the guesses come by, under a
    per-host ceiling over all accounts."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(env={"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_USER": "u", "TAVRI_MQTT_PASSWORD": "right",
                                      "TAVRI_AMQP_PORT": "auto", "TAVRI_AMQP_USER": "u", "TAVRI_AMQP_PASSWORD": "right"})
        cls.mqtt = ready_port(cls.server, "mqtt")
        cls.amqp = ready_port(cls.server, "amqp")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def mqtt_code(self, password):
        with socket.create_connection(("127.0.0.1", self.mqtt), timeout=30) as s:
            s.sendall(connect_packet("g", user="u", password=password))
            reply = s.recv(4)
            return reply[3] if len(reply) == 4 else None

    def login(self, password, username="web"):
        return requests.post(self.server.rest + "/api/auth/login", json={"username": username, "password": password},
                             timeout=30)

    def test_parallel_guesses_at_one_account_hold_off_only_that_account(self):
        r = requests.post(self.server.rest + "/api/auth/signup", json={"username": "web", "password": "pw-web-1"},
                          timeout=30)
        self.assertEqual(r.status_code, 201, r.text)
        codes, lock, stop = [], threading.Lock(), time.monotonic() + 3

        def guess():
            while time.monotonic() < stop:
                code = self.mqtt_code("wrong")
                with lock:
                    codes.append(code)
        threads = [threading.Thread(target=guess) for _ in range(8)]
        for t in threads:
            t.start()
        # While the guesses at "u" go on, another account of the same host logs in at once.
        answers = []
        while time.monotonic() < stop - 0.5:
            answers.append(self.login("pw-web-1").status_code)
            time.sleep(0.1)
        for t in threads:
            t.join()
        examined = codes.count(4)  # 4: bad user name or password; 5: refused unexamined
        self.assertEqual(set(codes) - {4, 5}, set(), codes)
        # Unthrottled, eight connections made thousands of guesses in 3 s.
        self.assertLess(examined, 30, codes)
        self.assertIn(5, codes)
        self.assertEqual(set(answers), {200}, answers)
        # The guessed account's right password is examined at its turn, and the success clears it.
        self.assertEqual(self.mqtt_code("right"), 0)

    def test_an_accounts_failures_are_counted_on_every_road(self):
        wrong = [self.login("nope", "u").status_code for _ in range(2)]
        self.assertEqual(wrong, [401, 401])
        r = self.login("nope", "u")
        self.assertEqual(r.status_code, 429, r.text)  # answered at once, unexamined: workers never wait
        self.assertEqual(r.json()["error"], "too many failed logins from this host; try again later")
        self.assertTrue(1 <= int(r.headers["Retry-After"]) <= 4, r.headers)
        took = []
        for _ in range(2):
            t = time.monotonic()
            with self.assertRaises(pika.exceptions.ProbableAuthenticationError):
                pika.BlockingConnection(pika.ConnectionParameters(
                    "127.0.0.1", self.amqp, credentials=pika.PlainCredentials("u", "wrong"), connection_attempts=1,
                    socket_timeout=30, blocked_connection_timeout=30))
            took.append(time.monotonic() - t)
        # "u" already failed twice from this host over REST: each AMQP failure waits its hold-off.
        self.assertGreaterEqual(took[0], 0.2, took)
        self.assertGreaterEqual(took[1], 0.4, took)



@skip_without_binary
class LoginSprayTest(unittest.TestCase):
    """The host's ceiling, on a server of its own: no other test's attempts count against it."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_a_spray_over_many_names_meets_the_hosts_ceiling(self):
        # One guess per name holds no name off; the host's ceiling (a burst of 20 examined
        # attempts, then one per 250 ms) stops the spray all the same.
        answers, lock, names = [], threading.Lock(), iter(range(100000))
        start = time.monotonic()
        stop = start + 2

        def spray():
            while time.monotonic() < stop:
                with lock:
                    name = "spray%d" % next(names)
                r = requests.post(self.server.rest + "/api/auth/login", json={"username": name, "password": "guess"},
                                  timeout=30)
                with lock:
                    answers.append(r.status_code)
        threads = [threading.Thread(target=spray) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        self.assertEqual(set(answers) - {401, 429}, set(), answers)
        self.assertIn(429, answers)
        self.assertLessEqual(answers.count(401), 20 + elapsed / 0.25 + 8, (elapsed, answers))


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))


@skip_without_binary
class StorageBodiesTest(unittest.TestCase):
    """REST file storage answers a refused upload from its head and streams bodies to and from disk."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server()
        cls.base = cls.server.rest + "/api/storage"

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_refused_uploads_are_answered_from_their_head(self):
        for headers, want in ((b"", b"401"),
                              (b"Authorization: Bearer %s\r\n" % token(role="read").encode(), b"403"),
                              (b"Authorization: Bearer %s\r\n" % token(secret="x" * 40).encode(), b"401")):
            # 1 GiB announced, none sent: the answer must not wait for the body.
            head = (b"PUT /api/storage/refused/file HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: 1073741824\r\n"
                    b"Expect: 100-continue\r\n\r\n" % headers)
            reply = raw_exchange(self.server.http_port, head)
            self.assertTrue(reply.startswith(b"HTTP/1.1 " + want), (headers, reply))
            self.assertNotIn(b"100 Continue", reply)
            self.assertEqual(headers_of(reply).get("connection"), "close")
        r = requests.get(self.base + "/refused", headers=bearer(token()), timeout=30)
        self.assertIn(r.status_code, (200, 404))
        if r.status_code == 200:
            self.assertEqual(r.json()["objects"], [])

    def test_large_bodies_stream_to_and_from_the_store(self):
        size, chunk = 160 << 20, b"".join(bytes([i]) * 4096 for i in range(256))  # 1 MiB of varied bytes
        md5 = hashlib.md5()
        url = self.base + "/big/blob.bin"
        with tempfile.TemporaryFile() as f:
            for _ in range(size // len(chunk)):
                md5.update(chunk)
                f.write(chunk)
            f.seek(0)
            before = peak_rss_kib(self.server.proc.pid)
            r = requests.put(url, data=f, headers=dict(bearer(token()), **{"Content-Type": "application/x-test"}),
                             timeout=120)
        self.assertEqual(r.status_code, 201, r.text)
        self.assertEqual((r.json()["size"], r.json()["etag"]), (size, md5.hexdigest()))
        head = requests.head(url, headers=bearer(token()), timeout=30)
        self.assertEqual(head.status_code, 200)
        self.assertEqual(head.headers["Content-Length"], str(size))
        self.assertEqual(head.headers["ETag"], '"%s"' % md5.hexdigest())
        self.assertEqual(head.headers["Content-Type"], "application/x-test")
        got, n = hashlib.md5(), 0
        with requests.get(url, headers=bearer(token()), stream=True, timeout=120) as g:
            self.assertEqual(g.status_code, 200)
            self.assertEqual(g.headers["ETag"], '"%s"' % md5.hexdigest())
            for piece in g.iter_content(1 << 20):
                got.update(piece)
                n += len(piece)
        self.assertEqual((n, got.hexdigest()), (size, md5.hexdigest()))
        # Neither the upload nor the download was held whole: the peak grew by far less than the body.
        grew = peak_rss_kib(self.server.proc.pid) - before
        self.assertLess(grew, (size >> 10) // 4, "peak RSS grew by %d KiB for a %d KiB object" % (grew, size >> 10))


def start_failure(env, timeout=60):
    """Runs the binary with `env` (plus a fresh data directory) and returns (exit code, stderr)."""
    with tempfile.TemporaryDirectory(prefix="tavri_e2e_") as root:
        full = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
        full.update({"TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": os.path.join(root, "data"),
                     "ASAN_OPTIONS": "detect_leaks=0"})
        full.update(env)
        p = subprocess.run([SERVER_BIN], env=full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stderr.decode(errors="replace")


@skip_without_binary
class BadSettingsTest(unittest.TestCase):
    def test_bad_settings_stop_start_up_with_exit_101_and_their_message(self):
        cases = (
            ({"TAVRI_HTTP_PORT": "auto", "TAVRI_HTTP_CORS_ORIGIN": "app.example.com"},
             "TAVRI_HTTP_CORS_ORIGIN: 'app.example.com' is not an origin"),
            ({"TAVRI_HTTP_PORT": "auto", "TAVRI_JWT_SECRET": "x"}, "TAVRI_JWT_SECRET must be at least 32 bytes: it has 1"),
            ({"TAVRI_JWT_SECRET": "0123456789abcdef0123456789abcde"}, "TAVRI_JWT_SECRET must be at least 32 bytes"),
            # Read before any thread starts: a plain exit, not an abort of live threads.
            ({"TAVRI_AUDIT": "1", "TAVRI_AUDIT_MAX_BYTES": "-1"},
             "TAVRI_AUDIT_MAX_BYTES must be a valid u64: invalid digit found in string"),
            ({"TAVRI_AUDIT": "1", "TAVRI_AUDIT_MAX_AGE_SECS": ""},
             "TAVRI_AUDIT_MAX_AGE_SECS must be a valid u64: cannot parse integer from empty string"),
            ({"TAVRI_AUDIT": "1", "TAVRI_AUDIT_CALENDAR": " Weekly"}, "TAVRI_AUDIT_CALENDAR must be 'hourly' / 'daily' / "
                                                                       "'none', got weekly"),
            ({"TAVRI_AUDIT": "1", "TAVRI_AUDIT_COMPRESS": "maybe"}, "TAVRI_AUDIT_COMPRESS must be a bool-shaped value"),
        )
        for env, text in cases:
            code, err = start_failure(env)
            self.assertEqual(code, 101, (env, err))
            self.assertIn(text, err, env)
            self.assertNotIn("terminate called", err, env)

    def test_fatal_messages_name_the_source_file_within_the_tree(self):
        # The cluster's two messages stand alone; no report carries the tree's absolute path.
        tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        for env, pattern in (({"TAVRI_POOL_SIZE": "many"}, r": TAVRI_POOL_SIZE must be a valid usize: .+$"),
                             ({"TAVRI_NODE_ID": "x"}, r": TAVRI_NODE_ID is set but Raft config is invalid$"),
                             ({"TAVRI_NODE_ID": "1", "TAVRI_POOL_SIZE": "0", "TAVRI_RAFT_ADDR": "127.0.0.1:0"},
                              r": Worker threads cannot be set to 0$")):
            code, err = start_failure(env)
            self.assertEqual(code, 101, (env, err))
            fatal = [ln for ln in err.splitlines() if ln.startswith("tavri-server: fatal at ")]
            self.assertEqual(len(fatal), 1, err)
            self.assertRegex(fatal[0], r"^tavri-server: fatal at server/src/[a-z_/]+\.cpp:\d+" + pattern)
            self.assertNotIn(tree + "/", err, env)


@skip_without_binary
class ErrorTextsTest(unittest.TestCase):
    def test_error_texts_name_files_relative_to_the_data_directory(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "insert", "collection": "x", "doc": {"a": 1}})
                c.ok({"cmd": "backup", "path": "b1"})
                cases = (({"cmd": "backup", "path": "b1"}, "backup error: output path already exists: _backups/b1"),
                         ({"cmd": "restore_to_point", "base_backup": "nope", "archive": "a", "target": "t"},
                          "backup error: archive not found: _backups/nope"))
                for req, text in cases:
                    r = c.call(req)
                    self.assertEqual(r.get("error"), text, r)
                    self.assertNotIn(os.path.realpath(server.data_dir), r["error"])
        finally:
            server.cleanup()


@skip_without_binary
class StartupTextsTest(unittest.TestCase):
    def test_version_and_listening_lines(self):
        out = subprocess.run([SERVER_BIN, "--version"], capture_output=True, timeout=60).stdout.decode()
        self.assertRegex(out, r"^tavri-server \d+\.\d+\.\d+\n$")
        server = Server(env={"TAVRI_MSGPACK_PORT": "auto"})
        try:
            port = ready_port(server, "msgpack")
            self.assertIn("MessagePack ingestion listening on 0.0.0.0:%d \u2192 '_msgpack_logs'" % port, server.log())
        finally:
            server.cleanup()


def low_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (200, 400))


@skip_without_binary
class DescriptorLimitTest(unittest.TestCase):
    def test_soft_limit_is_raised_and_idle_rest_connections_are_refused_at_a_bound(self):
        server = http_server(env={"TAVRI_TAVMEM_PORT": "auto"}, preexec_fn=low_descriptor_limit)
        conns = []
        try:
            with open("/proc/%d/limits" % server.proc.pid) as f:
                line = next(l for l in f if l.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], ["400", "400"], line)
            refused = None
            for _ in range(400):
                s = socket.create_connection(("127.0.0.1", server.http_port), timeout=30)
                conns.append(s)
                s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                head = s.recv(4096)
                if head.startswith(b"HTTP/1.1 503"):
                    refused = head
                    break
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertIsNotNone(refused, "400 idle connections were all kept")
            self.assertIn(b"too many open connections", refused)
            self.assertGreater(len(conns), 100)
            # Another listener still accepts and serves.
            self.assertTrue(redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30).ping())
            for s in conns:
                s.close()
            conns = []
            # Once the server has seen those connections close, new ones are served again.
            deadline = time.monotonic() + 30
            while requests.get(server.rest + "/api/ping", timeout=30).status_code != 200:
                self.assertLess(time.monotonic(), deadline, "connections still refused after the others closed")
                time.sleep(0.1)
        finally:
            for s in conns:
                s.close()
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
