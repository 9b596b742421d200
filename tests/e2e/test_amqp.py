"""The AMQP broker with real clients (pika, amqp-tools) and raw frames: the handshake and refusals,
confirms, prefetch, nack and requeue order, mandatory returns, exclusive queues, a durable queue
over a restart, and the amq.topic bridge with MQTT and redis-cli SUBSCRIBE."""

import socket
import struct
import subprocess
import threading
import time
import unittest

import paho.mqtt.client as paho
import pika

from harness import Server, ready_port, skip_without_binary, wait_for


def connect(port, **kw):
    return pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port, **kw))


def frame(ftype, channel, payload):
    return struct.pack(">BHI", ftype, channel, len(payload)) + payload + b"\xCE"


def sstr(s):
    b = s.encode()
    return bytes([len(b)]) + b


def read_frame(s):
    hdr = b""
    while len(hdr) < 7:
        chunk = s.recv(7 - len(hdr))
        if not chunk:
            raise EOFError
        hdr += chunk
    ftype, ch, size = struct.unpack(">BHI", hdr)
    body = b""
    while len(body) < size + 1:
        chunk = s.recv(size + 1 - len(body))
        if not chunk:
            raise EOFError
        body += chunk
    return ftype, ch, body[:-1]


def raw_open(port, user="", password=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"AMQP\x00\x00\x09\x01")
    ftype, ch, start = read_frame(s)
    response = b"\x00" + user.encode() + b"\x00" + password.encode()
    s.sendall(frame(1, 0, struct.pack(">HH", 10, 11) + b"\x00\x00\x00\x00" + sstr("PLAIN") +
                    struct.pack(">I", len(response)) + response + sstr("en_US")))
    return s, start


def declare_refusal(conn, queue, **kw):
    """The (code, text) a queue.declare is refused with on a fresh channel, or None."""
    ch = conn.channel()
    try:
        ch.queue_declare(queue, **kw)
    except pika.exceptions.ChannelClosedByBroker as e:
        return e.reply_code, e.reply_text
    ch.close()
    return None


@skip_without_binary
class AmqpBroker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TAVRI_AMQP_PORT": "auto", "TAVRI_MQTT_PORT": "auto", "TAVRI_TAVMEM_PORT": "auto",
                                 "TAVRI_LOG_COMMANDS": "1"})
        cls.port = ready_port(cls.server, "amqp")
        cls.mqtt = ready_port(cls.server, "mqtt")
        cls.tavmem = ready_port(cls.server, "tavmem")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_start_up_line_and_handshake_bytes(self):
        self.assertIn("AMQP listening on 0.0.0.0:%d — recovered 0 durable queues, 0 messages" % self.port,
                      self.server.log())
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        s.sendall(b"AMQP\x00\x00\x09\x02")
        self.assertEqual(s.recv(16), b"AMQP\x00\x00\x09\x01")
        self.assertEqual(s.recv(16), b"")
        s.close()
        s, start = raw_open(self.port)
        self.assertEqual(len(start), 98)
        self.assertEqual(start[:10], b"\x00\x0A\x00\x0A\x00\x09\x00\x00\x00\x46")
        ftype, ch, tune = read_frame(s)
        self.assertEqual(tune, b"\x00\x0A\x00\x1E\x07\xFF\x00\x02\x00\x00\x00\x3C")
        s.close()

    def test_confirms_prefetch_nack_and_requeue_order(self):
        conn = connect(self.port)
        ch = conn.channel()
        ch.confirm_delivery()
        ch.queue_declare("work")
        for i in range(3):
            ch.basic_publish("", "work", b"m%d" % i)  # raises when not confirmed
        # Unroutable mandatory publish comes back.
        with self.assertRaises(pika.exceptions.UnroutableError):
            ch.basic_publish("", "nowhere", b"x", mandatory=True)
        ch.basic_qos(prefetch_count=2)
        got = []
        for method, props, body in ch.consume("work", inactivity_timeout=2):
            if method is None:
                break
            got.append((method.delivery_tag, body, method.redelivered))
        # Prefetch 2: only two arrive before any acknowledgement.
        self.assertEqual([b for _, b, _ in got], [b"m0", b"m1"])
        ch.cancel()
        # Nack with requeue of both: they come back first, in their order, marked redelivered.
        ch.basic_nack(got[1][0], multiple=True, requeue=True)
        again = []
        for method, props, body in ch.consume("work", inactivity_timeout=2):
            if method is None:
                break
            again.append((body, method.redelivered))
            ch.basic_ack(method.delivery_tag)
        self.assertEqual(again, [(b"m0", True), (b"m1", True), (b"m2", False)])
        ch.cancel()
        conn.close()

    def test_channel_close_keeps_order_of_unacked(self):
        conn = connect(self.port)
        ch = conn.channel()
        ch.queue_declare("order")
        for i in range(3):
            ch.basic_publish("", "order", b"%d" % i)
        for _ in range(3):
            self.assertIsNotNone(ch.basic_get("order")[0])
        ch.close()
        ch = conn.channel()
        bodies = [ch.basic_get("order", auto_ack=True)[2] for _ in range(3)]
        self.assertEqual(bodies, [b"0", b"1", b"2"])
        self.assertIsNone(ch.basic_get("order")[0])
        conn.close()

    def test_refusals(self):
        conn = connect(self.port)
        ch = conn.channel()
        with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
            ch.exchange_declare("amq.topic", "direct")
        self.assertEqual(e.exception.reply_code, 406)
        self.assertEqual(e.exception.reply_text,
                         "exchange 'amq.topic' exists as type 'topic', redeclared as 'direct'")
        ch = conn.channel()
        with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
            ch.exchange_declare("h", "headers")
        self.assertEqual(e.exception.reply_code, 540)
        ch = conn.channel()
        with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
            ch.basic_publish("missing", "k", b"x")
            ch.queue_declare("after")  # forces the round trip
        self.assertEqual((e.exception.reply_code, e.exception.reply_text), (404, "no exchange 'missing'"))
        # A passive declare only asks: a missing exchange is 404 and is not created by asking.
        for _ in range(2):
            ch = conn.channel()
            with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
                ch.exchange_declare("never-made", "direct", passive=True)
            self.assertEqual((e.exception.reply_code, e.exception.reply_text),
                             (404, "NOT_FOUND - no exchange 'never-made' in vhost '/'"))
        ch = conn.channel()
        ch.exchange_declare("amq.topic", "topic", passive=True)
        # The exchanges every AMQP 0-9-1 server declares, of their kinds.
        ch.exchange_declare("amq.direct", "direct", passive=True)
        ch.exchange_declare("amq.fanout", "fanout", passive=True)
        ch.exchange_declare("amq.fanout", "fanout", durable=True)
        ch.queue_declare("fan-a")
        ch.queue_bind("fan-a", "amq.fanout")
        ch.basic_publish("amq.fanout", "any", b"to all")
        ch.queue_declare("direct-a")
        ch.queue_bind("direct-a", "amq.direct", routing_key="k")
        ch.basic_publish("amq.direct", "k", b"to k")
        for queue, body in (("fan-a", b"to all"), ("direct-a", b"to k")):
            for _ in range(200):
                got = ch.basic_get(queue, auto_ack=True)
                if got[0] is not None:
                    break
                conn.sleep(0.05)
            self.assertEqual(got[2], body, queue)
        # A method the broker lacks is named in plain words.
        for call, text in ((lambda c: c.queue_delete("order"),
                            "NOT_IMPLEMENTED - method queue.delete (50.40) is not implemented"),
                           (lambda c: c.queue_purge("order"),
                            "NOT_IMPLEMENTED - method queue.purge (50.30) is not implemented"),
                           (lambda c: c.exchange_declare("h", "headers"),
                            "NOT_IMPLEMENTED - exchange type 'headers' is not implemented; supported: direct, fanout, "
                            "topic")):
            ch = conn.channel()
            with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
                call(ch)
            self.assertEqual((e.exception.reply_code, e.exception.reply_text), (540, text))
        # An exclusive queue is refused to other connections.
        ch = conn.channel()
        ch.queue_declare("mine", exclusive=True)
        other = connect(self.port)
        och = other.channel()
        with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
            och.basic_consume("mine", lambda *a: None)
        self.assertEqual(e.exception.reply_code, 405)
        other.close()
        conn.close()
        # The exclusive queue went with its connection.
        conn = connect(self.port)
        with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
            conn.channel().queue_declare("mine", passive=True)
        self.assertEqual(e.exception.reply_code, 404)
        conn.close()

    def test_amqp_tools(self):
        subprocess.run(["amqp-declare-queue", "--server", "127.0.0.1", "--port", str(self.port), "-q", "tools"], check=True,
                       capture_output=True, timeout=30)
        subprocess.run(["amqp-publish", "--server", "127.0.0.1", "--port", str(self.port), "-r", "tools", "-b", "from tools"],
                       check=True, timeout=30)
        out = subprocess.run(["amqp-get", "--server", "127.0.0.1", "--port", str(self.port), "-q", "tools"], check=True,
                             capture_output=True, timeout=30).stdout
        self.assertEqual(out, b"from tools")

    def test_bridge_both_ways(self):
        conn = connect(self.port)
        ch = conn.channel()
        q = ch.queue_declare("", exclusive=True).method.queue
        ch.queue_bind(q, "amq.topic", "a.*")
        # MQTT -> AMQP: QoS 1 becomes persistent (delivery mode 2) with the dotted key.
        pub = paho.Client(client_id="bridge-pub", protocol=paho.MQTTv311)
        pub.connect("127.0.0.1", self.mqtt)
        pub.loop_start()
        pub.publish("a/b", b"to amqp", qos=1).wait_for_publish()
        method, props, body = None, None, None
        deadline = time.monotonic() + 30
        while method is None and time.monotonic() < deadline:
            method, props, body = ch.basic_get(q, auto_ack=True)
        self.assertEqual((method.routing_key, body, props.delivery_mode), ("a.b", b"to amqp", 2))
        # AMQP -> MQTT and TavMem.
        got = []
        done = threading.Event()
        sub = paho.Client(client_id="bridge-sub", protocol=paho.MQTTv311)
        sub.on_message = lambda c, u, m: (got.append((m.topic, m.payload)), done.set())
        sub.connect("127.0.0.1", self.mqtt)
        sub.subscribe("s/#", 0)
        sub.loop_start()
        redis = subprocess.Popen(["redis-cli", "-p", str(self.tavmem), "SUBSCRIBE", "s/t"], stdout=subprocess.PIPE)
        for _ in range(3):
            redis.stdout.readline()
        wait_for(lambda: 'SUBSCRIBE topic="s/#"' in self.server.log(), what="mqtt subscription")
        ch.basic_publish("amq.topic", "s.t", b"to mqtt")
        wait_for(done.is_set, what="bridged message")
        self.assertEqual(got, [("s/t", b"to mqtt")])
        self.assertEqual([redis.stdout.readline() for _ in range(3)], [b"message\n", b"s/t\n", b"to mqtt\n"])
        redis.kill()
        redis.wait()
        # Nothing comes back: the AMQP queue bound to s.# sees only the AMQP publish.
        sub.loop_stop()
        pub.loop_stop()
        conn.close()

    def test_bridge_carries_bytes_and_tavmem_publishes(self):
        conn = connect(self.port)
        ch = conn.channel()
        q = ch.queue_declare("", exclusive=True).method.queue
        ch.queue_bind(q, "amq.topic", "bytes.*")
        ch.queue_bind(q, "amq.topic", "tm.*")
        data = bytes(range(256))

        def one():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                method, _, body = ch.basic_get(q, auto_ack=True)
                if method is not None:
                    return method.routing_key, body
            self.fail("nothing arrived on the bound queue")

        # MQTT -> AMQP: every byte value as it was sent.
        pub = paho.Client(client_id="bytes-bridge-pub", protocol=paho.MQTTv311)
        pub.connect("127.0.0.1", self.mqtt)
        pub.loop_start()
        pub.publish("bytes/in", data, qos=1).wait_for_publish()
        self.assertEqual(one(), ("bytes.in", data))
        # AMQP -> MQTT: the same.
        got = []
        done = threading.Event()
        sub = paho.Client(client_id="bytes-bridge-sub", protocol=paho.MQTTv311)
        sub.on_message = lambda c, u, m: (got.append(m.payload), done.set())
        sub.connect("127.0.0.1", self.mqtt)
        sub.subscribe("back/#", 0)
        sub.loop_start()
        wait_for(lambda: 'SUBSCRIBE topic="back/#"' in self.server.log(), what="mqtt subscription")
        ch.basic_publish("amq.topic", "back.t", data)
        wait_for(done.is_set, what="bridged bytes")
        self.assertEqual(got, [data])
        # TavMem PUBLISH reaches "amq.topic" too, by MQTT's naming ('/' in a channel is '.' in the key).
        subprocess.run(["redis-cli", "-p", str(self.tavmem), "PUBLISH", "tm/x", "from tavmem"], check=True,
                       capture_output=True, timeout=30)
        self.assertEqual(one(), ("tm.x", b"from tavmem"))
        sub.loop_stop()
        pub.loop_stop()
        conn.close()

    def stuck_consumer(self, queue, no_ack=False):
        """A raw consumer that never reads its socket, with a small receive window."""
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.settimeout(20)
        stuck.connect(("127.0.0.1", self.port))
        stuck.sendall(b"AMQP\x00\x00\x09\x01")
        read_frame(stuck)
        stuck.sendall(frame(1, 0, struct.pack(">HH", 10, 11) + b"\x00\x00\x00\x00" + sstr("PLAIN") +
                            struct.pack(">I", 2) + b"\x00\x00" + sstr("en_US")))
        read_frame(stuck)  # tune
        stuck.sendall(frame(1, 0, struct.pack(">HHHIH", 10, 31, 0, 131072, 0)))
        stuck.sendall(frame(1, 0, struct.pack(">HH", 10, 40) + sstr("/") + sstr("") + b"\x00"))
        read_frame(stuck)  # open-ok
        stuck.sendall(frame(1, 1, struct.pack(">HH", 20, 10) + sstr("")))
        read_frame(stuck)
        stuck.sendall(frame(1, 1, struct.pack(">HHH", 60, 20, 0) + sstr(queue) + sstr("stuck") +
                            (b"\x02" if no_ack else b"\x00") + b"\x00\x00\x00\x00"))
        read_frame(stuck)  # consume-ok
        return stuck

    def test_a_consumer_that_never_reads_is_handed_a_bounded_part_of_its_queue(self):
        # One pass used to hand a connection every ready message of its consumers' queues, into
        # one send buffer: a consumer that never reads took the whole queue into the server's
        # memory (and, acknowledging automatically, away from everyone else).
        conn = connect(self.port)
        ch = conn.channel()
        ch.confirm_delivery()
        ch.queue_declare("never-read")
        total, body = 600, b"y" * 65536  # 39 MB
        for _ in range(total):
            ch.basic_publish("", "never-read", body)
        stuck = self.stuck_consumer("never-read", no_ack=True)
        count = lambda: ch.queue_declare("never-read", passive=True).method.message_count
        # Settled once two looks a second apart agree: the stuck connection's send is full.
        last, deadline = None, time.monotonic() + 30
        while time.monotonic() < deadline:
            now = count()
            if now == last:
                break
            last = now
            time.sleep(1.0)
        else:
            self.fail("the stuck consumer kept taking messages for 30 s")
        self.assertGreaterEqual(count(), total - 200)  # it holds a few MB, not the 39 MB queue
        # The rest goes to a consumer that reads.
        live = connect(self.port)
        lch = live.channel()
        got = []
        lch.basic_consume("never-read", lambda c, m, p, b: got.append(len(b)), auto_ack=True)
        deadline = time.monotonic() + 60
        while count() > 0 and time.monotonic() < deadline:
            live.process_data_events(time_limit=0.2)
        self.assertEqual(count(), 0)
        stuck.close()
        live.close()
        conn.close()

    def test_a_consumer_that_stops_reading_does_not_stall_the_others(self):
        conn = connect(self.port)
        ch = conn.channel()
        ch.queue_declare("stall")
        # A consumer acknowledging, so what it was sent comes back when it goes.
        stuck = self.stuck_consumer("stall")
        live = connect(self.port)
        lch = live.channel()
        got = []
        lch.basic_consume("stall", lambda c, m, p, b: got.append(b), auto_ack=True)
        total, body = 1000, b"x" * 16384
        for i in range(total):
            ch.basic_publish("", "stall", body)
        # The stuck consumer holds what its buffer and the socket take; the rest goes on to the live one
        # well before the 30 s send time-out would end the stuck connection.
        deadline = time.monotonic() + 20
        while len(got) < total // 3 and time.monotonic() < deadline:
            live.process_data_events(time_limit=0.2)
        self.assertGreaterEqual(len(got), total // 3)
        stuck.close()
        # Once the stuck connection is gone, what it held comes back to the live consumer.
        deadline = time.monotonic() + 60
        while len(got) < total and time.monotonic() < deadline:
            live.process_data_events(time_limit=0.2)
        self.assertEqual(len(got), total)
        live.close()
        conn.close()

    def test_junk_and_oversized_frames(self):
        s, _ = raw_open(self.port)
        read_frame(s)  # Tune
        s.sendall(frame(1, 0, struct.pack(">HHHIH", 10, 31, 0, 4096, 0)))
        s.sendall(frame(1, 0, struct.pack(">HH", 10, 40) + sstr("/") + b"\x00\x00"))
        self.assertEqual(read_frame(s)[0], 1)  # Open-Ok
        s.sendall(struct.pack(">BHI", 1, 1, 1 << 31))  # beyond the negotiated frame max
        self.assertEqual(s.recv(16), b"")
        s.close()
        # A body announced as 2^63 bytes closes the channel with 406; the connection goes on.
        s, _ = raw_open(self.port)
        read_frame(s)
        s.sendall(frame(1, 0, struct.pack(">HHHIH", 10, 31, 0, 0, 0)))
        s.sendall(frame(1, 0, struct.pack(">HH", 10, 40) + sstr("/") + b"\x00\x00"))
        read_frame(s)
        s.sendall(frame(1, 1, struct.pack(">HH", 20, 10) + sstr("")))
        self.assertEqual(read_frame(s)[2][:4], struct.pack(">HH", 20, 11))
        s.sendall(frame(1, 1, struct.pack(">HHH", 60, 40, 0) + sstr("") + sstr("big") + b"\x00"))
        s.sendall(frame(2, 1, struct.pack(">HHQH", 60, 0, 1 << 63, 0)))
        ftype, ch, close = read_frame(s)
        self.assertEqual((ch, close[:6]), (1, struct.pack(">HHH", 20, 40, 406)))
        s.sendall(frame(1, 1, struct.pack(">HH", 20, 41)))
        s.sendall(frame(1, 2, struct.pack(">HH", 20, 10) + sstr("")))
        self.assertEqual(read_frame(s)[2][:4], struct.pack(">HH", 20, 11))
        s.close()
        junk = socket.create_connection(("127.0.0.1", self.port))
        junk.sendall(b"GET / HTTP/1.1\r\n\r\n")
        self.assertEqual(junk.recv(16), b"AMQP\x00\x00\x09\x01")
        junk.close()


    def test_queue_arguments_are_honoured_or_refused(self):
        conn = connect(self.port)
        cases = [
            ({"x-max-priority": 10}, "queue argument 'x-max-priority' is not supported"),
            ({"x-max-length-bytes": 5}, "queue argument 'x-max-length-bytes' is not supported"),
            ({"x-overflow": "reject-publish"}, "queue argument 'x-overflow' is not supported"),
            ({"x-max-length": -1}, "invalid arg 'x-max-length' for queue 'args-bad'"),
            ({"x-dead-letter-exchange": "dlx"}, "queue argument 'x-dead-letter-exchange' is not supported"),
            ({"x-queue-type": "quorum"}, "queue type 'quorum' is not supported"),
            ({"x-queue-type": "stream"}, "queue type 'stream' is not supported"),
            ({"x-queue-type": 1}, "invalid arg 'x-queue-type' for queue 'args-bad'"),
            ({"x-message-ttl": "1000"}, "invalid arg 'x-message-ttl' for queue 'args-bad'"),
            ({"x-message-ttl": -1}, "invalid arg 'x-message-ttl' for queue 'args-bad'"),
            ({"x-expires": 0}, "invalid arg 'x-expires' for queue 'args-bad'"),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                code, reply = declare_refusal(conn, "args-bad", arguments=arguments)
                self.assertEqual(code, 406)
                self.assertTrue(reply.startswith("PRECONDITION_FAILED - "), reply)
                self.assertIn(text, reply)
                self.assertEqual(declare_refusal(conn, "args-bad", passive=True)[0], 404)
        # The one kind of queue this broker has may be named, and is the same queue as one
        # declared without naming it.
        self.assertIsNone(declare_refusal(conn, "args-classic", arguments={"x-queue-type": "classic"}))
        self.assertIsNone(declare_refusal(conn, "args-classic"))
        self.assertIsNone(declare_refusal(conn, "args-classic", arguments={"x-queue-type": "classic"}))
        # A redeclare must carry the same arguments; a passive one carries none.
        self.assertIsNone(declare_refusal(conn, "args-q", arguments={"x-message-ttl": 60000}))
        self.assertIsNone(declare_refusal(conn, "args-q", arguments={"x-message-ttl": 60000}))
        self.assertIsNone(declare_refusal(conn, "args-q", passive=True))
        for arguments, text in [({"x-message-ttl": 2000}, "received '2000' but current is '60000'"),
                                ({}, "received none but current is '60000'"),
                                ({"x-message-ttl": 60000, "x-expires": 60000}, "inequivalent arg 'x-expires'")]:
            with self.subTest(redeclare=arguments):
                code, reply = declare_refusal(conn, "args-q", arguments=arguments)
                self.assertEqual(code, 406)
                self.assertIn("PRECONDITION_FAILED - inequivalent arg", reply)
                self.assertIn("for queue 'args-q' in vhost '/'", reply)
                self.assertIn(text, reply)
        conn.close()

    def test_message_ttl_drops_messages_that_waited_too_long(self):
        conn = connect(self.port)
        ch = conn.channel()
        ch.confirm_delivery()
        ch.exchange_declare("ttl-x", "fanout")
        ch.queue_declare("ttl-short", arguments={"x-message-ttl": 200})
        ch.queue_declare("ttl-long", arguments={"x-message-ttl": 60000})
        ch.queue_bind("ttl-short", "ttl-x")
        ch.queue_bind("ttl-long", "ttl-x")
        ch.basic_publish("ttl-x", "", b"old")
        ch.basic_publish("ttl-x", "", b"old persistent", pika.BasicProperties(delivery_mode=2))
        time.sleep(0.3)  # past the short TTL
        self.assertIsNone(ch.basic_get("ttl-short", auto_ack=True)[0])
        self.assertEqual(ch.basic_get("ttl-long", auto_ack=True)[2], b"old")
        # A consumer never sees what expired before it came.
        ch.basic_publish("ttl-x", "", b"stale")
        time.sleep(0.3)
        ch.basic_publish("ttl-x", "", b"fresh")
        got = []
        ch.basic_consume("ttl-short", lambda c, m, p, body: got.append(body), auto_ack=True)
        deadline = time.monotonic() + 20
        while not got and time.monotonic() < deadline:
            conn.process_data_events(time_limit=0.05)
        self.assertEqual(got[:1], [b"fresh"])
        conn.close()

    def test_expiration_property_drops_a_message_at_the_head(self):
        conn = connect(self.port)
        ch = conn.channel()
        ch.confirm_delivery()
        ch.queue_declare("exp-q")
        ch.basic_publish("", "exp-q", b"short", pika.BasicProperties(expiration="200"))
        ch.basic_publish("", "exp-q", b"kept", pika.BasicProperties(expiration="60000", correlation_id="c",
                                                                      reply_to="r", priority=1))
        ch.basic_publish("", "exp-q", b"plain")
        time.sleep(0.3)  # past the short expiration
        got = ch.basic_get("exp-q", auto_ack=True)
        self.assertEqual(got[2], b"kept")
        self.assertEqual(got[1].expiration, "60000")
        self.assertEqual(ch.basic_get("exp-q", auto_ack=True)[2], b"plain")
        for bad in ["abc", "-5", "", "99999999999"]:
            with self.subTest(expiration=bad):
                ch = conn.channel()
                with self.assertRaises(pika.exceptions.ChannelClosedByBroker) as e:
                    ch.confirm_delivery()
                    ch.basic_publish("", "exp-q", b"x", pika.BasicProperties(expiration=bad))
                self.assertEqual(e.exception.reply_code, 406)
                self.assertIn("PRECONDITION_FAILED - invalid expiration '%s'" % bad, e.exception.reply_text)
        self.assertEqual(conn.channel().queue_declare("exp-q", passive=True).method.message_count, 0)
        conn.close()

    def test_x_max_length_drops_the_oldest(self):
        conn = connect(self.port)
        ch = conn.channel()
        ch.confirm_delivery()
        ch.queue_declare("maxlen", arguments={"x-max-length": 2})
        ch.queue_declare("maxlen0", arguments={"x-max-length": 0})
        for i in range(4):
            ch.basic_publish("", "maxlen", b"%d" % i, pika.BasicProperties(delivery_mode=2))
            ch.basic_publish("", "maxlen0", b"%d" % i)
        self.assertEqual(ch.queue_declare("maxlen", passive=True).method.message_count, 2)
        self.assertEqual([ch.basic_get("maxlen", auto_ack=True)[2] for _ in range(3)], [b"2", b"3", None])
        self.assertIsNone(ch.basic_get("maxlen0", auto_ack=True)[0])
        conn.close()

    def test_x_max_length_holds_when_messages_are_requeued(self):
        conn = connect(self.port)
        ch = conn.channel()
        ch.confirm_delivery()
        ch.queue_declare("maxlen-rq", arguments={"x-max-length": 2})
        ch.basic_publish("", "maxlen-rq", b"a")
        got = ch.basic_get("maxlen-rq")
        self.assertEqual(got[2], b"a")
        for body in (b"b", b"c"):  # the queue is full again while "a" is out
            ch.basic_publish("", "maxlen-rq", body)
        ch.basic_nack(got[0].delivery_tag, requeue=True)
        self.assertEqual(ch.queue_declare("maxlen-rq", passive=True).method.message_count, 2)
        # The oldest ready message made room, as a publish into a full queue does.
        self.assertEqual([ch.basic_get("maxlen-rq", auto_ack=True)[2] for _ in range(3)], [b"b", b"c", None])
        # A channel closed with unacknowledged messages puts them back within the length too.
        ch2 = conn.channel()
        ch2.queue_declare("maxlen-rq2", arguments={"x-max-length": 1})
        ch2.basic_publish("", "maxlen-rq2", b"x")
        self.assertEqual(ch2.basic_get("maxlen-rq2")[2], b"x")
        ch2.basic_publish("", "maxlen-rq2", b"y")
        ch2.close()
        self.assertEqual(ch.queue_declare("maxlen-rq2", passive=True).method.message_count, 1)
        conn.close()

    def test_x_expires_deletes_a_queue_left_unused(self):
        conn = connect(self.port)
        gone = lambda q: declare_refusal(conn, q, passive=True) is not None
        self.assertIsNone(declare_refusal(conn, "idle", arguments={"x-expires": 200}))
        wait_for(lambda: gone("idle"), timeout=20, what="the idle queue to expire")
        ch = conn.channel()
        ch.queue_declare("busy", arguments={"x-expires": 200})
        tag = ch.basic_consume("busy", lambda *a: None)
        time.sleep(0.4)  # past x-expires, but a consumer keeps the queue in use
        self.assertFalse(gone("busy"))
        ch.basic_cancel(tag)
        wait_for(lambda: gone("busy"), timeout=20, what="the queue to expire after its consumer left")
        conn.close()


@skip_without_binary
class AmqpCredentialsAndRestart(unittest.TestCase):
    def test_half_set_credentials_refuse_start_up(self):
        with self.assertRaises(RuntimeError) as ctx:
            Server(env={"TAVRI_AMQP_PORT": "auto", "TAVRI_AMQP_PASSWORD": "p"})
        self.assertIn("TAVRI_AMQP_USER and TAVRI_AMQP_PASSWORD must be set together", str(ctx.exception))

    def test_plain_login(self):
        server = Server(env={"TAVRI_AMQP_PORT": "auto", "TAVRI_AMQP_USER": "u", "TAVRI_AMQP_PASSWORD": "pw"})
        try:
            port = ready_port(server, "amqp")
            s, _ = raw_open(port, "u", "bad")
            ftype, ch, close = read_frame(s)
            self.assertEqual(close, struct.pack(">HHH", 10, 50, 403) + sstr("ACCESS_REFUSED - PLAIN login refused") +
                             b"\x00\x00\x00\x00")
            s.close()
            conn = connect(port, credentials=pika.PlainCredentials("u", "pw"))
            conn.channel().queue_declare("ok")
            conn.close()
        finally:
            server.cleanup()

    def test_a_full_queue_holds_its_publishers_and_drops_nothing(self):
        server = Server(env={"TAVRI_AMQP_PORT": "auto", "TAVRI_AMQP_QUEUE_LIMIT": "50"})
        try:
            port = ready_port(server, "amqp")
            conn = connect(port)
            ch = conn.channel()
            ch.queue_declare("full", durable=True)
            confirmed = []

            def publisher():
                pc = connect(port)
                pch = pc.channel()
                pch.confirm_delivery()
                for i in range(200):
                    pch.basic_publish("", "full", b"%d" % i, pika.BasicProperties(delivery_mode=2))
                    confirmed.append(i)
                pc.close()

            t = threading.Thread(target=publisher, daemon=True)
            t.start()
            wait_for(lambda: ch.queue_declare("full", passive=True).method.message_count >= 50, what="a full queue")
            # At the limit the publisher waits for its confirms: nothing more is taken in.
            self.assertLessEqual(len(confirmed), 51)
            self.assertLessEqual(ch.queue_declare("full", passive=True).method.message_count, 51)
            got = []
            deadline = time.monotonic() + 60
            while len(got) < 200 and time.monotonic() < deadline:
                method, _, body = ch.basic_get("full", auto_ack=True)
                if method is not None:
                    got.append(int(body))
            t.join(60)
            self.assertEqual(got, list(range(200)))
            self.assertEqual(len(confirmed), 200)
            conn.close()
        finally:
            server.cleanup()

    def test_durable_queue_arguments_and_message_age_survive_restart(self):
        env = {"TAVRI_AMQP_PORT": "auto"}
        args = {"x-message-ttl": 200, "x-expires": 600000, "x-max-length": 10}
        server = Server(env=env)
        try:
            conn = connect(ready_port(server, "amqp"))
            ch = conn.channel()
            ch.confirm_delivery()
            ch.queue_declare("aged", durable=True, arguments=args)
            ch.basic_publish("", "aged", b"old", pika.BasicProperties(delivery_mode=2))
            conn.close()
            time.sleep(0.3)  # past the TTL before the restart
            self.assertEqual(server.stop(), 0)
            again = Server(data_dir=server.data_dir, env=env)
            try:
                conn = connect(ready_port(again, "amqp"))
                self.assertEqual(declare_refusal(conn, "aged", durable=True)[0], 406)
                self.assertIsNone(declare_refusal(conn, "aged", durable=True, arguments=args))
                ch = conn.channel()
                self.assertIsNone(ch.basic_get("aged")[0])
                conn.close()
            finally:
                again.cleanup()
        finally:
            server.cleanup()

    def test_durable_queue_survives_restart(self):
        env = {"TAVRI_AMQP_PORT": "auto"}
        server = Server(env=env)
        try:
            conn = connect(ready_port(server, "amqp"))
            ch = conn.channel()
            ch.confirm_delivery()
            ch.queue_declare("keep", durable=True)
            for i in range(3):
                ch.basic_publish("", "keep", b"p%d" % i, pika.BasicProperties(delivery_mode=2, content_type="t/x"))
            ch.basic_publish("", "keep", b"transient")
            # One delivered and not acknowledged: it comes back redelivered.
            self.assertEqual(ch.basic_get("keep")[2], b"p0")
            conn.close()
            self.assertEqual(server.stop(), 0)
            again = Server(data_dir=server.data_dir, env=env)
            try:
                port = ready_port(again, "amqp")
                self.assertIn("recovered 1 durable queues, 3 messages", again.log())
                conn = connect(port)
                ch = conn.channel()
                got = [ch.basic_get("keep") for _ in range(3)]
                self.assertEqual([g[2] for g in got], [b"p0", b"p1", b"p2"])
                self.assertTrue(all(g[0].redelivered for g in got))
                self.assertEqual(got[0][1].content_type, "t/x")
                for g in got:
                    ch.basic_ack(g[0].delivery_tag)
                self.assertIsNone(ch.basic_get("keep")[0])
                conn.close()
            finally:
                again.cleanup()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
