"""Schema changes and restores of the SQL engine through the real server's native "sql",
"backup" and "restore" commands: an added UNIQUE column is enforced at once, a DEFAULT its
column cannot hold is refused, a RENAME COLUMN whose checkpoint fails is answered as the applied
change it is and survives a restart, and a refused archive leaves no half-restored target."""

import io
import json
import os
import shutil
import tarfile
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client, sql, sql_ok as ok


def error(c, text):
    r = sql(c, text)
    assert not r.get("ok"), (text, r)
    return r["error"]


def sql_roots(data_dir):
    """Every SQL database directory below the data directory (those holding a write-ahead log)."""
    out = []
    for root, _dirs, files in os.walk(data_dir):
        if os.path.isfile(os.path.join(root, "wal", "live.wal")) and "_backups" not in root:
            out.append(root)
    return out


def generation(root):
    """The live checkpoint generation of a database directory (0 before the first)."""
    try:
        with open(os.path.join(root, "MANIFEST")) as f:
            return json.load(f)["generation"]
    except FileNotFoundError:
        return 0


@skip_without_binary
class SqlSchemaChangeTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(env={"TAVRI_SQL": "1"})

    def tearDown(self):
        root = self.server.root
        self.server.cleanup()
        shutil.rmtree(root, ignore_errors=True)

    def restart(self):
        self.server.stop()
        self.server = Server(data_dir=self.server.data_dir, env={"TAVRI_SQL": "1"})

    def client(self):
        return Client(self.server.host, self.server.port)

    def test_added_unique_column_and_defaults(self):
        with self.client() as c:
            ok(c, "CREATE TABLE u (id INT PRIMARY KEY, v TEXT)")
            ok(c, "INSERT INTO u VALUES (1, 'a'), (2, 'b')")
            ok(c, "ALTER TABLE u ADD COLUMN k INT UNIQUE")
            ok(c, "UPDATE u SET k = 10 WHERE id = 1")
            self.assertIn("UNIQUE value Int(10) already exists", error(c, "UPDATE u SET k = 10 WHERE id = 2"))
            self.assertIn("every existing row would hold its DEFAULT Int(7)",
                          error(c, "ALTER TABLE u ADD COLUMN j INT UNIQUE DEFAULT 7"))
            for column, text in (("c TINYINT DEFAULT 300", "tinyint out of range: value 300 for column \"c\""),
                                 ("c VARCHAR(2) DEFAULT 'abc'", "value too long for column \"c\"")):
                self.assertIn(text, error(c, "CREATE TABLE bad (id INT, %s)" % column))
                self.assertIn(text, error(c, "ALTER TABLE u ADD COLUMN %s" % column))
            ok(c, "UPDATE u SET v = 'bb' WHERE id = 2")
        self.restart()
        with self.client() as c:
            self.assertIn("UNIQUE value Int(10) already exists", error(c, "UPDATE u SET k = 10 WHERE id = 2"))
            rows = ok(c, "SELECT id, v, k FROM u ORDER BY id")
            self.assertIn("bb", json.dumps(rows))

    def test_rename_whose_checkpoint_fails_is_applied(self):
        with self.client() as c:
            ok(c, "CREATE TABLE r (a INT)")
            ok(c, "INSERT INTO r VALUES (1)")
            roots = sql_roots(self.server.data_dir)
            self.assertEqual(len(roots), 1, roots)
            root = roots[0]
            # A file where the next generation's folder must go: the checkpoint cannot write it.
            blocker = os.path.join(root, "gen.%d" % (generation(root) + 1))
            with open(blocker, "w") as f:
                f.write("in the way")
            ok(c, "ALTER TABLE r RENAME COLUMN a TO b")
            self.assertIn("checkpoint after ALTER TABLE r failed (the change is applied and logged)", self.server.log())
            self.assertIn("1", json.dumps(ok(c, "SELECT b FROM r")))
            os.unlink(blocker)
        self.restart()
        with self.client() as c:
            self.assertIn("1", json.dumps(ok(c, "SELECT b FROM r")))
            self.assertIn("no such column", error(c, "SELECT a FROM r"))

    def test_refused_archive_leaves_no_target(self):
        backups = os.path.join(self.server.data_dir, "_backups")
        os.makedirs(backups, exist_ok=True)
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            manifest = b'{"version":1,"generation":0,"wal_seq":0}'
            info = tarfile.TarInfo("MANIFEST")
            info.size = len(manifest)
            tar.addfile(info, io.BytesIO(manifest))
            link = tarfile.TarInfo("wal")
            link.type = tarfile.SYMTYPE
            link.linkname = "/tmp"
            tar.addfile(link)
        with open(os.path.join(backups, "hostile.tar.gz"), "wb") as f:
            f.write(buf.getvalue())
        with self.client() as c:
            r = c.call({"cmd": "restore", "engine": "sql", "archive": "hostile.tar.gz", "target": "restored"})
            self.assertFalse(r.get("ok"), r)
            self.assertIn("entry wal is not a regular file or directory", r["error"])
        self.assertEqual(sorted(os.listdir(backups)), ["hostile.tar.gz"])


if __name__ == "__main__":
    unittest.main()
