"""SQL on a Raft cluster of real tavri-server processes on loopback: writes on the leader reach every
node with the very values the leader decided (row ids, AUTO_INCREMENT, RANDOM(), NOW()), followers
read locally and refuse writes, interactive transactions reach the cluster at their COMMIT, the rows
survive the leader's death, and a node that catches up by snapshot holds them."""

import os
import shutil
import signal
import threading
import unittest

from cluster_harness import Cluster, wait_until
from test_cluster_snapshot import THRESHOLD, TRAILING, insert_range, purged_index

SQL_ENV = {"TAVRI_SQL": "1"}


def sql(node, text, params=None, client=None):
    req = {"cmd": "sql", "sql": text}
    if params is not None:
        req["params"] = params
    return client.call(req) if client else node.call(req)


def ok(r):
    assert r.get("ok"), r
    return r["data"]


def rows(node, text="SELECT id, name, r, ts FROM t ORDER BY id"):
    return ok(sql(node, text))[0]["rows"]


def wait_rows(node, want, text="SELECT id, name, r, ts FROM t ORDER BY id", timeout=60):
    def holds():
        r = sql(node, text)  # the table itself may not have reached the node yet
        return r.get("ok") and r["data"][0]["rows"] == want

    return wait_until("node %d to hold %r" % (node.node_id, want), holds, timeout)


class ClusterSqlTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3, env=SQL_ENV).start().form()
        self.addCleanup(self.cluster.stop)

    def test_writes_reads_transactions_and_failover(self):
        leader = self.cluster.leader()
        followers = [n for n in self.cluster.nodes if n is not leader]
        ok(sql(leader, "CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, name TEXT, r DOUBLE, ts TIMESTAMP)"))
        self.assertEqual(ok(sql(leader, "INSERT INTO t (name, r, ts) VALUES ('a', RANDOM(), NOW()), "
                                        "('b', RANDOM(), NOW())"))[0]["affected"], 2)
        want = rows(leader)
        self.assertEqual([r[:2] for r in want], [[1, "a"], [2, "b"]])
        for f in followers:
            wait_rows(f, want)

        # A follower answers reads from its own state and refuses writes.
        r = sql(followers[0], "INSERT INTO t (name) VALUES ('no')")
        self.assertFalse(r["ok"])
        self.assertTrue(r["error"].startswith("raft error: "), r)
        r = sql(followers[0], "UPDATE t SET name = 'no'")
        self.assertTrue(r["error"].startswith("raft error: "), r)
        self.assertEqual(rows(followers[0]), want)

        # A self-contained batch; a batch that would leave a transaction open is refused.
        ok(sql(leader, "BEGIN; INSERT INTO t (name) VALUES ('c'); UPDATE t SET name = 'A' WHERE id = 1; COMMIT"))
        r = sql(leader, "BEGIN; INSERT INTO t (name) VALUES ('never')")
        self.assertEqual(r["error"], "in cluster mode, start an interactive transaction with a lone BEGIN "
                                     "(or send a self-contained BEGIN..COMMIT batch)")

        # An interactive transaction: its statements run on the leader, the cluster sees them at COMMIT.
        with leader.client() as c:
            ok(sql(leader, "BEGIN", client=c))
            ok(sql(leader, "INSERT INTO t (name) VALUES ('d')", client=c))
            ok(sql(leader, "INSERT INTO t (name) VALUES ($1)", params=["e"], client=c))
            inside = ok(sql(leader, "SELECT name FROM t WHERE id > 3 ORDER BY id", client=c))[0]["rows"]
            self.assertEqual(inside, [["d"], ["e"]])
            self.assertEqual(rows(followers[1], "SELECT COUNT(*) FROM t WHERE id > 3"), [[0]])
            self.assertEqual(sql(leader, "COMMIT", client=c), {"ok": True, "data": [{"transaction": True}]})

        # A prepared write replicates like a text.
        with leader.client() as c:
            stmt = ok(c.call({"cmd": "prepare", "engine": "sql", "sql": "INSERT INTO t (name) VALUES ($1)"}))["stmt"]
            ok(c.call({"cmd": "exec", "engine": "sql", "stmt": stmt, "params": ["f"]}))

        want = rows(leader)
        self.assertEqual([r[:2] for r in want], [[1, "A"], [2, "b"], [3, "c"], [4, "d"], [5, "e"], [6, "f"]])
        for f in followers:
            wait_rows(f, want)

        # The leader dies: the survivors keep every row and take writes under a new leader.
        leader.kill(signal.SIGKILL)
        new_leader = self.cluster.leader(among=followers, timeout=60)
        for f in followers:
            self.assertEqual(rows(f), want)
        ok(sql(new_leader, "INSERT INTO t (name) VALUES ('g')"))
        after = rows(new_leader)
        self.assertEqual([r[:2] for r in after][-1], [7, "g"])
        for f in followers:
            wait_rows(f, after)
        # The old leader comes back and catches up without applying anything twice.
        leader.start()
        wait_rows(leader, after)


class ClusterSqlSnapshotTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3, env=SQL_ENV).start().form()
        self.addCleanup(self.cluster.stop)

    def test_a_node_catching_up_by_snapshot_holds_the_sql_rows(self):
        leader, follower, late = self.cluster.nodes
        self.assertEqual(self.cluster.leader(), leader)
        ok(sql(leader, "CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, name TEXT, r DOUBLE, ts TIMESTAMP)"))
        ok(sql(leader, "CREATE INDEX t_name ON t (name)"))
        ok(sql(leader, "INSERT INTO t (name, r, ts) VALUES ('before', RANDOM(), NOW())"))
        wait_rows(late, rows(leader))
        late_index = late.metrics()["last_log_index"]
        late.kill()

        # SQL rows while it is down, from several connections, then enough entries for a purge.
        errors = []

        def writer(k):
            try:
                with leader.client() as c:
                    for i in range(10):
                        r = sql(leader, "INSERT INTO t (name, r, ts) VALUES ($1, RANDOM(), NOW())",
                                params=["w%d-%d" % (k, i)], client=c)
                        if not r.get("ok"):
                            errors.append(r)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        ok(sql(leader, "DELETE FROM t WHERE name = 'w0-0'"))
        ok(sql(leader, "CREATE VIEW names AS SELECT name FROM t"))
        insert_range(leader, list(range(THRESHOLD + TRAILING + 200)), workers=48)
        wait_until("the leader to purge its log", lambda: purged_index(leader) > late_index, timeout=180)

        late.start()
        want = rows(leader)
        self.assertEqual(len(want), 40)
        wait_rows(late, want, timeout=180)
        # The rows show while the restore is still finishing: its log line follows.
        wait_until("node 3 to install the snapshot", lambda: "raft: installed snapshot" in late.log(), 60)
        self.assertEqual(rows(late, "SELECT COUNT(*) FROM names"), [[40]])
        # Writes after the snapshot continue the same ids on every node.
        ok(sql(leader, "INSERT INTO t (name) VALUES ('after')"))
        want = rows(leader)
        for n in (follower, late):
            wait_rows(n, want)
        # A restart rebuilds from the snapshot and the log after it: nothing twice.
        late.kill()
        late.start()
        wait_rows(late, want)


class ClusterSqlLocalFailureTest(unittest.TestCase):
    """A node whose SQL engine cannot open holds every entry from the first SQL one it cannot apply:
    nothing after it counts as applied there, and once the engine opens again the node catches up
    to the very rows of the others. A statement error every node gives alike is an answer, not a
    reason to stop."""

    def setUp(self):
        self.cluster = Cluster(3, env=SQL_ENV).start().form()
        self.addCleanup(self.cluster.stop)

    def table(self, node):
        return rows(node, "SELECT id, v FROM t ORDER BY id")

    def test_a_node_that_cannot_open_its_sql_engine_holds_entries_and_catches_up(self):
        leader, _, late = self.cluster.nodes
        self.assertEqual(self.cluster.leader(), leader)
        ok(sql(leader, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)"))
        ok(sql(leader, "INSERT INTO t VALUES (1, 'a'), (2, 'b')"))
        # A constraint violation is the same answer everywhere: applied as an error, no hold.
        r = sql(leader, "INSERT INTO t VALUES (1, 'again')")
        self.assertFalse(r["ok"], r)
        ok(sql(leader, "INSERT INTO t VALUES (3, 'c')"))
        wait_rows(late, self.table(leader), "SELECT id, v FROM t ORDER BY id")
        self.assertNotIn("cannot apply entry", late.log())

        # Its SQL folder is made unopenable while it is down: a file where the folder was.
        late.kill()
        folder = os.path.join(late.data_dir, "sql")
        shutil.move(folder, folder + ".away")
        with open(folder, "w") as f:
            f.write("not a folder\n")
        late.start()
        ok(sql(leader, "UPDATE t SET v = 'b2' WHERE id = 2"))
        ok(sql(leader, "DELETE FROM t WHERE id = 1"))
        r = sql(leader, "INSERT INTO t VALUES (3, 'dup')")
        self.assertFalse(r["ok"], r)
        ok(sql(leader, "BEGIN; INSERT INTO t VALUES (4, 'd'); UPDATE t SET v = 'c2' WHERE id = 3; COMMIT"))
        ok(leader.call({"cmd": "insert", "collection": "after", "doc": {"n": 1}}))
        last = leader.metrics()["last_applied"]
        wait_until("node 3 to receive the log", lambda: late.metrics()["last_log_index"] ==
                   leader.metrics()["last_log_index"])


        def after_docs():
            return late.call({"cmd": "find", "collection": "after", "query": {}}).get("data") or []

        wait_until("node 3 to hold the entries back (or to apply them)",
                   lambda: "cannot apply entry" in late.log() or after_docs())

        # Held: neither the SQL entries nor the document written after them count as applied.
        self.assertEqual(after_docs(), [], "node 3 applied entries after one it could not apply")
        self.assertNotEqual(late.metrics()["last_applied"], last)

        # The folder is back: the node applies everything it held, in order, and nothing twice.
        os.remove(folder)
        shutil.move(folder + ".away", folder)
        want = self.table(leader)
        self.assertEqual(want, [[2, "b2"], [3, "c2"], [4, "d"]])
        wait_rows(late, want, "SELECT id, v FROM t ORDER BY id")
        wait_until("node 3 to apply the document", lambda: len(after_docs()) == 1)
        wait_until("node 3 to apply as far as the leader", lambda: late.metrics()["last_applied"] == last)
        self.assertIn("applies again from entry", late.log())

        # Writes go on reaching it, and a restart replays nothing twice.
        ok(sql(leader, "INSERT INTO t VALUES (5, 'e')"))
        want = self.table(leader)
        wait_rows(late, want, "SELECT id, v FROM t ORDER BY id")
        late.kill()
        late.start()
        self.assertEqual(self.table(late), want)


if __name__ == "__main__":
    unittest.main()
