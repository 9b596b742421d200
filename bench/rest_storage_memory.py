#!/usr/bin/python3
"""Peak resident memory of tavri-server across one large REST file-storage upload and download,
beside the same transfer through its own S3 front end (which streams bodies to and from disk):
ROUNDS (default 3) rounds, alternating the two, each on a fresh server, of a curl PUT then GET of
one SIZE_MB (default 1024) MiB object; then the same PUT to REST without a token, which must be
refused before its body is read. Prints each side's median peak RSS (VmHWM) and their ratio, and
the refused upload's answer time and peak RSS.

BIN: the server binary (default build/release/tavri-server, the build whose allocator settings
decide what a server keeps)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import jwt

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("BIN", os.path.join(HERE, "build/release/tavri-server"))
ROUNDS = max(1, int(os.environ.get("ROUNDS", "3")))
SIZE = int(os.environ.get("SIZE_MB", "1024")) << 20
SECRET = "bench-secret-0123456789abcdefghijklmnop"


def peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024


def start(work, env):
    ready = os.path.join(work, "ready-%d" % time.monotonic_ns())
    full = {"PATH": os.environ["PATH"], "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": os.path.join(work, "data"),
            "TAVRI_READY_FILE": ready}
    full.update(env)
    log = open(os.path.join(work, "server.log"), "ab")
    proc = subprocess.Popen([BIN], env=full, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 60
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit("tavri-server did not start; see %s/server.log" % work)
        time.sleep(0.05)
    with open(ready) as f:
        ports = dict(l.strip().split("=", 1) for l in f if "=" in l)
    return proc, ports


def stop(proc, work):
    proc.terminate()
    proc.wait(60)
    shutil.rmtree(os.path.join(work, "data"), ignore_errors=True)


def curl(*args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *args], capture_output=True,
                         timeout=600)
    return out.stdout.decode()


def rest_round(work, body):
    proc, ports = start(work, {"TAVRI_HTTP_PORT": "auto", "TAVRI_JWT_SECRET": SECRET})
    url = "http://127.0.0.1:%s/api/storage/bench/object" % ports["http"]
    auth = "Authorization: Bearer " + jwt.encode({"sub": "bench", "role": "admin", "db": "tavri",
                                                 "exp": int(time.time()) + 3600}, SECRET, algorithm="HS256")
    assert curl("-T", body, "-H", auth, url) == "201"
    assert curl("-H", auth, url) == "200"
    peak = peak_mb(proc.pid)
    stop(proc, work)
    return peak


def s3_round(work, body):
    proc, ports = start(work, {"TAVRI_S3_PORT": "auto"})
    base = "http://127.0.0.1:%s/bench" % ports["s3"]
    assert curl("-X", "PUT", base) == "200"
    assert curl("-T", body, base + "/object") == "200"
    assert curl(base + "/object") == "200"
    peak = peak_mb(proc.pid)
    stop(proc, work)
    return peak


def refused_round(work, body):
    proc, ports = start(work, {"TAVRI_HTTP_PORT": "auto", "TAVRI_JWT_SECRET": SECRET})
    idle = peak_mb(proc.pid)
    t = time.monotonic()
    code = curl("-T", body, "http://127.0.0.1:%s/api/storage/bench/object" % ports["http"])
    took = time.monotonic() - t
    peak = peak_mb(proc.pid)
    stop(proc, work)
    return code, took, idle, peak


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("no %s: build a Release tree first" % BIN)
    work = tempfile.mkdtemp(prefix="tavri_rest_storage_memory_")
    try:
        body = os.path.join(work, "body")
        with open(body, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        rest, s3 = [], []
        for _ in range(ROUNDS):
            rest.append(rest_round(work, body))
            s3.append(s3_round(work, body))
        r, s = statistics.median(rest), statistics.median(s3)
        print("object: %d MiB, %d rounds" % (SIZE >> 20, ROUNDS))
        print("REST PUT+GET peak RSS: median %.0f MB (rounds %s)" % (r, ", ".join("%.0f" % x for x in rest)))
        print("S3   PUT+GET peak RSS: median %.0f MB (rounds %s)" % (s, ", ".join("%.0f" % x for x in s3)))
        print("ratio REST/S3: %.2f" % (r / s))
        code, took, idle, peak = refused_round(work, body)
        print("REST PUT without a token: HTTP %s in %.2f s, peak RSS %.0f MB (idle %.0f MB)" % (code, took, peak, idle))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
