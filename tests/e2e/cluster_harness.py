"""Starts clusters of real tavri-server processes on loopback and waits for their states."""

import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from link_proxy import LinkProxy
from tavri_client import Client

SERVER_BIN = os.environ.get("TAVRI_SERVER_BIN", "")
LISTENING = re.compile(r"tavri-server \(cluster\) listening on (\S+):(\d+) ")


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "tavri_raft_ports")
_held_ports = []  # the lock files of the ports this process reserved, held until it exits


def raft_port():
    """A port for a node's Raft listener that stays this process's while it runs, also while the
    node is down between a kill and its restart. It lies below the ephemeral range, so no outbound
    connection and no listener on port 0 of any process takes it, and an flock on a file named
    after it keeps other test processes from picking it too."""
    top = _ephemeral_start()
    low = max(1024, top - 20000)
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    rng = random.Random()
    for _ in range(2000):
        port = rng.randrange(low, top)
        f = open(os.path.join(_PORT_LOCKS, str(port)), "a")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
        except OSError:
            f.close()
            continue
        _held_ports.append(f)
        return port
    raise AssertionError("no free Raft port below %d" % top)


def write_key_file(directory, key=None):
    """A cluster key file as a node accepts one (the owner's alone); a random key unless given."""
    path = os.path.join(directory, "raft.key")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write((key if key is not None else os.urandom(32).hex().encode()) + b"\n")
    return path


def wait_until(what, fn, timeout=30.0, interval=0.05):
    """Polls fn until it returns a true value; fails with `what` after the time-out."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except (OSError, ConnectionError) as e:
            last = e
        time.sleep(interval)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def set_up_call(cluster, req):
    """One set-up call to the leader: the node asked and its answer (a lost connection is an
    unclear answer too)."""
    node = cluster.leader()
    try:
        return node, node.call(req)
    except OSError as e:
        return node, {"ok": False, "error": "connection: %s" % e}


def unclear(r):
    """An answer of a leader that stepped down (or of a lost connection): the write may or may not
    have been made."""
    error = str(r.get("error", ""))
    return "leader" in error or error.startswith("connection")


def set_up_write(cluster, req, made_before=lambda r: False, timeout=120):
    """Sends a set-up write to the leader until it is answered. A young cluster may still change
    leaders: a write refused or left unclear by a leader that stepped down is sent again to the
    next one. `made_before` tells an error that shows an earlier unclear run took effect."""
    deadline = time.monotonic() + timeout
    while True:
        node, r = set_up_call(cluster, req)
        if r.get("ok") or made_before(r):
            return node, r
        assert unclear(r), r
        assert time.monotonic() < deadline, r


def set_up_register(cluster, timeout=120):
    """The register's one document (k 1, v 0). An insert must not be made twice, so after an
    unclear answer the register is looked for on a node that has applied a later write (and with
    it every earlier entry that survived the change of leader), and inserted again only if it is
    not there."""
    deadline = time.monotonic() + timeout
    while True:
        _, r = set_up_call(cluster, {"cmd": "insert", "collection": "reg", "doc": {"k": 1, "v": 0}})
        if r.get("ok"):
            return
        assert unclear(r) and time.monotonic() < deadline, r
        node, _ = set_up_write(cluster, {"cmd": "insert", "collection": "set_up_barrier", "doc": {}})
        found = node.call({"cmd": "find", "collection": "reg", "query": {"k": 1}})
        assert found.get("ok") and len(found["data"]) <= 1, found
        if found["data"]:
            return


class Node:
    def __init__(self, node_id, root, env=None):
        self.node_id = node_id
        self.data_dir = os.path.join(root, "node%d" % node_id)
        self.raft_addr = "127.0.0.1:%d" % raft_port()
        # The address the other members reach this node at: its Raft port, or a proxy before it.
        self.proxy = None
        self.peer_addr = self.raft_addr
        self.env = env or {}
        self.proc = None
        self.port = None
        self.log_path = os.path.join(root, "node%d.log" % node_id)
        self.starts = 0
        # Held across a client's connect and across a kill's signal, so that every connection is
        # made while this node's process is known to hold its port (see client()).
        self.lock = threading.Lock()

    def start(self, timeout=60):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
        full_env.update({"TAVRI_NODE_ID": str(self.node_id), "TAVRI_RAFT_ADDR": self.raft_addr,
                         "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": self.data_dir,
                         "ASAN_OPTIONS": "detect_leaks=0"})
        full_env.update(self.env)
        self.starts += 1
        log = open(self.log_path, "ab")
        mark = log.tell()
        with self.lock:
            # The port of the last run is free, and any process may hold it now: none until this
            # run says which one it listens on.
            self.port = None
            self.proc = subprocess.Popen([SERVER_BIN], env=full_env, stdout=subprocess.DEVNULL, stderr=log)
        log.close()

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("node %d exited early:\n%s" % (self.node_id, self.log()[-4000:]))
            with open(self.log_path, "rb") as f:
                f.seek(mark)
                m = LISTENING.search(f.read().decode(errors="replace"))
            return m and int(m.group(2))

        # Polled often: a caller may want its first requests to reach the node as it opens.
        port = wait_until("node %d to listen" % self.node_id, listening, timeout, 0.005)
        with self.lock:
            self.port = port
        return self

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def client(self, timeout=60):
        """A connection to this node's process, refused (ConnectionRefusedError) while it does not
        run or has not yet said where it listens. The client port is one the system handed out
        (port 0): once the node is killed, another process, such as a server of another test, may
        listen on it and answer, and what it acknowledges never reached this cluster. The connect
        runs under the lock that kill() holds to signal, so it reaches this process."""
        with self.lock:
            if self.port is None or not self.alive():
                raise ConnectionRefusedError("node %d is not running" % self.node_id)
            return Client("127.0.0.1", self.port, timeout=timeout)

    def call(self, req):
        with self.client() as c:
            return c.call(req)

    def metrics(self):
        return self.call({"cmd": "raft_metrics"})["data"]

    def kill(self, sig=signal.SIGKILL):
        with self.lock:
            self.port = None
            if not self.proc or self.proc.poll() is not None:
                return
            self.proc.send_signal(sig)
        self.proc.wait(60)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None


class Cluster:
    """`size` nodes with ids 1..size, formed by command: init on node 1, learners, then voters.
    With `proxied` every node is reached by the others through a LinkProxy, so links can be cut."""

    def __init__(self, size, env=None, proxied=False):
        self.root = tempfile.mkdtemp(prefix="tavri_cluster_")
        # Nodes with accounts start only with a cluster key.
        env = dict(env or {})
        if env.get("TAVRI_AUTH") == "1" and "TAVRI_RAFT_KEY_FILE" not in env:
            env["TAVRI_RAFT_KEY_FILE"] = write_key_file(self.root)
        self.nodes = [Node(i, self.root, env) for i in range(1, size + 1)]
        if proxied:
            for n in self.nodes:
                n.proxy = LinkProxy(n.raft_addr)
                n.peer_addr = n.proxy.addr

    def start(self):
        for n in self.nodes:
            n.start()
        return self

    def form(self):
        first = self.nodes[0]
        r = first.call({"cmd": "raft_init", "addr": first.peer_addr})
        assert r["ok"], r
        wait_until("node 1 to lead", lambda: first.metrics()["state"] == "Leader")
        for n in self.nodes[1:]:
            r = first.call({"cmd": "raft_add_learner", "node_id": n.node_id, "addr": n.peer_addr})
            assert r["ok"], r
        r = first.call({"cmd": "raft_change_membership", "members": [n.node_id for n in self.nodes]})
        assert r["ok"], r
        return self

    def alive(self):
        return [n for n in self.nodes if n.alive()]

    def leader(self, among=None, timeout=30):
        """The one node that every live node names as leader, once they agree."""
        nodes = among or self.alive()

        def agreed():
            views = set()
            for n in nodes:
                m = n.metrics()
                views.add(m["current_leader"])
            if len(views) != 1:
                return None
            lid = views.pop()
            if lid is None:
                return None
            leader = next((n for n in nodes if n.node_id == lid), None)
            return leader if leader and leader.metrics()["state"] == "Leader" else None

        return wait_until("one agreed leader", agreed, timeout)

    def partition(self, *groups, mode="drop"):
        """Cuts every link between nodes of different groups (nodes in no group are alone)."""
        side = {}
        for i, group in enumerate(groups):
            for n in group:
                side[n.node_id] = i
        for n in self.nodes:
            mine = side.get(n.node_id, ("alone", n.node_id))
            n.proxy.heal()
            n.proxy.block([m.node_id for m in self.nodes
                           if m is not n and side.get(m.node_id, ("alone", m.node_id)) != mine], mode)

    def heal(self):
        for n in self.nodes:
            n.proxy.heal()

    def stop(self):
        for n in self.nodes:
            n.kill(signal.SIGKILL)
            if n.proxy:
                n.proxy.close()
        if not os.environ.get("TAVRI_KEEP_CLUSTER"):
            shutil.rmtree(self.root, ignore_errors=True)
