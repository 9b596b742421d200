# Shared by the comparison scripts (sourced, never run): a free loopback port, wrk's request rate and
# one wrk run printed as a line, and the cleanup of scripts that start nginx and tavri-server.
# run_wrk writes to "$work" and reads SECS; cleanup_nginx_and_server stops "$nginx_pid" and
# "$server_pid" by their PIDs and removes "$work".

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
