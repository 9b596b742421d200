"""Who every listener serves: empty credentials stop start-up, the native port without TAVRI_AUTH
serves loopback peers only, failed PostgreSQL logins are slowed per host, and TavMem obeys the
role a user has on the default database."""

import socket
import struct
import time
import unittest

import redis

from harness import Server, non_loopback_address, ready_port, skip_without_binary, wait_for
from pg_raw import PgError, RawPg
from tavri_client import Client


def refused(host, port):
    """True when the server closes a connection from host without answering a native ping."""
    s = socket.create_connection((host, port), timeout=30)
    try:
        body = b'{"cmd":"ping"}'
        s.sendall(struct.pack(">I", len(body)) + body)
        return s.recv(100) == b""
    except ConnectionResetError:
        return True
    finally:
        s.close()


@skip_without_binary
class EmptySecretsTest(unittest.TestCase):
    def test_an_empty_user_or_password_stops_start_up(self):
        cases = [
            ({"TAVRI_AMQP_PORT": "auto", "TAVRI_AMQP_USER": "u", "TAVRI_AMQP_PASSWORD": ""},
             "TAVRI_AMQP_USER and TAVRI_AMQP_PASSWORD must not be empty: TAVRI_AMQP_PASSWORD is empty"),
            ({"TAVRI_AMQP_PORT": "auto", "TAVRI_AMQP_USER": "", "TAVRI_AMQP_PASSWORD": "pw"},
             "TAVRI_AMQP_USER and TAVRI_AMQP_PASSWORD must not be empty: TAVRI_AMQP_USER is empty"),
            ({"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_USER": "u", "TAVRI_MQTT_PASSWORD": ""},
             "TAVRI_MQTT_USER and TAVRI_MQTT_PASSWORD must not be empty: TAVRI_MQTT_PASSWORD is empty"),
            ({"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_USER": "", "TAVRI_MQTT_PASSWORD": ""},
             "TAVRI_MQTT_USER and TAVRI_MQTT_PASSWORD must not be empty: TAVRI_MQTT_USER is empty"),
        ]
        for env, text in cases:
            with self.subTest(env=env):
                server = None
                with self.assertRaises(RuntimeError) as ctx:
                    server = Server(env=env)
                if server:
                    server.cleanup()
                self.assertIn(text, str(ctx.exception))


@skip_without_binary
class NativeProtectedModeTest(unittest.TestCase):
    def test_without_auth_only_loopback_peers_are_served(self):
        addr = non_loopback_address()
        if addr is None:
            self.skipTest("no non-loopback address on this machine")
        open_server = Server(env={"TAVRI_ADDR": "0.0.0.0:0"})
        locked = Server(env={"TAVRI_ADDR": "0.0.0.0:0", "TAVRI_AUTH": "1"})
        try:
            with Client("127.0.0.1", open_server.port) as c:
                self.assertEqual(c.ok({"cmd": "ping"}), "pong")
            self.assertTrue(refused(addr, open_server.port))
            wait_for(lambda: "refused connection from " + addr in open_server.log(), what="refusal line")
            # With logins required, other hosts reach the login gate.
            with Client(addr, locked.port) as c:
                self.assertEqual(c.ok({"cmd": "ping"}), "pong")
                self.assertEqual(c.call({"cmd": "find", "collection": "x"})["error"], "authentication required")
        finally:
            open_server.cleanup()
            locked.cleanup()


@skip_without_binary
class AuthServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AUTH": "1", "TAVRI_SQL": "1", "TAVRI_PG_PORT": "auto",
                                 "TAVRI_TAVMEM_PORT": "auto"})
        cls.admin_password = cls.server.admin_password()
        with Client(cls.server.host, cls.server.port) as a:
            a.ok({"cmd": "auth_simple", "username": "admin", "password": cls.admin_password})
            a.ok({"cmd": "create_user", "username": "writer", "password": "pw", "role": "readwrite"})
            a.ok({"cmd": "grant_db_role", "username": "writer", "database": "tavri", "role": "read"})
            a.ok({"cmd": "create_user", "username": "plain", "password": "pw", "role": "authenticated"})
            a.ok({"cmd": "create_user", "username": "rw", "password": "pw", "role": "readwrite"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_failed_native_logins_are_slowed_across_connections(self):
        took = []
        for _ in range(3):
            t = time.monotonic()
            with Client(self.server.host, self.server.port) as c:
                r = c.call({"cmd": "auth_simple", "username": "admin", "password": "wrong-password"})
                self.assertFalse(r["ok"])
            took.append(time.monotonic() - t)
        # Reconnecting for every guess costs as much as guessing on one connection.
        self.assertGreaterEqual(took[1], 0.2)
        self.assertGreaterEqual(took[2], 0.4)
        # A right password gets in and clears the host's count for the other login roads.
        with Client(self.server.host, self.server.port) as c:
            c.ok({"cmd": "auth_simple", "username": "admin", "password": self.admin_password})

    def test_failed_pg_logins_are_slowed_across_connections(self):
        port = ready_port(self.server, "pg")
        took = []
        for _ in range(3):
            t = time.monotonic()
            with RawPg(port) as pg:
                with self.assertRaises(PgError) as e:
                    pg.start("admin", "wrong-password")
                self.assertEqual(e.exception.fields.get("C"), "28P01")
            took.append(time.monotonic() - t)
        # The first failure is answered at once, the next ones wait 200 ms, then 400 ms.
        self.assertGreaterEqual(took[1], 0.2)
        self.assertGreaterEqual(took[2], 0.4)
        # A right password still gets in, and clears the host's count.
        with RawPg(port) as pg:
            pg.start("admin", self.admin_password)
        t = time.monotonic()
        with RawPg(port) as pg:
            with self.assertRaises(PgError):
                pg.start("admin", "wrong-password")
        self.assertLess(time.monotonic() - t, 0.2)

    def test_tavmem_uses_the_role_on_the_default_database(self):
        port = ready_port(self.server, "tavmem")
        admin = redis.Redis(port=port, username="admin", password=self.admin_password, socket_timeout=30)
        admin.set("k", "v")
        for user, can_write in (("writer", False), ("plain", False), ("rw", True)):
            with self.subTest(user=user):
                r = redis.Redis(port=port, username=user, password="pw", socket_timeout=30)
                self.assertTrue(r.ping())
                self.assertEqual(r.get("k"), b"v")
                if can_write:
                    self.assertTrue(r.set("k2", user))
                else:
                    with self.assertRaises(redis.exceptions.NoPermissionError):
                        r.set("k", user)
                    with self.assertRaisesRegex(redis.ResponseError, "NOPERM"):
                        r.eval("return redis.call('SET', KEYS[1], 'x')", 1, "k")
        self.assertEqual(admin.get("k"), b"v")


if __name__ == "__main__":
    unittest.main()
