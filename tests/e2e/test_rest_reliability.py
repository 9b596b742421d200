"""REST under stress: many idle and stuck clients leave both pools serving, rule sets replaced
under load never leave a gap, and a server killed during REST inserts keeps every acknowledged id."""

import json
import random
import socket
import threading
import time
import unittest

import requests
import websocket

from harness import Server, skip_without_binary, stop_by_progress
from http_support import bearer, http_server, token


@skip_without_binary
class PoolsTest(unittest.TestCase):
    def test_idle_and_stuck_clients_leave_both_pools_serving(self):
        server = http_server(secret=None, ws=True)
        held = []
        try:
            # 600 connections that never send, 64 over each pool's worker count several times.
            for port in (server.http_port, server.ws_port):
                for _ in range(300):
                    held.append(socket.create_connection(("127.0.0.1", port), timeout=30))
            # Clients that send requests and never read the answers.
            big = json.dumps({"docs": [{"pad": "x" * 1000} for _ in range(200)]}).encode()
            req = (b"POST /api/stuck/documents HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(big)) + big
            for _ in range(8):
                s = socket.create_connection(("127.0.0.1", server.http_port), timeout=30)
                s.setblocking(False)
                try:
                    for _ in range(50):
                        s.send(req)
                except BlockingIOError:
                    pass
                held.append(s)
            started = time.monotonic()
            for _ in range(20):
                r = requests.get(server.rest + "/api/ping", timeout=30)
                self.assertEqual(r.status_code, 200)
            ws = websocket.create_connection("ws://127.0.0.1:%d/" % server.ws_port, timeout=30)
            ws.send(json.dumps({"cmd": "ping"}))
            self.assertEqual(json.loads(ws.recv())["data"], "pong")
            ws.close()
            self.assertLess(time.monotonic() - started, 30)
        finally:
            for s in held:
                s.close()
            server.cleanup()

    def test_rule_replacement_under_load_leaves_no_gap(self):
        server = http_server()
        try:
            admin = bearer(token())
            url = server.rest
            requests.post(url + "/api/rules/locked", headers=admin, json={"create": "false"}, timeout=30)
            stop = threading.Event()
            errors = []

            def replace():
                n = 0
                while not stop.is_set():
                    r = requests.post(url + "/api/rules/locked", headers=admin,
                                      json={"create": "false", "read": "true" if n % 2 else "auth != null"}, timeout=30)
                    if r.status_code != 200:
                        errors.append(r.text)
                    n += 1

            t = threading.Thread(target=replace)
            t.start()
            rw = bearer(token(role="readwrite", sub="w"))
            with requests.Session() as s:
                statuses = [s.post(url + "/api/locked/documents", headers=rw, json={"doc": {"a": 1}}, timeout=30).status_code
                            for _ in range(300)]
            stop.set()
            t.join()
            self.assertEqual(errors, [])
            self.assertEqual(set(statuses), {403})
            self.assertEqual(requests.get(url + "/api/locked/count", headers=admin, timeout=30).json(), {"count": 0})
        finally:
            server.cleanup()


@skip_without_binary
class KillDuringInsertsTest(unittest.TestCase):
    ROUNDS = 20

    def test_acknowledged_ids_survive_sigkill(self):
        rng = random.Random()
        server = http_server(secret=None)
        data_dir = server.data_dir
        acked = []
        try:
            for round_no in range(self.ROUNDS):
                session, url, i = requests.Session(), server.rest + "/api/crash/documents", [0]

                def insert():
                    r = session.post(url,
                                     json={"doc": {"round": round_no, "i": i[0]}}, timeout=30)
                    i[0] += 1
                    self.assertEqual(r.status_code, 200, r.text)
                    acked.append(r.json()["id"])

                # Killed at a random point while inserts keep coming; the one in flight may or
                # may not survive, every acknowledged one must.
                stop_by_progress(server, insert, rng, max_acks=40)
                server.stop()
                session.close()
                server = http_server(secret=None, data_dir=data_dir)
                ids = {d["_id"] for d in requests.get(server.rest + "/api/crash/documents", timeout=30).json()}
                missing = [a for a in acked if a not in ids]
                self.assertEqual(missing, [], "round %d" % round_no)
        finally:
            server.cleanup()
            import shutil
            shutil.rmtree(server.root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
