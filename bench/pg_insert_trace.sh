#!/usr/bin/env bash
# Where a durable commit of pg_compare.sh's INSERT row (a 1 KB row, pgbench -M prepared, 16
# clients) waits: the server pinned to SERVER_CPUS as pg_compare.sh runs it (tavri-server in a
# session of its own, with the TAVRI_SQL_* settings of the environment), optionally HOG busy
# loops pinned to the same cores in a session of their own, and perf recording the scheduler's
# switches and wake-ups, the block layer's requests and the flush calls of the whole host for
# TRACE_SECS of a run, with the kernel stacks of each switch. Printed per side:
#   the rate, flushes per second and commits per flush;
#   how long one flush call (fsync or fdatasync) takes (mean and percentiles) and the block
#     requests issued while one runs (W data, WS synchronous data, WSM synchronous metadata, FF
#     cache flush, as the block layer names them);
#   each time the flushing thread slept inside the flush: what it waited for (named from its
#     kernel stack: the data's writeback, the file's metadata buffers such as an extent block,
#     the inode's block, the device cache flush), how long it slept, and how long it then waited,
#     woken, for a core; and who held the core it waited for.
# PEER=1 also starts PostgreSQL 15 (fsync and synchronous_commit on, every process of the cluster
# on SERVER_CPUS, its default wal_sync_method) and prints the same for its processes.
# BUILD: a Release tree holding tavri-server (default build/release). CLIENTS (default 16). SECS:
# seconds per run (default 8; the trace starts 2 s in). TRACE_SECS (default 3). HOG (default 0).
# Tracing costs the traced a little: compare settings with each other under it, and take rates
# from pg_compare.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
CLIENTS=${CLIENTS:-16}
SECS=${SECS:-8}
TRACE_SECS=${TRACE_SECS:-3}
HOG=${HOG:-0}
PEER=${PEER:-}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
SERVER_CPUS=${SERVER_CPUS:-0,1}
GEN_CPUS=${GEN_CPUS:-2-$(($(nproc) - 1))}
[[ $HOG =~ ^[0-9]+$ ]] || { echo "HOG is a count of busy loops, not '$HOG'" >&2; exit 1; }
[[ -z $PEER || $PEER == 1 ]] || { echo "PEER is 1 or unset, not '$PEER'" >&2; exit 1; }
((TRACE_SECS + 2 < SECS)) || { echo "SECS must exceed TRACE_SECS + 2" >&2; exit 1; }
PASS=bench-Secret1
work=$(mktemp -d /tmp/tavri_pginstrace_XXXXXX)
tavri_pid="" hog_pid=""
cleanup() {
    if [[ -n "$hog_pid" ]]; then kill -- -"$hog_pid" 2>/dev/null || true; fi
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    stop_postgres
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
for tool in pgbench psql perf taskset python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
chmod 755 "$work"
echo "CREATE TABLE ins1k (c INT, payload TEXT);" >"$work/load.sql"
printf '%s\n' '\set c random(1, 1000000000)' \
    "INSERT INTO ins1k VALUES (:c, '$(head -c 1024 /dev/zero | tr '\0' 'x')');" >"$work/insert1k.sql"
chmod 644 "$work"/*.sql

tport=$(free_port)
TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri" TAVRI_SQL=1 TAVRI_AUTH=1 TAVRI_PG_PORT=$tport \
    TAVRI_READY_FILE="$work/ready" setsid taskset -c "$SERVER_CPUS" "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
tavri_pid=$!
for _ in $(seq 600); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
[[ -f "$work/ready" ]] || { echo "tavri-server did not start:" >&2; cat "$work/tavri.log" >&2; exit 1; }
tavri_bench_account "$(sed -n 's/^addr=//p' "$work/ready")" "$(cat "$work/tavri/_auth/initial_admin_password")" "$PASS"
export PGPASSWORD=$PASS PGSSLMODE=disable
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tport" -U bench -d tavri -f "$work/load.sql" >/dev/null
sides=tavri
if [[ -n $PEER ]]; then
    pport=$(free_port)
    echo "$PASS" >"$work/pwfile"
    chmod 644 "$work/pwfile"
    start_postgres "$work/pg" "$pport" "$work/pwfile"
    for p in "$pg_pid" $(pgrep -P "$pg_pid"); do taskset -a -cp "$SERVER_CPUS" "$p" >/dev/null; done
    psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pport" -U bench -d postgres -f "$work/load.sql" >/dev/null
    sides="tavri postgres"
fi
if ((HOG > 0)); then
    start_busy_loops "$HOG" "$SERVER_CPUS"
    hog_pid=$busy_pid
fi
echo "tavri settings: $(env | grep '^TAVRI_SQL_' | sort | tr '\n' ' ' || true)(none: defaults); busy loops on" \
    "cores $SERVER_CPUS: $HOG; $CLIENTS clients; load average $(cut -d' ' -f1-3 /proc/loadavg)"

for side in $sides; do
    port=$tport db=tavri
    [[ $side == tavri ]] || port=$pport db=postgres
    taskset -c "$GEN_CPUS" pgbench -n -h 127.0.0.1 -p "$port" -U bench -c "$CLIENTS" -j 4 -T 2 -M prepared \
        -f "$work/insert1k.sql" "$db" >/dev/null 2>&1  # warm-up
    taskset -c "$GEN_CPUS" pgbench -n -h 127.0.0.1 -p "$port" -U bench -c "$CLIENTS" -j 4 -T "$SECS" -M prepared \
        -f "$work/insert1k.sql" "$db" >"$work/pgbench-$side.txt" 2>&1 &
    gen_pid=$!
    sleep 2
    # The server's threads or processes now (their connections are up).
    if [[ $side == tavri ]]; then
        ls "/proc/$tavri_pid/task" >"$work/tids-$side"
    else
        for p in "$pg_pid" $(pgrep -P "$pg_pid"); do ls "/proc/$p/task"; done >"$work/tids-$side"
    fi
    taskset -c "$GEN_CPUS" perf record -N -q -a -g -o "$work/perf-$side.data" \
        -e sched:sched_switch,sched:sched_wakeup,block:block_rq_issue \
        -e syscalls:sys_enter_fsync,syscalls:sys_exit_fsync,syscalls:sys_enter_fdatasync,syscalls:sys_exit_fdatasync \
        -- sleep "$TRACE_SECS" >/dev/null 2>&1 || true
    wait "$gen_pid" || true
    tps=$(awk '/^tps/ {printf "%.0f", $3; exit}' "$work/pgbench-$side.txt")
    echo "== $side: $tps tps (load average $(cut -d' ' -f1 /proc/loadavg))"
    perf script -i "$work/perf-$side.data" -F comm,tid,cpu,time,event,trace,ip,sym 2>/dev/null >"$work/script-$side.txt"
    rm -f "$work/perf-$side.data"
    /usr/bin/python3 - "$work/script-$side.txt" "$work/tids-$side" "${tps:-0}" <<'PY'
import collections, re, statistics, sys

events, tids, tps = sys.argv[1], set(int(x) for x in open(sys.argv[2]).read().split()), float(sys.argv[3])
head = re.compile(r'^\s*(.+?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$')
# What a sleep inside a flush waited for, from the first of these in its kernel stack.
stages = [("folio_wait_writeback", "data writeback"), ("mmb_sync", "metadata buffers"),
          ("sync_mapping_buffers", "metadata buffers"), ("__sync_dirty_buffer", "inode block"),
          ("blkdev_issue_flush", "cache flush"), ("jbd2", "journal commit"), ("rwsem_down", "inode lock")]

def stage_of(stack):
    for fn in stack:
        for key, name in stages:
            if key in fn:
                return name
    return "other: " + next((f for f in stack if not f.startswith(("__schedule", "schedule", "__traceiter", "io_schedule"))), "?")

def records():
    cur = None
    for line in open(events):
        m = head.match(line)
        if m:
            if cur:
                yield cur
            cur = [m.group(1), int(m.group(2)), float(m.group(4)), m.group(5), m.group(6), []]
        elif cur and line.strip():
            parts = line.split()
            if len(parts) >= 2:
                cur[5].append(parts[1].split("+")[0])
    if cur:
        yield cur

in_flush = {}  # tid -> flush record
flushes = []
asleep = {}    # tid -> (time, stage)
woken = {}     # tid -> (time, stage)
per_stage = collections.defaultdict(lambda: [0, 0.0, 0.0])
holder = collections.Counter()
holder_ms = collections.defaultdict(float)
for comm, tid, t, ev, tr, stack in records():
    if ev in ("syscalls:sys_enter_fsync", "syscalls:sys_enter_fdatasync") and tid in tids:
        in_flush[tid] = {"t0": t, "ios": collections.Counter()}
    elif ev in ("syscalls:sys_exit_fsync", "syscalls:sys_exit_fdatasync") and tid in in_flush:
        f = in_flush.pop(tid)
        f["t1"] = t
        flushes.append(f)
        asleep.pop(tid, None)
        woken.pop(tid, None)
    elif ev == "block:block_rq_issue":
        kind = tr.split()[1]
        # A request the flushing thread issued, or a kernel worker on its behalf.
        for ftid, f in in_flush.items():
            if tid == ftid or comm.startswith("kworker"):
                f["ios"][kind] += 1
    elif ev == "sched:sched_switch":
        m = re.search(r"prev_pid=(\d+) .*prev_state=(\S+) ==> next_comm=(.+?) next_pid=(\d+)", tr)
        prev, state, nxt = int(m.group(1)), m.group(2), int(m.group(4))
        if prev in in_flush and not state.startswith("R"):
            asleep[prev] = (t, stage_of(stack))
        if nxt in woken:
            t0, st = woken.pop(nxt)
            per_stage[st][2] += t - t0
            who = re.sub(r"[-/:]?\d+$", "", comm) if prev not in tids else "the server's own threads"
            holder[who] += 1
            holder_ms[who] += (t - t0) * 1e3
    elif ev == "sched:sched_wakeup":
        woke = int(re.search(r"pid=(\d+)", tr).group(1))
        if woke in asleep:
            t0, st = asleep.pop(woke)
            per_stage[st][0] += 1
            per_stage[st][1] += t - t0
            woken[woke] = (t, st)

n = len(flushes)
if n < 2:
    print("  no flushes traced")
    sys.exit(0)
span = flushes[-1]["t1"] - flushes[0]["t0"]
d = sorted((f["t1"] - f["t0"]) * 1e3 for f in flushes)
rate = n / span
print(f"  flushes: {rate:.0f}/s, {tps / rate:.1f} commits per flush; one takes {statistics.mean(d):.3f} ms on average"
      f" (p50 {d[n // 2]:.3f}, p90 {d[int(n * .9)]:.3f}, p99 {d[int(n * .99)]:.3f}), {sum(d) / 1e3 / span * 100:.0f}% of the time in one")
ios = collections.Counter()
for f in flushes:
    ios.update(f["ios"])
print("  block requests per flush: " + ", ".join(f"{k} {v / n:.2f}" for k, v in ios.most_common(6)))
print("  sleeps inside one flush:        per flush   asleep ms   then waiting for a core ms")
for st, (c, a, r) in sorted(per_stage.items(), key=lambda kv: -kv[1][0]):
    if c / n >= 0.01:
        print(f"    {st:28s} {c / n:9.2f} {a / c * 1e3:11.3f} {r / c * 1e3:12.3f}")
total = sum(holder.values())
if total:
    print("  the core it waited for was held by: " + ", ".join(
        f"{k} {holder[k] * 100 / total:.0f}% of the wake-ups ({holder_ms[k] / n:.3f} ms per flush)" for k, _ in holder.most_common(4)))
PY
done
