"""The object store through the native commands of the real server: objects survive a restart
with their bytes and ETag, and SIGKILL in the middle of overwrites (with TAVRI_BLOB_SYNC on and
off) never loses an acknowledged object nor serves a torn one."""

import base64
import hashlib
import os
import random
import unittest

from harness import Server, crash_rounds, skip_without_binary, stop_by_progress
from tavri_client import Client


def put(c, bucket, key, data, content_type="text/plain"):
    return c.ok({"cmd": "put_object", "bucket": bucket, "key": key,
                 "data": base64.b64encode(data).decode(), "content_type": content_type})


def get(c, bucket, key):
    reply = c.ok({"cmd": "get_object", "bucket": bucket, "key": key})
    return base64.b64decode(reply["content"]), reply["metadata"]


@skip_without_binary
class BlobStoreTest(unittest.TestCase):
    def test_objects_survive_a_restart(self):
        server = Server(env={"TAVRI_BLOB_COMPRESS": "1"})
        data_dir = server.data_dir
        try:
            payloads = {"k%d" % i: os.urandom(100 * i) + b"text " * (50 * i) for i in range(6)}
            with Client(server.host, server.port) as c:
                c.ok({"cmd": "create_bucket", "bucket": "files"})
                for k, v in payloads.items():
                    meta = put(c, "files", k, v)
                    self.assertEqual(meta["etag"], hashlib.md5(v).hexdigest())
                put(c, "files", "k1", b"replaced")
                payloads["k1"] = b"replaced"
            self.assertEqual(server.stop(), 0)
            again = Server(data_dir=data_dir)
            try:
                with Client(again.host, again.port) as c:
                    listed = c.ok({"cmd": "list_objects", "bucket": "files"})
                    self.assertEqual([m["key"] for m in listed], sorted(payloads))
                    for k, v in payloads.items():
                        data, meta = get(c, "files", k)
                        self.assertEqual(data, v, k)
                        self.assertEqual(meta["etag"], hashlib.md5(v).hexdigest(), k)
            finally:
                again.cleanup()
        finally:
            server.cleanup()

    def test_sigkill_keeps_every_acknowledged_version_whole(self):
        rng = random.Random(int(os.environ.get("TAVRI_CRASH_SEED", "25")))
        for sync in ("1", "0"):
            server = Server(env={"TAVRI_BLOB_SYNC": sync, "TAVRI_BLOB_COMPRESS": "1"})
            data_dir = server.data_dir
            acked = {}
            try:
                for rnd in range(max(1, crash_rounds(20) // 2)):
                    client = Client(server.host, server.port)
                    counter = [0]

                    def step():
                        counter[0] += 1
                        key = "k%d" % rng.randint(0, 4)
                        data = ("round %d write %d " % (rnd, counter[0])).encode() * rng.randint(1, 400)
                        put(client, "crash", key, data)
                        acked[key] = data

                    stop_by_progress(server, step, rng, max_acks=40)
                    client.close()
                    server = Server(data_dir=data_dir, env={"TAVRI_BLOB_SYNC": sync})
                    with Client(server.host, server.port) as c:
                        for key, data in acked.items():
                            got, meta = get(c, "crash", key)
                            # The last acknowledged write, or one that was in flight at the kill.
                            self.assertEqual(meta["etag"], hashlib.md5(got).hexdigest(), key)
                            if got != data:
                                self.assertTrue(got.startswith(b"round %d write " % rnd), key)
                            acked[key] = got
            finally:
                server.cleanup()


if __name__ == "__main__":
    unittest.main()
