"""The time-series engine through the real server: line protocol and JSON writes, range queries in
every encoding, the failure messages, checkpoints under concurrent load, backup and restore
against GNU tar, roles, and a restart after SIGKILL."""

import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client

TSDB = {"TAVRI_TSDB": "1"}


def tsdb(op, **kw):
    req = {"cmd": "tsdb", "op": op}
    req.update(kw)
    return req


def lp_lines(start, count, step=10000, measurement="temp", tags="room=a"):
    return "\n".join("%s,%s v=%d %d" % (measurement, tags, (start + i) % 97, (start + i) * step)
                     for i in range(count))


@skip_without_binary
class TsdbTest(unittest.TestCase):
    def test_day_of_data_one_minute_means_survive_sigkill(self):
        server = Server(env=dict(TSDB, TAVRI_TSDB_CHECKPOINT_BYTES="262144"))
        try:
            day = 8640  # one point every 10 s
            with Client(server.host, server.port) as c:
                for start in range(0, day, 1000):
                    n = min(1000, day - start)
                    self.assertEqual(c.ok(tsdb("write_lp", lp=lp_lines(start, n))), {"written": n})
                means = c.ok(tsdb("query", measurement="temp", field="v", interval=60000, start=0,
                                  end=86400000))
                self.assertEqual(len(means), 1)
                self.assertEqual(means[0]["type"], "float")
                self.assertEqual(len(means[0]["points"]), 1440)
                first = means[0]["points"][0]
                self.assertEqual(first, {"ts": 0, "value": sum(range(6)) / 6})
            server.stop(__import__("signal").SIGKILL)
            again = Server(data_dir=server.data_dir, env=TSDB)
            try:
                with Client(again.host, again.port) as c:
                    count = c.ok(tsdb("query", measurement="temp", field="v", agg="count"))
                    self.assertEqual(count[0]["points"][0]["value"], float(day))
                    self.assertEqual(c.ok(tsdb("query", measurement="temp", field="v", interval=60000, start=0,
                                               end=86400000)), means)
            finally:
                again.stop()
        finally:
            server.cleanup()

    def test_json_messagepack_and_tavwire(self):
        server = Server(env=TSDB)
        try:
            answers = []
            for i, fmt in enumerate(("json", "msgpack", "tavwire")):
                with Client(server.host, server.port, fmt) as c:
                    pts = [{"measurement": "m" + fmt, "ts": 1000 + k, "tags": {"h": "x"},
                            "fields": {"a": k, "b": 1.5, "c": True, "s": "on"}} for k in range(3)]
                    self.assertEqual(c.ok(tsdb("write", points=pts)), {"written": 3})
                    answers.append(c.ok(tsdb("query", measurement="m" + fmt, field="a", agg="sum",
                                             group_by=["h"])))
                    strings = c.ok(tsdb("query", measurement="m" + fmt, field="s", agg="count"))
                    self.assertEqual(strings[0]["type"], "string")
            self.assertEqual(answers[0], [{"tags": {"h": "x"}, "type": "integer",
                                           "points": [{"ts": 1000, "value": 3.0}]}])
            for a in answers[1:]:
                self.assertEqual(a, answers[0])
            with Client(server.host, server.port) as c:
                stats = c.ok(tsdb("stats"))
                self.assertEqual(list(stats), ["series", "points", "bytes"])
                self.assertEqual(stats["series"], 9)
                self.assertEqual(stats["points"], 36)
        finally:
            server.cleanup()

    def test_failure_messages(self):
        server = Server(env=TSDB)
        try:
            cases = [
                ({"cmd": "find", "engine": "tsdb"}, 'TSDB engine requests must use cmd "tsdb"'),
                ({"cmd": "tsdb"}, "missing 'op' (write | write_lp | query | stats | retention | checkpoint | "
                                  "rollup_add | rollup_refresh | rollups)"),
                (tsdb(5), "missing 'op' (write | write_lp | query | stats | retention | checkpoint | "
                          "rollup_add | rollup_refresh | rollups)"),
                (tsdb("Write"), "unknown tsdb op: Write"),
                (tsdb("write_lp"), "write_lp requires an 'lp' string"),
                (tsdb("write_lp", lp="cpu"), "line protocol: line 1: missing field set"),
                (tsdb("write", points={}), "write requires a 'points' array"),
                (tsdb("write", points=[{"measurement": "m", "ts": 1.0, "fields": {}}]),
                 "each point needs an integer 'ts' (epoch ms)"),
                (tsdb("query", field="v"), "query requires a 'measurement'"),
                (tsdb("query", measurement="m"), "query requires a 'field'"),
                (tsdb("query", measurement="m", field="v", agg="Mean"), "unknown agg: Mean"),
                (tsdb("query", measurement="m", field="v", agg="p150"), "percentile requires a 'p' (0..=100)"),
                (tsdb("retention", cutoff=1.5), "retention requires an integer 'cutoff' (epoch ms)"),
                (tsdb("retention", cutoff="100"), "retention requires an integer 'cutoff' (epoch ms)"),
                (tsdb("rollup_add", interval=5), "rollup_add requires a 'measurement'"),
                (tsdb("rollup_add", measurement="m", interval=0), "interval must be > 0"),
                (tsdb("rollup_add", measurement="m", interval=5, aggs=["p150"]), "unknown agg: p150"),
                (tsdb("rollup_add", measurement="m", interval=5, aggs=["quantile"]), "percentile requires 'p'"),
                (tsdb("track", measurement=3), "distance/track requires a 'measurement'"),
                (tsdb("stats", db="nowhere"), "database not found: nowhere"),
                ({"cmd": "backup", "engine": "tsdb"}, "missing 'path'"),
                ({"cmd": "restore", "engine": "tsdb"}, "missing 'archive'"),
                ({"cmd": "restore", "engine": "tsdb", "archive": "a.tgz"}, "missing 'target'"),
                ({"cmd": "restore", "engine": "tsdb", "archive": "none.tgz", "target": "t"},
                 "backup archive not found: "),
                ({"cmd": "backup", "engine": "tsdb", "path": "../out.tgz"}, "path escapes the backup directory"),
                ({"cmd": "backup", "engine": "tsdb", "path": "x\u0000y"}, "path contains a NUL character"),
                ({"cmd": "restore", "engine": "tsdb", "archive": "/etc/passwd", "target": "t"},
                 "path escapes the backup directory"),
            ]
            with Client(server.host, server.port) as c:
                for req, message in cases:
                    r = c.call(req)
                    self.assertFalse(r["ok"], req)
                    self.assertIn(message, r["error"], req)
                self.assertEqual(c.ok(tsdb("write", points=[])), {"written": 0})
                self.assertEqual(c.ok(tsdb("write_lp", lp="")), {"written": 0})
                self.assertEqual(c.ok(tsdb("rollups")), [])
                self.assertEqual(c.ok({"cmd": "tsdb", "engine": "doc", "op": "stats"})["points"], 0)
                c.ok({"cmd": "backup", "engine": "tsdb", "path": "once.tgz"})
                self.assertIn("backup target already exists: ",
                              c.call({"cmd": "backup", "engine": "tsdb", "path": "once.tgz"})["error"])
        finally:
            server.cleanup()

    def test_field_type_conflict_is_refused_and_what_was_stored_stays_readable(self):
        server = Server(env=TSDB)
        again = None
        try:
            with Client(server.host, server.port) as c:
                self.assertEqual(c.ok(tsdb("write_lp", lp="cpu,host=a v=0.5 1000\ncpu,host=a v=0.7 2000")),
                                 {"written": 2})
                r = c.call(tsdb("write_lp", lp='cpu,host=a v=0.9 3000\ncpu,host=b v="oops" 3000'))
                self.assertFalse(r["ok"])
                self.assertEqual(r["error"], 'field type conflict: input field "v" on measurement "cpu" is type '
                                             'string, already exists as type float')
                r = c.call(tsdb("write", points=[{"measurement": "cpu", "ts": 4000, "tags": {"host": "c"},
                                                  "fields": {"v": "text"}}]))
                self.assertIn("field type conflict", r["error"])
            server.stop(__import__("signal").SIGKILL)
            again = Server(data_dir=server.data_dir, env=TSDB)
            with Client(again.host, again.port) as c:
                self.assertIn("field type conflict",
                              c.call(tsdb("write_lp", lp='cpu,host=d v="late" 5000'))["error"])
                got = c.ok(tsdb("query", measurement="cpu", field="v", agg="count"))
                self.assertEqual(got, [{"tags": {}, "type": "float", "points": [{"ts": 1000, "value": 2.0}]}])
        finally:
            if again:
                again.stop()
            server.cleanup()

    def test_unfinished_backups_are_swept_at_start_and_their_names_reserved(self):
        server = Server(env=TSDB)
        again = None
        try:
            with Client(server.host, server.port) as c:
                c.ok(tsdb("write_lp", lp="cpu v=1 1000"))
                c.ok({"cmd": "backup", "engine": "tsdb", "path": "whole.tgz"})
                for req in ({"cmd": "backup", "engine": "tsdb", "path": "x.tgz.tmp-AbC123"},
                            {"cmd": "restore", "engine": "tsdb", "archive": "whole.tgz", "target": "t.restore-q1w2e3"},
                            {"cmd": "backup", "path": "docs.tar.gz.tmp-zzzzzz"}):
                    self.assertIn("name reserved for unfinished backups and restores", c.call(req)["error"], req)
            backups = os.path.join(server.data_dir, "_backups")
            self.assertEqual(sorted(os.listdir(backups)), ["whole.tgz"])
            server.stop(__import__("signal").SIGKILL)
            # What a backup or restore killed midway leaves behind; kept: finished archives and
            # names that only look alike.
            os.makedirs(os.path.join(backups, "sub", "db.restore-Xy12Zq", "inner"))
            for name in ("half.tgz.tmp-a1b2c3", os.path.join("sub", "docs.tar.gz.tmp-000000"), "keep.tmp-12",
                         "keep.restore-1234567"):
                with open(os.path.join(backups, name), "wb") as f:
                    f.write(b"partial")
            again = Server(data_dir=server.data_dir, env=TSDB)
            left = sorted(os.path.relpath(os.path.join(d, n), backups)
                          for d, dirs, files in os.walk(backups) for n in dirs + files)
            self.assertEqual(left, ["keep.restore-1234567", "keep.tmp-12", "sub", "whole.tgz"])
            with Client(again.host, again.port) as c:
                c.ok({"cmd": "restore", "engine": "tsdb", "archive": "whole.tgz", "target": "copy"})
            self.assertEqual(sorted(os.listdir(backups)), ["copy", "keep.restore-1234567", "keep.tmp-12", "sub",
                                                           "whole.tgz"])
        finally:
            if again:
                again.stop()
            server.cleanup()

    def test_disabled_engine_still_restores(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                self.assertEqual(c.call({"cmd": "tsdb"})["error"], "TSDB engine is not enabled (set TAVRI_TSDB=1)")
                self.assertEqual(c.call({"cmd": "backup", "engine": "tsdb", "path": "x"})["error"],
                                 "TSDB engine is not enabled (set TAVRI_TSDB=1)")
                self.assertIn("backup archive not found",
                              c.call({"cmd": "restore", "engine": "tsdb", "archive": "x", "target": "y"})["error"])
        finally:
            server.cleanup()

    def test_checkpoints_while_eight_connections_write_and_query(self):
        server = Server(env=dict(TSDB, TAVRI_TSDB_CHECKPOINT_BYTES="65536", TAVRI_TSDB_BLOCK_POINTS="64"))
        errors = []

        def worker(n):
            try:
                with Client(server.host, server.port) as c:
                    for b in range(15):
                        start = (n * 15 + b) * 100
                        c.ok(tsdb("write_lp", lp=lp_lines(start, 100, step=1, tags="w=%d" % n)))
                        got = c.ok(tsdb("query", measurement="temp", field="v", agg="count",
                                        tags={"w": str(n)}))
                        if got[0]["points"][0]["value"] != float((b + 1) * 100):
                            errors.append("worker %d saw %r" % (n, got))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append("worker %d: %r" % (n, e))

        try:
            threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            store = os.path.join(server.data_dir, "tsdb")
            with open(os.path.join(store, "MANIFEST")) as f:
                self.assertNotIn('"wal_seq":0', f.read())
            server.stop()
            again = Server(data_dir=server.data_dir, env=TSDB)
            try:
                with Client(again.host, again.port) as c:
                    got = c.ok(tsdb("query", measurement="temp", field="v", agg="count", interval=1))
                    counts = [p["value"] for p in got[0]["points"]]
                    self.assertEqual(len(counts), 8 * 15 * 100)
                    self.assertEqual(set(counts), {1.0})
            finally:
                again.stop()
        finally:
            server.cleanup()

    def test_backup_during_writes_is_read_by_gnu_tar_and_tar_restores(self):
        server = Server(env=dict(TSDB, TAVRI_TSDB_CHECKPOINT_BYTES="65536"))
        copy = None
        try:
            stop = threading.Event()
            five = threading.Event()
            written = []

            def writer():
                with Client(server.host, server.port) as c:
                    i = 0
                    while not stop.is_set() and i < 200:
                        c.ok(tsdb("write_lp", lp=lp_lines(i * 50, 50, step=1)))
                        written.append(i)
                        if len(written) >= 5:
                            five.set()
                        i += 1

            t = threading.Thread(target=writer)
            t.start()
            with Client(server.host, server.port) as c:
                self.assertTrue(five.wait(120), "the writer did not get five batches through")
                made = c.ok({"cmd": "backup", "engine": "tsdb", "path": "live.tgz"})
                self.assertGreater(made["size_bytes"], 0)
            stop.set()
            t.join()
            backups = os.path.join(server.data_dir, "_backups")
            names = subprocess.run(["tar", "-tzf", os.path.join(backups, "live.tgz")], check=True,
                                   capture_output=True, text=True).stdout.split()
            self.assertEqual(names[0], "MANIFEST")
            self.assertTrue(any(n.startswith("wal.") for n in names), names)
            with Client(server.host, server.port) as c:
                c.ok(tsdb("checkpoint"))
                total = c.ok(tsdb("query", measurement="temp", field="v", agg="count"))[0]["points"][0]["value"]
            # A GNU tar of the store folder restores into an empty directory and opens there.
            store = os.path.join(server.data_dir, "tsdb")
            subprocess.run(["tar", "--format=gnu", "-czf", os.path.join(backups, "gnu.tgz"), "-C", store, "."],
                           check=True)
            with Client(server.host, server.port) as c:
                r = c.ok({"cmd": "restore", "engine": "tsdb", "archive": "gnu.tgz", "target": "copy"})
                self.assertEqual(r["message"], "TSDB restore complete; open a fresh TSDB engine on this directory to use")
                r = c.call({"cmd": "restore", "engine": "tsdb", "archive": "gnu.tgz", "target": "copy"})
                self.assertIn("restore target is not empty: ", r["error"])
                c.ok({"cmd": "restore", "engine": "tsdb", "archive": "live.tgz", "target": "snap"})
            copy = Server(env=dict(TSDB, TAVRI_TSDB_DATA=os.path.join(backups, "copy")))
            with Client(copy.host, copy.port) as c:
                got = c.ok(tsdb("query", measurement="temp", field="v", agg="count"))
                self.assertEqual(got[0]["points"][0]["value"], total)
            copy.cleanup()
            copy = Server(env=dict(TSDB, TAVRI_TSDB_DATA=os.path.join(backups, "snap")))
            with Client(copy.host, copy.port) as c:
                got = c.ok(tsdb("query", measurement="temp", field="v", agg="count"))
                # The snapshot holds whole batches written before it began.
                n = got[0]["points"][0]["value"]
                self.assertGreaterEqual(n, 5 * 50)
                self.assertEqual(n % 50, 0)
        finally:
            if copy:
                copy.cleanup()
            server.cleanup()

    def test_retention_rollups_and_drop_database(self):
        server = Server(env=TSDB)
        try:
            with Client(server.host, server.port) as c:
                c.ok(tsdb("write_lp", lp="cpu,host=a usage=1 10\ncpu,host=a usage=3 110\ncpu,host=a usage=5 210"))
                self.assertEqual(c.ok(tsdb("rollup_add", measurement="cpu", interval=100, aggs=["avg", "p99"])),
                                 {"ok": True})
                self.assertEqual(c.ok(tsdb("rollup_refresh", now=250)), {"written": 2})
                self.assertEqual(c.ok(tsdb("rollups")), [{"measurement": "cpu", "label": "100ms", "interval": 100}])
                # The source point at 10 and the two derived fields of bucket 0.
                self.assertEqual(c.ok(tsdb("retention", cutoff=100)), {"removed": 3})
            server.stop()
            again = Server(data_dir=server.data_dir, env=TSDB)
            try:
                with Client(again.host, again.port) as c:
                    # Retention made durable before it answered; rollups kept their progress.
                    cnt = c.ok(tsdb("query", measurement="cpu", field="usage", agg="count"))
                    self.assertEqual(cnt[0]["points"][0]["value"], 2.0)
                    self.assertEqual(c.ok(tsdb("rollup_refresh", now=250)), {"written": 0})
                    derived = c.ok(tsdb("query", measurement="cpu@100ms", field="usage_mean", interval=100))
                    self.assertEqual(derived[0]["points"], [{"ts": 100, "value": 3.0}])
                    c.ok({"cmd": "create_database", "name": "shop"})
                    c.ok(tsdb("write_lp", lp="x v=1 1", db="shop"))
                    c.ok({"cmd": "drop_database", "name": "shop"})
                    c.ok({"cmd": "create_database", "name": "shop"})
                    self.assertEqual(c.ok(tsdb("query", measurement="x", field="v", db="shop")), [])
            finally:
                again.stop()
        finally:
            server.cleanup()

    def test_roles_under_auth(self):
        server = Server(env=dict(TSDB, TAVRI_AUTH="1"))
        try:
            admin_pw = server.admin_password()
            with Client(server.host, server.port) as a:
                a.ok({"cmd": "auth_simple", "username": "admin", "password": admin_pw})
                a.ok({"cmd": "create_user", "username": "reader", "password": "pw", "role": "read"})
                a.ok({"cmd": "create_user", "username": "guest", "password": "pw", "role": "authenticated"})
                a.ok({"cmd": "create_user", "username": "writer", "password": "pw", "role": "readwrite"})
                a.ok(tsdb("write_lp", lp="m v=1 1"))
            for user, can_write in (("reader", False), ("guest", False), ("writer", True)):
                with Client(server.host, server.port) as c:
                    c.ok({"cmd": "auth_simple", "username": user, "password": "pw"})
                    r = c.call(tsdb("write_lp", lp="m v=2 2"))
                    self.assertEqual(r["ok"], can_write, (user, r))
                    if not can_write:
                        self.assertEqual(r["error"], "permission denied: read-only role cannot write time-series")
                        self.assertEqual(c.call(tsdb("checkpoint"))["error"],
                                         "permission denied: read-only role cannot checkpoint")
                    self.assertTrue(c.call(tsdb("query", measurement="m", field="v"))["ok"])
                    self.assertTrue(c.call(tsdb("stats"))["ok"])
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
