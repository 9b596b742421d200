#!/usr/bin/env python3
"""Leader stability of two 3-node loopback clusters on a host kept busy by other processes: Tavri
and etcd 3.4 (Debian's etcd-server, default settings), with no fault injected.

While LOAD busy processes (default: two per server CPU) spin on the server CPUs and DISK_LOAD more
(default 1) each write and flush 8 MiB in a loop, each cluster in turn takes SECS seconds (default
60) of closed-loop writes at each client count of CLIENTS (default "16 64") from the Go put loader
of bench/cluster_compare.sh, sent to its leader. Throughout a run every member is asked for its
term and leader every 200 ms. A run is stable when it ends with no failed write and no election:
the highest term any member reports did not grow and no member named another leader.

With STALL_MS=lo-hi every server process is in addition held up (SIGSTOP, then SIGCONT) for lo to
hi ms every 0.3 to 1.5 s, each on its own schedule, as a host short of CPU or a container at its
CPU quota deschedules a process whole. Spinning processes alone rarely delay a heartbeat by more
than a few hundred milliseconds; STALL_MS=400-1200 holds a leader up past the 0.9 s after which its
followers would give it up on a quiet host.

Prints per run RESULT stability-<system> <clients> <writes/s> <errors> <elections> <leaders seen>,
then per client count both systems side by side and whether Tavri's run was stable.

TAVRI_SERVER_BIN: the server binary (default build/release/tavri-server). SERVER_CPUS, CLIENT_CPUS:
as in bench/cluster_failover.py. Needs the packages of scripts/install-bench-deps."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cluster_failover as cf  # noqa: E402

SECS = float(os.environ.get("SECS", "60"))
CLIENTS = [int(c) for c in os.environ.get("CLIENTS", "16 64").split()]
LOAD = int(os.environ.get("LOAD", str(2 * len(cf.SERVER_CPUS))))
DISK_LOAD = int(os.environ.get("DISK_LOAD", "1"))
# "lo-hi": every server process is also held up now and then for lo to hi ms (SIGSTOP, then
# SIGCONT), each on its own random schedule, as a host short of CPU or a container at its CPU
# quota deschedules a process whole. Off by default.
STALL = [int(x) for x in os.environ.get("STALL_MS", "").split("-")] if os.environ.get("STALL_MS") else None
VALUE = os.environ.get("VALUE", "256")

SPIN = "while True: pass"
DISK = """
import os, sys
path = os.path.join(sys.argv[1], "disk_load_" + sys.argv[2])
block = os.urandom(1 << 20)
while True:
    with open(path, "wb") as f:
        for _ in range(8):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
"""


class Load:
    """The busy processes, on the server CPUs, stopped by their PIDs."""

    def __init__(self, root):
        self.procs = []
        with cf.on_server_cpus():
            for _ in range(LOAD):
                self.procs.append(subprocess.Popen([sys.executable, "-c", SPIN]))
            for i in range(DISK_LOAD):
                self.procs.append(subprocess.Popen([sys.executable, "-c", DISK, root, str(i)]))

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait(60)


class Stalls:
    """Holds each process of `procs()` up now and then for STALL ms, until stopped."""

    def __init__(self, procs):
        self.procs = procs
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(len(procs()))]
        for t in self.threads:
            t.start()

    def run(self, i):
        rng = random.Random(i)
        while not self.done.wait(rng.uniform(0.3, 1.5)):
            proc = self.procs()[i]
            if proc.poll() is not None:
                continue
            proc.send_signal(signal.SIGSTOP)
            try:
                self.done.wait(rng.uniform(STALL[0], STALL[-1]) / 1000.0)
            finally:
                proc.send_signal(signal.SIGCONT)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(10)


class Watch:
    """Polls `views()` (a list of (term, leader) pairs, one per member that answered) until
    stopped, keeping the highest term and every leader named."""

    def __init__(self, views):
        self.views = views
        self.first_term = None
        self.top_term = 0
        self.leaders = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        for term, leader in self.views():
            if term is None:
                continue
            if self.first_term is None:
                self.first_term = term
            self.top_term = max(self.top_term, term)
            if leader is not None:
                self.leaders.add(leader)

    def run(self):
        while not self.done.is_set():
            try:
                self.sample()
            except Exception:  # a member that cannot answer now is asked again next time
                pass
            self.done.wait(0.2)

    def stop(self):
        self.done.set()
        self.thread.join(10)
        self.sample()
        return self.top_term - (self.first_term or self.top_term), len(self.leaders)


def tavri_views(side):
    def views():
        out = []
        for n in side.cluster.nodes:
            try:
                m = n.metrics()
                out.append((m.get("current_term"), m.get("current_leader")))
            except (OSError, ConnectionError, ValueError, KeyError):
                pass
        return out
    return views


def etcd_views(side):
    def views():
        out = []
        for m in side.members:
            try:
                s = m.status()
                out.append((int(s.get("raftTerm", 0)), s.get("leader")))
            except (OSError, ValueError):
                pass
        return out
    return views


def run_loader(loader, args, clients):
    """`loader` is the command that runs the put loader."""
    cmd = list(loader) + args + ["-clients", str(clients), "-seconds", str(SECS), "-value", VALUE]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=SECS + 300)
    for line in r.stdout.splitlines():
        f = line.split()
        if f and f[0] == "RESULT":
            return float(f[3]), int(f[6])
    sys.stderr.write(r.stderr)
    return 0.0, -1  # the loader gave up (a warm-up write failed)


def main():
    if not shutil.which("etcd") or not shutil.which("go"):
        sys.exit("etcd or go is missing: run scripts/install-bench-deps")
    os.sched_setaffinity(0, cf.CLIENT_CPUS)
    work = tempfile.mkdtemp(prefix="tavri_stability_")
    loader = os.path.join(work, "put_loader")
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOCACHE=os.path.join(work, "gocache"))
    subprocess.run(["go", "build", "-o", loader, os.path.join(HERE, "cluster_put_loader.go")], env=env, check=True)
    loader_cmd = ["taskset", "-c", ",".join(str(c) for c in sorted(cf.CLIENT_CPUS)), loader]
    print("servers on CPUs %s, client on CPUs %s, %d busy processes and %d disk writers, %g s per run%s" % (
        sorted(cf.SERVER_CPUS), sorted(cf.CLIENT_CPUS), LOAD, DISK_LOAD, SECS,
        ", each server held up for %d-%d ms now and then" % (STALL[0], STALL[-1]) if STALL else ""), flush=True)
    sides, load, rows = [], None, {}
    try:
        tavri, etcd = cf.TavriSide(), cf.EtcdSide()
        sides = [tavri, etcd]
        load = Load(work)

        def tavri_args():
            leader = tavri.cluster.leader(timeout=cf.GIVE_UP)
            return ["-target", "tavri", "-endpoints", "127.0.0.1:%d" % leader.port]

        def etcd_args():
            etcd.leader()
            return ["-target", "etcd", "-leader-only", "-endpoints",
                    ",".join("127.0.0.1:%d" % m.client_port for m in etcd.members)]

        plan = [("tavri", tavri_args, tavri_views(tavri)), ("etcd", etcd_args, etcd_views(etcd))]
        procs = {"tavri": lambda: [n.proc for n in tavri.cluster.nodes], "etcd": lambda: [m.proc for m in etcd.members]}
        for i, clients in enumerate(CLIENTS):
            for name, args, views in (plan if i % 2 == 0 else list(reversed(plan))):
                a = args()
                watch = Watch(views)
                stalls = Stalls(procs[name]) if STALL else None
                try:
                    wps, errors = run_loader(loader_cmd, a, clients)
                finally:
                    if stalls:
                        stalls.stop()
                elections, leaders = watch.stop()
                rows[(name, clients)] = (wps, errors, elections, leaders)
                print("RESULT stability-%s %d %.0f %d %d %d" % (name, clients, wps, errors, elections, leaders),
                      flush=True)
    finally:
        if load:
            load.stop()
        for s in sides:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%7s | %10s %6s %9s | %10s %6s %9s | %s" % (
        "clients", "etcd w/s", "errors", "elections", "tavri w/s", "errors", "elections", "tavri"))
    for clients in CLIENTS:
        e, t = rows.get(("etcd", clients)), rows.get(("tavri", clients))
        if not e or not t:
            continue
        stable = t[1] == 0 and t[2] == 0 and t[3] == 1
        print("%7d | %10.0f %6d %9d | %10.0f %6d %9d | %s" % (
            clients, e[0], e[1], e[2], t[0], t[1], t[2], "stable" if stable else "NOT STABLE"))


if __name__ == "__main__":
    main()
