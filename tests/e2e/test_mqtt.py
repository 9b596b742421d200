"""The MQTT broker with real clients (mosquitto_pub/sub, paho) and raw frames: exact reply bytes,
retained messages before SUBACK, DUP re-sends of a kept session, QoS 2, wills, credentials, the
hub shared with redis-cli SUBSCRIBE, ingest routes, persistence over a restart, and junk input."""

import base64
import os
import queue
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import paho.mqtt.client as paho

from harness import SERVER_BIN, Server, ready_port, skip_without_binary, wait_for
from mqtt_raw import Raw, connect_packet, mstr, pkt
from tavri_client import Client


def subscribe_body(pid, entries):
    body = struct.pack(">H", pid)
    for f, q in entries:
        body += mstr(f) + bytes([q])
    return body


def publish(first, topic, payload, pid=None):
    return pkt(first, mstr(topic) + (struct.pack(">H", pid) if pid is not None else b"") + payload)


class KeptSessionPastItsQueue:
    """A kept session away while more messages come than its queue holds in memory: every one
    the broker acknowledged to its publisher reaches it, in order (after a kill too, when stored)."""

    COUNT = 4600  # past the 4,096 a session's queue holds in memory
    PUBLISHERS = 4  # side by side, so that stored records share their disk flushes

    def publish_all(self, port):
        def one(n, errors):
            acked = queue.Queue()
            pub = paho.Client(client_id="deep-pub%d" % n, protocol=paho.MQTTv311)
            pub.max_inflight_messages_set(200)
            pub.on_publish = lambda c, u, mid: acked.put(mid)
            pub.connect("127.0.0.1", port)
            pub.loop_start()
            try:
                mine = range(n, self.COUNT, self.PUBLISHERS)
                for i in mine:
                    pub.publish("deep/t", b"%05d" % i, qos=1)
                for _ in mine:
                    acked.get(timeout=60)  # PUBACK of each
            except Exception as e:  # reported by the caller
                errors.append(e)
            finally:
                pub.disconnect()
                pub.loop_stop()

        errors = []
        threads = [threading.Thread(target=one, args=(n, errors)) for n in range(self.PUBLISHERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def kept_subscriber(self, port, on_message=None):
        ready = queue.Queue()
        sub = paho.Client(client_id="deep", clean_session=False, protocol=paho.MQTTv311)
        sub.on_connect = lambda c, u, flags, rc: ready.put(flags.get("session present"))
        sub.on_subscribe = lambda c, u, mid, granted: ready.put(granted)
        if on_message:
            sub.on_message = on_message
        sub.connect("127.0.0.1", port)
        sub.loop_start()
        return sub, ready

    def subscribe_and_leave(self, port):
        sub, ready = self.kept_subscriber(port)
        ready.get(timeout=20)
        sub.subscribe("deep/t", qos=1)
        self.assertEqual(ready.get(timeout=20), (1,))
        sub.disconnect()
        sub.loop_stop()

    def receive_all(self, port, settled=None):
        """Takes every message on the kept session; with `settled`, stays connected until it holds
        (the client acknowledges a message after its callback, so leaving at once can race the
        last acknowledgement)."""
        got, done = [], threading.Event()

        def on_message(c, u, m):
            got.append(m.payload)
            if len(got) == self.COUNT:
                done.set()

        sub, ready = self.kept_subscriber(port, on_message)
        try:
            self.assertEqual(ready.get(timeout=20), 1)  # session present
            done.wait(60)
            self.assertEqual(len(got), self.COUNT)
            self.assertEqual(sorted(got), [b"%05d" % i for i in range(self.COUNT)])
            for n in range(self.PUBLISHERS):  # each publisher's messages in its order
                mine = [g for g in got if int(g) % self.PUBLISHERS == n]
                self.assertEqual(mine, sorted(mine))
            if settled:
                settled()
        finally:
            sub.disconnect()
            sub.loop_stop()


@skip_without_binary
class MqttBroker(KeptSessionPastItsQueue, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_MQTT_PORT": "auto", "TAVRI_TAVMEM_PORT": "auto",
                                 "TAVRI_MQTT_INGEST": "sensors/+/temp:temps, logs/#:raw_logs",
                                 "TAVRI_LOG_COMMANDS": "1"})
        cls.port = ready_port(cls.server, "mqtt")
        cls.tavmem = ready_port(cls.server, "tavmem")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_start_up_lines(self):
        log = self.server.log()
        self.assertIn("MQTT listening on 0.0.0.0:%d" % self.port, log)
        self.assertIn("MQTT ingest bridge on — 2 route(s)", log)
        self.assertIn("MQTT: no credentials are configured, serving loopback clients only", log)

    def test_exact_reply_bytes(self):
        r = Raw(self.port)
        self.assertEqual(r.connect("bytes"), b"\x20\x02\x00\x00")
        r.send(b"\xC0\x00")
        self.assertEqual(r.read_exact(2), b"\xD0\x00")
        # QoS 2 with identifier 7, then PUBREL 7: PUBREC 7 and PUBCOMP 7.
        r.send(publish(0x34, "q2/x", b"v", 7))
        self.assertEqual(r.read_exact(4), b"\x50\x02\x00\x07")
        r.send(b"\x62\x02\x00\x07")
        self.assertEqual(r.read_exact(4), b"\x70\x02\x00\x07")
        # PUBREL for an identifier the broker never saw is still completed.
        r.send(b"\x62\x02\x12\x34")
        self.assertEqual(r.read_exact(4), b"\x70\x02\x12\x34")
        r.send(pkt(0x82, subscribe_body(9, [("c/d", 0)])))
        self.assertEqual(r.read_exact(5), b"\x90\x03\x00\x09\x00")
        r.send(pkt(0xA2, struct.pack(">H", 10) + mstr("c/d")))
        self.assertEqual(r.read_exact(4), b"\xB0\x02\x00\x0A")
        r.close()

    def test_protocol_violations_close_the_connection_with_nothing_applied(self):
        # What MQTT 3.1.1 calls malformed ends the connection, as Mosquitto does; the valid
        # filter sent in the same SUBSCRIBE is not subscribed.
        cases = [
            ("# not last", pkt(0x82, subscribe_body(1, [("ok/one", 0), ("a/#/b", 1)]))),
            ("# inside a level", pkt(0x82, subscribe_body(1, [("ok/one", 0), ("a/#b", 0)]))),
            ("+ inside a level", pkt(0x82, subscribe_body(1, [("ok/one", 0), ("a/b+", 0)]))),
            ("empty filter", pkt(0x82, subscribe_body(1, [("ok/one", 0), ("", 0)]))),
            ("requested QoS 3", pkt(0x82, subscribe_body(1, [("ok/one", 0), ("a/b", 3)]))),
            ("QoS byte missing", pkt(0x82, struct.pack(">H", 1) + mstr("ok/one") + b"\x00" + mstr("c/d"))),
            ("no entry", pkt(0x82, struct.pack(">H", 1))),
            ("publish to a + topic", publish(0x30, "a/+", b"x")),
            ("publish to a # topic", publish(0x32, "a/#", b"x", 5)),
            ("publish with QoS 3", publish(0x36, "a/b", b"x", 6)),
        ]
        for what, packet in cases:
            with self.subTest(what):
                r = Raw(self.port)
                r.connect("violation")
                r.send(packet)
                self.assertTrue(r.closed())
                r.close()
        # Nothing of the refused SUBSCRIBEs took effect: a message to ok/one finds no subscriber.
        r = Raw(self.port)
        r.connect("violation")
        r.send(pkt(0x82, subscribe_body(2, [("ok/#", 0)])))
        self.assertEqual(r.read_packet(), (0x90, b"\x00\x02\x00"))
        p = Raw(self.port)
        p.connect("violation-pub")
        p.send(publish(0x30, "ok/one", b"hello"))
        self.assertEqual(r.read_packet(), (0x30, mstr("ok/one") + b"hello"))
        for c in (r, p):
            c.close()
        self.assertIn('protocol violation by "violation": SUBSCRIBE filter "a/#b" is malformed', self.server.log())

    def test_malformed_packets_close_the_connection_and_reach_no_one(self):
        # MQTT 3.1.1 makes each of these a protocol error, on which Mosquitto closes the
        # connection; nothing of them is forwarded, subscribed or unsubscribed.
        watch = Raw(self.port)
        watch.connect("malformed-watch")
        watch.send(pkt(0x82, subscribe_body(1, [("utf/#", 0)])))
        self.assertEqual(watch.read_packet(), (0x90, b"\x00\x01\x00"))

        def raw_publish(first, topic, payload, pid=None):
            return pkt(first, mstr(topic) + (struct.pack(">H", pid) if pid is not None else b"") + payload)

        cases = [
            ("topic not UTF-8", raw_publish(0x30, b"utf/\xff", b"x")),
            ("topic with a surrogate", raw_publish(0x32, b"utf/\xed\xa0\x80", b"x", 3)),
            ("topic with U+0000", raw_publish(0x30, b"utf/a\x00b", b"x")),
            ("topic cut short", pkt(0x30, b"\x00\x09utf/a")),
            ("QoS 1 with packet id 0", raw_publish(0x32, "utf/zero", b"x", 0)),
            ("QoS 2 with packet id 0", raw_publish(0x34, "utf/zero", b"x", 0)),
            ("QoS 1 without a packet id", pkt(0x32, mstr("utf/noid"))),
            ("DUP at QoS 0", raw_publish(0x38, "utf/dup", b"x")),
            ("filter not UTF-8", pkt(0x82, subscribe_body(2, [(b"utf/\xc3\x28", 0)]))),
            ("filter with U+0000", pkt(0x82, subscribe_body(2, [(b"utf/\x00", 0)]))),
            ("SUBSCRIBE with flags 0", pkt(0x80, subscribe_body(2, [("utf/x", 0)]))),
            ("SUBSCRIBE with flags 3", pkt(0x83, subscribe_body(2, [("utf/x", 0)]))),
            ("SUBSCRIBE with packet id 0", pkt(0x82, subscribe_body(0, [("utf/x", 0)]))),
            ("UNSUBSCRIBE with flags 0", pkt(0xA0, struct.pack(">H", 3) + mstr("utf/#"))),
            ("UNSUBSCRIBE filter not UTF-8", pkt(0xA2, struct.pack(">H", 3) + mstr(b"\xff"))),
            ("UNSUBSCRIBE without a filter", pkt(0xA2, struct.pack(">H", 3))),
            ("PUBREL with flags 0", b"\x60\x02\x00\x07"),
            ("PUBACK with packet id 0", b"\x40\x02\x00\x00"),
            ("PINGREQ with flags", b"\xC1\x00"),
            ("packet type 0", b"\x00\x00"),
            ("packet type 15", b"\xF0\x00"),
            ("a CONNACK from the client", b"\x20\x02\x00\x00"),
        ]
        for what, packet in cases:
            with self.subTest(what):
                r = Raw(self.port)
                self.assertEqual(r.connect("malformed"), b"\x20\x02\x00\x00")
                r.send(packet)
                self.assertTrue(r.closed())
                r.close()

        def connect_with(flags, payload):
            return pkt(0x10, mstr("MQTT") + bytes([4, flags]) + struct.pack(">H", 60) + payload)

        connects = [
            ("will retain without a will", connect_with(0x22, mstr("c"))),
            ("will QoS without a will", connect_with(0x0A, mstr("c"))),
            ("will QoS 3", connect_with(0x1E, mstr("c") + mstr("utf/will") + mstr("m"))),
            ("password without a user name", connect_with(0x42, mstr("c") + mstr("pw"))),
            ("client id not UTF-8", connect_with(0x02, mstr(b"c\xff"))),
            ("client id with U+0000", connect_with(0x02, mstr(b"c\x00"))),
            ("will topic not UTF-8", connect_with(0x06, mstr("c") + mstr(b"utf/\xff") + mstr("m"))),
            ("will topic with a wildcard", connect_with(0x06, mstr("c") + mstr("utf/#") + mstr("m"))),
            ("will message missing", connect_with(0x06, mstr("c") + mstr("utf/will"))),
            ("CONNECT with flags", b"\x11" + connect_packet("c")[1:]),
        ]
        for what, packet in connects:
            with self.subTest(what):
                r = Raw(self.port)
                r.send(packet)
                self.assertTrue(r.closed())
                r.close()
        # The watcher got none of it: the next message it reads is this one.
        p = Raw(self.port)
        p.connect("malformed-pub")
        p.send(publish(0x30, "utf/ok", b"fine"))
        self.assertEqual(watch.read_packet(), (0x30, mstr("utf/ok") + b"fine"))
        for c in (watch, p):
            c.close()
        self.assertIn('protocol violation by "malformed": PUBLISH topic: malformed UTF-8 string', self.server.log())

    def test_a_subscriber_that_never_reads_is_disconnected_at_its_output_limit(self):
        # As Redis does past its pub/sub output limit (32 MB): the broker closes such a client
        # rather than hold what is published to it without end; a reading subscriber is served.
        readers = {}
        for name, qos in (("never-reads-q0", 0), ("never-reads-q1", 1)):
            r = Raw(self.port, rcvbuf=4096)
            r.connect(name)
            r.send(pkt(0x82, subscribe_body(1, [("neverread/t", qos)])))
            self.assertEqual(r.read_packet(), (0x90, b"\x00\x01" + bytes([qos])))
            readers[name] = r
        got = []
        reader = paho.Client(client_id="reads-all", protocol=paho.MQTTv311)
        reader.on_message = lambda c, u, m: got.append(len(m.payload))
        reader.connect("127.0.0.1", self.port)
        reader.subscribe("neverread/t", 0)
        reader.loop_start()
        wait_for(lambda: 'SUBSCRIBE topic="neverread/t"' in self.server.log().split("reads-all", 1)[-1],
                 what="the reading subscriber")
        p = Raw(self.port)
        p.connect("neverread-pub")
        chunk = b"z" * 65536
        sent = 0
        try:
            for _ in range(12):  # 12 x 4 MB, well past the 32 MB limit
                p.send(b"".join(publish(0x30, "neverread/t", chunk) for _ in range(64)))
                sent += 64
                p.send(b"\xC0\x00")
                while p.read_packet()[0] != 0xD0:  # paced by the broker, not by the stalled readers
                    pass
            for name in readers:
                wait_for(lambda: 'the client "%s" is disconnected: it does not read' % name in self.server.log(),
                         timeout=60, what="%s disconnected" % name)
            wait_for(lambda: len(got) == sent, timeout=60, what="every message at the reading subscriber")
        finally:
            reader.loop_stop()
            for c in list(readers.values()) + [p]:
                c.close()

    def test_a_channel_that_is_no_topic_name_is_not_delivered(self):
        # TavMem channels are bytes: one that is no MQTT topic name would make the subscriber
        # close its connection, so it is not sent; the subscriber stays and gets the next one.
        r = Raw(self.port)
        r.connect("channel-names")
        r.send(pkt(0x82, subscribe_body(1, [("chan/#", 0), ("chanq1/#", 1)])))
        self.assertEqual(r.read_packet(), (0x90, b"\x00\x01\x00\x01"))
        s = socket.create_connection(("127.0.0.1", self.tavmem), timeout=20)
        try:
            def resp_publish(channel, message):
                return b"*3\r\n$7\r\nPUBLISH\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (
                    len(channel), channel, len(message), message)
            for prefix in (b"chan", b"chanq1"):
                for channel in (prefix + b"/\xff", prefix + b"/a\x00b", prefix + b"/#"):
                    s.sendall(resp_publish(channel, b"bad"))
                    self.assertTrue(s.recv(100).startswith(b":"))
            s.sendall(resp_publish(b"chan/ok", b"good"))
            self.assertTrue(s.recv(100).startswith(b":"))
        finally:
            s.close()
        self.assertEqual(r.read_packet(), (0x30, mstr("chan/ok") + b"good"))
        r.close()

    def test_first_packet_must_be_connect(self):
        r = Raw(self.port)
        r.send(b"\xC0\x00")
        self.assertTrue(r.closed())
        r.close()

    def test_retained_before_suback_and_empty_clears(self):
        r = Raw(self.port)
        r.connect("ret-pub")
        for t, p in (("sensors", b"0"), ("sensors/x/y", b"1"), ("sensorsX", b"2"), ("gone/t", b"3")):
            r.send(publish(0x31, t, p))
        r.send(publish(0x31, "gone/t", b""))
        r.send(b"\xC0\x00")
        self.assertEqual(r.read_exact(2), b"\xD0\x00")
        s = Raw(self.port)
        s.connect("ret-sub")
        s.send(pkt(0x82, subscribe_body(1, [("sensors/#", 0), ("gone/#", 0)])))
        got = []
        while True:
            first, body = s.read_packet()
            if first == 0x90:
                self.assertEqual(body, b"\x00\x01\x00\x00")
                break
            self.assertEqual(first, 0x31)  # retain flag, QoS 0, no DUP
            n = struct.unpack(">H", body[:2])[0]
            got.append((body[2:2 + n].decode(), body[2 + n:]))
        self.assertEqual(sorted(got), [("sensors", b"0"), ("sensors/x/y", b"1")])
        r.close()
        s.close()

    def test_empty_retained_will_clears_the_topic(self):
        r = Raw(self.port)
        r.connect("will-ret-pub")
        r.send(publish(0x31, "wr/t", b"old"))
        r.send(b"\xC0\x00")
        self.assertEqual(r.read_exact(2), b"\xD0\x00")
        d = Raw(self.port)
        d.connect("will-ret-dies", will=("wr/t", "", True))
        d.s.shutdown(socket.SHUT_RDWR)
        d.close()
        wait_for(lambda: 'closed client_id="will-ret-dies"' in self.server.log(), what="abnormal end")
        s = Raw(self.port)
        s.connect("will-ret-sub")
        s.send(pkt(0x82, subscribe_body(1, [("wr/t", 0)])))
        self.assertEqual(s.read_packet(), (0x90, b"\x00\x01\x00"))  # no retained message first
        for c in (r, s):
            c.close()

    def test_kept_session_resends_with_dup(self):
        a = Raw(self.port)
        self.assertEqual(a.connect("dup-sub", clean=False), b"\x20\x02\x00\x00")
        a.send(pkt(0x82, subscribe_body(1, [("dup/t", 1)])))
        self.assertEqual(a.read_packet(), (0x90, b"\x00\x01\x01"))
        p = Raw(self.port)
        p.connect("dup-pub")
        p.send(publish(0x32, "dup/t", b"hello", 1))
        self.assertEqual(p.read_exact(4), b"\x40\x02\x00\x01")
        first, body = a.read_packet()
        self.assertEqual(first, 0x32)
        pid = body[7:9]
        self.assertEqual(body[9:], b"hello")
        a.close()  # no PUBACK
        b = Raw(self.port)
        self.assertEqual(b.connect("dup-sub", clean=False), b"\x20\x02\x01\x00")
        first, body = b.read_packet()
        self.assertEqual(first, 0x3A)  # DUP, QoS 1
        self.assertEqual(body[7:9], pid)
        b.send(b"\x40\x02" + pid)
        b.close()
        p.close()

    def test_superseded_connection_leaves_quietly(self):
        a = Raw(self.port)
        a.connect("twin", will=("twin/will", "w", False))
        w = Raw(self.port)
        w.connect("twin-watch")
        w.send(pkt(0x82, subscribe_body(1, [("twin/will", 0)])))
        self.assertEqual(w.read_packet()[0], 0x90)
        b = Raw(self.port)
        b.connect("twin")
        self.assertTrue(a.closed())
        w.send(b"\xC0\x00")
        self.assertEqual(w.read_packet(), (0xD0, b""))  # no will arrived before the ping answer
        a.close()
        b.close()
        w.close()

    def test_mosquitto_clients_and_redis_subscriber(self):
        sub = subprocess.Popen(["mosquitto_sub", "-V", "mqttv311", "-p", str(self.port), "-t", "m/#", "-C", "2",
                                "-v", "-i", "mos-sub"], stdout=subprocess.PIPE)
        redis = subprocess.Popen(["redis-cli", "-p", str(self.tavmem), "SUBSCRIBE", "m/1"], stdout=subprocess.PIPE)
        wait_for(lambda: 'SUBSCRIBE topic="m/#"' in self.server.log(), what="mosquitto subscription")
        redis.stdout.readline()
        redis.stdout.readline()
        redis.stdout.readline()  # subscribe confirmation: kind, channel, count
        for i in (1, 2):
            subprocess.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(self.port), "-t", "m/%d" % i, "-m",
                            "v%d" % i, "-q", "1"], check=True, timeout=30)
        out, _ = sub.communicate(timeout=30)
        self.assertEqual(out, b"m/1 v1\nm/2 v2\n")
        self.assertEqual([redis.stdout.readline() for _ in range(3)], [b"message\n", b"m/1\n", b"v1\n"])
        redis.kill()
        redis.wait()

    def test_paho_qos2_and_will(self):
        got = []
        done = threading.Event()
        sub = paho.Client(client_id="paho-sub", clean_session=True, protocol=paho.MQTTv311)
        sub.on_message = lambda c, u, m: (got.append((m.topic, m.payload, m.qos)), done.set())
        sub.connect("127.0.0.1", self.port)
        sub.subscribe([("p2/#", 2), ("will/t", 0)])
        sub.loop_start()
        wait_for(lambda: 'SUBSCRIBE topic="will/t"' in self.server.log(), what="paho subscription")
        pub = paho.Client(client_id="paho-pub", protocol=paho.MQTTv311)
        pub.connect("127.0.0.1", self.port)
        pub.loop_start()
        pub.publish("p2/x", b"exactly once", qos=2).wait_for_publish()
        wait_for(done.is_set, what="QoS 2 delivery")
        self.assertEqual(got, [("p2/x", b"exactly once", 2)])
        pub.loop_stop()
        pub.disconnect()

        # A client that vanishes without DISCONNECT publishes its will.
        r = Raw(self.port)
        r.connect("dies", will=("will/t", "gone", False))
        done.clear()
        r.s.shutdown(socket.SHUT_RDWR)
        r.close()
        wait_for(done.is_set, what="will")
        self.assertEqual(got[-1], ("will/t", b"gone", 0))
        # DISCONNECT: no will.
        r = Raw(self.port)
        r.connect("polite", will=("will/t", "never", False))
        r.send(b"\xE0\x00")
        self.assertTrue(r.closed())
        wait_for(lambda: 'closed client_id="polite"' in self.server.log(), what="closing line")
        sub.loop_stop()
        sub.disconnect()
        self.assertNotIn(("will/t", b"never", 0), got)

    def test_ingest_routes_write_documents(self):
        r = Raw(self.port)
        r.connect("ingest")
        r.send(publish(0x30, "sensors/k1/temp", b'{"v":21.5}'))
        r.send(publish(0x30, "logs/app", b"hello"))
        r.send(publish(0x30, "sensors/k1/humidity", b"1"))
        r.send(publish(0x30, "logs/bin", bytes(range(256))))
        r.send(b"\xC0\x00")
        r.read_exact(2)
        with Client(self.server.host, self.server.port) as c:
            temps = c.ok({"cmd": "find", "collection": "temps"})
            self.assertEqual(len(temps), 1)
            self.assertEqual(temps[0]["v"], 21.5)
            self.assertEqual(temps[0]["_topic"], "sensors/k1/temp")
            self.assertIsInstance(temps[0]["_received_at"], int)
            logs = c.ok({"cmd": "find", "collection": "raw_logs"})
            self.assertEqual([(d.get("payload"), d["_topic"]) for d in logs],
                             [("hello", "logs/app"), (None, "logs/bin")])
            # A payload that is not text is kept byte for byte.
            self.assertEqual(base64.b64decode(logs[1]["payload_base64"]), bytes(range(256)))
        r.close()

    def test_payload_bytes_arrive_unchanged(self):
        # Every byte value, at each QoS, MQTT to MQTT (paho on both ends) and as a retained message.
        data = bytes(range(256))
        got = []
        done = threading.Event()
        sub = paho.Client(client_id="bytes-sub", protocol=paho.MQTTv311)
        sub.on_message = lambda c, u, m: (got.append((m.topic, m.payload)), len(got) == 3 and done.set())
        sub.connect("127.0.0.1", self.port)
        sub.subscribe("bin/#", 2)
        sub.loop_start()
        wait_for(lambda: 'SUBSCRIBE topic="bin/#"' in self.server.log(), what="paho subscription")
        pub = paho.Client(client_id="bytes-pub", protocol=paho.MQTTv311)
        pub.connect("127.0.0.1", self.port)
        pub.loop_start()
        for q in (0, 1, 2):
            pub.publish("bin/%d" % q, data, qos=q).wait_for_publish()
        wait_for(done.is_set, what="three binary deliveries")
        self.assertEqual(sorted(got), [("bin/%d" % q, data) for q in (0, 1, 2)])
        pub.publish("binret/t", data, qos=1, retain=True).wait_for_publish()
        r = Raw(self.port)
        r.connect("bytes-ret")
        r.send(pkt(0x82, subscribe_body(1, [("binret/t", 0)])))
        self.assertEqual(r.read_packet(), (0x31, mstr("binret/t") + data))
        r.close()
        pub.loop_stop()
        sub.loop_stop()

    def test_connect_rules_of_the_standard(self):
        def connect_with(name=b"MQTT", level=4, flags=0x02, client_id="std"):
            return pkt(0x10, mstr(name) + bytes([level, flags]) + struct.pack(">H", 60) + mstr(client_id))

        cases = [  # (what, CONNECT, the answer before the close or None for none)
            ("protocol level 3", connect_with(level=3), b"\x20\x02\x00\x01"),
            ("protocol level 5", connect_with(level=5), b"\x20\x02\x00\x01"),
            ("protocol name MQIsdp", connect_with(name=b"MQIsdp"), None),
            ("reserved flag set", connect_with(flags=0x03), None),
            ("empty client id, kept session", connect_with(flags=0x00, client_id=""), b"\x20\x02\x00\x02"),
        ]
        for what, packet, answer in cases:
            with self.subTest(what):
                r = Raw(self.port)
                r.send(packet)
                if answer is not None:
                    self.assertEqual(r.read_exact(4), answer)
                self.assertTrue(r.closed())
                r.close()
        # An empty client id with a clean session is still served.
        r = Raw(self.port)
        r.send(connect_with(client_id=""))
        self.assertEqual(r.read_exact(4), b"\x20\x02\x00\x00")
        # A second CONNECT on a connection ends it, and its will is published.
        w = Raw(self.port)
        w.connect("second-watch")
        w.send(pkt(0x82, subscribe_body(1, [("second/will", 0)])))
        self.assertEqual(w.read_packet(), (0x90, b"\x00\x01\x00"))
        r2 = Raw(self.port)
        self.assertEqual(r2.connect("second", will=("second/will", "gone", False)), b"\x20\x02\x00\x00")
        r2.send(connect_packet("second"))
        self.assertTrue(r2.closed())
        self.assertEqual(w.read_packet(), (0x30, mstr("second/will") + b"gone"))
        for c in (r, r2, w):
            c.close()

    def test_dollar_topics_reach_only_filters_that_name_them(self):
        def subscribed(r, entries):
            # Retained messages of earlier tests may come first; the SUBACK ends the answer.
            r.send(pkt(0x82, subscribe_body(1, entries)))
            while True:
                first, body = r.read_packet()
                if first == 0x90:
                    return body

        def next_live(r):
            while True:
                first, body = r.read_packet()
                if not first & 0x01:
                    return first, body

        wild, named = Raw(self.port), Raw(self.port)
        wild.connect("dollar-wild")
        named.connect("dollar-named")
        self.assertEqual(subscribed(wild, [("#", 0), ("+/x", 0)]), b"\x00\x01\x00\x00")
        self.assertEqual(subscribed(named, [("$SYS/#", 0)]), b"\x00\x01\x00")
        p = Raw(self.port)
        p.connect("dollar-pub")
        p.send(publish(0x30, "$SYS/x", b"sys"))
        p.send(publish(0x30, "after/x", b"plain"))
        self.assertEqual(next_live(named), (0x30, mstr("$SYS/x") + b"sys"))
        # The wildcard subscriber's first message is the plain one (twice: "#" and "+/x").
        self.assertEqual(next_live(wild), (0x30, mstr("after/x") + b"plain"))
        self.assertEqual(next_live(wild), (0x30, mstr("after/x") + b"plain"))
        for c in (wild, named, p):
            c.close()

    def test_delivery_is_written_when_queued(self):
        # Ping-pong through the broker: a delivery waits for nothing but the broker itself, so the
        # median round trip is far below the 25 ms a 50 ms read poll costs on average.
        sub, pub = Raw(self.port), Raw(self.port)
        sub.connect("lat-sub")
        pub.connect("lat-pub")
        sub.send(pkt(0x82, subscribe_body(1, [("lat/t", 0)])))
        self.assertEqual(sub.read_packet(), (0x90, b"\x00\x01\x00"))
        times = []
        for i in range(41):
            start = time.monotonic()
            pub.send(publish(0x30, "lat/t", b"%d" % i))
            self.assertEqual(sub.read_packet(), (0x30, mstr("lat/t") + b"%d" % i))
            times.append(time.monotonic() - start)
        times.sort()
        self.assertLess(times[len(times) // 2], 0.012, "median round trip %.1f ms" % (times[len(times) // 2] * 1000))
        sub.close()
        pub.close()

    def test_stalled_subscriber_holds_no_one_else(self):
        # One subscriber stops reading while 6 MB are published to its topic: the publisher and
        # the other subscriber go on at once, and the stalled one, reading again, gets every
        # message in order (its deliveries moved from direct writes to its queue on the way).
        slow, fast, pub = Raw(self.port, rcvbuf=4096), Raw(self.port), Raw(self.port)
        for c, name in ((slow, "stall-slow"), (fast, "stall-fast"), (pub, "stall-pub")):
            c.connect(name)
        for c in (slow, fast):
            c.send(pkt(0x82, subscribe_body(1, [("stall/t", 0)])))
            self.assertEqual(c.read_packet(), (0x90, b"\x00\x01\x00"))
        count, pad = 400, b"x" * 16000
        got, errors = [], []

        def read_fast():
            try:
                for _ in range(count):
                    got.append(fast.read_packet())
            except Exception as e:  # reported below
                errors.append(e)

        reader = threading.Thread(target=read_fast)
        reader.start()
        start = time.monotonic()
        pub.send(b"".join(publish(0x30, "stall/t", b"%05d" % i + pad) for i in range(count)))
        pub.send(b"\xc0\x00")  # PINGREQ: answered once every PUBLISH before it was routed
        self.assertEqual(pub.read_packet(), (0xD0, b""))
        reader.join(20)
        self.assertFalse(reader.is_alive(), "the reading subscriber got %d of %d" % (len(got), count))
        self.assertEqual(errors, [])
        self.assertLess(time.monotonic() - start, 15)
        want = [(0x30, mstr("stall/t") + b"%05d" % i + pad) for i in range(count)]
        self.assertEqual([g[1][:14] for g in got], [w[1][:14] for w in want])
        self.assertEqual(got, want)
        late = [slow.read_packet() for _ in range(count)]
        self.assertEqual([g[1][:14] for g in late], [w[1][:14] for w in want])
        self.assertEqual(late, want)
        for c in (slow, fast, pub):
            c.close()

    def test_wide_fan_out_arrives_whole_and_in_order(self):
        # More subscribers than the publisher writes to itself: the rest are written by the
        # broker's fan-out writers or their own connections. Every one, a stalled one among them
        # (whose deliveries outgrow its outbox and move to its session's queue), gets every
        # message once and in order.
        subs = [Raw(self.port) for _ in range(11)] + [Raw(self.port, rcvbuf=4096)]
        pub = Raw(self.port)
        for i, c in enumerate(subs):
            c.connect("wide-%d" % i)
            c.send(pkt(0x82, subscribe_body(1, [("wide/t", 0)])))
            self.assertEqual(c.read_packet(), (0x90, b"\x00\x01\x00"))
        pub.connect("wide-pub")
        count, pad = 400, b"x" * 16000
        want = [(0x30, mstr("wide/t") + b"%05d" % i + pad) for i in range(count)]
        got = {i: [] for i in range(len(subs) - 1)}
        errors = []

        def read(i):
            try:
                for _ in range(count):
                    got[i].append(subs[i].read_packet())
            except Exception as e:  # reported below
                errors.append(e)

        readers = [threading.Thread(target=read, args=(i,)) for i in got]
        for r in readers:
            r.start()
        pub.send(b"".join(publish(0x30, "wide/t", b"%05d" % i + pad) for i in range(count)))
        for r in readers:
            r.join(30)
        self.assertEqual(errors, [])
        for i, g in got.items():
            self.assertEqual([p[1][:15] for p in g], [w[1][:15] for w in want], "subscriber %d" % i)
            self.assertEqual(g, want)
        late = [subs[-1].read_packet() for _ in range(count)]
        self.assertEqual([p[1][:15] for p in late], [w[1][:15] for w in want])
        self.assertEqual(late, want)
        for c in subs + [pub]:
            c.close()

    def test_taken_over_session_gets_hub_deliveries_at_once(self):
        # A second connection with the client id of a kept session owns its subscriptions at once:
        # each message published after the take-over reaches it without waiting for a poll.
        old = Raw(self.port)
        self.assertEqual(old.connect("takeover", clean=False), b"\x20\x02\x00\x00")
        old.send(pkt(0x82, subscribe_body(1, [("tk/0", 0), ("tk/1", 1)])))
        self.assertEqual(old.read_packet(), (0x90, b"\x00\x01\x00\x01"))
        got, present = queue.Queue(), queue.Queue()
        new = paho.Client(client_id="takeover", clean_session=False, protocol=paho.MQTTv311)
        new.on_connect = lambda c, u, flags, rc: present.put((flags.get("session present"), rc))
        new.on_message = lambda c, u, m: got.put((m.topic, m.payload))
        new.connect("127.0.0.1", self.port)
        new.loop_start()
        try:
            self.assertEqual(present.get(timeout=20), (1, 0))
            self.assertTrue(old.closed())
            pub = Raw(self.port)
            pub.connect("tk-pub")
            start = time.monotonic()
            for i in range(6):
                topic = "tk/%d" % (i % 2)
                pub.send(publish(0x30, topic, b"m%d" % i))
                self.assertEqual(got.get(timeout=20), (topic, b"m%d" % i))
            took = time.monotonic() - start
            self.assertLess(took, 2.5, "6 deliveries took %.2f s" % took)
            pub.close()
        finally:
            new.disconnect()
            new.loop_stop()
            old.close()

    def test_memory_only_kept_session_past_its_queue_loses_nothing_acknowledged(self):
        self.subscribe_and_leave(self.port)
        self.publish_all(self.port)
        self.receive_all(self.port)

    def test_malformed_ingest_setting_exits_like_other_setting_errors(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRI_")}
        env.update({"TAVRI_ADDR": "127.0.0.1:0", "TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_INGEST": "no-colon",
                    "TAVRI_DATA": os.path.join(self.server.root, "ingest-bad")})
        done = subprocess.run([SERVER_BIN], env=env, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 101, done.stderr[-2000:])
        self.assertIn(b"TAVRI_MQTT_INGEST entry `no-colon` is not `topic-filter:collection`", done.stderr)

    def test_junk_and_huge_declared_lengths_leave_others_served(self):
        # A CONNECT that declares 256 MiB and sends nothing more, a malformed length, and junk.
        huge = socket.create_connection(("127.0.0.1", self.port))
        huge.sendall(b"\x10\xFF\xFF\xFF\x7F")
        bad = socket.create_connection(("127.0.0.1", self.port))
        bad.sendall(b"\x10\xFF\xFF\xFF\xFF")
        junk = socket.create_connection(("127.0.0.1", self.port))
        # Junk that cannot begin a CONNECT: random bytes from a first byte of packet type 0.
        junk.sendall(b"\x00" + os.urandom(4095))
        r = Raw(self.port)
        self.assertEqual(r.connect("still-served"), b"\x20\x02\x00\x00")
        # A packet whose body never completes ends only its own connection.
        r2 = Raw(self.port)
        r2.connect("half")
        r2.send(b"\x30\x10\x00")
        r.send(b"\xC0\x00")
        self.assertEqual(r.read_exact(2), b"\xD0\x00")
        for s in (huge, bad, junk):
            s.settimeout(30)
            try:
                self.assertEqual(s.recv(16), b"")
            except ConnectionResetError:
                pass
            s.close()
        r.close()
        r2.close()


@skip_without_binary
class MqttCredentialsAndRestart(unittest.TestCase):
    def test_half_set_credentials_refuse_start_up(self):
        with self.assertRaises(RuntimeError) as ctx:
            Server(env={"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_USER": "u"})
        self.assertIn("TAVRI_MQTT_USER and TAVRI_MQTT_PASSWORD must be set together", str(ctx.exception))

    def test_credentials_are_checked(self):
        server = Server(env={"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_USER": "u", "TAVRI_MQTT_PASSWORD": "secret"})
        try:
            port = ready_port(server, "mqtt")
            r = Raw(port)
            self.assertEqual(r.connect("x", user="u"), b"\x20\x02\x00\x04")
            self.assertTrue(r.closed())
            r = Raw(port)
            self.assertEqual(r.connect("x", user="u", password="secret"), b"\x20\x02\x00\x00")
            r.close()
            res = subprocess.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(port), "-t", "t", "-m", "m",
                                  "-u", "u", "-P", "wrong"], capture_output=True, timeout=30)
            self.assertNotEqual(res.returncode, 0)
            self.assertIn(b"bad user name or password", res.stderr)
            res = subprocess.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(port), "-t", "t", "-m", "m",
                                  "-u", "u", "-P", "secret"], capture_output=True, timeout=30)
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertNotIn("serving loopback clients only", server.log())
        finally:
            server.cleanup()

    def test_persistent_session_and_retained_survive_restart(self):
        env = {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
        server = Server(env=env)
        try:
            port = ready_port(server, "mqtt")
            self.assertIn("MQTT persistence on — recovered 0 sessions, 0 pending messages", server.log())
            subprocess.run(["mosquitto_sub", "-V", "mqttv311", "-p", str(port), "-t", "a/#", "-q", "1", "-c",
                            "-i", "keeper", "-E"], check=True, timeout=30)
            for i in range(3):
                subprocess.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(port), "-t", "a/%d" % i, "-m",
                                "m%d" % i, "-q", "1"], check=True, timeout=30)
            subprocess.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(port), "-t", "r/t", "-m", "kept", "-r"],
                           check=True, timeout=30)
            binary = os.path.join(server.root, "binary-payload")
            with open(binary, "wb") as f:
                f.write(bytes(range(256)))
            subprocess.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(port), "-t", "r/bin", "-f", binary, "-r"],
                           check=True, timeout=30)
            self.assertEqual(server.stop(signal.SIGTERM), 0)
            again = Server(data_dir=server.data_dir, env=env)
            try:
                port = ready_port(again, "mqtt")
                self.assertIn("MQTT persistence on — recovered 1 sessions, 3 pending messages", again.log())
                out = subprocess.run(["mosquitto_sub", "-V", "mqttv311", "-p", str(port), "-t", "a/#", "-q", "1",
                                      "-c", "-i", "keeper", "-C", "3", "-W", "30"],
                                     capture_output=True, timeout=60, check=True).stdout
                self.assertEqual(out, b"m0\nm1\nm2\n")
                out = subprocess.run(["mosquitto_sub", "-V", "mqttv311", "-p", str(port), "-t", "r/t", "-C", "1",
                                      "-W", "30"], capture_output=True, timeout=60, check=True).stdout
                self.assertEqual(out, b"kept\n")
                out = subprocess.run(["mosquitto_sub", "-V", "mqttv311", "-p", str(port), "-t", "r/bin", "-C", "1",
                                      "-W", "30", "-N"], capture_output=True, timeout=60, check=True).stdout
                self.assertEqual(out, bytes(range(256)))
                # mosquitto_sub leaves with the SUBACK unread, so its socket closes with a reset
                # that can discard its last PUBACKs on the way: whatever was not acknowledged
                # stays stored and comes back, in order, to the next connection of the session,
                # which stays until every record is gone.
                again_got = []
                keeper = paho.Client(client_id="keeper", clean_session=False, protocol=paho.MQTTv311)
                keeper.on_message = lambda cl, u, m: again_got.append(m.payload)
                keeper.connect("127.0.0.1", port)
                keeper.loop_start()
                try:
                    with Client(again.host, again.port) as c:
                        wait_for(lambda: c.ok({"cmd": "count", "collection": "_mqtt",
                                               "query": {"_kind": "msg"}}) == {"count": 0}, what="acknowledged")
                finally:
                    keeper.disconnect()
                    keeper.loop_stop()
                self.assertIn(again_got, [[b"m0", b"m1", b"m2"][i:] for i in range(4)])
            finally:
                again.cleanup()
        finally:
            server.cleanup()


@skip_without_binary
class MqttStoredSessionPastItsQueue(KeptSessionPastItsQueue, unittest.TestCase):
    def test_every_acknowledged_message_survives_a_kill(self):
        env = {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
        server = Server(env=env)
        try:
            port = ready_port(server, "mqtt")
            self.subscribe_and_leave(port)
            self.publish_all(port)
            server.stop(signal.SIGKILL)
            server = Server(data_dir=server.data_dir, env=env)
            port = ready_port(server, "mqtt")
            self.assertIn("recovered 1 sessions, %d pending messages" % self.COUNT, server.log())
            with Client(server.host, server.port) as c:
                self.receive_all(port, settled=lambda: wait_for(
                    lambda: c.ok({"cmd": "count", "collection": "_mqtt",
                                  "query": {"_kind": "msg"}}) == {"count": 0}, what="acknowledged"))
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
