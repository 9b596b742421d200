#!/usr/bin/env python3
"""S3 PUT beside the device and beside nginx, measured the same way in one run.

Rows (ratio = tavri / peer, medians of alternating rounds), each pair at the same durability:
  PUT 64 MiB, one client   tavri-server with TAVRI_BLOB_SYNC=1 (every object flushed to the device
                           before it is acknowledged) against fio writing the same bytes
                           sequentially with an fsync after every MiB, on the same disk.
  PUT 1 MiB, one client    flushed: tavri-server with TAVRI_BLOB_SYNC=1 against the same fio rate
                           (one fsync per MiB); unflushed: tavri-server with TAVRI_BLOB_SYNC=0 (the
                           default) against nginx 1.22 taking PUT into its root (dav module, which
                           never flushes), same client.
  server RSS               VmRSS and VmHWM of both tavri-servers after the run.
  flushes per synced PUT   after the rounds, 64 more 1 MiB PUTs to the TAVRI_BLOB_SYNC=1 server
                           with strace -c -f attached: its fsync and fdatasync calls and the fsyncs
                           it starts through io_submit per PUT, and beside them its sync_file_range,
                           rename and openat calls (not timed; skipped when strace is missing).

One round writes 3 objects of 64 MiB, then 288 objects of 1 MiB, over one kept-alive connection
from the same plain-HTTP client for tavri-server and nginx; the rounds of tavri, fio and nginx
alternate (ROUNDS, default 3), the flushed 1 MiB run right after fio's, and each round prints its
ratios beside its figures. Everything lives in one temporary directory on DIR's disk (default
/var/tmp), the servers listen on free loopback ports, nginx is installed with apt-get when missing
and both servers are stopped by their PIDs.
  BUILD        a Release tree holding tavri-server (default build/release)
  ROUNDS       rounds per side (default 3, at least 3)
  SERVER_CPUS  CPU list ("10,11") both tavri-servers, nginx and fio run on (unset: unpinned)
  GEN_CPUS     CPU list ("12-14") this script's client runs on (unset: unpinned)
"""

import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("BUILD", os.path.join(HERE, "..", "build", "release"))
ROUNDS = max(3, int(os.environ.get("ROUNDS", "3")))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "")
GEN_CPUS = os.environ.get("GEN_CPUS", "")
MIB = 1 << 20
BIG, BIG_COUNT = 64 * MIB, 3
SMALL, SMALL_COUNT = MIB, 288


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(cond, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)


def put_round(port, prefix, size, count, body):
    """Seconds to PUT `count` objects of `size` bytes over one kept-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    start = time.perf_counter()
    for i in range(count):
        conn.request("PUT", "%s/obj-%d-%d" % (prefix, size, i), body=body,
                     headers={"Content-Type": "application/octet-stream"})
        resp = conn.getresponse()
        resp.read()
        if resp.status not in (200, 201, 204):
            sys.exit("PUT answered %d" % resp.status)
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def on_servers(cmd):
    """cmd run on SERVER_CPUS when they are set."""
    return ["taskset", "-c", SERVER_CPUS] + cmd if SERVER_CPUS else cmd


def mb_per_s(size, count, secs):
    return size * count / secs / 1e6


def start_tavri(work, sync):
    data, ready = os.path.join(work, "tavri%s" % sync), os.path.join(work, "ready%s" % sync)
    env = {"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", "/root"), "TAVRI_ADDR": "127.0.0.1:0",
           "TAVRI_DATA": data, "TAVRI_READY_FILE": ready, "TAVRI_S3_PORT": "auto", "TAVRI_BLOB_SYNC": sync}
    log = open(os.path.join(work, "tavri%s.log" % sync), "wb")
    proc = subprocess.Popen(on_servers([os.path.join(BUILD, "tavri-server")]), env=env, stdout=subprocess.DEVNULL, stderr=log)
    wait_until(lambda: os.path.exists(ready) or proc.poll() is not None, "tavri-server to start")
    if proc.poll() is not None:
        sys.exit("tavri-server exited: see " + log.name)
    with open(ready) as f:
        port = int(dict(l.strip().split("=", 1) for l in f if "=" in l)["s3"])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("PUT", "/bench")
    conn.getresponse().read()
    return proc, port


def start_nginx(work):
    if not shutil.which("nginx"):
        subprocess.run(["apt-get", "install", "-y", "-q", "nginx-light"], check=True)
    port = free_port()
    conf_dir, root = os.path.join(work, "nginx"), os.path.join(work, "www")
    os.makedirs(os.path.join(root, "bench"))
    os.makedirs(conf_dir)
    conf = os.path.join(conf_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
daemon off;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(root)s/.body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    keepalive_requests 1000000;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:%(port)d;
        location / { root %(root)s; dav_methods PUT; create_full_put_path on; }
    }
}
""" % {"d": conf_dir, "root": root, "port": port})
    # Started as root, nginx writes as an unprivileged worker.
    os.chmod(work, 0o777)
    os.chmod(root, 0o777)
    os.chmod(os.path.join(root, "bench"), 0o777)
    proc = subprocess.Popen(on_servers(["nginx", "-c", conf, "-p", conf_dir]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def answers():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    wait_until(answers, "nginx to listen")
    return proc, port


def fio_round(work):
    """MB/s of fio writing BIG_COUNT files of BIG bytes sequentially, an fsync after every MiB."""
    d = os.path.join(work, "fio")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    out = subprocess.run(on_servers(["fio", "--name=w", "--directory=" + d, "--rw=write", "--bs=1m", "--ioengine=psync",
                          "--filesize=%d" % BIG, "--nrfiles=%d" % BIG_COUNT, "--file_service_type=sequential",
                          "--fsync=1", "--output-format=json"]), capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["jobs"][0]["write"]["bw_bytes"] / 1e6


def rss_mib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.split(":")[0] in ("VmRSS", "VmHWM"):
                out[line.split(":")[0]] = int(line.split()[1]) / 1024
    return out


# Calls counted per synced PUT. Every io_submit of the server starts an fsync (of a sidecar, run
# beside its data file's), so it counts as a device flush with fsync and fdatasync.
COUNTED = ("fsync", "fdatasync", "io_submit", "sync_file_range", "rename", "openat")


def flushes_per_put(work, proc, port, body, count=64):
    """Calls of COUNTED per PUT of `body` by the server, counted by strace -c -f."""
    if not shutil.which("strace"):
        return None
    out, log = os.path.join(work, "flushes.txt"), os.path.join(work, "strace.log")
    with open(log, "wb") as err:
        tracer = subprocess.Popen(["strace", "-c", "-f", "-e", "trace=" + ",".join(COUNTED), "-o", out,
                                   "-p", str(proc.pid)], stdout=subprocess.DEVNULL, stderr=err)
    wait_until(lambda: "attached" in open(log).read() or tracer.poll() is not None, "strace to attach")
    if tracer.poll() is not None:
        return None
    put_round(port, "/bench/flushes", len(body), count, body)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=60)
    calls = dict.fromkeys(COUNTED, 0)
    with open(out) as f:
        for line in f:
            cols = line.split()
            if len(cols) >= 5 and cols[-1] in calls:
                calls[cols[-1]] += int(cols[3])
    return {k: v / count for k, v in calls.items()}


def main():
    if not os.path.exists(os.path.join(BUILD, "tavri-server")):
        sys.exit("no tavri-server in %s (make build-release, or set BUILD)" % BUILD)
    if GEN_CPUS:
        # The client runs here; the servers and fio are placed by on_servers.
        subprocess.run(["taskset", "-p", "-c", GEN_CPUS, str(os.getpid())], check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="tavri_s3_side_", dir=os.environ.get("DIR", "/var/tmp"))
    procs = []
    try:
        synced, sport = start_tavri(work, "1")
        procs.append(synced)
        plain, pport = start_tavri(work, "0")
        procs.append(plain)
        nginx, nport = start_nginx(work)
        procs.append(nginx)
        big, small = os.urandom(BIG), os.urandom(SMALL)
        runs = {
            "tavri64": lambda: mb_per_s(BIG, BIG_COUNT, put_round(sport, "/bench", BIG, BIG_COUNT, big)),
            "fio64": lambda: fio_round(work),
            "tavri1sync": lambda: mb_per_s(SMALL, SMALL_COUNT, put_round(sport, "/bench", SMALL, SMALL_COUNT, small)),
            "tavri1": lambda: mb_per_s(SMALL, SMALL_COUNT, put_round(pport, "/bench", SMALL, SMALL_COUNT, small)),
            "nginx1": lambda: mb_per_s(SMALL, SMALL_COUNT, put_round(nport, "/bench", SMALL, SMALL_COUNT, small)),
            "tavri64nosync": lambda: mb_per_s(BIG, BIG_COUNT, put_round(pport, "/bench", BIG, BIG_COUNT, big)),
            "nginx64": lambda: mb_per_s(BIG, BIG_COUNT, put_round(nport, "/bench", BIG, BIG_COUNT, big)),
        }
        rows = {k: [] for k in runs}
        # Each row's pair: (tavri, peer).
        pairs = {"64 MiB flushed": ("tavri64", "fio64"), "1 MiB flushed": ("tavri1sync", "fio64"),
                 "1 MiB unflushed": ("tavri1", "nginx1"), "64 MiB unflushed": ("tavri64nosync", "nginx64")}
        for r in range(ROUNDS):
            for name, run in runs.items():
                rows[name].append(run())
            print("round %d: %s (MB/s)" % (r + 1, "  ".join("%s %.0f" % (k, v[-1]) for k, v in rows.items())),
                  flush=True)
            print("round %d ratios: %s" % (r + 1, "  ".join("%s %.2f" % (label, rows[a][-1] / rows[b][-1])
                                                          for label, (a, b) in pairs.items())), flush=True)
        med = {k: statistics.median(v) for k, v in rows.items()}
        print("RESULT S3 PUT 64 MiB, one client, flushed: tavri %.0f MB/s, fio fsync per MiB %.0f MB/s, ratio %.2f" % (
            med["tavri64"], med["fio64"], med["tavri64"] / med["fio64"]))
        print("RESULT S3 PUT 1 MiB, one client, flushed: tavri %.0f MB/s, fio fsync per MiB %.0f MB/s, ratio %.2f" % (
            med["tavri1sync"], med["fio64"], med["tavri1sync"] / med["fio64"]))
        print("RESULT S3 PUT 1 MiB, one client, unflushed: tavri %.0f MB/s, nginx %.0f MB/s, ratio %.2f "
              "(tavri flushed %.0f MB/s)" % (med["tavri1"], med["nginx1"], med["tavri1"] / med["nginx1"],
                                             med["tavri1sync"]))
        print("RESULT S3 PUT 64 MiB, one client, unflushed: tavri %.0f MB/s, nginx %.0f MB/s, ratio %.2f" % (
            med["tavri64nosync"], med["nginx64"], med["tavri64nosync"] / med["nginx64"]))
        for label, (a, b) in pairs.items():
            ratios = [x / y for x, y in zip(rows[a], rows[b])]
            print("RESULT per-round ratios, %s: %s (median %.2f)" % (
                label, " ".join("%.2f" % x for x in ratios), statistics.median(ratios)))
        per_put = flushes_per_put(work, synced, sport, small)
        if per_put is not None:
            print("RESULT S3 PUT 1 MiB, flushed: %.2f device flushes per PUT (fsync %.2f, fdatasync %.2f, fsync "
                  "started through io_submit %.2f; strace -c -f)" % (
                      per_put["fsync"] + per_put["fdatasync"] + per_put["io_submit"], per_put["fsync"],
                      per_put["fdatasync"], per_put["io_submit"]))
            print("RESULT S3 PUT 1 MiB, flushed, other calls per PUT: sync_file_range %.2f, rename %.2f, openat %.2f"
                  % (per_put["sync_file_range"], per_put["rename"], per_put["openat"]))
        for label, proc in (("flushed", synced), ("unflushed", plain)):
            rss = rss_mib(proc.pid)
            print("RESULT %s server RSS after %d rounds of %d x 64 MiB and %d x 1 MiB PUTs: %.0f MiB (peak %.0f MiB)" % (
                label, ROUNDS, BIG_COUNT, SMALL_COUNT, rss["VmRSS"], rss["VmHWM"]))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
