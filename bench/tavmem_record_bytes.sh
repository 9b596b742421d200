#!/usr/bin/env bash
# What durable TavMem MSET costs the device, A against B: ROUNDS rounds (default 3, the build that
# goes first alternates), each starting A and B afresh with TAVRI_TAVMEM_SQL=1 (every write
# answered once it is on the device) on SERVER_CPUS (default 0,1), redis-benchmark on CLIENT_CPUS
# (default 2-5) with --threads 8 -c 50 ARGS (default "-P 16 -r 100000") -n N (default 400000) -t
# mset, as bench/tavmem_durable_profile.sh runs it. Prints per run the rate, the bytes the server
# caused to be written (write_bytes of /proc/PID/io, which counts page-cache bytes handed to the
# device whoever flushed them) per request, the device's written sectors per request (the whole
# device: other work on the host shows there too), and the size of _kv.bdat when the load ends;
# then the medians and B / A. With STRACE=1 a second run per build traces the store and sync
# threads for 3 s: the record file's write calls and bytes, by thread.
# A and B: the tavri-server binaries (required). DEV: the device under the data directory
# (default: found from /tmp's mount).
#   A=/path/main/tavri-server B=build/rel/tavri-server bench/tavmem_record_bytes.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
A=${A:?set A to the tavri-server binary to compare against}
B=${B:?set B to the tavri-server binary to compare}
ROUNDS=${ROUNDS:-3}
N=${N:-400000}
ARGS=${ARGS:--P 16 -r 100000}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
[[ -z "${STRACE:-}" ]] || command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }
source "$here/bench/common.sh"
need_tools redis-benchmark redis-cli
DEV=${DEV:-$(basename "$(df --output=source /tmp | tail -1)")}
work=$(mktemp -d /tmp/tavmem_record_bytes_XXXXXX)
pid=""
cleanup() {
    stop_durable_tavmem
    rm -rf "$work"
}
trap cleanup EXIT

sectors() { awk -v d="$DEV" '$3 == d {print $10}' /proc/diskstats; }

# run <binary> <trace: 0|1> -> "rate bytes_per_request sectors_bytes_per_request kv_bdat_bytes"
run() {
    local bin=$1 trace=$2 port
    start_durable_tavmem "$bin" "$work" "$SERVER_CPUS" || exit 1
    local w0 s0 w1 s1 bp
    w0=$(awk '/^write_bytes/ {print $2}' "/proc/$pid/io")
    s0=$(sectors)
    # shellcheck disable=SC2086
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 $ARGS -n "$N" -q -t mset 2>/dev/null |
        benchmark_rates >"$work/bench.txt" &
    bp=$!
    if [[ $trace == 1 ]]; then
        sleep 2
        local tids="" c
        for t in /proc/"$pid"/task/*; do
            c=$(cat "$t/comm")
            if [[ $c == tavmem-store* || $c == tavri-sync ]]; then tids+=" -p $(basename "$t")"; fi
        done
        local bdat
        bdat=$(ls -l /proc/"$pid"/fd | awk '/_kv.bdat$/ && $1 ~ /^l.w/ {print $9}' | head -1)
        # shellcheck disable=SC2086
        timeout 3 strace -T -e trace=pwritev,pwrite64 $tids -o "$work/strace.txt" >/dev/null 2>&1 || true
        python3 - "$work/strace.txt" "$bdat" "$pid" >&2 <<'PY'
import collections, os, re, sys
path, fd, pid = sys.argv[1], sys.argv[2], sys.argv[3]
names = {}
for t in os.listdir(f"/proc/{pid}/task"):
    try:
        names[t] = open(f"/proc/{pid}/task/{t}/comm").read().strip()
    except OSError:
        pass
calls = collections.defaultdict(lambda: [0, 0, 0.0])
for line in open(path):
    m = re.match(r"(\d+)\s+(\w+)\((\d+),.*= (-?\d+).*<([\d.]+)>", line)
    if not m or m.group(3) != fd:
        continue
    c = calls[(names.get(m.group(1), m.group(1)), m.group(2))]
    c[0] += 1
    c[1] += max(int(m.group(4)), 0)
    c[2] += float(m.group(5))
for (thread, call), (n, b, t) in sorted(calls.items()):
    print(f"    _kv.bdat {call} on {thread}: {n / 3:.0f}/s, {b / 3 / 1e6:.1f} MB/s, mean {t / n * 1e6:.0f} us")
PY
    fi
    wait "$bp"
    w1=$(awk '/^write_bytes/ {print $2}' "/proc/$pid/io")
    s1=$(sectors)
    local kv
    kv=$(find "$work/data" -name _kv.bdat -printf '%s\n' | head -1)
    stop_durable_tavmem
    local rate
    rate=$(awk -F: '{split($2, a, " "); print a[1]}' "$work/bench.txt")
    echo "$rate $(( (w1 - w0) / N )) $(( (s1 - s0) * 512 / N )) ${kv:-0}"
}

echo "durable TavMem, redis-benchmark --threads 8 -c 50 $ARGS -n $N -t mset, device $DEV; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "run      rate/s   server bytes/req   device bytes/req   _kv.bdat"
: >"$work/A.txt"
: >"$work/B.txt"
for r in $(seq 1 "$ROUNDS"); do
    order="A B"
    (( r % 2 == 0 )) && order="B A"
    for side in $order; do
        bin=$A
        [[ $side == B ]] && bin=$B
        line=$(run "$bin" 0)
        echo "$line" >>"$work/$side.txt"
        read -r rate wb sb kv <<<"$line"
        printf "%s %d  %9s   %16s   %16s   %8s\n" "$side" "$r" "$rate" "$wb" "$sb" "$kv"
    done
done
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "medians            A            B    B / A"
for col in 1 2 3 4; do
    name=$(echo "rate server_bytes/req device_bytes/req _kv.bdat" | cut -d' ' -f"$col")
    a=$(awk -v c="$col" '{print $c}' "$work/A.txt" | median)
    b=$(awk -v c="$col" '{print $c}' "$work/B.txt" | median)
    awk -v n="$name" -v a="$a" -v b="$b" 'BEGIN {printf "%-17s %12.0f %12.0f %8.2f\n", n, a, b, (a > 0 ? b / a : 0)}'
done
if [[ -n "${STRACE:-}" ]]; then
    for side in A B; do
        bin=$A
        [[ $side == B ]] && bin=$B
        echo "$side traced:"
        run "$bin" 1 >/dev/null
    done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
