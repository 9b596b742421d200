#!/usr/bin/env bash
# Where Tavri's PostgreSQL front end spends a point select: the server (auth on, a readwrite
# account, as bench/pg_compare.sh runs it) pinned to SERVER_CPUS, pgbench -S at CLIENTS clients for
# SECS seconds in each MODES mode while perf samples the server's threads with their call graphs;
# prints the server's CPU microseconds per transaction (user and system), its system calls per
# transaction (strace -c -f over a shorter run) and perf's top functions by their own share.
# BUILD: a Release tree holding tavri-server (default build/release). SCALE: pgbench scale
# (default 1: 100,000 accounts). CLIENTS (default 16). SECS (default 5). MODES (default
# "prepared simple"). TOP: perf lines shown (default 40). NO_STRACE=1 skips the syscall counts.
# KEEP: a folder the perf data files are copied to (perf-<mode>.data), for perf report.
# PERF_GRAPH: perf record's call-graph option (default -g; "--call-graph dwarf" for a build without frame pointers).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SCALE=${SCALE:-1}
CLIENTS=${CLIENTS:-16}
SECS=${SECS:-5}
MODES=${MODES:-prepared simple}
TOP=${TOP:-40}
SERVER_CPUS=${SERVER_CPUS:-0,1}
GEN_CPUS=${GEN_CPUS:-2-$(($(nproc) - 1))}
PASS=bench-Secret1
work=$(mktemp -d /tmp/tavri_pgprofile_XXXXXX)
tavri_pid=""
cleanup() {
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
for tool in pgbench psql perf taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install postgresql-15 linux-perf util-linux)" >&2; exit 1; }
done

python3 - "$SCALE" >"$work/load.sql" <<'PY'
import sys
n = 100000 * int(sys.argv[1])
print("CREATE TABLE pgbench_accounts (aid INT PRIMARY KEY, bid INT, abalance INT, filler TEXT);")
for start in range(1, n + 1, 1000):
    print("INSERT INTO pgbench_accounts VALUES " +
          ",".join("(%d, %d, 0, '')" % (a, (a - 1) // 100000 + 1) for a in range(start, min(start + 1000, n + 1))) + ";")
PY
printf '%s\n' '\set aid random(1, 100000 * :scale)' 'SELECT abalance FROM pgbench_accounts WHERE aid = :aid;' \
    >"$work/select.sql"

tport=$(free_port)
TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri" TAVRI_SQL=1 TAVRI_AUTH=1 TAVRI_PG_PORT=$tport \
    TAVRI_READY_FILE="$work/ready" taskset -c "$SERVER_CPUS" "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
tavri_pid=$!
for _ in $(seq 600); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
[[ -f "$work/ready" ]] || { echo "tavri-server did not start:" >&2; cat "$work/tavri.log" >&2; exit 1; }
addr=$(sed -n 's/^addr=//p' "$work/ready")
tavri_bench_account "$addr" "$(cat "$work/tavri/_auth/initial_admin_password")" "$PASS"
export PGPASSWORD=$PASS PGSSLMODE=disable
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tport" -U bench -d tavri -f "$work/load.sql" >/dev/null

ticks() { awk '{print $14, $15}' "/proc/$tavri_pid/stat"; }
bench_run() {  # mode secs -> transactions
    taskset -c "$GEN_CPUS" pgbench -n -h 127.0.0.1 -p "$tport" -U bench -D scale="$SCALE" -c "$CLIENTS" \
        -j $((CLIENTS < 4 ? CLIENTS : 4)) -T "$2" -M "$1" -f "$work/select.sql" tavri 2>&1 |
        awk '/number of transactions actually processed/ {split($NF, a, "/"); print a[1]; exit}'
}
hz=$(getconf CLK_TCK)
for mode in $MODES; do
    bench_run "$mode" 2 >/dev/null  # warm-up
    read -r u0 s0 < <(ticks)
    n=$(bench_run "$mode" "$SECS")
    read -r u1 s1 < <(ticks)
    echo "== -M $mode, $CLIENTS clients: $n transactions in ${SECS}s;" \
        "server CPU per transaction: $(awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v n="$n" -v hz="$hz" \
        'BEGIN {printf "user %.1f us, system %.1f us", u * 1e6 / hz / n, s * 1e6 / hz / n}')"
    if [[ -z "${NO_STRACE:-}" ]]; then
        # strace follows the connection threads the listener starts; a fixed count of
        # transactions per client (their connections' start-up is counted too, spread thin).
        taskset -c "$GEN_CPUS" strace -qq -c -f -p "$tavri_pid" -o "$work/strace-$mode.txt" &
        strace_pid=$!
        sleep 1
        taskset -c "$GEN_CPUS" pgbench -n -h 127.0.0.1 -p "$tport" -U bench -D scale="$SCALE" -c "$CLIENTS" \
            -j $((CLIENTS < 4 ? CLIENTS : 4)) -t 1000 -M "$mode" -f "$work/select.sql" tavri >/dev/null 2>&1
        n=$((CLIENTS * 1000))
        kill -INT "$strace_pid" 2>/dev/null || true
        wait "$strace_pid" 2>/dev/null || true
        echo "system calls per transaction (strace -c -f, $n transactions):"
        awk -v n="$n" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {printf "  %-16s %.3f\n", $NF, $4 / n}' \
            "$work/strace-$mode.txt" | sort -k2 -nr | head -12
    fi
    # The connection threads start with pgbench's connections: perf attaches once they run.
    bench_run "$mode" $((SECS + 2)) >/dev/null &
    gen_pid=$!
    sleep 1
    taskset -c "$GEN_CPUS" perf record -q -F 1999 ${PERF_GRAPH:--g} -p "$tavri_pid" -o "$work/perf-$mode.data" -- sleep "$SECS" \
        >/dev/null 2>&1 || true
    wait "$gen_pid" || true
    if [[ -n "${KEEP:-}" ]]; then mkdir -p "$KEEP" && cp "$work/perf-$mode.data" "$KEEP/"; fi
    echo "perf, own share of the server's samples:"
    perf report -i "$work/perf-$mode.data" --no-children --stdio --percent-limit 0.4 -g none 2>/dev/null |
        grep -E '^ +[0-9]' | head -"$TOP" || true  # head closes the pipe early
done
