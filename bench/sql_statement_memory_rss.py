#!/usr/bin/python3
"""Peak resident memory of tavri-server across one large join under the statement memory bound.

Loads TAVRI_BENCH_ROWS rows (default 1,000,000) whose join key repeats 16 times, so the self-join
makes 16 tuples per row (16 M for the default), reads the server's VmHWM before and after the join,
and prints both with the join's answer or refusal. TAVRI_SERVER_BIN selects the binary.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Server, ready_port  # noqa: E402

import psycopg  # noqa: E402


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    rows = int(os.environ.get("TAVRI_BENCH_ROWS", "1000000"))
    server = Server(env={"TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto"})
    try:
        port = ready_port(server, "pg")
        with psycopg.connect(host="127.0.0.1", port=port, user="admin", dbname="tavri", autocommit=True,
                             sslmode="disable", connect_timeout=20) as c:
            c.execute("CREATE TABLE f (id INT PRIMARY KEY, k INT)")
            groups = max(1, rows // 16)
            for start in range(0, rows, 10000):
                c.execute("INSERT INTO f VALUES " +
                          ",".join("(%d,%d)" % (i, i % groups) for i in range(start, min(rows, start + 10000))))
            before = peak_kib(server.proc.pid)
            try:
                got = c.execute("SELECT max(a.id + b.id) FROM f a JOIN f b ON a.k = b.k").fetchall()
                answer = "answered %r" % (got,)
            except psycopg.Error as e:
                answer = "refused: %s" % str(e).strip()
            after = peak_kib(server.proc.pid)
        print("rows=%d joined tuples=%d" % (rows, groups * 16 * 16))
        print("peak RSS before the join: %.1f MB, after: %.1f MB" % (before / 1024, after / 1024))
        print(answer)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
