"""TavMem over RESP2 with real clients: node redis, redis-py (pipelines, transactions with WATCH, pub/sub,
scripts, blocking pops, scans), redis-cli, the login gate, the loopback-only rule, snapshots and
mirroring into collections across SIGKILL."""

import hashlib
import os
import random
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

import redis

from harness import Server, crash_rounds, ready_port, skip_without_binary, stop_by_progress, wait_for
from tavri_client import Client


@skip_without_binary
class TavMemClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_TAVMEM_PORT": "auto", "TAVRI_LOG_COMMANDS": "1"})
        cls.port = ready_port(cls.server, "tavmem")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=30)

    def test_listening_line_names_mode_and_port(self):
        self.assertIn("TavMem RESP listening on 0.0.0.0:%d (fast mode)" % self.port, self.server.log())

    def test_strings_hashes_lists_sets_zsets(self):
        r = self.client()
        self.assertTrue(r.set("s", "v", ex=100))
        self.assertEqual(r.get("s"), b"v")
        self.assertEqual(r.ttl("s"), 100)
        self.assertEqual(r.hset("h", mapping={"a": "1", "b": "2"}), 2)
        self.assertEqual(r.hgetall("h"), {b"a": b"1", b"b": b"2"})
        self.assertEqual(r.rpush("l", "a", "b"), 2)
        self.assertEqual(r.lrange("l", 0, -1), [b"a", b"b"])
        self.assertEqual(r.sadd("t", "x", "y", "x"), 2)
        self.assertEqual(r.zadd("z", {"a": 1, "b": 2.5}), 2)
        self.assertEqual(r.zrange("z", 0, -1, withscores=True), [(b"a", 1.0), (b"b", 2.5)])
        self.assertEqual(r.incrbyfloat("f", 0.1), 0.1)
        with self.assertRaises(redis.ResponseError):
            r.zadd("z", {"c": "nope"})

    def test_pipeline_and_transaction_with_watch(self):
        r = self.client()
        p = r.pipeline(transaction=False)
        for i in range(500):
            p.set("pk%d" % i, i)
        p.get("pk7")
        res = p.execute()
        self.assertEqual(res[-1], b"7")
        self.assertTrue(all(x is True for x in res[:-1]))

        other = self.client()
        with r.pipeline() as p:
            p.watch("w")
            p.multi()
            p.set("w", "mine")
            other.set("w", "theirs")
            with self.assertRaises(redis.WatchError):
                p.execute()
        self.assertEqual(r.get("w"), b"theirs")

        def incr(pipe):
            v = int(pipe.get("counter") or 0)
            pipe.multi()
            pipe.set("counter", v + 1)
        for _ in range(5):
            r.transaction(incr, "counter")
        self.assertEqual(r.get("counter"), b"5")

    def test_pubsub_channels_and_patterns(self):
        r = self.client()
        ps = r.pubsub()
        ps.subscribe("news")
        ps.psubscribe("sport.*")
        # Both subscriptions are live once a publication reaches each of them.
        wait_for(lambda: r.publish("news", "x") == 1, what="channel subscription")
        wait_for(lambda: r.publish("sport.warmup", "w") == 1, what="pattern subscription")
        r.publish("sport.tennis", "ace")
        kinds = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and ("pmessage", b"sport.tennis", b"ace") not in kinds:
            m = ps.get_message(timeout=1)
            if m and m["type"] in ("message", "pmessage"):
                kinds.append((m["type"], m["channel"], m["data"]))
        self.assertIn(("message", b"news", b"x"), kinds)
        self.assertIn(("pmessage", b"sport.tennis", b"ace"), kinds)
        ps.close()

    def test_scripts_blocking_pops_and_scan(self):
        r = self.client()
        script = r.register_script("return redis.call('incr', KEYS[1]) + tonumber(ARGV[1])")
        self.assertEqual(script(keys=["sc"], args=[10]), 11)
        self.assertEqual(script(keys=["sc"], args=[10]), 12)
        with self.assertRaises(redis.exceptions.NoScriptError):
            r.evalsha("0" * 40, 0)

        def push_later():
            time.sleep(0.2)
            self.client().rpush("queue", "job")
        t = threading.Thread(target=push_later)
        t.start()
        self.assertEqual(r.blpop("queue", timeout=10), (b"queue", b"job"))
        t.join()

        for i in range(50):
            r.set("scan:%d" % i, i)
        self.assertEqual(len(set(r.scan_iter(match="scan:*", count=7))), 50)

    def test_redis_cli(self):
        def cli(*args):
            return subprocess.run(["redis-cli", "-p", str(self.port)] + list(args), capture_output=True,
                                  text=True, timeout=30).stdout.strip()
        self.assertEqual(cli("ping"), "PONG")
        self.assertEqual(cli("set", "cli", "1"), "OK")
        self.assertEqual(cli("incr", "cli"), "2")
        self.assertEqual(cli("hello", "3"), "NOPROTO unsupported protocol version")
        piped = subprocess.run(["redis-cli", "-p", str(self.port), "--pipe"], input="SET p1 a\r\nSET p2 b\r\n",
                               capture_output=True, text=True, timeout=30)
        self.assertIn("errors: 0, replies: 2", piped.stdout)
        self.assertEqual(cli("mget", "p1", "p2"), "a\nb")

    @unittest.skipUnless(os.path.exists("/usr/share/nodejs/redis"), "node-redis not installed")
    def test_node_redis_client(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tavmem_node_client.js")
        env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
        out = subprocess.run(["node", script, str(self.port)], capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(out.stdout.strip(), "ok", out.stderr)

    def test_redis_benchmark_default_run(self):
        out = subprocess.run(["redis-benchmark", "-p", str(self.port), "-q", "-n", "500", "-c", "4"],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        done = [l.split(":")[0].strip() for l in out.stdout.replace("\r", "\n").split("\n")
                if "requests per second" in l and "rps=" not in l]
        for name in ("PING_INLINE", "SET", "GET", "INCR", "LPUSH", "SPOP", "ZPOPMIN", "MSET (10 keys)"):
            self.assertIn(name, done)

    def test_malformed_request_mid_batch_answers_earlier_ones_then_closes(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(b"*1\r\n$4\r\nPING\r\n*1\r\n$4\r\nPING\r\n$abc\r\n*1\r\n$4\r\nPING\r\n")
        data = b""
        s.settimeout(10)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data, b"+PONG\r\n+PONG\r\n")
        s.close()

    def test_subscriber_mode_over_a_raw_socket(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        f = s.makefile("rb")

        def send(*words):
            s.sendall(b"*%d\r\n" % len(words) + b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in words))

        def read_reply():
            line = f.readline()
            if line.startswith(b"*"):
                return [read_reply() for _ in range(int(line[1:]))]
            if line.startswith(b"$"):
                n = int(line[1:])
                return None if n < 0 else f.read(n + 2)[:-2]
            if line.startswith(b":"):
                return int(line[1:])
            return line.strip()

        send(b"SUBSCRIBE", b"a", b"b")
        self.assertEqual(read_reply(), [b"subscribe", b"a", 1])
        self.assertEqual(read_reply(), [b"subscribe", b"b", 2])
        send(b"GET", b"k")  # refused here, with Redis's reason
        self.assertTrue(read_reply().startswith(b"-ERR Can't execute 'get'"))
        # A request split across the 50 ms receive time-outs is kept, not lost.
        s.sendall(b"*2\r\n$4\r\nPI")
        time.sleep(0.3)
        s.sendall(b"NG\r\n$2\r\nhi\r\n")
        self.assertEqual(read_reply(), [b"pong", b"hi"])  # the argument comes back, as from Redis
        send(b"PSUBSCRIBE", b"p*")
        self.assertEqual(read_reply(), [b"psubscribe", b"p*", 3])
        send(b"PUNSUBSCRIBE", b"p*")
        self.assertEqual(read_reply(), [b"punsubscribe", b"p*", 2])
        self.client().publish("a", "m")
        self.assertEqual(read_reply(), [b"message", b"a", b"m"])
        send(b"UNSUBSCRIBE", b"a")
        self.assertEqual(read_reply(), [b"unsubscribe", b"a", 1])
        self.assertEqual(self.client().publish("a", "m"), 0)  # a channel just left counts no more
        send(b"PSUBSCRIBE", b"news.[ab]*", b"x\\*")
        self.assertEqual(read_reply(), [b"psubscribe", b"news.[ab]*", 2])
        self.assertEqual(read_reply(), [b"psubscribe", b"x\\*", 3])
        for channel, hits in ((b"news.a1", 1), (b"news.c1", 0), (b"x*", 1), (b"xy", 0)):
            self.assertEqual(self.client().publish(channel, "m"), hits, channel)
        self.assertEqual(read_reply(), [b"pmessage", b"news.[ab]*", b"news.a1", b"m"])
        self.assertEqual(read_reply(), [b"pmessage", b"x\\*", b"x*", b"m"])
        send(b"PUNSUBSCRIBE")
        self.assertEqual(sorted(read_reply()[1] for _ in range(2)), [b"news.[ab]*", b"x\\*"])
        # Leaving the last channel leaves subscriber mode: the connection serves commands again.
        send(b"UNSUBSCRIBE")
        self.assertEqual(read_reply(), [b"unsubscribe", b"b", 0])
        send(b"SET", b"after", b"1")
        self.assertEqual(read_reply(), b"+OK")
        send(b"QUIT")
        self.assertEqual(read_reply(), b"+OK")
        s.close()

    def test_command_log(self):
        r = self.client()
        r.set("logged", "v")
        wait_for(lambda: "[tavmem] << SET logged v" in self.server.log(), what="log line")


@skip_without_binary
class TavMemAccess(unittest.TestCase):
    def test_login_gate_and_roles(self):
        server = Server(env={"TAVRI_TAVMEM_PORT": "auto", "TAVRI_AUTH": "1"})
        try:
            port = ready_port(server, "tavmem")
            password = server.admin_password()
            r = redis.Redis(port=port, socket_timeout=30)
            with self.assertRaises(redis.exceptions.AuthenticationError):
                r.get("k")
            with self.assertRaises((redis.exceptions.AuthenticationError, redis.ResponseError)):
                redis.Redis(port=port, username="admin", password="wrong").ping()
            a = redis.Redis(port=port, username="admin", password=password, socket_timeout=30)
            self.assertTrue(a.set("k", "v"))
            self.assertEqual(a.get("k"), b"v")
            # Repeated wrong passwords on one connection are answered more and more slowly.
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                took = []
                for _ in range(3):
                    t = time.monotonic()
                    s.sendall(b"*3\r\n$4\r\nAUTH\r\n$5\r\nadmin\r\n$5\r\nwrong\r\n")
                    self.assertTrue(s.recv(4096).startswith(b"-WRONGPASS"))
                    took.append(time.monotonic() - t)
                self.assertGreaterEqual(took[1], 0.2)
                self.assertGreaterEqual(took[2], 0.4)
            # A read account reads, and may neither write nor publish to other clients.
            c = Client(server.host, server.port, "json")
            self.assertEqual(c.ok({"cmd": "auth_simple", "username": "admin", "password": password})["role"], "admin")
            c.ok({"cmd": "create_user", "username": "reader", "password": "pw", "role": "read"})
            reader = redis.Redis(port=port, username="reader", password="pw", socket_timeout=30)
            self.assertEqual(reader.get("k"), b"v")
            for args in (("SET", "k", "w"), ("PUBLISH", "news", "hello")):
                with self.assertRaisesRegex(redis.exceptions.NoPermissionError, "no permissions"):
                    reader.execute_command(*args)
            self.assertEqual(a.get("k"), b"v")
            self.assertEqual(a.publish("news", "hello"), 0)
        finally:
            server.cleanup()

    def test_a_held_off_login_parks_its_connection_while_others_are_served(self):
        # A failed login's answer waits out its hold-off; the wait must cost no thread, and other
        # clients (the admin's here) are answered all the while.
        server = Server(env={"TAVRI_TAVMEM_PORT": "auto", "TAVRI_AUTH": "1"})
        try:
            port = ready_port(server, "tavmem")
            admin = redis.Redis(port=port, username="admin", password=server.admin_password(), socket_timeout=30)
            admin.set("k", "v")

            def waiting_threads():
                names = []
                for task in os.listdir("/proc/%d/task" % server.proc.pid):
                    try:
                        with open("/proc/%d/task/%s/comm" % (server.proc.pid, task)) as f:
                            names.append(f.read().strip())
                    except OSError:
                        pass  # the thread ended meanwhile
                return [n for n in names if n.startswith("tavmem-wait")]

            guess = b"*3\r\n$4\r\nAUTH\r\n$5\r\nadmin\r\n$5\r\nwrong\r\n"
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                for attempt in range(5):
                    start = time.monotonic()
                    s.sendall(guess)
                    if attempt < 4:
                        self.assertTrue(s.recv(4096).startswith(b"-WRONGPASS"))
                        continue
                    # The fifth failure is held off 1.6 s. Past its first half (the password
                    # check runs on a thread of its own, briefly), no thread waits for it.
                    s.settimeout(0.05)
                    answered, late_threads, served = None, [], 0
                    while answered is None:
                        try:
                            answered = s.recv(4096)
                        except socket.timeout:
                            if time.monotonic() - start > 0.8:
                                late_threads += waiting_threads()
                                self.assertEqual(admin.get("k"), b"v")
                                served += 1
                    took = time.monotonic() - start
                    self.assertTrue(answered.startswith(b"-WRONGPASS"))
                    self.assertGreaterEqual(took, 1.5)
                    self.assertGreater(served, 0)
                    self.assertEqual(late_threads, [])
                # Parked, not dropped: the connection logs in and works after it.
                s.settimeout(30)
                pw = server.admin_password().encode()
                s.sendall(b"*3\r\n$4\r\nAUTH\r\n$5\r\nadmin\r\n$%d\r\n%s\r\n" % (len(pw), pw))
                self.assertEqual(s.recv(4096), b"+OK\r\n")
        finally:
            server.cleanup()

    def test_an_http_request_closes_the_connection_before_its_body_runs(self):
        # A web page can make a browser POST to this port; the body's lines would be commands.
        server = Server(env={"TAVRI_TAVMEM_PORT": "auto"})
        try:
            port = ready_port(server, "tavmem")
            r = redis.Redis(port=port, socket_timeout=30)
            r.set("keep", "1")
            requests = [
                b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\nSET k v\r\nFLUSHALL\r\n",
                b"Host: 127.0.0.1\r\nSET k v\r\n",
                b"*3\r\n$4\r\npost\r\n$1\r\n/\r\n$8\r\nHTTP/1.1\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n",
                # What came before the request line is answered, as Redis does.
                b"PING\r\nPOST /x HTTP/1.1\r\nSET k v\r\n",
            ]
            for raw in requests:
                with self.subTest(raw=raw[:20]), socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    s.sendall(raw)
                    got = b""
                    while True:
                        try:
                            chunk = s.recv(4096)
                        except ConnectionResetError:
                            break
                        if not chunk:
                            break
                        got += chunk
                    self.assertEqual(got, b"+PONG\r\n" if raw.startswith(b"PING") else b"")
            self.assertIsNone(r.get("k"))
            self.assertEqual(r.get("keep"), b"1")
            wait_for(lambda: "Possible SECURITY ATTACK detected" in server.log(), what="the warning")
        finally:
            server.cleanup()

    def test_auth_off_serves_loopback_only(self):
        server = Server(env={"TAVRI_TAVMEM_PORT": "auto"})
        try:
            port = ready_port(server, "tavmem")
            self.assertTrue(redis.Redis(port=port).ping())
            with self.assertRaises(redis.ResponseError):
                redis.Redis(port=port, password="anything").ping()  # no password configured
            addrs = [a for a in socket.gethostbyname_ex(socket.gethostname())[2] if not a.startswith("127.")]
            if not addrs:
                self.skipTest("no non-loopback address on this host")
            s = socket.create_connection((addrs[0], port), timeout=10)
            s.sendall(b"PING\r\n")
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass
            wait_for(lambda: "[tavmem] refused connection from " + addrs[0] in server.log(), what="refusal line")
        finally:
            server.cleanup()


@skip_without_binary
class TavMemPersistence(unittest.TestCase):
    def test_snapshot_survives_sigkill_and_bad_file_is_set_aside(self):
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SNAPSHOT_SECS": "1"}
        server = Server(env=env)
        data_dir = server.data_dir
        snap = os.path.join(data_dir, "_tavmem.snap")
        try:
            r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
            r.set("a", "1")
            r.set("bin", b"\xff\x00")
            r.zadd("z", {"top": float("inf")})
            r.set("ttl", "v", ex=1000)
            def snapshot_has_ttl():
                if not os.path.exists(snap):
                    return False
                with open(snap, "rb") as f:
                    return b"ttl" in f.read()
            wait_for(snapshot_has_ttl, what="snapshot")
            self.assertEqual(stat.S_IMODE(os.stat(snap).st_mode), 0o600)
            server.stop(signal.SIGKILL)
            server = Server(data_dir=data_dir, env=env)
            self.assertIn("TavMem snapshot loaded", server.log())
            r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
            self.assertEqual(r.get("a"), b"1")
            self.assertEqual(r.get("bin"), b"\xff\x00")
            self.assertEqual(r.zscore("z", "top"), float("inf"))
            self.assertGreater(r.ttl("ttl"), 900)
            server.stop(signal.SIGKILL)
            with open(snap, "w") as f:
                f.write('{"s":[')
            server = Server(data_dir=data_dir, env=env)
            self.assertTrue(os.path.exists(snap + ".corrupt"))
        finally:
            server.cleanup()

    def test_snapshot_is_always_whole_across_sigkill(self):
        rounds = int(os.environ.get("TAVMEM_SNAPSHOT_ROUNDS", "5"))
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SNAPSHOT_SECS": "1"}
        server = Server(env=env)
        data_dir = server.data_dir
        snap = os.path.join(data_dir, "_tavmem.snap")
        rng = random.Random(3)
        try:
            for rnd in range(rounds):
                r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
                p = r.pipeline(transaction=False)
                for i in range(2000):
                    p.set("k%d" % i, "round%d" % rnd)
                p.execute()
                # Killed at a random point of the snapshot cycle, while writes keep coming.
                for _ in range(rng.randint(1, 40)):
                    r.incr("ticks")
                    time.sleep(0.05)
                server.stop(signal.SIGKILL)
                server = Server(data_dir=data_dir, env=env)
                self.assertFalse(os.path.exists(snap + ".corrupt"), "a torn snapshot was found")
        finally:
            server.cleanup()

    def test_an_exec_is_one_unit_across_stops_kills_and_snapshots(self):
        # Every EXEC writes its number to six keys of five kinds. After a stop or a kill, with
        # mirroring or from a snapshot taken while EXECs ran, the six agree; mirrored, they hold
        # at least the last answered EXEC.
        modes = [({"TAVRI_TAVMEM_SQL": "1"}, True, (0.0, 0.0), crash_rounds(6)),
                 ({"TAVRI_TAVMEM_SNAPSHOT_SECS": "1"}, False, (1.0, 2.5), crash_rounds(4))]
        rng = random.Random(17)
        for extra, durable, runtime, rounds in modes:
            env = dict(extra, TAVRI_TAVMEM_PORT="auto")
            server = Server(env=env)
            data_dir = server.data_dir
            state = {"n": 0, "acked": 0}
            try:
                for rnd in range(rounds + 1):
                    r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
                    n = int(r.get("x") or 0)
                    seen = (int(r.get("c") or 0), r.llen("l"), int((r.lrange("l", -1, -1) or [b"0"])[0]),
                            int(r.hget("h", "f") or 0), r.scard("s"), int(r.zscore("z", "m") or 0))
                    with self.subTest(mode=extra, round=rnd):
                        self.assertEqual(seen, (n,) * 6, "a torn EXEC came back")
                        if durable:
                            self.assertGreaterEqual(n, state["acked"], "an answered EXEC was lost")
                    state["n"] = state["acked"] = n
                    if rnd == rounds:
                        break

                    def step():
                        m = state["n"] + 1
                        p = r.pipeline(transaction=True)
                        p.set("x", m).rpush("l", m).hset("h", "f", m).sadd("s", m).zadd("z", {"m": m}).incr("c")
                        p.execute()
                        state["n"] = state["acked"] = m

                    sig = signal.SIGTERM if rnd % 2 else signal.SIGKILL
                    stop_by_progress(server, step, rng, sig=sig, min_acks=5, max_acks=60, min_runtime=runtime)
                    server = Server(data_dir=data_dir, env=env)
            finally:
                server.cleanup()

    def test_mirroring_loses_no_acknowledged_write_across_sigkill(self):
        rounds = int(os.environ.get("TAVMEM_SIGKILL_ROUNDS", "20"))
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}
        server = Server(env=env)
        data_dir = server.data_dir
        acked = {}
        rng = random.Random(7)
        try:
            for rnd in range(rounds):
                r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
                for key, value in acked.items():
                    kind, expected = value
                    if kind == "s":
                        self.assertEqual(r.get(key), expected, key)
                    elif kind == "l":
                        self.assertEqual(r.lrange(key, 0, -1), expected, key)
                    elif kind == "h":
                        self.assertEqual(r.hgetall(key), expected, key)
                kill_after = rng.randint(1, 12)
                for i in range(kill_after):
                    key = "r%d_%d" % (rnd, i)
                    op = i % 3
                    if op == 0:
                        r.set(key, "v%d" % i)
                        acked[key] = ("s", b"v%d" % i)
                    elif op == 1:
                        r.rpush(key, "a", "b")
                        r.lpop(key)  # pops are mirrored too
                        acked[key] = ("l", [b"b"])
                    else:
                        r.hset(key, mapping={"_x": "1", "f": "2"})
                        acked[key] = ("h", {b"_x": b"1", b"f": b"2"})
                server.stop(signal.SIGKILL)
                server = Server(data_dir=data_dir, env=env)
            self.assertIn("(SQL mirroring)", server.log())
        finally:
            server.cleanup()

    # The largest value, key name included, that mirroring mode stores (a key is stored as one
    # document, whose bytes that are not UTF-8 go in base64).
    MIRROR_LIMIT = 12 * 1024 * 1024 - 64 * 1024

    def test_mirroring_refuses_a_value_it_cannot_store_and_keeps_the_old_one(self):
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}
        server = Server(env=env)
        data_dir = server.data_dir
        limit = self.MIRROR_LIMIT
        big = b"t" * (limit - 4 * 1024 * 1024)  # a text value well inside the limit
        over = b"x" * (limit + 1)
        try:
            r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=60)
            r.set("s", "old")
            r.set("big", big)
            r.rpush("l", "a")
            r.hset("h", "f", "v")
            # (command, keys whose values must stay as they were); each grows a key past what one
            # stored document holds, and is refused before it changes anything.
            cases = [
                (("SETBIT", "s", 4294967295, 0), ["s"]),
                (("SETBIT", "new", 4294967295, 1), ["new"]),
                (("SETBIT", "s", (limit - 1) * 8, 1), ["s"]),  # one byte past, key name counted
                (("SETRANGE", "s", 13 * 1024 * 1024, "x"), ["s"]),
                (("SETRANGE", "new", limit, "x"), ["new"]),
                (("APPEND", "big", b"y" * (4 * 1024 * 1024)), ["big"]),
                (("APPEND", "new", over), ["new"]),
                (("SET", "s", b"z" * (17 * 1024 * 1024)), ["s"]),
                (("SET", "s", over, "GET"), ["s"]),
                (("GETSET", "s", over), ["s"]),
                (("SETEX", "s", 100, over), ["s"]),
                (("MSET", "s", "new1", "new", over), ["s", "new"]),
                (("RPUSH", "l", over), ["l"]),
                (("HSET", "h", "f", over), ["h"]),
                (("SADD", "new", over), ["new"]),
            ]
            for cmd, keys in cases:
                with self.subTest(cmd=cmd[:2]):
                    with self.assertRaisesRegex(redis.ResponseError, "exceeds maximum size durable mode can store"):
                        r.execute_command(*cmd)
                    self.assertTrue(r.ping())  # the connection stays usable
                    for k in keys:
                        self.assertEqual(r.exists(k), k != "new", k)
            self.assertEqual(r.get("s"), b"old")
            self.assertEqual(r.get("big"), big)
            # Up to the limit exactly, with bytes that are not UTF-8 (the largest stored form).
            r.set("edge", b"\xff")
            self.assertEqual(r.setrange("edge", limit - len("edge") - 1, b"\xfe"), limit - len("edge"))
            server.stop(signal.SIGTERM)
            server = Server(data_dir=data_dir, env=env)
            r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=60)
            self.assertEqual(r.get("s"), b"old")
            self.assertEqual(r.get("big"), big)
            self.assertEqual(r.lrange("l", 0, -1), [b"a"])
            self.assertEqual(r.hgetall("h"), {b"f": b"v"})
            self.assertEqual(r.exists("new", "new1"), 0)
            self.assertEqual(r.strlen("edge"), limit - len("edge"))
            self.assertEqual(r.getrange("edge", 0, 0) + r.getrange("edge", -1, -1), b"\xff\xfe")
        finally:
            server.cleanup()

    def test_mirroring_refuses_growth_of_any_kind_past_the_limit(self):
        # Keys of every kind near the limit, grown by small writes or made from other keys: each
        # write that would take a key past what one stored document holds is refused before it
        # changes anything, on a connection that goes on; after a stop or a kill the keys hold
        # exactly what was acknowledged.
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}
        server = Server(env=env)
        data_dir = server.data_dir
        limit = self.MIRROR_LIMIT
        mib = 1024 * 1024

        def blob(tag, i, n=mib):
            return (b"%s%d:" % (tag, i)).ljust(n, b"m")

        def state(r):
            # Each key's value as a digest, so that a difference reads as which key differs.
            values = {
                "l": r.lrange("l", 0, -1), "h": sorted(r.hgetall("h").items()), "st": sorted(r.smembers("st")),
                "z": r.zrange("z", 0, -1, withscores=True), "src": r.lrange("src", 0, -1),
                "st2": sorted(r.smembers("st2")), "z2": r.zrange("z2", 0, -1, withscores=True),
                "e": r.get("e"), "bin": sorted(r.smembers("bin")), "l3": r.lrange("l3", 0, -1),
                "wait": r.lrange("wait", 0, -1),
            }
            out = {k: hashlib.sha256(repr(v).encode()).hexdigest()[:16] for k, v in values.items()}
            out["absent"] = r.exists("dst", "dz", "ee", "eeee", "fresh")
            return out

        try:
            r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=120)
            # A list grown 1 MiB at a time: the twelfth push is the first that cannot be stored.
            for i in range(11):
                r.rpush("l", blob(b"l", i))
            for i in range(11):
                r.hset("h", "f%d" % i, blob(b"h", i))
                r.sadd("st", blob(b"s", i))
                r.zadd("z", {blob(b"z", i): i})
            r.rpush("src", b"x" * (mib + mib // 2))
            r.sadd("st2", blob(b"t", 0), blob(b"t", 1))
            r.zadd("z2", {blob(b"y", 0): 0, blob(b"y", 1): 1})
            r.set("e", b"e" * (limit - 1))  # exactly at the limit with its one-byte name
            # Members that are not UTF-8 are stored in base64, a third larger: 10 MiB of them is
            # past the limit, though their bytes are not.
            r.sadd("bin", *[b"\xff" + bytes([i]) * (mib - 1) for i in range(8)])
            # Short members take far more as sorted-set members than as set members: a set of
            # under 4 MiB that ZUNIONSTORE would make a sorted set past what a document holds.
            for i in range(0, 340000, 10000):
                r.sadd("many", *[b"%07d" % j for j in range(i, i + 10000)])
            # (command, expected error) each refused with nothing changed.
            big = blob(b"n", 99)
            cases = [
                ("RPUSH", "l", big),
                ("LPUSH", "l", b"a", big),
                ("LSET", "l", 0, blob(b"n", 1, 2 * mib)),
                ("HSET", "h", "f11", big),
                ("HSET", "h", "f0", blob(b"n", 2, 2 * mib)),  # a field's value growing
                ("HMSET", "h", "g1", b"a" * (mib // 2), "g2", b"b" * (mib // 2)),
                ("HSETNX", "h", "f12", big),
                ("SADD", "st", big),
                ("SADD", "bin", b"\xfe" * (2 * mib)),
                ("ZADD", "z", 1, big),
                ("ZINCRBY", "z", 1, big),
                ("GEOADD", "z", 1, 1, big),
                ("LMOVE", "src", "l", "RIGHT", "LEFT"),
                ("RPOPLPUSH", "src", "l"),
                ("BLMOVE", "src", "l", "LEFT", "RIGHT", 0),
                ("BRPOPLPUSH", "src", "l", 0),
                ("RENAME", "e", "eeee"),
                ("COPY", "e", "ee"),
                ("SUNIONSTORE", "dst", "st", "st2"),
                ("SUNIONSTORE", "st", "st", "st2"),
                ("ZUNIONSTORE", "dz", 2, "z", "z2"),
                ("ZUNIONSTORE", "z", 2, "z", "z2"),
                ("ZUNIONSTORE", "dz", 1, "many"),
                ("ZINTERSTORE", "dz", 2, "many", "many"),
            ]
            before = state(r)
            for cmd in cases:
                with self.subTest(cmd=cmd[:2]):
                    with self.assertRaisesRegex(redis.ResponseError, "exceeds maximum size durable mode can store"):
                        r.execute_command(*cmd)
                    self.assertTrue(r.ping())  # the connection stays usable
            self.assertEqual(state(r), before)
            # In a transaction the one command is refused and the others run; in a script the
            # refused call is the script's error.
            p = r.pipeline()
            p.set("fresh", "1")
            p.rpush("l", big)
            p.delete("fresh")
            res = p.execute(raise_on_error=False)
            self.assertIsInstance(res[1], redis.ResponseError)
            self.assertEqual(res[2], 1)
            with self.assertRaisesRegex(redis.ResponseError, "exceeds maximum size durable mode can store"):
                r.eval("return redis.call('RPUSH', KEYS[1], ARGV[1])", 1, "l", big)
            self.assertEqual(state(r), before)
            # A move blocked on an empty source is served by a push it cannot store: it is answered
            # the error, and the pushed element stays where it was pushed.
            answers = []
            def blocked_move():
                waiter = redis.Redis(port=r.connection_pool.connection_kwargs["port"], socket_timeout=120)
                try:
                    answers.append(waiter.blmove("wait", "l", 0, "LEFT", "RIGHT"))
                except redis.ResponseError as e:
                    answers.append(e)
            mover = threading.Thread(target=blocked_move)
            mover.start()
            wait_for(lambda: r.info("clients")["blocked_clients"] == 1, what="the move to block")
            self.assertEqual(r.rpush("wait", big), 1)
            mover.join(120)
            self.assertEqual(len(answers), 1)
            self.assertRegex(str(answers[0]), "exceeds maximum size durable mode can store")
            self.assertEqual(r.lrange("wait", 0, -1), [big])
            before["wait"] = state(r)["wait"]
            self.assertEqual(state(r), before)
            # Writes that fit still go through near the limit: a same-size replacement, a move
            # into a key with room, shrinking, and a write that fits exactly.
            self.assertEqual(r.hset("h", "f0", blob(b"H", 0)), 0)
            self.assertEqual(r.lmove("src", "l3", "LEFT", "RIGHT"), b"x" * (mib + mib // 2))
            self.assertEqual(r.rpush("src", b"x" * (mib + mib // 2)), 1)
            self.assertEqual(r.srem("st", blob(b"s", 10)), 1)
            self.assertEqual(r.sadd("st", blob(b"s", 10)), 1)
            self.assertTrue(r.rename("e", "f"))
            self.assertTrue(r.rename("f", "e"))
            acked = state(r)
            acked_h0 = r.hget("h", "f0")
            self.assertEqual(acked_h0, blob(b"H", 0))
            for sig in (signal.SIGTERM, signal.SIGKILL):
                server.stop(sig)
                server = Server(data_dir=data_dir, env=env)
                r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=120)
                with self.subTest(sig=sig):
                    self.assertEqual(state(r), acked)
                    # Still refused after the load rebuilt the keys' stored sizes.
                    with self.assertRaisesRegex(redis.ResponseError, "exceeds maximum size durable mode can store"):
                        r.rpush("l", big)
        finally:
            server.cleanup()

    def test_snapshot_mode_takes_strings_past_the_mirroring_limit(self):
        server = Server(env={"TAVRI_TAVMEM_PORT": "auto"})
        try:
            r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=60)
            n = self.MIRROR_LIMIT + 1024 * 1024
            self.assertEqual(r.setrange("s", n - 1, "x"), n)
            self.assertEqual(r.append("s", "y"), n + 1)
            self.assertEqual(r.setbit("b", n * 8, 1), 0)
            self.assertEqual(r.set("v", b"z" * (17 * 1024 * 1024)), True)
            self.assertEqual(r.strlen("v"), 17 * 1024 * 1024)
            with self.assertRaisesRegex(redis.ResponseError, "proto-max-bulk-len"):
                r.setrange("s", 512 * 1024 * 1024, "x")
        finally:
            server.cleanup()

    def test_mirroring_keeps_every_kind_of_deadline_across_stop_and_kill(self):
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}
        server = Server(env=env)
        data_dir = server.data_dir
        try:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
                r.flushall()
                r.set("s", "v", ex=1000)
                r.hset("h", "f", "v")
                r.rpush("l", "a")
                r.sadd("st", "a")
                r.zadd("z", {"a": 1})
                for k in ("h", "l", "st", "z"):
                    r.expire(k, 1000)
                r.hset("h", "g", "w")  # a change after the deadline keeps it
                r.rpush("l", "b")
                # Deadlines that pass while the server is down: those keys do not come back.
                r.hset("gone_h", "f", "v")
                r.rpush("gone_l", "a")
                for k in ("gone_h", "gone_l"):
                    r.pexpire(k, 400)
                r.hset("gone_h", "g", "w")
                r.rpush("gone_l", "b")
                start = time.monotonic()
                server.stop(sig)
                while time.monotonic() - start < 0.6:
                    time.sleep(0.05)
                server = Server(data_dir=data_dir, env=env)
                r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
                for k in ("s", "h", "l", "st", "z"):
                    # Kept in whole seconds, rounded up.
                    self.assertTrue(990 <= r.ttl(k) <= 1001, (sig, k, r.ttl(k)))
                self.assertEqual(r.hgetall("h"), {b"f": b"v", b"g": b"w"})
                self.assertEqual(r.lrange("l", 0, -1), [b"a", b"b"])
                self.assertEqual(r.exists("gone_h", "gone_l"), 0, sig)
        finally:
            server.cleanup()

    def test_mirroring_concurrent_writers_of_shared_keys_across_sigkill(self):
        # Writers share keys (one counter, one list that others pop from), so their changes share
        # log flushes; a SIGKILL after a random number of answers must lose none that was answered.
        rounds = int(os.environ.get("TAVMEM_SIGKILL_ROUNDS_SHARED", "3"))
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}
        server = Server(env=env)
        data_dir = server.data_dir
        rng = random.Random(11)
        pushers = 4
        pushed = [0] * pushers  # answered pushes per writer, over all rounds
        popped = []  # answered pops
        incrs = [0]
        try:
            for rnd in range(rounds):
                port = ready_port(server, "tavmem")
                stop = threading.Event()
                answers = [0]
                lock = threading.Lock()
                kill_after = rng.randint(150, 400)

                def answered():
                    with lock:
                        answers[0] += 1
                        if answers[0] >= kill_after:
                            stop.set()

                def pusher(w):
                    r = redis.Redis(port=port, socket_timeout=30)
                    try:
                        while not stop.is_set():
                            n = pushed[w]
                            if w % 2:
                                r.rpush("q", "w%d:%d" % (w, n))
                            else:
                                r.lpush("q", "w%d:%d" % (w, n))
                            pushed[w] = n + 1
                            r.incr("c")
                            with lock:
                                incrs[0] += 1
                            answered()
                    except redis.ConnectionError:
                        pass

                def popper():
                    r = redis.Redis(port=port, socket_timeout=30)
                    try:
                        while not stop.is_set():
                            v = r.rpop("q") if rng.random() < 0.5 else r.lpop("q")
                            if v is not None:
                                with lock:
                                    popped.append(v)
                            answered()
                    except redis.ConnectionError:
                        pass

                threads = [threading.Thread(target=pusher, args=(w,)) for w in range(pushers)]
                threads.append(threading.Thread(target=popper))
                for t in threads:
                    t.start()
                stop.wait(60)
                server.stop(signal.SIGKILL)
                stop.set()
                for t in threads:
                    t.join(30)
                server = Server(data_dir=data_dir, env=env)
                r = redis.Redis(port=ready_port(server, "tavmem"), socket_timeout=30)
                # Each writer had at most one INCR and one push in flight when the server died.
                c = int(r.get("c") or 0)
                self.assertGreaterEqual(c, incrs[0], "an answered INCR was lost")
                self.assertLessEqual(c, incrs[0] + pushers)
                q = r.lrange("q", 0, -1)
                left = set(q)
                self.assertEqual(len(left), len(q), "an element came back twice")
                self.assertFalse(left & set(popped), "an answered pop came back")
                missing = 0
                for w in range(pushers):
                    tag = b"w%d:" % w
                    mine = [int(v[len(tag):]) for v in q if v.startswith(tag)]
                    # LPUSH writers' elements run newest first from the head, RPUSH ones oldest first.
                    self.assertEqual(mine, sorted(mine, reverse=(w % 2 == 0)), "pushes replayed out of order")
                    have = set(mine) | {int(v[len(tag):]) for v in popped if v.startswith(tag)}
                    missing += sum(1 for n in range(pushed[w]) if n not in have)
                    # Numbering goes on after what the server holds (a push in flight may have landed).
                    pushed[w] = max([pushed[w]] + [n + 1 for n in have])
                # Only a pop in flight at a kill may have taken an element nobody was answered.
                self.assertLessEqual(missing, rnd + 1, "answered pushes were lost")
                incrs[0] = c
            self.assertGreater(sum(pushed), 0)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
