#!/usr/bin/env bash
# TavMem beside redis-server 7.0 in one run, both on free loopback ports with temporary
# directories, the servers on the same cores (SERVER_CPUS, default 0,1) and the generators on
# others (CLIENT_CPUS, default 2-5). PARTS (default "bench durable load scan save") picks what runs:
#  bench: redis-benchmark (--threads 8 -c 50, plain and -P 16, both at its default of one key and
#    with -r 100000) over the usual commands and a one-line EVAL;
#  durable: redis-benchmark as above over SET, GET, MSET, LPUSH and INCR, Redis with appendonly yes and
#    appendfsync always against TavMem with TAVRI_TAVMEM_SQL=1 (both answer a write once it is on
#    the device), at its default of one key and with -r 100000 (DN / DNP requests per run), with
#    each server's CPU time per request beside the rates, in DROUNDS rounds (default 2, at
#    least 1; the side that goes first alternates), each round's figures and ratios printed;
#  load: LOAD_ROUNDS rounds (default 3, at least 1; the side that goes first alternates), each on
#    a fresh pair of servers with snapshots off: the time of one `redis-cli --pipe` load of KEYS
#    SETs of 100-byte values, and the RSS per key after it (read before any other command);
#    medians and their ratios, once per key form of LOAD_KEYS (default "key:%012d k%d":
#    redis-benchmark's keys, then shorter ones);
#  scan: the time of one `SCAN cursor COUNT 10` page over those keys and of one `HSCAN h cursor
#    COUNT 10` page over a hash of HFIELDS fields (default 100000), the mean of SCAN_PAGES pages
#    (default 2000);
#  save: the time to save and load those keys (TavMem snapshot against SAVE and RDB load), on a
#    server that snapshots every second.
# Prints one table per part, with the ratio TavMem / Redis where it says which is better.
# BUILD: a Release tree holding tavri-server (default build/release), or SERVER: the binary.
# N: requests per plain test; NP: per pipelined test (more, so a run lasts seconds, not the
# fraction of a second where start-up and the clients' ramp weigh in). KEYS: keys of the load,
# scan and save runs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SERVER=${SERVER:-$BUILD/tavri-server}
N=${N:-200000}
NP=${NP:-2000000}
KEYS=${KEYS:-1000000}
HFIELDS=${HFIELDS:-100000}
LOAD_ROUNDS=${LOAD_ROUNDS:-3}
PARTS=${PARTS:-bench durable load scan save}
# A plain durable run waits a flush per request: 200000 requests last 4-7 s. redis-benchmark times a
# run in 250 ms steps, so at a quarter of that one step moved a ratio by a fifth.
DN=${DN:-200000}
DNP=${DNP:-400000}
DROUNDS=${DROUNDS:-2}
LOAD_KEYS=${LOAD_KEYS:-key:%012d k%d}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
(( LOAD_ROUNDS >= 1 )) || { echo "LOAD_ROUNDS must be at least 1" >&2; exit 2; }
(( DROUNDS >= 1 )) || { echo "DROUNDS must be at least 1" >&2; exit 2; }
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER (build a Release tree or set SERVER)" >&2; exit 2; }
part() { [[ " $PARTS " == *" $1 "* ]]; }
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

start_redis() {  # [durable]
    redis_port=$(free_port)
    rm -rf "$work/redis" && mkdir -p "$work/redis"
    local persist=(--appendonly no)
    [[ -n "${1:-}" ]] && persist=(--appendonly yes --appendfsync always)
    taskset -c "$SERVER_CPUS" redis-server --port "$redis_port" --bind 127.0.0.1 --save "" "${persist[@]}" \
        --dir "$work/redis" >"$work/redis.log" 2>&1 &
    redis_pid=$!
    pids+=("$redis_pid")
    wait_port "$redis_port"
}
start_tavmem() {  # [snapshot secs] [keep: start on the data left by the last server] [durable]
    tav_port=$(free_port)
    [[ -n "${2:-}" ]] || rm -rf "$work/tavri"
    mkdir -p "$work/tavri"
    local sql=()
    [[ -n "${3:-}" ]] && sql=(TAVRI_TAVMEM_SQL=1)
    env TAVRI_DATA="$work/tavri" TAVRI_ADDR=127.0.0.1:0 TAVRI_TAVMEM_PORT="$tav_port" \
        TAVRI_TAVMEM_SNAPSHOT_SECS="${1:-}" "${sql[@]}" \
        taskset -c "$SERVER_CPUS" "$SERVER" >"$work/tavri.log" 2>&1 &
    tav_pid=$!
    pids+=("$tav_pid")
    wait_port "$tav_port"
}

bench() {  # port pipeline [-r n] -> "name rps" lines
    local n=$N
    [[ "$2" -gt 1 ]] && n=$NP
    local range=("${@:3}")
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$1" --threads 8 -c 50 "${range[@]}" -n "$n" -P "$2" -q \
        -t ping_mbulk,set,get,incr,lpush,lpop,sadd,hset,zadd 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
        grep -v "rps=" | awk -F: '{split($2, a, " "); print $1, a[1]}'
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$1" --threads 8 -c 50 "${range[@]}" -n "$n" -P "$2" -q \
        eval "return redis.call('incr',KEYS[1])" 1 k 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
        grep -v "rps=" | awk -F'requests per second' '{split($1, a, ": "); print "EVAL", a[2]}'
}

# The durable part's runs, one redis-benchmark run per test: port pid pipeline [-r n] ->
# "name rps cpu" lines, cpu being the server's CPU time (user and system, all its threads) per
# request in microseconds: on a shared machine it moves less with the load than the rate does.
durable_bench() {
    local n=$DN port=$1 pid=$2
    [[ "$3" -gt 1 ]] && n=$DNP
    local t c0 c1 line
    for t in set get mset lpush incr; do
        # redis-benchmark pushes onto one list, "mylist": each LPUSH run starts it empty, so a run
        # measures the same list on both servers and no round grows it toward the largest value
        # durable mode can store.
        [[ "$t" == lpush ]] && redis-cli -p "$port" DEL mylist >/dev/null
        c0=$(cpu_ticks "$pid")
        line=$(taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 "${@:4}" -n "$n" -P "$3" -q \
            -t "$t" 2>/dev/null | tr '\r' '\n' | sed 's/MSET (10 keys)/MSET/' | grep "requests per second" |
            grep -v "rps=" | awk -F: '{split($2, a, " "); print $1, a[1]}') || true
        c1=$(cpu_ticks "$pid")
        # A run that gave no rate (its requests were refused) is left out of the table, and said.
        [[ -n "$line" ]] || { echo "no rate from $t on port $port (-P $3 ${*:4})" >&2; continue; }
        echo "$line $(awk -v d=$((c1 - c0)) -v hz="$clk_tck" -v n="$n" 'BEGIN {printf "%.1f", d * 1e6 / hz / n}')"
    done
}
clk_tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

stop_redis() { kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; }
stop_tavmem() { kill "$tav_pid" 2>/dev/null || true; wait "$tav_pid" 2>/dev/null || true; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

if part bench; then
    start_redis
    start_tavmem
    for P in 1 16; do
        bench "$redis_port" "$P" >"$work/redis-$P.txt"
        bench "$tav_port" "$P" >"$work/tavri-$P.txt"
        bench "$redis_port" "$P" -r 100000 >"$work/redis-r-$P.txt"
        bench "$tav_port" "$P" -r 100000 >"$work/tavri-r-$P.txt"
    done
    stop_redis
    stop_tavmem
    for r in "" "-r"; do
        [[ -z "$r" ]] && echo "redis-benchmark defaults (one key)" || echo "redis-benchmark -r 100000"
        printf "%-12s %12s %12s %6s %12s %12s %6s\n" test "redis" "tavmem" ratio "redis -P16" "tavmem -P16" ratio
        while read -r name rps; do
            t1=$(awk -v n="$name" '$1==n {print $2}' "$work/tavri$r-1.txt")
            r16=$(awk -v n="$name" '$1==n {print $2}' "$work/redis$r-16.txt")
            t16=$(awk -v n="$name" '$1==n {print $2}' "$work/tavri$r-16.txt")
            printf "%-12s %12s %12s %6s %12s %12s %6s\n" "$name" "$rps" "$t1" "$(ratio "$t1" "$rps")" \
                "$r16" "$t16" "$(ratio "$t16" "$r16")"
        done <"$work/redis$r-1.txt"
    done
fi

if part durable; then
    start_redis durable
    start_tavmem "" "" durable
    # DROUNDS rounds on the same pair of servers; the side that goes first alternates, so that
    # neither always meets the machine (or its own data) in the same state.
    for round in $(seq 1 "$DROUNDS"); do
        for P in 1 16; do
            for r in "" "-r"; do
                range=()
                [[ -n "$r" ]] && range=(-r 100000)
                if (( round % 2 )); then
                    durable_bench "$redis_port" "$redis_pid" "$P" "${range[@]}" >"$work/dredis$r-$P-$round.txt"
                    durable_bench "$tav_port" "$tav_pid" "$P" "${range[@]}" >"$work/dtavri$r-$P-$round.txt"
                else
                    durable_bench "$tav_port" "$tav_pid" "$P" "${range[@]}" >"$work/dtavri$r-$P-$round.txt"
                    durable_bench "$redis_port" "$redis_pid" "$P" "${range[@]}" >"$work/dredis$r-$P-$round.txt"
                fi
            done
        done
    done
    stop_redis
    stop_tavmem
    # field: 2 for the rate, 3 for the CPU per request
    durable_rows() {
        local r=$1 field=$2 round name
        for name in $(awk '{print $1}' "$work/dredis$r-1-1.txt"); do
            for round in $(seq 1 "$DROUNDS"); do
                local v=()
                for f in "dredis$r-1" "dtavri$r-1" "dredis$r-16" "dtavri$r-16"; do
                    v+=("$(awk -v n="$name" -v c="$field" '$1==n {print $c}' "$work/$f-$round.txt")")
                done
                printf "  %-10s %5s %12s %12s %6s %12s %12s %6s\n" "$name" "$round" "${v[0]}" "${v[1]}" \
                    "$(ratio "${v[1]}" "${v[0]}")" "${v[2]}" "${v[3]}" "$(ratio "${v[3]}" "${v[2]}")"
            done
        done
    }
    for r in "" "-r"; do
        [[ -z "$r" ]] && echo "durable (appendfsync always / TAVRI_TAVMEM_SQL=1), one key" ||
            echo "durable (appendfsync always / TAVRI_TAVMEM_SQL=1), -r 100000"
        echo "  requests per second (ratio tavmem / redis: higher is better)"
        printf "  %-10s %5s %12s %12s %6s %12s %12s %6s\n" test round "redis" "tavmem" ratio "redis -P16" \
            "tavmem -P16" ratio
        durable_rows "$r" 2
        echo "  server CPU per request, microseconds (ratio tavmem / redis: lower is better)"
        durable_rows "$r" 3
    done
fi

# KEYS SETs of 100-byte values in one --pipe file, keys of the form $1.
make_load() {
    python3 - "$work/load.txt" "$KEYS" "$1" <<'PY'
import sys
path, n, form = sys.argv[1], int(sys.argv[2]), sys.argv[3]
v = "x" * 100
with open(path, "w") as f:
    for i in range(n):
        k = form % i
        f.write("*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$100\r\n%s\r\n" % (len(k), k, v))
PY
}
make_load "${LOAD_KEYS%% *}"
now() { date +%s.%N; }
pipe_load() {  # port -> seconds of one --pipe load of load.txt
    local t0 t1
    t0=$(now)
    taskset -c "$CLIENT_CPUS" redis-cli -p "$1" --pipe <"$work/load.txt" >/dev/null || echo "port $1: the --pipe load stopped" >&2
    t1=$(now)
    echo "$t1 - $t0" | bc
}

if part load; then
  for form in $LOAD_KEYS; do
    make_load "$form"
    : >"$work/load-redis.txt"; : >"$work/load-tavri.txt"; : >"$work/rss-redis.txt"; : >"$work/rss-tavri.txt"
    load_redis() {
        start_redis
        local base; base=$(rss_kb "$redis_pid")
        pipe_load "$redis_port" >>"$work/load-redis.txt"
        echo $(( ($(rss_kb "$redis_pid") - base) * 1024 / KEYS )) >>"$work/rss-redis.txt"
        stop_redis
    }
    load_tavmem() {
        start_tavmem
        local base; base=$(rss_kb "$tav_pid")
        pipe_load "$tav_port" >>"$work/load-tavri.txt"
        echo $(( ($(rss_kb "$tav_pid") - base) * 1024 / KEYS )) >>"$work/rss-tavri.txt"
        stop_tavmem
    }
    for r in $(seq 1 "$LOAD_ROUNDS"); do
        if (( r % 2 )); then load_redis; load_tavmem; else load_tavmem; load_redis; fi
    done
    redis_load_s=$(median <"$work/load-redis.txt"); tav_load_s=$(median <"$work/load-tavri.txt")
    redis_rss=$(median <"$work/rss-redis.txt"); tav_rss=$(median <"$work/rss-tavri.txt")
    echo "redis-cli --pipe, $KEYS SETs of 100 B, keys $form, $LOAD_ROUNDS rounds, medians (ratio: TavMem / Redis, lower is better)"
    printf "%-14s %12s %12s %6s\n" "" redis tavmem ratio
    printf "%-14s %12s %12s %6s\n" "--pipe load s" "$redis_load_s" "$tav_load_s" "$(ratio "$tav_load_s" "$redis_load_s")"
    printf "%-14s %12s %12s %6s\n" "RSS B/key" "$redis_rss" "$tav_rss" "$(ratio "$tav_rss" "$redis_rss")"
    echo "rounds: redis load $(tr '\n' ' ' <"$work/load-redis.txt")/ tavmem load $(tr '\n' ' ' <"$work/load-tavri.txt")"
  done
  make_load "${LOAD_KEYS%% *}"  # the scan and save parts load redis-benchmark's keys
fi

# One page of a scan command (COUNT 10) through to its end or SCAN_PAGES pages: the mean in ms.
scan_ms() {  # port command [key]
    python3 - "$1" "${SCAN_PAGES:-2000}" "${@:2}" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
words = [w.encode() for w in sys.argv[3:]]
def reply():
    line = f.readline()
    if line[:1] == b"*":
        return [reply() for _ in range(int(line[1:]))]
    if line[:1] == b"$":
        n = int(line[1:])
        return None if n < 0 else f.read(n + 2)[:-2]
    return line.strip()
def command(args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out
cursor, pages, t0 = b"0", 0, time.perf_counter()
while pages < int(sys.argv[2]):
    s.sendall(command(words + [cursor, b"COUNT", b"10"]))
    cursor = reply()[0]
    pages += 1
    if cursor == b"0":
        break
print("%.4f" % ((time.perf_counter() - t0) * 1000 / pages))
PY
}

if part scan; then
    python3 - "$work/hash.txt" "$HFIELDS" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(n):
        k = "f%d" % i
        f.write("*4\r\n$4\r\nHSET\r\n$1\r\nh\r\n$%d\r\n%s\r\n$1\r\nv\r\n" % (len(k), k))
PY
    start_redis
    start_tavmem
    for port in "$redis_port" "$tav_port"; do
        pipe_load "$port" >/dev/null
        redis-cli -p "$port" --pipe <"$work/hash.txt" >/dev/null
    done
    redis_scan=$(scan_ms "$redis_port" SCAN); tav_scan=$(scan_ms "$tav_port" SCAN)
    redis_hscan=$(scan_ms "$redis_port" HSCAN h); tav_hscan=$(scan_ms "$tav_port" HSCAN h)
    stop_redis
    stop_tavmem
    echo "one page, COUNT 10, ms (ratio: TavMem / Redis, lower is better)"
    printf "%-14s %12s %12s %6s\n" "" redis tavmem ratio
    printf "%-14s %12s %12s %6s\n" "SCAN $KEYS" "$redis_scan" "$tav_scan" "$(ratio "$tav_scan" "$redis_scan")"
    printf "%-14s %12s %12s %6s\n" "HSCAN $HFIELDS" "$redis_hscan" "$tav_hscan" "$(ratio "$tav_hscan" "$redis_hscan")"
fi

if part save; then
    start_redis
    pipe_load "$redis_port" >/dev/null
    t0=$(now); redis-cli -p "$redis_port" save >/dev/null; t1=$(now)
    redis_save=$(echo "$t1 - $t0" | bc)
    # The save: a server snapshotting every second, loaded with the same keys. The thread sleeps a
    # second between writes, so one write takes the time between two replacements of the file
    # less that second.
    start_tavmem 1
    pipe_load "$tav_port" >/dev/null
    snap="$work/tavri/_tavmem.snap"
    inode() { stat -c %i "$snap" 2>/dev/null || echo none; }
    rm -f "$snap"
    for _ in $(seq 1 3000); do [[ -s "$snap" ]] && break; sleep 0.01; done
    t0=$(now); first=$(inode)
    for _ in $(seq 1 3000); do [[ "$(inode)" != "$first" && "$(inode)" != none ]] && break; sleep 0.01; done
    t1=$(now)
    tav_save=$(echo "$t1 - $t0 - 1" | bc)

    stop_redis
    t0=$(now)
    taskset -c "$SERVER_CPUS" redis-server --port "$redis_port" --bind 127.0.0.1 --appendonly no --dir "$work/redis" \
        >"$work/redis2.log" 2>&1 &
    redis_pid=$!; pids+=("$redis_pid"); wait_port "$redis_port"
    until redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG; do sleep 0.05; done
    t1=$(now); redis_load=$(echo "$t1 - $t0" | bc)
    stop_tavmem
    t0=$(now); start_tavmem 1000 keep; t1=$(now); tav_load=$(echo "$t1 - $t0" | bc)
    loaded=$(redis-cli -p "$tav_port" dbsize)
    [[ "$loaded" == "$KEYS" ]] || echo "warning: $loaded keys after the load, expected $KEYS" >&2
    stop_redis
    stop_tavmem
    echo "save and load of $KEYS keys, s"
    printf "%-14s %12s %12s\n" "" redis tavmem
    printf "%-14s %12s %12s\n" "save s" "$redis_save" "$tav_save"
    printf "%-14s %12s %12s\n" "load s" "$redis_load" "$tav_load"
fi
