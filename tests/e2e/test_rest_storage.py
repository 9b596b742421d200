"""REST file storage over the database's blob store: buckets and objects through api/storage, the
download's ETag, a Range request answered with the whole object, names that are not plain, and an
upload that breaks off storing nothing."""

import hashlib
import os
import socket
import subprocess
import tempfile
import unittest

import requests

from harness import skip_without_binary
from http_support import http_server


@skip_without_binary
class RestStorageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None)
        cls.base = cls.server.rest + "/api/storage"

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_objects_round_trip(self):
        self.assertEqual(requests.get(self.base, timeout=30).json(), {"buckets": [], "total_bytes": 0})
        body = bytes(range(256)) * 40
        r = requests.put(self.base + "/docs/reports/2024/q1.pdf", data=body,
                         headers={"Content-Type": "application/pdf"}, timeout=30)
        self.assertEqual(r.status_code, 201, r.text)
        meta = r.json()
        self.assertEqual((meta["bucket"], meta["key"], meta["size"]), ("docs", "reports/2024/q1.pdf", len(body)))
        got = requests.get(self.base + "/docs/reports/2024/q1.pdf", timeout=30)
        self.assertEqual(got.status_code, 200)
        self.assertEqual(got.content, body)
        self.assertEqual(got.headers["Content-Type"], "application/pdf")
        self.assertEqual(got.headers["ETag"], '"%s"' % hashlib.md5(body).hexdigest())
        head = requests.head(self.base + "/docs/reports/2024/q1.pdf", timeout=30)
        self.assertEqual(head.status_code, 200)
        # An encoded slash inside a segment is part of the key too.
        self.assertEqual(requests.get(self.base + "/docs/reports%2F2024/q1.pdf", timeout=30).content, body)
        requests.post(self.base + "/docs/plain", data=b"x", timeout=30)
        self.assertEqual(requests.get(self.base + "/docs/plain", timeout=30).headers["Content-Type"],
                         "application/octet-stream")
        listing = requests.get(self.base + "/docs?prefix=reports/", timeout=30).json()["objects"]
        self.assertEqual([o["key"] for o in listing], ["reports/2024/q1.pdf"])
        self.assertEqual(len(requests.get(self.base + "/docs?limit=0", timeout=30).json()["objects"]), 0)
        self.assertEqual(requests.get(self.base, timeout=30).json(), {"buckets": ["docs"], "total_bytes": len(body) + 1})
        # A bucket with objects is not deleted; once empty it is.
        self.assertEqual(requests.delete(self.base + "/docs", timeout=30).status_code, 409)
        for key in ("reports/2024/q1.pdf", "plain"):
            self.assertEqual(requests.delete(self.base + "/docs/" + key, timeout=30).json(), {"deleted": key})
        self.assertEqual(requests.get(self.base + "/docs/plain", timeout=30).status_code, 404)
        self.assertEqual(requests.delete(self.base + "/docs", timeout=30).json(), {"deleted": "docs"})

    def test_range_requests_get_the_whole_object(self):
        # Downloads have no byte ranges: a Range header is answered 200 with every byte, so curl's
        # resume refuses (exit 33) instead of appending the wrong bytes to a partial file.
        body = os.urandom(5000)
        url = self.base + "/ranges/blob.bin"
        self.assertEqual(requests.put(url, data=body, timeout=30).status_code, 201)
        r = requests.get(url, headers={"Range": "bytes=0-99"}, timeout=30)
        self.assertEqual((r.status_code, r.content), (200, body))
        self.assertNotIn("Content-Range", r.headers)
        with tempfile.TemporaryDirectory() as d:
            part = os.path.join(d, "blob.bin")
            with open(part, "wb") as f:
                f.write(body[:1000])
            out = subprocess.run(["curl", "-s", "-S", "-C", "-", "-o", part, url], capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 33, out.stderr)
            with open(part, "rb") as f:
                self.assertEqual(f.read(), body[:1000])

    def test_refusals(self):
        cases = [
            ("PUT on a bucket", "PUT", "/b1", 405),
            ("PATCH anywhere", "PATCH", "/b1/k", 405),
            ("missing object", "GET", "/b1/nothing", 404),
            ("bucket name with dots", "PUT", "/..%2F..%2Fx/k", 400),
            ("bucket name with a leading underscore", "PUT", "/_backups/k", 400),
        ]
        requests.post(self.base + "/b1", timeout=30)
        for what, method, path, status in cases:
            with self.subTest(what):
                r = requests.request(method, self.base + path, data=b"v", timeout=30)
                self.assertEqual(r.status_code, status, r.text)
                self.assertIn("error", r.json())

    def test_broken_chunked_upload_stores_nothing(self):
        s = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=30)
        s.sendall(b"PUT /api/storage/chunky/obj HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"5\r\nhello\r\nzz\r\nbad\r\n0\r\n\r\n")
        s.settimeout(30)
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
        s.close()
        self.assertEqual(requests.get(self.base + "/chunky/obj", timeout=30).status_code, 404)


if __name__ == "__main__":
    unittest.main()
