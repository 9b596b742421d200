#!/usr/bin/env python3
"""The MQTT rows beside Mosquitto in one run, alternating rounds (the broker that goes first
swaps every round, and every round starts fresh brokers): QoS 1 publishing of 1 KB into a kept session that is away, with the peak
growth of each broker's resident and anonymous memory while it holds them and the drain that
follows (count and order), and the
fan-out of 1,000 msg/s of 1 KB to 100 subscribers (p50 latency and share delivered). Right before
tavri-server's turn, each round times the device's flush where the brokers keep their files
(tavri-server acknowledges a kept session's messages after it, Mosquitto from memory), so that a
round can be read against its disk.

Both brokers keep sessions on disk: tavri-server with TAVRI_MQTT_PERSIST=1, Mosquitto with
`persistence true`. tavri-server runs twice over: at its defaults, and as "tavri-lazy-sync" with
TAVRI_LAZY_SYNC=1, which acknowledges once the record is written and flushes it at the next sync
pass. Mosquitto is run twice over too: at its defaults (which keep at most 1,000 messages of an
away session and drop the rest) and with `max_queued_messages 0`, which keeps every one, as
tavri-server does. Each is started here on loopback and stopped by its PID.

Each round also prints each tavri-server's figure over each Mosquitto's of the same round, and the
summary gives the median of those paired ratios beside the ratio of the medians: on a busy
machine a slow moment then weighs on both brokers of its round, not on one of them.

Release build expected:
  make build-release && bench/broker_side_by_side.py
Environment: TAVRI_SERVER_BIN, BROKER_BENCH_BIN, ROUNDS (default 3), BROKER_BENCH_SECONDS
(default 3), ROWS (default "offline-qos1,fanout-1k"), SERVER_CPUS (CPU list, "4-7", every broker
runs on; unset: unpinned), GEN_CPUS (CPU list the load generator runs on; unset: unpinned)."""

import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.environ.get("TAVRI_SERVER_BIN", os.path.join(ROOT, "build/release/tavri-server"))
LOAD = os.environ.get("BROKER_BENCH_BIN", os.path.join(ROOT, "build/release/bench/broker_load_bench"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
ROWS = os.environ.get("ROWS", "offline-qos1,fanout-1k").split(",")
SERVER_CPUS = os.environ.get("SERVER_CPUS", "")
GEN_CPUS = os.environ.get("GEN_CPUS", "")
MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)


def pinned(argv, cpus):
    return ["taskset", "-c", cpus] + argv if cpus else argv


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def rss_kb(pid):
    """Resident memory (kB): all of it, and the anonymous part (heap; the rest is file pages such
    as a store's mapped data file, which the kernel can drop)."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "RssAnon:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out.get("VmRSS", 0), out.get("RssAnon", 0)


class Broker:
    def __init__(self, name, argv, env, port, log):
        self.name, self.port = name, port
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
        wait_port(port)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_tavri(work, name, extra_env):
    ready = os.path.join(work, name + ".ready")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
    env.update({"TAVRI_DATA": os.path.join(work, name), "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_MQTT_PORT": "auto",
                "TAVRI_MQTT_PERSIST": "1", "TAVRI_READY_FILE": ready})
    env.update(extra_env)
    proc = subprocess.Popen(pinned([SERVER], SERVER_CPUS), env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, name + ".log"), "wb"))
    deadline = time.monotonic() + 60
    while not (os.path.exists(ready) and "mqtt=" in open(ready).read()):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("%s did not start; see %s/%s.log" % (name, work, name))
        time.sleep(0.05)
    port = int(re.search(r"^mqtt=(\d+)", open(ready).read(), re.M).group(1))
    b = Broker.__new__(Broker)
    b.name, b.port, b.proc = name, port, proc
    return b


def start_mosquitto(work, name, extra):
    port = free_port()
    data = os.path.join(work, name)
    os.makedirs(data, exist_ok=True)
    conf = os.path.join(work, name + ".conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n%s"
                % (port, data, extra))
    return Broker(name, pinned([MOSQUITTO, "-c", conf], SERVER_CPUS), dict(os.environ), port, os.path.join(work, name + ".log"))


def run_row(broker, row):
    """One row against one broker: its output lines and the peak growth (kB) of its resident and
    of its anonymous memory during it."""
    base = rss_kb(broker.proc.pid)
    peak = list(base)
    done = threading.Event()

    def sample():
        while not done.is_set():
            now = rss_kb(broker.proc.pid)
            peak[0], peak[1] = max(peak[0], now[0]), max(peak[1], now[1])
            time.sleep(0.05)

    t = threading.Thread(target=sample)
    t.start()
    env = dict(os.environ, BROKER_BENCH_MQTT="127.0.0.1:%d" % broker.port, BROKER_BENCH_ROWS=row)
    out = subprocess.run(pinned([LOAD], GEN_CPUS), env=env, capture_output=True, text=True, timeout=600).stdout
    done.set()
    t.join()
    return out, (peak[0] - base[0], peak[1] - base[1])


def parse(row, out, grew_kb):
    if row == "offline-qos1":
        rate = re.search(r"offline session\s+conns=\d+\s+(\d+) msg/s", out)
        drain = re.search(r"(\d+) acked, (\d+) drained in ([\d.]+) s, (in order|OUT OF ORDER)", out)
        if not rate or not drain:
            return None
        secs = float(drain.group(3))
        return {"msg/s": float(rate.group(1)), "acked": int(drain.group(1)), "drained": int(drain.group(2)),
                "drain msg/s": int(drain.group(2)) / secs if secs > 0 else 0.0,
                "order": drain.group(4), "rss_mb": grew_kb[0] / 1024.0, "anon_mb": grew_kb[1] / 1024.0}
    if row == "fanout-1k":
        lat = re.search(r"1000x1KB/s\s+conns=\d+\s+\d+ msg/s\s+p50=\s*(\d+)us\s+p99=\s*(\d+)us", out)
        share = re.search(r"1000x1KB/s\s+([\d.]+)% delivered", out)
        if not lat or not share:
            return None
        return {"p50_ms": int(lat.group(1)) / 1000.0, "p99_ms": int(lat.group(2)) / 1000.0,
                "delivered%": float(share.group(1))}
    return None


def flush_probe_us(directory, samples=200, size=25 * 1024):
    """The device's flush latency where the brokers keep their files: the median time (µs) of a
    25 KB overwrite in written space followed by fdatasync, which is what tavri-server pays before
    each group of acknowledgements of a kept session's messages (Mosquitto acknowledges from
    memory). A round's away-session rate follows it."""
    path = os.path.join(directory, "flush-probe")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.pwrite(fd, b"\0" * (samples * size), 0)
        os.fsync(fd)
        data = os.urandom(size)
        times = []
        for i in range(samples):
            os.pwrite(fd, data, i * size)
            t = time.perf_counter()
            os.fdatasync(fd)
            times.append((time.perf_counter() - t) * 1e6)
        return statistics.median(times)
    finally:
        os.close(fd)
        os.unlink(path)


# The figures compared per row, and whether a larger one is better: for the away session, the
# publishing rate and the rate at which the session is drained when its client comes back.
FIGURES = {"offline-qos1": [("msg/s", True), ("drain msg/s", True)], "fanout-1k": [("p50_ms", False)]}


# tavri-server at its defaults acknowledges a kept session's message once its record is on the
# device; with TAVRI_LAZY_SYNC=1 once it is written, made durable by the next sync pass (10 ms),
# which is the nearer match to Mosquitto, whose store is written only at its autosave.
TAVRIS = [("tavri-server", {}), ("tavri-lazy-sync", {"TAVRI_LAZY_SYNC": "1"})]
PEERS = ["mosquitto-defaults", "mosquitto-keep-all"]


def main():
    if not MOSQUITTO:
        sys.exit("mosquitto is not installed (apt-get install mosquitto)")
    work = tempfile.mkdtemp(prefix="tavri_broker_sbs_")
    brokers = []
    ours_names = [n for n, _ in TAVRIS]
    names = ours_names + PEERS
    try:
        results = {(n, r): [] for n in names for r in ROWS}
        paired = {(o, p, r, k): [] for o in ours_names for p in PEERS for r in ROWS for k, _ in FIGURES[r]}
        probes = []
        for rnd in range(ROUNDS):
            # Fresh brokers every round, so that each row's memory growth is measured from a
            # process that has not yet grown for an earlier round.
            for row in ROWS:
                round_dir = os.path.join(work, "r%d-%s" % (rnd, row))
                os.makedirs(round_dir)
                brokers = [start_tavri(round_dir, n, e) for n, e in TAVRIS]
                brokers += [start_mosquitto(round_dir, "mosquitto-defaults", ""),
                            start_mosquitto(round_dir, "mosquitto-keep-all", "max_queued_messages 0\n")]
                # Interleave ours and the peers, and reverse the order every other round.
                order = [brokers[0], brokers[2], brokers[1], brokers[3]]
                if rnd % 2:
                    order.reverse()
                this_round = {}
                for b in order:
                    if b.name == "tavri-server":
                        probes.append(flush_probe_us(work))
                        print("round %d device flush of 25 KB: p50 %.0f us" % (rnd + 1, probes[-1]), flush=True)
                    out, grew = run_row(b, row)
                    got = parse(row, out, grew)
                    if got is None:
                        print("round %d %s %s: no figures\n%s" % (rnd + 1, b.name, row, out), file=sys.stderr)
                        continue
                    results[(b.name, row)].append(got)
                    this_round[b.name] = got
                    print("round %d %-20s %-13s %s" % (rnd + 1, b.name, row, got), flush=True)
                for key, _ in FIGURES[row]:
                    for o in ours_names:
                        for peer in PEERS:
                            ours, theirs = this_round.get(o), this_round.get(peer)
                            if ours and theirs and theirs[key]:
                                paired[(o, peer, row, key)].append(ours[key] / theirs[key])
                                print("round %d ratio %s %s/%s = %.2f" % (rnd + 1, key, o, peer,
                                                                          ours[key] / theirs[key]), flush=True)
                for b in brokers:
                    b.stop()
                brokers = []
        print("\nmedians over %d rounds (SERVER_CPUS=%s GEN_CPUS=%s)" % (ROUNDS, SERVER_CPUS or "-", GEN_CPUS or "-"))
        if probes:
            print("device flush of 25 KB before tavri-server's turns, p50: %s us (median %.0f)"
                  % (" ".join("%.0f" % p for p in probes), statistics.median(probes)))
        for row in ROWS:
            med = {}
            for name in names:
                rs = results[(name, row)]
                if rs:
                    med[name] = {k: statistics.median([r[k] for r in rs]) for k in rs[0] if k != "order"}
                    orders = {r["order"] for r in rs if "order" in r}
                    print("%-13s %-20s %s%s" % (row, name, {k: round(v, 2) for k, v in med[name].items()},
                                               " " + "/".join(sorted(orders)) if orders else ""))
            for key, higher_better in FIGURES[row]:
                for o in ours_names:
                    for peer in PEERS:
                        ours, theirs = med.get(o), med.get(peer)
                        # Mosquitto at its defaults drains only the 1,000 messages it kept.
                        if not ours or not theirs or not theirs[key] or (key == "drain msg/s" and
                                                                         peer == "mosquitto-defaults"):
                            continue
                        pairs = paired[(o, peer, row, key)]
                        print("%-13s ratio %s %s/%s = %.2f (median of the rounds' ratios %.2f, %s is better)"
                              % (row, key, o, peer, ours[key] / theirs[key],
                                 statistics.median(pairs) if pairs else float("nan"),
                                 "higher" if higher_better else "lower"))
    finally:
        for b in brokers:
            b.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
