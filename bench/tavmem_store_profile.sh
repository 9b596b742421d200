#!/usr/bin/env bash
# Where the durable TavMem store thread's time goes: tavri-server with TAVRI_TAVMEM_SQL=1 pinned
# to SERVER_CPUS (default 0,1, so the store runs its one-thread layout), under one
# redis-benchmark test (TEST, default mset; ARGS, default "-P 16 -r 100000"; --threads 8 -c 50),
# `perf record --call-graph dwarf -t <tavmem-store-0>` for PERF_SECS (default 6) after a 2 s
# warm-up. Prints the rate, the store thread's CPU per request, the symbols by self share of the
# thread's samples, and the call tree below the engine write (Engine::store_many, or ROOT) as a
# share of the thread's samples, down to DEPTH (default 4) levels and MIN (default 0.4) per cent.
# KEEP=<dir> keeps perf.data there for `perf annotate -i <dir>/perf.data <symbol>`; REPORT=<that
# perf.data> prints the two tables again from it (another ROOT, say) without a run.
# SERVER: the binary (default build/rel/tavri-server); CLIENT_CPUS: the generator's (default 2-5).
#   flock /work/bench.lock env SERVER=build/rel/tavri-server bench/tavmem_store_profile.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SERVER:-$here/build/rel/tavri-server}
TEST=${TEST:-mset}
ARGS=${ARGS:--P 16 -r 100000}
PERF_SECS=${PERF_SECS:-6}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
ROOT=${ROOT:-Engine::store_many}
DEPTH=${DEPTH:-4}
MIN=${MIN:-0.4}
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER" >&2; exit 2; }
source "$here/bench/common.sh"
need_tools perf redis-benchmark redis-cli
work=$(mktemp -d /tmp/tavmem_store_profile_XXXXXX)
pid=""
bench_pid=""
cleanup() {
    if [[ -n "$bench_pid" ]]; then kill "$bench_pid" 2>/dev/null || true; fi
    stop_durable_tavmem
    rm -rf "$work"
}
trap cleanup EXIT

tree_of() {
python3 - "$1" "$ROOT" "$DEPTH" "$MIN" "$here/bench" <<'PY'
import sys, re
path, root, depth, floor = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
sys.path.insert(0, sys.argv[5])
from perf_stacks import read_stacks
def name(sym):
    sym = re.sub(r"\+0x[0-9a-f]+$", "", sym)
    return re.sub(r"\(.*", "", sym)  # argument lists make one function many names
stacks = [[name(f) for f in s[1:]] for s in read_stacks(path)]
total = len(stacks) or 1
# Each stack is leaf first; the path from the outermost frame matching root down to the leaf.
paths = []
for s in stacks:
    at = [i for i, f in enumerate(s) if root in f]
    if at:
        chain = list(reversed(s[:at[-1]]))
        # Inlined and recursive frames repeat a name: keep the first of a run.
        out = []
        for f in chain:
            if not out or out[-1] != f:
                out.append(f)
        paths.append(out)
print("    %5.1f%%  %s" % (100.0 * len(paths) / total, root))
def tree(ps, level):
    if level > depth:
        return
    groups = {}
    for p in ps:
        groups.setdefault(p[0] if p else "(self)", []).append(p[1:])
    for name, sub in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        share = 100.0 * len(sub) / total
        if share < floor:
            continue
        print("    %5.1f%%  %s%s" % (share, "  " * level, name[:110]))
        if name != "(self)":
            tree(sub, level + 1)
tree(paths, 1)
PY
}
report() {
    echo "  self share of the store thread's samples:"
    perf report -i "$1" --no-children --sort symbol -g none --percent-limit 0.8 --stdio 2>/dev/null |
        grep -v '^#' | grep -v '^$' | sed 's/ *-  *-  *$//; s/^/   /' | cut -c1-140 | head -40
    perf script -i "$1" -F comm,ip,sym 2>/dev/null >"$work/stacks.txt"
    echo "  below $ROOT (share of the store thread's samples; a frame counted once per sample):"
    tree_of "$work/stacks.txt"
}
if [[ -n "${REPORT:-}" ]]; then report "$REPORT"; exit 0; fi

n=600000
[[ "$ARGS" == *"-P "* ]] || n=300000
echo "durable TavMem store thread, redis-benchmark -t $TEST $ARGS ($(uptime | sed 's/.*load/load/'))"
start_durable_tavmem "$SERVER" "$work" "$SERVER_CPUS" || exit 1
# shellcheck disable=SC2086
taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 $ARGS -n "$n" -q -t "$TEST" \
    2>/dev/null | benchmark_rates >"$work/bench.txt" &
bench_pid=$!
# The store thread starts with the first write.
tid=""
for _ in $(seq 1 500); do
    for t in /proc/"$pid"/task/*; do
        [[ "$(cat "$t/comm" 2>/dev/null)" == tavmem-store-0 ]] && tid=${t##*/}
    done
    [[ -n "$tid" ]] && break
    sleep 0.01
done
[[ -n "$tid" ]] || { echo "no tavmem-store-0 thread" >&2; exit 1; }
clk=$(getconf CLK_TCK)
s0=$(awk '{print $14 + $15}' "/proc/$pid/task/$tid/stat")
sleep 2
perf record -N -q -F 1999 --call-graph dwarf,8192 -t "$tid" -o "$work/perf.data" -- sleep "$PERF_SECS" >/dev/null 2>&1
wait "$bench_pid"
bench_pid=""
s1=$(awk '{print $14 + $15}' "/proc/$pid/task/$tid/stat")
stop_durable_tavmem
echo "  $(awk -F: '{split($2, a, " "); print a[1]}' "$work/bench.txt") requests per second," \
    "store thread CPU $(awk -v d=$((s1 - s0)) -v hz="$clk" -v n="$n" 'BEGIN {printf "%.2f", d * 1e6 / hz / n}') us per request"
report "$work/perf.data"
if [[ -n "${KEEP:-}" ]]; then mkdir -p "$KEEP" && cp "$work/perf.data" "$KEEP/perf.data" && echo "  perf.data kept in $KEEP"; fi
