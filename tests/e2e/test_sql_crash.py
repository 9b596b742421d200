"""SIGKILL rounds under a mixed autocommit SQL load with a small checkpoint threshold: after
every restart each acknowledged statement is present, the statement in flight is applied whole
or not at all, and the primary key and the index answer what a full scan answers."""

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


if __name__ == "__main__":
    unittest.main()
