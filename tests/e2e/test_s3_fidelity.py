"""What the S3 API does with requests it cannot honour, and with the edges of the ones it can,
through boto3, the AWS CLI and raw HTTP against the real server: sub-resources it does not offer
are refused and touch nothing, server-side copies of large objects are identical, keys are kept
byte for byte, listings page and encode as clients expect, wrong digests and keys are refused."""

import base64
import hashlib
import http.client
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import warnings

from harness import Server, skip_without_binary
from test_s3_api import ACCESS, AWS_BIN, SECRET, awscli, boto3, client, error_code, s3_port, start

if boto3 is not None:
    import botocore
    import botocore.auth
    import botocore.awsrequest
    import botocore.credentials


def status_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    raise AssertionError("the call succeeded")


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class Boto3FidelityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.endpoint = start()
        cls.s3 = client(cls.endpoint)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_unoffered_sub_resources_answer_501_and_touch_nothing(self):
        s3 = self.s3
        s3.create_bucket(Bucket="subres")
        body = b"precious bytes" * 100
        s3.put_object(Bucket="subres", Key="obj", Body=body)
        B, K = {"Bucket": "subres"}, {"Bucket": "subres", "Key": "obj"}
        up = s3.create_multipart_upload(**K)["UploadId"]
        calls = [
            ("put_object_acl", dict(K, ACL="public-read")),
            ("get_object_acl", K),
            ("put_object_retention", dict(K, Retention={"Mode": "GOVERNANCE",
                                                        "RetainUntilDate": "2030-01-01T00:00:00Z"})),
            ("put_object_legal_hold", dict(K, LegalHold={"Status": "ON"})),
            ("put_bucket_versioning", dict(B, VersioningConfiguration={"Status": "Enabled"})),
            ("put_bucket_policy", dict(B, Policy='{"Version":"2012-10-17","Statement":[]}')),
            ("get_bucket_policy", B),
            ("put_bucket_acl", dict(B, ACL="private")),
            ("get_bucket_acl", B),
            ("put_object_lock_configuration", dict(B, ObjectLockConfiguration={"ObjectLockEnabled": "Enabled"})),
            ("get_object_lock_configuration", B),
            ("put_bucket_cors", dict(B, CORSConfiguration={"CORSRules": [{"AllowedMethods": ["GET"],
                                                                          "AllowedOrigins": ["*"]}]})),
            ("get_bucket_cors", B),
            ("put_bucket_logging", dict(B, BucketLoggingStatus={})),
            ("get_bucket_logging", B),
            ("list_object_versions", B),
            ("list_multipart_uploads", B),
            ("list_parts", dict(K, UploadId=up)),
        ]
        for name, args in calls:
            with self.subTest(name):
                self.assertEqual(status_of(lambda: getattr(s3, name)(**args)), (501, "NotImplemented"))
        got = s3.get_object(**K)
        self.assertEqual(got["Body"].read(), body)
        self.assertEqual([o["Key"] for o in s3.list_objects_v2(**B)["Contents"]], ["obj"])
        # Without versioning and with one location, these two answer what S3 answers for that.
        self.assertNotIn("Status", s3.get_bucket_versioning(**B))
        self.assertIsNone(s3.get_bucket_location(**B).get("LocationConstraint"))
        # The sub-resources the service does offer still work.
        s3.put_object_tagging(**K, Tagging={"TagSet": [{"Key": "t", "Value": "v"}]})
        self.assertEqual(s3.get_object_tagging(**K)["TagSet"], [{"Key": "t", "Value": "v"}])
        s3.abort_multipart_upload(**K, UploadId=up)

    def test_bucket_tagging_is_refused_in_every_method_and_touches_nothing(self):
        s3 = self.s3
        s3.create_bucket(Bucket="tagged")
        s3.create_bucket(Bucket="tagged-empty")
        s3.put_object(Bucket="tagged", Key="k", Body=b"v")
        tags = {"TagSet": [{"Key": "team", "Value": "a"}]}
        calls = [
            ("put", lambda: s3.put_bucket_tagging(Bucket="tagged", Tagging=tags)),
            ("get", lambda: s3.get_bucket_tagging(Bucket="tagged")),
            ("delete", lambda: s3.delete_bucket_tagging(Bucket="tagged")),
            # Removing an empty bucket's tags must not remove the bucket.
            ("delete on an empty bucket", lambda: s3.delete_bucket_tagging(Bucket="tagged-empty")),
        ]
        for what, call in calls:
            with self.subTest(what):
                self.assertEqual(status_of(call), (501, "NotImplemented"))
        names = [b["Name"] for b in s3.list_buckets()["Buckets"]]
        self.assertIn("tagged", names)
        self.assertIn("tagged-empty", names)
        self.assertEqual(s3.get_object(Bucket="tagged", Key="k")["Body"].read(), b"v")

    def test_deletes_in_a_missing_bucket_answer_no_such_bucket(self):
        s3 = self.s3
        self.assertEqual(status_of(lambda: s3.delete_objects(Bucket="never-made", Delete={"Objects": [{"Key": "a"}]})),
                         (404, "NoSuchBucket"))
        self.assertEqual(status_of(lambda: s3.delete_object(Bucket="never-made", Key="a")), (404, "NoSuchBucket"))
        self.assertNotIn("never-made", [b["Name"] for b in s3.list_buckets()["Buckets"]])

    def test_a_content_length_that_is_no_number_is_answered_400(self):
        port = s3_port(self.server)
        for value in ("-1", "12abc", "1, 2"):
            with self.subTest(value):
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                try:
                    s.sendall(("PUT /subres/cl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %s\r\n\r\nxyz"
                               % value).encode())
                    reply = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
                finally:
                    s.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:200])
                self.assertIn(b"<Code>BadRequest</Code>", reply)

    def test_keys_are_kept_byte_for_byte(self):
        s3 = self.s3
        s3.create_bucket(Bucket="keys")
        keys = ["x", "x/", "a/b", "a//b", "dir/", "/lead"]
        for k in keys:
            s3.put_object(Bucket="keys", Key=k, Body=k.encode())
        for k in keys:
            self.assertEqual(s3.get_object(Bucket="keys", Key=k)["Body"].read(), k.encode(), k)
        self.assertEqual([o["Key"] for o in s3.list_objects_v2(Bucket="keys")["Contents"]], sorted(keys))
        s3.delete_object(Bucket="keys", Key="x/")
        self.assertEqual(s3.get_object(Bucket="keys", Key="x")["Body"].read(), b"x")

    def test_listing_parameters(self):
        s3 = self.s3
        s3.create_bucket(Bucket="lists")
        keys = ["a b&c", "d/1", "d/2", "e", "f"]
        for k in keys:
            s3.put_object(Bucket="lists", Key=k, Body=b"1")
        # An empty delimiter groups nothing.
        flat = s3.list_objects_v2(Bucket="lists", Delimiter="")
        self.assertEqual([o["Key"] for o in flat["Contents"]], keys)
        self.assertNotIn("CommonPrefixes", flat)
        # StartAfter and Marker are echoed and honoured; the first form pages with NextMarker.
        after = s3.list_objects_v2(Bucket="lists", StartAfter="d/2")
        self.assertEqual((after["StartAfter"], [o["Key"] for o in after["Contents"]]), ("d/2", ["e", "f"]))
        v1 = s3.list_objects(Bucket="lists", Marker="d/1", MaxKeys=2)
        self.assertEqual((v1["Marker"], [o["Key"] for o in v1["Contents"]], v1["IsTruncated"]), ("d/1", ["d/2", "e"], True))
        self.assertEqual([o["Key"] for p in s3.get_paginator("list_objects").paginate(
            Bucket="lists", PaginationConfig={"PageSize": 2}) for o in p["Contents"]], keys)
        # A page of exactly the rest is not truncated; MaxKeys=0 lists nothing.
        last = s3.list_objects_v2(Bucket="lists", StartAfter="d/2", MaxKeys=2)
        self.assertFalse(last["IsTruncated"])
        none = s3.list_objects_v2(Bucket="lists", MaxKeys=0)
        self.assertEqual((none["KeyCount"], none.get("Contents")), (0, None))
        # encoding-type=url: keys come encoded (boto3 hands them on as sent when asked for it).
        enc = s3.list_objects_v2(Bucket="lists", EncodingType="url", Prefix="a b")
        self.assertEqual((enc["EncodingType"], enc["Prefix"], [o["Key"] for o in enc["Contents"]]),
                         ("url", "a%20b", ["a%20b%26c"]))
        self.assertIn(b"InvalidArgument", self.raw_get("/lists?list-type=2&max-keys=abc"))
        self.assertIn(b"InvalidArgument", self.raw_get("/lists?list-type=2&encoding-type=base64"))

    def raw_get(self, path):
        # Parameters boto3 would check or fix itself, sent as they stand in a signed GET.
        req = botocore.awsrequest.AWSRequest(method="GET", url=self.endpoint + path)
        creds = botocore.credentials.Credentials(ACCESS, SECRET)
        botocore.auth.S3SigV4Auth(creds, "s3", "us-east-1").add_auth(req)
        conn = http.client.HTTPConnection("127.0.0.1", s3_port(self.server), timeout=30)
        conn.request("GET", path, headers=dict(req.headers.items()))
        try:
            return conn.getresponse().read()
        finally:
            conn.close()

    def test_uploads_copies_and_missing_buckets(self):
        s3 = self.s3
        s3.create_bucket(Bucket="mpu")
        self.assertEqual(error_code(lambda: s3.put_object(Bucket="nobucket", Key="k", Body=b"x")), "NoSuchBucket")
        self.assertEqual(error_code(lambda: s3.create_multipart_upload(Bucket="nobucket", Key="k")), "NoSuchBucket")
        self.assertNotIn("nobucket", [b["Name"] for b in s3.list_buckets()["Buckets"]])

        src = os.urandom(6 * 1024 * 1024 + 123)
        s3.put_object(Bucket="mpu", Key="src", Body=src)
        up = s3.create_multipart_upload(Bucket="mpu", Key="joined")["UploadId"]
        p1 = s3.upload_part_copy(Bucket="mpu", Key="joined", UploadId=up, PartNumber=1, CopySource="mpu/src",
                                 CopySourceRange="bytes=0-5242879")
        p2 = s3.upload_part_copy(Bucket="mpu", Key="joined", UploadId=up, PartNumber=2, CopySource="mpu/src",
                                 CopySourceRange="bytes=5242880-%d" % (len(src) - 1))
        self.assertEqual(p1["CopyPartResult"]["ETag"], '"%s"' % hashlib.md5(src[:5242880]).hexdigest())
        self.assertEqual(error_code(lambda: s3.upload_part_copy(
            Bucket="mpu", Key="joined", UploadId=up, PartNumber=3, CopySource="mpu/src",
            CopySourceRange="bytes=0-%d" % len(src))), "InvalidRange")
        parts = {"Parts": [{"PartNumber": 1, "ETag": p1["CopyPartResult"]["ETag"]},
                           {"PartNumber": 2, "ETag": p2["CopyPartResult"]["ETag"]}]}
        done = s3.complete_multipart_upload(Bucket="mpu", Key="joined", UploadId=up, MultipartUpload=parts)
        self.assertEqual(s3.get_object(Bucket="mpu", Key="joined")["Body"].read(), src)
        # A repeated completion (a retry after a lost answer) succeeds again with the same ETag.
        again = s3.complete_multipart_upload(Bucket="mpu", Key="joined", UploadId=up, MultipartUpload=parts)
        self.assertEqual(again["ETag"], done["ETag"])
        s3.put_object(Bucket="mpu", Key="joined", Body=b"replaced")
        self.assertEqual(error_code(lambda: s3.complete_multipart_upload(
            Bucket="mpu", Key="joined", UploadId=up, MultipartUpload=parts)), "NoSuchUpload")

    def test_digests_keys_and_bucket_names(self):
        s3 = self.s3
        s3.create_bucket(Bucket="digest")
        s3.put_object(Bucket="digest", Key="k", Body=b"old")
        wrong = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        self.assertEqual(status_of(lambda: s3.put_object(Bucket="digest", Key="k", Body=b"new", ContentMD5=wrong)),
                         (400, "BadDigest"))
        self.assertEqual(s3.get_object(Bucket="digest", Key="k")["Body"].read(), b"old")
        right = base64.b64encode(hashlib.md5(b"new").digest()).decode()
        s3.put_object(Bucket="digest", Key="k", Body=b"new", ContentMD5=right)
        self.assertEqual(s3.get_object(Bucket="digest", Key="k")["Body"].read(), b"new")

        key, other = os.urandom(32), os.urandom(32)
        s3.put_object(Bucket="digest", Key="c", Body=b"sealed", SSECustomerAlgorithm="AES256", SSECustomerKey=key)
        self.assertEqual(status_of(lambda: s3.get_object(Bucket="digest", Key="c", SSECustomerAlgorithm="AES256",
                                                         SSECustomerKey=other)), (403, "AccessDenied"))
        self.assertEqual(s3.get_object(Bucket="digest", Key="c", SSECustomerAlgorithm="AES256",
                                       SSECustomerKey=key)["Body"].read(), b"sealed")

        # boto3 sends ASCII metadata only: UTF-8 goes as an encoded word and comes back the same.
        note = "=?UTF-8?B?%s?=" % base64.b64encode("café".encode()).decode()
        s3.put_object(Bucket="digest", Key="m", Body=b"x", Metadata={"note": note, "plain": "ascii"})
        self.assertEqual(s3.head_object(Bucket="digest", Key="m")["Metadata"], {"note": note, "plain": "ascii"})

        for name in ["..", "-ab", "a" * 64, "_backups", "ab_", "Bad_Name", "ab", "192.168.1.1", "a..b"]:
            with self.subTest(name):
                self.assertEqual(status_of(lambda: s3.create_bucket(Bucket=name)), (400, "InvalidBucketName"))

    def test_copy_of_an_sse_c_object_reads_the_source_key_from_the_copy_source_headers(self):
        s3 = self.s3
        s3.create_bucket(Bucket="ssec")
        src_key, dst_key, body = os.urandom(32), os.urandom(32), os.urandom(300000)
        sse = lambda key: {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": key}
        src = lambda key: {"CopySourceSSECustomerAlgorithm": "AES256", "CopySourceSSECustomerKey": key}
        s3.put_object(Bucket="ssec", Key="src", Body=body, **sse(src_key))
        # Sealed again under another key, and copied out in the clear.
        s3.copy_object(Bucket="ssec", Key="dst", CopySource="ssec/src", **src(src_key), **sse(dst_key))
        s3.copy_object(Bucket="ssec", Key="plain", CopySource="ssec/src", **src(src_key))
        self.assertEqual(s3.get_object(Bucket="ssec", Key="dst", **sse(dst_key))["Body"].read(), body)
        self.assertEqual(status_of(lambda: s3.get_object(Bucket="ssec", Key="dst", **sse(src_key))),
                         (403, "AccessDenied"))
        self.assertEqual(s3.get_object(Bucket="ssec", Key="plain")["Body"].read(), body)
        for name, args in [("no source key", {}),
                           ("the source key only in the target's headers", sse(src_key)),
                           ("a wrong source key", src(dst_key))]:
            with self.subTest(name):
                expected = (403, "AccessDenied") if name == "a wrong source key" else (400, "InvalidRequest")
                self.assertEqual(status_of(lambda: s3.copy_object(Bucket="ssec", Key="bad", CopySource="ssec/src",
                                                                  **args)), expected)
        self.assertEqual(status_of(lambda: s3.head_object(Bucket="ssec", Key="bad")), (404, "404"))

    def test_lifecycle_rules_keep_their_filter(self):
        s3 = self.s3
        s3.create_bucket(Bucket="life")
        s3.put_bucket_lifecycle_configuration(Bucket="life", LifecycleConfiguration={"Rules": [
            {"ID": "tmp", "Status": "Enabled", "Filter": {"Prefix": "tmp/"}, "Expiration": {"Days": 1}},
            {"ID": "logs", "Status": "Disabled", "Filter": {"Prefix": "logs/"}, "Expiration": {"Days": 9}}]})
        rules = s3.get_bucket_lifecycle_configuration(Bucket="life")["Rules"]
        self.assertEqual([(r["Filter"]["Prefix"], r["Status"], r["Expiration"]["Days"]) for r in rules],
                         [("tmp/", "Enabled", 1), ("logs/", "Disabled", 9)])
        tagged = {"Rules": [{"ID": "t", "Status": "Enabled", "Filter": {"Tag": {"Key": "a", "Value": "b"}},
                             "Expiration": {"Days": 1}}]}
        self.assertEqual(status_of(lambda: s3.put_bucket_lifecycle_configuration(
            Bucket="life", LifecycleConfiguration=tagged)), (501, "NotImplemented"))
        # The refused configuration left the stored one as it was.
        self.assertEqual(len(s3.get_bucket_lifecycle_configuration(Bucket="life")["Rules"]), 2)


@skip_without_binary
class RawHttpTest(unittest.TestCase):
    def test_sigv4a_streaming_payload_is_refused_with_an_answer_not_a_reset(self):
        server, _ = start()
        try:
            body = os.urandom(2 * 1024 * 1024)
            sock = socket.create_connection(("127.0.0.1", s3_port(server)), timeout=30)
            head = ("PUT /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nContent-Encoding: aws-chunked\r\n"
                    "x-amz-content-sha256: STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD\r\n"
                    "x-amz-date: 20260101T000000Z\r\nAuthorization: AWS4-HMAC-SHA256 Credential=%s/20260101/us-east-1/"
                    "s3/aws4_request, SignedHeaders=host, Signature=00\r\n\r\n" % (len(body), ACCESS))
            sock.sendall(head.encode())
            try:
                sock.sendall(body)
            except OSError:
                pass  # the server may answer before the whole body is sent
            answer = b""
            while True:
                chunk = sock.recv(65536)  # a reset raises here
                if not chunk:
                    break
                answer += chunk
            sock.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 501"), answer[:200])
            self.assertIn(b"<Code>NotImplemented</Code>", answer)
            self.assertIn(b"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", answer)
        finally:
            server.cleanup()

    def test_a_failing_disk_write_names_its_cause_and_leaves_nothing(self):
        # A file size limit makes the store's writes fail as a full disk does, without a device.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        server = Server(env={"TAVRI_S3_PORT": "auto", "TAVRI_S3_ACCESS_KEY": ACCESS, "TAVRI_S3_SECRET_KEY": SECRET},
                        preexec_fn=limit)
        try:
            s3 = client("http://127.0.0.1:%d" % s3_port(server))
            s3.create_bucket(Bucket="full")
            s3.put_object(Bucket="full", Key="k", Body=b"small")
            try:
                s3.put_object(Bucket="full", Key="k", Body=os.urandom(2 << 20))
                self.fail("the put succeeded")
            except botocore.exceptions.ClientError as e:
                self.assertEqual(e.response["Error"]["Code"], "InternalError")
                self.assertIn("File too large", e.response["Error"]["Message"])
            self.assertEqual(s3.get_object(Bucket="full", Key="k")["Body"].read(), b"small")
            left = [f for root, _, files in os.walk(server.data_dir) if "_blobs" in root
                    for f in files if f.endswith(".tmp")]
            self.assertEqual(left, [])
        finally:
            server.cleanup()

    def test_utf8_user_metadata_round_trips(self):
        # Header values are ASCII: as S3 does, UTF-8 metadata goes out as an RFC 2047 encoded word,
        # and an encoded word sent in is stored decoded. Without credentials the service serves
        # loopback peers unsigned, so the header bytes are ours.
        server = Server(env={"TAVRI_S3_PORT": "auto"})
        try:
            port = s3_port(server)

            def send(method, path, headers=(), body=b""):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.putrequest(method, path)
                for k, v in headers:
                    conn.putheader(k, v)
                conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body)
                resp = conn.getresponse()
                resp.read()
                conn.close()
                return resp

            self.assertEqual(send("PUT", "/meta").status, 200)
            value = "café ☕ 東京"
            encoded = "=?UTF-8?B?%s?=" % base64.b64encode(value.encode()).decode()
            self.assertEqual(send("PUT", "/meta/raw", [("x-amz-meta-note", value.encode())], b"x").status, 200)
            self.assertEqual(send("PUT", "/meta/enc", [("x-amz-meta-note", encoded)], b"x").status, 200)
            self.assertEqual(send("PUT", "/meta/ascii", [("x-amz-meta-note", "plain")], b"x").status, 200)
            for key, want in (("raw", encoded), ("enc", encoded), ("ascii", "plain")):
                for method in ("HEAD", "GET"):
                    resp = send(method, "/meta/" + key)
                    self.assertEqual(resp.getheader("x-amz-meta-note"), want, (key, method))
        finally:
            server.cleanup()


@skip_without_binary
@unittest.skipUnless(os.path.exists(AWS_BIN), "awscli is not installed")
class AwsCliCopyTest(unittest.TestCase):
    def test_server_side_copy_of_an_object_over_8_mb_is_identical(self):
        server, endpoint = start()
        tmp = tempfile.mkdtemp(prefix="tavri_awscli_copy_")
        try:
            aws = awscli(self, endpoint, tmp, timeout=120)

            src, back = os.path.join(tmp, "x.bin"), os.path.join(tmp, "y.bin")
            with open(src, "wb") as f:
                f.write(os.urandom(9 * 1024 * 1024 + 321))
            aws("s3", "mb", "s3://cpy")
            aws("s3", "cp", src, "s3://cpy/x")
            aws("s3", "cp", "s3://cpy/x", "s3://cpy/y")
            aws("s3", "cp", "s3://cpy/y", back)
            self.assertEqual(subprocess.run(["cmp", src, back]).returncode, 0)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
            server.cleanup()


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
