"""S3 bodies go between the socket and the disk without being held in memory: a 64 MiB PUT, its
GET whole and in a range, and a multipart upload leave the server's peak resident memory nearly
where it was (with the store flushing every write), and a body cut short leaves no spool file."""

import hashlib
import os
import socket
import unittest

from harness import skip_without_binary, wait_for
from test_s3_api import boto3, client, s3_port, start

MIB = 1 << 20


def peak_rss_mib(server):
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM line")


def spool_files(server):
    return [f for root, _, files in os.walk(server.data_dir) if "_blobs" in root for f in files if f.endswith(".tmp")]


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class StreamingBodiesTest(unittest.TestCase):
    def test_large_objects_pass_through_bounded_memory(self):
        server, endpoint = start({"TAVRI_BLOB_SYNC": "1"})
        try:
            s3 = client(endpoint)
            s3.create_bucket(Bucket="big")
            s3.put_object(Bucket="big", Key="warm", Body=b"w" * MIB)
            s3.get_object(Bucket="big", Key="warm")["Body"].read()
            before = peak_rss_mib(server)

            body = os.urandom(MIB) * 63 + os.urandom(MIB)
            put = s3.put_object(Bucket="big", Key="obj", Body=body)
            self.assertEqual(put["ETag"], '"%s"' % hashlib.md5(body).hexdigest())
            got = s3.get_object(Bucket="big", Key="obj")
            self.assertEqual(got["ContentLength"], len(body))
            self.assertEqual(hashlib.sha256(got["Body"].read()).digest(), hashlib.sha256(body).digest())
            part = s3.get_object(Bucket="big", Key="obj", Range="bytes=%d-%d" % (40 * MIB - 3, 40 * MIB + 4))
            self.assertEqual(part["ContentRange"], "bytes %d-%d/%d" % (40 * MIB - 3, 40 * MIB + 4, len(body)))
            self.assertEqual(part["Body"].read(), body[40 * MIB - 3:40 * MIB + 5])

            up = s3.create_multipart_upload(Bucket="big", Key="mp")["UploadId"]
            pieces = [body[:5 * MIB], body[5 * MIB:7 * MIB + 17]]
            etags = [s3.upload_part(Bucket="big", Key="mp", UploadId=up, PartNumber=i + 1, Body=p)["ETag"]
                     for i, p in enumerate(pieces)]
            s3.complete_multipart_upload(Bucket="big", Key="mp", UploadId=up, MultipartUpload={
                "Parts": [{"PartNumber": i + 1, "ETag": e} for i, e in enumerate(etags)]})
            self.assertEqual(s3.get_object(Bucket="big", Key="mp")["Body"].read(), b"".join(pieces))

            grown = peak_rss_mib(server) - before
            # One object held whole would add its 64 MiB (more under the sanitizers).
            self.assertLess(grown, 40, "peak RSS grew by %.0f MiB over 64 MiB bodies" % grown)
            self.assertEqual(spool_files(server), [])
        finally:
            server.cleanup()

    def test_a_body_cut_short_leaves_no_spool_file(self):
        server, endpoint = start({"TAVRI_S3_ACCESS_KEY": "", "TAVRI_S3_SECRET_KEY": ""})
        try:
            s3 = client(endpoint)
            s3.create_bucket(Bucket="cut")
            sock = socket.create_connection(("127.0.0.1", s3_port(server)), timeout=30)
            sock.sendall(b"PUT /cut/k HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (8 * MIB))
            sock.sendall(os.urandom(MIB))
            wait_for(lambda: len(spool_files(server)) == 1, what="the spool file of the upload under way")
            sock.close()
            wait_for(lambda: spool_files(server) == [], what="the spool file to go with the connection")
            self.assertEqual(s3.list_objects_v2(Bucket="cut")["KeyCount"], 0)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
