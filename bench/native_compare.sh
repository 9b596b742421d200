#!/usr/bin/env bash
# Runs the native load generator and, in the same run, redis-benchmark against a private
# redis-server and pgbench against a private PostgreSQL 15 cluster, all on free loopback ports
# with temporary directories; rounds alternate between the systems and the table gives the median
# of each figure and the ratios (Tavri / other).
# BUILD: a Release tree holding tavri-server and bench/native_load_bench (default build/release).
# SECS: seconds per run (default 2). ROUNDS: rounds per system (default 3).
# ONLY: comma list of the comparisons to run, out of ping, insert, find_one (default all three;
#   ping is compared with redis, insert and find_one with PostgreSQL), and the "_id" reads find_id
#   (native find_one {"_id": N}) and rest_id (REST GET by _id): ID_DOCS documents (default
#   1,000,000) with N among the first, middle and recent ids, each against a one-document
#   collection, and beside pgbench reading the same number of rows by primary key.
# FORMATS: comma list of the native formats, json and tavwire (default both).
# Memory: after its ping/insert/find_one runs, tavri-server's resident set (RSS and PSS, two seconds
#   after the last client left); after pgbench's insert and select, the sum over the postmaster and
#   every process under it (RSS, and PSS, which counts shared buffers once); medians and ratios.
# SERVER_CPUS: CPU list the servers (tavri-server, redis-server, PostgreSQL) run on; GEN_CPUS: CPU
#   list of the load generators (native_load_bench, redis-benchmark, pgbench). Unset: unpinned.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-2}
ROUNDS=${ROUNDS:-3}
ONLY=${ONLY:-ping,insert,find_one}
FORMATS=${FORMATS:-json,tavwire}
SERVER_CPUS=${SERVER_CPUS:-}
GEN_CPUS=${GEN_CPUS:-}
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

wants() { [[ ",$ONLY," == *",$1,"* ]]; }
on_servers() { if [[ -n "$SERVER_CPUS" ]]; then taskset -c "$SERVER_CPUS" "$@"; else "$@"; fi; }
on_gen() { if [[ -n "$GEN_CPUS" ]]; then taskset -c "$GEN_CPUS" "$@"; else "$@"; fi; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print ""; else if (NR % 2) print v[(NR+1)/2]; else printf "%.0f\n", (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a != "") printf "%.2f", a / b; else print "n/a" }'; }

echo "== servers on CPUs ${SERVER_CPUS:-any}, load generators on CPUs ${GEN_CPUS:-any}; ${ROUNDS} rounds of ${SECS}s, alternating"
tavri_ops=$(echo "$ONLY" | tr ',' '\n' | grep -E '^(ping|insert|find_one)$' | paste -sd, -) || true
id_ops=$(echo "$ONLY" | tr ',' '\n' | grep -E '^(find_id|rest_id)$' | paste -sd, -) || true
ID_DOCS=${ID_DOCS:-1000000}

# ---- Redis (for ping) ----
if wants ping; then
    rport=$(free_port)
    on_servers redis-server --port "$rport" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" --daemonize no \
        >"$work/redis.log" 2>&1 &
    redis_pid=$!
    for _ in $(seq 100); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
fi

# ---- PostgreSQL (for insert and find_one) ----
pad=$(printf 'x%.0s' $(seq 940))
if wants insert || wants find_one || [[ -n "$id_ops" ]]; then
    pport=$(free_port)
    chown postgres "$work"
    start_postgres "$work/pg" "$pport" trust
    # The postmaster and the processes it has started run on the server CPUs; the backends it
    # forks later inherit its set.
    if [[ -n "$SERVER_CPUS" ]]; then
        for p in "$pg_pid" $(pgrep -P "$pg_pid"); do taskset -a -p -c "$SERVER_CPUS" "$p" >/dev/null; done
    fi
    psql() { runuser -u postgres -- "$PGBIN/psql" -h 127.0.0.1 -p "$pport" -U bench -d postgres -q "$@"; }
    psql -c "CREATE TABLE users (id bigserial PRIMARY KEY, doc jsonb NOT NULL)"
    psql -c "CREATE INDEX users_k ON users (((doc->>'k')::int))"
    psql -c "INSERT INTO users (doc) SELECT jsonb_build_object('k', g, 'name', 'user-' || g, 'pad', '$pad') FROM generate_series(0, 9999) g"
    psql -c "ANALYZE users"
    echo "INSERT INTO users (doc) VALUES ('{\"k\": 1, \"name\": \"user-1\", \"pad\": \"$pad\"}');" >"$work/insert.sql"
    printf '%s\n' '\set k random(0, 9999)' "SELECT doc FROM users WHERE (doc->>'k')::int = :k;" >"$work/select.sql"
    if [[ -n "$id_ops" ]]; then
        psql -c "CREATE TABLE ids (id bigint PRIMARY KEY, doc jsonb NOT NULL)"
        psql -c "INSERT INTO ids SELECT g, jsonb_build_object('n', g, 'name', 'user-' || g, 'city', 'c' || (g % 97)) FROM generate_series(1, $ID_DOCS) g"
        psql -c "ANALYZE ids"
        printf '%s\n' "\\set id random(1, $ID_DOCS)" "SELECT doc FROM ids WHERE id = :id;" >"$work/select_id.sql"
    fi
    chown postgres "$work"/*.sql
fi
# "<rss_kb> <pss_kb>" summed over the postmaster and its children.
pg_memory() {
    local rss=0 pss=0 p r q
    for p in "$pg_pid" $(pgrep -P "$pg_pid"); do
        r=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
        q=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
        rss=$((rss + ${r:-0})) pss=$((pss + ${q:-0}))
    done
    echo "$rss $pss"
}
pgb() {
    on_gen runuser -u postgres -- "$PGBIN/pgbench" -n -h 127.0.0.1 -p "$pport" -U bench -c 64 -j 8 -T "$SECS" -f "$1" postgres \
        | awk '/^tps/ {print $3}'
}

: >"$work/tavri.txt"
: >"$work/other.txt"
: >"$work/tavri_id.txt"
for round in $(seq "$ROUNDS"); do
  if [[ -n "$id_ops" ]]; then
    echo "-- round $round: tavri reads by _id ($ID_DOCS documents)"
    TAVRI_SERVER_BIN="$BUILD/tavri-server" NATIVE_BENCH_SECONDS=$SECS NATIVE_BENCH_OPS="$id_ops" NATIVE_BENCH_ID_DOCS=$ID_DOCS \
        NATIVE_BENCH_FORMATS="$FORMATS" NATIVE_BENCH_SERVER_CPUS="$SERVER_CPUS" NATIVE_BENCH_CONNS=64 \
        on_gen "$BUILD/bench/native_load_bench" | tee -a "$work/tavri_id.txt" | grep -v '^RESULT\|^SERVER_PID'
    echo "pgbench select_id $(pgb "$work/select_id.sql")" | tee -a "$work/other.txt"
  fi
  if [[ -n "$tavri_ops" ]]; then
    echo "-- round $round: tavri native protocol"
    TAVRI_SERVER_BIN="$BUILD/tavri-server" NATIVE_BENCH_SECONDS=$SECS NATIVE_BENCH_OPS="$tavri_ops" \
        NATIVE_BENCH_FORMATS="$FORMATS" NATIVE_BENCH_SERVER_CPUS="$SERVER_CPUS" NATIVE_BENCH_CONNS="${NATIVE_BENCH_CONNS:-1,64,1000}" \
        on_gen "$BUILD/bench/native_load_bench" | tee -a "$work/tavri.txt" | grep -v '^RESULT\|^SERVER_PID'
    echo "-- round $round: peers"
    if wants ping; then
        on_gen redis-benchmark -h 127.0.0.1 -p "$rport" -c 64 -n $((SECS * 100000)) -d 1024 -t ping_inline,set --csv \
            >"$work/redis.csv"
        for t in PING_INLINE SET; do
            v=$(awk -F'"' -v t="$t" '$2==t {print $4}' "$work/redis.csv")
            echo "redis $t $v" | tee -a "$work/other.txt"
        done
    fi
    if wants insert; then echo "pgbench insert $(pgb "$work/insert.sql")" | tee -a "$work/other.txt"; fi
    if wants find_one; then echo "pgbench select $(pgb "$work/select.sql")" | tee -a "$work/other.txt"; fi
    if wants insert || wants find_one; then
        sleep 2
        pg_mem=$(pg_memory)
        echo "pg memory $pg_mem" | tee -a "$work/other.txt"
    fi
  fi
done

tavri() { awk -v op="$1" -v f="$2" -v c="$3" '$1=="RESULT" && $2==op && $3==f && $4==c {print $5}' "$work/tavri.txt" | median; }
other() { awk -v s="$1" -v t="$2" '$1==s && $2==t {print $3}' "$work/other.txt" | median; }

# ---- Ratios ----
echo
if [[ -n "$id_ops" ]]; then
    # Medians over the rounds; p99 is the median of the rounds' p99s.
    idfig() { awk -v op="$1" -v f="$2" -v w="$3" -v col="$4" '$1=="RESULT" && $2==op && $3==f && $4==w {print $col}' "$work/tavri_id.txt" | median; }
    pg_id=$(other pgbench select_id)
    printf '%-34s %10s %8s %14s %12s\n' "read by _id (64 connections)" "ops/s" "p99_us" "one-doc/this" "this/pg"
    for op in ${id_ops//,/ }; do
        fs=$FORMATS; [[ $op == rest_id ]] && fs=http
        for f in ${fs//,/ }; do
            one=$(idfig "$op" "$f" one_doc 6)
            for w in one_doc first middle recent; do
                a=$(idfig "$op" "$f" "$w" 6) p=$(idfig "$op" "$f" "$w" 8)
                printf '%-34s %10s %8s %14s %12s\n' "$op ($f) $w" "$a" "$p" "$(ratio "$one" "$a")" "$(ratio "$a" "$pg_id")"
            done
        done
    done
    printf '%-34s %10s\n' "pgbench select by primary key" "$pg_id"
    echo
fi
[[ -z "$tavri_ops" ]] || printf '%-44s %12s %12s %8s\n' "comparison (64 connections, medians)" "tavri" "other" "ratio"
for f in ${FORMATS//,/ }; do
    if wants ping; then
        a=$(tavri ping "$f" 64) b=$(other redis PING_INLINE)
        printf '%-44s %12s %12s %8s\n' "ping ($f) vs redis PING_INLINE" "$a" "$b" "$(ratio "$a" "$b")"
    fi
    if wants insert; then
        a=$(tavri insert "$f" 64) b=$(other pgbench insert)
        printf '%-44s %12s %12s %8s\n' "insert 1KB ($f) vs pgbench jsonb insert" "$a" "$b" "$(ratio "$a" "$b")"
    fi
    if wants find_one; then
        a=$(tavri find_one "$f" 64) b=$(other pgbench select)
        printf '%-44s %12s %12s %8s\n' "find_one ($f) vs pgbench indexed select" "$a" "$b" "$(ratio "$a" "$b")"
    fi
done
if wants ping; then printf '%-44s %12s\n' "redis SET (1KB, 64 clients)" "$(other redis SET)"; fi
if wants insert || wants find_one; then
    mem() { awk -v c="$1" '$1=="MEMORY" {printf "%.0f\n", $c / 1024}' "$work/tavri.txt" | median; }
    pgmem() { awk -v c="$1" '$1=="pg" && $2=="memory" {printf "%.0f\n", $c / 1024}' "$work/other.txt" | median; }
    a=$(mem 2) b=$(pgmem 3)
    printf '%-44s %12s %12s %8s\n' "RSS MiB after the runs vs PostgreSQL (sum)" "$a" "$b" "$(ratio "$a" "$b")"
    a=$(mem 4) b=$(pgmem 4)
    printf '%-44s %12s %12s %8s\n' "PSS MiB after the runs vs PostgreSQL (sum)" "$a" "$b" "$(ratio "$a" "$b")"
    printf '%-44s %12s\n' "tavri-server peak RSS MiB (VmHWM)" "$(mem 3)"
fi
