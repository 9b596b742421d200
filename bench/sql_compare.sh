#!/usr/bin/env bash
# The SQL engine beside a private PostgreSQL 15 cluster in one run (loopback, fsync and
# synchronous_commit on, parallel workers at their defaults), both loaded with the same tables by
# the same INSERT statements of 1000 rows:
#   t (ROWS rows: INT, TEXT and DOUBLE grouping keys), dim (100k rows), j1 and j2 (ROWS/10 rows
#   each, joined on unindexed keys) and pgbench's four tables at SCALE.
# pgbench runs the same script on both through the PostgreSQL wire at each of CLIENTS (prepared
# and simple protocol for the short statements, simple for the long reads), the SQL load
# generator runs point selects and the TPC-B-like transaction through the native `sql` command,
# then writers' p99 beside a full scan of t. Backup throughput is measured first, on the tables as
# loaded. One table at the end: row, clients, PostgreSQL, Tavri, ratio (Tavri's speed over
# PostgreSQL's), target, met?, and the machine's one-minute load average when the row was
# measured; then tavri-server's resident set after each row and both servers' peak memory.
# BUILD: a Release tree with tavri-server and bench/sql_native_load_bench (default build/release).
# ROWS (default 10000000), SCALE (default 64), SECS per run (default 5), CLIENTS (default
# "1 16 64"), ONLY (default all: the names of the runs to make, out of point range range_expr topk
# group_int group_text group_double join_agg row_number running_sum hash_join cross_join
# insert1000 tpcb writer
# backup; pgbench's tables are filled only when tpcb or writer runs). A statement either side
# refuses shows n/a. BACKUP_TIMEOUT (default 3600) bounds the wait for the backup's reply in
# seconds; MEM_FLOOR_MB (default 2000): when the machine's MemAvailable falls under it,
# tavri-server is stopped and the rows after it are not run.
#
# Both servers run in a session of their own. With the kernel's autogroup on
# (/proc/sys/kernel/sched_autogroup_enabled), CPU time is shared out per session first and by
# nice only inside one: pg_ctl starts the postmaster in a new session, so a tavri-server left in
# the script's session would share one session's share with pgbench, the script and anything
# else started from this shell while PostgreSQL had a share of its own. tavri-server is started
# under setsid for the same treatment; the sessions and autogroups of both servers and of the
# script (pgbench's) are printed before the runs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
ROWS=${ROWS:-10000000}
SCALE=${SCALE:-64}
SECS=${SECS:-5}
CLIENTS=${CLIENTS:-"1 16 64"}
ONLY=${ONLY:-}
LOADERS=${LOADERS:-4}
BACKUP_TIMEOUT=${BACKUP_TIMEOUT:-3600}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
JROWS=$((ROWS / 10))
work=$(mktemp -d /tmp/tavri_sqlcompare_XXXXXX)
tavri_pid=""
watch_pid=""

cleanup() {
    if [[ -n "$watch_pid" ]]; then kill "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    stop_postgres
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
chmod 755 "$work"
mkdir "$work/sql"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
# Whether tavri-server still runs (a server that died stays a zombie child of this script until
# cleanup, and kill -0 would count it).
tavri_running() {
    local state
    state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$tavri_pid/stat" 2>/dev/null) && [[ "$state" != Z ]]
}
# Whether a run is asked for; once tavri-server is gone (a crash, or stopped for memory) no run
# is made, since none could be compared.
wanted() {
    [[ -z "$ONLY" || " $ONLY " == *" $1 "* ]] || return 1
    [[ -z "$tavri_pid" ]] && return 0
    tavri_running && return 0
    if [[ ! -e "$work/gone" ]]; then
        touch "$work/gone"
        echo "tavri-server is gone: the rows from $1 on were not run" >>"$work/failures"
    fi
    return 1
}
pgbench_tables=0
if wanted tpcb || wanted writer; then pgbench_tables=1; fi

# ---- The load, the same text for both ----
# INSERTs of 1000 rows (the engine has no INSERT ... SELECT, pgbench -i needs COPY), dealt
# round-robin into LOADERS files that LOADERS psql sessions send at once.
python3 - "$ROWS" "$JROWS" "$SCALE" "$LOADERS" "$pgbench_tables" "$work/sql" <<'PY'
import sys
rows, jrows, scale, loaders, pgbench_tables = (int(a) for a in sys.argv[1:6])
out = sys.argv[6]
with open(out + "/schema.sql", "w") as f:
    f.write("CREATE TABLE t (id INT PRIMARY KEY, k INT, g INT, s TEXT, d FLOAT, v INT);\n"
            "CREATE TABLE dim (id INT PRIMARY KEY, cat INT);\n"
            "CREATE TABLE j1 (id INT PRIMARY KEY, k INT, v INT);\n"
            "CREATE TABLE j2 (id INT PRIMARY KEY, k INT, v INT);\n"
            "CREATE TABLE ins (a INT, b INT, c TEXT);\n"
            "CREATE TABLE pgbench_branches (bid INT PRIMARY KEY, bbalance INT, filler TEXT);\n"
            "CREATE TABLE pgbench_tellers (tid INT PRIMARY KEY, bid INT, tbalance INT, filler TEXT);\n"
            "CREATE TABLE pgbench_accounts (aid INT PRIMARY KEY, bid INT, abalance INT, filler TEXT);\n"
            "CREATE TABLE pgbench_history (tid INT, bid INT, aid INT, delta INT, mtime TIMESTAMP, filler TEXT);\n")
parts = [open("%s/data_%d.sql" % (out, i), "w") for i in range(loaders)]
n = 0
def batches(table, count, row):
    global n
    for start in range(1, count + 1, 1000):
        values = ",".join(row(i) for i in range(start, min(start + 1000, count + 1)))
        parts[n % loaders].write("INSERT INTO %s VALUES %s;\n" % (table, values))
        n += 1
v = lambda i: i * 7919 % 100003
# t: a join key into dim, 1000 groups as INT, TEXT and DOUBLE, a value; j1 and j2 join on k.
batches("t", rows, lambda i: "(%d,%d,%d,'g%d',%s,%d)" % (i, i % 100000 + 1, i % 1000, i % 1000, (i % 1000) * 0.5, v(i)))
batches("dim", 100000, lambda i: "(%d,%d)" % (i, i % 100))
batches("j1", jrows, lambda i: "(%d,%d,%d)" % (i, i, v(i)))
batches("j2", jrows, lambda i: "(%d,%d,%d)" % (i, jrows + 1 - i, v(i)))
if not pgbench_tables:
    scale = 0
batches("pgbench_branches", scale, lambda i: "(%d,0,'')" % i)
batches("pgbench_tellers", 10 * scale, lambda i: "(%d,%d,0,'')" % (i, (i - 1) // 10 + 1))
batches("pgbench_accounts", 100000 * scale, lambda i: "(%d,%d,0,'')" % (i, (i - 1) // 100000 + 1))
for p in parts:
    p.close()
PY
load() {  # port db: the schema, then the data files at once; fails when any session fails
    psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$1" -U bench -d "$2" -f "$work/sql/schema.sql" >/dev/null
    local pids=() f ok=0
    for f in "$work"/sql/data_*.sql; do
        psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$1" -U bench -d "$2" -f "$f" >/dev/null &
        pids+=($!)
    done
    for f in "${pids[@]}"; do wait "$f" || ok=1; done
    return $ok
}

# ---- The pgbench scripts ----
script() { local name=$1; shift; printf '%s\n' "$@" >"$work/sql/$name.sql"; }
script point '\set id random(1, :rows)' 'SELECT v FROM t WHERE id = :id;'
script range '\set a random(1, :rows - 99)' '\set b :a + 99' 'SELECT id, v FROM t WHERE id BETWEEN :a AND :b;'
# The upper bound as an expression over the parameter: prepared, it reaches the server as $1 + 99.
script range_expr '\set a random(1, :rows - 99)' 'SELECT id, v FROM t WHERE id BETWEEN :a AND :a + 99;'
script topk 'SELECT id, v FROM t ORDER BY v DESC, id LIMIT 10;'
script group_int 'SELECT g, COUNT(*), SUM(v) FROM t GROUP BY g;'
script group_text 'SELECT s, COUNT(*), SUM(v) FROM t GROUP BY s;'
script group_double 'SELECT d, COUNT(*), SUM(v) FROM t GROUP BY d;'
script join_agg 'SELECT dim.cat, COUNT(*), SUM(t.v) FROM t JOIN dim ON t.k = dim.id GROUP BY dim.cat;'
script row_number 'SELECT MAX(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY g ORDER BY id) AS rn FROM t) w;'
script running_sum 'SELECT MAX(rs) FROM (SELECT SUM(v) OVER (PARTITION BY g ORDER BY id) AS rs FROM t) w;'
script hash_join 'SELECT COUNT(*), SUM(j1.v + j2.v) FROM j1 JOIN j2 ON j1.k = j2.k;'
script cross_join 'SELECT COUNT(*), SUM(j1.v + j2.v) FROM j1 CROSS JOIN j2 WHERE j1.k = j2.k;'
python3 -c 'print("INSERT INTO ins VALUES " + ",".join("(%d, %d, %s)" % (i, 2 * i, "'"'"'row-%d'"'"'" % i) for i in range(1000)) + ";")' \
    >"$work/sql/insert1000.sql"
cp "$here/bench/pgbench_tpcb.sql" "$work/sql/tpcb.sql"
script writer '\set aid random(1, 100000 * :scale)' '\set delta random(-5000, 5000)' \
    'UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;'
script scan "SELECT COUNT(*), SUM(v) FROM t WHERE s <> 'none';"
chmod 755 "$work/sql"
chmod 644 "$work"/sql/*.sql

# ---- Tavri ----
tport=$(free_port)
TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri" TAVRI_SQL=1 TAVRI_PG_PORT=$tport \
    TAVRI_READY_FILE="$work/ready" setsid "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
tavri_pid=$!
for _ in $(seq 600); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
[[ -f "$work/ready" ]] || { echo "tavri-server did not start:"; cat "$work/tavri.log"; exit 1; }
addr=$(sed -n 's/^addr=//p' "$work/ready")
nport=${addr##*:}
t0=$(now)
load "$tport" tavri
t_load=$(since "$t0")

# ---- PostgreSQL ----
pport=$(free_port)
start_postgres "$work/pg" "$pport" trust shared_buffers=1GB max_wal_size=8GB
t0=$(now)
load "$pport" postgres
psql -X -q -h 127.0.0.1 -p "$pport" -U bench -d postgres -c "VACUUM ANALYZE" -c "CHECKPOINT" >/dev/null
p_load=$(since "$t0")
# Session, autogroup and its nice of each server and of this script, whose session pgbench shares.
placement() {  # label pid
    printf '%-22s pid %-8s sid %-8s %s\n' "$1" "$2" "$(ps -o sid= -p "$2" | tr -d ' ')" \
        "$(cat "/proc/$2/autogroup" 2>/dev/null || echo "no autogroup")"
}
echo "autogroup scheduling: $(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo n/a)"
placement tavri-server "$tavri_pid"
placement "postgres postmaster" "$pg_pid"
placement "script (pgbench)" $$
if [[ "$(ps -o sid= -p "$tavri_pid" | tr -d ' ')" != "$tavri_pid" ]]; then
    echo "tavri-server is not in a session of its own; the comparison would not be fair" >&2
    exit 1
fi
# Memory of both servers, sampled once a second from the load on: tavri-server's resident set and
# the proportional set size summed over PostgreSQL's processes (shared buffers counted once). A
# machine running short of memory (MemAvailable under MEM_FLOOR_MB) stops tavri-server, the likelier
# of the two to hold a whole table, so a blow-up is reported instead of taking the machine down.
MEM_FLOOR_MB=${MEM_FLOOR_MB:-2000}
mb_of() {  # file field: the field's kB figure in MB, 0 when the file is gone
    awk -v f="$2" '$1 == f {m = int($2 / 1024)} END {print m + 0}' "$1" 2>/dev/null || echo 0
}
memory_watch() {
    local peak_t=0 peak_p=0 t p avail pid
    while tavri_running; do
        t=$(mb_of "/proc/$tavri_pid/status" VmRSS:)
        p=0
        for pid in $pg_pid $(pgrep -P "$pg_pid" || true); do
            p=$((p + $(mb_of "/proc/$pid/smaps_rollup" Pss:)))
        done
        ((t > peak_t)) && peak_t=$t
        ((p > peak_p)) && peak_p=$p
        echo "$peak_t $peak_p" >"$work/mem_peak.tmp" && mv "$work/mem_peak.tmp" "$work/mem_peak"
        avail=$(mb_of /proc/meminfo MemAvailable:)
        if ((avail < MEM_FLOOR_MB)); then
            echo "MemAvailable ${avail} MB under ${MEM_FLOOR_MB} MB with tavri-server at ${t} MB RSS, postgres" \
                "${p} MB: tavri-server stopped" >>"$work/failures"
            kill -KILL "$tavri_pid" 2>/dev/null
            break
        fi
        sleep 1
    done
}
memory_watch &
watch_pid=$!
loaded_pgbench="no pgbench tables"
((pgbench_tables)) && loaded_pgbench="pgbench scale $SCALE"
echo "loaded $ROWS rows into t, 100000 into dim, $JROWS into j1 and j2, $loaded_pgbench:" \
    "tavri ${t_load}s, postgres ${p_load}s (with VACUUM ANALYZE)"

# TPS of one pgbench run, or n/a when it fails.
pgb() {  # port db script clients mode [extra...]
    local port=$1 db=$2 name=$3 c=$4 mode=$5
    shift 5
    local out
    if out=$(pgbench -n -h 127.0.0.1 -p "$port" -U bench -D scale="$SCALE" -D rows="$ROWS" -c "$c" \
        -j $((c < 8 ? c : 8)) -T "$SECS" -M "$mode" "$@" -f "$work/sql/$name.sql" "$db" 2>&1) &&
        grep -q '^tps' <<<"$out"; then
        awk '/^tps/ {print $3; exit}' <<<"$out"
    else
        echo "pgbench $name -c $c -M $mode on port $port failed: $(grep -m2 -iE 'error|fatal' <<<"$out" ||
            tail -2 <<<"$out")" >>"$work/failures"
        echo n/a
    fi
}
num() { awk -v a="$1" 'BEGIN { if (a !~ /^[0-9.]+$/) print a; else if (a < 10) printf "%.2f", a;
    else if (a < 100) printf "%.1f", a; else printf "%.0f", a }'; }
# row clients pg tavri target(x or -) [higher-is-better: 1, or 0 for latencies]
rows_out="$work/rows"
add() {
    local name=$1 c=$2 p=$3 t=$4 target=$5 higher=${6:-1}
    local r met
    r=$(awk -v p="$p" -v t="$t" -v h="$higher" 'BEGIN { if (p !~ /^[0-9.]+$/ || t !~ /^[0-9.]+$/ || p + 0 == 0 || t + 0 == 0)
        print "n/a"; else printf "%.2f", h ? t / p : p / t }')
    if [[ "$target" == - ]]; then met=-
    elif [[ "$r" == n/a ]]; then met=no
    else met=$(awk -v r="$r" -v x="$target" 'BEGIN { print (r + 0 >= x + 0) ? "yes" : "no" }'); fi
    [[ "$target" == - ]] || target="${target}x"
    printf '%-44s %7s %12s %12s %7s %7s %5s %6s\n' "$name" "$c" "$(num "$p")" "$(num "$t")" "$r" "$target" "$met" \
        "$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$rows_out"
    printf '%-44s %7s   now %6s MB, peak %6s MB\n' "$name" "$c" "$(mb_of "/proc/$tavri_pid/status" VmRSS:)" \
        "$(mb_of "/proc/$tavri_pid/status" VmHWM:)" >>"$work/mem_rows"
}
# Each timed run starts with both servers quiet: a run of writes leaves background work behind
# (PostgreSQL's autovacuum of the grown table and its dirty buffers, Tavri's checkpoint of its
# log, the kernel's write-back of both), which would otherwise land in the next run, the other
# server's. So PostgreSQL does that work now, untimed (VACUUM ANALYZE, CHECKPOINT), tavri-server
# is waited for until it uses no CPU for a moment (a checkpoint it started finishes; at most 60
# s), and the page cache is flushed.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
settle() {
    psql -X -q -h 127.0.0.1 -p "$pport" -U bench -d postgres -c "VACUUM ANALYZE" -c "CHECKPOINT" \
        >/dev/null 2>>"$work/failures" || true
    local before after i
    for ((i = 0; i < 200; i++)); do
        before=$(cpu_ticks "$tavri_pid")
        sleep 0.3
        after=$(cpu_ticks "$tavri_pid")
        ((after - before <= 1)) && break
    done
    sync
}
both() {  # label script mode clients target; leaves PostgreSQL's figure in last_pg
    local label=$1 name=$2 mode=$3 c=$4 target=$5 t
    wanted "$name" || return 0
    settle
    last_pg=$(pgb "$pport" postgres "$name" "$c" "$mode")
    settle
    t=$(pgb "$tport" tavri "$name" "$c" "$mode")
    add "$label" "$c" "$last_pg" "$t" "$target"
}
native() {  # workload clients: the SQL load generator's rate through the native protocol
    settle
    SQL_BENCH_PORT=$nport SQL_BENCH_WORKLOAD=$1 SQL_BENCH_CONNS=$2 SQL_BENCH_ROWS=$ROWS SQL_BENCH_SCALE=$SCALE \
        SQL_BENCH_SECONDS=$SECS "$BUILD/bench/sql_native_load_bench" 2>>"$work/failures" \
        | awk '$1=="RESULT" {print ($4 > 0) ? $4 : "n/a"}'
}

printf '%-44s %7s %12s %12s %7s %7s %5s %6s\n' row clients postgres tavri ratio target met? load | tee "$rows_out"
# Backup throughput, taken before the timed runs so both archive the tables as loaded (the INSERT
# rows would grow ins): bytes of the uncompressed archive per second, both gzip tars of a live
# database. A 10M-row database takes minutes to archive under load, so the request waits up to
# BACKUP_TIMEOUT seconds for its reply instead of the client's default.
if wanted backup; then
    t0=$(now)
    if /usr/bin/python3 - "$addr" "$here/tests/e2e" "$BACKUP_TIMEOUT" <<'PY' >/dev/null 2>>"$work/failures"; then
import sys
sys.path.insert(0, sys.argv[2])
from tavri_client import Client
host, port = sys.argv[1].rsplit(":", 1)
try:
    with Client(host, int(port), timeout=float(sys.argv[3])) as c:
        c.ok({"cmd": "backup", "engine": "sql", "path": "bench.tar.gz"})
except Exception as e:  # one line in the failures, which are sorted
    sys.exit("tavri backup: %s: %s" % (type(e).__name__, e))
PY
        t_secs=$(since "$t0")
        t_bytes=$(gzip -dc "$work/tavri/_backups/bench.tar.gz" | wc -c)
    else
        t_secs=0 t_bytes=0
        echo "tavri backup failed after $(since "$t0") s" >>"$work/failures"
    fi
    t0=$(now)
    if pg_basebackup -h 127.0.0.1 -p "$pport" -U bench -D "$work/pgbackup" -Ft -z -X fetch -c fast 2> >(grep -v "skipping special file" >>"$work/failures"); then
        p_secs=$(since "$t0")
        p_bytes=$(gzip -dc "$work/pgbackup/base.tar.gz" | wc -c)
    else
        p_secs=0 p_bytes=0
    fi
    mbs() { awk -v b="$1" -v s="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.1f", b / 1e6 / (s > 0 ? s : 0.1) }'; }
    add "backup MB/s (gzip tar, $((p_bytes / 1000000)) MB PG / $((t_bytes / 1000000)) MB T)" 1 \
        "$(mbs "$p_bytes" "$p_secs")" "$(mbs "$t_bytes" "$t_secs")" -
    rm -rf "$work/pgbackup" "$work/tavri/_backups/bench.tar.gz"
fi

for c in $CLIENTS; do
    point_target=-
    [[ "$c" -ge 16 ]] && point_target=1.2
    both "point select, simple (tps)" point simple "$c" "$point_target"
    both "point select, prepared (tps)" point prepared "$c" "$point_target"
    if wanted point; then
        add "point select, native sql vs pgbench prepared" "$c" "$last_pg" "$(native point "$c")" "$point_target"
    fi
    both "PK range of 100 rows, prepared (tps)" range prepared "$c" -
    both "PK range BETWEEN :a AND :a + 99, prepared (tps)" range_expr prepared "$c" 1
    both "ORDER BY v DESC LIMIT 10 over t (q/s)" topk simple "$c" 2
    both "GROUP BY INT key over t (q/s)" group_int simple "$c" 2
    both "GROUP BY TEXT key over t (q/s)" group_text simple "$c" 2
    both "GROUP BY DOUBLE key over t (q/s)" group_double simple "$c" 2
    both "join aggregate t x dim (q/s)" join_agg simple "$c" 2
    both "ROW_NUMBER OVER PARTITION BY over t (q/s)" row_number simple "$c" 2
    both "running SUM OVER PARTITION BY over t (q/s)" running_sum simple "$c" 2
    both "hash join j1 x j2 (q/s)" hash_join simple "$c" 2
    both "CROSS JOIN j1 x j2 WHERE j1.k = j2.k (q/s)" cross_join simple "$c" 2
    both "1000-row INSERT, prepared (tps)" insert1000 prepared "$c" 1
    both "1000-row INSERT, simple (tps)" insert1000 simple "$c" 1
    both "TPC-B-like, simple (tps)" tpcb simple "$c" 0.5
    both "TPC-B-like, prepared (tps)" tpcb prepared "$c" 0.5
    if wanted tpcb; then add "TPC-B-like, native sql vs pgbench prepared" "$c" "$last_pg" "$(native tpcb "$c")" 0.5; fi
done

# Writers' p99 (ms) while one more client scans t over and over: single-row UPDATEs, prepared.
writer_p99() {  # port db clients
    local port=$1 db=$2 c=$3
    rm -rf "$work/wlog" && mkdir "$work/wlog"
    pgbench -n -h 127.0.0.1 -p "$port" -U bench -c 1 -j 1 -T $((SECS + 2)) -M simple -f "$work/sql/scan.sql" "$db" \
        >"$work/scan.out" 2>&1 &
    local scan=$!
    sleep 1
    if (cd "$work/wlog" && pgbench -n -h 127.0.0.1 -p "$port" -U bench -D scale="$SCALE" -c "$c" \
        -j $((c < 8 ? c : 8)) -T "$SECS" -M prepared -l -f "$work/sql/writer.sql" "$db" >/dev/null 2>&1); then
        cat "$work"/wlog/pgbench_log.* | awk '{print $3}' | sort -n \
            | awk '{v[NR] = $1} END { if (NR == 0) print "n/a"; else { i = int(NR * 0.99); if (i < 1) i = 1;
                printf "%.2f", v[i] / 1000 } }'
    else
        echo n/a
    fi
    wait "$scan" || true
}
for c in $CLIENTS; do
    wanted writer || break
    add "writers' p99 ms beside a scan of t (PG/T)" "$c" "$(writer_p99 "$pport" postgres "$c")" \
        "$(writer_p99 "$tport" tavri "$c")" - 0
done


echo
echo "== ROWS=$ROWS SCALE=$SCALE SECS=$SECS; load: tavri ${t_load}s, postgres ${p_load}s"
cat "$rows_out"
if [[ -s "$work/mem_rows" ]]; then
    echo "== tavri-server's resident set after each row"
    cat "$work/mem_rows"
fi
if [[ -s "$work/mem_peak" ]]; then
    read -r peak_t peak_p <"$work/mem_peak"
    life="gone"
    tavri_running && life="$(mb_of "/proc/$tavri_pid/status" VmHWM:) MB"
    echo "peak memory while measured: tavri-server RSS ${peak_t} MB (VmHWM over its life $life)," \
        "postgres PSS summed ${peak_p} MB"
fi
if [[ -s "$work/failures" ]]; then
    echo "== failures"
    sort -u "$work/failures" | head -40
fi
