"""TavMem connections served by a few loop threads, each owning many: idle connections cost the
active ones nothing, a blocking pop or a slow reader on one connection holds up no other, requests
split across TCP segments anywhere still get their replies in order, and a client that goes away
in the middle of a large reply disturbs nobody. Each runs in fast mode and again in durable mode,
where a connection's replies wait for the flush of its writes while its loop serves others."""

import os
import random
import socket
import threading
import time
import unittest

import redis

from harness import Server, ready_port, skip_without_binary, wait_for


def command(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


class RawClient:
    """A socket that sends bytes as given and reads RESP2 replies one by one."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            return (kind + rest).decode()
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self._fill()
            value, self.buf = self.buf[:n], self.buf[n + 2:]
            return value
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise AssertionError("not a RESP2 reply: %r" % line)

    def close(self):
        self.sock.close()


@skip_without_binary
class TavMemLoop(unittest.TestCase):
    env = {"TAVRI_TAVMEM_PORT": "auto"}

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env=cls.env)
        cls.port = ready_port(cls.server, "tavmem")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return redis.Redis(port=self.port, socket_timeout=30)

    def threads_named(self, name):
        task = "/proc/%d/task" % self.server.proc.pid
        count = 0
        for t in os.listdir(task):
            try:
                with open(os.path.join(task, t, "comm")) as f:
                    count += f.read().strip() == name
            except OSError:
                pass  # the thread ended meanwhile
        return count

    def test_many_idle_connections_and_a_few_active_ones(self):
        idle = [RawClient(self.port) for _ in range(500)]
        try:
            errors = []
            counts = [0] * 20

            def worker(i):
                try:
                    r = self.client()
                    for _ in range(200):
                        r.incr("loop:active")
                        counts[i] += 1
                except Exception as e:  # reported below
                    errors.append(e)

            threads = [threading.Thread(target=worker, args=(i,)) for i in range(20)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertFalse(any(t.is_alive() for t in threads), "active clients did not finish in 120 s")
            self.assertEqual(errors, [])
            self.assertEqual(int(self.client().get("loop:active")), 4000)
            # Every idle connection is still served, in the order its requests came.
            for i, c in enumerate(idle):
                c.send(command("ECHO", "idle-%d" % i))
            for i, c in enumerate(idle):
                self.assertEqual(c.reply(), b"idle-%d" % i)
        finally:
            for c in idle:
                c.close()

    def test_a_waiting_pop_delays_no_other_connection(self):
        # More waiters than any loop count, so that every loop thread owns one.
        waiters = [RawClient(self.port) for _ in range(20)]
        others = [RawClient(self.port) for _ in range(20)]
        try:
            for i, w in enumerate(waiters):
                # The PING behind the pop waits for it and is answered after it.
                w.send(command("BLPOP", "loop:q%d" % i, 0) + command("PING"))
            r = self.client()
            wait_for(lambda: self.threads_named("tavmem-wait") >= 20, what="20 pops waiting on threads of their own")
            started = time.monotonic()
            for o in others:
                o.send(command("SET", "loop:k", "v") + command("GET", "loop:k"))
            for o in others:
                self.assertEqual(o.reply(), "+OK")
                self.assertEqual(o.reply(), b"v")
            self.assertLess(time.monotonic() - started, 10, "connections beside waiting pops were held up")
            for i in range(len(waiters)):
                r.rpush("loop:q%d" % i, "item-%d" % i)
            for i, w in enumerate(waiters):
                self.assertEqual(w.reply(), [b"loop:q%d" % i, b"item-%d" % i])
                self.assertEqual(w.reply(), "+PONG")
            # Back on its loop, a connection that waited serves pipelines as before.
            for w in waiters:
                w.send(command("INCR", "loop:after") + command("INCR", "loop:after"))
            results = sorted(v for w in waiters for v in (w.reply(), w.reply()))
            self.assertEqual(results, list(range(1, 41)))
        finally:
            for c in waiters + others:
                c.close()

    def test_a_pipeline_split_anywhere_is_answered_in_order(self):
        def pipeline(p):
            return b"".join([
                command("SET", p + "s", "x" * 40),
                command("GET", p + "s"),
                command("INCR", p + "n"),
                command("INCR", p + "n"),
                command("RPUSH", p + "l", "a", "b"),
                command("LPOP", p + "l"),
                command("MULTI"),
                command("INCR", p + "n"),
                command("HSET", p + "h", "f", "v"),
                command("EXEC"),
                command("SADD", p + "set", "m"),
                command("PING"),
            ])

        expected = ["+OK", b"x" * 40, 1, 2, 2, b"a", "+OK", "+QUEUED", "+QUEUED", [3, 1], 1, "+PONG"]
        size = len(pipeline("loop:split:00000:"))
        c = RawClient(self.port)
        try:
            for cut in range(1, size):
                data = pipeline("loop:split:%05d:" % cut)
                c.send(data[:cut])
                c.send(data[cut:])
                self.assertEqual([c.reply() for _ in expected], expected, "split at byte %d" % cut)
            # One byte a segment.
            data = pipeline("loop:split:bytes:")
            for i in range(len(data)):
                c.send(data[i:i + 1])
            self.assertEqual([c.reply() for _ in expected], expected)
        finally:
            c.close()

    def test_pipelines_of_many_connections_at_once_are_answered_in_order(self):
        # Each connection streams its own counter's increments in pieces of any size, without
        # waiting for replies, beside the others: the replies count up without a gap across every
        # round and flush, and a connection that stops sending (half closed) first gets them all.
        rng = random.Random(7)
        n = 400
        clients = [RawClient(self.port) for _ in range(12)]
        try:
            def send(i, c):
                data = b"".join(command("INCR", "loop:many:%d" % i) for _ in range(n))
                at = 0
                while at < len(data):
                    step = rng.randint(1, 3000)
                    c.send(data[at:at + step])
                    at += step
                if i % 3 == 0:
                    c.sock.shutdown(socket.SHUT_WR)

            for i, c in enumerate(clients):
                send(i, c)
            for i, c in enumerate(clients):
                self.assertEqual([c.reply() for _ in range(n)], list(range(1, n + 1)), "connection %d" % i)
                if i % 3 == 0:
                    self.assertEqual(c.sock.recv(1), b"", "a half-closed connection was not closed after its replies")
        finally:
            for c in clients:
                c.close()

    def test_a_client_gone_mid_reply_disturbs_no_other(self):
        r = self.client()
        big = b"z" * (4 << 20)
        r.set("loop:big", big)
        # Replies far larger than the socket takes at once: one reader goes away after a few
        # bytes, while a slow reader beside it still gets every byte in order.
        leaver = RawClient(self.port)
        slow = RawClient(self.port)
        try:
            leaver.send(command("GET", "loop:big") * 16)
            slow.send(command("GET", "loop:big") * 4 + command("PING"))
            leaver.sock.recv(1000)
            leaver.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            leaver.close()
            for i in range(1, 21):
                self.assertEqual(r.incr("loop:beside"), i)
            for _ in range(4):
                self.assertEqual(slow.reply(), big)
            self.assertEqual(slow.reply(), "+PONG")
            self.assertTrue(self.server.alive())
            self.assertEqual(self.client().ping(), True)
        finally:
            slow.close()


class TavMemLoopDurable(TavMemLoop):
    env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}


if __name__ == "__main__":
    unittest.main()
