#!/usr/bin/python3
"""WebSocket fan-out beside Redis pub/sub, measured by one client process with the same loop for
both: CONNS subscribers (one subscription each), EVENTS publications paced by PACE_MS, and per
delivered event the time from just before the write to its arrival. Prints events/s, p99 and
losses. Usage: ws_fanout.py <tavri-server binary>; redis-server comes from PATH."""

import base64
import json
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

CONNS = int(os.environ.get("CONNS", "1000"))
EVENTS = int(os.environ.get("EVENTS", "200"))
PACE_MS = float(os.environ.get("PACE_MS", "5"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d not ready" % port)


def ws_frame(payload):
    data = payload.encode()
    head = bytes([0x81])
    n = len(data)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def ws_frames(buf):
    """Complete server frames at the front of buf; returns (payloads, rest)."""
    out = []
    while len(buf) >= 2:
        n = buf[1] & 0x7F
        pos = 2
        if n == 126:
            if len(buf) < 4:
                break
            n = struct.unpack(">H", buf[2:4])[0]
            pos = 4
        elif n == 127:
            if len(buf) < 10:
                break
            n = struct.unpack(">Q", buf[2:10])[0]
            pos = 10
        if len(buf) < pos + n:
            break
        out.append(buf[pos:pos + n])
        buf = buf[pos + n:]
    return out, buf


def measure(socks, parse, publish):
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        bufs[s] = b""
    latencies = []
    sent_at = {}
    got = 0
    want = CONNS * EVENTS
    start = time.monotonic()
    next_pub = 0
    deadline = start + 60
    while got < want and time.monotonic() < deadline:
        now = time.monotonic()
        if next_pub < EVENTS and now >= start + next_pub * PACE_MS / 1000:
            sent_at[next_pub] = time.monotonic_ns()
            publish(next_pub)
            next_pub += 1
        for key, _ in sel.select(timeout=0.001):
            s = key.fileobj
            try:
                chunk = s.recv(1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                sel.unregister(s)
                continue
            seqs, bufs[s] = parse(bufs[s] + chunk)
            t = time.monotonic_ns()
            for seq in seqs:
                latencies.append((t - sent_at[seq]) / 1e6)
                got += 1
    elapsed = time.monotonic() - start
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99) - 1] if latencies else float("nan")
    return got / elapsed, p99, want - got


def tavri(binary):
    root = tempfile.mkdtemp(prefix="tavri_fanout_")
    wport, hport = free_port(), free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
    env.update({"TAVRI_DATA": root + "/data", "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_WS_PORT": str(wport),
                "TAVRI_HTTP_PORT": str(hport)})
    proc = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        wait_port(wport)
        wait_port(hport)
        socks = []
        for i in range(CONNS):
            s = socket.create_connection(("127.0.0.1", wport))
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (wport, key)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            rest = head.split(b"\r\n\r\n", 1)[1]
            s.sendall(ws_frame(json.dumps({"cmd": "subscribe", "collection": "fan"})))
            while not ws_frames(rest)[0]:
                rest += s.recv(4096)
            socks.append(s)
        pub = socket.create_connection(("127.0.0.1", hport))

        def publish(seq):
            body = json.dumps({"doc": {"seq": seq}}).encode()
            pub.sendall(b"POST /api/fan/documents HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            pub.recv(4096)

        def parse(buf):
            # As cheap as the Redis parse below: the sequence number is cut out, not the JSON read.
            frames, rest = ws_frames(buf)
            seqs = []
            for f in frames:
                at = f.find(b'"seq":')
                if f.startswith(b'{"event"') and at >= 0:
                    end = at + 6
                    while f[end:end + 1].isdigit():
                        end += 1
                    seqs.append(int(f[at + 6:end]))
            return seqs, rest

        return measure(socks, parse, publish)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)
        shutil.rmtree(root, ignore_errors=True)


def redis():
    root = tempfile.mkdtemp(prefix="redis_fanout_")
    port = free_port()
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                             "no", "--dir", root, "--maxclients", "4096"], stdout=subprocess.DEVNULL)
    try:
        wait_port(port)
        socks = []
        for _ in range(CONNS):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$3\r\nfan\r\n")
            got = b""
            while got.count(b"\r\n") < 6:
                got += s.recv(4096)
            socks.append(s)
        pub = socket.create_connection(("127.0.0.1", port))

        def publish(seq):
            msg = str(seq).encode()
            pub.sendall(b"*3\r\n$7\r\nPUBLISH\r\n$3\r\nfan\r\n$%d\r\n%s\r\n" % (len(msg), msg))
            pub.recv(4096)

        def parse(buf):
            seqs = []
            # Each message is *3 $7 message $3 fan $n <seq>: seven CRLF-ended lines.
            while True:
                parts = buf.split(b"\r\n", 7)
                if len(parts) < 8:
                    return seqs, buf
                seqs.append(int(parts[6]))
                buf = parts[7]

        return measure(socks, parse, publish)
    finally:
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    t = tavri(sys.argv[1])
    r = redis()
    print("%-22s %12s %10s %6s" % ("fan-out to %d" % CONNS, "events/s", "p99 ms", "lost"))
    print("%-22s %12.0f %10.1f %6d" % ("tavri websocket", t[0], t[1], t[2]))
    print("%-22s %12.0f %10.1f %6d" % ("redis pub/sub", r[0], r[1], r[2]))
    print("ratio %.2fx redis" % (t[0] / r[0] if r[0] else 0))
