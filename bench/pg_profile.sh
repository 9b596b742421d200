#!/usr/bin/env bash
# Where Tavri's PostgreSQL front end spends a transaction: the server (auth on, a readwrite
# account, as bench/pg_compare.sh runs it) pinned to SERVER_CPUS, pgbench at CLIENTS clients for
# SECS seconds in each MODES mode while perf samples the server's threads with their call graphs;
# prints the server's CPU microseconds per transaction (user and system), its flushes, futex
# calls and context switches per transaction and the commits one flush served (perf stat's
# counters over a run, which barely slow it), the time one flush takes (perf trace), its system calls per transaction (strace -c -f over
# a shorter run) and perf's top functions by their own share.
# WORKLOAD: select (pgbench -S's point select, default) or insert (pg_compare.sh's INSERT of a
# 1 KB row). PEER=1 also starts PostgreSQL 15 (as pg_compare.sh does: fsync and synchronous_commit
# on, every process of the cluster on SERVER_CPUS) and prints the same CPU and counter lines for
# it, its backends and helpers together.
# BUILD: a Release tree holding tavri-server (default build/release). SCALE: pgbench scale
# (default 1: 100,000 accounts). CLIENTS (default 16). SECS (default 5). MODES (default
# "prepared simple"). TOP: perf lines shown (default 40). NO_STRACE=1 skips the syscall counts,
# NO_TRACE=1 the flush timing (a select makes no flush; perf trace can hang on a loaded host).
# Tavri's heap allocations per transaction (operator new and malloc of the allocator tavri-server
# links, counted by perf uprobes over a short run of its own: a probe's trap slows the server, so
# no other figure is taken meanwhile); NO_ALLOCS=1 skips them.
# HOG: busy loops (default 0) pinned to SERVER_CPUS in a session of their own for the whole run,
# as pg_compare.sh's HOG: the servers' cores shared with another program's load.
# KEEP: a folder the perf data files are copied to (perf-<mode>.data), for perf report.
# PERF_GRAPH: perf record's call-graph option (default -g; "--call-graph dwarf" for a build without frame pointers).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SCALE=${SCALE:-1}
CLIENTS=${CLIENTS:-16}
SECS=${SECS:-5}
MODES=${MODES:-prepared simple}
WORKLOAD=${WORKLOAD:-select}
PEER=${PEER:-}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
[[ $WORKLOAD == select || $WORKLOAD == insert ]] || { echo "WORKLOAD is select or insert, not '$WORKLOAD'" >&2; exit 1; }
[[ -z $PEER || $PEER == 1 ]] || { echo "PEER is 1 or unset, not '$PEER'" >&2; exit 1; }
TOP=${TOP:-40}
SERVER_CPUS=${SERVER_CPUS:-0,1}
GEN_CPUS=${GEN_CPUS:-2-$(($(nproc) - 1))}
PASS=bench-Secret1
work=$(mktemp -d /tmp/tavri_pgprofile_XXXXXX)
tavri_pid=""
hog_pid=""
HOG=${HOG:-0}
[[ $HOG =~ ^[0-9]+$ ]] || { echo "HOG is a count of busy loops, not '$HOG'" >&2; exit 1; }
cleanup() {
    if [[ -n "$hog_pid" ]]; then kill -- -"$hog_pid" 2>/dev/null || true; fi
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    stop_postgres
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
# The allocator's entry points as uprobes of a group of this run's own, removed at the end.
probe_group=tavri_pgprofile_$$
alloc_events=""
if [[ -z "${NO_ALLOCS:-}" ]]; then
    alloc_lib=$(ldd "$BUILD/tavri-server" | awk '/libjemalloc|libtcmalloc|libmimalloc/ {print $3; exit}')
    [[ -n $alloc_lib ]] || alloc_lib=$(ldd "$BUILD/tavri-server" | awk '/libc\.so/ {print $3; exit}')
    for sym in _Znwm malloc; do
        addr=$(nm -D --defined-only "$alloc_lib" 2>/dev/null | awk -v s="$sym" '$3 == s {print $1; exit}')
        [[ -n $addr ]] || continue
        if perf probe -q -x "$alloc_lib" -a "$probe_group:$sym=0x$addr" >/dev/null 2>&1; then
            alloc_events+="${alloc_events:+,}$probe_group:$sym"
        fi
    done
    [[ -n $alloc_events ]] || echo "no allocation counts: perf probe could not place uprobes on $alloc_lib" >&2
fi
remove_probes() { [[ -z $alloc_events ]] || perf probe -q -d "$probe_group:*" >/dev/null 2>&1 || true; }
trap 'remove_probes; cleanup' EXIT
for tool in pgbench psql perf taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install postgresql-15 linux-perf util-linux)" >&2; exit 1; }
done

{ pgbench_accounts_sql "$SCALE"; echo "CREATE TABLE ins1k (c INT, payload TEXT);"; } >"$work/load.sql"
pgbench_select_script "$work/select.sql"
printf '%s\n' '\set c random(1, 1000000000)' \
    "INSERT INTO ins1k VALUES (:c, '$(head -c 1024 /dev/zero | tr '\0' 'x')');" >"$work/insert.sql"
chmod 755 "$work"
chmod 644 "$work"/*.sql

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

if [[ -n $PEER ]]; then
    pport=$(free_port)
    echo "$PASS" >"$work/pwfile"
    chmod 644 "$work/pwfile"
    start_postgres "$work/pg" "$pport" "$work/pwfile"
    for p in "$pg_pid" $(pgrep -P "$pg_pid"); do taskset -a -cp "$SERVER_CPUS" "$p" >/dev/null; done
    psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pport" -U bench -d postgres -f "$work/load.sql" >/dev/null
    psql -X -q -h 127.0.0.1 -p "$pport" -U bench -d postgres -c "VACUUM ANALYZE" >/dev/null
    sleep 1  # the loading backend's exit
    pg_helpers=$(pgrep -c -P "$pg_pid" || true)
fi
if ((HOG > 0)); then
    start_busy_loops "$HOG" "$SERVER_CPUS"
    hog_pid=$busy_pid
    echo "busy loops on the servers' cores: $HOG"
fi

# A side's server processes now (PostgreSQL: the postmaster and its children).
side_pids() { if [[ $1 == tavri ]]; then echo "$tavri_pid"; else echo "$pg_pid" $(pgrep -P "$pg_pid"); fi; }
# User and system clock ticks a side has used so far. PostgreSQL's count the children the
# postmaster reaped (the backends of finished runs), read once the last run's have gone.
ticks() {
    if [[ $1 == tavri ]]; then awk '{print $14, $15}' "/proc/$tavri_pid/stat"; return; fi
    pg_cluster_ticks "$pg_pid" "$pg_helpers"
}
bench_run() {  # side mode -T secs | -t count -> transactions
    local port=$tport db=tavri
    [[ $1 == tavri ]] || port=$pport db=postgres
    taskset -c "$GEN_CPUS" pgbench -n -h 127.0.0.1 -p "$port" -U bench -D scale="$SCALE" -c "$CLIENTS" \
        -j $((CLIENTS < 4 ? CLIENTS : 4)) "$3" "$4" -M "$2" -f "$work/$WORKLOAD.sql" "$db" 2>&1 |
        awk '/number of transactions actually processed/ {split($NF, a, "/"); print a[1]; exit}'
}
hz=$(getconf CLK_TCK)
sides=tavri
[[ -z $PEER ]] || sides="tavri postgres"
for mode in $MODES; do
  for side in $sides; do
    bench_run "$side" "$mode" -T 2 >/dev/null  # warm-up
    read -r u0 s0 < <(ticks "$side")
    n=$(bench_run "$side" "$mode" -T "$SECS")
    read -r u1 s1 < <(ticks "$side")
    echo "== $side, $WORKLOAD -M $mode, $CLIENTS clients: $n transactions in ${SECS}s (load $(cut -d' ' -f1 /proc/loadavg));" \
        "server CPU per transaction: $(awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v n="$n" -v hz="$hz" \
        'BEGIN {printf "user %.1f us, system %.1f us", u * 1e6 / hz / n, s * 1e6 / hz / n}')"
    # Counters follow the threads and processes the attached ones start (connection threads,
    # backends), so they are attached before a run of a fixed count of transactions.
    taskset -c "$GEN_CPUS" perf stat -x, -o "$work/stat-$side-$mode.txt" -p "$(side_pids "$side" | tr ' ' ,)" \
        -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,syscalls:sys_enter_futex,context-switches,task-clock &
    stat_pid=$!
    sleep 1
    k=$((SECS * 1000))
    n=$(bench_run "$side" "$mode" -t "$k")
    kill -INT "$stat_pid" 2>/dev/null || true
    wait "$stat_pid" 2>/dev/null || true
    awk -F, -v n="$n" '
        $3 ~ /fsync|fdatasync/ {flushes += $1} $3 ~ /futex/ {futex = $1} $3 == "context-switches" {cs = $1}
        $3 == "task-clock" {ms = $1}
        END {printf "per transaction (perf stat, %d transactions): flushes %.3f (one per %.1f commits), futex %.2f, context switches %.2f, task clock %.1f us\n",
             n, flushes / n, flushes ? n / flushes : 0, futex / n, cs / n, ms * 1000 / n}' "$work/stat-$side-$mode.txt"
    if [[ -z "${NO_TRACE:-}" ]]; then
        # The time one flush takes: perf trace's summary over a run whose connections are up (it
        # sees the threads and processes there when it attaches).
        bench_run "$side" "$mode" -T $((SECS + 2)) >/dev/null &
        gen_pid=$!
        sleep 1
        taskset -c "$GEN_CPUS" perf trace -s -e fsync,fdatasync -p "$(side_pids "$side" | tr ' ' ,)" \
            -o "$work/trace-$side-$mode.txt" -- sleep "$SECS" >/dev/null 2>&1 || true
        wait "$gen_pid" || true
        awk -v secs="$SECS" '$1 ~ /^(fsync|fdatasync)$/ && $2 ~ /^[0-9]+$/ {n += $2; t += $4}
            END {if (n) printf "flushes (perf trace): %d in %ss, %.3f ms each on average\n", n, secs, t / n}' \
            "$work/trace-$side-$mode.txt"
    fi
    if [[ -z "${NO_STRACE:-}" ]]; then
        # strace follows the threads and processes the server starts; a fixed count of
        # transactions per client (their connections' start-up is counted too, spread thin).
        taskset -c "$GEN_CPUS" strace -qq -c -f -p "$(side_pids "$side" | tr " " ,)" -o "$work/strace-$side-$mode.txt" &
        strace_pid=$!
        sleep 1
        bench_run "$side" "$mode" -t 1000 >/dev/null
        n=$((CLIENTS * 1000))
        kill -INT "$strace_pid" 2>/dev/null || true
        wait "$strace_pid" 2>/dev/null || true
        echo "system calls per transaction (strace -c -f, $n transactions):"
        awk -v n="$n" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {printf "  %-16s %.3f\n", $NF, $4 / n}' \
            "$work/strace-$side-$mode.txt" | sort -k2 -nr | head -12
    fi
    [[ $side == tavri ]] || continue
    if [[ -n $alloc_events ]]; then
        taskset -c "$GEN_CPUS" perf stat -x, -o "$work/allocs-$mode.txt" -p "$tavri_pid" -e "$alloc_events" &
        stat_pid=$!
        sleep 1
        n=$(bench_run "$side" "$mode" -t 1000)
        kill -INT "$stat_pid" 2>/dev/null || true
        wait "$stat_pid" 2>/dev/null || true
        awk -F, -v n="$n" '$3 ~ /:/ {split($3, e, ":"); c[e[2]] = $1; t += $1}
            END {printf "heap allocations per transaction (uprobes, %d transactions): %.2f (operator new %.2f, malloc %.2f)\n",
                 n, t / n, c["_Znwm"] / n, c["malloc"] / n}' "$work/allocs-$mode.txt"
    fi
    # The connection threads start with pgbench's connections: perf attaches once they run.
    bench_run "$side" "$mode" -T $((SECS + 2)) >/dev/null &
    gen_pid=$!
    sleep 1
    taskset -c "$GEN_CPUS" perf record -N -q -F 1999 ${PERF_GRAPH:--g} -p "$tavri_pid" -o "$work/perf-$mode.data" -- sleep "$SECS" \
        >/dev/null 2>&1 || true
    wait "$gen_pid" || true
    if [[ -n "${KEEP:-}" ]]; then mkdir -p "$KEEP" && cp "$work/perf-$mode.data" "$KEEP/"; fi
    echo "perf, own share of the server's samples:"
    perf report -i "$work/perf-$mode.data" --no-children --stdio --percent-limit 0.4 -g none 2>/dev/null |
        grep -E '^ +[0-9]' | head -"$TOP" || true  # head closes the pipe early
  done
done
