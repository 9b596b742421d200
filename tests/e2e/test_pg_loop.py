"""Many PostgreSQL connections served by a few loop workers: sessions blocked on a row lock, more
of them than the server has workers, neither starve another connection's SELECT nor keep the
lock holder's COMMIT from running; a pipelined batch whose bytes arrive in pieces is answered as
a whole; many sessions at once, each sending bursts in pieces (some longer than a read takes),
get every answer in order."""

import os
import random
import socket
import struct
import threading
import time
import unittest

from harness import Server, pg_admin_connect, pg_scalar as scalar, ready_port, skip_without_binary

try:
    import psycopg2
except ImportError:  # pragma: no cover - the test script installs it
    psycopg2 = None

server = None
port = None
# Every wait below ends far sooner on a working server, whatever the machine.
PROMPT = 60.0


def setUpModule():
    global server, port
    if psycopg2 is None or not (os.environ.get("TAVRI_SERVER_BIN") and os.path.exists(os.environ["TAVRI_SERVER_BIN"])):
        return
    server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
    port = ready_port(server, "pg")
    conn = connect()
    cur = conn.cursor()
    cur.execute("CREATE TABLE counter (k INT PRIMARY KEY, v INT)")
    cur.execute("INSERT INTO counter VALUES (1, 0), (2, 0)")
    conn.close()


def tearDownModule():
    if server:
        server.cleanup()


def connect(autocommit=True):
    return pg_admin_connect(port, autocommit)


def message(kind, body=b""):
    return kind + struct.pack("!i", len(body) + 4) + body


def raw_session():
    """A socket past its first ReadyForQuery, as the loop workers take it (no password: auth off)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=PROMPT)
    params = b"user\0admin\0database\0tavri\0\0"
    s.sendall(struct.pack("!ii", len(params) + 8, 196608) + params)
    read_until_ready(s)
    return s


def read_message(s):
    head = b""
    while len(head) < 5:
        chunk = s.recv(5 - len(head))
        if not chunk:
            raise EOFError("server closed the connection")
        head += chunk
    n = struct.unpack("!i", head[1:5])[0] - 4
    body = b""
    while len(body) < n:
        chunk = s.recv(n - len(body))
        if not chunk:
            raise EOFError("server closed the connection")
        body += chunk
    return head[:1], body


def read_until_ready(s):
    kinds = []
    while True:
        kind, body = read_message(s)
        kinds.append((kind, body))
        if kind == b"Z":
            return kinds


def cstr(text):
    return text.encode() + b"\0"


@skip_without_binary
@unittest.skipIf(psycopg2 is None, "python3-psycopg2 is not installed")
class LoopWorkersTest(unittest.TestCase):
    def test_lock_waiters_beyond_the_workers_neither_starve_nor_deadlock(self):
        # More waiters than the server can have base workers (one per CPU, at most 16).
        waiters = max(20, (os.cpu_count() or 1) + 4)
        holder = connect(autocommit=False)
        holder.cursor().execute("UPDATE counter SET v = v + 1 WHERE k = 1")
        conns = [connect() for _ in range(waiters)]
        errors = []
        started = threading.Barrier(waiters + 1)

        def wait_for_lock(conn):
            try:
                cur = conn.cursor()
                cur.execute("SET lock_timeout = '120s'")
                started.wait(PROMPT)
                cur.execute("UPDATE counter SET v = v + 1 WHERE k = 1")
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=wait_for_lock, args=(c,), daemon=True) for c in conns]
        for t in threads:
            t.start()
        started.wait(PROMPT)
        # The waiters hold every worker the server started; a third connection is served all the
        # same, while they still wait.
        other = connect()
        began = time.monotonic()
        self.assertEqual(scalar(other, "SELECT v FROM counter WHERE k = 2"), 0)
        self.assertLess(time.monotonic() - began, PROMPT)
        self.assertTrue(any(t.is_alive() for t in threads), "the waiters were still waiting")
        # The holder's COMMIT runs although every base worker is taken, and frees them all.
        holder.commit()
        for t in threads:
            t.join(PROMPT)
        self.assertFalse(any(t.is_alive() for t in threads), "a waiter never got the lock")
        self.assertEqual(errors, [])
        self.assertEqual(scalar(other, "SELECT v FROM counter WHERE k = 1"), waiters + 1)
        for c in conns + [holder, other]:
            c.close()

    def test_a_pipelined_batch_in_pieces_is_answered_as_a_whole(self):
        s = raw_session()
        batch = b""
        for n in (1, 2, 3):
            batch += message(b"P", cstr("") + cstr("SELECT $1::int + %d" % n) + struct.pack("!h", 0))
            batch += message(b"B", cstr("") + cstr("") + struct.pack("!hh", 0, 1) + struct.pack("!i", 1) + b"9"
                             + struct.pack("!h", 0))
            batch += message(b"E", cstr("") + struct.pack("!i", 0))
        batch += message(b"S")
        batch += message(b"Q", cstr("SELECT 7"))
        # Cuts inside a header, inside a body and between messages; each piece goes out alone.
        cuts = [0, 3, 9, len(batch) // 2, len(batch) // 2 + 1, len(batch) - 6, len(batch)]
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for a, b in zip(cuts, cuts[1:]):
            s.sendall(batch[a:b])
        first = read_until_ready(s)
        self.assertEqual([k for k, _ in first], [b"1", b"2", b"D", b"C"] * 3 + [b"Z"])
        self.assertEqual([body[6:] for k, body in first if k == b"D"], [b"10", b"11", b"12"])
        second = read_until_ready(s)
        self.assertEqual([k for k, _ in second], [b"T", b"D", b"C", b"Z"])
        s.close()

    def test_bursts_in_pieces_from_many_sessions_are_all_answered_in_order(self):
        # More sessions than the server has places, so every place's set holds several; each burst
        # is pipelined and sent in random pieces while the other sessions send theirs, and some
        # are longer than one read of the server's buffer takes. A lost wake-up leaves a session
        # waiting: its thread is still alive at the end.
        sessions = max(24, 2 * (os.cpu_count() or 1))
        errors = []

        def talk(seed):
            rng = random.Random(seed)
            try:
                s = raw_session()
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for round_ in range(30):
                    values = [rng.randrange(1_000_000) for _ in range(rng.randint(1, 30))]
                    pad = "x" * rng.choice((0, 0, 400))
                    burst = b"".join(message(b"Q", cstr("SELECT %d -- %s" % (v, pad))) for v in values)
                    at = 0
                    while at < len(burst):
                        step = rng.randint(1, max(1, len(burst) // 3))
                        s.sendall(burst[at:at + step])
                        at += step
                    got = []
                    for _ in values:
                        got += [body[6:].decode() for k, body in read_until_ready(s) if k == b"D"]
                    if got != [str(v) for v in values]:
                        errors.append("session %d, round %d: %r for %r" % (seed, round_, got, values))
                        break
                s.close()
            except Exception as e:  # reported below
                errors.append("session %d: %r" % (seed, e))

        threads = [threading.Thread(target=talk, args=(i,), daemon=True) for i in range(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(PROMPT)
        self.assertFalse(any(t.is_alive() for t in threads), "a session was never answered")
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
