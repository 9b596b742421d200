"""Stopping a runaway query on the PostgreSQL port with psycopg2: SET statement_timeout and
conn.cancel() (a CancelRequest on a second connection) end a long statement with 57014 and
PostgreSQL's texts, the connection answers the next query, a failed block needs its ROLLBACK,
and a CancelRequest with a wrong key stops nothing."""

import socket
import struct
import threading
import time
import unittest

from harness import Server, pg_admin_connect, pg_scalar as scalar, ready_port, skip_without_binary

try:
    import psycopg2
    import psycopg2.errors
except ImportError:  # pragma: no cover - the test script installs it
    psycopg2 = None

server = None
port = None

# A recursive term run a million times: far longer than any wait below on every build.
RUNAWAY_CTE = ("WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 1000000) "
               "SELECT count(*) FROM t")
# A nested-loop join over 4000 x 4000 pairs that match nothing.
RUNAWAY_JOIN = "SELECT count(*) FROM wide x JOIN wide y ON x.k * y.k = -1"
# A short statement for the wrong-key case: it must finish with its answer.
SHORT_CTE = ("WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 20000) "
             "SELECT count(*) FROM t")
# A canceled statement must end within this, whatever the machine.
PROMPT = 30.0


def setUpModule():
    global server, port
    import os
    if psycopg2 is None or not (os.environ.get("TAVRI_SERVER_BIN") and os.path.exists(os.environ["TAVRI_SERVER_BIN"])):
        return
    server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
    port = ready_port(server, "pg")
    conn = connect()
    cur = conn.cursor()
    cur.execute("CREATE TABLE wide (k INT PRIMARY KEY)")
    cur.execute("INSERT INTO wide VALUES " + ",".join("(%d)" % i for i in range(4000)))
    conn.close()


def tearDownModule():
    if server:
        server.cleanup()


def connect(autocommit=True):
    return pg_admin_connect(port, autocommit)


class Canceller(threading.Thread):
    """Sends `send()` once the main thread is about to execute, then again every 0.2 s until it
    has returned: a request that arrives before the statement runs cancels nothing, and the
    repeat covers that. Each send() returns only after the server has handled the request."""

    def __init__(self, send):
        super().__init__(daemon=True)
        self.send = send
        self.started = threading.Event()
        self.finished = threading.Event()
        self.sent = 0

    def run(self):
        if not self.started.wait(PROMPT):
            return
        while not self.finished.is_set():
            self.send()
            self.sent += 1
            self.finished.wait(0.2)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.finished.set()
        self.join(PROMPT)


def raw_cancel(pid, secret):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(struct.pack("!iiii", 16, 80877102, pid, secret))
        # The server answers nothing and closes.
        assert s.recv(1) == b""


@skip_without_binary
@unittest.skipIf(psycopg2 is None, "python3-psycopg2 is not installed")
class StatementTimeoutTest(unittest.TestCase):
    def test_setting_forms_show_and_reset(self):
        conn = connect()
        self.assertEqual(scalar(conn, "SHOW statement_timeout"), "0")
        cases = [("5000", "5s"), ("'1500'", "1500ms"), ("'2min'", "2min"), ("'250 ms'", "250ms"), ("0", "0")]
        cur = conn.cursor()
        for value, shown in cases:
            cur.execute("SET statement_timeout = " + value)
            self.assertEqual(scalar(conn, "SHOW statement_timeout"), shown, value)
        cur.execute("SET statement_timeout TO '3s'")
        cur.execute("RESET statement_timeout")
        self.assertEqual(scalar(conn, "SHOW statement_timeout"), "0")
        for bad in ["'soon'", "'5 parsecs'", "-1"]:
            with self.assertRaises(psycopg2.Error) as e:
                cur.execute("SET statement_timeout = " + bad)
            self.assertEqual(e.exception.pgcode, "22023", bad)
        self.assertEqual(scalar(conn, "SHOW statement_timeout"), "0", "a refused value changes nothing")
        conn.close()

    def test_timeout_stops_long_statements_and_the_connection_goes_on(self):
        conn = connect()
        cur = conn.cursor()
        cur.execute("SET statement_timeout = 300")
        for sql in [RUNAWAY_CTE, RUNAWAY_JOIN]:
            began = time.monotonic()
            with self.assertRaises(psycopg2.errors.QueryCanceled) as e:
                cur.execute(sql)
            self.assertLess(time.monotonic() - began, PROMPT, sql)
            self.assertEqual(e.exception.pgcode, "57014")
            self.assertIn("canceling statement due to statement timeout", str(e.exception))
            self.assertEqual(scalar(conn, "SELECT 1"), 1)
        cur.execute("SET statement_timeout = 0")
        self.assertEqual(scalar(conn, SHORT_CTE), 20000, "off again: the statement runs to its end")
        conn.close()

    def test_timeout_inside_a_block_fails_the_block_until_rollback(self):
        conn = connect(autocommit=False)
        cur = conn.cursor()
        cur.execute("SET statement_timeout = '300ms'")
        cur.execute("SELECT 1")  # psycopg2 opens the block here
        with self.assertRaises(psycopg2.errors.QueryCanceled):
            cur.execute(RUNAWAY_CTE)
        with self.assertRaises(psycopg2.errors.InFailedSqlTransaction):
            cur.execute("SELECT 1")
        conn.rollback()
        self.assertEqual(scalar(conn, "SELECT 1"), 1)
        conn.rollback()
        conn.close()

    def test_each_statement_of_a_text_is_timed_on_its_own(self):
        # Statements that each end well within the time-out, sent as one text whose whole run
        # takes about four time-outs: PostgreSQL times every statement of a simple Query by itself.
        step = SHORT_CTE.replace("20000", "2000")
        conn = connect()
        one = PROMPT
        for _ in range(3):
            began = time.monotonic()
            self.assertEqual(scalar(conn, step), 2000)
            one = min(one, max(time.monotonic() - began, 0.005))
        # Far above one statement's time, so a statement slowed by a busy machine is not the one
        # that runs out; the whole text still takes about four time-outs.
        timeout_ms = max(1000, int(one * 20000))
        count = int(4.0 * timeout_ms / 1000 / one) + 1
        cur = conn.cursor()
        cur.execute("SET statement_timeout = %d" % timeout_ms)
        for block in (False, True):
            text = "; ".join([step] * count)
            if block:
                text = "BEGIN; " + text + "; COMMIT"
            cur.execute(text)
            if not block:
                self.assertEqual(cur.fetchone()[0], 2000)
        # The time-out still stops a statement of such a text.
        with self.assertRaises(psycopg2.errors.QueryCanceled):
            cur.execute("SELECT 1; " + RUNAWAY_CTE)
        self.assertEqual(scalar(conn, "SELECT 1"), 1)
        conn.close()


@skip_without_binary
class PreparedStatementTimeoutTest(unittest.TestCase):
    def test_each_change_of_the_setting_reaches_the_next_execute_of_a_held_statement(self):
        # The session reads its time-out when the setting changes, not at every statement: each
        # SET, RESET, SET TO DEFAULT and RESET ALL between two Executes of the same prepared
        # statement must reach the second one (DISCARD ALL clears the settings the same way, and
        # the statement with them).
        try:
            import psycopg
        except ImportError:
            raise unittest.SkipTest("python3-psycopg is not installed")
        # Far more than a millisecond of work on any machine, far less than the prompt.
        medium = SHORT_CTE.replace("20000", "200000")
        with psycopg.connect(host="127.0.0.1", port=port, user="admin", dbname="tavri", sslmode="disable",
                             connect_timeout=20, autocommit=True) as conn:
            def run():
                return conn.execute(medium, prepare=True).fetchone()[0]

            self.assertEqual(run(), 200000)
            for off in ["RESET statement_timeout", "SET statement_timeout TO DEFAULT",
                        "SET statement_timeout = 0", "RESET ALL"]:
                conn.execute("SET statement_timeout = 1")
                with self.assertRaises(psycopg.errors.QueryCanceled, msg=off) as e:
                    run()
                self.assertIn("canceling statement due to statement timeout", str(e.exception))
                conn.execute(off)
                self.assertEqual(run(), 200000, off)


@skip_without_binary
@unittest.skipIf(psycopg2 is None, "python3-psycopg2 is not installed")
class CancelRequestTest(unittest.TestCase):
    def test_cancel_from_another_thread(self):
        conn = connect()
        cur = conn.cursor()
        for sql in [RUNAWAY_CTE, RUNAWAY_JOIN]:
            with Canceller(conn.cancel) as canceller:
                began = time.monotonic()
                canceller.started.set()
                with self.assertRaises(psycopg2.errors.QueryCanceled) as e:
                    cur.execute(sql)
                elapsed = time.monotonic() - began
            self.assertLess(elapsed, PROMPT, sql)
            self.assertEqual(e.exception.pgcode, "57014")
            self.assertIn("canceling statement due to user request", str(e.exception))
            # The canceller has stopped: nothing is in flight for the next statement.
            self.assertEqual(scalar(conn, "SELECT 1"), 1)
        conn.close()

    def test_cancel_inside_a_block(self):
        conn = connect(autocommit=False)
        cur = conn.cursor()
        cur.execute("SELECT 1")
        with Canceller(conn.cancel) as canceller:
            canceller.started.set()
            with self.assertRaises(psycopg2.errors.QueryCanceled):
                cur.execute(RUNAWAY_CTE)
        with self.assertRaises(psycopg2.errors.InFailedSqlTransaction):
            cur.execute("SELECT 1")
        conn.rollback()
        self.assertEqual(scalar(conn, "SELECT 1"), 1)
        conn.close()

    def test_a_wrong_key_cancels_nothing(self):
        victim = connect()
        pid = victim.get_backend_pid()
        other = connect()
        # A made-up key with this process's id, and the key with another id.
        with Canceller(lambda: (raw_cancel(pid, 12345), raw_cancel(pid + 1, 12345))) as canceller:
            canceller.started.set()
            self.assertEqual(scalar(victim, SHORT_CTE), 20000)
        self.assertGreaterEqual(canceller.sent, 1)
        self.assertEqual(scalar(other, "SELECT 1"), 1)
        victim.close()
        other.close()


if __name__ == "__main__":
    unittest.main()
