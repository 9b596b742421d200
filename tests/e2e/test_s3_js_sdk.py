"""The S3 API through the AWS SDK for JavaScript v3, which by default sends a PutObject body in
aws-chunked framing with a trailing checksum (a streaming payload the server does not take): the
SDK must report the server's NotImplemented error, not a reset connection, and the same client
configured to send plain payloads stores and reads the object.

Needs node and the @aws-sdk/client-s3 package: the test looks for node_modules in
TAVRI_JS_SDK_DIR, else in build/jssdk of the tree (`npm install @aws-sdk/client-s3` there), and
skips with the reason when either is missing."""

import json
import os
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
const { S3Client, CreateBucketCommand, PutObjectCommand, GetObjectCommand } = require("@aws-sdk/client-s3");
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
        await s3.send(new PutObjectCommand({ Bucket: call.bucket, Key: call.key, Body: body,
                                             ContentLength: Buffer.byteLength(call.body) }));
      }
      if (call.op === "get") {
        const got = await s3.send(new GetObjectCommand({ Bucket: call.bucket, Key: call.key }));
        out.body = await got.Body.transformToString();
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

    def test_default_put_is_refused_with_the_servers_error_and_plain_payloads_are_stored(self):
        server, endpoint = start()
        try:
            body = "x" * 100000
            create, streaming, plain, got = self.run_calls(endpoint, [
                {"op": "create", "bucket": "js"},
                {"op": "put", "bucket": "js", "key": "k", "body": body, "stream": True},
                {"op": "put", "bucket": "js", "key": "k", "body": body, "stream": True, "plain": True},
                {"op": "get", "bucket": "js", "key": "k", "plain": True},
            ])
            self.assertTrue(create["ok"], create)
            self.assertFalse(streaming["ok"], streaming)
            self.assertEqual((streaming["status"], streaming["name"]), (501, "NotImplemented"), streaming)
            self.assertIn("requestChecksumCalculation", streaming["message"])
            self.assertTrue(plain["ok"], plain)
            self.assertEqual(got, {"ok": True, "body": body})
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
