"""Nodes of a 3-node cluster killed with SIGKILL under load.

Whole-cluster rounds: every node killed at once, round after round; each acknowledged write is on
every node afterwards, and no write is there twice (TAVRI_CLUSTER_CRASH_ROUNDS sets the rounds).

Single kills: leaders and followers killed one at a time, each after a random number of answers,
under concurrent inserts, updates and deletes by `_id`, a register written and compare-and-set,
and SQL INSERTs and counter UPDATEs (`v = v + 1`) by other clients. Some victims stay down while
much is written, and some leaders are killed as soon as the node that came back holds the log,
when its engines may still be applying it and it may win the election. Afterwards every node
holds the same documents and SQL rows byte for byte, every acknowledged insert's `_id` names the
same document on every node, every acknowledged SQL INSERT is there exactly once (an unanswered
one at most once, and nothing else), every counter lies between its acknowledged increments and
those plus the unanswered ones, and the register's history is linearizable
(TAVRI_CLUSTER_KILLS sets the leader kills; about one follower is killed for every two leaders
besides).

Partitions and pauses: the same clients and checks while the leader is cut off from the others, or
a leader or a follower is paused with SIGSTOP, then healed or continued (TAVRI_CLUSTER_FAULTS sets
the rounds)."""

import json
import os
import random
import signal
import sys
import tempfile
import threading
import time
import unittest

from cluster_harness import Cluster, wait_until
from linearizability import check
from test_cluster_linearizable import History, RegisterClient, register_value

ROUNDS = int(os.environ.get("TAVRI_CLUSTER_CRASH_ROUNDS", "3"))
KILLS = int(os.environ.get("TAVRI_CLUSTER_KILLS", "3"))
FAULTS = int(os.environ.get("TAVRI_CLUSTER_FAULTS", "2"))
NOT_LEADER = "raft error: server is not the leader"
SQL_ENV = {"TAVRI_SQL": "1"}
COUNTERS = 4


class Writer(threading.Thread):
    """Inserts n = 0, 1, 2, ... through whichever node leads; records the acknowledged ones."""

    def __init__(self, cluster, start_n):
        super().__init__(daemon=True)
        self.cluster = cluster
        self.n = start_n
        self.acked = []
        self.stop = threading.Event()
        self.cond = threading.Condition()

    def run(self):
        while not self.stop.is_set():
            for node in self.cluster.nodes:
                if self.stop.is_set():
                    return
                try:
                    with node.client() as c:
                        while not self.stop.is_set():
                            r = c.call({"cmd": "insert", "collection": "c", "doc": {"n": self.n}})
                            if not r.get("ok"):
                                break
                            with self.cond:
                                self.acked.append(self.n)
                                self.cond.notify_all()
                            self.n += 1
                except (OSError, ConnectionError, ValueError):
                    pass
                # An unanswered write may still commit: its number is not used again.
                self.n += 1

    def wait_acks(self, count, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.acked) >= count, timeout):
                raise AssertionError("only %d writes acknowledged" % len(self.acked))


class ClusterCrashTest(unittest.TestCase):
    def test_rounds_of_killing_every_node_keep_every_acknowledged_write(self):
        cluster = Cluster(3).start().form()
        try:
            acked = []
            next_n = 0
            rng = random.Random()
            for _ in range(ROUNDS):
                cluster.leader()
                writer = Writer(cluster, next_n)
                writer.start()
                writer.wait_acks(rng.randint(1, 30))
                for node in cluster.nodes:
                    node.kill(signal.SIGKILL)
                writer.stop.set()
                writer.join(60)
                acked += writer.acked
                next_n = writer.n + 1
                for node in cluster.nodes:
                    node.start()
            cluster.leader()
            want = set(acked)
            for node in cluster.nodes:
                def holds():
                    r = node.call({"cmd": "find", "collection": "c", "query": {}})
                    if not r.get("ok"):
                        return None
                    ns = [d["n"] for d in r["data"]]
                    return want <= set(ns) and ns
                try:
                    ns = wait_until("node %d to hold every acknowledged write" % node.node_id, holds, 60)
                except AssertionError:
                    r = node.call({"cmd": "find", "collection": "c", "query": {}})
                    have = set(d["n"] for d in r.get("data") or [])
                    raise AssertionError("node %d lacks %s; metrics %s" % (
                        node.node_id, sorted(want - have)[:20], [n.metrics() for n in cluster.nodes]))
                twice = sorted(n for n in set(ns) if ns.count(n) > 1)
                self.assertEqual(twice, [], "node %d applied writes twice" % node.node_id)
        finally:
            cluster.stop()


class DocumentClient(threading.Thread):
    """Inserts, updates and deletes documents of collection "docs" by `_id`, through whichever
    node leads. Records which document each acknowledged insert's `_id` names, and counts every
    answer in `progress` (a History) so the kills follow the work done."""

    def __init__(self, cluster, progress, wid, seed):
        super().__init__(daemon=True)
        self.cluster, self.progress, self.wid = cluster, progress, wid
        self.rng = random.Random(seed)
        self.stop = threading.Event()
        self.target = wid % len(cluster.nodes)
        self.inserted = {}  # acknowledged _id -> the document's "n"
        self.live = []      # ids this client may still update or delete
        self.n = 0
        self.call_timeout = 60

    def request(self):
        roll = self.rng.random()
        if not self.live or roll < 0.5:
            self.n += 1
            return "insert", {"cmd": "insert", "collection": "docs", "doc": {"w": self.wid, "n": self.n}}
        doc_id = self.rng.choice(self.live)
        if roll < 0.8:
            return "update", {"cmd": "update_one", "collection": "docs", "query": {"_id": doc_id},
                              "update": {"$set": {"u": self.rng.randrange(1000)}, "$inc": {"times": 1}}}
        self.live.remove(doc_id)
        return "delete", {"cmd": "delete", "collection": "docs", "query": {"_id": doc_id}}

    def run(self):
        while not self.stop.is_set():
            node = self.cluster.nodes[self.target]
            if not node.alive():
                self.target = (self.target + 1) % len(self.cluster.nodes)
                time.sleep(0.01)
                continue
            kind, req = self.request()
            try:
                with node.client(self.call_timeout) as c:
                    r = c.call(req)
            except (OSError, ConnectionError, ValueError):
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            if r.get("error") == NOT_LEADER:
                self.target = (self.target + 1) % len(self.cluster.nodes)
                if kind == "delete":
                    self.live.append(req["query"]["_id"])
                continue
            if kind == "insert" and r.get("ok"):
                self.inserted[r["data"]["id"]] = req["doc"]["n"]
                self.live.append(r["data"]["id"])
            with self.progress.cond:
                self.progress.answered += 1
                self.progress.cond.notify_all()


class SqlClient(threading.Thread):
    """INSERTs rows (w, n) into table "ins" and adds one to a counter of table "counters", through
    whichever node leads. A write refused as not the leader's never reached the log; one answered
    with another error, or not at all, may or may not have taken effect."""

    def __init__(self, cluster, progress, wid, seed):
        super().__init__(daemon=True)
        self.cluster, self.progress, self.wid = cluster, progress, wid
        self.rng = random.Random(seed)
        self.stop = threading.Event()
        self.target = wid % len(cluster.nodes)
        self.n = 0
        self.inserted, self.unsure_inserts = set(), set()
        self.added = [0] * COUNTERS
        self.unsure_adds = [0] * COUNTERS
        self.call_timeout = 60

    def run(self):
        while not self.stop.is_set():
            node = self.cluster.nodes[self.target]
            if not node.alive():
                self.target = (self.target + 1) % len(self.cluster.nodes)
                time.sleep(0.01)
                continue
            if self.rng.random() < 0.5:
                self.n += 1
                what = ("insert", self.n)
                req = {"cmd": "sql", "sql": "INSERT INTO ins (w, n) VALUES ($1, $2)", "params": [self.wid, self.n]}
            else:
                what = ("add", self.rng.randrange(COUNTERS))
                req = {"cmd": "sql", "sql": "UPDATE counters SET v = v + 1 WHERE k = $1", "params": [what[1]]}
            try:
                with node.client(self.call_timeout) as c:
                    r = c.call(req)
            except (OSError, ConnectionError, ValueError):
                r = None
            if r is not None and r.get("error") == NOT_LEADER:
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            sure = r is not None and r.get("ok")
            if what[0] == "insert":
                (self.inserted if sure else self.unsure_inserts).add(what[1])
            else:
                (self.added if sure else self.unsure_adds)[what[1]] += 1
            if not sure:
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            with self.progress.cond:
                self.progress.answered += 1
                self.progress.cond.notify_all()


def sql_rows(node, text):
    r = node.call({"cmd": "sql", "sql": text})
    if not r.get("ok"):
        return None
    return r["data"][0]["rows"]


def documents(node, collection="docs"):
    """The text of every document of `collection` as the node serves it, in its order."""
    r = node.call({"cmd": "find", "collection": collection, "query": {}})
    if not r.get("ok"):
        return None
    return [json.dumps(d, separators=(",", ":")) for d in r["data"]]


class Work:
    """The clients of the single-fault tests: two on the register, two on documents, three on SQL
    tables, all counting their answers in one History. A call not answered within `call_timeout`
    seconds counts as unanswered, and the client goes on with another node."""

    def __init__(self, cluster, rng, call_timeout=60):
        leader = cluster.leader()
        assert leader.call({"cmd": "insert", "collection": "reg", "doc": {"k": 1, "v": 0}})["ok"]
        for text in ("CREATE TABLE ins (id INT PRIMARY KEY AUTO_INCREMENT, w INT, n INT)",
                     "CREATE TABLE counters (k INT PRIMARY KEY, v INT)",
                     "INSERT INTO counters (k, v) VALUES %s" % ", ".join("(%d, 0)" % k for k in range(COUNTERS))):
            r = leader.call({"cmd": "sql", "sql": text})
            assert r.get("ok"), r
        self.history = History()
        self.registers = [RegisterClient(cluster, self.history, i + 1, rng.random()) for i in range(2)]
        self.writers = [DocumentClient(cluster, self.history, i + 1, rng.random()) for i in range(2)]
        self.sql_writers = [SqlClient(cluster, self.history, i + 1, rng.random()) for i in range(3)]
        self.clients = self.registers + self.writers + self.sql_writers
        for c in self.clients:
            c.call_timeout = call_timeout
            c.start()
        self.history.wait_answers(10)

    def wait_answers(self, n):
        self.history.wait_answers(n)

    def stop(self):
        self.history.wait_answers(10)
        for c in self.clients:
            c.stop.set()
        for c in self.clients:
            c.join(120)


class ReplicasStayIdenticalTest(unittest.TestCase):
    def test_single_kills_of_leaders_and_followers_leave_identical_replicas(self):
        cluster = Cluster(3, env=SQL_ENV).start().form()
        try:
            seed = int(os.environ.get("TAVRI_CLUSTER_KILL_SEED", random.randrange(1 << 30)))
            rng = random.Random(seed)
            work = Work(cluster, rng)
            kills = {"leader": 0, "follower": 0, "leader after a return": 0}
            while kills["leader"] < KILLS:
                lead = cluster.leader()
                role = "leader" if rng.random() < 0.7 else "follower"
                victim = lead if role == "leader" else rng.choice([n for n in cluster.nodes if n is not lead])
                # At a random point of the work, not of the clock.
                work.wait_answers(rng.randint(1, 40))
                victim.kill(signal.SIGKILL)
                kills[role] += 1
                # The other two go on answering meanwhile, now and then long enough that the victim
                # comes back far behind.
                work.wait_answers(rng.randint(1, 15) if rng.random() < 0.6 else rng.randint(60, 200))
                victim.start()
                if rng.random() < 0.4:
                    # The leader dies as soon as the returned node's log reaches its own: the returned
                    # node may still be applying it, and may win the election that follows.
                    lead = cluster.leader()
                    if lead is not victim:
                        target = lead.metrics()["last_log_index"]
                        wait_until("node %d to hold the log" % victim.node_id,
                                   lambda: (victim.metrics()["last_log_index"] or 0) >= target, 60, 0.005)
                        lead.kill(signal.SIGKILL)
                        kills["leader after a return"] += 1
                        cluster.leader()
                        work.wait_answers(rng.randint(1, 15))
                        lead.start()
                cluster.leader()
            work.stop()
            self.check_outcome(cluster, work, "seed %d, kills %r" % (seed, kills))
        finally:
            cluster.stop()

    def test_partitions_and_pauses_leave_identical_replicas(self):
        """The leader cut off (its messages dropped or left unanswered), or a leader or follower
        paused with SIGSTOP (its ports open and silent, as a hung process), while the clients go
        on; then the link healed or the node continued (TAVRI_CLUSTER_FAULTS sets the rounds)."""
        cluster = Cluster(3, env=SQL_ENV, proxied=True).start().form()
        paused = None
        try:
            seed = int(os.environ.get("TAVRI_CLUSTER_KILL_SEED", random.randrange(1 << 30)))
            rng = random.Random(seed)
            # The clients of a paused node give up on it soon, as a client of a hung server would.
            work = Work(cluster, rng, call_timeout=2)
            faults = {"leader cut off": 0, "leader paused": 0, "follower paused": 0}
            for _ in range(FAULTS):
                lead = cluster.leader()
                others = [n for n in cluster.nodes if n is not lead]
                fault = rng.choice(sorted(faults))
                work.wait_answers(rng.randint(1, 30))
                if fault == "leader cut off":
                    cluster.partition([lead], others, mode=rng.choice(["drop", "blackhole"]))
                else:
                    paused = lead if fault == "leader paused" else rng.choice(others)
                    paused.proc.send_signal(signal.SIGSTOP)
                faults[fault] += 1
                # The majority goes on answering meanwhile (under a new leader, unless a follower
                # is paused); a paused node's own clients wait for it.
                work.wait_answers(rng.randint(5, 40))
                if paused:
                    paused.proc.send_signal(signal.SIGCONT)
                    paused = None
                else:
                    cluster.heal()
                cluster.leader()
                work.wait_answers(rng.randint(5, 20))
            work.stop()
            self.check_outcome(cluster, work, "seed %d, faults %r" % (seed, faults))
        finally:
            if paused:
                paused.proc.send_signal(signal.SIGCONT)
            cluster.stop()

    def check_outcome(self, cluster, work, where):
        """Quiet now: the replicas converge on one state, and it is the same byte for byte, the
        markers of the applied entries included; no acknowledged write is lost or doubled, and
        the register's history is linearizable."""
        def identical(collection):
            texts = [documents(n, collection) for n in cluster.nodes]
            return texts[0] is not None and all(t == texts[0] for t in texts) and texts
        for collection in ("docs", "_raft_applied"):
            try:
                got = wait_until("every node to hold the same %s" % collection,
                                 lambda: identical(collection), 60)
            except AssertionError:
                got = [documents(n, collection) or [] for n in cluster.nodes]
                first = next((i for i, row in enumerate(zip(*got)) if len(set(row)) > 1), None)
                raise AssertionError("%s: the replicas' %s differ (counts %s), first at %s: %s" % (
                    where, collection, [len(t) for t in got], first,
                    [t[first] for t in got] if first is not None else ""))
            if collection == "docs":
                texts = got
        held = {}
        for text in texts[0]:
            d = json.loads(text)
            held[d["_id"]] = d
        for w in work.writers:
            for doc_id, n in w.inserted.items():
                d = held.get(doc_id)
                if d is not None:
                    self.assertEqual((d["w"], d["n"]), (w.wid, n),
                                     "%s: _id %d names another document than its insert's" % (where, doc_id))
        self.assertGreater(sum(len(w.inserted) for w in work.writers), 10)
        self.check_sql(cluster, work.sql_writers, where)

        values = wait_until("every node to hold the same register value", lambda: (
            len({register_value(n) for n in cluster.nodes}) == 1 and register_value(cluster.nodes[0])), 60)
        ops = list(work.history.ops)
        last = max(o["end"] for o in ops)
        ops.append({"kind": "read", "a": None, "b": values, "ok": True, "start": last + 1, "end": last + 2})
        verdict = check(ops, 0)
        if verdict is not None:
            # The whole history, for a look at what could not be placed.
            fd, path = tempfile.mkstemp(prefix="tavri_register_history_", suffix=".json")
            with os.fdopen(fd, "w") as f:
                json.dump(ops, f)
            verdict += " (history in %s)" % path
        self.assertIsNone(verdict, "%s: %s" % (where, verdict))
        print("%s, %d register operations" % (where, len(ops)), file=sys.stderr)

    def check_sql(self, cluster, sql_writers, where):
        tables = {"ins": "SELECT id, w, n FROM ins ORDER BY id", "counters": "SELECT k, v FROM counters ORDER BY k"}
        for name, text in tables.items():
            def same():
                got = [sql_rows(n, text) for n in cluster.nodes]
                return got[0] is not None and all(g == got[0] for g in got) and got[0]
            try:
                tables[name] = wait_until("every node to hold the same table %s" % name, same, 60)
            except AssertionError:
                got = [sql_rows(n, text) or [] for n in cluster.nodes]
                raise AssertionError("%s: the replicas' table %s differ (counts %s)" % (
                    where, name, [len(g) for g in got]))
        held = {}
        for _, w, n in tables["ins"]:
            held[(w, n)] = held.get((w, n), 0) + 1
        lost, doubled, foreign, unsure_in = [], [], [], 0
        for c in sql_writers:
            for n in c.inserted:
                if held.get((c.wid, n), 0) != 1:
                    (lost if held.get((c.wid, n), 0) == 0 else doubled).append((c.wid, n))
            for n in c.unsure_inserts:
                if held.get((c.wid, n), 0) > 1:
                    doubled.append((c.wid, n))
                unsure_in += held.get((c.wid, n), 0)
        known = {(c.wid, n) for c in sql_writers for n in c.inserted | c.unsure_inserts}
        foreign = sorted(k for k in held if k not in known)
        counters = dict(tables["counters"])
        wrong = []
        for k in range(COUNTERS):
            sure = sum(c.added[k] for c in sql_writers)
            unsure = sum(c.unsure_adds[k] for c in sql_writers)
            if not sure <= counters[k] <= sure + unsure:
                wrong.append((k, counters[k], sure, unsure))
        acked = sum(len(c.inserted) for c in sql_writers)
        unsure = sum(len(c.unsure_inserts) for c in sql_writers)
        self.assertEqual((lost, doubled, foreign, wrong), ([], [], [], []),
                         "%s: of %d acknowledged SQL inserts lost, twice, rows no one inserted, "
                         "counters (k, value, acknowledged, unanswered) off" % (where, acked))
        self.assertGreater(acked, 10)
        print("%s: %d SQL inserts acknowledged, %d unanswered (%d of them present); counters %s, "
              "%d unanswered increments" % (where, acked, unsure, unsure_in, [counters[k] for k in range(COUNTERS)],
                                            sum(sum(c.unsure_adds) for c in sql_writers)), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
