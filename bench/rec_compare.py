#!/usr/bin/env python3
"""Top-10 related items: Tavri's `rec related` (count, half_life 0) against PostgreSQL 15's self-join
over events(basket, item) with indexes (item, basket) and (basket, item), on the same generated
baskets (at most 6 distinct items each, log-uniform over 100,000 names). Both answer over their
native protocols on loopback; the answers are compared (up to the order of equal counts); ingest is timed for Tavri (pipelined `rec
track`, one connection) and PostgreSQL (one INSERT per basket, synchronous_commit off).

BASKETS (default 300000), ANCHORS per kind (default 200), TAVRI_SERVER_BIN (default
build/release/tavri-server), PGBIN (default /usr/lib/postgresql/15/bin). Needs root (runs
PostgreSQL as the postgres user) and python3-psycopg2."""

import json
import math
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
os.environ.setdefault("TAVRI_SERVER_BIN", os.path.join(here, "..", "build", "release", "tavri-server"))
import harness  # noqa: E402
from harness import Server  # noqa: E402
from tavri_client import Client  # noqa: E402
import psycopg2  # noqa: E402

harness.SERVER_BIN = os.environ["TAVRI_SERVER_BIN"]
BASKETS = int(os.environ.get("BASKETS", "300000"))
ANCHORS = int(os.environ.get("ANCHORS", "200"))
PGBIN = os.environ.get("PGBIN", "/usr/lib/postgresql/15/bin")
TS = 1000


def gen():
    rng = random.Random(42)
    L = math.log(100000)
    out = []
    for _ in range(BASKETS):
        ids = sorted({int(math.exp(rng.random() * L)) - 1 for _ in range(rng.randint(1, 6))})
        out.append(["i%d" % i for i in ids])
    return out


def stats(ms):
    ms = sorted(ms)
    return statistics.mean(ms), ms[len(ms) // 2], ms[max(0, int(len(ms) * 0.99) - 1)]


def same_top(a, b):
    """Equal top-10 lists up to the order of ties: the same scores in order, the same items above
    the last score, and items of the last score that are each really at that score."""
    if [x[1] for x in a] != [x[1] for x in b]:
        return False
    if not a:
        return True
    last = a[-1][1]
    return {x for x in a if x[1] > last} == {x for x in b if x[1] > last}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def main():
    baskets = gen()
    events = sum(len(b) for b in baskets)
    print("baskets %d, events %d" % (len(baskets), events))
    rng = random.Random(7)
    popular = ["i%d" % i for i in range(ANCHORS)]
    uniform = ["i%d" % rng.randrange(100000) for _ in range(ANCHORS)]

    # ---- Tavri ----
    work = tempfile.mkdtemp(prefix="rec_compare_")
    os.chmod(work, 0o755)
    server = Server(env={"TAVRI_REC": "1", "TAVRI_REC_CHECKPOINT_BYTES": "0"})
    tavri = {}
    try:
        with Client(server.host, server.port, timeout=600) as c:
            t = time.perf_counter()
            batch = 500
            for start in range(0, len(baskets), batch):
                chunk = baskets[start:start + batch]
                frames = b"".join(
                    struct.pack("<I", len(body)) + body
                    for body in (json.dumps({"cmd": "rec", "op": "track", "model": "m", "basket_id": start + i,
                                             "items": b, "ts": TS}, separators=(",", ":")).encode()
                                 for i, b in enumerate(chunk)))
                c.sock.sendall(frames)
                for _ in chunk:
                    c.recv_frame()
            secs = time.perf_counter() - t
            print("tavri ingest: %.0f baskets/s (one connection, pipelined)" % (len(baskets) / secs))
            for kind, anchors in (("popular", popular), ("uniform", uniform)):
                ms = []
                for a in anchors:
                    t = time.perf_counter()
                    r = c.ok({"cmd": "rec", "op": "related", "model": "m", "item": a, "ts": TS, "scoring": "count",
                              "half_life": 0, "limit": 10})
                    ms.append((time.perf_counter() - t) * 1000)
                    tavri[a] = [(x["item"], int(x["score"])) for x in r["recommendations"]]
                print("tavri top-10 %s: mean %.3f ms, p50 %.3f ms, p99 %.3f ms" % ((kind,) + stats(ms)))
    finally:
        server.cleanup()

    # ---- PostgreSQL ----
    port = free_port()
    pgdir = os.path.join(work, "pg")
    os.makedirs(pgdir, mode=0o700)
    shutil.chown(pgdir, "postgres", "postgres")
    run = lambda *a: subprocess.run(["runuser", "-u", "postgres", "--"] + list(a), check=True, capture_output=True)
    run(os.path.join(PGBIN, "initdb"), "-D", pgdir, "-A", "trust", "-U", "bench")
    run(os.path.join(PGBIN, "pg_ctl"), "-D", pgdir, "-w", "-l", os.path.join(pgdir, "log"), "-o",
        "-p %d -k %s -c listen_addresses=127.0.0.1 -c synchronous_commit=off" % (port, pgdir), "start")
    try:
        db = psycopg2.connect(host="127.0.0.1", port=port, user="bench", dbname="postgres")
        db.autocommit = True
        cur = db.cursor()
        cur.execute("CREATE TABLE events (basket bigint NOT NULL, item text NOT NULL COLLATE \"C\")")
        cur.execute("CREATE INDEX events_ib ON events (item, basket)")
        cur.execute("CREATE INDEX events_bi ON events (basket, item)")
        t = time.perf_counter()
        for i, b in enumerate(baskets):
            cur.execute("INSERT INTO events (basket, item) SELECT %s, unnest(%s::text[])", (i, b))
        secs = time.perf_counter() - t
        print("postgresql ingest: %.0f baskets/s (INSERT per basket, one connection)" % (len(baskets) / secs))
        cur.execute("ANALYZE events")
        q = ("SELECT e2.item, count(*) AS n FROM events e1 JOIN events e2 ON e2.basket = e1.basket "
             "AND e2.item <> e1.item WHERE e1.item = %s GROUP BY e2.item ORDER BY n DESC, e2.item LIMIT 10")
        mismatches = 0
        for kind, anchors in (("popular", popular), ("uniform", uniform)):
            ms = []
            for a in anchors:
                t = time.perf_counter()
                cur.execute(q, (a,))
                rows = cur.fetchall()
                ms.append((time.perf_counter() - t) * 1000)
                if not same_top(tavri[a], [(r[0], int(r[1])) for r in rows]):
                    mismatches += 1
            print("postgresql top-10 %s: mean %.3f ms, p50 %.3f ms, p99 %.3f ms" % ((kind,) + stats(ms)))
        print("answers that differ: %d of %d" % (mismatches, 2 * ANCHORS))
    finally:
        run(os.path.join(PGBIN, "pg_ctl"), "-D", pgdir, "-m", "fast", "stop")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
