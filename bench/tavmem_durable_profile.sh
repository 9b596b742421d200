#!/usr/bin/env bash
# Where a durable TavMem write's time goes: tavri-server with TAVRI_TAVMEM_SQL=1 (every write
# answered once it is on the device) under one redis-benchmark test (TEST, default mset; ARGS,
# default "-P 16 -r 100000"; --threads 8 -c 50 as bench/tavmem_compare.sh's durable part runs it),
# in four runs on a fresh server each:
#  - the rate and the server's CPU time per request, and, from /proc, the share of the run each
#    busy thread spent running and waiting for a core (a shared machine shows here);
#  - `perf record --call-graph dwarf` for PERF_SECS (default 6): the share of all samples under
#    the mirror's build of a key's documents (and, within it, their encoding), the store's apply
#    (split into the engine's insert and delete and the store's own key map) and the record
#    file's sync pass (a flush waits off the cores: strace counts those);
#  - `strace -c -f` over a run of a quarter as many requests: device flushes (fdatasync, fsync)
#    and other system calls per request (tracing slows the server: compare counts, not times);
#  - heap allocations per request (uprobes on the allocator's operator new and malloc) over a
#    run of as many;
#  - off the cores, for OFFCPU_SECS (default 4): `perf record` of sched_switch and sched_waking
#    (the waker's own stack) for the loop, store, sync and WAL threads, with DWARF stacks. Per thread, the
#    share of the time it ran, waited for a core (preempted, or woken and not yet running), and
#    slept, by where it slept (the request wait in epoll, the device flush, the WAL flush of
#    another thread, the store's ordered apply of another thread, a key lock...), with the sleeps
#    a second, their median and p90, and which thread woke them from where.
# SERVER: the binary (default build/release/tavri-server); SERVER_CPUS / CLIENT_CPUS pin the
# server and the generator (defaults 0,1 and 2-5).
#   make build-release && bench/tavmem_durable_profile.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SERVER:-$here/build/release/tavri-server}
TEST=${TEST:-mset}
ARGS=${ARGS:--P 16 -r 100000}
PERF_SECS=${PERF_SECS:-6}
OFFCPU_SECS=${OFFCPU_SECS:-4}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
[[ -x "$SERVER" ]] || { echo "no tavri-server at $SERVER" >&2; exit 2; }
source "$here/bench/common.sh"
need_tools perf strace redis-benchmark redis-cli
work=$(mktemp -d /tmp/tavmem_durable_profile_XXXXXX)
pid=""
cleanup() {
    stop_durable_tavmem
    [[ -z "${alloc_events:-}" ]] || perf probe -q -d "$probe_group:*" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

start() { start_durable_tavmem "$SERVER" "$work" "$SERVER_CPUS" || exit 1; }
# Runs the test in the background with n requests, its output to $work/bench.txt.
load() {
    # shellcheck disable=SC2086
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 $ARGS -n "$1" -q -t "$TEST" \
        2>/dev/null | benchmark_rates >"$work/bench.txt" &
    bench_pid=$!
}
rate() { awk -F: '{split($2, a, " "); print a[1]}' "$work/bench.txt"; }
threads() {  # -> "name run_ns wait_ns" per thread
    for t in /proc/"$pid"/task/*; do
        echo "$(tr ' ' '_' <"$t/comm") $(awk '{print $1, $2}' "$t/schedstat")"
    done 2>/dev/null
}
# Requests for a run that outlasts the 2 s warm-up and the traced seconds after it (without a
# pipeline a durable write takes a round trip: tens of thousands a second).
n=400000
[[ "$ARGS" == *"-P "* ]] || n=250000

echo "durable TavMem, redis-benchmark -t $TEST $ARGS"
start
clk=$(getconf CLK_TCK)
c0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
load "$n"
sleep 2
threads >"$work/t0.txt"
t0=$(date +%s.%N)
sleep 4
threads >"$work/t1.txt"
t1=$(date +%s.%N)
wait "$bench_pid"
c1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
echo "  $(rate) requests per second, server CPU $(awk -v d=$((c1 - c0)) -v hz="$clk" -v n="$n" \
    'BEGIN {printf "%.1f", d * 1e6 / hz / n}') microseconds per request"
echo "  per thread over 4 s of the run: share running, share waiting for a core"
join <(awk '{print $1 "#" NR, $2, $3}' "$work/t0.txt" | sort) <(awk '{print $1 "#" NR, $2, $3}' "$work/t1.txt" | sort) |
    awk -v s="$(echo "$t1 - $t0" | bc)" '{r = ($4 - $2) / s / 1e9; w = ($5 - $3) / s / 1e9;
        split($1, a, "#"); if (r > 0.02) printf "    %-18s %5.2f %5.2f\n", a[1], r, w}'
stop_durable_tavmem

start
load "$n"
sleep 2
perf record -N -q -F 499 --call-graph dwarf,16384 -p "$pid" -o "$work/perf.data" -- sleep "$PERF_SECS" >/dev/null 2>&1
wait "$bench_pid"
stop_durable_tavmem
perf script -i "$work/perf.data" -F comm,ip,sym 2>/dev/null >"$work/stacks.txt"
echo "  perf, share of all samples (a frame counted once per sample):"
python3 - "$work/stacks.txt" "$here/bench" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from perf_stacks import print_shares, read_stacks
stacks = read_stacks(sys.argv[1])
total = len(stacks) or 1
rows = [
    ("mirror: a key's documents built", ["mirror_values"]),
    ("  their stored form, made there", ["mirror_values", "doc_codec::encode"]),
    ("store: apply (serial, one thread at a time)", ["TavMemStore::apply(|TavMemStore::apply[|TavMemStore::apply_group"]),
    ("  engine write of the new documents (insert, or replacement in place)", ["Engine::insert_many|Engine::replace_many|Engine::store_many"]),
    ("    stored form (the id and version put in)", ["Engine::insert_many|Engine::replace_many|Engine::store_many", "doc_codec::encode|doc_codec::number"]),
    ("    the log append", ["Engine::insert_many|Engine::replace_many|Engine::store_many", "append_deferred"]),
    ("    the records", ["Engine::insert_many|Engine::replace_many|Engine::store_many", "BtreeStorage::append_document"]),
    ("  engine delete of the replaced ones", ["Engine::delete_ids"]),
    ("  the store's key-to-id map", ["TavMemStore::apply_run", "TavMemKeyIds|access::DocIds"]),
    ("store: documents encoded by the writer", ["TavMemStore::prepare|TavMemStore::submit", "doc_codec::encode"]),
    ("command execution (outside the mirror)", ["execute_command|execute_found", "!mirror_values"]),
    ("  the command itself", ["execute_command|execute_found", "dispatch_named", "!mirror_values"]),
    ("  the size check before it", ["refuse_unstorable"]),
    ("  the mirror key locks", ["execute_command|execute_found", "lock_set|unlock_set|lock_bits|unlock_bits"]),
    ("record file sync pass", ["RecordFile::sync"]),
    ("  its dead marks", ["write_dead_marks_locked|RecordFile::write_marks"]),
    ("compaction", ["BtreeStorage::compact"]),
    ("socket reads and writes", ["__x64_sys_sendto|__x64_sys_recvfrom"]),
]
print_shares(stacks, rows)
threads = {}
for s in stacks:
    threads[s[0]] = threads.get(s[0], 0) + 1
print("    by thread: " + ", ".join("%s %.0f%%" % (k, 100.0 * v / total)
                                   for k, v in sorted(threads.items(), key=lambda kv: -kv[1])[:5]))
PY

start
strace -c -f -p "$pid" -o "$work/strace.txt" >/dev/null 2>&1 &
strace_pid=$!
sleep 1
reqs=$((n / 4))
load "$reqs"
wait "$bench_pid"
kill -INT "$strace_pid" 2>/dev/null || true
wait "$strace_pid" 2>/dev/null || true
stop_durable_tavmem
echo "  strace -c -f over a run of $reqs requests ($(rate) per second traced); system calls per request"
awk -v n="$reqs" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ {
        printf "    %-16s %9d %9.4f\n", $NF, $4, $4 / n }' "$work/strace.txt" | sort -k2 -n -r | head -12

# Heap allocations per request: uprobes on the allocator's operator new and malloc (a probe's
# trap slows the server: count, do not time), over a run of a quarter as many requests.
probe_group=tavri_tmprofile_$$
alloc_events=""
alloc_lib=$(ldd "$SERVER" | awk '/libjemalloc|libtcmalloc|libmimalloc/ {print $3; exit}')
[[ -n $alloc_lib ]] || alloc_lib=$(ldd "$SERVER" | awk '/libc\.so/ {print $3; exit}')
for sym in _Znwm malloc; do
    addr=$(nm -D --defined-only "$alloc_lib" 2>/dev/null | awk -v s="$sym" '$3 == s {print $1; exit}')
    [[ -n $addr ]] || continue
    perf probe -q -x "$alloc_lib" -a "$probe_group:$sym=0x$addr" >/dev/null 2>&1 &&
        alloc_events+="${alloc_events:+,}$probe_group:$sym"
done
if [[ -n $alloc_events ]]; then
    start
    perf stat -x, -o "$work/allocs.txt" -p "$pid" -e "$alloc_events" >/dev/null 2>&1 &
    stat_pid=$!
    sleep 1
    load "$reqs"
    wait "$bench_pid"
    kill -INT "$stat_pid" 2>/dev/null || true
    wait "$stat_pid" 2>/dev/null || true
    stop_durable_tavmem
    awk -F, -v n="$reqs" '$3 ~ /:/ {split($3, e, ":"); c[e[2]] = $1; t += $1}
        END {printf "  heap allocations per request (uprobes, %d requests): %.1f (operator new %.1f, malloc %.1f)\n",
             n, t / n, c["_Znwm"] / n, c["malloc"] / n}' "$work/allocs.txt"
    perf probe -q -d "$probe_group:*" >/dev/null 2>&1 || true
else
    echo "  no allocation counts: perf probe could not place uprobes on $alloc_lib"
fi

start
load "$n"
sleep 2
ids=$(for t in /proc/"$pid"/task/*; do
    [[ "$(cat "$t/comm")" =~ tavmem-loop|tavmem-store|wal-ahead|tavri-sync ]] && echo "$(basename "$t") $(cat "$t/comm")"
done 2>/dev/null)
echo "$ids" >"$work/ids.txt"
fs="" fw=""
for i in $(awk '{print $1}' "$work/ids.txt"); do
    fs="$fs${fs:+ || }prev_pid == $i || next_pid == $i"
    fw="$fw${fw:+ || }pid == $i"
done
perf record -N -q -a -e sched:sched_switch --filter "$fs" -e sched:sched_waking --filter "$fw" \
    --call-graph dwarf,8192 -o "$work/sched.data" -- sleep "$OFFCPU_SECS" >/dev/null 2>&1
wait "$bench_pid"
stop_durable_tavmem
perf script -i "$work/sched.data" -F comm,tid,time,event,trace,ip,sym,dso 2>/dev/null >"$work/sched.txt"
rm -f "$work/sched.data"
echo "  off the cores over ${OFFCPU_SECS} s ($(rate) per second): share of the time, per thread"
python3 - "$work/sched.txt" "$work/ids.txt" <<'PY'
import collections, re, sys
names = {int(l.split()[0]): l.split()[1] for l in open(sys.argv[2]) if l.strip()}
head = re.compile(r"^\s*(.+?)\s+(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
events, cur = [], None
for line in open(sys.argv[1], errors="replace"):
    if not line.strip():
        if cur:
            events.append(cur)
        cur = None
    elif not line[0].isspace():
        m = head.match(line)
        cur = m and dict(tid=int(m.group(2)), t=float(m.group(3)), ev=m.group(4), args=m.group(5), stack=[])
    elif cur is not None:
        parts = line.strip().split(None, 1)
        if len(parts) > 1:
            sym, _, dso = parts[1].rpartition(" (")
            cur["stack"].append((sym, dso))
if cur:
    events.append(cur)
if not events:
    sys.exit("    no scheduler events recorded")
def where(stack):
    frames = " | ".join(s for s, _ in stack)
    for pat, name in [("epoll_wait", "epoll: no request ready (or every one waits for a flush)"),
                      ("fdatasync|do_fsync", "the device flush (fdatasync)"),
                      ("TavMemStore::apply", "a WAL or engine lock in the store's apply"),
                      ("DocWal::sync_to", "the WAL flush of another thread, or its lock"),
                      ("TavMemStore::lead", "the flush of the group before (groups end in order)"),
                      ("TavMemStore::make_durable", "the store's apply and flush of another thread"),
                      ("TavMemStore::work", "idle (store thread: no group wanted)"),
                      ("MirrorWriteHold|lock_bits", "a mirror key lock"),
                      ("WalAhead::run", "idle (WAL segment preparer)"),
                      ("run_sync_thread", "idle (sync pass)")]:
        if re.search(pat, frames):
            return name
    own = [s for s, d in stack if "tavri" in d]
    return "other: " + (own[0] if own else stack[0][0] if stack else "?")
span = events[-1]["t"] - events[0]["t"]
state, acc = {}, collections.defaultdict(collections.Counter)
sleeps = collections.defaultdict(list)
wakers = collections.defaultdict(collections.Counter)
for e in events:
    a = dict(re.findall(r"(\w+)=(\S+)", e["args"]))
    if e["ev"] == "sched:sched_switch":
        prev, nxt = int(a["prev_pid"]), int(a["next_pid"])
        if prev in names:
            s = state.setdefault(prev, {})
            if "on" in s:
                acc[prev]["running"] += e["t"] - s.pop("on")
            preempted = a["prev_state"].startswith("R")
            s.update(off=e["t"], why=None if preempted else where(e["stack"]), woke=None)
        if nxt in names:
            s = state.setdefault(nxt, {})
            if "off" in s:
                off = s.pop("off")
                if s["why"] is None:
                    acc[nxt]["waiting for a core (preempted)"] += e["t"] - off
                else:
                    woke = s["woke"] or e["t"]
                    acc[nxt]["asleep: " + s["why"]] += woke - off
                    acc[nxt]["waiting for a core (woken)"] += e["t"] - woke
                    sleeps[(nxt, s["why"])].append(woke - off)
            s["on"] = e["t"]
    elif e["ev"] == "sched:sched_waking":
        s = state.get(int(a["pid"]))
        if s and "off" in s and s["why"] and s["woke"] is None:
            s["woke"] = e["t"]
            own = [x for x, d in e["stack"] if "tavri" in d]
            wakers[(int(a["pid"]), s["why"])][names.get(e["tid"], "kernel") + (" in " + own[0] if own else "")] += 1
for tid in sorted(acc, key=lambda t: names[t]):
    print("    %s" % names[tid])
    for what, v in sorted(acc[tid].items(), key=lambda kv: -kv[1]):
        if v / span < 0.005:
            continue
        line = "      %5.3f  %s" % (v / span, what)
        if what.startswith("asleep: "):
            d = sorted(sleeps[(tid, what[8:])])
            line += "  (%.0f/s, median %.0f us, p90 %.0f us)" % (len(d) / span, 1e6 * d[len(d) // 2], 1e6 * d[int(len(d) * 0.9)])
            top = wakers[(tid, what[8:])].most_common(2)
            if top:
                line += "\n               woken by " + "; ".join("%s x%d" % kv for kv in top)
        print(line)
PY
