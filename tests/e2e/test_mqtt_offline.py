"""A kept session that is away while many messages come for it, with the persistence on: every
message its publisher saw acknowledged reaches it, in order, when it comes back, part of them
before a kill of the broker and the rest after the restart. The publisher keeps a window of QoS 1
messages in flight, so the broker takes them in batches."""

import os
import random
import shutil
import signal
import struct
import threading
import unittest
from collections import Counter

from harness import Server, at_once, crash_rounds, ready_port, skip_without_binary, stop_clients_by_progress, wait_for
from mqtt_raw import Raw, mstr, pkt
from tavri_client import Client

ENV = {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
COUNT = 10000  # well past the 4,096 a session's queue holds in memory
PAYLOAD = 1024


def payload(i):
    return (b"%06d" % i).ljust(PAYLOAD, b"x")


def publish_all(port, count, window=256, topics=("off/t",)):
    """QoS 1 from one raw client with `window` messages in flight, message i to topics[i % len];
    returns when every one is acknowledged."""
    pub = Raw(port, timeout=60)
    try:
        assert pub.connect("off-pub") == b"\x20\x02\x00\x00"
        sent = acked = 0
        while acked < count:
            batch = b""
            while sent < count and sent - acked < window:
                pid = sent % 65535 + 1
                batch += pkt(0x32, mstr(topics[sent % len(topics)]) + struct.pack(">H", pid) + payload(sent))
                sent += 1
            if batch:
                pub.send(batch)
            first, _ = pub.read_packet()
            acked += first == 0x40
            while len(pub.buf) >= 4 and pub.buf[0] == 0x40:  # the acknowledgements already here
                pub.read_packet()
                acked += 1
    finally:
        pub.close()


def subscribe_and_leave(port, client="away", topic="off/t"):
    sub = Raw(port)
    assert sub.connect(client, clean=False) == b"\x20\x02\x00\x00"
    sub.send(pkt(0x82, struct.pack(">H", 1) + mstr(topic) + b"\x01"))
    assert sub.read_packet() == (0x90, b"\x00\x01\x01")
    sub.send(b"\xe0\x00")
    sub.close()


def take(port, n, client="away"):
    """Comes back on the kept session, takes `n` messages answering each with PUBACK, leaves with
    DISCONNECT; returns their numbers in the order they came (the topics are 5 bytes long)."""
    sub = Raw(port, timeout=60)
    got = []
    try:
        assert sub.connect(client, clean=False) == b"\x20\x02\x01\x00"  # session present
        while len(got) < n:
            first, body = sub.read_packet()
            if first & 0xF0 != 0x30:
                continue
            pid = body[7:9]  # after the topic
            got.append(int(body[9:15]))
            assert body[9:] == payload(got[-1]), "payload %d changed" % got[-1]
            sub.send(pkt(0x40, pid))
        sub.send(b"\xe0\x00")
        # Read on to the broker's close: a socket closed with deliveries unread is reset, and the
        # reset can discard acknowledgements still on their way.
        while sub.s.recv(65536):
            pass
    finally:
        sub.close()
    return got


def stored(server):
    with Client(server.host, server.port) as c:
        return c.ok({"cmd": "count", "collection": "_mqtt", "query": {"_kind": "msg"}})["count"]


@skip_without_binary
class MqttAwaySession(unittest.TestCase):
    def test_every_message_arrives_in_order_across_a_reconnect_and_a_kill(self):
        server = Server(env=ENV)
        try:
            port = ready_port(server, "mqtt")
            subscribe_and_leave(port)
            publish_all(port, COUNT)
            self.assertEqual(stored(server), COUNT)

            # Part of them now: the first ones, in order.
            part = 3000
            self.assertEqual(take(port, part), list(range(part)))
            wait_for(lambda: stored(server) == COUNT - part, what="the acknowledged records removed")

            # The rest after a kill: the oldest are queued again at start-up, the others read back
            # from the store as the queue empties, all in their order.
            server.stop(signal.SIGKILL)
            server = Server(data_dir=server.data_dir, env=ENV)
            port = ready_port(server, "mqtt")
            self.assertIn("recovered 1 sessions, %d pending messages" % (COUNT - part), server.log())
            self.assertEqual(take(port, COUNT - part), list(range(part, COUNT)))
            wait_for(lambda: stored(server) == 0, what="every record removed")
        finally:
            server.cleanup()


@skip_without_binary
class MqttTwoAwaySessions(unittest.TestCase):
    """Two kept sessions away at once, their messages interleaved in the store and each past what
    its queue holds in memory: each takes back exactly its own, in order, and the records of both
    are removed once acknowledged."""

    def test_each_session_reads_back_only_its_own_messages(self):
        server = Server(env=ENV)
        try:
            port = ready_port(server, "mqtt")
            subscribe_and_leave(port, "away-a", "off/a")
            subscribe_and_leave(port, "away-b", "off/b")
            count = 2 * 6000
            # A window past what a connection lets wait for its flush (1,024 publications): the
            # publisher's connection is held for the oldest flush, and nothing is lost or reordered.
            publish_all(port, count, window=3000, topics=("off/a", "off/b"))
            self.assertEqual(stored(server), count)
            self.assertEqual(take(port, count // 2, "away-b"), list(range(1, count, 2)))
            wait_for(lambda: stored(server) == count // 2, what="the records of away-b removed")
            self.assertEqual(take(port, count // 2, "away-a"), list(range(0, count, 2)))
            wait_for(lambda: stored(server) == 0, what="every record removed")
        finally:
            server.cleanup()


@skip_without_binary
class MqttSessionsReconnectingAtOnce(unittest.TestCase):
    """Eight kept sessions reconnect at once after every start and drain what the store kept for
    them, while eight publishers send windows of QoS 1 messages to their topics; half the sessions
    stay to take them live and half leave, so that the next start finds a backlog past what a
    session's queue holds in memory, until SIGKILL (one round in four SIGTERM, another with the
    lazy log flush). Every PUBACKed message reaches its session, none that was never sent does,
    and within one run none comes twice unless marked as a second delivery."""

    SESSIONS = 8

    def test_acknowledged_messages_reach_sessions_reconnecting_at_once_across_kills(self):
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "11"))
        rng = random.Random(seed)
        n = self.SESSIONS
        sent, acked = set(), [set() for _ in range(n)]  # every payload sent; the PUBACKed ones per session
        received = [set() for _ in range(n)]  # over every run
        lock = threading.Lock()
        server = Server(env=ENV)
        data = server.data_dir
        try:
            port = ready_port(server, "mqtt")
            for k in range(n):
                subscribe_and_leave(port, "multi-%d" % k, "multi/%d" % k)
            server.stop()

            def take_packet(conn, k, run):
                """Reads one packet of session k; a PUBLISH is answered, recorded and returned."""
                first, body = conn.read_packet()
                if first >> 4 != 3:
                    return None
                pid, got = body[9:11], body[11:]  # after the 7-byte topic "multi/k"
                conn.send(pkt(0x40, pid))
                with lock:
                    self.assertIn(got, sent, "session %d got a message never sent" % k)
                    run[k].append((got, bool(first & 0x08)))
                    received[k].add(got)
                return got

            def drain(k, marker, run):
                """Comes back on session k and takes everything up to `marker`, which its own
                publisher sends once the session is back, so after all the store kept: by then
                every message PUBACKed for it in earlier runs has come."""
                with lock:
                    expected = set(acked[k])
                conn = Raw(port, timeout=60)
                self.assertEqual(conn.connect("multi-%d" % k, clean=False, keep_alive=0), b"\x20\x02\x01\x00",
                                 "session %d is not present" % k)
                pub = Raw(port, timeout=60)
                self.assertEqual(pub.connect("multi-pub-%d" % k, keep_alive=0)[:2], b"\x20\x02")
                with lock:
                    sent.add(marker)
                pub.send(pkt(0x32, mstr("multi/%d" % k) + b"\x00\x01" + marker))
                self.assertEqual(pub.read_exact(4), b"\x40\x02\x00\x01")
                while take_packet(conn, k, run) != marker:
                    pass
                with lock:
                    missing = expected - received[k]
                self.assertEqual(missing, set(), "session %d lost PUBACKed messages" % k)
                return conn, pub

            def leave(conn):
                conn.send(b"\xe0\x00")
                # Read on to the broker's close, so that no PUBACK sent is lost with a reset.
                while conn.s.recv(65536):
                    pass
                conn.close()

            def check_run(run, what):
                for k in range(n):
                    fresh = Counter(p for p, dup in run[k] if not dup)
                    self.assertEqual([p for p, c in fresh.items() if c > 1], [],
                                     "%s: session %d got messages twice" % (what, k))

            rounds = crash_rounds(4)
            for rnd in range(rounds):
                sig = signal.SIGTERM if rnd % 4 == 2 else signal.SIGKILL
                # One round in four acknowledges before the device flush: a kill must lose nothing then either.
                server = Server(data_dir=data, env=dict(ENV, TAVRI_LAZY_SYNC="1") if rnd % 4 == 3 else ENV)
                port = ready_port(server, "mqtt")
                run = [[] for _ in range(n)]
                readers, live_errors = [], []

                def work(k, ack, rnd=rnd, run=run, readers=readers, live_errors=live_errors):
                    own = random.Random(seed * 100 + rnd * n + k)
                    conn, pub = drain(k, b"m%d-%d" % (rnd, k), run)
                    if (k + rnd) % 2:
                        leave(conn)
                    else:
                        def live():
                            try:
                                while True:
                                    take_packet(conn, k, run)
                            except (OSError, EOFError):
                                pass
                            except AssertionError as e:
                                live_errors.append(e)

                        t = threading.Thread(target=live, name="session-%d" % k, daemon=True)
                        t.start()
                        readers.append((conn, t))
                    # Windows by turns to a session that is away (so that the next start finds more
                    # than a session's queue holds in memory) and to one that takes them live.
                    targets = [[j for j in range(n) if (j + rnd) % 2 == side][k % (n // 2)] for side in (1, 0)]
                    serial = windows = 0
                    try:
                        while True:
                            windows += 1
                            target = targets[windows % 2]
                            window = []
                            for _ in range(own.randint(256, 1024) if target == targets[0] else own.randint(1, 32)):
                                serial += 1
                                window.append((serial % 65535 + 1, b"%d:%d:%d" % (rnd, k, serial)))
                            with lock:
                                sent.update(p for _, p in window)
                            pub.send(b"".join(pkt(0x32, mstr("multi/%d" % target) + struct.pack(">H", pid) + p)
                                              for pid, p in window))
                            for pid, p in window:
                                self.assertEqual(pub.read_exact(4), b"\x40\x02" + struct.pack(">H", pid))
                                with lock:
                                    acked[target].add(p)
                            ack()
                    finally:
                        pub.close()

                try:
                    stop_clients_by_progress(server, n, work, rng, sig=sig, min_acks=30, max_acks=90)
                finally:
                    for conn, t in readers:
                        conn.close()
                        t.join(60)
                server.stop()
                self.assertEqual(live_errors, [])
                check_run(run, "round %d" % rnd)

            server = Server(data_dir=data, env=ENV)
            port = ready_port(server, "mqtt")
            run = [[] for _ in range(n)]
            conns = []
            at_once(n, lambda k: conns.extend(drain(k, b"last-%d" % k, run)))
            for c in conns:
                c.close()
            check_run(run, "after the last restart")
            self.assertTrue(all(acked), "a session was sent nothing")
        finally:
            server.stop()
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)


def anon_mib(server):
    with open("/proc/%d/status" % server.proc.pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("RssAnon:")) / 1024


@skip_without_binary
class MqttAwayBacklogAtStartUp(unittest.TestCase):
    """A start-up after a kill with a large stored backlog reads back only a queue's worth of it.
    The server's own memory (anonymous pages: the heap, which the test build's allocator keeps
    once it had it, so what it holds when ready is its peak) stays below most of the backlog's
    size (the queue's first messages and the index of the rest are held), where holding the
    backlog, or every stored record at once while an index is rebuilt, passes it."""

    BACKLOG = 100000  # about 100 MiB of payloads

    def test_the_heap_when_ready_does_not_hold_the_backlog(self):
        # The allocator's quarantine of freed blocks would count every short-lived copy.
        env = dict(ENV, ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=1")
        empty = Server(env=env)
        try:
            ready_port(empty, "mqtt")
            baseline = anon_mib(empty)
        finally:
            empty.cleanup()
        # Filled with the lazy log flush, which only makes the filling faster: a kill keeps
        # what was written.
        server = Server(env=dict(env, TAVRI_LAZY_SYNC="1"))
        try:
            port = ready_port(server, "mqtt")
            subscribe_and_leave(port)
            publish_all(port, self.BACKLOG)
            server.stop(signal.SIGKILL)
            server = Server(data_dir=server.data_dir, env=env)
            ready_port(server, "mqtt")
            self.assertIn("recovered 1 sessions, %d pending messages" % self.BACKLOG, server.log())
            grew = anon_mib(server) - baseline
            backlog_mib = self.BACKLOG * PAYLOAD / (1 << 20)
            self.assertLess(grew, backlog_mib * 0.8,
                            "the heap grew by %.0f MiB over an empty start for a backlog of %.0f MiB"
                            % (grew, backlog_mib))
        finally:
            server.cleanup()


@skip_without_binary
class MqttAwaySessionInMemory(unittest.TestCase):
    """Without the persistence an away session is held in memory; past its bound (8 MiB) a QoS 1
    publisher is refused without an acknowledgement rather than the server growing without end,
    and every message that was acknowledged still reaches the session."""

    def test_past_its_bound_the_publisher_is_refused_and_nothing_acknowledged_is_lost(self):
        server = Server(env={"TAVRI_MQTT_PORT": "auto"})
        try:
            port = ready_port(server, "mqtt")
            subscribe_and_leave(port)
            pub = Raw(port, timeout=60)
            self.assertEqual(pub.connect("mem-pub"), b"\x20\x02\x00\x00")
            limit = 20000  # 20 MB: well past the bound
            sent = acked = 0
            refused = False
            while sent < limit and not refused:
                batch = b""
                while sent < limit and sent - acked < 64:
                    batch += pkt(0x32, mstr("off/t") + struct.pack(">H", sent % 65535 + 1) + payload(sent))
                    sent += 1
                try:
                    pub.send(batch)
                    while acked < sent:
                        first, _ = pub.read_packet()
                        acked += first == 0x40
                except (EOFError, ConnectionResetError, BrokenPipeError):
                    refused = True
            pub.close()
            self.assertTrue(refused, "every one of %d messages was taken for a session held in memory" % sent)
            self.assertLess(acked, 12000)
            wait_for(lambda: 'the session "away" is away and holds what a session kept in memory may' in server.log(),
                     what="the refusal's log line")
            # Every acknowledged message arrives, in order; so may a few whose acknowledgement was
            # lost with the connection, but nothing the publisher sent after the refused one.
            got = take(port, acked)
            self.assertEqual(got, list(range(acked)))
            # Drained, the session takes messages again.
            again = Raw(port)
            self.assertEqual(again.connect("mem-pub"), b"\x20\x02\x00\x00")
            again.send(pkt(0x32, mstr("off/t") + struct.pack(">H", 1) + payload(0)))
            self.assertEqual(again.read_packet(), (0x40, b"\x00\x01"))
            again.close()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
