#!/usr/bin/env bash
# The statements of bench/sql_analytic_bench.cpp timed in PostgreSQL over the same tables and row
# counts: each statement runs RUNS times (default 5) after one warm-up run and the best and
# median times are printed in milliseconds. PGPORT (and PGHOST, PGUSER, PGDATABASE) name a running
# server that holds the tables; LOAD=1 creates and fills them first (ROWS rows, default 1000000).
set -euo pipefail
RUNS=${RUNS:-5}
ROWS=${ROWS:-1000000}
psql_q() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }
if [[ "${LOAD:-0}" == 1 ]]; then
    psql_q <<SQL
DROP TABLE IF EXISTS g, dim, fact, w, ja, jb;
CREATE TABLE g (ki INT, kt TEXT, kd DOUBLE PRECISION, v INT);
INSERT INTO g SELECT k, 'key' || k, k + 0.5, (random() * 99)::int
  FROM (SELECT (random() * 999)::int AS k FROM generate_series(1, $ROWS)) s;
CREATE TABLE dim (id INT PRIMARY KEY, region TEXT);
INSERT INTO dim SELECT i, 'r' || (i % 10) FROM generate_series(0, 99999) i;
CREATE TABLE fact (cust INT, total INT);
INSERT INTO fact SELECT (random() * 99999)::int, (random() * 99)::int FROM generate_series(1, $ROWS);
CREATE TABLE w (p INT, o INT, v INT);
INSERT INTO w SELECT (random() * 999)::int, (random() * 999999)::int, (random() * 99)::int FROM generate_series(1, $ROWS);
CREATE TABLE ja (id INT, k INT, v INT);
INSERT INTO ja SELECT i, (random() * 999999)::int, i % 100 FROM generate_series(1, 1000000) i;
CREATE TABLE jb (id INT, k INT, w INT);
INSERT INTO jb SELECT i, (random() * 999999)::int, i % 10 FROM generate_series(1, 1000000) i;
VACUUM ANALYZE;
SQL
fi
queries=(
    "group_by_int|SELECT ki, count(*), sum(v) FROM g GROUP BY ki"
    "group_by_text|SELECT kt, count(*), sum(v) FROM g GROUP BY kt"
    "group_by_double|SELECT kd, count(*), sum(v) FROM g GROUP BY kd"
    "order_by_limit|SELECT ki, kt, kd, v FROM g ORDER BY kd DESC, v LIMIT 10"
    "join_aggregate|SELECT d.region, count(*), sum(f.total) FROM fact f JOIN dim d ON f.cust = d.id GROUP BY d.region"
    "row_number|SELECT max(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY o) AS rn FROM w) s"
    "running_sum|SELECT max(rs) FROM (SELECT SUM(v) OVER (PARTITION BY p ORDER BY o) AS rs FROM w) s"
    "hash_join|SELECT count(*), sum(ja.v + jb.w) FROM ja JOIN jb ON ja.k = jb.k"
)
printf '%-16s %10s %10s\n' query best_ms median_ms
for q in "${queries[@]}"; do
    name=${q%%|*}
    sql=${q#*|}
    times=$( { echo '\timing on'; for _ in $(seq $((RUNS + 1))); do echo "$sql;"; done; } | psql -X -q -o /dev/null \
        | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -n "$RUNS" | sort -n)
    best=$(head -1 <<<"$times")
    median=$(sed -n "$(((RUNS + 1) / 2))p" <<<"$times")
    printf '%-16s %10s %10s\n' "$name" "$best" "$median"
done
