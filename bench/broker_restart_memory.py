#!/usr/bin/python3
"""Peak memory of tavri-server when it starts with a large away backlog: a kept MQTT session
(TAVRI_MQTT_PERSIST=1) subscribes to "off/t" and leaves, one publisher sends COUNTS messages of
1 KB at QoS 1 (a window in flight, each acknowledged once stored), then the server is ended,
by SIGKILL or by a clean stop (SIGTERM), and started again on the same data. Prints its peak
resident memory (VmHWM) and resident memory (VmRSS) once it is ready, beside those of a server
started on an empty data directory; then the session comes back and takes every message (count
and order checked), and the server's peak after the drain.

ROUNDS (default 1) rounds alternate the kill and the clean stop for each count.
BIN: the server binary (default build/release/tavri-server). COUNTS: comma-separated backlog
sizes (default "100000,200000")."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("BIN", os.path.join(HERE, "build/release/tavri-server"))
ROUNDS = max(1, int(os.environ.get("ROUNDS", "1")))
COUNTS = [int(c) for c in os.environ.get("COUNTS", "100000,200000").split(",")]
PAYLOAD = 1024


def status_mb(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmHWM", "VmRSS", "RssAnon"):
                out[key] = int(line.split()[1]) / 1024
    return out


def start(data):
    ready = os.path.join(os.path.dirname(data), "ready-%d" % time.monotonic_ns())
    env = {"PATH": os.environ["PATH"], "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": data, "TAVRI_READY_FILE": ready,
           "TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
    log = open(os.path.join(os.path.dirname(data), "server.log"), "ab")
    proc = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 300
    while not (os.path.exists(ready) and "mqtt=" in open(ready).read()):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit("tavri-server did not start; see %s/server.log" % os.path.dirname(data))
        time.sleep(0.02)
    ports = dict(l.strip().split("=", 1) for l in open(ready) if "=" in l)
    return proc, int(ports["mqtt"])


def end(proc, sig):
    proc.send_signal(sig)
    proc.wait(120)


def mstr(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def pkt(first, body):
    n, rem = len(body), b""
    while True:
        d, n = n % 128, n // 128
        rem += bytes([d | (0x80 if n else 0)])
        if not n:
            break
    return bytes([first]) + rem + body


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""

    def read(self):
        while True:
            if len(self.buf) >= 2:
                mult, n, i = 1, 0, 1
                while i < len(self.buf):
                    n += (self.buf[i] & 0x7F) * mult
                    mult *= 128
                    if not self.buf[i] & 0x80:
                        break
                    i += 1
                else:
                    i = None
                if i is not None and len(self.buf) >= i + 1 + n:
                    first, body = self.buf[0], self.buf[i + 1:i + 1 + n]
                    self.buf = self.buf[i + 1 + n:]
                    return first, body
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buf += chunk

    def connect(self, client, clean=True):
        body = mstr("MQTT") + bytes([4, 0x02 if clean else 0x00]) + struct.pack(">H", 60) + mstr(client)
        self.s.sendall(pkt(0x10, body))
        return self.read()

    def close(self):
        self.s.close()


def fill(port, count, window=256):
    sub = Conn(port)
    sub.connect("away", clean=False)
    sub.s.sendall(pkt(0x82, struct.pack(">H", 1) + mstr("off/t") + b"\x01"))
    sub.read()
    sub.s.sendall(b"\xe0\x00")
    sub.close()
    pub = Conn(port)
    pub.connect("mem-pub")
    sent = acked = 0
    while acked < count:
        batch = []
        while sent < count and sent - acked < window:
            batch.append(pkt(0x32, mstr("off/t") + struct.pack(">H", sent % 65535 + 1) +
                             (b"%08d" % sent).ljust(PAYLOAD, b"x")))
            sent += 1
        if batch:
            pub.s.sendall(b"".join(batch))
        first, _ = pub.read()
        acked += first == 0x40
    pub.close()


def drain(port, count):
    sub = Conn(port)
    sub.connect("away", clean=False)
    got, in_order = 0, True
    while got < count:
        first, body = sub.read()
        if first & 0xF0 != 0x30:
            continue
        in_order = in_order and int(body[9:17]) == got
        got += 1
        sub.s.sendall(pkt(0x40, body[7:9]))
    sub.s.sendall(b"\xe0\x00")
    try:
        while sub.s.recv(65536):
            pass
    except OSError:
        pass
    sub.close()
    return got, in_order


def main():
    if not os.path.exists(BIN):
        sys.exit("no server binary at %s (make build-release)" % BIN)
    work = tempfile.mkdtemp(prefix="tavri_restart_mem_")
    try:
        data = os.path.join(work, "empty")
        proc, _ = start(data)
        empty = status_mb(proc.pid)
        end(proc, signal.SIGTERM)
        shutil.rmtree(data)
        print("empty data directory: ready with peak %.0f MB, resident %.0f MB" % (empty["VmHWM"], empty["VmRSS"]),
              flush=True)
        for rnd in range(ROUNDS):
            for count in COUNTS:
                ways = [("SIGKILL", signal.SIGKILL), ("clean stop", signal.SIGTERM)]
                if rnd % 2:
                    ways.reverse()
                for name, sig in ways:
                    data = os.path.join(work, "d")
                    proc, port = start(data)
                    t = time.monotonic()
                    fill(port, count)
                    secs = time.monotonic() - t
                    end(proc, sig)
                    t = time.monotonic()
                    proc, port = start(data)
                    up = time.monotonic() - t
                    ready = status_mb(proc.pid)
                    got, in_order = drain(port, count)
                    after = status_mb(proc.pid)
                    end(proc, signal.SIGTERM)
                    shutil.rmtree(data)
                    print("%7d away messages, %-10s: ready in %.1f s with peak %.0f MB (resident %.0f MB, anonymous "
                          "%.0f MB); %d drained %s, then peak %.0f MB (resident %.0f MB, anonymous %.0f MB; filled in %.1f s)"
                          % (count, name, up, ready["VmHWM"], ready["VmRSS"], ready["RssAnon"], got,
                             "in order" if in_order else "OUT OF ORDER", after["VmHWM"], after["VmRSS"], after["RssAnon"],
                             secs), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
