"""The WebSocket server through the real binary with python3-websocket: the handshake, the
authentication gate, the ten commands, and change events from REST and native writes."""

import json
import socket
import struct
import time
import unittest

import requests
import websocket

from harness import skip_without_binary
from http_support import bearer, http_server, token
from tavri_client import Client


def connect(server, **kw):
    return websocket.create_connection("ws://127.0.0.1:%d/" % server.ws_port, subprotocols=["tavri.v1"], timeout=20, **kw)


def call(ws, req):
    ws.send(json.dumps(req))
    return json.loads(ws.recv())


def wait_event(ws, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        msg = json.loads(ws.recv())
        if msg.get("event") == "change":
            return msg
    raise AssertionError("no change event")


@skip_without_binary
class OpenWebSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, ws=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_handshake_and_commands(self):
        ws = connect(self.server)
        self.assertEqual(ws.getsubprotocol(), "tavri.v1")
        self.assertEqual(call(ws, {"cmd": "ping"}), {"ok": True, "data": "pong"})
        self.assertEqual(call(ws, [1]), {"ok": False, "error": "unknown command: "})
        self.assertEqual(call(ws, {"cmd": "insert", "collection": "w", "doc": {"a": 1}, "docs": [{"a": 2}]}),
                         {"ok": True, "data": {"id": 1}})
        self.assertEqual(call(ws, {"cmd": "insert", "collection": "w", "docs": [{"a": 2}, {"a": 3}]})["data"], {"ids": [2, 3]})
        self.assertEqual(call(ws, {"cmd": "count", "collection": "w"})["data"], {"count": 3})
        found = call(ws, {"cmd": "find", "collection": "w", "sort": {"a": -1}, "limit": 2})["data"]
        self.assertEqual([d["a"] for d in found], [3, 2])
        self.assertEqual(call(ws, {"cmd": "find", "collection": "w", "sort": {"a": 2}}),
                         {"ok": False, "error": "sort direction must be 1 (asc) or -1 (desc)"})
        self.assertEqual(call(ws, {"cmd": "find_one", "collection": "w", "query": {"a": 9}}), {"ok": True, "data": None})
        up = call(ws, {"cmd": "update", "collection": "w", "query": {"a": 9}, "update": {"$set": {"b": 1}}, "upsert": True})
        self.assertEqual((up["data"]["modified"], "upserted" in up["data"]), (0, True))
        self.assertEqual(call(ws, {"cmd": "delete", "collection": "w", "query": {"a": 1}})["data"], {"deleted": 1})
        self.assertEqual(call(ws, {"cmd": "delete", "collection": "w"}), {"ok": False, "error": "missing 'query'"})
        self.assertEqual(call(ws, {"cmd": "find"}), {"ok": False, "error": "missing 'collection'"})
        self.assertEqual(call(ws, {"cmd": "unsubscribe"}), {"ok": False, "error": "subscription not found"})
        self.assertEqual(call(ws, {"cmd": "auth", "token": "x"}), {"ok": False, "error": "auth is not enabled on this server"})
        self.assertEqual(call(ws, {"cmd": "ping", "db": "../x"})["ok"], False)
        self.assertEqual(call(ws, {"cmd": "subscribe", "collection": "w", "query": 5})["error"].startswith("invalid subscription query: "), True)
        # A binary frame and a text frame that is not JSON are answered with an error; the connection stays.
        for send in (lambda: ws.send_binary(b"\x00\x01"), lambda: ws.send("not json")):
            send()
            self.assertFalse(json.loads(ws.recv())["ok"])
        ws.ping(b"abc")
        self.assertEqual(call(ws, {"cmd": "ping"})["data"], "pong")
        ws.close()

    def test_events_from_rest_and_native_writes(self):
        ws = connect(self.server)
        sub = call(ws, {"cmd": "subscribe", "id": "s1", "collection": "ev", "query": {"n": {"$gte": 10}}})
        self.assertEqual(sub["data"]["subscribed"], "s1")
        requests.post(self.server.rest + "/api/ev/documents", json={"docs": [{"n": 1}, {"n": 11}]}, timeout=20)
        e = wait_event(ws)
        self.assertEqual((e["subscription"], e["op"], e["collection"], e["doc"]["n"]), ("s1", "insert", "ev", 11))
        self.assertEqual(list(e), ["event", "subscription", "op", "collection", "doc_id", "doc", "token"])
        with Client(self.server.host, self.server.port) as c:
            c.ok({"cmd": "insert", "collection": "ev", "doc": {"n": 12}})
        self.assertEqual(wait_event(ws)["doc"]["n"], 12)
        self.assertEqual(call(ws, {"cmd": "unsubscribe", "id": "s1"})["data"], "unsubscribed")
        ws.close()

    def test_split_frame_is_resumed(self):
        s = socket.create_connection(("127.0.0.1", self.server.ws_port), timeout=20)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1024)
        self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)
        payload = json.dumps({"cmd": "ping"}).encode()
        mask = b"\x0a\x0b\x0c\x0d"
        frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        s.sendall(frame[:3])  # in two pieces with a pause between

        time.sleep(0.3)
        s.sendall(frame[3:])
        reply = s.recv(1024)
        self.assertEqual(json.loads(reply[2:]), {"ok": True, "data": "pong"})
        s.close()

    def test_unmasked_client_frame_is_a_protocol_error(self):
        ws = connect(self.server)
        self.assertEqual(call(ws, {"cmd": "ping"})["data"], "pong")
        payload = json.dumps({"cmd": "ping"}).encode()
        ws.sock.sendall(bytes([0x81, len(payload)]) + payload)
        opcode, data = ws.recv_data(control_frame=True)
        self.assertEqual((opcode, struct.unpack(">H", data[:2])[0]), (websocket.ABNF.OPCODE_CLOSE, 1002))
        # The server ends the connection after its close frame; no reply to the frame ever comes.
        # (The client library answers the close, which a socket already closed may meet with a reset.)
        ws.sock.settimeout(20)
        try:
            rest = ws.sock.recv(100)
        except ConnectionResetError:
            rest = b""
        self.assertEqual(rest, b"")
        ws.shutdown()

    def test_bad_handshakes(self):
        for raw, want in ((b"GET / HTTP/1.1\r\nUpgrade: websocket, h2c\r\nSec-WebSocket-Key: a\r\n\r\n", b"HTTP/1.1 400"),
                          (b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", b""),
                          (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nUpgrade: websocket\r\n"
                           b"Sec-WebSocket-Key: a\r\n\r\n", b"HTTP/1.1 403")):
            s = socket.create_connection(("127.0.0.1", self.server.ws_port), timeout=20)
            s.sendall(raw)
            got = s.recv(100)
            self.assertTrue(got.startswith(want) if want else got == b"", (raw, got))
            s.close()


@skip_without_binary
class TokenWebSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(ws=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_gate_roles_and_rules(self):
        ws = connect(self.server)
        ws.send(json.dumps({"cmd": "ping"}))
        self.assertEqual(json.loads(ws.recv())["error"], 'auth required: send {"cmd":"auth","token":"..."}')
        ws = connect(self.server)
        self.assertEqual(call(ws, {"cmd": "auth", "token": token(secret="wrong")}), {"ok": False, "error": "invalid signature"})
        reader = connect(self.server)
        self.assertEqual(call(reader, {"cmd": "auth", "token": token(role="read", sub="r")})["data"], "authenticated")
        self.assertEqual(call(reader, {"cmd": "insert", "collection": "x", "doc": {}})["error"],
                         "insufficient privileges: write operations require readWrite or admin")
        self.assertEqual(call(reader, {"cmd": "subscribe"})["error"],
                         "subscribing without a 'collection' requires readWrite or admin")
        self.assertEqual(call(reader, {"cmd": "find", "collection": "_auth_users"})["error"],
                         "access denied: '_auth_users' is a system collection")
        self.assertEqual(call(reader, {"cmd": "ping", "db": "other"})["error"], "connection is bound to database tavri")
        admin = connect(self.server)
        call(admin, {"cmd": "auth", "token": token()})
        requests.post(self.server.rest + "/api/rules/feed", headers=bearer(token()),
                      json={"read": "doc.public == true"}, timeout=20)
        self.assertEqual(call(reader, {"cmd": "subscribe", "collection": "feed"})["ok"], True)
        call(admin, {"cmd": "insert", "collection": "feed", "docs": [{"public": False, "n": 1}, {"public": True, "n": 2}]})
        self.assertEqual(wait_event(reader)["doc"]["n"], 2)
        for w in (reader, admin):
            w.close()


@skip_without_binary
class SlowSubscriberTest(unittest.TestCase):
    def test_a_subscriber_that_does_not_read_is_ended_at_the_output_limit(self):
        server = http_server(secret=None, ws=True)
        try:
            ws = websocket.create_connection("ws://127.0.0.1:%d/" % server.ws_port, timeout=30,
                                             sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)])
            self.assertEqual(call(ws, {"cmd": "subscribe", "collection": "flood"})["data"]["subscribed"], "default")
            # From here on the subscriber reads nothing while events of 256 KiB documents pile up.
            pad = "x" * (256 << 10)
            published = 0
            with Client(server.host, server.port) as c:
                while "closed a subscriber that does not read" not in server.log():
                    self.assertLess(published, 256 << 20, "the subscriber is still fed after 256 MiB of events")
                    c.ok({"cmd": "insert_many", "collection": "flood", "docs": [{"n": i, "pad": pad} for i in range(16)]})
                    published += 16 * len(pad)
            self.assertGreater(published, 32 << 20)
            # What is left to read is what the sockets held when the server let the connection go.
            ws.sock.settimeout(30)
            left = 0
            while True:
                try:
                    piece = ws.sock.recv(1 << 20)
                except ConnectionResetError:
                    break
                if not piece:
                    break
                left += len(piece)
            self.assertLess(left, 16 << 20)
            ws.shutdown()
            # Other connections are served as before.
            other = connect(server)
            self.assertEqual(call(other, {"cmd": "ping"})["data"], "pong")
            other.close()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
