"""A stock PostgreSQL 15 for the tests that compare the PostgreSQL port with the real thing:
initdb in a temporary directory, the server on a free loopback port with fsync off, run as a
non-root user when the tests run as root, stopped by its own pg_ctl. Its sessions start in UTC,
as the port's do."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import Server, ready_port

PG_BIN = "/usr/lib/postgresql/15/bin"


def available():
    return os.path.exists(os.path.join(PG_BIN, "initdb")) and os.path.exists(os.path.join(PG_BIN, "pg_ctl"))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReferencePostgres:
    """PostgreSQL 15 on 127.0.0.1:.port, superuser "postgres" without a password, database "postgres"."""

    def __init__(self, timeout=60):
        self.root = tempfile.mkdtemp(prefix="tavri_pgref_")
        self.data = os.path.join(self.root, "data")
        self.port = _free_port()
        self.runas = []
        if os.geteuid() == 0:
            # PostgreSQL refuses to run as root: the data directory goes to an ordinary account.
            user = next((u for u in ("postgres", "nobody") if self._has_user(u)), None)
            if user is None:
                raise RuntimeError("no account to run PostgreSQL as")
            info = pwd.getpwnam(user)
            os.chown(self.root, info.pw_uid, info.pw_gid)
            os.chmod(self.root, 0o700)
            self.runas = ["runuser", "-u", user, "--"]
        self._run([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                   "--locale=C"], timeout)
        # The free port is only free when it was asked for: a test started beside this one may
        # take it first, so a start that fails is tried again on another port.
        for attempt in range(5):
            options = "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off " \
                      "-c timezone=UTC -c full_page_writes=off" % (self.port, self.root)
            try:
                self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-o", options, "-l",
                           os.path.join(self.root, "log"), "-w", "-t", str(timeout), "start"], timeout + 10)
                return
            except RuntimeError:
                if attempt == 4:
                    raise
                self.port = _free_port()

    @staticmethod
    def _has_user(name):
        try:
            pwd.getpwnam(name)
            return True
        except KeyError:
            return False

    def _run(self, argv, timeout):
        r = subprocess.run(self.runas + argv, capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (os.path.basename(argv[0]), r.stdout, r.stderr))

    def log(self):
        try:
            with open(os.path.join(self.root, "log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            subprocess.run(self.runas + [os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w",
                                         "stop"], capture_output=True, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


class BesidePostgres(unittest.TestCase):
    """A test class with a server (SQL on, the PostgreSQL port at .port) and a reference PostgreSQL
    15 (.reference) for its whole run; connect() opens an autocommit psycopg 3 session to either."""

    @classmethod
    def setUpClass(cls):
        try:
            import psycopg  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-psycopg is not installed")
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
        cls.port = ready_port(cls.server, "pg")
        try:
            cls.reference = ReferencePostgres()
        except Exception:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.reference.stop()
        cls.server.cleanup()

    def connect(self, port, user, dbname):
        import psycopg
        return psycopg.connect(host="127.0.0.1", port=port, user=user, dbname=dbname, autocommit=True,
                               sslmode="disable", connect_timeout=20)
