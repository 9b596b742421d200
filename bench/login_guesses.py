#!/usr/bin/python3
"""Wrong-password guesses one host gets examined in SECS (default 5) seconds on each login road
that has a password of its own to guess (MQTT, AMQP, REST), with CONNS (default 8) connections
guessing at once, each on a fresh server. Prints, per road, the attempts made, how many were
examined (answered "bad password") and how many refused unexamined or made to wait.

BIN: the server binary (default build/release/tavri-server)."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import requests

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("BIN", os.path.join(HERE, "build/release/tavri-server"))
SECS = float(os.environ.get("SECS", "5"))
CONNS = int(os.environ.get("CONNS", "8"))
SECRET = "bench-secret-0123456789abcdefghijklmnop"


def start(work, env):
    ready = os.path.join(work, "ready-%d" % time.monotonic_ns())
    full = {"PATH": os.environ["PATH"], "TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": os.path.join(work, "data"),
            "TAVRI_READY_FILE": ready}
    full.update(env)
    proc = subprocess.Popen([BIN], env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit("tavri-server did not start")
        time.sleep(0.05)
    with open(ready) as f:
        return proc, dict(l.strip().split("=", 1) for l in f if "=" in l)


def mqtt_guess(port):
    def mstr(b):
        return struct.pack(">H", len(b)) + b
    body = mstr(b"MQTT") + bytes([4, 0xC2]) + struct.pack(">H", 60) + mstr(b"g") + mstr(b"u") + mstr(b"wrong")
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(bytes([0x10, len(body)]) + body)
        reply = s.recv(4)
        return len(reply) == 4 and reply[3] == 4  # 4: bad user name or password; 5: refused unexamined


def amqp_guess(port):
    import pika
    try:
        pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port, credentials=pika.PlainCredentials(
            "u", "wrong"), connection_attempts=1, socket_timeout=60))
    except pika.exceptions.ProbableAuthenticationError as e:
        return "PLAIN login refused" in str(e)
    return False


def rest_guess(port):
    r = requests.post("http://127.0.0.1:%d/api/auth/login" % port, json={"username": "web", "password": "wrong"},
                      timeout=60)
    return r.status_code == 401  # 429: refused unexamined


def run(name, guess):
    attempts, examined, lock = [0], [0], threading.Lock()
    stop = time.monotonic() + SECS

    def loop():
        while time.monotonic() < stop:
            ok = guess()
            with lock:
                attempts[0] += 1
                examined[0] += 1 if ok else 0
    threads = [threading.Thread(target=loop) for _ in range(CONNS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%-5s %d connections, %.0f s: %d attempts, %d examined, %d refused or held" %
          (name, CONNS, SECS, attempts[0], examined[0], attempts[0] - examined[0]))


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("no %s: build a Release tree first" % BIN)
    work = tempfile.mkdtemp(prefix="tavri_login_guesses_")
    try:
        roads = (("MQTT", {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_USER": "u", "TAVRI_MQTT_PASSWORD": "p"}, "mqtt",
                  mqtt_guess),
                 ("AMQP", {"TAVRI_AMQP_PORT": "auto", "TAVRI_AMQP_USER": "u", "TAVRI_AMQP_PASSWORD": "p"}, "amqp",
                  amqp_guess),
                 ("REST", {"TAVRI_HTTP_PORT": "auto", "TAVRI_JWT_SECRET": SECRET}, "http", rest_guess))
        for name, env, port_name, guess in roads:
            proc, ports = start(work, env)
            port = int(ports[port_name])
            if name == "REST":
                requests.post("http://127.0.0.1:%d/api/auth/signup" % port,
                              json={"username": "web", "password": "right-password"}, timeout=60)
            try:
                run(name, lambda: guess(port))
            finally:
                proc.terminate()
                proc.wait(60)
                shutil.rmtree(os.path.join(work, "data"), ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
