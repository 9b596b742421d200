#!/usr/bin/env bash
# Runs the time-series engine measurements (bench/tsdb_load_bench) and, in the same run, the same
# workload against a private PostgreSQL 15 cluster (synchronous_commit on, fsync on) holding
# table (ts timestamptz, series int, value float8) with BRIN on ts and B-tree on (series, ts):
# COPY of 5,000 rows per commit from 1 and 8 connections; a day of 10 Hz data in 10 series with a
# 1-minute mean (date_bin), a 1-hour max by series and the p99 of an hour, warm, median of 5;
# bytes per row. Then the bytes per point of a two-decimal random walk (40 series of 20,000
# samples at 10 s) in InfluxDB 1.x (Debian's influxd, when installed) on loopback: right after the
# writes, and after its cache snapshot and full compaction (cold durations set to 1 s instead of
# 10 min and 4 h, so the run need not wait for them). Prints the table, the ratios and where
# Tavri's bytes go.
# BUILD: a Release tree holding bench/tsdb_load_bench (default build/release). SECS: seconds per
# ingest run (default 3). ONLY=bytes: only the bytes-per-point rows (no PostgreSQL).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-3}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
ONLY=${ONLY:-}
if [[ -n "$ONLY" && "$ONLY" != bytes ]]; then
    echo "ONLY: unknown value '$ONLY' (known: bytes)" >&2
    exit 2
fi
work=$(mktemp -d /tmp/tavri_tsdb_compare_XXXXXX)
influx_pid=""

cleanup() {
    stop_postgres
    if [[ -n "$influx_pid" ]]; then kill "$influx_pid" 2>/dev/null || true; wait "$influx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

source "$here/bench/common.sh"

echo "== tavri time-series engine (in process, sync always)"
TSDB_BENCH_ONLY=$ONLY TSDB_BENCH_SECONDS=$SECS "$BUILD/bench/tsdb_load_bench" | tee "$work/tavri.txt"
tavri() { awk -v n="$1" '$1=="RESULT" && $2==n {print $3}' "$work/tavri.txt"; }

# InfluxDB: bytes of the database's shard and WAL files per point. Prints "written compacted".
influx_bytes() {
    local dir=$work/influx hport
    start_influxd "$dir" "" '  cache-snapshot-write-cold-duration = "1s"
  compact-full-write-cold-duration = "1s"' || return 1
    hport=$influx_port
    # The workload of tsdb_load_bench's random_walk_2dp: 1% of samples 1-3 ms late, steps of
    # N(0, 1) rounded to two decimals; each value written as its shortest decimal.
    python3 - "$hport" <<'PY'
import http.client, random, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
r = random.Random(11)
vals = [100.0] * 40
buf = []
def post():
    conn.request("POST", "/write?db=bench&precision=ms", "\n".join(buf).encode())
    resp = conn.getresponse()
    resp.read()
    if resp.status != 204:
        sys.exit("influx write: %d" % resp.status)
    buf.clear()
for i in range(20000):
    ts = 1700000000000 + i * 10000
    if r.random() < 0.01:
        ts += 1 + r.randrange(3)
    for s in range(40):
        vals[s] = round((vals[s] + r.gauss(0, 1)) * 100) / 100
        buf.append("mix,s=%d v=%r %d" % (s, vals[s], ts))
    if len(buf) >= 5000:
        post()
if buf:
    post()
PY
    local points=800000
    # The shard (TSM files, field index) and the WAL; the series file, eight segments of 4 MiB
    # allocated up front whatever the series count, is left out.
    files_bytes() {
        find "$dir/data/bench" "$dir/wal/bench" -path "$dir/data/bench/_series" -prune -o -type f -printf '%s\n' |
            awk '{n += $1} END {print n + 0}'
    }
    local written
    written=$(files_bytes)
    # Compacted: no WAL bytes left, no compaction temporaries, the file list unchanged for 5 s.
    local last="" same=0 sig
    for _ in $(seq 300); do
        sig=$(find "$dir/data/bench" "$dir/wal/bench" -type f -printf '%p %s\n' | sort | md5sum)
        if [[ "$sig" == "$last" ]] && [[ -z "$(find "$dir/data/bench" -name '*.tmp')" ]] &&
            [[ $(find "$dir/wal/bench" -type f -printf '%s\n' | awk '{n += $1} END {print n + 0}') == 0 ]]; then
            same=$((same + 1))
            ((same >= 5)) && break
        else
            same=0
        fi
        last=$sig
        sleep 1
    done
    ((same >= 5)) || echo "influxd did not settle; its last state is measured" >&2
    local compacted
    compacted=$(files_bytes)
    kill "$influx_pid"
    wait "$influx_pid" 2>/dev/null || true
    influx_pid=""
    awk -v w="$written" -v c="$compacted" -v n="$points" 'BEGIN { printf "%.3f %.3f\n", w / n, c / n }'
}

influx_written="n/a"
influx_compacted="n/a"
if command -v influxd >/dev/null; then
    echo "== InfluxDB $(influxd version | awk '{print $2}') (two-decimal random walk)"
    influx_bytes >"$work/influx.txt"
    read -r influx_written influx_compacted <"$work/influx.txt"
    echo "bytes/point: right after the writes $influx_written, after snapshot and full compaction $influx_compacted"
else
    echo "== InfluxDB: influxd not installed (apt-get install influxdb), its rows are left out"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
split_table() {
    local w=$1 part
    printf '%-38s %10s\n' "where the bytes go ($w)" "B/point"
    for part in block_file record_keys record_fields block_headers timestamps values log manifest watermarks \
        other_files block_file_xor_only; do
        printf '  %-36s %10s\n' "$part" "$(tavri "split_${w}_$part")"
    done
    printf '  %-36s %10s\n' "store directory" "$(tavri "bytes_per_point_$w")"
}
bytes_rows() {
    echo
    printf '%-44s %10s %10s %10s\n' "bytes per point, two-decimal random walk" "tavri" "influxdb" "ratio"
    printf '%-44s %10s %10s %10s\n' "vs influxdb right after the writes" "$(tavri bytes_per_point_random_walk_2dp)" \
        "$influx_written" "$(ratio "$influx_written" "$(tavri bytes_per_point_random_walk_2dp)")"
    printf '%-44s %10s %10s %10s\n' "vs influxdb after snapshot, full compaction" "$(tavri bytes_per_point_random_walk_2dp)" \
        "$influx_compacted" "$(ratio "$influx_compacted" "$(tavri bytes_per_point_random_walk_2dp)")"
    echo
    for w in random_walk_2dp random_walk mix; do split_table "$w"; done
}
if [[ "$ONLY" == bytes ]]; then
    bytes_rows
    exit 0
fi

echo "== PostgreSQL 15 (synchronous_commit=on, fsync=on)"
pport=$(free_port)
chown postgres "$work"
start_postgres "$work/pg" "$pport" trust max_wal_size=4GB
psql() { runuser -u postgres -- "$PGBIN/psql" -h 127.0.0.1 -p "$pport" -U bench -d postgres -qAt "$@"; }
psql -c "CREATE TABLE t (ts timestamptz NOT NULL, series int NOT NULL, value float8 NOT NULL)"
psql -c "CREATE INDEX t_ts ON t USING brin (ts)"
psql -c "CREATE INDEX t_series_ts ON t (series, ts)"

# Ingest: each COPY of 5,000 rows is its own commit.
python3 - "$work/rows.csv" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(5000):
        f.write("2023-11-14 22:13:20.%03d+00,%d,%d.5\n" % (i % 1000, i % 10, i % 100))
PY
chown postgres "$work/rows.csv"
copy_rate() {
    local conns=$1 end=$((SECONDS + SECS)) pids=()
    : >"$work/copies"
    for c in $(seq "$conns"); do
        (n=0; while ((SECONDS < end)); do
             psql -c "COPY t FROM '$work/rows.csv' CSV" >/dev/null; n=$((n + 1))
         done; echo "$n" >>"$work/copies") &
        pids+=($!)
    done
    wait "${pids[@]}"
    awk -v s="$SECS" '{n += $1} END {printf "%.0f", n * 5000 / s}' "$work/copies"
}
pg_copy_1=$(copy_rate 1)
pg_copy_8=$(copy_rate 8)
echo "COPY rows/s: 1 connection $pg_copy_1, 8 connections $pg_copy_8"

# A day of 10 Hz data in 10 series.
psql -c "TRUNCATE t"
psql -c "INSERT INTO t SELECT to_timestamp(1700006400 - 1700006400 % 86400) + g * interval '100 ms', s, (random() * 1000)::int / 10.0
         FROM generate_series(0, 863999) g, generate_series(0, 9) s"
psql -c "VACUUM ANALYZE t"
day="'$(date -u -d @$((1700006400 - 1700006400 % 86400)) '+%Y-%m-%d %H:%M:%S')+00'"
median_ms() {
    local sql=$1
    for i in 1 2 3 4 5 6; do
        psql -c "\\timing on" -c "$sql" | awk '/^Time:/ {print $2}' | tail -1
    done | tail -5 | sort -n | awk '{a[NR]=$1} END {print a[3]}'
}
pg_q1=$(median_ms "SELECT date_bin('1 minute', ts, $day::timestamptz) b, avg(value) FROM t WHERE series = 3 AND ts >= $day AND ts < $day::timestamptz + interval '1 day' GROUP BY b")
pg_q2=$(median_ms "SELECT series, date_bin('1 hour', ts, $day::timestamptz) b, max(value) FROM t WHERE ts >= $day AND ts < $day::timestamptz + interval '1 day' GROUP BY series, b")
pg_q3=$(median_ms "SELECT percentile_cont(0.99) WITHIN GROUP (ORDER BY value) FROM t WHERE ts >= $day::timestamptz + interval '1 hour' AND ts < $day::timestamptz + interval '2 hours'")
pg_bytes=$(psql -c "SELECT pg_total_relation_size('t')::float8 / count(*) FROM t")
echo "queries (ms): 1-minute mean $pg_q1, 1-hour max by series $pg_q2, p99 of an hour $pg_q3; bytes/row $pg_bytes"

ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
echo
printf '%-40s %14s %14s %8s\n' "measure" "tavri" "postgresql" "ratio"
printf '%-40s %14s %14s %8s\n' "ingest, 1 connection (points/s)" "$(tavri ingest_1)" "$pg_copy_1" "$(ratio "$(tavri ingest_1)" "$pg_copy_1")"
printf '%-40s %14s %14s %8s\n' "ingest, 8 connections (points/s)" "$(tavri ingest_8)" "$pg_copy_8" "$(ratio "$(tavri ingest_8)" "$pg_copy_8")"
printf '%-40s %14s %14s %8s\n' "1-minute mean, one series (ms)" "$(ms "$(tavri q_1min_mean_one_series)")" "$pg_q1" "$(ratio "$pg_q1" "$(ms "$(tavri q_1min_mean_one_series)")")"
printf '%-40s %14s %14s %8s\n' "1-hour max by series (ms)" "$(ms "$(tavri q_1h_max_by_series)")" "$pg_q2" "$(ratio "$pg_q2" "$(ms "$(tavri q_1h_max_by_series)")")"
printf '%-40s %14s %14s %8s\n' "p99 of an hour (ms)" "$(ms "$(tavri q_p99_one_hour)")" "$pg_q3" "$(ratio "$pg_q3" "$(ms "$(tavri q_p99_one_hour)")")"
printf '%-40s %14s %14s\n' "bytes per point (mix / random walk / pg)" "$(tavri bytes_per_point_mix) / $(tavri bytes_per_point_random_walk)" "$pg_bytes"
printf '%-40s %14s\n' "bytes per point, two-decimal random walk" "$(tavri bytes_per_point_random_walk_2dp)"
printf '%-40s %14s\n' "checkpoint: total / worst write stall (s)" "$(tavri checkpoint_total) / $(tavri checkpoint_worst_write_stall)"
printf '%-40s %14s\n' "open with a 64 MiB log (s)" "$(tavri open_64mib_log)"
printf '%-40s %14s\n' "RSS per sealed point (B)" "$(tavri rss_bytes_per_sealed_point)"
bytes_rows
