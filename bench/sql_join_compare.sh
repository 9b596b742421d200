#!/usr/bin/env bash
# Joins whose whole result is large, beside a private PostgreSQL 15 cluster (its defaults, fsync
# and synchronous_commit on), both loaded with the same INSERT statements over the PostgreSQL wire:
#   ja and jb (ROWS rows each, default 61000, k among KEYS values, default 100), whose join on k
#   holds about ROWS * ROWS / KEYS rows (37 M at the defaults), no index but the primary key, and
#   jc (ROWS rows, one per jb id), which the chains of three join to jb;
#   t1 .. t64 (10 rows each: a PRIMARY KEY, b a permutation of 1..10, x a text), joined by CHAINS
#   statements (default 100) of 2 to 20 tables written as CROSS JOINs whose links are unqualified
#   column equalities in WHERE, listed in an order that does not follow the links.
# Each statement runs RUNS times (default 3) after one warm-up run on each side; the best and the
# median times (ms) of both, and the ratio of PostgreSQL's median over Tavri's (above 1: Tavri
# faster), are printed; the chains run as one script per run. Both sides' answers are compared
# (every statement orders its rows fully); a difference is reported and the script fails. A statement either side refuses shows its error. BUILD: a tree with tavri-server
# (default build/release); PGBIN (default /usr/lib/postgresql/15/bin).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
ROWS=${ROWS:-61000}
KEYS=${KEYS:-100}
CHAINS=${CHAINS:-100}
RUNS=${RUNS:-3}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
work=$(mktemp -d /tmp/tavri_joincompare_XXXXXX)
tavri_pid=""
cleanup() {
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    stop_postgres
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
chmod 755 "$work"
mkdir "$work/sql"

python3 - "$work/sql" "$ROWS" "$KEYS" "$CHAINS" <<'PY'
import random, sys
out, rows, keys, chains = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
with open(out + "/load.sql", "w") as f:
    for name in ("ja", "jb"):
        f.write("CREATE TABLE %s (id INT PRIMARY KEY, k INT, v INT);\n" % name)
        for start in range(0, rows, 1000):
            f.write("INSERT INTO %s VALUES %s;\n" % (name, ",".join(
                "(%d,%d,%d)" % (i, rng.randrange(keys), rng.randrange(1000000)) for i in range(start, min(rows, start + 1000)))))
    # jc draws from a generator of its own, so the other tables stay as they were.
    jc_rng = random.Random(11)
    f.write("CREATE TABLE jc (id INT PRIMARY KEY, w INT);\n")
    for start in range(0, rows, 1000):
        f.write("INSERT INTO jc VALUES %s;\n" % ",".join(
            "(%d,%d)" % (i, jc_rng.randrange(1000000)) for i in range(start, min(rows, start + 1000))))
    for t in range(1, 65):
        f.write("CREATE TABLE t%d (a%d INTEGER PRIMARY KEY, b%d INTEGER, x%d VARCHAR(40));\n" % (t, t, t, t))
        perm = list(range(1, 11))
        rng.shuffle(perm)
        f.write("INSERT INTO t%d VALUES %s;\n" % (t, ",".join("(%d,%d,'table t%d row %d')" % (i, perm[i - 1], t, i) for i in range(1, 11))))
with open(out + "/chains.sql", "w") as f:
    for _ in range(chains):
        n = rng.randint(2, 20)
        ts = rng.sample(range(1, 65), n)
        conds = []
        for i in range(1, n):
            p, c = ts[rng.randrange(i)], ts[i]
            l, r = ("a%d" % c, "b%d" % p) if rng.random() < 0.5 else ("b%d" % c, "a%d" % p)
            conds.append("%s=%s" % ((l, r) if rng.random() < 0.5 else (r, l)))
        if rng.random() < 0.5:
            conds.append("a%d=%d" % (rng.choice(ts), rng.randint(1, 10)))
        rng.shuffle(conds)
        order = ts[:]
        rng.shuffle(order)
        cols = ",".join("x%d" % t for t in rng.sample(ts, min(3, n)))
        # Ordered by every column, so both sides' answers compare as text.
        f.write("SELECT %s FROM %s WHERE %s ORDER BY %s;\n" % (cols, " CROSS JOIN ".join("t%d" % t for t in order),
                                                                 " AND ".join(conds), cols))
PY

# name|statement; every statement fixes the order of its answer.
queries=(
    "top-3 by an expression over both sides|SELECT ja.id, jb.id, ja.v + jb.v FROM ja JOIN jb ON ja.k = jb.k ORDER BY ja.v + jb.v DESC, ja.id, jb.id LIMIT 3"
    "top-3 by one side's column|SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k ORDER BY ja.v, ja.id, jb.id LIMIT 3"
    "top-3 over WHERE on the joined rows|SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k WHERE ja.v > jb.v ORDER BY jb.v DESC, ja.id, jb.id LIMIT 3"
    # Half of ja finds no partner; no ORDER BY key is NULL (the two order NULLs differently).
    "top-3 over a LEFT JOIN|SELECT ja.id, jb.id FROM ja LEFT JOIN jb ON ja.k = jb.k + $((KEYS / 2)) ORDER BY ja.v DESC, ja.id, jb.id LIMIT 3"
    "LIMIT 3 without ORDER BY (row count)|SELECT count(*) FROM (SELECT ja.id, jb.id FROM ja JOIN jb ON ja.k = jb.k LIMIT 3) s"
    # The first join of the chain holds the 37 M rows; the second keeps them all.
    "top-3 over a chain of three|SELECT ja.id, jb.id, jc.w FROM ja JOIN jb ON ja.k = jb.k JOIN jc ON jc.id = jb.id ORDER BY jc.w DESC, ja.id, jb.id LIMIT 3"
    "chain of three, LIMIT 3 (row count)|SELECT count(*) FROM (SELECT ja.id FROM ja JOIN jb ON ja.k = jb.k JOIN jc ON jc.id = jb.id LIMIT 3) s"
)

tport=$(free_port)
TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri" TAVRI_SQL=1 TAVRI_PG_PORT=$tport \
    TAVRI_READY_FILE="$work/ready" setsid "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
tavri_pid=$!
for _ in $(seq 600); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
[[ -f "$work/ready" ]] || { echo "tavri-server did not start:"; cat "$work/tavri.log"; exit 1; }
pport=$(free_port)
start_postgres "$work/pg" "$pport" trust
chmod 644 "$work"/sql/*.sql
psql_to() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$1" -U bench -d "$2" "${@:3}"; }
psql_to "$tport" tavri -f "$work/sql/load.sql" >/dev/null
psql_to "$pport" postgres -f "$work/sql/load.sql" >/dev/null
psql_to "$pport" postgres -c "VACUUM ANALYZE" >/dev/null
echo "joined rows of ja x jb: $(psql_to "$pport" postgres -At -c "SELECT count(*) FROM ja JOIN jb ON ja.k = jb.k")"

# timed PORT DB FILE: RUNS + 1 runs of FILE in one session; prints "best median" of the last RUNS
# (total ms per run), or the error.
timed() {
    local port=$1 db=$2 file=$3 out
    if ! out=$( { echo '\timing on'; for _ in $(seq $((RUNS + 1))); do echo '\o /dev/null'; cat "$file"; echo '\echo run-end'; done; } \
        | psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U bench -d "$db" 2>&1); then
        echo "error: $(grep -m1 ERROR <<<"$out")"
        return
    fi
    awk '/^Time:/ {t += $2} /^run-end/ {print t; t = 0}' <<<"$out" | tail -n "$RUNS" | sort -n \
        | awk -v r="$RUNS" '{a[NR] = $1} END {printf "%.1f %.1f\n", a[1], a[int((r + 1) / 2)]}'
}
answer() {  # port db file
    psql -X -q -At -h 127.0.0.1 -p "$1" -U bench -d "$2" -f "$3" 2>&1 || true
}
failed=0
printf '%-42s %12s %12s %12s %12s %8s\n' statement pg_best_ms pg_median tavri_best tavri_median ratio
row() {  # name file
    local name=$1 file=$2 p t
    p=$(timed "$pport" postgres "$file")
    t=$(timed "$tport" tavri "$file")
    if [[ "$p" == error* || "$t" == error* ]]; then
        printf '%-42s PostgreSQL: %s | Tavri: %s\n' "$name" "$p" "$t"
        return
    fi
    read -r pb pm <<<"$p"
    read -r tb tm <<<"$t"
    printf '%-42s %12s %12s %12s %12s %8s\n' "$name" "$pb" "$pm" "$tb" "$tm" \
        "$(awk -v p="$pm" -v t="$tm" 'BEGIN { printf "%.2f", (t > 0 ? p / t : 0) }')"
}
i=0
for q in "${queries[@]}"; do
    name=${q%%|*}
    sql=${q#*|}
    i=$((i + 1))
    echo "$sql;" >"$work/sql/q$i.sql"
    if [[ "$(answer "$pport" postgres "$work/sql/q$i.sql")" != "$(answer "$tport" tavri "$work/sql/q$i.sql")" ]]; then
        echo "answers differ: $sql"
        failed=1
    fi
    row "$name" "$work/sql/q$i.sql"
done
if [[ "$(answer "$pport" postgres "$work/sql/chains.sql")" != "$(answer "$tport" tavri "$work/sql/chains.sql")" ]]; then
    echo "answers of the chains differ"
    failed=1
fi
row "$CHAINS chains of CROSS JOINs linked in WHERE" "$work/sql/chains.sql"
exit $failed
