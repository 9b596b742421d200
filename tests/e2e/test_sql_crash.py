"""SIGKILL rounds under a mixed autocommit SQL load with a small checkpoint threshold: after
every restart each acknowledged statement is present, the statement in flight is applied whole
or not at all, and the primary key and the index answer what a full scan answers. After every
restart the first SQL requests come from several clients at once, as a connection pool's do when
it reconnects, and a database restarted twice that way still holds every acknowledged row."""

import os
import random
import shutil
import signal
import threading
import unittest

from harness import Server, crash_rounds, skip_without_binary, stop_by_progress
from tavri_client import Client

ENV = {"TAVRI_SQL": "1", "TAVRI_SQL_CHECKPOINT_BYTES": "4096"}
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
    return [tuple(r) for r in sql(c, text, params)[0]["rows"]]


def first_requests_at_once(server, text, clients=8):
    """Sends `text` from `clients` fresh connections at the same moment: the first SQL requests
    after a start reach the server together. Returns the answers' data."""
    conns = [Client(server.host, server.port) for _ in range(clients)]
    start = threading.Barrier(clients)
    out, errors = [None] * clients, []

    def one(k):
        try:
            start.wait(timeout=60)
            out[k] = sql(conns[k], text)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(clients)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for c in conns:
            c.close()
    if errors:
        raise errors[0]
    return out


@skip_without_binary
class SqlCrashTest(unittest.TestCase):
    def test_acknowledged_statements_survive_sigkill(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        server = Server(env=ENV)
        data_dir = server.data_dir
        model = {}  # id -> (v, tag)
        next_id = [1]
        try:
            with Client(server.host, server.port) as c:
                sql(c, "CREATE TABLE acct (id INT PRIMARY KEY, v INT, tag TEXT)")
                sql(c, "CREATE INDEX by_tag ON acct (tag)")
            for round_no in range(crash_rounds(20)):
                lock = threading.Lock()
                pending = []  # the statement in flight, as a function on a model copy
                client = Client(server.host, server.port)

                def step():
                    with lock:
                        choice = rng.random()
                        if choice < 0.5 or not model:
                            ids = [next_id[0] + k for k in range(rng.randint(1, 3))]
                            next_id[0] += len(ids)
                            vals = [(i, rng.randrange(1000), rng.choice(TAGS)) for i in ids]
                            text = "INSERT INTO acct VALUES " + ", ".join("(%d, %d, '%s')" % v for v in vals)

                            def apply(m, vals=vals):
                                for i, v, t in vals:
                                    m[i] = (v, t)
                        elif choice < 0.8:
                            i = rng.choice(sorted(model))
                            v, t = rng.randrange(1000), rng.choice(TAGS)
                            text = "UPDATE acct SET v = %d, tag = '%s' WHERE id = %d" % (v, t, i)

                            def apply(m, i=i, v=v, t=t):
                                m[i] = (v, t)
                        else:
                            i = rng.choice(sorted(model))
                            text = "DELETE FROM acct WHERE id = %d" % i

                            def apply(m, i=i):
                                m.pop(i, None)
                        pending[:] = [apply]
                    sql(client, text)
                    with lock:
                        apply(model)
                        pending.clear()

                stop_by_progress(server, step, rng, max_acks=60)
                server.stop()
                client.close()
                server = Server(data_dir=data_dir, env=ENV)
                first_requests_at_once(server, "SELECT COUNT(*) FROM acct")
                with Client(server.host, server.port) as c:
                    got = {i: (v, t) for i, v, t in rows(c, "SELECT id, v, tag FROM acct ORDER BY id")}
                    if got != model and pending:
                        pending[0](model)
                    self.assertEqual(got, model, "round %d, seed %d" % (round_no, seed))
                    for t in TAGS:
                        by_index = rows(c, "SELECT id FROM acct WHERE tag = $1 ORDER BY id", [t])
                        by_scan = rows(c, "SELECT id FROM acct WHERE tag || '' = $1 ORDER BY id", [t])
                        self.assertEqual(by_index, by_scan, "index of tag %s, seed %d" % (t, seed))
                    for i in rng.sample(sorted(model), min(5, len(model))):
                        self.assertEqual(rows(c, "SELECT v, tag FROM acct WHERE id = $1", [i]), [model[i]])
        finally:
            server.stop()
            shutil.rmtree(os.path.dirname(data_dir), ignore_errors=True)


@skip_without_binary
class SqlRestartTwiceTest(unittest.TestCase):
    """Batches of INSERTs, SIGKILL, a restart whose first requests come from eight clients at
    once, more batches, SIGKILL again, and so on: after every restart the table holds every
    acknowledged row. Large rows at the default checkpoint threshold and small rows at a 2 MiB
    one, so that each start replays a log tail long enough to be checkpointed at open."""

    CASES = [("4 KB rows, default threshold", {}, 4000), ("100 B rows, 2 MiB threshold",
                                                         {"TAVRI_SQL_CHECKPOINT_BYTES": "2097152"}, 100)]

    def test_rows_survive_restarts_with_concurrent_first_requests(self):
        for name, extra, width in self.CASES:
            with self.subTest(name):
                self.restarts(dict({"TAVRI_SQL": "1"}, **extra), width)

    def restarts(self, env, width):
        server = Server(env=env)
        data_dir = server.data_dir
        acked = 0
        try:
            with Client(server.host, server.port) as c:
                sql(c, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)")
            for restart in range(4):
                with Client(server.host, server.port) as c:
                    for _ in range(25):
                        sql(c, "INSERT INTO t VALUES " +
                            ", ".join("(%d, '%s')" % (acked + k, "x" * width) for k in range(100)))
                        acked += 100
                server.stop(signal.SIGKILL)
                server = Server(data_dir=data_dir, env=env)
                counts = first_requests_at_once(server, "SELECT COUNT(*) FROM t")
                self.assertEqual({d[0]["rows"][0][0] for d in counts}, {acked},
                                 "rows after restart %d (%d acknowledged)" % (restart + 1, acked))
        finally:
            server.stop()
            shutil.rmtree(os.path.dirname(data_dir), ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
