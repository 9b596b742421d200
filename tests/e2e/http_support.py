"""Helpers of the HTTP end-to-end tests: a free TCP port, a server with the REST (and WebSocket)
listener on, and HS256 tokens signed with the test secret."""

import socket
import time

import jwt

from harness import Server

SECRET = "e2e-secret-0123456789"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http_server(secret=SECRET, env=None, ws=False, data_dir=None):
    """A server whose REST port (and WS port with ws=True) is free; .rest and .ws are base URLs."""
    for _ in range(5):
        port = free_port()
        wport = free_port() if ws else None
        full = {"TAVRI_HTTP_PORT": str(port)}
        if ws:
            full["TAVRI_WS_PORT"] = str(wport)
        if secret is not None:
            full["TAVRI_JWT_SECRET"] = secret
        full.update(env or {})
        try:
            server = Server(env=full, data_dir=data_dir)
        except RuntimeError as e:
            if "failed to bind" in str(e):
                continue
            raise
        server.rest = "http://127.0.0.1:%d" % port
        server.http_port = port
        server.ws_port = wport
        return server
    raise RuntimeError("no free port for the REST listener")


def token(role="admin", sub="root", db="tavri", secret=SECRET, ttl=3600):
    claims = {"sub": sub, "role": role, "iat": int(time.time()), "exp": int(time.time()) + ttl}
    if db is not None:
        claims["db"] = db
    return jwt.encode(claims, secret, algorithm="HS256")


def bearer(tok):
    return {"Authorization": "Bearer " + tok}
