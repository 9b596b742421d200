#!/usr/bin/env bash
# The device flushes behind durable MQTT publishing: tavri-server with TAVRI_MQTT_PERSIST=1 takes
# QoS 1 publications of 1 KB into an away session (broker_load_bench's offline-qos1 row) while
# `strace -f -y -T` follows its fsync and fdatasync calls for TRACE_SECS (default 3) seconds of
# the row; prints the row's rate and, per call and file, the count and the mean, median and
# longest time. The collection's log is flushed before each answer; the record file at each
# sync pass. SERVERS: the binaries to compare (default build/release/tavri-server), each run in
# ROUNDS rounds (default 2) that alternate which goes first; SERVER_CPUS / GEN_CPUS pin the
# server and the load generator (defaults 0,1 and 2-5). Tracing slows the server: compare the
# binaries with each other, not with an untraced run.
#   make build-release && SERVERS="old/tavri-server build/release/tavri-server" bench/broker_flush_trace.sh
set -euo pipefail
cd "$(dirname "$0")/.."
servers=(${SERVERS:-build/release/tavri-server})
load="${BROKER_BENCH_BIN:-build/release/bench/broker_load_bench}"
rounds=${ROUNDS:-2}
trace_secs=${TRACE_SECS:-3}
server_cpus=${SERVER_CPUS:-0,1}
gen_cpus=${GEN_CPUS:-2-5}
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }
dir=$(mktemp -d /tmp/tavri_flush_trace_XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

summary() {  # strace output -> one line per (call, file)
  python3 - "$1" <<'PY'
import collections, re, sys
started, times = {}, collections.defaultdict(list)
for line in open(sys.argv[1]):
    line = line.strip()
    m = re.match(r'(\d+) (\w+)\(\d+<([^>]*)>.*<unfinished', line)
    if m:
        started[m.group(1)] = (m.group(2), m.group(3))
        continue
    m = re.match(r'(\d+) <\.\.\. (\w+) resumed>.*<([0-9.]+)>$', line)
    if m:
        call, path = started.pop(m.group(1), (m.group(2), "?"))
        times[(call, path.rsplit("/", 1)[-1])].append(float(m.group(3)))
        continue
    m = re.match(r'(\d+) (\w+)\(\d+<([^>]*)>.*<([0-9.]+)>$', line)
    if m:
        times[(m.group(2), m.group(3).rsplit("/", 1)[-1])].append(float(m.group(4)))
for (call, path), v in sorted(times.items(), key=lambda kv: -len(kv[1]))[:4]:
    v.sort()
    print("    %-9s %-22s %5d  mean %7.3f ms  median %7.3f ms  max %6.1f ms"
          % (call, path, len(v), 1e3 * sum(v) / len(v), 1e3 * v[len(v) // 2], 1e3 * v[-1]))
PY
}

run() {  # binary
  rm -rf "$dir/data" "$dir/ready"
  TAVRI_DATA="$dir/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_MQTT_PORT=auto TAVRI_MQTT_PERSIST=1 \
    TAVRI_READY_FILE="$dir/ready" taskset -c "$server_cpus" "$1" 2>"$dir/server.log" &
  pid=$!
  for _ in $(seq 300); do [ -s "$dir/ready" ] && break; sleep 0.1; done
  local port
  port=$(sed -n 's/^mqtt=//p' "$dir/ready")
  (sleep 1; timeout "$trace_secs" strace -f -y -T -e trace=fdatasync,fsync -p "$pid" -o "$dir/trace" 2>/dev/null || true) &
  local tracer=$!
  BROKER_BENCH_ROWS=offline-qos1 BROKER_BENCH_SECONDS=$((trace_secs + 3)) BROKER_BENCH_MQTT=127.0.0.1:$port \
    taskset -c "$gen_cpus" "$load" | grep "qos1 1KB" | sed 's/^/    /'
  wait "$tracer" || true
  summary "$dir/trace"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

echo "host: $(uptime)"
for r in $(seq 1 "$rounds"); do
  order=("${servers[@]}")
  if (( r % 2 == 0 )); then
    order=()
    for (( i=${#servers[@]}-1; i>=0; i-- )); do order+=("${servers[$i]}"); done
  fi
  for s in "${order[@]}"; do
    echo "round $r: $s"
    run "$s"
  done
done
echo "host: $(uptime)"
