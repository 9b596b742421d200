#!/usr/bin/env python3
"""Leader failover of two 3-node loopback clusters side by side: Tavri and etcd 3.4 (Debian's
etcd-server, default settings: 100 ms heartbeat, 1000 ms election time-out).

Each round takes the leader of each cluster away, one cluster after the other (Tavri first in odd
rounds, etcd first in even ones), and times from then to the first write that a surviving member
acknowledges: a native insert for Tavri (tried on each survivor in turn, as a follower refuses
writes), a put through etcd's JSON gateway (tried likewise; a follower forwards it once a leader
exists). A leader is taken away in two ways: killed with SIGKILL (its ports close), then started
again; or paused with SIGSTOP (its ports stay open and silent, as with a hung process or a frozen
host), then continued with SIGCONT. Either way it has caught up before the next round. Both
clusters are started by this script on loopback with temporary directories and stopped by their
PIDs.

TAVRI_SERVER_BIN: the server binary (default build/release/tavri-server). KILLS: rounds of each
fault (10). FAULTS: which faults, in order (default "kill,pause").
SERVER_CPUS: CPUs of the six servers (default: all but the last quarter); CLIENT_CPUS: of this
script, which times the writes (default: the rest). Needs the packages of
scripts/install-bench-deps. Prints one line per round, then per fault and system
RESULT failover-<system> <rounds> <median s> <max s> (kills) or failover-pause-<system> (pauses),
and the ratio of etcd's median to Tavri's (1.00 or more: Tavri's failover is as short or shorter)
with its inverse."""

import base64
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TAVRI_SERVER_BIN", os.path.join(HERE, "..", "build", "release", "tavri-server"))

import cluster_harness  # noqa: E402
from cluster_harness import Cluster, raft_port, wait_until  # noqa: E402

cluster_harness.SERVER_BIN = os.environ["TAVRI_SERVER_BIN"]
KILLS = int(os.environ.get("KILLS", "10"))
FAULTS = os.environ.get("FAULTS", "kill,pause").split(",")
for _f in FAULTS:
    if _f not in ("kill", "pause"):
        sys.exit("FAULTS: unknown fault %r (kill, pause)" % _f)
GIVE_UP = 60.0


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def default_cpus():
    n = os.cpu_count() or 1
    if n < 2:
        return {0}, {0}
    load = max(1, n // 4)
    return set(range(n - load)), set(range(n - load, n))


SERVER_CPUS, CLIENT_CPUS = default_cpus()
if "SERVER_CPUS" in os.environ:
    SERVER_CPUS = cpu_list(os.environ["SERVER_CPUS"])
if "CLIENT_CPUS" in os.environ:
    CLIENT_CPUS = cpu_list(os.environ["CLIENT_CPUS"])


@contextlib.contextmanager
def on_server_cpus():
    """Processes started inside inherit the server CPUs; this script keeps the client ones."""
    os.sched_setaffinity(0, SERVER_CPUS)
    try:
        yield
    finally:
        os.sched_setaffinity(0, CLIENT_CPUS)


def wait_write(survivors, write, killed_at):
    """The moment the first write that one of `survivors` acknowledges came back. A new attempt
    goes to each survivor every 20 ms, each on its own thread, so a write that the member holds
    until a leader exists (or until its own time-out) delays no later attempt."""
    acked = []
    lock = threading.Lock()
    done = threading.Event()

    def attempt(node):
        if write(node):
            with lock:
                if not acked:
                    acked.append(time.monotonic())
                    done.set()

    while not done.is_set():
        if time.monotonic() - killed_at > GIVE_UP:
            raise AssertionError("no write acknowledged %d s after the kill" % GIVE_UP)
        for node in survivors:
            threading.Thread(target=attempt, args=(node,), daemon=True).start()
        done.wait(0.02)
    return acked[0]


class TavriSide:
    name = "tavri"

    def __init__(self):
        with on_server_cpus():
            self.cluster = Cluster(3).start().form()
        self.n = 0  # acknowledged writes
        self.lock = threading.Lock()

    def write(self, node):
        try:
            with node.client() as c:
                c.sock.settimeout(5)
                ok = c.call({"cmd": "insert", "collection": "f", "doc": {"n": 0}}).get("ok")
        except (OSError, ConnectionError, ValueError):
            return False
        if ok:
            with self.lock:
                self.n += 1
        return ok

    def take_leader(self, fault):
        leader = self.cluster.leader()
        assert self.write(leader), "the Tavri leader refused a write"
        killed_at = time.monotonic()
        if fault == "kill":
            leader.kill(signal.SIGKILL)
        else:
            leader.proc.send_signal(signal.SIGSTOP)
        done = wait_write([x for x in self.cluster.nodes if x is not leader], self.write, killed_at)
        if fault == "kill":
            with on_server_cpus():
                leader.start()
        else:
            leader.proc.send_signal(signal.SIGCONT)
        want = self.n
        wait_until("node %d to catch up" % leader.node_id, lambda: (
            len(leader.call({"cmd": "find", "collection": "f", "query": {}}).get("data") or []) >= want), GIVE_UP)
        return leader.node_id, done - killed_at

    def stop(self):
        for n in self.cluster.nodes:
            if n.alive():
                n.proc.send_signal(signal.SIGCONT)
        self.cluster.stop()


class EtcdMember:
    def __init__(self, name, root):
        self.name = name
        self.data_dir = os.path.join(root, name)
        self.peer_port = raft_port()
        self.client_port = raft_port()
        self.url = "http://127.0.0.1:%d" % self.client_port
        self.log_path = os.path.join(root, name + ".log")
        self.proc = None

    def start(self, initial_cluster):
        log = open(self.log_path, "ab")
        peer = "http://127.0.0.1:%d" % self.peer_port
        self.proc = subprocess.Popen(
            ["etcd", "--name", self.name, "--data-dir", self.data_dir,
             "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
             "--listen-client-urls", self.url, "--advertise-client-urls", self.url,
             "--initial-cluster", initial_cluster, "--initial-cluster-state", "new",
             "--initial-cluster-token", "tavri-failover"],
            stdout=subprocess.DEVNULL, stderr=log)
        log.close()

    def post(self, path, body, timeout=5):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def status(self):
        return self.post("/v3/maintenance/status", {}, timeout=2)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(60)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(60)


class EtcdSide:
    name = "etcd"

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tavri_failover_etcd_")
        self.members = [EtcdMember("e%d" % i, self.root) for i in (1, 2, 3)]
        self.initial = ",".join("%s=http://127.0.0.1:%d" % (m.name, m.peer_port) for m in self.members)
        with on_server_cpus():
            for m in self.members:
                m.start(self.initial)
        for m in self.members:
            wait_until("etcd member %s to answer" % m.name, lambda m=m: m.status(), GIVE_UP)

    def write(self, member):
        key = base64.b64encode(b"f").decode()
        value = base64.b64encode(b"v").decode()
        try:
            return "header" in member.post("/v3/kv/put", {"key": key, "value": value})
        except (OSError, ValueError, urllib.error.URLError):
            return False

    def leader(self):
        def agreed():
            views = set()
            ids = {}
            for m in self.members:
                s = m.status()
                views.add(s.get("leader"))
                ids[s["header"]["member_id"]] = m
            lead = views.pop() if len(views) == 1 else None
            return ids.get(lead)
        return wait_until("one agreed etcd leader", agreed, GIVE_UP)

    def take_leader(self, fault):
        leader = self.leader()
        assert self.write(leader), "the etcd leader refused a put"
        killed_at = time.monotonic()
        if fault == "kill":
            leader.kill()
        else:
            leader.proc.send_signal(signal.SIGSTOP)
        done = wait_write([m for m in self.members if m is not leader], self.write, killed_at)
        if fault == "kill":
            with on_server_cpus():
                leader.start(self.initial)
        else:
            leader.proc.send_signal(signal.SIGCONT)
        others = [m for m in self.members if m is not leader]

        def caught_up():
            want = max(int(m.status().get("raftIndex", 0)) for m in others)
            return int(leader.status().get("raftAppliedIndex", leader.status().get("raftIndex", 0))) >= want
        wait_until("etcd member %s to catch up" % leader.name, caught_up, GIVE_UP)
        return leader.name, done - killed_at

    def stop(self):
        for m in self.members:
            if m.proc and m.proc.poll() is None:
                m.proc.send_signal(signal.SIGCONT)
            m.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    if not shutil.which("etcd"):
        sys.exit("etcd is missing: run scripts/install-bench-deps")
    os.sched_setaffinity(0, CLIENT_CPUS)
    print("servers on CPUs %s, client on CPUs %s, %d rounds of each of %s" % (
        sorted(SERVER_CPUS), sorted(CLIENT_CPUS), KILLS, ", ".join(FAULTS)), flush=True)
    sides = []
    times = {}
    try:
        sides.append(TavriSide())
        sides.append(EtcdSide())
        for fault in FAULTS:
            times[fault] = {s.name: [] for s in sides}
            for round_no in range(KILLS):
                order = sides if round_no % 2 == 0 else list(reversed(sides))
                for side in order:
                    who, took = side.take_leader(fault)
                    times[fault][side.name].append(took)
                    print("round %2d %-5s %s of %s: %.3f s" % (round_no + 1, side.name, fault, who, took), flush=True)
    finally:
        for s in sides:
            s.stop()
    for fault, by_side in times.items():
        medians = {}
        for name, t in by_side.items():
            medians[name] = statistics.median(t)
            # The kill rows keep their old names.
            label = "failover-%s" % name if fault == "kill" else "failover-%s-%s" % (fault, name)
            print("RESULT %s %d %.3f %.3f" % (label, len(t), medians[name], max(t)))
        print("RATIO failover%s etcd/tavri median %.2f (tavri/etcd %.2f)" % (
            "" if fault == "kill" else "-" + fault, medians["etcd"] / medians["tavri"],
            medians["tavri"] / medians["etcd"]))


if __name__ == "__main__":
    main()
