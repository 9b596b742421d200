#!/usr/bin/env python3
"""Two builds of tavri-server side by side on synced 1 MiB S3 PUTs, interleaved finely.

The device's speed drifts by minutes on a shared host, more than most changes to the write path
weigh; a comparison of two separate runs measures the drift. Here both servers (TAVRI_BLOB_SYNC=1)
run at once and take turns: SLICES slices of PER PUTs of 1 MiB over one kept-alive connection
each, the order swapped every slice, so both sides see the same device. It prints each side's
mean time per PUT, every slice's, and the per-slice ratios' median (A over B: below 1, A is faster).
  A, B          Release trees holding tavri-server (default: A build/release, B required)
  SLICES, PER   slices per side (default 16) and PUTs per slice (default 32)
  SERVER_CPUS   CPU list both servers run on (unset: unpinned)
  GEN_CPUS      CPU list this script's client runs on (unset: unpinned)
  DIR           where the temporary directory goes (default /var/tmp)
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import s3_side_by_side as side  # noqa: E402

SLICES = int(os.environ.get("SLICES", "16"))
PER = int(os.environ.get("PER", "32"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    builds = {"A": os.environ.get("A", os.path.join(here, "..", "build", "release")), "B": os.environ.get("B", "")}
    for label, build in builds.items():
        if not build or not os.path.exists(os.path.join(build, "tavri-server")):
            sys.exit("no tavri-server for %s (set A and B to Release trees)" % label)
    if side.GEN_CPUS:
        subprocess.run(["taskset", "-p", "-c", side.GEN_CPUS, str(os.getpid())], check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="tavri_s3_ab_", dir=os.environ.get("DIR", "/var/tmp"))
    procs = {}
    body = os.urandom(side.MIB)
    try:
        for label, build in builds.items():
            side.BUILD = build
            data = os.path.join(work, label)
            os.makedirs(data)
            procs[label] = side.start_tavri(data, "1")
            side.put_round(procs[label][1], "/bench", side.MIB, 16, body)
        slices = {label: [] for label in builds}
        for s in range(SLICES):
            for label in (("A", "B") if s % 2 == 0 else ("B", "A")):
                secs = side.put_round(procs[label][1], "/bench", side.MIB, PER, body)
                slices[label].append(secs / PER * 1e3)
        for label, build in builds.items():
            print("RESULT %s (%s): %.2f ms per synced 1 MiB PUT; slices %s" % (
                label, build, statistics.mean(slices[label]), " ".join("%.1f" % x for x in slices[label])))
        ratios = [a / b for a, b in zip(slices["A"], slices["B"])]
        print("RESULT time per PUT, A / B, per slice: median %.3f, mean %.3f" % (
            statistics.median(ratios), statistics.mean(ratios)))
    finally:
        for proc, _ in procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
