#!/usr/bin/env bash
# What a REST document query costs in instructions, this build beside another (BASE, such as the
# build before the access layer): each server runs under valgrind's callgrind in open mode with
# the same 1,000 documents, and for each kind of GET (one document by _id, a filter on an
# unindexed field matching 10, the 20-document page of an indexed field, /api/ping) N requests
# are counted alone (the counters zeroed before, dumped after). Prints the server's instructions
# per request on both sides and their ratio (base / this: above 1 when this build does less), a
# figure a busy host does not move the way it moves request rates; then the functions of this
# build whose own cost per request differs most from BASE's.
# BUILD: a Release tree holding tavri-server (default build/release). BASE: the other tree
# (required). N: requests per kind (default 500).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
BASE=${BASE:?set BASE to a Release tree of the build to compare with}
N=${N:-500}
for tool in valgrind callgrind_control callgrind_annotate; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install valgrind)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/tavri_http_callgrind_XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"

kinds=("by_id" "unindexed_filter" "indexed_page" "ping")
declare -A paths=(
    [by_id]="/api/bench/documents?q=%7B%22_id%22%3A500%7D"
    [unindexed_filter]="/api/bench/documents?q=%7B%22k%22%3A7%7D"
    [indexed_page]="/api/bench/documents?q=%7B%22g%22%3A7%7D&limit=20"
    [ping]="/api/ping"
)

measure() {  # side tree
    local side=$1 tree=$2 port vpid
    port=$(free_port)
    TAVRI_DATA="$work/$side" TAVRI_ADDR=127.0.0.1:0 TAVRI_HTTP_PORT=$port TAVRI_READY_FILE="$work/$side.ready" \
        valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/$side.cg.%p" "$tree/tavri-server" \
        >"$work/$side.log" 2>&1 &
    vpid=$!
    pids+=("$vpid")
    for _ in $(seq 1200); do [[ -f "$work/$side.ready" ]] && break; sleep 0.1; done
    [[ -f "$work/$side.ready" ]] || { echo "$side did not start; see its log:" >&2; cat "$work/$side.log" >&2; exit 1; }
    /usr/bin/python3 - "http://127.0.0.1:$port" <<'PY'
import sys, requests
base = sys.argv[1] + "/api/bench"
s = requests.Session()
for i in range(1000):
    r = s.post(base + "/documents", json={"doc": {"n": i, "g": i % 50, "k": i % 100, "name": "item-%04d" % i,
                                                  "tags": ["a", "b"]}}, timeout=120)
    assert r.status_code in (200, 201), r.text
assert s.post(base + "/indexes", json={"field": "g"}, timeout=120).status_code == 200
PY
    local kind
    for kind in "${kinds[@]}"; do
        # A few requests first, so that caches and lazily built indexes are warm.
        /usr/bin/python3 - "http://127.0.0.1:$port${paths[$kind]}" 20 <<'PY'
import sys, requests
s = requests.Session()
for _ in range(int(sys.argv[2])):
    assert s.get(sys.argv[1], timeout=120).status_code == 200
PY
        callgrind_control -z "$vpid" >/dev/null 2>&1
        callgrind_control -i on "$vpid" >/dev/null 2>&1
        /usr/bin/python3 - "http://127.0.0.1:$port${paths[$kind]}" "$N" <<'PY'
import sys, requests
s = requests.Session()
for _ in range(int(sys.argv[2])):
    assert s.get(sys.argv[1], timeout=120).status_code == 200
PY
        callgrind_control -i off "$vpid" >/dev/null 2>&1
        callgrind_control -d "$vpid" >/dev/null 2>&1
    done
    kill "$vpid"
    wait "$vpid" 2>/dev/null || true
}
measure this "$BUILD"
measure base "$BASE"

# dump SIDE KIND: the callgrind file of that side's dump for that kind (dumps are numbered in
# the order they were taken).
dump() {
    local i
    for i in "${!kinds[@]}"; do
        if [[ ${kinds[$i]} == "$2" ]]; then ls "$work/$1".cg.*."$((i + 1))"; fi
    done
}
total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }
# Each function's own cost, keyed by its name without the file.
self_costs() {
    callgrind_annotate --threshold=100 --auto=no "$1" 2>/dev/null | grep -E '^ *[0-9,]+ \([ 0-9.]+%\)  ' |
        grep -v 'PROGRAM TOTALS' | sed -E 's/^ *([0-9,]+) \([ 0-9.]+%\)  (.*)$/\1\t\2/; s#\t[^:]*:#\t#; s/ \[[^]]*\]$//' |
        tr -d ',' | awk -F'\t' '{a[$2] += $1} END {for (k in a) print k "\t" a[k]}' | sort -t$'\t' -k1,1
}

echo "instructions per request under callgrind, $N requests per kind, open mode"
echo "this: $BUILD  base: $BASE"
printf '%-18s %12s %12s %7s\n' "GET" "this" "base" "ratio"
for kind in "${kinds[@]}"; do
    a=$(total "$(dump this "$kind")")
    b=$(total "$(dump base "$kind")")
    awk -v k="$kind" -v a="$a" -v b="$b" -v n="$N" 'BEGIN {printf "%-18s %12.0f %12.0f %7.2f\n", k, a / n, b / n, b / a}'
done
for kind in "${kinds[@]}"; do
    echo "-- $kind: own instructions per request, the largest differences (this - base)"
    join -t$'\t' -a1 -a2 -e0 -o '0,1.2,2.2' <(self_costs "$(dump this "$kind")") <(self_costs "$(dump base "$kind")") |
        awk -F'\t' -v n="$N" '{d = ($2 - $3) / n; if (d > 50 || d < -50) printf "%8.0f  %s\n", d, substr($1, 1, 110)}' |
        sort -rn | head -8
done
