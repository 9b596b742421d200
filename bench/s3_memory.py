#!/usr/bin/python3
"""Resident memory of tavri-server around large S3 transfers: ROUNDS (default 5) uploads and
downloads of one SIZE_MB (default 100) MiB object through boto3 (single PUTs, then multipart
uploads), the peak RSS seen while they run and the RSS once the server is idle again. Fails
(exit 1) when the idle RSS is LIMIT_MB (default 600) or more.

BIN: the server binary (default build/release/tavri-server: only Release builds link jemalloc,
whose settings decide what an idle server keeps). MALLOC_CONF, when set, is passed on, to compare
allocator settings against the built-in ones."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import boto3
from botocore.config import Config
from boto3.s3.transfer import TransferConfig

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("BIN", os.path.join(HERE, "build/release/tavri-server"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SIZE = int(os.environ.get("SIZE_MB", "100")) << 20
LIMIT_MB = int(os.environ.get("LIMIT_MB", "600"))


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def main():
    work = tempfile.mkdtemp(prefix="tavri_s3_memory_")
    env = {"PATH": os.environ["PATH"], "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": os.path.join(work, "data"),
           "TAVRI_READY_FILE": os.path.join(work, "ready"), "TAVRI_S3_PORT": "auto",
           "TAVRI_S3_ACCESS_KEY": "bench", "TAVRI_S3_SECRET_KEY": "bench-secret"}
    if os.environ.get("MALLOC_CONF"):
        env["MALLOC_CONF"] = os.environ["MALLOC_CONF"]
    log = open(os.path.join(work, "server.log"), "wb")
    proc = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(env["TAVRI_READY_FILE"]):
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("server did not start; see " + log.name)
            time.sleep(0.05)
        time.sleep(0.2)
        ports = dict(l.strip().split("=", 1) for l in open(env["TAVRI_READY_FILE"]) if "=" in l)
        s3 = boto3.client("s3", endpoint_url="http://127.0.0.1:%s" % ports["s3"], aws_access_key_id="bench",
                          aws_secret_access_key="bench-secret", region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
        s3.create_bucket(Bucket="mem")
        src = os.path.join(work, "big.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(SIZE))
        start = rss_mb(proc.pid)
        peak = [start]
        done = threading.Event()

        def watch():
            while not done.wait(0.02):
                peak[0] = max(peak[0], rss_mb(proc.pid))

        threading.Thread(target=watch, daemon=True).start()
        single = TransferConfig(multipart_threshold=1 << 40)
        multi = TransferConfig(multipart_threshold=8 << 20, multipart_chunksize=8 << 20)
        t0 = time.monotonic()
        for i in range(ROUNDS):
            for name, cfg in (("single", single), ("multi", multi)):
                s3.upload_file(src, "mem", name, Config=cfg)
                s3.download_file("mem", name, os.path.join(work, "back.bin"), Config=cfg)
        elapsed = time.monotonic() - t0
        done.set()
        # Idle: give the allocator's decay time to hand freed pages back.
        idle = rss_mb(proc.pid)
        for _ in range(50):
            time.sleep(0.1)
            idle = min(idle, rss_mb(proc.pid))
        print("rss before %d MB, peak %d MB, idle after %d MB (%d rounds of %d MiB up and down, single and "
              "multipart, %.1f s)" % (start, peak[0], idle, ROUNDS, SIZE >> 20, elapsed))
        if idle >= LIMIT_MB:
            print("FAIL: idle RSS %d MB is not under %d MB" % (idle, LIMIT_MB))
            return 1
        return 0
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
