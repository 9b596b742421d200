"""Restarts of the real server after SIGKILL and SIGTERM: committed transactions stay, a wrong key
never costs a collection its data, a restart after a full disk needs no new space, rounds of
kills at random points keep every acknowledged state, and a document restore cut short leaves
no target or the whole one."""

import base64
import glob
import os
import random
import resource
import shutil
import signal
import struct
import tarfile
import tempfile
import threading
import time
import unittest

import redis

from harness import Server, at_once, crash_rounds, ready_port, skip_without_binary, stop_by_progress, \
    stop_clients_by_progress
from tavri_client import Client
from tmpfs_disk import Tmpfs


def wait_for(what, predicate, timeout=120):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


@skip_without_binary
class CrashRestartTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavri_crash_")
        self.data = os.path.join(self.root, "data")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop(signal.SIGKILL)
        for m in getattr(self, "mounts", []):
            m.unmount()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, env=None, data=None, **kw):
        s = Server(data_dir=data or self.data, env=env, **kw)
        self.servers.append(s)
        return s

    def client(self, server):
        return Client(server.host, server.port, "json")

    def commit_log_ids(self):
        """The number of ids the commit log lists: records of ids added (kind 1) and removed (2)."""
        (path,) = glob.glob(os.path.join(self.data, "**", "_tx_commit_log"), recursive=True)
        with open(path, "rb") as f:
            data = f.read()
        ids, off = set(), 8
        while off + 12 <= len(data) and any(data[off:off + 12]):
            kind, count = data[off + 4], struct.unpack_from("<I", data, off + 8)[0]
            if off + 12 + 8 * count > len(data):
                break
            got = set(struct.unpack_from("<%dQ" % count, data, off + 12))
            ids = ids | got if kind == 1 else ids - got
            off += 12 + 8 * count
        return len(ids)

    def test_committed_transaction_survives_restart(self):
        for disk_first in ("1", "0"):
            for sig in (signal.SIGTERM, signal.SIGKILL):
                with self.subTest(disk_first=disk_first, sig=sig.name):
                    self.data = os.path.join(self.root, "tx-%s-%s" % (disk_first, sig.name))
                    env = {"TAVRI_DISK_FIRST": disk_first, "TAVRI_SYNC_INTERVAL_MS": "50"}
                    s = self.start(env)
                    with self.client(s) as c:
                        c.ok({"cmd": "insert", "collection": "k", "doc": {"v": 0}})
                        c.ok({"cmd": "insert", "collection": "k", "doc": {"v": 0}})
                        c.ok({"cmd": "begin_tx"})
                        c.ok({"cmd": "update_one", "collection": "k", "query": {"_id": 1}, "update": {"$set": {"v": 1}}})
                        c.ok({"cmd": "delete_one", "collection": "k", "query": {"_id": 2}})
                        self.assertEqual(c.ok({"cmd": "commit_tx"}), "committed")
                    # A sync pass has saved the collection once the commit log forgot the id.
                    wait_for("the sync pass", lambda: self.commit_log_ids() == 0)
                    s.stop(sig)
                    for _ in range(2):  # and once more after a restart that replayed nothing
                        s = self.start(env)
                        with self.client(s) as c:
                            docs = c.ok({"cmd": "find", "collection": "k"})
                        self.assertEqual([(d["_id"], d["v"]) for d in docs], [(1, 1)])
                        s.stop(sig)

    def test_mirrored_overwrites_and_deletes_of_many_keys_across_kills_and_checkpoints(self):
        """Durable TavMem: MSETs of random keys out of a few hundred and DELs of some, over a log
        small enough that every sync pass checkpoints it, so each pass writes the dead marks of
        records all over the record file before the log is cut; SIGKILL or SIGTERM at random
        points, some within a few writes of the start. The restarted server holds every answered value, no deleted key comes back, and
        only the keys of the one command in flight may hold either value."""
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "20261230"))
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1", "TAVRI_SYNC_INTERVAL_MS": "20",
               "TAVRI_WAL_CHECKPOINT_BYTES": "65536"}
        # Twice: with the record file kept as it grows (a few hundred keys stay under the size
        # that starts a compaction), and with compaction from 64 KiB on, so that the kills also
        # fall before, during and after compactions of a store the sync pass checkpoints.
        for mode, extra in (("kept", {}), ("compacting", {"TAVRI_COMPACT_MIN_BYTES": "65536"})):
            with self.subTest(mode=mode):
                logs = self.overwrites_and_deletes_across_kills(seed, dict(env, **extra),
                                                                os.path.join(self.root, mode))
                if extra:
                    self.assertIn("compacted", logs, "no compaction ran")

    def overwrites_and_deletes_across_kills(self, seed, env, data):
        """One run of the test above on data directory `data`; returns the servers' logs."""
        rng = random.Random(seed)
        logs = []
        keys = ["key:%06d" % i for i in range(400)]
        model = {}  # key -> value; absent when deleted
        pending = [None]  # the command in flight: key -> value or None
        serial = [0]

        def recovered(s, rnd):
            with redis.Redis(port=ready_port(s, "tavmem"), socket_timeout=60) as r:
                held = {k: v.decode() for k, v in zip(keys, r.mget(keys)) if v is not None}
            for k in keys:
                allowed = {model.get(k)}
                if pending[0] and k in pending[0]:
                    allowed.add(pending[0][k])
                self.assertIn(held.get(k), allowed, "seed %d round %d: key %s" % (seed, rnd, k))
            return held

        rounds = crash_rounds(8)
        for rnd in range(rounds):
            sig = signal.SIGTERM if rnd % 4 == 3 else signal.SIGKILL
            s = self.start(env, data=data)
            model, pending[0] = recovered(s, rnd), None
            w = redis.Redis(port=ready_port(s, "tavmem"), socket_timeout=60)

            def step():
                if model and rng.random() < 0.2:
                    write = {k: None for k in rng.sample(sorted(model), min(len(model), 5))}
                    pending[0] = write
                    w.delete(*write)
                else:
                    write = {}
                    for k in rng.sample(keys, 10):
                        serial[0] += 1
                        write[k] = "v%d-%s" % (serial[0], "x" * rng.randrange(200))
                    pending[0] = write
                    w.mset(write)
                for k, v in write.items():
                    if v is None:
                        model.pop(k, None)
                    else:
                        model[k] = v
                pending[0] = None

            # Every third round ends within a few writes of the start, before the log written
            # since the open reaches its first checkpoint: what a restart leaves the log to
            # write on must replay too.
            early = rnd % 3 == 1
            try:
                stop_by_progress(s, step, rng, sig=sig, min_acks=1 if early else 50, max_acks=20 if early else 600,
                                 min_runtime=(0.0, 0.0) if early else (0.1, 0.6), max_extra_delay=0.02)
            finally:
                w.close()
            s.stop()
            logs.append(s.log())
            self.servers.remove(s)
        last = self.start(env, data=data)
        recovered(last, rounds)
        return "".join(logs)

    def test_durable_tavmem_restarts_with_eight_clients_reconnecting_at_once(self):
        """Durable TavMem killed (and stopped) again and again, and after each start eight
        clients connect at once, read back what they were answered and write on: MSETs of their
        own keys, pushes to their own list and to one list all share, MULTI/EXEC units of two
        SETs and a push, and SETs with a deadline of an hour or of 1 ms. Each key holds its last
        answered value (or, for the keys of a client's write in flight, that write's), each list
        holds every answered push exactly once and in order, a push in flight at most once at the
        end of its client's items, a unit in flight is there whole or not at all, a key set for an
        hour keeps its deadline and one set for 1 ms is gone."""
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "20261230"))
        rng = random.Random(seed)
        env = {"TAVRI_TAVMEM_PORT": "auto", "TAVRI_TAVMEM_SQL": "1", "TAVRI_SYNC_INTERVAL_MS": "20",
               "TAVRI_WAL_CHECKPOINT_BYTES": "65536"}
        clients = 8
        names = [["mk:%d:%02d" % (k, i) for i in range(12)] for k in range(clients)]
        timed = [["mt:%d:%d" % (k, i) for i in range(4)] for k in range(clients)]
        hour = 3600 * 1000
        # Per client: its keys' answered values, its answered serials in its own list and in the
        # shared one, and its write in flight: ("set", {key: value}), ("own", n), ("shared", n) or
        # ("tx", {key: value}, n) or ("timed", key, value); of its timed keys, the value of those
        # set for an hour (one set for 1 ms has expired by the next start).
        states = [{"keys": {}, "own": [], "shared": [], "timed": {}, "pending": None, "serial": 0}
                  for _ in range(clients)]

        def check(r, k, what):
            st, pending = states[k], states[k]["pending"]
            held = {n: v.decode() for n, v in zip(names[k], r.mget(names[k])) if v is not None}
            kind = pending[0] if pending else None
            for n in names[k]:
                allowed = {st["keys"].get(n)}
                if kind in ("set", "tx") and n in pending[1]:
                    allowed.add(pending[1][n])
                self.assertIn(held.get(n), allowed, "seed %d %s: client %d key %s" % (seed, what, k, n))
            lists = {"own": [int(v) for v in r.lrange("ml:%d" % k, 0, -1)],
                     "shared": [int(v.split(b":")[1]) for v in r.lrange("ml:shared", 0, -1)
                                if v.split(b":")[0] == b"%d" % k]}
            in_flight = {"own": pending[1] if kind == "own" else pending[2] if kind == "tx" else None,
                         "shared": pending[1] if kind == "shared" else None}
            for name, got in lists.items():
                allowed = [st[name]] + ([st[name] + [in_flight[name]]] if in_flight[name] is not None else [])
                self.assertIn(got, allowed, "seed %d %s: client %d's %s list" % (seed, what, k, name))
            if kind == "tx":
                applied = {held.get(n) == v for n, v in pending[1].items()} | {lists["own"] != st["own"]}
                self.assertEqual(len(applied), 1, "seed %d %s: client %d's unit in flight is there in part"
                                 % (seed, what, k))
            deadlines = {}
            for n, v in zip(timed[k], r.mget(timed[k])):
                allowed = {st["timed"].get(n)} | ({pending[2]} if kind == "timed" and pending[1] == n else set())
                deadlines[n] = None if v is None else v.decode()
                self.assertIn(deadlines[n], allowed, "seed %d %s: client %d key %s" % (seed, what, k, n))
                if v is not None:
                    self.assertTrue(0 < r.pttl(n) <= hour, "seed %d %s: %s lost its deadline" % (seed, what, n))
            st.update(keys=held, timed=deadlines, pending=None, **lists)

        for rnd in range(crash_rounds(6)):
            sig = signal.SIGTERM if rnd % 4 == 2 else signal.SIGKILL
            # One round in four acknowledges before the device flush: a kill must lose nothing then either.
            s = self.start(dict(env, TAVRI_LAZY_SYNC="1") if rnd % 4 == 3 else env)
            port = ready_port(s, "tavmem")

            def work(k, ack, rnd=rnd):
                own_rng = random.Random(seed * 1000 + rnd * clients + k)
                st = states[k]
                with redis.Redis(port=port, socket_timeout=60) as r:
                    check(r, k, "round %d" % rnd)
                    while True:
                        st["serial"] += 1
                        n, choice = st["serial"], own_rng.random()
                        if choice < 0.35:
                            write = {key: "v%d-%s" % (n, "x" * own_rng.randrange(300))
                                     for key in own_rng.sample(names[k], 3)}
                            st["pending"] = ("set", write)
                            r.mset(write)
                            st["keys"].update(write)
                        elif choice < 0.55:
                            st["pending"] = ("own", n)
                            r.rpush("ml:%d" % k, n)
                            st["own"].append(n)
                        elif choice < 0.75:
                            st["pending"] = ("shared", n)
                            r.rpush("ml:shared", "%d:%d" % (k, n))
                            st["shared"].append(n)
                        elif choice < 0.9:
                            write = {key: "t%d" % n for key in own_rng.sample(names[k], 2)}
                            st["pending"] = ("tx", write, n)
                            unit = r.pipeline(transaction=True)
                            for key, v in write.items():
                                unit.set(key, v)
                            unit.rpush("ml:%d" % k, n)
                            unit.execute()
                            st["keys"].update(write)
                            st["own"].append(n)
                        else:
                            key, long = own_rng.choice(timed[k]), own_rng.random() < 0.5
                            st["pending"] = ("timed", key, "d%d" % n if long else None)
                            r.set(key, "d%d" % n, px=hour if long else 1)
                            st["timed"][key] = "d%d" % n if long else None
                        st["pending"] = None
                        ack()
                        key = own_rng.choice(names[k])
                        got = r.get(key)
                        self.assertEqual(None if got is None else got.decode(), st["keys"].get(key),
                                         "seed %d round %d: client %d read %s" % (seed, rnd, k, key))

            stop_clients_by_progress(s, clients, work, rng, sig=sig, min_acks=100, max_acks=1500)
            s.stop()
            self.servers.remove(s)
        s = self.start(env)
        port = ready_port(s, "tavmem")

        def final(k):
            with redis.Redis(port=port, socket_timeout=60) as r:
                check(r, k, "after the last restart")

        at_once(clients, final)
        self.assertTrue(any(st["shared"] for st in states))

    def test_wrong_key_never_destroys_a_memory_collection(self):
        keys = []
        for name in ("k1", "k2"):
            path = os.path.join(self.root, name)
            with open(path, "wb") as f:
                f.write(os.urandom(32))
            keys.append(path)
        k1 = {"TAVRI_DISK_FIRST": "0", "TAVRI_ENCRYPTION_KEY": keys[0]}
        k2 = {"TAVRI_DISK_FIRST": "0", "TAVRI_ENCRYPTION_KEY": keys[1]}
        s = self.start(k1)
        with self.client(s) as c:
            c.ok({"cmd": "insert", "collection": "m", "doc": {"a": "precious"}})
        s.stop(signal.SIGTERM)
        s = self.start(k1)
        s.stop(signal.SIGTERM)
        for _ in range(2):
            s = self.start(k2)
            with self.client(s) as c:
                r = c.call({"cmd": "find", "collection": "m"})
            self.assertFalse(r["ok"], r)
            self.assertIn("cannot be opened with the configured key", r["error"])
            s.stop(signal.SIGTERM)
        self.assertEqual(glob.glob(os.path.join(self.data, "**", "*.corrupt*"), recursive=True), [])
        s = self.start(k1)
        with self.client(s) as c:
            self.assertEqual([d["a"] for d in c.ok({"cmd": "find", "collection": "m"})], ["precious"])

    def test_restart_over_stored_records_needs_no_new_space(self):
        # The sync pass never runs, so the log keeps every write that the record file holds.
        env = {"TAVRI_DISK_FIRST": "1", "TAVRI_SYNC_INTERVAL_MS": "3600000"}
        s = self.start(env)
        with self.client(s) as c:
            c.ok({"cmd": "insert_many", "collection": "full", "docs": [{"i": i, "n": 0, "pad": "p" * 3000}
                                                                       for i in range(50)]})
            for n in range(1, 11):
                c.ok({"cmd": "update", "collection": "full", "query": {}, "update": {"$set": {"n": n}}})
        s.stop(signal.SIGKILL)
        (bdat,) = glob.glob(os.path.join(self.data, "**", "full.bdat"), recursive=True)
        (wal,) = glob.glob(os.path.join(self.data, "**", "full.wal"), recursive=True)
        self.assertGreater(os.path.getsize(wal), 1 << 20)
        # No file may grow past 64 KiB more than the record file has now: the disk is "full".
        limit = os.path.getsize(bdat) + (64 << 10)

        def full_disk():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        s = self.start(env, preexec_fn=full_disk)
        with self.client(s) as c:
            docs = c.ok({"cmd": "find", "collection": "full"})
        self.assertEqual(len(docs), 50)
        self.assertEqual({d["n"] for d in docs}, {10})
        self.assertLessEqual(os.path.getsize(bdat), limit)

    def test_rounds_of_kills_and_stops_keep_every_acknowledged_state(self):
        """Plain and transactional inserts, updates and deletes of the same few documents of a
        disk-first and a memory collection; SIGKILL and SIGTERM at random points past several
        sync passes; the restarted server holds the acknowledged state, or that state plus the
        one write in flight, whole."""
        # Long runs vary the seed (TAVRI_CRASH_SEED) so that they do not all choose the same writes.
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "20261216"))
        rng = random.Random(seed)
        colls = {"cd": True, "cm": False}
        model = {}  # (collection, k) -> v; absent when deleted
        pending = [None]
        next_v = [1]

        def apply(state, write):
            out = dict(state)
            for key, v in write.items():
                if v is None:
                    out.pop(key, None)
                else:
                    out[key] = v
            return out

        def read_state(c):
            found = {}
            for coll in colls:
                for d in c.ok({"cmd": "find", "collection": coll}):
                    self.assertNotIn((coll, d["k"]), found, "key held twice")
                    found[(coll, d["k"])] = d["v"]
            return found

        for rnd in range(crash_rounds(12)):
            sig = signal.SIGTERM if rnd % 3 == 2 else signal.SIGKILL
            env = {"TAVRI_SYNC_INTERVAL_MS": "20"}
            if rnd % 4 >= 2:
                env["TAVRI_LAZY_SYNC"] = "1"
            s = self.start(env)
            with self.client(s) as c:
                if rnd == 0:
                    for coll, disk_first in colls.items():
                        c.ok({"cmd": "create_collection_with_options", "collection": coll,
                              "options": {"disk_first": disk_first}})
                found = read_state(c)
            expected = [model] + ([apply(model, pending[0])] if pending[0] else [])
            self.assertIn(found, expected, "seed %d round %d: recovered neither the acknowledged state nor it "
                                           "plus the write in flight" % (seed, rnd))
            model, pending[0] = found, None
            acked = [dict(model)]
            cur = dict(model)
            c = self.client(s)

            def step():
                tx = rng.random() < 0.5
                write = {}
                while len(write) < (rng.randint(1, 3) if tx else 1):
                    key = (rng.choice(list(colls)), rng.randrange(6))
                    if key in write:
                        continue
                    if key in cur and rng.random() < 0.35:
                        write[key] = None
                    else:
                        write[key] = next_v[0]
                        next_v[0] += 1
                pending[0] = write
                if tx:
                    c.ok({"cmd": "begin_tx"})
                for (coll, k), v in write.items():
                    if v is None:
                        c.ok({"cmd": "delete_one", "collection": coll, "query": {"k": k}})
                    elif (coll, k) in cur:
                        c.ok({"cmd": "update_one", "collection": coll, "query": {"k": k},
                              "update": {"$set": {"v": v}}})
                    else:
                        c.ok({"cmd": "insert", "collection": coll, "doc": {"k": k, "v": v}})
                if tx:
                    self.assertEqual(c.ok({"cmd": "commit_tx"}), "committed")
                cur.clear()
                cur.update(apply(acked[0], write))
                acked[0] = dict(cur)
                pending[0] = None

            try:
                stop_by_progress(s, step, rng, sig=sig, min_acks=3, max_acks=80, min_runtime=(0.06, 0.3),
                                 max_extra_delay=0.02)
            finally:
                c.close()
            model = acked[0]
            s.stop()
            self.servers.remove(s)
        s = self.start({})
        with self.client(s) as c:
            found = read_state(c)
        self.assertIn(found, [model] + ([apply(model, pending[0])] if pending[0] else []))

    def test_killed_document_restores_leave_no_target_or_the_whole_one(self):
        """A restore killed (or stopped) at a point chosen by its progress: after the restart the
        target is absent, with nothing unfinished left beside it, or holds every file of the
        backup whole; a restore to the same name then works."""
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "20261230"))
        rng = random.Random(seed)
        env = {"TAVRI_DISK_FIRST": "1"}
        s = self.start(env)
        with self.client(s) as c:
            for k in range(8):
                c.ok({"cmd": "insert_many", "collection": "c%d" % k,
                      "docs": [{"i": i, "pad": "y" * 100} for i in range(5000)]})
            c.ok({"cmd": "backup", "path": "b.tar.gz"})
        backups = os.path.join(self.data, "_backups")
        with tarfile.open(os.path.join(backups, "b.tar.gz")) as tf:
            members = {m.name: m.size for m in tf.getmembers() if m.isfile()}

        def whole(target):
            found = {}
            for d, _, files in os.walk(target):
                for f in files:
                    p = os.path.join(d, f)
                    found[os.path.relpath(p, target)] = os.path.getsize(p)
            return found == members

        def unfinished():
            return [os.path.join(d, n) for d, dirs, files in os.walk(backups) for n in dirs + files
                    if ".restore-" in n or ".tmp-" in n]

        for rnd in range(crash_rounds(4)):
            sig = signal.SIGTERM if rnd % 3 == 2 else signal.SIGKILL
            parent = os.path.join(backups, "r%d" % rnd)
            target = os.path.join(parent, "tavri")
            reply = {}
            c = self.client(s)

            def restore():
                try:
                    reply["r"] = c.call({"cmd": "restore", "archive": "b.tar.gz", "target": "r%d/tavri" % rnd})
                except (OSError, EOFError, ValueError) as e:
                    reply["error"] = e

            t = threading.Thread(target=restore)
            t.start()
            # Killed once the restore has written something, a random time into it.
            wait_for("the restore to start writing", lambda: reply or (
                os.path.isdir(parent) and os.listdir(parent)))
            time.sleep(rng.uniform(0, 0.25))
            s.stop(sig)
            t.join(60)
            c.close()
            self.servers.remove(s)
            s = self.start(env)
            self.assertEqual(unfinished(), [], "seed %d round %d" % (seed, rnd))
            if os.path.exists(target):
                self.assertTrue(whole(target), "seed %d round %d: a restore cut short left part of the backup "
                                               "under the target's name" % (seed, rnd))
                continue
            self.assertFalse(reply.get("r", {}).get("ok"), "seed %d round %d: answered, yet no target" % (seed, rnd))
            with self.client(s) as c:
                done = c.ok({"cmd": "restore", "archive": "b.tar.gz", "target": "r%d/tavri" % rnd})
            self.assertEqual(done["collections"], 8)
            self.assertTrue(whole(target))
        s.stop()
        self.servers.remove(s)
        # A restored copy opens as a database with every document.
        s = self.start(env, data=os.path.join(backups, "r0"))
        with self.client(s) as c:
            for k in range(8):
                self.assertEqual(c.ok({"cmd": "count", "collection": "c%d" % k}), {"count": 5000})

    def test_kills_on_a_full_disk_keep_every_acknowledged_write(self):
        """Rounds of writes to a disk-first and a memory collection on a small tmpfs, each killed
        (or stopped) once the disk has refused a random number of writes, a write in flight; the
        disk grows a little between some rounds. Every restart happens on the disk as the round
        left it, and shows each document as its last acknowledged write left it, or as a write
        that was refused or in flight would have."""
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "20261231"))
        rng = random.Random(seed)
        disk = Tmpfs(os.path.join(self.root, "full", "data"), "3m")
        if not disk.mounted:
            self.skipTest("a tmpfs cannot be mounted here: " + disk.error)
        self.mounts = [disk]
        size_kib = 3 << 10
        colls = {"fd": True, "fm": False}
        allowed = {}  # each key's possible values (None: absent); a key not listed is absent
        pad = base64.b64encode(os.urandom(6000)).decode()
        counter = [1]
        env = {"TAVRI_SYNC_INTERVAL_MS": "20"}

        def read_state(c):
            found = {}
            for coll in colls:
                for d in c.ok({"cmd": "aggregate", "collection": coll,
                               "pipeline": [{"$project": {"_id": 0, "k": 1, "v": 1}}]}):
                    self.assertNotIn((coll, d["k"]), found, "key held twice")
                    found[(coll, d["k"])] = d["v"]
            return found

        def check(c, rnd):
            found = read_state(c)
            for key in set(allowed) | set(found):
                self.assertIn(found.get(key), allowed.get(key, {None}),
                              "seed %d round %d: %r holds a value no write left" % (seed, rnd, key))
                allowed[key] = {found.get(key)}
            return found

        for rnd in range(crash_rounds(4)):
            sig = signal.SIGTERM if rnd % 3 == 2 else signal.SIGKILL
            if rnd > 0 and rng.random() < 0.5:
                size_kib += 512
                disk.resize("%dk" % size_kib)
            s = self.start(env, data=disk.path)
            c = self.client(s)
            if rnd == 0:
                for coll, disk_first in colls.items():
                    c.ok({"cmd": "create_collection_with_options", "collection": coll,
                          "options": {"disk_first": disk_first}})
            cur = check(c, rnd)
            touched = set()  # keys a refused write left uncertain until the restart
            refusals_wanted = rng.randint(1, 12)
            counts = {"acked": 0, "refused": 0}
            cond = threading.Condition()

            def writer():
                try:
                    while True:
                        # Mostly new documents, so that the data outgrows the disk; otherwise a
                        # change to one whose state is known.
                        v = counter[0]
                        counter[0] += 1
                        known = [k for k in cur if k not in touched]
                        key = rng.choice(known) if known and rng.random() < 0.4 else (rng.choice(list(colls)), v)
                        coll, k = key
                        if key in cur and rng.random() < 0.3:
                            req, after = {"cmd": "delete_one", "collection": coll, "query": {"k": k}}, None
                        elif key in cur:
                            req, after = {"cmd": "update_one", "collection": coll, "query": {"k": k},
                                          "update": {"$set": {"v": v, "pad": pad}}}, v
                        else:
                            req, after = {"cmd": "insert", "collection": coll,
                                          "doc": {"k": k, "v": v, "pad": pad}}, v
                        allowed.setdefault(key, {cur.get(key)}).add(after)  # in flight
                        r = c.call(req)
                        with cond:
                            if r["ok"]:
                                allowed[key] = {after}
                                if after is None:
                                    cur.pop(key, None)
                                else:
                                    cur[key] = after
                                counts["acked"] += 1
                            else:
                                self.assertIn("No space left on device", r["error"])
                                touched.add(key)
                                counts["refused"] += 1
                            cond.notify_all()
                except (OSError, EOFError, ValueError):
                    pass  # the server went away
                except AssertionError as e:
                    counts["error"] = e
                finally:
                    with cond:
                        counts["done"] = True
                        cond.notify_all()

            t = threading.Thread(target=writer, daemon=True)
            t.start()
            with cond:
                self.assertTrue(cond.wait_for(lambda: counts["refused"] >= refusals_wanted or "done" in counts,
                                              timeout=120), "seed %d round %d: the disk never filled: %r"
                                % (seed, rnd, counts))
            self.assertNotIn("error", counts)
            self.assertNotIn("done", counts, "seed %d round %d: the writer stopped" % (seed, rnd))
            time.sleep(rng.uniform(0, 0.02))  # lands the signal inside a write
            s.stop(sig)
            t.join(60)
            c.close()
            self.servers.remove(s)
        disk.resize("64m")
        s = self.start(env, data=disk.path)
        with self.client(s) as c:
            check(c, -1)
            c.ok({"cmd": "insert", "collection": "fd", "doc": {"k": 99, "v": 0}})


if __name__ == "__main__":
    unittest.main()
