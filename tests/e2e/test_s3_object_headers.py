"""The headers an object is stored with, through boto3 against the real server: Cache-Control,
Content-Disposition, Content-Encoding, Content-Language and Expires sent on PutObject,
CreateMultipartUpload and CopyObject (REPLACE) come back on GET and HEAD, survive a tag change, a
copy and a restart, and GET's response-* overrides replace them in one answer."""

import gzip
import unittest

from harness import Server, skip_without_binary
from test_s3_api import ACCESS, SECRET, SERVER_KEY, boto3, client, s3_port, start

HEADERS = {"CacheControl": "max-age=60", "ContentDisposition": 'attachment; filename="log.txt"',
           "ContentEncoding": "gzip", "ContentLanguage": "da", "ContentType": "text/plain"}
EXPIRES = "Wed, 21 Oct 2037 07:28:00 GMT"


@skip_without_binary
@unittest.skipIf(boto3 is None, "python3-boto3 is not installed")
class ObjectHeaders(unittest.TestCase):
    def assert_headers(self, got, expected=HEADERS, expires=EXPIRES):
        for name, value in expected.items():
            self.assertEqual(got.get(name), value, name)
        self.assertEqual(got["ResponseMetadata"]["HTTPHeaders"].get("expires"), expires)

    def test_headers_are_stored_and_returned(self):
        server, endpoint = start()
        try:
            s3 = client(endpoint)
            s3.create_bucket(Bucket="hdrs")
            body = gzip.compress(b"line\n" * 1000)
            s3.put_object(Bucket="hdrs", Key="log.gz", Body=body, Expires=EXPIRES, **HEADERS)
            got = s3.get_object(Bucket="hdrs", Key="log.gz")
            self.assertEqual(got["Body"].read(), body)  # as stored: the client decodes, not the server
            self.assert_headers(got)
            self.assert_headers(s3.head_object(Bucket="hdrs", Key="log.gz"))

            # Overrides replace the stored values in one answer only.
            over = s3.get_object(Bucket="hdrs", Key="log.gz", ResponseCacheControl="no-cache",
                                 ResponseContentDisposition="inline", ResponseContentEncoding="identity",
                                 ResponseContentLanguage="en", ResponseContentType="application/x-gzip",
                                 ResponseExpires="Thu, 01 Jan 2037 00:00:00 GMT")
            over["Body"].read()
            self.assert_headers(over, {"CacheControl": "no-cache", "ContentDisposition": "inline",
                                       "ContentEncoding": "identity", "ContentLanguage": "en",
                                       "ContentType": "application/x-gzip"}, "Thu, 01 Jan 2037 00:00:00 GMT")
            self.assert_headers(s3.head_object(Bucket="hdrs", Key="log.gz"))

            # A tag change rewrites the record and keeps them; a copy keeps them, REPLACE sets new ones.
            s3.put_object_tagging(Bucket="hdrs", Key="log.gz", Tagging={"TagSet": [{"Key": "t", "Value": "1"}]})
            self.assert_headers(s3.head_object(Bucket="hdrs", Key="log.gz"))
            s3.copy_object(Bucket="hdrs", Key="copy", CopySource={"Bucket": "hdrs", "Key": "log.gz"})
            self.assert_headers(s3.head_object(Bucket="hdrs", Key="copy"))
            s3.copy_object(Bucket="hdrs", Key="replaced", CopySource={"Bucket": "hdrs", "Key": "log.gz"},
                           MetadataDirective="REPLACE", ContentLanguage="fr", ContentType="text/plain")
            replaced = s3.head_object(Bucket="hdrs", Key="replaced")
            self.assertEqual(replaced.get("ContentLanguage"), "fr")
            for name in ("CacheControl", "ContentDisposition", "ContentEncoding"):
                self.assertNotIn(name, replaced)

            # A multipart upload takes them at its start.
            up = s3.create_multipart_upload(Bucket="hdrs", Key="multi", Expires=EXPIRES, **HEADERS)["UploadId"]
            part = s3.upload_part(Bucket="hdrs", Key="multi", UploadId=up, PartNumber=1, Body=body)
            s3.complete_multipart_upload(Bucket="hdrs", Key="multi", UploadId=up,
                                         MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]})
            self.assert_headers(s3.head_object(Bucket="hdrs", Key="multi"))

            # An object without them answers none.
            s3.put_object(Bucket="hdrs", Key="plain", Body=b"x")
            plain = s3.head_object(Bucket="hdrs", Key="plain")
            for name in ("CacheControl", "ContentDisposition", "ContentEncoding", "ContentLanguage"):
                self.assertNotIn(name, plain)
            self.assertNotIn("expires", plain["ResponseMetadata"]["HTTPHeaders"])

            # They are kept in the object's record on disk.
            self.assertEqual(server.stop(), 0)
            again = Server(data_dir=server.data_dir, env={"TAVRI_S3_PORT": "auto", "TAVRI_S3_ACCESS_KEY": ACCESS,
                                                          "TAVRI_S3_SECRET_KEY": SECRET,
                                                          "TAVRI_S3_ENCRYPTION_KEY": SERVER_KEY})
            try:
                s3 = client("http://127.0.0.1:%d" % s3_port(again))
                self.assert_headers(s3.head_object(Bucket="hdrs", Key="log.gz"))
                self.assert_headers(s3.head_object(Bucket="hdrs", Key="multi"))
            finally:
                again.cleanup()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
