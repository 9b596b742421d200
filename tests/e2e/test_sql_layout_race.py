"""Rows written beside changes of their table's layout, through the real server's native "sql"
command on both storage layouts: auto-commit UPDATEs and transactions (which also read their own
rows back before COMMIT) run on their own connections while another adds and drops columns and
forces compacting checkpoints (a RENAME COLUMN on another table). A write or read refused because
the layout changed under it ("changed while the ...") is run again; anything else fails. Every
value is checked at the end and again after a restart."""

import json
import threading
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client, sql, sql_ok as ok

WRITERS = 2
ROWS = 40
REFUSED = "changed while the"


def refused(r):
    return not r.get("ok") and REFUSED in r.get("error", "")


def cells(data):
    """The rows of the last result of a reply, as lists of plain values."""
    text = json.dumps(data)
    last = data[-1] if isinstance(data, list) else data
    rows = last.get("rows") if isinstance(last, dict) else None
    assert rows is not None, text
    return rows


@skip_without_binary
class SqlLayoutRaceTest(unittest.TestCase):
    def start(self, disk_first, data_dir=None):
        return Server(data_dir=data_dir, env={"TAVRI_SQL": "1", "TAVRI_SQL_DISK_FIRST": disk_first,
                                              "TAVRI_SQL_CHECKPOINT_BYTES": "65536"})

    def check_all(self, c):
        rows = {r[0]: (r[1], r[2]) for r in cells(ok(c, "SELECT id, b, c FROM m ORDER BY id"))}
        for w in range(WRITERS):
            for k in range(ROWS):
                i = w * ROWS + k
                self.assertEqual(rows.get(i), ("w%d" % i, i), "row %d" % i)
                if k % 2:
                    self.assertEqual(rows.get(1000 + i), ("w%d" % i, i), "row %d" % (1000 + i))
        self.assertEqual(len(rows), WRITERS * ROWS + WRITERS * (ROWS // 2))

    def writer(self, server, w, failures, progress):
        try:
            with Client(server.host, server.port) as c:
                for k in range(ROWS):
                    i = w * ROWS + k
                    v = "'w%d'" % i
                    for _attempt in range(100):
                        if k % 2 == 0:
                            r = sql(c, "UPDATE m SET b = %s WHERE id = %d" % (v, i))
                            if not refused(r):
                                break
                            continue
                        ok(c, "BEGIN")
                        steps = ["UPDATE m SET b = %s WHERE id = %d" % (v, i),
                                 "INSERT INTO m (id, b, c) VALUES (%d, %s, %d)" % (1000 + i, v, i),
                                 "SELECT id, b, c FROM m WHERE id IN (%d, %d) ORDER BY id" % (i, 1000 + i),
                                 "SELECT count(*) FROM m WHERE b = %s" % v,
                                 "COMMIT"]
                        for step in steps:
                            r = sql(c, step)
                            if not r.get("ok"):
                                break
                            # The transaction's own rows read back in the table's current layout.
                            if step.startswith("SELECT id"):
                                got = [list(x) for x in cells(r["data"])]
                                assert got == [[i, "w%d" % i, i], [1000 + i, "w%d" % i, i]], (step, got)
                            elif step.startswith("SELECT count"):
                                assert cells(r["data"]) == [[2]], (step, r)
                        if r.get("ok"):
                            break
                        sql(c, "ROLLBACK")
                        if not refused(r):
                            break
                    if not r.get("ok"):
                        failures.append("row %d: %s" % (i, r))
                        return
                    with progress:
                        progress.rows += 1
                        progress.notify_all()
        except Exception as e:  # reported by the main thread
            failures.append("writer %d: %r" % (w, e))

    def run_race(self, disk_first):
        server = self.start(disk_first)
        try:
            with Client(server.host, server.port) as c:
                ok(c, "CREATE TABLE other (x INT)")
                ok(c, "CREATE TABLE m (id INT PRIMARY KEY, a TEXT, b TEXT, c INT)")
                ok(c, "INSERT INTO m VALUES " + ", ".join(
                    "(%d, 'a', 'b%d', %d)" % (i, i, i) for i in range(WRITERS * ROWS)))
                failures = []
                progress = threading.Condition()
                progress.rows = 0
                threads = [threading.Thread(target=self.writer, args=(server, w, failures, progress))
                           for w in range(WRITERS)]
                for t in threads:
                    t.start()
                n = 0
                # DDL beside the writers until they are done: a column added and dropped again, each
                # followed by a checkpoint that compacts the dropped slot; one round per row a writer
                # finished, so refused writers still get through.
                seen = 0
                while any(t.is_alive() for t in threads):
                    with progress:
                        progress.wait_for(lambda: progress.rows > seen or not any(t.is_alive() for t in threads),
                                          timeout=1)
                        seen = progress.rows
                    ok(c, "ALTER TABLE m ADD COLUMN z%d TEXT" % n)
                    ok(c, "ALTER TABLE m DROP COLUMN z%d" % n)
                    ok(c, "ALTER TABLE other RENAME COLUMN %s" % ("y TO x" if n % 2 else "x TO y"))
                    n += 1
                for t in threads:
                    t.join()
                self.assertEqual(failures, [])
                self.assertGreater(n, 0)
                self.check_all(c)
            self.assertEqual(server.stop(), 0)
            server = self.start(disk_first, data_dir=server.data_dir)
            with Client(server.host, server.port) as c:
                self.check_all(c)
        finally:
            server.cleanup()

    def test_memory_layout(self):
        self.run_race("0")

    def test_disk_layout(self):
        self.run_race("1")


if __name__ == "__main__":
    unittest.main()
