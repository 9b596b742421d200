#!/usr/bin/env bash
# Where a durable TavMem write's time goes: tavri-server with TAVRI_TAVMEM_SQL=1 (every write
# answered once it is on the device) under one redis-benchmark test (TEST, default mset; ARGS,
# default "-P 16 -r 100000"; --threads 8 -c 50 as bench/tavmem_compare.sh's durable part runs it),
# in three runs on a fresh server each:
#  - the rate and the server's CPU time per request, and, from /proc, the share of the run each
#    busy thread spent running and waiting for a core (a shared machine shows here);
#  - `perf record --call-graph dwarf` for PERF_SECS (default 6): the share of all samples under
#    the mirror's build of a key's documents (and, within it, their encoding), the store's apply
#    (split into the engine's insert and delete and the store's own key map) and the record
#    file's sync pass (a flush waits off the cores: strace counts those);
#  - `strace -c -f` over a run of a quarter as many requests: device flushes (fdatasync, fsync)
#    and other system calls per request (tracing slows the server: compare counts, not times).
# SERVER: the binary (default build/release/tavri-server); SERVER_CPUS / CLIENT_CPUS pin the
# server and the generator (defaults 0,1 and 2-5).
#   make build-release && bench/tavmem_durable_profile.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SERVER:-$here/build/release/tavri-server}
TEST=${TEST:-mset}
ARGS=${ARGS:--P 16 -r 100000}
PERF_SECS=${PERF_SECS:-6}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER" >&2; exit 2; }
for t in perf strace redis-benchmark redis-cli; do
    command -v "$t" >/dev/null || { echo "$t is needed" >&2; exit 2; }
done
source "$here/bench/common.sh"
work=$(mktemp -d /tmp/tavmem_durable_profile_XXXXXX)
pid=""
cleanup() {
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

start() {
    port=$(free_port)
    rm -rf "$work/data" && mkdir -p "$work/data"
    env TAVRI_DATA="$work/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_TAVMEM_PORT="$port" TAVRI_TAVMEM_SQL=1 \
        taskset -c "$SERVER_CPUS" "$SERVER" >"$work/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 3000); do redis-cli -p "$port" ping >/dev/null 2>&1 && return 0; sleep 0.02; done
    echo "the server did not come up" >&2
    exit 1
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; }
# Runs the test in the background with n requests, its output to $work/bench.txt.
load() {
    # shellcheck disable=SC2086
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 $ARGS -n "$1" -q -t "$TEST" \
        2>/dev/null | tr '\r' '\n' | grep "requests per second" | grep -v "rps=" >"$work/bench.txt" &
    bench_pid=$!
}
rate() { awk -F: '{split($2, a, " "); print a[1]}' "$work/bench.txt"; }
threads() {  # -> "name run_ns wait_ns" per thread
    for t in /proc/"$pid"/task/*; do
        echo "$(tr ' ' '_' <"$t/comm") $(awk '{print $1, $2}' "$t/schedstat")"
    done 2>/dev/null
}
n=400000
[[ "$ARGS" == *"-P "* ]] || n=50000

echo "durable TavMem, redis-benchmark -t $TEST $ARGS"
start
clk=$(getconf CLK_TCK)
c0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
load "$n"
sleep 2
threads >"$work/t0.txt"
t0=$(date +%s.%N)
sleep 4
threads >"$work/t1.txt"
t1=$(date +%s.%N)
wait "$bench_pid"
c1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
echo "  $(rate) requests per second, server CPU $(awk -v d=$((c1 - c0)) -v hz="$clk" -v n="$n" \
    'BEGIN {printf "%.1f", d * 1e6 / hz / n}') microseconds per request"
echo "  per thread over 4 s of the run: share running, share waiting for a core"
join <(awk '{print $1 "#" NR, $2, $3}' "$work/t0.txt" | sort) <(awk '{print $1 "#" NR, $2, $3}' "$work/t1.txt" | sort) |
    awk -v s="$(echo "$t1 - $t0" | bc)" '{r = ($4 - $2) / s / 1e9; w = ($5 - $3) / s / 1e9;
        split($1, a, "#"); if (r > 0.02) printf "    %-18s %5.2f %5.2f\n", a[1], r, w}'
stop

start
load "$n"
sleep 2
perf record -q -F 499 --call-graph dwarf,16384 -p "$pid" -o "$work/perf.data" -- sleep "$PERF_SECS" >/dev/null 2>&1
wait "$bench_pid"
stop
perf script -i "$work/perf.data" -F comm,ip,sym 2>/dev/null >"$work/stacks.txt"
echo "  perf, share of all samples (a frame counted once per sample):"
python3 - "$work/stacks.txt" <<'PY'
import sys
stacks, cur = [], []
for line in open(sys.argv[1]):
    if not line.strip():
        if cur:
            stacks.append(cur)
        cur = []
    elif not line[0].isspace():
        cur = [line.split()[0]]
    else:
        parts = line.strip().split(None, 1)
        cur.append(parts[1] if len(parts) > 1 else "?")
if cur:
    stacks.append(cur)
total = len(stacks) or 1
rows = [
    ("mirror: a key's documents built", ["mirror_values"]),
    ("store: apply (serial, one thread at a time)", ["TavMemStore::apply("]),
    ("  engine insert of the new documents", ["Engine::insert_many"]),
    ("    stored form (the id and version put in)", ["doc_codec::encode|doc_codec::with_id_and_version"]),
    ("  engine delete of the replaced ones", ["Engine::delete_ids"]),
    ("  the store's key-to-id map", ["TavMemStore::apply_run", "TavMemKeyIds|access::DocIds"]),
    ("store: documents encoded by the writer", ["TavMemStore::prepare", "doc_codec::encode"]),
    ("command execution (outside the mirror)", ["execute_command", "!mirror_values"]),
    ("record file sync pass", ["RecordFile::sync"]),
    ("  its dead marks", ["write_dead_marks_locked"]),
    ("compaction", ["BtreeStorage::compact"]),
    ("socket reads and writes", ["__x64_sys_sendto|__x64_sys_recvfrom"]),
]
def has(stack, pat):
    if pat.startswith("!"):
        return not has(stack, pat[1:])
    return any(any(p in f for p in pat.split("|")) for f in stack[1:])
print("    %-46s %6s" % ("of " + str(total) + " samples", "share"))
for name, pats in rows:
    n = sum(1 for s in stacks if all(has(s, p) for p in pats))
    print("    %-46s %5.1f%%" % (name, 100.0 * n / total))
threads = {}
for s in stacks:
    threads[s[0]] = threads.get(s[0], 0) + 1
print("    by thread: " + ", ".join("%s %.0f%%" % (k, 100.0 * v / total)
                                   for k, v in sorted(threads.items(), key=lambda kv: -kv[1])[:5]))
PY

start
strace -c -f -p "$pid" -o "$work/strace.txt" >/dev/null 2>&1 &
strace_pid=$!
sleep 1
reqs=$((n / 4))
load "$reqs"
wait "$bench_pid"
kill -INT "$strace_pid" 2>/dev/null || true
wait "$strace_pid" 2>/dev/null || true
stop
echo "  strace -c -f over a run of $reqs requests ($(rate) per second traced); system calls per request"
awk -v n="$reqs" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ {
        printf "    %-16s %9d %9.4f\n", $NF, $4, $4 / n }' "$work/strace.txt" | sort -k2 -n -r | head -12
