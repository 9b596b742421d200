#!/usr/bin/env bash
# REST throughput beside nginx, in the same run: wrk against a private nginx serving a 75-byte
# JSON file, then against tavri-server's /api/ping, GET of one document by _id with an HS256
# token, and POST of a 1 KB document, at 1, 64 and 600 connections; then the native load
# generator for find_one and insert. Everything on free loopback ports and temporary
# directories; nginx and the server are stopped by their PIDs.
# BUILD: a Release tree holding tavri-server and bench/native_load_bench (default build/release).
# SECS: seconds per wrk run (default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-5}
work=$(mktemp -d /tmp/tavri_http_compare_XXXXXX)
nginx_pid=""
server_pid=""

source "$here/bench/common.sh"
trap cleanup_nginx_and_server EXIT

# ---- nginx ----
mkdir -p "$work/www"
printf '{"status":"ok","data":"pong","server":"nginx","pad":"xxxxxxxxxxxxxxxxxxxxx"}' >"$work/www/ping.json"
start_nginx "$work/www" application/json /ping.json

# ---- tavri-server ----
hport=$(free_port)
secret=bench-secret-0123456789abcdefghijklmnop
TAVRI_DATA="$work/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_HTTP_PORT=$hport TAVRI_JWT_SECRET=$secret \
    TAVRI_READY_FILE="$work/ready" "$BUILD/tavri-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
token=$(/usr/bin/python3 - "$secret" <<'PY'
import sys, time, jwt
print(jwt.encode({"sub": "bench", "role": "admin", "exp": int(time.time()) + 3600, "db": "tavri"}, sys.argv[1], algorithm="HS256"))
PY
)
auth="Authorization: Bearer $token"
base="http://127.0.0.1:$hport"
curl -sf -H "$auth" -X POST "$base/api/bench/documents" -d '{"doc":{"name":"one","n":1}}' >/dev/null
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"doc":{"pad":"' .. string.rep("x", 1000) .. '"}}'
LUA

echo "== wrk ${SECS}s per run (nginx: 75-byte JSON file)"
for c in 1 64 600; do
    run_wrk nginx "$c" "http://127.0.0.1:$nport/ping.json"
    run_wrk ping "$c" "$base/api/ping"
    run_wrk get_by_id "$c" "$base/api/bench/documents?q=%7B%22_id%22%3A1%7D" -H "$auth"
    run_wrk post_1k "$c" "$base/api/load/documents" -H "$auth" -s "$work/post.lua"
done

echo "== ratios"
for c in 1 64 600; do
    n=$(rate "$work/nginx-$c.txt")
    for t in ping get_by_id post_1k; do
        r=$(rate "$work/$t-$c.txt")
        python3 -c "import sys; n=float(sys.argv[1] or 0); r=float(sys.argv[2] or 0); print('%-10s %4s conns  %.2fx nginx' % (sys.argv[3], sys.argv[4], r / n if n else 0))" \
            "$n" "$r" "$t" "$c"
    done
done

if [[ -x "$BUILD/bench/native_load_bench" ]]; then
    echo "== native protocol, same machine (find_one and insert)"
    TAVRI_SERVER_BIN="$BUILD/tavri-server" NATIVE_BENCH_SECONDS=2 "$BUILD/bench/native_load_bench" | grep -E "RESULT (find_one|insert)" || true
fi
