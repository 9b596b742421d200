#!/usr/bin/env bash
# sqllogictest's select5 (bench/sql_join_select5.test.gz: 64 tables of 10 rows, 732 queries that
# join 4 to 64 of them by equalities in WHERE) on Tavri at its default statement bound, beside a
# private PostgreSQL 15 cluster at its defaults, both checked against sqlite3 (the file's own
# answers are sqlite's). The queries list their tables after FROM separated by commas, which
# Tavri refuses ("SELECT must reference exactly one table in FROM (use JOIN)"); each runs on Tavri
# as written and with the list written as CROSS JOINs (the same query), on PostgreSQL as written
# (a CROSS JOIN list past join_collapse_limit keeps its written order there). Printed: per side
# and form the queries answered, those whose values (sorted, as the file's valuesort) equal
# sqlite's, and the messages of the refused ones; then RUNS rounds (default 3), alternated, of all
# queries on each side: seconds per round and PostgreSQL's time over Tavri's (above 1: Tavri
# faster). BUILD: a tree with tavri-server (default build/release); PGBIN (default
# /usr/lib/postgresql/15/bin); SELECT5: another copy of the file (plain or gzip).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
RUNS=${RUNS:-3}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
SELECT5=${SELECT5:-$here/bench/sql_join_select5.test.gz}
work=$(mktemp -d /tmp/tavri_select5_XXXXXX)
tavri_pid=""
cleanup() {
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    stop_postgres
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
chmod 755 "$work"

tport=$(free_port)
TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri" TAVRI_SQL=1 TAVRI_PG_PORT=$tport \
    TAVRI_READY_FILE="$work/ready" setsid "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
tavri_pid=$!
for _ in $(seq 600); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
[[ -f "$work/ready" ]] || { echo "tavri-server did not start:"; cat "$work/tavri.log"; exit 1; }
pport=$(free_port)
start_postgres "$work/pg" "$pport" trust

/usr/bin/python3 - "$SELECT5" "$tport" "$pport" "$RUNS" <<'PY'
import collections, gzip, re, sqlite3, sys, time
import psycopg2

path, tport, pport, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
opener = gzip.open if path.endswith(".gz") else open
with opener(path, "rt") as f:
    text = f.read()
statements, queries = [], []
for block in re.split(r"\n\s*\n", text):
    lines = [l for l in block.strip("\n").split("\n") if l and not l.startswith("#")]
    if not lines:
        continue
    if lines[0].startswith("statement"):
        statements.append("\n".join(lines[1:]))
    elif lines[0].startswith("query"):
        queries.append("\n".join(lines[1:]).split("\n----")[0])


def cross_joins(q):
    return re.sub(r"FROM\s+([^\n]*)", lambda m: "FROM " + " CROSS JOIN ".join(
        t.strip() for t in m.group(1).split(",")), q, count=1)


def connect(port, db):
    c = psycopg2.connect(host="127.0.0.1", port=port, user="bench" if port == pport else "admin", dbname=db,
                         sslmode="disable")
    c.autocommit = True
    return c.cursor()


tavri = connect(tport, "tavri")
pg = connect(pport, "postgres")
lite = sqlite3.connect(":memory:")
for s in statements:
    tavri.execute(s)
    pg.execute(s)
    lite.execute(s)
expected = [sorted(str(v) for r in lite.execute(q).fetchall() for v in r) for q in queries]


def answer(cur, q):
    try:
        cur.execute(q)
        return sorted(str(v) for r in cur.fetchall() for v in r), None
    except psycopg2.Error as e:
        return None, str(e).strip().split("\n")[0]


sides = [("Tavri, as written", tavri, False), ("Tavri, CROSS JOINs", tavri, True),
         ("PostgreSQL, as written", pg, False)]
print("%d queries, %d statements; values compared with sqlite3 %s" % (len(queries), len(statements),
                                                                     sqlite3.sqlite_version))
print("%-24s %9s %17s  refused" % ("side", "answered", "equal to sqlite"))
for name, cur, crossed in sides:
    answered = equal = 0
    refused = collections.Counter()
    for q, want in zip(queries, expected):
        got, err = answer(cur, cross_joins(q) if crossed else q)
        if err is not None:
            refused[err] += 1
            continue
        answered += 1
        equal += got == want
    print("%-24s %9d %17d  %s" % (name, answered, equal,
                                  "; ".join("%d: %s" % (n, m) for m, n in refused.most_common(3)) or "-"))

timed = [("Tavri", tavri, True), ("PostgreSQL", pg, False)]
print("\n%-6s %12s %15s %8s" % ("round", "tavri_s", "postgresql_s", "ratio"))
for r in range(1, runs + 1):
    secs = {}
    for name, cur, crossed in timed:
        start = time.monotonic()
        for q in queries:
            answer(cur, cross_joins(q) if crossed else q)
        secs[name] = time.monotonic() - start
    print("%-6d %12.2f %15.2f %8.2f" % (r, secs["Tavri"], secs["PostgreSQL"], secs["PostgreSQL"] / secs["Tavri"]))
PY
