"""The native listener over TLS with a self-signed certificate made at test time."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


@skip_without_binary
@unittest.skipUnless(shutil.which("openssl"), "openssl not installed")
class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tavri_tls_")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key, "-out",
                        cls.cert, "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        cls.server = Server(env={"TAVRI_TLS_CERT": cls.cert, "TAVRI_TLS_KEY": cls.key})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_commands_over_tls(self):
        self.assertIn("TLS: enabled", self.server.log())
        for fmt in ("json", "msgpack", "tavwire"):
            with Client(self.server.host, self.server.port, fmt, tls=True) as c:
                self.assertEqual(c.ok({"cmd": "ping"}), "pong")
                c.ok({"cmd": "insert", "collection": "tls", "doc": {"f": fmt}})
                self.assertEqual(c.call({"cmd": "watch"})["error"], "watch is not supported over TLS connections")
                self.assertEqual(c.ok({"cmd": "count", "collection": "tls", "query": {"f": fmt}}), {"count": 1})

    def test_plain_client_on_tls_listener(self):
        with Client(self.server.host, self.server.port) as c:
            c.sock.settimeout(10)
            try:
                c.call({"cmd": "ping"})
                self.fail("plain request answered over TLS")
            except (ConnectionError, OSError, ValueError):
                pass
        with Client(self.server.host, self.server.port, tls=True) as c:
            self.assertEqual(c.ok({"cmd": "ping"}), "pong")

    def test_bad_key_stops_startup(self):
        other = os.path.join(self.dir, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-out", other], check=True, capture_output=True)
        with self.assertRaises(RuntimeError) as err:
            Server(env={"TAVRI_TLS_CERT": self.cert, "TAVRI_TLS_KEY": other})
        self.assertIn("failed to load TLS config: TLS config error: ", str(err.exception))


if __name__ == "__main__":
    unittest.main()
