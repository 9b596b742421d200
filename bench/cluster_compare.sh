#!/usr/bin/env bash
# Replicated writes, all on loopback with temporary directories, under one Go put loader
# (bench/cluster_put_loader.go) at 1, 16 and 64 clients, 256-byte values (VALUE):
#   - a 3-member etcd 3.4 cluster (Debian's etcd-server, default fsync), clientv3 puts to the
#     leader only (asked of the members before every run),
#   - a 3-node Tavri cluster, native inserts to the leader only (asked of node 1 before every run),
#   - one standalone Tavri node (the same inserts without replication), for reference.
# Both clusters run at once on the server CPUs (SERVER_CPUS, by default all but the last quarter)
# and the loader on the others (LOADER_CPUS), so the loader never takes a server's core. The two
# clusters take turns: ROUNDS rounds (default 3), each running every client count against both,
# etcd first in odd rounds and Tavri first in even ones. The summary gives per client count the
# medians over the rounds of writes/s, p50 and p99 of each side, and Tavri's ratios to etcd:
# writes/s as Tavri's over etcd's, p50 and p99 as etcd's over Tavri's (1.00 or more: Tavri is level
# or ahead). It also gives each round's own ratios and their median: the two runs of a round are
# measured in turns (SLICES below), so a disk that slows down for minutes moves both, and this
# ratio less than the other.
# SLICES (5): each run of a round is cut into this many slices of SECS/SLICES seconds, the two
# clusters' slices taking turns (in the round's order), and the run's figures are those of all its
# slices' writes together: a shared disk whose flushes slow down for some seconds then falls on
# both sides of a round alike, where two whole runs one after the other met it on one side alone.
# SLICES=1 gives the two whole runs one after the other.
# Every server is stopped by its PID: SIGTERM, then SIGKILL after 3 s.
# Before the rounds each cluster takes WARMUP seconds (3) of one client's writes, unmeasured.
# BUILD: a Release tree holding tavri-server (default build/release). SECS: seconds per run (10).
# VALUE: bytes of each value (256).
# Needs the packages of scripts/install-bench-deps.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-10}
VALUE=${VALUE:-256}
CLIENTS=${CLIENTS:-"1 16 64"}
ROUNDS=${ROUNDS:-3}
SLICES=${SLICES:-5}
WARMUP=${WARMUP:-3}
ncpu=$(nproc)
nload=$((ncpu / 4 > 0 ? ncpu / 4 : 1))
if ((ncpu >= 2)); then
    SERVER_CPUS=${SERVER_CPUS:-0-$((ncpu - nload - 1))}
    LOADER_CPUS=${LOADER_CPUS:-$((ncpu - nload))-$((ncpu - 1))}
else
    SERVER_CPUS=${SERVER_CPUS:-0}
    LOADER_CPUS=${LOADER_CPUS:-0}
    echo "warning: one CPU: the servers and the loader share it" >&2
fi
work=$(mktemp -d /tmp/tavri_cluster_compare_XXXXXX)
pids=()

stop_all() {
    for p in "${pids[@]}"; do stop_pid "$p"; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
}
cleanup() {
    stop_all
    rm -rf "$work"
}
trap cleanup EXIT

source "$here/bench/common.sh"

export E2E_DIR="$here/tests/e2e"

echo "== building the put loader"
GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/gocache" \
    go build -o "$work/put_loader" "$here/bench/cluster_put_loader.go"

results="$work/results.txt"
: >"$results"
run_one() {  # label round clients loader-args...
    local label=$1 round=$2 c=$3
    shift 3
    taskset -c "$LOADER_CPUS" "$work/put_loader" "$@" -clients "$c" -seconds "$SECS" -value "$VALUE" \
        | sed "s/^RESULT [a-z]* /RESULT $label /; s/\$/ $round/" | tee -a "$results"
}
# One slice of a run: the loader's line and every write's latency kept under $work/slices.
run_slice() {  # label round clients slice loader-args...
    local label=$1 round=$2 c=$3 k=$4
    shift 4
    local base="$work/slices/$label.$round.$c.$k"
    taskset -c "$LOADER_CPUS" "$work/put_loader" "$@" -clients "$c" -seconds "$(awk -v s="$SECS" -v n="$SLICES" \
        'BEGIN {print s / n}')" -value "$VALUE" -trace "$base.trace" >"$base.result"
}
# A run's line from its slices: writes/s over the slices' measured time, p50 and p99 over all
# their writes, errors summed.
join_slices() {  # label round clients
    local label=$1 round=$2 c=$3
    /usr/bin/python3 - "$work/slices" "$label" "$round" "$c" <<'EOF' | tee -a "$results"
import glob, os, sys
d, label, rnd, c = sys.argv[1:]
lat, secs, errs = [], 0.0, 0
for res in sorted(glob.glob(os.path.join(d, "%s.%s.%s.*.result" % (label, rnd, c)))):
    f = open(res).read().split()
    errs += int(f[6])
    trace = res[: -len(".result")] + ".trace"
    mine = [int(l.split()[1]) for l in open(trace) if not l.startswith("#")] if os.path.exists(trace) else []
    if mine and f[3] != "0":
        secs += len(mine) / float(f[3])
    lat += mine
if not lat:
    print("RESULT %s %s 0 - - %d %s" % (label, c, errs, rnd))
    sys.exit()
lat.sort()
q = lambda p: lat[int(p * (len(lat) - 1))] / 1000
print("RESULT %s %s %.0f %.2f %.2f %d %s" % (label, c, len(lat) / secs, q(0.50), q(0.99), errs, rnd))
EOF
}

# ---- etcd, 3 members ----
echo "== etcd $(etcd --version 2>/dev/null | awk '/etcd Version/ {print $3}'), 3 members on CPUs $SERVER_CPUS"
cluster=""
eps=""
declare -a cports
for i in 1 2 3; do
    pp=$(free_port)
    cp=$(free_port)
    cports[$i]=$cp
    cluster+="${cluster:+,}e$i=http://127.0.0.1:$pp"
    eps+="${eps:+,}127.0.0.1:$cp"
    eval "pport$i=$pp"
done
for i in 1 2 3; do
    eval "pp=\$pport$i"
    cp=${cports[$i]}
    taskset -c "$SERVER_CPUS" etcd --name "e$i" --data-dir "$work/etcd$i" \
        --listen-peer-urls "http://127.0.0.1:$pp" --initial-advertise-peer-urls "http://127.0.0.1:$pp" \
        --listen-client-urls "http://127.0.0.1:$cp" --advertise-client-urls "http://127.0.0.1:$cp" \
        --initial-cluster "$cluster" --initial-cluster-state new --initial-cluster-token tavri-bench \
        >"$work/etcd$i.log" 2>&1 &
    pids+=($!)
done
for i in 1 2 3; do
    await "etcd member $i" bash -c "curl -sf http://127.0.0.1:${cports[$i]}/health | grep -q true"
done

# ---- Tavri, 3 nodes ----
echo "== tavri, 3 nodes on CPUs $SERVER_CPUS"
declare -a tports traft
for i in 1 2 3; do
    tports[$i]=$(free_port)
    traft[$i]=127.0.0.1:$(free_port)
    env -i PATH="$PATH" TAVRI_NODE_ID=$i TAVRI_RAFT_ADDR="${traft[$i]}" TAVRI_ADDR="127.0.0.1:${tports[$i]}" \
        TAVRI_DATA="$work/tavri$i" taskset -c "$SERVER_CPUS" "$BUILD/tavri-server" >/dev/null 2>"$work/tavri$i.log" &
    pids+=($!)
done
for i in 1 2 3; do
    await "tavri node $i" grep -q "tavri-server (cluster) listening" "$work/tavri$i.log"
done
tavri_call "${tports[1]}" "{\"cmd\":\"raft_init\",\"addr\":\"${traft[1]}\"}" >/dev/null

# The client port of the node that node 1 names as leader, once that node says it leads.
tavri_leader_port() {
    /usr/bin/python3 - "${tports[1]},${tports[2]},${tports[3]}" <<'EOF'
import os, sys
sys.path.insert(0, os.environ["E2E_DIR"])
from tavri_client import Client
ports = [int(p) for p in sys.argv[1].split(",")]
with Client("127.0.0.1", ports[0]) as c:
    lead = c.call({"cmd": "raft_metrics"})["data"].get("current_leader")
if lead is None or not 1 <= lead <= len(ports):
    sys.exit(1)
with Client("127.0.0.1", ports[lead - 1]) as c:
    if c.call({"cmd": "raft_metrics"})["data"]["state"] != "Leader":
        sys.exit(1)
print(ports[lead - 1])
EOF
}
await "a tavri leader" tavri_leader_port
for i in 2 3; do
    tavri_call "${tports[1]}" "{\"cmd\":\"raft_add_learner\",\"node_id\":$i,\"addr\":\"${traft[$i]}\"}" >/dev/null
done
tavri_call "${tports[1]}" '{"cmd":"raft_change_membership","members":[1,2,3]}' >/dev/null

# ---- the rounds, the two clusters taking turns ----
run_etcd() { run_slice etcd-3 "$1" "$2" "$3" -target etcd -leader-only -endpoints "$eps"; }
run_tavri() {
    await "a tavri leader" tavri_leader_port
    local port
    port=$(tavri_leader_port)
    run_slice tavri-3 "$1" "$2" "$3" -target tavri -endpoints "127.0.0.1:$port"
}
mkdir -p "$work/slices"
# Both clusters first take WARMUP seconds (3) of writes from one client, unmeasured, so that no
# round measures a cluster's very first writes (its files and collections being created).
for side in etcd tavri; do
    if [[ $side == etcd ]]; then
        taskset -c "$LOADER_CPUS" "$work/put_loader" -target etcd -leader-only -endpoints "$eps" -clients 1 \
            -seconds "$WARMUP" -value "$VALUE" >/dev/null
    else
        await "a tavri leader" tavri_leader_port
        taskset -c "$LOADER_CPUS" "$work/put_loader" -target tavri -endpoints "127.0.0.1:$(tavri_leader_port)" \
            -clients 1 -seconds "$WARMUP" -value "$VALUE" >/dev/null
    fi
done
for round in $(seq "$ROUNDS"); do
    echo "== round $round of $ROUNDS"
    for c in $CLIENTS; do
        for k in $(seq "$SLICES"); do
            if ((round % 2 == 1)); then
                run_etcd "$round" "$c" "$k"
                run_tavri "$round" "$c" "$k"
            else
                run_tavri "$round" "$c" "$k"
                run_etcd "$round" "$c" "$k"
            fi
        done
        join_slices etcd-3 "$round" "$c"
        join_slices tavri-3 "$round" "$c"
    done
done
stop_all

# ---- Tavri, one standalone node ----
echo "== tavri, one standalone node on CPUs $SERVER_CPUS"
sport=$(free_port)
env -i PATH="$PATH" TAVRI_ADDR="127.0.0.1:$sport" TAVRI_DATA="$work/single" taskset -c "$SERVER_CPUS" \
    "$BUILD/tavri-server" >/dev/null 2>"$work/single.log" &
pids+=($!)
await "the standalone node" python3 -c "import socket; socket.create_connection(('127.0.0.1', $sport), 1)"
for c in $CLIENTS; do run_one tavri-1 1 "$c" -target tavri -endpoints "127.0.0.1:$sport"; done
stop_all

echo
/usr/bin/python3 - "$results" <<'EOF'
import statistics, sys

rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) < 8 or f[0] != "RESULT" or f[4] == "-":
        continue
    rows.setdefault((f[1], int(f[2])), []).append((float(f[3]), float(f[4]), float(f[5]), int(f[6]), int(f[7])))


def medians(system, clients):
    runs = rows.get((system, clients))
    if not runs:
        return None
    return [statistics.median(r[i] for r in runs) for i in range(3)] + [sum(r[3] for r in runs), len(runs)]


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


print("medians over the rounds (errors summed)")
print("%7s %6s | %10s %7s %7s %5s | %10s %7s %7s %5s | %6s %6s %6s" % (
    "clients", "rounds", "etcd w/s", "p50 ms", "p99 ms", "errs", "tavri w/s", "p50 ms", "p99 ms", "errs",
    "w/s x", "p50 x", "p99 x"))
for clients in sorted({c for (s, c) in rows if s == "tavri-3"}):
    e, t = medians("etcd-3", clients), medians("tavri-3", clients)
    if not e or not t:
        continue
    print("%7d %6d | %10.0f %7.2f %7.2f %5d | %10.0f %7.2f %7.2f %5d | %6s %6s %6s" % (
        clients, min(e[4], t[4]), e[0], e[1], e[2], e[3], t[0], t[1], t[2], t[3],
        ratio(t[0], e[0]), ratio(e[1], t[1]), ratio(e[2], t[2])))
print("ratios: Tavri's writes/s over etcd's, etcd's p50 and p99 over Tavri's; 1.00 or more is Tavri level or ahead")
print("the ratios within each round, and their median:")
for clients in sorted({c for (s, c) in rows if s == "tavri-3"}):
    e = {r[4]: r for r in rows.get(("etcd-3", clients), [])}
    t = {r[4]: r for r in rows.get(("tavri-3", clients), [])}
    both = sorted(set(e) & set(t))
    if not both:
        continue
    paired = [[t[k][0] / e[k][0] if e[k][0] else 0, e[k][1] / t[k][1] if t[k][1] else 0,
               e[k][2] / t[k][2] if t[k][2] else 0] for k in both]
    for k, p in zip(both, paired):
        print("%7d clients, round %d: etcd %.0f w/s, tavri %.0f w/s: w/s x %.2f, p50 x %.2f, p99 x %.2f" % (
            clients, k, e[k][0], t[k][0], *p))
    print("%7d clients, median of %d rounds: w/s x %.2f, p50 x %.2f, p99 x %.2f" % (
        clients, len(both), *[statistics.median(p[i] for p in paired) for i in range(3)]))
for clients in sorted({c for (s, c) in rows if s == "tavri-1"}):
    one = medians("tavri-1", clients)
    print("standalone tavri, %d clients: %.0f writes/s, p50 %.2f ms, p99 %.2f ms" % (clients, one[0], one[1], one[2]))
EOF
