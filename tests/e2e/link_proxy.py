"""A TCP proxy in front of one node's Raft port that can cut the links from chosen peers.

Raft messages travel one per connection (a 4-byte little-endian length, then the JSON envelope),
and every request names its sender in `payload.vote.leader_id.node_id`, so one proxy per receiving
node decides per link (sender -> this node). A cut link either drops the connection at once
("drop", the sender sees a refused exchange) or swallows the request and never answers
("blackhole", the sender waits for its deadline). Answers travel back over the same connection,
so cutting both proxies' rules for a pair cuts the pair both ways."""

import json
import socket
import struct
import threading


def _recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def sender_of(body):
    """The node id that sent a Raft request body, or None when it cannot be read."""
    try:
        text = body.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        return None
    try:
        env = json.loads(text)
    except ValueError:
        # With a cluster key a tag follows the JSON; cut at the last closing brace.
        try:
            env = json.loads(text[: text.rindex("}") + 1])
        except ValueError:
            return None
    try:
        return int(env["payload"]["vote"]["leader_id"]["node_id"])
    except (KeyError, TypeError, ValueError):
        return None


class LinkProxy:
    def __init__(self, target_addr):
        host, port = target_addr.rsplit(":", 1)
        self.target = (host, int(port))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.cut = {}  # sender id -> "drop" | "blackhole"
        self.healed = threading.Event()
        self.closed = False
        self.passed = 0
        self.dropped = 0
        threading.Thread(target=self._accept, daemon=True, name="proxy-" + self.addr).start()

    def block(self, senders, mode="drop"):
        assert mode in ("drop", "blackhole")
        with self.lock:
            self.healed.clear()
            for s in senders:
                self.cut[s] = mode

    def heal(self):
        with self.lock:
            self.cut.clear()
            self.healed.set()

    def close(self):
        self.closed = True
        self.healed.set()
        try:
            self.listener.close()
        except OSError:
            pass

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        upstream = None
        try:
            conn.settimeout(30)
            head = _recv_exact(conn, 4)
            if head is None:
                return
            (n,) = struct.unpack("<I", head)
            body = _recv_exact(conn, n)
            if body is None:
                return
            with self.lock:
                mode = self.cut.get(sender_of(body))
                healed = self.healed
            if mode is not None:
                with self.lock:
                    self.dropped += 1
                if mode == "blackhole":
                    # Held until the sender gives up (it closes) or the links heal.
                    conn.settimeout(0.2)
                    while not healed.is_set():
                        try:
                            if conn.recv(1) == b"":
                                break
                        except socket.timeout:
                            continue
                return
            with self.lock:
                self.passed += 1
            upstream = socket.create_connection(self.target, timeout=30)
            upstream.sendall(head + body)
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (conn, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
