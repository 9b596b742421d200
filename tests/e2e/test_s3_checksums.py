"""Object checksums and signed streaming uploads against the real server. boto3 sends the
x-amz-checksum-* headers (ChecksumAlgorithm) on PutObject and UploadPart and checks what GET
answers with ChecksumMode; the aws-chunked forms that Debian's boto3 does not send are built here
from the SigV4 streaming rules, the head signed by botocore: chunks signed in a chain, a signed or
unsigned trailer with the checksum. A wrong chunk, signature or checksum stores nothing."""

import base64
import contextlib
import hashlib
import hmac
import http.client
import os
import struct
import unittest
import zlib

from harness import skip_without_binary
from test_s3_api import ACCESS, SECRET, boto3, client, s3_port, start

if boto3 is not None:
    import botocore
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

EMPTY_SHA = hashlib.sha256(b"").hexdigest()


def b64(raw):
    return base64.b64encode(raw).decode()


def crc32(data):
    return b64(struct.pack(">I", zlib.crc32(data)))


def sha256_b64(data):
    return b64(hashlib.sha256(data).digest())


def hmac_sha256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


@contextlib.contextmanager
def extra_headers(s3, operation, headers):
    """Adds `headers` to every `operation` request while open (for what this boto3 cannot ask)."""
    def add(request, **_):
        for name, value in headers.items():
            request.headers[name] = value
    s3.meta.events.register("before-sign.s3." + operation, add)
    try:
        yield
    finally:
        s3.meta.events.unregister("before-sign.s3." + operation, add)


def refusal(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"], e.response["Error"]["Message"]
    raise AssertionError("the call succeeded")


class StreamingUpload:
    """One aws-chunked PutObject: the head signed by botocore with the STREAMING- payload text, the
    chunks and the trailer signed from the head's signature as the SigV4 streaming rules say."""

    def __init__(self, port, path, data, form, chunk=65536, trailer=None, headers=None):
        self.port, self.path = port, path
        signed = form.startswith("STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
        head = {"Content-Encoding": "aws-chunked", "x-amz-content-sha256": form,
                "x-amz-decoded-content-length": str(len(data))}
        if trailer:
            head["x-amz-trailer"] = trailer[0]
        head.update(headers or {})
        chunks = [data[i:i + chunk] for i in range(0, len(data), chunk)] + [b""]
        # The framed length is known before signing; only the signatures' text is filled in after.
        sig_len = len(";chunk-signature=") + 64 if signed else 0
        length = sum(len("%x" % len(c)) + sig_len + 2 + len(c) + 2 for c in chunks)
        trailer_lines = b""
        if trailer:
            trailer_lines = ("%s:%s\r\n" % trailer).encode()
            if signed:
                trailer_lines += b"x-amz-trailer-signature:" + b"0" * 64 + b"\r\n"
            length += len(trailer_lines) + 2 - 2  # the trailer replaces the final chunk's empty line
        head["Content-Length"] = str(length)
        req = AWSRequest(method="PUT", url="http://127.0.0.1:%d%s" % (port, path), headers=head)
        SigV4Auth(Credentials(ACCESS, SECRET), "s3", "us-east-1").add_auth(req)
        self.headers = dict(req.headers.items())
        date = self.headers["X-Amz-Date"]
        scope = "%s/us-east-1/s3/aws4_request" % date[:8]
        key = hmac_sha256(hmac_sha256(hmac_sha256(hmac_sha256(("AWS4" + SECRET).encode(), date[:8]), "us-east-1"),
                                      "s3"), "aws4_request")
        previous = self.headers["Authorization"].rsplit("Signature=", 1)[1]
        body = b""
        for c in chunks:
            line = "%x" % len(c)
            if signed:
                to_sign = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", date, scope, previous, EMPTY_SHA,
                                     hashlib.sha256(c).hexdigest()])
                previous = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
                line += ";chunk-signature=" + previous
            body += line.encode() + b"\r\n" + c + b"\r\n"
        if trailer:
            body = body[:-2]  # the final chunk's line is followed by the trailer
            body += ("%s:%s\r\n" % trailer).encode()
            if signed:
                to_sign = "\n".join(["AWS4-HMAC-SHA256-TRAILER", date, scope, previous,
                                     hashlib.sha256(("%s:%s\n" % trailer).encode()).hexdigest()])
                body += b"x-amz-trailer-signature:" + hmac.new(key, to_sign.encode(),
                                                                hashlib.sha256).hexdigest().encode() + b"\r\n"
            body += b"\r\n"
        assert len(body) == length, (len(body), length)
        self.body = body

    def send(self, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("PUT", self.path, body=self.body if body is None else body, headers=self.headers)
            r = conn.getresponse()
            return r.status, r.read().decode(errors="replace"), dict(r.getheaders())
        finally:
            conn.close()


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class Checksums(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.endpoint = start()
        cls.port = s3_port(cls.server)
        cls.s3 = client(cls.endpoint)
        cls.s3.create_bucket(Bucket="sums")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def head_checksums(self, key):
        h = self.s3.head_object(Bucket="sums", Key=key, ChecksumMode="ENABLED")
        return {k: v for k, v in h.items() if k.startswith("Checksum")}

    def absent(self, key):
        try:
            self.s3.head_object(Bucket="sums", Key=key)
        except botocore.exceptions.ClientError as e:
            return e.response["ResponseMetadata"]["HTTPStatusCode"] == 404
        return False

    def test_boto3_checksum_headers_on_put_and_part(self):
        s3 = self.s3
        data = os.urandom(300000)
        for algorithm in ("CRC32", "SHA1", "SHA256"):
            with self.subTest(algorithm):
                put = s3.put_object(Bucket="sums", Key=algorithm, Body=data, ChecksumAlgorithm=algorithm)
                self.assertIn("Checksum" + algorithm, put)
                self.assertEqual(self.head_checksums(algorithm), {"Checksum" + algorithm: put["Checksum" + algorithm]})
                # botocore checks the bytes against the checksum the GET answers.
                got = s3.get_object(Bucket="sums", Key=algorithm, ChecksumMode="ENABLED")
                self.assertEqual(got["Body"].read(), data)
                self.assertEqual(got["Checksum" + algorithm], put["Checksum" + algorithm])
        self.assertEqual(self.head_checksums("SHA256"), {"ChecksumSHA256": sha256_b64(data)})
        # Without checksum mode, none is answered; a range never carries the whole object's.
        self.assertNotIn("ChecksumSHA256", s3.head_object(Bucket="sums", Key="SHA256"))
        ranged = s3.get_object(Bucket="sums", Key="SHA256", Range="bytes=0-9", ChecksumMode="ENABLED")
        self.assertEqual(ranged["Body"].read(), data[:10])
        self.assertNotIn("ChecksumSHA256", ranged)

        # A wrong value is refused and the object stays as it was.
        def wrong(request, **_):
            del request.headers["x-amz-checksum-sha256"]  # setting a header adds one more
            request.headers["x-amz-checksum-sha256"] = sha256_b64(b"other bytes")
        s3.meta.events.register("before-sign.s3.PutObject", wrong)
        try:
            with self.assertRaises(botocore.exceptions.ClientError) as ctx:
                s3.put_object(Bucket="sums", Key="SHA256", Body=b"new bytes", ChecksumAlgorithm="SHA256")
        finally:
            s3.meta.events.unregister("before-sign.s3.PutObject", wrong)
        self.assertEqual(ctx.exception.response["Error"]["Code"], "BadDigest")
        self.assertEqual(s3.get_object(Bucket="sums", Key="SHA256")["Body"].read(), data)

        # A copy keeps the source's checksum, or carries the one it asks for.
        s3.copy_object(Bucket="sums", Key="copy", CopySource={"Bucket": "sums", "Key": "SHA256"})
        self.assertEqual(self.head_checksums("copy"), {"ChecksumSHA256": sha256_b64(data)})
        s3.copy_object(Bucket="sums", Key="copy", CopySource={"Bucket": "sums", "Key": "SHA256"}, ChecksumAlgorithm="CRC32")
        self.assertEqual(self.head_checksums("copy"), {"ChecksumCRC32": crc32(data)})

        up = s3.create_multipart_upload(Bucket="sums", Key="parts")["UploadId"]
        part = s3.upload_part(Bucket="sums", Key="parts", UploadId=up, PartNumber=1, Body=data, ChecksumAlgorithm="CRC32")
        self.assertEqual(part["ChecksumCRC32"], crc32(data))
        s3.abort_multipart_upload(Bucket="sums", Key="parts", UploadId=up)

    def test_multipart_checksums(self):
        s3 = self.s3
        parts = [os.urandom(300000), os.urandom(1000)]
        whole = b"".join(parts)
        composite_crc = crc32(b"".join(base64.b64decode(crc32(p)) for p in parts)) + "-2"
        composite_sha = sha256_b64(b"".join(hashlib.sha256(p).digest() for p in parts)) + "-2"
        # (algorithm, type asked, type kept, object checksum, whether part 2 is sent without one)
        cases = (("CRC32", None, "COMPOSITE", composite_crc, False),
                 ("SHA256", "COMPOSITE", "COMPOSITE", composite_sha, False),
                 ("CRC32", "FULL_OBJECT", "FULL_OBJECT", crc32(whole), True))
        for algorithm, asked, kept, expected, bare_second in cases:
            with self.subTest(algorithm=algorithm, type=asked):
                key = "mp-%s-%s" % (algorithm, kept)
                with extra_headers(s3, "CreateMultipartUpload", {"x-amz-checksum-type": asked} if asked else {}):
                    created = s3.create_multipart_upload(Bucket="sums", Key=key, ChecksumAlgorithm=algorithm)
                head = created["ResponseMetadata"]["HTTPHeaders"]
                self.assertEqual((head["x-amz-checksum-algorithm"], head["x-amz-checksum-type"]), (algorithm, kept))
                listed = []
                for n, data in enumerate(parts, 1):
                    extra = {} if bare_second and n == 2 else {"ChecksumAlgorithm": algorithm}
                    r = s3.upload_part(Bucket="sums", Key=key, UploadId=created["UploadId"], PartNumber=n, Body=data,
                                       **extra)
                    # A full-object upload computes the checksum of a part sent without one.
                    self.assertIn("Checksum" + algorithm, r)
                    listed.append({"PartNumber": n, "ETag": r["ETag"], "Checksum" + algorithm: r["Checksum" + algorithm]})
                done = s3.complete_multipart_upload(Bucket="sums", Key=key, UploadId=created["UploadId"],
                                                    MultipartUpload={"Parts": listed})
                self.assertEqual(done["Checksum" + algorithm], expected)
                h = s3.head_object(Bucket="sums", Key=key, ChecksumMode="ENABLED")
                self.assertEqual(h["Checksum" + algorithm], expected)
                self.assertEqual(h["ResponseMetadata"]["HTTPHeaders"]["x-amz-checksum-type"], kept)
                # botocore checks a full-object checksum against the bytes it reads.
                got = s3.get_object(Bucket="sums", Key=key, ChecksumMode="ENABLED")
                self.assertEqual(got["Body"].read(), whole)
        # A single PUT's checksum is of the whole object.
        s3.put_object(Bucket="sums", Key="single", Body=b"abc", ChecksumAlgorithm="CRC32")
        h = s3.head_object(Bucket="sums", Key="single", ChecksumMode="ENABLED")
        self.assertEqual(h["ResponseMetadata"]["HTTPHeaders"]["x-amz-checksum-type"], "FULL_OBJECT")

    def test_multipart_checksum_refusals(self):
        s3 = self.s3

        def create(key, algorithm=None, kind=None):
            with extra_headers(s3, "CreateMultipartUpload", {"x-amz-checksum-type": kind} if kind else {}):
                extra = {"ChecksumAlgorithm": algorithm} if algorithm else {}
                return s3.create_multipart_upload(Bucket="sums", Key=key, **extra)["UploadId"]
        for algorithm, kind, message in (
                ("SHA256", "FULL_OBJECT", "The FULL_OBJECT checksum type cannot be used with the sha256 checksum algorithm."),
                ("CRC64NVME", "COMPOSITE", "The COMPOSITE checksum type cannot be used with the crc64nvme checksum algorithm."),
                (None, "COMPOSITE", "The x-amz-checksum-type header can only be used with the x-amz-checksum-algorithm header."),
                ("CRC32", "WHOLE", "Value for x-amz-checksum-type header is invalid.")):
            with self.subTest(algorithm=algorithm, kind=kind):
                self.assertEqual(refusal(lambda: create("refused", algorithm, kind)), ("InvalidRequest", message))

        data = os.urandom(1000)
        up = create("composite", "CRC32")
        args = dict(Bucket="sums", Key="composite", UploadId=up)
        # Each part of a composite upload brings a checksum of the upload's algorithm.
        self.assertEqual(refusal(lambda: s3.upload_part(PartNumber=1, Body=data, **args)),
                         ("InvalidRequest", "Checksum Type mismatch occurred, expected checksum Type: crc32, "
                                            "actual checksum Type: null"))
        self.assertEqual(refusal(lambda: s3.upload_part(PartNumber=1, Body=data, ChecksumAlgorithm="SHA1", **args)),
                         ("InvalidRequest", "Checksum Type mismatch occurred, expected checksum Type: crc32, "
                                            "actual checksum Type: sha1"))
        part = s3.upload_part(PartNumber=1, Body=data, ChecksumAlgorithm="CRC32", **args)
        bare = {"PartNumber": 1, "ETag": part["ETag"]}

        def complete(listed, headers=None):
            with extra_headers(s3, "CompleteMultipartUpload", headers or {}):
                return s3.complete_multipart_upload(MultipartUpload={"Parts": [listed]}, **args)
        for listed, headers, expected in (
                (bare, None, ("InvalidRequest", "The upload was created using a crc32 checksum. The complete request "
                                                "must include the checksum for each part. It was missing for part 1 in "
                                                "the request.")),
                (dict(bare, ChecksumCRC32=crc32(b"other")), None, ("InvalidPart", None)),
                (dict(bare, ChecksumCRC32=part["ChecksumCRC32"]), {"x-amz-checksum-type": "FULL_OBJECT"},
                 ("InvalidRequest", "The upload was created using the COMPOSITE checksum mode. The complete request "
                                    "must use the same checksum mode.")),
                (dict(bare, ChecksumCRC32=part["ChecksumCRC32"]), {"x-amz-checksum-crc32": crc32(b"other")},
                 ("BadDigest", None))):
            with self.subTest(listed=listed, headers=headers):
                code, message = refusal(lambda: complete(listed, headers))
                self.assertEqual(code, expected[0])
                if expected[1]:
                    self.assertEqual(message, expected[1])
        # Every refusal left the upload in place: the right request completes it.
        composite = crc32(base64.b64decode(crc32(data))) + "-1"
        done = complete(dict(bare, ChecksumCRC32=part["ChecksumCRC32"]), {"x-amz-checksum-crc32": composite})
        self.assertEqual(done["ChecksumCRC32"], composite)

        # A full-object upload checks the whole object's CRC the client gives on completion.
        up = create("full", "CRC32", "FULL_OBJECT")
        args = dict(Bucket="sums", Key="full", UploadId=up)
        part = s3.upload_part(PartNumber=1, Body=data, **args)
        listed = {"PartNumber": 1, "ETag": part["ETag"]}
        self.assertEqual(refusal(lambda: complete(listed, {"x-amz-checksum-crc32": crc32(b"other")}))[0], "BadDigest")
        self.assertEqual(complete(listed, {"x-amz-checksum-crc32": crc32(data)})["ChecksumCRC32"], crc32(data))

    def test_signed_streams(self):
        data = os.urandom(5 * 1024 * 1024 + 100)
        path = "/sums/%s"
        cases = (("STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", ("x-amz-checksum-crc32", crc32(data)), {}),
                 ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", None, {"x-amz-checksum-sha256": sha256_b64(data)}),
                 ("STREAMING-UNSIGNED-PAYLOAD-TRAILER", ("x-amz-checksum-crc32", crc32(data)), {}),
                 # Sealed with the server key: the decoded bytes are kept in memory, not spooled.
                 ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", ("x-amz-checksum-crc32", crc32(data)),
                  {"x-amz-server-side-encryption": "AES256"}))
        for i, (form, trailer, headers) in enumerate(cases):
            with self.subTest(form=form, headers=headers):
                key = "stream-%d" % i
                status, text, reply = StreamingUpload(self.port, path % key, data, form, trailer=trailer,
                                                      headers=headers).send()
                self.assertEqual(status, 200, text)
                self.assertEqual(reply.get("ETag"), '"%s"' % hashlib.md5(data).hexdigest())
                self.assertEqual(self.s3.get_object(Bucket="sums", Key=key)["Body"].read(), data)
                name = (trailer[0] if trailer else "x-amz-checksum-sha256").rsplit("-", 1)[1].upper()
                self.assertEqual(self.head_checksums(key),
                                 {"Checksum" + name: trailer[1] if trailer else sha256_b64(data)})

    def test_framed_body_with_a_declared_digest(self):
        # aws-chunked framing whose framed bytes the signature's SHA-256 covers: checked whole,
        # then decoded.
        data = os.urandom(100000)
        framed = b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n"
        req = AWSRequest(method="PUT", url="http://127.0.0.1:%d/sums/framed" % self.port, data=framed,
                         headers={"Content-Encoding": "aws-chunked",
                                  "x-amz-content-sha256": hashlib.sha256(framed).hexdigest()})
        SigV4Auth(Credentials(ACCESS, SECRET), "s3", "us-east-1").add_auth(req)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("PUT", "/sums/framed", body=framed, headers=dict(req.headers.items()))
            r = conn.getresponse()
            self.assertEqual(r.status, 200, r.read())
        finally:
            conn.close()
        self.assertEqual(self.s3.get_object(Bucket="sums", Key="framed")["Body"].read(), data)

    def test_streams_that_fail_store_nothing(self):
        data = os.urandom(200000)
        crc = ("x-amz-checksum-crc32", crc32(data))

        def flipped(upload, at):
            body = bytearray(upload.body)
            body[at] ^= 1
            return bytes(body)
        signed = StreamingUpload(self.port, "/sums/bad-chunk", data, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
                                 trailer=crc)
        wrong_sum = StreamingUpload(self.port, "/sums/bad-sum", data, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
                                    trailer=("x-amz-checksum-crc32", crc32(b"x")))
        unsigned = StreamingUpload(self.port, "/sums/bad-unsigned", data, "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                                   trailer=("x-amz-checksum-crc32", crc32(b"x")))
        tail = signed.body.rindex(b"x-amz-trailer-signature:") + 30
        cases = (("bad-chunk", signed, flipped(signed, 1000), 403, "SignatureDoesNotMatch"),
                 ("bad-chunk", signed, flipped(signed, tail), 403, "SignatureDoesNotMatch"),
                 ("bad-sum", wrong_sum, None, 400, "BadDigest"),
                 ("bad-unsigned", unsigned, None, 400, "BadDigest"))
        for key, upload, body, status, code in cases:
            with self.subTest(key=key, code=code):
                got, text, _ = upload.send(body)
                self.assertEqual(got, status, text)
                self.assertIn("<Code>%s</Code>" % code, text)
                self.assertTrue(self.absent(key))
        # The same upload unharmed is stored.
        self.assertEqual(signed.send()[0], 200)
        self.assertEqual(self.s3.get_object(Bucket="sums", Key="bad-chunk")["Body"].read(), data)


if __name__ == "__main__":
    unittest.main()
