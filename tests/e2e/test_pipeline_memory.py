"""One aggregation request must not take the server's memory: under a small
TAVRI_PIPELINE_MEMORY_MB a $lookup of a collection on itself (every document joined to every
other) is refused with the bound's message, the server's resident memory does not stay up, the
connection answers its next pipeline, and --help lists the setting."""

import subprocess
import unittest

from harness import SERVER_BIN, Server, skip_without_binary, rss_kib
from tavri_client import Client

BOUND = "pipeline needs more than 4 MiB of working memory (TAVRI_PIPELINE_MEMORY_MB)"
DOCS = 2000


@skip_without_binary
class PipelineMemoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The sanitizer build would hold freed memory in its quarantine: it gives it back at once here.
        cls.server = Server(env={"TAVRI_PIPELINE_MEMORY_MB": "4",
                                 "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:"
                                                 "allocator_release_to_os_interval_ms=0"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_self_lookup_is_refused_and_memory_comes_back(self):
        with Client(self.server.host, self.server.port, "json") as c:
            docs = [{"k": 1, "n": i, "pad": "x" * 200} for i in range(DOCS)]
            c.ok({"cmd": "insert_many", "collection": "c", "docs": docs})
            before = rss_kib(self.server.proc.pid)
            lookup = [{"$lookup": {"from": "c", "localField": "k", "foreignField": "k", "as": "j"}}]
            for _ in range(3):
                r = c.call({"cmd": "aggregate", "collection": "c", "pipeline": lookup})
                self.assertFalse(r.get("ok"), r)
                self.assertIn(BOUND, r.get("error", ""))
            # Unbounded the join would hold about 1.5 GB; refused, the server stays near where it was.
            self.assertLess(rss_kib(self.server.proc.pid), before + 96 * 1024)
            fits = [{"$match": {"n": {"$lt": 3}}},
                    {"$lookup": {"from": "c", "localField": "n", "foreignField": "n", "as": "j"}},
                    {"$project": {"n": 1, "m": {"$size": "$j"}}}]
            r = c.call({"cmd": "aggregate", "collection": "c", "pipeline": fits})
            self.assertTrue(r.get("ok"), r)
            self.assertEqual(sorted((d["n"], d["m"]) for d in r["data"]), [(0, 1), (1, 1), (2, 1)])

    def test_help_lists_the_setting(self):
        out = subprocess.run([SERVER_BIN, "--help"], capture_output=True, text=True, timeout=30).stdout
        self.assertIn("TAVRI_PIPELINE_MEMORY_MB", out)


if __name__ == "__main__":
    unittest.main()
