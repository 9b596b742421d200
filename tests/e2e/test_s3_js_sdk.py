"""The S3 API through the AWS SDK for JavaScript v3 at its defaults: a PutObject of a stream goes
in aws-chunked framing with a trailing checksum, a GET asks for the checksum and checks it. Each
algorithm the SDK offers is stored and given back, a wrong checksum is refused with BadDigest and
stores nothing, and the client set to send plain payloads works too.

Needs node and the @aws-sdk/client-s3 package: the test looks for node_modules in
TAVRI_JS_SDK_DIR, else in build/jssdk of the tree (`npm install @aws-sdk/client-s3` there), and
skips with the reason when either is missing."""

import base64
import hashlib
import json
import os
import struct
import zlib
import shutil
import subprocess
import unittest

from harness import skip_without_binary
from test_s3_api import ACCESS, SECRET, start

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_DIR = os.environ.get("TAVRI_JS_SDK_DIR", os.path.join(HERE, "..", "..", "build", "jssdk"))
NODE = shutil.which("node")
HAVE_SDK = os.path.isdir(os.path.join(SDK_DIR, "node_modules", "@aws-sdk", "client-s3"))

# Runs the calls read from stdin (a JSON list) against the endpoint of its first argument; prints
# one JSON line per call: its outcome, the error's name, code and status, or the object's body.
SCRIPT = r"""
const { S3Client, CreateBucketCommand, PutObjectCommand, GetObjectCommand, HeadObjectCommand,
        CreateMultipartUploadCommand, UploadPartCommand, CompleteMultipartUploadCommand } = require("@aws-sdk/client-s3");
const { Readable } = require("stream");
const [endpoint, access, secret] = process.argv.slice(1);
const callsText = require("fs").readFileSync(0, "utf8");
function client(plain) {
  return new S3Client({
    endpoint, region: "us-east-1", forcePathStyle: true, maxAttempts: 1,
    credentials: { accessKeyId: access, secretAccessKey: secret },
    ...(plain ? { requestChecksumCalculation: "WHEN_REQUIRED", responseChecksumValidation: "WHEN_REQUIRED" } : {}),
  });
}
(async () => {
  for (const call of JSON.parse(callsText)) {
    const s3 = client(call.plain);
    try {
      let out = {};
      if (call.op === "create") await s3.send(new CreateBucketCommand({ Bucket: call.bucket }));
      if (call.op === "put") {
        // A stream body (a file, say) is what the SDK frames as aws-chunked with a trailing checksum.
        const body = call.stream ? Readable.from([Buffer.from(call.body)]) : call.body;
        const put = await s3.send(new PutObjectCommand({ Bucket: call.bucket, Key: call.key, Body: body,
                                             ContentLength: Buffer.byteLength(call.body),
                                             ...(call.algorithm ? { ChecksumAlgorithm: call.algorithm } : {}),
                                             ...(call.crc32 ? { ChecksumCRC32: call.crc32 } : {}) }));
        out.checksum = put.ChecksumCRC32 || put.ChecksumCRC32C || put.ChecksumCRC64NVME || put.ChecksumSHA1 ||
                       put.ChecksumSHA256;
      }
      if (call.op === "multipart") {
        // The SDK's own part checksums, listed at completion; the object's checksum as the reply
        // gives it and as a checked GET reads it.
        const name = "Checksum" + call.algorithm;
        const { UploadId } = await s3.send(new CreateMultipartUploadCommand({
          Bucket: call.bucket, Key: call.key, ChecksumAlgorithm: call.algorithm,
          ...(call.type ? { ChecksumType: call.type } : {}) }));
        const parts = [];
        for (const [i, text] of call.parts.entries()) {
          const part = await s3.send(new UploadPartCommand({ Bucket: call.bucket, Key: call.key, UploadId,
                                                            PartNumber: i + 1, Body: text,
                                                            ChecksumAlgorithm: call.algorithm }));
          parts.push({ PartNumber: i + 1, ETag: part.ETag, [name]: part[name] });
        }
        const done = await s3.send(new CompleteMultipartUploadCommand({
          Bucket: call.bucket, Key: call.key, UploadId, MultipartUpload: { Parts: parts },
          ...(call.type ? { ChecksumType: call.type } : {}) }));
        out.checksum = done[name];
        out.type = done.ChecksumType;
        const got = await s3.send(new GetObjectCommand({ Bucket: call.bucket, Key: call.key, ChecksumMode: "ENABLED" }));
        out.body = await got.Body.transformToString();
        out.got = got[name];
        out.gotType = got.ChecksumType;
      }
      if (call.op === "get") {
        const got = await s3.send(new GetObjectCommand({ Bucket: call.bucket, Key: call.key }));
        out.body = await got.Body.transformToString();
      }
      if (call.op === "head") {
        const got = await s3.send(new HeadObjectCommand({ Bucket: call.bucket, Key: call.key, ChecksumMode: "ENABLED" }));
        out.checksums = {};
        for (const name of ["CRC32", "CRC32C", "CRC64NVME", "SHA1", "SHA256"])
          if (got["Checksum" + name]) out.checksums[name] = got["Checksum" + name];
      }
      console.log(JSON.stringify({ ok: true, ...out }));
    } catch (e) {
      console.log(JSON.stringify({ ok: false, name: e.name, code: e.Code, message: e.message,
                                   status: e.$metadata && e.$metadata.httpStatusCode }));
    }
  }
})();
"""


@skip_without_binary
@unittest.skipIf(NODE is None, "node is not installed")
@unittest.skipUnless(HAVE_SDK, "@aws-sdk/client-s3 is not installed (npm install it into %s)" % SDK_DIR)
class JsSdkTest(unittest.TestCase):
    def run_calls(self, endpoint, calls):
        env = dict(os.environ, NODE_PATH=os.path.join(SDK_DIR, "node_modules"))
        out = subprocess.run([NODE, "-e", SCRIPT, endpoint, ACCESS, SECRET], input=json.dumps(calls), env=env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
        self.assertEqual(len(lines), len(calls), out.stdout + out.stderr)
        return lines

    def test_default_uploads_are_stored_with_their_checksums(self):
        server, endpoint = start()
        try:
            body = "x" * 100000
            calls = [{"op": "create", "bucket": "jssdk"},
                     # The defaults: a stream in aws-chunked framing with a trailing CRC32, then a
                     # GET that asks for the checksum and checks the bytes against it.
                     {"op": "put", "bucket": "jssdk", "key": "k", "body": body, "stream": True},
                     {"op": "get", "bucket": "jssdk", "key": "k"},
                     {"op": "head", "bucket": "jssdk", "key": "k"}]
            algorithms = ["CRC32C", "CRC64NVME", "SHA1", "SHA256"]
            for a in algorithms:
                calls += [{"op": "put", "bucket": "jssdk", "key": a, "body": body + a, "stream": True, "algorithm": a},
                          {"op": "get", "bucket": "jssdk", "key": a},
                          {"op": "head", "bucket": "jssdk", "key": a}]
            calls += [{"op": "put", "bucket": "jssdk", "key": "bad", "body": body, "crc32": "AAAAAA=="},
                      {"op": "get", "bucket": "jssdk", "key": "bad"},
                      {"op": "put", "bucket": "jssdk", "key": "plain", "body": body, "stream": True, "plain": True},
                      {"op": "get", "bucket": "jssdk", "key": "plain", "plain": True}]
            out = iter(self.run_calls(endpoint, calls))
            self.assertTrue(next(out)["ok"])
            put, got, head = next(out), next(out), next(out)
            self.assertTrue(put["ok"], put)
            self.assertEqual(got, {"ok": True, "body": body})
            self.assertEqual(head["checksums"], {"CRC32": put["checksum"]})
            self.assertEqual(put["checksum"], base64.b64encode(struct.pack(">I", zlib.crc32(body.encode()))).decode())
            for a in algorithms:
                with self.subTest(a):
                    put, got, head = next(out), next(out), next(out)
                    self.assertTrue(put["ok"], put)
                    self.assertEqual(got, {"ok": True, "body": body + a})
                    self.assertEqual(head["checksums"], {a: put["checksum"]})
            sha = base64.b64encode(hashlib.sha256((body + "SHA256").encode()).digest()).decode()
            self.assertEqual(put["checksum"], sha)
            bad, missing = next(out), next(out)
            self.assertEqual((bad["ok"], bad["status"], bad["code"] or bad["name"]), (False, 400, "BadDigest"), bad)
            self.assertEqual((missing["ok"], missing["status"]), (False, 404), missing)
            plain, got = next(out), next(out)
            self.assertTrue(plain["ok"], plain)
            self.assertEqual(got, {"ok": True, "body": body})
        finally:
            server.cleanup()

    def test_multipart_checksums(self):
        server, endpoint = start()
        try:
            parts = ["a" * 70000, "b" * 1000]
            whole = "".join(parts).encode()
            raw = b"".join(struct.pack(">I", zlib.crc32(p.encode())) for p in parts)
            composite = base64.b64encode(struct.pack(">I", zlib.crc32(raw))).decode() + "-2"
            full = base64.b64encode(struct.pack(">I", zlib.crc32(whole))).decode()
            calls = [{"op": "create", "bucket": "jsparts"},
                     {"op": "multipart", "bucket": "jsparts", "key": "c", "algorithm": "CRC32", "parts": parts},
                     {"op": "multipart", "bucket": "jsparts", "key": "f", "algorithm": "CRC32", "type": "FULL_OBJECT",
                      "parts": parts}]
            out = self.run_calls(endpoint, calls)
            self.assertTrue(out[0]["ok"], out[0])
            for reply, checksum, kind in ((out[1], composite, "COMPOSITE"), (out[2], full, "FULL_OBJECT")):
                with self.subTest(kind):
                    self.assertEqual(reply, {"ok": True, "checksum": checksum, "type": kind, "body": whole.decode(),
                                             "got": checksum, "gotType": kind})
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
