"""The PostgREST-style API under /rest/v1 through the real server, with curl and python-requests:
exact replies (status, reason, body bytes, Content-Range, CORS last), the filter operators, groups,
order and paging, embeds both ways and five deep, writes with representations, hostile strings,
the time series with the tsdb profile, the row cap, and tokens, roles and read rules on every
route and embed."""

import http.client
import socket
import subprocess
import time
import unittest
from urllib.parse import quote

import requests

from harness import skip_without_binary
from http_support import bearer, http_server, token
from tavri_client import Client

# No Access-Control-Allow-Origin: only a configured origin is answered one.
CORS = [("access-control-allow-methods", "GET, POST, PATCH, DELETE, OPTIONS"),
        ("access-control-allow-headers", "Content-Type, Authorization, Prefer"),
        ("access-control-expose-headers", "Content-Range, Location"),
        ("access-control-max-age", "3600")]


def rss_anon_kib(pid):
    """The process's resident anonymous memory (heap and stacks, not mapped files), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError("no RssAnon for %d" % pid)


def curl(url, *args):
    """(status line, [(name, value)] in order, body bytes) of one curl call."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "30", *args, url], check=True, capture_output=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = [(k.strip().lower(), v.strip()) for k, v in (l.split(":", 1) for l in lines[1:])]
    return lines[0], headers, body


@skip_without_binary
class OpenModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, env={"TAVRI_TSDB": "1"})
        cls.url = cls.server.rest + "/rest/v1"
        people = [{"name": "Ann", "age": 30, "city": "Oslo", "tags": ["a", "b"]},
                  {"name": "Bob", "age": 20, "city": "Rome", "tags": ["b"]},
                  {"name": "Cid", "age": 40, "city": "Oslo", "tags": []},
                  {"name": "Dee", "age": 10, "city": None, "tags": ["c"]},
                  {"name": "Eve", "age": 50, "retired": True}]
        r = requests.post(cls.url + "/people", json=people, timeout=30)
        assert r.status_code == 201, r.text

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def get(self, path, **kw):
        return requests.get(self.url + path, timeout=30, **kw)

    def names(self, query):
        r = self.get("/people?select=name&" + query)
        self.assertEqual(r.status_code, 200, (query, r.text))
        return [d["name"] for d in r.json()]

    def test_reply_bytes_with_curl(self):
        status, headers, body = curl(self.url + "/people?age=gt.25&order=age.desc&select=name,years:age&limit=2")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, b'[{"name":"Eve","years":50},{"name":"Cid","years":40}]')
        self.assertIn(("content-range", "0-1/*"), headers)
        self.assertIn(("content-type", "application/json"), headers)
        self.assertEqual(headers[-4:], CORS)
        status, headers, body = curl(self.url + "/people?offset=3&limit=5&select=name&order=age")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b'[{"name":"Cid"},{"name":"Eve"}]'))
        self.assertIn(("content-range", "3-4/*"), headers)
        status, headers, body = curl(self.url + "/people?limit=-1")
        self.assertEqual((status, body), ("HTTP/1.1 400 Bad Request", b'{"message":"invalid \'limit\'"}'))
        self.assertEqual(headers[-4:], CORS)
        # A Range header is not part of this API: refused, never answered as if it were not sent.
        for headers in ({"Range": "0-1"}, {"Range-Unit": "items", "Range": "0-1"}):
            extra = self.get("/people?order=age&select=name", headers=headers)
            self.assertEqual((extra.status_code, extra.json()),
                             (400, {"message": "the Range header is not supported: page with limit and offset"}))
        status, headers, body = curl(self.url + "/people/extra")
        self.assertEqual((status, body), ("HTTP/1.1 404 Not Found", b'{"error":"not found"}'))
        # A name that is neither a table nor a collection is PostgREST's missing table.
        status, headers, body = curl(self.url + "/nothing_here?limit=0")
        self.assertEqual((status, body), ("HTTP/1.1 404 Not Found",
                                          b'{"code":"PGRST205","details":null,"hint":null,"message":'
                                          b'"Could not find the table \'tavri.nothing_here\' in the schema cache"}'))
        self.assertEqual(headers[-4:], CORS)

    def test_filter_operators(self):
        cases = [
            ("name=eq.Ann", ["Ann"]),
            ("name=neq.Ann&order=name", ["Bob", "Cid", "Dee", "Eve"]),
            ("age=gte.40&order=age", ["Cid", "Eve"]),
            ("age=lt.20", ["Dee"]),
            ("age=in.(10,50)&order=name", ["Dee", "Eve"]),
            ("name=not.in.(Ann,Bob,Cid)&order=name", ["Dee", "Eve"]),
            ("city=is.null&order=name", ["Dee"]),
            ("retired=is.true", ["Eve"]),
            ("city=not.is.null&order=name", ["Ann", "Bob", "Cid"]),  # a missing field is no value either
            ("or=(city.not.is.null,retired.is.true)&order=name", ["Ann", "Bob", "Cid", "Eve"]),
            ("retired=not.is.true&order=name", ["Ann", "Bob", "Cid", "Dee"]),
            ("name=like.A*", ["Ann"]),
            ("name=like.%25e", ["Dee", "Eve"]),
            ("name=ilike.*E", ["Dee", "Eve"]),
            ("name=like.B_b", ["Bob"]),
            ("name=match.^[AB]&order=name", ["Ann", "Bob"]),
            ("name=imatch.^c", ["Cid"]),
            ("tags=cs.{b}&order=name", ["Ann", "Bob"]),
            ("tags=cs.{a,b}", ["Ann"]),
            ("age=not.gt.20&order=age", ["Dee", "Bob"]),
            ("or=(age.lt.15,name.eq.Eve)&order=age", ["Dee", "Eve"]),
            ("and=(city.eq.Oslo,or(age.lt.35,name.eq.Zed))", ["Ann"]),
            ("or=(age.gt.45,and(city.eq.Oslo,age.gt.35))&order=age", ["Cid", "Eve"]),
            ("age=gt.15&age=lt.35&order=age", ["Bob", "Ann"]),
            ("order=city.desc,name&limit=3", ["Bob", "Ann", "Cid"]),
        ]
        for query, want in cases:
            self.assertEqual(self.names(query), want, query)
        for query, message in [("age=", "filter must be 'op.value', got ''"),
                               ("or=(age)", "condition must be 'col.op.value', got 'age'"),
                               ("age=foo.1", "unsupported operator 'foo'"),
                               ("order=age.sideways", "bad order directive 'sideways'")]:
            r = self.get("/people?" + query)
            self.assertEqual((r.status_code, r.reason, r.json()), (400, "Bad Request", {"message": message}), query)
        r = self.get("/people?name=match.(")
        self.assertEqual((r.status_code, r.json()), (500, {"message": "database error"}))

    def test_hostile_strings(self):
        hostile = ["x'y", "a;b", "--c", "/* d */", "e\\f", "g%00h", "%2527", "\u0000z", "\uff07", "\uff1b", "\u0430ge", "'; DROP --"]
        docs = [{"v": h, "i": i} for i, h in enumerate(hostile)]
        self.assertEqual(requests.post(self.url + "/hostile", json=docs, timeout=30).status_code, 201)
        for i, h in enumerate(hostile):
            # Every value finds itself and nothing else.
            r = self.get("/hostile?select=i&v=eq." + quote(h, safe=""))
            self.assertEqual((r.status_code, r.json()), (200, [{"i": i}]), repr(h))
        # Hostile names are field names: they match nothing and never fail the read.
        for h in hostile[:6] + ["\u0430ge"]:
            for query in ["%s=eq.1" % quote(h, safe=""), "order=" + quote(h, safe=""), "select=" + quote(h, safe="")]:
                r = self.get("/hostile?" + query)
                self.assertIn(r.status_code, (200, 400), (h, query, r.text))
        self.assertEqual(self.get("/people?select=name&%D0%B0ge=eq.30").json(), [])
        # Groups nested as deep as the request line allows are refused, and the server lives on.
        depth = 2000
        deep = "or=(a.eq.1" + ",or(a.eq.1" * depth + ")" * (depth + 1)
        r = self.get("/people?" + deep)
        self.assertEqual((r.status_code, r.json()), (400, {"message": "groups nest at most 64 deep"}))
        self.assertEqual(self.names("name=eq.Ann"), ["Ann"])

    def test_embeds(self):
        post = lambda c, docs: self.assertEqual(requests.post(self.url + "/" + c, json=docs, timeout=30).status_code, 201)
        post("authors", [{"name": "ann"}, {"name": "bob"}])
        post("books", [{"t": "b1", "author_id": 1}, {"t": "b2", "author_id": 2}, {"t": "b3", "author_id": 1}, {"t": "b4"}])
        r = self.get("/books?select=t,writer:authors(name)&order=t")
        self.assertEqual(r.json(), [{"t": "b1", "writer": {"name": "ann"}}, {"t": "b2", "writer": {"name": "bob"}},
                                    {"t": "b3", "writer": {"name": "ann"}}, {"t": "b4", "writer": None}])
        r = self.get("/authors?select=name,books(t)")
        self.assertEqual(r.json(), [{"name": "ann", "books": [{"t": "b1"}, {"t": "b3"}]}, {"name": "bob", "books": [{"t": "b2"}]}])
        # Five levels deep resolve; a sixth is refused.
        for k in range(7):
            post("lv%d" % k, [{"lv%d_id" % (k + 1): 1, "k": k}])
        five = "lv1(k,lv2(k,lv3(k,lv4(k,lv5(k)))))"
        got = self.get("/lv0?select=k," + five).json()
        self.assertEqual(got, [{"k": 0, "lv1": {"k": 1, "lv2": {"k": 2, "lv3": {"k": 3, "lv4": {"k": 4, "lv5": {"k": 5}}}}}}])
        r = self.get("/lv0?select=lv1(lv2(lv3(lv4(lv5(lv6(k))))))")
        self.assertEqual((r.status_code, r.json()), (400, {"message": "resource embeds nested too deeply"}))
        r = self.get("/books?select=t,(name)")
        self.assertEqual(r.json(), {"message": "embed '(name)' has no target collection"})
        # An item that looks like an aggregate is an embed like any other, of a collection named count.
        r = self.get("/books?select=t,count()&order=t&limit=2")
        self.assertEqual((r.status_code, r.json()), (200, [{"t": "b1", "count": []}, {"t": "b2", "count": []}]))

    def test_writes_and_representations(self):
        rep = {"Prefer": "return=representation"}
        r = requests.post(self.url + "/w?select=n", json=[{"n": 1, "s": "a"}, {"n": 2, "s": "a"}], headers=rep, timeout=30)
        self.assertEqual((r.status_code, r.reason, r.json()), (201, "Created", [{"n": 1}, {"n": 2}]))
        r = requests.post(self.url + "/w", json={"n": 3, "s": "b"}, timeout=30)
        self.assertEqual((r.status_code, r.content), (201, b"[]"))
        r = requests.patch(self.url + "/w?s=eq.a&select=n,s", json={"s": "c"}, headers=rep, timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, []))  # nothing matches s=a afterwards
        r = requests.patch(self.url + "/w?n=eq.3&select=n,k", json={"$set": {"k": 1}}, headers=rep, timeout=30)
        self.assertEqual(r.json(), [{"n": 3, "k": 1}])
        r = requests.delete(self.url + "/w?s=eq.c&select=n", headers=rep, timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, [{"n": 1}, {"n": 2}]))
        status, headers, body = curl(self.url + "/w", "-X", "DELETE")
        self.assertEqual((status, body), ("HTTP/1.1 204 No Content", b""))
        self.assertEqual(headers[-4:], CORS)
        self.assertEqual(self.get("/w").json(), [])
        for method, data, status, message in [("POST", "[]", 400, "empty insert"), ("POST", "5", 400, "body must be an object or array of objects"),
                                              ("POST", "[5]", 500, "database error"), ("PATCH", "[1]", 400, "PATCH body must be a JSON object"),
                                              ("POST", "{", 400, "invalid JSON body")]:
            r = requests.request(method, self.url + "/w", data=data, timeout=30)
            self.assertEqual((r.status_code, r.json()), (status, {"message": message}), (method, data))

    def test_time_series(self):
        ts = {"Content-Profile": "tsdb"}
        rd = {"Accept-Profile": "tsdb"}
        points = [{"ts": 1000 * i, "host": "a" if i % 2 else "b", "cpu": float(i)} for i in range(1, 7)]
        r = requests.post(self.url + "/cpu", json=points, headers=ts, timeout=30)
        self.assertEqual((r.status_code, r.reason, r.content), (201, "Created", b"[]"))
        r = requests.post(self.url + "/cpu", json={"time": 7000, "tags": {"host": "a"}, "fields": {"cpu": 7}}, headers=ts, timeout=30)
        self.assertEqual(r.status_code, 201)
        r = requests.post(self.url + "/cpu", json=[{"ts": 8000, "cpu": 1}, {"host": "x"}], headers=ts, timeout=30)
        self.assertEqual((r.status_code, r.json()), (400, {"message": "a point needs at least one numeric/boolean field"}))
        q = "/cpu?select=cpu&agg=max&interval=1000&host=eq.a"
        r = self.get(q, headers=rd)
        self.assertEqual([(p["ts"], p["value"]) for p in r.json()], [(1000, 1.0), (3000, 3.0), (5000, 5.0), (7000, 7.0)])
        self.assertEqual(r.headers["Content-Range"], "0-3/*")
        # gt excludes its bound and lte includes it.
        r = self.get(q + "&ts=gt.1000&ts=lte.5000&order=ts.desc&limit=5", headers=rd)
        self.assertEqual([p["ts"] for p in r.json()], [5000, 3000])
        r = self.get(q + "&ts=gte.1000&ts=lt.5000", headers=rd)
        self.assertEqual([p["ts"] for p in r.json()], [1000, 3000])
        r = self.get("/cpu?select=cpu&agg=count&group_by=host", headers=rd)
        self.assertEqual(sorted((p["host"], p["value"]) for p in r.json()), [("a", 4), ("b", 3)])
        r = self.get("/cpu?select=cpu&ts=gt.1000&ts=lt.0", headers=rd)
        self.assertEqual((r.json(), r.headers["Content-Range"]), ([], "*/*"))
        for query, message in [("/cpu", "a tsdb read requires ?select=<field> (the field to aggregate)"),
                               ("/cpu?select=cpu&offset=10", "tag filter must be 'eq.value', got '10'"),
                               ("/cpu?select=cpu&agg=nope", None)]:
            r = self.get(query, headers=rd)
            self.assertEqual(r.status_code, 400, query)
            if message:
                self.assertEqual(r.json(), {"message": message})
        for method in ("PATCH", "DELETE"):
            status, headers, body = curl(self.url + "/cpu", "-X", method, "-H", "Accept-Profile: tsdb")
            self.assertEqual(status, "HTTP/1.1 405 Method Not Allowed")
            self.assertEqual(body, b'{"message":"the time-series engine is append-only; expire data with retention, '
                                   b'not per-point PATCH/DELETE"}')
            self.assertEqual(headers[-4:], CORS)
        # Another profile value is a document request, whatever content-profile says.
        r = self.get("/cpu", headers={"Accept-Profile": "public", "Content-Profile": "tsdb"})
        self.assertEqual((r.status_code, r.json()["code"]), (404, "PGRST205"))


def run_sql(server, text):
    with Client(server.host, server.port) as c:
        reply = c.call({"cmd": "sql", "sql": text})
    assert reply.get("ok"), (text, reply)


@skip_without_binary
class PreferTest(unittest.TestCase):
    """Every preference of the Prefer header is honoured as a stock PostgREST client expects it, or
    refused with 400 naming it, on the collection, SQL-table and time-series roads."""

    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, env={"TAVRI_SQL": "1", "TAVRI_TSDB": "1"})
        cls.url = cls.server.rest + "/rest/v1"
        r = requests.post(cls.url + "/pets", json=[{"name": n, "age": a} for n, a in
                                                   [("Ann", 3), ("Bob", 5), ("Cid", 7), ("Dee", 9), ("Eve", 11)]], timeout=30)
        assert r.status_code == 201, r.text
        run_sql(cls.server, "CREATE TABLE stock (id INT PRIMARY KEY, name TEXT, qty INT)")
        run_sql(cls.server, "INSERT INTO stock (id, name, qty) VALUES (1, 'a', 3), (2, 'b', 5), (3, 'c', 7), (4, 'd', 9), (5, 'e', 11)")
        points = [{"ts": 1000 * i, "host": "h", "load": float(i)} for i in range(1, 6)]
        r = requests.post(cls.url + "/load", json=points, headers={"Content-Profile": "tsdb"}, timeout=30)
        assert r.status_code == 201, r.text

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def call(self, method, path, prefer=None, **kw):
        headers = dict(kw.pop("headers", {}))
        if prefer is not None:
            headers["Prefer"] = prefer
        return requests.request(method, self.url + path, headers=headers, timeout=30, **kw)

    def test_exact_count_on_reads(self):
        ts = {"Accept-Profile": "tsdb"}
        # (path, headers, Prefer, status, Content-Range): the total ignores limit and offset; a
        # partial page is 206 and an offset past the total 416, as a stock client expects.
        cases = [
            ("/pets?age=gt.4&order=age&limit=2", {}, "count=exact", 206, "0-1/4"),
            ("/pets?age=gt.4&order=age&limit=2&offset=2", {}, "count=exact", 206, "2-3/4"),
            ("/pets?age=gt.4", {}, "count=exact", 200, "0-3/4"),
            ("/pets?age=gt.4&limit=0", {}, "count=exact", 206, "*/4"),
            ("/pets?age=gt.100", {}, "count=exact", 200, "*/0"),
            ("/pets?age=gt.4&offset=4", {}, "count=exact", 206, "*/4"),
            ("/pets?age=gt.4&offset=5", {}, "count=exact", 416, "*/4"),
            ("/pets?age=gt.4&limit=2", {}, "count=planned", 206, "0-1/4"),
            ("/pets?age=gt.4&limit=2", {}, "count=estimated", 206, "0-1/4"),
            ("/pets?age=gt.4&limit=2", {}, None, 200, "0-1/*"),
            ("/pets?age=gt.4&limit=2", {}, "return=representation, count=exact", 206, "0-1/4"),
            ("/stock?qty=gte.5&order=id&limit=2&offset=1", {}, "count=exact", 206, "1-2/4"),
            ("/stock?or=(qty.eq.3,qty.eq.11)", {}, "count=exact", 200, "0-1/2"),
            ("/stock?qty=gt.100", {}, "count=exact", 200, "*/0"),
            ("/stock?limit=1", {}, None, 200, "0-0/*"),
            ("/load?select=load&agg=max&interval=1000&limit=2", ts, "count=exact", 206, "0-1/5"),
            ("/load?select=load&agg=max&interval=1000&ts=gte.3000", ts, "count=exact", 200, "0-2/3"),
        ]
        for path, headers, prefer, status, crange in cases:
            r = self.call("GET", path, prefer, headers=headers)
            self.assertEqual((r.status_code, r.headers.get("Content-Range")), (status, crange), (path, prefer, r.text))
        # The rows are the same with and without the count.
        with_count = self.call("GET", "/stock?order=qty.desc&limit=3", "count=exact")
        without = self.call("GET", "/stock?order=qty.desc&limit=3")
        self.assertEqual(with_count.content, without.content)
        self.assertEqual(self.call("GET", "/pets?offset=9", "count=exact").json(),
                         {"message": "requested range not satisfiable: offset 9 lies past the 5 matching rows"})

    def test_count_with_curl(self):
        status, headers, body = curl(self.url + "/stock?select=id&order=id&limit=2", "-H", "Prefer: count=exact")
        self.assertEqual((status, body), ("HTTP/1.1 206 Partial Content", b'[{"id":1},{"id":2}]'))
        self.assertIn(("content-range", "0-1/5"), headers)
        # Repeated Prefer fields are one list: none of them is dropped.
        status, headers, body = curl(self.url + "/stock?select=id&order=id&limit=2", "-H", "Prefer: handling=strict",
                                     "-H", "Prefer: count=exact")
        self.assertEqual(status, "HTTP/1.1 206 Partial Content")
        self.assertIn(("content-range", "0-1/5"), headers)
        status, headers, body = curl(self.url + "/stock", "-X", "POST", "-d", '{"id": 99, "name": "x", "qty": 1}',
                                     "-H", "Content-Type: application/json",
                                     "-H", "Prefer: return=minimal", "-H", "Prefer: return=representation")
        self.assertEqual((status, body), ("HTTP/1.1 400 Bad Request", b'{"message":"conflicting preferences '
                                          b'\'return=minimal\' and \'return=representation\'"}'))

    def test_returns_on_writes(self):
        for road, make, key in [("/pets_w", None, "_id"), ("/stock_w", "CREATE TABLE stock_w (id INT PRIMARY KEY, v INT)", "id")]:
            if make:
                run_sql(self.server, make)
            rows = [{"id": 10, "v": 1}, {"id": 11, "v": 2}] if make else [{"v": 1}, {"v": 2}]
            # No preference: the answers this API has always given.
            r = self.call("POST", road, json=rows[:1])
            self.assertEqual((r.status_code, r.content), (201, b"[]"), road)
            r = self.call("PATCH", road + "?v=eq.1", json={"v": 3})
            self.assertEqual((r.status_code, r.content), (200, b"[]"), road)
            # minimal: no body, 201 for an insert, 204 for the rest.
            r = self.call("POST", road, "return=minimal", json=rows[1:])
            self.assertEqual((r.status_code, r.content), (201, b""), road)
            r = self.call("PATCH", road + "?v=eq.3", "return=minimal", json={"v": 4})
            self.assertEqual((r.status_code, r.content), (204, b""), road)
            r = self.call("DELETE", road + "?v=eq.999", "return=minimal")
            self.assertEqual((r.status_code, r.content), (204, b""), road)
            # headers-only: no body, the inserted row named by its key in Location.
            row = {"id": 12, "v": 7} if make else {"v": 7}
            r = self.call("POST", road, "return=headers-only", json=row)
            self.assertEqual((r.status_code, r.content), (201, b""), road)
            location = r.headers["Location"]
            self.assertTrue(location.startswith(road + "?" + key + "=eq."), location)
            got = self.call("GET", location)
            self.assertEqual([d["v"] for d in got.json()], [7], location)
            r = self.call("PATCH", road + "?v=eq.7", "return=headers-only", json={"v": 8})
            self.assertEqual((r.status_code, r.content), (204, b""), road)
            # representation: the rows written, and the count of rows touched when asked.
            r = self.call("PATCH", road + "?v=gte.4", "return=representation,count=exact", json={"v": 9})
            self.assertEqual((r.status_code, sorted(d["v"] for d in r.json()), r.headers["Content-Range"]),
                             (200, [9, 9], "0-1/2"), road)
            # The count alone is a PostgREST client's: its bodiless answer with the count.
            r = self.call("PATCH", road + "?v=eq.9", "count=exact", json={"v": 5})
            self.assertEqual((r.status_code, r.content, r.headers["Content-Range"]), (204, b"", "0-1/2"), road)
            r = self.call("POST", road, "count=exact", json=[{"id": 30, "v": 6}] if make else [{"v": 6}])
            self.assertEqual((r.status_code, r.content, r.headers["Content-Range"]), (201, b"", "*/1"), road)
            self.assertEqual(self.call("DELETE", road + "?v=eq.6").status_code, 204)
            r = self.call("POST", road, "return=minimal, count=exact",
                          json=[{"id": 20, "v": 0}, {"id": 21, "v": 0}] if make else [{"v": 0}, {"v": 0}])
            self.assertEqual((r.status_code, r.headers["Content-Range"]), (201, "*/2"), road)
            r = self.call("DELETE", road + "?v=eq.0", "count=exact")
            self.assertEqual((r.status_code, r.headers["Content-Range"]), (204, "0-1/2"), road)
            r = self.call("DELETE", road + "?v=eq.5", "return=representation")
            self.assertEqual((r.status_code, len(r.json())), (200, 2), road)

    def test_time_series_writes(self):
        ts = {"Content-Profile": "tsdb"}
        r = self.call("POST", "/load2", "return=minimal,count=exact", headers=ts, json=[{"ts": 1000, "x": 1}, {"ts": 2000, "x": 2}])
        self.assertEqual((r.status_code, r.content, r.headers["Content-Range"]), (201, b"", "*/2"))
        for prefer in ["return=representation", "return=headers-only"]:
            r = self.call("POST", "/load2", prefer, headers=ts, json={"ts": 3000, "x": 3})
            self.assertEqual(r.status_code, 400, prefer)
            self.assertIn("preference '%s' is not supported" % prefer, r.json()["message"])
        r = self.call("GET", "/load2?select=x&agg=max&interval=1000", "count=exact", headers={"Accept-Profile": "tsdb"})
        self.assertEqual(r.headers["Content-Range"], "0-1/2")

    def test_refused_preferences_name_themselves_and_change_nothing(self):
        # (method, path, Prefer, the text the 400 names)
        cases = [
            ("POST", "/pets", "resolution=merge-duplicates", "preference 'resolution=merge-duplicates' is not supported"),
            ("POST", "/stock", "resolution=ignore-duplicates", "preference 'resolution=ignore-duplicates' is not supported"),
            ("POST", "/stock", "missing=default", "preference 'missing=default' is not supported"),
            ("PATCH", "/pets?name=eq.Ann", "tx=rollback", "preference 'tx=rollback' is not supported"),
            ("DELETE", "/stock?id=eq.1", "max-affected=1", "preference 'max-affected=1' is not supported"),
            ("POST", "/pets", "params=single-object", "preference 'params=single-object' is not supported"),
            ("POST", "/pets", "handling=lenient", "preference 'handling=lenient' is not supported"),
            ("POST", "/pets", "return=minimal, frobnicate", "preference 'frobnicate' is not supported"),
            ("POST", "/pets", "return=everything", "preference 'return=everything' is not supported"),
            ("GET", "/pets", "count=none", "preference 'count=none' is not supported"),
            ("POST", "/pets", "return=minimal,return=representation",
             "conflicting preferences 'return=minimal' and 'return=representation'"),
            ("GET", "/pets", "return=minimal", "preference 'return=minimal' is not supported on a read"),
            ("GET", "/stock", "return=headers-only", "preference 'return=headers-only' is not supported on a read"),
            ("GET", "/load?select=load", "timezone=UTC", "preference 'timezone=UTC' is not supported"),
        ]
        for method, path, prefer, text in cases:
            headers = {"Accept-Profile": "tsdb"} if path.startswith("/load") else {}
            body = {"name": "Zed", "age": 1} if path == "/pets" else ({"id": 1, "name": "z", "qty": 0} if path == "/stock" else None)
            r = self.call(method, path, prefer, headers=headers, json=body if method != "GET" and method != "DELETE" else None)
            self.assertEqual(r.status_code, 400, (method, path, prefer, r.text))
            self.assertIn(text, r.json()["message"], (method, path, prefer))
        # Nothing was written by the refused requests.
        self.assertEqual(len(self.call("GET", "/pets?name=eq.Zed").json()), 0)
        self.assertEqual(self.call("GET", "/stock?id=eq.1").json(), [{"id": 1, "name": "a", "qty": 3}])
        self.assertEqual(len(self.call("GET", "/pets?name=eq.Ann").json()), 1)
        # Strict handling is what every request gets; capitals and blanks do not matter.
        r = self.call("GET", "/pets?limit=1", "Handling=Strict ,  COUNT=EXACT")
        self.assertEqual((r.status_code, r.headers["Content-Range"]), (206, "0-0/5"))


@skip_without_binary
class RowCapTest(unittest.TestCase):
    def test_cap_bounds_every_read(self):
        server = http_server(secret=None, env={"TAVRI_PGRST_MAX_ROWS": "3", "TAVRI_TSDB": "1"})
        try:
            url = server.rest + "/rest/v1"
            requests.post(url + "/c", json=[{"i": i} for i in range(10)], timeout=30)
            r = requests.get(url + "/c?limit=5&offset=2&select=i", timeout=30)
            self.assertEqual((r.json(), r.headers["Content-Range"]), ([{"i": 2}, {"i": 3}, {"i": 4}], "2-4/*"))
            self.assertEqual(len(requests.get(url + "/c", timeout=30).json()), 3)
            requests.post(url + "/m", json=[{"ts": i, "v": i} for i in range(10)], headers={"Content-Profile": "tsdb"}, timeout=30)
            r = requests.get(url + "/m?select=v&agg=max&interval=1", headers={"Accept-Profile": "tsdb"}, timeout=30)
            self.assertEqual((len(r.json()), r.headers["Content-Range"]), (3, "0-2/*"))
        finally:
            server.cleanup()


@skip_without_binary
class LargeAnswerTest(unittest.TestCase):
    """Answers past the writer's 1 MiB threshold are streamed in the chunked coding: the same bytes
    as the rows read a page at a time, for whole documents, a select list and an SQL table, and
    the connection stays usable after one."""

    ROWS = 12000

    @classmethod
    def setUpClass(cls):
        # The sanitizer build gives freed memory back at once, so that what an answer holds shows.
        cls.server = http_server(secret=None, env={"TAVRI_PGRST_MAX_ROWS": str(cls.ROWS), "TAVRI_SQL": "1",
                                                   "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:"
                                                                   "allocator_release_to_os_interval_ms=0"})
        cls.url = cls.server.rest + "/rest/v1"
        pad = "p" * 300
        for start in range(0, cls.ROWS, 2000):
            docs = [{"n": i, "name": "item-%05d" % i, "pad": pad, "tags": ["a", i % 7]} for i in range(start, start + 2000)]
            r = requests.post(cls.url + "/big", json=docs, timeout=60)
            assert r.status_code == 201, r.text
        with Client(cls.server.host, cls.server.port) as c:
            assert c.call({"cmd": "sql", "sql": "CREATE TABLE wide (id INT PRIMARY KEY, name TEXT, pad TEXT)"}).get("ok")
        for start in range(0, cls.ROWS, 2000):
            rows = [{"id": i, "name": "row-%05d" % i, "pad": pad} for i in range(start, start + 2000)]
            r = requests.post(cls.url + "/wide", json=rows, timeout=60)
            assert r.status_code == 201, r.text

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def paged(self, path):
        """The array the pages of 1,000 rows (each held whole, with its length) make together."""
        inner = []
        for offset in range(0, self.ROWS, 1000):
            r = requests.get("%s%s&limit=1000&offset=%d" % (self.url, path, offset), timeout=60)
            self.assertEqual(r.status_code, 200, r.text)
            self.assertIn("content-length", r.headers)
            inner.append(r.content[1:-1])
        return b"[" + b",".join(inner) + b"]"

    def test_large_answers_stream_the_paged_bytes(self):
        host, port = "127.0.0.1", self.server.http_port
        conn = http.client.HTTPConnection(host, port, timeout=60)
        # Ordered reads hold the cache's documents; the others keep ids and read each document
        # as it is written.
        for path in ["/big?order=n", "/big?select=n,pad&order=n", "/wide?order=id", "/big?n=gte.0",
                     "/big?select=n,pad", "/big?name=like.item-*&select=name,pad"]:
            with self.subTest(path=path):
                conn.request("GET", self.url[len("http://%s:%d" % (host, port)):] + path + "&limit=%d" % self.ROWS)
                r = conn.getresponse()
                body = r.read()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
                self.assertIsNone(r.getheader("Content-Length"))
                self.assertEqual(r.getheader("Content-Range"), "0-%d/*" % (self.ROWS - 1))
                self.assertGreater(len(body), 2 << 20)
                self.assertTrue(body == self.paged(path), path)
        # The same connection answers the next request after the last chunk.
        conn.request("GET", "/rest/v1/big?n=eq.5&select=n")
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (200, b'[{"n":5}]'))
        conn.close()

    def test_an_answer_held_open_holds_no_documents_filtered_or_not(self):
        """While a reader that has taken 64 KiB of a 10 MB answer waits, the server's anonymous
        memory stays near where it was, with an unindexed filter as without one (the documents'
        file pages, which the first read maps, are not the answer's)."""
        pad = "s" * 1000
        for start in range(0, 10000, 2000):
            docs = [{"n": i, "name": "item-%05d" % i, "pad": pad} for i in range(start, start + 2000)]
            self.assertEqual(requests.post(self.url + "/sized", json=docs, timeout=60).status_code, 201)
        requests.get(self.url + "/sized?limit=1", timeout=60)
        for query in ["limit=10000", "n=gte.0", "name=like.item-*", "pad=neq.x&n=lt.20000", "or=(n.lt.5000,n.gte.5000)"]:
            with self.subTest(query=query):
                before = rss_anon_kib(self.server.proc.pid)
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)
                sock.settimeout(60)
                sock.connect(("127.0.0.1", self.server.http_port))
                sock.sendall(("GET /rest/v1/sized?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                              % query).encode())
                got = sock.recv(64 << 10)
                self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:200])
                # The server writes what the sockets take and then waits for the reader.
                held = 0
                for _ in range(20):
                    held = max(held, rss_anon_kib(self.server.proc.pid) - before)
                    time.sleep(0.05)
                total = len(got)
                while True:
                    piece = sock.recv(1 << 20)
                    if not piece:
                        break
                    total += len(piece)
                sock.close()
                self.assertGreater(total, 10 << 20)
                # A body held whole would be more than 10 MiB, its documents more again.
                self.assertLess(held, 6 << 10, "%d KiB held while a %d-byte answer waited" % (held, total))

    def test_writes_while_an_answer_is_sent_leave_it_as_found(self):
        """An answer of 12 MB cannot sit in the socket buffers: while its reader waits, the rows
        still to come are updated and deleted and rows are added. The answer is the one found,
        byte for byte, and the next read shows the writes."""
        pad = "w" * 1000
        for start in range(0, self.ROWS, 2000):
            docs = [{"n": i, "pad": pad} for i in range(start, start + 2000)]
            r = requests.post(self.url + "/live", json=docs, timeout=60)
            self.assertEqual(r.status_code, 201, r.text)
        path = "/rest/v1/live?limit=%d" % self.ROWS
        before = requests.get(self.server.rest + path, timeout=60).content
        self.assertGreater(len(before), 11 << 20)

        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)
        sock.settimeout(60)
        sock.connect(("127.0.0.1", self.server.http_port))
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
        reply = sock.recv(64 << 10)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:200])

        last = self.ROWS - 1
        for method, query, body in [("PATCH", "n=gte.%d" % (last - 500), {"pad": "changed"}),
                                    ("DELETE", "n=gte.%d" % (last - 100), None)]:
            r = requests.request(method, self.url + "/live?" + query, json=body, timeout=60)
            self.assertIn(r.status_code, (200, 204), r.text)
        self.assertEqual(requests.post(self.url + "/live", json={"n": -1}, timeout=60).status_code, 201)

        chunks = [reply]
        while True:
            piece = sock.recv(1 << 20)
            if not piece:
                break
            chunks.append(piece)
        sock.close()
        raw = b"".join(chunks)
        head, _, coded = raw.partition(b"\r\n\r\n")
        self.assertIn(b"transfer-encoding: chunked", head.lower())
        self.assertTrue(coded.endswith(b"\r\n0\r\n\r\n"), "the answer was cut off")
        body, rest = b"", coded
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            body += rest[:size]
            rest = rest[size + 2:]
        self.assertTrue(body == before)
        after = requests.get(self.server.rest + path, timeout=60).json()
        self.assertEqual(len(after), self.ROWS - 101 + 1)
        self.assertEqual(after[-2]["pad"], "changed")


@skip_without_binary
class TokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(env={"TAVRI_TSDB": "1"})
        cls.url = cls.server.rest + "/rest/v1"
        cls.admin = bearer(token())
        api = cls.server.rest + "/api/rules/"
        for c, rules in [("notes", {"read": "doc.owner == auth.username", "create": "newDoc.owner == auth.username",
                                    "update": "doc.owner == auth.username", "delete": "doc.owner == auth.username"}),
                         ("hidden", {"read": "false"}), ("open", {"create": "true"})]:
            assert requests.post(api + c, json=rules, headers=cls.admin, timeout=30).status_code == 200
        requests.post(cls.url + "/notes", json=[{"owner": "u1", "n": i} for i in range(3)] + [{"owner": "u2", "n": 9}],
                      headers=cls.admin, timeout=30)
        requests.post(cls.url + "/hidden", json=[{"x": 1}], headers=cls.admin, timeout=30)
        requests.post(cls.url + "/links", json=[{"note_id": 1, "hidden_id": 1}, {"note_id": 4}], headers=cls.admin, timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def as_user(self, role, user="u1"):
        return bearer(token(role=role, sub=user))

    def test_tokens_and_role_gate(self):
        r = requests.get(self.url + "/notes", timeout=30)
        self.assertEqual((r.status_code, r.json()), (401, {"error": "missing Authorization: Bearer <token>"}))
        r = requests.get(self.url + "/notes", headers={"Authorization": "Token abc"}, timeout=30)
        self.assertEqual(r.status_code, 401)
        read = self.as_user("read")
        tsdb = {"Content-Profile": "tsdb", **read}
        r = requests.post(self.url + "/cpu", json={"v": 1}, headers=tsdb, timeout=30)
        self.assertEqual((r.status_code, r.json()), (403, {"error": "insufficient privileges for this operation"}))
        r = requests.post(self.url + "/cpu", json={"v": 1}, headers={"Content-Profile": "tsdb", **self.admin}, timeout=30)
        self.assertEqual(r.status_code, 201)
        # A read caller writes a document collection as its rules allow.
        r = requests.post(self.url + "/open", json={"a": 1}, headers=read, timeout=30)
        self.assertEqual(r.status_code, 201)

    def test_read_rules_on_every_route_and_embed(self):
        u1 = self.as_user("read")
        r = requests.get(self.url + "/notes?select=n&order=n", headers=u1, timeout=30)
        self.assertEqual(r.json(), [{"n": 0}, {"n": 1}, {"n": 2}])
        r = requests.get(self.url + "/notes?select=n&order=n&offset=1&limit=1", headers=u1, timeout=30)
        self.assertEqual((r.json(), r.headers["Content-Range"]), ([{"n": 1}], "1-1/*"))
        r = requests.get(self.url + "/hidden", headers=u1, timeout=30)
        self.assertEqual((r.status_code, r.json()), (403, {"message": "access denied"}))
        r = requests.get(self.url + "/links?select=notes(n)", headers=u1, timeout=30)
        self.assertEqual(r.json(), [{"notes": {"n": 0}}, {"notes": None}])  # note 4 is u2's
        r = requests.get(self.url + "/links?select=hidden(x)", headers=u1, timeout=30)
        self.assertEqual((r.status_code, r.json()), (403, {"message": "access denied"}))
        # Stores that cannot filter by a rule refuse the read whole.
        rd = {"Accept-Profile": "tsdb", **u1}
        r = requests.get(self.url + "/notes?select=v", headers=rd, timeout=30)
        self.assertEqual((r.status_code, r.json()), (403, {"error": "access denied: a row-level read rule cannot be applied "
                                                                     "to this engine, so the read is refused"}))
        r = requests.get(self.url + "/hidden?select=v", headers=rd, timeout=30)
        self.assertEqual((r.status_code, r.json()), (403, {"error": "access denied: read on this object is not allowed"}))
        # Writes check every document; one refusal writes nothing.
        r = requests.patch(self.url + "/notes", json={"seen": True}, headers=u1, timeout=30)
        self.assertEqual((r.status_code, r.json()), (403, {"message": "access denied"}))
        r = requests.get(self.url + "/notes?seen=is.true", headers=self.admin, timeout=30)
        self.assertEqual(r.json(), [])
        r = requests.delete(self.url + "/notes?n=eq.0", headers=u1, timeout=30)
        self.assertEqual(r.status_code, 204)
        # System collections are the administrator's alone.
        for role in ("read", "readwrite"):
            r = requests.get(self.url + "/_security_rules", headers=self.as_user(role), timeout=30)
            self.assertEqual(r.status_code, 403, role)
            r = requests.patch(self.url + "/_auth_users", json={"role": "admin"}, headers=self.as_user(role), timeout=30)
            self.assertIn(r.status_code, (200, 403), role)
            r = requests.get(self.url + "/_auth_users?role=eq.admin", headers=self.admin, timeout=30)
            self.assertTrue(r.status_code == 404 or r.json() == [], (role, r.text))


if __name__ == "__main__":
    unittest.main()
