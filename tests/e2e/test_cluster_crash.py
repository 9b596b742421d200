"""Nodes of a 3-node cluster killed with SIGKILL under load.

Whole-cluster rounds: every node killed at once, round after round; each acknowledged write is on
every node afterwards, and no write is there twice (TAVRI_CLUSTER_CRASH_ROUNDS sets the rounds).

Single kills: leaders and followers killed one at a time, each after a random number of answers,
under concurrent inserts, updates and deletes by `_id`, a register written and compare-and-set,
and SQL INSERTs, DELETEs, counter UPDATEs (`v = v + 1`) and interactive transactions (a lone
BEGIN, an INSERT and a tally UPDATE, a lone COMMIT) by other clients. Some victims stay down while
much is written, some are killed again soon after they come back (their first SQL requests come
from several clients at once, beside the entries they are applying), and some leaders are killed
as soon as the node that came back holds the log, when its engines may still be applying it and it
may win the election. After every disruption the SQL writers pause until every node holds the same
SQL tables byte for byte. At the end every node holds the same documents and SQL rows byte for
byte, every acknowledged insert's `_id` names the same document on every node, every acknowledged
SQL INSERT is there exactly once unless an acknowledged DELETE removed it (an unanswered one at
most once, and nothing else), every counter lies between its acknowledged increments and those
plus the unanswered ones, each transaction's row and tally increment are there together or not at
all, and the register's history is linearizable (TAVRI_CLUSTER_KILLS sets the leader kills; about
one follower is killed for every two leaders besides).

Partitions and pauses: the same clients and checks while the leader is cut off from the others, or
a leader or a follower is paused with SIGSTOP, then healed or continued (TAVRI_CLUSTER_FAULTS sets
the rounds)."""

import json
import os
import random
import re
import signal
import sys
import tempfile
import threading
import time
import unittest

from cluster_harness import Cluster, set_up_register, set_up_write, wait_until
from linearizability import check
from test_cluster_linearizable import History, RegisterClient, register_value

ROUNDS = int(os.environ.get("TAVRI_CLUSTER_CRASH_ROUNDS", "3"))
KILLS = int(os.environ.get("TAVRI_CLUSTER_KILLS", "3"))
FAULTS = int(os.environ.get("TAVRI_CLUSTER_FAULTS", "2"))
NOT_LEADER = "raft error: server is not the leader"
# A small checkpoint threshold: the SQL engines checkpoint while the writers run, and a node that
# comes back checkpoints the log tail it replays at open.
SQL_ENV = {"TAVRI_SQL": "1", "TAVRI_SQL_CHECKPOINT_BYTES": "65536"}
COUNTERS = 4
# The SQL tables every node must hold alike, and the query that reads each in one order.
SQL_TABLES = {"ins": "SELECT id, w, n FROM ins ORDER BY id",
              "counters": "SELECT k, v FROM counters ORDER BY k",
              "txn_ins": "SELECT id, w, n FROM txn_ins ORDER BY id",
              "txn_tally": "SELECT w, v FROM txn_tally ORDER BY w",
              "_raft_applied": "SELECT * FROM _raft_applied"}
SQL_WRITERS = 3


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


def logged_inserts(node):
    """The n of every insert into "c" in the node's Raft log file (read up to its first zero byte)."""
    try:
        with open(os.path.join(node.data_dir, "raft_log.jsonl"), "rb") as f:
            text = f.read().split(b"\0", 1)[0].decode(errors="replace")
    except OSError:
        return set()
    return {int(m) for m in re.findall(r'"collection":"c","document":\{"n":(\d+)\}', text)}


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
                    lacking = sorted(want - have)[:20]
                    # A write the cluster acknowledged is in the Raft log of a majority; one in no
                    # node's log never reached the cluster, whoever answered it.
                    logs = {n.node_id: sorted(logged_inserts(n) & set(lacking)) for n in cluster.nodes}
                    raise AssertionError("node %d lacks %s (of those, in each node's Raft log: %s); metrics %s" % (
                        node.node_id, lacking, logs, [n.metrics() for n in cluster.nodes]))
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
        self.acked = {"insert": 0, "update": 0, "delete": 0}
        self.answers = {}   # _id -> what each update or delete of it was answered, in order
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
                if kind != "insert":
                    self.answers.setdefault(req["query"]["_id"], []).append((kind, "unanswered"))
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
            if r.get("ok"):
                self.acked[kind] += 1
            if kind != "insert":
                self.answers.setdefault(req["query"]["_id"], []).append(
                    (kind, r.get("data") if r.get("ok") else r.get("error")))
            with self.progress.cond:
                self.progress.answered += 1
                self.progress.cond.notify_all()


class Gate:
    """Lets the SQL writers run, or holds them between requests: close() returns once none has a
    request under way, open() lets them go on."""

    def __init__(self):
        self.cond = threading.Condition()
        self.closed = False
        self.busy = 0

    def enter(self):
        with self.cond:
            self.cond.wait_for(lambda: not self.closed)
            self.busy += 1

    def leave(self):
        with self.cond:
            self.busy -= 1
            self.cond.notify_all()

    def close(self, timeout=180):
        with self.cond:
            self.closed = True
            if not self.cond.wait_for(lambda: self.busy == 0, timeout):
                raise AssertionError("the SQL writers did not come to a stop")

    def open(self):
        with self.cond:
            self.closed = False
            self.cond.notify_all()


class SqlClient(threading.Thread):
    """Through whichever node leads: INSERTs rows (w, n) into table "ins", DELETEs some of the
    rows it inserted, adds one to a counter of table "counters", and runs interactive transactions
    that insert (w, n) into "txn_ins" and add one to its own row of "txn_tally". A write refused as
    not the leader's never reached the log; one answered with another error, or not at all, may or
    may not have taken effect. A transaction refused before its COMMIT was sent never reached it."""

    def __init__(self, cluster, progress, wid, seed, gate):
        super().__init__(daemon=True)
        self.cluster, self.progress, self.wid, self.gate = cluster, progress, wid, gate
        self.rng = random.Random(seed)
        self.stop = threading.Event()
        self.target = wid % len(cluster.nodes)
        self.n = 0
        self.inserted, self.unsure_inserts = set(), set()
        self.deleted, self.unsure_deletes = set(), set()
        self.added = [0] * COUNTERS
        self.unsure_adds = [0] * COUNTERS
        self.txns, self.unsure_txns = set(), set()
        self.call_timeout = 60

    def run(self):
        while not self.stop.is_set():
            node = self.cluster.nodes[self.target]
            if not node.alive():
                self.target = (self.target + 1) % len(self.cluster.nodes)
                time.sleep(0.01)
                continue
            self.gate.enter()
            try:
                outcome = self.one_write(node)
            finally:
                self.gate.leave()
            if outcome != "sure":
                self.target = (self.target + 1) % len(self.cluster.nodes)
                continue
            with self.progress.cond:
                self.progress.answered += 1
                self.progress.cond.notify_all()

    def one_write(self, node):
        """One write on `node`: "sure" when acknowledged, "refused" when it never reached the log,
        "unsure" otherwise."""
        roll = self.rng.random()
        if roll < 0.2:
            return self.transaction(node)
        if roll < 0.3 and self.inserted - self.deleted - self.unsure_deletes:
            n = self.rng.choice(sorted(self.inserted - self.deleted - self.unsure_deletes))
            what, done, unsure = n, self.deleted, self.unsure_deletes
            req = {"cmd": "sql", "sql": "DELETE FROM ins WHERE w = $1 AND n = $2", "params": [self.wid, n]}
        elif roll < 0.65:
            self.n += 1
            what, done, unsure = self.n, self.inserted, self.unsure_inserts
            req = {"cmd": "sql", "sql": "INSERT INTO ins (w, n) VALUES ($1, $2)", "params": [self.wid, self.n]}
        else:
            what, done, unsure = self.rng.randrange(COUNTERS), self.added, self.unsure_adds
            req = {"cmd": "sql", "sql": "UPDATE counters SET v = v + 1 WHERE k = $1", "params": [what]}
        try:
            with node.client(self.call_timeout) as c:
                r = c.call(req)
        except (OSError, ConnectionError, ValueError):
            r = None
        if r is not None and r.get("error") == NOT_LEADER:
            return "refused"
        sure = r is not None and r.get("ok")
        target = done if sure else unsure
        if isinstance(target, set):
            target.add(what)
        else:
            target[what] += 1
        return "sure" if sure else "unsure"

    def transaction(self, node):
        self.n += 1
        n = self.n
        try:
            with node.client(self.call_timeout) as c:
                for text, params in (("BEGIN", None), ("INSERT INTO txn_ins (w, n) VALUES ($1, $2)", [self.wid, n]),
                                     ("UPDATE txn_tally SET v = v + 1 WHERE w = $1", [self.wid])):
                    req = {"cmd": "sql", "sql": text}
                    if params:
                        req["params"] = params
                    r = c.call(req)
                    if not r.get("ok"):
                        # Nothing of it reached the log before its COMMIT.
                        c.call({"cmd": "sql", "sql": "ROLLBACK"})
                        return "refused"
                try:
                    r = c.call({"cmd": "sql", "sql": "COMMIT"})
                except (OSError, ConnectionError, ValueError):
                    self.unsure_txns.add(n)
                    return "unsure"
                if r.get("ok"):
                    self.txns.add(n)
                    return "sure"
                error = r.get("error") or ""
                if error.startswith(NOT_LEADER) or error.startswith("raft error: the leader changed"):
                    if "still open" in error:
                        c.call({"cmd": "sql", "sql": "ROLLBACK"})
                    return "refused"
                self.unsure_txns.add(n)
                return "unsure"
        except (OSError, ConnectionError, ValueError):
            return "refused"  # the connection went before the COMMIT was sent


def sql_rows(node, text):
    r = node.call({"cmd": "sql", "sql": text})
    if not r.get("ok"):
        return None
    return r["data"][0]["rows"]


def sql_text(node, text):
    """A query's answer on `node` as the text it was sent in, or None when it failed."""
    r = node.call({"cmd": "sql", "sql": text})
    if not r.get("ok"):
        return None
    return json.dumps(r["data"], separators=(",", ":"))


def same_sql_tables(cluster, where, timeout=120):
    """Waits until every node answers every table of SQL_TABLES with the same text; fails naming
    the first table that differs and each node's row count of it."""
    for name, text in SQL_TABLES.items():
        def same():
            got = [sql_text(n, text) for n in cluster.nodes]
            return got[0] is not None and all(g == got[0] for g in got)
        try:
            wait_until("every node to hold the same table %s" % name, same, timeout)
        except AssertionError:
            got = [sql_rows(n, text) for n in cluster.nodes]
            raise AssertionError("%s: the replicas' table %s differ (rows %s)" % (
                where, name, [None if g is None else len(g) for g in got]))


def applied_index(node):
    """The last log index the node has applied, in the numbering of its raft_meta.json (its
    metrics name it as "T<term>-N<node>-<index>", counted from 1)."""
    applied = node.metrics()["last_applied"]
    return int(applied.rsplit("-", 1)[1]) - 1 if applied else -1


def recorded_applied(node):
    """The last applied log index the node's raft_meta.json names (replaced whole), or -1."""
    try:
        with open(os.path.join(node.data_dir, "raft_meta.json")) as f:
            applied = json.load(f)["sm_data"]["last_applied_log"]
    except (OSError, ValueError, KeyError, TypeError):
        return -1
    return applied["index"] if applied else -1


def first_requests_at_once(node, clients=8):
    """SQL reads from several fresh connections at the same moment, the first a node serves after
    its start (a connection pool reconnecting), while it applies the entries it missed."""
    start = threading.Barrier(clients)
    errors = []

    def one():
        try:
            with node.client() as c:
                start.wait(timeout=60)
                r = c.call({"cmd": "sql", "sql": "SELECT COUNT(*) FROM ins"})
                # A node that never applied the CREATE TABLE may answer that the table is missing.
                if not r.get("ok") and "no such table" not in str(r.get("error")).lower():
                    errors.append(r)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=one) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise AssertionError("node %d refused its first SQL requests: %r" % (node.node_id, errors[0]))


def documents(node, collection="docs"):
    """The text of every document of `collection` as the node serves it, in its order."""
    r = node.call({"cmd": "find", "collection": collection, "query": {}})
    if not r.get("ok"):
        return None
    return [json.dumps(d, separators=(",", ":")) for d in r["data"]]


def keep_history(ops):
    """Writes the register's history to the file TAVRI_REGISTER_HISTORY names, if it names one, so
    the check can be run on it again offline (python3 linearizability.py FILE); returns the name."""
    keep = os.environ.get("TAVRI_REGISTER_HISTORY")
    if keep:
        with open(keep + ".tmp", "w") as f:
            json.dump(ops, f)
        os.replace(keep + ".tmp", keep)
    return keep


class Work:
    """The clients of the single-fault tests: two on the register, two on documents, three on SQL
    tables, all counting their answers in one History. A call not answered within `call_timeout`
    seconds counts as unanswered, and the client goes on with another node."""

    def __init__(self, cluster, rng, call_timeout=60):
        self.cluster = cluster
        set_up_register(cluster)
        for text in ("CREATE TABLE ins (id INT PRIMARY KEY AUTO_INCREMENT, w INT, n INT)",
                     "CREATE TABLE counters (k INT PRIMARY KEY, v INT)",
                     "INSERT INTO counters (k, v) VALUES %s" % ", ".join("(%d, 0)" % k for k in range(COUNTERS)),
                     "CREATE TABLE txn_ins (id INT PRIMARY KEY AUTO_INCREMENT, w INT, n INT)",
                     "CREATE TABLE txn_tally (w INT PRIMARY KEY, v INT)",
                     "INSERT INTO txn_tally (w, v) VALUES %s" % ", ".join(
                         "(%d, 0)" % (w + 1) for w in range(SQL_WRITERS))):
            # A statement answered with an error only because it ran again after an unclear
            # answer (its table or its keys there already) was made by that first run.
            set_up_write(cluster, {"cmd": "sql", "sql": text},
                         lambda r: "already exists" in str(r.get("error", "")))
        self.history = History()
        self.gate = Gate()
        self.registers = [RegisterClient(cluster, self.history, i + 1, rng.random()) for i in range(2)]
        self.writers = [DocumentClient(cluster, self.history, i + 1, rng.random()) for i in range(2)]
        self.sql_writers = [SqlClient(cluster, self.history, i + 1, rng.random(), self.gate)
                            for i in range(SQL_WRITERS)]
        self.clients = self.registers + self.writers + self.sql_writers
        for c in self.clients:
            c.call_timeout = call_timeout
            c.start()
        self.history.wait_answers(10)
        self.compared = 0


    def wait_answers(self, n):
        self.history.wait_answers(n)

    def compare_sql(self, where):
        """Holds the SQL writers until every node serves the same SQL tables byte for byte."""
        self.gate.close()
        try:
            same_sql_tables(self.cluster, where)
        finally:
            self.gate.open()
        self.compared += 1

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
            kills = {"leader": 0, "follower": 0, "leader after a return": 0, "again after its return": 0}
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
                first_requests_at_once(victim)
                # The first two victims, and some later ones, come back twice: what the node wrote
                # after its first return must survive the second.
                if kills["again after its return"] < 2 or rng.random() < 0.3:
                    # Killed again once it has written down that it applied what it took since its
                    # return: a restart then replays none of it, and the node's engines must hold it.
                    work.wait_answers(rng.randint(20, 60))
                    applied = applied_index(victim)
                    wait_until("node %d to record entry %d as applied" % (victim.node_id, applied),
                               lambda: recorded_applied(victim) >= applied, 60)
                    victim.kill(signal.SIGKILL)
                    kills["again after its return"] += 1
                    work.wait_answers(rng.randint(1, 15))
                    victim.start()
                    first_requests_at_once(victim)
                    cluster.leader()
                    work.compare_sql("seed %d, after node %d came back twice (kills %r)" % (
                        seed, victim.node_id, kills))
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
                        first_requests_at_once(lead)
                cluster.leader()
                work.compare_sql("seed %d, kills %r" % (seed, kills))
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
                work.compare_sql("seed %d, faults %r" % (seed, faults))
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
        # Kept before anything is compared, so a run that fails elsewhere leaves it too (without the
        # final read of the value every node holds, which replaces it once there is one).
        keep_history(list(work.history.ops))
        def identical(collection):
            texts = [documents(n, collection) for n in cluster.nodes]
            return texts[0] is not None and all(t == texts[0] for t in texts) and texts
        for collection in ("docs", "_raft_applied"):
            try:
                got = wait_until("every node to hold the same %s" % collection,
                                 lambda: identical(collection), 60)
            except AssertionError:
                raise AssertionError("%s: the replicas' %s differ: %s" % (
                    where, collection, self.divergence(cluster, work, collection)))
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
        self.compared = work.compared
        self.check_sql(cluster, work.sql_writers, where)

        values = wait_until("every node to hold the same register value", lambda: (
            len({register_value(n) for n in cluster.nodes}) == 1 and register_value(cluster.nodes[0])), 60)
        ops = list(work.history.ops)
        last = max(o["end"] for o in ops)
        ops.append({"kind": "read", "a": None, "b": values, "ok": True, "start": last + 1, "end": last + 2})
        keep = keep_history(ops)
        began = time.monotonic()
        verdict = check(ops, 0)
        took = time.monotonic() - began
        if verdict is not None:
            # The whole history, for a look at what could not be placed.
            path = keep
            if not path:
                fd, path = tempfile.mkstemp(prefix="tavri_register_history_", suffix=".json")
                with os.fdopen(fd, "w") as f:
                    json.dump(ops, f)
            verdict += " (history in %s)" % path
        self.assertIsNone(verdict, "%s: %s" % (where, verdict))
        print("%s: document inserts, updates and deletes acknowledged %s; %d register operations (writes "
              "acknowledged %d, compare-and-sets that took effect %d, that found another value %d, "
              "unanswered %d), linearizable, checked in %.1f s" % (
                  where, "/".join(str(sum(w.acked[k] for w in work.writers)) for k in ("insert", "update", "delete")),
                  len(ops), sum(o["kind"] == "write" and o["ok"] is True for o in ops),
                  sum(o["kind"] == "cas" and o["ok"] is True for o in ops),
                  sum(o["kind"] == "cas" and o["ok"] is False for o in ops), sum(o["ok"] is None for o in ops),
                  took), file=sys.stderr)

    def divergence(self, cluster, work, collection):
        """What differs between the nodes' copies of `collection`: each node's Raft position, the
        documents not alike on every node with what their clients were answered, and whether the
        copies still came together in the next minutes (then the nodes were slow, not apart)."""
        def metrics(n):
            try:
                m = n.metrics()
                return (m["state"], m["current_term"], m["last_log_index"], m["last_applied"])
            except (OSError, ConnectionError, ValueError, KeyError):
                return None
        positions = [metrics(n) for n in cluster.nodes]
        got = [documents(n, collection) or [] for n in cluster.nodes]
        by_id = [{json.loads(t)["_id"]: t for t in texts} for texts in got]
        apart = sorted({i for m in by_id for i in m if len({m.get(i) for m in by_id}) > 1},
                       key=lambda i: (str(type(i)), i))
        answers = {}
        for w in work.writers:
            for doc_id, n in w.inserted.items():
                answers[doc_id] = [("insert", "acknowledged, n %d of writer %d" % (n, w.wid))]
            for doc_id, said in w.answers.items():
                answers[doc_id] = answers.get(doc_id, []) + said
        shown = ["_id %r: %s; answered %s" % (i, [m.get(i) for m in by_id], answers.get(i, "nothing"))
                 for i in apart[:8]]
        began = time.monotonic()
        later = None
        while time.monotonic() - began < 300:
            texts = [documents(n, collection) for n in cluster.nodes]
            if texts[0] is not None and all(t == texts[0] for t in texts):
                later = time.monotonic() - began
                break
            time.sleep(1)
        return "counts %s, Raft (state, term, last log index, last applied) %s; %d documents apart, " \
               "first %s; %s" % (
                   [len(t) for t in got], positions, len(apart), shown,
                   "alike %.0f s later" % later if later is not None else "still apart 300 s later, Raft %s" % (
                       [metrics(n) for n in cluster.nodes],))

    def check_sql(self, cluster, sql_writers, where):
        same_sql_tables(cluster, where)
        node = cluster.nodes[0]
        ins, counters = sql_rows(node, SQL_TABLES["ins"]), dict(sql_rows(node, SQL_TABLES["counters"]))
        txn_ins, tally = sql_rows(node, SQL_TABLES["txn_ins"]), dict(sql_rows(node, SQL_TABLES["txn_tally"]))
        held = {}
        for _, w, n in ins:
            held[(w, n)] = held.get((w, n), 0) + 1
        lost, doubled, undeleted, unsure_in = [], [], [], 0
        for c in sql_writers:
            for n in c.inserted | c.unsure_inserts:
                count = held.get((c.wid, n), 0)
                if count > 1:
                    doubled.append((c.wid, n))
                elif n in c.deleted and count:
                    undeleted.append((c.wid, n))
                elif n in c.inserted and n not in c.deleted | c.unsure_deletes and not count:
                    lost.append((c.wid, n))
                unsure_in += count if n in c.unsure_inserts else 0
        known = {(c.wid, n) for c in sql_writers for n in c.inserted | c.unsure_inserts}
        foreign = sorted(k for k in held if k not in known)
        wrong = []
        for k in range(COUNTERS):
            sure = sum(c.added[k] for c in sql_writers)
            unsure = sum(c.unsure_adds[k] for c in sql_writers)
            if not sure <= counters[k] <= sure + unsure:
                wrong.append((k, counters[k], sure, unsure))
        # A transaction's row and its tally increment land together: each writer's tally counts
        # exactly its rows that are there.
        txn_held = {}
        for _, w, n in txn_ins:
            txn_held.setdefault(w, []).append(n)
        torn = []
        for c in sql_writers:
            mine = txn_held.get(c.wid, [])
            if (len(mine) != len(set(mine)) or not c.txns <= set(mine) <= c.txns | c.unsure_txns
                    or tally[c.wid] != len(mine)):
                torn.append((c.wid, tally[c.wid], len(mine), sorted(c.txns - set(mine))[:5],
                             sorted(set(mine) - c.txns - c.unsure_txns)[:5]))
        acked = sum(len(c.inserted) for c in sql_writers)
        self.assertEqual((lost, doubled, undeleted, foreign, wrong, torn), ([], [], [], [], [], []),
                         "%s: of %d acknowledged SQL inserts lost, twice, deleted but there, rows no one "
                         "inserted, counters (k, value, acknowledged, unanswered) off, transactions (w, tally, "
                         "rows, acknowledged missing, unknown) torn" % (where, acked))
        self.assertGreater(acked, 10)
        print("%s: %d SQL inserts acknowledged, %d unanswered (%d of them present), %d deletes acknowledged, "
              "%d transactions acknowledged, %d unanswered; counters %s, %d unanswered increments; SQL tables "
              "compared after %d disruptions" % (
                  where, acked, sum(len(c.unsure_inserts) for c in sql_writers), unsure_in,
                  sum(len(c.deleted) for c in sql_writers), sum(len(c.txns) for c in sql_writers),
                  sum(len(c.unsure_txns) for c in sql_writers), [counters[k] for k in range(COUNTERS)],
                  sum(sum(c.unsure_adds) for c in sql_writers), self.compared), file=sys.stderr)

if __name__ == "__main__":
    unittest.main()
