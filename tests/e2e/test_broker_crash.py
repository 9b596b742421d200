"""SIGKILL rounds: the server is killed at a random point after a random number of acknowledgements
while publishes keep coming, and after restarts no confirmed persistent AMQP publish and no PUBACKed
QoS 1 message of a persistent MQTT session is missing. TAVRI_BROKER_CRASH_ROUNDS sets the rounds
per protocol (10 by default)."""

import os
import random
import shutil
import socket
import struct
import tempfile
import unittest

import pika

from harness import Server, ready_port, skip_without_binary, stop_by_progress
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
        seq = [0]
        for _ in range(ROUNDS):
            server = Server(data_dir=self.data, env=env)
            port = ready_port(server, "amqp")
            channel = []

            def publish():
                # The connection lives in the writer thread only (pika's blocking client is not
                # shared between threads).
                if not channel:
                    conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port))
                    channel.append(conn.channel())
                    channel[0].confirm_delivery()
                    channel[0].queue_declare("crash", durable=True)
                seq[0] += 1
                body = b"%d" % seq[0]
                channel[0].basic_publish("", "crash", body, pika.BasicProperties(delivery_mode=2))
                confirmed.add(body)  # basic_publish returned: the broker confirmed it

            stop_by_progress(server, publish, rng, max_acks=40)
            server.stop()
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
        seq = [0]
        for round_no in range(ROUNDS):
            if round_no:
                server = Server(data_dir=self.data, env=env)
            pub = Raw(ready_port(server, "mqtt"))
            pub.connect("pub", True, keep_alive=0)

            def publish():
                seq[0] += 1
                pid = seq[0] % 65535 + 1
                pub.s.sendall(pkt(0x32, mstr("c/x") + struct.pack(">H", pid) + b"%d" % seq[0]))
                self.assertEqual(pub.read_exact(4), b"\x40\x02" + struct.pack(">H", pid))
                acked.add(b"%d" % seq[0])

            # The publish in flight when the kill lands need not survive.
            stop_by_progress(server, publish, rng, max_acks=40)
            server.stop()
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
