#!/usr/bin/env bash
# S3 throughput beside fio and nginx, in the same run: the load generator (bench/s3_load_bench)
# PUTs and GETs objects of 4 KiB, 1 MiB and 64 MiB over 1, 16 and 64 kept-alive connections
# against tavri-server with TAVRI_BLOB_SYNC on and off (plain requests), then signed with
# Signature V4 (sync off); fio writes and reads as many files of each size (--fsync_on_close=1
# for the synced rows); nginx (own config on 127.0.0.1, sendfile) serves the same bytes to the
# same generator. Peak RSS of each server run is printed. Everything on free loopback ports and a
# temporary directory; nginx and the server are stopped by their PIDs.
# BUILD: a Release tree holding tavri-server and bench/s3_load_bench (default build/release).
# SECS: seconds per run (default 3). BIG_CONNS: connection counts for 64 MiB (default 1,16: at
# 64 connections 4 GiB would be in flight at once).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SECS=${SECS:-3}
BIG_CONNS=${BIG_CONNS:-1,16}
work=$(mktemp -d /tmp/tavri_s3_compare_XXXXXX)
nginx_pid=""
server_pid=""
gen="$BUILD/bench/s3_load_bench"

source "$here/bench/common.sh"
trap cleanup_nginx_and_server EXIT

run_gen() {  # label port [env...]
    local label=$1 port=$2
    shift 2
    env S3_BENCH_PORT="$port" S3_BENCH_LABEL="$label" S3_BENCH_SECONDS="$SECS" S3_BENCH_SIZES=4096,1048576 \
        S3_BENCH_CONNS=1,16,64 "$@" "$gen"
    env S3_BENCH_PORT="$port" S3_BENCH_LABEL="$label" S3_BENCH_SECONDS="$SECS" S3_BENCH_SIZES=67108864 \
        S3_BENCH_CONNS="$BIG_CONNS" "$@" "$gen"
}

start_server() {  # sync [env...]
    local sync=$1
    shift
    rm -rf "$work/data" "$work/ready"
    env -i PATH="$PATH" HOME="$HOME" TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/data" TAVRI_READY_FILE="$work/ready" \
        TAVRI_S3_PORT=auto TAVRI_BLOB_SYNC="$sync" "$@" "$BUILD/tavri-server" >/dev/null 2>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 200); do [[ -f "$work/ready" ]] && break; sleep 0.05; done
    s3port=$(sed -n 's/^s3=//p' "$work/ready")
}

stop_server() {
    echo "peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$server_pid/status)"
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

for sync in 1 0; do
    echo "== tavri-server, TAVRI_BLOB_SYNC=$sync, plain"
    start_server "$sync"
    curl -s -X PUT "http://127.0.0.1:$s3port/bench" >/dev/null
    run_gen "s3-sync$sync" "$s3port"
    stop_server
done

echo "== tavri-server, TAVRI_BLOB_SYNC=0, signed"
start_server 0 TAVRI_S3_ACCESS_KEY=bench TAVRI_S3_SECRET_KEY=bench-secret
python3 - "$s3port" <<'PY'
import sys, boto3
from botocore.config import Config
boto3.client("s3", endpoint_url="http://127.0.0.1:%s" % sys.argv[1], aws_access_key_id="bench",
             aws_secret_access_key="bench-secret", region_name="us-east-1",
             config=Config(s3={"addressing_style": "path"})).create_bucket(Bucket="bench")
PY
run_gen "s3-signed" "$s3port" S3_BENCH_KEY=bench S3_BENCH_SECRET=bench-secret
stop_server

echo "== fio"
for size in 4k 1m 64m; do
    for jobs in 1 16; do
        for fsync in 1 0; do
            rm -rf "$work/fio"; mkdir -p "$work/fio"
            nr=$([[ $size == 64m ]] && echo 2 || echo 64)
            out=$(fio --name=w --directory="$work/fio" --rw=write --bs="$size" --filesize="$size" --nrfiles="$nr" \
                --numjobs="$jobs" --fsync_on_close="$fsync" --group_reporting --output-format=json 2>/dev/null)
            w=$(python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]["write"]; print("%.1f MB/s %.0f files/s" % (j["bw_bytes"]/1e6, j["iops"]))' <<<"$out")
            out=$(fio --name=w --directory="$work/fio" --rw=read --bs="$size" --filesize="$size" --nrfiles="$nr" \
                --numjobs="$jobs" --group_reporting --output-format=json 2>/dev/null)
            r=$(python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]["read"]; print("%.1f MB/s" % (j["bw_bytes"]/1e6))' <<<"$out")
            echo "RESULT fio $size jobs $jobs fsync_on_close $fsync write $w read $r"
        done
    done
done
rm -rf "$work/fio"

echo "== nginx"
mkdir -p "$work/www/bench"
for size in 4096 1048576 67108864; do
    for i in $(seq 0 7); do head -c "$size" /dev/urandom >"$work/www/bench/obj-$size-$i"; done
done
start_nginx "$work/www" application/octet-stream /bench/obj-4096-0 "sendfile on; tcp_nopush on;"
run_gen nginx "$nport" S3_BENCH_OPS=get S3_BENCH_SEED=0
