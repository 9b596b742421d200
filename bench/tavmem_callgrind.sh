#!/usr/bin/env bash
# What a TavMem request costs in instructions, one build beside another: each server runs under
# valgrind's callgrind (threads counted apart) in durable mode (TAVRI_TAVMEM_SQL=1: every write
# answered once it is on the device; DURABLE=0 for snapshot mode), and for each redis-benchmark
# test of TESTS (default "mset set lpush incr get") N requests (default 20000) are counted alone,
# after a warm-up of as many (the counters zeroed before, dumped after), with -c C (default 10)
# -P P (default 16) -r R (default 100000). Prints, per test, the instructions per request of the
# loop threads (tavmem-loop-*: parsing, running commands, building the mirror's documents,
# replies) and of the whole server, on both sides, and their ratio (A / B: above 1 when B does
# less): figures a busy host does not move the way it moves request rates and CPU times. Then,
# for the first test, the loop threads' functions whose own cost per request differs most. The
# server is pinned to SERVER_CPUS (default 0,1), as bench/tavmem_ab.sh runs it: it sizes its
# loop threads by them.
# A: the binary to compare against (required); B: default build/release/tavri-server.
#   bench/tavmem_callgrind.sh   with A=/work/bin/main92f-tavri-server B=build/rel/tavri-server
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
A=${A:?set A to the tavri-server binary to compare against}
B=${B:-$here/build/release/tavri-server}
TESTS=${TESTS:-mset set lpush incr get}
N=${N:-20000}
C=${C:-10}
P=${P:-16}
R=${R:-100000}
DURABLE=${DURABLE:-1}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
[[ "$DURABLE" == 0 || "$DURABLE" == 1 ]] || { echo "DURABLE is 0 or 1" >&2; exit 2; }
source "$here/bench/common.sh"
need_tools valgrind callgrind_control callgrind_annotate redis-benchmark redis-cli
for bin in "$A" "$B"; do [[ -x "$bin" ]] || { echo "no tavri-server at $bin" >&2; exit 2; }; done
work=$(mktemp -d /tmp/tavmem_callgrind_XXXXXX)
vpid=""
cleanup() {
    if [[ -n "$vpid" ]]; then kill "$vpid" 2>/dev/null || true; wait "$vpid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
read -r -a tests <<<"$TESTS"

bench() {  # test n
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" -c "$C" -P "$P" -r "$R" -n "$2" -q -t "$1" >/dev/null 2>&1
}

measure() {  # side binary
    local side=$1 bin=$2 t i=0
    port=$(free_port)
    mkdir -p "$work/$side/data"
    local sql=()
    [[ "$DURABLE" == 1 ]] && sql=(TAVRI_TAVMEM_SQL=1)
    env TAVRI_DATA="$work/$side/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_TAVMEM_PORT="$port" "${sql[@]}" \
        taskset -c "$SERVER_CPUS" valgrind --tool=callgrind --separate-threads=yes --instr-atstart=no --compress-strings=no \
        --callgrind-out-file="$work/$side/cg.out" "$bin" >"$work/$side/server.log" 2>&1 &
    vpid=$!
    for _ in $(seq 1 3000); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
    redis-cli -p "$port" ping >/dev/null 2>&1 || { echo "$side did not come up" >&2; cat "$work/$side/server.log" >&2; exit 1; }
    for t in "${tests[@]}"; do
        i=$((i + 1))
        bench "$t" "$N"  # warm: the keys exist, the maps and buffers have their size
        callgrind_control -z "$vpid" >/dev/null 2>&1
        callgrind_control -i on "$vpid" >/dev/null 2>&1
        bench "$t" "$N"
        callgrind_control -i off "$vpid" >/dev/null 2>&1
        callgrind_control -d "$t" "$vpid" >/dev/null 2>&1
    done
    kill "$vpid"
    wait "$vpid" 2>/dev/null || true
    vpid=""
}
measure a "$A"
measure b "$B"

# The dump files of SIDE for the nth test (one per thread).
files() { ls "$work/$1"/cg.out."$2"-* 2>/dev/null || true; }
total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1 + 0}'; }
is_loop() { grep -qE '^c?fn=(\([0-9]+\) )?.*ClientLoop::run\(\)$' "$1"; }
sums() {  # side n -> "loop_ir all_ir"
    local f l=0 a=0 v
    for f in $(files "$1" "$2"); do
        v=$(total "$f")
        [[ -n "$v" ]] || continue
        a=$((a + v))
        if is_loop "$f"; then l=$((l + v)); fi
    done
    echo "$l $a"
}
self_costs() {  # side n: each loop-thread function's own cost, summed over the loop threads
    local f
    for f in $(files "$1" "$2"); do
        is_loop "$f" || continue
        callgrind_annotate --threshold=100 --auto=no "$f" 2>/dev/null | grep -E '^ *[0-9,]+ \([ 0-9.]+%\)  ' |
            grep -v 'PROGRAM TOTALS' | sed -E 's/^ *([0-9,]+) \([ 0-9.]+%\)  (.*)$/\1\t\2/; s#\t[^:]*:#\t#; s/ \[[^]]*\]$//' |
            tr -d ','
    done | awk -F'\t' '{a[$2] += $1} END {for (k in a) print k "\t" a[k]}' | sort -t$'\t' -k1,1
}

mode=durable
[[ "$DURABLE" == 1 ]] || mode=snapshot
echo "instructions per request under callgrind, $mode mode, redis-benchmark -c $C -P $P -r $R, $N requests per test"
echo "A: $A"
echo "B: $B"
printf '%-8s %12s %12s %7s %12s %12s %7s\n' test loop_A loop_B A/B server_A server_B A/B
i=0
for t in "${tests[@]}"; do
    i=$((i + 1))
    read -r la aa <<<"$(sums a "$i")"
    read -r lb ab <<<"$(sums b "$i")"
    awk -v t="$t" -v la="$la" -v lb="$lb" -v aa="$aa" -v ab="$ab" -v n="$N" 'BEGIN {
        printf "%-8s %12.0f %12.0f %7.3f %12.0f %12.0f %7.3f\n", t, la / n, lb / n, (lb ? la / lb : 0),
            aa / n, ab / n, (ab ? aa / ab : 0) }'
done
echo "-- ${tests[0]}: loop threads' own instructions per request, the largest differences (B - A)"
join -t$'\t' -a1 -a2 -e0 -o '0,1.2,2.2' <(self_costs b 1) <(self_costs a 1) |
    awk -F'\t' -v n="$N" '{d = ($2 - $3) / n; if (d > 20 || d < -20) printf "%8.0f  %s\n", d, substr($1, 1, 110)}' |
    sort -rn >"$work/diff.txt" || true
{ head -n 12 "$work/diff.txt"; echo "     ..."; tail -n 12 "$work/diff.txt"; } | awk '!seen[$0]++'
