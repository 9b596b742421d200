"""The analytic aggregation stages over the native protocol: exact reply bytes through aggregate,
aggregate_docs and snapshot_aggregate, graph reads that follow edge changes, and a differential
check of the window stage against SQLite's window functions and recursive CTEs."""

import json
import random
import sqlite3
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client


def req(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


@skip_without_binary
class AnalyticStagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def client(self):
        return Client(self.server.host, self.server.port, "json")

    def test_each_stage_through_aggregate_docs_gives_exact_bytes(self):
        cases = [
            ([{"$setWindowFields": {"sortBy": {"t": 1}, "output": {"s": {"$sum": "$x", "window": {"documents": ["unbounded", "current"]}},
                                                                  "r": {"$rank": {}}}}}],
             [{"t": 2, "x": 0.2}, {"t": 1, "x": 0.1}],
             b'{"ok":true,"data":[{"t":1,"x":0.1,"s":0.1,"r":1},{"t":2,"x":0.2,"s":0.30000000000000004,"r":2}]}'),
            ([{"$fill": {"sortBy": {"t": 1}, "output": {"v": {"method": "linear"}}}}],
             [{"t": 1, "v": 1}, {"t": 2}, {"t": 3, "v": 3}],
             b'{"ok":true,"data":[{"t":1,"v":1},{"t":2,"v":2.0},{"t":3,"v":3}]}'),
            ([{"$densify": {"field": "x", "range": {"step": 1, "bounds": "partition"}}}],
             [{"x": 0}, {"x": 2}],
             b'{"ok":true,"data":[{"x":0},{"x":1},{"x":2}]}'),
            ([{"$ohlcv": {"time": "t", "price": "p", "interval": "1h"}}],
             [{"t": "2024-05-01T10:15:00Z", "p": 100}],
             b'{"ok":true,"data":[{"time":"2024-05-01T10:00:00Z","open":100.0,"high":100.0,"low":100.0,"close":100.0,"count":1}]}'),
        ]
        with self.client() as c:
            for pipeline, docs, want in cases:
                with self.subTest(stage=list(pipeline[0])[0]):
                    self.assertEqual(c.call_raw(req({"cmd": "aggregate_docs", "pipeline": pipeline, "docs": docs})), want)

    def test_caps_fail_whole_run_and_server_serves_on(self):
        with self.client() as c:
            got = c.call_raw(req({"cmd": "aggregate_docs", "docs": [{"x": 0}], "pipeline": [
                {"$densify": {"field": "x", "range": {"step": 1, "bounds": [0, 1000001]}}}]}))
            self.assertEqual(got, b'{"ok":false,"error":"invalid query: $densify would generate more than 1000000 values; '
                                  b'narrow the bounds, raise the step or partition less"}')
            self.assertEqual(c.call_raw(req({"cmd": "aggregate_docs", "docs": [{"a": 1}], "pipeline": [{"$count": "n"}]})),
                             b'{"ok":true,"data":[{"n":1}]}')

    def test_graph_stages_on_collections_and_snapshots(self):
        with self.client() as c:
            c.ok({"cmd": "insert_many", "collection": "edges", "docs": [
                {"f": "a", "t": "b", "w": 2}, {"f": "b", "t": "c", "w": 1}, {"f": "a", "t": "c", "w": 5}]})
            c.ok({"cmd": "insert_many", "collection": "starts", "docs": [{"s": "a"}]})
            graph = [{"$graphLookup": {"from": "edges", "startWith": "$s", "connectFromField": "t", "connectToField": "f",
                                       "as": "reach", "depthField": "d"}}]
            got = c.ok({"cmd": "aggregate", "collection": "starts", "pipeline": graph})
            self.assertEqual([(e["f"], e["t"], e["d"]) for e in got[0]["reach"]], [("a", "b", 0), ("a", "c", 0), ("b", "c", 1)])
            path = [{"$shortestPath": {"from": "edges", "source": "$s", "target": "c", "edgeFrom": "f", "edgeTo": "t",
                                       "weight": "w", "as": "p", "costField": "cost"}},
                    {"$project": {"_id": 0, "cost": 1}}]
            self.assertEqual(c.call_raw(req({"cmd": "aggregate", "collection": "starts", "pipeline": path})),
                             b'{"ok":true,"data":[{"cost":3.0}]}')
            snap = c.ok({"cmd": "snapshot_begin"})["snap"]
            c.ok({"cmd": "delete", "collection": "edges", "query": {"f": "b"}})
            # The live read sees the removed edge gone; the snapshot still walks it.
            self.assertEqual(c.call_raw(req({"cmd": "aggregate", "collection": "starts", "pipeline": path})),
                             b'{"ok":true,"data":[{"cost":5.0}]}')
            self.assertEqual(c.call_raw(req({"cmd": "snapshot_aggregate", "collection": "starts", "snap": snap,
                                             "pipeline": path})),
                             b'{"ok":true,"data":[{"cost":3.0}]}')
            c.ok({"cmd": "snapshot_end", "snap": snap})
            # A missing edge collection reads as empty.
            missing = [{"$graphLookup": {"from": "no_such_edges", "startWith": "$s", "connectFromField": "t",
                                         "connectToField": "f", "as": "r"}}, {"$project": {"_id": 0, "r": 1}}]
            self.assertEqual(c.call_raw(req({"cmd": "aggregate", "collection": "starts", "pipeline": missing})),
                             b'{"ok":true,"data":[{"r":[]}]}')

    def test_window_functions_agree_with_sqlite(self):
        rng = random.Random(23)
        docs = [{"id": i, "g": rng.randrange(4), "v": rng.randrange(10)} for i in range(300)]
        db = sqlite3.connect(":memory:")
        db.execute("create table t(id integer, g integer, v integer)")
        db.executemany("insert into t values (?, ?, ?)", [(d["id"], d["g"], d["v"]) for d in docs])
        want = {row[0]: row[1:] for row in db.execute(
            "select id, rank() over w, dense_rank() over w, row_number() over w,"
            " sum(v) over (partition by g order by v, id rows between unbounded preceding and current row),"
            " lag(v) over (partition by g order by v, id)"
            " from t window w as (partition by g order by v)")}
        pipeline = [{"$setWindowFields": {"partitionBy": "$g", "sortBy": {"v": 1, "id": 1}, "output": {
            "n": {"$documentNumber": {}},
            "run": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}},
            "lag": {"$shift": {"output": "$v", "by": -1}}}}},
            {"$setWindowFields": {"partitionBy": "$g", "sortBy": {"v": 1}, "output": {
                "rank": {"$rank": {}}, "dense": {"$denseRank": {}}}}}]
        with self.client() as c:
            got = c.ok({"cmd": "aggregate_docs", "pipeline": pipeline, "docs": docs})
        self.assertEqual(len(got), len(docs))
        for d in got:
            rank, dense, _, run, lag = want[d["id"]]
            self.assertEqual((d["rank"], d["dense"], d["run"], d["lag"]), (rank, dense, run, lag), d)
        # row_number over (g, v, id) is the documents' position.
        numbers = {row[0]: row[1] for row in db.execute(
            "select id, row_number() over (partition by g order by v, id) from t")}
        self.assertEqual({d["id"]: d["n"] for d in got}, numbers)

        # Reachability: a recursive CTE against $graphLookup.
        edges = [{"f": rng.randrange(40), "t": rng.randrange(40)} for _ in range(80)]
        db.execute("create table e(f integer, t integer)")
        db.executemany("insert into e values (?, ?)", [(x["f"], x["t"]) for x in edges])
        reach = {row[0] for row in db.execute(
            "with recursive r(n) as (select 0 union select e.t from e join r on e.f = r.n) select n from r")}
        with self.client() as c:
            out = c.ok({"cmd": "aggregate_docs", "docs": [{"s": 0}], "pipeline": [
                {"$graphLookup": {"from": "diff_edges", "startWith": "$s", "connectFromField": "t",
                                  "connectToField": "f", "as": "r"}}]})
            self.assertEqual(out, [{"s": 0, "r": []}])
            c.ok({"cmd": "insert_many", "collection": "diff_edges", "docs": edges})
            out = c.ok({"cmd": "aggregate_docs", "docs": [{"s": 0}], "pipeline": [
                {"$graphLookup": {"from": "diff_edges", "startWith": "$s", "connectFromField": "t",
                                  "connectToField": "f", "as": "r"}}]})
        got_reach = {0} | {d["t"] for d in out[0]["r"]}
        self.assertEqual(got_reach, reach)


if __name__ == "__main__":
    unittest.main()
