#!/usr/bin/env bash
# /rest/v1 throughput in one run beside the same reads over /api/<c>/documents and beside nginx
# serving a file of the bytes of the 20-row page: wrk for GET by key, a 20-row filtered and
# ordered page, a one-level embed and a 1000-document POST, at 1 and 64 connections; the same
# four over SQL tables; then one 10k-row GET with the server's peak RSS growth against the body
# size (the whole collection, a filter on an unindexed field, a select list, an order). Free loopback ports and
# temporary directories; nginx and the server are stopped by their PIDs.
# BUILD: a Release tree holding tavri-server (default build/release). SECS: seconds per run (5).
# ONLY=memory: seed, then measure the large GETs alone (no nginx, no wrk).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-5}
ONLY=${ONLY:-}
work=$(mktemp -d /tmp/tavri_pgrst_compare_XXXXXX)
nginx_pid=""
server_pid=""

source "$here/bench/common.sh"
trap cleanup_nginx_and_server EXIT
ratio() {  # label a b
    python3 -c "import sys; a=float(sys.argv[2] or 0); b=float(sys.argv[3] or 0); print('%-34s %.2fx' % (sys.argv[1], a / b if b else 0))" "$@"
}

# ---- tavri-server, seeded ----
hport=$(free_port)
TAVRI_DATA="$work/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_HTTP_PORT=$hport TAVRI_PGRST_MAX_ROWS=10000 TAVRI_SQL=1 \
    TAVRI_READY_FILE="$work/ready" "$BUILD/tavri-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
base="http://127.0.0.1:$hport"
addr=$(sed -n 's/^addr=//p' "$work/ready")
PYTHONPATH="$here/tests/e2e" /usr/bin/python3 - "$base" "$addr" <<'PY'
import sys, requests
from tavri_client import Client
host, port = sys.argv[2].rsplit(":", 1)
with Client(host, int(port)) as c:
    for s in ["CREATE TABLE sql_customers (id INT PRIMARY KEY, name TEXT, tier INT)",
              "CREATE TABLE sql_orders (id INT PRIMARY KEY AUTO_INCREMENT, g INT, customer_id INT REFERENCES sql_customers(id),"
              " name TEXT, price DOUBLE)",
              "CREATE INDEX sql_orders_g ON sql_orders (g)"]:
        assert c.call({"cmd": "sql", "sql": s}).get("ok"), s
base = sys.argv[1] + "/rest/v1"
assert requests.post(base + "/sql_customers", json=[{"id": i + 1, "name": "customer-%03d" % i, "tier": i % 3}
                                                    for i in range(100)], timeout=60).status_code == 201
for start in range(0, 10000, 1000):
    rows = [{"g": i % 50, "customer_id": 1 + i % 100, "name": "item-%05d" % i, "price": i * 0.25}
            for i in range(start, start + 1000)]
    assert requests.post(base + "/sql_orders", json=rows, timeout=60).status_code == 201
for start in range(0, 10000, 1000):
    docs = [{"n": i, "g": i % 50, "customer_id": 1 + i % 100, "name": "item-%05d" % i, "price": i * 0.25}
            for i in range(start, start + 1000)]
    assert requests.post(base + "/orders", json=docs, timeout=60).status_code == 201
# The page filters on an indexed field, so both routes read it by index rather than by scan.
assert requests.post(sys.argv[1] + "/api/orders/indexes", json={"field": "g"}, timeout=60).status_code == 200
# The large GETs read a collection of wider documents, so that their answers pass the 1 MiB
# beyond which a body is sent chunked.
for start in range(0, 10000, 1000):
    docs = [{"n": i, "g": i % 50, "name": "item-%05d" % i, "price": i * 0.25, "note": "n%05d-" % i + "x" * 1000}
            for i in range(start, start + 1000)]
    assert requests.post(base + "/wide", json=docs, timeout=60).status_code == 201
customers = [{"name": "customer-%03d" % i, "tier": i % 3} for i in range(100)]
assert requests.post(base + "/customers", json=customers, timeout=60).status_code == 201
PY
if [[ "$ONLY" != memory ]]; then
page="$base/rest/v1/orders?g=eq.7&order=n&limit=20&select=n,name,price,customer_id"
curl -sf "$page" >"$work/page.json"

# ---- nginx with the same bytes ----
mkdir -p "$work/www"
cp "$work/page.json" "$work/www/page.json"
start_nginx "$work/www" application/json /page.json

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '[' .. string.rep('{"n":1,"name":"x","price":1.5},', 999) .. '{"n":1,"name":"x","price":1.5}]'
LUA
cat >"$work/post_sql.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '[' .. string.rep('{"g":1,"name":"x","price":1.5},', 999) .. '{"g":1,"name":"x","price":1.5}]'
LUA
cat >"$work/post_api.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"docs":[' .. string.rep('{"n":1,"name":"x","price":1.5},', 999) .. '{"n":1,"name":"x","price":1.5}]}'
LUA
q_page=$(python3 -c 'import urllib.parse,json; print(urllib.parse.quote(json.dumps({"g":7})))')
q_sort=$(python3 -c 'import urllib.parse,json; print(urllib.parse.quote(json.dumps({"n":1})))')

echo "== wrk ${SECS}s per run; page body $(wc -c <"$work/page.json") bytes"
for c in 1 64; do
    run_wrk nginx_page "$c" "http://127.0.0.1:$nport/page.json"
    run_wrk rest_by_key "$c" "$base/rest/v1/orders?_id=eq.500"
    run_wrk api_by_key "$c" "$base/api/orders/documents?q=%7B%22_id%22%3A500%7D"
    run_wrk rest_page "$c" "$page"
    run_wrk api_page "$c" "$base/api/orders/documents?q=$q_page&sort=$q_sort&limit=20"
    run_wrk rest_embed "$c" "$base/rest/v1/orders?g=eq.7&order=n&limit=20&select=n,customers(name)"
    run_wrk rest_post_1000 "$c" "$base/rest/v1/load" -s "$work/post.lua"
    run_wrk api_post_1000 "$c" "$base/api/load2/documents" -s "$work/post_api.lua"
    run_wrk sql_by_key "$c" "$base/rest/v1/sql_orders?id=eq.500"
    run_wrk sql_page "$c" "$base/rest/v1/sql_orders?g=eq.7&order=id&limit=20&select=id,name,price,customer_id"
    run_wrk sql_embed "$c" "$base/rest/v1/sql_orders?g=eq.7&order=id&limit=20&select=id,sql_customers(name)"
done

echo "== ratios"
for c in 1 64; do
    ratio "by key, /rest/v1 : /api ($c)" "$(rate "$work/rest_by_key-$c.txt")" "$(rate "$work/api_by_key-$c.txt")"
    ratio "20-row page, /rest/v1 : /api ($c)" "$(rate "$work/rest_page-$c.txt")" "$(rate "$work/api_page-$c.txt")"
    ratio "20-row page, /rest/v1 : nginx ($c)" "$(rate "$work/rest_page-$c.txt")" "$(rate "$work/nginx_page-$c.txt")"
    ratio "embed : plain page ($c)" "$(rate "$work/rest_embed-$c.txt")" "$(rate "$work/rest_page-$c.txt")"
    ratio "1000-doc POST, /rest/v1 : /api ($c)" "$(rate "$work/rest_post_1000-$c.txt")" "$(rate "$work/api_post_1000-$c.txt")"
done

for c in 1 64; do
    # Run last: each POST adds 1000 rows to the table the reads above use.
    run_wrk sql_post_1000 "$c" "$base/rest/v1/sql_orders" -s "$work/post_sql.lua"
done

fi

echo "== 10k-row GETs"
rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$server_pid/status"; }
large_get() {  # label url
    # A first read fills what the read may cache, which would otherwise count as this request's growth.
    curl -sf "$2" >/dev/null
    local before bytes peak
    # Resets the high-water mark to the resident size of the moment, so the growth is this
    # request's alone.
    echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
    before=$(rss)
    bytes=$(curl -sf "$2" | wc -c)
    peak=$(hwm)
    python3 -c "import sys; b=int(sys.argv[2]); g=(int(sys.argv[4])-int(sys.argv[3]))*1024; print('%-22s body %d bytes, peak RSS growth %d bytes (%.2fx body)' % (sys.argv[1], b, g, g / b))" \
        "$1" "$bytes" "$before" "$peak"
}
parallel_gets() {  # label count url
    curl -sf "$3" >/dev/null
    echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
    local before pids=() i
    before=$(rss)
    for i in $(seq "$2"); do curl -sf "$3" -o /dev/null & pids+=($!); done
    wait "${pids[@]}"
    python3 -c "import sys; g=(int(sys.argv[3])-int(sys.argv[2]))*1024; print('%-22s %s at once, peak RSS growth %d bytes (%d a request)' % (sys.argv[1], sys.argv[4], g, g // int(sys.argv[4])))" \
        "$1" "$before" "$(hwm)" "$2"
}
large_get "whole collection" "$base/rest/v1/wide?limit=10000"
large_get "unindexed filter" "$base/rest/v1/wide?price=gte.0&limit=10000"
large_get "select list" "$base/rest/v1/wide?limit=10000&select=n,note"
large_get "ordered" "$base/rest/v1/wide?limit=10000&order=price.desc"
parallel_gets "whole collection" 8 "$base/rest/v1/wide?limit=10000"
