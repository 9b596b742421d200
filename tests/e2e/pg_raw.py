"""A raw PostgreSQL protocol 3.0 client for the end-to-end tests: start-up, SCRAM-SHA-256 as
libpq does it (empty n=), and message framing, so tests can check exact message sequences."""

import base64
import hashlib
import hmac
import os
import socket
import struct


class PgError(Exception):
    def __init__(self, fields):
        self.fields = fields
        super().__init__("%s %s" % (fields.get("C"), fields.get("M")))


def error_fields(body):
    out = {}
    for part in body.split(b"\0"):
        if part:
            out[chr(part[0])] = part[1:].decode()
    return out


class RawPg:
    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        # Messages of one step go out as separate writes; without this each waits for an ACK.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def upgrade_tls(self):
        """SSLRequest; on 'S' the socket is wrapped in TLS (no certificate check). Returns the answer byte."""
        import ssl
        self.startup_packet(80877103)
        answer = self.read_byte()
        if answer == b"S":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.sock = ctx.wrap_socket(self.sock)
        return answer

    def send(self, data):
        self.sock.sendall(data)

    def msg(self, type_byte, body=b""):
        self.send(type_byte + struct.pack("!i", len(body) + 4) + body)

    def startup_packet(self, code, payload=b""):
        self.send(struct.pack("!ii", len(payload) + 8, code) + payload)

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_byte(self):
        return self.recv_exact(1)

    def closed(self):
        """True when the server closes the connection without sending anything more."""
        try:
            data = self.sock.recv(1)
        except ConnectionResetError:
            return True
        return data == b""

    def read(self):
        t = self.recv_exact(1)
        (n,) = struct.unpack("!i", self.recv_exact(4))
        return t, self.recv_exact(n - 4)

    def until_ready(self):
        """Messages up to and including ReadyForQuery, as (type, body) pairs."""
        out = []
        while True:
            t, body = self.read()
            out.append((t, body))
            if t == b"Z":
                return out

    def start(self, user, password=None, database=None):
        params = b"user\0" + user.encode() + b"\0"
        if database is not None:
            params += b"database\0" + database.encode() + b"\0"
        self.startup_packet(196608, params + b"\0")
        t, body = self.read()
        if t == b"E":
            raise PgError(error_fields(body))
        (code,) = struct.unpack("!i", body[:4])
        if code == 10:
            self.scram(password or "")
        elif code != 0:
            raise AssertionError("unexpected authentication request %d" % code)
        while True:
            t, body = self.read()
            if t == b"E":
                raise PgError(error_fields(body))
            if t == b"Z":
                return body

    def scram(self, password):
        nonce = base64.b64encode(os.urandom(18)).decode()
        bare = "n=,r=" + nonce
        first = ("n,," + bare).encode()
        self.msg(b"p", b"SCRAM-SHA-256\0" + struct.pack("!i", len(first)) + first)
        t, body = self.read()
        if t == b"E":
            raise PgError(error_fields(body))
        server_first = body[4:].decode()
        attrs = dict(a.split("=", 1) for a in server_first.split(","))
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), base64.b64decode(attrs["s"]), int(attrs["i"]))
        client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
        stored = hashlib.sha256(client_key).digest()
        without_proof = "c=biws,r=" + attrs["r"]
        auth = ",".join([bare, server_first, without_proof]).encode()
        sig = hmac.new(stored, auth, hashlib.sha256).digest()
        proof = bytes(a ^ b for a, b in zip(client_key, sig))
        self.msg(b"p", (without_proof + ",p=" + base64.b64encode(proof).decode()).encode())
        t, body = self.read()
        if t == b"E":
            raise PgError(error_fields(body))
        t, body = self.read()
        if t == b"E":
            raise PgError(error_fields(body))

    def query(self, text):
        self.msg(b"Q", text.encode() + b"\0")
        return self.until_ready()

    def parse(self, name, text, oids=()):
        self.msg(b"P", name.encode() + b"\0" + text.encode() + b"\0" + struct.pack("!h", len(oids)) +
                 b"".join(struct.pack("!I", o) for o in oids))

    def bind(self, portal, stmt, params=(), result_formats=()):
        body = portal.encode() + b"\0" + stmt.encode() + b"\0" + struct.pack("!hh", 0, len(params))
        for p in params:
            body += struct.pack("!i", -1) if p is None else struct.pack("!i", len(p)) + p
        body += struct.pack("!h", len(result_formats)) + b"".join(struct.pack("!h", f) for f in result_formats)
        self.msg(b"B", body)

    def execute(self, portal, limit=0):
        self.msg(b"E", portal.encode() + b"\0" + struct.pack("!i", limit))

    def sync(self):
        self.msg(b"S")


def types(messages):
    return "".join(t.decode() for t, _ in messages)
