"""The UDP log listeners with real datagrams: GELF (chunks out of order, gzip and zlib taken, damaged
compression refused with a line, member order, auto-indexes kept once over restarts), plain lines at
10,000 a second, MessagePack records into the default or a named database, and a record that cannot
be stored refused alone, counted and logged, never taking its batch with it."""

import gzip
import json
import os
import socket
import struct
import time
import unittest
import zlib

import msgpack
import requests
from prometheus_client.parser import text_string_to_metric_families

from harness import Server, ready_port, skip_without_binary, wait_for
from tavri_client import Client


@skip_without_binary
class UdpIngestion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The ready file is written once every receiver's socket is bound.
        cls.server = Server(env={"TAVRI_GELF_PORT": "auto", "TAVRI_UDP_PORT": "auto", "TAVRI_MSGPACK_PORT": "auto",
                                 "TAVRI_HTTP_PORT": "auto"})
        cls.gelf, cls.udp, cls.mpack = (ready_port(cls.server, n) for n in ("gelf", "udp", "msgpack"))
        cls.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    @classmethod
    def tearDownClass(cls):
        cls.out.close()
        cls.server.cleanup()

    def send(self, port, data):
        self.out.sendto(data, ("127.0.0.1", port))

    def docs(self, coll, db=None, count=None):
        req = {"cmd": "find", "collection": coll, "sort": {"_id": 1}}
        if db:
            req["db"] = db
        with Client(self.server.host, self.server.port) as c:
            if count is not None:
                wait_for(lambda: len(c.ok(req)) >= count, what="%d documents in %s" % (count, coll))
            return c.ok(req)

    def test_start_up_lines(self):
        log = self.server.log()
        self.assertIn("GELF ingestion listening on 0.0.0.0:%d → collection '_gelf_logs'" % self.gelf, log)
        self.assertIn("UDP log ingestion listening on 0.0.0.0:%d → collection '_udp_logs'" % self.udp, log)
        self.assertIn("MessagePack ingestion: listening on 0.0.0.0:%d → collection '_msgpack_logs'" % self.mpack, log)

    def test_gelf(self):
        # graypy compresses with zlib by default; gzip is the other common form.
        self.send(self.gelf, gzip.compress(b'{"short_message":"zipped"}'))
        self.send(self.gelf, zlib.compress(b'{"short_message":"deflated","_z":1}'))
        self.send(self.gelf, zlib.compress(b'{"short_message":"damaged"}')[:-6])
        self.send(self.gelf, b'{"host":"h"}')  # no short_message: refused
        self.send(self.gelf, b'{"version":"1.1","host":"h","short_message":"plain","_a":1,"_b":2,"c":3,"d":4}')
        text = json.dumps({"short_message": "chunked", "_app": "svc", "level": 3}).encode()
        parts = [text[i:i + 10] for i in range(0, len(text), 10)]
        mid = os.urandom(8)
        order = list(range(len(parts)))[::-1]
        for i in order + [0]:  # out of order, one repeated
            self.send(self.gelf, b"\x1e\x0f" + mid + bytes([i, len(parts)]) + parts[i])
        docs = self.docs("_gelf_logs", count=4)
        # Datagrams reach the receiver threads in any order, so the documents are matched by message.
        by_message = {d["short_message"]: d for d in docs}
        self.assertEqual(sorted(by_message), ["chunked", "deflated", "plain", "zipped"])
        self.assertEqual(len(docs), 4)
        self.assertEqual(by_message["deflated"]["z"], 1)
        wait_for(lambda: "GELF: refused a compressed message that does not inflate" in self.server.log(),
                 what="the refusal line")
        wait_for(lambda: "GELF: refused a message that is not a JSON object with short_message" in self.server.log(),
                 what="the line for the message without short_message")
        plain, chunked = by_message["plain"], by_message["chunked"]
        # The member order of the conversion is checked in the unit tests; the engine's find
        # answers keys in its own order.
        keys = sorted(k for k in plain if k not in ("_id", "_version"))
        self.assertEqual(keys, ["_ts", "a", "b", "c", "d", "host", "short_message"])
        self.assertEqual(chunked["app"], "svc")
        self.assertRegex(plain["_ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")
        wait_for(lambda: "GELF auto-index: created index on 'app' in '_gelf_logs'" in self.server.log(),
                 what="auto-index line")

    def test_udp_lines_at_ten_thousand_a_second(self):
        # One sender, 5,000 lines in bursts paced at 10,000 a second: every one is kept.
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        start = time.monotonic()
        for i in range(5000):
            out.sendto(b"burst line %d" % i, ("127.0.0.1", self.udp))
            if i % 100 == 99:
                lag = start + (i + 1) / 10000 - time.monotonic()
                if lag > 0:
                    time.sleep(lag)
        out.close()
        query = {"cmd": "count", "collection": "_udp_logs", "query": {"message": {"$regex": "^burst line "}}}
        with Client(self.server.host, self.server.port) as c:
            wait_for(lambda: c.ok(query)["count"] >= 5000, what="5000 lines")
            self.assertEqual(c.ok(query)["count"], 5000)

    def refused(self):
        text = requests.get("http://127.0.0.1:%d/metrics" % ready_port(self.server, "http"), timeout=30).text
        family = {f.name: f for f in text_string_to_metric_families(text)}["tavri_ingest_refused"]
        return {s.labels["listener"]: s.value for s in family.samples}

    def test_a_record_that_is_not_an_object_is_refused_alone(self):
        # The engine stores objects only. A number, an array, a string or a null among 2,000 good
        # records falls into the same batch as its neighbours; only it is lost.
        cases = (("udp", self.udp, "_udp_logs", lambda i: b'{"bad_mix":%d}' % i,
                  [b"42", b"[1]", b'"text"', b"null", b"true"]),
                 ("msgpack", self.mpack, "_msgpack_logs", lambda i: msgpack.packb({"bad_mix": i}),
                  [msgpack.packb(v) for v in (42, [1], "text", None)]))
        before = self.refused()
        for name, port, coll, good, bad in cases:
            with self.subTest(listener=name):
                out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                start = time.monotonic()
                for i in range(2000):
                    out.sendto(good(i), ("127.0.0.1", port))
                    if i % 400 == 200:
                        for b in bad:
                            out.sendto(b, ("127.0.0.1", port))
                    if i % 100 == 99:
                        lag = start + (i + 1) / 10000 - time.monotonic()
                        if lag > 0:
                            time.sleep(lag)
                out.close()
                query = {"cmd": "count", "collection": coll, "query": {"bad_mix": {"$exists": True}}}
                with Client(self.server.host, self.server.port) as c:
                    wait_for(lambda: c.ok(query)["count"] >= 2000, what="2000 records in %s" % coll)
                    self.assertEqual(c.ok(query)["count"], 2000)
                    # The other tests read these collections whole.
                    c.ok({"cmd": "delete", "collection": coll, "query": {"bad_mix": {"$exists": True}}})
                wait_for(lambda: self.refused()[name] - before[name] >= 5 * len(bad), what="the refusals counted")
        log = self.server.log()
        self.assertIn("UDP log ingestion: refused a record that is not an object (document must be a JSON object)", log)
        self.assertIn("MessagePack ingestion: refused a record that is not an object", log)
        # Logged once, not once a record: the next line of a reason waits ten seconds.
        self.assertEqual(log.count("UDP log ingestion: refused a record that is not an object"), 1)

    def test_udp_lines(self):
        self.send(self.udp, b'{"a":1}')
        self.send(self.udp, b"disk full\n")
        docs = self.docs("_udp_logs", count=2)
        self.assertEqual(sorted(json.dumps([d.get("a"), d.get("message")]) for d in docs),
                         ['[1, null]', '[null, "disk full"]'])
        self.assertTrue(all("_ts" in d for d in docs))

    def test_msgpack_into_default_and_named_database(self):
        with Client(self.server.host, self.server.port) as c:
            c.ok({"cmd": "create_database", "name": "ops"})
        self.send(self.mpack, msgpack.packb({"msg": "to ops", "db": "ops", "_ts": 1}) + msgpack.packb({"x": 1}))
        self.send(self.mpack, msgpack.packb({"msg": "nowhere", "db": "does-not-exist"}))
        self.send(self.mpack, msgpack.packb({"msg": "bin", "b": b"\x00"}))  # dropped, and logged
        self.send(self.mpack, msgpack.packb({"msg": "default", "db": 5}))
        ops = self.docs("_msgpack_logs", db="ops", count=1)
        self.assertEqual([(d["msg"], d["db"]) for d in ops], [("to ops", "ops")])
        default = self.docs("_msgpack_logs", count=2)
        self.assertEqual(sorted(d["msg"] for d in default), ["default", "nowhere"])
        with Client(self.server.host, self.server.port) as c:
            self.assertNotIn("does-not-exist", str(c.call({"cmd": "list_databases"})))
        wait_for(lambda: "MessagePack ingestion: refused a datagram that does not decode: invalid type: byte array"
                 in self.server.log(), what="the line for the undecodable datagram")


@skip_without_binary
class IngestSettings(unittest.TestCase):
    def test_bad_ports_refuse_start_up(self):
        for var, value, reason in (("TAVRI_GELF_PORT", "", "cannot parse integer from empty string"),
                                   ("TAVRI_UDP_PORT", "65536", "number too large to fit in target type"),
                                   ("TAVRI_UDP_PORT", "Auto", "invalid digit found in string"),
                                   ("TAVRI_MSGPACK_PORT", "-1", "invalid digit found in string")):
            with self.assertRaises(RuntimeError) as ctx:
                Server(env={var: value})
            self.assertIn("%s must be a valid u16 or 'auto': %s" % (var, reason), str(ctx.exception))

    def test_a_listener_writes_no_other_system_collection(self):
        # The collection setting is the operator's route for every sender: the listener's own log
        # collection, or any of the database's, never one of the server's own records.
        for port_var, coll_var, collection in (("TAVRI_UDP_PORT", "TAVRI_UDP_COLLECTION", "_auth_users"),
                                               ("TAVRI_GELF_PORT", "TAVRI_GELF_COLLECTION", "_security_rules"),
                                               ("TAVRI_MSGPACK_PORT", "TAVRI_MSGPACK_COLLECTION", "_udp_logs")):
            with self.assertRaises(RuntimeError) as ctx:
                Server(env={port_var: "auto", coll_var: collection})
            self.assertIn("%s: access denied: '%s' is a system collection" % (coll_var, collection),
                          str(ctx.exception))

    def test_a_taken_port_is_logged_and_left_out_of_the_ready_file(self):
        # A socket that does not share its port: the listener cannot bind it, the server keeps
        # serving, and the ready file lists only what is bound.
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 0))
        taken = holder.getsockname()[1]
        server = Server(env={"TAVRI_UDP_PORT": str(taken), "TAVRI_GELF_PORT": "auto", "TAVRI_MSGPACK_PORT": "0"})
        try:
            self.assertIn("failed to bind UDP on 0.0.0.0:%d" % taken, server.log())
            self.assertEqual(sorted(server.ready), ["addr", "gelf"])
            self.assertIn("GELF ingestion listening on 0.0.0.0:%d " % ready_port(server, "gelf"), server.log())
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "ping"})
        finally:
            server.cleanup()
            holder.close()

    def test_gelf_auto_indexes_are_made_once_over_restarts(self):
        env = {"TAVRI_GELF_PORT": "auto"}
        fields = {"_f%d" % i: i for i in range(5)}
        server = Server(env=env)
        try:
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            out.sendto(json.dumps(dict(short_message="first", **fields)).encode(),
                       ("127.0.0.1", ready_port(server, "gelf")))
            wait_for(lambda: server.log().count("GELF auto-index: created index on") == 5, what="five auto-indexes")
            with Client(server.host, server.port) as c:
                before = sorted(ix["name"] for ix in c.ok({"cmd": "list_indexes", "collection": "_gelf_logs"}))
            self.assertEqual(server.stop(), 0)
            again = Server(data_dir=server.data_dir, env=env)
            try:
                out.sendto(json.dumps(dict(short_message="second", **fields)).encode(),
                           ("127.0.0.1", ready_port(again, "gelf")))
                with Client(again.host, again.port) as c:
                    wait_for(lambda: c.ok({"cmd": "count", "collection": "_gelf_logs",
                                           "query": {"short_message": "second"}})["count"] == 1, what="second")
                    after = sorted(ix["name"] for ix in c.ok({"cmd": "list_indexes", "collection": "_gelf_logs"}))
                    self.assertEqual(after, before)
                self.assertNotIn("GELF auto-index: created index on", again.log())
            finally:
                again.cleanup()
            out.close()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
