"""psql's describing commands against the PostgreSQL port, printed beside what a stock
PostgreSQL 15 prints for the same tables: \\d name (columns, types, nullability, defaults,
indexes, keys, foreign keys both ways), \\d of a view, and the relation lists \\d, \\dt, \\dv, \\di
with and without a name pattern."""

import os
import shutil
import subprocess
import unittest

import pg_reference
from harness import Server, ready_port, skip_without_binary

SCHEMA = [
    "CREATE TABLE parent (id BIGINT PRIMARY KEY, code TEXT UNIQUE, name VARCHAR(20) NOT NULL DEFAULT 'x', "
    "amount DECIMAL, at TIMESTAMPTZ, ok BOOLEAN DEFAULT true, n INT DEFAULT -5, f DOUBLE PRECISION, r SMALLINT, "
    "raw BYTEA)",
    "CREATE TABLE child (id INT PRIMARY KEY, p BIGINT, k INT, up BIGINT REFERENCES child_up(id), "
    "FOREIGN KEY (p) REFERENCES parent(id) ON DELETE CASCADE)",
    "CREATE INDEX child_k ON child (k)",
    "CREATE INDEX child_pk ON child (p, k)",
    "CREATE UNIQUE INDEX child_up_key ON child (up)",
    # A view's columns are typed by what its query reads: TEXT and BIGINT keep their names (a
    # VARCHAR(n) or INT column reads as text or bigint).
    "CREATE VIEW names AS SELECT code, id FROM parent",
]
COMMANDS = ["\\d parent", "\\d child", "\\d child_up", "\\d names", "\\d", "\\dt", "\\dv", "\\di", "\\dt c*",
            "\\d+ parent", "\\d nowhere"]


def psql(port, user, dbname, command):
    r = subprocess.run(["psql", "-X", "-A", "-h", "127.0.0.1", "-p", str(port), "-U", user, "-d", dbname, "-c",
                        command], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PGCONNECT_TIMEOUT="20", PGSSLMODE="disable"))
    return r.stdout + r.stderr


@skip_without_binary
@unittest.skipUnless(shutil.which("psql"), "postgresql-client is not installed")
@unittest.skipUnless(pg_reference.available(), "postgresql-15 is not installed")
class PsqlDescribeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
        cls.port = ready_port(cls.server, "pg")
        try:
            cls.reference = pg_reference.ReferencePostgres()
        except Exception:
            cls.server.cleanup()
            raise
        # child_up comes first on both sides: the engine checks a foreign key's parent at CREATE.
        for sql in ["CREATE TABLE child_up (id BIGINT PRIMARY KEY)"] + SCHEMA:
            for port, user, db in ((cls.port, "admin", "tavri"), (cls.reference.port, "postgres", "postgres")):
                out = psql(port, user, db, sql)
                assert "ERROR" not in out, (port, sql, out)

    @classmethod
    def tearDownClass(cls):
        cls.reference.stop()
        cls.server.cleanup()

    def test_describe_commands_print_what_postgresql_prints(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                ours = psql(self.port, "admin", "tavri", command).replace("|admin", "|postgres")
                theirs = psql(self.reference.port, "postgres", "postgres", command)
                self.assertEqual(ours, theirs)


if __name__ == "__main__":
    unittest.main()
