#!/usr/bin/env bash
# pgbench against Tavri's PostgreSQL front end and against a private PostgreSQL 15 cluster in the
# same run (loopback, fsync and synchronous_commit on), with one schema loaded by INSERT on both:
# select-only and the TPC-B-like script at 1/16/64 clients in simple and prepared mode, SCRAM
# connections per second (-C), and the peak RSS of Tavri while psql reads every account row.
# BUILD: a Release tree holding tavri-server (default build/release). SCALE: pgbench scale (default
# 64: 6.4M accounts). SECS: seconds per run (default 5). A script the engine refuses shows n/a.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SCALE=${SCALE:-64}
SECS=${SECS:-5}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
PASS=bench-Secret1
work=$(mktemp -d /tmp/tavri_pgcompare_XXXXXX)
tavri_pid=""

cleanup() {
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    stop_postgres
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
chmod 755 "$work"

# The schema as INSERT statements of 1000 rows (pgbench -i needs COPY).
gen_load() {
    python3 - "$SCALE" <<'PY'
import sys
scale = int(sys.argv[1])
print("CREATE TABLE pgbench_branches (bid INT PRIMARY KEY, bbalance INT, filler TEXT);")
print("CREATE TABLE pgbench_tellers (tid INT PRIMARY KEY, bid INT, tbalance INT, filler TEXT);")
print("CREATE TABLE pgbench_accounts (aid INT PRIMARY KEY, bid INT, abalance INT, filler TEXT);")
print("CREATE TABLE pgbench_history (tid INT, bid INT, aid INT, delta INT, mtime TIMESTAMP, filler TEXT);")
print("INSERT INTO pgbench_branches VALUES " + ",".join("(%d, 0, '')" % b for b in range(1, scale + 1)) + ";")
print("INSERT INTO pgbench_tellers VALUES " + ",".join("(%d, %d, 0, '')" % (t, (t - 1) // 10 + 1)
                                                        for t in range(1, 10 * scale + 1)) + ";")
n = 100000 * scale
for start in range(1, n + 1, 1000):
    print("INSERT INTO pgbench_accounts VALUES " +
          ",".join("(%d, %d, 0, '')" % (a, (a - 1) // 100000 + 1) for a in range(start, min(start + 1000, n + 1))) + ";")
PY
}
gen_load >"$work/load.sql"
printf '%s\n' '\set aid random(1, 100000 * :scale)' 'SELECT abalance FROM pgbench_accounts WHERE aid = :aid;' \
    >"$work/select.sql"
cp "$here/bench/pgbench_tpcb.sql" "$work/tpcb.sql"
echo 'SELECT 1;' >"$work/connect.sql"
chmod 644 "$work"/*.sql

# ---- Tavri ----
tport=$(free_port)
TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri" TAVRI_SQL=1 TAVRI_AUTH=1 TAVRI_PG_PORT=$tport \
    TAVRI_READY_FILE="$work/ready" "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
tavri_pid=$!
for _ in $(seq 600); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
addr=$(sed -n 's/^addr=//p' "$work/ready")
admin_pw=$(cat "$work/tavri/_auth/initial_admin_password")
/usr/bin/python3 - "$addr" "$admin_pw" "$PASS" "$here/tests/e2e" <<'PY'
import sys
sys.path.insert(0, sys.argv[4])
from tavri_client import Client
host, port = sys.argv[1].rsplit(":", 1)
with Client(host, int(port)) as c:
    c.ok({"cmd": "auth_simple", "username": "admin", "password": sys.argv[2]})
    c.ok({"cmd": "create_user", "username": "bench", "password": sys.argv[3], "role": "readWrite"})
PY
export PGPASSWORD=$PASS PGSSLMODE=disable
t_load_start=$(date +%s.%N)
psql -X -q -h 127.0.0.1 -p "$tport" -U bench -d tavri -f "$work/load.sql" >/dev/null
t_load=$(awk -v a="$t_load_start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')

# ---- PostgreSQL ----
pport=$(free_port)
echo "$PASS" >"$work/pwfile"
chmod 644 "$work/pwfile"
start_postgres "$work/pg" "$pport" "$work/pwfile"
p_load_start=$(date +%s.%N)
psql -X -q -h 127.0.0.1 -p "$pport" -U bench -d postgres -f "$work/load.sql" >/dev/null
p_load=$(awk -v a="$p_load_start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')

# TPS of one pgbench run, or n/a when it fails.
pgb() {  # port db script clients mode [extra...]
    local port=$1 db=$2 script=$3 c=$4 mode=$5
    shift 5
    local out
    if out=$(pgbench -n -h 127.0.0.1 -p "$port" -U bench -D scale="$SCALE" -c "$c" -j $((c < 8 ? c : 8)) -T "$SECS" \
        -M "$mode" "$@" -f "$script" "$db" 2>&1); then
        awk '/^tps/ {printf "%.0f", $3; exit}' <<<"$out"
    else
        echo n/a
    fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "scale $SCALE ($((SCALE * 100000)) accounts), ${SECS}s per run; load by INSERT: tavri ${t_load}s, postgres ${p_load}s"
printf '%-34s %10s %10s %7s\n' "run" "tavri" "postgres" "ratio"
for script in select tpcb; do
    for mode in simple prepared; do
        for c in 1 16 64; do
            a=$(pgb "$tport" tavri "$work/$script.sql" "$c" "$mode")
            b=$(pgb "$pport" postgres "$work/$script.sql" "$c" "$mode")
            printf '%-34s %10s %10s %7s\n' "$script -M $mode -c $c" "$a" "$b" "$(ratio "$a" "$b")"
        done
    done
done
a=$(pgb "$tport" tavri "$work/connect.sql" 16 simple -C)
b=$(pgb "$pport" postgres "$work/connect.sql" 16 simple -C)
printf '%-34s %10s %10s %7s\n' "SCRAM connections/s (-C, 16)" "$a" "$b" "$(ratio "$a" "$b")"

# Peak RSS of the server while psql reads up to 1M account rows.
rows=$((SCALE * 100000 < 1000000 ? SCALE * 100000 : 1000000))
before=$(awk '/VmHWM/ {print $2}' "/proc/$tavri_pid/status")
psql -X -q -h 127.0.0.1 -p "$tport" -U bench -d tavri -c "SELECT * FROM pgbench_accounts WHERE aid <= $rows" >/dev/null
after=$(awk '/VmHWM/ {print $2}' "/proc/$tavri_pid/status")
echo "tavri peak RSS: ${before} kB before, ${after} kB after a SELECT of $rows rows"
