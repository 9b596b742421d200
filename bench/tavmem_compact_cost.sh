#!/usr/bin/env bash
# What record-file compaction costs a durable TavMem server (TAVRI_TAVMEM_SQL=1) under
# `redis-benchmark --threads 8 -c 50 -P 16 -r 100000 -t mset -n N` (default 600000), server
# pinned to SERVER_CPUS (0,1), with compaction on and off (TAVRI_AUTO_COMPACT=0), a fresh
# server each: the rate; CPU per request per thread (from /proc schedstat); `perf record -N`
# samples for PERF_SECS (default 5) by thread and top symbols; the server's compaction lines
# (how many, how long writers were held off, how long each took before its flush and rename);
# with STRACE=1, `strace -f -T` of fsync and fdatasync on every thread over a second run of N/3
# (count per thread and median/p90 time; a traced server is much slower, so this takes minutes:
# compare counts and latencies, not its rate).
#   flock /work/bench.lock env SERVER=build/rel/tavri-server bench/tavmem_compact_cost.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SERVER:-$here/build/rel/tavri-server}
N=${N:-600000}
PERF_SECS=${PERF_SECS:-5}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
MODES=${MODES:-on off}
source "$here/bench/common.sh"
work=$(mktemp -d /tmp/tavmem_compact_cost_XXXXXX)
pid=""
cleanup() {
    stop_durable_tavmem
    rm -rf "$work"
}
trap cleanup EXIT
bench() {  # n -> rate
    taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" --threads 8 -c 50 -P 16 -r 100000 -n "$1" -q -t mset \
        2>/dev/null | benchmark_rates | awk -F: '{split($2,a," "); print a[1]}'
}
threads() { for t in /proc/"$pid"/task/*; do echo "$(tr ' ' '_' <"$t/comm") $(awk '{print $1}' "$t/schedstat")"; done; }
echo "load: $(uptime)"
for mode in $MODES; do
    ac=1; [[ $mode == off ]] && ac=0
    export TAVRI_AUTO_COMPACT=$ac
    start_durable_tavmem "$SERVER" "$work" "$SERVER_CPUS" || exit 1
    threads | sort >"$work/t0"
    bench "$N" >"$work/rate" &
    bp=$!
    sleep 2
    perf record -N -q -o "$work/perf.data" -p "$pid" -F 999 -- sleep "$PERF_SECS" >/dev/null 2>&1 || true
    wait "$bp"
    threads | sort >"$work/t1"
    r=$(cat "$work/rate")
    echo "== compaction $mode: $r requests/s"
    join -a2 -e0 -o 0,1.2,2.2 "$work/t0" "$work/t1" | awk -v n="$N" '{d=($3-$2)/1000/n; tot+=d; if (d>0.05) printf "  %-16s %.2f us/request\n", $1, d} END {printf "  %-16s %.2f us/request\n", "all", tot}'
    grep -h "compacted" "$work/server.log" >"$work/compacted" || true
    awk '{for(i=1;i<=NF;i++){if($i=="off") h[++n]=$(i+1); if($i=="took") t[n]=$(i+1)}} END {if (!n) {print "  compactions: 0"; exit}; printf "  compactions: %d; writers held off (us):", n; for(i=1;i<=n;i++) printf " %s", h[i]; printf "\n  whole compaction (ms):"; for(i=1;i<=n;i++) printf " %s", t[i]; print ""}' "$work/compacted"
    perf report -i "$work/perf.data" --no-children --sort comm --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -8 | sed 's/^/  /'
    perf report -i "$work/perf.data" --no-children --sort comm,sym --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -25 | sed 's/^/  /'
    stop_durable_tavmem
    [[ "${STRACE:-0}" == 1 ]] || continue
    start_durable_tavmem "$SERVER" "$work" "$SERVER_CPUS" || exit 1
    strace -f -T -e trace=fsync,fdatasync -p "$pid" -o "$work/strace" 2>/dev/null &
    sp=$!
    sleep 0.5
    bench $((N / 3)) >/dev/null
    kill "$sp" 2>/dev/null || true; wait "$sp" 2>/dev/null || true
    for t in /proc/"$pid"/task/*; do echo "${t##*/} $(tr ' ' '_' <"$t/comm")"; done >"$work/tids"
    awk 'NR==FNR {name[$1]=$2; next} /fsync|fdatasync/ && /<[0-9.]+>$/ {match($0, /<[0-9.]+>$/); t=substr($0, RSTART+1, RLENGTH-2)*1e6; k=name[$1] " " ($2 ~ /^fsync/ ? "fsync" : "fdatasync"); print k, t}' "$work/tids" "$work/strace" |
        sort -k1,2 -k3n | awk '{k=$1" "$2; c[k]++; v[k,c[k]]=$3; s[k]+=$3} END {for (k in c) printf "  flush %-26s %6d calls  median %7.0f us  p90 %7.0f us  total %6.0f ms\n", k, c[k], v[k,int(c[k]/2)+1], v[k,int(c[k]*0.9)+1], s[k]/1000}' | sort
    stop_durable_tavmem
done
