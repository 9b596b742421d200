"""Backup and restore through the real server, and log lines mirrored to a GELF endpoint."""

import json
import os
import shutil
import socket
import tempfile
import unittest
import zlib

import msgpack
import requests

from harness import Server, skip_without_binary
from http_support import http_server
from tavri_client import Client


@skip_without_binary
class BackupRestoreTest(unittest.TestCase):
    def test_backup_restore_and_start_on_the_copy(self):
        server = Server()
        try:
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "insert_many", "collection": "orders", "docs": [{"n": i} for i in range(5)]})
                made = c.ok({"cmd": "backup", "path": "nightly.tar.gz"})
                backups = os.path.join(os.path.realpath(server.data_dir), "_backups")
                self.assertEqual(made["path"], os.path.join(backups, "nightly.tar.gz"))
                self.assertGreater(made["size_bytes"], 0)
                self.assertEqual(made["collections"], 1)
                for bad in ("../escape.tar.gz", "/tmp/escape.tar.gz"):
                    reply = c.call({"cmd": "backup", "path": bad})
                    self.assertFalse(reply["ok"])
                    self.assertIn("path escapes the backup directory", reply["error"])
                reply = c.call({"cmd": "restore", "archive": "nightly.tar.gz", "target": "../../elsewhere"})
                self.assertIn("path escapes the backup directory", reply["error"])
                restored = c.ok({"cmd": "restore", "archive": "nightly.tar.gz", "target": "copy/tavri"})
                self.assertEqual(restored["collections"], 1)
                self.assertEqual(restored["message"],
                                 "restore complete; restart server with this data directory to use")
            self.assertEqual(server.stop(), 0)
            # A second server on the restored directory sees the documents.
            copy_root = tempfile.mkdtemp(prefix="tavri_e2e_copy_")
            try:
                data = os.path.join(copy_root, "data")
                shutil.copytree(os.path.join(server.data_dir, "_backups", "copy"), data)
                second = Server(data_dir=data)
                try:
                    with Client(second.host, second.port) as c:
                        self.assertEqual(c.ok({"cmd": "count", "collection": "orders"}), {"count": 5})
                finally:
                    second.stop()
            finally:
                shutil.rmtree(copy_root, ignore_errors=True)
        finally:
            server.cleanup()

    def test_names_outside_ascii_and_damaged_archives(self):
        server = Server()
        names = {"café": 3, "..x": 2, "plain": 1}
        try:
            backups = os.path.join(os.path.realpath(server.data_dir), "_backups")
            with Client(server.host, server.port) as c:
                for name, n in names.items():
                    c.ok({"cmd": "insert_many", "collection": name, "docs": [{"prix€": i} for i in range(n)]})
                c.ok({"cmd": "create_index", "collection": "café", "field": "prix€"})
                made = c.ok({"cmd": "backup", "path": "names.tar.gz"})
                self.assertEqual(made["collections"], 3)
                restored = c.ok({"cmd": "restore", "archive": "names.tar.gz", "target": "names/tavri"})
                self.assertEqual(restored["collections"], 3)
                self.assertNotIn(server.data_dir, json.dumps(restored).replace(backups, ""))

                # A cut archive and one with a flipped byte are refused, and leave no target behind.
                with open(os.path.join(backups, "names.tar.gz"), "rb") as f:
                    whole = f.read()
                # One byte flipped past the gzip header (whose time stamp and OS byte no check
                # covers) at spread positions, the CRC and the length among them. A flip that still
                # inflates to the very same bytes (an unused bit, a copy distance inside the tar's
                # zero padding) damages nothing and is left out; every other one is refused.
                content = zlib.decompress(whole, 31)
                damaged = [("cut", whole[: len(whole) // 2]), ("tail cut", whole[:-6])]
                positions = sorted({10 + (len(whole) - 18) * k // 16 for k in range(17)} |
                                   {len(whole) - n for n in range(1, 10)})
                for pos in positions:
                    flipped = bytearray(whole)
                    flipped[pos] ^= 0x40
                    try:
                        if zlib.decompress(bytes(flipped), 31) == content:
                            continue
                    except zlib.error:
                        pass
                    damaged.append(("flipped-%d" % pos, bytes(flipped)))
                self.assertGreater(len(damaged), 12)
                for label, body in damaged:
                    with open(os.path.join(backups, label + ".tar.gz"), "wb") as f:
                        f.write(body)
                    reply = c.call({"cmd": "restore", "archive": label + ".tar.gz", "target": label + "/tavri"})
                    self.assertFalse(reply["ok"], label)
                    self.assertFalse(os.path.exists(os.path.join(backups, label)), label)
                    # An existing empty target is emptied again, not removed.
                    os.makedirs(os.path.join(backups, label + "-empty"))
                    reply = c.call({"cmd": "restore", "archive": label + ".tar.gz", "target": label + "-empty"})
                    self.assertFalse(reply["ok"], label)
                    self.assertEqual(os.listdir(os.path.join(backups, label + "-empty")), [], label)
                self.assertFalse([n for n in os.listdir(backups) if n.endswith(".tmp")])
            self.assertEqual(server.stop(), 0)
            copy_root = tempfile.mkdtemp(prefix="tavri_e2e_copy_")
            try:
                data = os.path.join(copy_root, "data")
                shutil.copytree(os.path.join(server.data_dir, "_backups", "names"), data)
                second = Server(data_dir=data)
                try:
                    with Client(second.host, second.port) as c:
                        for name, n in names.items():
                            self.assertEqual(c.ok({"cmd": "count", "collection": name}), {"count": n}, name)
                        self.assertEqual(c.ok({"cmd": "count", "collection": "café", "query": {"prix€": 2}}),
                                         {"count": 1})
                finally:
                    second.stop()
            finally:
                shutil.rmtree(copy_root, ignore_errors=True)
        finally:
            server.cleanup()


@skip_without_binary
class GelfTest(unittest.TestCase):
    def test_start_up_and_connection_lines_reach_the_endpoint(self):
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        sink.settimeout(10)
        addr = "127.0.0.1:%d" % sink.getsockname()[1]
        server = Server(env={"TAVRI_GELF_ADDR": addr})
        try:
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "ping"})
            records = []
            while not any(r["short_message"].startswith("client disconnected: ") for r in records):
                records.append(json.loads(sink.recv(65535)))
            by_text = {r["short_message"]: r for r in records}
            enabled = by_text["GELF logging: enabled (%s)" % addr]
            self.assertEqual(list(enabled.keys()), ["version", "host", "short_message", "timestamp", "level"])
            self.assertEqual(enabled["level"], 6)
            listening = [r for r in records if r["short_message"].startswith("tavri-server listening on ")]
            self.assertEqual([r["level"] for r in listening], [5])
            connected = [r for r in records if r["short_message"].startswith("client connected: ")]
            self.assertEqual(len(connected), 1)
            self.assertEqual(connected[0]["level"], 6)
            self.assertEqual(connected[0]["short_message"], "client connected: " + connected[0]["_peer"])
            self.assertTrue(connected[0]["_peer"].startswith("127.0.0.1:"))
            self.assertIn("GELF logging: enabled (%s)" % addr, server.log())
        finally:
            server.cleanup()
            sink.close()


    def test_rest_access_records_reach_the_msgpack_endpoint(self):
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        sink.settimeout(10)
        server = http_server(env={"TAVRI_MSGPACK_ADDR": "127.0.0.1:%d" % sink.getsockname()[1],
                                  "HOSTNAME": "e2e-host"})
        try:
            requests.get(server.rest + "/no/such/route", timeout=30)
            record = msgpack.unpackb(sink.recv(65535))
            self.assertEqual(record["host"], "e2e-host")
            self.assertEqual(record["short_message"], "GET /no/such/route")
            self.assertEqual(record["path"], "/no/such/route")
            self.assertEqual(record["status"], "401")  # no token
            self.assertIsInstance(record["ts"], float)
            self.assertEqual(record["_ts"], int(record["ts"] * 1000))
        finally:
            server.cleanup()
            sink.close()


if __name__ == "__main__":
    unittest.main()
