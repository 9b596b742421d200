"""A raw MQTT 3.1.1 client for the end-to-end tests: packets built by hand, read back byte for byte."""

import socket
import struct


def mstr(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(b)) + b


def rlen(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def pkt(first, body):
    return bytes([first]) + rlen(len(body)) + body


def connect_packet(client_id, clean=True, keep_alive=60, will=None, user=None, password=None):
    flags = 0x02 if clean else 0
    payload = mstr(client_id)
    if will:
        flags |= 0x04 | (0x20 if will[2] else 0)
        payload += mstr(will[0]) + mstr(will[1])
    if user is not None:
        flags |= 0x80
        payload += mstr(user)
    if password is not None:
        flags |= 0x40
        payload += mstr(password)
    return pkt(0x10, mstr("MQTT") + bytes([4, flags]) + struct.pack(">H", keep_alive) + payload)


class Raw:
    def __init__(self, port, timeout=20, rcvbuf=None):
        # rcvbuf: a small receive buffer, set before connecting, makes a client that stops
        # reading fill the broker's side quickly.
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(timeout)
        self.s.connect(("127.0.0.1", port))
        self.buf = b""

    def send(self, b):
        self.s.sendall(b)

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_packet(self):
        first = self.read_exact(1)[0]
        n, shift = 0, 0
        while True:
            b = self.read_exact(1)[0]
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return first, self.read_exact(n)

    def connect(self, client_id, *args, **kw):
        self.send(connect_packet(client_id, *args, **kw))
        return self.read_exact(4)

    def closed(self):
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.s.close()
