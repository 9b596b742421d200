"""S3 without credentials: the browser rules of an unchecked listener (loopback Host names only, a
foreign Origin refused before the body is read, CORS only for configured origins), and an unsigned
request that acts as nobody once the server requires logins elsewhere."""

import socket
import unittest

import requests

from harness import Server, ready_port, skip_without_binary
from http_support import bearer, http_server, token

try:
    import boto3
    import botocore
    from botocore.config import Config
except ImportError:  # the client package is not installed: its tests skip
    boto3 = None


def raw_exchange(port, request):
    """Sends one raw request and reads until the server closes or 2 s pass; returns the reply."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(request)
        s.settimeout(2)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
                if b"\r\n\r\n" in out and b"</Error>" in out:
                    break
        except socket.timeout:
            pass
        return out.decode("latin-1")
    finally:
        s.close()


def headers_of(reply):
    head = reply.split("\r\n\r\n", 1)[0].split("\r\n")[1:]
    return {h.split(":", 1)[0].strip().lower(): h.split(":", 1)[1].strip() for h in head if ":" in h}


def boto(endpoint):
    # Keys the server does not check: it has none.
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="any", aws_secret_access_key="any",
                        region_name="us-east-1",
                        config=Config(s3={"addressing_style": "path"}, signature_version="s3v4",
                                      retries={"max_attempts": 1}))


def error_code(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]
    raise AssertionError("the call succeeded")


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class KeylessBrowserRulesTest(unittest.TestCase):
    APP = "http://app.example:8080"

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_S3_PORT": "auto"})
        cls.port = ready_port(cls.server, "s3")
        cls.configured = Server(env={"TAVRI_S3_PORT": "auto", "TAVRI_S3_CORS_ORIGIN": cls.APP})
        cls.configured_port = ready_port(cls.configured, "s3")
        s3 = boto("http://127.0.0.1:%d" % cls.port)
        s3.create_bucket(Bucket="pics")
        s3.put_object(Bucket="pics", Key="a.txt", Body=b"secret bytes")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.configured.cleanup()

    def test_a_page_of_another_origin_or_host_is_refused(self):
        p = self.port
        cases = [
            ("GET /pics/a.txt", "Host: evil.example:%d\r\n" % p, "host not allowed"),
            ("GET /", "Host: rebound.evil.example:%d\r\nOrigin: http://rebound.evil.example:%d\r\n" % (p, p),
             "host not allowed"),
            ("GET /pics/a.txt", "Host: 127.0.0.1:%d\r\nOrigin: http://evil.example\r\n" % p, "origin not allowed"),
            ("GET /", "Host: 127.0.0.1:%d\r\nOrigin: null\r\n" % p, "origin not allowed"),
            ("DELETE /pics/a.txt", "Host: localhost:%d\r\nOrigin: http://evil.example\r\n" % p, "origin not allowed"),
            ("OPTIONS /pics/a.txt", "Host: 127.0.0.1:%d\r\nOrigin: http://evil.example\r\n"
             "Access-Control-Request-Method: PUT\r\n" % p, "origin not allowed"),
        ]
        for line, head, text in cases:
            with self.subTest(line=line, head=head):
                reply = raw_exchange(p, ("%s HTTP/1.1\r\n%s\r\n" % (line, head)).encode())
                self.assertTrue(reply.startswith("HTTP/1.1 403"), reply[:300])
                self.assertIn(text, reply)
                self.assertNotIn("access-control-allow-origin", headers_of(reply))
        # An upload from a foreign page is refused from its head: nothing is stored.
        body = b"x" * 1000
        reply = raw_exchange(p, b"PUT /pics/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                                b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.assertTrue(reply.startswith("HTTP/1.1 403"), reply[:300])
        s3 = boto("http://127.0.0.1:%d" % p)
        self.assertEqual(error_code(lambda: s3.head_object(Bucket="pics", Key="b.txt")), "404")
        self.assertEqual(s3.get_object(Bucket="pics", Key="a.txt")["Body"].read(), b"secret bytes")

    def test_clients_that_are_not_browsers_are_served_without_cors(self):
        for host in ("127.0.0.1:%d" % self.port, "localhost", "[::1]:%d" % self.port):
            with self.subTest(host=host):
                reply = raw_exchange(self.port, ("GET /pics/a.txt HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                                 % host).encode())
                self.assertTrue(reply.startswith("HTTP/1.1 200"), reply[:300])
                self.assertNotIn("access-control-allow-origin", headers_of(reply))
        # The page's own origin (the same host and port) is no foreign one.
        own = "http://127.0.0.1:%d" % self.port
        r = requests.get(own + "/pics/a.txt", headers={"Origin": own}, timeout=30)
        self.assertEqual((r.status_code, r.content), (200, b"secret bytes"))
        self.assertNotIn("Access-Control-Allow-Origin", r.headers)

    def test_a_configured_origin_gets_cors(self):
        base = "http://127.0.0.1:%d" % self.configured_port
        boto(base).create_bucket(Bucket="site")
        pre = requests.options(base + "/site/x", headers={"Origin": self.APP, "Access-Control-Request-Method": "PUT"},
                               timeout=30)
        self.assertEqual((pre.status_code, pre.headers.get("Access-Control-Allow-Origin")), (204, self.APP))
        r = requests.put(base + "/site/x", data=b"hi", headers={"Origin": self.APP}, timeout=30)
        self.assertEqual((r.status_code, r.headers.get("Access-Control-Allow-Origin")), (200, self.APP))
        self.assertEqual(r.headers.get("Vary"), "Origin")
        r = requests.get(base + "/site/x", headers={"Origin": "http://other.example"}, timeout=30)
        self.assertEqual(r.status_code, 403)

    def test_an_invalid_cors_origin_stops_start_up(self):
        with self.assertRaises(RuntimeError) as ctx:
            Server(env={"TAVRI_S3_PORT": "auto", "TAVRI_S3_CORS_ORIGIN": "app.example"}).cleanup()
        self.assertIn("TAVRI_S3_CORS_ORIGIN: 'app.example' is not an origin", str(ctx.exception))


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class KeylessBesideTokensTest(unittest.TestCase):
    """REST guards a bucket with tokens and an administrator-only rule; unsigned S3 must not be the
    administrator's door around it."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(env={"TAVRI_S3_PORT": "auto"})
        cls.s3 = boto("http://127.0.0.1:%d" % ready_port(cls.server, "s3"))
        cls.admin = bearer(token())
        base = cls.server.rest
        r = requests.post(base + "/api/rules/payroll", json={"read": "auth.role == 'admin'", "create": "false",
                                                             "update": "false", "delete": "false"},
                          headers=cls.admin, timeout=30)
        assert r.status_code in (200, 201), r.text
        r = requests.put(base + "/api/storage/payroll/salaries.csv", data=b"alice,100", headers=cls.admin, timeout=30)
        assert r.status_code in (200, 201), r.text

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_unsigned_requests_act_as_nobody(self):
        calls = [
            ("list buckets", lambda: self.s3.list_buckets()),
            ("list objects", lambda: self.s3.list_objects_v2(Bucket="payroll")),
            ("get", lambda: self.s3.get_object(Bucket="payroll", Key="salaries.csv")),
            ("put", lambda: self.s3.put_object(Bucket="payroll", Key="salaries.csv", Body=b"mallory,1")),
            ("delete", lambda: self.s3.delete_object(Bucket="payroll", Key="salaries.csv")),
            ("multi-delete", lambda: self.s3.delete_objects(Bucket="payroll",
                                                             Delete={"Objects": [{"Key": "salaries.csv"}]})),
            ("create bucket", lambda: self.s3.create_bucket(Bucket="fresh")),
        ]
        for name, call in calls:
            with self.subTest(call=name):
                self.assertEqual(error_code(call), "AccessDenied")
        r = requests.get(self.server.rest + "/api/storage/payroll/salaries.csv", headers=self.admin, timeout=30)
        self.assertEqual((r.status_code, r.content), (200, b"alice,100"))


if __name__ == "__main__":
    unittest.main()
