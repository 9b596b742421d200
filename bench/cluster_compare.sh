#!/usr/bin/env bash
# Replicated writes, all on loopback with temporary directories, under one Go put loader
# (bench/cluster_put_loader.go) at 1, 16 and 64 clients:
#   - a 3-node Tavri cluster (native inserts to the leader),
#   - a 3-member etcd 3.4 cluster (Debian's etcd-server, default fsync; clientv3 puts over all
#     three endpoints, as an etcd client is normally set up),
#   - one standalone Tavri node (the same inserts without replication).
# Every server is stopped by its PID: SIGTERM, then SIGKILL after 3 s.
# BUILD: a Release tree holding tavri-server (default build/release). SECS: seconds per run (5).
# Needs the packages of scripts/install-bench-deps.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-5}
CLIENTS=${CLIENTS:-"1 16 64"}
work=$(mktemp -d /tmp/tavri_cluster_compare_XXXXXX)
pids=()

stop_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 30); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}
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

# Waits (at most 60 s) until `cmd...` succeeds.
await() {
    local what=$1
    shift
    for _ in $(seq 600); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "timed out waiting for $what" >&2
    exit 1
}

tavri_call() {  # port json -> reply json
    python3 - "$1" "$2" <<'EOF'
import json, os, sys
sys.path.insert(0, os.environ["E2E_DIR"])
from tavri_client import Client
with Client("127.0.0.1", int(sys.argv[1]), timeout=60) as c:
    print(json.dumps(c.call(json.loads(sys.argv[2]))))
EOF
}
export E2E_DIR="$here/tests/e2e"

echo "== building the put loader"
GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/gocache" \
    go build -o "$work/put_loader" "$here/bench/cluster_put_loader.go"

results="$work/results.txt"
: >"$results"
load() {  # label target endpoints
    for c in $CLIENTS; do
        "$work/put_loader" -target "$2" -endpoints "$3" -clients "$c" -seconds "$SECS" \
            | sed "s/^RESULT [a-z]* /RESULT $1 /" | tee -a "$results"
    done
}

# ---- etcd, 3 members ----
echo "== etcd $(etcd --version 2>/dev/null | awk '/etcd Version/ {print $3}'), 3 members"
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
    etcd --name "e$i" --data-dir "$work/etcd$i" \
        --listen-peer-urls "http://127.0.0.1:$pp" --initial-advertise-peer-urls "http://127.0.0.1:$pp" \
        --listen-client-urls "http://127.0.0.1:$cp" --advertise-client-urls "http://127.0.0.1:$cp" \
        --initial-cluster "$cluster" --initial-cluster-state new --initial-cluster-token tavri-bench \
        >"$work/etcd$i.log" 2>&1 &
    pids+=($!)
done
for i in 1 2 3; do
    await "etcd member $i" bash -c "curl -sf http://127.0.0.1:${cports[$i]}/health | grep -q true"
done
load etcd-3 etcd "$eps"
stop_all

# ---- Tavri, 3 nodes ----
echo "== tavri, 3 nodes"
declare -a tports traft
for i in 1 2 3; do
    tports[$i]=$(free_port)
    traft[$i]=127.0.0.1:$(free_port)
    env -i PATH="$PATH" TAVRI_NODE_ID=$i TAVRI_RAFT_ADDR="${traft[$i]}" TAVRI_ADDR="127.0.0.1:${tports[$i]}" \
        TAVRI_DATA="$work/tavri$i" "$BUILD/tavri-server" >/dev/null 2>"$work/tavri$i.log" &
    pids+=($!)
done
for i in 1 2 3; do
    await "tavri node $i" grep -q "tavri-server (cluster) listening" "$work/tavri$i.log"
done
tavri_call "${tports[1]}" "{\"cmd\":\"raft_init\",\"addr\":\"${traft[1]}\"}" >/dev/null
await "node 1 to lead" bash -c "python3 - <<'EOF' | grep -q Leader
import json, os, sys
sys.path.insert(0, os.environ['E2E_DIR'])
from tavri_client import Client
with Client('127.0.0.1', ${tports[1]}) as c:
    print(c.call({'cmd': 'raft_metrics'})['data']['state'])
EOF"
for i in 2 3; do
    tavri_call "${tports[1]}" "{\"cmd\":\"raft_add_learner\",\"node_id\":$i,\"addr\":\"${traft[$i]}\"}" >/dev/null
done
tavri_call "${tports[1]}" '{"cmd":"raft_change_membership","members":[1,2,3]}' >/dev/null
load tavri-3 tavri "127.0.0.1:${tports[1]}"
stop_all

# ---- Tavri, one standalone node ----
echo "== tavri, one standalone node"
sport=$(free_port)
env -i PATH="$PATH" TAVRI_ADDR="127.0.0.1:$sport" TAVRI_DATA="$work/single" "$BUILD/tavri-server" \
    >/dev/null 2>"$work/single.log" &
pids+=($!)
await "the standalone node" python3 -c "import socket; socket.create_connection(('127.0.0.1', $sport), 1)"
load tavri-1 tavri "127.0.0.1:$sport"
stop_all

echo
printf '%-10s %8s %12s %9s %9s %7s\n' system clients "writes/s" "p50 ms" "p99 ms" errors
awk '$1=="RESULT" {printf "%-10s %8s %12s %9s %9s %7s\n", $2, $3, $4, $5, $6, $7}' "$results"
