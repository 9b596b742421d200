"""The /rest/v1 answers a stock PostgREST client relies on, through the real server with
python-requests and curl: a name that is neither a table nor a collection, the single-object media
type (one row, or 406 before any write), other media types, the count preference on its own, and
conflicts on keys, references and unique fields, on the collection, SQL-table and time-series
roads."""

import threading
import unittest

import requests

from harness import skip_without_binary
from http_support import http_server
from test_postgrest import curl, run_sql

OBJECT = "application/vnd.pgrst.object+json"
OBJECT_TYPE = "application/vnd.pgrst.object+json; charset=utf-8"


def pgrst(code, message, details=None):
    return {"code": code, "details": details, "hint": None, "message": message}


@skip_without_binary
class DialectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, env={"TAVRI_SQL": "1", "TAVRI_TSDB": "1"})
        cls.url = cls.server.rest + "/rest/v1"
        r = requests.post(cls.url + "/pets", json=[{"name": n, "age": a} for n, a in [("Ann", 3), ("Bob", 5), ("Cid", 7)]],
                          timeout=30)
        assert r.status_code == 201, r.text
        r = requests.post(cls.server.rest + "/api/pets/indexes", json={"type": "unique", "field": "name"}, timeout=30)
        assert r.status_code == 200, r.text
        run_sql(cls.server, "CREATE TABLE owner (id INT PRIMARY KEY, name TEXT UNIQUE)")
        run_sql(cls.server, "CREATE TABLE dog (id INT PRIMARY KEY, owner_id INT REFERENCES owner(id), name TEXT)")
        run_sql(cls.server, "INSERT INTO owner (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')")
        r = requests.post(cls.url + "/load", json=[{"ts": 1000 * i, "host": "h", "cpu": float(i)} for i in (1, 2)],
                          headers={"Content-Profile": "tsdb"}, timeout=30)
        assert r.status_code == 201, r.text

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def call(self, method, path, accept=None, prefer=None, **kw):
        headers = dict(kw.pop("headers", {}))
        if accept is not None:
            headers["Accept"] = accept
        if prefer is not None:
            headers["Prefer"] = prefer
        return requests.request(method, self.url + path, headers=headers, timeout=30, **kw)

    def test_a_missing_table_is_not_found(self):
        missing = pgrst("PGRST205", "Could not find the table 'tavri.nowhere' in the schema cache")
        for method, body in [("GET", None), ("PATCH", {"a": 1}), ("DELETE", None)]:
            r = self.call(method, "/nowhere?a=eq.1", json=body)
            self.assertEqual((r.status_code, r.reason, r.json()), (404, "Not Found", missing), method)
        # Asking created nothing; the first insert makes the collection, which then reads.
        self.assertEqual(self.call("GET", "/nowhere").status_code, 404)
        self.assertEqual(self.call("POST", "/nowhere", json={"a": 1}).status_code, 201)
        self.assertEqual(self.call("GET", "/nowhere?select=a").json(), [{"a": 1}])

    def test_single_object_reads(self):
        # (path, headers, status, body): exactly one row is that row as an object, on every road.
        ts = {"Accept-Profile": "tsdb"}
        cases = [
            ("/pets?name=eq.Bob&select=name,age", {}, 200, {"name": "Bob", "age": 5}),
            ("/owner?id=eq.2", {}, 200, {"id": 2, "name": "b"}),
            ("/load?select=cpu&agg=max&interval=1000&ts=gte.2000", ts, 200, {"ts": 2000, "value": 2.0}),
            ("/pets?age=gt.4", {}, 406, pgrst("PGRST116", "JSON object requested, multiple (or no) rows returned",
                                              "The result contains 2 rows")),
            ("/owner?id=gt.10", {}, 406, pgrst("PGRST116", "JSON object requested, multiple (or no) rows returned",
                                               "The result contains 0 rows")),
            ("/load?select=cpu&agg=max&interval=1000", ts, 406,
             pgrst("PGRST116", "JSON object requested, multiple (or no) rows returned", "The result contains 2 rows")),
        ]
        for path, headers, status, body in cases:
            r = self.call("GET", path, OBJECT, headers=headers)
            self.assertEqual((r.status_code, r.json()), (status, body), path)
            if status == 200:
                self.assertEqual(r.headers["Content-Type"], OBJECT_TYPE, path)
        status, headers, body = curl(self.url + "/pets?name=eq.Ann&select=name", "-H", "Accept: " + OBJECT)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b'{"name":"Ann"}'))

    def test_media_types(self):
        # (Accept, what comes back): the array forms, the object form by weight, and a refusal.
        cases = [
            ("application/json", "array"),
            ("*/*", "array"),
            ("application/*", "array"),
            ("application/vnd.pgrst.array+json", "array"),
            ("application/json; charset=utf-8", "array"),
            ("text/html,application/xhtml+xml,*/*;q=0.8", "array"),
            ("application/json;q=0.5, application/vnd.pgrst.object+json", "object"),
            ("application/vnd.pgrst.object+json;q=0, application/json", "array"),
            ("application/vnd.pgrst.object", "object"),
            ("text/csv", "refused"),
            ("application/vnd.pgrst.array+json;nulls=stripped", "refused"),
            ("application/json;q=0", "refused"),
        ]
        for accept, want in cases:
            r = self.call("GET", "/pets?name=eq.Cid&select=name", accept)
            got = ("refused" if r.status_code == 406 else "object" if isinstance(r.json(), dict) else "array")
            self.assertEqual(got, want, (accept, r.status_code, r.text))
            if want == "refused":
                self.assertEqual(r.json(), pgrst("PGRST107", "None of these media types are available: " + accept))

    def test_single_object_writes(self):
        rep = "return=representation"
        for road, rows in [("/pets", [{"name": "Dee", "age": 9}, {"name": "Eve", "age": 9}]),
                           ("/owner", [{"id": 4, "name": "d"}, {"id": 5, "name": "e"}])]:
            # Not one row: refused before anything is written.
            r = self.call("POST", road, OBJECT, rep, json=rows)
            self.assertEqual((r.status_code, r.json()["code"], r.json()["details"]),
                             (406, "PGRST116", "The result contains 2 rows"), road)
            self.assertEqual(self.call("GET", road + "?name=in.(Dee,Eve,d,e)").json(), [], road)
            # One row: that row as an object.
            r = self.call("POST", road + "?select=name", OBJECT, rep, json=rows[0])
            self.assertEqual((r.status_code, r.json(), r.headers["Content-Type"]), (201, {"name": rows[0]["name"]}, OBJECT_TYPE))
            r = self.call("PATCH", road + "?name=eq." + rows[0]["name"] + "&select=name", OBJECT, rep, json={"name": "Zed"})
            self.assertEqual((r.status_code, r.json()), (200, {"name": "Zed"}), road)
            # A change or delete matching several rows, or none, changes nothing.
            for method, query in [("PATCH", "?name=neq.Zed"), ("DELETE", "?name=neq.Zed"), ("DELETE", "?name=eq.nobody")]:
                before = self.call("GET", road + "?order=name").json()
                r = self.call(method, road + query, OBJECT, rep, json={"name": "Yo"} if method == "PATCH" else None)
                self.assertEqual(r.status_code, 406, (road, method, query))
                self.assertEqual(self.call("GET", road + "?order=name").json(), before, (road, method, query))
            r = self.call("DELETE", road + "?name=eq.Zed&select=name", OBJECT, rep)
            self.assertEqual((r.status_code, r.json()), (200, {"name": "Zed"}), road)
            # Without a representation the one-row write answers as any write.
            r = self.call("POST", road, OBJECT, json=rows[1])
            self.assertEqual(r.status_code, 201, road)
            r = self.call("DELETE", road + "?name=eq." + rows[1]["name"], OBJECT)
            self.assertEqual(r.status_code, 204, road)

    def test_single_object_writes_beside_concurrent_inserts(self):
        # A row that comes to match while a one-object PATCH or DELETE runs is never written beside
        # the one it found: the write changes exactly one row and answers it, or changes nothing
        # and answers 406. The filters read an unindexed field of a few thousand rows, so a
        # concurrent insert often lands while the write is finding its row.
        run_sql(self.server, "CREATE TABLE race_rows (id INT PRIMARY KEY AUTO_INCREMENT, tag INT, hit INT)")
        for road in ("/race_docs", "/race_rows"):
            for start in range(0, 4000, 1000):
                r = self.call("POST", road, json=[{"tag": -1, "hit": -1} for _ in range(start, start + 1000)])
                self.assertEqual(r.status_code, 201, r.text)
        session = requests.Session()
        rep = "return=representation"
        for i in range(40):
            road, method = [("/race_docs", "PATCH"), ("/race_rows", "PATCH"),
                            ("/race_docs", "DELETE"), ("/race_rows", "DELETE")][i % 4]
            self.assertEqual(self.call("POST", road, json={"tag": i, "hit": -1}).status_code, 201)
            start = threading.Barrier(2, timeout=30)
            inserted = []

            def insert_another():
                start.wait()
                inserted.append(requests.post(self.url + road, json={"tag": i, "hit": -1}, timeout=30).status_code)

            other = threading.Thread(target=insert_another)
            other.start()
            start.wait()
            r = session.request(method, self.url + road + "?tag=eq.%d" % i, json={"hit": i} if method == "PATCH" else None,
                                headers={"Accept": OBJECT, "Prefer": rep}, timeout=30)
            other.join(30)
            self.assertEqual(inserted, [201])
            rows = self.call("GET", road + "?tag=eq.%d&select=hit" % i).json()
            changed = sum(1 for row in rows if row["hit"] == i) if method == "PATCH" else 2 - len(rows)
            self.assertIn((r.status_code, changed), {(200, 1), (406, 0)}, (road, method, i, r.text, rows))

    def test_conflicts(self):
        # (method, path, body, code): a key, a unique value or a reference another row decides.
        cases = [
            ("POST", "/owner", {"id": 1, "name": "x"}, "23505"),
            ("POST", "/owner", {"id": 9, "name": "a"}, "23505"),
            ("PATCH", "/owner?id=eq.2", {"name": "a"}, "23505"),
            ("POST", "/dog", {"id": 1, "owner_id": 99, "name": "rex"}, "23503"),
            ("DELETE", "/owner?id=eq.3", None, "23503"),
            ("POST", "/pets", {"name": "Ann", "age": 1}, "23505"),
            ("PATCH", "/pets?name=eq.Bob", {"name": "Ann"}, "23505"),
        ]
        self.assertEqual(self.call("POST", "/dog", json={"id": 2, "owner_id": 3, "name": "max"}).status_code, 201)
        for method, path, body, code in cases:
            r = self.call(method, path, json=body)
            self.assertEqual((r.status_code, r.reason, r.json()["code"]), (409, "Conflict", code), (method, path, r.text))
        self.assertEqual(self.call("GET", "/owner?order=id&select=name").json(), [{"name": "a"}, {"name": "b"}, {"name": "c"}])
        self.assertEqual(self.call("GET", "/pets?name=eq.Bob&select=name").json(), [{"name": "Bob"}])
        self.assertEqual(self.call("GET", "/dog?select=name").json(), [{"name": "max"}])


if __name__ == "__main__":
    unittest.main()
