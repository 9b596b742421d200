"""The SQL script files of sql/tests/slt run through the native `sql` command of the real
server, one fresh server per file and one connection per file (so BEGIN in one block and COMMIT
in a later one share the connection's transaction). Each block is "statement ok", "statement
error <text>" (the reply's error is "sql error: " + text) or "query" (the rows after "----", one
line per row, values joined by '|'); a "params: " line right after the head binds $1, $2, ..."""

import math
import os
import re
import unittest

from harness import Server, skip_without_binary
from tavri_client import Client

SCRIPT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sql", "tests", "slt")


def param_value(t):
    if t == "NULL":
        return None
    if len(t) >= 2 and t[0] == "'" and t[-1] == "'":
        return t[1:-1]
    if "." in t:
        return float(t)
    return int(t)


def read_blocks(path):
    blocks, cur, in_rows = [], None, False

    def flush():
        nonlocal cur, in_rows
        if cur is not None:
            blocks.append(cur)
        cur, in_rows = None, False

    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f.read().split("\n"), 1):
            if line.startswith("#"):
                continue
            if line == "":
                flush()
                continue
            if cur is None:
                cur = {"line": n, "head": line, "sql": [], "rows": [], "params": None}
            elif not cur["sql"] and cur["params"] is None and line.startswith("params: "):
                cur["params"] = [param_value(p) for p in line[8:].split(", ")]
            elif line == "----":
                in_rows = True
            elif in_rows:
                cur["rows"].append(line)
            else:
                cur["sql"].append(line)
    flush()
    return blocks


def render(v):
    if v is None:
        return "NULL"
    if v is True or v is False:
        return "true" if v else "false"
    if isinstance(v, float):
        if v == 0:
            return "-0" if math.copysign(1, v) < 0 else "0"
        if v.is_integer() and abs(v) < 1e15:
            return str(int(v))
        return repr(v)
    return str(v)


# In-process files show a DECIMAL by its debug form; over the wire it arrives as a number.
DECIMAL_FORM = re.compile(r"Decimal\(([-0-9.]+)\)")


def wire_form(expected_line):
    return DECIMAL_FORM.sub(lambda m: render(float(m.group(1))), expected_line)


def scripts():
    return sorted(f for f in os.listdir(SCRIPT_DIR) if f.endswith(".slt"))


@skip_without_binary
class SqlScriptsTest(unittest.TestCase):
    def run_file(self, name):
        server = Server(env={"TAVRI_SQL": "1"})
        try:
            with Client(server.host, server.port) as c:
                for b in read_blocks(os.path.join(SCRIPT_DIR, name)):
                    text = "\n".join(b["sql"])
                    where = "%s:%d: %s" % (name, b["line"], text)
                    req = {"cmd": "sql", "sql": text}
                    if b["params"] is not None:
                        req["params"] = b["params"]
                    r = c.call(req)
                    if b["head"] == "statement ok":
                        self.assertTrue(r.get("ok"), "%s -> %r" % (where, r))
                    elif b["head"].startswith("statement error "):
                        self.assertFalse(r.get("ok"), where)
                        self.assertEqual(r.get("error"), "sql error: " + b["head"][16:], where)
                        # The scripts are the engine's, where a failure ends the transaction; over
                        # the native commands a failed transaction stays open until the client
                        # rolls it back, which this client does (outside one it is refused).
                        c.call({"cmd": "sql", "sql": "ROLLBACK"})
                    elif b["head"] == "query":
                        self.assertTrue(r.get("ok"), "%s -> %r" % (where, r))
                        rows = r["data"][-1]["rows"]
                        got = ["|".join(render(v) for v in row) for row in rows]
                        self.assertEqual(got, [wire_form(l) for l in b["rows"]], where)
                    else:
                        self.fail("%s: unknown block %s" % (where, b["head"]))
        finally:
            server.cleanup()

    def test_every_script_file(self):
        files = scripts()
        self.assertTrue(files)
        for name in files:
            with self.subTest(script=name):
                self.run_file(name)


if __name__ == "__main__":
    unittest.main()
