"""A small client of the tavri native protocol: length-framed JSON, MessagePack or TavWire
requests, SCRAM-SHA-256 login written from RFC 5802 / RFC 7677, and optional TLS."""

import base64
import hashlib
import hmac
import json
import math
import os
import socket
import ssl
import struct

import msgpack


# ---- TavWire ------------------------------------------------------------------------------

def tavwire_encode(v, out=None):
    out = bytearray() if out is None else out
    if v is None:
        out.append(0)
    elif v is False:
        out.append(1)
    elif v is True:
        out.append(2)
    elif isinstance(v, int):
        if v < 0:
            out.append(3)
            out += struct.pack("<q", v)
        else:
            out.append(4)
            out += struct.pack("<Q", v)
    elif isinstance(v, float):
        out.append(5)
        out += struct.pack("<d", v)
    elif isinstance(v, str):
        b = v.encode()
        out.append(6)
        out += struct.pack("<I", len(b)) + b
    elif isinstance(v, (list, tuple)):
        out.append(7)
        out += struct.pack("<I", len(v))
        for e in v:
            tavwire_encode(e, out)
    elif isinstance(v, dict):
        out.append(8)
        out += struct.pack("<I", len(v))
        for k, e in v.items():
            kb = k.encode()
            out += struct.pack("<I", len(kb)) + kb
            tavwire_encode(e, out)
    else:
        raise TypeError(type(v))
    return out


def tavwire_decode(b, pos=0):
    tag = b[pos]
    pos += 1
    if tag == 0:
        return None, pos
    if tag == 1:
        return False, pos
    if tag == 2:
        return True, pos
    if tag == 3:
        return struct.unpack_from("<q", b, pos)[0], pos + 8
    if tag == 4:
        return struct.unpack_from("<Q", b, pos)[0], pos + 8
    if tag == 5:
        return struct.unpack_from("<d", b, pos)[0], pos + 8
    if tag == 6:
        n = struct.unpack_from("<I", b, pos)[0]
        pos += 4
        return bytes(b[pos:pos + n]).decode(), pos + n
    if tag == 7:
        n = struct.unpack_from("<I", b, pos)[0]
        pos += 4
        arr = []
        for _ in range(n):
            v, pos = tavwire_decode(b, pos)
            arr.append(v)
        return arr, pos
    if tag == 8:
        n = struct.unpack_from("<I", b, pos)[0]
        pos += 4
        obj = {}
        for _ in range(n):
            k = struct.unpack_from("<I", b, pos)[0]
            pos += 4
            key = bytes(b[pos:pos + k]).decode()
            pos += k
            v, pos = tavwire_decode(b, pos)
            obj[key] = v
        return obj, pos
    raise ValueError("unknown tag %d" % tag)


def decode_reply(body):
    """A reply body in any of the three encodings, as a Python value."""
    if body[:1] in (b"{", b"["):
        return json.loads(body)
    if body[:1] == b"\xdb":
        value, _ = tavwire_decode(body, 2)
        return {"ok": True, "data": value} if body[1] == 0 else {"ok": False, "error": value}
    return msgpack.unpackb(body, raw=False, strict_map_key=False)


def encode_request(req, fmt):
    if fmt == "json":
        return json.dumps(req, separators=(",", ":")).encode()
    if fmt == "msgpack":
        return msgpack.packb(req, use_bin_type=True)
    if fmt == "tavwire":
        return b"\xdb" + bytes(tavwire_encode(req))
    raise ValueError(fmt)


# ---- Connection ---------------------------------------------------------------------------

class Client:
    def __init__(self, host, port, fmt="json", tls=False, timeout=20):
        self.fmt = fmt
        raw = socket.create_connection((host, port), timeout=timeout)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.sock = ctx.wrap_socket(raw, server_hostname=host)
        else:
            self.sock = raw

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_frame(self, body):
        self.sock.sendall(struct.pack("<I", len(body)) + body)

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("connection closed")
            buf += chunk
        return bytes(buf)

    def recv_frame(self):
        (n,) = struct.unpack("<I", self.recv_exact(4))
        return self.recv_exact(n)

    def call_raw(self, body):
        self.send_frame(body)
        return self.recv_frame()

    def call(self, req, fmt=None):
        return decode_reply(self.call_raw(encode_request(req, fmt or self.fmt)))

    def ok(self, req, fmt=None):
        r = self.call(req, fmt)
        if not r.get("ok"):
            raise AssertionError("request %r failed: %r" % (req, r))
        return r.get("data")

    # SCRAM-SHA-256 client (RFC 5802, RFC 7677).
    def scram_login(self, user, password, tamper=False):
        cnonce = base64.b64encode(os.urandom(18)).decode()
        bare = "n=%s,r=%s" % (user, cnonce)
        r = self.call({"cmd": "authenticate", "payload": "n,," + bare})
        if not r.get("ok"):
            return r
        server_first = r["data"]["payload"]
        attrs = dict(p.split("=", 1) for p in server_first.split(","))
        nonce, salt, iters = attrs["r"], base64.b64decode(attrs["s"]), int(attrs["i"])
        if not nonce.startswith(cnonce):
            raise AssertionError("server nonce does not extend the client nonce")
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iters)
        client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
        stored_key = hashlib.sha256(client_key).digest()
        without_proof = "c=biws,r=" + nonce
        auth_message = ",".join([bare, server_first, without_proof])
        signature = hmac.new(stored_key, auth_message.encode(), hashlib.sha256).digest()
        proof = bytes(a ^ b for a, b in zip(client_key, signature))
        if tamper:
            proof = bytes([proof[0] ^ 1]) + proof[1:]
        r = self.call({"cmd": "authenticate_continue",
                       "payload": without_proof + ",p=" + base64.b64encode(proof).decode()})
        if r.get("ok"):
            server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
            expected = base64.b64encode(hmac.new(server_key, auth_message.encode(), hashlib.sha256).digest())
            if r["data"]["payload"] != "v=" + expected.decode():
                raise AssertionError("server signature does not verify")
        return r


def sql(c, text):
    """The reply of one `sql` command on client `c`."""
    return c.call({"cmd": "sql", "sql": text})


def sql_ok(c, text):
    """The data of an `sql` command that must succeed."""
    r = sql(c, text)
    assert r.get("ok"), (text, r)
    return r["data"]
