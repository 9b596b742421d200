"""Conditional writes through boto3 against the real server: PutObject with If-None-Match: * does
not overwrite, If-Match with a stale ETag neither overwrites nor deletes (one DELETE or one key of
a multi-object delete, answered per key), and of many racing create-only PUTs exactly one wins.

Debian's boto3 predates the IfNoneMatch and IfMatch parameters: the headers are added before the
request is signed, as a current SDK sends them."""

import concurrent.futures
import unittest

from harness import skip_without_binary
from test_s3_api import boto3, client, start

if boto3 is not None:
    import botocore


def with_headers(s3, operation, headers):
    """A hook that adds `headers` to the next `operation` calls; returns its remover."""
    def add(request, **_):
        for k, v in headers.items():
            request.headers[k] = v
    event = "before-sign.s3.%s" % operation
    s3.meta.events.register(event, add)
    return lambda: s3.meta.events.unregister(event, add)


def status(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, None


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class ConditionalWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.endpoint = start()
        cls.s3 = client(cls.endpoint)
        cls.s3.create_bucket(Bucket="cond")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def conditional(self, operation, headers, call):
        remove = with_headers(self.s3, operation, headers)
        try:
            return status(call)
        finally:
            remove()

    def body(self, key):
        return self.s3.get_object(Bucket="cond", Key=key)["Body"].read()

    def test_put_conditions(self):
        s3 = self.s3
        put = lambda key, data: (lambda: s3.put_object(Bucket="cond", Key=key, Body=data))
        # Create-only: the first PUT makes the key, the second is refused and changes nothing.
        self.assertEqual(self.conditional("PutObject", {"If-None-Match": "*"}, put("once", b"first")), (200, None))
        self.assertEqual(self.conditional("PutObject", {"If-None-Match": "*"}, put("once", b"second")),
                         (412, "PreconditionFailed"))
        self.assertEqual(self.body("once"), b"first")
        etag = s3.head_object(Bucket="cond", Key="once")["ETag"]
        cases = ((etag, b"swapped", 200, None),                   # compare-and-swap with the current tag
                 (etag, b"stale", 412, "PreconditionFailed"),     # that tag is now stale
                 ('"' + "0" * 32 + '"', b"wrong", 412, "PreconditionFailed"))
        for tag, data, code, error in cases:
            with self.subTest(tag=tag, data=data):
                self.assertEqual(self.conditional("PutObject", {"If-Match": tag}, put("once", data)), (code, error))
        self.assertEqual(self.body("once"), b"swapped")
        # If-Match on a key with no object: NoSuchKey, and nothing is made.
        self.assertEqual(self.conditional("PutObject", {"If-Match": etag}, put("absent", b"x")), (404, "NoSuchKey"))
        self.assertEqual(status(lambda: s3.head_object(Bucket="cond", Key="absent"))[0], 404)
        # S3 takes only "*" in a write's If-None-Match.
        self.assertEqual(self.conditional("PutObject", {"If-None-Match": etag}, put("once", b"x")),
                         (501, "NotImplemented"))
        # A multipart upload completes under the same condition, and a refusal keeps the upload.
        up = s3.create_multipart_upload(Bucket="cond", Key="once")["UploadId"]
        part = s3.upload_part(Bucket="cond", Key="once", UploadId=up, PartNumber=1, Body=b"p" * 100)
        parts = {"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]}
        complete = lambda: s3.complete_multipart_upload(Bucket="cond", Key="once", UploadId=up, MultipartUpload=parts)
        self.assertEqual(self.conditional("CompleteMultipartUpload", {"If-None-Match": "*"}, complete),
                         (412, "PreconditionFailed"))
        self.assertEqual(self.conditional("CompleteMultipartUpload", {"If-Match": '"%s"' % ("1" * 32)}, complete),
                         (412, "PreconditionFailed"))
        self.assertEqual(self.conditional("CompleteMultipartUpload", {"If-Match": etag}, complete)[0], 412)
        current = s3.head_object(Bucket="cond", Key="once")["ETag"]
        self.assertEqual(self.conditional("CompleteMultipartUpload", {"If-Match": current}, complete), (200, None))
        self.assertEqual(self.body("once"), b"p" * 100)

    def test_racing_create_only_puts_have_one_winner(self):
        # Many clients create the same key at once: one succeeds, every other is refused, and
        # the object holds the winner's bytes.
        clients = [client(self.endpoint) for _ in range(8)]
        for c in clients:
            with_headers(c, "PutObject", {"If-None-Match": "*"})

        def put(i):
            return i, status(lambda: clients[i % 8].put_object(Bucket="cond", Key="race", Body=b"writer %d" % i))
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(put, range(32)))
        winners = [i for i, (code, _) in results if code == 200]
        self.assertEqual(len(winners), 1, results)
        self.assertEqual(sorted(set(r for _, r in results)), [(200, None), (412, "PreconditionFailed")])
        self.assertEqual(self.body("race"), b"writer %d" % winners[0])

    def test_delete_conditions(self):
        s3 = self.s3
        for key in ("d1", "d2", "d3"):
            s3.put_object(Bucket="cond", Key=key, Body=key.encode())
        tag = {k: s3.head_object(Bucket="cond", Key=k)["ETag"] for k in ("d1", "d2", "d3")}
        delete = lambda key: (lambda: s3.delete_object(Bucket="cond", Key=key))
        self.assertEqual(self.conditional("DeleteObject", {"If-Match": tag["d2"]}, delete("d1")),
                         (412, "PreconditionFailed"))
        self.assertEqual(self.body("d1"), b"d1")
        self.assertEqual(self.conditional("DeleteObject", {"If-Match": tag["d1"]}, delete("d1")), (200, None))
        self.assertEqual(status(lambda: s3.head_object(Bucket="cond", Key="d1"))[0], 404)
        self.assertEqual(self.conditional("DeleteObject", {"If-Match": tag["d1"]}, delete("d1")), (404, "NoSuchKey"))

        # Multi-object delete: an ETag beside a key deletes only that version. The body is
        # written here because Debian's botocore does not know the element.
        xml = ("<Delete><Object><Key>d2</Key><ETag>%s</ETag></Object>"
               "<Object><Key>d3</Key><ETag>%s</ETag></Object>"
               "<Object><Key>gone</Key></Object></Delete>" % (tag["d2"], tag["d2"])).encode()

        def rewrite(params, **_):  # runs before the client adds the body's Content-MD5
            params["body"] = xml
        s3.meta.events.register("before-call.s3.DeleteObjects", rewrite)
        try:
            out = s3.delete_objects(Bucket="cond", Delete={"Objects": [{"Key": "placeholder"}]})
        finally:
            s3.meta.events.unregister("before-call.s3.DeleteObjects", rewrite)
        self.assertEqual(sorted(d["Key"] for d in out.get("Deleted", [])), ["d2", "gone"])
        self.assertEqual([(e["Key"], e["Code"]) for e in out.get("Errors", [])], [("d3", "PreconditionFailed")])
        self.assertEqual(self.body("d3"), b"d3")
        self.assertEqual(status(lambda: s3.head_object(Bucket="cond", Key="d2"))[0], 404)

    def test_conditions_by_size_or_time_are_refused_and_nothing_is_deleted(self):
        # This server checks If-Match and ETags only: a delete conditioned on the size or the
        # modification time is refused whole rather than run without its condition.
        s3 = self.s3
        s3.put_object(Bucket="cond", Key="keep", Body=b"four")
        delete = lambda: s3.delete_object(Bucket="cond", Key="keep")
        for header, value in (("x-amz-if-match-size", "999"),
                              ("x-amz-if-match-last-modified-time", "Wed, 01 Jan 2020 00:00:00 GMT")):
            with self.subTest(header):
                self.assertEqual(self.conditional("DeleteObject", {header: value}, delete), (501, "NotImplemented"))
                self.assertEqual(self.body("keep"), b"four")
        for element in ("<Size>999</Size>", "<LastModifiedTime>2020-01-01T00:00:00Z</LastModifiedTime>"):
            with self.subTest(element):
                xml = ("<Delete><Object><Key>other</Key></Object><Object><Key>keep</Key>%s</Object></Delete>"
                       % element).encode()
                s3.put_object(Bucket="cond", Key="other", Body=b"x")

                def rewrite(params, **_):
                    params["body"] = xml
                s3.meta.events.register("before-call.s3.DeleteObjects", rewrite)
                try:
                    got = status(lambda: s3.delete_objects(Bucket="cond", Delete={"Objects": [{"Key": "p"}]}))
                finally:
                    s3.meta.events.unregister("before-call.s3.DeleteObjects", rewrite)
                self.assertEqual(got, (501, "NotImplemented"))
                self.assertEqual(self.body("keep"), b"four")
                self.assertEqual(self.body("other"), b"x")


if __name__ == "__main__":
    unittest.main()
