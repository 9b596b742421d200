"""Raft snapshots on real tavri-server processes: a node takes a snapshot after 5000 applied entries
(an eighth more for node 2, two for node 3, so the three do not write theirs at once) and purges
the log behind it; a follower that was down meanwhile catches up from the leader's
snapshot, then from the log, and keeps every write across restarts."""

import json
import os
import threading
import unittest

from cluster_harness import Cluster, wait_until

THRESHOLD = 5000  # entries applied between two snapshots on node 1
THRESHOLD_MOST = THRESHOLD * 10 // 8  # on node 3
TRAILING = 128    # entries the log keeps before a snapshot's point


def all_docs(node, collection="c"):
    r = node.call({"cmd": "find", "collection": collection, "query": {}})
    assert r.get("ok"), r
    return sorted(r["data"], key=lambda d: d["_id"])


def stored_meta(node):
    """The node's raft_meta.json (replaced whole, never read half-written)."""
    with open(os.path.join(node.data_dir, "raft_meta.json")) as f:
        return json.load(f)


def purged_index(node):
    """The log index up to which `node` has purged its log, or -1."""
    try:
        meta = stored_meta(node)
    except (OSError, ValueError):
        return -1
    p = meta.get("last_purged_log_id")
    return p["index"] if p else -1


def insert_range(node, numbers, collection="c", workers=16):
    """Inserts {"n": k} for every k, from `workers` connections at once; fails on any refusal."""
    errors = []
    chunks = [numbers[i::workers] for i in range(workers)]

    def run(part):
        try:
            with node.client() as c:
                for k in part:
                    r = c.call({"cmd": "insert", "collection": collection, "doc": {"n": k}})
                    if not r.get("ok"):
                        errors.append(r)
                        return
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(p,)) for p in chunks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[:3]


class SnapshotCatchUpTest(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(3).start().form()
        self.addCleanup(self.cluster.stop)

    def wait_same(self, leader, node, timeout=120):
        want = all_docs(leader)

        def same():
            return all_docs(node) == want

        try:
            wait_until("node %d to hold the leader's %d documents" % (node.node_id, len(want)), same, timeout)
        except AssertionError as e:
            have = all_docs(node)
            raise AssertionError("%s; it holds %d" % (e, len(have)))

    def test_a_follower_down_while_the_leader_purged_catches_up_by_snapshot(self):
        leader, follower, late = self.cluster.nodes
        self.assertEqual(self.cluster.leader(), leader)
        insert_range(leader, list(range(5)))
        self.wait_same(leader, late)
        late_index = late.metrics()["last_log_index"]
        late.kill()

        # Enough entries for a snapshot and a purge beyond what the stopped node holds, with an
        # update and a delete among them (versions and a gap in the ids travel too).
        insert_range(leader, list(range(5, THRESHOLD_MOST + TRAILING + 200)), workers=48)
        self.assertTrue(leader.call({"cmd": "update", "collection": "c", "query": {"n": 7},
                                     "update": {"$set": {"seen": True}}})["ok"])
        self.assertTrue(leader.call({"cmd": "delete", "collection": "c", "query": {"n": 8}})["ok"])
        wait_until("the leader to purge its log", lambda: purged_index(leader) > late_index, timeout=120)
        self.assertTrue(os.path.exists(os.path.join(leader.data_dir, "raft_snapshot.snap")))
        # The follower that stayed up took its own snapshot too.
        wait_until("the live follower to purge its log", lambda: purged_index(follower) > late_index, timeout=120)

        late.start()
        self.wait_same(leader, late, timeout=180)
        self.assertIn("raft: installed snapshot", late.log())
        self.assertTrue(os.path.exists(os.path.join(late.data_dir, "raft_snapshot.snap")))

        # Writes after the snapshot reach it through the log, ids as on the leader.
        insert_range(leader, list(range(100000, 100020)), workers=4)
        self.wait_same(leader, late)
        self.wait_same(leader, follower)

        # A restart rebuilds from the snapshot and the log after it: nothing lost, nothing twice.
        late.kill()
        late.start()
        self.wait_same(leader, late)
        insert_range(leader, [200000], workers=1)
        self.wait_same(leader, late)
        docs = all_docs(late)
        self.assertEqual(len(docs), len({d["n"] for d in docs}))
        self.assertEqual(next(d for d in docs if d["n"] == 7).get("seen"), True)

        # With the log purged past the membership's entry, every node still names it as it was
        # written (its term and leader), and raft_meta.json records it as the last membership.
        configs = {n.node_id: n.metrics()["membership_config"] for n in self.cluster.nodes}
        self.assertEqual(len(set(configs.values())), 1, configs)
        self.assertNotIn("T0-N0", configs[leader.node_id])
        for n in (leader, follower):
            wait_until("node %d to record its membership" % n.node_id,
                       lambda n=n: stored_meta(n)["sm_data"]["last_membership"].get("log_id"), timeout=30)


if __name__ == "__main__":
    unittest.main()
