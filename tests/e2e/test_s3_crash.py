"""SIGKILL in the middle of S3 writes, with TAVRI_BLOB_SYNC on and off: after a restart every
acknowledged PUT, overwrite, SSE-S3, SSE-C and multipart object reads back whole, with its bytes
and its ETag (or is the write that was in flight at the kill, never a mix). And what a power loss
may leave of an overwrite that was not yet answered (its sidecar's rename on disk, its data file's
not): the key keeps its acknowledged version."""

import hashlib
import json
import os
import random
import shutil
import signal
import unittest
import warnings

from harness import Server, at_once, crash_rounds, skip_without_binary, stop_by_progress, stop_clients_by_progress

try:
    import boto3
    from botocore.config import Config
except ImportError:
    boto3 = None

ACCESS, SECRET = "crash-access", "crash-secret"
SERVER_KEY = "ab" * 32
CUSTOMER_KEY = bytes(range(32))


def s3_env(sync):
    return {"TAVRI_S3_PORT": "auto", "TAVRI_S3_ACCESS_KEY": ACCESS, "TAVRI_S3_SECRET_KEY": SECRET,
            "TAVRI_S3_ENCRYPTION_KEY": SERVER_KEY, "TAVRI_BLOB_SYNC": sync}


def s3_client(server):
    return boto3.client("s3", endpoint_url="http://127.0.0.1:%d" % int(server.ready["s3"]),
                        aws_access_key_id=ACCESS, aws_secret_access_key=SECRET, region_name="us-east-1",
                        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 0},
                                      connect_timeout=10, read_timeout=60))


def start(data_dir, sync):
    server = Server(data_dir=data_dir, env=s3_env(sync))
    return server, s3_client(server)


def start_clients(server, n):
    """`n` clients of a started server, made here: boto3 does not make clients safely from
    several threads at once, but a client, once made, is used from one thread."""
    return server, [s3_client(server) for _ in range(n)]


def sse_args(key):
    if key.startswith("s3-"):
        return {"ServerSideEncryption": "AES256"}
    if key.startswith("c-"):
        return {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": CUSTOMER_KEY}
    return {}


def read_args(key):
    return {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": CUSTOMER_KEY} if key.startswith("c-") else {}


def expected_etag(key, parts):
    if key.startswith("mp-"):
        return hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest() + "-%d" % len(parts)
    return hashlib.md5(b"".join(parts)).hexdigest()


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class S3CrashTest(unittest.TestCase):
    def test_sigkill_keeps_acknowledged_objects_whole(self):
        rng = random.Random(int(os.environ.get("TAVRI_CRASH_SEED", "2513")))
        keys = ["plain-0", "plain-1", "s3-0", "c-0", "mp-0", "mp-1"]
        for sync in ("1", "0"):
            server, s3 = start(None, sync)
            data_dir = server.data_dir
            s3.create_bucket(Bucket="crash")
            acked, pending = {}, {}
            try:
                for rnd in range(max(1, crash_rounds(20) // 2)):
                    counter = [0]

                    def step():
                        counter[0] += 1
                        key = rng.choice(keys)
                        text = ("round %d write %d %s " % (rnd, counter[0], key)).encode()
                        if key.startswith("mp-"):
                            parts = [text * rng.randint(1, 300), text * rng.randint(1, 300)]
                        else:
                            parts = [text * rng.randint(1, 600)]
                        pending[key] = parts
                        if key.startswith("mp-"):
                            up = s3.create_multipart_upload(Bucket="crash", Key=key)
                            listed = []
                            for n, p in enumerate(parts, 1):
                                r = s3.upload_part(Bucket="crash", Key=key, UploadId=up["UploadId"], PartNumber=n,
                                                   Body=p)
                                listed.append({"PartNumber": n, "ETag": r["ETag"]})
                            done = s3.complete_multipart_upload(Bucket="crash", Key=key, UploadId=up["UploadId"],
                                                                MultipartUpload={"Parts": listed})
                            etag = done["ETag"]
                        else:
                            etag = s3.put_object(Bucket="crash", Key=key, Body=parts[0], **sse_args(key))["ETag"]
                        if etag.strip('"') != expected_etag(key, parts):
                            raise AssertionError("put of %s answered ETag %s" % (key, etag))
                        acked[key] = parts

                    stop_by_progress(server, step, rng, max_acks=30)
                    server, s3 = start(data_dir, sync)
                    for key, parts in list(acked.items()):
                        got = s3.get_object(Bucket="crash", Key=key, **read_args(key))
                        body, etag = got["Body"].read(), got["ETag"].strip('"')
                        candidates = [parts] + ([pending[key]] if key in pending else [])
                        match = [c for c in candidates if b"".join(c) == body]
                        self.assertTrue(match, "%s (sync %s) holds neither the acknowledged nor the in-flight "
                                               "bytes" % (key, sync))
                        self.assertEqual(etag, expected_etag(key, match[0]), key)
                        acked[key] = match[0]
                    pending.clear()
            finally:
                server.cleanup()


def put(s3, key, parts, rng):
    """Stores `parts` under `key` ("<prefix>/<kind>-<n>"): a multipart upload of them for the kind
    "mp-", else one PUT with the kind's encryption; returns the ETag answered. Now and then a
    multipart upload is left unfinished beside it first, so that restarts find stray parts."""
    kind = key.split("/", 1)[1]
    if not kind.startswith("mp-"):
        return s3.put_object(Bucket="par", Key=key, Body=parts[0], **sse_args(kind))["ETag"]
    if rng.random() < 0.2:
        stray = s3.create_multipart_upload(Bucket="par", Key=key)["UploadId"]
        s3.upload_part(Bucket="par", Key=key, UploadId=stray, PartNumber=1, Body=b"never completed")
    up = s3.create_multipart_upload(Bucket="par", Key=key)["UploadId"]
    listed = [{"PartNumber": n, "ETag": s3.upload_part(Bucket="par", Key=key, UploadId=up, PartNumber=n,
                                                       Body=p)["ETag"]}
              for n, p in enumerate(parts, 1)]
    return s3.complete_multipart_upload(Bucket="par", Key=key, UploadId=up,
                                        MultipartUpload={"Parts": listed})["ETag"]


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class S3ClientsAtOnceAfterRestartTest(unittest.TestCase):
    """Eight clients at once after every start, with TAVRI_BLOB_SYNC on and off by turns: each
    lists its own prefix and reads back every object it was answered for (first, or every other
    start right after a first PUT), and PUTs (plain, SSE-S3, SSE-C and multipart, with unfinished
    uploads left beside them), overwrites, DELETEs, GETs and LISTs on in parallel with the others
    until the next SIGKILL (one round in four SIGTERM). A listing names exactly the acknowledged
    objects (and maybe a write in flight), once each, with their sizes; every object reads back
    whole with its ETag."""

    CLIENTS = 8

    def test_parallel_writes_and_reads_across_restarts(self):
        seed = int(os.environ.get("TAVRI_CRASH_SEED", "2514"))
        rng = random.Random(seed)
        # Per client: key -> its parts (None: deleted), answered and in flight. A key is named
        # "t<client>/<kind>-<n>", its kind as in the round test above.
        acked = [{} for _ in range(self.CLIENTS)]
        pending = [{} for _ in range(self.CLIENTS)]
        server, s3 = start(None, "1")
        data_dir = server.data_dir
        try:
            s3.create_bucket(Bucket="par")
            server.stop()

            def check(s3, k, what):
                listed = {}
                for page in s3.get_paginator("list_objects_v2").paginate(Bucket="par", Prefix="t%d/" % k):
                    for o in page.get("Contents", []):
                        self.assertNotIn(o["Key"], listed, "%s: %s listed twice" % (what, o["Key"]))
                        listed[o["Key"]] = o["Size"]
                found = {}
                for key in set(listed) | {k2 for k2, b in acked[k].items() if b is not None}:
                    allowed = [acked[k].get(key)]
                    if key in pending[k]:
                        allowed.append(pending[k][key])
                    if key not in listed:
                        self.assertIn(None, allowed, "%s: acknowledged %s not listed" % (what, key))
                        found[key] = None
                        continue
                    kind = key.split("/", 1)[1]
                    got = s3.get_object(Bucket="par", Key=key, **read_args(kind))
                    body = got["Body"].read()
                    match = [parts for parts in allowed if parts is not None and b"".join(parts) == body]
                    self.assertTrue(match, "%s: %s holds bytes no answered write left" % (what, key))
                    self.assertEqual(listed[key], len(body), "%s: listed size of %s" % (what, key))
                    self.assertEqual(got["ETag"].strip('"'), expected_etag(kind, match[0]), "%s: %s" % (what, key))
                    found[key] = match[0]
                acked[k], pending[k] = found, {}

            for rnd in range(max(4, crash_rounds(4))):
                sig = signal.SIGTERM if rnd % 4 == 2 else signal.SIGKILL
                server, s3 = start_clients(Server(data_dir=data_dir, env=s3_env(str(rnd % 2))), self.CLIENTS)

                def work(k, ack, rnd=rnd, s3=s3):
                    own = random.Random(seed * 100 + rnd * self.CLIENTS + k)
                    keys = ["t%d/%s%d" % (k, kind, i) for kind in ("plain-", "s3-", "c-", "mp-") for i in range(2)]
                    # Every other start the clients' first requests are PUTs, the check after them.
                    write_first = rnd % 2 == 1
                    if not write_first:
                        check(s3[k], k, "round %d client %d" % (rnd, k))
                    n = 0
                    while True:
                        n += 1
                        key, choice = own.choice(keys), own.random()
                        if write_first:
                            key, choice = "t%d/first" % k, 0.5
                        if choice < 0.15:
                            pending[k][key] = None
                            s3[k].delete_object(Bucket="par", Key=key)
                            body = None
                        elif choice < 0.75:
                            kind, text = key.split("/", 1)[1], ("r%d c%d w%d " % (rnd, k, n)).encode()
                            body = [text * own.randint(1, 2000) for _ in range(2 if kind.startswith("mp-") else 1)]
                            pending[k][key] = body
                            etag = put(s3[k], key, body, own)
                            self.assertEqual(etag.strip('"'), expected_etag(kind, body), key)
                        else:
                            check(s3[k], k, "round %d client %d, write %d" % (rnd, k, n))
                            continue
                        acked[k][key] = body
                        del pending[k][key]
                        ack()
                        if write_first:
                            check(s3[k], k, "round %d client %d, after the first write" % (rnd, k))
                            write_first = False

                stop_clients_by_progress(server, self.CLIENTS, work, rng, sig=sig, min_acks=20, max_acks=150)
                server.stop()
            server, s3 = start_clients(Server(data_dir=data_dir, env=s3_env("1")), self.CLIENTS)
            at_once(self.CLIENTS, lambda k: check(s3[k], k, "after the last restart, client %d" % k))
        finally:
            server.stop()
            shutil.rmtree(os.path.dirname(data_dir), ignore_errors=True)


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class S3InterruptedOverwriteTest(unittest.TestCase):
    def test_sidecar_without_its_data_file_leaves_the_acknowledged_version(self):
        env = {"TAVRI_S3_PORT": "auto", "TAVRI_S3_ACCESS_KEY": ACCESS, "TAVRI_S3_SECRET_KEY": SECRET,
               "TAVRI_BLOB_SYNC": "1"}

        def client(server):
            port = int(server.ready["s3"])
            return boto3.client("s3", endpoint_url="http://127.0.0.1:%d" % port, aws_access_key_id=ACCESS,
                                aws_secret_access_key=SECRET, region_name="us-east-1",
                                config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 0}))

        server = Server(env=env)
        try:
            s3 = client(server)
            s3.create_bucket(Bucket="crash")
            old = b"acknowledged " * 100
            s3.put_object(Bucket="crash", Key="k", Body=old)
            s3.put_object(Bucket="crash", Key="j", Body=b"other")
            server.stop()
            bucket = [root for root, _, _ in os.walk(server.data_dir)
                      if os.path.basename(root) == "crash" and "_blobs" in root]
            self.assertEqual(len(bucket), 1, bucket)
            bucket = bucket[0]
            metas = {int(f[:-5]): os.path.join(bucket, f) for f in os.listdir(bucket) if f.endswith(".meta")}
            mine = [i for i, path in metas.items() if json.load(open(path))["key"] == "k"]
            self.assertEqual(len(mine), 1, metas)
            # The overwrite's files were flushed under temporary names; of its two renames only the
            # sidecar's reached the disk before the power went.
            new = b"never answered"
            record = json.load(open(metas[mine[0]]))
            record.update(size=len(new), stored_size=len(new), etag=hashlib.md5(new).hexdigest())
            newer = max(metas) + 1
            with open(os.path.join(bucket, "%d.meta" % newer), "w") as f:
                json.dump(record, f)
            with open(os.path.join(bucket, "123456.data.tmp"), "wb") as f:
                f.write(new)

            server = Server(data_dir=server.data_dir, env=env)
            s3 = client(server)
            got = s3.get_object(Bucket="crash", Key="k")
            self.assertEqual(got["Body"].read(), old)
            self.assertEqual(got["ETag"].strip('"'), hashlib.md5(old).hexdigest())
            listed = s3.list_objects_v2(Bucket="crash")["Contents"]
            self.assertEqual([(o["Key"], o["Size"]) for o in listed], [("j", 5), ("k", len(old))])
            left = sorted(os.listdir(bucket))
            self.assertNotIn("%d.meta" % newer, left)
            self.assertFalse([f for f in left if f.endswith(".tmp")], left)
        finally:
            server.cleanup()
            shutil.rmtree(server.root, ignore_errors=True)


if __name__ == "__main__":
    # Connections left open by a killed or stopped server are expected here.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
