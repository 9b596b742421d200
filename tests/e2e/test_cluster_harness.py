"""The cluster harness never lets a client speak to a process that is not the node's own.

A node's client port is one the system handed out (port 0). Once the node is killed the port is
free, and another process (a server of another test, listening on port 0) may take it and answer
an insert with "ok": a crash test would count that answer as a write the cluster acknowledged.
Each case below puts a stranger on the node's last port and asks the harness for a client while
the node is down or has not yet said where its new run listens. A stand-in server (a few lines
of Python that listen where the system says and answer every frame with their pid) plays the
node, so no real server is started."""

import os
import shutil
import signal
import socket
import stat
import tempfile
import threading
import unittest

import cluster_harness
from cluster_harness import Node, wait_until

STAND_IN = r'''#!/usr/bin/python3
import json, os, socket, struct, sys, threading, time
go = os.environ.get("STAND_IN_GO")
while go and not os.path.exists(go):
    time.sleep(0.01)
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
sys.stderr.write("tavri-server (cluster) listening on 127.0.0.1:%d (stand-in)\n" % s.getsockname()[1])
sys.stderr.flush()
def serve(c):
    while True:
        head = c.recv(4, socket.MSG_WAITALL)
        if len(head) < 4:
            return
        c.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL)
        body = json.dumps({"ok": True, "data": os.getpid()}).encode()
        c.sendall(struct.pack("<I", len(body)) + body)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
'''


def stranger_on(port):
    """A listener on `port` once the node's process no longer holds it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    s.setblocking(False)
    return s


def was_called(stranger):
    try:
        stranger.accept()[0].close()
        return True
    except BlockingIOError:
        return False


class NodeClientTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavri_harness_")
        self.bin = os.path.join(self.root, "stand_in")
        with open(self.bin, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.bin, stat.S_IRWXU)
        self.saved_bin = cluster_harness.SERVER_BIN
        cluster_harness.SERVER_BIN = self.bin
        self.go = os.path.join(self.root, "go")
        self.node = Node(1, self.root, {"STAND_IN_GO": self.go})
        self.stranger = None

    def tearDown(self):
        self.node.kill()
        if self.stranger:
            self.stranger.close()
        cluster_harness.SERVER_BIN = self.saved_bin
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        open(self.go, "w").close()
        self.node.start()
        with self.node.client() as c:
            self.assertEqual(c.call({"cmd": "ping"})["data"], self.node.proc.pid)

    def test_no_client_reaches_a_stranger_on_the_last_port(self):
        def killed():
            self.node.kill(signal.SIGKILL)

        def restarting():
            # The new run waits for its go file before it listens, so the client is asked for while
            # the process runs and its port is not known yet.
            os.remove(self.go)
            self.node.kill(signal.SIGKILL)
            self.stranger = stranger_on(old)
            self.starting = threading.Thread(target=self.node.start, daemon=True)
            self.starting.start()
            wait_until("the new run to be spawned", lambda: self.node.alive())

        for name, down in (("killed", killed), ("restarting", restarting)):
            with self.subTest(name):
                self.start()
                old = self.node.port
                down()
                if not self.stranger:
                    self.stranger = stranger_on(old)
                with self.assertRaises(ConnectionRefusedError):
                    self.node.client()
                self.assertFalse(was_called(self.stranger), "a client reached the process on port %d" % old)
                if name == "restarting":
                    open(self.go, "w").close()
                    self.starting.join(60)
                    with self.node.client() as c:
                        self.assertEqual(c.call({"cmd": "ping"})["data"], self.node.proc.pid)
                    self.assertNotEqual(self.node.port, old)
                self.stranger.close()
                self.stranger = None
                self.node.kill()


if __name__ == "__main__":
    unittest.main()
