"""Frames sent to the Raft port by a process that is not a member: a node checks every field of a
message against its own state before the consensus library sees it, and with a cluster key a frame
signed for one connection is worth nothing on another. The leader must live and the cluster keep
its quorum through all of them."""

import hashlib
import hmac
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

from cluster_harness import SERVER_BIN, Cluster, raft_port, wait_until, write_key_file
from tavri_client import Client

BIG = 18446744073709551615  # the largest unsigned 64-bit value


def frame(text):
    return struct.pack("<I", len(text)) + text


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_frame(sock):
    head = recv_exact(sock, 4)
    if head is None:
        return None
    return recv_exact(sock, struct.unpack("<I", head)[0])


def addr_of(node):
    host, port = node.raft_addr.rsplit(":", 1)
    return host, int(port)


def send_plain(node, envelope):
    """One unsigned request; the answer envelope, or None when the node closed without one."""
    with socket.create_connection(addr_of(node), timeout=30) as s:
        s.sendall(frame(json.dumps(envelope).encode()))
        body = read_frame(s)
    return json.loads(body) if body is not None else None


def vote(term, node_id, committed=True):
    return {"leader_id": {"term": term, "node_id": node_id}, "committed": committed}


def log_id(term, node_id, index):
    return {"leader_id": {"term": term, "node_id": node_id}, "index": index}


def append(term, sender, prev=None, entries=(), commit=None):
    return {"kind": "append_entries",
            "payload": {"vote": vote(term, sender), "prev_log_id": prev, "entries": list(entries),
                        "leader_commit": commit}}


def blank(term, node_id, index):
    return {"log_id": log_id(term, node_id, index), "payload": "Blank"}


def insert_entry(term, node_id, index):
    return {"log_id": log_id(term, node_id, index),
            "payload": {"Normal": {"Insert": {"collection": "evil", "document": {"x": 1}}}}}


def normal(term, node_id, index, request):
    return {"log_id": log_id(term, node_id, index), "payload": {"Normal": request}}


def admin_password(node):
    with open(os.path.join(node.data_dir, "_auth", "initial_admin_password")) as f:
        return f.read().strip()


def logs_in(node, user, password):
    with Client("127.0.0.1", node.port, timeout=60) as c:
        return bool(c.call({"cmd": "auth_simple", "username": user, "password": password}).get("ok"))


def as_admin(node, req):
    with Client("127.0.0.1", node.port, timeout=60) as c:
        r = c.call({"cmd": "auth_simple", "username": "admin", "password": admin_password(node)})
        assert r.get("ok"), r
        return c.call(req)


class HostilePeerTest(unittest.TestCase):
    def assert_cluster_serves(self, cluster, n):
        """The leader of the term is still leading and a write reaches every node."""
        leader = cluster.leader()
        r = leader.call({"cmd": "insert", "collection": "c", "doc": {"n": n}})
        self.assertTrue(r.get("ok"), r)
        for node in cluster.nodes:
            self.assertTrue(node.alive(), "node %d died:\n%s" % (node.node_id, node.log()[-3000:]))
            wait_until("node %d to hold write %d" % (node.node_id, n), lambda: any(
                d.get("n") == n for d in node.call({"cmd": "find", "collection": "c", "query": {}}).get("data") or []))
        return leader

    def test_forged_messages_are_refused_and_the_leader_lives(self):
        cluster = Cluster(3).start().form()
        try:
            leader = self.assert_cluster_serves(cluster, 0)
            term = leader.metrics()["current_term"]
            last = leader.metrics()["last_log_index"]
            follower = next(n for n in cluster.nodes if n is not leader)
            other = next(n for n in cluster.nodes if n not in (leader, follower))
            # One more entry of this term, known committed on the follower: a frame that would
            # put another in its place made the follower stop for good.
            self.assertTrue(leader.call({"cmd": "insert", "collection": "c", "doc": {"n": "more"}}).get("ok"))
            wait_until("the follower to apply entry %d" % (last + 1),
                       lambda: int((follower.metrics()["last_applied"] or "-0").rsplit("-", 1)[1]) > last)
            wipe = normal(term + 1, leader.node_id, last + 1, {"Delete": {"collection": "c", "query": {}}})
            cases = [
                ("a later term that replaces a committed entry", follower,
                 append(term + 1, leader.node_id, log_id(term, leader.node_id, last), [wipe],
                        log_id(term + 1, leader.node_id, last + 1))),
                ("a later term that names a committed entry with another term", follower,
                 append(term + 1, leader.node_id, log_id(term + 1, leader.node_id, last + 1))),
                # The leader's own term from a follower: the frame that crashed the leader.
                ("own term from a follower", leader, append(term, follower.node_id)),
                ("own term from a follower, with entries", leader,
                 append(term, follower.node_id, log_id(term, leader.node_id, last),
                        [insert_entry(term, follower.node_id, last + 1)])),
                ("own term in its own name", leader, append(term, leader.node_id)),
                ("own term from a node that is no member", leader, append(term, 9)),
                # A later term from a node that is no member would depose the leader.
                ("a later term from a node that is no member", leader, append(term + 1, 9)),
                ("a later term from a node that is no member, to a follower", follower,
                 append(term + 5, 9, None, [], None)),
                ("a snapshot chunk of a later term from a node that is no member", follower,
                 {"kind": "install_snapshot", "payload": {
                     "vote": vote(term + 1, 9), "offset": 0, "data": [], "done": True,
                     "meta": {"last_log_id": log_id(term + 1, 9, last + 100),
                              "last_membership": {"log_id": None, "membership": {"configs": [[1, 2, 3]], "nodes": {}}},
                              "snapshot_id": "x"}}}),
                ("reserved node id", leader, append(term + 1, BIG)),
                ("the term a follower follows, from another node", follower, append(term, other.node_id)),
                ("entries that skip an index", follower,
                 append(term, leader.node_id, log_id(term, leader.node_id, last),
                        [blank(term, leader.node_id, last + 2)])),
                ("an entry of a later term than the request", follower,
                 append(term, leader.node_id, log_id(term, leader.node_id, last),
                        [blank(term + 5, leader.node_id, last + 1)])),
                ("an index at the top of the range", follower,
                 append(term, leader.node_id, log_id(term, leader.node_id, BIG))),
                ("a commit point in a later term", follower,
                 append(term, leader.node_id, None, [], log_id(term + 3, leader.node_id, 1))),
                ("a vote request in the name of the receiver", leader,
                 {"kind": "vote", "payload": {"vote": vote(term + 1, leader.node_id, False), "last_log_id": None}}),
                ("a snapshot chunk of the leader's own term", leader,
                 {"kind": "install_snapshot", "payload": {
                     "vote": vote(term, follower.node_id), "offset": 0, "data": [], "done": True,
                     "meta": {"last_log_id": log_id(term, follower.node_id, last + 100),
                              "last_membership": {"log_id": None, "membership": {"configs": [[0, 1, 2]], "nodes": {}}},
                              "snapshot_id": "x"}}}),
            ]
            for name, target, envelope in cases:
                with self.subTest(name):
                    answer = send_plain(target, envelope)
                    self.assertIsNotNone(answer, "no answer")
                    self.assertEqual(answer["kind"], "error", answer)
                    self.assertTrue(answer["payload"].startswith("refused: "), answer)
            # Several ticks later the leader still leads the same term and the quorum serves.
            again = self.assert_cluster_serves(cluster, 1)
            self.assertIs(again, leader)
            self.assertEqual(leader.metrics()["current_term"], term)
            self.assertIn("raft: refused an append claiming node %d" % follower.node_id, leader.log())
            self.assertIn("raft: refused an append claiming node 9: node 9 is not a member", leader.log())
            for n in (follower, other):
                self.assertEqual(n.metrics()["current_term"], term)
        finally:
            cluster.stop()

    def test_a_term_keeps_its_leader_after_the_leader_is_forgotten(self):
        # One voter and two learners: once the leader's process is gone, a learner forgets it (its
        # port is closed) but never stands, so it stays in the term with no leader named. Who led
        # the term is still known: another member claiming the term is refused.
        cluster = Cluster(3).start()
        try:
            first, learner, other = cluster.nodes
            r = first.call({"cmd": "raft_init", "addr": first.peer_addr})
            self.assertTrue(r.get("ok"), r)
            wait_until("node 1 to lead", lambda: first.metrics()["state"] == "Leader")
            for n in (learner, other):
                r = first.call({"cmd": "raft_add_learner", "node_id": n.node_id, "addr": n.peer_addr})
                self.assertTrue(r.get("ok"), r)
            self.assertTrue(first.call({"cmd": "insert", "collection": "c", "doc": {"n": 1}}).get("ok"))
            wait_until("the learner to follow node 1", lambda: learner.metrics()["current_leader"] == first.node_id)
            m = first.metrics()
            term, last = m["current_term"], m["last_log_index"]
            wait_until("the learner to hold the log", lambda: learner.metrics()["last_log_index"] == last)
            first.kill()
            wait_until("the learner to forget its leader", lambda: learner.metrics()["current_leader"] is None)
            self.assertEqual(learner.metrics()["current_term"], term)
            # A bare heartbeat names no entry of the term's leader: only the record refuses it.
            answer = send_plain(learner, append(term, other.node_id))
            self.assertEqual(answer, {"kind": "error", "payload": "refused: node %d leads the term" % first.node_id})
            m = learner.metrics()
            self.assertEqual((m["current_term"], m["current_leader"], m["last_log_index"]), (term, None, last))
            self.assertEqual(learner.call({"cmd": "count", "collection": "evil", "query": {}})["data"]["count"], 0)
        finally:
            cluster.stop()

    def test_a_signed_frame_is_served_once_on_its_own_connection_only(self):
        keydir = tempfile.mkdtemp(prefix="tavri_key_")
        key = b"the cluster's shared secret"
        key_path = write_key_file(keydir, key)
        cluster = Cluster(3, env={"TAVRI_RAFT_KEY_FILE": key_path}).start().form()
        try:
            leader = self.assert_cluster_serves(cluster, 0)
            term = leader.metrics()["current_term"]
            follower = next(n for n in cluster.nodes if n is not leader)
            text = json.dumps(append(term, follower.node_id)).encode()

            def signed_exchange(sent=None):
                """Signs `text` for the nonce of a new connection (or sends `sent` as it is)."""
                with socket.create_connection(addr_of(leader), timeout=30) as s:
                    nonce = read_frame(s)
                    self.assertEqual(len(nonce or b""), 16, "the node opens with its nonce")
                    fresh = sent is None
                    if fresh:
                        # The tag covers the exchange's number on the connection: 0 for the first.
                        tag = hmac.new(key, b"raft-request:" + nonce + b"0:" + text, hashlib.sha256).digest()
                        sent = frame(text + tag)
                    s.sendall(sent)
                    answer = read_frame(s)
                    if fresh and answer is not None:
                        # Played again on its own connection it is the second exchange: refused.
                        s.sendall(sent)
                        self.assertIsNone(read_frame(s), "a frame is not served twice on its connection")
                    return sent, answer

            recorded, answer = signed_exchange()
            self.assertIsNotNone(answer, "a frame signed for its connection is answered")
            self.assertIn(b"refused: this node leads the term", answer)
            for _ in range(3):
                _, replayed = signed_exchange(recorded)
                self.assertIsNone(replayed, "a recorded frame is not served again")
            # Unsigned, as without a key: dropped too.
            with socket.create_connection(addr_of(leader), timeout=30) as s:
                read_frame(s)
                s.sendall(frame(text))
                self.assertIsNone(read_frame(s))
            again = self.assert_cluster_serves(cluster, 1)
            self.assertIs(again, leader)
        finally:
            cluster.stop()
            shutil.rmtree(keydir, ignore_errors=True)


class ClusterKeyTest(unittest.TestCase):
    """With accounts on, the Raft port is what a leader writes accounts and documents through: a
    node serves it only to holders of the cluster key."""

    def start_refused(self, env):
        """Runs a node with `env` and returns its standard error once it exited; fails when it
        starts serving instead."""
        root = tempfile.mkdtemp(prefix="tavri_keyless_")
        try:
            full = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
            full.update({"TAVRI_NODE_ID": "1", "TAVRI_RAFT_ADDR": "127.0.0.1:%d" % raft_port(),
                         "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": os.path.join(root, "data"),
                         "TAVRI_AUTH": "1", "ASAN_OPTIONS": "detect_leaks=0"})
            full.update(env)
            proc = subprocess.Popen([SERVER_BIN], env=full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                _, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
                self.fail("the node started:\n%s" % err.decode(errors="replace")[-2000:])
            self.assertEqual(proc.returncode, 101, err)
            return err.decode(errors="replace")
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_a_node_with_accounts_starts_only_with_a_key_of_its_own(self):
        keydir = tempfile.mkdtemp(prefix="tavri_key_")
        try:
            shared = write_key_file(keydir, b"a key that every local user can read")
            os.chmod(shared, 0o644)
            short = os.path.join(keydir, "short")
            with open(short, "wb") as f:
                f.write(b"too short\n")
            os.chmod(short, 0o600)
            cases = [
                ("no key file", {}, "TAVRI_AUTH=1 in cluster mode requires TAVRI_RAFT_KEY_FILE"),
                ("an empty name", {"TAVRI_RAFT_KEY_FILE": ""},
                 "TAVRI_AUTH=1 in cluster mode requires TAVRI_RAFT_KEY_FILE"),
                ("a key others can read", {"TAVRI_RAFT_KEY_FILE": shared},
                 "failed to read TAVRI_RAFT_KEY_FILE: %s: readable or writable by others" % shared),
                ("a short key", {"TAVRI_RAFT_KEY_FILE": short},
                 "failed to read TAVRI_RAFT_KEY_FILE: %s: shorter than 16 bytes" % short),
                ("a missing file", {"TAVRI_RAFT_KEY_FILE": os.path.join(keydir, "none")},
                 "failed to read TAVRI_RAFT_KEY_FILE: %s: No such file or directory" % os.path.join(keydir, "none")),
            ]
            for name, env, message in cases:
                with self.subTest(name):
                    self.assertIn(message, self.start_refused(env))
        finally:
            shutil.rmtree(keydir, ignore_errors=True)

    def test_forged_leader_frames_change_nothing_on_a_cluster_with_accounts(self):
        cluster = Cluster(3, env={"TAVRI_AUTH": "1"})
        for node in cluster.nodes:
            node.call = lambda req, n=node: as_admin(n, req)
        cluster.start().form()
        try:
            leader = cluster.leader()
            for i in range(5):
                self.assertTrue(leader.call({"cmd": "insert", "collection": "payroll", "doc": {"n": i}}).get("ok"))
            follower = next(n for n in cluster.nodes if n is not leader)

            def counts():
                return [n.call({"cmd": "count", "collection": "payroll", "query": {}})["data"]["count"]
                        for n in cluster.nodes]
            wait_until("every node to hold the five documents", lambda: counts() == [5, 5, 5])
            m = follower.metrics()
            term, last = m["current_term"], m["last_log_index"]
            # An administrator's record under a new name, with the hash of the follower's own
            # administrator: applied, "mallory" would log in there with that password.
            with open(os.path.join(follower.data_dir, "_auth", "users.json")) as f:
                record = next(u for u in json.load(f) if u["username"] == "admin")
            record["username"] = "mallory"
            password = admin_password(follower)
            L = leader.node_id

            def forged(t):
                return json.dumps(append(t, L, log_id(term, L, last), [
                    normal(t, L, last + 1, {"PutUser": {"name": "mallory", "account": record}}),
                    normal(t, L, last + 2, {"Delete": {"collection": "payroll", "query": {}}}),
                ], log_id(t, L, last + 2))).encode()

            def signed_with(key, text):
                with socket.create_connection(addr_of(follower), timeout=30) as s:
                    nonce = read_frame(s)
                    tag = hmac.new(key, b"raft-request:" + (nonce or b"") + b"0:" + text, hashlib.sha256).digest()
                    s.sendall(frame(text + tag))
                    return read_frame(s)

            def unsigned(text):
                with socket.create_connection(addr_of(follower), timeout=30) as s:
                    read_frame(s)  # the connection's nonce
                    s.sendall(frame(text))
                    return read_frame(s)

            for t, how in ((term, "its term"), (term + 1, "a later term")):
                with self.subTest(how):
                    self.assertIsNone(unsigned(forged(t)), "an unsigned frame is dropped")
                    self.assertIsNone(signed_with(b"a guessed cluster key", forged(t)),
                                      "a frame signed with another key is dropped")
            self.assertFalse(logs_in(follower, "mallory", password))
            self.assertEqual(counts(), [5, 5, 5])
            m = follower.metrics()
            self.assertEqual((m["state"], m["current_term"]), ("Follower", term))
            self.assertIs(cluster.leader(), leader)
            self.assertTrue(leader.call({"cmd": "insert", "collection": "payroll", "doc": {"n": 5}}).get("ok"))
            wait_until("every node to hold the sixth document", lambda: counts() == [6, 6, 6])
        finally:
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
