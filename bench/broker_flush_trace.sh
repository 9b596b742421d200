#!/usr/bin/env bash
# The device flushes behind durable MQTT publishing: tavri-server with TAVRI_MQTT_PERSIST=1 takes
# QoS 1 publications of 1 KB into an away session (broker_load_bench's offline-qos1 row, a window
# of 64) while strace follows it for TRACE_SECS (default 3) seconds of the row. MODE picks what is
# traced and printed:
#  files (default): its fsync, fdatasync and sync_file_range calls (`strace -f -y -T`); per
#    call and file, the count and the mean, median and longest time. The collection's log is
#    flushed before each answer; the record file at each sync pass (its writeback is started
#    every few MiB on the way).
#  cycle: only its fdatasync, recvfrom and sendto calls (`strace -f --seccomp-bpf`); the flushes
#    (count, rate, times), the share of the time some flush of the log is running and how often
#    two overlap, the publications each flush covers, and the gaps with no flush running, cut
#    into: flush end to the acknowledgements' send, flush end to the next publications read, last
#    read to the next flush.
# SERVERS: the binaries to compare (default build/release/tavri-server), each run in ROUNDS rounds
# (default 2) that alternate which goes first; SERVER_CPUS / GEN_CPUS pin the server and the load
# generator (defaults 0,1 and 2-5). Tracing slows the server: compare the binaries with each
# other, not with an untraced run.
#   make build-release && SERVERS="old/tavri-server build/release/tavri-server" bench/broker_flush_trace.sh
#   MODE=cycle SERVER_CPUS=8,9 GEN_CPUS=10,11 bench/broker_flush_trace.sh
set -euo pipefail
cd "$(dirname "$0")/.."
servers=(${SERVERS:-build/release/tavri-server})
load="${BROKER_BENCH_BIN:-build/release/bench/broker_load_bench}"
rounds=${ROUNDS:-2}
trace_secs=${TRACE_SECS:-3}
mode=${MODE:-files}
case "$mode" in files|cycle) ;; *) echo "MODE is files or cycle" >&2; exit 2 ;; esac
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

summary_files() {  # strace output -> one line per (call, file)
  python3 - "$1" <<'PY'
import collections, re, sys
started, times = {}, collections.defaultdict(list)
for line in open(sys.argv[1]):
    line = line.strip()
    m = re.match(r'(\d+)\s+(\w+)\(\d+<([^>]*)>.*<unfinished', line)
    if m:
        started[m.group(1)] = (m.group(2), m.group(3))
        continue
    m = re.match(r'(\d+)\s+<\.\.\. (\w+) resumed>.*<([0-9.]+)>$', line)
    if m:
        call, path = started.pop(m.group(1), (m.group(2), "?"))
        times[(call, path.rsplit("/", 1)[-1])].append(float(m.group(3)))
        continue
    m = re.match(r'(\d+)\s+(\w+)\(\d+<([^>]*)>.*<([0-9.]+)>$', line)
    if m:
        times[(m.group(2), m.group(3).rsplit("/", 1)[-1])].append(float(m.group(4)))
for (call, path), v in sorted(times.items(), key=lambda kv: -len(kv[1]))[:6]:
    v.sort()
    print("    %-9s %-22s %5d  mean %7.3f ms  median %7.3f ms  max %6.1f ms"
          % (call, path, len(v), 1e3 * sum(v) / len(v), 1e3 * v[len(v) // 2], 1e3 * v[-1]))
PY
}

summary_cycle() {  # strace output -> the cycle's parts
  python3 - "$1" <<'PY'
import bisect, re, statistics as st, sys
ev, pend = [], {}
for line in open(sys.argv[1]):
    line = line.strip()
    m = re.match(r'(\d+)\s+(\d+\.\d+) <\.\.\. (\w+) resumed>.*= (-?\d+).*<([\d.]+)>$', line)
    if m:
        if m.group(1) in pend:
            s, call = pend.pop(m.group(1))
            ev.append((s, float(m.group(2)), call, int(m.group(4))))
        continue
    m = re.match(r'(\d+)\s+(\d+\.\d+) (\w+)\(.*<unfinished \.\.\.>$', line)
    if m:
        pend[m.group(1)] = (float(m.group(2)), m.group(3))
        continue
    m = re.match(r'(\d+)\s+(\d+\.\d+) (\w+)\(.*= (-?\d+).*<([\d.]+)>$', line)
    if m:
        s = float(m.group(2))
        ev.append((s, s + float(m.group(5)), m.group(3), int(m.group(4))))
if not ev:
    sys.exit("    nothing traced")
ev.sort()
wall = ev[-1][1] - ev[0][0]
fl = sorted((s, e) for s, e, c, _ in ev if c == "fdatasync")
rec = sorted((s, r) for s, e, c, r in ev if c == "recvfrom" and r > 0)
snd = sorted(s for s, e, c, r in ev if c == "sendto")
d = sorted(e - s for s, e in fl)
def ms(v): return "%.0f us" % (1e6 * v)
print("    flushes %d (%.0f/s): median %s, mean %s, p90 %s, max %.1f ms" % (
    len(d), len(d) / wall, ms(d[len(d) // 2]), ms(st.mean(d)), ms(d[int(len(d) * 0.9)]), 1e3 * d[-1]))
busy, cur, overlaps = 0.0, None, 0
for s, e in fl:
    if cur and s <= cur[1]:
        overlaps += 1
        cur = (cur[0], max(cur[1], e))
    else:
        if cur: busy += cur[1] - cur[0]
        cur = (s, e)
busy += cur[1] - cur[0]
print("    some flush running %.0f%% of %.2f s; flushes that began while another ran: %d" % (100 * busy / wall, wall, overlaps))
print("    publications read %.0f/s, %.1f per flush (1,036 bytes each)" % (sum(r for _, r in rec) / 1036 / wall, sum(r for _, r in rec) / 1036 / max(1, len(d))))
rs = [s for s, _ in rec]
gap, to_ack, to_read, to_flush = [], [], [], []
for (ps, pe), (ns, _) in zip(fl, fl[1:]):
    if ns <= pe:
        continue
    gap.append(ns - pe)
    j = bisect.bisect_left(snd, pe)
    if j < len(snd) and snd[j] < ns: to_ack.append(snd[j] - pe)
    k = bisect.bisect_left(rs, pe)
    reads = [x for x in rs[k:k + 64] if x < ns]
    if reads:
        to_read.append(reads[0] - pe)
        to_flush.append(ns - reads[-1])
def part(name, v):
    if v:
        v = sorted(v)
        print("    %-40s %5d  median %7s  mean %7s  sum %.2f s" % (name, len(v), ms(v[len(v) // 2]), ms(st.mean(v)), sum(v)))
part("no flush running, between two flushes", gap)
part("  flush end -> acknowledgements sent", to_ack)
part("  flush end -> next publications read", to_read)
part("  last publications read -> next flush", to_flush)
PY
}

run() {  # binary
  rm -rf "$dir/data" "$dir/ready"
  TAVRI_DATA="$dir/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_MQTT_PORT=auto TAVRI_MQTT_PERSIST=1 \
    TAVRI_READY_FILE="$dir/ready" taskset -c "$server_cpus" "$1" 2>"$dir/server.log" &
  pid=$!
  for _ in $(seq 300); do grep -qs '^mqtt=' "$dir/ready" && break; sleep 0.1; done
  local port
  port=$(sed -n 's/^mqtt=//p' "$dir/ready")
  local opts=(-f -y -T -e trace=fdatasync,fsync,sync_file_range)
  [ "$mode" = cycle ] && opts=(-f --seccomp-bpf -ttt -T -e trace=fdatasync,recvfrom,sendto)
  (sleep 1; timeout -s INT "$trace_secs" strace "${opts[@]}" -p "$pid" -o "$dir/trace" 2>/dev/null || true) &
  local tracer=$!
  BROKER_BENCH_ROWS=offline-qos1 BROKER_BENCH_SECONDS=$((trace_secs + 3)) BROKER_BENCH_MQTT=127.0.0.1:$port \
    taskset -c "$gen_cpus" "$load" | grep "qos1 1KB" | sed 's/^/    /'
  wait "$tracer" || true
  "summary_$mode" "$dir/trace"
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
