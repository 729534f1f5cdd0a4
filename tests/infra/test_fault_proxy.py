#!/usr/bin/env python3
"""Checks that each fault of the fault proxy reaches a client talking to the real homeserver.

Needs a running stack: MORVEX_TEST_HS_DIR names its state directory. The test starts its own
proxy so that it never disturbs other tests sharing the stack's proxy.
"""

from __future__ import annotations

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import synapse_stack  # noqa: E402
from unittest_main import main  # noqa: E402

VERSIONS = "/_matrix/client/versions"


class FaultProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        hs_dir = os.environ.get("MORVEX_TEST_HS_DIR")
        if not hs_dir:
            raise unittest.SkipTest("MORVEX_TEST_HS_DIR is not set")
        state = Path(hs_dir)
        cls.base = (state / "base_url").read_text().strip()
        secret = (state / "shared_secret").read_text().strip()
        cls.user = synapse_stack.register(cls.base, secret, f"proxy-{uuid.uuid4().hex[:8]}",
                                          "pw")
        cls.tmp = tempfile.TemporaryDirectory()
        port_file = Path(cls.tmp.name) / "port"
        cls.proc = subprocess.Popen(
            [sys.executable, str(HERE / "fault_proxy.py"), "--target", cls.base,
             "--port-file", str(port_file)], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not port_file.exists():
            if time.monotonic() > deadline or cls.proc.poll() is not None:
                raise RuntimeError("fault proxy did not start")
            time.sleep(0.02)
        cls.port = int(port_file.read_text())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.tmp.cleanup()

    def setUp(self):
        self.control("DELETE", "/__fault")
        self.control("DELETE", "/__requests")

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)

    def request(self, method, path, body=None, token=None, conn=None):
        """Returns (status, headers, body bytes) from one request through the proxy."""
        c = conn or self.conn()
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers=headers)
        resp = c.getresponse()
        data = resp.read()
        if conn is None:
            c.close()
        return resp.status, resp.headers, data

    def control(self, method, path, rule=None):
        status, _, data = self.request(method, path, rule)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def fault(self, **rule):
        return self.control("POST", "/__fault", rule)["id"]

    def test_passthrough_keeps_the_client_connection_alive(self):
        c = self.conn()
        for _ in range(3):
            status, _, data = self.request("GET", VERSIONS, conn=c)
            self.assertEqual(status, 200)
            self.assertIn("versions", json.loads(data))
        c.close()
        status, _, data = self.request("GET", "/_matrix/client/v3/account/whoami",
                                       token=self.user["access_token"])
        self.assertEqual((status, json.loads(data)["user_id"]), (200, self.user["user_id"]))

    def test_rate_limit_answers_429_with_retry_after_then_lets_requests_through(self):
        self.fault(kind="rate_limit", retry_after_ms=1500, path_prefix=VERSIONS, count=1)
        status, headers, data = self.request("GET", VERSIONS)
        self.assertEqual(status, 429)
        self.assertEqual(headers["Retry-After"], "2")
        self.assertEqual(json.loads(data), {"errcode": "M_LIMIT_EXCEEDED",
                                            "error": "Too Many Requests",
                                            "retry_after_ms": 1500})
        self.assertEqual(self.request("GET", VERSIONS)[0], 200)
        rules = self.control("GET", "/__fault")["rules"]
        self.assertEqual((rules[0]["hits"], rules[0]["remaining"]), (1, 0))

    def test_drop_closes_the_connection_without_an_answer(self):
        self.fault(kind="drop", path_prefix=VERSIONS, count=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.request("GET", VERSIONS)
        self.assertEqual(self.request("GET", VERSIONS)[0], 200)

    def test_drop_after_forwarding_loses_only_the_answer(self):
        token = self.user["access_token"]
        status, _, data = self.request("POST", "/_matrix/client/v3/createRoom", {}, token)
        self.assertEqual(status, 200, data)
        room = urllib.parse.quote(json.loads(data)["room_id"])
        send = f"/_matrix/client/v3/rooms/{room}/send/m.room.message/{uuid.uuid4().hex}"
        self.fault(kind="drop", phase="response", method="PUT", count=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.request("PUT", send, {"msgtype": "m.text", "body": "x"}, token)
        # The homeserver did store it: the retry with the same transaction id is deduplicated.
        status, _, first = self.request("PUT", send, {"msgtype": "m.text", "body": "x"}, token)
        self.assertEqual(status, 200)
        status, _, data = self.request(
            "GET", f"/_matrix/client/v3/rooms/{room}/messages?dir=b&limit=5", token=token)
        texts = [e["event_id"] for e in json.loads(data)["chunk"] if e["type"] == "m.room.message"]
        self.assertEqual(texts, [json.loads(first)["event_id"]])

    def test_status_fault_honours_skip_count_and_path_scope(self):
        self.fault(kind="status", status=503, path_prefix=VERSIONS, skip=1, count=2)
        seen = [self.request("GET", VERSIONS)[0] for _ in range(4)]
        self.assertEqual(seen, [200, 503, 503, 200])
        self.fault(kind="status", status=502, path_prefix="/_matrix/client/v3/")
        self.assertEqual(self.request("GET", VERSIONS)[0], 200)
        status, _, data = self.request("GET", "/_matrix/client/v3/account/whoami",
                                       token=self.user["access_token"])
        self.assertEqual((status, json.loads(data)["errcode"]), (502, "M_UNKNOWN"))

    def test_truncate_cuts_the_body_short_of_its_length(self):
        self.fault(kind="truncate", bytes=10, path_prefix=VERSIONS, count=1)
        c = self.conn()
        c.request("GET", VERSIONS)
        resp = c.getresponse()
        self.assertEqual(resp.status, 200)
        with self.assertRaises(http.client.IncompleteRead) as cm:
            resp.read()
        self.assertEqual(len(cm.exception.partial), 10)
        c.close()

    def test_delay_holds_the_answer(self):
        self.fault(kind="delay", ms=300, path_prefix=VERSIONS, count=1)
        started = time.monotonic()
        self.assertEqual(self.request("GET", VERSIONS)[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_bad_rules_are_refused_and_the_request_log_has_no_queries(self):
        for rule in ({"kind": "explode"}, {"kind": "truncate"}, {"kind": "drop", "count": 0},
                     {"kind": "status", "status": 42}):
            status, _, _ = self.request("POST", "/__fault", rule)
            self.assertEqual(status, 400, rule)
        self.request("GET", VERSIONS + "?access_token=" + self.user["access_token"])
        log = self.control("GET", "/__requests")["requests"]
        self.assertEqual(log, [{"method": "GET", "path": VERSIONS, "fault": None,
                                "status": 200}])

    def test_chunked_request_bodies_are_forwarded(self):
        c = self.conn()
        c.putrequest("POST", "/_matrix/client/v3/createRoom")
        c.putheader("Authorization", f"Bearer {self.user['access_token']}")
        c.putheader("Content-Type", "application/json")
        c.putheader("Transfer-Encoding", "chunked")
        c.endheaders()
        payload = json.dumps({"name": "chunked"}).encode()
        for part in (payload[:5], payload[5:]):
            c.send(b"%x\r\n%s\r\n" % (len(part), part))
        c.send(b"0\r\n\r\n")
        resp = c.getresponse()
        self.assertEqual(resp.status, 200, resp.read())
        c.close()

    def test_expect_100_continue_is_answered_before_the_body_is_sent(self):
        body = json.dumps({"name": "expect"}).encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
            sock.sendall(
                b"POST /_matrix/client/v3/createRoom HTTP/1.1\r\nHost: x\r\n"
                b"Authorization: Bearer " + self.user["access_token"].encode() + b"\r\n"
                b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
                b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            self.assertEqual(sock.recv(25), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:100])
        self.assertIn(b'"room_id"', answer)


if __name__ == "__main__":
    main()
