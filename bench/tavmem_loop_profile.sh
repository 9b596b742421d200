#!/usr/bin/env bash
# Where TavMem's loop threads (tavmem-loop-*: reading and parsing requests, running commands,
# building the mirror's documents, replies) spend their CPU under a durable write load:
# tavri-server with TAVRI_TAVMEM_SQL=1 under one redis-benchmark test (TEST, default mset; ARGS,
# default "-P 16 -r 100000"; --threads 8 -c 50 as bench/tavmem_compare.sh's durable part runs it).
# Prints the rate, the server's CPU per request and each loop thread's CPU per request (from
# /proc), then `perf record -g --call-graph dwarf -t` of every loop thread for PERF_SECS (default
# 6): the functions with the most samples of their own (TOP, default 30) and, per frame counted
# once per sample, the share of the loop threads' samples under each part of a request.
# SERVER: the binary (default build/release/tavri-server); SERVER_CPUS / CLIENT_CPUS pin the
# server and the generator (defaults 0,1 and 2-5).
#   flock /work/bench.lock env SERVER=build/rel/tavri-server bench/tavmem_loop_profile.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SERVER:-$here/build/release/tavri-server}
TEST=${TEST:-mset}
ARGS=${ARGS:--P 16 -r 100000}
PERF_SECS=${PERF_SECS:-6}
TOP=${TOP:-30}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER" >&2; exit 2; }
source "$here/bench/common.sh"
need_tools perf redis-benchmark redis-cli
work=$(mktemp -d /tmp/tavmem_loop_profile_XXXXXX)
pid=""
cleanup() {
    stop_durable_tavmem
    rm -rf "$work"
}
trap cleanup EXIT

n=${N:-400000}
[[ "$ARGS" == *"-P "* ]] || n=${N:-250000}
load() {
    # shellcheck disable=SC2086
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 $ARGS -n "$1" -q -t "$TEST" \
        2>/dev/null | benchmark_rates >"$work/bench.txt" &
    bench_pid=$!
}
loop_tids() {
    for t in /proc/"$pid"/task/*; do
        [[ "$(cat "$t/comm" 2>/dev/null)" == tavmem-loop-* ]] && basename "$t"
    done
    return 0
}
loop_ns() {  # summed run time of the loop threads, in ns
    local s=0
    for t in $(loop_tids); do s=$((s + $(awk '{print $1}' "/proc/$pid/task/$t/schedstat"))); done
    echo "$s"
}

echo "durable TavMem, redis-benchmark -t $TEST $ARGS, $SERVER (load: $(uptime | sed 's/.*load average: //'))"
start_durable_tavmem "$SERVER" "$work" "$SERVER_CPUS" || exit 1
clk=$(getconf CLK_TCK)
c0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
l0=$(loop_ns)
load "$n"
wait "$bench_pid"
c1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
l1=$(loop_ns)
awk -v r="$(awk -F: '{split($2, a, " "); print a[1]}' "$work/bench.txt")" -v c=$((c1 - c0)) -v k="$clk" \
    -v l=$((l1 - l0)) -v n="$n" 'BEGIN {
    printf "  %s requests/s, server CPU %.2f us per request, loop threads %.2f us per request\n",
        r, c / k * 1e6 / n, l / 1e3 / n }'

# The profiled run: a fresh load, recorded after it has run a second.
load "$((n * 3))"
sleep 1
tids=$(loop_tids | paste -sd,)
perf record -N -q -F 999 --call-graph dwarf,16384 -t "$tids" -o "$work/perf.data" -- sleep "$PERF_SECS" \
    >/dev/null 2>&1
kill "$bench_pid" 2>/dev/null || true
wait "$bench_pid" 2>/dev/null || true
stop_durable_tavmem
echo "  perf of the loop threads ($tids), functions by their own samples:"
perf report -i "$work/perf.data" --no-children --sort symbol --stdio -g none --percent-limit 0.4 2>/dev/null \
    >"$work/report.txt" || true
grep -E '^ +[0-9]' "$work/report.txt" | head -n "$TOP" | sed -E 's/ +- +- *$//; s/^/   /; s/^(.{150}).*/\1/' || true
perf script -i "$work/perf.data" -F comm,ip,sym 2>/dev/null >"$work/stacks.txt"
echo "  share of the loop threads' samples under (a frame counted once per sample):"
python3 - "$work/stacks.txt" "$here/bench" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from perf_stacks import print_shares, read_stacks
stacks = read_stacks(sys.argv[1])
rows = [
    ("command execution (outside the mirror)", ["execute_command|execute_found", "!mirror_values"]),
    ("  the command itself", ["execute_command|execute_found", "dispatch_named", "!mirror_values"]),
    ("  the size checks before it", ["refuse_unstorable|value_fits"]),
    ("  the mirror key locks", ["execute_command|execute_found", "lock_set|unlock_set|lock_bits|unlock_bits"]),
    ("mirror: a key's documents built", ["mirror_values"]),
    ("  their stored form", ["mirror_values", "doc_codec::encode"]),
    ("store: prepare and submit", ["TavMemStore::prepare|TavMemStore::submit"]),
    ("request parsing", ["Reader::read_buffered_into|Reader::parse"]),
    ("replies: building and sending", ["Writer::write_value|Writer::flush_some|Writer::flush"]),
    ("  the sends (system calls)", ["Writer::write_value|Writer::flush_some|Writer::flush", "__x64_sys_sendto|__x64_sys_writev|__x64_sys_write"]),
    ("socket reads", ["Reader::receive|Reader::fill"]),
    ("epoll", ["epoll_wait"]),
    ("heap (malloc, free, new, delete)", ["malloc|free|operator new|operator delete|_int_free|_int_malloc"]),
]
print_shares(stacks, rows)
PY
