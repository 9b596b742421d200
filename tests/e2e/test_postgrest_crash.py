"""A server killed during 1000-document POSTs under /rest/v1: after each restart every
acknowledged POST is there whole and no POST is there in part."""

import json
import random
import shutil
import unittest

import requests

from harness import crash_rounds, skip_without_binary, stop_by_progress
from http_support import http_server

BATCH = 1000


@skip_without_binary
class KillDuringBatchPostsTest(unittest.TestCase):
    def test_each_post_is_whole_or_absent(self):
        rng = random.Random()
        server = http_server(secret=None)
        data_dir = server.data_dir
        acked = []
        try:
            for round_no in range(crash_rounds()):
                session = requests.Session()
                sent = {"n": 0}

                def step():
                    batch = round_no * 100000 + sent["n"]
                    sent["n"] += 1
                    docs = [{"b": batch, "i": i, "pad": "p" * 20} for i in range(BATCH)]
                    r = session.post(server.rest + "/rest/v1/crash", data=json.dumps(docs), timeout=60)
                    if r.status_code != 201:
                        raise AssertionError("POST refused: %d %s" % (r.status_code, r.text))
                    acked.append(batch)

                stop_by_progress(server, step, rng, min_acks=1, max_acks=2, max_extra_delay=0.05)
                session.close()
                server.stderr.close()
                server = http_server(secret=None, data_dir=data_dir)
                count = requests.get(server.rest + "/api/crash/count", timeout=60).json()["count"]
                self.assertEqual(count % BATCH, 0, "round %d: a POST was kept in part (%d documents)" % (round_no, count))
                self.assertGreaterEqual(count, len(acked) * BATCH, "round %d: acknowledged documents lost" % round_no)
                for batch in acked[-2:]:
                    q = json.dumps({"b": batch})
                    n = requests.get(server.rest + "/api/crash/count", params={"q": q}, timeout=60).json()["count"]
                    self.assertEqual(n, BATCH, "round %d: batch %d" % (round_no, batch))
        finally:
            server.cleanup()
            shutil.rmtree(server.root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
