"""SIGKILL rounds under a load of SQL transactions over tables tied by foreign keys (ON DELETE
CASCADE and SET NULL), with savepoints rolled back and released, rolled-back transactions,
auto-commit cascades, a second connection incrementing a counter under FOR UPDATE, and a small
checkpoint threshold, on both storage layouts. After every restart each acknowledged COMMIT is
present whole and the transaction in flight is present whole or not at all (every parent's total
equals the sum of its children, the counter counts every acknowledged increment), no child row has
lost its parent, and every index answers what a full scan answers. The first SQL requests after
each restart come from several clients at once."""

import os
import random
import shutil
import threading
import unittest

from harness import Server, crash_rounds, skip_without_binary, stop_by_progress
from tavri_client import Client
from test_sql_crash import first_requests_at_once

TAGS = ["a", "b", "c"]


def sql(c, text, params=None):
    req = {"cmd": "sql", "sql": text}
    if params is not None:
        req["params"] = params
    r = c.call(req)
    if not r.get("ok"):
        raise AssertionError("%s: %s" % (text, r))
    return r["data"]


def rows(c, text, params=None):
    return [tuple(r) for r in sql(c, text, params)[-1]["rows"]]


class Model:
    """What the committed tables hold: parents {id: total}, children {id: (parent, v)}, notes
    {id: (parent or None, tag)}."""

    def __init__(self):
        self.parents, self.children, self.notes = {}, {}, {}
        self.next_id = 1

    def fresh(self):
        self.next_id += 1
        return self.next_id - 1

    def copy(self):
        m = Model()
        m.parents, m.children, m.notes = dict(self.parents), dict(self.children), dict(self.notes)
        m.next_id = self.next_id
        return m

    def delete_parent(self, p):
        self.parents.pop(p, None)
        for c in [c for c, (cp, _) in self.children.items() if cp == p]:
            del self.children[c]
        for n, (np_, tag) in list(self.notes.items()):
            if np_ == p:
                self.notes[n] = (None, tag)


def transaction(rng, m):
    """One unit of work: (statements, apply) where apply(model) makes the change it commits."""
    kind = rng.random()
    if kind < 0.3 or len(m.parents) < 3:
        p = m.fresh()
        kids = [(m.fresh(), rng.randrange(100)) for _ in range(rng.randint(1, 4))]
        note = (m.fresh(), rng.choice(TAGS))
        stmts = ["BEGIN", "INSERT INTO parent VALUES (%d, 0)" % p,
                 "INSERT INTO child VALUES " + ", ".join("(%d, %d, %d)" % (c, p, v) for c, v in kids),
                 "UPDATE parent SET total = total + %d WHERE id = %d" % (sum(v for _, v in kids), p),
                 "INSERT INTO note VALUES (%d, %d, '%s')" % (note[0], p, note[1]), "COMMIT"]

        def apply(x):
            x.parents[p] = sum(v for _, v in kids)
            for c, v in kids:
                x.children[c] = (p, v)
            x.notes[note[0]] = (p, note[1])
        return stmts, apply
    if kind < 0.5 and m.children:
        c = rng.choice(sorted(m.children))
        p, _ = m.children[c]
        d = rng.randint(-20, 20)
        stmts = ["BEGIN", "UPDATE child SET v = v + %d WHERE id = %d" % (d, c),
                 "UPDATE parent SET total = total + %d WHERE id = %d" % (d, p), "COMMIT"]

        def apply(x):
            x.children[c] = (p, x.children[c][1] + d)
            x.parents[p] += d
        return stmts, apply
    if kind < 0.65:
        # The work after the savepoint is rolled back; the work before it commits.
        p = rng.choice(sorted(m.parents))
        c1, c2, v1 = m.fresh(), m.fresh(), rng.randrange(100)
        stmts = ["BEGIN", "INSERT INTO child VALUES (%d, %d, %d)" % (c1, p, v1),
                 "UPDATE parent SET total = total + %d WHERE id = %d" % (v1, p), "SAVEPOINT s",
                 "INSERT INTO child VALUES (%d, %d, 1000)" % (c2, p),
                 "UPDATE parent SET total = total + 1000 WHERE id = %d" % p,
                 "DELETE FROM note WHERE p_id = %d" % p, "DELETE FROM parent WHERE id <> %d" % p,
                 "ROLLBACK TO SAVEPOINT s", "RELEASE SAVEPOINT s", "COMMIT"]

        def apply(x):
            x.children[c1] = (p, v1)
            x.parents[p] += v1
        return stmts, apply
    if kind < 0.75:
        p = rng.choice(sorted(m.parents))
        stmts = ["BEGIN", "DELETE FROM parent WHERE id = %d" % p, "COMMIT"]
        return stmts, lambda x: x.delete_parent(p)
    if kind < 0.82:
        p = rng.choice(sorted(m.parents))
        return ["DELETE FROM parent WHERE id = %d" % p], lambda x: x.delete_parent(p)
    if kind < 0.9:
        p = rng.choice(sorted(m.parents))
        stmts = ["BEGIN", "INSERT INTO parent VALUES (%d, 5)" % m.fresh(),
                 "UPDATE parent SET total = total + 1 WHERE id = %d" % p, "DELETE FROM child WHERE p_id = %d" % p,
                 "ROLLBACK"]
        return stmts, lambda x: None
    n = rng.choice(sorted(m.notes)) if m.notes else None
    fresh, p = m.fresh(), rng.choice(sorted(m.parents))
    tag = rng.choice(TAGS)
    stmts = ["BEGIN", "INSERT INTO note VALUES (%d, %d, '%s')" % (fresh, p, tag)]
    if n is not None:
        stmts.append("UPDATE note SET tag = '%s' WHERE id = %d" % (tag, n))
    stmts.append("COMMIT")

    def apply(x):
        x.notes[fresh] = (p, tag)
        if n is not None:
            x.notes[n] = (x.notes[n][0], tag)
    return stmts, apply


@skip_without_binary
class SqlTransactionCrashTest(unittest.TestCase):
    def run_rounds(self, disk_first):
        env = {"TAVRI_SQL": "1", "TAVRI_SQL_CHECKPOINT_BYTES": "4096", "TAVRI_SQL_DISK_FIRST": disk_first}
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        where = "layout disk-first=%s, seed %d" % (disk_first, seed)
        server = Server(env=env)
        data_dir = server.data_dir
        model = Model()
        try:
            with Client(server.host, server.port) as c:
                sql(c, "CREATE TABLE parent (id INT PRIMARY KEY, total INT)")
                sql(c, "CREATE TABLE child (id INT PRIMARY KEY, p_id INT REFERENCES parent(id) ON DELETE CASCADE,"
                       " v INT)")
                sql(c, "CREATE TABLE note (id INT PRIMARY KEY, p_id INT REFERENCES parent(id) ON DELETE SET NULL,"
                       " tag TEXT)")
                sql(c, "CREATE INDEX child_parent ON child (p_id)")
                sql(c, "CREATE INDEX note_tag ON note (tag)")
                sql(c, "CREATE TABLE tally (id INT PRIMARY KEY, n INT)")
                sql(c, "INSERT INTO tally VALUES (1, 0)")
            tally = {"committed": 0}
            # Half the rounds of the suite on each layout.
            for round_no in range(max(1, crash_rounds(20) // 2)):
                lock = threading.Lock()
                pending = []
                client = Client(server.host, server.port)

                def step():
                    with lock:
                        stmts, apply = transaction(rng, model)
                        pending[:] = [apply]
                    for text in stmts:
                        sql(client, text)
                    with lock:
                        apply(model)
                        pending.clear()

                # A second connection meanwhile: FOR UPDATE increments of one counter, each
                # touching a parent row the first connection may be deleting.
                counter = {"acked": 0, "in_flight": False}
                parents = sorted(model.parents)
                other = threading.Thread(target=self.count,
                                         args=(server, lock, counter, parents, random.Random(seed + round_no)))
                other.start()
                stop_by_progress(server, step, rng, max_acks=25)
                server.stop()
                other.join()
                client.close()
                self.assertIsNone(counter.get("error"), where)
                server = Server(data_dir=data_dir, env=env)
                first_requests_at_once(server, "SELECT n FROM tally WHERE id = 1")
                self.check(server, model, pending, "round %d, %s" % (round_no, where))
                with Client(server.host, server.port) as c:
                    n = rows(c, "SELECT n FROM tally WHERE id = 1")[0][0]
                    done = tally["committed"] + counter["acked"]
                    self.assertIn(n, [done, done + 1] if counter["in_flight"] else [done],
                                  "tally, round %d, %s" % (round_no, where))
                    tally["committed"] = n
        finally:
            server.stop()
            shutil.rmtree(os.path.dirname(data_dir), ignore_errors=True)

    @staticmethod
    def count(server, lock, counter, parents, rng):
        """Increments the counter until the server goes away. A COMMIT refused because the touched
        parent was deleted meanwhile counts as not committed."""
        try:
            with Client(server.host, server.port) as c:
                while True:
                    p = rng.choice(parents) if parents else 0
                    for text in ["BEGIN", "SAVEPOINT a", "UPDATE tally SET n = n + 100 WHERE id = 1",
                                 "ROLLBACK TO SAVEPOINT a", "UPDATE parent SET total = total + 0 WHERE id = %d" % p]:
                        r = c.call({"cmd": "sql", "sql": text})
                        if not r.get("ok"):
                            raise AssertionError("%s: %s" % (text, r))
                    n = rows(c, "SELECT n FROM tally WHERE id = 1 FOR UPDATE")[0][0]
                    with lock:
                        counter["in_flight"] = True
                    r = c.call({"cmd": "sql", "sql": "UPDATE tally SET n = $1 WHERE id = 1; COMMIT", "params": [n + 1]})
                    with lock:
                        counter["in_flight"] = False
                        if r.get("ok"):
                            counter["acked"] += 1
                        elif "does not exist" not in str(r) and "lock timeout" not in str(r):
                            raise AssertionError("COMMIT: %s" % r)
        except (OSError, EOFError, ConnectionError):
            pass  # the server went away
        except AssertionError as e:
            counter["error"] = e  # an answer the server should not have given

    def check(self, server, model, pending, where):
        with Client(server.host, server.port) as c:
            got = Model()
            got.parents = {i: t for i, t in rows(c, "SELECT id, total FROM parent")}
            got.children = {i: (p, v) for i, p, v in rows(c, "SELECT id, p_id, v FROM child")}
            got.notes = {i: (p, t) for i, p, t in rows(c, "SELECT id, p_id, tag FROM note")}
            state = lambda m: (m.parents, m.children, m.notes)
            if state(got) != state(model) and pending:
                pending[0](model)  # the transaction in flight was committed whole
            pending.clear()
            self.assertEqual(got.parents, model.parents, where)
            self.assertEqual(got.children, model.children, where)
            self.assertEqual(got.notes, model.notes, where)
            # Whole commits: every parent's total is the sum of its children.
            sums = rows(c, "SELECT p.id, p.total, COALESCE(SUM(c.v), 0) FROM parent p LEFT JOIN child c"
                           " ON c.p_id = p.id GROUP BY p.id, p.total")
            self.assertEqual([s for s in sums if s[1] != s[2]], [], where)
            self.assertEqual(rows(c, "SELECT id FROM child WHERE p_id NOT IN (SELECT id FROM parent)"), [], where)
            self.assertEqual(rows(c, "SELECT id FROM note WHERE p_id IS NOT NULL AND p_id NOT IN"
                                     " (SELECT id FROM parent)"), [], where)
            for p in random.sample(sorted(model.parents), min(5, len(model.parents))):
                by_index = rows(c, "SELECT id FROM child WHERE p_id = $1 ORDER BY id", [p])
                by_scan = rows(c, "SELECT id FROM child WHERE p_id + 0 = $1 ORDER BY id", [p])
                self.assertEqual(by_index, by_scan, "children of %d, %s" % (p, where))
                self.assertEqual(rows(c, "SELECT total FROM parent WHERE id = $1", [p]), [(model.parents[p],)], where)
            for t in TAGS:
                by_index = rows(c, "SELECT id FROM note WHERE tag = $1 ORDER BY id", [t])
                by_scan = rows(c, "SELECT id FROM note WHERE tag || '' = $1 ORDER BY id", [t])
                self.assertEqual(by_index, by_scan, "notes tagged %s, %s" % (t, where))

    def test_memory_layout(self):
        self.run_rounds("0")

    def test_disk_first_layout(self):
        self.run_rounds("1")


if __name__ == "__main__":
    unittest.main()
