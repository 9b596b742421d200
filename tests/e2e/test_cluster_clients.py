"""Client connections of a cluster node: JSON-only frames, limits, TLS and what a closed
connection leaves behind."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

from cluster_harness import Node, wait_until
from tavri_client import Client, decode_reply, encode_request


class ClusterClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavri_cluster_")
        cls.node = Node(1, cls.root).start()
        assert cls.node.call({"cmd": "raft_init"})["ok"]
        wait_until("the node to lead", lambda: cls.node.metrics()["state"] == "Leader")

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        shutil.rmtree(cls.root, ignore_errors=True)

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.node.port), timeout=30)
        return s

    def test_bodies_that_are_not_one_json_value_are_answered_and_the_connection_stays(self):
        with self.node.client() as c:
            for body in (b"", encode_request({"cmd": "ping"}, "msgpack"), b'{"cmd":"ping"} x', b"[" * 200):
                r = c.call_raw(body)
                self.assertTrue(r.startswith(b'{"ok":false,"error":"invalid JSON: '), (body[:20], r))
            self.assertEqual(c.ok({"cmd": "ping"}), "pong")
            self.assertEqual(c.call({"cmd": "watch"})["error"], "unknown command: watch")

    def test_sql_without_the_sql_engine_is_refused_and_never_proposed(self):
        # The cluster's SQL writes and transactions are covered with the engine on in
        # test_cluster_sql; here the engine is off, so every form is refused.
        disabled = "SQL engine is not enabled (set TAVRI_SQL=1)"
        cases = [(text, disabled) for text in (
            "INSERT INTO t VALUES (1)",
            "BEGIN; INSERT INTO t VALUES (1); COMMIT",
            "BEGIN; INSERT INTO t VALUES (1)",
            "BEGIN",
        )]
        with self.node.client() as c:
            for text, error in cases:
                with self.subTest(sql=text):
                    self.assertEqual(c.call({"cmd": "sql", "sql": text})["error"], error)
        last = self.node.metrics()["last_applied"]
        with self.node.client() as c:
            c.call({"cmd": "sql", "sql": "SELECT 1"})
        self.assertEqual(self.node.metrics()["last_applied"], last, "a query is not proposed")

    def test_update_options_the_log_cannot_carry_are_refused_not_dropped(self):
        with self.node.client() as c:
            c.ok({"cmd": "insert", "collection": "opts", "doc": {"k": 1, "a": [1, 5]}})
            refused = [
                ("upsert", {"cmd": "update_one", "query": {"k": 2}, "update": {"$set": {"v": 1}}, "upsert": True}),
                ("upsert", {"cmd": "update", "query": {"k": 2}, "update": {"$set": {"v": 1}}, "upsert": True}),
                ("arrayFilters", {"cmd": "update_one", "query": {"k": 1}, "update": {"$set": {"a.$[x]": 0}},
                                  "arrayFilters": [{"x": {"$gt": 2}}]}),
                ("array_filters", {"cmd": "update", "query": {"k": 1}, "update": {"$set": {"a.$[x]": 0}},
                                   "array_filters": [{"x": {"$gt": 2}}]}),
            ]
            for option, req in refused:
                with self.subTest(option=option, cmd=req["cmd"]):
                    last = self.node.metrics()["last_applied"]
                    r = c.call(dict(req, collection="opts"))
                    self.assertEqual(r.get("error"), option + " is not available on a cluster's update", r)
                    self.assertEqual(self.node.metrics()["last_applied"], last, "a refused update is not proposed")
            # The forms a plain update means are still replicated.
            c.ok({"cmd": "update_one", "collection": "opts", "query": {"k": 1}, "update": {"$set": {"v": 2}},
                  "upsert": False, "array_filters": []})
            docs = c.ok({"cmd": "find", "collection": "opts", "query": {}})
            self.assertEqual([(d["k"], d.get("v"), d["a"]) for d in docs], [(1, 2, [1, 5])])

    def test_an_over_long_frame_ends_the_connection_without_a_reply(self):
        s = self.raw()
        s.sendall(struct.pack("<I", 16 * 1024 * 1024 + 1))
        self.assertEqual(s.recv(16), b"")
        s.close()
        wait_until("the read error line",
                   lambda: "message too large (>16 MiB)" in self.node.log())

    def test_a_closed_connection_rolls_back_its_transaction(self):
        with self.node.client() as c:
            c.ok({"cmd": "insert", "collection": "tx", "doc": {"n": 1}})
            c.ok({"cmd": "begin_tx"})
            self.assertEqual(len(c.ok({"cmd": "find_for_update", "collection": "tx", "query": {"n": 1}})), 1)
        # The abandoned transaction's lock on the document is released with it.
        with self.node.client() as c:
            c.ok({"cmd": "begin_tx"})
            r = c.call({"cmd": "find_for_update", "collection": "tx", "query": {"n": 1}, "lock_timeout_ms": 5000})
            self.assertTrue(r["ok"], r)
            c.ok({"cmd": "rollback_tx"})


    def test_pipelined_requests_are_answered_in_order_each_after_the_one_before(self):
        # Frames sent at once, the write side then closed: every request is answered, in order, and
        # each read sees every write before it on the connection, whichever thread answered it.
        reqs, expect = [], []
        for i in range(30):
            reqs.append(encode_request({"cmd": "insert", "collection": "piped", "doc": {"i": i}}, "json"))
            expect.append(("insert", i))
            if i % 5 == 4:
                reqs.append(encode_request({"cmd": "count", "collection": "piped", "query": {}}, "json"))
                expect.append(("count", i + 1))
        reqs.insert(3, b"{not json")
        expect.insert(3, ("invalid", None))
        with self.node.client() as c:
            c.sock.sendall(b"".join(struct.pack("<I", len(r)) + r for r in reqs))
            c.sock.shutdown(socket.SHUT_WR)
            for kind, n in expect:
                body = c.recv_frame()
                with self.subTest(kind=kind, n=n):
                    if kind == "invalid":
                        self.assertTrue(body.startswith(b'{"ok":false,"error":"invalid JSON: '), body)
                    elif kind == "count":
                        self.assertEqual(decode_reply(body), {"ok": True, "data": {"count": n}})
                    else:
                        self.assertTrue(decode_reply(body)["ok"], body)
            self.assertEqual(c.sock.recv(16), b"", "nothing after the last reply")

    def test_a_reply_larger_than_the_socket_takes_reaches_a_slow_reader_whole(self):
        value = "v" * 100_000
        with self.node.client() as c:
            for i in range(60):
                c.ok({"cmd": "insert", "collection": "big", "doc": {"i": i, "v": value}})
        s = socket.socket()
        # A receive buffer far smaller than the reply, so that the node cannot send it in one go.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.settimeout(60)
        s.connect(("127.0.0.1", self.node.port))
        with Client.__new__(Client) as c:
            c.fmt, c.sock = "json", s
            # The whole reply is written before the next request is handled on the connection.
            find = encode_request({"cmd": "find", "collection": "big", "query": {}}, "json")
            ping = encode_request({"cmd": "ping"}, "json")
            c.sock.sendall(struct.pack("<I", len(find)) + find + struct.pack("<I", len(ping)) + ping)
            docs = decode_reply(c.recv_frame())["data"]
            self.assertEqual(sorted(d["i"] for d in docs), list(range(60)))
            self.assertTrue(all(d["v"] == value for d in docs))
            self.assertEqual(decode_reply(c.recv_frame()), {"ok": True, "data": "pong"})

    def test_a_write_wakes_the_client_connection_threads_about_once(self):
        # The reply of a write leaves from the thread that learns its outcome; the threads that
        # serve client connections wake for the request's arrival and for little else. Counted
        # as voluntary context switches (a thread that went to sleep) of the threads that run
        # client connections, against the writes done.
        def switches():
            total = 0
            task_dir = "/proc/%d/task" % self.node.proc.pid
            for tid in os.listdir(task_dir):
                try:
                    with open(os.path.join(task_dir, tid, "comm")) as f:
                        name = f.read().strip()
                    if not name.startswith(("tavri-client", "tavri-async", "tavri-server")):
                        continue
                    with open(os.path.join(task_dir, tid, "status")) as f:
                        for line in f:
                            if line.startswith("voluntary_ctxt_switches:"):
                                total += int(line.split()[1])
                except FileNotFoundError:
                    continue
            return total

        writes = 300
        with self.node.client() as c:
            c.ok({"cmd": "insert", "collection": "wakes", "doc": {"i": -1}})
            before = switches()
            for i in range(writes):
                c.ok({"cmd": "insert", "collection": "wakes", "doc": {"i": i}})
            per_write = (switches() - before) / writes
        self.assertLess(per_write, 2.0, "client connection threads slept %.2f times a write" % per_write)


class ClusterIdleTimeoutTest(unittest.TestCase):
    def test_a_silent_client_is_disconnected(self):
        root = tempfile.mkdtemp(prefix="tavri_cluster_")
        node = Node(1, root, {"TAVRI_IDLE_TIMEOUT": "1"}).start()
        try:
            s = socket.create_connection(("127.0.0.1", node.port), timeout=30)
            s.sendall(struct.pack("<I", 10))  # a frame begun and never finished
            self.assertEqual(s.recv(16), b"")
            s.close()
            self.assertIn(", disconnecting", node.log())
            self.assertIn("idle timeout for 127.0.0.1:", node.log())
        finally:
            node.kill()
            shutil.rmtree(root, ignore_errors=True)


@unittest.skipUnless(shutil.which("openssl"), "openssl not installed")
class ClusterTlsTest(unittest.TestCase):
    def test_clients_speak_tls(self):
        root = tempfile.mkdtemp(prefix="tavri_cluster_")
        key, cert = os.path.join(root, "key.pem"), os.path.join(root, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        node = Node(1, root, {"TAVRI_TLS_CERT": cert, "TAVRI_TLS_KEY": key}).start()
        try:
            with Client("127.0.0.1", node.port, tls=True) as c:
                self.assertEqual(c.ok({"cmd": "ping"}), "pong")
                self.assertEqual(c.ok({"cmd": "raft_metrics"})["id"], 1)
            self.assertIn("client connected (TLS): ", node.log())
            # A client that closes during the handshake is logged and dropped.
            s = socket.create_connection(("127.0.0.1", node.port))
            s.close()
            wait_until("the handshake error line", lambda: "TLS handshake error for " in node.log())
        finally:
            node.kill()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
