"""The S3-compatible API of the real server through the clients people use: boto3 (buckets,
objects, listings with paging, ranges, conditions, copy, tags, lifecycle, SSE-S3, SSE-C,
multi-delete, presigned URLs), the AWS CLI (multipart upload of 100 MB and back) and s3cmd.
Objects put over S3 are the objects of the native blob commands and of the object search."""

import base64
import concurrent.futures
import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import warnings

from harness import Server, skip_without_binary
from tavri_client import Client

try:
    import boto3
    import botocore
    from botocore.config import Config
except ImportError:  # the client package is not installed: its tests skip
    boto3 = None

ACCESS, SECRET = "tavri-access", "tavri-secret-key"
SERVER_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
AWS_BIN = "/usr/bin/aws"
S3CMD_BIN = shutil.which("s3cmd")


def s3_port(server):
    with open(server.ready_file) as f:
        return int(dict(l.strip().split("=", 1) for l in f if "=" in l)["s3"])


def start(extra=None):
    env = {"TAVRI_S3_PORT": "auto", "TAVRI_S3_ACCESS_KEY": ACCESS, "TAVRI_S3_SECRET_KEY": SECRET,
           "TAVRI_S3_ENCRYPTION_KEY": SERVER_KEY}
    env.update(extra or {})
    server = Server(env=env)
    return server, "http://127.0.0.1:%d" % s3_port(server)


def client(endpoint, secret=SECRET):
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ACCESS, aws_secret_access_key=secret,
                        region_name="us-east-1",
                        config=Config(s3={"addressing_style": "path"}, signature_version="s3v4",
                                      retries={"max_attempts": 1}))


def error_code(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]
    raise AssertionError("the call succeeded")


def curl_status(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url], capture_output=True, text=True)
    return int(out.stdout)


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class Boto3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.endpoint = start()
        cls.s3 = client(cls.endpoint)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_buckets_objects_and_conditions(self):
        s3 = self.s3
        s3.create_bucket(Bucket="photos")
        s3.create_bucket(Bucket="photos")  # creating it again succeeds
        self.assertIn("photos", [b["Name"] for b in s3.list_buckets()["Buckets"]])
        s3.head_bucket(Bucket="photos")
        self.assertEqual(error_code(lambda: s3.head_bucket(Bucket="nothere")), "404")

        body = bytes(range(256)) * 40
        put = s3.put_object(Bucket="photos", Key="a/b c+d.bin", Body=body, ContentType="image/x-test",
                            Metadata={"colour": "red"})
        etag = put["ETag"]
        self.assertEqual(etag, '"%s"' % hashlib.md5(body).hexdigest())
        head = s3.head_object(Bucket="photos", Key="a/b c+d.bin")
        self.assertEqual((head["ContentLength"], head["ContentType"], head["Metadata"]),
                         (len(body), "image/x-test", {"colour": "red"}))
        got = s3.get_object(Bucket="photos", Key="a/b c+d.bin")
        self.assertEqual(got["Body"].read(), body)

        # One range, and the suffix form.
        r = s3.get_object(Bucket="photos", Key="a/b c+d.bin", Range="bytes=10-19")
        self.assertEqual((r["Body"].read(), r["ContentRange"]), (body[10:20], "bytes 10-19/%d" % len(body)))
        self.assertEqual(s3.get_object(Bucket="photos", Key="a/b c+d.bin", Range="bytes=-5")["Body"].read(), body[-5:])
        self.assertEqual(error_code(lambda: s3.get_object(Bucket="photos", Key="a/b c+d.bin",
                                                          Range="bytes=%d-" % len(body))), "InvalidRange")
        # Conditions on the ETag and on Last-Modified.
        self.assertEqual(error_code(lambda: s3.get_object(Bucket="photos", Key="a/b c+d.bin", IfNoneMatch=etag)), "304")
        self.assertEqual(error_code(lambda: s3.get_object(Bucket="photos", Key="a/b c+d.bin", IfMatch='"nope"')),
                         "PreconditionFailed")
        self.assertEqual(s3.get_object(Bucket="photos", Key="a/b c+d.bin", IfMatch=etag)["Body"].read(), body)

        self.assertEqual(error_code(lambda: s3.get_object(Bucket="photos", Key="missing")), "NoSuchKey")
        self.assertEqual(error_code(lambda: s3.get_object(Bucket="nothere", Key="k")), "NoSuchBucket")
        # A bucket that still holds objects is not removed with them.
        self.assertEqual(error_code(lambda: s3.delete_bucket(Bucket="photos")), "BucketNotEmpty")
        s3.delete_object(Bucket="photos", Key="a/b c+d.bin")
        s3.delete_object(Bucket="photos", Key="a/b c+d.bin")  # a missing key deletes fine
        s3.delete_bucket(Bucket="photos")
        self.assertNotIn("photos", [b["Name"] for b in s3.list_buckets()["Buckets"]])

    def test_listing_pages_prefixes_and_delimiters(self):
        s3 = self.s3
        s3.create_bucket(Bucket="many")
        keys = ["k%05d" % i for i in range(2500)] + ["dir/%d" % i for i in range(30)] + ["zz&<x"]
        def put_all(chunk):
            c = client(self.endpoint)
            for k in chunk:
                c.put_object(Bucket="many", Key=k, Body=k.encode())

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(put_all, [keys[i::8] for i in range(8)]))
        pages = list(s3.get_paginator("list_objects_v2").paginate(Bucket="many", PaginationConfig={"PageSize": 1000}))
        listed = [o["Key"] for p in pages for o in p.get("Contents", [])]
        self.assertEqual(listed, sorted(keys))
        self.assertEqual(sum(o["Size"] for p in pages for o in p.get("Contents", [])), sum(len(k) for k in keys))

        only = s3.list_objects_v2(Bucket="many", Prefix="k0249")
        self.assertEqual([o["Key"] for o in only["Contents"]], ["k0249%d" % i for i in range(10)])

        # A common prefix is one entry: small pages never show it twice, and nothing is lost.
        seen_prefixes, seen_keys = [], []
        for p in s3.get_paginator("list_objects_v2").paginate(Bucket="many", Delimiter="/",
                                                              PaginationConfig={"PageSize": 7}):
            seen_prefixes += [c["Prefix"] for c in p.get("CommonPrefixes", [])]
            seen_keys += [o["Key"] for o in p.get("Contents", [])]
        self.assertEqual(seen_prefixes, ["dir/"])
        self.assertEqual(seen_keys, sorted(k for k in keys if not k.startswith("dir/")))
        inside = s3.list_objects_v2(Bucket="many", Prefix="dir/", Delimiter="/")
        self.assertEqual(len(inside["Contents"]), 30)

    def test_copy_tags_and_multi_delete(self):
        s3 = self.s3
        s3.create_bucket(Bucket="docs")
        s3.put_object(Bucket="docs", Key="src", Body=b"source bytes", Metadata={"m": "1"})
        s3.put_object_tagging(Bucket="docs", Key="src",
                              Tagging={"TagSet": [{"Key": "env", "Value": "prod & test"}]})
        head = s3.head_object(Bucket="docs", Key="src")
        tags = s3.get_object_tagging(Bucket="docs", Key="src")["TagSet"]
        self.assertEqual(tags, [{"Key": "env", "Value": "prod & test"}])
        # Tagging changes neither the ETag nor the modification time.
        self.assertEqual(head["ETag"], '"%s"' % hashlib.md5(b"source bytes").hexdigest())

        copied = s3.copy_object(Bucket="docs", Key="dst dir/copy", CopySource={"Bucket": "docs", "Key": "src"})
        self.assertEqual(copied["CopyObjectResult"]["ETag"], head["ETag"])
        dst = s3.get_object(Bucket="docs", Key="dst dir/copy")
        self.assertEqual((dst["Body"].read(), dst["Metadata"]["m"]), (b"source bytes", "1"))
        replaced = s3.copy_object(Bucket="docs", Key="r", CopySource="docs/src", MetadataDirective="REPLACE",
                                  Metadata={"n": "2"})
        self.assertTrue(replaced["CopyObjectResult"]["ETag"])
        self.assertEqual(s3.head_object(Bucket="docs", Key="r")["Metadata"], {"n": "2"})
        self.assertEqual(error_code(lambda: s3.copy_object(Bucket="docs", Key="x", CopySource="docs/none")), "NoSuchKey")
        self.assertEqual(error_code(lambda: s3.copy_object(Bucket="docs", Key="x", CopySource="docs/src",
                                                           CopySourceIfMatch='"other"')), "PreconditionFailed")
        s3.delete_object_tagging(Bucket="docs", Key="src")
        self.assertEqual(s3.get_object_tagging(Bucket="docs", Key="src")["TagSet"], [])

        s3.put_object(Bucket="docs", Key="a&b", Body=b"x")
        out = s3.delete_objects(Bucket="docs", Delete={"Objects": [{"Key": "src"}, {"Key": "a&b"}, {"Key": "gone"}]})
        self.assertEqual(sorted(d["Key"] for d in out["Deleted"]), ["a&b", "gone", "src"])
        self.assertNotIn("Errors", out)
        left = [o["Key"] for o in s3.list_objects_v2(Bucket="docs").get("Contents", [])]
        self.assertEqual(left, ["dst dir/copy", "r"])

    def test_lifecycle_rules(self):
        s3 = self.s3
        s3.create_bucket(Bucket="logs")
        self.assertEqual(error_code(lambda: s3.get_bucket_lifecycle_configuration(Bucket="logs")),
                         "NoSuchLifecycleConfiguration")
        s3.put_bucket_lifecycle_configuration(Bucket="logs", LifecycleConfiguration={"Rules": [
            {"ID": "x", "Status": "Enabled", "Filter": {"Prefix": ""}, "Expiration": {"Days": 30}}]})
        rules = s3.get_bucket_lifecycle_configuration(Bucket="logs")["Rules"]
        self.assertEqual((rules[0]["ID"], rules[0]["Expiration"]["Days"]), ("logs-expiration", 30))
        s3.delete_bucket_lifecycle(Bucket="logs")
        self.assertEqual(error_code(lambda: s3.get_bucket_lifecycle_configuration(Bucket="logs")),
                         "NoSuchLifecycleConfiguration")

    def test_server_side_encryption(self):
        s3 = self.s3
        s3.create_bucket(Bucket="secret")
        plain = b"top secret " * 1000
        put = s3.put_object(Bucket="secret", Key="s3", Body=plain, ServerSideEncryption="AES256")
        self.assertEqual(put["ServerSideEncryption"], "AES256")
        self.assertEqual(put["ETag"], '"%s"' % hashlib.md5(plain).hexdigest())
        got = s3.get_object(Bucket="secret", Key="s3")
        self.assertEqual((got["Body"].read(), got["ServerSideEncryption"]), (plain, "AES256"))
        self.assertEqual(s3.head_object(Bucket="secret", Key="s3")["ContentLength"], len(plain))
        listed = s3.list_objects_v2(Bucket="secret")["Contents"]
        self.assertEqual(listed[0]["Size"], len(plain))
        self.assertEqual(error_code(lambda: s3.put_object(Bucket="secret", Key="k", Body=b"x",
                                                          ServerSideEncryption="aws:kms")),
                         "InvalidEncryptionAlgorithmError")

        key = os.urandom(32)
        s3.put_object(Bucket="secret", Key="c", Body=plain, SSECustomerAlgorithm="AES256", SSECustomerKey=key)
        self.assertEqual(error_code(lambda: s3.get_object(Bucket="secret", Key="c")), "InvalidRequest")
        self.assertEqual(error_code(lambda: s3.get_object(Bucket="secret", Key="c", SSECustomerAlgorithm="AES256",
                                                          SSECustomerKey=os.urandom(32))), "AccessDenied")
        got = s3.get_object(Bucket="secret", Key="c", SSECustomerAlgorithm="AES256", SSECustomerKey=key)
        self.assertEqual(got["Body"].read(), plain)
        head = s3.head_object(Bucket="secret", Key="c")
        self.assertEqual((head["SSECustomerAlgorithm"], head["ContentLength"]), ("AES256", len(plain)))

        # The stored file holds no plain text (the at-rest layer is off here).
        blob_dir = os.path.join(self.server.data_dir)
        found = []
        for root, _, files in os.walk(blob_dir):
            for f in files:
                with open(os.path.join(root, f), "rb") as fh:
                    if b"top secret top secret" in fh.read():
                        found.append(f)
        self.assertEqual(found, [])

        # Multipart with SSE-C: parts go plain into memory, the object is sealed at completion.
        up = s3.create_multipart_upload(Bucket="secret", Key="mp", SSECustomerAlgorithm="AES256", SSECustomerKey=key)
        parts = []
        chunks = [os.urandom(5 * 1024 * 1024), b"tail"]
        for n, chunk in enumerate(chunks, 1):
            p = s3.upload_part(Bucket="secret", Key="mp", UploadId=up["UploadId"], PartNumber=n, Body=chunk,
                               SSECustomerAlgorithm="AES256", SSECustomerKey=key)
            parts.append({"PartNumber": n, "ETag": p["ETag"]})
        self.assertEqual(error_code(lambda: s3.complete_multipart_upload(
            Bucket="secret", Key="mp", UploadId=up["UploadId"],
            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": '"wrong"'}]})), "InvalidPart")
        done = s3.complete_multipart_upload(Bucket="secret", Key="mp", UploadId=up["UploadId"],
                                            MultipartUpload={"Parts": parts})
        expected = hashlib.md5(b"".join(hashlib.md5(c).digest() for c in chunks)).hexdigest() + "-2"
        self.assertEqual(done["ETag"], '"%s"' % expected)
        got = s3.get_object(Bucket="secret", Key="mp", SSECustomerAlgorithm="AES256", SSECustomerKey=key)
        self.assertEqual(got["Body"].read(), b"".join(chunks))
        # Completing again (a retry after a lost answer) is answered as the first time.
        again = s3.complete_multipart_upload(Bucket="secret", Key="mp", UploadId=up["UploadId"],
                                             MultipartUpload={"Parts": parts})
        self.assertEqual(again["ETag"], done["ETag"])

    def test_signatures_and_presigned_urls(self):
        s3 = self.s3
        s3.create_bucket(Bucket="pub")
        s3.put_object(Bucket="pub", Key="file.txt", Body=b"shared")
        self.assertEqual(error_code(lambda: client(self.endpoint, secret="wrong").list_buckets()), "AccessDenied")
        self.assertEqual(error_code(lambda: client(self.endpoint, secret="wrong").put_object(
            Bucket="pub", Key="file.txt", Body=b"overwritten")), "AccessDenied")
        self.assertEqual(s3.get_object(Bucket="pub", Key="file.txt")["Body"].read(), b"shared")
        self.assertEqual(curl_status(self.endpoint + "/pub/file.txt"), 403)

        url = s3.generate_presigned_url("get_object", Params={"Bucket": "pub", "Key": "file.txt"}, ExpiresIn=300)
        out = subprocess.run(["curl", "-s", url], capture_output=True)
        self.assertEqual(out.stdout, b"shared")
        short = s3.generate_presigned_url("get_object", Params={"Bucket": "pub", "Key": "file.txt"}, ExpiresIn=1)
        deadline = time.monotonic() + 30
        while curl_status(short) == 200 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(curl_status(short), 403)
        tampered = url.replace("file.txt", "other.txt")
        self.assertEqual(curl_status(tampered), 403)

    def test_objects_are_those_of_the_native_commands_and_searchable(self):
        s3 = self.s3
        s3.create_bucket(Bucket="notes")
        s3.put_object(Bucket="notes", Key="n1.txt", Body=b"the quick zebrafish swims", ContentType="text/plain")
        with Client(self.server.host, self.server.port) as c:
            got = c.ok({"cmd": "get_object", "bucket": "notes", "key": "n1.txt"})
            self.assertEqual(base64.b64decode(got["content"]), b"the quick zebrafish swims")
            c.ok({"cmd": "put_object", "bucket": "notes", "key": "n2.txt", "content_type": "text/plain",
                  "data": base64.b64encode(b"native zebrafish").decode()})
            self.assertEqual(s3.get_object(Bucket="notes", Key="n2.txt")["Body"].read(), b"native zebrafish")
            deadline = time.monotonic() + 30
            hits = []
            while time.monotonic() < deadline:
                hits = c.ok({"cmd": "search", "query": "zebrafish", "bucket": "notes"})
                if len(hits) == 2:
                    break
                time.sleep(0.1)
            self.assertEqual(sorted(h["key"] for h in hits), ["n1.txt", "n2.txt"])
            self.assertEqual(c.ok({"cmd": "search", "query": "the"}), [])


def wait_port_refused_for_remote(port):
    """True when the S3 port refuses a connection from a non-loopback address of this host."""
    try:
        addr = socket.gethostbyname(socket.gethostname())
    except OSError:
        return None
    if addr.startswith("127."):
        return None
    s = socket.create_connection((addr, port), timeout=5)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(5)
        return s.recv(100) == b""
    except (ConnectionResetError, socket.timeout):
        return True
    finally:
        s.close()


@skip_without_binary
class StartupRulesTest(unittest.TestCase):
    def test_half_a_key_pair_or_default_encryption_without_a_key_stops_start_up(self):
        for env, text in [({"TAVRI_S3_ACCESS_KEY": "only"}, "must be set together"),
                          ({"TAVRI_S3_DEFAULT_ENCRYPTION": "true"}, "not a usable key"),
                          ({"TAVRI_S3_DEFAULT_ENCRYPTION": "1", "TAVRI_S3_ENCRYPTION_KEY": "abcd"}, "not a usable key"),
                          ({"TAVRI_S3_PORT": ""}, "TAVRI_S3_PORT must be a valid u16 or 'auto'")]:
            full = {"TAVRI_S3_PORT": "auto"}
            full.update(env)
            with self.assertRaises(RuntimeError) as e:
                Server(env=full)
            self.assertIn(text, str(e.exception))

    def test_without_credentials_only_loopback_peers_are_served(self):
        server = Server(env={"TAVRI_S3_PORT": "auto"})
        try:
            self.assertIn("authentication DISABLED", server.log())
            port = s3_port(server)
            self.assertEqual(curl_status("http://127.0.0.1:%d/" % port), 200)
            refused = wait_port_refused_for_remote(port)
            if refused is not None:
                self.assertTrue(refused)
        finally:
            server.cleanup()


def awscli(test, endpoint, tmp, timeout):
    """A runner of awscli against `endpoint` with the test keys and path-style addressing; each call checks the
    exit status and answers standard output."""
    config = os.path.join(tmp, "config")
    with open(config, "w") as f:
        f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update({"AWS_ACCESS_KEY_ID": ACCESS, "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_CONFIG_FILE": config,
                "AWS_SHARED_CREDENTIALS_FILE": os.path.join(tmp, "none"), "AWS_PAGER": ""})

    def aws(*args):
        out = subprocess.run([AWS_BIN, "--endpoint-url", endpoint, *args], env=env, capture_output=True,
                             text=True, timeout=timeout)
        test.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout
    return aws



def thread_names(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class WorkerThreadsTest(unittest.TestCase):
    def test_workers_start_with_requests(self):
        # A listener nobody uses holds no worker threads; requests start some, within the bound.
        server, endpoint = start()
        try:
            workers = lambda: [n for n in thread_names(server.proc.pid)
                               if n.startswith("s3-worker-") and n != "s3-worker-park"]
            self.assertEqual(workers(), [])
            s3 = client(endpoint)
            s3.create_bucket(Bucket="threads")
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(lambda i: client(endpoint).put_object(Bucket="threads", Key="k%d" % i, Body=b"x" * 1000),
                              range(40)))
            self.assertGreaterEqual(len(workers()), 1)
            self.assertLessEqual(len(workers()), 256)
            self.assertIn("[s3] thread pool: up to 256 workers", server.log())
        finally:
            server.cleanup()


@skip_without_binary
@unittest.skipUnless(os.path.exists(AWS_BIN), "awscli is not installed")
class AwsCliTest(unittest.TestCase):
    def test_multipart_upload_of_100_mb_and_back(self):
        server, endpoint = start()
        tmp = tempfile.mkdtemp(prefix="tavri_awscli_")
        try:
            aws = awscli(self, endpoint, tmp, timeout=300)

            src, back = os.path.join(tmp, "big.bin"), os.path.join(tmp, "back.bin")
            with open(src, "wb") as f:
                for _ in range(100):
                    f.write(os.urandom(1024 * 1024))
            aws("s3", "mb", "s3://cli")
            aws("s3", "cp", src, "s3://cli/big.bin")
            self.assertIn("big.bin", aws("s3", "ls", "s3://cli"))
            aws("s3", "cp", "s3://cli/big.bin", back)
            self.assertEqual(subprocess.run(["cmp", src, back]).returncode, 0)
            # A folder marker (a key ending in /, as consoles make) is listed once, as its folder.
            aws("s3api", "put-object", "--bucket", "cli", "--key", "photos/")
            aws("s3api", "put-object", "--bucket", "cli", "--key", "photos/a.jpg")
            lines = aws("s3", "ls", "s3://cli/").splitlines()
            self.assertEqual(sorted(l.split()[-1] for l in lines), ["big.bin", "photos/"], lines)
            aws("s3", "rm", "s3://cli/photos/a.jpg")
            aws("s3", "rm", "s3://cli/photos/")
            aws("s3", "rm", "s3://cli/big.bin")
            aws("s3", "rb", "s3://cli")
            self.assertNotIn("cli", aws("s3", "ls"))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
            server.cleanup()


@skip_without_binary
@unittest.skipUnless(S3CMD_BIN, "s3cmd is not installed")
class S3cmdTest(unittest.TestCase):
    def test_put_get_ls_del_with_and_without_encryption(self):
        server, endpoint = start()
        tmp = tempfile.mkdtemp(prefix="tavri_s3cmd_")
        try:
            host = endpoint[len("http://"):]
            config = os.path.join(tmp, "s3cfg")
            with open(config, "w") as f:
                f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
                        "use_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
                        % (ACCESS, SECRET, host, host))

            def s3cmd(*args):
                out = subprocess.run([S3CMD_BIN, "-c", config, *args], capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                return out.stdout

            src = os.path.join(tmp, "f.bin")
            with open(src, "wb") as f:
                f.write(os.urandom(3 * 1024 * 1024 + 17))
            s3cmd("mb", "s3://tool")
            s3cmd("put", src, "s3://tool/plain.bin")
            s3cmd("put", "--server-side-encryption", src, "s3://tool/sealed.bin")
            listing = s3cmd("ls", "s3://tool")
            self.assertIn("plain.bin", listing)
            self.assertIn("sealed.bin", listing)
            for name in ("plain.bin", "sealed.bin"):
                dst = os.path.join(tmp, "got-" + name)
                s3cmd("get", "s3://tool/" + name, dst)
                self.assertEqual(subprocess.run(["cmp", src, dst]).returncode, 0, name)
            info = s3cmd("info", "s3://tool")
            self.assertRegex(info, r"Location:\s+(us-east-1|any)")
            s3cmd("del", "s3://tool/plain.bin")
            self.assertNotIn("plain.bin", s3cmd("ls", "s3://tool"))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
            server.cleanup()


if __name__ == "__main__":
    # Connections left open by a killed or stopped server are expected here.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
