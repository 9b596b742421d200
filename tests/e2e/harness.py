"""Starts the real tavri-server binary on a free port with a fresh data directory."""

import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

SERVER_BIN = os.environ.get("TAVRI_SERVER_BIN", "")

# The data roots this process made, and its servers. A test that restarts a server on the first
# one's data directory cleans up only its last server, which does not own the root: every root
# made here goes when the process ends, after any server still running is stopped.
_roots = []
_servers = []


@atexit.register
def _remove_roots():
    for server in _servers:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
    for root in _roots:
        shutil.rmtree(root, ignore_errors=True)


class Server:
    def __init__(self, data_dir=None, env=None, ready_timeout=60, preexec_fn=None):
        self.own_dir = data_dir is None
        self.root = tempfile.mkdtemp(prefix="tavri_e2e_") if data_dir is None else os.path.dirname(data_dir)
        if self.own_dir:
            _roots.append(self.root)
        self.data_dir = data_dir or os.path.join(self.root, "data")
        self.ready_file = os.path.join(self.root, "ready-%d" % time.monotonic_ns())
        self.stderr_path = os.path.join(self.root, "stderr-%d.log" % time.monotonic_ns())
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
        full_env.update({"TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": self.data_dir,
                         "TAVRI_READY_FILE": self.ready_file,
                         "ASAN_OPTIONS": "detect_leaks=0"})
        full_env.update(env or {})
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([SERVER_BIN], env=full_env, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     preexec_fn=preexec_fn, restore_signals=preexec_fn is None)
        _servers.append(self)
        deadline = time.monotonic() + ready_timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.ready_file):
                with open(self.ready_file) as f:
                    lines = dict(l.strip().split("=", 1) for l in f if "=" in l)
                host, port = lines["addr"].rsplit(":", 1)
                self.host, self.port = host, int(port)
                self.ready = lines  # every listener's bound port by name ("auto" ports included)
                return
            if self.proc.poll() is not None:
                raise RuntimeError("server exited early: %s" % self.log())
            time.sleep(0.05)
        self.proc.kill()
        raise RuntimeError("server did not become ready: %s" % self.log())

    def admin_password(self):
        """The password of the first admin account, written at the first start with TAVRI_AUTH=1."""
        with open(os.path.join(self.data_dir, "_auth", "initial_admin_password")) as f:
            return f.read().strip()

    def log(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.stderr.closed:
            self.stderr.close()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.root, ignore_errors=True)


def skip_without_binary(cls):
    return unittest.skipUnless(SERVER_BIN and os.path.exists(SERVER_BIN), "TAVRI_SERVER_BIN not set")(cls)


# ---- Crash rounds ---------------------------------------------------------------------------

def crash_rounds(default=20):
    """Rounds of a crash test: TAVRI_CRASH_ROUNDS when set (the long runs), else `default`."""
    try:
        n = int(os.environ.get("TAVRI_CRASH_ROUNDS", ""))
    except ValueError:
        return default
    return n if n > 0 else default


def _signal_and_wait(server, sig, timeout):
    """Sends `sig` to the server and waits for it to end (killed after `timeout` s)."""
    server.proc.send_signal(sig)
    try:
        server.proc.wait(timeout)
    except subprocess.TimeoutExpired:
        server.proc.kill()
        raise AssertionError("the server did not end within %d s of signal %d" % (timeout, sig))


def _check_exit(server, sig):
    """A SIGKILL must have killed the server and a SIGTERM stopped it cleanly."""
    if sig == signal.SIGKILL and server.proc.returncode != -signal.SIGKILL:
        raise AssertionError("the server was not killed (exit %r)" % server.proc.returncode)
    if sig == signal.SIGTERM and server.proc.returncode != 0:
        raise AssertionError("the server did not stop cleanly (exit %r):\n%s" % (server.proc.returncode,
                                                                                 server.log()[-4000:]))


def stop_by_progress(server, step, rng, sig=signal.SIGKILL, min_acks=1, max_acks=100, min_runtime=(0.0, 0.0),
                     max_extra_delay=0.02, stall_timeout=180):
    """Runs `step()` over and over in a writer thread while the server serves it, and stops the
    server with `sig` at a point chosen by progress: once `step` has returned (one acknowledged
    write) a random number of times in [min_acks, max_acks] and the round has run a random time
    in `min_runtime` (seconds, so that it outlasts the server's sync passes), after a random extra
    delay of up to `max_extra_delay` s while the writer keeps going, so that the signal lands
    inside a write. The writer ends at its first connection error. Nothing waits a fixed time for
    the server to get anywhere: a round fails only when no write is acknowledged for
    `stall_timeout` seconds, or when the server does not end. Returns the acknowledgement count."""
    target = rng.randint(min_acks, max_acks)
    runtime = rng.uniform(*min_runtime)
    cond = threading.Condition()
    state = {"acks": 0, "done": False, "error": None}

    def writer():
        try:
            while True:
                step()
                with cond:
                    state["acks"] += 1
                    cond.notify_all()
        except BaseException as e:
            # After the signal, any error is the server going away; before it, a fault.
            with cond:
                state["error"] = e
                state["failed"] = not state.get("signalled")
        finally:
            with cond:
                state["done"] = True
                cond.notify_all()

    thread = threading.Thread(target=writer, daemon=True)
    started = time.monotonic()
    thread.start()
    with cond:
        last, last_change = 0, time.monotonic()
        while state["acks"] < target or time.monotonic() - started < runtime:
            if state["done"]:
                raise AssertionError("the writer failed before the kill point after %d writes: %r%s"
                                     % (state["acks"], state["error"],
                                        "" if server.alive() else "; server log:\n" + server.log()[-4000:]))
            if state["acks"] != last:
                last, last_change = state["acks"], time.monotonic()
            elif time.monotonic() - last_change > stall_timeout:
                raise AssertionError("the server acknowledged no write for %d s (%d so far)" % (stall_timeout, last))
            cond.wait(0.05)
    time.sleep(rng.uniform(0, max_extra_delay))  # deliberately lands the signal inside a write
    with cond:
        state["signalled"] = True
        if state.get("failed"):
            raise AssertionError("a write failed before the signal: %r" % (state["error"],))
    _signal_and_wait(server, sig, stall_timeout)
    thread.join(stall_timeout)
    _check_exit(server, sig)
    return state["acks"]


def ready_port(server, name):
    """The port a listener announced in the server's ready file ("name=port" lines). Start
    listeners with "auto" and read their ports here: a port picked free beforehand can be taken by
    another process before the server binds it."""
    return int(server.ready[name])


def pg_admin_connect(port, autocommit=True):
    """A psycopg2 connection to the server's PostgreSQL port as the administrator, in the clear."""
    import psycopg2
    conn = psycopg2.connect(host="127.0.0.1", port=port, user="admin", dbname="tavri", sslmode="disable",
                            connect_timeout=20)
    conn.autocommit = autocommit
    return conn


def pg_scalar(conn, sql):
    """The first column of the first row `sql` gives."""
    cur = conn.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


def rss_kib(pid):
    """The resident memory of a process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def wait_for(cond, timeout=30, what="condition"):
    """Polls cond until it holds; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def non_loopback_address():
    """An address of this machine outside the loopback network, or None."""
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 9))  # no packet is sent; the kernel picks the outgoing address
        addr = s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
    return None if addr.startswith("127.") else addr


# ---- Several clients at once ----------------------------------------------------------------

def at_once(clients, work, timeout=120):
    """Runs work(k) for k in range(clients) in threads released together, as a connection pool's
    first requests after a restart reach the server together. Waits for all (failing after
    `timeout` s) and raises the first error a thread raised."""
    start = threading.Barrier(clients)
    errors = []

    def one(k):
        try:
            start.wait(timeout=timeout)
            work(k)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=one, args=(k,), name="client-%d" % k, daemon=True) for k in range(clients)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    if any(t.is_alive() for t in threads):
        raise AssertionError("%d of %d clients still busy after %d s" % (sum(t.is_alive() for t in threads),
                                                                          clients, timeout))
    if errors:
        raise errors[0]


def stop_clients_by_progress(server, clients, work, rng, sig=signal.SIGKILL, min_acks=1, max_acks=100,
                             max_extra_delay=0.02, stall_timeout=180):
    """Releases `clients` threads together; thread k runs work(k, ack): its first reads and writes,
    then writes on, calling ack() after each acknowledged write, until the server goes away. Once
    the threads have acknowledged a random total in [min_acks, max_acks], after a random extra
    delay of up to `max_extra_delay` s, the server is stopped with `sig`, so that the signal lands
    inside several clients' writes. An AssertionError in a thread fails the round wherever it
    happens; any other error fails it only before the signal (after it, it is the server going).
    A round fails when no write is acknowledged for `stall_timeout` s or the server does not end.
    Returns the acknowledgement count."""
    target = rng.randint(min_acks, max_acks)
    cond = threading.Condition()
    state = {"acks": 0, "done": 0, "signalled": False, "failure": None}
    start = threading.Barrier(clients)

    def ack():
        with cond:
            state["acks"] += 1
            cond.notify_all()

    def one(k):
        try:
            start.wait(timeout=stall_timeout)
            work(k, ack)
        except BaseException as e:
            with cond:
                if state["failure"] is None and (isinstance(e, AssertionError) or not state["signalled"]):
                    state["failure"] = (k, e)
        finally:
            with cond:
                state["done"] += 1
                cond.notify_all()

    threads = [threading.Thread(target=one, args=(k,), name="client-%d" % k, daemon=True) for k in range(clients)]
    for t in threads:
        t.start()

    why = None
    with cond:
        last, last_change = 0, time.monotonic()
        while state["acks"] < target and why is None:
            if state["failure"] is not None:
                why = "client %d failed before the kill point after %d writes: %r" % (
                    state["failure"][0], state["acks"], state["failure"][1])
            elif state["done"] == clients:
                why = "every client ended before the kill point (%d writes)" % state["acks"]
            elif state["acks"] != last:
                last, last_change = state["acks"], time.monotonic()
            elif time.monotonic() - last_change > stall_timeout:
                why = "the server acknowledged no write for %d s (%d so far)" % (stall_timeout, last)
            cond.wait(0.05)
    if why is not None:
        alive = server.alive()
        server.proc.kill()
        server.proc.wait()
        for t in threads:
            t.join(stall_timeout)
        raise AssertionError(why + ("" if alive else "; server log:\n" + server.log()[-4000:]))
    time.sleep(rng.uniform(0, max_extra_delay))  # deliberately lands the signal inside writes
    with cond:
        state["signalled"] = True
        early = state["failure"]
    if early is not None:
        server.proc.kill()
        server.proc.wait()
        raise AssertionError("client %d failed before the signal: %r" % early)
    _signal_and_wait(server, sig, stall_timeout)
    for t in threads:
        t.join(stall_timeout)
    if any(t.is_alive() for t in threads):
        raise AssertionError("a client did not end after the server did")
    if state["failure"] is not None:
        k, e = state["failure"]
        raise AssertionError("client %d: %r" % (k, e)) from e
    _check_exit(server, sig)
    return state["acks"]
