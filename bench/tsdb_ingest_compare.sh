#!/usr/bin/env bash
# Time-series ingest over the network beside InfluxDB 1.x (Debian's influxd) in the same run, each
# write flushed to the device before it is answered on both sides: tavri-server with
# TAVRI_TSDB_SYNC=always (its default) and influxd at its defaults (wal-fsync-delay 0s: an fsync per
# write). One Go loader (bench/tsdb_ingest_loader.go) drives both: closed-loop clients, each sending
# one batch of line protocol at a time on its own connection (Tavri: the native `tsdb` `write_lp`;
# InfluxDB: HTTP POST /write, precision ms). Rows: 5,000 lines per write (InfluxDB's recommended
# batch) and 100 lines per write, at 1 and 8 clients. Rounds alternate which side goes first; each
# row prints both medians, every round's ratio and the median ratio.
# BUILD: a Release tree holding tavri-server (default build/release). SECS: seconds per run
# (default 3). ROUNDS (default 5). ROWS: "clients:batch" pairs (default "1:5000 8:5000 1:100 8:100").
# SERVER_CPUS / GEN_CPUS: taskset lists for the servers and for the loader (default: no pinning).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-3}
ROUNDS=${ROUNDS:-5}
ROWS=${ROWS:-"1:5000 8:5000 1:100 8:100"}
SERVER_CPUS=${SERVER_CPUS:-}
GEN_CPUS=${GEN_CPUS:-}
bash "$here/scripts/install-bench-deps"
[[ -x "$BUILD/tavri-server" ]] || { echo "no tavri-server in $BUILD" >&2; exit 2; }

work=$(mktemp -d /tmp/tavri_tsdb_ingest_XXXXXX)
influx_pid=""
server_pid=""
cleanup() {
    for p in "$influx_pid" "$server_pid"; do
        if [[ -n "$p" ]]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
# Runs a command on a CPU list; in the background (`pin ... &`) the exec makes $! the command's own
# PID, which the cleanup stops.
pin() { local cpus=$1; shift; if [[ -n "$cpus" ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi; }

echo "== building the ingest loader"
GO111MODULE=off GOCACHE="$work/gocache" go build -o "$work/loader" "$here/bench/tsdb_ingest_loader.go"

tport=$(free_port)
echo "== tavri-server (TAVRI_TSDB=1, TAVRI_TSDB_SYNC=always) on 127.0.0.1:$tport"
TAVRI_DATA="$work/tavri" TAVRI_ADDR="127.0.0.1:$tport" TAVRI_TSDB=1 TAVRI_TSDB_SYNC=always \
    TAVRI_READY_FILE="$work/tavri.ready" pin "$SERVER_CPUS" "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
server_pid=$!
for _ in $(seq 600); do [[ -e "$work/tavri.ready" ]] && break; sleep 0.05; done
[[ -e "$work/tavri.ready" ]] || { echo "tavri-server did not start; see $work/tavri.log" >&2; cat "$work/tavri.log" >&2; exit 1; }

echo "== influxd $(influxd version 2>/dev/null | awk '{print $2}') at its defaults (wal-fsync-delay 0s)"
start_influxd "$work/influx" "$SERVER_CPUS"
hport=$influx_port

results=$work/results.txt
: >"$results"
start=1700000000000
run() {  # target addr clients batch round
    start=$((start + 1000000000))
    (pin "$GEN_CPUS" "$work/loader" -target "$1" -addr "$2" -clients "$3" -batch "$4" -secs "$SECS" -start "$start") \
        | sed "s/\$/ $5/" | tee -a "$results"
}
for round in $(seq "$ROUNDS"); do
    for row in $ROWS; do
        c=${row%%:*}
        b=${row##*:}
        if (( round % 2 )); then
            run tavri "127.0.0.1:$tport" "$c" "$b" "$round"
            run influx "127.0.0.1:$hport" "$c" "$b" "$round"
        else
            run influx "127.0.0.1:$hport" "$c" "$b" "$round"
            run tavri "127.0.0.1:$tport" "$c" "$b" "$round"
        fi
    done
done

echo
echo "== points/s, each write flushed before its answer (median of $ROUNDS rounds; ratio = tavri / influxd)"
python3 - "$results" "$ROWS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] != "RESULT": continue
    target, clients, batch, rate, errors, rnd = f[1], int(f[2]), int(f[3]), float(f[4]), int(f[7]), int(f[8])
    r = rows.setdefault((clients, batch), {}).setdefault(rnd, {})
    r[target] = rate
    r[target + "_err"] = errors
print("%-26s %12s %12s %8s  %s" % ("row", "tavri", "influxd", "ratio", "per-round ratios"))
for row in sys.argv[2].split():
    c, b = (int(x) for x in row.split(":"))
    rounds = rows.get((c, b), {})
    t = [r["tavri"] for r in rounds.values() if "tavri" in r and "influx" in r]
    i = [r["influx"] for r in rounds.values() if "tavri" in r and "influx" in r]
    ratios = [r["tavri"] / r["influx"] for r in rounds.values() if r.get("influx")]
    errs = sum(r.get("tavri_err", 0) + r.get("influx_err", 0) for r in rounds.values())
    print("%-26s %12.0f %12.0f %8.2f  %s%s" % (
        "%d client%s, %d lines/write" % (c, "" if c == 1 else "s", b), statistics.median(t), statistics.median(i),
        statistics.median(ratios), " ".join("%.2f" % x for x in ratios), "  (errors: %d)" % errs if errs else ""))
PY
