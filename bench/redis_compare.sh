#!/usr/bin/env bash
# TavMem beside redis-server 7.0, command by command, with redis-benchmark as the one generator for
# both: each server started on a free loopback port with a directory of its own, pinned to the same
# cores (SERVER_CPUS, default 0,1), the generator on others (CLIENT_CPUS, default 2-5); ROUNDS
# alternating rounds (at least 3; the side that goes first alternates too), one fresh pair of
# servers per round; the median requests per second of each side and their ratio (Tavri / Redis)
# printed per command and pipeline depth. Each server is stopped by its PID.
#
# DURABLE=0 (default): Redis without persistence (no RDB, no AOF) against TavMem in fast mode.
# DURABLE=1: Redis with appendonly yes and appendfsync always against TavMem with
#   TAVRI_TAVMEM_SQL=1; both acknowledge a write only once it is on the device.
#
# BUILD: a Release tree holding tavri-server (default build/release), or SERVER: the binary.
# TESTS: redis-benchmark test names, run in this order on one pair of servers per round (default
# lpush,lpop,mset,hset,incr,sadd, LPUSH first so that LPOP pops; with DURABLE=1 set,incr,hset,lpush).
# GEN_THREADS: redis-benchmark --threads (4). PIPELINES: depths (default "1 16"). N / NP: requests per plain / pipelined
# run (durable defaults are smaller; each run should last some seconds, since redis-benchmark ends a run on a 250 ms
# tick and a run of one second is then a quarter off). CLIENTS: connections (50). KEYSPACES: the -r settings, each
# printed as its own table ("0 100000": redis-benchmark's default, no -r, where every client writes
# the same key, and then 100,000 keys; KEYSPACE sets just one).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/common.sh"
BUILD=${BUILD:-$here/build/release}
SERVER=${SERVER:-$BUILD/tavri-server}
DURABLE=${DURABLE:-0}
ROUNDS=${ROUNDS:-3}
CLIENTS=${CLIENTS:-50}
KEYSPACES=${KEYSPACES:-${KEYSPACE:-0 100000}}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
PIPELINES=${PIPELINES:-1 16}
GEN_THREADS=${GEN_THREADS:-4}
if [[ "$DURABLE" == 1 ]]; then
    TESTS=${TESTS:-set,incr,hset,lpush}
    N=${N:-100000}
    NP=${NP:-600000}
else
    TESTS=${TESTS:-lpush,lpop,mset,hset,incr,sadd}
    N=${N:-200000}
    NP=${NP:-2000000}
fi
(( ROUNDS >= 3 )) || { echo "ROUNDS must be at least 3" >&2; exit 2; }
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER (build a Release tree or set SERVER)" >&2; exit 2; }
if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
    apt-get install -y redis-server redis-tools >/dev/null
fi

work=$(mktemp -d /tmp/redis_compare_XXXXXX)
redis_pid=""
tav_pid=""
stop_pid() {  # pid: SIGTERM, then wait for it to exit
    [[ -n "$1" ]] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    stop_pid "$redis_pid"
    stop_pid "$tav_pid"
    rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
    for _ in $(seq 1 3000); do redis-cli -p "$1" ping 2>/dev/null | grep -q PONG && return 0; sleep 0.02; done
    echo "nothing answers PING on port $1" >&2
    return 1
}

start_redis() {
    redis_port=$(free_port)
    rm -rf "$work/redis" && mkdir -p "$work/redis"
    local persist=(--save "" --appendonly no)
    [[ "$DURABLE" == 1 ]] && persist=(--save "" --appendonly yes --appendfsync always)
    taskset -c "$SERVER_CPUS" redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" \
        "${persist[@]}" >"$work/redis.log" 2>&1 &
    redis_pid=$!
    wait_port "$redis_port"
}
stop_redis() { stop_pid "$redis_pid"; redis_pid=""; }

start_tavmem() {
    tav_port=$(free_port)
    rm -rf "$work/tavri" && mkdir -p "$work/tavri"
    local sql=0
    [[ "$DURABLE" == 1 ]] && sql=1
    TAVRI_DATA="$work/tavri" TAVRI_ADDR=127.0.0.1:0 TAVRI_TAVMEM_PORT="$tav_port" TAVRI_TAVMEM_SQL="$sql" \
        taskset -c "$SERVER_CPUS" "$SERVER" >"$work/tavri.log" 2>&1 &
    tav_pid=$!
    wait_port "$tav_port"
}
stop_tavmem() { stop_pid "$tav_pid"; tav_pid=""; }

# run SIDE PORT: one redis-benchmark run per key setting, test and depth, "test depth keys rps"
# lines appended to $work/SIDE.txt.
run() {
    local side=$1 port=$2 t p n rps ks range
    for ks in $KEYSPACES; do
    range="-r $ks"
    [[ "$ks" == 0 ]] && range=""  # every client on the same key of each test
    for t in ${TESTS//,/ }; do
        for p in $PIPELINES; do
            n=$N
            (( p > 1 )) && n=$NP
            rps=$(taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads "$GEN_THREADS" -c "$CLIENTS" $range -n "$n" -P "$p" \
                -q -t "$t" 2>/dev/null | tr '\r' '\n' | grep "requests per second" | grep -v "rps=" | tail -1 |
                awk -F: '{split($2, a, " "); print a[1]}')
            echo "$t $p $ks ${rps:-0}" >>"$work/$side.txt"
        done
    done
    done
}

round_redis() { start_redis; run redis "$redis_port"; stop_redis; }
round_tavmem() { start_tavmem; run tavmem "$tav_port"; stop_tavmem; }

for r in $(seq 1 "$ROUNDS"); do
    if (( r % 2 )); then round_redis; round_tavmem; else round_tavmem; round_redis; fi
    echo "round $r of $ROUNDS done" >&2
done

median() {  # test depth keys file -> median rps
    awk -v t="$1" -v p="$2" -v k="$3" '$1==t && $2==p && $3==k {print $4}' "$4" | sort -g |
        awk '{v[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

mode="no persistence / fast mode"
[[ "$DURABLE" == 1 ]] && mode="appendfsync always / TAVRI_TAVMEM_SQL=1"
for ks in $KEYSPACES; do
    range="-r $ks"
    [[ "$ks" == 0 ]] && range="(no -r)"
    echo "redis-benchmark -c $CLIENTS $range, servers on cores $SERVER_CPUS, $ROUNDS rounds, medians ($mode)"
    printf "%-8s %3s %14s %14s %7s\n" test P redis tavmem ratio
    for t in ${TESTS//,/ }; do
        for p in $PIPELINES; do
            rm_=$(median "$t" "$p" "$ks" "$work/redis.txt")
            tm_=$(median "$t" "$p" "$ks" "$work/tavmem.txt")
            ratio=$(awk -v a="$tm_" -v b="$rm_" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
            printf "%-8s %3s %14s %14s %7s\n" "$t" "$p" "$rm_" "$tm_" "$ratio"
        done
    done
done
