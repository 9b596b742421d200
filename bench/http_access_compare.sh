#!/usr/bin/env bash
# REST document queries of this build beside another build of tavri-server (BASE: a Release tree
# of an older commit, such as the one before the access layer), both in open mode (no token
# secret, no accounts) under the same load: wrk at CONNS connections against
# GET /api/<c>/documents?q=... for one document by _id, for a filter on an unindexed field that
# matches 10 of the 1,000 documents, and for the 20-document page of an indexed field; then
# /api/ping. Both servers hold the same documents, run on loopback pinned to the same cores
# (SERVER_CPUS), wrk on the others (GEN_CPUS). Every row runs ROUNDS alternating rounds (this
# build first in odd rounds, BASE first in even ones) and prints both medians, their ratio
# (this build / BASE) and every round's figures.
# BUILD: a Release tree holding tavri-server (default build/release). BASE: the other tree
# (required). SECS: seconds per run (default 5). ROUNDS (default 3). CONNS (default 64).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
BASE=${BASE:?set BASE to a Release tree of the build to compare with}
SECS=${SECS:-5}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
SERVER_CPUS=${SERVER_CPUS:-0,1}
GEN_CPUS=${GEN_CPUS:-2-$(($(nproc) - 1))}
for b in "$BUILD" "$BASE"; do
    [[ -x "$b/tavri-server" ]] || { echo "no $b/tavri-server: build a Release tree first" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
work=$(mktemp -d /tmp/tavri_http_access_XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"

# start NAME TREE: a server of TREE's binary in open mode; sets port_NAME.
start() {
    local name=$1 tree=$2 port
    port=$(free_port)
    TAVRI_DATA="$work/$name" TAVRI_ADDR=127.0.0.1:0 TAVRI_HTTP_PORT=$port TAVRI_READY_FILE="$work/$name.ready" \
        taskset -c "$SERVER_CPUS" "$tree/tavri-server" >"$work/$name.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do [[ -f "$work/$name.ready" ]] && break; sleep 0.1; done
    [[ -f "$work/$name.ready" ]] || { echo "$name did not start; see its log:" >&2; cat "$work/$name.log" >&2; exit 1; }
    printf -v "port_$name" '%s' "$port"
    /usr/bin/python3 - "http://127.0.0.1:$port" <<'PY'
import sys, requests
base = sys.argv[1] + "/api/bench"
for start in range(0, 1000, 250):
    for i in range(start, start + 250):
        r = requests.post(base + "/documents", json={"doc": {"n": i, "g": i % 50, "k": i % 100,
                                                             "name": "item-%04d" % i, "tags": ["a", "b"]}}, timeout=60)
        assert r.status_code in (200, 201), r.text
r = requests.post(base + "/indexes", json={"field": "g"}, timeout=60)
assert r.status_code == 200, r.text
PY
}
start this "$BUILD"
start base "$BASE"

enc() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
declare -A paths=(
    ["by _id"]="/api/bench/documents?q=$(enc '{"_id":500}')"
    ["unindexed filter, 10 of 1000"]="/api/bench/documents?q=$(enc '{"k":7}')"
    ["indexed page of 20"]="/api/bench/documents?q=$(enc '{"g":7}')&limit=20"
    ["ping"]="/api/ping"
)
one() {  # side path round
    local port_var="port_$1" out="$work/$1-$3.txt"
    taskset -c "$GEN_CPUS" wrk -t4 -c"$CONNS" -d"${SECS}s" "http://127.0.0.1:${!port_var}$2" >"$out" 2>&1 || true
    if grep -q "Non-2xx" "$out"; then echo n/a; else rate "$out"; fi
}
median() { tr ' ' '\n' | awk '/^[0-9.]+$/' | sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "wrk -t4 -c$CONNS, ${SECS}s per run, $ROUNDS rounds; servers on cores $SERVER_CPUS, wrk on $GEN_CPUS; open mode"
echo "this: $BUILD  base: $BASE"
printf '%-32s %10s %10s %7s\n' "GET (medians, req/s)" "this" "base" "ratio"
for name in "by _id" "unindexed filter, 10 of 1000" "indexed page of 20" "ping"; do
    a="" b=""
    for r in $(seq "$ROUNDS"); do
        if ((r % 2)); then
            a+=" $(one this "${paths[$name]}" "$r")"
            b+=" $(one base "${paths[$name]}" "$r")"
        else
            b+=" $(one base "${paths[$name]}" "$r")"
            a+=" $(one this "${paths[$name]}" "$r")"
        fi
    done
    ma=$(median <<<"$a")
    mb=$(median <<<"$b")
    printf '%-32s %10s %10s %7s   this:%s base:%s\n' "$name" "$ma" "$mb" "$(ratio "$ma" "$mb")" "$a" "$b"
done
