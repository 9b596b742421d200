#!/usr/bin/env bash
# Two TavMem builds side by side (A: a server binary to compare against, B: this tree's), for a
# change's effect on command speed: ROUNDS rounds (default 5, the build that goes first
# alternates), each starting A and B afresh on a free loopback port with snapshots off, on the same
# cores (SERVER_CPUS, default 0,1), with redis-benchmark on others (CLIENT_CPUS, default 2-5):
# --threads 8 -c 50 -P P (default 16) -r R (default 100000) -n NP (default 6000000) over TESTS
# (default "set,get,incr,lpush,sadd,hset"). With --threads redis-benchmark times a run in steps of
# 250 ms, so NP keeps each run to seconds (a step is then a few percent). Prints each test's median
# requests per second over the rounds for A and B, their ratio B / A and the median of the rounds'
# own B / A (higher is better), then every round's figures. The row cpu_us is the server's CPU
# time (user and system) per request over all the tests of a run, in microseconds (lower is
# better; steadier than the rates on a loaded host), and the rows loop_us and store_us the part of
# it spent in TavMem's loop threads (parsing, running commands, building the mirror's documents,
# replies) and in the store's own threads (durable mode's apply and flush). DURABLE=1 runs both in durable mode
# (TAVRI_TAVMEM_SQL=1: each write answered once it is on the device; lower NP to match).
# A: the binary to compare against (required); B: default build/release/tavri-server.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
A=${A:?set A to the tavri-server binary to compare against}
B=${B:-$here/build/release/tavri-server}
ROUNDS=${ROUNDS:-5}
P=${P:-16}
R=${R:-100000}
NP=${NP:-6000000}
TESTS=${TESTS:-set,get,incr,lpush,sadd,hset}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
DURABLE=${DURABLE:-}
[[ -z "$DURABLE" || "$DURABLE" == 1 ]] || { echo "DURABLE is 1 or unset" >&2; exit 2; }
(( ROUNDS >= 1 )) || { echo "ROUNDS must be at least 1" >&2; exit 2; }
for bin in "$A" "$B"; do [[ -x "$bin" ]] || { echo "no tavri-server at $bin" >&2; exit 2; }; done

source "$here/bench/common.sh"
work=$(mktemp -d /tmp/tavmem_ab_XXXXXX)
pid=""
cleanup() {
    [[ -n "$pid" ]] && stop_pid "$pid"
    rm -rf "$work"
}
trap cleanup EXIT

wait_port() { for _ in $(seq 1 3000); do redis-cli -p "$1" ping >/dev/null 2>&1 && return 0; sleep 0.02; done; return 1; }

run() {  # side binary -> appends "test rps" lines to $work/<side>.txt
    local side=$1 bin=$2 port
    port=$(free_port)
    rm -rf "$work/data" && mkdir -p "$work/data"
    env TAVRI_DATA="$work/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_TAVMEM_PORT="$port" TAVRI_TAVMEM_SNAPSHOT_SECS= \
        ${DURABLE:+TAVRI_TAVMEM_SQL=1} taskset -c "$SERVER_CPUS" "$bin" >"$work/$side.log" 2>&1 &
    pid=$!
    wait_port "$port"
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 -r "$R" -n "$NP" -P "$P" -q -t "$TESTS" \
        2>/dev/null | benchmark_rates | sed 's/MSET (10 keys)/MSET/' |
        awk -F: '{split($2, a, " "); print $1, a[1]}' >>"$work/$side.txt"
    local ntests
    ntests=$(tr ',' '\n' <<<"$TESTS" | grep -c .)
    awk -v clk="$(getconf CLK_TCK)" -v n="$((NP * ntests))" '{printf "cpu_us %.3f\n", ($14 + $15) * 1e6 / clk / n}' \
        "/proc/$pid/stat" >>"$work/$side.txt"
    local loop=0 store=0 f
    for st in /proc/"$pid"/task/*/stat; do
        read -r -a f <"$st" 2>/dev/null || continue
        case ${f[1]} in
            "(tavmem-loop-"*) loop=$((loop + f[13] + f[14])) ;;
            "(tavmem-store-"*) store=$((store + f[13] + f[14])) ;;
        esac
    done
    awk -v clk="$(getconf CLK_TCK)" -v n="$((NP * ntests))" -v l="$loop" -v s="$store" \
        'BEGIN {printf "loop_us %.3f\nstore_us %.3f\n", l * 1e6 / clk / n, s * 1e6 / clk / n}' >>"$work/$side.txt"
    stop_pid "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
}

: >"$work/A.txt"; : >"$work/B.txt"
for r in $(seq 1 "$ROUNDS"); do
    if (( r % 2 )); then run A "$A"; run B "$B"; else run B "$B"; run A "$A"; fi
done

median_of() {  # side test
    awk -v t="$2" '$1==t {print $2}' "$work/$1.txt" | sort -g |
        awk '{v[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}
# The median over the rounds of B / A within a round: A and B of one round run back to back, so
# this ratio is steadier than the ratio of the medians when the host's load drifts.
paired_of() {  # test
    paste <(awk -v t="$1" '$1==t {print $2}' "$work/A.txt") <(awk -v t="$1" '$1==t {print $2}' "$work/B.txt") |
        awk '$1 > 0 {print $2 / $1}' | sort -g |
        awk '{v[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) printf "%.2f", v[(NR+1)/2]; else printf "%.2f", (v[NR/2]+v[NR/2+1])/2}'
}
echo "redis-benchmark --threads 8 -c 50 -P $P -r $R -n $NP, $ROUNDS rounds${DURABLE:+, durable mode}, medians (ratios: B / A, higher is better)"
echo "A: $A"
echo "B: $B"
printf "%-10s %12s %12s %6s %8s\n" test A B ratio "paired"
for t in $(awk '{print $1}' "$work/A.txt" | awk '!seen[$0]++'); do
    a=$(median_of A "$t"); b=$(median_of B "$t")
    printf "%-10s %12s %12s %6s %8s\n" "$t" "$a" "$b" \
        "$(awk -v a="$a" -v b="$b" 'BEGIN {if (a > 0) printf "%.2f", b / a; else print "-"}')" "$(paired_of "$t")"
done
for side in A B; do
    echo "rounds $side: $(awk '{printf "%s %s  ", $1, $2}' "$work/$side.txt")"
done
