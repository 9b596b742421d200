#!/usr/bin/env bash
# The record file of durable TavMem under sustained overwrites. tavri-server with
# TAVRI_TAVMEM_SQL=1 (every write answered once it is on the device) on SERVER_CPUS (default
# 0,1) takes ROUNDS rounds (default 8) of redis-benchmark MSET on CLIENT_CPUS (default 2-5),
# --threads 8 -c 50 ARGS (default "-P 16 -r 100000": 10 keys a request over 100k keys, about
# 10 MB of live records) -n N (default 50000) each, on one fresh server. After each round: the
# size of _kv.bdat on disk (records appended since the last sync pass are still buffered, so it
# lags by up to a pass's worth) and of its log, and the slowest round trip of a probe client that sends one
# SET at a time beside the load (a store that holds its writers off, as a compaction's exclusive
# step does, shows there). At the end the server is stopped (SIGTERM: the shutdown saves and
# writes every dead mark) and _kv.bdat is walked: the bytes of its live records against the
# file's size. The server's compaction lines (sizes, how long writers were held off) follow, and
# each call of BtreeStorage::compact() with its duration, from uprobes (perf probe) on its entry
# and return: a build that holds writers off for the whole copy holds them that long.
# Extra server settings pass through the environment (TAVRI_WAL_CHECKPOINT_BYTES=0, say, keeps
# the store on the save-in-place road, where a build without compaction on the checkpoint road
# compacts too).
#   SERVER=build/rel/tavri-server bench/tavmem_record_growth.sh
#   SERVER=build/rel/tavri-server ARGS="-P 16 -r 1000000" N=200000 ROUNDS=4 bench/tavmem_record_growth.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SERVER:-$here/build/release/tavri-server}
ROUNDS=${ROUNDS:-8}
N=${N:-50000}
ARGS=${ARGS:--P 16 -r 100000}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER" >&2; exit 2; }
source "$here/bench/common.sh"
need_tools redis-benchmark redis-cli
work=$(mktemp -d /tmp/tavmem_record_growth_XXXXXX)
pid=""
probe_pid=""
probe_group=tavri_recgrowth_$$
probes=""
cleanup() {
    [[ -z "$probes" ]] || perf probe -q -d "$probe_group:*" >/dev/null 2>&1 || true
    if [[ -n "$probe_pid" ]]; then kill "$probe_pid" 2>/dev/null || true; wait "$probe_pid" 2>/dev/null || true; fi
    stop_durable_tavmem
    rm -rf "$work"
}
trap cleanup EXIT

size_of() { find "$work/data" -name "$1" -printf '%s\n' 2>/dev/null | head -1; }
mb() { awk -v b="${1:-0}" 'BEGIN {printf "%.1f", b / 1e6}'; }

echo "durable TavMem, redis-benchmark --threads 8 -c 50 $ARGS -n $N -t mset, $ROUNDS rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
start_durable_tavmem "$SERVER" "$work" "$SERVER_CPUS" || exit 1
perf_pid=""
addr=$(nm "$SERVER" 2>/dev/null | awk '$2 == "T" && $3 == "_ZN5tavri12BtreeStorage7compactEv" {print $1}' | head -1)
if [[ -n "$addr" ]] && command -v perf >/dev/null &&
    perf probe -q -x "$SERVER" -a "$probe_group:enter=0x$addr" >/dev/null 2>&1 &&
    perf probe -q -x "$SERVER" -a "$probe_group:leave=0x$addr%return" >/dev/null 2>&1; then
    probes="$probe_group:enter,$probe_group:leave__return"
    perf record -N -q -e "$probes" -p "$pid" -o "$work/compact.data" >/dev/null 2>&1 &
    perf_pid=$!
fi
# The probe: one SET at a time; on each line of its stdin it prints the slowest round trip
# since the previous line and starts over.
mkfifo "$work/probe.in"
cat >"$work/probe.py" <<'PY'
import os, select, sys, time
import redis
r = redis.Redis(port=int(sys.argv[1]))
worst, i = 0.0, 0
while True:
    if select.select([sys.stdin], [], [], 0)[0]:
        if not sys.stdin.readline():
            break
        print(f"{worst * 1e3:.1f}")
        worst = 0.0
    t = time.perf_counter()
    r.set("probe", i)
    worst = max(worst, time.perf_counter() - t)
    i += 1
PY
taskset -c "$CLIENT_CPUS" /usr/bin/python3 -u "$work/probe.py" "$port" <"$work/probe.in" >"$work/probe.out" 2>&1 &
probe_pid=$!
exec 3>"$work/probe.in"
echo "round   rate/s   _kv.bdat MB   _kv.wal MB   probe worst ms"
for r in $(seq 1 "$ROUNDS"); do
    # shellcheck disable=SC2086
    rate=$(taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 $ARGS -n "$N" -q -t mset 2>/dev/null |
        benchmark_rates | awk -F: '{split($2, a, " "); print a[1]}')
    lines=$(wc -l <"$work/probe.out")
    echo >&3
    for _ in $(seq 1 500); do (($(wc -l <"$work/probe.out") > lines)) && break; sleep 0.01; done
    printf "%5d %8s %13s %12s %16s\n" "$r" "$rate" "$(mb "$(size_of _kv.bdat)")" "$(mb "$(size_of _kv.wal)")" \
        "$(tail -1 "$work/probe.out")"
done
exec 3>&-
wait "$probe_pid" 2>/dev/null || true
probe_pid=""
if [[ -n "$perf_pid" ]]; then kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" 2>/dev/null || true; fi
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=""
if [[ -n "$perf_pid" ]]; then
    perf script -i "$work/compact.data" -F tid,time,event 2>/dev/null | awk '
        {t = $2; sub(":", "", t)}
        $3 ~ /enter/ {start[$1] = t}
        $3 ~ /leave/ && ($1 in start) {d = (t - start[$1]) * 1000; n++; s = s sprintf(" %.1f", d); if (d > m) m = d; delete start[$1]}
        END {printf "compact() calls under load: %d, durations ms:%s; longest %.1f ms\n", n, s, m}'
else
    echo "compact() calls: not traced (perf probe could not place uprobes)"
fi
bdat=$(find "$work/data" -name _kv.bdat | head -1)
/usr/bin/python3 - "$bdat" <<'PY'
import struct, sys
path = sys.argv[1]
live = records = live_records = 0
with open(path, "rb") as f:
    data = f.read()
at = 0
while at + 5 <= len(data):
    kind = data[at]
    (n,) = struct.unpack_from("<I", data, at + 1)
    if at + 5 + n > len(data):
        break
    records += 1
    if kind == 0:
        live += 5 + n
        live_records += 1
    at += 5 + n
print(f"after shutdown: _kv.bdat {len(data) / 1e6:.1f} MB, {records} records; live {live_records} records, "
      f"{live / 1e6:.1f} MB; file / live {len(data) / max(live, 1):.2f}")
PY
grep -h "compacted" "$work/server.log" | sed 's/^/server: /' | tail -20 || true
echo "compactions: $(grep -c "compacted" "$work/server.log" || true); load after: $(cut -d' ' -f1-3 /proc/loadavg)"
