"""Collection options, index listing, text indexes and read snapshots over the native protocol."""

import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


@skip_without_binary
class IndexesSnapshotsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port, "json")

    def test_create_collection_with_options(self):
        with self.client() as c:
            self.assertEqual(c.ok({"cmd": "create_collection_with_options", "collection": "opt_none"}),
                             "collection created")
            self.assertEqual(c.ok({"cmd": "create_collection_with_options", "collection": "opt_some",
                                   "options": {"compress": False}}), "collection created")
            c.ok({"cmd": "insert", "collection": "opt_some", "doc": {"a": 1}})
            self.assertEqual(c.ok({"cmd": "count", "collection": "opt_some"}), {"count": 1})
            err = c.call({"cmd": "create_collection_with_options", "collection": "opt_bad",
                          "options": {"compress": "no"}})["error"]
            self.assertTrue(err.startswith("invalid 'options': "), err)
            self.assertNotIn("opt_bad", c.ok({"cmd": "list_collections"}))
            err = c.call({"cmd": "create_collection_with_options", "collection": "opt_none"})["error"]
            self.assertIn("opt_none", err)
            self.assertEqual(c.call({"cmd": "create_collection_with_options"})["error"], "missing 'collection'")

    def test_list_indexes(self):
        with self.client() as c:
            c.ok({"cmd": "insert", "collection": "li", "doc": {"a": 1, "b": 2}})
            c.ok({"cmd": "create_index", "collection": "li", "field": "a"})
            c.ok({"cmd": "create_composite_index", "collection": "li", "fields": ["a", "b"]})
            listed = c.ok({"cmd": "list_indexes", "collection": "li"})
            self.assertIsInstance(listed, list)
            fields = [d.get("fields") for d in listed]
            self.assertIn(["a"], fields)
            self.assertIn(["a", "b"], fields)
            name = next(d["name"] for d in listed if d.get("fields") == ["a"])
            self.assertEqual(c.ok({"cmd": "drop_index", "collection": "li", "index": name}), "index dropped")
            self.assertEqual(len(c.ok({"cmd": "list_indexes", "collection": "li"})), len(listed) - 1)
            self.assertEqual(c.call({"cmd": "list_indexes"})["error"], "missing 'collection'")

    def test_text_index_and_search(self):
        with self.client() as c:
            c.ok({"cmd": "insert_many", "collection": "articles", "docs": [
                {"title": "red apples", "body": "apples grow on trees in the orchard"},
                {"title": "green pears", "body": "pears are sweet"},
                {"title": "apple pie", "body": "bake apples with sugar"},
            ]})
            for req, msg in [
                ({"cmd": "create_text_index", "collection": "articles"}, "missing 'fields' array"),
                ({"cmd": "create_text_index", "collection": "articles", "fields": "title"},
                 "missing 'fields' array"),
                ({"cmd": "create_text_index", "collection": "articles", "fields": ["title", 5]},
                 "'fields' must be an array of strings"),
                ({"cmd": "text_search", "collection": "articles", "query": 5}, "missing 'query' string"),
                ({"cmd": "text_search", "query": "x"}, "missing 'collection'"),
            ]:
                with self.subTest(req=req):
                    self.assertEqual(c.call(req)["error"], msg)
            err = c.call({"cmd": "text_search", "collection": "articles", "query": "apples"})["error"]
            self.assertIn("no text index", err)
            # A search on a collection that does not exist must not create it.
            c.call({"cmd": "text_search", "collection": "ghost", "query": "apples"})
            self.assertNotIn("ghost", c.ok({"cmd": "list_collections"}))

            self.assertEqual(c.ok({"cmd": "create_text_index", "collection": "articles",
                                   "fields": ["title", "body"]}), "text index created")
            hits = c.ok({"cmd": "text_search", "collection": "articles", "query": "apples"})
            self.assertTrue(hits)
            self.assertTrue(all("_score" in h for h in hits))
            self.assertNotIn("green pears", [h["title"] for h in hits])
            scores = [h["_score"] for h in hits]
            self.assertEqual(scores, sorted(scores, reverse=True))
            one = c.ok({"cmd": "text_search", "collection": "articles", "query": "apples", "limit": 1})
            self.assertEqual(len(one), 1)
            # A bad limit falls back to 10; a string highlight means no snippets.
            for extra in ({"limit": -1}, {"limit": "x"}, {"highlight": "yes"}):
                with self.subTest(extra=extra):
                    got = c.ok(dict({"cmd": "text_search", "collection": "articles", "query": "apples"}, **extra))
                    self.assertEqual(len(got), len(hits))
                    self.assertTrue(all("_highlights" not in h for h in got))
            lit = c.ok({"cmd": "text_search", "collection": "articles", "query": "apples",
                        "highlight": {"snippet_chars": 40}})
            self.assertTrue(all("_highlights" in h for h in lit))

            # Writes after the build reach the search.
            c.ok({"cmd": "insert", "collection": "articles", "doc": {"title": "apples", "body": "new crop"}})
            c.ok({"cmd": "delete", "collection": "articles", "query": {"title": "red apples"}})
            titles = [h["title"] for h in c.ok({"cmd": "text_search", "collection": "articles", "query": "apples"})]
            self.assertIn("apples", titles)
            self.assertNotIn("red apples", titles)

            # Dropping the collection drops its text index with it.
            c.ok({"cmd": "drop_collection", "collection": "articles"})
            c.ok({"cmd": "insert", "collection": "articles", "doc": {"title": "apples again"}})
            err = c.call({"cmd": "text_search", "collection": "articles", "query": "apples"})["error"]
            self.assertIn("no text index", err)

    def test_aggregate_docs(self):
        with self.client() as c:
            docs = [{"k": "a", "v": 1}, {"k": "b", "v": 2}, {"k": "a", "v": 3}]
            got = c.ok({"cmd": "aggregate_docs", "docs": docs, "pipeline": [
                {"$match": {"k": "a"}}, {"$group": {"_id": "$k", "total": {"$sum": "$v"}}}]})
            self.assertEqual(got, [{"_id": "a", "total": 4}])
            self.assertEqual(c.ok({"cmd": "aggregate_docs", "docs": [], "pipeline": [{"$match": {}}]}), [])
            # $out on the request's own documents writes nothing.
            c.ok({"cmd": "aggregate_docs", "docs": docs, "pipeline": [{"$out": "agg_docs_out"}]})
            self.assertNotIn("agg_docs_out", c.ok({"cmd": "list_collections"}))
            for req, msg in [
                ({"cmd": "aggregate_docs", "docs": docs}, "missing 'pipeline'"),
                ({"cmd": "aggregate_docs", "pipeline": []}, "missing 'docs' array"),
                ({"cmd": "aggregate_docs", "pipeline": [], "docs": {"a": 1}}, "missing 'docs' array"),
                ({"cmd": "aggregate_docs", "pipeline": [], "docs": [1]}, "'docs' must be an array of documents"),
            ]:
                with self.subTest(req=req):
                    self.assertEqual(c.call(req)["error"], msg)

    def test_snapshot_reads(self):
        with self.client() as c, self.client() as other:
            c.ok({"cmd": "insert_many", "collection": "snap", "docs": [{"n": 1}, {"n": 2}, {"n": 3}]})
            snap = c.ok({"cmd": "snapshot_begin"})["snap"]
            c.ok({"cmd": "insert", "collection": "snap", "doc": {"n": 4}})
            c.ok({"cmd": "update", "collection": "snap", "query": {"n": 1}, "update": {"$set": {"n": 10}}})
            c.ok({"cmd": "delete", "collection": "snap", "query": {"n": 3}})
            self.assertEqual(c.ok({"cmd": "count", "collection": "snap"}), {"count": 3})
            # Any connection may read through the handle; the view is frozen at the pin.
            self.assertEqual(other.ok({"cmd": "snapshot_count", "collection": "snap", "snap": snap}), 3)
            found = other.ok({"cmd": "snapshot_find", "collection": "snap", "snap": snap,
                              "query": {"n": {"$lt": 10}}})
            self.assertEqual(sorted(d["n"] for d in found), [1, 2, 3])
            agg = c.ok({"cmd": "snapshot_aggregate", "collection": "snap", "snap": snap,
                        "pipeline": [{"$group": {"_id": None, "total": {"$sum": "$n"}}}]})
            self.assertEqual(agg[0]["total"], 6)
            self.assertEqual(c.ok({"cmd": "snapshot_end", "snap": snap}), "snapshot closed")
            err = c.call({"cmd": "snapshot_count", "collection": "snap", "snap": snap})["error"]
            self.assertIn(str(snap), err)
            self.assertEqual(c.ok({"cmd": "snapshot_end", "snap": 12345}), "snapshot closed")
            for req, msg in [
                ({"cmd": "snapshot_find", "snap": "x"}, "missing 'collection'"),
                ({"cmd": "snapshot_find", "collection": "snap"}, "missing 'snap'"),
                ({"cmd": "snapshot_count", "collection": "snap", "snap": -1}, "missing 'snap'"),
                ({"cmd": "snapshot_aggregate", "collection": "snap", "snap": 1}, "missing 'pipeline'"),
                ({"cmd": "snapshot_end", "snap": "1"}, "missing 'snap'"),
            ]:
                with self.subTest(req=req):
                    self.assertEqual(c.call(req)["error"], msg)


if __name__ == "__main__":
    unittest.main()
