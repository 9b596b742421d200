#!/usr/bin/env python3
"""Where the time of a synced 1 MiB S3 PUT goes, from the server's own calls.

Starts tavri-server with TAVRI_BLOB_SYNC=1, PUTs WARM objects of 1 MiB untraced, then COUNT more
over one kept-alive connection with strace -f -T -tt attached to the server (the trace slows the
server, so the per-PUT total here is above the untraced one; the phases' shares are what it is
for). Per PUT, from the time of each call and the time it took:
  body          from opening the upload's file to opening the sidecar: receiving, writing and
                hashing the body
  sidecar       writing the sidecar and starting its flush
  flush files   the data file's fsync and the wait for the sidecar's flush beside it (or, where the
                sidecar is flushed after the data file, both fsyncs)
  rename        both renames into place
  flush dir     the directory's fsync
  after         from the directory's flush to the next upload's file: retiring the replaced
                version, answering, and the client's next request
It prints the mean of each, and the mean duration of every flush call on its own.
  BUILD        a Release tree holding tavri-server (default build/release)
  COUNT, WARM  PUTs traced (default 64) and before the trace (default 32)
  SERVER_CPUS  CPU list the server runs on (unset: unpinned)
  DIR          where the temporary directory goes (default /var/tmp)
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import s3_side_by_side as side  # noqa: E402

COUNT = int(os.environ.get("COUNT", "64"))
WARM = int(os.environ.get("WARM", "32"))
CALLS = "openat,fsync,fdatasync,io_submit,io_getevents,sync_file_range,rename,unlink"
LINE = re.compile(r"^(\d+)\s+(\d+):(\d+):([\d.]+) (\w+)\((.*)\)\s+=\s+(-?\w+).*<([\d.]+)>$")


def parse(path):
    """(start seconds, name, arguments, seconds taken) of every finished call in time order."""
    calls = []
    pending = {}
    with open(path) as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if raw.endswith("<unfinished ...>"):
                pid = raw.split()[0]
                pending[pid] = raw[: -len("<unfinished ...>")].rstrip()
                continue
            if "<... " in raw and " resumed>" in raw:
                pid = raw.split()[0]
                head = pending.pop(pid, None)
                if head is None:
                    continue
                raw = head + raw.split(" resumed>", 1)[1]
            m = LINE.match(raw)
            if not m:
                continue
            start = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
            calls.append((start, m.group(5), m.group(6), float(m.group(8))))
    calls.sort()
    return calls


def phases(calls):
    """Per PUT, the seconds of each phase (see the module's text)."""
    puts = []
    cur = None
    flush_calls = {}
    for start, name, args, took in calls:
        end = start + took
        if name in ("fsync", "fdatasync", "io_getevents"):
            flush_calls.setdefault(name, []).append(took)
        if name == "openat" and ".data.tmp" in args:
            if cur and "dir_end" in cur:
                cur["after"] = start - cur["dir_end"]
                puts.append(cur)
            cur = {"open": start}
        elif cur is None:
            continue
        elif name == "openat" and ".meta.tmp" in args:
            cur["body"] = start - cur["open"]
            cur["sidecar_start"] = start
        elif name in ("fsync", "fdatasync") and "dir_open" not in cur and "sidecar_start" in cur:
            if "files_start" not in cur:
                cur["files_start"] = start
                cur["sidecar"] = start - cur["sidecar_start"]
            cur["files_end"] = end
        elif name == "io_getevents" and "files_start" in cur:
            cur["files_end"] = end
        elif name == "rename" and "files_end" in cur:
            cur.setdefault("rename_start", start)
            cur["rename_end"] = end
        elif name == "openat" and "O_DIRECTORY" in args and "rename_end" in cur:
            cur["dir_open"] = start
        elif name == "fsync" and "dir_open" in cur and "dir_end" not in cur:
            cur["dir_end"] = end
            cur["flush files"] = cur["files_end"] - cur["files_start"]
            cur["rename"] = cur["rename_end"] - cur["rename_start"]
            cur["flush dir"] = end - cur["rename_end"]
    return puts, flush_calls


def main():
    if not os.path.exists(os.path.join(side.BUILD, "tavri-server")):
        sys.exit("no tavri-server in %s (make build-release, or set BUILD)" % side.BUILD)
    if not shutil.which("strace"):
        sys.exit("strace is missing")
    work = tempfile.mkdtemp(prefix="tavri_s3_trace_", dir=os.environ.get("DIR", "/var/tmp"))
    proc = None
    try:
        proc, port = side.start_tavri(work, "1")
        body = os.urandom(side.MIB)
        side.put_round(port, "/bench", side.MIB, WARM, body)
        untraced = side.put_round(port, "/bench", side.MIB, COUNT, body)
        out, log = os.path.join(work, "trace.txt"), os.path.join(work, "strace.log")
        with open(log, "wb") as err:
            tracer = subprocess.Popen(["strace", "-f", "-T", "-tt", "-e", "trace=" + CALLS, "-o", out,
                                       "-p", str(proc.pid)], stdout=subprocess.DEVNULL, stderr=err)
        side.wait_until(lambda: "attached" in open(log).read() or tracer.poll() is not None, "strace to attach")
        traced = side.put_round(port, "/bench", side.MIB, COUNT, body)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)
        puts, flush_calls = phases(parse(out))
        if not puts:
            sys.exit("no PUT found in the trace")
        print("RESULT %d synced 1 MiB PUTs: %.2f ms per PUT untraced, %.2f ms traced" % (
            COUNT, untraced / COUNT * 1e3, traced / COUNT * 1e3))
        names = ["body", "sidecar", "flush files", "rename", "flush dir", "after"]
        print("RESULT per traced PUT (mean of %d, ms): %s" % (len(puts), "  ".join(
            "%s %.2f" % (n, statistics.mean(p[n] for p in puts) * 1e3) for n in names)))
        print("RESULT flush calls (mean ms, calls per PUT): %s" % "  ".join(
            "%s %.2f x%.2f" % (n, statistics.mean(v) * 1e3, len(v) / COUNT) for n, v in sorted(flush_calls.items())))
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
