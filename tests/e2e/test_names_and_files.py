"""Name rules shared by every command, index names and their files, and the modes of the data directory."""

import os
import stat
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


def files_ending(root, suffix):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names if f.endswith(suffix))


@skip_without_binary
class NamesAndFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port)

    def test_nul_in_field_names_is_refused_by_every_index_command(self):
        nul = "invalid query: index field names may not contain NUL"
        with self.client() as c:
            c.ok({"cmd": "insert", "collection": "nul", "doc": {"a": 1}})
            cases = [
                {"cmd": "create_index", "field": "a\0b"},
                {"cmd": "create_unique_index", "field": "a\0b"},
                {"cmd": "create_ttl_index", "field": "a\0b", "expireAfterSeconds": 5},
                {"cmd": "create_geo_index", "field": "a\0b"},
                {"cmd": "create_composite_index", "fields": ["a", "b\0"]},
                {"cmd": "create_vector_index", "field": "a\0b", "dimension": 2},
                {"cmd": "create_text_index", "fields": ["a\0b"]},
            ]
            for req in cases:
                r = c.call(dict(req, collection="nul"))
                self.assertEqual(r.get("error"), nul, req["cmd"])
            self.assertEqual(c.ok({"cmd": "list_indexes", "collection": "nul"}), [])

    def test_tsdb_is_reserved_like_sql(self):
        with self.client() as c:
            for name in ("sql", "tsdb", "rec"):
                r = c.call({"cmd": "create_database", "name": name})
                self.assertTrue(r["error"].startswith("invalid database name: '%s' is reserved" % name), r)
                self.assertEqual(c.call({"cmd": "use_db", "name": name}).get("error"),
                                 "database not found: " + name)
                self.assertEqual(c.call({"cmd": "find", "collection": "x", "db": name}).get("error"),
                                 "database not found: " + name)
        self.assertFalse(os.path.exists(os.path.join(self.server.data_dir, "tsdb")))

    def test_one_composite_index_per_public_name(self):
        with self.client() as c:
            c.ok({"cmd": "insert", "collection": "comp", "doc": {"a": 1, "b": 2, "a_b": 3}})
            self.assertEqual(c.ok({"cmd": "create_composite_index", "collection": "comp", "fields": ["a", "b"]}),
                             {"index": "a_b"})
            self.assertEqual(c.ok({"cmd": "create_composite_index", "collection": "comp", "fields": ["a_b"]}),
                             {"index": "a_b"})
            names = [i["name"] for i in c.ok({"cmd": "list_indexes", "collection": "comp"})]
            self.assertEqual(names, ["a_b"])
            c.ok({"cmd": "drop_index", "collection": "comp", "index": "a_b"})
            self.assertEqual(c.ok({"cmd": "list_indexes", "collection": "comp"}), [])
            self.assertFalse(c.call({"cmd": "drop_index", "collection": "comp", "index": "a_b"})["ok"])

    def test_dropping_an_index_removes_its_escaped_file(self):
        root = self.server.data_dir
        with self.client() as c:
            c.ok({"cmd": "insert", "collection": "places", "doc": {"pos/x": {"lat": 1.0, "lon": 2.0}}})
            c.ok({"cmd": "create_geo_index", "collection": "places", "field": "pos/x"})
            self.assertEqual([os.path.basename(f) for f in files_ending(root, ".geoidx")],
                             ["places.pos%2Fx.geoidx"])
            c.ok({"cmd": "drop_index", "collection": "places", "index": "_geo_pos/x"})
            self.assertEqual(files_ending(root, ".geoidx"), [])

    def test_directories_under_the_data_root_are_owner_only(self):
        with self.client() as c:
            c.ok({"cmd": "create_database", "name": "modes"})
            c.ok({"cmd": "insert", "collection": "m", "db": "modes", "doc": {"n": 1}})
            c.ok({"cmd": "insert", "collection": "m", "doc": {"n": 1}})
            c.ok({"cmd": "create_text_index", "collection": "m", "fields": ["n"]})
        loose = []
        for d, dirs, _ in os.walk(self.server.data_dir):
            for name in dirs:
                path = os.path.join(d, name)
                if stat.S_IMODE(os.stat(path).st_mode) & 0o077:
                    loose.append(os.path.relpath(path, self.server.data_dir))
        self.assertEqual(loose, [])
        self.assertTrue(os.path.isdir(os.path.join(self.server.data_dir, "modes")))


if __name__ == "__main__":
    unittest.main()
