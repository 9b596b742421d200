"""SIGKILL rounds: the server is killed at a random point after a random number of acknowledgements
while publishes keep coming, and after restarts no confirmed persistent AMQP publish and no PUBACKed
QoS 1 message of a persistent MQTT session is missing (with lazy sync too), no QoS 0 message reaches a kept session
twice, and records that are replaced while the kill lands (a retained message, a kept session's
subscription, a durable queue and its binding) are still there. TAVRI_BROKER_CRASH_ROUNDS sets the rounds per protocol (10 by default)."""

import os
import random
import shutil
import signal
import socket
import struct
import tempfile
import threading
import unittest
from collections import Counter

import pika

from harness import Server, at_once, ready_port, skip_without_binary, stop_by_progress, stop_clients_by_progress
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

    def test_publishers_and_consumers_reconnecting_at_once_across_kills(self):
        # After every start four publishers and four consumers connect at once, declare the two
        # durable queues and go on: confirmed persistent publishes to them, consumers taking and
        # acknowledging what is stored and what comes (each a random number of messages, so that
        # the next start finds a backlog), until SIGKILL (one round in four SIGTERM, another with
        # the lazy log flush). A consumer's acknowledgement is not confirmed, so a message taken before a kill may come
        # again after it; but within one run no message reaches consumers twice unless marked
        # redelivered, nothing is delivered that was never published, and after the last
        # restart every confirmed publish has been delivered.
        rng = random.Random()
        env = {"TAVRI_AMQP_PORT": "auto"}
        publishers, consumers = 4, 4
        queues = ["multi-0", "multi-1"]
        confirmed, published = set(), set()  # confirmed ones; every body sent, confirmed or not
        delivered = []  # per run: (body, redelivered) in the order each consumer took them
        lock = threading.Lock()

        def connect(port):
            conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port, blocked_connection_timeout=60,
                                                                     socket_timeout=60))
            ch = conn.channel()
            for q in queues:
                ch.queue_declare(q, durable=True)
            return conn, ch

        def consume(port, k, run, stop=None, limit=None):
            conn, ch = connect(port)
            try:
                ch.basic_qos(prefetch_count=16)
                idle = 0
                for method, props, body in ch.consume(queues[k % 2], inactivity_timeout=0.2):
                    if limit is not None and limit <= 0:
                        ch.cancel()  # what it holds unacknowledged goes back to the queue
                        return
                    if method is None:
                        idle += 1
                        if stop and stop(idle):
                            return
                        continue
                    idle = 0
                    with lock:
                        self.assertIn(body, published, "a delivery of a message never published")
                        run.append((body, method.redelivered))
                    ch.basic_ack(method.delivery_tag)
                    limit = None if limit is None else limit - 1
            finally:
                if conn.is_open:
                    conn.close()

        def check_run(run, what):
            fresh = Counter(body for body, again in run if not again)
            self.assertEqual([b for b, n in fresh.items() if n > 1], [], "%s: delivered twice" % what)

        seq = [0]
        rounds = max(ROUNDS // 2, 3)
        for round_ in range(rounds):
            sig = signal.SIGTERM if round_ % 4 == 1 else signal.SIGKILL
            # One round in four acknowledges before the device flush: a kill must lose nothing then either.
            server = Server(data_dir=self.data, env=dict(env, TAVRI_LAZY_SYNC="1") if round_ % 4 == 3 else env)
            port = ready_port(server, "amqp")
            run = []
            delivered.append(run)

            limits = [rng.randrange(150) for _ in range(consumers)]

            def work(k, ack, port=port, run=run, limits=limits):
                if k >= publishers:
                    consume(port, k, run, limit=limits[k - publishers])
                    return
                conn, ch = connect(port)
                try:
                    ch.confirm_delivery()
                    while True:
                        with lock:
                            seq[0] += 1
                            body = b"%d" % seq[0]
                            published.add(body)
                        ch.basic_publish("", queues[seq[0] % 2], body, pika.BasicProperties(delivery_mode=2))
                        with lock:
                            confirmed.add(body)
                        ack()
                finally:
                    if conn.is_open:
                        conn.close()

            stop_clients_by_progress(server, publishers + consumers, work, rng, sig=sig, min_acks=20, max_acks=300)
            server.stop()
            check_run(run, "round %d" % round_)
        # The last start drains both queues with every consumer at once.
        server = Server(data_dir=self.data, env=env)
        try:
            port = ready_port(server, "amqp")
            run = []
            delivered.append(run)

            def drained(idle):
                # Done once the queues hold nothing ready and every confirmed publish came, or
                # nothing came for a second (then the check below names what is missing).
                with lock:
                    if not confirmed <= {b for r in delivered for b, _ in r} and idle < 5:
                        return False
                conn, ch = connect(port)
                try:
                    return all(ch.queue_declare(q, durable=True, passive=True).method.message_count == 0
                               for q in queues)
                finally:
                    conn.close()

            at_once(consumers * 2, lambda k: consume(port, k, run, stop=drained))
            self.assertEqual(confirmed - {b for r in delivered for b, _ in r}, set(),
                             "confirmed publishes never delivered")
            check_run(run, "after the last restart")
            self.assertGreater(len(confirmed), rounds * 20)
        finally:
            server.stop()

    def test_replaced_mqtt_records_survive_sigkill(self):
        # A retained message replaced again and again, and a kept session that subscribes anew:
        # after each kill the topic still holds the last acknowledged value (or the one after it)
        # and the session still receives what its subscription matches.
        rng = random.Random()
        env = {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
        tail = bytes(range(128, 256))  # payloads are bytes, kept as they came
        last = [0]
        seq = [0]
        rounds = max(ROUNDS // 2, 3)
        for round_ in range(rounds + 1):
            server = Server(data_dir=self.data, env=env)
            port = ready_port(server, "mqtt")
            if round_:
                watch = Raw(port)
                watch.connect("watch")
                watch.send(pkt(0x82, struct.pack(">H", 1) + mstr("keep/t") + b"\x00"))
                first, body = watch.read_packet()
                self.assertEqual(first & 0xF1, 0x31, "round %d: the retained message is gone" % round_)
                value = body[2 + len("keep/t"):]
                self.assertTrue(value.endswith(tail), value)
                self.assertGreaterEqual(int(value[:-len(tail)]), last[0])
                keeper = Raw(port)
                self.assertEqual(keeper.connect("keeper", clean=False), b"\x20\x02\x01\x00")
                # Each round's probe is its own, so that an earlier round's QoS 0 probe coming
                # again (a second delivery) is told from a lost subscription.
                probe = b"p%d" % round_
                earlier = {mstr("k/probe") + b"p%d" % r for r in range(1, round_)}
                watch.send(pkt(0x30, mstr("k/probe") + probe))
                first, body = keeper.read_packet()
                self.assertNotIn(body, earlier, "round %d: a QoS 0 probe was delivered again" % round_)
                self.assertEqual(body, mstr("k/probe") + probe, "round %d: the subscription is gone" % round_)
                keeper.close()
                watch.close()
            if round_ == rounds:
                server.stop()
                break
            conns = []

            def step():
                if not conns:
                    pub, sub = Raw(port), Raw(port)
                    pub.connect("pub")
                    sub.connect("keeper", clean=False)
                    conns.extend([pub, sub])
                pub, sub = conns
                seq[0] += 1
                pub.send(pkt(0x33, mstr("keep/t") + struct.pack(">H", seq[0] % 60000 + 1) + b"%d" % seq[0] + tail))
                self.assertEqual(pub.read_exact(2), b"\x40\x02")
                pub.read_exact(2)
                last[0] = seq[0]
                sub.send(pkt(0x82, struct.pack(">H", 7) + mstr("k/#") + b"\x00"))
                self.assertEqual(sub.read_exact(5), b"\x90\x03\x00\x07\x00")

            stop_by_progress(server, step, rng, max_acks=40)
            server.stop()
            for c in conns:
                c.close()

    def test_qos2_publishes_reach_kept_sessions_exactly_once_across_kills(self):
        # Four kept publisher sessions and the four kept subscriber sessions (QoS 2) they publish
        # to at QoS 2 reconnect at once after every start, so the kill lands among publications,
        # deliveries and both sides' acknowledgements. Each client keeps its side of the
        # exchanges across connections as a client with a session store does: a publisher sends
        # again, marked DUP, each message it has no PUBREC for and a PUBREL for each it has no
        # PUBCOMP for; a subscriber takes a message once per packet id, from its PUBLISH until
        # that id's PUBREL, so a message the broker sends again after a restart counts twice
        # unless it comes under the id it had. However a kill lands, each message sent reaches
        # its subscriber exactly once: after the last start everything is taken.
        rng = random.Random()
        env = {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
        n = 4
        lock = threading.Lock()
        sent = [[] for _ in range(n)]  # per pair: payloads in the order sent
        outstanding = [{} for _ in range(n)]  # per publisher: packet id -> [payload, PUBREC seen]
        serials = [0] * n
        got = [Counter() for _ in range(n)]  # per subscriber: payloads taken
        held = [set() for _ in range(n)]  # per subscriber: ids taken and not yet released

        def pub_packet(topic, pid, payload, dup=False):
            return pkt(0x34 | (0x08 if dup else 0), mstr(topic) + struct.pack(">H", pid) + payload)

        def publisher(port, k, ack, more):
            conn = Raw(port, timeout=60)
            try:
                self.assertEqual(conn.connect("q2pub-%d" % k, clean=False, keep_alive=0), b"\x20\x02\x01\x00",
                                 "publisher %d's session is not present" % k)
                topic = "q2/%d" % k
                out = outstanding[k]
                # What the last connection left unfinished, first.
                conn.send(b"".join(pkt(0x62, struct.pack(">H", pid)) if rec else pub_packet(topic, pid, p, dup=True)
                                   for pid, (p, rec) in sorted(out.items())))
                while True:
                    if not out:
                        count = more()
                        if not count:
                            return
                        for _ in range(count):
                            serials[k] += 1
                            pid, p = serials[k] % 65535 + 1, b"%d:%d" % (k, serials[k])
                            with lock:
                                sent[k].append(p)
                            out[pid] = [p, False]
                            conn.send(pub_packet(topic, pid, p))
                    first, body = conn.read_packet()
                    pid = struct.unpack(">H", body[:2])[0]
                    if first == 0x50 and pid in out:  # PUBREC: the broker owns the message
                        out[pid][1] = True
                        conn.send(pkt(0x62, body[:2]))
                    elif first == 0x70:  # PUBCOMP
                        self.assertTrue(out.get(pid, [0, False])[1], "PUBCOMP of %d before its PUBREC" % pid)
                        del out[pid]
                        if not out and ack:
                            ack()
            finally:
                conn.close()

        def subscriber(port, k, until):
            conn = Raw(port, timeout=60)
            try:
                self.assertEqual(conn.connect("q2sub-%d" % k, clean=False, keep_alive=0), b"\x20\x02\x01\x00",
                                 "subscriber %d's session is not present" % k)
                while not until():
                    first, body = conn.read_packet()
                    if first >> 4 == 3:
                        self.assertEqual((first >> 1) & 3, 2, "a delivery below QoS 2")
                        tlen = struct.unpack(">H", body[:2])[0]
                        pid, payload = body[2 + tlen:4 + tlen], body[4 + tlen:]
                        with lock:
                            if pid not in held[k]:
                                held[k].add(pid)
                                got[k][payload] += 1
                        conn.send(pkt(0x50, pid))
                    elif first == 0x62:  # PUBREL
                        with lock:
                            held[k].discard(body[:2])
                        conn.send(pkt(0x70, body[:2]))
            finally:
                conn.close()

        def twice():
            with lock:
                return {k: sorted(p for p, c in got[k].items() if c > 1) for k in range(n) if any(
                    c > 1 for c in got[k].values())}

        server = Server(data_dir=self.data, env=env)
        port = ready_port(server, "mqtt")
        for k in range(n):
            # A publisher's session subscribes to a topic nobody uses: a kept session with no
            # subscription leaves no record, so a restart would not report it present.
            setup = Raw(port)
            setup.connect("q2pub-%d" % k, clean=False, keep_alive=0)
            setup.send(pkt(0x82, struct.pack(">H", 1) + mstr("q2/none") + b"\x00"))
            self.assertEqual(setup.read_packet(), (0x90, b"\x00\x01\x00"))
            setup.close()
            sub = Raw(port)
            sub.connect("q2sub-%d" % k, clean=False, keep_alive=0)
            sub.send(pkt(0x82, struct.pack(">H", 1) + mstr("q2/%d" % k) + b"\x02"))
            self.assertEqual(sub.read_packet(), (0x90, b"\x00\x01\x02"))
            sub.close()
        server.stop()
        rounds = max(ROUNDS // 2, 4)
        for round_ in range(rounds):
            sig = signal.SIGTERM if round_ % 4 == 1 else signal.SIGKILL
            server = Server(data_dir=self.data, env=env)
            port = ready_port(server, "mqtt")

            def work(k, ack, port=port):
                if k < n:
                    publisher(port, k, ack, lambda: rng.randint(1, 16))
                else:
                    subscriber(port, k - n, until=lambda: False)  # until the server goes

            stop_clients_by_progress(server, 2 * n, work, rng, sig=sig, min_acks=20, max_acks=200)
            self.assertEqual(twice(), {}, "round %d: delivered twice" % round_)
            server.stop()
        # The last start: the publishers finish what they have in flight and then send one more
        # message, which the store keeps after every copy of theirs; the subscribers take
        # everything up to it.
        server = Server(data_dir=self.data, env=env)
        try:
            port = ready_port(server, "mqtt")

            def all_taken(k):
                with lock:
                    return set(sent[k]) <= set(got[k]) and not held[k]

            finished = [False] * n

            def final(k):
                if k < n:
                    last = [1]
                    publisher(port, k, None, lambda: last.pop() if last else 0)
                    finished[k] = True
                else:
                    subscriber(port, k - n, until=lambda: finished[k - n] and all_taken(k - n))

            at_once(2 * n, final)
            self.assertEqual(twice(), {}, "after the last restart: delivered twice")
            for k in range(n):
                self.assertEqual(set(sent[k]) - set(got[k]), set(), "subscriber %d never got them" % k)
                self.assertEqual(set(got[k]) - set(sent[k]), set(), "subscriber %d got what was never sent" % k)
        finally:
            server.stop()

    def test_kept_session_gets_each_stored_qos0_message_at_most_once_across_kills(self):
        # A kept session subscribed at QoS 0 comes and goes while QoS 1 publishes are stored for
        # it (each PUBACK follows its record's write), so the kill lands among the records'
        # writes, deliveries read back from the store, live deliveries and their records'
        # deletes. However it lands, no message reaches the session a second time.
        rng = random.Random()
        env = {"TAVRI_MQTT_PORT": "auto", "TAVRI_MQTT_PERSIST": "1"}
        got = []  # payloads the session received, in order, over every round
        got_lock = threading.Lock()
        seq = [0]
        rounds = max(ROUNDS // 2, 3)

        def payload_of(first, body):
            n = struct.unpack(">H", body[:2])[0]
            return body[2 + n + (2 if (first >> 1) & 3 else 0):]

        def reader(conn):
            try:
                while True:
                    first, body = conn.read_packet()
                    if first >> 4 == 3:
                        with got_lock:
                            got.append(payload_of(first, body))
            except (OSError, EOFError):
                pass

        def twice():
            with got_lock:
                return sorted(p for p, n in Counter(got).items() if n > 1)

        for round_ in range(rounds + 1):
            server = Server(data_dir=self.data, env=env)
            port = ready_port(server, "mqtt")
            keeper = Raw(port)
            self.assertEqual(keeper.connect("q0keeper", clean=False, keep_alive=0)[:2], b"\x20\x02")
            if round_ == 0:
                keeper.send(pkt(0x82, struct.pack(">H", 1) + mstr("q0/#") + b"\x00"))
                self.assertEqual(keeper.read_packet(), (0x90, b"\x00\x01\x00"))
            pub = Raw(port)
            pub.connect("q0pub", keep_alive=0)
            # The marker is queued after whatever the store gave back to the session, so once it
            # is there, everything that came again after the restart is too.
            marker = b"m%d" % round_
            pub.send(pkt(0x32, mstr("q0/x") + struct.pack(">H", 1) + marker))
            self.assertEqual(pub.read_exact(4), b"\x40\x02\x00\x01")
            while True:
                first, body = keeper.read_packet()
                if first >> 4 != 3:
                    continue
                with got_lock:
                    got.append(payload_of(first, body))
                if got[-1] == marker:
                    break
            self.assertEqual(twice(), [], "round %d: QoS 0 messages delivered twice" % round_)
            keeper.close()
            if round_ == rounds:
                pub.close()
                server.stop()
                break
            away = [None, None]  # the session's connection and its reader while connected

            def toggle():
                conn, thread = away
                if conn:
                    conn.s.shutdown(socket.SHUT_RDWR)
                    conn.close()
                    thread.join()
                    away[:] = [None, None]
                    return
                conn = Raw(port)
                conn.connect("q0keeper", clean=False, keep_alive=0)
                thread = threading.Thread(target=reader, args=(conn,), daemon=True)
                thread.start()
                away[:] = [conn, thread]

            def step():
                seq[0] += 1
                if seq[0] % 7 == 0:
                    toggle()
                pid = seq[0] % 60000 + 2
                pub.send(pkt(0x32, mstr("q0/x") + struct.pack(">H", pid) + b"%d" % seq[0]))
                self.assertEqual(pub.read_exact(4), b"\x40\x02" + struct.pack(">H", pid))

            stop_by_progress(server, step, rng, max_acks=60)
            server.stop()
            pub.close()
            if away[0]:
                away[0].close()
                away[1].join()
        with got_lock:
            self.assertGreater(len(got), rounds + 1, "no stored message came to the session besides the markers")

    def test_redeclared_amqp_topology_survives_sigkill(self):
        # A durable exchange, queue and binding declared again while the kill lands: after the
        # restart a confirmed persistent publish through the exchange still reaches the queue.
        rng = random.Random()
        env = {"TAVRI_AMQP_PORT": "auto"}
        rounds = max(ROUNDS // 2, 3)
        for round_ in range(rounds + 1):
            server = Server(data_dir=self.data, env=env)
            port = ready_port(server, "amqp")
            if round_:
                conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port))
                ch = conn.channel()
                ch.confirm_delivery()
                ch.exchange_declare("redx", "direct", passive=True)
                ch.queue_declare("redq", passive=True)
                ch.basic_publish("redx", "k", b"probe", pika.BasicProperties(delivery_mode=2), mandatory=True)
                method, _, body = ch.basic_get("redq", auto_ack=True)
                self.assertEqual(body, b"probe", "round %d: the binding is gone" % round_)
                conn.close()
            if round_ == rounds:
                server.stop()
                break
            channel = []

            def step():
                if not channel:
                    conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port))
                    channel.append(conn.channel())
                ch = channel[0]
                ch.exchange_declare("redx", "direct", durable=True)
                ch.queue_declare("redq", durable=True)
                ch.queue_bind("redq", "redx", "k")

            stop_by_progress(server, step, rng, max_acks=40)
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
                # Two rounds in four acknowledge before the device flush (lazy sync): a kill of the
                # process must not lose those either.
                lazy = {"TAVRI_LAZY_SYNC": "1"} if round_no % 4 >= 2 else {}
                server = Server(data_dir=self.data, env=dict(env, **lazy))
            pub = Raw(ready_port(server, "mqtt"))
            pub.connect("pub", True, keep_alive=0)
            # Every other round sends a window of messages at once, so that acknowledgements
            # come while later messages of the window are still being written.
            window = 1 if round_no % 2 == 0 else rng.randint(2, 64)

            def publish():
                sent = []
                for _ in range(window):
                    seq[0] += 1
                    sent.append((seq[0] % 65535 + 1, b"%d" % seq[0]))
                pub.s.sendall(b"".join(pkt(0x32, mstr("c/x") + struct.pack(">H", pid) + body) for pid, body in sent))
                for pid, body in sent:
                    self.assertEqual(pub.read_exact(4), b"\x40\x02" + struct.pack(">H", pid))
                    acked.add(body)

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
