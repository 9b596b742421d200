"""Malformed frames and bodies get their exact error, and the server survives all of them."""

import socket
import struct
import time
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client, decode_reply


@skip_without_binary
class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self, fmt="json"):
        return Client(self.server.host, self.server.port, fmt)

    def test_decode_failures_keep_the_connection(self):
        cases = [
            (b"", "invalid MsgPack: IO error while reading marker: failed to fill whole buffer"),
            (b"\xdb", "invalid TavWire request: unexpected end of input"),
            (b"\xdb\x09", "invalid TavWire request: unknown tag 0x09 at position 1"),
            (b"\xdb\x06\x05\x00\x00\x00abc", "invalid TavWire request: truncated string data"),
            (b"\xdb\x07\xff\xff\xff\xff", "invalid TavWire request: unexpected end of input"),
            (b"\x81\x01\x02", "invalid MsgPack: invalid type: integer `1`, expected a string key"),
            (b"\xc4\x01\x00", "invalid MsgPack: invalid type: byte array, expected any valid JSON value"),
            (b"\xc1", "invalid MsgPack: wrong msgpack marker Reserved"),
            (b"\x91" * 1023 + b"\x90", "invalid MsgPack: depth limit exceeded"),
            (b"[" * 128 + b"]" * 128, "invalid JSON: recursion limit exceeded"),
        ]
        with self.client("msgpack") as c:
            for body, message in cases:
                c.send_frame(body)
                raw = c.recv_frame()
                self.assertTrue(raw.startswith(b"{"), body[:8])
                self.assertEqual(decode_reply(raw), {"ok": False, "error": message})
            r = c.call_raw(b'{"cmd":"ping"}x')
            self.assertTrue(decode_reply(r)["error"].startswith("invalid JSON: "))
            # The connection is still usable, in the encoding of the next request.
            self.assertEqual(c.ok({"cmd": "ping"}), "pong")
            self.assertEqual(c.call({"cmd": "ping"}, fmt="tavwire")["data"], "pong")
            self.assertTrue(c.call_raw(b"\xdb").startswith(b"{"))

    def test_oversized_frame_closes_connection(self):
        with self.client() as c:
            c.sock.sendall(struct.pack("<I", 16 * 1024 * 1024 + 1))
            c.sock.settimeout(10)
            self.assertEqual(c.sock.recv(1), b"")
        time.sleep(0.2)
        self.assertIn("message too large (>16 MiB)", self.server.log())
        with self.client() as c:
            self.assertEqual(c.ok({"cmd": "ping"}), "pong")

    def test_truncated_and_announced_bodies(self):
        # A client that announces a large body and sends part of it, then leaves.
        s = socket.create_connection((self.server.host, self.server.port))
        s.sendall(struct.pack("<I", 16 * 1024 * 1024) + b"{" * 1000)
        s.close()
        s = socket.create_connection((self.server.host, self.server.port))
        s.sendall(b"\x05\x00")
        s.close()
        with self.client() as c:
            self.assertEqual(c.ok({"cmd": "ping"}), "pong")

    def test_exact_limit_is_accepted(self):
        body = b'{"cmd":"ping","pad":"' + b"x" * (16 * 1024 * 1024 - 23) + b'"}'
        self.assertEqual(len(body), 16 * 1024 * 1024)
        with self.client() as c:
            self.assertEqual(decode_reply(c.call_raw(body))["data"], "pong")

    def test_wrong_types(self):
        cases = [
            ({"cmd": "insert", "collection": 5, "doc": {}}, "missing 'collection'"),
            ({"cmd": "find", "collection": "w", "limit": "3"}, None),
            ({"cmd": "create_ttl_index", "collection": "w", "field": "t", "expireAfterSeconds": 3600.0},
             "missing 'expireAfterSeconds'"),
            ({"cmd": "create_index", "collection": "w", "field": 1}, "missing 'field'"),
            ({"cmd": "create_composite_index", "collection": "w", "fields": ["a", 1]},
             "'fields' must be an array of strings"),
            ({"cmd": "worm_status", "collection": "w", "doc_id": "5"}, "missing or invalid 'doc_id' (u64)"),
            ({"cmd": "hello", "wire_versions": [2, 3]},
             "no compatible wire version (server supports [1], client offered [2, 3])"),
            ({"cmd": "hello", "wire_versions": ["1"]},
             "no compatible wire version (server supports [1], client offered [])"),
            ({"cmd": "pipeline", "commands": {}}, "pipeline: missing 'commands' array"),
        ]
        for fmt in ("json", "msgpack", "tavwire"):
            with self.client(fmt) as c:
                for req, msg in cases:
                    r = c.call(req)
                    if msg is None:
                        self.assertTrue(r["ok"], (fmt, req, r))
                    else:
                        self.assertEqual(r, {"ok": False, "error": msg}, (fmt, req))
        self.assertTrue(self.server.alive())


@skip_without_binary
class WideDocumentTest(unittest.TestCase):
    def test_a_document_of_many_keys_stays_cheap_to_read_and_reopen(self):
        keys = 150000
        server = Server()
        try:
            wide = {"k%06d" % i: i for i in range(keys)}
            for fmt in ("json", "msgpack", "tavwire"):
                with Client(server.host, server.port, fmt) as c:
                    t = time.monotonic()
                    c.ok({"cmd": "insert", "collection": "wide", "doc": dict(wide, fmt=fmt)})
                    self.assertLess(time.monotonic() - t, 20, fmt)
            server.stop()
            t = time.monotonic()
            second = Server(data_dir=server.data_dir)
            try:
                with Client(second.host, second.port) as c:
                    c.ok({"cmd": "create_index", "collection": "wide", "field": "k149999"})
                    docs = c.ok({"cmd": "find", "collection": "wide", "query": {"k149999": 149999}})
                    self.assertEqual(len(docs), 3)
                    self.assertEqual(len(docs[0]), keys + 3)  # fmt, _id, _version
                # Per-key duplicate checks made this take minutes; it is a few seconds of work.
                self.assertLess(time.monotonic() - t, 30)
            finally:
                second.stop()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
