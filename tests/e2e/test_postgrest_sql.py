"""/rest/v1 over SQL tables made with the native sql command (TAVRI_SQL=1), with curl and
python-requests: reads with every filter form, order and paging, embeds both ways, by hint and
five deep, writes with representations, the hostile-strings table, and roles and read rules on
every route and embed."""

import subprocess
import unittest
from urllib.parse import quote

import requests

from harness import skip_without_binary
from http_support import bearer, http_server, token
from tavri_client import Client


def sql(server, text, params=None):
    req = {"cmd": "sql", "sql": text}
    if params is not None:
        req["params"] = params
    with Client(server.host, server.port) as c:
        reply = c.call(req)
    assert reply.get("ok"), (text, reply)
    return reply["data"]


SCHEMA = [
    "CREATE TABLE customers (id INT PRIMARY KEY, name TEXT, tier INT)",
    "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT REFERENCES customers(id), status TEXT, total DOUBLE, note TEXT)",
    "CREATE TABLE items (id INT PRIMARY KEY, order_id INT REFERENCES orders(id), sku TEXT)",
    "CREATE TABLE tasks (id INT PRIMARY KEY, owner INT REFERENCES customers(id), helper INT REFERENCES customers(id), t TEXT)",
    "INSERT INTO customers (id, name, tier) VALUES (1, 'Ann', 1), (2, 'Bob', 2), (3, 'Cid', NULL)",
    "INSERT INTO orders (id, customer_id, status, total, note) VALUES (1, 1, 'open', 10.5, NULL), (2, 2, 'done', 3.0, 'x'),"
    " (3, 1, 'open', 7.25, 'y'), (4, NULL, 'lost', 1.0, NULL)",
    "INSERT INTO items (id, order_id, sku) VALUES (1, 1, 'A-1'), (2, 1, 'B-2'), (3, 3, 'C-3')",
    "INSERT INTO tasks (id, owner, helper, t) VALUES (1, 1, 2, 'first')",
]


@skip_without_binary
class SqlTablesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(secret=None, env={"TAVRI_SQL": "1"})
        cls.url = cls.server.rest + "/rest/v1"
        for s in SCHEMA:
            sql(cls.server, s)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def get(self, path, **kw):
        return requests.get(self.url + path, timeout=30, **kw)

    def ids(self, table, query):
        r = self.get("/%s?select=id&%s" % (table, query))
        self.assertEqual(r.status_code, 200, (query, r.text))
        return [row["id"] for row in r.json()]

    def test_reads(self):
        out = subprocess.run(["curl", "-s", "-i", self.url + "/orders?status=eq.open&order=id.desc&select=id,total"],
                             check=True, capture_output=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertEqual(body, b'[{"id":3,"total":7.25},{"id":1,"total":10.5}]')
        self.assertIn(b"Content-Range: 0-1/*", head)
        self.assertTrue(head.endswith(b"Access-Control-Max-Age: 3600"))
        cases = [
            ("id=eq.2", [2]), ("status=neq.open&order=id", [2, 4]), ("total=gt.5&order=id", [1, 3]),
            ("total=lte.3&order=id", [2, 4]), ("id=in.(1,3,9)&order=id", [1, 3]), ("note=is.null&order=id", [1, 4]),
            ("note=not.is.null&order=id", [2, 3]), ("status=like.o*&order=id", [1, 3]), ("status=ilike.*PEN&order=id", [1, 3]),
            ("status=not.eq.open&order=id", [2, 4]), ("id=not.in.(1,2)&order=id", [3, 4]),
            ("or=(id.eq.1,total.lt.2)&order=id", [1, 4]), ("and=(status.eq.open,or(total.gt.10,id.eq.3))&order=id", [1, 3]),
            ("order=total.desc&limit=2", [1, 3]), ("order=id&limit=2&offset=1", [2, 3]), ("limit=0", []),
            ("order=customer_id.desc,id", None),
        ]
        for query, want in cases:
            got = self.ids("orders", query)
            if want is not None:
                self.assertEqual(got, want, query)
        r = self.get("/orders?order=id&offset=2&select=id")
        self.assertEqual((r.json(), r.headers["Content-Range"]), ([{"id": 3}, {"id": 4}], "2-3/*"))
        r = self.get("/orders?limit=0")
        self.assertEqual((r.json(), r.headers["Content-Range"]), ([], "*/*"))
        self.assertEqual(self.get("/orders?select=n:status,id&id=eq.2").json(), [{"n": "done", "id": 2}])
        for query, message in [
            ("select=nope", "sql error: no such column: nope"),
            ("nope=eq.1", "sql error: no such column: nope"),
            ("order=id.up", "bad order directive 'up'"),
            ("select=a b", "invalid identifier 'a b'"),
            ("status=match.^o", "match/imatch are not supported over the SQL engine"),
            ("or=(id)", "condition must be 'col.op.value', got 'id'"),
            ("or=id.eq.1", "OR group must be '(...)'"),
            ("limit=x", "invalid 'limit'"),
        ]:
            r = self.get("/orders?" + query)
            self.assertEqual((r.status_code, r.reason, r.json()), (400, "Bad Request", {"message": message}), query)
        r = self.get("/orders?order=")
        self.assertEqual(r.status_code, 400)
        self.assertTrue(r.json()["message"].startswith("sql error: "), r.text)

    def test_embeds(self):
        r = self.get("/orders?select=id,customers(name)&order=id")
        self.assertEqual(r.json(), [{"id": 1, "customers": {"name": "Ann"}}, {"id": 2, "customers": {"name": "Bob"}},
                                    {"id": 3, "customers": {"name": "Ann"}}, {"id": 4, "customers": None}])
        r = self.get("/customers?select=name,orders(id,items(sku))&order=id")
        self.assertEqual(r.json(), [{"name": "Ann", "orders": [{"id": 1, "items": [{"sku": "A-1"}, {"sku": "B-2"}]},
                                                               {"id": 3, "items": [{"sku": "C-3"}]}]},
                                    {"name": "Bob", "orders": [{"id": 2, "items": []}]},
                                    {"name": "Cid", "orders": []}])
        # The first declared key wins unless a hint names another.
        self.assertEqual(self.get("/tasks?select=t,customers(name)").json(), [{"t": "first", "customers": {"name": "Ann"}}])
        self.assertEqual(self.get("/tasks?select=t,h:customers!helper(name)").json(), [{"t": "first", "h": {"name": "Bob"}}])
        for query, message in [
            ("/tasks?select=t,customers!nope(name)", "no foreign key 'nope' relates 'tasks' and 'customers'"),
            ("/items?select=sku,customers(name)", "no foreign key relates 'items' and 'customers'; add a hint like customers!<fk>"),
            # An item that looks like an aggregate is an embed of a table named count; nothing is counted.
            ("/items?select=count()", "no foreign key relates 'items' and 'count'; add a hint like count!<fk>"),
            ("/items?select=sku,bad-name(x)", "invalid identifier 'bad-name'"),
            ("/items?select=sku,orders(id", "embed 'orders(id' must end with ')'"),
        ]:
            r = self.get(query)
            self.assertEqual((r.status_code, r.json()), (400, {"message": message}), query)
        # Five levels deep resolve; a sixth is refused.
        for k in reversed(range(7)):
            ref = ", up INT REFERENCES lv%d(id)" % (k + 1) if k < 6 else ""
            sql(self.server, "CREATE TABLE lv%d (id INT PRIMARY KEY%s)" % (k, ref))
            sql(self.server, "INSERT INTO lv%d (id%s) VALUES (1%s)" % (k, ", up" if k < 6 else "", ", 1" if k < 6 else ""))
        got = self.get("/lv0?select=id,lv1(id,lv2(id,lv3(id,lv4(id,lv5(id)))))").json()
        self.assertEqual(got, [{"id": 1, "lv1": {"id": 1, "lv2": {"id": 1, "lv3": {"id": 1, "lv4": {"id": 1, "lv5": {"id": 1}}}}}}])
        r = self.get("/lv0?select=lv1(lv2(lv3(lv4(lv5(lv6(id))))))")
        self.assertEqual((r.status_code, r.json()), (400, {"message": "resource embeds nested too deeply"}))

    def test_writes(self):
        sql(self.server, "CREATE TABLE w (id INT PRIMARY KEY, name TEXT, n INT)")
        rep = {"Prefer": "return=representation"}
        r = requests.post(self.url + "/w?select=id,name", json=[{"id": 1, "name": "a"}, {"name": "b", "id": 2}], headers=rep, timeout=30)
        self.assertEqual((r.status_code, r.reason, r.json()), (201, "Created", [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]))
        r = requests.post(self.url + "/w", json={"id": 3, "name": "c", "n": 5}, timeout=30)
        self.assertEqual((r.status_code, r.content), (201, b"[]"))
        # Rows of one POST that name the same columns are kept whole: a duplicate key keeps none.
        # A key another row holds is PostgREST's conflict, with PostgreSQL's code.
        r = requests.post(self.url + "/w", json=[{"id": 4, "name": "d"}, {"id": 1, "name": "dup"}], timeout=30)
        self.assertEqual((r.status_code, r.reason, r.json()["code"]), (409, "Conflict", "23505"))
        self.assertEqual(self.ids("w", "order=id"), [1, 2, 3])
        # Rows naming different columns run in one transaction: a duplicate key keeps none either.
        r = requests.post(self.url + "/w", json=[{"id": 4, "name": "d"}, {"id": 1, "n": 9}], timeout=30)
        self.assertEqual((r.status_code, r.json()["code"]), (409, "23505"))
        self.assertEqual(self.ids("w", "order=id"), [1, 2, 3])
        r = requests.post(self.url + "/w?select=id,n", json=[{"id": 6, "name": "f"}, {"n": 8, "id": 7}], headers=rep,
                          timeout=30)
        self.assertEqual((r.status_code, r.json()), (201, [{"id": 6, "n": None}, {"id": 7, "n": 8}]))
        r = requests.delete(self.url + "/w?id=in.(6,7)", timeout=30)
        self.assertEqual(r.status_code, 204)
        # A select the projection refuses is refused before the write.
        r = requests.post(self.url + "/w?select=x(y)", json={"id": 5, "name": "e"}, headers=rep, timeout=30)
        self.assertEqual((r.status_code, r.json()), (400, {"message": "resource embedding (select=col(...)) is not yet supported"}))
        self.assertEqual(self.ids("w", "id=eq.5"), [])
        for body, message in [("[]", "empty insert"), ('"x"', "body must be an object or array of objects"), ("{}", "row has no columns"),
                              ('[{"id":9},5]', "each row must be a JSON object"), ('{"bad-name":1}', "invalid identifier 'bad-name'"),
                              ('{"nope":1}', "sql error: no such column: nope"), ("{", "invalid JSON body")]:
            r = requests.post(self.url + "/w", data=body, timeout=30)
            self.assertEqual((r.status_code, r.json()), (400, {"message": message}), body)
        self.assertEqual(self.ids("w", "id=eq.9"), [])
        r = requests.patch(self.url + "/w?id=eq.3&select=id,n", json={"n": 6}, headers=rep, timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, [{"id": 3, "n": 6}]))
        r = requests.patch(self.url + "/w?id=eq.3", json={"n": 7}, timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, []))
        for body, message in [("[]", "PATCH body must be a JSON object"), ("{}", "PATCH body has no columns")]:
            r = requests.patch(self.url + "/w", data=body, timeout=30)
            self.assertEqual((r.status_code, r.json()), (400, {"message": message}))
        r = requests.delete(self.url + "/w?id=in.(1,2)&select=name", headers=rep, timeout=30)
        self.assertEqual((r.status_code, r.json()), (200, [{"name": "a"}, {"name": "b"}]))
        r = requests.delete(self.url + "/w", timeout=30)
        self.assertEqual((r.status_code, r.content), (204, b""))
        self.assertEqual(self.ids("w", ""), [])

    def test_hostile_strings(self):
        sql(self.server, "CREATE TABLE h (id INT PRIMARY KEY, v TEXT)")
        hostile = ["'", ";", "--", "/* */", "\\", "%00", "%2527", "x'y", "\uff07", "\uff1b", "a' OR '1'='1", "\"", "$1"]
        rows = [{"id": i, "v": v} for i, v in enumerate(hostile)]
        self.assertEqual(requests.post(self.url + "/h", json=rows, timeout=30).status_code, 201)
        for i, v in enumerate(hostile):
            self.assertEqual(self.ids("h", "v=eq." + quote(v, safe="")), [i], repr(v))
            self.assertEqual(self.ids("h", "v=in.(" + quote(v, safe="") + ")"), [i], repr(v))
        names = hostile + ["v\u0430", "v x", "v.id"]
        for name in names:
            n = quote(name, safe="")
            for query in ["%s=eq.1" % n, "order=" + n, "select=" + n, "select=%s:v" % n, "select=a:" + n,
                          "select=id,%s(id)" % n, "select=id,customers!%s(id)" % n, "or=(%s.eq.1)" % n]:
                r = self.get("/h?" + query)
                self.assertEqual(r.status_code, 400, (name, query, r.text))
                self.assertTrue(r.json()["message"].startswith(("invalid identifier", "sql error: no such column",
                                                                "condition must be", "unsupported operator", "bad order directive",
                                                                "no foreign key")),
                                (name, query, r.text))
        # A keyword as a column name is only a name: this deletes nothing.
        r = requests.delete(self.url + "/h?true=is.true", timeout=30)
        self.assertEqual((r.status_code, r.json()), (400, {"message": "sql error: no such column: true"}))
        self.assertEqual(len(self.ids("h", "")), len(hostile))
        # Groups nested as deep as the request line allows are refused and the server lives on.
        deep = "or=(id.eq.1" + ",or(id.eq.1" * 2000 + ")" * 2001
        r = self.get("/h?" + deep)
        self.assertEqual((r.status_code, r.json()), (400, {"message": "groups nest at most 64 deep"}))
        self.assertEqual(self.ids("h", "id=eq.0"), [0])


@skip_without_binary
class SqlRolesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_server(env={"TAVRI_SQL": "1"})
        cls.url = cls.server.rest + "/rest/v1"
        for s in SCHEMA[:3] + SCHEMA[4:7]:
            sql(cls.server, s)
        cls.admin = bearer(token())
        api = cls.server.rest + "/api/rules/"
        assert requests.post(api + "customers", json={"read": "doc.id == 1"}, headers=cls.admin, timeout=30).status_code == 200
        assert requests.post(api + "items", json={"read": "false"}, headers=cls.admin, timeout=30).status_code == 200

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_role_gate_and_read_rules(self):
        read = bearer(token(role="read", sub="u1"))
        r = requests.get(self.url + "/orders?select=id&order=id", headers=read, timeout=30)
        self.assertEqual([o["id"] for o in r.json()], [1, 2, 3, 4])
        for method in ("POST", "PATCH", "DELETE"):
            r = requests.request(method, self.url + "/orders", json={"id": 9}, headers=read, timeout=30)
            self.assertEqual((r.status_code, r.json()), (403, {"error": "insufficient privileges for this operation"}), method)
        self.assertEqual(requests.patch(self.url + "/orders?id=eq.4", json={"note": "z"}, headers=self.admin, timeout=30).status_code, 200)
        row = "access denied: a row-level read rule cannot be applied to this engine, so the read is refused"
        for path, message in [("/customers", row), ("/items", "access denied: read on this object is not allowed")]:
            r = requests.get(self.url + path, headers=read, timeout=30)
            self.assertEqual((r.status_code, r.json()), (403, {"error": message}), path)
        # Embeds get the same decision as a direct read.
        r = requests.get(self.url + "/orders?select=id,customers(name)", headers=read, timeout=30)
        self.assertEqual((r.status_code, r.json()), (403, {"message": row}))
        r = requests.get(self.url + "/orders?select=id,items(sku)", headers=read, timeout=30)
        self.assertEqual(r.status_code, 403)
        r = requests.get(self.url + "/orders?select=id,customers(name)&id=eq.1", headers=self.admin, timeout=30)
        self.assertEqual(r.json(), [{"id": 1, "customers": {"name": "Ann"}}])
        r = requests.get(self.url + "/orders", timeout=30)
        self.assertEqual((r.status_code, r.json()), (401, {"error": "missing Authorization: Bearer <token>"}))

    def test_api_sql_read_gate(self):
        api = self.server.rest + "/api/sql"
        read = bearer(token(role="read", sub="u1"))
        denied = "access denied: read on this object is not allowed"
        sql(self.server, "CREATE VIEW IF NOT EXISTS item_view AS SELECT sku FROM items")

        def post(body, headers):
            r = requests.post(api, json=body, headers=headers, timeout=30)
            return r.status_code, r.json()

        status, body = post({"sql": "SELECT id FROM orders WHERE id = $1", "params": [2]}, read)
        self.assertEqual((status, body["results"][0]["rows"]), (200, [[2]]))
        cases = [
            ("SELECT sku FROM items", 403, {"error": denied}),
            ("SELECT sku FROM item_view", 403, {"error": denied}),
            ("SELECT id FROM orders WHERE id IN (SELECT order_id FROM items)", 403, {"error": denied}),
            ("WITH w AS (SELECT sku FROM items) SELECT sku FROM w", 403, {"error": denied}),
            ("SELECT name FROM customers", 403,
             {"error": "access denied: a row-level read rule cannot be applied to this engine, so the read is refused"}),
            # A procedure runs with the engine's rights: an administrator's act.
            ("CALL p()", 403, {"error": "insufficient privileges for this operation"}),
            ("SELEC 1", 400, {"error": "could not parse the statement"}),
            ("DELETE FROM orders", 403, {"error": "insufficient privileges for this operation"}),
        ]
        for text, want_status, want in cases:
            self.assertEqual(post({"sql": text}, read), (want_status, want), text)
        # The admin reads through the view; the refused DELETE removed nothing.
        status, body = post({"sql": "SELECT sku FROM item_view ORDER BY sku"}, self.admin)
        self.assertEqual((status, body.get("results", body)), (200, [{"columns": ["sku"], "types": ["TEXT"], "rows": [["A-1"], ["B-2"], ["C-3"]]}]))
        status, body = post({"sql": "SELECT id FROM orders ORDER BY id"}, self.admin)
        self.assertEqual(body.get("results", body)[0]["rows"], [[1], [2], [3], [4]])
        out = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: " + read["Authorization"],
                              "-H", "Content-Type: application/json", "--data", '{"sql":"SELECT sku FROM items"}', api],
                             check=True, capture_output=True).stdout
        self.assertEqual(out, b'{"error":"access denied: read on this object is not allowed"}')


if __name__ == "__main__":
    unittest.main()
