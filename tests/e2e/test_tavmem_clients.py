"""What Redis clients rely on beyond single commands: scripts run as one step against other
clients' commands, pub/sub subscriptions and health checks as redis-py uses them, the connection
commands (CLIENT, COMMAND COUNT, SELECT), the version INFO and HELLO report, and monitoring calls
(DBSIZE, INFO, RANDOMKEY) that cost the same at any number of keys."""

import socket
import subprocess
import threading
import time
import unittest

import redis

from harness import SERVER_BIN, Server, ready_port, rss_kib, skip_without_binary, wait_for


@skip_without_binary
class TavMemClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_TAVMEM_PORT": "auto"})
        cls.port = ready_port(cls.server, "tavmem")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self, **kw):
        return redis.Redis(port=self.port, socket_timeout=30, **kw)

    def test_dbsize_info_and_randomkey_do_not_walk_the_keyspace(self):
        c = self.client()
        c.flushall()
        n = 200000
        p = c.pipeline(transaction=False)
        for start in range(0, n, 2000):
            p.execute_command("MSET", *[x for i in range(start, start + 2000) for x in ("k%d" % i, "v")])
        p.execute()
        c.hset("k5", "f", "v")  # a name two kinds hold is one key
        c.rpush("list", "a")
        c.expire("k7", 1000)
        c.pexpire("k8", 1)
        wait_for(lambda: c.pttl("k8") == -2, what="k8's deadline to pass")

        def fastest(*args):
            best = None
            for _ in range(3):
                t = time.monotonic()
                out = c.execute_command(*args)
                best = min(best or 1e9, time.monotonic() - t)
            return out, best

        _, ping = fastest("PING")
        size, dbsize = fastest("DBSIZE")
        self.assertEqual(size, n)  # k8 is due, "list" is one more
        info, info_t = fastest("INFO", "keyspace")
        self.assertEqual(info["db0"]["keys"], n)
        self.assertEqual(info["db0"]["expires"], 1)
        key, random_t = fastest("RANDOMKEY")
        self.assertTrue(c.exists(key))
        # A walk over 200,000 keys takes hundreds of milliseconds here; a count takes about a PING.
        for what, t in (("DBSIZE", dbsize), ("INFO keyspace", info_t), ("RANDOMKEY", random_t)):
            self.assertLess(t, 0.05 + 20 * ping, "%s took %.3f s (PING %.4f s)" % (what, t, ping))
        self.assertEqual(len({c.randomkey() for _ in range(50)}) > 10, True, "RANDOMKEY keeps giving the same keys")
        c.flushall()

    def test_blocked_pops_are_served_in_arrival_order(self):
        c = self.client()
        c.delete("queue", "zqueue")
        n = 120
        got = {}

        def waiter(i, cmd):
            r = self.client()
            got[(cmd, i)] = r.execute_command(cmd, "queue" if cmd != "BZPOPMIN" else "zqueue", "other", 30)

        def blocked():
            return int(c.info("clients")["blocked_clients"])

        for cmd in ("BLPOP", "BZPOPMIN"):
            base = blocked()
            threads = []
            for i in range(n):
                t = threading.Thread(target=waiter, args=(i, cmd))
                t.start()
                threads.append(t)
                # One at a time, so that the order they block in is known.
                wait_for(lambda: blocked() == base + i + 1, what="client %d to block" % i)
            start = time.monotonic()
            for i in range(n):
                if cmd == "BLPOP":
                    c.rpush("queue", "v%d" % i)
                else:
                    c.zadd("zqueue", {"v%d" % i: i})
            for t in threads:
                t.join(60)
            elapsed = time.monotonic() - start
            for i in range(n):
                value = got[(cmd, i)][1]
                self.assertEqual(value, b"v%d" % i, "%s client %d was served out of turn" % (cmd, i))
            # Each push wakes the one client it serves, not every waiting thread.
            self.assertLess(elapsed, 20, "%d pushes took %.1f s to serve" % (n, elapsed))

    def test_a_subscriber_that_never_reads_is_dropped_at_its_output_limit(self):
        # A raw subscriber with a small receive buffer, which then reads nothing.
        sub = socket.create_connection(("127.0.0.1", self.port))
        sub.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sub.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$5\r\nflood\r\n")
        c = self.client()
        wait_for(lambda: c.publish("flood", "hello") == 1, what="the subscription")
        before = rss_kib(self.server.proc.pid)
        payload = b"x" * (1 << 20)
        sent = 0
        try:
            while c.publish("flood", payload) == 1:
                sent += 1
                # Redis's hard limit is 32 MiB; what the sockets hold comes on top.
                self.assertLess(sent, 200, "still fed after %d MiB" % sent)
            grown = rss_kib(self.server.proc.pid) - before
            self.assertLess(grown, 160 * 1024, "the server grew by %d KiB" % grown)
            # The connection was closed: what was sent ends, then nothing more comes.
            sub.settimeout(30)
            while sub.recv(1 << 20):
                pass
        except ConnectionResetError:
            pass
        finally:
            sub.close()
        self.assertEqual(c.publish("flood", "after"), 0)

    def test_a_script_is_one_step_for_other_clients(self):
        # The script moves one unit from a to b between two writes; a reader outside must never
        # see the sum off its total.
        r = self.client()
        r.mset({"a": 1000000, "b": 0})
        move = r.register_script(
            "local n = tonumber(ARGV[1]) "
            "for i = 1, n do redis.call('DECR', KEYS[1]) redis.call('INCR', KEYS[2]) end return n")
        stop = threading.Event()
        seen = []

        def reader():
            c = self.client()
            while not stop.is_set():
                a, b = c.mget("a", "b")
                seen.append(int(a) + int(b))

        t = threading.Thread(target=reader)
        t.start()
        try:
            wait_for(lambda: len(seen) > 0, what="the reader's first answer")
            for _ in range(30):
                move(keys=["a", "b"], args=[200])
            wait_for(lambda: len(seen) > 50, what="reads beside the scripts")
        finally:
            stop.set()
            t.join()
        self.assertEqual(sorted(set(seen)), [1000000], "half-applied script states were seen")
        self.assertEqual(int(r.get("b")), 6000)

    def test_subscribing_twice_delivers_once_and_health_checks_are_not_messages(self):
        p = self.client(health_check_interval=30).pubsub()
        p.subscribe("ch")
        p.subscribe("ch")

        def next_message():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                m = p.get_message(timeout=0.5)
                if m:
                    return m
            self.fail("no message within 30 s")

        self.assertEqual([next_message()["type"] for _ in range(2)], ["subscribe", "subscribe"])
        publisher = self.client()
        self.assertEqual(publisher.publish("ch", "one"), 1)
        # The health check is due: redis-py sends its PING before the next read, and its answer
        # must be told from a message.
        p.connection.next_health_check = 0
        self.assertEqual(publisher.publish("ch", "two"), 1)
        got = [next_message(), next_message()]
        self.assertEqual([(m["type"], m["data"]) for m in got], [("message", b"one"), ("message", b"two")])
        self.assertIsNone(p.get_message(timeout=0.5))
        p.close()

    def test_client_and_command_count(self):
        r = self.client()
        other = self.client()
        self.assertIsInstance(r.client_id(), int)
        self.assertNotEqual(r.client_id(), other.client_id())
        self.assertIsNone(r.client_getname())
        self.assertTrue(r.client_setname("worker-1"))
        self.assertEqual(r.client_getname(), "worker-1")
        self.assertIsNone(other.client_getname())
        with self.assertRaises(redis.ResponseError):
            r.client_setname("has space")
        with self.assertRaises(redis.ResponseError):
            r.execute_command("CLIENT", "KILL", "ID", "1")
        self.assertGreater(r.command_count(), 100)
        with self.assertRaisesRegex(redis.ResponseError, "DB index is out of range"):
            r.execute_command("SELECT", 1)
        self.assertTrue(r.execute_command("SELECT", 0))

    def test_info_and_hello_report_the_build_version(self):
        version = subprocess.run([SERVER_BIN, "--version"], capture_output=True, text=True,
                                 check=True).stdout.split()[-1]
        r = self.client()
        info = r.execute_command("INFO")
        if isinstance(info, dict):
            self.assertEqual(str(info["tavri_version"]), version)
        else:
            self.assertIn("tavri_version:%s\r\n" % version, info.decode())
        # The fields clients and monitoring read, by section, as redis-py parses them.
        r.flushall()
        r.set("a", "1")
        r.set("b", "1", ex=100)
        blocker = self.client()
        waiting = threading.Thread(target=lambda: blocker.blpop("nothing", timeout=30))
        waiting.start()
        try:
            wait_for(lambda: r.info("clients")["blocked_clients"] == 1, what="a blocked client")
            self.assertGreaterEqual(r.info("clients")["connected_clients"], 2)
        finally:
            r.rpush("nothing", "x")
            waiting.join()
        info = r.info()
        self.assertTrue(info["redis_version"])
        self.assertGreater(info["used_memory"], 0)
        self.assertEqual(info["db0"]["keys"], 2)
        self.assertEqual(info["db0"]["expires"], 1)
        self.assertTrue(95000 <= info["db0"]["avg_ttl"] <= 100000, info["db0"])
        self.assertEqual(list(r.info("keyspace")), ["db0"])
        hello = r.execute_command("HELLO", 2)
        fields = dict(zip(hello[::2], hello[1::2]))
        self.assertEqual(fields[b"version"], version.encode())


if __name__ == "__main__":
    unittest.main()
