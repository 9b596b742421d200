"""SQL backup and restore through the native protocol's engine "sql" family: a backup of a
live database restores into a directory that opens as the same database, and every path a
request names stays below the backup directory."""

import os
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


@skip_without_binary
class SqlBackupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_SQL": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port)

    def test_backup_restore_and_confined_paths(self):
        with self.client() as c:
            r = c.call({"cmd": "sql", "sql": "CREATE TABLE kept (id INT PRIMARY KEY)"})
            self.assertTrue(r.get("ok"), r)
            r = c.call({"cmd": "backup", "engine": "sql", "path": "sql/one.tar.gz"})
            self.assertTrue(r.get("ok"), r)
            self.assertEqual(r["data"]["path"], "sql/one.tar.gz")
            archive = os.path.join(self.server.data_dir, "_backups", "sql", "one.tar.gz")
            self.assertEqual(os.path.getsize(archive), r["data"]["size_bytes"])
            self.assertEqual(os.stat(archive).st_mode & 0o777, 0o600)

            r = c.call({"cmd": "backup", "engine": "sql", "path": "sql/one.tar.gz"})
            self.assertIn("backup target already exists", r["error"])
            r = c.call({"cmd": "restore", "engine": "sql", "archive": "sql/one.tar.gz", "target": "copy"})
            self.assertTrue(r.get("ok"), r)
            self.assertEqual(r["data"], {"path": "copy", "message":
                             "SQL restore complete; open a fresh SQL engine on this directory to use"})
            restored = os.path.join(self.server.data_dir, "_backups", "copy")
            self.assertTrue(os.path.exists(os.path.join(restored, "MANIFEST")))
            with open(os.path.join(restored, "gen.1", "catalog.json")) as f:
                self.assertIn("kept", f.read())

            for req in ({"cmd": "backup", "engine": "sql", "path": "../escape.tar.gz"},
                        {"cmd": "backup", "engine": "sql", "path": "/tmp/escape.tar.gz"},
                        {"cmd": "restore", "engine": "sql", "archive": "sql/one.tar.gz", "target": "../../x"}):
                r = c.call(req)
                self.assertFalse(r.get("ok"), r)
                self.assertIn("path escapes the backup directory", r["error"])
            self.assertFalse(os.path.exists(os.path.join(self.server.data_dir, "escape.tar.gz")))
            # A NUL would cut the name the file system sees: "x\0y" must not write _backups/x.
            for req in ({"cmd": "backup", "engine": "sql", "path": "x\u0000y"},
                        {"cmd": "restore", "engine": "sql", "archive": "sql/one.tar.gz", "target": "t\u0000u"}):
                r = c.call(req)
                self.assertFalse(r.get("ok"), r)
                self.assertIn("path contains a NUL character", r["error"])
            for name in ("x", "t"):
                self.assertFalse(os.path.exists(os.path.join(self.server.data_dir, "_backups", name)), name)
            self.assertEqual(c.call({"cmd": "backup", "engine": "sql"})["error"], "missing 'path'")
            self.assertEqual(c.call({"cmd": "restore", "engine": "sql", "target": "t"})["error"], "missing 'archive'")


if __name__ == "__main__":
    unittest.main()
