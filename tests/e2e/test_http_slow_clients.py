"""Slow, idle and greedy HTTP clients: whatever they hold, another client of the REST and WebSocket
listeners is served at once; a request that does not arrive in time is answered 408; one address
holds a bounded number of connections; WebSocket messages arrive whole and end with a status code."""

import json
import socket
import struct
import threading
import time
import unittest

import requests
import websocket

from harness import skip_without_binary, wait_for
from http_support import http_server


def recv_all(sock, timeout=30):
    """Everything the server sends until it closes the connection."""
    sock.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        out += chunk
    return out


def closed_at_once(sock):
    sock.settimeout(10)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


@skip_without_binary
class SlowClientsTest(unittest.TestCase):
    def test_slow_and_idle_clients_do_not_stall_others(self):
        server = http_server(secret=None, ws=True, env={"TAVRI_HTTP_HEADER_TIMEOUT_SECS": "60"})
        held, stop = [], threading.Event()
        try:
            # More idle connections than the queue has places, on both listeners.
            for port in (server.http_port, server.ws_port):
                for _ in range(600):
                    held.append(socket.create_connection(("127.0.0.1", port), timeout=30))
            # More slow senders than there are workers: each has sent part of a request head and
            # keeps trickling one byte at a time.
            slow = []
            for port, head in ((server.http_port, b"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Slow: "),
                               (server.ws_port, b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nX-Slow: ")):
                for _ in range(80):
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                    s.sendall(head)
                    slow.append(s)
            held.extend(slow)

            def trickle():
                while not stop.wait(0.5):
                    for s in slow:
                        try:
                            s.send(b"a")
                        except OSError:
                            pass
            threading.Thread(target=trickle, daemon=True).start()
            # A body that never completes holds no worker either.
            for _ in range(70):
                s = socket.create_connection(("127.0.0.1", server.http_port), timeout=30)
                s.sendall(b"POST /api/slow/documents HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"doc\":")
                held.append(s)
            for _ in range(20):
                started = time.monotonic()
                r = requests.get(server.rest + "/api/ping", timeout=10)
                self.assertEqual(r.status_code, 200)
                self.assertLess(time.monotonic() - started, 5)
            ws = websocket.create_connection("ws://127.0.0.1:%d/" % server.ws_port, timeout=10)
            ws.send(json.dumps({"cmd": "ping"}))
            self.assertEqual(json.loads(ws.recv())["data"], "pong")
            ws.close()
            self.assertNotIn("queue full", server.log())
        finally:
            stop.set()
            for s in held:
                s.close()
            server.cleanup()

    def test_slow_and_idle_clients_do_not_stall_the_s3_listener(self):
        from harness import Server, ready_port
        server = Server(env={"TAVRI_S3_PORT": "auto", "TAVRI_HTTP_HEADER_TIMEOUT_SECS": "60"})
        held = []
        try:
            port = ready_port(server, "s3")
            for _ in range(300):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=30))
            # More unfinished requests than the listener has workers.
            for _ in range(80):
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(b"PUT /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")
                held.append(s)
            for _ in range(10):
                started = time.monotonic()
                r = requests.get("http://127.0.0.1:%d/" % port, timeout=10)
                self.assertEqual(r.status_code, 200, r.text)
                self.assertLess(time.monotonic() - started, 5)
        finally:
            for s in held:
                s.close()
            server.cleanup()

    def test_request_not_received_in_time_is_answered_408(self):
        server = http_server(secret=None, ws=True, env={"TAVRI_HTTP_HEADER_TIMEOUT_SECS": "1",
                                                         "TAVRI_HTTP_BODY_TIMEOUT_SECS": "1"})
        try:
            cases = [
                ("head", b"GET /api/ping HTTP/1.1\r\nHost: x\r\n"),
                ("body", b"POST /api/t/documents HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"doc\":"),
            ]
            for what, partial in cases:
                with self.subTest(what):
                    s = socket.create_connection(("127.0.0.1", server.http_port), timeout=30)
                    s.sendall(partial)
                    answer = recv_all(s)
                    s.close()
                    self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:200])
            s = socket.create_connection(("127.0.0.1", server.ws_port), timeout=30)
            s.sendall(b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n")
            self.assertTrue(recv_all(s).startswith(b"HTTP/1.1 408 "))
            s.close()
            # A whole request on the same listener is still served.
            self.assertEqual(requests.get(server.rest + "/api/ping", timeout=10).status_code, 200)
        finally:
            server.cleanup()

    def test_one_address_holds_a_bounded_number_of_connections(self):
        server = http_server(secret=None, ws=True, env={"TAVRI_HTTP_MAX_CONNS_PER_PEER": "5"})
        try:
            for port in (server.http_port, server.ws_port):
                with self.subTest(port=port):
                    held = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(5)]
                    extra = socket.create_connection(("127.0.0.1", port), timeout=30)
                    self.assertTrue(closed_at_once(extra))
                    extra.close()
                    held.pop().close()

                    def served():
                        try:
                            if port == server.http_port:
                                return requests.get(server.rest + "/api/ping", timeout=10).status_code == 200
                            ws = websocket.create_connection("ws://127.0.0.1:%d/" % port, timeout=10)
                            ws.close()
                            return True
                        except (requests.RequestException, websocket.WebSocketException, OSError):
                            return False
                    # The closed connection's place is given back once the server sees the close.
                    wait_for(served, timeout=30, what="a freed place to be usable")
                    for s in held:
                        s.close()
            self.assertIn("already holds 5 connections", server.log())
        finally:
            server.cleanup()


def frame(opcode, payload, fin=True):
    """A masked client frame."""
    mask = b"\x01\x02\x03\x04"
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


@skip_without_binary
class WebSocketMessagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, ws=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def connect(self):
        ws = websocket.WebSocket()
        ws.connect("ws://127.0.0.1:%d/" % self.server.ws_port, timeout=10)
        return ws

    def test_fragmented_text_message_is_reassembled(self):
        ws = self.connect()
        msg = json.dumps({"cmd": "ping"}).encode()
        raw = ws.sock
        raw.sendall(frame(1, msg[:4], fin=False) + frame(9, b"hi") + frame(0, msg[4:8], fin=False) + frame(0, msg[8:]))
        opcode, data = ws.recv_data(control_frame=True)
        self.assertEqual((opcode, data), (websocket.ABNF.OPCODE_PONG, b"hi"))
        self.assertEqual(json.loads(ws.recv())["data"], "pong")
        ws.close()

    def test_messages_that_are_not_commands_get_an_error(self):
        ws = self.connect()
        for send in (lambda: ws.send("not json"), lambda: ws.send_binary(b"\x00\x01")):
            send()
            reply = json.loads(ws.recv())
            self.assertFalse(reply["ok"])
            self.assertTrue(reply["error"])
        ws.send(json.dumps({"cmd": "ping"}))
        self.assertEqual(json.loads(ws.recv())["data"], "pong")
        ws.close()

    def test_close_frames_carry_a_status_code(self):
        cases = [
            ("client close echoed", frame(8, struct.pack(">H", 1001)), 1001),
            ("continuation without a message", frame(0, b"x"), 1002),
            ("invalid UTF-8", frame(1, b"\xff\xfe"), 1007),
        ]
        for what, data, code in cases:
            with self.subTest(what):
                ws = self.connect()
                ws.sock.sendall(data)
                opcode, payload = ws.recv_data(control_frame=True)
                self.assertEqual(opcode, websocket.ABNF.OPCODE_CLOSE)
                self.assertEqual(struct.unpack(">H", payload[:2])[0], code)
                ws.shutdown()


if __name__ == "__main__":
    unittest.main()
