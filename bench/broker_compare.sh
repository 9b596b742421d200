#!/usr/bin/env bash
# Starts tavri-server with the MQTT and AMQP listeners on free ports and runs
# bench/broker_load_bench against it; with `mosquitto` on PATH it also runs the MQTT rows against
# Mosquitto (listener on loopback, anonymous, persistence on). Release build expected:
#   make build-release && bench/broker_compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${TAVRI_SERVER_BIN:-build/release/tavri-server}"
load="${BROKER_BENCH_BIN:-build/release/bench/broker_load_bench}"
dir=$(mktemp -d /tmp/tavri_broker_bench_XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$dir"' EXIT
TAVRI_DATA="$dir/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_MQTT_PORT=auto TAVRI_AMQP_PORT=auto \
  TAVRI_READY_FILE="$dir/ready" "$bin" 2>"$dir/server.log" &
for _ in $(seq 300); do [ -s "$dir/ready" ] && break; sleep 0.1; done
mqtt=$(sed -n 's/^mqtt=//p' "$dir/ready"); amqp=$(sed -n 's/^amqp=//p' "$dir/ready")
echo "== tavri-server"
BROKER_BENCH_MQTT=127.0.0.1:$mqtt BROKER_BENCH_AMQP=127.0.0.1:$amqp "$load"
if command -v mosquitto >/dev/null; then
  port=$((20000 + RANDOM % 20000))
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n' "$port" "$dir" \
    >"$dir/mosquitto.conf"
  mosquitto -c "$dir/mosquitto.conf" 2>"$dir/mosquitto.log" &
  sleep 1
  echo "== mosquitto"
  BROKER_BENCH_MQTT=127.0.0.1:$port "$load"
fi
