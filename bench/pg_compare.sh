#!/usr/bin/env bash
# Tavri's PostgreSQL front end beside a private PostgreSQL 15 cluster in the same run: both servers
# on loopback, pinned to the same cores (SERVER_CPUS), one generator for both pinned to the others
# (GEN_CPUS), fsync and synchronous_commit on for PostgreSQL, Tavri with its own durable commits.
# Every row runs ROUNDS alternating rounds (Tavri first in odd rounds, PostgreSQL first in even
# ones) and prints both medians and their ratio (Tavri / PostgreSQL):
#   pgbench select-only -M prepared (and simple) at 1/16/64 clients;
#   pgbench TPC-B-like at 16/64 clients;
#   INSERT of a 1 KB row at 16 clients;
#   sysbench oltp_read_only (its point selects and its four range reads over the primary key);
#   SCRAM connections per second (-C, 16 clients);
# then, for every pgbench row, each server's CPU milliseconds per 1,000 transactions (what an
# operation costs, whatever share of the cores the host's scheduler gave that side);
# then the RSS and PSS of both servers at the end (PostgreSQL: the postmaster and its children),
# and PSS with every resident page of PostgreSQL's shared memory counted once.
# Every table is made by INSERT on both sides (pgbench -i needs COPY).
# Every row runs in two scheduling settings, each printed on a line of its own:
#   host: the host as it is. Both servers are daemons in sessions of their own (pg_ctl starts the
#     postmaster in one; tavri-server starts under setsid). With the kernel's automatic session
#     groups on (/proc/sys/kernel/sched_autogroup_enabled), a busy host shares its cores out per
#     session first, and every PostgreSQL backend starts a session of its own (setsid): 16 clients
#     are 16 groups against the host's load, while Tavri's threads share one. This line measures
#     that grouping as much as the servers.
#   fair: each server in a CPU control group of its own of equal weight (a nice-0 session's:
#     cpu.shares 1024, or cpu.weight 100), the same for every process of the cluster, so that both
#     meet the host's load with one equal share; inside its group a server's threads or processes
#     compete as tasks. Neither server gets a weight the other does not. Needs root and a writable
#     cpu controller; elsewhere the fair line shows n/a.
# SCHED: the settings to run, of "host fair" (default both). HOG: busy loops (default 0) pinned
# to SERVER_CPUS in a session of their own for the whole run, standing for another program's load
# on the servers' cores, so that a loaded host can be had on purpose. LOAD: busy loops (default 0)
# left to the scheduler on every core of the host (not pinned), in a session of their own: other
# work on the host as it comes, beside whatever else runs there.
# BUILD: a Release tree holding tavri-server (default build/release). SCALE: pgbench scale (default
# 10: 1M accounts). SECS: seconds per run (default 5). ROUNDS (default 3). SB_ROWS: sysbench table
# rows (default 100000). ONLY: an extended regular expression; only the rows whose name matches it
# run (default: every row). A run the engine refuses shows n/a. Tavri runs with the settings of the
# environment; the header names every TAVRI_SQL_* one that is set (none: its defaults).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/release}
SCALE=${SCALE:-10}
SECS=${SECS:-5}
ROUNDS=${ROUNDS:-3}
SB_ROWS=${SB_ROWS:-100000}
ONLY=${ONLY:-}
SCHED=${SCHED:-host fair}
HOG=${HOG:-0}
[[ $HOG =~ ^[0-9]+$ ]] || { echo "HOG is a count of busy loops, not '$HOG'" >&2; exit 1; }
LOAD=${LOAD:-0}
[[ $LOAD =~ ^[0-9]+$ ]] || { echo "LOAD is a count of busy loops, not '$LOAD'" >&2; exit 1; }
hog_pid="" load_pid=""
SERVER_CPUS=${SERVER_CPUS:-0,1}
GEN_CPUS=${GEN_CPUS:-2-$(($(nproc) - 1))}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
PASS=bench-Secret1
work=$(mktemp -d /tmp/tavri_pgcompare_XXXXXX)
tavri_pid=""
for s in $SCHED; do
    [[ $s == host || $s == fair ]] || { echo "SCHED takes host and fair, not '$s'" >&2; exit 1; }
done
[[ -n "${SCHED// /}" ]] || { echo "SCHED names no setting" >&2; exit 1; }
# The fair setting's two groups (made once PostgreSQL runs) under the cpu controller's root.
cg_base="" cg_file="" cg_weight="" cg_home=""
cg_name=tavri_pgcompare_$$

cleanup() {
    if [[ -n "$hog_pid" ]]; then kill -- -"$hog_pid" 2>/dev/null || true; fi
    if [[ -n "$load_pid" ]]; then kill -- -"$load_pid" 2>/dev/null || true; fi
    if [[ -n "$tavri_pid" ]]; then kill "$tavri_pid" 2>/dev/null || true; wait "$tavri_pid" 2>/dev/null || true; fi
    stop_postgres
    if [[ -n "$cg_base" ]]; then
        local g _
        for g in "$cg_base/$cg_name-tavri" "$cg_base/$cg_name-postgres"; do
            # A group goes once its last process has left it (exited servers leave at once).
            for _ in $(seq 50); do [[ -d "$g" ]] || break; rmdir "$g" 2>/dev/null && break; sleep 0.1; done
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/bench/common.sh"
chmod 755 "$work"
for tool in pgbench sysbench psql taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install postgresql-15 sysbench util-linux)" >&2; exit 1; }
done
[[ -x "$PGBIN/initdb" ]] || { echo "PostgreSQL 15 is missing (apt-get install postgresql-15)" >&2; exit 1; }
gen() { taskset -c "$GEN_CPUS" "$@"; }

# The schemas as INSERT statements of 1000 rows.
python3 - "$SCALE" "$SB_ROWS" >"$work/load.sql" <<'PY'
import random, sys
scale, sb_rows = int(sys.argv[1]), int(sys.argv[2])
print("CREATE TABLE pgbench_branches (bid INT PRIMARY KEY, bbalance INT, filler TEXT);")
print("CREATE TABLE pgbench_tellers (tid INT PRIMARY KEY, bid INT, tbalance INT, filler TEXT);")
print("CREATE TABLE pgbench_accounts (aid INT PRIMARY KEY, bid INT, abalance INT, filler TEXT);")
print("CREATE TABLE pgbench_history (tid INT, bid INT, aid INT, delta INT, mtime TIMESTAMP, filler TEXT);")
print("CREATE TABLE ins1k (c INT, payload TEXT);")
print("CREATE TABLE sbtest1 (id INT PRIMARY KEY, k INT, c TEXT, pad TEXT);")
print("INSERT INTO pgbench_branches VALUES " + ",".join("(%d, 0, '')" % b for b in range(1, scale + 1)) + ";")
print("INSERT INTO pgbench_tellers VALUES " + ",".join("(%d, %d, 0, '')" % (t, (t - 1) // 10 + 1)
                                                        for t in range(1, 10 * scale + 1)) + ";")
n = 100000 * scale
for start in range(1, n + 1, 1000):
    print("INSERT INTO pgbench_accounts VALUES " +
          ",".join("(%d, %d, 0, '')" % (a, (a - 1) // 100000 + 1) for a in range(start, min(start + 1000, n + 1))) + ";")
rng = random.Random(7)
digits = lambda k: "-".join("".join(rng.choice("0123456789") for _ in range(11)) for _ in range(k))
for start in range(1, sb_rows + 1, 1000):
    print("INSERT INTO sbtest1 VALUES " + ",".join(
        "(%d, %d, '%s', '%s')" % (i, rng.randint(1, sb_rows), digits(10), digits(5))
        for i in range(start, min(start + 1000, sb_rows + 1))) + ";")
print("CREATE INDEX k_1 ON sbtest1 (k);")
PY
pgbench_select_script "$work/select.sql"
cp "$here/bench/pgbench_tpcb.sql" "$work/tpcb.sql"
printf '%s\n' '\set c random(1, 1000000000)' \
    "INSERT INTO ins1k VALUES (:c, '$(head -c 1024 /dev/zero | tr '\0' 'x')');" >"$work/insert1k.sql"
echo 'SELECT 1;' >"$work/connect.sql"
chmod 644 "$work"/*.sql

# ---- Tavri ----
tport=$(free_port)
TAVRI_ADDR=127.0.0.1:0 TAVRI_DATA="$work/tavri" TAVRI_SQL=1 TAVRI_AUTH=1 TAVRI_PG_PORT=$tport \
    TAVRI_READY_FILE="$work/ready" setsid taskset -c "$SERVER_CPUS" "$BUILD/tavri-server" >"$work/tavri.log" 2>&1 &
tavri_pid=$!
for _ in $(seq 600); do [[ -f "$work/ready" ]] && break; sleep 0.1; done
addr=$(sed -n 's/^addr=//p' "$work/ready")
admin_pw=$(cat "$work/tavri/_auth/initial_admin_password")
tavri_bench_account "$addr" "$admin_pw" "$PASS"
export PGPASSWORD=$PASS PGSSLMODE=disable
t_load_start=$(date +%s.%N)
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tport" -U bench -d tavri -f "$work/load.sql" >/dev/null
t_load=$(awk -v a="$t_load_start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')

# ---- PostgreSQL ----
pport=$(free_port)
echo "$PASS" >"$work/pwfile"
chmod 644 "$work/pwfile"
start_postgres "$work/pg" "$pport" "$work/pwfile"
# Backends fork from the postmaster and keep its cores; the helpers already running are pinned too.
for p in "$pg_pid" $(pgrep -P "$pg_pid"); do taskset -a -cp "$SERVER_CPUS" "$p" >/dev/null; done
cpu_rows=()
row_name=
sched_now=

# The fair setting: two groups of the cpu controller of one nice-0 session's weight each.
if [[ " $SCHED " == *" fair "* ]]; then
    if [[ -w /sys/fs/cgroup/cpu/cgroup.procs ]]; then
        cg_base=/sys/fs/cgroup/cpu cg_file=cpu.shares cg_weight=1024
        cg_home=$cg_base$(awk -F: '$2 ~ /(^|,)cpu(,|$)/ {print $3; exit}' /proc/self/cgroup)
    elif [[ -w /sys/fs/cgroup/cgroup.procs ]] && grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
        cg_base=/sys/fs/cgroup cg_file=cpu.weight cg_weight=100
        cg_home=$cg_base$(awk -F: '$1 == 0 {print $3; exit}' /proc/self/cgroup)
    fi
    if [[ -n "$cg_base" ]]; then
        for g in tavri postgres; do
            mkdir "$cg_base/$cg_name-$g"
            echo "$cg_weight" >"$cg_base/$cg_name-$g/$cg_file"
        done
    else
        echo "no writable cpu controller (root and /sys/fs/cgroup/cpu or cgroup2 with cpu): fair shows n/a" >&2
    fi
fi
# Puts both servers in a setting's place: their groups for fair, this script's for host (where
# the kernel's session groups apply again). Backends fork from the postmaster and keep its group.
place() {  # setting -> fails when it cannot be had
    sched_now=$1
    local t=$cg_home p=$cg_home x
    if [[ $1 == fair ]]; then
        [[ -n "$cg_base" ]] || return 1
        t=$cg_base/$cg_name-tavri p=$cg_base/$cg_name-postgres
    elif [[ -z "$cg_base" ]]; then
        return 0
    fi
    echo "$tavri_pid" >"$t/cgroup.procs"
    # A backend of the last run may be exiting as it is moved.
    for x in "$pg_pid" $(pgrep -P "$pg_pid"); do echo "$x" >"$p/cgroup.procs" 2>/dev/null || true; done
}
p_load_start=$(date +%s.%N)
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pport" -U bench -d postgres -f "$work/load.sql" >/dev/null
p_load=$(awk -v a="$p_load_start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
psql -X -q -h 127.0.0.1 -p "$pport" -U bench -d postgres -c "VACUUM ANALYZE" >/dev/null
# The postmaster's own helpers: what stays once the loading backends have gone.
pg_helpers=$(pgrep -c -P "$pg_pid" || true)
for _ in $(seq 50); do
    sleep 0.1
    n=$(pgrep -c -P "$pg_pid" || true)
    ((n == pg_helpers)) && break
    pg_helpers=$n
done

# CPU time (clock ticks) a side's server has used so far. PostgreSQL: the postmaster, the
# children it has reaped (the backends of finished runs) and those still running (its own
# helpers), once the backends of the last run have gone.
server_ticks() {  # side
    if [[ $1 == tavri ]]; then
        awk '{print $14 + $15}' "/proc/$tavri_pid/stat"
        return
    fi
    local u s
    read -r u s < <(pg_cluster_ticks "$pg_pid" "$pg_helpers")
    echo $((u + s))
}
# A run's server CPU milliseconds per 1,000 operations (how much work each operation costs,
# whatever the scheduler gave) and the cores the server had (CPU seconds per second of the run),
# kept for the tables after the rates.
note_cpu() {  # side name ops ticks
    local f
    f=$(tr -c 'a-zA-Z0-9' _ <<<"$2")
    awk -v o="$3" -v t="$4" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (o > 0) printf "%.1f", t * 1000000 / hz / o }' \
        >>"$work/cpu-$1-$f"
    echo >>"$work/cpu-$1-$f"
    awk -v t="$4" -v hz="$(getconf CLK_TCK)" -v s="$SECS" 'BEGIN { printf "%.2f\n", t / hz / s }' >>"$work/cores-$1-$f"
}

# One run's rate, or n/a when it fails.
pgb() {  # side script clients mode [extra...]
    local side=$1 script=$2 c=$3 mode=$4 port db out t0 t1
    shift 4
    if [[ $side == tavri ]]; then port=$tport db=tavri; else port=$pport db=postgres; fi
    t0=$(server_ticks "$side")
    if out=$(gen pgbench -n -h 127.0.0.1 -p "$port" -U bench -D scale="$SCALE" -c "$c" -j $((c < 4 ? c : 4)) \
        -T "$SECS" -M "$mode" "$@" -f "$work/$script.sql" "$db" 2>&1) && grep -q '^tps' <<<"$out"; then
        t1=$(server_ticks "$side")
        note_cpu "$side" "$row_name" "$(awk '/number of transactions actually processed/ {split($NF, a, "/"); print a[1]; exit}' <<<"$out")" \
            $((t1 - t0))
        awk '/^tps/ {printf "%.0f", $3; exit}' <<<"$out"
    else
        echo "$side $script -c $c: $(grep -v '^progress' <<<"$out" | tail -2 | tr '\n' ' ')" >&2
        echo n/a
    fi
}
sb() {  # side clients
    local side=$1 c=$2 port db out
    if [[ $side == tavri ]]; then port=$tport db=tavri; else port=$pport db=postgres; fi
    if out=$(gen sysbench oltp_read_only --db-driver=pgsql --pgsql-host=127.0.0.1 --pgsql-port="$port" \
        --pgsql-user=bench --pgsql-password="$PASS" --pgsql-db="$db" --tables=1 --table-size="$SB_ROWS" \
        --threads="$c" --time="$SECS" --report-interval=0 run 2>&1) && grep -q 'transactions:' <<<"$out"; then
        awk '/transactions:/ {gsub(/\(/, "", $3); printf "%.0f", $3; exit}' <<<"$out"
    else
        echo "$side sysbench -c $c: $(tail -3 <<<"$out" | tr '\n' ' ')" >&2
        echo n/a
    fi
}
# The median of the numbers among the words on stdin; n/a when none is a number.
median() { tr ' ' '\n' | awk '/^[0-9.]+$/' | sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else {m = (v[NR / 2] + v[NR / 2 + 1]) / 2; printf(m < 100 ? "%.2f\n" : "%.0f\n", m)}}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# row NAME RUNNER ARGS...: ROUNDS alternating rounds of RUNNER on both sides, then the medians.
# In each round every setting of SCHED runs both sides (the settings' order, too, alternates).
row() {
    local name=$1 runner=$2 r s order
    local -A a=() b=()
    shift 2
    if [[ -n "$ONLY" ]] && ! grep -Eq -- "$ONLY" <<<"$name"; then return 0; fi
    for r in $(seq "$ROUNDS"); do
        order=$SCHED
        ((r % 2)) || order=$(tr ' ' '\n' <<<"$SCHED" | tac | tr '\n' ' ')
        for s in $order; do
            row_name="$name [$s]"
            if ! place "$s"; then
                a[$s]+=" n/a" b[$s]+=" n/a"
            elif ((r % 2)); then
                a[$s]+=" $("$runner" tavri "$@")"
                b[$s]+=" $("$runner" postgres "$@")"
            else
                b[$s]+=" $("$runner" postgres "$@")"
                a[$s]+=" $("$runner" tavri "$@")"
            fi
        done
    done
    local ma mb
    for s in $SCHED; do
        cpu_rows+=("$name [$s]")
        ma=$(median <<<"${a[$s]}")
        mb=$(median <<<"${b[$s]}")
        printf '%-43s %10s %10s %7s   tavri:%s postgres:%s\n' "$name [$s]" "$ma" "$mb" "$(ratio "$ma" "$mb")" \
            "${a[$s]}" "${b[$s]}"
    done
}

echo "scale $SCALE ($((SCALE * 100000)) accounts), sysbench $SB_ROWS rows, ${SECS}s per run, $ROUNDS rounds;" \
    "servers on cores $SERVER_CPUS, generator on $GEN_CPUS; load by INSERT: tavri ${t_load}s, postgres ${p_load}s"
tavri_settings=$(env | grep '^TAVRI_SQL_' | sort | tr '\n' ' ' || true)
echo "tavri settings: ${tavri_settings:-defaults}"
if ((HOG > 0)); then
    start_busy_loops "$HOG" "$SERVER_CPUS"
    hog_pid=$busy_pid
fi
if ((LOAD > 0)); then
    start_busy_loops "$LOAD" ""
    load_pid=$busy_pid
fi
groups=none
[[ -z "$cg_base" ]] || groups="$cg_base/$cg_name-tavri and -postgres, $cg_file $cg_weight each"
echo "session groups (sched_autogroup_enabled): $(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo n/a);" \
    "settings: $SCHED; fair groups: $groups"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg); busy loops on the servers' cores: $HOG;" \
    "busy loops anywhere: $LOAD"
printf '%-43s %10s %10s %7s\n' "run (medians)" "tavri" "postgres" "ratio"
for c in 1 16 64; do row "select-only -M prepared -c $c" pgb select "$c" prepared; done
for c in 1 16 64; do row "select-only -M simple -c $c" pgb select "$c" simple; done
for c in 16 64; do row "tpcb-like -c $c" pgb tpcb "$c" simple; done
row "insert 1 KB row -c 16" pgb insert1k 16 prepared
for c in 1 16; do row "sysbench oltp_read_only -c $c (tps)" sb "$c"; done
row "SCRAM connections/s (-C, 16)" pgb connect 16 simple -C

# Rates follow the CPU the scheduler gives each server, which a busy host shares unevenly in the
# host setting (see the header). The CPU each side spent per operation does not depend on that
# share: server CPU milliseconds per 1,000 transactions; then the cores each side had during its
# runs (CPU seconds per second), which shows the share itself. Medians of the rounds.
cpu_table() {  # file-prefix title ratio-order
    echo "$2"
    printf '%-43s %10s %10s %7s\n' "run" "tavri" "postgres" "ratio"
    local name f ma mb r
    for name in "${cpu_rows[@]}"; do
        f=$(tr -c 'a-zA-Z0-9' _ <<<"$name")
        [[ -f "$work/$1-tavri-$f" && -f "$work/$1-postgres-$f" ]] || continue
        ma=$(tr '\n' ' ' <"$work/$1-tavri-$f" | median)
        mb=$(tr '\n' ' ' <"$work/$1-postgres-$f" | median)
        if [[ $3 == pt ]]; then r=$(ratio "$mb" "$ma"); else r=$(ratio "$ma" "$mb"); fi
        printf '%-43s %10s %10s %7s   tavri:%s postgres:%s\n' "$name" "$ma" "$mb" "$r" \
            "$(tr '\n' ' ' <"$work/$1-tavri-$f")" "$(tr '\n' ' ' <"$work/$1-postgres-$f")"
    done
}
cpu_table cpu "server CPU ms per 1000 transactions (medians; ratio postgres / tavri: above 1 when Tavri spends less)" pt
cpu_table cores "server cores used during the runs (CPU s per s; medians; ratio tavri / postgres)" tp
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# Memory of both servers at the end: RSS and PSS in kB (PostgreSQL: every process of the cluster).
mem() {  # field pids...
    local field=$1 total=0 p v
    shift
    for p in "$@"; do
        v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
pg_pids=("$pg_pid" $(pgrep -P "$pg_pid"))
for f in Rss Pss; do
    a=$(mem "$f" "$tavri_pid")
    b=$(mem "$f" "${pg_pids[@]}")
    printf '%-36s %10s %10s %7s\n' "$f at the end (kB)" "$a" "$b" "$(ratio "$a" "$b")"
done
# Neither sum sees all of PostgreSQL's shared memory: a buffer page counts only in the processes
# that touched it and still live (the loading backends have exited), while every resident page of
# the segment is memory the cluster holds. This line counts each process's PSS outside shared
# memory plus every resident page of the shared segments once (mincore over the segment as the
# postmaster maps it); Tavri, one process, shows its PSS. Its file-backed share (snapshot and
# index files it reads through mappings: clean page cache, which PostgreSQL reads into its
# buffers instead) is on the line below.
/usr/bin/python3 - "$tavri_pid" "${pg_pids[@]}" <<'PY'
import ctypes, os, re, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
page = os.sysconf("SC_PAGE_SIZE")

def mappings(pid):
    # (address range, name, {field: kB}) of each mapping of the process.
    out, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+-[0-9a-f]+) \S+ (\S+) \S+ \S+\s*(.*)$", line)
            if m:
                cur = (m.group(1), m.group(3), {})
                out.append(cur)
            elif cur and line.endswith(" kB\n"):
                k, v = line.split(":", 1)
                cur[2][k] = int(v.split()[0])
    return out

def shared_segment(name):
    return name.startswith(("/dev/zero", "/SYSV", "/dev/shm/"))

def resident_kb(pid, rng):
    # Pages of the mapped object in memory, whether or not a living process maps them.
    lo, hi = (int(x, 16) for x in rng.split("-"))
    n = hi - lo
    fd = os.open(f"/proc/{pid}/map_files/{rng}", os.O_RDONLY)
    try:
        addr = libc.mmap(None, n, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap")
        vec = ctypes.create_string_buffer((n + page - 1) // page)
        if libc.mincore(addr, n, vec) != 0:
            raise OSError(ctypes.get_errno(), "mincore")
        libc.munmap(addr, n)
        return sum(b & 1 for b in vec.raw) * page // 1024
    finally:
        os.close(fd)

tavri, pg = sys.argv[1], sys.argv[2:]
t = mappings(tavri)
t_pss = sum(m[2].get("Pss", 0) for m in t)
t_files = sum(m[2].get("Pss", 0) for m in t if m[1].endswith((".rdat", ".sidx")))
outside = sum(m[2].get("Pss", 0) for p in pg for m in mappings(p) if not shared_segment(m[1]))
try:
    segment = sum(resident_kb(pg[0], m[0]) for m in mappings(pg[0]) if shared_segment(m[1]))
    b = outside + segment
except OSError as e:
    print(f"PostgreSQL shared memory unreadable: {e}", file=sys.stderr)
    b = None
row = lambda name, a, b: print(f"{name:<36} {a:>10} {b if b is not None else 'n/a':>10} "
                               f"{'%.2f' % (a / b) if b else 'n/a':>7}")
row("Pss + whole shared memory (kB)", t_pss, b)
print(f"{'  of which mapped data files (kB)':<36} {t_files:>10}")
PY
