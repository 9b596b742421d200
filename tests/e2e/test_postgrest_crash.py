"""A server killed during 1000-row POSTs under /rest/v1, to a document collection and to an SQL
table in turn: after each restart every acknowledged POST is there whole and none in part."""

import collections
import json
import random
import shutil
import unittest

import requests

from harness import crash_rounds, skip_without_binary, stop_by_progress
from http_support import http_server
from tavri_client import Client

BATCH = 1000
ENV = {"TAVRI_SQL": "1", "TAVRI_PGRST_MAX_ROWS": "1000000"}


@skip_without_binary
class KillDuringBatchPostsTest(unittest.TestCase):
    def test_each_post_is_whole_or_absent(self):
        rng = random.Random()
        server = http_server(secret=None, env=ENV)
        with Client(server.host, server.port) as c:
            reply = c.call({"cmd": "sql", "sql": "CREATE TABLE rows_t (id INT PRIMARY KEY, b INT, pad TEXT)"})
            self.assertTrue(reply.get("ok"), reply)
        data_dir = server.data_dir
        acked = {"docs": [], "rows_t": []}
        sent = {"n": 0}
        try:
            for round_no in range(crash_rounds()):
                session = requests.Session()

                def step():
                    batch = sent["n"]
                    sent["n"] += 1
                    target = "docs" if batch % 2 else "rows_t"
                    rows = [{"id": batch * BATCH + i, "b": batch, "pad": "p" * 20} for i in range(BATCH)]
                    r = session.post(server.rest + "/rest/v1/" + target, data=json.dumps(rows), timeout=60)
                    if r.status_code != 201:
                        raise AssertionError("POST refused: %d %s" % (r.status_code, r.text))
                    acked[target].append(batch)

                stop_by_progress(server, step, rng, min_acks=1, max_acks=3, max_extra_delay=0.05)
                session.close()
                server.stderr.close()
                server = http_server(secret=None, env=ENV, data_dir=data_dir)
                for target, batches in acked.items():
                    r = requests.get(server.rest + "/rest/v1/%s?select=b" % target, timeout=60)
                    # A collection no POST reached before the first kill does not exist yet (404).
                    if r.status_code == 404 and not batches:
                        continue
                    self.assertEqual(r.status_code, 200, r.text)
                    rows = r.json()
                    counts = collections.Counter(r["b"] for r in rows)
                    partial = {b: n for b, n in counts.items() if n != BATCH}
                    self.assertEqual(partial, {}, "round %d, %s: POSTs kept in part" % (round_no, target))
                    missing = [b for b in batches if counts.get(b) != BATCH]
                    self.assertEqual(missing, [], "round %d, %s: acknowledged POSTs lost" % (round_no, target))
        finally:
            server.cleanup()
            shutil.rmtree(server.root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
