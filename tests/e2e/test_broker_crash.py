"""SIGKILL rounds: the server is killed after a random number of acknowledgements, and after
restarts no confirmed persistent AMQP publish and no PUBACKed QoS 1 message of a persistent MQTT
session is missing. TAVRI_BROKER_CRASH_ROUNDS sets the rounds per protocol (10 by default)."""

import os
import random
import shutil
import signal
import socket
import struct
import tempfile
import unittest

import pika

from harness import Server, ready_port, skip_without_binary
from mqtt_raw import Raw, mstr, pkt

ROUNDS = int(os.environ.get("TAVRI_BROKER_CRASH_ROUNDS", "10"))


@skip_without_binary
class BrokerCrash(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavri_broker_crash_")
        self.data = os.path.join(self.root, "data")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_confirmed_amqp_publishes_survive_sigkill(self):
        rng = random.Random()
        env = {"TAVRI_AMQP_PORT": "auto"}
        confirmed = set()
        seq = 0
        for _ in range(ROUNDS):
            server = Server(data_dir=self.data, env=env)
            conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", ready_port(server, "amqp")))
            ch = conn.channel()
            ch.confirm_delivery()
            ch.queue_declare("crash", durable=True)
            for _ in range(rng.randint(1, 40)):
                seq += 1
                ch.basic_publish("", "crash", b"%d" % seq, pika.BasicProperties(delivery_mode=2))
                confirmed.add(b"%d" % seq)  # basic_publish returned: the broker confirmed it
            server.stop(signal.SIGKILL)
        server = Server(data_dir=self.data, env=env)
        try:
            conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", ready_port(server, "amqp")))
            ch = conn.channel()
            got = set()
            while True:
                method, _, body = ch.basic_get("crash", auto_ack=True)
                if method is None:
                    break
                got.add(body)
            self.assertEqual(confirmed - got, set())
            conn.close()
        finally:
            server.stop()

    def test_pubacked_mqtt_messages_of_a_kept_session_survive_sigkill(self):
        rng = random.Random()
        env = {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
        server = Server(data_dir=self.data, env=env)
        sub = Raw(ready_port(server, "mqtt"))
        sub.connect("keeper", False, keep_alive=0)
        sub.s.sendall(pkt(0x82, struct.pack(">H", 1) + mstr("c/#") + b"\x01"))
        self.assertEqual(sub.read_packet(), (0x90, b"\x00\x01\x01"))
        sub.s.close()
        acked = set()
        seq = 0
        for round_no in range(ROUNDS):
            if round_no:
                server = Server(data_dir=self.data, env=env)
            pub = Raw(ready_port(server, "mqtt"))
            pub.connect("pub", True, keep_alive=0)
            for _ in range(rng.randint(1, 40)):
                seq += 1
                pid = seq % 65535 + 1
                pub.s.sendall(pkt(0x32, mstr("c/x") + struct.pack(">H", pid) + b"%d" % seq))
                self.assertEqual(pub.read_exact(4), b"\x40\x02" + struct.pack(">H", pid))
                acked.add(b"%d" % seq)
            # More publishes in flight when the kill lands; they need not survive.
            for _ in range(rng.randint(0, 5)):
                seq += 1
                pub.s.sendall(pkt(0x32, mstr("c/x") + struct.pack(">H", seq % 65535 + 1) + b"%d" % seq))
            server.stop(signal.SIGKILL)
            pub.s.close()
        server = Server(data_dir=self.data, env=env)
        try:
            sub = Raw(ready_port(server, "mqtt"))
            self.assertEqual(sub.connect("keeper", False, keep_alive=0), b"\x20\x02\x01\x00")
            got = set()
            sub.s.settimeout(5)
            try:
                while True:
                    first, body = sub.read_packet()
                    if first >> 4 != 3:
                        continue
                    n = struct.unpack(">H", body[:2])[0]
                    pid = body[2 + n:4 + n]
                    got.add(body[4 + n:])
                    sub.s.sendall(b"\x40\x02" + pid)
            except socket.timeout:
                pass
            self.assertEqual(acked - got, set())
            sub.s.close()
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
