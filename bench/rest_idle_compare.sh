#!/usr/bin/env bash
# REST GET of one document beside nginx serving the same bytes, with 1,000 idle connections held
# open on both the whole time: wrk at 64 connections, rounds alternating nginx and tavri-server,
# then the median of each side and their ratio. The idle connections are TCP connections that
# never send a byte; one that a server closes (its header time-out) is dialled again at once, and
# each run starts only once all 1,000 are open. nginx comes from Debian (installed with apt-get
# when missing); both servers run on loopback and are stopped by their PIDs.
# BUILD: a Release tree holding tavri-server (default build/release).
# SECS: seconds per wrk run (default 10). ROUNDS: runs per side (default 3, at least 3).
# IDLE: idle connections per server (default 1000). CONNS: wrk connections (default 64).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-10}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-1000}
CONNS=${CONNS:-64}
((ROUNDS >= 3)) || { echo "ROUNDS must be at least 3" >&2; exit 2; }
[[ -x "$BUILD/tavri-server" ]] || { echo "no $BUILD/tavri-server: build a Release tree first" >&2; exit 2; }

need=()
command -v nginx >/dev/null || need+=(nginx)
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
/usr/bin/python3 -c 'import jwt' 2>/dev/null || need+=(python3-jwt)
if ((${#need[@]})); then
    echo "installing ${need[*]} with apt-get"
    apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/tavri_rest_idle_XXXXXX)
nginx_pid=""
server_pid=""
holder_pids=()
source "$here/bench/common.sh"
cleanup() {
    local p
    for p in "${holder_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    cleanup_nginx_and_server
}
trap cleanup EXIT

# Every server holds IDLE + CONNS sockets and the holders IDLE each: lift the descriptor limit to
# the hard limit.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= IDLE + CONNS + 256)) || { echo "open-file limit $(ulimit -n) is too low for IDLE=$IDLE" >&2; exit 2; }

# ---- tavri-server: one document, read back by _id ----
secret=bench-secret-0123456789abcdefghijklmnop
TAVRI_DATA="$work/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_HTTP_PORT=auto TAVRI_JWT_SECRET=$secret \
    TAVRI_READY_FILE="$work/ready" "$BUILD/tavri-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
[[ -f "$work/ready" ]] || { echo "tavri-server did not start; see $work/server.log" >&2; cat "$work/server.log" >&2; exit 1; }
hport=$(awk -F= '$1=="http" {print $2}' "$work/ready")
token=$(/usr/bin/python3 - "$secret" <<'PY'
import sys, time, jwt
print(jwt.encode({"sub": "bench", "role": "admin", "exp": int(time.time()) + 86400, "db": "tavri"}, sys.argv[1], algorithm="HS256"))
PY
)
auth="Authorization: Bearer $token"
base="http://127.0.0.1:$hport"
curl -sf -H "$auth" -X POST "$base/api/bench/documents" -d '{"doc":{"_id":1,"name":"one","n":1,"tags":["a","b"]}}' >/dev/null
doc_url="$base/api/bench/documents?q=%7B%22_id%22%3A1%7D"

# ---- nginx: the very bytes of that reply, as a static file ----
mkdir -p "$work/www"
curl -sf -H "$auth" -o "$work/www/doc.json" "$doc_url"
start_nginx "$work/www" application/json /doc.json
echo "== one document, $(stat -c %s "$work/www/doc.json") bytes: $(cat "$work/www/doc.json")"

# ---- idle connections: IDLE sockets per server that never send, re-dialled when closed ----
hold_idle() {  # port status-file
    /usr/bin/python3 - "$1" "$IDLE" "$2" <<'PY' &
import os, resource, selectors, socket, sys, time
port, want, status = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, want + 64)), hard))
sel = selectors.DefaultSelector()
redials = 0
def dial():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
for _ in range(want):
    dial()
last = 0.0
while True:
    for key, _ in sel.select(timeout=0.5):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:  # closed by the server: keep the count up
            sel.unregister(s)
            s.close()
            redials += 1
            try:
                dial()
            except OSError:
                pass
    now = time.monotonic()
    if now - last > 0.2:
        last = now
        with open(status + ".tmp", "w") as f:
            f.write("%d %d\n" % (len(sel.get_map()), redials))
        os.replace(status + ".tmp", status)
PY
    holder_pids+=($!)
}
hold_idle "$nport" "$work/idle-nginx"
hold_idle "$hport" "$work/idle-tavri"
wait_idle() {  # status-file
    for _ in $(seq 600); do
        [[ -f "$1" ]] && (($(cut -d' ' -f1 "$1") >= IDLE)) && return 0
        sleep 0.1
    done
    echo "the idle connections did not all open (${1##*/}: $(cat "$1" 2>/dev/null))" >&2
    return 1
}

# ---- alternating rounds ----
one_run() {  # side round url [extra wrk args...]
    local side=$1 round=$2 url=$3
    shift 3
    wait_idle "$work/idle-nginx"
    wait_idle "$work/idle-tavri"
    local out="$work/$side-$round.txt"
    wrk -t4 -c"$CONNS" -d"${SECS}s" --latency "$@" "$url" >"$out" 2>&1 || true
    printf '%-6s round %d  %10s req/s  p50 %-8s p99 %-8s non-2xx %s  idle open %s/%s\n' "$side" "$round" \
        "$(rate "$out")" "$(awk '$1=="50%" {print $2}' "$out")" "$(awk '$1=="99%" {print $2}' "$out")" \
        "$(awk '/Non-2xx/ {print $NF}' "$out" | grep . || echo 0)" \
        "$(cut -d' ' -f1 "$work/idle-nginx")" "$(cut -d' ' -f1 "$work/idle-tavri")"
    rate "$out" >>"$work/$side.rates"
}
echo "== wrk -t4 -c$CONNS, ${SECS}s per run, $ROUNDS rounds per side, $IDLE idle connections on each server"
for r in $(seq "$ROUNDS"); do
    one_run nginx "$r" "http://127.0.0.1:$nport/doc.json"
    one_run tavri "$r" "$doc_url" -H "$auth"
done

echo "== medians"
/usr/bin/python3 - "$work/nginx.rates" "$work/tavri.rates" "$work/idle-nginx" "$work/idle-tavri" <<'PY'
import statistics, sys
def rates(path):
    return [float(l) for l in open(path) if l.strip()]
n, t = rates(sys.argv[1]), rates(sys.argv[2])
mn, mt = statistics.median(n) if n else 0.0, statistics.median(t) if t else 0.0
print("nginx         median %10.0f req/s  (%s)" % (mn, ", ".join("%.0f" % x for x in n)))
print("tavri-server  median %10.0f req/s  (%s)" % (mt, ", ".join("%.0f" % x for x in t)))
print("ratio tavri/nginx: %.2fx" % (mt / mn if mn else 0.0))
for side, path in (("nginx", sys.argv[3]), ("tavri-server", sys.argv[4])):
    held, redials = open(path).read().split()
    print("%-13s idle connections held %s, re-dialled after a server closed them: %s" % (side, held, redials))
PY
