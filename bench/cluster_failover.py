#!/usr/bin/env python3
"""Failover time of a 3-node loopback cluster: the leader is killed with SIGKILL, KILLS times, and
each time the clock runs from the kill to the first write acknowledged by the next leader. The
killed node is started again and caught up before the next round.

TAVRI_SERVER_BIN: the server binary (default build/release/tavri-server). KILLS: rounds (20).
Prints one line per kill, then RESULT failover <kills> <median s> <max s>."""

import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TAVRI_SERVER_BIN", os.path.join(HERE, "..", "build", "release", "tavri-server"))

import cluster_harness  # noqa: E402
from cluster_harness import Cluster, wait_until  # noqa: E402

cluster_harness.SERVER_BIN = os.environ["TAVRI_SERVER_BIN"]
KILLS = int(os.environ.get("KILLS", "20"))


def try_insert(node, n):
    try:
        with node.client() as c:
            c.sock.settimeout(5)
            return c.call({"cmd": "insert", "collection": "f", "doc": {"n": n}}).get("ok")
    except (OSError, ConnectionError, ValueError):
        return False


def main():
    cluster = Cluster(3).start().form()
    times = []
    n = 0
    try:
        for round_no in range(KILLS):
            leader = cluster.leader()
            assert try_insert(leader, n), "the leader refused a write"
            n += 1
            killed_at = time.monotonic()
            leader.kill(signal.SIGKILL)
            survivors = [x for x in cluster.nodes if x is not leader]
            # The first write that a survivor acknowledges ends the failover.
            done = None
            while done is None:
                for node in survivors:
                    if try_insert(node, n):
                        done = time.monotonic()
                        n += 1
                        break
                if done is None:
                    if time.monotonic() - killed_at > 60:
                        raise AssertionError("no leader 60 s after the kill")
                    time.sleep(0.01)
            took = done - killed_at
            times.append(took)
            print("kill %2d of node %d: %.3f s" % (round_no + 1, leader.node_id, took), flush=True)
            leader.start()
            want = n
            wait_until("node %d to catch up" % leader.node_id, lambda: (
                len(leader.call({"cmd": "find", "collection": "f", "query": {}}).get("data") or []) >= want - 1), 60)
    finally:
        cluster.stop()
    print("RESULT failover %d %.3f %.3f" % (len(times), statistics.median(times), max(times)))


if __name__ == "__main__":
    main()
