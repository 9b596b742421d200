"""Alert rules evaluated by the real server each second: a webhook posted to sinks the test runs
on 127.0.0.1 and ::1, the history record, the standard-error line, and refused hosts."""

import http.server
import json
import socket
import threading
import time
import unittest
from datetime import datetime, timezone

from harness import Server, skip_without_binary
from tavri_client import Client


class _Sink(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host, family):
        self.address_family = family
        self.posts = []
        self.lock = threading.Lock()
        super().__init__((host, 0), _Handler)


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with self.server.lock:
            self.server.posts.append((self.path, self.headers["Host"], body))
        try:
            self.send_response(204)
            self.end_headers()
        except OSError:
            pass  # the sender closes without reading

    def log_message(self, *args):
        pass


def start_sink(host, family):
    sink = _Sink(host, family)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    return sink


def utc_now():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


@skip_without_binary
class AlertWebhookTest(unittest.TestCase):
    def test_rules_fire_to_sinks_history_and_stderr(self):
        v4 = start_sink("127.0.0.1", socket.AF_INET)
        try:
            v6 = start_sink("::1", socket.AF_INET6)
        except OSError:
            v6 = None
        server = Server(env={"TAVRI_ALERT_INTERVAL": "1"})
        try:
            self.assertIn("alert evaluator: enabled (interval=1s)", server.log())
            with Client(server.host, server.port) as c:
                for _ in range(3):
                    c.ok({"cmd": "insert", "collection": "metrics", "doc": {"v": 1, "_ts": utc_now()}})
                actions = [{"type": "log"}, {"type": "stderr"},
                           {"type": "webhook", "url": "http://127.0.0.1:%d/hook?x=1" % v4.server_address[1]},
                           {"type": "webhook", "url": "https://127.0.0.1:%d/" % v4.server_address[1]},
                           {"type": "webhook", "url": "http://localhost:%d/" % v4.server_address[1]}]
                if v6:
                    actions.append({"type": "webhook", "url": "http://[::1]:%d/six" % v6.server_address[1]})
                c.ok({"cmd": "create_alert", "name": "busy", "collection": "metrics",
                      "condition": {"type": "count_threshold", "threshold": 3, "operator": "gte", "window": "1h"},
                      "actions": actions})
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    with v4.lock:
                        done4 = len(v4.posts) >= 1
                    done6 = True
                    if v6:
                        with v6.lock:
                            done6 = len(v6.posts) >= 1
                    if done4 and done6:
                        break
                    time.sleep(0.05)
                path, host, body = v4.posts[0]
                self.assertEqual(path, "/hook?x=1")
                self.assertEqual(host, "127.0.0.1:%d" % v4.server_address[1])
                payload = json.loads(body)
                self.assertEqual(list(payload), ["alert_name", "collection", "fired_at", "fired_at_epoch",
                                                 "condition_result", "threshold", "operator"])
                self.assertEqual((payload["alert_name"], payload["condition_result"]), ("busy", 3))
                if v6:
                    self.assertEqual(v6.posts[0][0], "/six")
                    self.assertEqual(v6.posts[0][1], "[::1]:%d" % v6.server_address[1])
                # The history entry is written once every action has run, after the webhooks land.
                deadline = time.monotonic() + 30
                hist = c.ok({"cmd": "list_alert_history"})
                while not hist and time.monotonic() < deadline:
                    time.sleep(0.05)
                    hist = c.ok({"cmd": "list_alert_history"})
                self.assertEqual(hist[0]["actions_executed"], ["log", "stderr"] + ["webhook"] * (len(actions) - 2))
                # The evaluator records the firing in the history before it counts it on the rule.
                deadline = time.monotonic() + 30
                rule = c.ok({"cmd": "get_alert", "name": "busy"})
                while rule["fire_count"] < 1 and time.monotonic() < deadline:
                    time.sleep(0.05)
                    rule = c.ok({"cmd": "get_alert", "name": "busy"})
                self.assertGreaterEqual(rule["fire_count"], 1)
                # Every webhook with a url counts as executed: refused ones fail in their thread.
                self.assertIn("[ALERT] busy: metrics \u2014 3 gte 3", server.log())
                self.assertNotIn("localhost", server.log())
            # Only one firing within the default cooldown: the sink got one post.
            self.assertEqual(len(v4.posts), 1)
        finally:
            server.cleanup()
            v4.shutdown()
            if v6:
                v6.shutdown()


if __name__ == "__main__":
    unittest.main()
