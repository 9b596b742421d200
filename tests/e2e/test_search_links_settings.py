"""vector_search and the link commands through the real binary, and the TAVRI_CACHE_SIZE start-up setting."""

import subprocess
import unittest

from harness import SERVER_BIN, Server, skip_without_binary
from tavri_client import Client


@skip_without_binary
class SearchAndLinksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port)

    def test_vector_search(self):
        with self.client() as c:
            c.ok({"cmd": "insert_many", "collection": "vec", "docs": [
                {"name": "a", "v": [1.0, 0.0]}, {"name": "b", "v": [0.0, 1.0]}, {"name": "c", "v": [0.9, 0.1]},
                {"name": "short", "v": [1.0]}]})
            self.assertEqual(c.ok({"cmd": "create_vector_index", "collection": "vec", "field": "v",
                                   "dimension": 2, "metric": "euclidean"}), "vector index created")
            hits = c.ok({"cmd": "vector_search", "collection": "vec", "field": "v", "vector": [1, 0], "limit": 2})
            self.assertEqual([h["name"] for h in hits], ["a", "c"])
            self.assertEqual(hits[0]["_distance"], 0)
            self.assertEqual(hits[0]["_similarity"], 1)
            # A limit that is not a plain unsigned integer takes the default; the short vector was left out.
            hits = c.ok({"cmd": "vector_search", "collection": "vec", "field": "v", "vector": [0, 1], "limit": -1,
                         "ef_search": "x"})
            self.assertEqual([h["name"] for h in hits], ["b", "c", "a"])
            self.assertEqual(c.ok({"cmd": "vector_search", "collection": "vec", "field": "v", "vector": [0, 1],
                                   "limit": 0}), [])
            cases = [
                ({"field": "v", "vector": [1, 0]}, "missing 'collection'"),
                ({"collection": "vec", "vector": [1, 0]}, "missing 'field'"),
                ({"collection": "vec", "field": "v"}, "missing 'vector' array"),
                ({"collection": "vec", "field": "v", "vector": "1,0"}, "missing 'vector' array"),
                ({"collection": "vec", "field": "v", "vector": [1, "0"]}, "'vector' must be an array of numbers"),
                ({"collection": "vec", "field": "v", "vector": [1, 0, 0]},
                 "invalid query: query vector dimension mismatch: expected 2, got 3"),
                ({"collection": "vec", "field": "w", "vector": [1, 0]},
                 "invalid query: no vector index on field 'w'; create one with create_vector_index"),
            ]
            for req, error in cases:
                r = c.call(dict(req, cmd="vector_search"))
                self.assertEqual(r.get("error"), error, req)

    def test_link_commands_on_a_database_without_links(self):
        with self.client() as c:
            self.assertEqual(c.ok({"cmd": "list_links"}), [])
            cases = [
                ({"cmd": "unlink_collection", "collection": "remote"}, 'no such linked collection "remote"'),
                ({"cmd": "unlink_collection", "collection": ""}, "missing 'collection'"),
                ({"cmd": "link_collection", "collection": "", "url": "tavri://h:1/db/c"},
                 "missing 'collection' (the local link name)"),
                ({"cmd": "link_collection", "collection": "remote", "url": ""}, "missing 'url'"),
                ({"cmd": "link_collection", "collection": "remote", "url": "tavri://h:1/db/c"},
                 'invalid query: link URL collection path must be a single segment \u2014 got "db/c"'),
            ]
            for req, error in cases:
                self.assertEqual(c.call(req).get("error"), error, req)
            # The refused link left nothing behind.
            self.assertEqual(c.ok({"cmd": "list_links"}), [])


@skip_without_binary
class CacheSizeSettingTest(unittest.TestCase):
    def test_valid_sizes_are_applied_and_reported(self):
        for value in ("0", "+4096"):
            server = Server(env={"TAVRI_CACHE_SIZE": value})
            try:
                with Client(server.host, server.port) as c:
                    c.ok({"cmd": "insert", "collection": "c", "doc": {"n": 1}})
                    self.assertEqual(c.ok({"cmd": "find", "collection": "c"})[0]["n"], 1)
                self.assertIn("doc cache capacity: %d per collection" % int(value), server.log())
            finally:
                server.cleanup()

    def test_a_bad_size_stops_start_up(self):
        for value in ("abc", "-1", "", "18446744073709551616"):
            with self.subTest(value=value):
                p = subprocess.run([SERVER_BIN], env={"TAVRI_CACHE_SIZE": value, "TAVRI_MODE": "memory",
                                                      "TAVRI_ADDR": "127.0.0.1:0",
                                                      "ASAN_OPTIONS": "detect_leaks=0"},
                                   capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 101)
                self.assertIn(b"TAVRI_CACHE_SIZE must be a valid usize", p.stderr)


if __name__ == "__main__":
    unittest.main()
