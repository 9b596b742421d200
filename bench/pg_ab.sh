#!/usr/bin/env bash
# Two builds of tavri-server side by side on the PostgreSQL port: both servers (auth on, a
# readwrite account, as bench/pg_compare.sh runs them) pinned to SERVER_CPUS, each loaded once,
# then pgbench's point select at CLIENTS clients for SECS seconds against A and B in turn, ROUNDS
# times (A first in odd rounds, B first in even ones), only one server under load at a time. Prints
# every round's transactions per second and server CPU milliseconds per 1,000 transactions (user
# plus system, and user alone, from /proc), the medians and their ratio (B / A): what a change costs or saves per
# transaction, measured in the same minutes on the same cores, which two runs of pg_compare.sh a
# few minutes apart do not give on a shared host.
# A, B: Release trees holding tavri-server (B defaults to build/release). MODE: pgbench -M
# (default prepared). SCALE: pgbench scale (default 10: 1M accounts). CLIENTS (default 16). SECS
# (default 5). ROUNDS (default 5). HOG: busy loops (default 0) pinned to SERVER_CPUS for the whole
# run, as pg_compare.sh's HOG.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
A=${A:?A names the Release tree of the first build}
B=${B:-$here/build/release}
MODE=${MODE:-prepared}
SCALE=${SCALE:-10}
CLIENTS=${CLIENTS:-16}
SECS=${SECS:-5}
ROUNDS=${ROUNDS:-5}
HOG=${HOG:-0}
[[ $HOG =~ ^[0-9]+$ ]] || { echo "HOG is a count of busy loops, not '$HOG'" >&2; exit 1; }
[[ $MODE == prepared || $MODE == simple || $MODE == extended ]] || { echo "MODE is prepared, simple or extended, not '$MODE'" >&2; exit 1; }
for side in "$A" "$B"; do [[ -x $side/tavri-server ]] || { echo "no tavri-server in $side" >&2; exit 1; }; done
SERVER_CPUS=${SERVER_CPUS:-0,1}
GEN_CPUS=${GEN_CPUS:-2-$(($(nproc) - 1))}
PASS=bench-Secret1
work=$(mktemp -d /tmp/tavri_pgab_XXXXXX)
pids=()
hog_pid=""
cleanup() {
    if [[ -n "$hog_pid" ]]; then kill -- -"$hog_pid" 2>/dev/null || true; fi
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
for tool in pgbench psql taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install postgresql-15 util-linux)" >&2; exit 1; }
done

pgbench_accounts_sql "$SCALE" >"$work/load.sql"
pgbench_select_script "$work/select.sql"
chmod 755 "$work"
chmod 644 "$work"/*.sql
export PGPASSWORD=$PASS PGSSLMODE=disable

declare -A port pid
for side in A B; do
    tree=${!side}
    port[$side]=$(free_port)
    TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri-$side" TAVRI_SQL=1 TAVRI_AUTH=1 TAVRI_PG_PORT=${port[$side]} \
        TAVRI_READY_FILE="$work/ready-$side" setsid taskset -c "$SERVER_CPUS" "$tree/tavri-server" >"$work/tavri-$side.log" 2>&1 &
    pid[$side]=$!
    pids+=("${pid[$side]}")
    for _ in $(seq 600); do [[ -f "$work/ready-$side" ]] && break; sleep 0.1; done
    [[ -f "$work/ready-$side" ]] || { echo "tavri-server $side did not start:" >&2; cat "$work/tavri-$side.log" >&2; exit 1; }
    addr=$(sed -n 's/^addr=//p' "$work/ready-$side")
    tavri_bench_account "$addr" "$(cat "$work/tavri-$side/_auth/initial_admin_password")" "$PASS"
    psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "${port[$side]}" -U bench -d tavri -f "$work/load.sql" >/dev/null
done
if ((HOG > 0)); then
    start_busy_loops "$HOG" "$SERVER_CPUS"
    hog_pid=$busy_pid
fi

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14, $15}' "/proc/${pid[$1]}/stat"; }
run() {  # side seconds -> transactions
    taskset -c "$GEN_CPUS" pgbench -n -h 127.0.0.1 -p "${port[$1]}" -U bench -D scale="$SCALE" -c "$CLIENTS" \
        -j $((CLIENTS < 4 ? CLIENTS : 4)) -T "$2" -M "$MODE" -f "$work/select.sql" tavri 2>&1 |
        awk '/number of transactions actually processed/ {split($NF, a, "/"); print a[1]; exit}'
}
for side in A B; do run "$side" 2 >/dev/null; done  # warm-up
declare -A tps cpu usr
echo "A: $A"
echo "B: $B"
echo "pgbench select -M $MODE, $CLIENTS clients, ${SECS}s per run, $ROUNDS rounds, servers on $SERVER_CPUS, busy loops there: $HOG; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$ROUNDS"); do
    order="A B"
    ((r % 2)) || order="B A"
    for side in $order; do
        read -r u0 s0 < <(ticks "$side")
        n=$(run "$side" "$SECS")
        read -r u1 s1 < <(ticks "$side")
        tps[$side]+="$(awk -v n="$n" -v s="$SECS" 'BEGIN {printf "%.0f", n / s}') "
        cpu[$side]+="$(awk -v t=$((u1 - u0 + s1 - s0)) -v n="$n" -v hz="$hz" 'BEGIN {printf "%.2f", t * 1e6 / hz / n}') "
        usr[$side]+="$(awk -v t=$((u1 - u0)) -v n="$n" -v hz="$hz" 'BEGIN {printf "%.2f", t * 1e6 / hz / n}') "
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
printf '%-32s %10s %10s %7s\n' "(medians)" A B "B / A"
ta=$(median <<<"${tps[A]}") tb=$(median <<<"${tps[B]}")
ca=$(median <<<"${cpu[A]}") cb=$(median <<<"${cpu[B]}")
printf '%-32s %10s %10s %7s   A: %s B: %s\n' "transactions per second" "$ta" "$tb" \
    "$(awk -v a="$ta" -v b="$tb" 'BEGIN {printf "%.3f", b / a}')" "${tps[A]}" "${tps[B]}"
printf '%-32s %10s %10s %7s   A: %s B: %s\n' "server CPU ms per 1000 txns" "$ca" "$cb" \
    "$(awk -v a="$ca" -v b="$cb" 'BEGIN {printf "%.3f", b / a}')" "${cpu[A]}" "${cpu[B]}"
ua=$(median <<<"${usr[A]}") ub=$(median <<<"${usr[B]}")
printf '%-32s %10s %10s %7s   A: %s B: %s\n' "  of which user" "$ua" "$ub" \
    "$(awk -v a="$ua" -v b="$ub" 'BEGIN {printf "%.3f", b / a}')" "${usr[A]}" "${usr[B]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
