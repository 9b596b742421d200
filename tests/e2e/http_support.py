"""Helpers of the HTTP end-to-end tests: a server with the REST (and WebSocket)
listener on, and HS256 tokens signed with the test secret."""

import time

import jwt

from harness import Server, ready_port

SECRET = "e2e-secret-0123456789-abcdefghijklmnop"


def http_server(secret=SECRET, env=None, ws=False, data_dir=None, preexec_fn=None):
    """A server with the REST listener (and the WS listener with ws=True) on ports it picks itself;
    .rest is the REST base URL, .http_port and .ws_port the ports from its ready file."""
    full = {"TAVRI_HTTP_PORT": "auto"}
    if ws:
        full["TAVRI_WS_PORT"] = "auto"
    if secret is not None:
        full["TAVRI_JWT_SECRET"] = secret
    full.update(env or {})
    server = Server(env=full, data_dir=data_dir, preexec_fn=preexec_fn)
    server.http_port = ready_port(server, "http")
    server.ws_port = ready_port(server, "ws") if ws else None
    server.rest = "http://127.0.0.1:%d" % server.http_port
    return server


def token(role="admin", sub="root", db="tavri", secret=SECRET, ttl=3600):
    claims = {"sub": sub, "role": role, "iat": int(time.time()), "exp": int(time.time()) + ttl}
    if db is not None:
        claims["db"] = db
    return jwt.encode(claims, secret, algorithm="HS256")


def bearer(tok):
    return {"Authorization": "Bearer " + tok}
