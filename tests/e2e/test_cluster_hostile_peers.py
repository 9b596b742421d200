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
import tempfile
import unittest

from cluster_harness import Cluster, wait_until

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
            cases = [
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

    def test_a_signed_frame_is_served_once_on_its_own_connection_only(self):
        keydir = tempfile.mkdtemp(prefix="tavri_key_")
        key_path = os.path.join(keydir, "key")
        key = b"the cluster's shared secret"
        with open(key_path, "wb") as f:
            f.write(key + b"\n")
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


if __name__ == "__main__":
    unittest.main()
