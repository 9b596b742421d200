"""A database on a full disk, through the real server on a small tmpfs: after a kill or a stop
with the disk full the server starts again on the same full disk, serves every acknowledged
document (disk-first and memory collections alike) and every confirmed persistent AMQP message,
refuses the writes it has no room for with the device's error, and takes writes again once space
is freed, losing nothing it acknowledged. TavMem's durable mode never lets a client read a write
the disk did not take."""

import base64
import os
import shutil
import signal
import socket
import tempfile
import unittest

import pika
import redis

from harness import Server, ready_port, skip_without_binary
from tavri_client import Client
from tmpfs_disk import Tmpfs

NO_SPACE = "No space left on device"


def fill(c, coll, counter, pad):
    """Inserts documents until the server has refused five in a row; every refusal must carry the
    device's error. Returns (acknowledged i values, refused i values)."""
    acked, refused = set(), set()
    streak = 0
    while streak < 5:
        i = counter[0]
        counter[0] += 1
        r = c.call({"cmd": "insert", "collection": coll, "doc": {"i": i, "pad": pad}})
        if r["ok"]:
            acked.add(i)
            streak = 0
        else:
            assert NO_SPACE in r["error"], r
            refused.add(i)
            streak += 1
        assert len(acked) < 100000, "the disk never filled"
    return acked, refused


@skip_without_binary
class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavri_full_")
        self.servers, self.mounts = [], []

    def tearDown(self):
        for s in self.servers:
            s.stop(signal.SIGKILL)
        for m in self.mounts:
            m.unmount()
        shutil.rmtree(self.root, ignore_errors=True)

    def mount(self, name, size):
        m = Tmpfs(os.path.join(self.root, name, "data"), size)
        if not m.mounted:
            self.skipTest("a tmpfs cannot be mounted here: " + m.error)
        self.mounts.append(m)
        return m

    def start(self, data, env=None):
        s = Server(data_dir=data, env=dict({"TAVRI_SYNC_INTERVAL_MS": "20"}, **(env or {})))
        self.servers.append(s)
        return s

    def stop(self, s, sig):
        rc = s.stop(sig)
        self.servers.remove(s)
        if sig == signal.SIGTERM:
            self.assertEqual(rc, 0, "a stop on a full disk did not end cleanly:\n" + s.log()[-3000:])

    def found(self, s, coll):
        with Client(s.host, s.port, "json") as c:
            docs = c.ok({"cmd": "find", "collection": coll})
        values = [d["i"] for d in docs]
        self.assertEqual(len(values), len(set(values)), "a document held twice")
        return set(values)

    def test_restart_on_a_full_disk_serves_reads_and_writes_resume_when_space_frees(self):
        # Incompressible, so that the documents fill the disk at their size.
        pad = base64.b64encode(os.urandom(12000)).decode()
        for disk_first in (True, False):
            for sig in (signal.SIGKILL, signal.SIGTERM):
                with self.subTest(disk_first=disk_first, sig=sig.name):
                    disk = self.mount("%s-%s" % ("disk" if disk_first else "memory", sig.name), "4m")
                    counter = [0]
                    s = self.start(disk.path)
                    with Client(s.host, s.port, "json") as c:
                        c.ok({"cmd": "create_collection_with_options", "collection": "f",
                              "options": {"disk_first": disk_first}})
                        c.ok({"cmd": "create_index", "collection": "f", "field": "i"})
                        acked, refused = fill(c, "f", counter, pad)
                    self.stop(s, sig)

                    # The disk is still full: the server starts and serves what it acknowledged.
                    s = self.start(disk.path)
                    got = self.found(s, "f")
                    self.assertLessEqual(acked, got, "acknowledged documents lost")
                    self.assertLessEqual(got, acked | refused)
                    with Client(s.host, s.port, "json") as c:
                        some = max(acked)
                        self.assertEqual(c.ok({"cmd": "count", "collection": "f", "query": {"i": some}}),
                                         {"count": 1})
                        more, more_refused = fill(c, "f", counter, pad)
                        acked |= more
                        refused |= more_refused
                        # Space freed: writes are taken again at once.
                        disk.resize("64m")
                        later = set()
                        for _ in range(50):
                            i = counter[0]
                            counter[0] += 1
                            c.ok({"cmd": "insert", "collection": "f", "doc": {"i": i, "pad": pad}})
                            later.add(i)
                        acked |= later
                    self.assertLessEqual(acked, self.found(s, "f"))
                    self.stop(s, sig)

                    s = self.start(disk.path)
                    got = self.found(s, "f")
                    self.assertLessEqual(acked, got, "acknowledged documents lost")
                    self.assertLessEqual(got, acked | refused)
                    self.stop(s, signal.SIGTERM)

    def test_confirmed_persistent_messages_survive_a_kill_on_a_full_disk(self):
        disk = self.mount("amqp", "4m")
        env = {"TAVRI_AMQP_PORT": "auto"}
        body = base64.b64encode(os.urandom(6000))
        s = self.start(disk.path, env)
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", ready_port(s, "amqp")))
        ch = conn.channel()
        ch.confirm_delivery()
        ch.queue_declare("full", durable=True)
        confirmed = 0
        try:
            for n in range(100000):
                ch.basic_publish("", "full", b"%d:" % n + body, pika.BasicProperties(delivery_mode=2))
                confirmed += 1
            self.fail("the disk never filled")
        except pika.exceptions.AMQPError:
            pass  # refused (or the channel closed): the disk is full
        self.assertGreater(confirmed, 0)
        self.stop(s, signal.SIGKILL)

        s = self.start(disk.path, env)
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", ready_port(s, "amqp")))
        ch = conn.channel()
        got = set()
        while True:
            method, _, message = ch.basic_get("full", auto_ack=False)
            if method is None:
                break
            got.add(int(message.split(b":")[0]))
        conn.close()
        self.assertLessEqual(set(range(confirmed)), got, "confirmed messages lost")

    def assert_keyspace_shows(self, r, keys):
        def shown(what, read):
            try:
                return read()
            except redis.ResponseError as e:
                self.assertIn("could not be made durable", str(e), what)
                return None

        want = {k.encode() for k in keys}
        got = shown("KEYS", lambda: r.keys("*"))
        if got is not None:
            self.assertEqual(set(got), want, "KEYS")
        got = shown("SCAN", lambda: set(r.scan_iter(count=100)))
        if got is not None:
            self.assertEqual(got, want, "SCAN")
        got = shown("DBSIZE", r.dbsize)
        if got is not None:
            self.assertEqual(got, len(want), "DBSIZE")
        got = shown("INFO", lambda: r.info("keyspace").get("db0", {}).get("keys", 0))
        if got is not None:
            self.assertEqual(got, len(want), "INFO keyspace")
        for _ in range(20):
            got = shown("RANDOMKEY", r.randomkey)
            if got is not None:
                self.assertIn(got, want, "RANDOMKEY")

    def test_tavmem_durable_mode_never_serves_a_write_the_disk_did_not_take(self):
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}
        pad = lambda: base64.b64encode(os.urandom(9000))
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(sig=sig.name):
                disk = self.mount("tavmem-" + sig.name, "4m")
                s = self.start(disk.path, env)
                port = ready_port(s, "tavmem")
                client = lambda: redis.Redis(port=port, socket_timeout=30)
                w, reader = client(), client()
                # Keyspace notifications of a SET go out once it is durable, never when it failed.
                w.config_set("notify-keyspace-events", "KEA")
                events = client().pubsub()
                events.subscribe("__keyevent@0__:set")
                self.assertEqual(events.get_message(timeout=30)["type"], "subscribe")
                # Per key, the values it may hold: the acknowledged one, and those of writes whose
                # connection closed unanswered (they may or may not have been made durable). What
                # a reader is shown must stay, across a restart too.
                allowed, seen = {"old": [b"1"], "l": [[b"a"]]}, {}
                w.set("old", "1")
                w.rpush("l", "a")
                get = lambda r, key: r.lrange(key, 0, -1) if key == "l" else r.get(key)

                def read_all():
                    for key in allowed:
                        try:
                            got = get(reader, key)
                        except redis.ResponseError as e:
                            self.assertIn("could not be made durable", str(e))
                            self.assertNotIn(key, seen, "a value shown before is refused")
                            continue
                        if key in seen:
                            self.assertTrue(got == seen[key], "a value shown before changed: " + key)
                        self.assertIn(got, allowed[key], "a value never written: " + key)
                        seen[key] = got

                # Writes until the disk refuses one: its connection closes unanswered.
                for i in range(100000):
                    key, value = "k%d" % i, pad()
                    try:
                        w.set(key, value)
                    except redis.ConnectionError:
                        allowed[key] = [None, value]
                        w = client()
                        break
                    allowed[key] = [value]
                else:
                    self.fail("the disk never filled")
                # Writes of keys that hold acknowledged values, with the disk full.
                for key in ("old", "l"):
                    value = pad()
                    try:
                        if key == "l":
                            w.rpush(key, value)
                            allowed[key] = [allowed[key][0] + [value]]
                        else:
                            w.set(key, value)
                            allowed[key] = [value]
                    except redis.ConnectionError:
                        allowed[key].append(allowed[key][0] + [value] if key == "l" else value)
                        w = client()
                read_all()
                # Reads of the whole keyspace list and count the keys whose existence is durable,
                # never one whose first write failed (or they are refused).
                self.assert_keyspace_shows(reader, {k for k, v in allowed.items() if None not in v})
                # Space freed: writes are taken again, and every key reads as it will after the
                # restart.
                disk.resize("64m")
                w.set("after", "2")
                allowed["after"] = [b"2"]
                # A key acknowledged before the failure, untouched by it, takes writes as before.
                w.set("k0", "again")
                allowed["k0"] = [b"again"]
                seen.pop("k0", None)
                told = set()
                while "after" not in told:
                    m = events.get_message(timeout=30)
                    self.assertIsNotNone(m, "no notification of a durable SET")
                    told.add(m["data"].decode())
                failed = {k for k, v in allowed.items() if None in v}
                self.assertFalse(told & failed, "a SET that was not made durable was told of")
                events.close()
                read_all()
                self.assertEqual(len(seen), len(allowed), "a key still refused once space was freed")
                self.stop(s, sig)

                s = self.start(disk.path, env)
                reader = redis.Redis(port=ready_port(s, "tavmem"), socket_timeout=30)
                for key, value in seen.items():
                    self.assertTrue(get(reader, key) == value, "a value shown before the restart is gone: " + key)
                self.stop(s, signal.SIGTERM)

    def test_tavmem_flush_the_disk_did_not_take_never_shows_keys_a_restart_brings_back(self):
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1"}
        disk = self.mount("tavmem-flush", "4m")
        s = self.start(disk.path, env)
        port = ready_port(s, "tavmem")
        client = lambda: redis.Redis(port=port, socket_timeout=30)
        w, reader = client(), client()
        w.set("a", "1")
        w.rpush("l", "x")
        for i in range(100000):
            try:
                w.set("k%d" % i, base64.b64encode(os.urandom(9000)))
            except redis.ConnectionError:
                break
        else:
            self.fail("the disk never filled")
        # A write the disk refuses with a flush behind it in one batch: the flush's change fails
        # with it, while memory is already empty.
        big = base64.b64encode(os.urandom(30000))
        batch = b"*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$%d\r\n%s\r\n*1\r\n$8\r\nFLUSHALL\r\n" % (len(big), big)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            raw.sendall(batch)
            got = b""
            while got.count(b"\r\n") < 2:
                part = raw.recv(4096)
                if not part:
                    break
                got += part

        # Each read with what it shows of an empty keyspace.
        reads = [("GET a", lambda r: r.get("a"), None), ("LRANGE l", lambda r: r.lrange("l", 0, -1), []),
                 ("GET k0", lambda r: r.get("k0"), None), ("DBSIZE", lambda r: r.dbsize(), 0),
                 ("KEYS", lambda r: r.keys("*"), [])]
        # With the disk full, a key the device still holds is refused until its removal is durable.
        for what, read, empty in reads:
            try:
                self.assertEqual(read(reader), empty, what)
            except redis.ResponseError as e:
                self.assertIn("could not be made durable", str(e), what)
        disk.resize("64m")
        for what, read, empty in reads:
            self.assertEqual(read(reader), empty, what + " once space was freed")
        self.stop(s, signal.SIGKILL)

        s = self.start(disk.path, env)
        reader = redis.Redis(port=ready_port(s, "tavmem"), socket_timeout=30)
        for what, read, empty in reads:
            self.assertEqual(read(reader), empty, what + " after the restart: a key shown absent came back")
        self.stop(s, signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
