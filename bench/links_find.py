#!/usr/bin/env python3
"""find of 1, 100 and 1,000 documents of about 1 KB each, asked of a tavri-server directly and
through a warm tavri:// link on a second server (a bare relay: no login), over the native JSON
protocol; prints mean and p50/p99 latency per size and the link's ratio to the direct call.

TAVRI_SERVER_BIN: the server binary (default build/release/tavri-server). ROUNDS: calls per size."""

import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
os.environ.setdefault("TAVRI_SERVER_BIN", os.path.join(here, "..", "build", "release", "tavri-server"))

import harness  # noqa: E402
from harness import Server  # noqa: E402
from tavri_client import Client  # noqa: E402

harness.SERVER_BIN = os.environ["TAVRI_SERVER_BIN"]
ROUNDS = int(os.environ.get("ROUNDS", "200"))


def timed(client, req, rounds):
    out = []
    for _ in range(rounds):
        t = time.perf_counter()
        client.call_raw(req)
        out.append((time.perf_counter() - t) * 1000)
    return out


def main():
    remote = Server()
    local = Server()
    try:
        with Client(remote.host, remote.port) as r, Client(local.host, local.port) as l:
            pad = "x" * 1000
            for start in range(0, 1000, 100):
                r.ok({"cmd": "insert_many", "collection": "docs",
                      "docs": [{"n": i, "pad": pad} for i in range(start, start + 100)]})
            l.ok({"cmd": "link_collection", "collection": "docs",
                  "url": "tavri://%s:%d/docs" % (remote.host, remote.port)})
            print("%6s %12s %12s %12s %12s %7s" % ("docs", "direct mean", "link mean", "direct p99", "link p99",
                                                     "ratio"))
            for n in [int(x) for x in os.environ.get("SIZES", "1,100,1000").split(",")]:
                req = ('{"cmd":"find","collection":"docs","limit":%d}' % n).encode()
                timed(r, req, 20)
                timed(l, req, 20)  # warms the link's pooled connection
                d = timed(r, req, ROUNDS)
                k = timed(l, req, ROUNDS)
                p99 = lambda xs: sorted(xs)[int(len(xs) * 0.99) - 1]
                print("%6d %10.3fms %10.3fms %10.3fms %10.3fms %6.2fx" % (
                    n, statistics.mean(d), statistics.mean(k), p99(d), p99(k), statistics.mean(k) / statistics.mean(d)))
    finally:
        local.cleanup()
        remote.cleanup()


if __name__ == "__main__":
    main()
