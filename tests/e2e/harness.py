"""Starts the real tavri-server binary on a free port with a fresh data directory."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SERVER_BIN = os.environ.get("TAVRI_SERVER_BIN", "")


class Server:
    def __init__(self, data_dir=None, env=None, ready_timeout=60):
        self.own_dir = data_dir is None
        self.root = tempfile.mkdtemp(prefix="tavri_e2e_") if data_dir is None else os.path.dirname(data_dir)
        self.data_dir = data_dir or os.path.join(self.root, "data")
        self.ready_file = os.path.join(self.root, "ready-%d" % time.monotonic_ns())
        self.stderr_path = os.path.join(self.root, "stderr-%d.log" % time.monotonic_ns())
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
        full_env.update({"TAVRI_ADDR": "127.0.0.1:0", "TAVRI_DATA": self.data_dir,
                         "TAVRI_READY_FILE": self.ready_file,
                         "ASAN_OPTIONS": "detect_leaks=0"})
        full_env.update(env or {})
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([SERVER_BIN], env=full_env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + ready_timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.ready_file):
                with open(self.ready_file) as f:
                    lines = dict(l.strip().split("=", 1) for l in f if "=" in l)
                host, port = lines["addr"].rsplit(":", 1)
                self.host, self.port = host, int(port)
                return
            if self.proc.poll() is not None:
                raise RuntimeError("server exited early: %s" % self.log())
            time.sleep(0.05)
        self.proc.kill()
        raise RuntimeError("server did not become ready: %s" % self.log())

    def log(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.stderr.closed:
            self.stderr.close()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.root, ignore_errors=True)


def skip_without_binary(cls):
    return unittest.skipUnless(SERVER_BIN and os.path.exists(SERVER_BIN), "TAVRI_SERVER_BIN not set")(cls)
