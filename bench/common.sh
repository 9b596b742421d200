# Shared by the comparison scripts (sourced, never run): a free loopback port, wrk's request rate and
# one wrk run printed as a line, a private nginx on loopback, the cleanup of scripts that start
# nginx and tavri-server, and a private PostgreSQL 15 cluster started and stopped by its postmaster's
# PID. run_wrk writes to "$work" and reads SECS; start_nginx sets "$nport" and "$nginx_pid";
# cleanup_nginx_and_server stops "$nginx_pid" and "$server_pid" by their PIDs and removes "$work";
# start_postgres reads PGBIN. start_influxd DIR CPUS [DATA-LINES] starts a private InfluxDB 1.x
# (influxd at its defaults but for DATA-LINES added to its [data] section) on free loopback ports
# with a database "bench"; it sets "$influx_port" and "$influx_pid" (the caller stops it).
# await WHAT CMD... waits (at most 120 s) until CMD succeeds; tavri_call PORT JSON sends one native
# request with the e2e client in "$E2E_DIR" and prints the reply. stop_pid PID stops a process with
# SIGTERM, and with SIGKILL when it has not gone after 5 s. start_durable_tavmem / stop_durable_tavmem
# start and stop a durable TavMem server; benchmark_rates filters redis-benchmark's final rate lines.

stop_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

await() {
    local what=$1
    shift
    for _ in $(seq 1200); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "timed out waiting for $what" >&2
    exit 1
}

tavri_call() {  # port json -> reply json
    /usr/bin/python3 - "$1" "$2" <<'EOF'
import json, os, sys
sys.path.insert(0, os.environ["E2E_DIR"])
from tavri_client import Client
with Client("127.0.0.1", int(sys.argv[1]), timeout=120) as c:
    print(json.dumps(c.call(json.loads(sys.argv[2]))))
EOF
}

# Makes the account "bench" (readWrite) on a running tavri-server through its native port, as the
# administrator: addr (host:port) admin_password bench_password.
tavri_bench_account() {
    /usr/bin/python3 - "$1" "$2" "$3" "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/e2e" <<'PY'
import sys
sys.path.insert(0, sys.argv[4])
from tavri_client import Client
host, port = sys.argv[1].rsplit(":", 1)
with Client(host, int(port)) as c:
    c.ok({"cmd": "auth_simple", "username": "admin", "password": sys.argv[2]})
    c.ok({"cmd": "create_user", "username": "bench", "password": sys.argv[3], "role": "readWrite"})
PY
}

# Starts a durable TavMem server (TAVRI_TAVMEM_SQL=1: every write answered once it is on the
# device): binary $1 on a fresh data directory $2/data, pinned to cores $3, its output in
# $2/server.log. Sets `port` and `pid`; fails once it has not answered PING within a minute.
start_durable_tavmem() {
    port=$(free_port)
    rm -rf "$2/data" && mkdir -p "$2/data"
    env TAVRI_DATA="$2/data" TAVRI_ADDR=127.0.0.1:0 TAVRI_TAVMEM_PORT="$port" TAVRI_TAVMEM_SQL=1 \
        taskset -c "$3" "$1" >"$2/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 3000); do redis-cli -p "$port" ping >/dev/null 2>&1 && return 0; sleep 0.02; done
    echo "the server did not come up" >&2
    return 1
}
# Stops the server start_durable_tavmem started (`pid`), if any, and waits for it.
stop_durable_tavmem() {
    [[ -n "${pid:-}" ]] || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
}
# redis-benchmark's output (-q) on stdin -> its final "NAME: N requests per second" lines, without
# the running "rps=" ones.
benchmark_rates() { tr '\r' '\n' | grep "requests per second" | grep -v "rps="; }
need_tools() {  # tool... : exits 2 naming the first one this machine lacks
    local t
    for t in "$@"; do command -v "$t" >/dev/null || { echo "$t is needed" >&2; exit 2; }; done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
run_wrk() {  # name conns url [extra args...]
    local name=$1 conns=$2 url=$3
    shift 3
    local threads=$((conns < 4 ? conns : 4))
    wrk -t"$threads" -c"$conns" -d"${SECS}s" --latency "$@" "$url" >"$work/$name-$conns.txt" 2>&1 || true
    printf '%-16s %4d conns  %10s req/s  p99 %s\n' "$name" "$conns" "$(rate "$work/$name-$conns.txt")" \
        "$(awk '$1=="99%" {print $2}' "$work/$name-$conns.txt")"
}
cleanup_nginx_and_server() {
    if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; fi
    if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}

# start_nginx ROOT TYPE PROBE [DIRECTIVES]: nginx 1.22 as the comparisons run it (worker_processes
# auto, access_log off, kept-alive connections) on a free loopback port, serving ROOT with the
# default content type TYPE; DIRECTIVES are added to its http block. Returns once PROBE (a path)
# answers 2xx, so no run measures nginx starting up or refusing to read its files.
start_nginx() {
    local root=$1 type=$2 probe=$3 extra=${4:-}
    nport=$(free_port)
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
    access_log off;
    $extra
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nport;
        location / { root $root; default_type $type; }
    }
}
CONF
    # Started as root, nginx reads files as an unprivileged worker: the temporary directory
    # (mode 700 from mktemp) and the files under ROOT must be readable by it.
    chmod 755 "$work" && chmod -R a+rX "$root"
    nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
    nginx_pid=$!
    for _ in $(seq 200); do
        curl -sf -o /dev/null "http://127.0.0.1:$nport$probe" && return 0
        sleep 0.05
    done
    echo "nginx did not answer $probe; see $work/nginx/error.log" >&2
    return 1
}

# start_postgres DIR PORT AUTH [NAME=VALUE...]: initdb a cluster in DIR as the postgres user (owner
# role "bench"; AUTH "trust", or a password file for SCRAM-SHA-256) and start it on 127.0.0.1:PORT,
# socket in DIR, fsync and synchronous_commit on like every Tavri commit, plus the given settings.
# DIR's parent must be searchable by postgres. Sets pg_pid for stop_postgres.
pg_pid=""
start_postgres() {
    local dir=$1 port=$2 auth=$3
    shift 3
    local opts="-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=on -c synchronous_commit=on"
    local o
    for o in "$@"; do opts+=" -c $o"; done
    mkdir -p "$dir"
    chown postgres "$dir"
    if [[ "$auth" == trust ]]; then
        runuser -u postgres -- "$PGBIN/initdb" -D "$dir" -A trust -U bench >/dev/null
    else
        runuser -u postgres -- "$PGBIN/initdb" -D "$dir" -A scram-sha-256 --pwfile="$auth" -U bench >/dev/null
    fi
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$dir" -w -l "$dir/log" -o "$opts" start >/dev/null
    pg_pid=$(head -1 "$dir/postmaster.pid")
}
# Fast shutdown of the cluster start_postgres started (SIGINT to its postmaster), waiting up to
# 60 s for it to exit; nothing when none was started.
stop_postgres() {
    [[ -n "$pg_pid" ]] || return 0
    kill -INT "$pg_pid" 2>/dev/null || true
    local _
    for _ in $(seq 600); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
    pg_pid=""
}

start_influxd() {
    local dir=$1 cpus=$2 extra=${3:-} rport
    influx_port=$(free_port)
    rport=$(free_port)
    mkdir -p "$dir"
    cat >"$dir/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rport"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
$extra
[http]
  bind-address = "127.0.0.1:$influx_port"
  log-enabled = false
[ifql]
  enabled = false
[monitor]
  store-enabled = false
CONF
    if [[ -n "$cpus" ]]; then
        taskset -c "$cpus" influxd -config "$dir/influxdb.conf" >"$dir/influxd.log" 2>&1 &
    else
        influxd -config "$dir/influxdb.conf" >"$dir/influxd.log" 2>&1 &
    fi
    influx_pid=$!
    local up=""
    for _ in $(seq 300); do
        if curl -sf -o /dev/null "http://127.0.0.1:$influx_port/ping"; then up=1; break; fi
        sleep 0.1
    done
    [[ -n "$up" ]] || { echo "influxd did not start; see $dir/influxd.log" >&2; return 1; }
    curl -sf -o /dev/null -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=CREATE DATABASE bench"
}

# User and system clock ticks a PostgreSQL cluster has used so far: the postmaster `pid`, the
# children it has reaped (the backends of finished runs) and those still running, read once no
# more than `helpers` children (its own background processes) are left. Prints "user system".
pg_cluster_ticks() {  # pid helpers
    local pid=$1 helpers=$2 _ n p u s a b
    for _ in $(seq 100); do
        n=$(pgrep -c -P "$pid" || true)
        ((n <= helpers)) && break
        sleep 0.05
    done
    read -r u s < <(awk '{print $14 + $16, $15 + $17}' "/proc/$pid/stat")
    for p in $(pgrep -P "$pid"); do
        read -r a b < <(awk '{print $14, $15}' "/proc/$p/stat" 2>/dev/null || echo 0 0)
        u=$((u + a)) s=$((s + b))
    done
    echo "$u $s"
}

# COUNT busy loops in a session of their own (one of the kernel's session groups, as a program
# is), pinned to CPUS (taskset's list) or, with "", left to the scheduler; the loops' group leader
# in $busy_pid, for kill -- -"$busy_pid".
start_busy_loops() {  # count cpus
    local pin=()
    [[ -n "$2" ]] && pin=(taskset -c "$2")
    setsid "${pin[@]}" sh -c "for i in \$(seq $1); do (while :; do :; done) & done; wait" &
    busy_pid=$!
}

# The pgbench accounts table of a scale (100,000 rows each) as INSERT statements of 1000 rows, on
# stdout: pgbench -i needs COPY.
pgbench_accounts_sql() {  # scale
    python3 - "$1" <<'PY'
import sys
n = 100000 * int(sys.argv[1])
print("CREATE TABLE pgbench_accounts (aid INT PRIMARY KEY, bid INT, abalance INT, filler TEXT);")
for start in range(1, n + 1, 1000):
    print("INSERT INTO pgbench_accounts VALUES " +
          ",".join("(%d, %d, 0, '')" % (a, (a - 1) // 100000 + 1) for a in range(start, min(start + 1000, n + 1))) + ";")
PY
}
# pgbench's select-only transaction (a read of one account by its key) as a script file.
pgbench_select_script() {  # file
    printf '%s\n' '\set aid random(1, 100000 * :scale)' 'SELECT abalance FROM pgbench_accounts WHERE aid = :aid;' >"$1"
}
