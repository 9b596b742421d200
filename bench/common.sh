# Shared by the comparison scripts (sourced, never run): a free loopback port, wrk's request rate and
# one wrk run printed as a line, the cleanup of scripts that start nginx and tavri-server, and a
# private PostgreSQL 15 cluster started and stopped by its postmaster's PID.
# run_wrk writes to "$work" and reads SECS; cleanup_nginx_and_server stops "$nginx_pid" and
# "$server_pid" by their PIDs and removes "$work"; start_postgres reads PGBIN.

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
