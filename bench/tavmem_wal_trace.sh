#!/usr/bin/env bash
# Where the durable TavMem store's flush of its collection log goes: tavri-server with
# TAVRI_TAVMEM_SQL=1 under redis-benchmark -t mset (ARGS, default "-P 16 -r 100000"; --threads 8
# -c 50, as bench/tavmem_compare.sh's durable part runs it), two runs on a fresh server each:
#  - untraced: the rate; the bytes the server itself sent to storage (/proc/PID/io write_bytes)
#    per request over TRACE_SECS (default 4); and the device's own counts from /proc/diskstats
#    (other users of the device included): bytes and flush requests per second and per request,
#    and the share of the time a request was in flight on the device;
#  - traced: `strace -f -T -tt -y` of every thread's writes, flushes, truncations, renames and
#    unlinks for TRACE_SECS. Per file and thread, fdatasync count and duration (mean, p50, p90,
#    p99); bytes written per file; and, for the store's flushes of the log, the duration split by
#    what overlapped them: a flush of another file (the record file's sync pass, the log's
#    zeroed space ahead), zeros written ahead of the records, a rotation or truncation of the log.
#    (Tracing slows the server: compare the shares and the durations, not the rate.)
# SERVER: the binary (default build/rel/tavri-server); SERVER_CPUS / CLIENT_CPUS pin the server and
# the generator (defaults 0,1 and 2-5); DEV: the block device under the data directory (default:
# the one /tmp is on).
#   bench/tavmem_wal_trace.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SERVER:-$here/build/rel/tavri-server}
ARGS=${ARGS:--P 16 -r 100000}
TRACE_SECS=${TRACE_SECS:-4}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER" >&2; exit 2; }
source "$here/bench/common.sh"
need_tools strace redis-benchmark redis-cli
work=$(mktemp -d /tmp/tavmem_wal_trace_XXXXXX)
DEV=${DEV:-$(basename "$(df --output=source /tmp | tail -1)")}
pid=""
cleanup() {
    stop_durable_tavmem
    rm -rf "$work"
}
trap cleanup EXIT

start() { start_durable_tavmem "$SERVER" "$work" "$SERVER_CPUS" || exit 1; }
load() {
    # shellcheck disable=SC2086
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 $ARGS -n "$1" -q -t mset \
        2>/dev/null | benchmark_rates >"$work/bench.txt" &
    bench_pid=$!
}
rate() { awk -F: '{split($2, a, " "); print a[1]}' "$work/bench.txt"; }
# diskstats fields after the name: 5 writes completed... 7 sectors written, 10 ms doing I/O, 15 flushes.
disk() { awk -v d="$DEV" '$3 == d {print $10, $13, $15 + 0, ($20 == "" ? 0 : $20)}' /proc/diskstats; }
n=400000
[[ "$ARGS" == *"-P "* ]] || n=250000

echo "durable TavMem, redis-benchmark -t mset $ARGS; device $DEV; load average $(cut -d' ' -f1-3 /proc/loadavg)"
start
c0=$(redis-cli -p "$port" info stats 2>/dev/null | awk -F: '/total_commands_processed/ {print $2 + 0}')
load "$n"
sleep 2
d0=$(disk)
w0=$(awk '/^write_bytes/ {print $2}' /proc/$pid/io)
q0=$(redis-cli -p "$port" info stats 2>/dev/null | awk -F: '/total_commands_processed/ {print $2 + 0}')
t0=$(date +%s.%N)
sleep "$TRACE_SECS"
d1=$(disk)
w1=$(awk '/^write_bytes/ {print $2}' /proc/$pid/io)
q1=$(redis-cli -p "$port" info stats 2>/dev/null | awk -F: '/total_commands_processed/ {print $2 + 0}')
t1=$(date +%s.%N)
wait "$bench_pid"
stop_durable_tavmem
echo "  untraced: $(rate) requests per second"
python3 - "$d0" "$d1" "$t0" "$t1" "${q0:-0}" "${q1:-0}" "$(rate)" "$w0" "$w1" <<'PY'
import sys
d0 = [float(x) for x in sys.argv[1].split()]
d1 = [float(x) for x in sys.argv[2].split()]
secs = float(sys.argv[4]) - float(sys.argv[3])
reqs = float(sys.argv[6]) - float(sys.argv[5])
if reqs <= 0:
    reqs = float(sys.argv[7] or 0) * secs
sect, busy, flushes = d1[0] - d0[0], d1[1] - d0[1], d1[3] - d0[3]
own = float(sys.argv[9]) - float(sys.argv[8])
print(f"  the server's own writes to storage over {secs:.1f} s: {own / secs / 1e6:.1f} MB/s, {own / max(reqs, 1):.0f} bytes per request")
print(f"  device over {secs:.1f} s: {sect * 512 / secs / 1e6:.1f} MB/s written, {flushes / secs:.0f} flushes/s, "
      f"busy {busy / 1000 / secs:.2f} of the time; per request {sect * 512 / max(reqs, 1):.0f} bytes, "
      f"{flushes / max(reqs, 1) * 1000:.2f} flushes per 1000 (the whole device, other users included)")
PY

start
load "$n"
sleep 2
timeout -s INT "$TRACE_SECS" strace -f -T -tt -y -qq -p "$pid" -o "$work/trace.txt" \
    -e trace=write,pwrite64,pwritev,pwritev2,writev,fdatasync,fsync,sync_file_range,ftruncate,fallocate,rename,renameat,renameat2,unlink,unlinkat,openat \
    >/dev/null 2>&1 || true
wait "$bench_pid"
stop_durable_tavmem
for t in "$work"/trace.txt*; do :; done
python3 - "$work/trace.txt" "$pid" <<'PY'
import re, sys, collections
path = sys.argv[1]
line_re = re.compile(r'^(\d+)\s+(\d+):(\d+):(\d+\.\d+) (\w+)\((.*)\)\s+= (-?\d+|\?)(.*?)<(\d+\.\d+)>$')
fd_re = re.compile(r'^(\d+)<([^>]*)>')
names = {}
import os, glob
calls = []
# A call that another thread's call interrupted in the trace is split in two lines: its start
# ("<unfinished ...>") and its end ("<... name resumed>"); they are joined here.
unfinished = {}
unf_re = re.compile(r'^(\d+)\s+(\d+:\d+:\d+\.\d+) (\w+)\((.*) <unfinished \.\.\.>$')
res_re = re.compile(r'^(\d+)\s+\d+:\d+:\d+\.\d+ <\.\.\. (\w+) resumed>(.*)$')
for line in open(path, errors="replace"):
    line = line.strip()
    u = unf_re.match(line)
    if u:
        unfinished[u.group(1)] = (u.group(2), u.group(3), u.group(4))
        continue
    r = res_re.match(line)
    if r and r.group(1) in unfinished:
        t, name, args = unfinished.pop(r.group(1))
        line = f"{r.group(1)} {t} {name}({args}{r.group(3)}"
    m = line_re.match(line)
    if not m:
        continue
    tid, h, mi, s, name, args, ret, _, dur = m.groups()
    start = int(h) * 3600 + int(mi) * 60 + float(s)
    dur = float(dur)
    f = fd_re.match(args)
    fname = os.path.basename(f.group(2)) if f else ""
    nbytes = int(ret) if ret not in ("?",) and name.startswith(("write", "pwrite")) and int(ret) > 0 else 0
    calls.append((start, start + dur, int(tid), name, fname, nbytes, args))
if not calls:
    print("  no trace"); sys.exit(0)
t_first = min(c[0] for c in calls); t_last = max(c[1] for c in calls)
span = t_last - t_first
def pct(v, p):
    v = sorted(v); return v[min(len(v) - 1, int(len(v) * p))] if v else 0
def kind(f):
    if f.endswith(".wal") or ".wal." in f: return "log"
    if f.endswith(".bdat"): return "record file"
    return f or "?"
# Threads: the store's flushes are the log fdatasyncs of the thread that also writes the log's entries.
by_tid = collections.defaultdict(lambda: collections.Counter())
for c in calls:
    if c[3] in ("fdatasync", "fsync"):
        by_tid[(c[2], kind(c[4]))]["flush"] += 1
print(f"  traced {span:.1f} s")
print("  flushes per thread and file: count/s, mean, p50, p90, p99 (us)")
groups = collections.defaultdict(list)
for c in calls:
    if c[3] in ("fdatasync", "fsync"):
        groups[(c[2], c[4], c[3])].append((c[1] - c[0]) * 1e6)
for (tid, f, n), v in sorted(groups.items(), key=lambda kv: -len(kv[1])):
    print(f"    tid {tid:<7} {n:<9} {f:<24} {len(v) / span:7.1f}/s mean {sum(v) / len(v):7.0f} p50 {pct(v, .5):7.0f} "
          f"p90 {pct(v, .9):7.0f} p99 {pct(v, .99):7.0f}")
print("  bytes written per file and thread (MB/s), writes/s")
wb = collections.defaultdict(lambda: [0, 0])
for c in calls:
    if c[5]:
        wb[(c[2], c[4])][0] += c[5]; wb[(c[2], c[4])][1] += 1
for (tid, f), (b, k) in sorted(wb.items(), key=lambda kv: -kv[1][0]):
    print(f"    tid {tid:<7} {f:<24} {b / span / 1e6:7.2f} MB/s {k / span:8.0f}/s")
other = [c for c in calls if c[3] in ("ftruncate", "fallocate", "rename", "renameat", "renameat2", "unlink", "unlinkat")]
cnt = collections.Counter((c[3], kind(c[4]) if c[4] else c[6].split(",")[0][:40]) for c in other)
if cnt:
    print("  other calls: " + ", ".join(f"{n} {k} x{v}" for (n, k), v in cnt.most_common(8)))
# The store's log flushes: the thread with the most log fdatasyncs.
log_flush = collections.Counter(c[2] for c in calls if c[3] == "fdatasync" and kind(c[4]) == "log")
if not log_flush:
    sys.exit(0)
store = log_flush.most_common(1)[0][0]
mine = [c for c in calls if c[2] == store and c[3] == "fdatasync" and kind(c[4]) == "log"]
others = [c for c in calls if c[2] != store or kind(c[4]) != "log"]
cats = collections.defaultdict(list)
for s, e, tid, n, f, b, a in mine:
    tags = set()
    for o in others:
        if o[1] < s - 0.002 or o[0] > e:
            continue  # overlaps, or ended at most 2 ms before the flush started
        if o[3] in ("fdatasync", "fsync"):
            tags.add("flush of " + kind(o[4]) + (" (other thread)" if o[2] != store else ""))
        elif o[3] in ("ftruncate", "rename", "renameat", "renameat2", "unlink", "unlinkat") :
            tags.add("truncate/rename/unlink")
        elif o[5] and kind(o[4]) == "log" and o[2] != store:
            tags.add("zeros ahead")
    cats[" + ".join(sorted(tags)) or "alone"].append((e - s) * 1e6)
total = sum(sum(v) for v in cats.values())
print(f"  the store's log flushes (tid {store}, {len(mine) / span:.0f}/s, asleep {total / 1e6 / span:.2f} of the time), "
      "by what overlapped them or ended within 2 ms before: count, share of the time in them, mean, p50, p90")
for k, v in sorted(cats.items(), key=lambda kv: -sum(kv[1])):
    print(f"    {k:<58} {len(v):6d} {sum(v) / total:5.2f} mean {sum(v) / len(v):7.0f} p50 {pct(v, .5):7.0f} p90 {pct(v, .9):7.0f}")
PY
