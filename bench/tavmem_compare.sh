#!/usr/bin/env bash
# TavMem beside redis-server 7.0 in one run, both on free loopback ports with temporary
# directories: redis-benchmark (--threads 8 -c 50, plain and -P 16, both at its default of one key
# and with -r 100000) over the usual commands and a one-line EVAL, RSS per key after 1M SETs of
# 100-byte values loaded with one `redis-cli --pipe` file, the time of one `SCAN cursor COUNT 10`
# page over those keys (the mean of SCAN_PAGES pages, default 2000), and the time to save and load
# those keys (TavMem snapshot against SAVE and RDB load). RSS is measured with snapshots off; the
# save is timed on a server that snapshots every second. Prints one table.
# BUILD: a Release tree holding tavri-server (default build/release), or SERVER: the binary.
# N: requests per plain test; NP: per pipelined test (more, so a run lasts seconds, not the
# fraction of a second where start-up and the clients' ramp weigh in). KEYS: keys of the memory,
# save and load runs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SERVER=${SERVER:-$BUILD/tavri-server}
N=${N:-200000}
NP=${NP:-2000000}
KEYS=${KEYS:-1000000}
work=$(mktemp -d /tmp/tavmem_compare_XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

source "$here/bench/common.sh"
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
wait_port() { for _ in $(seq 1 3000); do redis-cli -p "$1" ping >/dev/null 2>&1 && return 0; sleep 0.02; done; return 1; }

start_redis() {
    redis_port=$(free_port)
    mkdir -p "$work/redis"
    redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work/redis" \
        >"$work/redis.log" 2>&1 &
    redis_pid=$!
    pids+=("$redis_pid")
    wait_port "$redis_port"
}
start_tavmem() {
    tav_port=$(free_port)
    mkdir -p "$work/tavri"
    TAVRI_DATA="$work/tavri" TAVRI_ADDR=127.0.0.1:0 TAVRI_TAVMEM_PORT="$tav_port" TAVRI_TAVMEM_SNAPSHOT_SECS="${1:-}" \
        "$SERVER" >"$work/tavri.log" 2>&1 &
    tav_pid=$!
    pids+=("$tav_pid")
    wait_port "$tav_port"
}

bench() {  # port pipeline [-r n] -> "name rps" lines
    local n=$N
    [[ "$2" -gt 1 ]] && n=$NP
    local range=("${@:3}")
    redis-benchmark -p "$1" --threads 8 -c 50 "${range[@]}" -n "$n" -P "$2" -q \
        -t ping_mbulk,set,get,incr,lpush,lpop,sadd,hset,zadd 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
        grep -v "rps=" | awk -F: '{split($2, a, " "); print $1, a[1]}'
    redis-benchmark -p "$1" --threads 8 -c 50 "${range[@]}" -n "$n" -P "$2" -q \
        eval "return redis.call('incr',KEYS[1])" 1 k 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
        grep -v "rps=" | awk -F'requests per second' '{split($1, a, ": "); print "EVAL", a[2]}'
}

start_redis
start_tavmem
for P in 1 16; do
    bench "$redis_port" "$P" >"$work/redis-$P.txt"
    bench "$tav_port" "$P" >"$work/tavri-$P.txt"
    bench "$redis_port" "$P" -r 100000 >"$work/redis-r-$P.txt"
    bench "$tav_port" "$P" -r 100000 >"$work/tavri-r-$P.txt"
done

# 1M SETs of 100-byte values through one --pipe file.
python3 - "$work/load.txt" "$KEYS" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
v = "x" * 100
with open(path, "w") as f:
    for i in range(n):
        k = "key:%012d" % i
        f.write("*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$100\r\n%s\r\n" % (len(k), k, v))
PY
redis-cli -p "$redis_port" flushall >/dev/null
# RSS per key with snapshots off, on a fresh server.
kill "$tav_pid"; wait "$tav_pid" 2>/dev/null || true
start_tavmem
redis_base=$(rss_kb "$redis_pid"); tav_base=$(rss_kb "$tav_pid")
redis-cli -p "$redis_port" --pipe <"$work/load.txt" >/dev/null || echo "redis: the --pipe load stopped" >&2
redis-cli -p "$tav_port" --pipe <"$work/load.txt" >/dev/null || echo "tavmem: the --pipe load stopped" >&2
redis_rss=$(( ($(rss_kb "$redis_pid") - redis_base) * 1024 / KEYS ))
tav_rss=$(( ($(rss_kb "$tav_pid") - tav_base) * 1024 / KEYS ))

# One SCAN page (COUNT 10) over the loaded keys: the mean of SCAN_PAGES pages, in milliseconds.
scan_ms() {
    python3 - "$1" "${SCAN_PAGES:-2000}" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
def reply():
    line = f.readline()
    if line[:1] == b"*":
        return [reply() for _ in range(int(line[1:]))]
    if line[:1] == b"$":
        n = int(line[1:])
        return None if n < 0 else f.read(n + 2)[:-2]
    return line.strip()
cursor, pages, t0 = b"0", 0, time.perf_counter()
while pages < int(sys.argv[2]):
    s.sendall(b"*4\r\n$4\r\nSCAN\r\n$%d\r\n%s\r\n$5\r\nCOUNT\r\n$2\r\n10\r\n" % (len(cursor), cursor))
    cursor = reply()[0]
    pages += 1
    if cursor == b"0":
        break
print("%.4f" % ((time.perf_counter() - t0) * 1000 / pages))
PY
}
redis_scan=$(scan_ms "$redis_port")
tav_scan=$(scan_ms "$tav_port")

t0=$(date +%s.%N); redis-cli -p "$redis_port" save >/dev/null; t1=$(date +%s.%N)
redis_save=$(echo "$t1 - $t0" | bc)
# The save: a server snapshotting every second, loaded with the same keys. The thread sleeps a
# second between writes, so one write takes the time between two replacements of the file less
# that second.
kill "$tav_pid"; wait "$tav_pid" 2>/dev/null || true
start_tavmem 1
redis-cli -p "$tav_port" --pipe <"$work/load.txt" >/dev/null || echo "tavmem: the --pipe load stopped" >&2
snap="$work/tavri/_tavmem.snap"
inode() { stat -c %i "$snap" 2>/dev/null || echo none; }
rm -f "$snap"
for _ in $(seq 1 3000); do [[ -s "$snap" ]] && break; sleep 0.01; done
t0=$(date +%s.%N); first=$(inode)
for _ in $(seq 1 3000); do [[ "$(inode)" != "$first" && "$(inode)" != none ]] && break; sleep 0.01; done
t1=$(date +%s.%N)
tav_save=$(echo "$t1 - $t0 - 1" | bc)

kill "$redis_pid"; wait "$redis_pid" 2>/dev/null || true
t0=$(date +%s.%N)
redis-server --port "$redis_port" --bind 127.0.0.1 --appendonly no --dir "$work/redis" >"$work/redis2.log" 2>&1 &
redis_pid=$!; pids+=("$redis_pid"); wait_port "$redis_port"
until redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG; do sleep 0.05; done
t1=$(date +%s.%N); redis_load=$(echo "$t1 - $t0" | bc)
kill "$tav_pid"; wait "$tav_pid" 2>/dev/null || true
t0=$(date +%s.%N); start_tavmem 1000; t1=$(date +%s.%N); tav_load=$(echo "$t1 - $t0" | bc)
loaded=$(redis-cli -p "$tav_port" dbsize)
[[ "$loaded" == "$KEYS" ]] || echo "warning: $loaded keys after the load, expected $KEYS" >&2

for r in "" "-r"; do
    [[ -z "$r" ]] && echo "redis-benchmark defaults (one key)" || echo "redis-benchmark -r 100000"
    printf "%-12s %14s %14s %14s %14s\n" test "redis" "tavmem" "redis -P16" "tavmem -P16"
    while read -r name rps; do
        printf "%-12s %14s %14s %14s %14s\n" "$name" "$rps" "$(awk -v n="$name" '$1==n {print $2}' "$work/tavri$r-1.txt")" \
            "$(awk -v n="$name" '$1==n {print $2}' "$work/redis$r-16.txt")" \
            "$(awk -v n="$name" '$1==n {print $2}' "$work/tavri$r-16.txt")"
    done <"$work/redis$r-1.txt"
done
printf "%-12s %14s %14s\n" "SCAN page ms" "$redis_scan" "$tav_scan"
printf "%-12s %14s %14s\n" "B/key" "$redis_rss" "$tav_rss"
printf "%-12s %14s %14s\n" "save s" "$redis_save" "$tav_save"
printf "%-12s %14s %14s\n" "load s" "$redis_load" "$tav_load"
