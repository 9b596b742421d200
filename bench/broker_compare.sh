#!/usr/bin/env bash
# Starts tavri-server with the MQTT and AMQP listeners on free ports and runs
# bench/broker_load_bench against it; then the MQTT rows against Mosquitto (listener on loopback,
# anonymous, persistence on) when `mosquitto` is on PATH, and the AMQP rows against RabbitMQ
# (Debian's rabbitmq-server, installed here when missing and allowed; node on loopback, its own
# data directory, stopped by its PID), side by side in one run. Release build expected:
#   make build-release && bench/broker_compare.sh
# BROKER_BENCH_NO_INSTALL=1 skips the installation of rabbitmq-server; BROKER_BENCH_ROWS picks
# rows (see bench/broker_load_bench.cpp), e.g. BROKER_BENCH_ROWS=fanout for the fan-out row
# beside Mosquitto alone (RabbitMQ is started only when an AMQP row is chosen).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${TAVRI_SERVER_BIN:-build/release/tavri-server}"
load="${BROKER_BENCH_BIN:-build/release/bench/broker_load_bench}"
dir=$(mktemp -d /tmp/tavri_broker_bench_XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

wait_port() {  # host port: up to 60 s for a listener
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1:$2" >&2
  return 1
}

TAVRI_DATA="$dir/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_MQTT_PORT=auto TAVRI_AMQP_PORT=auto \
  TAVRI_READY_FILE="$dir/ready" "$bin" 2>"$dir/server.log" &
pids+=($!)
for _ in $(seq 300); do [ -s "$dir/ready" ] && break; sleep 0.1; done
mqtt=$(sed -n 's/^mqtt=//p' "$dir/ready"); amqp=$(sed -n 's/^amqp=//p' "$dir/ready")
echo "== tavri-server"
BROKER_BENCH_MQTT=127.0.0.1:$mqtt BROKER_BENCH_AMQP=127.0.0.1:$amqp "$load"

if command -v mosquitto >/dev/null; then
  port=$((20000 + RANDOM % 20000))
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n' "$port" "$dir" \
    >"$dir/mosquitto.conf"
  mosquitto -c "$dir/mosquitto.conf" 2>"$dir/mosquitto.log" &
  pids+=($!)
  wait_port 127.0.0.1 "$port"
  echo "== mosquitto"
  BROKER_BENCH_MQTT=127.0.0.1:$port "$load"
fi

# The node script itself (it ends in exec of the Erlang VM, so its PID is the broker's), not the
# wrapper in /usr/sbin that changes user.
rabbit=/usr/lib/rabbitmq/bin/rabbitmq-server
case ",${BROKER_BENCH_ROWS:-amqp}," in *,amqp*) ;; *) exit 0 ;; esac
if [ ! -x "$rabbit" ] && [ "${BROKER_BENCH_NO_INSTALL:-0}" != 1 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends rabbitmq-server >"$dir/apt.log" 2>&1 ||
    echo "(rabbitmq-server could not be installed; see apt-get)" >&2
  # The package starts its own service where an init system runs; that one is left alone.
fi
if [ -x "$rabbit" ] && command -v epmd >/dev/null; then
  rport=$((20000 + RANDOM % 20000))
  eport=$((rport + 1))
  mkdir -p "$dir/rabbit"
  # Erlang's port mapper of our own, so that nothing of the run outlives it.
  epmd -address 127.0.0.1 -port "$eport" >"$dir/epmd.log" 2>&1 &
  pids+=($!)
  # A node of its own: loopback only, its own name, files and Erlang cookie home.
  HOME="$dir/rabbit" RABBITMQ_NODENAME="tavribench$$@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT=$rport RABBITMQ_DIST_PORT=$((rport + 2)) RABBITMQ_MNESIA_BASE="$dir/rabbit/mnesia" \
    RABBITMQ_LOG_BASE="$dir/rabbit/log" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/rabbit/plugins" \
    ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$eport \
    "$rabbit" >"$dir/rabbit.out" 2>&1 &
  pids+=($!)
  if wait_port 127.0.0.1 "$rport"; then
    echo "== rabbitmq"
    BROKER_BENCH_AMQP=127.0.0.1:$rport "$load"
  else
    tail -20 "$dir/rabbit.out" >&2
  fi
fi
