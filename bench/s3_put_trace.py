#!/usr/bin/env python3
"""Where the time of a synced 1 MiB S3 PUT goes, from the server's own calls.

Starts tavri-server with TAVRI_BLOB_SYNC=1, PUTs WARM objects of 1 MiB untraced, then COUNT more
over one kept-alive connection with strace -f -T -tt attached to the server (the trace slows the
server, so the per-PUT total here is above the untraced one; the phases' shares are what it is
for). The data file and the sidecar are told apart by the descriptors their openat calls return.
Per PUT, one after the other (they add up to the PUT):
  body          from opening the upload's file to the start of the data file's flush when it
                starts before the sidecar exists (the body is whole), else to opening the sidecar:
                receiving and writing the body
  digest+data   from there to the sidecar's flush: the digest's last chunks, writing the sidecar,
                and what is left of the data file's flush (both fsyncs, where the data file is
                flushed after the sidecar is written)
  sidecar flush the sidecar's fsync
  rename        both renames into place
  flush dir     the directory's fsync
  after         from the directory's flush to the next upload's file: retiring the replaced
                version, answering, and the client's next request
and, overlapping those, the digest's tail (from the data file's flush starting to the sidecar's
opening, when the data file's flush starts first) and the data file's flush itself. It prints the
mean of each, and the mean duration of every flush call on its own.
  TRACER       strace (default) or perf: perf record of the same calls' syscall tracepoints, which
               slows the server far less (needs perf and the tracepoints; run as root)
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

TRACER = os.environ.get("TRACER", "strace")
COUNT = int(os.environ.get("COUNT", "64"))
WARM = int(os.environ.get("WARM", "32"))
CALLS = "openat,fsync,fdatasync,io_submit,io_getevents,sync_file_range,rename,unlink"
LINE = re.compile(r"^(\d+)\s+(\d+):(\d+):([\d.]+) (\w+)\((.*)\)\s+=\s+(-?\w+).*<([\d.]+)>$")


def parse(path):
    """(start seconds, name, arguments, result, seconds taken) of every finished call in time order."""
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
            calls.append((start, m.group(5), m.group(6), m.group(7), float(m.group(8))))
    calls.sort()
    return calls


PERF_CALLS = ("openat", "fsync", "fdatasync", "rename", "unlink")
PERF_LINE = re.compile(r"^\s*(\d+)\s+([\d.]+):\s+syscalls:sys_(enter|exit)_(\w+):\s*(.*)$")


def perf_args(name, text):
    """The strace form of a call's arguments that phases() reads, from a perf tracepoint's text. A
    path perf cuts short is named by the flags the server opens each of its files with: the upload's
    file O_RDWR|O_CREAT|O_EXCL, the sidecar O_WRONLY|O_CREAT|O_TRUNC, the directory O_DIRECTORY."""
    if name in ("fsync", "fdatasync"):
        m = re.search(r"fd: (0x[0-9a-f]+)", text)
        return str(int(m.group(1), 16)) if m else ""
    if name == "openat":
        m = re.search(r"flags: (\S+)", text)
        flags = m.group(1) if m else ""
        if "O_DIRECTORY" in flags:
            return "O_DIRECTORY"
        if "O_EXCL" in flags and "O_RDWR" in flags:
            return ".data.tmp"
        if "O_TRUNC" in flags and "O_WRONLY" in flags:
            return ".meta.tmp"
        return flags
    return text


def parse_perf(path):
    """parse()'s calls from `perf script -F tid,time,event,trace` output."""
    calls = []
    pending = {}
    with open(path) as f:
        for raw in f:
            m = PERF_LINE.match(raw)
            if not m:
                continue
            tid, at, side_, name, text = m.group(1), float(m.group(2)), m.group(3), m.group(4), m.group(5)
            if side_ == "enter":
                pending[tid] = (at, name, perf_args(name, text))
                continue
            head = pending.pop(tid, None)
            if head is None or head[1] != name:
                continue
            ret = int(text, 16) if text.startswith("0x") else text
            if isinstance(ret, int) and ret >= 1 << 63:
                ret -= 1 << 64
            calls.append((head[0], name, head[2], str(ret), at - head[0]))
    calls.sort()
    return calls


def phases(calls):
    """Per PUT, the seconds of each phase (see the module's text)."""
    puts = []
    cur = None
    flush_calls = {}
    for start, name, args, ret, took in calls:
        end = start + took
        fd = args.split(",", 1)[0].strip()
        if name in ("fsync", "fdatasync", "io_getevents"):
            flush_calls.setdefault(name, []).append(took)
        if name == "openat" and ".data.tmp" in args:
            if cur and "dir_end" in cur:
                cur["after"] = start - cur["dir_end"]
                puts.append(cur)
            cur = {"open": start, "data_fd": ret}
        elif cur is None:
            continue
        elif name == "openat" and ".meta.tmp" in args:
            cur["side_open"] = start
            cur["side_fd"] = ret
        elif name in ("fsync", "fdatasync") and fd == cur["data_fd"] and "rename_start" not in cur:
            # (Once both are renamed, the directory's descriptor may reuse the data file's number.)
            cur.setdefault("data_start", start)
            cur["data_end"] = end
        elif name in ("fsync", "fdatasync") and fd == cur.get("side_fd") and "side_start" not in cur:
            cur["side_start"], cur["side_end"] = start, end
        elif name == "rename" and "side_end" in cur:
            cur.setdefault("rename_start", start)
            cur["rename_end"] = end
        elif name == "openat" and "O_DIRECTORY" in args and "rename_end" in cur:
            cur["dir_open"] = start
        elif name == "fsync" and "dir_open" in cur and "dir_end" not in cur:
            cur["dir_end"] = end
            early = "data_start" in cur and cur["data_start"] < cur["side_open"]
            body_end = cur["data_start"] if early else cur["side_open"]
            cur["body"] = body_end - cur["open"]
            cur["digest+data"] = cur["side_start"] - body_end
            cur["sidecar flush"] = cur["side_end"] - cur["side_start"]
            cur["rename"] = cur["rename_end"] - cur["rename_start"]
            cur["flush dir"] = end - cur["rename_end"]
            cur["digest tail"] = cur["side_open"] - cur["data_start"] if early else 0.0
            cur["data flush"] = cur["data_end"] - cur["data_start"]
    return [p for p in puts if "body" in p], flush_calls


def main():
    if not os.path.exists(os.path.join(side.BUILD, "tavri-server")):
        sys.exit("no tavri-server in %s (make build-release, or set BUILD)" % side.BUILD)
    if TRACER not in ("strace", "perf"):
        sys.exit("TRACER is strace or perf")
    if not shutil.which(TRACER):
        sys.exit(TRACER + " is missing")
    work = tempfile.mkdtemp(prefix="tavri_s3_trace_", dir=os.environ.get("DIR", "/var/tmp"))
    proc = None
    try:
        proc, port = side.start_tavri(work, "1")
        body = os.urandom(side.MIB)
        side.put_round(port, "/bench", side.MIB, WARM, body)
        untraced = side.put_round(port, "/bench", side.MIB, COUNT, body)
        out, log = os.path.join(work, "trace.txt"), os.path.join(work, "tracer.log")
        if TRACER == "strace":
            cmd = ["strace", "-f", "-T", "-tt", "-e", "trace=" + CALLS, "-o", out, "-p", str(proc.pid)]
            attached = lambda: "attached" in open(log).read()  # noqa: E731
        else:
            record = os.path.join(work, "perf.data")
            events = ",".join("syscalls:sys_%s_%s" % (d, c) for c in PERF_CALLS for d in ("enter", "exit"))
            cmd = ["perf", "record", "-N", "-q", "-e", events, "-p", str(proc.pid), "-o", record]
            # perf says nothing once attached: its data file appears when it has opened the events.
            attached = lambda: os.path.exists(record) and os.path.getsize(record) > 0  # noqa: E731
        with open(log, "wb") as err:
            tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        side.wait_until(lambda: attached() or tracer.poll() is not None, TRACER + " to attach")
        traced = side.put_round(port, "/bench", side.MIB, COUNT, body)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)
        if TRACER == "perf":
            with open(out, "w") as f:
                subprocess.run(["perf", "script", "-i", record, "-F", "tid,time,event,trace"], stdout=f,
                               stderr=subprocess.DEVNULL, check=True)
        puts, flush_calls = phases(parse(out) if TRACER == "strace" else parse_perf(out))
        if not puts:
            sys.exit("no PUT found in the trace")
        print("RESULT %d synced 1 MiB PUTs: %.2f ms per PUT untraced, %.2f ms traced" % (
            COUNT, untraced / COUNT * 1e3, traced / COUNT * 1e3))
        names = ["body", "digest+data", "sidecar flush", "rename", "flush dir", "after"]
        print("RESULT per traced PUT (mean of %d, ms): %s" % (len(puts), "  ".join(
            "%s %.2f" % (n, statistics.mean(p[n] for p in puts) * 1e3) for n in names)))
        print("RESULT overlapping those (mean, ms): %s" % "  ".join(
            "%s %.2f" % (n, statistics.mean(p[n] for p in puts) * 1e3) for n in ("digest tail", "data flush")))
        print("RESULT flush calls (mean ms, calls per PUT): %s" % "  ".join(
            "%s %.2f x%.2f" % (n, statistics.mean(v) * 1e3, len(v) / COUNT) for n, v in sorted(flush_calls.items())))
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
