"""$lookup through the real server: a document without the local field is joined under null, so it
receives the foreign documents whose field is null or missing, on every road a pipeline takes (a
live aggregate reading the foreign collection in one pass or through its query, documents
supplied with the request, a pinned snapshot)."""

import unittest

from harness import Server, skip_without_binary
from tavri_client import Client

LOOKUP = {"$lookup": {"from": "parts", "localField": "part", "foreignField": "code", "as": "j"}}


def joins(docs):
    """{order name: sorted names of the joined parts}."""
    return {d["name"]: sorted(j["name"] for j in d["j"]) for d in docs}


@skip_without_binary
class LookupJoinTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.c = Client(self.server.host, self.server.port, "json")

    def tearDown(self):
        self.c.close()
        self.server.cleanup()

    def test_missing_local_field_joins_null_and_missing_foreign_fields(self):
        c = self.c
        orders = [{"name": "has", "part": 7}, {"name": "null", "part": None}, {"name": "none"}]
        c.ok({"cmd": "insert_many", "collection": "orders", "docs": orders})
        c.ok({"cmd": "insert_many", "collection": "parts",
              "docs": [{"name": "seven", "code": 7.0}, {"name": "nulled", "code": None},
                       {"name": "codeless"}, {"name": "other", "code": 8}]})
        want = {"has": ["seven"], "null": ["codeless", "nulled"], "none": ["codeless", "nulled"]}

        def every_road():
            got = {"aggregate": joins(c.ok({"cmd": "aggregate", "collection": "orders", "pipeline": [LOOKUP]})),
                   "aggregate_docs": joins(c.ok({"cmd": "aggregate_docs", "pipeline": [LOOKUP], "docs": orders}))}
            snap = c.ok({"cmd": "snapshot_begin"})["snap"]
            try:
                got["snapshot_aggregate"] = joins(c.ok({"cmd": "snapshot_aggregate", "snap": snap,
                                                        "collection": "orders", "pipeline": [LOOKUP]}))
            finally:
                c.ok({"cmd": "snapshot_end", "snap": snap})
            return got

        # A small foreign collection is read in one pass; a large one through the query.
        self.assertEqual(every_road(), dict.fromkeys(("aggregate", "aggregate_docs", "snapshot_aggregate"), want))
        c.ok({"cmd": "insert_many", "collection": "parts", "docs": [{"name": "f", "code": i} for i in range(100, 300)]})
        self.assertEqual(every_road(), dict.fromkeys(("aggregate", "aggregate_docs", "snapshot_aggregate"), want))
        # Only a null local value reaches the documents without the field.
        only_seven = c.ok({"cmd": "aggregate", "collection": "orders",
                           "pipeline": [{"$match": {"name": "has"}}, LOOKUP]})
        self.assertEqual(joins(only_seven), {"has": ["seven"]})


if __name__ == "__main__":
    unittest.main()
