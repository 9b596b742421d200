#!/usr/bin/env bash
# Runs the native load generator and, in the same run, redis-benchmark against a private
# redis-server and pgbench against a private PostgreSQL 15 cluster, all on free loopback ports
# with temporary directories; prints the table and the ratios.
# BUILD: a Release tree holding tavri-server and bench/native_load_bench (default build/release).
# SECS: seconds per run (default 2).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-2}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
work=$(mktemp -d /tmp/tavri_compare_XXXXXX)
redis_pid=""

cleanup() {
    if [[ -n "$redis_pid" ]]; then kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; fi
    stop_postgres
    rm -rf "$work"
}
trap cleanup EXIT

source "$here/bench/common.sh"

# ---- Tavri ----
echo "== tavri native protocol (${SECS}s per run)"
TAVRI_SERVER_BIN="$BUILD/tavri-server" NATIVE_BENCH_SECONDS=$SECS "$BUILD/bench/native_load_bench" | tee "$work/tavri.txt"
tavri() { awk -v op="$1" -v f="$2" -v c="$3" '$1=="RESULT" && $2==op && $3==f && $4==c {print $5}' "$work/tavri.txt"; }

# ---- Redis ----
echo "== redis-benchmark (64 clients)"
rport=$(free_port)
redis-server --port "$rport" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" --daemonize no \
    >"$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 100); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
redis-benchmark -h 127.0.0.1 -p "$rport" -c 64 -n $((SECS * 100000)) -d 1024 -t ping_inline,set --csv \
    | tee "$work/redis.csv"
redis() { awk -F'"' -v t="$1" '$2==t {print $4}' "$work/redis.csv"; }

# ---- PostgreSQL ----
echo "== pgbench (64 clients, synchronous_commit=on, fsync=on: every commit durable, as Tavri's default)"
pport=$(free_port)
chown postgres "$work"
start_postgres "$work/pg" "$pport" trust
pad=$(printf 'x%.0s' $(seq 940))
psql() { runuser -u postgres -- "$PGBIN/psql" -h 127.0.0.1 -p "$pport" -U bench -d postgres -q "$@"; }
psql -c "CREATE TABLE users (id bigserial PRIMARY KEY, doc jsonb NOT NULL)"
psql -c "CREATE INDEX users_k ON users (((doc->>'k')::int))"
psql -c "INSERT INTO users (doc) SELECT jsonb_build_object('k', g, 'name', 'user-' || g, 'pad', '$pad') FROM generate_series(0, 9999) g"
psql -c "ANALYZE users"
echo "INSERT INTO users (doc) VALUES ('{\"k\": 1, \"name\": \"user-1\", \"pad\": \"$pad\"}');" >"$work/insert.sql"
printf '%s\n' '\set k random(0, 9999)' "SELECT doc FROM users WHERE (doc->>'k')::int = :k;" >"$work/select.sql"
chown postgres "$work"/*.sql
pgb() {
    runuser -u postgres -- "$PGBIN/pgbench" -n -h 127.0.0.1 -p "$pport" -U bench -c 64 -j 8 -T "$SECS" -f "$1" postgres \
        | awk '/^tps/ {print $3}'
}
pg_insert=$(pgb "$work/insert.sql")
pg_select=$(pgb "$work/select.sql")
echo "pgbench insert tps: $pg_insert"
echo "pgbench select tps: $pg_select"

# ---- Ratios ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
printf '%-44s %12s %12s %8s\n' "comparison (64 connections)" "tavri" "other" "ratio"
for f in json tavwire; do
    printf '%-44s %12s %12s %8s\n' "ping ($f) vs redis PING_INLINE" "$(tavri ping $f 64)" "$(redis PING_INLINE)" \
        "$(ratio "$(tavri ping $f 64)" "$(redis PING_INLINE)")"
    printf '%-44s %12s %12s %8s\n' "insert 1KB ($f) vs pgbench jsonb insert" "$(tavri insert $f 64)" "$pg_insert" \
        "$(ratio "$(tavri insert $f 64)" "$pg_insert")"
    printf '%-44s %12s %12s %8s\n' "find_one ($f) vs pgbench indexed select" "$(tavri find_one $f 64)" "$pg_select" \
        "$(ratio "$(tavri find_one $f 64)" "$pg_select")"
done
printf '%-44s %12s\n' "redis SET (1KB, 64 clients)" "$(redis SET)"
