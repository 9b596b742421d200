#!/usr/bin/env bash
# Where a replicated write's time goes on the leader of a 3-node Tavri cluster on loopback, under
# one client of the put loader (bench/cluster_put_loader.go, 256-byte values):
#   MODE=strace (default): `strace -c -f` on the leader for SECS seconds; prints the loader's line
#     and, per acknowledged write, the calls of fsync, fdatasync, write, writev, sendmsg, sendto,
#     recvfrom, epoll_wait and futex, with the leader's total system-call time;
#   MODE=callgrind: the leader runs under valgrind --tool=callgrind (its own cluster: callgrind
#     slows it far below the other nodes) and the loader writes for SECS seconds; prints the
#     loader's line and the functions with the most inclusive cost (callgrind_annotate).
#   MODE=followers: the same strace counts on one follower;
#   MODE=switches: the context switches of the leader's threads per write, with no tracer;
#   MODE=tail: no tracer; the slowest 1% of the writes, when they came (per second of the run)
#     and the slowest twenty with their times, to tell stalls that hit many writes at once from
#     delays spread over the run;
#   MODE=flushes: the tail mode's run with the flushes, renames and cuts of all three nodes traced
#     (strace --seccomp-bpf -T: only those calls stop a thread), then per node and thread the
#     count, total and longest of each call, and for the slowest twenty writes the calls that
#     overlapped them taking 2 ms or more, to tell a slow device from a thread that held a write up;
#   MODE=threads: `strace -f` on the leader, each thread's calls per write by thread name (which
#     thread waits in futex or epoll_wait, and how often, per write).
# BUILD: a Release tree holding tavri-server (default build/release). SECS: seconds of load (10).
# CLIENTS: the clients of the tail and flushes modes (1). PREFILL: seconds of 64 clients' writes
# before the measured run, unmeasured (0), so that it meets the state a long comparison builds up.
# CALLGRIND_KEEP: a path the callgrind profile is copied to, for callgrind_annotate.
# Needs strace, valgrind and the packages of scripts/install-bench-deps.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-10}
VALUE=${VALUE:-256}
MODE=${MODE:-strace}
CLIENTS=${CLIENTS:-1}
PREFILL=${PREFILL:-0}
work=$(mktemp -d /tmp/tavri_cluster_profile_XXXXXX)
pids=()

cleanup() {
    for p in "${pids[@]}"; do stop_pid "$p"; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

source "$here/bench/common.sh"
export E2E_DIR="$here/tests/e2e"


GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/gocache" \
    go build -o "$work/put_loader" "$here/bench/cluster_put_loader.go"

declare -a tports traft
for i in 1 2 3; do
    tports[$i]=$(free_port)
    traft[$i]=127.0.0.1:$(free_port)
    wrap=()
    if [[ $MODE == callgrind && $i == 1 ]]; then
        wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --instr-atstart=no)
    fi
    env -i PATH="$PATH" TAVRI_NODE_ID=$i TAVRI_RAFT_ADDR="${traft[$i]}" TAVRI_ADDR="127.0.0.1:${tports[$i]}" \
        TAVRI_DATA="$work/tavri$i" "${wrap[@]}" "$BUILD/tavri-server" >/dev/null 2>"$work/tavri$i.log" &
    pids+=($!)
done
for i in 1 2 3; do
    await "tavri node $i" grep -q "tavri-server (cluster) listening" "$work/tavri$i.log"
done
tavri_call "${tports[1]}" "{\"cmd\":\"raft_init\",\"addr\":\"${traft[1]}\"}" >/dev/null
await "node 1 to lead" bash -c "$(declare -f tavri_call); tavri_call ${tports[1]} '{\"cmd\":\"raft_metrics\"}' | grep -q '\"Leader\"'"
for i in 2 3; do
    tavri_call "${tports[1]}" "{\"cmd\":\"raft_add_learner\",\"node_id\":$i,\"addr\":\"${traft[$i]}\"}" >/dev/null
done
tavri_call "${tports[1]}" '{"cmd":"raft_change_membership","members":[1,2,3]}' >/dev/null
# A short warm-up, so that the profile sees the steady state.
"$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients 1 -seconds 2 -value "$VALUE" >/dev/null
if [[ $PREFILL != 0 ]]; then
    "$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients 64 -seconds "$PREFILL" \
        -value "$VALUE" >/dev/null
fi

server_pid() {  # node -> the tavri-server process of that node
    pgrep -f -n "tavri-server" -P "${pids[$(($1 - 1))]}" 2>/dev/null || echo "${pids[$(($1 - 1))]}"
}

case $MODE in
strace | followers)
    node=1
    [[ $MODE == followers ]] && node=2
    target=${pids[$((node - 1))]}
    strace -c -f -o "$work/strace.txt" -p "$target" &
    tracer=$!
    sleep 1
    line=$("$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients 1 -seconds "$SECS" \
        -value "$VALUE")
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    echo "$line"
    writes=$(awk -v s="$SECS" '{printf "%d", $4 * s}' <<<"$line")
    echo "node $node, system calls per acknowledged write ($writes writes in $SECS s; the tracer slows the node):"
    awk -v n="$writes" '
        $NF ~ /^(fsync|fdatasync|write|writev|sendmsg|sendto|recvfrom|epoll_wait|futex|pwrite64|io_uring_enter)$/ {
            printf "  %-12s %8.2f per write\n", $NF, $4 / n
        }
        $NF == "total" { printf "  %-12s %8.3f s of system time in all\n", "total", $2 }' "$work/strace.txt"
    echo "the whole table:"
    head -25 "$work/strace.txt"
    ;;
tail)
    line=$("$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients "$CLIENTS" -seconds "$SECS" \
        -value "$VALUE" -trace "$work/trace.txt")
    echo "$line"
    /usr/bin/python3 - "$work/trace.txt" <<'EOF'
import sys
rows = sorted(tuple(map(float, l.split())) for l in open(sys.argv[1]) if not l.startswith("#"))
lat = sorted(r[1] for r in rows)
q = lambda p: lat[int(p * (len(lat) - 1))] / 1000
print("writes %d: p50 %.2f ms, p90 %.2f, p99 %.2f, p99.9 %.2f, max %.2f" % (
    len(lat), q(0.5), q(0.9), q(0.99), q(0.999), lat[-1] / 1000))
cut = lat[int(0.99 * (len(lat) - 1))]
per_s = {}
for t, l in rows:
    if l >= cut:
        per_s[int(t // 1000)] = per_s.get(int(t // 1000), 0) + 1
print("the slowest 1%% (>= %.2f ms) per second of the run:" % (cut / 1000),
      " ".join("%d:%d" % (k, per_s.get(k, 0)) for k in range(int(rows[-1][0] // 1000) + 1)))
print("the slowest twenty (at ms: latency ms):",
      ", ".join("%.0f: %.1f" % (t, l / 1000) for t, l in sorted(sorted(rows, key=lambda r: -r[1])[:20])))
EOF
    ;;
flushes)
    calls=fsync,fdatasync,rename,renameat,renameat2,ftruncate,sync_file_range
    tracers=()
    for i in 1 2 3; do
        for t in /proc/"${pids[$((i - 1))]}"/task/*; do echo "$i ${t##*/} $(tr ' ' '_' <"$t/comm")"; done
        strace -f --seccomp-bpf -tt -T -e trace="$calls" -o "$work/flush$i.txt" -p "${pids[$((i - 1))]}" 2>/dev/null &
        tracers+=($!)
    done >"$work/names"
    sleep 1
    line=$("$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients "$CLIENTS" -seconds "$SECS" \
        -value "$VALUE" -trace "$work/trace.txt")
    for t in "${tracers[@]}"; do kill -INT "$t"; done
    for t in "${tracers[@]}"; do wait "$t" 2>/dev/null || true; done
    echo "$line"
    /usr/bin/python3 - "$work" <<'EOF'
import datetime, os, re, sys
work = sys.argv[1]
names = {}
for l in open(os.path.join(work, "names")):
    node, tid, name = l.split()
    names[(int(node), int(tid))] = name
lines = open(os.path.join(work, "trace.txt")).read().splitlines()
begin = float(lines[0].split()[2])
writes = sorted(tuple(map(float, l.split())) for l in lines[1:])
if not writes:
    sys.exit("no writes")
day = datetime.datetime.fromtimestamp(begin / 1000).replace(hour=0, minute=0, second=0, microsecond=0)
day_ms = day.timestamp() * 1000
call_re = re.compile(r"^(\d+)\s+(\d+):(\d+):([\d.]+) (\w+)\(.*<([\d.]+)>$")
calls = []  # (start in ms since the loader's start, duration ms, node, thread, call)
for node in (1, 2, 3):
    for l in open(os.path.join(work, "flush%d.txt" % node)):
        m = call_re.match(l.strip())
        if not m:
            continue
        tid, h, mi, sec, name, dur = m.groups()
        at = day_ms + (int(h) * 3600 + int(mi) * 60 + float(sec)) * 1000 - begin
        calls.append((at, float(dur) * 1000, node, names.get((node, int(tid)), tid), name))
print("calls per node and thread: count, per write, total ms, longest ms")
agg = {}
for at, d, node, who, name in calls:
    if 0 <= at <= writes[-1][0]:
        a = agg.setdefault((node, who, name), [0, 0.0, 0.0])
        a[0] += 1
        a[1] += d
        a[2] = max(a[2], d)
for (node, who, name), (n, tot, mx) in sorted(agg.items()):
    print("  node %d %-16s %-10s %7d %6.3f %9.1f %7.1f" % (node, who, name, n, n / len(writes), tot, mx))
# Each write beside the log flushes of the leader and of the follower that flushed first within it:
# what is left of the write's time is the messages, the threads and the engines.
import bisect
loops = {n: sorted((c[0], c[1]) for c in calls if c[2] == n and c[3] == "raft-loop" and c[4] == "fdatasync")
         for n in (1, 2, 3)}
def flush_in(n, lo, hi):
    fl = loops[n]
    i = bisect.bisect_left(fl, (lo - 1000, 0))
    best = 0.0
    while i < len(fl) and fl[i][0] < hi:
        if fl[i][0] >= lo - 0.5 and fl[i][0] + fl[i][1] <= hi + 0.5:
            best = max(best, fl[i][1])
        i += 1
    return best
lead, foll, rest = [], [], []
for t, l in writes:
    hi = t + l / 1000
    a, b = flush_in(1, t, hi), min(x for x in (flush_in(2, t, hi), flush_in(3, t, hi)))
    lead.append(a)
    foll.append(b)
    rest.append(l / 1000 - max(a, b))
med = lambda v: sorted(v)[len(v) // 2]
mean = lambda v: sum(v) / len(v)
print("per write, median / mean ms: latency %.3f / %.3f, the leader's log flush %.3f / %.3f, "
      "the faster follower's %.3f / %.3f, the rest beside the longer of the two %.3f / %.3f" % (
          med([l / 1000 for _, l in writes]), mean([l / 1000 for _, l in writes]), med(lead), mean(lead),
          med(foll), mean(foll), med(rest), mean(rest)))
print("the slowest twenty, each with the calls of 2 ms or more that overlapped it (node thread call ms@start):")
for t, l in sorted(sorted(writes, key=lambda r: -r[1])[:20]):
    lo, hi = t, t + l / 1000
    over = [c for c in calls if c[1] >= 2 and c[0] < hi and c[0] + c[1] > lo]
    print("  at %.0f ms, %.1f ms: %s" % (t, l / 1000, "; ".join(
        "n%d %s %s %.1f@%+.0f" % (c[2], c[3], c[4], c[1], c[0] - t) for c in over) or "none"))
EOF
    ;;
threads)
    # One strace output per thread (strace -ff); the names are read while the threads live.
    strace -f -ff -o "$work/calls" -p "${pids[0]}" &
    tracer=$!
    sleep 1
    for t in /proc/"${pids[0]}"/task/*; do echo "${t##*/} $(tr ' ' '_' <"$t/comm")"; done >"$work/names"
    line=$("$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients 1 -seconds "$SECS" \
        -value "$VALUE")
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    echo "$line"
    writes=$(awk -v s="$SECS" '{printf "%d", $4 * s}' <<<"$line")
    echo "node 1, system calls per acknowledged write by thread ($writes writes in $SECS s):"
    for f in "$work"/calls.*; do
        tid=${f##*.}
        name=$(awk -v t="$tid" '$1 == t {print $2}' "$work/names")
        sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' "$f" | sort | uniq -c | awk -v n="$writes" -v who="${name:-?}" '
            { c[$2] = $1; all += $1 }
            END { if (all / n < 0.05) exit
                  line = sprintf("  %-16s %6.2f:", who, all / n)
                  for (k in c) if (c[k] / n >= 0.05) line = line sprintf(" %s %.2f", k, c[k] / n)
                  print line }'
    done | sort -k1,1
    ;;
switches)
    # Context switches of the leader's threads (by name) per acknowledged write, with no tracer:
    # each is a thread that went to sleep and had to be woken again.
    snap() {
        for t in /proc/"${pids[0]}"/task/*; do
            echo "$(tr ' ' '_' <"$t/comm") $(awk '/_ctxt_switches/ {n += $2} END {print n}' "$t/status")"
        done | awk '{s[$1] += $2} END {for (k in s) print k, s[k]}' | sort
    }
    snap >"$work/before"
    line=$("$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients 1 -seconds "$SECS" \
        -value "$VALUE")
    snap >"$work/after"
    echo "$line"
    writes=$(awk -v s="$SECS" '{printf "%d", $4 * s}' <<<"$line")
    echo "node 1, context switches per acknowledged write ($writes writes in $SECS s):"
    join "$work/before" "$work/after" | awk -v n="$writes" '
        { d = $3 - $2; if (d / n >= 0.05) printf "  %-16s %6.2f\n", $1, d / n; all += d }
        END { printf "  %-16s %6.2f\n", "all threads", all / n }'
    ;;
callgrind)
    tavri_call "${tports[1]}" '{"cmd":"ping"}' >/dev/null
    callgrind_control -i on "${pids[0]}" >/dev/null
    line=$("$work/put_loader" -target tavri -endpoints "127.0.0.1:${tports[1]}" -clients 1 -seconds "$SECS" \
        -value "$VALUE")
    callgrind_control -i off "${pids[0]}" >/dev/null
    callgrind_control -d "${pids[0]}" >/dev/null
    echo "$line"
    sleep 1
    out=$(ls "$work"/callgrind.out* | tail -1)
    if [[ -n ${CALLGRIND_KEEP:-} ]]; then cp "$out" "$CALLGRIND_KEEP"; fi
    echo "inclusive cost:"
    callgrind_annotate --inclusive=yes "$out" 2>/dev/null | sed -n '/file:function/,$p' | head -60 | cut -c1-200
    echo "self cost:"
    callgrind_annotate "$out" 2>/dev/null | sed -n '/file:function/,$p' | head -40 | cut -c1-200
    ;;
*)
    echo "unknown MODE $MODE" >&2
    exit 1
    ;;
esac
